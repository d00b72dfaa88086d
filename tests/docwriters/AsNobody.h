// The whole process (every thread) as uid and gid 65534, real and effective,
// while one lives, root again after (root stays the saved id). Only for a
// process run as root: on() tells whether the switch was made.
#pragma once

#include <unistd.h>

#include <cstdlib>

class AsNobody {
public:
  AsNobody() {
    m_on = ::geteuid() == 0 && ::setresgid(65534, 65534, 0) == 0 && ::setresuid(65534, 65534, 0) == 0;
  }
  ~AsNobody() {
    if (m_on && (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0)) std::abort();
  }
  AsNobody(const AsNobody &) = delete;
  AsNobody &operator=(const AsNobody &) = delete;
  bool on() const { return m_on; }

private:
  bool m_on = false;
};
