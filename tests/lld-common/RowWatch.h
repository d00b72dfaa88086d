// For tables of whole jobs: a watchdog that fails a row by name once it has
// stopped making progress, and the process's threads, descriptors and the
// files of TMPDIR, taken before a job and compared after it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace rowwatch {

// The process's CPU time in tenths of a second: a row whose threads all
// wait on each other no longer moves it.
inline uint64_t CpuTenths() { return static_cast<uint64_t>(std::clock()) / (CLOCKS_PER_SEC / 10); }

// Aborts the run naming `row` when `progress` (anything a live row moves on:
// device commands, bytes read) stays the same for `still`; a slow machine
// only makes the row slower, never failing.
class Watchdog {
public:
    explicit Watchdog(std::string row, std::function<uint64_t()> progress = CpuTenths,
                      std::chrono::seconds still = std::chrono::seconds(240))
        : row_(std::move(row)), progress_(std::move(progress)), still_(still)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    void Watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t last = progress_();
        auto since = std::chrono::steady_clock::now();
        while (!done_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) {
            const uint64_t now = progress_();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > still_) {
                std::fprintf(stderr, "row hung: %s\n", row_.c_str());
                std::abort();
            }
        }
    }

    std::string row_;
    std::function<uint64_t()> progress_;
    std::chrono::seconds still_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The names in `dir` (not counting "." entries).
inline std::set<std::string> Names(const char* dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A directory of this process's own under TMPDIR, made TMPDIR at the first
// call, so that files of tests running beside it are not counted; removed
// with what is left in it when the process ends.
inline const char* TempDir()
{
    struct Own {
        std::string path;
        Own()
        {
            const char* base = std::getenv("TMPDIR");
            std::string t = std::string(base && *base ? base : "/tmp") + "/rowwatch-XXXXXX";
            if (mkdtemp(t.data())) {
                path = t;
                setenv("TMPDIR", path.c_str(), 1);
            } else {
                path = base && *base ? base : "/tmp";
            }
        }
        ~Own()
        {
            if (path.find("/rowwatch-") != std::string::npos)
                std::filesystem::remove_all(path);
        }
    };
    static const Own own;
    return own.path.c_str();
}

struct Resources {
    std::set<std::string> threads;
    size_t fds = 0;
    size_t files = 0;
};

inline size_t Descriptors() { return Names("/proc/self/fd").size(); }

// A descriptor another thread holds for a moment (a log line being appended,
// say) is not part of the baseline: the fewest of a few looks.
inline Resources Take()
{
    size_t fds = Descriptors();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fds = std::min(fds, Descriptors());
    }
    return {Names("/proc/self/task"), fds, Names(TempDir()).size()};
}

// No thread started since `base` is left (threads that ran before may have
// ended), descriptors (pipe files among them) and TMPDIR's files are back.
inline void ExpectBack(const Resources& base)
{
    const auto leftOver = [&] {
        std::set<std::string> left;
        for (const std::string& id : Names("/proc/self/task"))
            if (!base.threads.count(id))
                left.insert(id);
        return left;
    };
    // A joined thread may still be on its way out of the kernel's list.
    for (int i = 0; i < 400 && !leftOver().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(leftOver().empty()) << leftOver().size() << " threads left behind";
    // Nor one held for a moment now; a descriptor left open stays.
    for (int i = 0; i < 400 && Descriptors() != base.fds; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Descriptors(), base.fds);
    EXPECT_EQ(Names(TempDir()).size(), base.files);
}

}  // namespace rowwatch
