// The IO thread's set-up of a job against the emulated scanner behind DoIo:
// each step and its condition in the transcript, the imprinter sequence with
// a test transport, and the padding colours of feeder jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Background.h"
#include "IOThread.h"
#include "ScanInitial.h"
#include "ServiceBench.h"
#include "Transcript.h"
#include "calibration_reference.h"
#include "DriverExports.h"

namespace {

using bench::Bytes;
using Cmds = std::vector<std::string>;

// Each test sets driver globals, lets Run start the job, then compares what the simulated device
// recorded. The globals outlive a test, so Reset runs before a table's next case as well as at
// teardown.
class SetUp : public bench::ServiceBench {
protected:
    void TearDown() override
    {
        Reset();
        ServiceBench::TearDown();
    }
    static void Reset()
    {
        blHadSendScanParameter = blHadSendGammaTable = blGammaTableChanged = 0;
        std::memset(&gFirmwareScanParameter, 0, sizeof gFirmwareScanParameter);
        std::memset(wTuneScanLength, 0, sizeof wTuneScanLength);
        std::memset(wTuneScanDirection, 0, sizeof wTuneScanDirection);
        std::memset(bTamrikASICSend2DConvolutionData, 0, sizeof bTamrikASICSend2DConvolutionData);
        std::memset(DriverParameterImprinter_Enable, 0, sizeof DriverParameterImprinter_Enable);
        wStripColor = 0;
        bUltraSonicSensorCount = 0;
        ppUltraSonicConcernAreaParameterArray = nullptr;
        blIsBackgroundComplete = 0;
        DoClearBackground();
        // Cleared again because DoClearBackground runs after the first assignment; the flag is
        // then zero whatever that call leaves in it.
        blGammaTableChanged = 0;
    }
    // Gray from the feeder; the device needs no calibration; 256-byte gamma tables.
    static tagScanParameter Gray(uint8_t method = 1)
    {
        // Value-initialised, so the fields not set below, such as CompressionArgument,
        // byBackgroundLines and ExtScanParam, start at zero and a case needs to change only what
        // it tests.
        tagScanParameter p{};
        p.ScanMode = 2;
        p.ScanMethod = method;
        p.BitPerPixel = 8;
        p.PixelNum = p.Width = 16;
        p.LineNum = p.Length = 8;
        p.XRes = p.YRes = 300;
        return p;
    }
    // Sets up one job and returns the set-up's own result. Use comes first, then the inquiry
    // bytes, so that a test's pairs have the last word, even over byte 91. The same record goes to
    // the model and to both globals.
    bool Run(std::vector<Device_Features> features, const tagScanParameter& p)
    {
        Use(std::move(features));
        InquiryData[91] = 0x80;
        for (const auto& b : inquiry)
            InquiryData[b.first] = b.second;
        model->SetScanParameter(&p);
        model->NewScanParameter = p;
        gNewScanParameter = gSaveScanParameter = p;
        device.calibration().setup(scansim::reference::Strip(4, 3, 1, 0, {0, 200, 0}, 3));
        // Drops what was recorded while preparing, so the transcript holds the set-up's commands
        // alone; the command counts of the failure test rely on it.
        device.clearTranscript();
        return IOThreadJobSetUp(p, window, tables);
    }
    Cmds Sent() const { return bench::Sent(device); }

