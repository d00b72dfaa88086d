// A FAT file system in an image file of a test's own folder, mounted through
// fusefat (FUSE) as a USB stick would be: it refuses ":" and other characters
// in names and folds case. Unmounted with fusermount when the scope ends;
// fusefat runs in the foreground as a child that ends with this process, so
// the mount goes also when a test dies.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

class FatImage {
public:
    // The image and its mount point go into folder (which must exist).
    explicit FatImage(const std::string& folder, const char* size = "8M")
        : mountPoint_(folder + "/fat")
    {
        const std::string fusefat = inPath("fusefat"), mkfs = inPath("mkfs.vfat"), fusermount = inPath("fusermount");
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            skipReason_ = "/dev/fuse cannot be opened";
            return;
        }
        ::close(fuse);
        if (fusefat.empty() || mkfs.empty() || fusermount.empty()) {
            skipReason_ = "fusefat, mkfs.vfat or fusermount is missing (packages fusefat, dosfstools, fuse)";
            return;
        }
        fusermount_ = fusermount;
        const std::string image = folder + "/fat.img";
        if (std::system(("truncate -s " + std::string(size) + " '" + image + "' && '" + mkfs + "' '" + image +
                         "' >/dev/null 2>&1 && mkdir -p '" + mountPoint_ + "'").c_str()) != 0) {
            skipReason_ = "mkfs.vfat could not make the image";
            return;
        }
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(fusefat.c_str(), fusefat.c_str(), "-f", "-o", "rw+", image.c_str(), mountPoint_.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mounted() && std::chrono::steady_clock::now() < end) {
            if (daemon_ < 0 || ::waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
                daemon_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!mounted()) skipReason_ = "fusefat did not mount the image";
    }
    ~FatImage()
    {
        if (mounted()) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::execl(fusermount_.c_str(), fusermount_.c_str(), "-u", mountPoint_.c_str(),
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (child > 0) ::waitpid(child, nullptr, 0);
        }
        if (daemon_ > 0) {
            // fusefat ends once unmounted; a daemon left is ended.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(daemon_, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= end) {
                    ::kill(daemon_, SIGKILL);
                    ::waitpid(daemon_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (mounted()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Empty when mounted, else why not (the test skips with it).
    const std::string& skipReason() const { return skipReason_; }
    // The mounted FAT file system's root.
    const std::string& path() const { return mountPoint_; }

private:
    static std::string inPath(const char* name)
    {
        const char* path = std::getenv("PATH");
        std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
        for (size_t start = 0; start <= dirs.size();) {
            const size_t colon = dirs.find(':', start);
            const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            const std::string file = dir + "/" + name;
            if (!dir.empty() && ::access(file.c_str(), X_OK) == 0) return file;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return {};
    }
    bool mounted() const
    {
        struct statfs st {};
        constexpr long kFuseMagic = 0x65735546;
        return ::statfs(mountPoint_.c_str(), &st) == 0 && static_cast<long>(st.f_type) == kFuseMagic;
    }

    std::string mountPoint_;
    std::string fusermount_;
    std::string skipReason_;
    pid_t daemon_ = -1;
};
