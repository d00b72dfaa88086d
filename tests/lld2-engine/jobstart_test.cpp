// Job start over the emulated scanner: the device transcript, the job it
// leaves behind, each failed step, and the job end after each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ColourPage.h"
#include "DriverLog.h"
#include "IOThread.h"
#include "JobStart.h"
#include "JobWorkers.h"
#include "QXDriver.h"
#include "ScannerManager.h"
#include "Scanner.h"
#include "SimBench.h"
#include "EngineDevice.h"
#include "scanner_sim_calib.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CmdList = std::vector<std::string>;

// TwoSidedPlans sets the same byte 98 on the raw device, so the JPEG and raw records it uses
// differ only in their capabilities.
scansim::InquiryRecord JpegEngineDevice() { return EngineDevice().set(98, 1); }

// Gray or colour through the feeder at `res` dpi, 2,480 x 3,508 at 300 dpi.
SCANPARAMETER_UNION Page(uint32_t mode, uint16_t res, uint16_t method)
{
    SCANPARAMETER_UNION p = ColourFeederPage();
    const uint32_t bits = mode == kScanColor ? 24 : 8;
    p.XRes = p.YRes = res;
    // Pixels are cut down to a multiple of 16 by integer division. At 200 dpi 2480 * 200 / 300
    // gives 1653, which becomes 1648; at 300 dpi 2480 is already a multiple and stays.
    p.PixelNum = 2480 * res / 300 / 16 * 16;
    // Worked back from the rounded pixel count so that the two agree: 1648 pixels at 200 dpi give
    // 2472, not 2480. The order matters, as does setting BytesPerLine after PixelNum: 1648 pixels
    // in colour make 4944 bytes.
    p.Width = p.PixelNum * 300 / res;
    p.LineNum = 3508 * res / 300;
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.BytesPerLine = p.PixelNum * bits / 8;
    p.ScanMethod = method;
    return p;
}

// Every thread starts but this one.
QxThreadRoutine gFailingThread = IOThread;
// Stands in for CreateQxThread through pCreateJobThread. The comparison comes first, so for the
// refused routine no thread is created and `thread` and `id` stay untouched.
bool CreateAllBut(QxThread* thread, QxThreadRoutine routine, void* argument, unsigned long* id)
{
    return routine != gFailingThread && CreateQxThread(thread, routine, argument, id);
}

// Leaves each test with an opened device, a colour feeder page set and one page of paper loaded,
// so that a test can call StartJob on the item straight away. The item is looked up from the
// public handle, which lets tests mix QX calls with a direct look at the job's fields.
class JobStartTest : public bench::Fixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
        dev = &Plug();
        // The record has to be in place before the driver opens the device; a change after that
        // goes through Inquiry().
        dev->setInquiry(JpegEngineDevice());
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        item = pManager->GetTargetScannerItem(handle);
        ASSERT_NE(item, nullptr);
        SCANPARAMETER_UNION p = ColourFeederPage();
        ASSERT_EQ(QXSetParameter(0, &handle, &p), 0);
        dev->loadPaper({scansim::Page{}});
        // Comes last, so that the commands and log lines of the set-up do not count as the test's
        // own.
        dev->clearTranscript();
        log.Mark();
    }
    void TearDown() override
    {
        // Both hooks are global and outlive the test: left replaced, they would deprive the next
        // test's job of threads. gFailingThread needs no reset, since only CreateAllBut reads it.
        pCreateJobThread = CreateQxThread;
        pJobIOThread = IOThread;
        bench::Fixture::TearDown();
        bench::DriverLog::Remove();
    }
    CmdList Sent() const
    {
        CmdList out = Commands(dev->transcript());
        // Drops every 0xE3 wherever it falls, so the expected lists hold only the order of the
        // other commands.
        out.erase(std::remove(out.begin(), out.end(), "0xE3"), out.end());
        return out;
    }
    // Nothing of the job is left: threads joined, pipes and buffers freed.
    void ExpectNothingLeft()
    {
        for (uint8_t running : item->blJobThreadRunning)
            EXPECT_FALSE(running);
        for (CExtPipe* pipe : item->pOwnedPipes)
            EXPECT_EQ(pipe, nullptr);
        // Checked besides the owned pipes, so that a slot still pointing at a freed pipe shows up
        // too.
        for (CExtPipe* pipe : item->pPipeSlots)
            EXPECT_EQ(pipe, nullptr);
        EXPECT_EQ(item->pIOBuffer, nullptr);
        EXPECT_EQ(item->pAPBuffer, nullptr);
        EXPECT_EQ(item->pWorkerContext, nullptr);
        for (CImageProcess* chain : item->pImageChains)
            EXPECT_EQ(chain, nullptr);
        EXPECT_FALSE(item->dwInJob);
        EXPECT_FALSE(item->blJobAlive);
    }

    // The device answers with `inquiry` from now on.
    void Inquiry(const scansim::InquiryRecord& inquiry)
    {
        // The handle is already open, so changing the emulated device is not enough: the scanner
        // object is given the same bytes directly.
        dev->setInquiry(inquiry);
        Bytes data = inquiry.bytes();
        item->pScanner->SetInquiryData(data.data());
    }

    scansim::Device* dev = nullptr;
    uint32_t handle = 0;
    CScannerManagerScannerItem* item = nullptr;
    bench::DriverLog log;
};

