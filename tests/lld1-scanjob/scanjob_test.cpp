// SetScanParameter against the emulated scanner, and the scan-job exports
// over scripted job steps.
#include <cstring>

#include "JobBench.h"
#include "scanner_sim_calib.h"

namespace bench {
namespace {

using Strings = std::vector<std::string>;

// Covers the path from the caller's record to a job. SetScanParameter reads the lamp, keeps the
// record, checks it and marks it accepted, and StartScan refuses to work without that mark. These
// tests begin with no accepted record, while the ScanJob fixture further down submits one first
// and then drives the start, stop, cancel and end exports over scripted steps whose calls are
// recorded.
class ScanParameters : public JobBench {};

TEST_F(ScanParameters, ReadyLampKeepsAndChecksTheRecord)
{
    tagScanParameter p = GrayRecord();
    ASSERT_EQ(SetScanParameter(&p), 1);
    // The lamp read is the one command sent; the check itself works from data the driver already
    // has.
    EXPECT_EQ(BenchCommands(), Strings({"READ 0xA0 0x0A0D"}));
    EXPECT_EQ(std::memcmp(&gSaveScanParameter, &p, sizeof p), 0);
    EXPECT_EQ(blScanParameterAccepted, 1);
    log.ExpectLines({"=> SetScanParameter", "AP.ScanParameter.PixelNum = 300", "<= SetScanParameter ret=1"});
}

// The first call finds the lamp off, sends the command that switches it on and still returns 0, so
// the caller has to repeat the call. The second call finds it ready and sends only the read.
TEST_F(ScanParameters, LampOffIsSwitchedOnAndTheCallFailsUntilItIsReady)
{
    device.calibration().setLamp(scansim::Lamp::Off);
    tagScanParameter p = GrayRecord();
    EXPECT_EQ(SetScanParameter(&p), 0);
    ExpectPair(164, 2009);
    EXPECT_EQ(BenchCommands(), Strings({"READ 0xA0 0x0A0D", "SEND 0xA0 0x0000"}));
    EXPECT_EQ(device.lastSent(0xA0, 0), std::vector<uint8_t>{1});
    EXPECT_EQ(blScanParameterAccepted, 0);
    // Drops the commands of the first call, so the next comparison sees those of the second alone.
    device.clearTranscript();
    EXPECT_EQ(SetScanParameter(&p), 1);
    EXPECT_EQ(BenchCommands(), Strings({"READ 0xA0 0x0A0D"}));
}

TEST_F(ScanParameters, FailingLampReadGivesTheTransportPair)
{
    // Makes the read (0x28) of data type 0xA0, the lamp state, fail.
    device.addFault(scansim::Fault::status(1, scansim::Match(0x28, 0xA0)));
    tagScanParameter p = GrayRecord();
    p.ScanMode = 4;
    EXPECT_EQ(SetScanParameter(&p), 0);
    ExpectPair(250, 2023);
    // The lamp is read before the record is stored. Mode 4 differs from the 2 of GrayRecord, so a
    // record stored too early would show here.
    EXPECT_NE(gSaveScanParameter.ScanMode, 4);
}

TEST_F(ScanParameters, EveryFieldIsLoggedInTheDriversOrder)
{
    tagScanParameter p = GrayRecord();
    p.Left = 7;
    p.IntelligentMultiFeedStyle = 4;
    p.ExtScanParam = 0x0800;
    // A negative value shows that this field is logged as signed, while the two ExtScanParam
    // fields are expected in hexadecimal.
    p.lensPosition = -5;
    p.byPagesThisJob = 3;
    p.EnableBatchScan = 1;
    p.HiWordLineNum = 0;
    p.ExtScanParam2 = 0x08000000;
    // The result is not looked at; only the logged fields matter here.
    SetScanParameter(&p);
    log.ExpectLines({"AP.ScanParameter.Left = 7", "AP.ScanParameter.Top = 0", "AP.ScanParameter.ScanMode = 2",
                     "AP.ScanParameter.IntelligentMultiFeedStyle = 4", "AP.ScanParameter.ExtScanParam = 0x800",
                     "AP.ScanParameter.XRes = 300", "AP.ScanParameter.BGain = 0",
                     "AP.ScanParameter.lensPosition = -5", "AP.ScanParameter.byBackgroundLines = 0",
                     "AP.ScanParameter.byPagesThisJob = 3", "AP.ScanParameter.EnableBatchScan = 1",
                     "AP.ScanParameter.ExtSize = 0", "AP.ScanParameter.MaxPaperScan = 3",
                     "AP.ScanParameter.UltraSonicIntension = 0", "AP.ScanParameter.HiWordLineNum = 0",
                     "AP.ScanParameter.ExtScanParam2 = 0x8000000"});
}

// The record is stored before it is checked, so a refused one replaces the saved copy. What stops
// the job is the withdrawn acceptance: StartScan gives the same 151 and 2005 as the refusal and
// calls no job step.
TEST_F(ScanParameters, RefusedRecordIsKeptButStartsNoJob)
{
    tagScanParameter p = GrayRecord();
    ASSERT_EQ(SetScanParameter(&p), 1);
    p.ScanMode = 5;
    EXPECT_EQ(SetScanParameter(&p), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(gSaveScanParameter.ScanMode, 5);
    EXPECT_EQ(log.Count("Check Scan Parameter error = Unknown scan mode"), 1u);
    EXPECT_EQ(StartScan(), 0);
    ExpectPair(151, 2005);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ScanParameters, NoJobBeforeARecordIsAcceptedOrAfterTheDeviceIsInitialised)
{
    EXPECT_EQ(StartScan(), 0);
    ExpectPair(151, 2005);
    tagScanParameter p = GrayRecord();
    ASSERT_EQ(SetScanParameter(&p), 1);
    // Initialising the scanner withdraws the acceptance, so the caller has to submit the record
    // again before it can scan.
    ASSERT_EQ(InternalInitializeScanner(), 1);
    EXPECT_EQ(StartScan(), 0);
    ExpectPair(151, 2005);
    ASSERT_EQ(SetScanParameter(&p), 1);
    InitializeDriver();
    EXPECT_EQ(StartScan(), 0);
    EXPECT_TRUE(Calls().empty());
    // InitializeDriver goes further and clears the saved record as well.
    EXPECT_EQ(gSaveScanParameter.XRes, 0);
}

// While a job runs, the call returns 1 whatever the record holds, leaves the saved one alone and
// sends nothing to the device. The difference shows only in the log.
TEST_F(ScanParameters, InsideAJobOnlyCompares)
{
    tagScanParameter p = GrayRecord();
    ASSERT_EQ(SetScanParameter(&p), 1);
    device.clearTranscript();
    // Setting the flag by hand gives the in-job state without running job steps.
    blAPJobWorking = 1;
    tagScanParameter other = p;
    other.XRes = other.YRes = 200;
    EXPECT_EQ(SetScanParameter(&other), 1);
    EXPECT_EQ(gSaveScanParameter.XRes, 300);
    EXPECT_EQ(SetScanParameter(&p), 1);
    // Mode 5 would be refused outside a job; the 1 returned here shows that the check does not run
    // inside one.
    other.ScanMode = 5;
    EXPECT_EQ(SetScanParameter(&other), 1);
    EXPECT_TRUE(device.transcript().empty());
    log.ExpectLines({"WARNING: AP transfer different scan parameter, we afread it will make error in the next steps.",
                     "AP transfer same scan parameter, we bypass it",
                     "WARNING: AP transfer different scan parameter, we afread it will make error in the next steps."});
}

TEST_F(ScanParameters, ArgumentsAndDevice)
{
    EXPECT_EQ(SetScanParameter(nullptr), 0);
    ExpectPair(151, 2005);
    pIo = nullptr;
    pScanner = nullptr;
    tagScanParameter p = GrayRecord();
    EXPECT_EQ(SetScanParameter(&p), 0);
    ExpectPair(129, 2019);
    // No record has been accepted either, yet the pair is the one for a missing device, so
    // StartScan tests the device before the record.
    EXPECT_EQ(StartScan(), 0);
    ExpectPair(129, 2019);
}

// Starts each test with an accepted record. A failed ASSERT in SetUp makes GoogleTest skip the
// test body, so no test runs on a refused record.
class ScanJob : public JobBench {
protected:
    void SetUp() override
    {
        JobBench::SetUp();
        tagScanParameter p = GrayRecord();
        ASSERT_EQ(SetScanParameter(&p), 1);
    }
};

TEST_F(ScanJob, StartScanJobResetsWhatTheJobSends)
{
    // The values set here are the opposite of what StartScanJob must leave: 0 against 0xFF, 0x11
    // against 0, and 1 against 0 for the two sent flags.
    std::memset(bSkewAngle, 0, sizeof bSkewAngle);
    std::memset(&gFirmwareScanParameter, 0x11, sizeof gFirmwareScanParameter);
    blHadSendScanParameter = blHadSendGammaTable = 1;
    blAPJobWorking = 1;
    EXPECT_EQ(StartScanJob(), 1);
    for (uint8_t b : bSkewAngle)
        ASSERT_EQ(b, 0xFF);
    const tagScanParameter zero = {};
    EXPECT_EQ(std::memcmp(&gFirmwareScanParameter, &zero, sizeof zero), 0);
    EXPECT_EQ(blHadSendScanParameter, 0);
    EXPECT_EQ(blHadSendGammaTable, 0);
    // StartScanJob called directly leaves the working flag as it was.
    EXPECT_EQ(blAPJobWorking, 1);
    log.ExpectLines({"=>StartScanJob", "<=StartScanJob out = 1"});
}

// The job starts with the first page only, and the second StartScan adds just a page. The count is
// not lowered at each page end: both StopScan calls log 2, and it returns to 0 when the job ends.
TEST_F(ScanJob, PagesStartAndEnd)
{
    Script& s = Script::Get();
    s.endPageEndsJob = false;
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(dwScanningPage, 2u);
    EXPECT_EQ(StopScan(), 1);
    s.endPageEndsJob = true;
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(Calls(), Strings({"start job", "start page", "start page", "end page", "end page", "end job"}));
    EXPECT_EQ(dwScanningPage, 0u);
    log.ExpectLines({"=> StartScan", "Thread Scanning=0 APjobWorking=0", " Start scan pge 1", "<= StartScan ret=1",
                     "Thread Scanning=1 APjobWorking=1", " Start scan pge 2", "=> StopScan", "  2 page end",
                     "<= StopScan ret=1", "  2 page end", "Do End Job ", "<= StopScan ret=1"});
}

// StopScan returns 1 only if the page end succeeds, no message is raised and a job end, if due,
// succeeds. The job end step depends on whether the page end cleared the working flag, not on the
// result, so a failed page end can still be followed by it.
TEST_F(ScanJob, StopScanResults)
{
    struct Case {
        const char* what;
        bool endPage, endsJob, message, endJob;
        uint8_t ret;
        Strings calls;
        bool jobRuns;
    } cases[] = {
        {"page end keeps the job", true, false, false, true, 1, {"end page"}, true},
        {"page end ends the job", true, true, false, true, 1, {"end page", "end job"}, false},
        {"page end fails and ends the job", false, true, false, true, 0, {"end page", "end job"}, false},
        {"page end fails, the job goes on", false, false, false, true, 0, {"end page"}, true},
        {"a message, the job goes on", true, false, true, true, 0, {"end page"}, true},
        {"a message at the job's end", true, true, true, true, 0, {"end page", "end job"}, false},
        {"job end fails", true, true, false, false, 0, {"end page", "end job"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script& s = Script::Get();
        s.endPage = c.endPage;
        s.endPageEndsJob = c.endsJob;
        s.endPageMessage = c.message;
        s.endJob = c.endJob;
        // Rows that leave the job running hand it on to the next row; after the others a new job
        // is needed.
        if (!blAPJobWorking) {
            ASSERT_EQ(StartScan(), 1);
        }
        // Forgets the steps of StartScan, so only those of StopScan are compared.
        Calls().clear();
        EXPECT_EQ(StopScan(), c.ret);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(blAPJobWorking, c.jobRuns);
    }
    Calls().clear();
    // With no job, StopScan counts as a success and runs no step.
    ResetJob();
    EXPECT_EQ(StopScan(), 1);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(log.Count(" not in scanning state do nothing"), 1u);
}

// A failed start is followed by the job end step, which releases what the start had set up. The
// page is not counted and the record stays accepted, so the retry needs no new SetScanParameter.
TEST_F(ScanJob, FailedJobStartIsReleased)
{
    Script::Get().startJob = false;
    EXPECT_EQ(StartScan(), 0);
    ExpectPair(127, 2006);
    EXPECT_EQ(Calls(), Strings({"start job", "end job"}));
    EXPECT_EQ(dwScanningPage, 0u);
    // The caller may try again.
    Script::Get().startJob = true;
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(dwScanningPage, 1u);
}

// A cancel before the first page is dropped rather than kept for the next job.
TEST_F(ScanJob, CancelOnlyOnceAPageStarted)
{
    DoCancel();
    EXPECT_EQ(blCancelFlag, 0);
    ASSERT_EQ(StartScan(), 1);
    DoCancel();
    EXPECT_EQ(blCancelFlag, 1);
    log.ExpectLines({"=> DoCancel", "<= DoCancel "});
}

// EndScanJob must leave no job and no page whatever state it finds. It cancels only a page in
// progress with no failure recorded, and it runs the job end itself when the page end leaves the
// job standing. The recorded pair 250 and 2023 has to survive, even where the job end then fails
// with 2030.
TEST_F(ScanJob, EndScanJob)
{
    struct Case {
        const char* what;
        uint32_t pages;
        bool endsJob;
        uint32_t recorded;  // long status already recorded
        Strings calls;
        bool cancelled;
    } cases[] = {
        {"no job", 0, true, 0, {}, false},
        {"a page in progress", 1, true, 0, {"end page", "end job"}, true},
        {"a recorded failure: no cancel", 1, true, 2023, {"end page", "end job"}, false},
        // The job would stay: ended here.
        {"a job without a page", 0, false, 0, {"end job"}, false},
        {"a duplex job with a recorded failure", 1, false, 2023, {"end page", "end job"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetJob();
        Script& s = Script::Get();
        s.endPageEndsJob = c.endsJob;
        // A job end that fails after the recorded failure.
        s.endJobStatus[0] = 250, s.endJobStatus[1] = c.recorded && !c.endsJob ? 2030 : 0;
        // Expected steps mean that the row needs a job, so the flag and page count are set
        // directly.
        if (c.calls.size()) {
            blAPJobWorking = 1;
            dwScanningPage = c.pages;
        }
        dwStatus = c.recorded ? 250 : 0;
        dwStatusLong = c.recorded;
        bool cancelled = false;
        s.endPage = true;
        Calls().clear();
        // The replacement step below captures nothing, so it can reach the local variable only
        // through a static pointer, which is renewed for each row.
        static bool* sawCancel;
        sawCancel = &cancelled;
        // The cancel flag is sampled during the page end because it is no longer set once the job
        // has ended.
        gScanJobSteps.EndPage = [] {
            *sawCancel = blCancelFlag != 0;
            Script::Get().calls.push_back("end page");
            if (Script::Get().endPageEndsJob)
                blAPJobWorking = 0;
            return true;
        };
        EXPECT_EQ(EndScanJob(), 1);
        EXPECT_EQ(Calls(), c.calls);
        EXPECT_EQ(cancelled, c.cancelled);
        EXPECT_EQ(blAPJobWorking, 0);
        EXPECT_EQ(dwScanningPage, 0u);
        if (c.recorded)
            ExpectPair(250, c.recorded);
    }
}

// A job that has started but counts no page must still be ended when the driver goes away.
TEST_F(ScanJob, TerminateDriverEndsAJobWithoutAPage)
{
    ASSERT_EQ(InitializeDriver(), 1);
    blAPJobWorking = 1;
    pManager = nullptr;
    ASSERT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(Calls(), Strings({"end job"}));
    EXPECT_EQ(blAPJobWorking, 0);
    InitializeDbg();
}

TEST_F(ScanJob, EndOfPageComesFromTheReadPath)
{
    // The export only reports this flag, so the test sets it in place of the read path.
    ReadScanStatus.blEndOfPage = 1;
    EXPECT_EQ(GetEOPStatus(), 1);
    ReadScanStatus.blEndOfPage = 0;
    EXPECT_EQ(GetEOPStatus(), 0);
    log.ExpectLines({"=> GetEOPStatus", "<= GetEOPStatus ret=1", "<= GetEOPStatus ret=0"});
}

}  // namespace
}  // namespace bench
