// Scan-job exports that start no thread, against the emulated scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ColourPage.h"
#include "DriverLog.h"
#include "DriverStatus.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "ReadScan.h"
#include "ScannerManager.h"
#include "Scanner.h"
#include "SimBench.h"
#include "EngineDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CmdList = std::vector<std::string>;

// The tests take a fresh copy of this record and change the fields under test. SetParameter relies
// on its XRes being 300 when it tells one stored record from another.
SCANPARAMETER_UNION Parameters() { return ColourFeederPage(); }

// Fixture for calling the exported setters on one plugged device. A test calls Start with the
// inquiry it needs, changes item fields by hand to stage a job or a scan result, calls an export,
// and then reads back the return code, the model's stored copy, the commands sent and the log
// lines.
class Setters : public bench::Fixture {
protected:
    void SetUp() override
    {
        // The log has to be in place before the base fixture and the driver start. A failed
        // assertion leaves SetUp here, so the base set-up is not run. TearDown undoes the two
        // steps in reverse order.
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
    }
    void TearDown() override
    {
        bench::Fixture::TearDown();
        bench::DriverLog::Remove();
    }
    // Plugs in the device and brings the driver up as far as an open handle. The inquiry is set
    // before the driver starts, so a capability under test has to be in the argument; the tests do
    // not change it later.
    void Start(scansim::InquiryRecord inquiry = EngineDevice())
    {
        dev = &Plug();
        dev->setInquiry(inquiry);
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        item = pManager->GetTargetScannerItem(handle);
        ASSERT_NE(item, nullptr);
        model = item->pScanner;
        // Initialisation sends commands and writes log lines of its own. Clearing the transcript
        // and marking the log here keeps them out of what the test checks.
        dev->clearTranscript();
        log.Mark();
    }
    // Lists the commands sent since the transcript was last cleared, leaving out every 0xE3. An
    // empty result therefore still allows 0xE3 to have been sent; SensorStatus, which expects that
    // command, reads the transcript directly.
    CmdList Sent() const
    {
        CmdList out = Commands(dev->transcript());
        out.erase(std::remove(out.begin(), out.end(), "0xE3"), out.end());
        return out;
    }
    // Copies the model's record for one side. The index here is 0 or 1, while QXSetHWProcess takes
    // 1 for index 0, 2 for index 1 and 0 for both.
    HWIMAGEPROCPARAMETER_UNION Stored(int side)
    {
        HWIMAGEPROCPARAMETER_UNION r;
        model->GetAPHWImageProcParm(&r, side);
        return r;
    }

    // These pointers and the handle have values only after Start, and a test that calls Start
    // again gets new ones. The item's fields are written directly by the tests, since no scan
    // thread is there to set them.
    scansim::Device* dev = nullptr;
    uint32_t handle = 0;
    CScannerManagerScannerItem* item = nullptr;
    CScanner* model = nullptr;
    bench::DriverLog log;
};

// Builds a record with the version and size the setter accepts and all else zero. With no
// arguments it counts as processing turned off; a blur level turns it on, and autoColor also marks
// the image as possibly deformed.
HWIMAGEPROCPARAMETER_UNION HW(uint8_t autoColor = 0, uint8_t blur = 0)
{
    HWIMAGEPROCPARAMETER_UNION r = {};
    r.Version = 200;
    r.Size = 132;
    r.AutoColor = autoColor;
    r.BlurLevel = blur;
    return r;
}

