// Device-model base class: pixel and line alignment units, the derivation of
// the device parameter and the transfer size.
#include <string>

#include "../lld-common/LogFixture.h"
#include "ModelFixture.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;
using Edit = void (*)(tagScanParameter&);
using InquiryEdit = void (*)(Inquiry&);

// A model whose line boundary is fixed, where a row asks for one.
class BoundaryModel : public CScanner {
public:
    // A boundary of 0 keeps the base's own rule, so rows that pass 0 test
    // CScanner::GetLineBoundary as part of the derivation, while the others can force a unit such
    // as 11.
    BoundaryModel(const Device_Features* list, uint32_t boundary) : CScanner(list), boundary_(boundary) {}
    uint32_t GetLineBoundary() override { return boundary_ ? boundary_ : CScanner::GetLineBoundary(); }

private:
    uint32_t boundary_;
};

class ModelTest : public LogTest {
protected:
    void SetUp() override
    {
        // Conf puts the settings in place before InitializeDbg starts the log. BufferedLog 0
        // matters because LoggedSince reads the log file while the test is still running; lines
        // held in a buffer would be missing from the comparison.
        LogTest::SetUp();
        Conf("DebugLevel 1\nBufferedLog 0\n");
        InitializeDbg();
        LoadInquiry(Inquiry());
    }
    void TearDown() override
    {
        // PixelBoundariesByMode leaves pScanner pointing at a model on its own stack, which is
        // gone by the time TearDown runs, so the pointer is cleared before the base fixture's
        // clean-up.
        pScanner = nullptr;
        LogTest::TearDown();
    }
    // Texts of the log lines written since the log held `from` bytes.
    static std::vector<std::string> LoggedSince(size_t from) { return TextsSince(kLog, from); }
    static constexpr const char* kLog = "/tmp/DrvLog/QXDrv.txt";
};

struct BoundaryCase {
    uint8_t mode, bits, pattern;
    // fw is the unit in pixels from the inquiry data. With feature 29, 1-bit pixels need 8 and
    // 4-bit pixels need 2, which fills a whole byte in both cases; mode 6 needs 2 and the
    // remaining rows 1.
    uint32_t fw, ap;  // ap: with feature 29
};

TEST_F(ModelTest, PixelBoundariesByMode)
{
    // Units: colour 3, gray 4, gray 4-bit 5, line art 6, halftone 7, halftone of pattern 2: 9.
    LoadInquiry(Inquiry().pixelUnits(3, 4, 5, 6, 7, 9).halftonePatterns(4, 2));
    // Halftone takes the unit 9 only for pattern 2, the second argument of halftonePatterns;
    // pattern 3 takes 7. Gray at 16 bits shares the unit of 8 bits, and modes without a unit in
    // the inquiry data give 1, or 2 for mode 6.
    const BoundaryCase cases[] = {
        {0, 1, 0, 6, 8},  {1, 1, 2, 9, 8},  {1, 1, 3, 7, 8},  {2, 8, 0, 4, 1},  {2, 4, 0, 5, 2},
        {2, 16, 0, 4, 1}, {3, 24, 0, 3, 1}, {4, 24, 0, 3, 1}, {4, 48, 0, 3, 1}, {5, 24, 0, 1, 1},
        {6, 12, 0, 2, 2}, {7, 24, 0, 1, 1}, {11, 8, 0, 1, 1}, {12, 16, 0, 1, 1}, {13, 8, 0, 1, 1},
        {255, 8, 0, 1, 1},
    };
    const auto own = Features({29});
    CScanner withOwnUnits(own.data());
    CScanner plain(Features({9}).data());
    for (const BoundaryCase& c : cases) {
        tagScanParameter p = CallerRecord(c.mode, c.bits, 300, 300);
        p.HTPatternNo = c.pattern;
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " bits " + std::to_string(c.bits));
        EXPECT_EQ(CScanner::GetPixelBoundaryFWSide(&p), c.fw);
        // GetPixelBoundaryAPSide is called without an object and looks to pScanner for the
        // features. With a null pointer, or a model lacking 29, it must give the same unit as
        // GetPixelBoundaryFWSide.
        pScanner = nullptr;
        EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(&p), c.fw) << "no model";
        pScanner = &plain;
        EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(&p), c.fw) << "without 29";
        pScanner = &withOwnUnits;
        EXPECT_EQ(CScanner::GetPixelBoundaryAPSide(&p), c.ap) << "with 29";
    }
    // A unit of 0 is passed through here, so a caller that divides by it has to deal with it. The
    // derivation counts it as 1: its row with all units 0 keeps 2475 pixels.
    LoadInquiry(Inquiry().pixelUnits(0, 0, 0, 0, 0, 0));
    tagScanParameter lineart = CallerRecord(0, 1, 300, 300);
    EXPECT_EQ(CScanner::GetPixelBoundaryFWSide(&lineart), 0u) << "the byte as it is";
}

