// The background steps against the emulated scanner behind DoIo: the job's
// own background lines by duplex mode, the separate background scan, reuse
// and retakes, padding colours, the debug files and the export.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "BackgroundBench.h"
#include "ExportFrame.h"
#include "ScannerModels.h"

namespace {

using bench::Bytes;
using bench::Cut;
using bench::Repeat;
using Cmds = std::vector<std::string>;

// Adds nothing to the bench; it gives the tests their suite name and access to its protected
// helpers.
class Background : public bench::BackgroundBench {};

// The plates share no value and repeat after 7 and 5 bytes. Neither length divides a 32-byte line,
// so the second line starts at 14 in front and 102 at the rear, and swapped sides or shifted lines
// show up.
const Bytes& F() { return bench::BackgroundBench::FrontPlate(); }
const Bytes& R() { return bench::BackgroundBench::RearPlate(); }

// Runs the job's set-up once per read plan and checks both the READ lengths and the stored sides.
// With feature 20 the lines are read at the job's pixel count, without it at the device's width.
// The stored side stays 64 bytes either way, since its size follows the client's request.
TEST_F(Background, JobLinesByReadPlan)
{
    struct Case {
        const char* name;
        uint8_t client, derived;
        uint32_t duplexMode;
        uint8_t interleaved;
        uint32_t unit;
        uint16_t simLines, width;
        std::vector<Device_Features> features;
        std::vector<uint32_t> reads;
        Bytes front, rear;
    };
    // Gray 8, 32 pixels, 2 lines: 64 bytes a side.
    const Bytes f64 = Repeat(F(), 64), r64 = Repeat(R(), 64);
    // The model has no stages, so a read at device width is cut as one run of bytes: of 2 x 40 the
    // side keeps line one and 24 bytes of line two. A unit of three lines is 96 bytes, more than a
    // side, and so deals one block a side. Where client method 5 is met by derived method 4, both
    // sides are read but the rear lands in the front store and no rear is held.
    const Case cases[] = {
        {"front, straight into the store", 1, 1, 0, 0, 0, 0, 32, {20}, {64}, f64, {}},
        {"front, device width, cut", 1, 1, 0, 0, 0, 0, 40, {}, {80}, Cut(Repeat(F(), 80), 64), {}},
        {"rear feeder", 5, 5, 0, 0, 0, 0, 32, {20}, {64}, r64, {}},
        {"mode 0", 4, 4, 0, 0, 0, 0, 32, {20}, {64, 64}, f64, r64},
        {"mode 4", 4, 4, 4, 0, 0, 0, 32, {20}, {64, 64}, f64, r64},
        {"mode 0, device width", 4, 4, 0, 0, 0, 0, 40, {}, {80, 80}, Cut(Repeat(F(), 80), 64),
         Cut(Repeat(R(), 80), 64)},
        {"mode 1 in lines", 4, 4, 1, 1, 1, 1, 32, {20}, {128}, f64, r64},
        {"mode 1 in bytes", 4, 4, 1, 0, 32, 1, 32, {20}, {128}, f64, r64},
        {"mode 1, a unit longer than a side", 4, 4, 1, 1, 3, 3, 32, {20}, {128}, f64, r64},
        {"mode 2", 4, 4, 2, 0, 0, 0, 32, {20}, {128}, f64, r64},
        {"mode 3", 4, 4, 3, 0, 0, 0, 32, {20}, {128}, f64, r64},
        {"mode 5", 4, 4, 5, 0, 0, 0, 32, {20}, {128}, f64, r64},
        {"rear by duplex, mode 0", 5, 4, 0, 0, 0, 0, 32, {20}, {64, 64}, r64, {}},
        {"rear by duplex, mode 2", 5, 4, 2, 0, 0, 0, 32, {20}, {128}, r64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines held from the case before. With equal keys the set-up would reuse them
        // and send no READ at all.
        Fresh();
        bench::PlanModel& m = Plan(c.features, c.width);
        m.duplexMode = c.duplexMode;
        m.interleaved = c.interleaved;
        m.unit = c.unit;
        DuplexDevice(uint8_t(c.duplexMode), c.simLines);
        device.calibration().setBacking(F(), R());
        ASSERT_TRUE(SetUpJob(Gray(c.client), Gray(c.derived)));
        EXPECT_EQ(Reads(0x9B), c.reads);
        // Bytes 4 and 5 of the command, high byte first. 0x0A0D is 2573, the number that the
        // transcripts print after the data type of a READ.
        EXPECT_EQ(Commands(0x28, 0x9B).at(0).block[4] << 8 | Commands(0x28, 0x9B).at(0).block[5], 0x0A0D);
        EXPECT_EQ(dwBackgroundSizeOneSide, 64u);
        EXPECT_EQ(FrontSide(), c.front);
        EXPECT_EQ(RearSide(), c.rear);
        EXPECT_EQ(blBackgroundHaveError, 0);
        EXPECT_EQ(blIsBackgroundComplete, 1);
    }
}

TEST_F(Background, DuplexModeAskedWithJpegAsRaw)
{
    struct Case {
        std::vector<Device_Features> features;
        uint8_t inquiry129, mode, asked;
    };
    // With feature 66 and bit 0x08 of inquiry byte 129, modes 8 and 9 are asked as 4 and mode 11
    // as 2. If either condition fails, the mode reaches the model unchanged, as does mode 2, which
    // needs no mapping.
    const Case cases[] = {
        {{66}, 0x08, 8, 4}, {{66}, 0x08, 9, 4}, {{66}, 0x08, 11, 2}, {{66}, 0x08, 2, 2},
        {{66}, 0x00, 8, 8}, {{}, 0x08, 11, 11},
    };
    for (const Case& c : cases) {
        Fresh();
        bench::PlanModel& m = Plan(c.features);
        InquiryData[129] = c.inquiry129;
        tagScanParameter derived = Gray(4);
        derived.ScanMode = c.mode;
        Job(Gray(4), derived);
        // Called directly, because the mode the model is asked with is all that counts here. The
        // model starts with askedMode 0xFF, so a question that was not put fails the check too.
        GetBackgroundToBuffer();
        EXPECT_EQ(m.askedMode, c.asked) << int(c.mode);
    }
}

// Runs `list` of the registered model's background over `raw`, the result
// cut or padded to `length`.
Bytes ThroughChain(unsigned side, Bytes raw, uint32_t length)
{
    // Runs the model's own step list in a separate chain, outside the background store. The
    // expected side thus follows the list if its stages change, and the caller tests which list
    // was run over which bytes.
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    pScanner->GetImageProcessVariable(side, &count, &steps);
    CImageProcess chain;
    EXPECT_TRUE(chain.Initialize(count, steps));
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(chain.Process(raw.data(), uint32_t(raw.size()), &out, &size));
    // The bytes are copied out while the chain is still alive; callers get a buffer of their own.
    return Cut(Bytes(out, out + size), length);
}

TEST_F(Background, RegisteredModelFrontAndRearChains)
{
    model.reset(CHesdrinTamrik::Create());
    pScanner = model.get();
    InquiryData[91] = 0x80;
    for (unsigned at = 54; at <= 59; ++at)
        InquiryData[at] = 8;
    DuplexDevice(3);
    tagScanParameter client = Gray(4, 100, 4);
    client.XRes = client.YRes = 150;
    client.Width = 200;
    pScanner->SetScanParameter(&client);
    tagScanParameter derived;
    pScanner->GetNewScanParameter(&derived);
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    pScanner->GetImageProcessVariable(2, &count, &steps);
    // With an empty list the chains would pass the lines through, and the comparisons below would
    // prove nothing about them.
    ASSERT_GT(count, 0u) << "a background list to run";
    ASSERT_TRUE(pScanner->GetFeature(20));
    gSaveScanParameter = client;
    gNewScanParameter = derived;
    device.clearTranscript();
    ASSERT_TRUE(IOThreadJobSetUp(derived, window, tables));
    // The width read is rounded down to the pixel unit of 8: 203 pixels, for example, would give
    // 25 x 8 = 200. The stored side is different, 100 client pixels for each background line.
    const uint32_t pixels = derived.PixelNum / 8 * 8, raw = pixels * derived.byBackgroundLines;
    // Both sides arrive in a single READ, front block first, so its length is twice one side's raw
    // bytes.
    EXPECT_EQ(Reads(0x9B), (std::vector<uint32_t>{2 * raw}));
    EXPECT_EQ(dwBackgroundSizeOneSide, 100u * derived.byBackgroundLines);
    // List 2 of the model belongs to the front and list 3 to the rear. Each side is compared with
    // its own plate, so swapped lists or halves would differ.
    EXPECT_EQ(FrontSide(), ThroughChain(2, Repeat(F(), raw), dwBackgroundSizeOneSide));
    EXPECT_EQ(RearSide(), ThroughChain(3, Repeat(R(), raw), dwBackgroundSizeOneSide));
    EXPECT_NE(FrontSide(), Cut(Repeat(F(), raw), dwBackgroundSizeOneSide)) << "the chain changes the lines";
}

// The command groups in the order a full separate scan sends them: window, three gamma tables,
// then reserve, start, image read and release. Cases leave out groups or slip one in between.
const Cmds kWindow = {"0x24"}, kGamma = {"SEND 0x81 0", "SEND 0x81 1", "SEND 0x81 2"},
           kScan = {"0x16", "0x1B", "READ 0x00 2573", "0x17"};

Cmds Join(std::initializer_list<Cmds> parts)
{
    Cmds out;
    for (const Cmds& c : parts)
        out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Shows which preparations may be left out. The gamma tables are skipped when bit 0x04 of inquiry
// byte 50 is set, they were sent before and they have not changed since. The window is skipped
// when bit 0x02 is set and the same window was sent before. Calibration and matrix go between
// window and gamma.
TEST_F(Background, SeparateScanTranscript)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        uint8_t inquiry50;
        std::function<void()> before;
        Cmds sent;
    };
    const auto nothing = [] {};
    const Case cases[] = {
        {"window, gamma, scan", {14}, 0, nothing, Join({kWindow, kGamma, kScan})},
        {"calibration, feature 11", {14, 11}, 0, nothing, Join({kWindow, {"READ 0x60 2573"}, kGamma, kScan})},
        {"matrix, feature 17", {14, 17}, 0, nothing, Join({kWindow, {"SEND 0x83 0"}, kGamma, kScan})},
        {"gamma kept", {14}, 0x04, [] { blHadSendGammaTable = 1; }, Join({kWindow, kScan})},
        {"gamma changed", {14}, 0x04,
         [] {
             blHadSendGammaTable = 1;
             blGammaTableChanged = 1;
         },
         Join({kWindow, kGamma, kScan})},
        {"gamma not kept by the device", {14}, 0x00, [] { blHadSendGammaTable = 1; }, Join({kWindow, kGamma, kScan})},
        {"same window sent before", {14}, 0x06,
         [] {
             // The first scan leaves the window and its flags as sent. Clearing the store makes
             // the second call scan again, and the change flag goes back to 0 because a raised one
             // would bring the gamma tables back into the transcript.
             ScanBackgroundToBuffer();
             DoClearBackground();
             blGammaTableChanged = 0;
         },
         kScan},
        {"same window, device keeps none", {14}, 0x04,
         [] {
             ScanBackgroundToBuffer();
             DoClearBackground();
             blGammaTableChanged = 0;
         },
         Join({kWindow, kScan})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Plan(c.features);
        InquiryData[50] = c.inquiry50;
        // The records must be set before c.before() runs, since two of those steps scan with them.
        // The transcript is cleared after it, so that just the second scan is compared.
        Job(Gray(1), Gray(1));
        c.before();
        device.clearTranscript();
        EXPECT_TRUE(ScanBackgroundToBuffer());
        EXPECT_EQ(bench::Sent(device), c.sent);
        EXPECT_EQ(Commands(IoObject::kReleaseUnit).at(0).block[5], 0) << "released with 0";
        EXPECT_EQ(FrontSide(), Repeat(F(), 64));
        EXPECT_EQ(blHadSendScanParameter, 1);
    }
}

TEST_F(Background, SeparateScanWindow)
{
    struct Case {
        uint8_t method, windowMethod, simMethod;
        uint32_t lines;
    };
    // A duplex window counts its lines twice.
    const Case cases[] = {{1, 11, 1, 2}, {5, 12, 5, 2}, {4, 13, 4, 4}};
    // Derived fields get values the background window has to replace: left edge, width, pages and
    // batch flag. ExtScanParam starts with all its bits set, so the 0x9638 expected below shows
    // exactly which bits are kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.method));
        Fresh();
        Plan({14}, 48);
        tagScanParameter derived = Gray(c.method, 32, 2);
        derived.Left = 30;
        derived.Width = 120;
        derived.byPagesThisJob = 9;
        derived.EnableBatchScan = 1;
        derived.ExtScanParam = 0xFFFF;
        Job(Gray(c.method), derived);
        ScanBackgroundToBuffer();
        // Starts as a copy of the derived record, so a field not set below must reach the firmware
        // record unchanged. The window covers the device's full 48 pixels from the left edge, and
        // the background lines become its image lines.
        tagScanParameter w = derived;
        w.Left = 0;
        w.Width = 48;
        w.PixelNum = 48;
        w.LineNum = 2;
        w.byBackgroundLines = 0;
        w.byPagesThisJob = 1;
        w.EnableBatchScan = 0;
        w.ExtScanParam = 0x9638;
        w.ScanMethod = c.windowMethod;
        EXPECT_EQ(0, std::memcmp(&gFirmwareScanParameter, &w, sizeof w));
        // The window sent is 79 bytes, 8 of header and 71 of descriptor, and the last header byte
        // holds that 71. The descriptor is built again from the expected record and compared byte
        // by byte.
        QX_WindowDescription d;
        CScanner::GetWindowDescriptor(&d, &w, pScanner);
        const Bytes sent = device.window();
        ASSERT_EQ(sent.size(), 79u);
        EXPECT_EQ(sent[7], 71);
        EXPECT_EQ(Bytes(sent.begin() + 8, sent.end()), Bytes(d.bData, d.bData + 71));
        const scansim::Window seen = device.scanWindow();
        EXPECT_TRUE(seen.backgroundScan());
        EXPECT_EQ(seen.scanMethod, c.simMethod);
        EXPECT_EQ(seen.pixelNum, 48u);
        EXPECT_EQ(seen.lineNum, c.lines);
    }
}

TEST_F(Background, SeparateScanPlans)
{
    struct Case {
        const char* name;
        uint8_t client, derived;
        uint32_t duplexMode;
        uint8_t interleaved;
        uint32_t unit;
        uint16_t simLines;
        std::vector<uint32_t> reads;
        Bytes front, rear;
    };
    const Bytes f64 = Repeat(F(), 64), r64 = Repeat(R(), 64);
    // These lines come as image data, type 0x00, and not as 0x9B. Modes 2 and 3 use the model's
    // unit here: 64 bytes, or 2 lines of 32, both make one block a side. In the job's own reads
    // the same modes ignore the unit.
    const Case cases[] = {
        {"front", 1, 1, 0, 0, 0, 0, {64}, f64, {}},
        {"rear feeder: the rear read is the client's side", 5, 5, 0, 0, 0, 0, {64}, r64, {}},
        {"mode 0", 4, 4, 0, 0, 0, 0, {64, 64}, f64, r64},
        {"mode 4", 4, 4, 4, 0, 0, 0, {64, 64}, f64, r64},
        {"mode 1 in lines", 4, 4, 1, 1, 1, 1, {128}, f64, r64},
        {"mode 2 in bytes", 4, 4, 2, 0, 64, 0, {128}, f64, r64},
        {"mode 3 in lines", 4, 4, 3, 1, 2, 0, {128}, f64, r64},
        {"rear by duplex, mode 0", 5, 4, 0, 0, 0, 0, {64, 64}, r64, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        bench::PlanModel& m = Plan({14});
        m.duplexMode = c.duplexMode;
        m.interleaved = c.interleaved;
        m.unit = c.unit;
        DuplexDevice(uint8_t(c.duplexMode), c.simLines);
        device.calibration().setBacking(F(), R());
        Job(Gray(c.client), Gray(c.derived));
        device.clearTranscript();
        EXPECT_TRUE(ScanBackgroundToBuffer());
        EXPECT_EQ(Reads(0x00), c.reads);
        EXPECT_EQ(FrontSide(), c.front);
        EXPECT_EQ(RearSide(), c.rear);
        EXPECT_EQ(blBackgroundHaveError, 0);
    }
}

// A failed command ends the sequence, except that a failed image read is still followed by the
// release, or the unit would stay reserved. A failed release also counts: the lines were read, yet
// both sides end as zeros. The call returns true in each case and reports through
// blBackgroundHaveError.
TEST_F(Background, SeparateScanFailures)
{
    struct Case {
        const char* name;
        scansim::Match fault;
        Cmds sent;
    };
    const Case cases[] = {
        {"window", scansim::Match(0x24), kWindow},
        {"gamma", scansim::Match(0x2A, 0x81), Join({kWindow, {"SEND 0x81 0"}})},
        {"reserve", scansim::Match(0x16), Join({kWindow, kGamma, {"0x16"}})},
        {"start", scansim::Match(0x1B), Join({kWindow, kGamma, {"0x16", "0x1B"}})},
        {"image read: still released", scansim::Match(0x28, 0x00), Join({kWindow, kGamma, kScan})},
        {"release", scansim::Match(0x17), Join({kWindow, kGamma, kScan})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        bench::PlanModel& m = Plan({14});
        // Mode 2 reads both sides at once, so one READ appears in the transcript, as kScan
        // expects. Mode 0 would send two.
        m.duplexMode = 2;
        m.interleaved = 0;
        m.unit = 64;
        DuplexDevice(2);
        Job(Gray(4), Gray(4));
        // Each case must fail at its own command, so a fault that an earlier case left behind is
        // removed first.
        device.clearFaults();
        device.addFault(scansim::Fault::status(1, c.fault));
        device.clearTranscript();
        EXPECT_TRUE(ScanBackgroundToBuffer());
        EXPECT_EQ(bench::Sent(device), c.sent);
        EXPECT_EQ(FrontSide(), Bytes(64, 0));
        EXPECT_EQ(RearSide(), Bytes(64, 0));
        EXPECT_EQ(blBackgroundHaveError, 1);
        EXPECT_EQ(blIsBackgroundComplete, 1);
        EXPECT_EQ(dwStatus, 0u) << "the driver's pair stays";
    }
    device.clearFaults();
}

// The steps build on each other and share one store, so their order matters: each expects the
// lines, keys and flags that the one before left behind.
TEST_F(Background, ReuseRetakeAndSkip)
{
    Plan({20});
    const tagScanParameter job = Gray(1);
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(Reads(0x9B).size(), 1u);
    EXPECT_EQ(FrontSide(), Repeat(F(), 64));

    // Same keys: the stored lines stay, nothing is read.
    device.calibration().setBacking({50}, {60});
    // The plate now reads 50, so the old pattern in the store proves that the held lines were
    // used.
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(Reads(0x9B).size(), 0u);
    EXPECT_EQ(FrontSide(), Repeat(F(), 64));
    EXPECT_EQ(blIsBackgroundComplete, 1);

    // A gamma change takes them again.
    uint8_t table[256];
    for (unsigned i = 0; i < 256; ++i)
        table[i] = uint8_t(255 - i);
    // Setting a table raises blGammaTableChanged, which makes the held lines stale although the
    // keys still match. The retake stores the new plate's 50 and lowers the flag again.
    ASSERT_EQ(SetGammaTable(table, 0, 0), 1);
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(Reads(0x9B).size(), 1u);
    EXPECT_EQ(FrontSide(), Bytes(64, 50));
    EXPECT_EQ(blGammaTableChanged, 0);

    // Another pixel count, another resolution: taken again.
    tagScanParameter other = job;
    // The client's count alone changes, and the side shrinks to 24 x 2 = 48 bytes.
    other.PixelNum = 24;
    ASSERT_TRUE(SetUpJob(other, job));
    EXPECT_EQ(Reads(0x9B).size(), 1u);
    EXPECT_EQ(dwBackgroundSizeOneSide, 48u);

    // A failed read: zeros, the job goes on, the next job reads again.
    device.addFault(scansim::Fault::status(1, scansim::Match(0x28, 0x9B)));
    // The held lines belong to 24 pixels, so this job has to read and meets the fault. The zeros
    // have the full size of a side, and the first padding byte is then 0, the mean of zeros.
    ASSERT_TRUE(SetUpJob(job, job)) << "the set-up goes on";
    EXPECT_EQ(FrontSide(), Bytes(64, 0));
    EXPECT_EQ(blBackgroundHaveError, 1);
    EXPECT_EQ(bPaddingValues[0], 0);
    // The keys are the same as in the failed job; the error flag is what forces this read. The
    // fault is used up by then, so the lines arrive.
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(Reads(0x9B).size(), 1u);
    EXPECT_EQ(FrontSide(), Bytes(64, 50));
    EXPECT_EQ(blBackgroundHaveError, 0);

    // Line art keeps whatever is held and reads nothing.
    tagScanParameter lineart = job;
    lineart.ScanMode = 0;
    lineart.BitPerPixel = 1;
    device.calibration().setBacking({70}, {80});
    ASSERT_TRUE(SetUpJob(lineart, job));
    EXPECT_EQ(Reads(0x9B).size(), 0u);
    // FrontSide() would return just 8 bytes here: the size now follows the line art, 32 pixels / 8
    // x 2 lines, while the buffer still holds the 64 bytes of the gray job. The pointer is
    // therefore read directly.
    EXPECT_EQ(Bytes(pBackgroundFront, pBackgroundFront + 64), Bytes(64, 50));
    EXPECT_EQ(dwBackgroundSizeOneSide, 8u);
    EXPECT_EQ(dwBackgroundMode, 0u);
}

// Mean of `count` bytes of `side` from `first`.
uint8_t Mean(const Bytes& side, size_t first, size_t count)
{
    // The division drops the fraction. The count must not be 0 and the range must lie inside the
    // side, as neither is checked.
    unsigned sum = 0;
    for (size_t i = first; i < first + count; ++i)
        sum += side[i];
    return uint8_t(sum / count);
}

TEST_F(Background, PaddingFromTheBackground)
{
    const uint8_t x = 0xDC;
    // 32 pixels: the middle 16 bytes of each channel, from byte 8 + 32 j.
    const Bytes f = Repeat(F(), 192), r = Repeat(R(), 192);
    // A colour line holds its channels one after the other, 32 bytes each, so they start at 0, 32
    // and 64 and their middle halves at 8, 40 and 72. For f0 the 16 bytes add up to 205, and 205 /
    // 16 gives 12.
    const uint8_t f0 = Mean(f, 8, 16), f1 = Mean(f, 40, 16), f2 = Mean(f, 72, 16);
    const uint8_t r0 = Mean(r, 8, 16), r1 = Mean(r, 40, 16), r2 = Mean(r, 72, 16);
    struct Case {
        const char* name;
        uint8_t mode, bits, client, derived, inquiry158;
        Bytes padding;
    };
    // Bytes 0 to 2 are the front's padding and 3 to 5 the rear's. A byte expected as 0xDC must not
    // be written at all. A client of the rear alone has no separate rear store, so its one average
    // serves both places.
    const Case cases[] = {
        {"gray front", 2, 8, 1, 1, 0, {f0, x, x, x, x, x}},
        {"gray duplex: bytes 0 and 3 only", 2, 8, 4, 4, 0, {f0, x, x, r0, x, x}},
        {"colour duplex", 4, 24, 4, 4, 0, {f0, f1, f2, r0, r1, r2}},
        {"colour 3", 3, 24, 1, 1, 0, {f0, f1, f2, x, x, x}},
        {"rear by duplex: rear as front", 2, 8, 5, 4, 0, {r0, x, x, r0, x, x}},
        {"rear first: swapped", 4, 24, 4, 4, 1, {r0, r1, r2, f0, f1, f2}},
        {"device JPEG: zeros", 8, 24, 4, 4, 0, {0, 0, 0, 0, 0, 0}},
        {"gray JPEG: zeros", 11, 8, 1, 1, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Plan({20});
        InquiryData[158] = c.inquiry158;
        // With the tables at zero, a padding value looked up there would be 0 and could not pass
        // for an average of the plate.
        for (auto& table : bGammaTable)
            std::memset(table, 0, sizeof table);
        tagScanParameter client = Gray(c.client), derived = Gray(c.derived);
        client.ScanMode = derived.ScanMode = c.mode;
        client.BitPerPixel = derived.BitPerPixel = c.bits;
        ASSERT_TRUE(SetUpJob(client, derived));
        EXPECT_EQ(Bytes(bPaddingValues, bPaddingValues + 6), c.padding);
    }
}

TEST_F(Background, PaddingOfSixWhitePixels)
{
    // Six pixels would round down to none with a pixel unit of 8, so the unit is set to 1. The
    // middle of so short a line does not divide evenly, and a mean of white stays 255 only if the
    // divisor equals the number of bytes added.
    Plan({20}, 6);
    InquiryData[55] = 1;
    device.calibration().setBacking({255}, {255});
    const tagScanParameter job = Gray(1, 6, 2);
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(FrontSide(), Bytes(12, 255));
    EXPECT_EQ(bPaddingValues[0], 255);
}

TEST_F(Background, PaddingFromTheGammaTables)
{
    // Each table is 0 except at entry 220, which is 0xDC, and there it holds 30 times its own
    // number. A padding byte thus names its table: 30, 60 and 90 are tables 1 to 3, and 150, 180
    // and 210 are tables 5 to 7.
    for (unsigned t = 0; t < 8; ++t)
        for (unsigned v = 0; v < 256; ++v)
            bGammaTable[t][v] = uint8_t(v == 220 ? 30 * t : 0);
    struct Case {
        uint8_t mode, filter;
        std::vector<Device_Features> features;
        uint8_t inquiry154;
        Bytes padding;
    };
    // No filter: F = (30 + 3 x 60 + 2 x 90) / 6 = 65, R = (150 + 3 x 180 + 2 x 210) / 6 = 185.
    const Case cases[] = {
        {2, 0, {}, 0, {65, 0xDC, 0xDC, 185, 0xDC, 0xDC}},
        {2, 1, {}, 0, {30, 0xDC, 0xDC, 150, 0xDC, 0xDC}},
        {2, 3, {}, 0, {90, 0xDC, 0xDC, 210, 0xDC, 0xDC}},
        {2, 4, {}, 0, {65, 0xDC, 0xDC, 185, 0xDC, 0xDC}},  // no table pair: as no filter
        {3, 0, {}, 0, {30, 60, 90, 150, 180, 210}},
        {6, 2, {}, 0, {60, 128, 128, 180, 128, 128}},
        {9, 0, {}, 0, {0, 0, 0, 0, 0, 0}},
        {0, 0, {}, 0, {255, 0xDC, 0xDC, 0, 0xDC, 0xDC}},
        {0, 0, {61}, 0, {0, 0xDC, 0xDC, 255, 0xDC, 0xDC}},
        {1, 0, {}, 0x08, {255, 0xDC, 0xDC, 255, 0xDC, 0xDC}},
        {1, 0, {}, 0x09, {0, 0xDC, 0xDC, 0, 0xDC, 0xDC}},
        {1, 0, {61}, 0x09, {0, 0xDC, 0xDC, 255, 0xDC, 0xDC}},
        {5, 0, {}, 0, {1, 2, 3, 1, 2, 3}},
        {13, 0, {}, 0, {1, 2, 3, 1, 2, 3}},  // no background held
    };
    // No set-up runs in this loop, so no background is held and the values have to come from the
    // tables or from fixed rules.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.filter));
        Plan(c.features);
        InquiryData[154] = c.inquiry154;
        // Modes 5 and 13 carry the front's three bytes over to the rear, which needs three
        // different starting values to be seen. The other modes start from 0xDC, so that an
        // unwritten byte is recognised.
        const uint8_t start[6] = {1, 2, 3, 0xDC, 0xDC, 0xDC};
        std::memcpy(bPaddingValues, start, 6);
        if (c.mode != 5 && c.mode != 13)
            std::memset(bPaddingValues, 0xDC, 6);
        gSaveScanParameter = Gray(1);
        gSaveScanParameter.ScanMode = c.mode;
        gSaveScanParameter.ColorFilter = c.filter;
        EXPECT_TRUE(CountingPaddingValues());
        EXPECT_EQ(Bytes(bPaddingValues, bPaddingValues + 6), c.padding);
    }
}

TEST_F(Background, AveragesStayInsideTheHeldSide)
{
    // A gray background of one line (32 bytes), then a colour job without
    // background lines: channels 1 and 2 would lie past it.
    Plan({20});
    const tagScanParameter gray = Gray(1, 32, 1);
    ASSERT_TRUE(SetUpJob(gray, gray));
    // The held size is what the averages must respect. Channel 0 needs bytes 8 to 23 and fits into
    // 32, but channel 1 would begin at byte 40.
    ASSERT_EQ(dwBackgroundHeldSizeOneSide, 32u);
    tagScanParameter colour = Gray(4, 32, 0);
    colour.ScanMode = 4;
    colour.BitPerPixel = 24;
    // The gray job has already written a padding byte, so the start value is restored before the
    // colour job.
    std::memset(bPaddingValues, 0xDC, 6);
    ASSERT_TRUE(SetUpJob(colour, colour));
    const Bytes f = Repeat(F(), 32);
    EXPECT_EQ(Bytes(bPaddingValues, bPaddingValues + 6), (Bytes{Mean(f, 8, 16), 0xDC, 0xDC, 0xDC, 0xDC, 0xDC}))
        << "no rear held, channels past the side kept";
}

TEST_F(Background, UnsettledPlansAndEmptyBlocksFail)
{
    struct Case {
        const char* name;
        bool scan;
        uint32_t duplexMode;
        uint8_t interleaved;
        uint32_t unit;
        uint16_t width;
        std::vector<Device_Features> features;
    };
    // Either the mode has no plan in the table used, or the plan yields a block of 0: a unit of 0,
    // or a device width of 0 without feature 20. Both must be noticed before the first READ, as a
    // block of 0 cannot be dealt.
    const Case cases[] = {
        {"job, mode 6", false, 6, 0, 0, 32, {20}},
        {"job, mode 1, unit 0", false, 1, 0, 0, 32, {20}},
        {"job, mode 1 in lines of 0 bytes", false, 1, 1, 1, 0, {}},
        {"job, mode 2, a side of 0 bytes", false, 2, 0, 0, 0, {}},
        {"scan, mode 5", true, 5, 0, 0, 32, {14}},
        {"scan, mode 2, unit 0", true, 2, 1, 0, 32, {14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        bench::PlanModel& m = Plan(c.features, c.width);
        m.duplexMode = c.duplexMode;
        m.interleaved = c.interleaved;
        m.unit = c.unit;
        Job(Gray(4), Gray(4));
        device.clearTranscript();
        EXPECT_TRUE(c.scan ? ScanBackgroundToBuffer() : GetBackgroundToBuffer());
        EXPECT_EQ(Commands(0x28).size(), 0u) << "nothing read";
        // The sides keep the client's 64 bytes, as zeros, even when the device's width is 0.
        EXPECT_EQ(FrontSide(), Bytes(64, 0));
        EXPECT_EQ(RearSide(), Bytes(64, 0));
        EXPECT_EQ(blBackgroundHaveError, 1);
        EXPECT_EQ(blIsBackgroundComplete, 1);
    }
}

TEST_F(Background, PixelBoundaryOfZeroCountsAsOne)
{
    // As the model's background list counts it: the lines it runs are read.
    Plan({20});
    // A boundary of 0 must not reach the rounding as a divisor. Taken as 1 it leaves 30 pixels,
    // hence 30 x 2 = 60 bytes; a boundary of 8 would read 48.
    InquiryData[55] = 0;
    const tagScanParameter job = Gray(1, 30, 2);
    ASSERT_TRUE(SetUpJob(job, job));
    EXPECT_EQ(Reads(0x9B), (std::vector<uint32_t>{60}));
    EXPECT_EQ(FrontSide(), Repeat(F(), 60));
}

std::string FileText(const std::string& name)
{
    // A file that cannot be opened gives an empty string, so a check for content fails instead of
    // throwing.
    std::ifstream in("/tmp/DrvLog/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes FileBytes(const std::string& name)
{
    const std::string t = FileText(name);
    return Bytes(t.begin(), t.end());
}

bool Exists(const std::string& name)
{
    // Needed beside FileText, which returns the same empty string for an absent file and for an
    // empty one.
    struct stat st;
    return stat(("/tmp/DrvLog/" + name).c_str(), &st) == 0;
}

TEST_F(Background, DebugFilesAtLevel3)
{
    bench::PlanModel& m = Plan({20});
    const tagScanParameter duplex = Gray(4);
    ASSERT_TRUE(SetUpJob(duplex, duplex));
    EXPECT_FALSE(Exists("ReadBackground_Front.raw")) << "level 1 writes none";

    gdwDebugLevel = 3;
    // Without this the second set-up would find matching keys, reuse the lines and have no read to
    // write to the files.
    DoClearBackground();
    m.duplexMode = 2;
    DuplexDevice(2);
    ASSERT_TRUE(SetUpJob(duplex, duplex));
    const Bytes f64 = Repeat(F(), 64), r64 = Repeat(R(), 64);
    Bytes both = f64;
    both.insert(both.end(), r64.begin(), r64.end());
    // The raw file holds the READ as it came, both sides in one. The De files hold the halves
    // after the deal and the Out files the delivered sides; the last two agree here because the
    // model has no stages.
    EXPECT_EQ(FileBytes("ReadBackground_Front.raw"), both);
    EXPECT_EQ(FileText("ReadBackground.txt"), "32 x 2");
    EXPECT_EQ(FileBytes("ReadBackgroundDe_Front.raw"), f64);
    EXPECT_EQ(FileBytes("ReadBackgroundDe_Rear.raw"), r64);
    EXPECT_EQ(FileBytes("ReadBackgroundOut_Front.raw"), f64);
    EXPECT_EQ(FileBytes("ReadBackgroundOut_Rear.raw"), r64);
    EXPECT_EQ(FileText("ReadBackgroundOut.txt"), "32 x 2");

    // Two reads: the rear file; the files of the last step are replaced.
    DoClearBackground();
    m.duplexMode = 0;
    DuplexDevice(0);
    device.calibration().setBacking({1}, {2});
    ASSERT_TRUE(SetUpJob(duplex, duplex));
    EXPECT_EQ(FileBytes("ReadBackground_Front.raw"), Bytes(64, 1));
    EXPECT_EQ(FileBytes("ReadBackground_Rear.raw"), Bytes(64, 2));
    EXPECT_EQ(FileBytes("ReadBackgroundOut_Rear.raw"), Bytes(64, 2));

    // The separate scan appends.
    Plan({14});
    // The call above replaced the model, so m must not be used from here on. The new model answers
    // duplex mode 0, which makes each scan read the sides separately.
    Job(duplex, duplex);
    for (int i = 0; i < 2; ++i) {
        DoClearBackground();
        ScanBackgroundToBuffer();
    }
    // The text has no separator, so two appended entries run together.
    EXPECT_EQ(FileText("ScanBackgroundDebug.txt"), "Width=32 Height=2 Bits=8Width=32 Height=2 Bits=8");
    Bytes twice(128, 1), rearTwice(128, 2);
    EXPECT_EQ(FileBytes("ScanBackgroundFront.raw"), twice);
    EXPECT_EQ(FileBytes("ScanBackgroundRear.raw"), rearTwice);
}

// Job steps that only move the flags, the job's records set by the test.
struct ExportSteps {
    // The job steps are plain functions without an object, so the test talks to them through
    // statics. Export::SetUp resets the result and the counts, but not derived, which a test that
    // starts a job has to set itself.
    static inline bool startOk = true;
    static inline unsigned starts = 0, ends = 0;
    static inline tagScanParameter derived{};
    static bool Start()
    {
        ++starts;
        if (!startOk) {
            dwStatus = 250;
            dwStatusLong = 2023;
            return false;
        }
        gNewScanParameter = derived;
        blAPJobWorking = 1;
        return true;
    }
    static bool End()
    {
        ++ends;
        // Clears the status pair on purpose: if 250 and 2023 are still seen after a failed start,
        // the export has kept them across this call.
        dwStatus = dwStatusLong = 0;
        blAPJobWorking = 0;
        return true;
    }
};

class Export : public bench::BackgroundBench {
protected:
    void SetUp() override
    {
        BackgroundBench::SetUp();
        // Replaces start and end and takes the page steps from kJobFlagSteps. The bench puts the
        // usual steps back in its TearDown.
        gScanJobSteps = {ExportSteps::Start, kJobFlagSteps.StartPage, kJobFlagSteps.EndPage, ExportSteps::End};
        ExportSteps::startOk = true;
        ExportSteps::starts = ExportSteps::ends = 0;
        blScanParameterAccepted = 1;
    }
    void TearDown() override
    {
        blScanParameterAccepted = 0;
        BackgroundBench::TearDown();
    }
    // A stored duplex background: front 64 x F, rear 64 x R.
    void StoreDuplex()
    {
        // Fills the store through the IO thread's set-up, without going through the export's job
        // steps, so no start is counted. A failed ASSERT in here leaves just this helper, and the
        // calling test runs on.
        Plan({20});
        const tagScanParameter duplex = Gray(4);
        ASSERT_TRUE(SetUpJob(duplex, duplex));
        ASSERT_EQ(FrontSide(), Repeat(F(), 64));
        ASSERT_EQ(RearSide(), Repeat(R(), 64));
    }
};

TEST_F(Export, CopiesWithoutWaitInAJobWithoutBackgroundStep)
{
    StoreDuplex();
    const Bytes f = Repeat(F(), 64), r = Repeat(R(), 64);
    Bytes both = f;
    both.insert(both.end(), r.begin(), r.end());
    struct Case {
        const char* name;
        uint8_t derivedMethod, lines, fromMemory;
        uint32_t size;
        Bytes want;
    };
    // A full copy is 2 x 64 = 128 bytes, front first; a larger buffer keeps its tail and a smaller
    // one cuts the copy. For a page from memory the rear is copied alone, to the start of the
    // buffer.
    const Case cases[] = {
        {"flatbed, front then rear", 0, 2, 0, 200, both},
        {"smaller buffer", 0, 2, 0, 10, Bytes(f.begin(), f.begin() + 10)},
        {"feeder without background lines", 1, 0, 0, 128, both},
        {"rear page from memory", 0, 2, 1, 200, r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left a job running, so the flag is lowered to make each case start its
        // own. The complete flag is lowered as well, so that it cannot be the reason why no wait
        // is logged.
        blAPJobWorking = 0;
        blIsBackgroundComplete = 0;
        blScanFromMemory = c.fromMemory;
        ExportSteps::derived = Gray(c.derivedMethod, 32, c.lines);
        Bytes out(200, 0xEE);
        log.Mark();
        EXPECT_EQ(GetBackgroundRaster(out.data(), c.size), 1);
        Bytes want = c.want;
        want.resize(200, 0xEE);
        EXPECT_EQ(out, want);
        EXPECT_EQ(log.Count("wait Background"), 0u);
        log.ExpectLines({"=> GetBackgroundRaster", "<= GetBackgroundRaster Ret=1"});
    }
    EXPECT_EQ(ExportSteps::starts, 4u);

    // A running job is used as it is.
    blScanFromMemory = 0;
    // The last case left blAPJobWorking at 1, so this call finds a running job and the number of
    // starts stays at 4.
    Bytes out(4, 0);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 4), 1);
    EXPECT_EQ(ExportSteps::starts, 4u);
}

TEST_F(Export, NothingStoredNothingCopied)
{
    Plan({});
    ExportSteps::derived = Gray(0);
    Bytes out(8, 0xEE);
    // An empty store is no error: the call returns 1 and the buffer keeps its bytes.
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 1);
    EXPECT_EQ(out, Bytes(8, 0xEE));
}

TEST_F(Export, FailuresAndArguments)
{
    Plan({});
    ExportSteps::derived = Gray(0);
    Bytes out(8, 0xEE);

    ExportSteps::startOk = false;
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 0);
    EXPECT_EQ(ExportSteps::ends, 1u) << "a failed start ends the job";
    ExpectPair(250, 2023);
    EXPECT_EQ(blAPJobWorking, 0);

    ExportSteps::startOk = true;
    // The accepted flag and the buffer pointer are both checked before the job starts, which the
    // unchanged count of one start confirms below. A null pointer is allowed when the size is 0,
    // as nothing is copied then.
    blScanParameterAccepted = 0;
    EXPECT_EQ(GetBackgroundRaster(out.data(), 8), 0);
    ExpectPair(151, 2005);
    blScanParameterAccepted = 1;

    EXPECT_EQ(GetBackgroundRaster(nullptr, 8), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(ExportSteps::starts, 1u);
    dwStatus = dwStatusLong = 0;
    EXPECT_EQ(GetBackgroundRaster(nullptr, 0), 1);
}

TEST_F(Export, CopyStaysInsideTheHeldBuffer)
{
    // One side of 32 bytes held.
    Plan({20});
    const tagScanParameter gray = Gray(1, 32, 1);
    Job(gray, gray);
    GetBackgroundToBuffer();
    // A duplex line-art step keeps that buffer but asks for 2 x 128 bytes.
    tagScanParameter lineart = Gray(4, 512, 2);
    lineart.ScanMode = 0;
    lineart.BitPerPixel = 1;
    Job(lineart, lineart);
    GetBackgroundToBuffer();
    // The asked size has now outgrown the buffer. The copy has to follow the 32 bytes really held
    // for one side, and not the 2 x 128 this size suggests.
    ASSERT_EQ(dwBackgroundSizeOneSide, 128u);
    ExportSteps::derived = Gray(0);
    Bytes out(200, 0xEE);
    EXPECT_EQ(GetBackgroundRaster(out.data(), 200), 1);
    Bytes want = Repeat(F(), 32);
    want.resize(200, 0xEE);
    EXPECT_EQ(out, want);
}

TEST_F(Export, TerminateDriverClearsTheBackground)
{
    StoreDuplex();
    // Lowered first, so that the 1 found below comes from TerminateDriver. The keys go to
    // 0xFFFFFFFF, which the resolution and method of the jobs here do not match, so old lines are
    // not taken for current ones.
    blGammaTableChanged = 0;
    EXPECT_EQ(TerminateDriver(), 1);
    EXPECT_EQ(pBackgroundFront, nullptr);
    EXPECT_EQ(pBackgroundRear, nullptr);
    EXPECT_EQ(dwBackgroundSizeOneSide, 0u);
    EXPECT_EQ(dwBackgroundResolution, 0xFFFFFFFFu);
    EXPECT_EQ(dwBackgroundMethod, 0xFFFFFFFFu);
    EXPECT_EQ(blGammaTableChanged, 1);
    InitializeDbg();
}

}  // namespace
