// The contact-image-sensor models: sensor flags from the inquiry data and
// Debug.conf, the NVM range check, sensor widths, the derivation, the sensor
// blocks of each side and paper path, and whole caller lines from requests
// the sensor stage must take.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../lld-common/LogFixture.h"
#include "../lld1-models/ModelHarness.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// Fixture that keeps the tune arrays from leaking between tests. They are globals that move the
// sensor window, so a value left by one test would change dwLeft in the next. They are zeroed
// after the base SetUp and again before the base TearDown.
class Sensor : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        std::memset(wTuneScanLength, 0, sizeof wTuneScanLength);
        std::memset(wTuneScanDirection, 0, sizeof wTuneScanDirection);
    }
    void TearDown() override
    {
        std::memset(wTuneScanLength, 0, sizeof wTuneScanLength);
        std::memset(wTuneScanDirection, 0, sizeof wTuneScanDirection);
        std::system("rm -rf /tmp/DrvLog");
        LogTest::TearDown();
    }
};

// The cast gives null for a model that is not a CCisScanner, and the callers dereference it
// unchecked, so use it with the contact-image-sensor classes only. The pointer belongs to m and is
// valid as long as m keeps its model.
CCisScanner* Cis(ModelUnderTest& m) { return dynamic_cast<CCisScanner*>(m.model.get()); }

// The sensor flags of a design, in bit order of inquiry byte 102.
std::vector<int> Flags(const CCisScanner& s, bool umbrisk)
{
    // The designs keep their flags in different members: five with separate flatbed and feeder
    // reversal, or three with one reversal for all paths. Passing the wrong bool gives a vector of
    // another length, which fails the comparison.
    if (umbrisk)
        return {s.blCisReverseFlatbed, s.blCisReorderSection, s.blCisCutSection, s.blCisReverseUADFUpward,
                s.blCisReverseUADFDownward};
    return {s.blCisReverse, s.blCisReorderSection, s.blCisCutSection};
}

struct FlagCase {
    const char* cls;
    // Bit 7 says whether the low bits count. With 0x81 they do, and bit 0 sets the first flag
    // only; with 0x1F they do not, and the defaults stand.
    uint8_t byte102;
    // Key lines laid over the flags from byte 102; empty means that no configuration is written
    // for the row.
    std::string conf;
    std::vector<int> flags;
};

// Flags are settled in two steps: byte 102 or the defaults first, then the keys. In the last row
// 0x9F sets all five, then "abc" and 0 clear the second and third, leaving {1, 0, 0, 1, 1}. A
// non-zero number such as 7 is stored as 1.
const FlagCase kFlagCases[] = {
    {"CUmbrisk", 0x00, "", {1, 1, 1, 0, 0}},
    {"CUmbrisk", 0x1F, "", {1, 1, 1, 0, 0}},  // bit 7 clear: the low bits are not read
    {"CUmbrisk", 0x80, "", {0, 0, 0, 0, 0}},
    {"CUmbrisk", 0x81, "", {1, 0, 0, 0, 0}},
    {"CUmbrisk", 0x82, "", {0, 1, 0, 0, 0}},
    {"CUmbrisk", 0x84, "", {0, 0, 1, 0, 0}},
    {"CUmbrisk", 0x88, "", {0, 0, 0, 1, 0}},
    {"CValdrin", 0x90, "", {0, 0, 0, 0, 1}},
    {"CHoldrem", 0x00, "", {1, 1, 1}},
    {"CHoldrem", 0x80, "", {0, 0, 0}},
    {"CHoldrem", 0x81, "", {1, 0, 0}},
    {"CRothmel", 0x82, "", {0, 1, 0}},
    {"CHoldrem", 0x84, "", {0, 0, 1}},
    // Keys over the bits; the last line of a key wins; text is 0.
    {"CHoldrem", 0x81, "HoldremCISReverse 0\n", {0, 0, 0}},
    {"CHoldrem", 0x80, "HoldremCISReorderSection 7\nHoldremCISCutSection 1\n", {0, 1, 1}},
    {"CHoldrem", 0x00, "HoldremCISReverse 0\nHoldremCISReverse 1\nHoldremCISCutSection 0\n", {1, 1, 0}},
    {"CHoldrem", 0x00, "HoldremCISReverse abc\n", {0, 1, 1}},
    // Each design reads its own keys only.
    {"CHoldrem", 0x00, "UmbriskCISReverseFlatbed 0\nUmbriskCISReorderSection 0\n", {1, 1, 1}},
    {"CTervisk", 0x00,
        "UmbriskCISReverseFlatbed 0\nUmbriskCISReverseUADFUpward 1\nUmbriskCISReverseUADFDownward 5\n"
        "HoldremCISCutSection 0\n",
        {0, 1, 1, 1, 1}},
    {"CUmbrisk", 0x9F, "UmbriskCISReorderSection abc\nUmbriskCISCutSection 0\n", {1, 0, 0, 1, 1}},
};