TEST_F(ModelTest, LineBoundary)
{
    struct Case {
        uint8_t deviceClass;
        uint16_t word;
        uint8_t callerMode, deviceMode, method;
        uint32_t unit;
    };
    // The inquiry word counts for class 8 in duplex (method 4): word 3 gives 3, and 0 counts as 1.
    // If the caller asked for mode 6 but the device scans in mode 4, the unit must also be even,
    // so 3 becomes 6 and 0 becomes 2. A device mode of 6 gives 2 in both of its rows, whatever the
    // class and word, and mode 7 gives 1.
    const Case cases[] = {
        {8, 3, 4, 4, 4, 3},  {8, 3, 6, 4, 4, 6}, {8, 0, 4, 4, 4, 1}, {8, 0, 6, 4, 4, 2}, {8, 4, 0, 0, 4, 4},
        {8, 3, 6, 6, 4, 2},  {8, 3, 4, 4, 1, 1}, {8, 3, 7, 7, 4, 1}, {0, 3, 4, 4, 4, 1}, {0x80, 3, 4, 4, 4, 1},
        {0, 0, 4, 6, 1, 2},
    };
    CScanner model;
    for (const Case& c : cases) {
        LoadInquiry(Inquiry().deviceClass(c.deviceClass).duplexLineUnit(c.word));
        // Both records are filled by hand because the unit depends on the caller's mode and the
        // device's mode separately, and SetScanParameter would derive the second from the first.
        model.SaveScanParameter = CallerRecord(c.callerMode, 24, 300, 300, 2480, 3508, c.method);
        model.NewScanParameter = CallerRecord(c.deviceMode, 24, 300, 300, 2480, 3508, c.method);
        EXPECT_EQ(model.GetLineBoundary(), c.unit) << "class " << int(c.deviceClass) << " word " << c.word
                                                   << " modes " << int(c.callerMode) << "/" << int(c.deviceMode)
                                                   << " method " << int(c.method);
    }
}

TEST_F(ModelTest, SetScanParameterKeepsTheRecordAndDerivesInOrder)
{
    // Each hook adds a letter, so the string shows both the order and the number of calls.
    // InitializeNewScanParameter goes on to the base because the derived record is checked below;
    // the other two stop at their letter.
    struct Recorder : CScanner {
        std::string calls;
        void InitializeNewScanParameter() override
        {
            calls += "N";
            CScanner::InitializeNewScanParameter();
        }
        void InitializeImageVariables() override { calls += "I"; }
        void InitializeBackgroundVariables() override { calls += "B"; }
    } model;
    // Contrast and wPaperLength get values other than 0 so that comparing the whole records also
    // reveals fields lost in copying.
    const tagScanParameter caller = With(CallerRecord(2, 8, 200, 200), [](tagScanParameter& p) {
        p.Contrast = 7;
        p.wPaperLength = 0x1234;
    });
    model.SetScanParameter(&caller);
    EXPECT_EQ(model.calls, "NIB");
    tagScanParameter kept = {}, derived = {};
    model.GetSaveScanParameter(&kept);
    model.GetNewScanParameter(&derived);
    EXPECT_EQ(std::memcmp(&kept, &caller, sizeof caller), 0);
    EXPECT_EQ(std::memcmp(&derived, &caller, sizeof caller), 0) << "nothing to change";
    // A null record must return before the first hook, or the string would grow beyond NIB.
    model.SetScanParameter(nullptr);
    EXPECT_EQ(model.calls, "NIB");
}

// One derivation: caller record, inquiry, features and quality in; the derived
// record (the caller's with `expect` applied and the geometry written back),
// the geometry values and the log lines out.
struct DerivationCase {
    const char* name;
    std::vector<Device_Features> features;
    InquiryEdit inquiry;
    tagScanParameter caller;
    uint8_t quality;
    // Applied to a copy of the caller's record. It names just the changes besides line count and
    // length, which the test fills in from the two values below.
    Edit expect;
    // lines includes the padding: 1001 lines on a unit of 4 give 1004 with a padding of 3, while
    // length stays 1001. Both need 32 bits, as the record splits each over two 16-bit words.
    uint32_t lines, length, padding, cutLeft, cutRight;
    // 1 when the device's picture must be resized to the caller's, for example after a change of
    // resolution. The extra pixels of the alignment are then not cut, and cutRight is 0.
    uint8_t scaleBack;
    // The exact lines in their order; an empty list demands that the derivation logs nothing.
    std::vector<std::string> log;
    uint32_t lineBoundary;  // 0: the base's
};

