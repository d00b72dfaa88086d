// GetBackgroundRaster in whole jobs of the registered model, whose IO thread
// reads the emulated scanner's backing plate behind DoIo; the job then ended
// by EndScanJob or TerminateDriver; a short page padded with the
// background's colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Background.h"
#include "IOThread.h"
#include "JobRig.h"
#include "ScannerModels.h"
#include "Transcript.h"
#include "WaitFor.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kPlate = {10, 20, 30, 40, 50, 60, 70};

// The IO thread, held back until a caller waits for the background, so that
// the wake-up is the one under test.
void* IOThreadAfterAWaiter(void* argument)
{
    const bool waits = waitfor::Until([] {
        LockQxMutex(&mutexBackgroundVars);
        const bool waiting = blAPWaitingBackground != 0;
        UnlockQxMutex(&mutexBackgroundVars);
        return waiting;
    });
    EXPECT_TRUE(waits) << "waited for a caller waiting for the background";
    return IOThread(argument);
}

class Raster : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        DoClearBackground();
        blGammaTableChanged = 0;
        gJobWorkerEntries = {IOThreadAfterAWaiter, DeDuplexThread, ImageProcesingThread, ImageProcess2Thread};
        device.keepDataIn(false);
        device.calibration().setBacking(kPlate, {1});
        registered.reset(CHesdrinTamrik::Create());
        pScanner = registered.get();
        Keep(record);
        std::vector<scansim::Sheet> sheets;
        for (uint32_t i = 0; i < 3; ++i)
            sheets.push_back(scansim::Sheet::noise(64 * 100, 1 + 2 * i));
        device.loadSheets(std::move(sheets));
        device.clearTranscript();
    }
    void TearDown() override
    {
        if (blAPJobWorking)
            EndScanJob();
        DoClearBackground();
        blGammaTableChanged = 0;
        pScanner = model.get();
        JobRig::TearDown();
    }
    // One pull read of `size` bytes of the current page.
    static Bytes ReadPage(uint32_t size)
    {
        Bytes page(size, 0xEE);
        IOStatus2 s;
        std::memset(&s, 0, sizeof s);
        s.dwSize = sizeof s;
        s.pBuffer = page.data();
        s.dwBufferSize = size;
        EXPECT_EQ(ReadScanEx2(&s), 1);
        return page;
    }
    size_t Reserves() const { return Commands(IoObject::kReserveUnit).size(); }
    // The stored front side, as GetBackgroundRaster should hand it out.
    static Bytes Stored() { return Bytes(pBackgroundFront, pBackgroundFront + dwBackgroundSizeOneSide); }

    std::unique_ptr<CScanner> registered;
};