TEST_F(Sensor, FlagsFromInquiryAndKeys)
{
    for (const FlagCase& c : kFlagCases) {
        SCOPED_TRACE(testing::Message() << c.cls << " byte 102 " << int(c.byte102) << " conf " << c.conf);
        // Clears what the row before left behind, since rows with an empty conf must see no keys
        // at all.
        std::system("rm -rf /tmp/DrvLog");
        if (!c.conf.empty())
            Conf(c.conf);
        Inquiry inquiry;
        inquiry.cisFlags(c.byte102);
        ModelUnderTest m(c.cls, inquiry);
        // The flags are compared after a derivation; the request itself is the same for all rows
        // because it should not influence them.
        m.Derive(CallerRecord(2, 8, 300, 300));
        const std::string name = c.cls;
        EXPECT_EQ(Flags(*Cis(m), name != "CHoldrem" && name != "CRothmel"), c.flags);
    }
}

// The range check clears the model's copy of the record; the flatbed edges
// are not bounded.
TEST_F(Sensor, NvmRangeCheck)
{
    const struct {
        // A pointer to member lets one loop put the value under test into a different field for
        // each row.
        int16_t NVMDATA::*field;
        int16_t value;
        bool kept;
    } cases[] = {
        {&NVMDATA::LeadingEgdeADFFrontPage, 1800, true},   {&NVMDATA::LeadingEgdeADFFrontPage, -1800, true},
        {&NVMDATA::LeadingEgdeADFFrontPage, 1801, false},  {&NVMDATA::LeadingEgdeADFFrontPage, -1801, false},
        {&NVMDATA::LeadingEdgeADFRearPage, 1800, true},    {&NVMDATA::LeadingEdgeADFRearPage, -1801, false},
        {&NVMDATA::SideEdgeADFFrontPage, 600, true},       {&NVMDATA::SideEdgeADFFrontPage, -600, true},
        {&NVMDATA::SideEdgeADFFrontPage, 601, false},      {&NVMDATA::SideEdgeADFFrontPage, -601, false},
        {&NVMDATA::SideEdgeADFRearPage, -600, true},       {&NVMDATA::SideEdgeADFRearPage, 601, false},
        {&NVMDATA::SideEdgeFletbed, 2000, true},           {&NVMDATA::LeadingEdgeFletbed, -3000, true},
    };
    for (const char* cls : {"CUmbrisk", "CHoldrem"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << cls << " value " << c.value);
            ModelUnderTest m(cls);
            NVMDATA nvm = {};
            // Both side edges get valid non-zero values first. When another field is out of range,
            // these must turn to 0 too, which shows that the whole record is cleared and not just
            // the bad field.
            nvm.SideEdgeADFFrontPage = 100;
            nvm.SideEdgeADFRearPage = -200;
            // Written after the two fixed edges, so a row that tests one of them replaces its
            // value.
            nvm.*c.field = c.value;
            m->SetNvmData(&nvm);
            m.Derive(CallerRecord(2, 8, 300, 300, 2480, 3508, 4));
            CCisScanner& s = *Cis(m);
            const NVMDATA zero = {};
            EXPECT_EQ(std::memcmp(&m->NvmData, c.kept ? &nvm : &zero, sizeof nvm), 0);
            EXPECT_EQ(s.lFrontSideEdge, c.kept ? nvm.SideEdgeADFFrontPage : 0);
            // Edges are in 1/600 inch and the offset is in 300 dpi pixels, hence the half: 100
            // gives 50, and a rear edge of -200 gives -100.
            EXPECT_EQ(s.lFrontOffsetPixels, c.kept ? nvm.SideEdgeADFFrontPage / 2 : 0);
            if (std::string(cls) == "CUmbrisk") {
                EXPECT_EQ(s.lRearOffsetPixels, c.kept ? nvm.SideEdgeADFRearPage / 2 : 0);
            }
        }
    }
}