const tagScanParameter kColor = CallerRecord(4, 24, 300, 300);
void Same(tagScanParameter&) {}
void Background(Inquiry& r) { r.backgroundLines(); }
// The units differ by mode so that the width shows which one was used. After a switch to gray 8,
// whose own unit is 8, a width on 32, 48 or 100 proves that the unit of the caller's mode still
// applies.
void Units48(Inquiry& r) { r.pixelUnits(8, 8, 8, 32, 48, 100).halftonePatterns(5, 9); }
void Class8Word4(Inquiry& r) { r.deviceClass(8).duplexLineUnit(4); }
void Class80(Inquiry& r) { r.deviceClass(0x80); }
// The pattern number is cleared as well, because it belongs to the halftone mode that was
// replaced.
void Gray8(tagScanParameter& p)
{
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.HTPatternNo = 0;
}
// Two words of 0xFFFF joined. It is a mark and not a number to calculate with, so padding, the
// 600-dpi cap and a change of resolution must leave it alone.
constexpr uint32_t kOpen = 0xFFFFFFFF;

template <typename F>
tagScanParameter Color(F edit)
{
    return With(kColor, edit);
}
tagScanParameter Open(tagScanParameter p)
{
    OpenLength(p);
    return p;
}

// The table is built on the first call and lives until the program ends, so the data() pointers of
// its feature lists stay valid for the models made from them. Features({}) is still a list,
// holding just the terminating 0.
const std::vector<DerivationCase>& DerivationCases()
{
    static const std::vector<DerivationCase> cases = {
        {"colour at 300 dpi unchanged", Features({}), nullptr, kColor, 1, Same, 3508, 3508, 0, 0, 0, 0, {}, 0},

        // Background lines.
        {"feeder background 0 becomes 1", Features({9}), Background,
         Color([](tagScanParameter& p) { p.byBackgroundLines = 0; }), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 1; }, 3508, 3508, 0, 0, 0, 0,
         {"Reset Background Line to 1"}, 0},
        {"YCC 4:2:0 background 0 becomes 2", Features({9, 3}), Background, CallerRecord(6, 12, 300, 300), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 2; }, 3508, 3508, 0, 0, 0, 0,
         {"Reset Background Line to 2"}, 0},
        {"background 150 becomes 100", Features({9}), Background,
         Color([](tagScanParameter& p) { p.byBackgroundLines = 150; }), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 100; }, 3508, 3508, 0, 0, 0, 0,
         {"Reset Background Line to 100"}, 0},
        {"background 100 stays", Features({9}), Background,
         Color([](tagScanParameter& p) { p.byBackgroundLines = 100; }), 1, Same, 3508, 3508, 0, 0, 0, 0, {}, 0},
        {"duplex background bounded", Features({9}), Background, CallerRecord(4, 24, 300, 300, 2480, 3508, 4), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 1; }, 3508, 3508, 0, 0, 0, 0,
         {"Reset Background Line to 1"}, 0},
        // The test's top cut of 7 lines is a cut stage, which device JPEG refuses.
        {"device JPEG keeps background 0", Features({9}), Background, CallerRecord(7, 24, 300, 300), 1, Same, 3508,
         3508, 0, 0, 0, 0, {"Device JPEG mode 7 with 1 image stages: refused"}, 0},
        {"flatbed keeps background 0", Features({9}), Background, CallerRecord(4, 24, 300, 300, 2480, 3508, 0), 1,
         Same, 3508, 3508, 0, 0, 0, 0, {}, 0},
        {"inquiry bit 2 clear keeps background 0", Features({9}), nullptr, kColor, 1, Same, 3508, 3508, 0, 0, 0, 0,
         {}, 0},
        {"without feature 9 background 0 stays", Features({}), Background, kColor, 1, Same, 3508, 3508, 0, 0, 0, 0,
         {}, 0},

        // Rear side by duplex.
        {"rear made as duplex with 15", Features({15}), nullptr, CallerRecord(4, 24, 300, 300, 2480, 3508, 5), 1,
         [](tagScanParameter& p) {
             // Method 5 becomes 4, and bit 0x0800 in ExtScanParam still tells this scan from a
             // duplex scan the caller asked for.
             p.ScanMethod = 4;
             p.ExtScanParam = 0x0800;
         },
         3508, 3508, 0, 0, 0, 0, {"Device does not support rear page reset to duplex to simulate"}, 0},
        {"rear stays without 15", Features({}), nullptr, CallerRecord(4, 24, 300, 300, 2480, 3508, 5), 1, Same,
         3508, 3508, 0, 0, 0, 0, {}, 0},

        // Lowest resolution: 75 dpi, line art as gray 8, the width aligned to
        // the caller's unit (line art 32: 620 pixels become 640).
        {"line art at 50 x 300 dpi", Features({}), Units48, CallerRecord(0, 1, 50, 300), 1,
         [](tagScanParameter& p) {
             // The 300 dpi of the other axis is lowered too, so a length of 3508 gives 75 x 3508 /
             // 300 = 877 lines. The result no longer matches the caller's 413 x 3508 pixels, hence
             // the scaling back instead of a cut.
             Gray8(p);
             p.XRes = p.YRes = 75;
             p.PixelNum = 640;
         },
         877, 3508, 0, 0, 0, 1, {}, 0},
        {"colour at 60 dpi", Features({}), nullptr, CallerRecord(4, 24, 60, 60), 1,
         [](tagScanParameter& p) {
             // A width of 2480 is 620 pixels at 75 dpi, rounded up to 624 as a multiple of 8.
             // Colour keeps its mode here, where line art was turned into gray 8.
             p.XRes = p.YRes = 75;
             p.PixelNum = 624;
         },
         877, 3508, 0, 0, 0, 1, {}, 0},
        {"halftone with 31 as gray 8, cut right", Features({31}), Units48,
         With(CallerRecord(1, 1, 300, 300), [](tagScanParameter& p) { p.HTPatternNo = 2; }), 1,
         [](tagScanParameter& p) {
             // 2480 already is a multiple of gray's unit 8, but the halftone unit asks for 52 x 48
             // = 2496. The resolution did not change, so the 16 extra pixels are simply cut on the
             // right.
             Gray8(p);
             p.PixelNum = 2496;
         },
         3508, 3508, 0, 0, 16, 0, {}, 0},
        {"halftone of byte 64's pattern uses byte 59", Features({31}), Units48,
         With(CallerRecord(1, 1, 300, 300), [](tagScanParameter& p) { p.HTPatternNo = 9; }), 1,
         [](tagScanParameter& p) {
             // Pattern 9 selects the unit 100 in place of 48: 2480 goes up to 2500, which leaves
             // 20 pixels to cut.
             Gray8(p);
             p.PixelNum = 2500;
         },
         3508, 3508, 0, 0, 20, 0, {}, 0},
        {"halftone beyond the device's patterns with 39", Features({39}),
         [](Inquiry& r) { r.halftonePatterns(2, 0); },
         With(CallerRecord(1, 1, 300, 300), [](tagScanParameter& p) { p.HTPatternNo = 3; }), 1, Gray8, 3508, 3508,
         0, 0, 0, 0, {}, 0},
        {"halftone within the device's patterns with 39", Features({39}),
         [](Inquiry& r) { r.halftonePatterns(2, 0); },
         With(CallerRecord(1, 1, 300, 300), [](tagScanParameter& p) { p.HTPatternNo = 2; }), 1, Same, 3508, 3508,
         0, 0, 0, 0, {}, 0},
        {"halftone on a device without patterns with 39", Features({39}), nullptr,
         With(CallerRecord(1, 1, 300, 300), [](tagScanParameter& p) { p.HTPatternNo = 1; }), 1, Gray8, 3508, 3508,
         0, 0, 0, 0, {}, 0},
        {"halftone without 31 or 39", Features({}), nullptr, CallerRecord(1, 1, 300, 300), 1, Same, 3508, 3508, 0,
         0, 0, 0, {}, 0},

        // Software gamma and the width rounded up to a cut or a scale.
        {"line art with 44: 5 pixels cut right", Features({44}), nullptr, CallerRecord(0, 1, 300, 300, 2475), 1,
         [](tagScanParameter& p) {
             Gray8(p);
             p.PixelNum = 2480;
         },
         3508, 3508, 0, 0, 5, 0, {}, 0},
        {"a record wider than its width scales back", Features({44}), nullptr,
         With(CallerRecord(0, 1, 300, 300), [](tagScanParameter& p) { p.PixelNum = 2490; }), 1,
         [](tagScanParameter& p) {
             // The count comes from XRes and Width, 300 x 2480 / 300 = 2480, and not from the
             // caller's PixelNum. It falls short of the 2490 asked for, so there is nothing to cut
             // and the picture has to be scaled.
             Gray8(p);
             p.PixelNum = 2480;
         },
         3508, 3508, 0, 0, 0, 1, {}, 0},
        {"line art without 44", Features({}), nullptr, CallerRecord(0, 1, 300, 300, 2475), 1, Same, 3508, 3508, 0,
         0, 0, 0, {}, 0},
        {"alignment unit 0 counts as 1", Features({44}), [](Inquiry& r) { r.pixelUnits(0, 0, 0, 0, 0, 0); },
         CallerRecord(0, 1, 300, 300, 2475), 1, Gray8, 3508, 3508, 0, 0, 0, 0, {}, 0},

        // Side margins of one unit (colour and gray 8 here).
        {"side margins for colour at 300 dpi", Features({33}), nullptr,
         Color([](tagScanParameter& p) { p.Left = 100; }), 1,
         [](tagScanParameter& p) {
             // One unit is 8 pixels. Left counts in 1/300 inch, so at 300 dpi it moves by 8 to 92,
             // and the width becomes 2480 + 2 x 8 = 2496. Cutting 8 on each side restores the
             // caller's window.
             p.Left = 92;
             p.PixelNum = 2496;
         },
         3508, 3508, 0, 8, 8, 0, {}, 0},
        // Left stops at 0: the window gains the caller's 2 pixels on the
        // left, the right cut takes the rest.
        {"side margins move Left to 0 at the most", Features({33}), nullptr,
         With(CallerRecord(2, 8, 150, 150), [](tagScanParameter& p) { p.Left = 5; }), 1,
         [](tagScanParameter& p) {
             // 8 pixels at 150 dpi are 16/300 inch, but Left has only 5 to give, which is 2 whole
             // pixels. The width still grows by 16, from 1240 to 1256, so the right cut is 16 - 2
             // = 14.
             p.Left = 0;
             p.PixelNum = 1256;
         },
         1754, 3508, 0, 2, 14, 0, {}, 0},
        {"side margins for 1-bit line art at Left 0", Features({33}), nullptr, CallerRecord(0, 1, 300, 300), 1,
         [](tagScanParameter& p) { p.PixelNum = 2496; }, 3508, 3508, 0, 0, 16, 0, {}, 0},
        // A unit of 1 at 600 dpi moves Left by 0: nothing to cut on the left.
        {"side margins of a unit of 1 at 600 dpi", Features({33}), [](Inquiry& r) { r.pixelUnits(1, 1, 1, 1, 1, 1); },
         With(CallerRecord(2, 8, 600, 600), [](tagScanParameter& p) { p.Left = 16; }), 1,
         [](tagScanParameter& p) { p.PixelNum = 4962; }, 7016, 3508, 0, 0, 2, 0, {}, 0},
        {"no side margins at 400 dpi", Features({33}), nullptr, CallerRecord(4, 24, 400, 400), 1, Same, 4677, 3508,
         0, 0, 0, 0, {}, 0},
        {"no side margins at 300 x 600 dpi", Features({33}), nullptr, CallerRecord(4, 24, 300, 600), 1, Same, 7016,
         3508, 0, 0, 0, 0, {}, 0},
        // The top cut of 7 lines the test leaves in the model is a cut stage,
        // which takes 8-bit gray: the scan is made at 8 bits.
        {"no side margins for gray 16", Features({33}), nullptr, CallerRecord(2, 16, 300, 300), 1,
         [](tagScanParameter& p) { p.BitPerPixel = 8; }, 3508, 3508, 0, 0, 0, 0, {}, 0},

        // YCC 4:2:0 by resolution and quality.
        {"colour at 300 dpi with 3 in speed mode as YCC", Features({3}), nullptr, kColor, 0,
         [](tagScanParameter& p) {
             // Feature 3 covers 300 dpi, and quality 0 is the speed mode. The next two rows each
             // change one of these conditions, first the quality and then the resolution, and keep
             // colour at 24 bits.
             p.ScanMode = 6;
             p.BitPerPixel = 12;
         },
         3508, 3508, 0, 0, 0, 0, {"Reset Scan Mode to YCC4:2:0"}, 0},
        {"colour at 300 dpi with 3 in quality mode", Features({3}), nullptr, kColor, 1, Same, 3508, 3508, 0, 0, 0, 0,
         {}, 0},
        {"colour at 200 dpi with 3 only", Features({3}), nullptr, CallerRecord(4, 24, 200, 200), 0, Same, 2338, 3508,
         0, 0, 0, 0, {}, 0},
        {"colour at 400 dpi with 5: even lines", Features({5}), nullptr, CallerRecord(4, 24, 400, 400), 0,
         [](tagScanParameter& p) {
             // 400 x 3508 / 300 gives 4677 whole lines. 4:2:0 shares its colour samples between
             // pairs of lines, so an odd count gets one padding line and becomes 4678; the length
             // stays the caller's.
             p.ScanMode = 6;
             p.BitPerPixel = 12;
         },
         4678, 3508, 1, 0, 0, 0, {"Reset Scan Mode to YCC4:2:0"}, 0},
        {"YCC asked at a resolution without its feature", Features({2}), nullptr, CallerRecord(6, 12, 300, 300), 0,
         [](tagScanParameter& p) {
             // Feature 2 does not cover 300 dpi, so the request falls back to 24-bit colour even
             // in speed mode.
             p.ScanMode = 4;
             p.BitPerPixel = 24;
         },
         3508, 3508, 0, 0, 0, 0, {"Reset Scan mode to RGB24"}, 0},

        // Continuous scanning simulated: the longest length, at the device's resolution.
        {"simulated continuous with 12", Features({12}), nullptr,
         Color([](tagScanParameter& p) {
             // With 12 or 21, bit 0x2000 replaces the caller's length by 4200. That makes 4200
             // lines at 300 dpi, and 200 x 4200 / 300 = 2800 in the next row. The bit itself stays
             // in the derived record.
             p.ExtScanParam = 0x2000;
             p.Top = 50;
         }),
         1, [](tagScanParameter& p) { p.Top = 0; }, 4200, 4200, 0, 0, 0, 0,
         {"Simulate continuous scan: reset length to 4200/4200Line"}, 0},
        {"simulated continuous with 21", Features({21}), nullptr,
         With(CallerRecord(4, 24, 200, 200), [](tagScanParameter& p) { p.ExtScanParam = 0x2000; }), 1, Same, 2800,
         4200, 0, 0, 0, 0, {"Simulate continuous scan: reset length to 4200/2800Line"}, 0},
        {"continuous without 12 or 21", Features({}), nullptr,
         Color([](tagScanParameter& p) { p.ExtScanParam = 0x2000; }), 1, Same, 3508, 3508, 0, 0, 0, 0, {}, 0},
        {"12 without the continuous bit", Features({12}), nullptr, kColor, 1, Same, 3508, 3508, 0, 0, 0, 0, {}, 0},

        // Line boundary, and even lines in YCC 4:2:0.
        {"class-8 duplex pads 1001 lines to 1004", Features({}), Class8Word4,
         CallerRecord(4, 24, 300, 300, 2480, 1001, 4), 1, Same, 1004, 1001, 3, 0, 0, 0, {}, 0},
        {"class-8 simplex is not padded", Features({}), Class8Word4, CallerRecord(4, 24, 300, 300, 2480, 1001), 1,
         Same, 1001, 1001, 0, 0, 0, 0, {}, 0},
        {"YCC odd lines and background get one more", Features({3}), nullptr,
         With(CallerRecord(6, 12, 300, 300, 2480, 1001), [](tagScanParameter& p) { p.byBackgroundLines = 3; }), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 4; }, 1002, 1001, 1, 0, 0, 0, {}, 1},
        {"YCC background 255 stays in its byte", Features({3}), nullptr,
         With(CallerRecord(6, 12, 300, 300), [](tagScanParameter& p) { p.byBackgroundLines = 255; }), 1,
         [](tagScanParameter& p) { p.byBackgroundLines = 254; }, 3508, 3508, 0, 0, 0, 0, {}, 1},

        // 600-dpi feeder cap.
        {"600-dpi feeder length capped", Features({}), Class80, CallerRecord(4, 24, 600, 600, 2480, 5000), 1, Same,
         8400, 4200, 0, 0, 0, 0, {"Brisoll 600 DPI ADF Mode adjust scan length to 4200/8400Line"}, 0},
        {"600-dpi cap on the YCC line boundary", Features({4}), [](Inquiry& r) { r.deviceClass(0x81); },
         CallerRecord(4, 24, 600, 600, 2480, 5001), 0,
         [](tagScanParameter& p) {
             // The change to YCC comes before the cap, as the order of the log lines shows. The
             // cap gives 600 x 4200 / 300 = 8400 lines, already even. With the unit of 11 in the
             // next row the count is rounded down to 763 x 11 = 8393, because rounding up would
             // pass the limit.
             p.ScanMode = 6;
             p.BitPerPixel = 12;
         },
         8400, 4200, 0, 0, 0, 0,
         {"Reset Scan Mode to YCC4:2:0", "Brisoll 600 DPI ADF Mode adjust scan length to 4200/8400Line"}, 0},
        {"600-dpi cap with a line boundary of 11", Features({}), Class80, CallerRecord(4, 24, 600, 600, 2480, 5000), 1,
         Same, 8393, 4200, 10, 0, 0, 0, {"Brisoll 600 DPI ADF Mode adjust scan length to 4200/8393Line"}, 11},
        {"55 lifts the 600-dpi cap", Features({55}), Class80, CallerRecord(4, 24, 600, 600, 2480, 5000), 1, Same,
         10000, 5000, 0, 0, 0, 0, {}, 0},
        {"no 600-dpi cap on the flatbed", Features({}), Class80, CallerRecord(4, 24, 600, 600, 2480, 5000, 0), 1,
         Same, 10000, 5000, 0, 0, 0, 0, {}, 0},
        {"no 600-dpi cap within the longest length", Features({}), Class80,
         CallerRecord(4, 24, 600, 600, 2480, 4200), 1, Same, 8400, 4200, 0, 0, 0, 0, {}, 0},

        // Open length: no line count, no padding, the words stay 0xFFFF.
        {"open length", Features({}), nullptr, Open(kColor), 1, Same, kOpen, kOpen, 0, 0, 0, 0, {}, 0},
        {"open length with a line boundary of 2", Features({3}), nullptr, Open(CallerRecord(6, 12, 300, 300)), 1,
         Same, kOpen, kOpen, 0, 0, 0, 0, {}, 0},
        {"open length with a line boundary of 4", Features({}), Class8Word4,
         Open(CallerRecord(4, 24, 300, 300, 2480, 3508, 4)), 1, Same, kOpen, kOpen, 0, 0, 0, 0, {}, 0},
        {"open length of line art at 50 dpi", Features({}), nullptr, Open(CallerRecord(0, 1, 50, 50)), 1,
         [](tagScanParameter& p) {
             // An open length holds back the line count alone. Mode, resolution and width are
             // derived as usual: 75 x 2480 / 300 = 620, aligned to 624.
             Gray8(p);
             p.XRes = p.YRes = 75;
             p.PixelNum = 624;
         },
         kOpen, kOpen, 0, 0, 0, 1, {}, 0},
        {"open length at 600 dpi on a capped feeder", Features({}), Class80, Open(CallerRecord(4, 24, 600, 600)), 1,
         Same, kOpen, kOpen, 0, 0, 0, 0, {}, 0},

        // Line counts from lengths in 64 bits.
        {"line count of a long page", Features({44}), nullptr, CallerRecord(0, 1, 600, 600, 2480, 0x1000000), 1,
         Gray8, 0x2000000, 0x1000000, 0, 0, 0, 0, {}, 0},
    };
    return cases;
}