// Compares the records byte for byte, so a change in a field the test never names also counts as a
// difference.
bool Same(const HWIMAGEPROCPARAMETER_UNION& a, const HWIMAGEPROCPARAMETER_UNION& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Covers the three outcomes of QXSetParameter: stored, stored but refused, and compared without
// storing while a job runs.
TEST_F(Setters, SetParameter)
{
    Start();
    SCANPARAMETER_UNION p = Parameters();
    p.ScanMode = kScanUVWithIR;
    p.BitsPerPixel = 8;
    p.BytesPerLine = 2480;
    // The return code is not checked in this step; what counts is that the UV with IR mode is
    // rewritten to IR with UV in the stored copy.
    QXSetParameter(0, &handle, &p);
    SCANPARAMETER_UNION stored;
    model->GetAPScanParameter(&stored);
    EXPECT_EQ(stored.ScanMode, kScanIRWithUV);
    log.ExpectLines({"======= User set parameter version = 200 =======", " Set UV+IR as IR+UV !!",
                     "======= Union version = 200 ======="});

    p = Parameters();
    EXPECT_EQ(QXSetParameter(0, &handle, &p), 0);
    EXPECT_TRUE(Sent().empty());

    // Refused: the stored copy is the one given.
    SCANPARAMETER_UNION refused = Parameters();
    refused.XRes = 9999;
    EXPECT_EQ(QXSetParameter(0, &handle, &refused), QX_PARAMETER_ERROR);
    model->GetAPScanParameter(&stored);
    EXPECT_EQ(stored.XRes, 9999);

    SCANPARAMETER_UNION old = Parameters();
    old.Version = 100;
    EXPECT_EQ(QXSetParameter(0, &handle, &old), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXSetParameter(0, &handle, nullptr), QX_PARAMETER_ERROR);

    // Inside a job the record is only compared.
    EXPECT_EQ(QXSetParameter(0, &handle, &p), 0);
    // The call just before stored p again, because the refused records had replaced it. That gives
    // the comparison a known base with XRes 300.
    item->dwInJob = 1;
    // An arbitrary non-zero status, so that a call which overwrote it with its own result of 0
    // would show.
    item->lLastStatus = -2013;
    SCANPARAMETER_UNION other = Parameters();
    other.XRes = other.YRes = 200;
    // A differing record during a job still returns 0 and leaves only a warning in the log. The
    // stored XRes stays 300 instead of becoming 200.
    EXPECT_EQ(QXSetParameter(0, &handle, &other), 0);
    EXPECT_EQ(QXSetParameter(0, &handle, &p), 0);
    model->GetAPScanParameter(&stored);
    EXPECT_EQ(stored.XRes, 300);
    EXPECT_EQ(item->lLastStatus, -2013);  // the job's status stays
    log.ExpectLines({"WARNING: AP transfer different scan parameter, we afread it will make error in the next steps.",
                     "AP transfer same scan parameter, we bypass it"});
    item->dwInJob = 0;
    item->lLastStatus = 0;
}

// Follows the two stored sides through a series of calls. Each step starts from what the step
// before left, so the order matters.
TEST_F(Setters, SetHWProcess)
{
    // With entry 98 of the inquiry set to 1 the item reports device image processing. Without it
    // QXSetHWProcess refuses the record, as the next test shows.
    Start(EngineDevice().set(98, 1));
    ASSERT_TRUE(item->blASICImageProcess);
    const HWIMAGEPROCPARAMETER_UNION zero = {}, on = HW(0, 3), deform = HW(1);

    // Side 2 changes index 1 and leaves index 0 zero. The cast is needed because the records are
    // const and the export takes a plain pointer.
    EXPECT_EQ(QXSetHWProcess(0, &handle, const_cast<HWIMAGEPROCPARAMETER_UNION*>(&on), 2), 0);
    EXPECT_TRUE(Same(Stored(0), zero));
    EXPECT_TRUE(Same(Stored(1), on));
    EXPECT_TRUE(model->blHWImageProcessOn);
    EXPECT_FALSE(model->blImageMayDeform);
    log.ExpectLines({" Side=2", "======= User set HW process parameter version = 200 =======",
                     "AP.HWImageProcParam.BlurLevel              = 3", " Turn on HW image process"});

    EXPECT_EQ(QXSetHWProcess(0, &handle, const_cast<HWIMAGEPROCPARAMETER_UNION*>(&deform), 0), 0);
    EXPECT_TRUE(Same(Stored(0), deform));
    EXPECT_TRUE(Same(Stored(1), deform));
    EXPECT_TRUE(model->blImageMayDeform);
    log.ExpectLines({" May cause image deformed"});

    HWIMAGEPROCPARAMETER_UNION off = HW();
    EXPECT_EQ(QXSetHWProcess(0, &handle, &off, 1), 0);
    EXPECT_TRUE(Same(Stored(0), off));
    // Side 1 now holds the off record and the log says processing was turned off, yet the model's
    // flag stays on while the other side still holds deform.
    EXPECT_TRUE(model->blHWImageProcessOn);
    EXPECT_TRUE(model->blImageMayDeform);  // never cleared here
    log.ExpectLines({" Turn off HW image process"});

    EXPECT_EQ(QXSetHWProcess(0, &handle, &off, 3), QX_PARAMETER_ERROR);
    HWIMAGEPROCPARAMETER_UNION old = HW();
    old.Version = 1;
    EXPECT_EQ(QXSetHWProcess(0, &handle, &old, 0), QX_PARAMETER_ERROR);

    // Inside a job: compared with the sides named, nothing stored.
    item->dwInJob = 1;
    // Index 0 holds off and index 1 holds deform at this point, so deform counts as the same only
    // if side 2 alone is compared.
    EXPECT_EQ(QXSetHWProcess(0, &handle, const_cast<HWIMAGEPROCPARAMETER_UNION*>(&deform), 2), 0);
    log.ExpectLines({"AP transfer same HW image process parameter, we bypass it"});
    // Side 0 names both sides, and this record matches neither of them. The call still returns 0.
    EXPECT_EQ(QXSetHWProcess(0, &handle, const_cast<HWIMAGEPROCPARAMETER_UNION*>(&on), 0), 0);
    log.ExpectLines({"WARNING: AP transfer different HW image process parameter, we afread it will make error in the "
                     "next steps."});
    EXPECT_TRUE(Same(Stored(0), off));
    EXPECT_TRUE(Same(Stored(1), deform));
    item->dwInJob = 0;
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Setters, SetHWProcessWithoutDeviceProcessing)
{
    Start();
    HWIMAGEPROCPARAMETER_UNION r = HW(1);
    EXPECT_EQ(QXSetHWProcess(0, &handle, &r, 0), QX_PARAMETER_ERROR);
    EXPECT_FALSE(model->blHWImageProcessOn);
}

// The scan results are written into the item by hand, and QXRequestImageInfo has to carry them
// into the caller's block and turn the mode flags into a scan mode.
TEST_F(Setters, RequestImageInfo)
{
    Start();
    // A null pointer asks the driver to allocate the block. It comes from pMemManager, so the
    // caller gives it back with QXMemFree.
    ImageInformation* info = nullptr;
    item->Width = 2480;
    item->Height = 3508;
    item->ImageSize = 2480 * 3508;
    item->BytesPerLine = 2480;
    item->JPEGDRI = 7;
    item->dwModeFlags = 0x10;
    ASSERT_EQ(QXRequestImageInfo(0, &handle, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(pMemManager->SizeOf(info), 64u);
    EXPECT_EQ(info->wVersion, 200);
    EXPECT_EQ(info->Size, 64);
    EXPECT_EQ(info->Width, 2480u);
    EXPECT_EQ(info->Height, 3508u);
    EXPECT_EQ(info->ImageSize, 2480u * 3508);
    EXPECT_EQ(info->BytesPerLine, 2480u);
    EXPECT_EQ(info->ScanMode, 2u);
    EXPECT_EQ(info->JPEGDRI, 7);
    log.ExpectLines({"ImageInformation.Width       = 2480", "ImageInformation.ScanMode    = 0x00000002"});

    // The flags are matched as a whole value, not bit by bit: 0x1 gives mode 0 and 0x2 gives mode
    // 1, but 0x3 is unknown. An unknown value still succeeds, with mode 0 and a log line.
    const struct {
        uint32_t flags, mode;
    } modes[] = {{0x1, 0}, {0x2, 1}, {0x4, 5}, {0x8, 2}, {0x20, 2}, {0x40, 4}, {0x200, 4}, {0x400, 6}, {0x800, 7},
                 {0x1000, 0}, {0x3, 0}};
    for (const auto& m : modes) {
        item->dwModeFlags = m.flags;
        ImageInformation* again = info;
        ASSERT_EQ(QXRequestImageInfo(0, &handle, &again), 0);
        EXPECT_EQ(again, info);  // the block given is reused
        EXPECT_EQ(info->ScanMode, m.mode) << m.flags;
    }
    log.ExpectLines({" FW return unknow mode =0x00001000", " FW return unknow mode =0x00000003"});
    EXPECT_EQ(QXMemFree(nullptr, info), 0);
    EXPECT_EQ(QXRequestImageInfo(0, &handle, nullptr), QX_PARAMETER_ERROR);
}

// Table test of which sensor and item type send a command, which are answered from the item, and
// which are refused.
TEST_F(Setters, SensorStatus)
{
    struct Case {
        long sensor;
        unsigned itemType;
        bool flatbedOnly, inJob, paper;
        long ret;
        int status;  // -1: not written
        CmdList sent;
    };
    // Sensor 0 takes item types 0 and 1. Sensor 1 sends 0xE3 for both item types tried and leaves
    // the status byte alone. Sensor 2 is accepted with item type 0 and refused with 1.
    const Case cases[] = {
        {0, 0, false, false, true, 0, 1, {"0xE8"}},
        {0, 0, false, false, false, 0, 0, {"0xE8"}},
        {0, 0, true, false, false, 0, 1, {}},
        {0, 0, false, true, false, 0, 1, {}},  // kept byte 0x03, bit 0 only
        {0, 0, true, true, false, 0, 1, {}},
        {0, 1, false, false, true, 0, 1, {"0xE8"}},
        {0, 1, false, true, false, 0, 3, {}},  // the whole kept byte
        {0, 1, true, true, false, 0, 3, {}},   // in a job before the flatbed test
        {0, 1, true, false, false, 0, 1, {}},
        {0, 2, false, false, true, QX_PARAMETER_ERROR, -1, {}},
        {1, 0, false, false, true, 0, -1, {"0xE3"}},
        {1, 5, false, false, true, 0, -1, {"0xE3"}},
        {2, 0, false, false, true, 0, 1, {"0xE8"}},
        {2, 1, false, false, true, QX_PARAMETER_ERROR, -1, {}},
        {3, 0, false, false, true, QX_PARAMETER_ERROR, -1, {}},
    };
    // Counts the rows that ran. Each row belongs to one of the two passes, 11 to the first and 4
    // to the flatbed one, so the total must equal the table's 15 rows.
    size_t ran = 0;
    for (const bool flatbed : {false, true}) {
        // Each pass needs a newly started driver, because the inquiry is given before
        // initialisation.
        SetUp();
        Start(flatbed ? EngineDevice().word(54, 0x0080) : EngineDevice());
        for (const Case& c : cases) {
            if (c.flatbedOnly != flatbed)
                continue;
            ++ran;
            SCOPED_TRACE(std::to_string(c.sensor) + "/" + std::to_string(c.itemType) + (c.inJob ? " job" : ""));
            dev->loadPaper(c.paper ? std::vector<scansim::Page>{scansim::Page::solid(16, 0)}
                                   : std::vector<scansim::Page>{});
            item->dwInJob = c.inJob;
            // With both low bits set, an answer taken from the kept byte is 1 for item type 0 and
            // 3 for item type 1, even though those rows load no paper.
            item->bMediaStatus = 0x03;
            dev->clearTranscript();
            long sensor = c.sensor;
            // No row expects 0xAA as a result, so finding it afterwards means the call did not
            // write the status.
            unsigned char status = 0xAA;
            EXPECT_EQ(QXSensorStatus(0, &handle, &sensor, &status, c.itemType), c.ret);
            EXPECT_EQ(status, c.status < 0 ? 0xAA : c.status);
            CmdList sent = Commands(dev->transcript());
            EXPECT_EQ(sent, c.sent);
            item->dwInJob = 0;
        }
        // A failing media check gives the command layer's status.
        if (!flatbed) {
            // Only the first pass can meet this fault, since the flatbed rows answer without
            // sending 0xE8. The job flag is already back to 0, so the command really goes out.
            dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0xE8)));
            long sensor = 0;
            unsigned char status = 0;
            EXPECT_EQ(QXSensorStatus(0, &handle, &sensor, &status, 0), QX_PAPER_JAM);
            EXPECT_EQ(item->lLastStatus, QX_PAPER_JAM);
        }
        TearDown();
    }
    EXPECT_EQ(ran, sizeof cases / sizeof cases[0]);
    SetUp();  // the fixture's own TearDown follows
}

