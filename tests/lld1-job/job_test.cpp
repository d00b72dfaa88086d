// Whole generation-1 jobs through StartScan, StopScan and EndScanJob: the job
// start's pipes, threads and refusals, the page end's decisions and the job
// end, over the emulated scanner with a scripted IO thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "JobRig.h"
#include "QXJFIFWriter.h"
#include "WaitFor.h"

namespace jobrig {
namespace {

using Lines = std::vector<std::string>;

// Makes these protected members of the fixture public. The failure rows below are lambdas that
// work on a Job1&, and a test class derived from Job1 may not reach protected members through a
// reference to its base.
class Job1 : public JobRig {
public:
    using JobRig::device;
    using JobRig::record;
    using JobRig::UseModel;
};

// One row: a record and model, the pipes and threads the job makes, and
// the packets of its pages.
struct PlanRow {
    const char* name;
    uint8_t method;
    uint32_t duplexMode;
    uint16_t ext;
    unsigned frontStages, rearStages;
    uint32_t plan;
    Lines lines;  // pipe and thread lines in their order
    // Counts the non-null entries of PipeCreated after the start. Pipe slots such as pReadPipe may
    // share a pipe, so this can be lower than the number of slots in use.
    unsigned owned;
    unsigned sides;  // pages until the job ends
};

// Runs one job per row: the model's answers and the record select the plan, the log shows which
// pipes and threads were made in which order, and the StopScan calls then end the job.
TEST_F(Job1, PlansBuildTheirPipesAndThreadsAndRunAPage)
{
    // m = 6400 + (6400 / T + 12) * 36 + 244 with T = 0x10000, M = 1.5 pages
    // of 6400 bytes, r and R 12 and 20 transfers with their headers.
    const std::string io = "  Allocate Front IO pipe (size: 7076-9600) ";
    // The minimum is 6400 + 12 * 36 + 244 = 7076, since 6400 / 65536 is 0 in integer division; the
    // maximum is 1.5 * 6400 = 9600.
    const std::string rearIO = "  Allocate Rear IO pipe (size: 7076-9600) ";
    // Here the minimum is raised to the maximum: the rear side waits in this pipe until its own
    // page, after the front has ended, so the whole side has to fit.
    const std::string rearPage = "  Allocate Rear IO pipe (size: 9600-9600) ";
    // A transfer with its header takes 65536 + 36 = 65572 bytes, so 12 of them give 786864 and 20
    // give 1311440.
    const std::string read = "  Allocate Front Read pipe (size: 786864-1311440) ";
    const std::string rearRead = "  Allocate Rear Read pipe (size: 9600-9600) ";
    // Sized in transfers like the front read pipe, and so larger than rearRead. With two transfers
    // both sides belong to one page, and the rear does not wait for a page of its own.
    const std::string rearReadSmall = "  Allocate Rear Read pipe (size: 786864-1311440) ";
    const std::string deOut = "  Allocate Front DeDuplex output pipe (size: 786864-1311440) ";
    const std::string rearDeOut = "  Allocate Rear DeDuplex output pipe (size: 786864-1311440) ";
    // The expected thread order runs from consumer to producer: the stage worker, then the
    // demultiplexer, then the IO thread, so whoever reads a pipe is there before the first packet
    // is written.
    const PlanRow rows[] = {
        {"simplex", 1, 0, 0, 0, 0, 0, {io, "Create IO thread"}, 1, 1},
        {"simplex with stages", 1, 0, 0, 1, 0, 1,
         {read, io, "Create ImageProcess thread", "Create IO thread"}, 2, 1},
        {"duplex mode 0", 4, 0, 0, 0, 0, 4, {rearPage, io, "Create IO thread"}, 2, 2},
        {"duplex mode 0 with stages", 4, 0, 0, 1, 1, 5,
         {rearIO, io, rearRead, read, "Create ImageProcess thread", "Create IO thread"}, 4, 2},
        {"duplex interleaved", 4, 1, 0, 0, 0, 6, {io, rearRead, read, "Create DeMux thread", "Create IO thread"}, 3, 2},
        {"duplex interleaved with stages", 4, 1, 0, 1, 1, 7,
         {io, rearRead, read, rearDeOut, deOut, "Create ImageProcess thread", "Create DeMux thread",
          "Create IO thread"},
         5, 2},
        {"two transfers", 4, 0, 0x0800, 0, 0, 12, {rearIO, io, "Create IO thread"}, 2, 1},
        {"two transfers with stages", 4, 0, 0x0800, 1, 1, 13,
         {rearIO, io, rearReadSmall, read, "Create ImageProcess thread", "Create IO thread"}, 4, 1},
    };
    for (const PlanRow& row : rows) {
        SCOPED_TRACE(row.name);
        ModelAnswers a;
        a.duplexMode = row.duplexMode;
        a.frontStages = row.frontStages;
        a.rearStages = row.rearStages;
        UseModel({}, a);
        // SetUp does not run between these rows, so the record still holds the previous row's
        // values; both fields are written for each row.
        record.ScanMethod = row.method;
        record.ExtScanParam = row.ext;
        Keep(record);
        // In the interleaved rows there is no rear IO pipe, so the scripted thread skips the rear
        // bytes and ForwardDeMux writes zero bytes of the same count to the rear output.
        const bool rear = row.method == 4;
        // The front page's bytes (and the rear's beside them), then the rear
        // side of a sheet read after its front needs no packets of its own.
        Script({Data(6400, rear), Packet(kPacketEndOfPage), Release(0, 1)});
        log.Mark();
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(dwScanBufferSize, 0x10000u);
        unsigned owned = 0;
        for (CExtPipe* pipe : PipeCreated)
            owned += pipe != nullptr;
        EXPECT_EQ(owned, row.owned);
        log.ExpectLines(row.lines);
        EXPECT_NE(pReadPipe, nullptr);
        EXPECT_EQ(pReadPipeRear != nullptr, rear);
        // A two-sided sheet in two pages needs a second StartScan and StopScan within the same
        // job. The job flag must stay set after the front side and drop after the rear.
        for (unsigned side = 1; side <= row.sides; ++side) {
            if (side > 1) {
                ASSERT_EQ(StartScan(), 1);
            }
            // Nothing has been read by the caller, so StopScan itself has to take the page's
            // packets out of the pipe.
            EXPECT_EQ(StopScan(), 1) << side;
            EXPECT_EQ(blAPJobWorking, side < row.sides) << side;
        }
        ExpectNothingLeft();
        ExpectStatus(0, 0);
    }
}

// Each failing step: its pair and log line, and nothing of the job left once
// StartScan has ended it.
struct FailRow {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; they change the fixture through the
    // argument and the driver through its globals. It runs after SetUp and before StartScan.
    void (*arrange)(Job1&);
    uint32_t status, statusLong;
    std::string line;
};

TEST_F(Job1, FailingStepsLeaveNothing)
{
    const FailRow rows[] = {
        {"media check", [](Job1& t) { t.device.addFault(scansim::Fault::status(1, scansim::Match(0x08))); }, 250,
         2023, "Get error code=250"},
        {"NVM read", [](Job1& t) {
             t.UseModel({30}, ModelAnswers());
             // Fails just the 0x28 command that also matches 0x69; other reads of the job start go
             // through.
             t.device.addFault(scansim::Fault::status(1, scansim::Match(0x28, 0x69)));
         },
         250, 2023, "Get error code=250"},
        {"no paper", [](Job1& t) { t.device.loadPaper({}); }, 105, 2015, "Get error code=105"},
        {"lamp", [](Job1& t) { t.device.calibration().setLamp(scansim::Lamp::Off); }, 164, 2009,
         "Get error code=164"},
        {"stage chain", [](Job1& t) {
             // One front stage of kind 0x7777 replaces the default kStageNoProcessing, and no
             // chain can be built from it.
             ModelAnswers a;
             a.frontStages = 1;
             a.stage = 0x7777;
             t.UseModel({}, a);
         },
         151, 2005, "Get error code=151"},
        {"plan 33", [](Job1& t) {
             // deviceMode changes the derived record alone; the caller's saved ScanMode stays as
             // Record() made it. The next row gives the same model answers but has the caller ask
             // for mode 7 too, and the refusal changes from 127/2006 to 151/2005.
             ModelAnswers a;
             a.frontStages = 1;
             a.deviceMode = 7;
             t.UseModel({67}, a);
         },
         127, 2006, "memory allocation failed : thread plan"},
        {"the caller's JPEG request with a stage", [](Job1& t) {
             ModelAnswers a;
             a.frontStages = 1;
             a.deviceMode = 7;
             t.UseModel({67}, a);
             t.record.ScanMode = 7;
             t.record.BitPerPixel = 24;
             Keep(t.record);
         },
         151, 2005, "Get error code=151"},
        // No stage may run over the rear side's JPEG bytes either.
        {"the caller's two-sided JPEG request with a stage on the rear list alone", [](Job1& t) {
             ModelAnswers a;
             a.rearStages = 1;
             a.deviceMode = 7;
             t.UseModel({}, a);
             t.record.ScanMode = 7;
             t.record.BitPerPixel = 24;
             t.record.ScanMethod = 4;
             Keep(t.record);
             Script({Data(6400, true), Packet(kPacketEndOfPage), Release(0, 1)});  // a wrongly started job ends
         },
         151, 2005, "Get error code=151"},
        {"plan 20", [](Job1& t) {
             ModelAnswers a;
             a.deviceMode = 8;
             t.UseModel({66}, a);
             // Has to follow UseModel, which puts the device's own inquiry data back.
             InquiryData[129] = 0x08;
             t.record.ScanMethod = 4;
             Keep(t.record);
         },
         127, 2006, "memory allocation failed : thread plan"},
        {"plan 36", [](Job1& t) {
             ModelAnswers a;
             a.deviceMode = 7;
             t.UseModel({67}, a);
             t.record.ScanMethod = 4;
             Keep(t.record);
         },
         127, 2006, "memory allocation failed : thread plan"},
        {"raw colour made device JPEG: plan 16", [](Job1& t) {
             ModelAnswers a;
             a.deviceMode = 8;
             t.UseModel({66}, a);
             InquiryData[129] = 0x08;
             t.record.ScanMode = 4;
             t.record.BitPerPixel = 24;
             Keep(t.record);
         },
         151, 2005, "Thread plan 16 not supported"},
        // Its stages would run after the decode: the plan refuses the job,
        // not the model.
        {"raw colour made device JPEG, with a stage: plan 17", [](Job1& t) {
             ModelAnswers a;
             a.deviceMode = 8;
             // The single stage is what turns plan 16 of the row above into plan 17.
             a.frontStages = 1;
             t.UseModel({66}, a);
             InquiryData[129] = 0x08;
             t.record.ScanMode = 4;
             t.record.BitPerPixel = 24;
             Keep(t.record);
         },
         151, 2005, "Thread plan 17 not supported"},
        {"zero device line", [](Job1& t) {
             t.record.PixelNum = 0;
             Keep(t.record);
         },
         151, 2005, "Get error code=151"},
        {"transfer past 2^31", [](Job1& t) {
             ModelAnswers a;
             // One transfer is 2^28 bytes and fits, but the 12 transfers of a read pipe's minimum
             // would come to 3221225472, past 2^31.
             a.transferSize = 0x10000000;
             t.UseModel({}, a);
         },
         127, 2006, "memory allocation failed : transfer size"},
        {"no IO thread", [](Job1&) { gJobWorkerEntries.io = nullptr; }, 250, 2023, "Get error code=250"},
        {"no IO thread: an end packet ends the stage worker", [](Job1& t) {
             ModelAnswers a;
             a.frontStages = 1;
             t.UseModel({}, a);
             // The stage worker is already waiting on its empty input when the IO thread fails to
             // start. ForwardStages returns on a finished release or a failed header read, so
             // without an end packet the job end would wait for it forever.
             gJobWorkerEntries.io = nullptr;
         },
         250, 2023, "Get error code=250"},
    };
    for (const FailRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The framework runs SetUp once before the first row and TearDown once more after the
        // last, so both have to work when called twice in a row.
        SetUp();
        row.arrange(*this);
        log.Mark();
        EXPECT_EQ(StartScan(), 0);
        ExpectStatus(row.status, row.statusLong);
        // StartScan ends the failed job itself: EndJob is logged although the test calls neither
        // StopScan nor EndScanJob, and it returns 1 while the job start returned 0.
        log.ExpectLines({row.line, "<=StartJob() ret=0", "<=EndJob() ret=1"});
        EXPECT_EQ(blAPJobWorking, 0);
        EXPECT_EQ(dwScanningPage, 0u);
        ExpectNothingLeft();
        // The other refusals must come before any buffer is allocated. Rows with 250 are left out
        // because a job whose IO thread cannot start has already passed that point.
        if (row.status != 250) {
            EXPECT_EQ(log.Text().find("Allocate buffer"), std::string::npos);
        }
        TearDown();
    }
}

TEST_F(Job1, FeederEmptyFailsBeforeTheLampCheck)
{
    device.loadPaper({});
    device.clearTranscript();
    EXPECT_EQ(StartScan(), 0);
    ExpectStatus(105, 2015);
    // With no paper the start stops at the feeder check, so the 0x28 command with 0xA0 must not
    // have been sent.
    EXPECT_TRUE(Commands(0x28, 0xA0).empty());
}

TEST_F(Job1, ACallersJpegRequestRuns)
{
    ModelAnswers a;
    UseModel({66}, a);
    InquiryData[129] = 0x08;
    record.ScanMode = 8;
    record.BitPerPixel = 24;
    Keep(record);
    // The JPEG information packet has no payload of its own, so the scripted thread fills it with
    // 0x5A; the test needs the page end to get past it, not its contents.
    Script({Data(500), Packet(kPacketJpegInformation, sizeof(JpegInformationPayload)), Packet(kPacketEndOfPage),
            Release(0, 1)});
    ASSERT_EQ(StartScan(), 1);
    // JPEG bytes have no fixed line length, so a transfer as small as one byte must be allowed.
    EXPECT_EQ(dwMinTransferSize, 1u);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
}

// The refusal of stages is for the device's JPEG bytes: a JPEG request the
// model scans raw keeps its stages and runs.
TEST_F(Job1, ACallersJpegRequestScannedRawRunsItsStages)
{
    ModelAnswers a;
    a.deviceMode = 4;
    a.frontStages = 1;
    UseModel({}, a);
    record.ScanMode = 7;
    record.BitPerPixel = 24;
    Keep(record);
    Script(Page(6400));
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, DeviceJpegJobsScaleTheirQuantisationTablesByResolution)
{
    struct Case {
        uint16_t xres;
        uint8_t mode, bpp;
        // These are the arguments the job is expected to use for the tables: 24 bits give three
        // channels and 8 bits one, and the sampling follows the mode, 1 for mode 8, 3 for mode 7
        // and 0 for mode 9.
        int size, channels, sampling;
    };
    // The resolutions probe the edges of the ranges: 100 gives size 2 and 101 gives 3, while 600
    // gives 8 and 601 goes back to 2.
    const Case cases[] = {
        {100, 8, 24, 2, 3, 1}, {101, 8, 24, 3, 3, 1}, {300, 7, 24, 3, 3, 3}, {500, 8, 24, 5, 3, 1},
        {600, 8, 24, 8, 3, 1}, {601, 8, 24, 2, 3, 1}, {200, 9, 8, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xres);
        ModelAnswers a;
        UseModel({66}, a);
        InquiryData[129] = 0x08;
        record.XRes = record.YRes = c.xres;
        record.ScanMode = c.mode;
        record.BitPerPixel = c.bpp;
        Keep(record);
        // Cleared for each case, so that tables left by the case before cannot satisfy the
        // comparison.
        std::memset(bDQT_Y, 0, sizeof bDQT_Y);
        std::memset(bDQT_C, 0, sizeof bDQT_C);
        Script({Data(500), Packet(kPacketEndOfPage), Release(0, 1)});
        ASSERT_EQ(StartScan(), 1);
        uint8_t y[64], cb[64];
        // Computed after StartScan because the pixel and line counts come from gNewScanParameter,
        // which the job start derives from the saved record.
        ASSERT_EQ(QXJFIFGetQuantTb(c.size, c.channels, c.sampling, gNewScanParameter.PixelNum,
                                   gNewScanParameter.LineNum, y, cb),
                  1);
        EXPECT_EQ(std::vector<uint8_t>(bDQT_Y, bDQT_Y + 64), std::vector<uint8_t>(y, y + 64));
        EXPECT_EQ(std::vector<uint8_t>(bDQT_C, bDQT_C + 64), std::vector<uint8_t>(cb, cb + 64));
        EXPECT_EQ(StopScan(), 1);
    }
    // Without the device's JPEG bit the tables stay as they are.
    ModelAnswers a;
    UseModel({66}, a);
    InquiryData[129] = 0;
    record.ScanMode = 2;
    record.BitPerPixel = 8;
    Keep(record);
    // A marker that shows whether the job start wrote to the table; the other cases start from
    // zero.
    std::memset(bDQT_Y, 0xEE, sizeof bDQT_Y);
    Script({Data(500), Packet(kPacketEndOfPage), Release(0, 1)});
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(bDQT_Y[0], 0xEE);
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(Job1, ASecondJobStartWhileTheWorkersRunOnlyMarksTheJob)
{
    Script({Fill(1000)});
    ASSERT_EQ(StartScan(), 1);
    // Makes the driver believe no job is running while the threads of the first one still are.
    // StartJob then has to set the flag again and make nothing new. Setting it also lets TearDown
    // call EndScanJob, whose cancel ends the endless fill step.
    blAPJobWorking = 0;
    // The first start has just logged its own allocations, so the search for "Allocate" below
    // needs a fresh mark.
    log.Mark();
    EXPECT_TRUE(StartJob());
    EXPECT_EQ(blAPJobWorking, 1);
    log.ExpectLines({"=>StartJob()", "<=StartJob() ret=1"});
    EXPECT_EQ(log.Text().find("Allocate"), std::string::npos);
}

// The page end of a simplex or duplex sheet whose packets carry a status or
// a message, by the model's multi-feed style: what StopScan returns for each
// side, the pairs and whether the job goes on.
struct EndRow {
    const char* name;
    uint8_t method;
    uint32_t style;
    std::vector<Step> steps;
    uint8_t frontResult;
    // Whether the job flag is still set after the front side; if not, no second StartScan is made
    // and rearResult is not looked at.
    bool rearFollows;
    uint8_t rearResult;
    uint32_t status[2], message[2];  // after the last side
};

TEST_F(Job1, PageEndByStatusMessageAndStyle)
{
    // The release says paper is left and the job is not over, so the script goes on with a fill
    // step. It keeps the IO thread feeding until the job end cancels it, and then supplies the
    // finished release that the drain reads up to.
    const auto release = [](uint32_t s, uint32_t l, uint32_t m, uint32_t ml) {
        return std::vector<Step>{Data(6400, true), Packet(kPacketEndOfPage), Release(1, 0, s, l, m, ml), Fill(100, true)};
    };
    // The pair comes in an empty data packet and the release carries zeros, so the page end must
    // keep what it met earlier.
    const auto inData = [](uint32_t s, uint32_t l) {
        Step bad = Status(s, l);
        return std::vector<Step>{Data(6400, true), bad, Packet(kPacketEndOfPage), Release(1, 0), Fill(100, true)};
    };
    // For a multi-feed status, style 0 ends the job at the front side, style 1 passes the front
    // and fails the rear, and style 2 fails both. For a multi-feed message, style 0 fails the
    // front and passes the rear, while styles 1 and 2 act as for a status. The skew message passes
    // the front and fails the rear under style 0, and another status ends the job at once even
    // under style 1.
    const EndRow rows[] = {
        {"simplex status", 1, 0, release(159, 2010, 0, 0), 0, false, 0, {159, 2010}, {0, 0}},
        {"simplex status in a data packet", 1, 0, inData(171, 3001), 0, false, 0, {171, 3001}, {0, 0}},
        {"simplex multi-feed message", 1, 0, release(0, 0, 187, 3101), 0, false, 0, {0, 0}, {187, 3101}},
        {"simplex skew message", 1, 0, release(0, 0, 253, 2033), 0, false, 0, {0, 0}, {253, 2033}},
        {"duplex multi-feed status, style 0", 4, 0, release(187, 3101, 0, 0), 0, false, 0, {187, 3101}, {0, 0}},
        {"duplex multi-feed status, style 1", 4, 1, release(187, 3101, 0, 0), 1, true, 0, {187, 3101}, {0, 0}},
        {"duplex multi-feed status, style 2", 4, 2, release(187, 3101, 0, 0), 0, true, 0, {187, 3101}, {0, 0}},
        {"duplex multi-feed message, style 0", 4, 0, release(0, 0, 187, 3101), 0, true, 1, {0, 0}, {187, 3101}},
        {"duplex multi-feed message, style 1", 4, 1, release(0, 0, 187, 3101), 1, true, 0, {0, 0}, {187, 3101}},
        {"duplex multi-feed message, style 2", 4, 2, release(0, 0, 187, 3101), 0, true, 0, {0, 0}, {187, 3101}},
        {"duplex skew message", 4, 0, release(0, 0, 253, 2033), 1, true, 0, {0, 0}, {253, 2033}},
        {"duplex other status", 4, 1, release(171, 3001, 0, 0), 0, false, 0, {171, 3001}, {0, 0}},
    };
    for (const EndRow& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        ModelAnswers a;
        a.multiFeedStyle = row.style;
        UseModel({}, a);
        record.ScanMethod = row.method;
        Keep(record);
        Script(row.steps);
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(StopScan(), row.frontResult);
        EXPECT_EQ(blAPJobWorking, row.rearFollows);
        if (row.rearFollows) {
            ASSERT_EQ(StartScan(), 1);
            EXPECT_EQ(StopScan(), row.rearResult);
            EXPECT_EQ(blAPJobWorking, 0);
        }
        ExpectStatus(row.status[0], row.status[1]);
        EXPECT_EQ(dwMessageStatus, row.message[0]);
        EXPECT_EQ(dwMessageStatusLong, row.message[1]);
        ExpectNothingLeft();
        TearDown();
    }
}

TEST_F(Job1, StyleOneForwardLetsTheRearSideRead)
{
    ModelAnswers a;
    a.multiFeedStyle = 1;
    UseModel({}, a);
    record.ScanMethod = 4;
    Keep(record);
    Script({Data(6400, true), Packet(kPacketEndOfPage), Release(1, 0, 187, 3101), Fill(100, true)});
    ASSERT_EQ(StartScan(), 1);
    ASSERT_EQ(StopScan(), 1);
    // No failure holds up the rear side's reads until its own end.
    ExpectStatus(0, 0);
    // The rear side is served from bytes already in its pipe, so the next StartScan needs no new
    // sheet.
    EXPECT_EQ(blScanFromMemory, 1);
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(GetBufferStatus.dwStage, 4u);
    // The multi-feed pair held back at the front side is reported here, at the end of the rear.
    EXPECT_EQ(StopScan(), 0);
    ExpectStatus(187, 3101);
}

TEST_F(Job1, ReleaseWithAnEmptyFeederEndsTheJobBeforeItsPageCount)
{
    record.EnableBatchScan = 1;
    record.byPagesThisJob = 5;
    Keep(record);
    // The first release reports an empty feeder without marking the job finished. The job must
    // stop after page 1 of 5, and the fill step leaves a running IO thread for the job end to
    // cancel.
    Script({Data(6400), Packet(kPacketEndOfPage), Release(0, 0), Fill(100)});
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, BatchJobRunsToItsPageCount)
{
    record.EnableBatchScan = 1;
    record.byPagesThisJob = 3;
    Keep(record);
    // Each filled page reports paper left and an unfinished job, so the page count of 3 is what
    // has to end it.
    Script({Fill(6400)});
    for (int page = 1; page <= 3; ++page) {
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(blAPJobWorking, page < 3) << page;
    }
}

TEST_F(Job1, MicrPacketOfThePageIsKept)
{
    MicrDataPayload micr = {};
    micr.RecordNo = 42;
    micr.FontType = 3;
    std::memcpy(micr.bMicrData, "T123456789T", 11);
    // This packet carries a real payload in place of the 0x5A filler, so that the stored fields
    // can be compared.
    Step m = Packet(kPacketMicrData, sizeof micr);
    m.payload.assign(reinterpret_cast<const uint8_t*>(&micr), reinterpret_cast<const uint8_t*>(&micr) + sizeof micr);
    Script({Data(6400), Packet(kPacketEndOfPage), m, Release(0, 1)});
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(StopScan(), 1);
    int64_t record = 0;
    // The record number takes the first 8 bytes of PageMicrData and the font type the byte after;
    // memcpy reads the number without relying on alignment.
    std::memcpy(&record, PageMicrData, sizeof record);
    EXPECT_EQ(record, 42);
    EXPECT_EQ(PageMicrData[8], 3);
    EXPECT_EQ(std::memcmp(bMicrDataBuffer, "T123456789T", 11), 0);
    // A dump row covers 16 bytes: the 11 characters and 5 zero bytes from the cleared struct,
    // which the text column shows as dots.
    log.ExpectLines({"AP get micr data ", "RecordNo=42", "FontType=3", "Dump micr data",
                     "54 31 32 33 34 35 36 37 38 39 54 00 00 00 00 00 T123456789T....."});
}

TEST_F(Job1, CancelOnTheFrontSideDrainsBothPipes)
{
    record.ScanMethod = 4;
    Keep(record);
    // The first release after the cancel is not marked finished. The drain has to go past it to
    // the second, which ends the job and carries the cancel's pair.
    Script({Data(6400, true), Wait(), Status(159, 2010), Packet(kPacketEndOfPage), Release(1, 0, 0, 0),
            Release(1, 1, 159, 2010)});
    ASSERT_EQ(StartScan(), 1);
    DoCancel();
    EXPECT_EQ(StopScan(), 0);
    ExpectStatus(159, 2010);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, CancelOnTheRearSideWaitsForTheLastRelease)
{
    record.ScanMethod = 4;
    record.EnableBatchScan = 1;
    Keep(record);
    // The rear side of the first sheet is complete when the cancel comes; what follows belongs to
    // the next sheet. StopScan therefore still returns 1 with a zero pair, but it must read and
    // drop the next sheet up to the finished release.
    Script({Data(6400, true), Packet(kPacketEndOfPage), Release(1, 0), Wait(), Data(6400, true),
            Packet(kPacketEndOfPage), Release(1, 1, 159, 2010)});
    ASSERT_EQ(StartScan(), 1);
    ASSERT_EQ(StopScan(), 1);
    ASSERT_EQ(StartScan(), 1);
    DoCancel();
    log.Mark();
    EXPECT_EQ(StopScan(), 1);
    log.ExpectLines({"  Cancel in rear Page wait release unit."});
    ExpectStatus(0, 0);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, ACancelBetweenPagesStaysPending)
{
    record.EnableBatchScan = 1;
    Keep(record);
    Script({Fill(6400)});
    ASSERT_EQ(StartScan(), 1);
    ASSERT_EQ(StopScan(), 1);
    ASSERT_EQ(blAPJobWorking, 1);
    DoCancel();
    ASSERT_EQ(StartScan(), 1);
    // StartScan must not clear a cancel made between pages: the fill step ends when it sees the
    // flag, and the page would otherwise run on as if nobody had cancelled.
    EXPECT_EQ(blCancelFlag, 1);
    EXPECT_EQ(StopScan(), 0);
    ExpectStatus(159, 2010);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, TheIOThreadsLastReleaseEndsTheJob)
{
    record.EnableBatchScan = 1;
    Keep(record);
    // The release reports paper left and the job finished at once; the finished mark has to win.
    Script({Data(6400), Packet(kPacketEndOfPage), Release(1, 1)});
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
}

TEST_F(Job1, PageEndAfterTheIOThreadStoppedReadsNothing)
{
    record.ScanMethod = 4;
    record.EnableBatchScan = 1;
    Keep(record);
    Script({Data(6400, true), Packet(kPacketEndOfPage), Release(1, 1)});
    ASSERT_EQ(StartScan(), 1);
    // The IO thread's last release has been read without a rear side to come.
    EndPage();
    // Puts back by hand the state of a working job with paper left and no rear side waiting,
    // although the IO thread has written its last packet. Another read from the pipe would wait
    // for a packet that cannot come.
    blAPJobWorking = 1;
    blScanFromMemory = 0;
    bLastADFStatus = 1;
    bDuplexNextADFStatus = 0;
    log.Mark();
    EXPECT_TRUE(EndPage());
    EXPECT_EQ(blAPJobWorking, 0);
    // The page end still carries the last feeder state over, turning the 0 set above into 1.
    EXPECT_EQ(bDuplexNextADFStatus, 1);
    EXPECT_EQ(log.Text().find("Get Packet"), std::string::npos);
    EXPECT_TRUE(EndJob());
}

// A cancelled front side of a two-sided sheet, in two transfers or in one
// (the rear side then waiting in its pipe for its own page): the rear bytes
// that came with the front's data packets are dropped, and only those, so a
// JPEG information or MICR packet takes none from the rear pipe.
TEST_F(Job1, RearBytesAreDroppedOnlyForDataPackets)
{
    for (uint16_t ext : {0x0800, 0}) {
        SCOPED_TRACE(ext);
        record.ScanMethod = 4;
        record.ExtScanParam = ext;
        Keep(record);
        // The rear pipe receives 3000 + 3400 = 6400 bytes. Dropping rear bytes for the 140 and 104
        // byte packets as well would ask for 244 more than were written.
        Script({Data(3000, true), Packet(kPacketJpegInformation, 140), Data(3400, true), Packet(kPacketMicrData, 104),
                Packet(kPacketEndOfPage), Wait(), Status(159, 2010), Release(0, 1, 159, 2010)});
        ASSERT_EQ(StartScan(), 1);
        ASSERT_EQ(blTransferDuplexTwoSide, ext != 0);
        DoCancel();
        EndPage();
        // Checked between EndPage and EndJob, because the job end frees the pipes.
        EXPECT_EQ(pReadPipeRear->DataSize(), 0);
        EXPECT_TRUE(EndJob());
    }
}

TEST_F(Job1, EndingWhileTheIOThreadFillsItsPipe)
{
    // The page count ends the job while the IO thread goes on with the next
    // sheets: the job end cancels it and reads its pipe to its last packet.
    // The job end starts once the pipe has no room for a page: the cancel
    // then comes while the thread waits on the full pipe, or reads the
    // next page, whose data packet cannot fit; only the job end's read lets
    // the thread end before it is joined. In memory and, with a small
    // cache, in a file.
    constexpr uint32_t kPage = 6400;
    // Static because the lambda below becomes a plain function pointer and cannot capture; it
    // outlives one round, so the loop resets it.
    static bool full;
    gScanJobSteps.EndJob = [] {
        // In memory the pipe holds at most 9600 bytes. One unread page with its three 36-byte
        // headers takes 6508, leaving 3092, too little for another page's data.
        full = waitfor::Until([] { return pIOPipe->FreeSize() < kPage; }, std::chrono::seconds(60));
        return EndJob();
    };
    for (uint32_t cache : {0u, 1u << 20}) {
        SCOPED_TRACE(cache);
        gBatchScanParameter.dwMaximumCacheSize = cache;
        full = false;
        Script({Fill(kPage, false, true)});
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(pIOPipe->IsFileMode(), cache != 0);
        EXPECT_EQ(StopScan(), 1);
        EXPECT_TRUE(full) << "the IO thread never filled its pipe";
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectNothingLeft();
        // A flag left set would cancel the next job as soon as it started.
        EXPECT_EQ(blCancelFlag, 0);
    }
}

TEST_F(Job1, EndScanJobWithARecordedFailureEndsAFeedingJob)
{
    record.EnableBatchScan = 1;
    Keep(record);
    Script({Fill(6400)});
    ASSERT_EQ(StartScan(), 1);
    // A failure recorded before the job end. The cancel makes the fill step send 159/2010, which
    // must not replace this pair.
    dwStatus = 171;
    dwStatusLong = 3001;
    EndScanJob();
    ExpectStatus(171, 3001);
    ExpectNothingLeft();
}

TEST_F(Job1, ContinuousDrainTakesTheLastReleasesStatus)
{
    record.ExtScanParam = 0x2000;
    Keep(record);
    // The second page's data follows the first page's end with no release between them, and no end
    // of page comes after it. The job end has to drain those 500 bytes and take its pair from the
    // final release.
    Script({Data(6400), Packet(kPacketEndOfPage), Data(500), Release(0, 1, 171, 3001)});
    ASSERT_EQ(StartScan(), 1);
    EXPECT_EQ(GetBufferStatus.dwStage, 3u);
    bLastADFStatus = 0;
    log.Mark();
    EXPECT_EQ(StopScan(), 0);
    ExpectStatus(171, 3001);
    log.ExpectLines({"  EndJob continuous scan withdraw image data in pipe.", "<=EndJob() ret=0"});
}

TEST_F(Job1, JobEndsWorkersWhoseProducerNeverRan)
{
    ModelAnswers a;
    a.frontStages = 1;
    a.duplexMode = 1;
    UseModel({}, a);
    record.ScanMethod = 4;
    Keep(record);
    // The stage worker and the demultiplexer are created first and wait on empty pipes when the IO
    // thread fails. Both must be ended without a single packet from it, or the job end could not
    // join them.
    gJobWorkerEntries.io = nullptr;
    EXPECT_EQ(StartScan(), 0);
    ExpectStatus(250, 2023);
    log.ExpectLines({"Create ImageProcess thread", "Create DeMux thread", "Create IO thread", "=>EndJob() ",
                     "<=EndJob() ret=1"});
    ExpectNothingLeft();
}

}  // namespace
}  // namespace jobrig