// Widths in whole sections of 4 pixels; 0 takes the default.
TEST_F(Sensor, SensorWidths)
{
    // The width is rounded down to a multiple of 4 before the test for 0. So 4097 becomes 4096 and
    // 10002 becomes 10000, while 3 and 2 round to 0 and take the defaults 4096 and 8064.
    const struct {
        uint16_t at300, at600;
        uint16_t pixels300, pixels600;
    } cases[] = {{0, 0, 4096, 8064}, {4097, 8067, 4096, 8064}, {5000, 10002, 5000, 10000}, {3, 2, 4096, 8064}};
    for (const auto& c : cases) {
        Inquiry inquiry;
        inquiry.cisPixels(c.at300, c.at600);
        for (const char* cls : {"CValdrin", "CRothmel"}) {
            SCOPED_TRACE(testing::Message() << cls << " " << c.at300 << "/" << c.at600);
            ModelUnderTest m(cls, inquiry);
            // One model derives both resolutions in turn, so the second derivation must overwrite
            // what the first one left.
            for (uint16_t res : {300, 600}) {
                const tagScanParameter& p = m.Derive(CallerRecord(4, 24, res, res));
                const uint16_t pixels = res == 300 ? c.pixels300 : c.pixels600;
                EXPECT_EQ(uint32_t(p.PixelNum), uint32_t(pixels));
                // At 600 dpi Width is half of PixelNum, so 8064 pixels give 4032. At 300 dpi the
                // two are equal.
                EXPECT_EQ(uint32_t(p.Width), res == 300 ? pixels : pixels / 2u);
                EXPECT_EQ(uint32_t(p.Left), 0u);
                // The sensor is read as four equal sections: 4096 pixels make 1024 for each, 8064
                // make 2016.
                EXPECT_EQ(Cis(m)->CisPackParameter.dwPixelsPerSection, pixels / 4u);
            }
        }
    }
}

// A caller's request with the device record and the side 0 stage list it must lead to. The stage
// numbers are listed in running order, so a swapped pair fails as well as a missing stage.
struct DeriveCase {
    const char* name;
    tagScanParameter caller;
    uint16_t xres, yres;
    uint8_t mode, bits;
    uint16_t left, pixels, width;
    uint8_t scale;
    std::vector<uint32_t> image;
};

// Takes the record by value, so the argument is left as it was. Left counts in 1/300 inch at any
// resolution: the sensor block tests expect 100 to become pixel 200 at 600 dpi, before edges are
// added.
tagScanParameter At(tagScanParameter p, uint16_t left)
{
    p.Left = left;
    return p;
}

