// Whole scan jobs through the exports against the emulated scanner: a
// callback that records every delivery and signals the end of each call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "DriverLog.h"
#include "DriverStatus.h"
#include "EngineDevice.h"
#include "QXDriver.h"
#include "ScanRecords.h"
#include "ScannerManager.h"
#include "SimBench.h"

struct Call {
    bool null;
    uint32_t size;
    long lines, pixels;
    std::vector<int64_t> codes;
};

class ScanJob : public bench::Fixture {
public:
    static constexpr uint32_t kPixels = 320;  // gray, one byte a pixel
    static constexpr uint32_t kLines = 200;
    static constexpr uint32_t kPage = kPixels * kLines;

    // A small gray feeder page at 300 dpi.
    static SCANPARAMETER_UNION Gray()
    {
        SCANPARAMETER_UNION p = {};
        p.Version = 200;
        p.Size = 116;
        p.BaseRes = p.XRes = p.YRes = 300;
        p.Width = kPixels;
        p.Length = kLines;
        p.PixelNum = kPixels;
        p.LineNum = kLines;
        p.BytesPerLine = kPixels;
        p.ScanMode = kScanGray;
        p.BitsPerPixel = 8;
        p.ScanMethod = kMethodFeederFront;
        p.CtrlMode = kCtrlFixedLength;
        p.Contrast = p.Brightness = 128;
        return p;
    }
    static std::vector<scansim::Sheet> Sheets(unsigned n)
    {
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < n; ++i) {
            scansim::Sheet s;
            s.front = scansim::SheetSide::noise(kPage, 100 + i);
            sheets.push_back(s);
        }
        return sheets;
    }

    static ScanJob*& Current()
    {
        static ScanJob* current = nullptr;
        return current;
    }
    static long Record(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long lines, long pixels,
                       STATUSLIST* list)
    {
        ScanJob* t = Current();
        t->received += size + 1;
        Call c{buffer == nullptr, size, lines, pixels, {}};
        for (int64_t code : list->llCodes)
            if (code)
                c.codes.push_back(code);
        long result = 0;
        {
            std::lock_guard<std::mutex> lock(t->mutex);
            if (buffer)
                t->bytes.insert(t->bytes.end(), buffer, buffer + size);
            t->calls.push_back(c);
            if (t->calls.size() <= t->results.size())
                result = t->results[t->calls.size() - 1];
        }
        if (t->onCall)
            t->onCall(t);
        if (result != 0 || !c.codes.empty()) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->ended = true;
            t->changed.notify_all();
        }
        return result;
    }

    void SetUp() override
    {
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
        Open(Plug());
    }
    // The driver and its one device, the emulated `device`.
    void Open(scansim::Device& device)
    {
        Current() = this;
        dev = &device;
        dev->setInquiry(EngineDevice().capabilities(0x0003BF));  // no device JPEG
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        item = pManager->GetTargetScannerItem(handle);
        ASSERT_NE(item, nullptr);
    }
    void TearDown() override
    {
        bench::Fixture::TearDown();
        bench::DriverLog::Remove();
        Current() = nullptr;
    }
    void SetParameter(const SCANPARAMETER_UNION& p)
    {
        SCANPARAMETER_UNION copy = p;
        ASSERT_EQ(QXSetParameter(0, &handle, &copy), 0);
    }

    // One scan call: start, wait until a delivery ends it (a code in the
    // list, or a non-zero callback result), stop. The stop's result.
    long ScanPage(unsigned block, long* startResult = nullptr, unsigned long ctrl = 0)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = false;
        }
        const long started = QXStartScan(7, &handle, Record, block);
        if (startResult)
            *startResult = started;
        if (started != 0)
            return started;
        WaitEnded();
        return QXStopScan(7, &handle, ctrl);
    }
    bool WaitEnded()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, waitLimit, [this] { return ended; });
    }
    // Nothing of the job is left.
    void ExpectJobEnded()
    {
        EXPECT_FALSE(item->dwInJob);
        EXPECT_FALSE(item->blJobAlive);
        for (uint8_t running : item->blJobThreadRunning)
            EXPECT_FALSE(running);
        EXPECT_FALSE(IsValidQxThread(&item->APReadThreadHandle));
        EXPECT_EQ(item->pOwnedPipes[0], nullptr);
        EXPECT_EQ(item->pAPBuffer, nullptr);
    }
    std::vector<uint8_t> SheetBytes(unsigned i) const { return scansim::SheetSide::noise(kPage, 100 + i).samples; }

    scansim::Device* dev = nullptr;
    uint32_t handle = 0;
    CScannerManagerScannerItem* item = nullptr;
    bench::DriverLog log;

    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::vector<Call> calls;
    std::vector<uint8_t> bytes;
    std::vector<long> results;  // callback results in turn, then 0
    void (*onCall)(ScanJob*) = nullptr;
    std::atomic<uint64_t> received{0};  // deliveries and their bytes, for a watch on progress
    std::chrono::seconds waitLimit{20};  // for a scan call to end
};
