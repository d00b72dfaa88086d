// Replaces write() in a test program: while armed, a write() to a file
// whose path starts with the folder given and whose name ends in ".part" (the
// writers' temporary files) fails with the errno given, as a drive's would.
// Include it in one source file of the program.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace failingwrite {

inline std::mutex gLock;
inline std::atomic<bool> gArmed{false};
inline std::string gFolder;
inline int gErrno = 0;
inline std::atomic<int> gFailed{0};

// Fails the writes to temporary files under folder with err until disarm().
inline void arm(const std::string &folder, int err) {
  std::lock_guard<std::mutex> hold(gLock);
  gFolder = folder + "/";
  gErrno = err;
  gFailed = 0;
  gArmed = true;
}

// How many writes failed since arm().
inline int disarm() {
  gArmed = false;
  return gFailed.exchange(0);
}

inline bool fails(int fd, int *err) {
  if (!gArmed) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string at(path, static_cast<size_t>(n));
  std::lock_guard<std::mutex> hold(gLock);
  if (at.compare(0, gFolder.size(), gFolder) != 0 || at.size() < 5 || at.compare(at.size() - 5, 5, ".part") != 0)
    return false;
  *err = gErrno;
  ++gFailed;
  return true;
}

using WriteFn = ssize_t (*)(int, const void *, size_t);

}  // namespace failingwrite

extern "C" ssize_t write(int fd, const void *buffer, size_t n) {
  static const auto real = reinterpret_cast<failingwrite::WriteFn>(dlsym(RTLD_NEXT, "write"));
  int err = 0;
  if (failingwrite::fails(fd, &err)) {
    errno = err;
    return -1;
  }
  return real(fd, buffer, n);
}