// The sensor scans at 300 or 600 dpi: 150 and 200 go up to 300, 400 goes up to 600, and the scale
// flag is then 1. With the sensor stage, Left becomes 0 and PixelNum the full sensor width,
// because the stage cuts the caller's window itself.
const DeriveCase kDerivations[] = {
    {"Gray200", CallerRecord(2, 8, 200, 200), 300, 300, 2, 8, 0, 4096, 4096, 1, {32, 19}},
    {"Colour600", At(CallerRecord(4, 24, 600, 600, 2000), 300), 600, 600, 4, 24, 0, 8064, 4032, 0, {32}},
    // YRes is never compared.
    {"Gray300x200", CallerRecord(2, 8, 300, 200), 300, 200, 2, 8, 0, 4096, 4096, 0, {32}},
    {"Colour400", CallerRecord(4, 24, 400, 400), 600, 600, 4, 24, 0, 8064, 4032, 1, {32, 19}},
    // Line art and halftone from gray 8; resampling by the nearest pixel.
    {"LineArt300", CallerRecord(0, 1, 300, 300), 300, 300, 2, 8, 0, 4096, 4096, 1, {32, 20, 13}},
    {"Halftone150", CallerRecord(1, 1, 150, 150), 300, 300, 2, 8, 0, 4096, 4096, 1, {32, 20, 15}},
    // Deep data at 8 and 24 bits through the sensor stage.
    {"Gray16", CallerRecord(2, 16, 300, 300), 300, 300, 2, 8, 0, 4096, 4096, 0, {32, 12}},
    {"Colour48", CallerRecord(4, 48, 600, 600), 600, 600, 4, 24, 0, 8064, 4032, 0, {32, 4}},
    // A YCC request scans colour 24 through the sensor stage.
    {"YCC420", CallerRecord(6, 12, 300, 300), 300, 300, 4, 24, 0, 4096, 4096, 0, {32, 17}},
    // Device JPEG keeps the window and gets no sensor stage.
    {"Jpeg200", At(CallerRecord(8, 24, 200, 200), 30), 300, 300, 8, 24, 30, 2480, 2480, 1, {19}},
};

class SensorDerivation : public Sensor, public ::testing::WithParamInterface<DeriveCase> { };

TEST_P(SensorDerivation, RecordAndList)
{
    const DeriveCase& c = GetParam();
    // One class of each flag design; both must give the same record and list.
    for (const char* cls : {"CUmbrisk", "CHoldrem"}) {
        SCOPED_TRACE(cls);
        ModelUnderTest m(cls);
        const tagScanParameter& p = m.Derive(c.caller);
        EXPECT_EQ(uint32_t(p.XRes), c.xres);
        EXPECT_EQ(uint32_t(p.YRes), c.yres);
        EXPECT_EQ(p.ScanMode, c.mode);
        EXPECT_EQ(p.BitPerPixel, c.bits);
        EXPECT_EQ(uint32_t(p.Left), c.left);
        EXPECT_EQ(uint32_t(p.PixelNum), c.pixels);
        EXPECT_EQ(uint32_t(p.Width), c.width);
        EXPECT_EQ(m->blScaleBack, c.scale);
        EXPECT_EQ(Stages(*m.model, 0), c.image);
    }
}

INSTANTIATE_TEST_SUITE_P(Sensor, SensorDerivation, ::testing::ValuesIn(kDerivations),
    [](const ::testing::TestParamInfo<DeriveCase>& info) { return info.param.name; });

// The flatbed edge at 300 dpi, truncated toward zero.
TEST_F(Sensor, FlatbedEdgeOffset)
{
    // The edge is halved and the fraction dropped: 1201 gives 600, and -121 gives -60, where an
    // arithmetic right shift would give -61.
    for (const auto& [edge, pixels] : {std::pair<int16_t, int32_t> {120, 60}, {-121, -60}, {1201, 600}}) {
        ModelUnderTest m("CHoldrem");
        NVMDATA nvm = {};
        nvm.SideEdgeFletbed = edge;
        m->SetNvmData(&nvm);
        m.Derive(CallerRecord(2, 8, 300, 300, 2480, 3508, 0));
        EXPECT_EQ(Cis(m)->lFrontOffsetPixels, pixels) << edge;
    }
}