// Byte offsets where two records differ.
std::string Differences(const tagScanParameter& a, const tagScanParameter& b)
{
    std::string out;
    const auto* x = reinterpret_cast<const uint8_t*>(&a);
    const auto* y = reinterpret_cast<const uint8_t*>(&b);
    // Comparing byte by byte gives the offsets to look up in the record, which memcmp would not;
    // equal records yield an empty string.
    for (unsigned i = 0; i < sizeof a; ++i) {
        if (x[i] != y[i])
            out += " byte " + std::to_string(i) + ": " + std::to_string(x[i]) + " != " + std::to_string(y[i]);
    }
    return out;
}

TEST_F(ModelTest, Derivation)
{
    for (const DerivationCase& c : DerivationCases()) {
        SCOPED_TRACE(c.name);
        Inquiry inquiry;
        if (c.inquiry)
            c.inquiry(inquiry);
        // The derivation reads the global InquiryData, so the row's record must be loaded before
        // SetScanParameter. It starts from a default record each time, so edits do not carry over
        // between rows.
        LoadInquiry(inquiry);
        BoundaryModel model(c.features.data(), c.lineBoundary);
        model.bQualityMode = c.quality;
        // A value other than 0, so that a reset by the base would show. It also counts as a cut
        // stage, which is why the JPEG row logs a refusal and 16-bit gray ends at 8 bits.
        model.dwCutTop = 7;
        // Taken just before the derivation, so that the comparison sees this row's log lines and
        // not those of earlier rows.
        const size_t logged = Read(kLog).size();
        model.SetScanParameter(&c.caller);

        tagScanParameter expected = c.caller;
        c.expect(expected);
        // All four words are checked, since a single 0xFFFF may be half of an ordinary value.
        // Outside open length the totals are split in two: 0x2000000 lines become the high word
        // 0x0200 and the low word 0.
        if (!(c.caller.LineNum == 0xFFFF && c.caller.HiWordLineNum == 0xFFFF && c.caller.Length == 0xFFFF &&
              c.caller.HiWordLength == 0xFFFF)) {
            expected.LineNum = static_cast<uint16_t>(c.lines);
            expected.HiWordLineNum = static_cast<uint16_t>(c.lines >> 16);
            expected.Length = static_cast<uint16_t>(c.length);
            expected.HiWordLength = static_cast<uint16_t>(c.length >> 16);
        }
        EXPECT_EQ(Differences(model.NewScanParameter, expected), "");
        EXPECT_EQ(std::memcmp(&model.SaveScanParameter, &c.caller, sizeof c.caller), 0) << "the caller's kept";
        EXPECT_EQ(model.dwDeviceLines, c.lines);
        EXPECT_EQ(model.dwDeviceLength, c.length);
        EXPECT_EQ(model.dwPaddingLines, c.padding);
        EXPECT_EQ(model.dwCutLeft, c.cutLeft);
        EXPECT_EQ(model.dwCutRight, c.cutRight);
        EXPECT_EQ(model.dwCutTop, 7u) << "the base leaves the top cut";
        EXPECT_EQ(model.blScaleBack, c.scaleBack);
        EXPECT_EQ(LoggedSince(logged), c.log);

        // A second derivation starts afresh.
        model.SetScanParameter(&c.caller);
        EXPECT_EQ(Differences(model.NewScanParameter, expected), "") << "again";
        EXPECT_EQ(model.dwPaddingLines, c.padding) << "again";
        EXPECT_EQ(model.dwCutRight, c.cutRight) << "again";
    }
}

