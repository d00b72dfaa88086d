// Shared by the fault tables: a watchdog that names a hung row, the job's
// parameters and sheets per transfer mode, and the thread, descriptor and
// codec memory baseline a finished job must return to.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "ScanJobFixture.h"
#include "jpg_internal.h"

using Codes = std::vector<int64_t>;

// Fails the run by row name when a row does not finish in time: a minute,
// five under a sanitizer, whose instrumented threads on a loaded machine take
// minutes over rows that move tens of megabytes (a hung row still ends well
// before the test's time-out).
class Watchdog {
public:
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    static constexpr std::chrono::seconds kLimit{300};
#else
    static constexpr std::chrono::seconds kLimit{60};
#endif

    explicit Watchdog(std::string row) : row_(std::move(row))
    {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, kLimit, [this] { return finished_; })) {
                std::fprintf(stderr, "row hung: %s\n", row_.c_str());
                std::abort();
            }
        });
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
    std::string row_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

inline size_t Entries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

constexpr int kSimplex = -1;

class Faults : public ScanJob {
protected:
    // The codec counts the bytes it holds, from here on.
    void SetUp() override
    {
        ScanJob::SetUp();
        DebugVarInitilize(kAccountingBit, "");
        MemoryUsage_Reset();
    }
    void TearDown() override
    {
        DebugVarInitilize(0, "");
        ScanJob::TearDown();
    }
    static SCANPARAMETER_UNION Parameters(int mode, uint32_t extParam0, uint32_t lines = kLines)
    {
        SCANPARAMETER_UNION p = Gray();
        p.Length = p.LineNum = lines;
        if (mode != kSimplex)
            p.ScanMethod = kMethodFeederDuplex;
        p.ExtParam0 = extParam0;
        return p;
    }
    void Mode(int mode)
    {
        scansim::ScanSetup setup;
        setup.duplexMode = static_cast<uint8_t>(mode == kSimplex ? 0 : mode);
        setup.interleaveLines = 8;
        dev->setScanSetup(setup);
    }
    static std::vector<scansim::Sheet> Pages(unsigned n, size_t bytes = kPage)
    {
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < n; ++i)
            sheets.push_back({scansim::SheetSide::noise(bytes, 100 + i), scansim::SheetSide::noise(bytes, 200 + i)});
        return sheets;
    }
    static scansim::SheetSide& Side(std::vector<scansim::Sheet>& sheets, int mode, unsigned page)
    {
        if (mode == kSimplex)
            return sheets[page].front;
        return page % 2 ? sheets[page / 2].rear : sheets[page / 2].front;
    }
    // The threads and open descriptors before a job.
    struct Resources {
        std::set<std::string> threads;
        size_t fds;
    };
    static std::set<std::string> Threads()
    {
        std::set<std::string> ids;
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    ids.insert(e->d_name);
            closedir(d);
        }
        return ids;
    }
    static Resources TakeBaseline() { return {Threads(), Entries("/proc/self/fd")}; }
    // No thread the job started is left (one that ran before it may have
    // ended meanwhile), descriptors and codec memory are back.
    void ExpectBaseline(const Resources& base, size_t extraFds = 0)
    {
        const auto leftOver = [&] {
            std::set<std::string> left;
            for (const std::string& id : Threads())
                if (!base.threads.count(id))
                    left.insert(id);
            return left;
        };
        // Job threads may still be on their way out for a moment.
        for (int i = 0; i < 200 && !leftOver().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(leftOver().empty()) << leftOver().size() << " threads left behind";
        EXPECT_EQ(Entries("/proc/self/fd"), base.fds + extraFds);
        EXPECT_EQ(MemoryUsage_Current(), 0u) << "codec memory left behind";
    }
};
