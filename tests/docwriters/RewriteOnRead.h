// Replaces pread() in a test program: before the n-th read from offset 0 of
// the file at the path given to rewriteBeforeRead() (or the n-th read from
// any offset), that file is written over in place with other bytes (same
// file, so a descriptor already open reads them; never cut to nothing on the
// way), on request with its times
// set back as cp -p, rsync -t or touch -r leave them. Include it in one
// source file of the program.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace rewriteonread {

inline std::mutex gLock;
inline std::string gPath;
inline std::vector<unsigned char> gBytes;
inline dev_t gDevice = 0;
inline ino_t gInode = 0;
inline int gLeft = 0;
inline bool gAnyOffset = false;
inline bool gRestoreTimes = false;
inline bool gDone = false;

// Before the `nth` read from offset 0 (with `anyOffset`, from any offset) of
// the file now at `path`, `bytes` replace its content; with `restoreTimes`
// its access and modification times are then set back.
inline void rewriteBeforeRead(const std::string& path, const std::vector<unsigned char>& bytes, int nth,
                              bool anyOffset = false, bool restoreTimes = false)
{
    std::lock_guard<std::mutex> hold(gLock);
    struct stat st {};
    gInode = ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    gDevice = st.st_dev;
    gPath = path;
    gBytes = bytes;
    gLeft = nth;
    gAnyOffset = anyOffset;
    gRestoreTimes = restoreTimes;
    gDone = false;
}

// Whether the file was rewritten; forgets it.
inline bool rewritten()
{
    std::lock_guard<std::mutex> hold(gLock);
    gInode = 0;
    return gDone;
}

inline void reading(int fd, off_t offset)
{
    std::lock_guard<std::mutex> hold(gLock);
    struct stat st {};
    if ((offset != 0 && !gAnyOffset) || gInode == 0 || gDone || ::fstat(fd, &st) != 0 || st.st_ino != gInode || st.st_dev != gDevice
        || --gLeft > 0)
        return;
    // Written over, not truncated first: a reader on another thread (the
    // writers check pages ahead) sees old or new bytes, never an empty file.
    const int out = ::open(gPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
        return;
    gDone = ::pwrite(out, gBytes.data(), gBytes.size(), 0) == static_cast<ssize_t>(gBytes.size())
        && ::ftruncate(out, static_cast<off_t>(gBytes.size())) == 0;
    if (gRestoreTimes) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        gDone = ::futimens(out, times) == 0 && gDone;
    }
    ::close(out);
}

using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

} // namespace rewriteonread

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset)
{
    static const auto real = reinterpret_cast<rewriteonread::PreadFn>(dlsym(RTLD_NEXT, "pread"));
    rewriteonread::reading(fd, offset);
    return real(fd, buffer, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t n, off_t offset)
{
    static const auto real = reinterpret_cast<rewriteonread::PreadFn>(dlsym(RTLD_NEXT, "pread64"));
    rewriteonread::reading(fd, offset);
    return real(fd, buffer, n, offset);
}