// Checks how the arguments reach the 0x99 payload: the direction at index 3 and the extra setting
// at index 4. The page count 9 appears in the log but not in the payload.
TEST_F(Setters, ReleasePaper)
{
    Start(EngineDevice().set(92, 0x7F));
    EXPECT_EQ(QXReleasePaper(0, &handle, 2, 9, 1), 0);
    EXPECT_EQ(dev->lastSent(0x99), (Bytes{0, 0, 1, 2, 1, 0, 0}));
    // Only the low byte of the direction is sent, so 0x101 goes out as 1.
    EXPECT_EQ(QXReleasePaper(0, &handle, 0x101, 0, 0), 0);
    EXPECT_EQ(dev->lastSent(0x99), (Bytes{0, 0, 1, 1, 0, 0, 0}));
    log.ExpectLines({" Dir = 2 , Pages = 9 , ExtraSetting=0x00000001"});
    dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8002}, scansim::Match(0xAA, 0x99)));
    EXPECT_EQ(QXReleasePaper(0, &handle, 1, 0, 0), QX_ADF_COVER_OPEN);
}

TEST_F(Setters, ReleasePaperCatchUnsupported)
{
    Start();
    // The extra setting 1 that the test above sends is refused with the default inquiry, before
    // any command goes out.
    EXPECT_EQ(QXReleasePaper(0, &handle, 1, 1, 1), QX_PARAMETER_ERROR);
    EXPECT_TRUE(Sent().empty());
    log.ExpectLines({"Not support catch paper after eject"});
}