TEST_F(JobStartTest, Transcript)
{
    HWIMAGEPROCPARAMETER_UNION hw = {};
    hw.Version = 200;
    hw.Size = 132;
    hw.BlurLevel = 3;
    // Each byte of these values differs, so a swapped order would show: 0x0102 must arrive as 1, 2
    // in bytes 21 and 22, and 0x01020304 as 1, 2, 3, 4 in bytes 26 to 29, high byte first.
    hw.CropDeskewMarginTop = 0x0102;
    hw.ImageWidthResize = 0x01020304;
    ASSERT_EQ(QXSetHWProcess(0, &handle, &hw, 0), 0);
    dev->clearTranscript();
    log.Mark();
    ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
    // Reserve, NVM, media check, lamp, window, device processing; the I/O
    // thread's own commands may already follow.
    const CmdList expected{"0xE6", "READ 0x69", "READ 0x69", "0xE8", "READ 0xA0", "0xE4", "SEND 0x98"};
    CmdList sent = Sent();
    // Cuts off what the I/O thread may have added. Taking the smaller size keeps a transcript that
    // is too short as it is, instead of padding it with empty strings.
    sent.resize(std::min(sent.size(), expected.size()));
    EXPECT_EQ(sent, expected);
    Bytes block = dev->lastSent(0x98);
    ASSERT_EQ(block.size(), 68u);
    EXPECT_EQ(block[3], 0x44);
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(block[7], 3);
    EXPECT_EQ(block[21], 1);
    EXPECT_EQ(block[22], 2);
    EXPECT_EQ(Bytes(block.begin() + 26, block.begin() + 30), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(item->dwInJob);
    EXPECT_TRUE(item->blJobAlive);
    EXPECT_NE(item->pIOBuffer, nullptr);
    EXPECT_NE(item->pAPBuffer, nullptr);
    EXPECT_NE(item->pFrontReadPipe, nullptr);
    // The buffer lines show the low 32 bits of each address.
    const auto at = [](const void* p) {
        char text[16];
        std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
        return std::string(text);
    };
    const uint8_t* io = item->pIOBuffer;
    const size_t t = item->dwIOTransferSize;
    // One allocation holds four areas that begin 0, 4, 8 and 12 transfer sizes in. With a transfer
    // size of 0x10000 they would start at offsets 0, 0x40000, 0x80000 and 0xC0000.
    log.ExpectLines({"=>StartJob()", "Alloc Buffer @ =" + at(io) + " ",
                     "  IO  Buffer @ =" + at(io) + " / " + at(io + 4 * t) + " ",
                     "Image Buffer @ =" + at(io + 8 * t) + " / " + at(io + 12 * t) + " ",
                     "  AP  Buffer @ =" + at(item->pAPBuffer) + " "});
    // A second start while the threads live only marks the job.
    item->dwInJob = 0;
    // dwInJob was cleared by hand just before, so finding it set afterwards proves that this call
    // set it.
    EXPECT_TRUE(StartJob(item));
    EXPECT_TRUE(item->dwInJob);
    EXPECT_TRUE(EndJob(item));
    ExpectNothingLeft();
}

// Stopping a running job cancels it and ends it completely.
TEST_F(JobStartTest, StopJob)
{
    ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    ExpectNothingLeft();
    EXPECT_FALSE(item->dwPagesStarted);
    // The EndJob lines between those of QXStopJob show that the stop ends the job itself, which is
    // why this test makes no EndJob call.
    log.ExpectLines({"=>QXStopJob -------> HDevice = " + std::to_string(handle), "=>EndJob()", "<=EndJob() ret=1",
                     "<=QXStopJob out = 0"});
}

// Each pass breaks one step of the start and expects the same outcome: StartJob returns 0, the
// item keeps the step's status, the log names it, and EndJob then clears whatever the start had
// set up.
TEST_F(JobStartTest, FailedSteps)
{
    struct Case {
        const char* name;
        long status;
        const char* line;
    };
    const Case cases[] = {
        {"no paper", -2015, "Get error code=-2015"},
        {"lamp", -2041, "Get error code=-2041"},
        {"window", QX_PAPER_JAM, "IO error!"},
        {"NVM", QX_PAPER_JAM, "Get error code=-2013"},
        {"thread", -2023, "Get error code=-2023"},
        // A cache of 1 MiB sends the pipes to a temporary file; TMPDIR does
        // not exist.
        {"DISK_FULL", -2006, "Maybe Disk full for allocation"},
    };
    // Copied into a string because the later setenv calls may invalidate the pointer from getenv.
    const std::string tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Faults, lamp and paper are reset on each pass, so one case's failure cannot carry over
        // into the next.
        dev->clearFaults();
        dev->calibration().setLamp(scansim::Lamp::Ready);
        dev->loadPaper({scansim::Page{}});
        if (name == "no paper")
            dev->loadPaper({});
        if (name == "lamp")
            dev->calibration().setLamp(scansim::Lamp::Off);
        // The window and NVM cases inject the same sense and end in the same status; only the log
        // line tells them apart.
        if (name == "window")
            dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0xE4)));
        // 0xA8 is the read command and 0x69 its data type, so the fault hits the NVM read and
        // spares other reads such as 0xA0.
        if (name == "NVM")
            dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0xA8, 0x69)));
        if (name == "thread") {
            gFailingThread = IOThread;
            pCreateJobThread = CreateAllBut;
        }
        SCANPARAMETER_UNION p = ColourFeederPage();
        if (name == "DISK_FULL") {
            p.CacheSize = 0x100000;
            setenv("TMPDIR", (tmp + "/no-such-folder").c_str(), 1);
        }
        ASSERT_EQ(QXSetParameter(0, &handle, &p), 0);
        dev->clearTranscript();
        log.Mark();
        EXPECT_FALSE(StartJob(item));
        EXPECT_EQ(item->lLastStatus, c.status);
        EXPECT_FALSE(item->dwInJob);
        EXPECT_FALSE(item->blJobAlive);
        setenv("TMPDIR", tmp.c_str(), 1);
        log.ExpectLines({"=>StartJob()", c.line, "<=StartJob() ret=0"});
        if (name == "DISK_FULL") {
            EXPECT_NE(log.Text().find("memory allocation failed : DISK_FULL"), std::string::npos);
        }
        // In the order Transcript checks, the media check 0xE8 precedes READ 0xA0, so an empty
        // feeder must stop the start before that read is sent.
        if (name == "no paper") {
            const CmdList sent = Sent();
            EXPECT_EQ(std::find(sent.begin(), sent.end(), "READ 0xA0"), sent.end()) << ::testing::PrintToString(sent);
        }
        pCreateJobThread = CreateQxThread;
        EndJob(item);
        ExpectNothingLeft();
    }
}