    // Pairs of byte index and value for InquiryData. The list stays as it is between runs, so the
    // table tests assign it afresh for each case.
    std::vector<std::pair<unsigned, uint8_t>> inquiry;
    uint8_t window[79] = {};
    // Two 64-byte quantisation tables, the Y table first and the C table after it.
    uint8_t tables[128] = {};
};

// Entries read as command, data type and decimal qualifier: 2573 is 0x0A0D, and the 3338 used
// further down is 0x0D0A. The gamma step takes three sends even for a gray job.
const Cmds kWindow = {"0x24"}, kCalibration = {"READ 0x60 2573"},
           kGamma = {"SEND 0x81 0", "SEND 0x81 1", "SEND 0x81 2"};

Cmds Join(std::initializer_list<Cmds> parts)
{
    Cmds out;
    for (const Cmds& c : parts)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// One row of the step table: globals runs after Reset, record edits a fresh Gray job, and sent is
// the complete expected transcript in order, so an extra command fails the case too.
struct StepCase {
    const char* name;
    std::vector<Device_Features> features;
    std::vector<std::pair<unsigned, uint8_t>> inquiry;
    std::function<void(tagScanParameter&)> record;
    std::function<void()> globals;
    Cmds sent;
};

// Sensor 0 has a 12-byte area that goes out unchanged. The null entry for sensor 1 does not skip
// its send: four bytes, 0 1 0 0, are expected instead.
uint8_t gArea[12] = {0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
uint8_t* gAreas[2] = {gArea, nullptr};

TEST_F(SetUp, EachStepAndItsCondition)
{
    const auto none = [](tagScanParameter&) {};
    const auto nothing = [] {};
    // Makes the firmware's record equal to the job's. The window is then left out only if inquiry
    // byte 50 has bit 0x02 and feature 16 is absent; changing XRes to 200 breaks the equality and
    // brings the window back.
    const auto sentBefore = [] {
        blHadSendScanParameter = 1;
        gFirmwareScanParameter = Gray();
    };
    // The first row is the baseline of window, calibration and gamma; the others show what adds or
    // removes a step. Optional steps have fixed places: tuning and JPEG tables before calibration,
    // the matrix between calibration and gamma, and strip colour, convolution data and ultrasonic
    // areas after gamma.
    const StepCase cases[] = {
        {"window, calibration, gamma", {}, {}, none, nothing, Join({kWindow, kCalibration, kGamma})},
        {"same window already sent", {}, {{50, 0x02}}, none, sentBefore, Join({kCalibration, kGamma})},
        {"same window, feature 16", {16}, {{50, 0x02}}, none, sentBefore, Join({kWindow, kCalibration, kGamma})},
        {"same window, inquiry bit clear", {}, {}, none, sentBefore, Join({kWindow, kCalibration, kGamma})},
        {"another window sent before", {}, {{50, 0x02}}, [](tagScanParameter& p) { p.XRes = 200; }, sentBefore,
         Join({kWindow, kCalibration, kGamma})},
        {"tuning", {}, {{94, 0x04}}, none, nothing,
         Join({kWindow, {"SEND 0x95 0", "SEND 0x96 0"}, kCalibration, kGamma})},
        {"tuning, flatbed", {}, {{94, 0x04}}, [](tagScanParameter& p) { p.ScanMethod = 0; }, nothing,
         Join({kWindow, kCalibration, kGamma})},
        {"JPEG tables read", {}, {}, [](tagScanParameter& p) { p.ScanMode = 7, p.BitPerPixel = 24; }, nothing,
         Join({kWindow, {"READ 0x8B 2573"}, kCalibration, kGamma})},
        {"JPEG tables sent", {}, {},
         [](tagScanParameter& p) { p.ScanMode = 8, p.BitPerPixel = 24, p.CompressionArgument = 0x80; }, nothing,
         Join({kWindow, {"SEND 0x8B 3338"}, kCalibration, kGamma})},
        {"no calibration, feature 43", {43}, {}, none, nothing, Join({kWindow, kGamma})},
        {"matrix for YCC", {}, {}, [](tagScanParameter& p) { p.ScanMode = 6, p.BitPerPixel = 24; }, nothing,
         Join({kWindow, kCalibration, {"SEND 0x83 0"}, kGamma})},
        {"matrix, feature 17", {17}, {}, none, nothing, Join({kWindow, kCalibration, {"SEND 0x83 0"}, kGamma})},
        {"gamma kept", {}, {{50, 0x06}}, none,
         [=] {
             // 0x06 in byte 50 joins 0x02, which lets the window be skipped, with 0x04, which does
             // the same for gamma. With both records in place only calibration remains.
             sentBefore();
             blHadSendGammaTable = 1;
         },
         kCalibration},
        {"gamma changed", {}, {{50, 0x06}}, none,
         [=] {
             sentBefore();
             blHadSendGammaTable = 1;
             // The changed flag outweighs the earlier send, so gamma goes out again. A newly sent
             // window has the same effect, as the next row shows with 0x04 alone.
             blGammaTableChanged = 1;
         },
         Join({kCalibration, kGamma})},
        {"gamma again after a window", {}, {{50, 0x04}}, none, [] { blHadSendGammaTable = 1; },
         Join({kWindow, kCalibration, kGamma})},
        {"strip colour", {}, {{94, 0x02}}, none, [] { wStripColor = 3; },
         Join({kWindow, kCalibration, kGamma, {"SEND 0x97 3"}})},
        {"convolution data", {}, {}, none, [] { bTamrikASICSend2DConvolutionData[0] = 1; },
         Join({kWindow, kCalibration, kGamma, {"SEND 0xC3 0"}})},
        {"ultrasonic areas", {}, {{133, 0x04}}, [](tagScanParameter& p) { p.ExtScanParam = 0x10; },
         [] {
             bUltraSonicSensorCount = 2;
             ppUltraSonicConcernAreaParameterArray = gAreas;
         },
         Join({kWindow, kCalibration, kGamma, {"SEND 0x8C 0", "SEND 0x8C 0"}})},
        {"ultrasonic areas without the inquiry bit", {}, {}, [](tagScanParameter& p) { p.ExtScanParam = 0x10; },
         [] {
             // Same globals as the row before; with bit 0x04 of inquiry byte 133 clear, neither
             // area is sent.
             bUltraSonicSensorCount = 2;
             ppUltraSonicConcernAreaParameterArray = gAreas;
         },
         Join({kWindow, kCalibration, kGamma})},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset has to precede globals, or it would wipe the state the case has just prepared.
        Reset();
        inquiry = c.inquiry;
        c.globals();
        tagScanParameter p = Gray();
        c.record(p);
        ASSERT_TRUE(Run(c.features, p));
        EXPECT_EQ(Sent(), c.sent);
    }
}

TEST_F(SetUp, WindowDataAndWhatTheStepsSend)
{
    // Byte 94 joins 0x04 for tuning with 0x02 for the strip colour; byte 133 enables the
    // ultrasonic areas.
    inquiry = {{94, 0x06}, {128, 0x10}, {133, 0x04}};
    // Entries 0 and 3 travel together under 0x95, entries 1 and 2 under 0x96, high byte first:
    // 0x0102 and 0x0304 become 1, 2, 3, 4.
    wTuneScanLength[0] = 0x0102, wTuneScanLength[3] = 0x0304, wTuneScanLength[1] = 0x0506, wTuneScanLength[2] = 0x0708;
    // Directions differ within both pairs, which gives bit 1. The expected low bit equals the
    // pair's first direction: 1 and 0 give qualifier 3, 0 and 1 give qualifier 2.
    wTuneScanDirection[0] = 1, wTuneScanDirection[3] = 0, wTuneScanDirection[1] = 0, wTuneScanDirection[2] = 1;
    bUltraSonicSensorCount = 2;
    ppUltraSonicConcernAreaParameterArray = gAreas;
    tagScanParameter p = Gray();
    p.ExtScanParam = 0x10;
    ASSERT_TRUE(Run({}, p));
    EXPECT_EQ(blHadSendScanParameter, 1);
    EXPECT_EQ(blHadSendGammaTable, 1);
    // This saved record is what a later job is compared with when the set-up decides whether to
    // send the window again.
    EXPECT_EQ(0, std::memcmp(&gFirmwareScanParameter, &p, sizeof p));
    const Bytes w = device.window();
    ASSERT_EQ(w.size(), 79u);
    // The length byte counts what follows the 8-byte header: 79 - 8 = 71.
    EXPECT_EQ(w[7], 71);
    EXPECT_EQ(Bytes(window, window + 79), w);
    EXPECT_EQ(device.scanWindow().pixelNum, 16u);
    // Both tuning words when inquiry byte 128 bit 4 is set; qualifier bit 1 the directions' difference.
    EXPECT_EQ(device.lastSent(0x95, 3), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(device.lastSent(0x96, 2), (Bytes{5, 6, 7, 8}));
    // The inquiry bit alone triggers this send; a colour of zero still goes out, as qualifier and
    // as data.
    EXPECT_EQ(device.lastSent(0x97, 0), (Bytes{0}));
    const std::vector<scansim::Record> areas = Commands(0x2A, 0x8C);
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].dataOut, Bytes(gArea, gArea + 12));
    EXPECT_EQ(areas[1].dataOut, (Bytes{0, 1, 0, 0}));
}

TEST_F(SetUp, JpegTablesSentOrRead)
{
    // Y holds 0 to 63 and C holds 100 to 163, so swapped or shifted tables would show in the
    // comparison.
    for (int i = 0; i < 64; ++i)
        bDQT_Y[i] = uint8_t(i), bDQT_C[i] = uint8_t(100 + i);
    tagScanParameter p = Gray();
    // With 0x80 the driver sends its own tables; the 50 used below lacks that bit, so they are
    // read from the device.
    p.ScanMode = 7, p.BitPerPixel = 24, p.CompressionArgument = 0x80;
    ASSERT_TRUE(Run({}, p));
    Bytes want(bDQT_Y, bDQT_Y + 64);
    want.insert(want.end(), bDQT_C, bDQT_C + 64);
    EXPECT_EQ(device.lastSent(0x8B, 0x0D0A), want);
    EXPECT_EQ(Bytes(tables, tables + 128), want);

    // The nines differ from the tables left by the first run, so a read that did not reach the
    // buffer would fail.
    device.setReadAnswer(0x8B, Bytes(128, 9));
    p.CompressionArgument = 50;
    ASSERT_TRUE(Run({}, p));
    EXPECT_EQ(Bytes(tables, tables + 128), Bytes(128, 9));
}

TEST_F(SetUp, AFailingStepEndsTheSetUp)
{
    struct Case {
        const char* name;
        scansim::Match fault;
        // Commands recorded up to and including the failing one. Gamma stops at 3, the first of
        // its three sends; strip colour is number 6, after window, calibration and all three gamma
        // sends.
        size_t commands;
    };
    const Case cases[] = {
        {"window", scansim::Match(0x24), 1},
        {"calibration", scansim::Match(0x28, 0x60), 2},
        {"gamma", scansim::Match(0x2A, 0x81), 3},
        {"strip colour", scansim::Match(0x2A, 0x97), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        inquiry = {{94, 0x02}};
        // Removes the previous case's fault, which would otherwise end the set-up at the earlier
        // step.
        device.clearFaults();
        device.addFault(scansim::Fault::status(1, c.fault));
        EXPECT_FALSE(Run({}, Gray()));
        EXPECT_EQ(device.transcript().size(), c.commands);
    }
    device.clearFaults();
}

TEST_F(SetUp, BackgroundAndPaddingOfFeederJobs)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        uint8_t method, lines;
        // True where the padding value is expected at index 3 instead of index 0.
        bool swap;
        std::vector<std::string> logs;
        bool complete;
        // Not checked in the flatbed row, where the buffer must keep its fill.
        uint8_t padding;
    };
    // The backing plate's gray 70, else the gamma tables' 20.
    const Case cases[] = {
        {"job's own background", {}, 1, 4, false,
         {"IOThread: ReadBackground", "IOThread: Counting Padding Values"}, true, 70},
        {"separate background scan", {14}, 1, 4, false,
         {"IOThread: ScanBackground", "IOThread: Counting Padding Values"}, true, 70},
        {"no background lines", {}, 1, 0, false, {"IOThread: Counting Padding Values"}, false, 20},
        {"duplex, rear first", {}, 4, 0, true, {"IOThread: Counting Padding Values"}, false, 20},
        {"flatbed", {}, 0, 4, false, {}, false, 20},
    };
    device.calibration().setBacking({70}, {80});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        inquiry = {{158, 0x01}};
        // Table t is filled with t * 10 throughout, so the expected 20 points to table 2 whichever
        // entry is looked up.
        for (unsigned t = 0; t < 8; ++t)
            for (unsigned v = 0; v < 256; ++v)
                bGammaTable[t][v] = uint8_t(t * 10);
        // A marker fill that lets the flatbed case prove that no padding was written.
        std::memset(bPaddingValues, 0xDC, sizeof bPaddingValues);
        tagScanParameter p = Gray(c.method);
        p.byBackgroundLines = c.lines;
        p.ColorFilter = 2;
        // Marked before the run so that the count below covers this case's lines and not those of
        // earlier ones.
        log.Mark();
        ASSERT_TRUE(Run(c.features, p));
        log.ExpectLines(c.logs);
        EXPECT_EQ(log.Count("IOThread: Counting Padding Values"), c.method == 0 ? 0u : 1u);
        EXPECT_EQ(blIsBackgroundComplete, c.complete);
        if (c.method == 0)
            EXPECT_EQ(bPaddingValues[0], 0xDC) << "not counted";
        else
            EXPECT_EQ(bPaddingValues[c.swap ? 3 : 0], c.padding);
    }
}