TEST_F(Raster, StartsAJobWaitsForItsBackgroundThenEndScanJob)
{
    Bytes out(256, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 256), 1);
    EXPECT_EQ(blAPJobWorking, 1);
    ASSERT_NE(pBackgroundFront, nullptr);
    ASSERT_EQ(dwBackgroundSizeOneSide, 64u * gNewScanParameter.byBackgroundLines);
    EXPECT_EQ(Stored(), [] {
        Bytes b(dwBackgroundSizeOneSide);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = kPlate[i % kPlate.size()];
        return b;
    }()) << "the backing plate through the model's background list";
    Bytes want = Stored();
    want.resize(256, 0xEE);
    EXPECT_EQ(out, want);
    EXPECT_GE(log.Count("wait Background"), 1u);
    EXPECT_EQ(Commands(0x28, 0x9B).size(), 1u);

    EXPECT_EQ(EndScanJob(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
    EXPECT_LE(Reserves(), 1u) << "no sheet beyond the one under way";
    EXPECT_GE(device.sheetsLeft(), 2u);
}

TEST_F(Raster, FindsTheJobRunning)
{
    ASSERT_EQ(StartScan(), 1);
    Bytes out(8, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 1);
    const Bytes stored = Stored();
    EXPECT_EQ(out, Bytes(stored.begin(), stored.begin() + 8));
    EXPECT_EQ(log.Count("=>StartJob()"), 1u) << "no second job";
    EndScanJob();  // the page under way ends cancelled
    EXPECT_EQ(blAPJobWorking, 0);
    EXPECT_LE(Reserves(), 1u);
}

TEST_F(Raster, WokenByTheFailurePathThenTerminateDriver)
{
    device.addFault(scansim::Fault::status(1, scansim::Match(0x24)));
    Bytes out(8, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 1);
    EXPECT_EQ(out, Bytes(8, 0xEE)) << "no background was taken";
    EXPECT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
    EXPECT_EQ(Reserves(), 0u);
    EXPECT_EQ(device.sheetsLeft(), 3u);
    InitializeDbg();
}

TEST_F(Raster, SeparateBackgroundScanBeforeTheJobsWindow)
{
    // A model with feature 14 scans its background with a window of its own
    // before the job's window; the sheet stays for the page.
    gJobWorkerEntries.io = IOThread;
    std::unique_ptr<CScanner> separate(CHesdrinRo_Vey::Create());
    pScanner = separate.get();
    ASSERT_TRUE(pScanner->GetFeature(14));
    tagScanParameter p = record;
    p.byBackgroundLines = 2;
    Keep(p);
    ASSERT_EQ(StartScan(), 1);
    ReadPage(64 * 100);
    EXPECT_EQ(StopScan(), 1);
    // The background window, its scan released with 0, then the job's windows.
    const std::vector<scansim::Record> windows = Commands(IoObject::kSetWindow);
    ASSERT_GE(windows.size(), 2u);
    EXPECT_TRUE(scansim::decodeWindow1(windows[0].dataOut).backgroundScan());
    EXPECT_FALSE(scansim::decodeWindow1(windows[1].dataOut).backgroundScan());
    std::vector<std::string> first;
    for (const std::string& c : bench::Sent(device)) {
        if (c == "0x24" && !first.empty())
            break;
        if (c == "0x24" || c == "0x16" || c == "0x1B" || c == "READ 0x00 2573" || c == "0x17")
            first.push_back(c);
    }
    EXPECT_EQ(first, (std::vector<std::string>{"0x24", "0x16", "0x1B", "READ 0x00 2573", "0x17"}));
    EXPECT_EQ(Commands(IoObject::kReleaseUnit).at(0).block[5], 0);
    ASSERT_NE(pBackgroundFront, nullptr);
    EXPECT_EQ(pBackgroundFront[0], kPlate[0]);
    EXPECT_EQ(blBackgroundHaveError, 0);
    EXPECT_EQ(device.sheetsLeft(), 2u);
    pScanner = registered.get();
}

TEST_F(Raster, AFailedJobStartIsEnded)
{
    gJobWorkerEntries.io = nullptr;  // the IO thread cannot be created
    Bytes out(8, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 0);
    EXPECT_NE(dwStatusLong, 0u) << "the job start's pair";
    EXPECT_EQ(out, Bytes(8, 0xEE));
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectNothingLeft();
    dwStatus = dwStatusLong = 0;
}

TEST_F(Raster, NoWaitWithoutABackgroundStep)
{
    gJobWorkerEntries.io = IOThread;
    // A background from an earlier feeder job.
    ASSERT_EQ(StartScan(), 1);
    ReadPage(64 * 100);
    ASSERT_EQ(StopScan(), 1);
    ASSERT_EQ(blAPJobWorking, 0);
    const Bytes stored = Stored();
    ASSERT_FALSE(stored.empty());

    tagScanParameter flatbed = record;
    flatbed.ScanMethod = 0;
    Keep(flatbed);
    device.loadPaper({scansim::Page::solid(64 * 100, 9)});
    log.Mark();
    Bytes out(stored.size(), 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), uint32_t(out.size())), 1);
    EXPECT_EQ(out, stored);
    EXPECT_EQ(log.Count("wait Background"), 0u);
    EXPECT_EQ(EndScanJob(), 1);
}

TEST_F(Raster, ShortPagePaddedWithTheBackgroundColour)
{
    gJobWorkerEntries.io = IOThread;
    std::vector<scansim::Sheet> sheets = {scansim::Sheet::noise(64 * 50, 5)};
    device.loadSheets(std::move(sheets));
    ASSERT_EQ(StartScan(), 1);
    const Bytes page = ReadPage(64 * 100);
    // 64 pixels: the mean of bytes 16 to 47 of the plate's first line.
    unsigned sum = 0;
    for (unsigned i = 16; i < 48; ++i)
        sum += kPlate[i % kPlate.size()];
    const uint8_t colour = uint8_t(sum / 32);
    ASSERT_NE(colour, 220) << "not the gamma tables' colour";
    EXPECT_EQ(bPaddingValues[0], colour);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 64 * 50), scansim::SheetSide::noise(64 * 50, 5).samples);
    EXPECT_EQ(Bytes(page.begin() + 64 * 50, page.end()), Bytes(64 * 50, colour));
    EXPECT_EQ(StopScan(), 1);
}

}  // namespace
}  // namespace jobrig