// QXStartJob clears what an earlier job left behind and sends the cleared processing block to the
// device. Its second half shows that a running job is left untouched.
TEST_F(Setters, StartJob)
{
    Start(EngineDevice().set(98, 1));
    HWIMAGEPROCPARAMETER_UNION r = HW(1);
    ASSERT_EQ(QXSetHWProcess(0, &handle, &r, 0), 0);
    item->blPageModeArmed = item->blPageModeFinished = 1;
    dev->clearTranscript();
    log.Mark();
    EXPECT_EQ(QXStartJob(0, &handle), 0);
    // The block is zero apart from two bytes, although a record with AutoColor 1 was stored just
    // before. The device gets the reset settings, not the stored ones.
    Bytes block(68, 0);
    block[2] = 0x64;
    block[3] = 0x44;
    EXPECT_EQ(Sent(), (CmdList{"SEND 0x98"}));
    EXPECT_EQ(dev->lastSent(0x98), block);
    EXPECT_FALSE(model->blHWImageProcessOn);
    // Starting a job clears this flag, which QXSetHWProcess sets but does not take back.
    EXPECT_FALSE(model->blImageMayDeform);
    const HWIMAGEPROCPARAMETER_UNION zero = {};
    EXPECT_TRUE(Same(Stored(0), zero));
    EXPECT_TRUE(Same(Stored(1), zero));
    EXPECT_FALSE(item->blPageModeArmed);
    EXPECT_FALSE(item->blPageModeFinished);
    const std::string h = std::to_string(handle);
    log.ExpectLines({"=>QXStartJob -------> HDevice = " + h, "<=QXStartJob out = 0"});

    // In a job: nothing changes.
    ASSERT_EQ(QXSetHWProcess(0, &handle, &r, 0), 0);
    // The record was stored again first, so there is something a wrongly performed reset would
    // wipe.
    item->dwInJob = 1;
    item->blPageModeArmed = 1;
    dev->clearTranscript();
    EXPECT_EQ(QXStartJob(0, &handle), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(model->blHWImageProcessOn);
    EXPECT_TRUE(item->blPageModeArmed);
    item->dwInJob = 0;

    // The job flag is 0 again, so the block is sent and meets the fault; its status becomes the
    // return code.
    dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0xAA, 0x98)));
    EXPECT_EQ(QXStartJob(0, &handle), QX_PAPER_JAM);
    uint32_t unknown = 99;
    EXPECT_EQ(QXStartJob(0, &unknown), QX_NO_SCANNER);
}

