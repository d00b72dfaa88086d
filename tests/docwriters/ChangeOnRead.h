// Replaces read() in a test program: after the first read() from a
// descriptor of the file given to changeAfterFirstRead(), `bytes` are
// written over that file in place from offset 0 (a longer `bytes` grows it)
// and its modification time moved on by a second, as a rewrite while a
// writer copies the file would leave it, or on request set back to what it
// was (as cp -p, rsync -t or touch -r leave it). The page library reads with
// pread(), so only the copies made with read() see it. Include it in one
// source file of the program.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace changeonread {

inline std::mutex gLock;
inline std::string gPath;
inline std::vector<unsigned char> gBytes;
inline bool gChanged = false;
inline bool gRestoreTime = false;

inline void changeAfterFirstRead(const std::string& path, const std::vector<unsigned char>& bytes,
                                 bool restoreTime = false)
{
    std::lock_guard<std::mutex> hold(gLock);
    gPath = path;
    gBytes = bytes;
    gChanged = false;
    gRestoreTime = restoreTime;
}

// Whether the file was changed; forgets it.
inline bool changed()
{
    std::lock_guard<std::mutex> hold(gLock);
    gPath.clear();
    return gChanged;
}

inline void afterRead(int fd)
{
    std::lock_guard<std::mutex> hold(gLock);
    if (gPath.empty() || gChanged)
        return;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (n <= 0 || std::string(link, static_cast<std::size_t>(n)) != gPath)
        return;
    const int out = ::open(gPath.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {};
    if (out < 0 || ::fstat(out, &st) != 0)
        return;
    gChanged = ::pwrite(out, gBytes.data(), gBytes.size(), 0) == static_cast<ssize_t>(gBytes.size());
    const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + (gRestoreTime ? 0 : 1), st.st_mtim.tv_nsec}};
    gChanged = ::futimens(out, times) == 0 && gChanged;
    ::close(out);
}

} // namespace changeonread

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    using ReadFn = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
    const ssize_t got = real(fd, buffer, size);
    if (got > 0)
        changeonread::afterRead(fd);
    return got;
}
