// Replaces write() in a test program: while armed, a write() to a file
// whose path starts with the folder given and whose name ends in ".part" (the
// writers' temporary files) fails with the errno given, as a drive's would.
// fchmod() likewise, on its own switch (failFchmod), as on a drive that keeps
// no modes (FAT: ENOSYS through FUSE, EPERM for a user who owns none there).
// gOnFailedWrite, when set, is called after each write it failed (nothing
// here allocates, so it may make allocations fail). Include it in one
// source file of the program.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace failingwrite {

inline std::mutex gLock;
inline std::atomic<bool> gArmed{false};
inline std::string gFolder;
inline int gErrno = 0;
inline std::atomic<int> gFailed{0};
inline std::atomic<void (*)()> gOnFailedWrite{nullptr};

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

inline std::atomic<int> gFchmodErrno{0};
inline std::atomic<int> gFchmodFailed{0};

inline std::string gFchmodSuffix = ".part";

// fchmod() on the writers' temporary files (or on files whose names end in
// `suffix`; "": on any file) fails with err (0: never again).
inline void failFchmod(int err, const std::string &suffix = ".part") {
  gFchmodErrno = 0;
  gFchmodSuffix = suffix;
  gFchmodFailed = 0;
  gFchmodErrno = err;
}
// How many fchmod() calls failed since failFchmod().
inline int fchmodFailures() { return gFchmodFailed; }

// The file open at fd is one whose fchmod() fails.
inline bool isTemp(int fd, std::string *at) {
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  at->assign(path, static_cast<size_t>(n));
  const std::string &suffix = gFchmodSuffix;
  return at->size() >= suffix.size() && at->compare(at->size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline bool fails(int fd, int *err) {
  if (!gArmed) return false;
  char link[64], path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const std::string_view at(path, static_cast<size_t>(n));
  std::lock_guard<std::mutex> hold(gLock);
  if (at.compare(0, gFolder.size(), gFolder) != 0 || at.size() < 5 || at.compare(at.size() - 5, 5, ".part") != 0)
    return false;
  *err = gErrno;
  ++gFailed;
  return true;
}

using WriteFn = ssize_t (*)(int, const void *, size_t);
using FchmodFn = int (*)(int, mode_t);

}  // namespace failingwrite

extern "C" ssize_t write(int fd, const void *buffer, size_t n) {
  static const auto real = reinterpret_cast<failingwrite::WriteFn>(dlsym(RTLD_NEXT, "write"));
  int err = 0;
  if (failingwrite::fails(fd, &err)) {
    if (const auto then = failingwrite::gOnFailedWrite.load()) then();
    errno = err;
    return -1;
  }
  return real(fd, buffer, n);
}

extern "C" int fchmod(int fd, mode_t mode) {
  static const auto real = reinterpret_cast<failingwrite::FchmodFn>(dlsym(RTLD_NEXT, "fchmod"));
  std::string at;
  if (const int err = failingwrite::gFchmodErrno; err != 0 && failingwrite::isTemp(fd, &at)) {
    ++failingwrite::gFchmodFailed;
    errno = err;
    return -1;
  }
  return real(fd, mode);
}