// Without device processing no block is sent, but the page mode and read mode flags are still
// cleared.
TEST_F(Setters, StartJobWithoutDeviceProcessing)
{
    Start();
    item->blPageModeWaiting = item->blPageModeWoken = 1;
    item->blReadMode = item->blReadNoCallBack = 1;
    EXPECT_EQ(QXStartJob(0, &handle), 0);
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
    EXPECT_TRUE(Sent().empty());
    EXPECT_FALSE(item->blPageModeWaiting);
    EXPECT_FALSE(item->blPageModeWoken);
}

}  // namespace

namespace {

// A cancel wakes an I/O thread waiting in page mode; a cancel before the
// first page is ignored.
TEST_F(Setters, CancelReleasesThePageModeWait)
{
    Start();
    if (!model->pFeatureBits)
        model->pFeatureBits.reset(new uint8_t[9]());
    // Turns on feature bit 60: 60 / 8 is byte 7 and 60 % 8 is bit 4, so byte 7 gets 0x10. The nine
    // bytes allocated above reach far enough for it.
    model->pFeatureBits[60 / 8] |= 1 << (60 % 8);
    SCANPARAMETER_UNION p = Parameters();
    p.CtrlMode = kCtrlPage;
    // Stores the record directly in the model, without going through QXSetParameter and its
    // checks.
    model->SetAPScanParameter(&p);

    item->dwPagesStarted = 0;
    DoCancel(item);
    EXPECT_FALSE(item->blCancel);
    EXPECT_EQ(item->dwPageModeReleases, 0u);  // not armed yet

    item->dwPagesStarted = 1;
    item->blPageModeArmed = 1;
    // No I/O thread is running, so the release is seen through its counter, which goes from 0 to
    // 1.
    DoCancel(item);
    EXPECT_TRUE(item->blCancel);
    EXPECT_EQ(item->dwPageModeReleases, 1u);
    log.ExpectLines({"=> DoCancel", " Page mode set event to let IOThread continue scan.", "<= DoCancel "});

    // Batch mode: nothing to release.
    p.CtrlMode = 0;
    model->SetAPScanParameter(&p);
    // The item is still armed and a page has started, so the control mode is what keeps the
    // counter at 1.
    DoCancel(item);
    EXPECT_EQ(item->dwPageModeReleases, 1u);
    item->blCancel = 0;
    item->dwPagesStarted = 0;
    item->dwPageModeReleases = 0;
}

}  // namespace