// Two-sided jobs by what the device sends: device JPEG goes one side after
// the other; duplex mode 0 gives no room for a rear page of its own size and is
// refused. The workers of a job whose I/O thread never ran, or whose upstream
// worker never started, are ended by the job end on every side.
TEST_F(JobStartTest, TwoSidedPlans)
{
    // `workers` has bit t set for each thread t that must be flagged as running after StartJob,
    // even when the start fails. In both rows with a failing thread kStages stays set: the stage
    // worker runs with nothing upstream to feed it, and EndJob has to end it.
    struct Case {
        const char* name;
        bool jpeg;
        uint8_t mode;
        uint32_t scanMode;
        uint16_t res;
        int plan;  // -1: refused with -2005
        unsigned workers;
        QxThreadRoutine failing;  // this thread cannot be made; none: no I/O thread
    };
    constexpr unsigned kDecode = 1u << kThreadJpegDecode, kStages = 1u << kThreadImageProcess,
                       kDeDuplex = 1u << kThreadDeDuplex;
    const Case cases[] = {
        {"device JPEG, duplex mode 0", true, 0, kScanColor, 300, -1, 0, nullptr},
        {"device JPEG colour, sides in turn", true, 7, kScanColor, 300, 132, kDecode, nullptr},
        {"device JPEG gray scaled, sides in turn", true, 7, kScanGray, 200, 165, kDecode | kStages, nullptr},
        {"no decoding thread", true, 7, kScanGray, 200, 165, kStages, JpegDecodeThread},
        {"raw colour, duplex mode 0", false, 0, kScanColor, 300, 4, 0, nullptr},
        {"raw gray scaled, duplex mode 0", false, 0, kScanGray, 200, 5, kStages, nullptr},
        {"raw colour scaled, interleaved", false, 1, kScanColor, 200, 7, kDeDuplex | kStages, nullptr},
        {"no de-interleave thread", false, 1, kScanColor, 200, 7, kStages, DeDuplexThread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inquiry(c.jpeg ? JpegEngineDevice() : RawEngineDevice().set(98, 1));
        scansim::ScanSetup setup = c.jpeg ? JpegDuplexSetup() : scansim::ScanSetup();
        // Overrides the mode JpegDuplexSetup() chose, which lets the first case put a JPEG device
        // in mode 0 and see it refused.
        setup.duplexMode = c.mode;
        setup.interleaveLines = 16;
        dev->setScanSetup(setup);
        SCANPARAMETER_UNION p = Page(c.scanMode, c.res, kMethodFeederDuplex);
        ASSERT_EQ(QXSetParameter(0, &handle, &p), 0);
        dev->loadPaper({scansim::Page{}});
        // Rows without a failing thread run with no I/O thread, so no page data reaches the
        // workers. The other rows keep IOThread, so that the refused worker is the only cause of
        // the failure.
        pJobIOThread = c.failing ? IOThread : nullptr;
        gFailingThread = c.failing;
        pCreateJobThread = CreateAllBut;
        log.Mark();
        // A refused plan and a missing thread both make StartJob fail, told apart by status: -2005
        // for the plan, -2023 for the thread, as in FailedSteps.
        if (c.plan < 0 || c.failing) {
            const int status = c.failing ? -2023 : -2005;
            EXPECT_FALSE(StartJob(item));
            EXPECT_EQ(item->lLastStatus, status);
            log.ExpectLines({" - Get duplex transfer mode = " + std::to_string(c.mode),
                             "Get error code=" + std::to_string(status), "<=StartJob() ret=0"});
        } else {
            ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
        }
        if (c.plan >= 0) {
            // The line end is part of the search, as plan 4 would otherwise also match a number
            // such as 42. Rows with a failing thread are checked too, since the plan is logged
            // before the start fails.
            EXPECT_NE(log.Text().find(" - Thread plan number = " + std::to_string(c.plan) + "\r\n"),
                      std::string::npos);
            // Compares both ways, so an unexpected extra thread fails the test just as a missing
            // one does.
            for (unsigned t = 0; t < kThreadCount; ++t)
                EXPECT_EQ(item->blJobThreadRunning[t] != 0, ((c.workers >> t) & 1) != 0) << t;
        }
        EndJob(item);
        ExpectNothingLeft();
    }
}

}  // namespace