// One sensor block: flags, start, cuts and order.
struct BlockCase {
    const char* name;
    const char* cls;
    // As the rows use it: 0 is the flatbed, 1 the feeder's front, 4 duplex and 5 the rear alone.
    uint8_t method;
    uint16_t res;
    uint8_t byte102;  // the other flags 1
    // The start is Left at the scan resolution plus the edge of the path. At 300 dpi the flatbed
    // gives 100 + 30 / 2 = 115 and the feeder 100 + 40 / 2 = 120. At 600 dpi the edges count in
    // full, so a separate rear block starts at 200 - 90 = 110.
    uint32_t front, rear;  // dwLeft of each side; the rear of a fresh object
    uint8_t frontReverse, rearReverse;
};

// Left 100/300 inch; side edges front 40, rear -90, flatbed 30 (1/600 inch).
const BlockCase kBlocks[] = {
    {"UmbriskFlatbed", "CUmbrisk", 0, 300, 0x86, 115, 115, 0, 0},
    {"UmbriskFeeder", "CUmbrisk", 1, 300, 0x8E, 120, 120, 1, 1},
    {"UmbriskDuplexFlatbedFlag", "CUmbrisk", 4, 600, 0x87, 240, 240, 1, 1},
    {"UmbriskRear", "CUmbrisk", 5, 300, 0x96, 120, 120, 0, 0},
    {"ValdrinFlatbed", "CValdrin", 0, 300, 0x87, 115, 100, 1, 0},
    {"ValdrinFeeder", "CValdrin", 1, 300, 0x9E, 120, 55, 1, 0},
    {"ValdrinDuplex", "CValdrin", 4, 600, 0x9E, 240, 110, 1, 1},
    {"ValdrinDuplexUpwardOnly", "CTervisk", 4, 300, 0x8E, 120, 55, 1, 0},
    {"ValdrinRear", "CValdrin", 5, 300, 0x96, 120, 55, 1, 0},
    {"HoldremFlatbed", "CHoldrem", 0, 300, 0x87, 115, 115, 1, 1},
    {"HoldremDuplex", "CRothmel", 4, 600, 0x86, 240, 240, 0, 0},
    {"HoldremRear", "CHoldrem", 5, 300, 0x87, 120, 120, 1, 1},
};

class SensorBlock : public Sensor, public ::testing::WithParamInterface<BlockCase> { };

