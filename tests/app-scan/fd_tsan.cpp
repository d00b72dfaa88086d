// ThreadSanitizer (GCC 12's runtime) does not intercept openat: a descriptor
// made by it is unknown to the sanitizer, whose close then races with the
// last user of the same number on another thread, though the kernel ordered
// the two. Here openat goes through open, which the sanitizer sees, on the
// folder's /proc/self/fd link.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" int openat(int dir, const char *path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (dir == AT_FDCWD || path[0] == '/') return ::open(path, flags, mode);
  char folder[64];
  std::snprintf(folder, sizeof folder, "/proc/self/fd/%d/", dir);
  return ::open((std::string(folder) + path).c_str(), flags, mode);
}