TEST_F(SetUp, ImprinterSequence)
{
    // Stands in for the transport and records imprinter sends, while the remaining commands still
    // go to the simulated device.
    class ImprinterIo : public scansim::SimIo {
    public:
        using SimIo::SimIo;
        bool GetImprinterStatus() override { return true; }
        bool ImprinterSend(uint8_t type, uint16_t qualifier, uint32_t length, uint8_t*) override
        {
            // Type 0x45 with qualifier 0 and length 32 is recorded as 5/0/32.
            sends.push_back(std::to_string(type - 0x40) + "/" + std::to_string(qualifier) + "/" +
                            std::to_string(length));
            return false;  // results are ignored
        }
        std::vector<std::string> sends;
    };
    // The four sizes differ, so the length in a recorded send tells which buffer was passed: 3/0/5
    // is the font, 3/1/3 the symbols, 7/0/7 the print-out data and 4/6/6 the page settings.
    uint8_t font[5] = {}, symbols[3] = {}, printOut[7] = {}, pages[6] = {};
    pDriverParameterImprinter_SendDigitFont = font;
    dwImprinterSendDigitFontSize = sizeof font;
    pDriverParameterImprinter_SendDateTimeSymbolData = symbols;
    dwImprinterSendDateTimeSymbolSize = sizeof symbols;
    pImprinterPrintOutDataBuffer = printOut;
    dwImprinterPrintOutDataSize = sizeof printOut;
    pDriverParameterImprinter_PageSettingParameter = pages;
    wDriverParameterImprinter_PageSettingparameter_Num = sizeof pages;
    struct Case {
        std::vector<uint8_t> enable;
        std::vector<std::string> sends;
    };
    // Entry 0 gates the whole sequence: with it clear nothing is sent, whatever the others say.
    // Entries 1 and 3 both end with the font, entry 2 sends the print-out data before 4/3/4, and
    // entry 4 sends the page settings.
    const Case cases[] = {
        {{0, 1, 1, 1, 1}, {}},
        {{1}, {"5/0/32"}},
        {{1, 1}, {"5/0/32", "4/0/4", "4/1/4", "4/2/4", "3/0/5"}},
        {{1, 0, 0, 1}, {"5/0/32", "3/1/3", "4/4/4", "3/0/5"}},
        {{1, 0, 1}, {"5/0/32", "7/0/7", "4/3/4"}},
        {{1, 0, 0, 0, 1}, {"5/0/32", "4/6/6"}},
    };
    for (const Case& c : cases) {
        Reset();
        ImprinterIo imprinter(device);
        // Copies only as many flags as the case lists; the rest are zero because Reset has just
        // cleared the array.
        std::copy(c.enable.begin(), c.enable.end(), DriverParameterImprinter_Enable);
        Use({});
        // Installed after Use and directly before the set-up. Run offers no point for this between
        // its own two calls, so the test repeats the needed part of it.
        pIo = &imprinter;
        tagScanParameter p = Gray();
        model->NewScanParameter = p;
        gNewScanParameter = gSaveScanParameter = p;
        // A non-fatal check on purpose of the restore below: leaving the loop here would keep pIo
        // pointing at an object that is gone.
        EXPECT_TRUE(IOThreadJobSetUp(p, window, tables));
        EXPECT_EQ(imprinter.sends, c.sends);
        pIo = &io;
    }
    // The buffers are locals of this test, so the global pointers and sizes must be cleared before
    // it returns; Reset does not touch them.
    pDriverParameterImprinter_SendDigitFont = pDriverParameterImprinter_SendDateTimeSymbolData = nullptr;
    pImprinterPrintOutDataBuffer = pDriverParameterImprinter_PageSettingParameter = nullptr;
    dwImprinterSendDigitFontSize = dwImprinterSendDateTimeSymbolSize = dwImprinterPrintOutDataSize = 0;
    wDriverParameterImprinter_PageSettingparameter_Num = 0;
}

}  // namespace