struct TransferCase {
    const char* name;
    std::vector<Device_Features> features;
    uint32_t base;
    tagScanParameter device;
    uint8_t voskeStyle;
    uint32_t size;
};

// yres serves as the resolution of both axes and gives the lines of one inch. PixelNum is
// overwritten afterwards, so it need not agree with Width.
tagScanParameter Device(uint8_t mode, uint8_t bits, uint8_t method, uint16_t ext = 0, uint8_t batch = 0,
                        uint16_t pixels = 100, uint16_t yres = 100)
{
    tagScanParameter p = CallerRecord(mode, bits, yres, yres, 2480, 3508, method);
    p.PixelNum = pixels;
    p.ExtScanParam = ext;
    p.EnableBatchScan = batch;
    return p;
}

TEST_F(ModelTest, TransferSize)
{
    // The share is base x bits / 24: 2730 bytes for 1 bit, 21845 for 8 bits and twice the base for
    // 48. The JPEG modes take the whole base, even at 8 bits.
    const uint32_t T = 0x10000;
    // A one-inch piece of 100 pixels of 8 bits at 100 dpi: 10,000 bytes.
    const TransferCase cases[] = {
        {"colour JPEG", Features({}), T, Device(7, 24, 1), 0, T},
        {"gray JPEG", Features({}), T, Device(11, 8, 1), 0, T},
        {"line art share", Features({}), T, Device(0, 1, 0), 0, T / 24},
        {"gray share", Features({}), T, Device(2, 8, 0), 0, T / 3},
        {"colour share", Features({}), T, Device(4, 24, 0), 0, T},
        {"48-bit share", Features({}), T, Device(4, 48, 0), 0, 2 * T},
        {"feeder without a one-inch rule", Features({}), T, Device(2, 8, 1), 0, T / 3},
        {"23 in the feeder: one inch", Features({23}), T, Device(2, 8, 4), 0, 10000},
        {"23 on the flatbed: the share", Features({23}), T, Device(2, 8, 0), 0, T / 3},
        {"23 with 32: the share", Features({23, 32}), T, Device(2, 8, 1), 0, T / 3},
        {"one inch capped at the base size", Features({23}), T, Device(2, 8, 5, 0, 0, 2480, 300), 0, T},
        {"24 with the style and batch", Features({24}), T, Device(2, 8, 1, 0, 1), 1, 10000},
        {"24 with the style, no batch", Features({24}), T, Device(2, 8, 1), 1, T / 3},
        {"24 with batch, no style", Features({24}), T, Device(2, 8, 1, 0, 1), 0, T / 3},
        {"continuous batch", Features({}), T, Device(2, 8, 1, 0x2000, 1), 0, 10000},
        {"continuous batch with 12", Features({12}), T, Device(2, 8, 1, 0x2000, 1), 0, T / 3},
        {"continuous without batch", Features({}), T, Device(2, 8, 1, 0x2000, 0), 0, T / 3},
        {"largest base, 48 bits", Features({}), 0xFFFFFFFF, Device(4, 48, 0), 0, 0xFFFFFFFF},
        {"largest base, 48-bit inch", Features({23}), 0xFFFFFFFF, Device(4, 48, 1, 0, 0, 4960, 600), 0,
         4960u * 6 * 600},
    };
    // One inch is PixelNum x bits / 8 x YRes, capped at the base: 2480 x 300 = 744,000 is more
    // than 65536 and gives T. It applies in the feeder with 23 unless 32 is present, with 24 if
    // style and batch are both set, and to a continuous batch without 12.
    for (const TransferCase& c : cases) {
        CScanner model(c.features.data());
        model.dwTransferSize = c.base;
        model.blVoskeEOPStyle = c.voskeStyle;
        // The device record is set directly, so the size is tested without a derivation in
        // between. For the largest base at 48 bits the doubled share no longer fits in 32 bits and
        // must stop at 0xFFFFFFFF instead of wrapping.
        model.NewScanParameter = c.device;
        EXPECT_EQ(model.GetTransferSize(), c.size) << c.name;
    }
}

}  // namespace