namespace {

// A table of the store's size is used as it is; half that size is widened on
// a device with two-byte entries; anything else is refused.
TEST_F(Setters, SetGammaSizes)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        SetUp();
        Start(EngineDevice().set(120, wide ? 0x10 : 0x00));
        // The rear offset spans four tables of n bytes, which makes n the size of one. It must not
        // be 0, or the comparisons below would compare empty ranges and prove nothing.
        const unsigned n = item->wGammaRearOffset / 4u;
        ASSERT_GT(n, 0u);
        ASSERT_NE(item->pGammaTable, nullptr);
        Bytes table(n);
        for (unsigned i = 0; i < n; ++i)
            table[i] = static_cast<uint8_t>(255 - i);
        EXPECT_EQ(QXSetGamma(0, &handle, table.data(), n, 8, 1, 1), 0);
        // Filter 1 begins one table into the front half of the store. The falling values of the
        // input make a wrong offset or order visible.
        EXPECT_EQ(Bytes(item->pGammaTable + n, item->pGammaTable + 2 * n), table);  // head 1, filter 1

        Bytes half(n / 2);
        for (unsigned i = 0; i < n / 2; ++i)
            half[i] = static_cast<uint8_t>(i * 3);
        if (wide) {
            EXPECT_EQ(QXSetGamma(0, &handle, half.data(), n / 2, 8, 2, 2), 0);
            Bytes widened(n);
            // Each input byte becomes the second byte of a two-byte entry whose first byte is 0.
            // For example, half[1] is 3, so widened[2] is 0 and widened[3] is 3. The log
            // accordingly reports n bytes and 16 bits, though 8 bits were passed in.
            for (unsigned i = 0; i < n / 2; ++i)
                widened[2 * i + 1] = half[i];
            // The second head's tables start at the rear offset, and filter 2 lies two tables
            // further on.
            const uint8_t* store = item->pGammaTable + item->wGammaRearOffset + 2 * n;  // head 2, filter 2
            EXPECT_EQ(Bytes(store, store + n), widened);
            log.ExpectLines({" Transform *** Size=" + std::to_string(n) + "   bits=16   Filter=2   head=2"});
        } else {
            EXPECT_EQ(QXSetGamma(0, &handle, half.data(), n / 2, 8, 2, 2), QX_PARAMETER_ERROR);
        }
        // These refusals hold on both kinds of device: a size one byte short, 3 as the last
        // argument, 4 as the one before it, and a null table.
        EXPECT_EQ(QXSetGamma(0, &handle, table.data(), n - 1, 8, 1, 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(QXSetGamma(0, &handle, table.data(), n, 8, 1, 3), QX_PARAMETER_ERROR);
        EXPECT_EQ(QXSetGamma(0, &handle, table.data(), n, 8, 4, 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(QXSetGamma(0, &handle, nullptr, n, 8, 1, 1), QX_PARAMETER_ERROR);
        TearDown();
    }
    SetUp();  // the fixture's own TearDown follows
}

}  // namespace
