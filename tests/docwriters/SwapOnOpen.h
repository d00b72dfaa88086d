// Replaces open() in a test program: once a file at the path given to
// swapAfterOpen() has been opened, `replacement` is renamed over that path,
// so each later open of the path finds the other file. Include it in one
// source file of the program.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace swaponopen {

inline std::mutex gLock;
inline std::string gPath, gReplacement;
inline bool gSwapped = false;

// After the next open of `path`, `replacement` takes its place.
inline void swapAfterOpen(const std::string& path, const std::string& replacement)
{
    std::lock_guard<std::mutex> hold(gLock);
    gPath = path;
    gReplacement = replacement;
    gSwapped = false;
}

// Whether the swap has happened; forgets the path.
inline bool swapped()
{
    std::lock_guard<std::mutex> hold(gLock);
    gPath.clear();
    return gSwapped;
}

inline int opened(const char* file, int fd)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (fd >= 0 && !gPath.empty() && !gSwapped && file && gPath == file)
        gSwapped = std::rename(gReplacement.c_str(), gPath.c_str()) == 0;
    return fd;
}

using OpenFn = int (*)(const char*, int, ...);

inline int callOpen(const char* file, int flags, mode_t mode)
{
    static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    return opened(file, real(file, flags, mode));
}

} // namespace swaponopen

extern "C" int open(const char* file, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return swaponopen::callOpen(file, flags, mode);
}

extern "C" int open64(const char* file, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return swaponopen::callOpen(file, flags, mode);
}
