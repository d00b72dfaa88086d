// Shared by the fault tables: a watchdog that names a row once it stops
// making progress, the job's parameters and sheets per transfer mode, and the
// threads, descriptors, TMPDIR files and codec memory a finished job must
// leave as they were.
#pragma once

#include <string>

#include "RowWatch.h"
#include "ScanJobFixture.h"
#include "jpg_internal.h"

using Codes = std::vector<int64_t>;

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
    // Progress of a row: the device's commands and the deliveries reaching the callback.
    rowwatch::Watchdog Watch(const std::string& row)
    {
        const scansim::Device* device = dev;
        return rowwatch::Watchdog(row, [this, device] { return uint64_t(device->commandCount()) + received.load(); });
    }
    // Threads, descriptors, TMPDIR's files and codec memory are back as rowwatch::Take() found them.
    static void ExpectBaseline(const rowwatch::Resources& base)
    {
        rowwatch::ExpectBack(base);
        EXPECT_EQ(MemoryUsage_Current(), 0u) << "codec memory left behind";
    }
};