TEST_P(SensorBlock, SidesAndPaths)
{
    const BlockCase& c = GetParam();
    // Each row runs twice. In the first pass byte 102 is 0, so default flags, cuts and order must
    // be used although the inquiry carries others. In the second pass bit 7 is set and the
    // inquiry's values must arrive.
    for (bool fromInquiry : {false, true}) {
        SCOPED_TRACE(fromInquiry ? "cuts from the inquiry" : "default cuts");
        Inquiry inquiry;
        // 0x1B is 00 01 10 11 in binary, two bits for each section, which is read back below as
        // the order {0, 1, 2, 3}.
        inquiry.cisFlags(fromInquiry ? c.byte102 : 0x00).cisPixels(2000, 4000).cisSectionOrder(0x1B);
        inquiry.cisCuts300({1, 2, 3, 4, 5, 6, 7, 8}).cisCuts600({11, 12, 13, 14, 15, 16, 17, 18});
        ModelUnderTest m(c.cls, inquiry);
        NVMDATA nvm = {};
        nvm.SideEdgeADFFrontPage = 40;
        nvm.SideEdgeADFRearPage = -90;
        nvm.SideEdgeFletbed = 30;
        m->SetNvmData(&nvm);
        m.Derive(At(CallerRecord(4, 24, c.res, c.res, 1200, 600, c.method), 100));
        CCisScanner& s = *Cis(m);
        const std::string name = c.cls;
        const bool rearList = name == "CValdrin" || name == "CTervisk";
        // The rear list stands whatever the method; one list serves both sides else.
        const unsigned sides = rearList || m->NewScanParameter.ScanMethod == 4 ? 2 : 1;
        for (unsigned side = 0; side < sides; ++side) {
            SCOPED_TRACE(side);
            unsigned count = 0;
            CImageProcess_InitializeParameter* steps = nullptr;
            m->GetImageProcessVariable(side, &count, &steps);
            // The count and the stage are ASSERTs because the cast below is valid only for a first
            // step that exists and is of this stage.
            ASSERT_EQ(count, 1u);
            ASSERT_EQ(steps[0].dwStage, uint32_t(kStageHoldremRGBCisPack));
            const auto& b = *static_cast<const CImageProcess_Parameter_HoldremRGBCisPack*>(steps[0].pParameter);
            // The step must point at the model's own block, not at a copy. The rear side has a
            // separate block only in the designs with a rear list.
            EXPECT_EQ(&b, side && rearList ? &s.RearCisPackParameter : &s.CisPackParameter);
            // With the flags of the inquiry, the bit under test only; else the defaults.
            const uint8_t reverse = side ? c.rearReverse : c.frontReverse;
            // Reversal by default: designs with a rear list reverse only the front of the flatbed,
            // CHoldrem and CRothmel reverse on every path, and CUmbrisk on all but method 1. The
            // conditional binds more loosely than ||, so the whole chain is its last branch.
            const bool defaultReverse = rearList ? (c.method == 0 && !side) : name[1] == 'H' || name[1] == 'R' ||
                                                                                     c.method != 1;
            EXPECT_EQ(b.blReverse, fromInquiry ? reverse : defaultReverse);
            EXPECT_EQ(b.dwLeft, side ? c.rear : c.front);
            // The window is 1200 wide in 1/300 inch, which is 4 inches, so 1200 pixels at 300 dpi
            // and 2400 at 600.
            EXPECT_EQ(b.dwPixels, 4u * c.res);
            EXPECT_EQ(b.dwBytesPerPixel, 3u);
            EXPECT_EQ(b.dwPixelsPerSection, c.res == 300 ? 500u : 1000u);
            // The block's two fields have the opposite sense of the flags: a set bit 1 or 2 in
            // byte 102 means reorder or cut, and gives 0 here.
            EXPECT_EQ(b.blNotReorderSection, fromInquiry && !(c.byte102 & 2));
            EXPECT_EQ(b.blNotCutUnUsedPixels, fromInquiry && !(c.byte102 & 4));
            const std::vector<uint8_t> cuts(&b.bCutSection0Left, &b.bCutSection0Left + 8);
            const std::vector<uint8_t> order(b.bSectionOrder, b.bSectionOrder + 4);
            if (fromInquiry) {
                EXPECT_EQ(cuts, c.res == 300 ? std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8})
                                             : std::vector<uint8_t>({11, 12, 13, 14, 15, 16, 17, 18}));
                EXPECT_EQ(order, std::vector<uint8_t>({0, 1, 2, 3}));
            } else {
                // The default cuts at 600 dpi are twice those at 300, 24 to 48 and 42 to 84, so
                // they remove the same physical width.
                EXPECT_EQ(cuts, c.res == 300 ? std::vector<uint8_t>({0, 24, 0, 24, 0, 42, 0, 24})
                                             : std::vector<uint8_t>({0, 48, 0, 48, 0, 84, 0, 48}));
                EXPECT_EQ(order, std::vector<uint8_t>({3, 0, 1, 2}));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sensor, SensorBlock, ::testing::ValuesIn(kBlocks),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return info.param.name; });

