// Replaces fchown() in a test program: while armed, each call records the
// path and the status of the file it changes as they are at the call, before
// the change. Include it in one source file of the program.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fchownmodes {

struct Call {
  std::string path;
  struct stat before;
  gid_t group;  // the group asked for
};

inline std::mutex gLock;
inline std::atomic<bool> gArmed{false};
inline std::vector<Call> gCalls;

// Records the calls from now on, forgetting earlier ones.
inline void arm() {
  std::lock_guard<std::mutex> hold(gLock);
  gCalls.clear();
  gArmed = true;
}

// The calls recorded since arm().
inline std::vector<Call> disarm() {
  gArmed = false;
  std::lock_guard<std::mutex> hold(gLock);
  return std::move(gCalls);
}

using FchownFn = int (*)(int, uid_t, gid_t);

}  // namespace fchownmodes

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
  static const auto real = reinterpret_cast<fchownmodes::FchownFn>(dlsym(RTLD_NEXT, "fchown"));
  if (fchownmodes::gArmed) {
    fchownmodes::Call call{{}, {}, group};
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n > 0) call.path.assign(path, static_cast<size_t>(n));
    if (::fstat(fd, &call.before) == 0) {
      std::lock_guard<std::mutex> hold(fchownmodes::gLock);
      fchownmodes::gCalls.push_back(call);
    }
  }
  return real(fd, owner, group);
}