// Portion 2's tune length against inquiry word 89: T = -30 x 300 / 600 = -15
// moves the window 15 pixels to the right at 300 dpi, 30 at 600; CHoldrem
// takes no tune shift.
TEST_F(Sensor, TuneShift)
{
    // The shift is subtracted from the start: T = -15 gives 100 + 15 = 115, and direction 1 turns
    // the sign and gives 85. With word 89 at 0 there is nothing to divide by, and the window must
    // stay at 100.
    const struct {
        const char* cls;
        uint16_t direction, word89, res;
        uint32_t left;
    } cases[] = {{"CUmbrisk", 0, 600, 300, 115}, {"CValdrin", 0, 600, 600, 230}, {"CUmbrisk", 1, 600, 300, 85},
                 {"CUmbrisk", 0, 0, 300, 100},   {"CHoldrem", 0, 600, 300, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cls << " direction " << c.direction << " word 89 " << c.word89);
        wTuneScanLength[2] = 30;
        wTuneScanDirection[2] = c.direction;
        // A large length in another portion, which must have no influence: only portion 2 moves
        // the window.
        wTuneScanLength[3] = 500;
        Inquiry inquiry;
        inquiry.baseResolution(c.word89);
        ModelUnderTest m(c.cls, inquiry);
        m.Derive(At(CallerRecord(2, 8, c.res, c.res, 1200, 600, 1), 100));
        EXPECT_EQ(Cis(m)->CisPackParameter.dwLeft, c.left);
        if (c.cls[1] == 'U' || c.cls[1] == 'V') {
            // The signed length is kept unscaled. The row with word 89 at 0 therefore still
            // expects -30 here, although its window does not move.
            EXPECT_EQ(Cis(m)->lTuneShift2, c.direction ? 30 : -30);
        }
    }
}

// Requests the sensor stage must take, and a caller window narrower than its
// width: whole caller lines of the caller's count.
TEST_F(Sensor, WholeCallerLines)
{
    GridOptions options;
    options.inquiry.cisPixels(512, 1024);
    struct Request {
        uint8_t mode, bits;
        uint16_t res;
    } requests[] = {{6, 12, 300}, {6, 12, 600}, {2, 16, 300}, {2, 16, 200}, {4, 48, 600}};
    for (const char* cls : {"CUmbrisk", "CValdrin", "CHoldrem"}) {
        for (const Request& r : requests) {
            for (uint8_t method : {0, 4}) {
                SCOPED_TRACE(testing::Message() << cls << " mode " << int(r.mode) << "/" << int(r.bits) << " at "
                                                << r.res << ", method " << int(method));
                ModelUnderTest m(cls, options.inquiry);
                const GridCell cell = {r.mode, r.bits, 0, r.res, method, 1, false};
                EXPECT_TRUE(CellKeepsInvariant(*m.model, cell, options));
                // The derived record must cover the whole sensor at the resolution actually
                // scanned. The 200 dpi request is scanned at 300, so it expects 512 as well.
                EXPECT_EQ(uint32_t(m->NewScanParameter.PixelNum), m->NewScanParameter.XRes == 300 ? 512u : 1024u);
                EXPECT_EQ(Stages(*m.model, 0).front(), uint32_t(kStageHoldremRGBCisPack));
            }
        }
    }
    // Line art whose PixelNum is below the window's width at 300 dpi: the
    // window's margin is not cut again after the sensor stage.
    ModelUnderTest m("CHoldrem", options.inquiry);
    tagScanParameter caller = CallerRecord(0, 1, 300, 300, 300, 60);
    // The window is 300 pixels wide but the caller takes 256 of them, so a finished line is 256 /
    // 8 = 32 bytes.
    caller.PixelNum = 256;
    m.Derive(caller);
    EXPECT_EQ(m->blScaleBack, 0);
    // Exactly two stages: a further cutting or resampling stage would take the margin off a second
    // time.
    EXPECT_EQ(Stages(*m.model, 0), std::vector<uint32_t>({kStageHoldremRGBCisPack, kStageGray8ToLineart}));
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m->GetImageProcessVariable(0, &count, &steps);
    // Feeds lines of 512 gray bytes, one for each sensor pixel, and expects 60 lines of 32 bytes
    // to come out.
    EXPECT_TRUE(ListKeepsLines(count, steps, {512, 1}, m->dwDeviceLines, m->GetTransferSize(), {32, 1}, 60, false, 7));
}

}  // namespace
