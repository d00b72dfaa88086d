// The thirteen Pellow classes: row, class tree, features and every answer;
// transfer sizes with and without BrisollTransferSize; the colour input
// types of PellowColorTransferType; the derivation's edge cases.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../lld-common/LogFixture.h"
#include "ModelFixture.h"
#include "PellowModels.h"
#include "SpecialGamma.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// Gives each test a configuration without the transfer-size and colour-type keys, so a model shows
// its class's own defaults until the test calls Conf itself. Order matters inside a test: the
// transfer key before the model is made, NVM data before the derivation, the answers after it.
class PellowTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        Conf("DebugLevel 0\n");
    }
};

// A Pellow device: pixel units of 4 (the sensor's 2580 pixels are whole
// units), background lines bounded, a duplex line unit of 3.
Inquiry PellowInquiry() { return Inquiry().pixelUnits(4, 4, 4, 8, 8, 8).backgroundLines().duplexLineUnit(3); }

// Joins the two 16-bit halves of the line count: a high word of 1 and a low word of 464 are 66000
// lines.
uint32_t LineCount(const tagScanParameter& p) { return p.LineNum + (uint32_t(p.HiWordLineNum) << 16); }

// Builds each class by name and compares it with its row, then asks the same model for its
// defaults, step lists and duplex answers. A second pass over the rows sets the transfer key and
// makes new models, because the constructor is what reads that key.
TEST_F(PellowTest, ClassesTreeFeaturesAndAnswers)
{
    struct Case {
        const char* name;
        std::vector<const char*> ancestors;  // the Pellow classes it is, itself included
        // Order is free, since the check looks each number up. A feature missing here but answered
        // by the model fails as well, as 0 to 80 are all asked.
        std::vector<Device_Features> features;
    } cases[] = {
        {"CDruskelKa", {"CDruskelKa"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CFomarinKa", {"CDruskelKa", "CFomarinKa"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CWerbalt", {"CDruskelKa", "CWerbalt"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CBirquel", {"CDruskelKa", "CFomarinKa", "CBirquel"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CRidmoor", {"CRidmoor"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CNevrisk", {"CRidmoor", "CNevrisk"}, {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61}},
        {"CJelvard", {"CRidmoor", "CJelvard"}, {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61}},
        {"CSarvint", {"CSarvint"}, {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40}},
        {"CKormishta", {"CSarvint", "CKormishta"}, {9, 10, 11, 13, 30, 16, 17, 31, 20, 37, 38, 40}},
        {"CLindrave", {"CSarvint", "CLindrave"}, {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61}},
        {"CIstrova", {"CIstrova"}, {9, 10, 11, 13, 30, 16, 17, 31, 20, 37, 38, 40, 61}},
        {"CZRPellow", {"CZRPellow"}, {9, 10, 11, 13, 30, 17, 57, 20, 37, 38, 40, 56, 63, 64}},
        {"CZRTrevlinDremont", {"CZRPellow", "CZRTrevlinDremont"}, {9, 10, 11, 13, 30, 17, 57, 20, 37, 38, 40, 56, 63, 61, 65}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.name, PellowInquiry());
        CScanner* s = m.model.get();
        ASSERT_NE(s, nullptr);
        ASSERT_NE(FindPellowRow(c.name), nullptr);
        EXPECT_STREQ(s->Traits()->szName, c.name);
        ASSERT_NE(dynamic_cast<CPellowScanner*>(s), nullptr);
        // Compares the text of the names. The thirteen casts below must agree with the list both
        // ways, so a class hung under the wrong parent fails as well as one that lost its parent.
        auto is = [&](const char* n) { return std::find_if(c.ancestors.begin(), c.ancestors.end(), [&](const char* a) {
                                                   return std::strcmp(a, n) == 0;
                                               }) != c.ancestors.end(); };
        EXPECT_EQ(dynamic_cast<CDruskelKa*>(s) != nullptr, is("CDruskelKa"));
        EXPECT_EQ(dynamic_cast<CFomarinKa*>(s) != nullptr, is("CFomarinKa"));
        EXPECT_EQ(dynamic_cast<CWerbalt*>(s) != nullptr, is("CWerbalt"));
        EXPECT_EQ(dynamic_cast<CBirquel*>(s) != nullptr, is("CBirquel"));
        EXPECT_EQ(dynamic_cast<CRidmoor*>(s) != nullptr, is("CRidmoor"));
        EXPECT_EQ(dynamic_cast<CNevrisk*>(s) != nullptr, is("CNevrisk"));
        EXPECT_EQ(dynamic_cast<CJelvard*>(s) != nullptr, is("CJelvard"));
        EXPECT_EQ(dynamic_cast<CSarvint*>(s) != nullptr, is("CSarvint"));
        EXPECT_EQ(dynamic_cast<CKormishta*>(s) != nullptr, is("CKormishta"));
        EXPECT_EQ(dynamic_cast<CLindrave*>(s) != nullptr, is("CLindrave"));
        EXPECT_EQ(dynamic_cast<CIstrova*>(s) != nullptr, is("CIstrova"));
        EXPECT_EQ(dynamic_cast<CZRPellow*>(s) != nullptr, is("CZRPellow"));
        EXPECT_EQ(dynamic_cast<CZRTrevlinDremont*>(s) != nullptr, is("CZRTrevlinDremont"));
        for (Device_Features n = 0; n <= 80; ++n)
            EXPECT_EQ(s->GetFeature(n), std::find(c.features.begin(), c.features.end(), n) != c.features.end())
                << "feature " << n;
        EXPECT_EQ(s->dwTransferSize, 0x300000u);
        EXPECT_EQ(s->GetQualityMode(), 0);
        EXPECT_EQ(s->blVoskeEOPStyle, 0);
        EXPECT_FALSE(s->IsVoskeEOPStyle());
        EXPECT_EQ(s->dwDuplexMode, 3u);
        EXPECT_EQ(s->GetDuplexMultiFeedStyle(), 0u);
        EXPECT_EQ(s->GetFlashRAMCCDType(), 3u);
        EXPECT_EQ(s->GetEndorserErrorCancelLevel(), 1u);
        for (uint8_t mode = 0; mode <= 12; ++mode) {
            // The depth stays 24 even where it does not fit the mode, since the expected answer
            // follows the mode alone: 7 to 11 give 5, the rest 3.
            tagScanParameter p = CallerRecord(mode, 24, 300, 300);
            EXPECT_EQ(s->GetDuplexMode(&p), mode >= 7 && mode <= 11 ? 5u : 3u) << "mode " << int(mode);
        }
        s->SetQualityMode(true);
        EXPECT_EQ(s->GetQualityMode(), 1);
        // PadScanCount serves as a marker that the record arrived in the model. The unary plus
        // hands EXPECT_EQ a promoted copy of the field instead of a reference to it.
        NVMDATA nvm = {};
        nvm.PadScanCount = 7;
        s->SetNvmData(&nvm);
        EXPECT_EQ(+s->NvmData.PadScanCount, 7u);
        // Both outputs start with values other than the expected ones, so the check proves that
        // side 4 writes 0 and null rather than leaving them alone.
        unsigned count = 9;
        CImageProcess_InitializeParameter* steps = s->ImageSteps;
        s->GetImageProcessVariable(4, &count, &steps);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(steps, nullptr);
        auto* pellow = dynamic_cast<CPellowScanner*>(s);
        // Front and rear images have lists of their own, while sides 2 and 3 share
        // BackgroundSteps; a change to that list reaches both backgrounds.
        s->GetImageProcessVariable(0, &count, &steps);
        EXPECT_EQ(steps, s->ImageSteps);
        s->GetImageProcessVariable(1, &count, &steps);
        EXPECT_EQ(steps, pellow->RearImageSteps);
        s->GetImageProcessVariable(2, &count, &steps);
        EXPECT_EQ(steps, s->BackgroundSteps);
        s->GetImageProcessVariable(3, &count, &steps);
        EXPECT_EQ(steps, s->BackgroundSteps);
        // Duplex gray on a duplex line unit of 3: boundary 12, interleaved by 3.
        tagScanParameter gray = CallerRecord(2, 8, 300, 300, 2480, 1000, 4);
        // Filter 1 keeps the request gray. With filter 0 CDruskelKa would scan it as colour, and
        // the transfer size checked below would be the full one.
        gray.ColorFilter = 1;
        m.Derive(gray);
        EXPECT_EQ(s->GetLineBoundary(), 12u);
        uint8_t interleaved = 0;
        uint32_t unit = 0;
        s->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, 3u);
        // The transfer rule without the key: all of it for JPEG, a third for gray.
        const bool kormishta = std::strcmp(c.name, "CKormishta") == 0;
        // Still the gray derivation: 0x300000 * 8 / 24 is 0x100000. GetTransferSize answers for
        // the latest derivation, so JPEG has to be derived before it is asked again.
        EXPECT_EQ(s->GetTransferSize(), 0x100000u);
        m.Derive(CallerRecord(7, 24, 300, 300));
        EXPECT_EQ(s->GetTransferSize(), kormishta ? 0x20000u : 0x300000u);
    }
    // With the key, made anew.
    Conf("BrisollTransferSize 600000\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool kormishta = std::strcmp(c.name, "CKormishta") == 0;
        ModelUnderTest m(c.name, PellowInquiry());
        tagScanParameter gray = CallerRecord(2, 8, 300, 300);
        gray.ColorFilter = 1;
        m.Derive(gray);
        // 8 of 24 bits of 600000 is 200000. CKormishta keeps 0x100000 and 0x20000, the same as
        // without the key.
        EXPECT_EQ(m->GetTransferSize(), kormishta ? 0x100000u : 200000u);
        m.Derive(CallerRecord(7, 24, 300, 300));
        EXPECT_EQ(m->GetTransferSize(), kormishta ? 0x20000u : 600000u);
    }
}

// Varies the inquiry's duplex line unit and the request. The boundary grows from 4 to 12 for raw
// duplex requests with a unit of 3 and stays 4 for one-sided and JPEG scans. The interleave unit
// follows the inquiry word in all rows, with 0 counted as 1, and is doubled for mode 6.
TEST_F(PellowTest, LineBoundaryAndDuplexInterleave)
{
    struct Case {
        const char* name;
        uint16_t word;
        tagScanParameter caller;
        uint32_t boundary, demux;
    } cases[] = {
        {"duplex gray, word 3", 3, CallerRecord(2, 8, 300, 300, 2480, 3500, 4), 12, 3},
        {"duplex colour made 4:2:2 keeps the unit", 3,
         With(CallerRecord(4, 24, 300, 300, 2480, 3500, 4), [](tagScanParameter&) {}), 12, 3},
        {"feeder front gray", 3, CallerRecord(2, 8, 300, 300, 2480, 3500, 1), 4, 3},
        {"duplex JPEG", 3, CallerRecord(7, 24, 300, 300, 2480, 3500, 4), 4, 3},
        {"duplex gray, word 0", 0, CallerRecord(2, 8, 300, 300, 2480, 3500, 4), 4, 1},
        {"YCC 4:2:0 request, word 3: interleave doubled", 3, CallerRecord(6, 12, 300, 300, 2480, 3500, 4), 12, 6},
        {"YCC 4:2:0 request, feeder front, word 0", 0, CallerRecord(6, 12, 300, 300, 2480, 3500, 1), 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m("CDruskelKa", PellowInquiry().duplexLineUnit(c.word));
        m.Derive(c.caller);
        EXPECT_EQ(m->GetLineBoundary(), c.boundary);
        // The device sends whole boundaries: 3500 lines are no multiple of 12 and become 3504.
        EXPECT_EQ(m->dwDeviceLines % c.boundary, 0u);
        uint8_t interleaved = 0;
        uint32_t unit = 0;
        m->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, c.demux);
    }
    // Pellow YCC 4:2:2 (type 4): the line boundary is even, the interleave
    // unit is not doubled.
    Conf("PellowColorTransferType 4\n");
    ModelUnderTest m("CDruskelKa", PellowInquiry().duplexLineUnit(3));
    EXPECT_EQ(m.Derive(CallerRecord(4, 24, 300, 300, 2480, 3500, 4)).ScanMode, 12);
    EXPECT_EQ(m->GetLineBoundary(), 12u);
    uint32_t unit = 0;
    // The flag's pointer may be null when only the unit is wanted.
    m->GetDeMuxDuplexInformation(nullptr, &unit);
    EXPECT_EQ(unit, 3u);
    // One side needs no duplex unit, so the same request on the feeder front falls back to 4.
    m.Derive(CallerRecord(4, 24, 300, 300, 2480, 3500, 1));
    EXPECT_EQ(m->GetLineBoundary(), 4u);
}

// Sizes start from 0x300000 or the configured key, as the size for 24 bits a pixel, and gray 8
// gets a third. CKormishta keeps fixed sizes, 0x20000 for JPEG and 0x100000 for gray, whatever the
// key says.
TEST_F(PellowTest, TransferSizes)
{
    struct Case {
        const char* name;
        const char* model;
        const char* conf;  // BrisollTransferSize line or none
        tagScanParameter caller;
        uint32_t size;
    } cases[] = {
        {"JPEG", "CDruskelKa", "", CallerRecord(7, 24, 300, 300), 0x300000},
        {"colour 24", "CDruskelKa", "", CallerRecord(4, 24, 300, 300), 0x300000},
        {"gray 8 (ColorFilter 1)", "CDruskelKa", "",
         With(CallerRecord(2, 8, 300, 300), [](tagScanParameter& p) { p.ColorFilter = 1; }), 0x100000},
        {"one inch on a continuous batch", "CDruskelKa", "",
         With(CallerRecord(2, 8, 300, 300, 300), [](tagScanParameter& p) {
             // Both settings are needed: the batch flag together with bit 0x2000 gives one inch of
             // lines, 300 gray bytes by 300 lines, 90000 bytes. The next row drops the batch flag
             // and gets 0x100000 again.
             p.ColorFilter = 1;
             p.ExtScanParam = 0x2000;
             p.EnableBatchScan = 1;
         }),
         300 * 300},
        {"continuous without batch", "CDruskelKa", "",
         With(CallerRecord(2, 8, 300, 300, 300), [](tagScanParameter& p) {
             p.ColorFilter = 1;
             p.ExtScanParam = 0x2000;
         }),
         0x100000},
        {"key: JPEG", "CDruskelKa", "BrisollTransferSize 1000000\n", CallerRecord(7, 24, 300, 300), 1000000},
        {"key: gray", "CIstrova", "BrisollTransferSize 1000000\n",
         With(CallerRecord(2, 8, 300, 300), [](tagScanParameter& p) { p.ColorFilter = 1; }), 333333},
        {"key: the derived descendant reads it too", "CBirquel", "BrisollTransferSize 1000000\n",
         CallerRecord(7, 24, 300, 300), 1000000},
        {"key 0: no override", "CRidmoor", "BrisollTransferSize 0\n", CallerRecord(7, 24, 300, 300), 0x300000},
        {"key -1 keeps the default", "CZRPellow", "BrisollTransferSize -1\n", CallerRecord(7, 24, 300, 300),
         0x300000},
        {"key above 32 bits keeps the default", "CSarvint", "BrisollTransferSize 4294967296\n",
         CallerRecord(7, 24, 300, 300), 0x300000},
        {"key 0xFFFFFFFF", "CSarvint", "BrisollTransferSize 4294967295\n", CallerRecord(7, 24, 300, 300),
         0xFFFFFFFF},
        {"the share in 64 bits", "CSarvint", "BrisollTransferSize 200000000\n",
         With(CallerRecord(2, 8, 300, 300), [](tagScanParameter& p) { p.ColorFilter = 1; }), 66666666},
        {"the share of 48 bits stays within 32", "CSarvint", "BrisollTransferSize 4294967295\n",
         With(CallerRecord(4, 48, 300, 300, 300), [](tagScanParameter&) {}), 0xFFFFFFFF},
        {"CKormishta: JPEG", "CKormishta", "", CallerRecord(7, 24, 300, 300), 0x20000},
        {"CKormishta: JPEG, key ignored", "CKormishta", "BrisollTransferSize 1000000\n",
         CallerRecord(9, 24, 300, 300), 0x20000},
        {"CKormishta: gray, key ignored", "CKormishta", "BrisollTransferSize 1000000\n",
         With(CallerRecord(2, 8, 300, 300), [](tagScanParameter& p) { p.ColorFilter = 1; }), 0x100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the model is made, because the constructor reads the key. A value of -1, or
        // one that needs more than 32 bits, must leave the default in place.
        Conf(std::string("DebugLevel 0\n") + c.conf);
        ModelUnderTest m(c.model, PellowInquiry());
        m.Derive(c.caller);
        EXPECT_EQ(m->GetTransferSize(), c.size);
    }
}

// A colour request and what the derivation makes of it: the input type in use, the device mode and
// the pixels a line. The conf text may be empty, which leaves the key unset.
struct TypeCase {
    const char* name;
    const char* model;
    const char* conf;
    uint16_t res;
    int type;
    uint8_t mode;
    uint16_t pixels;
    // Whether the derivation asks the device for one line more than the window holds.
    bool extraLine;
};

// The key holds a type per resolution, the low byte for 300 dpi and the high byte for 600: 1283 is
// 0x0503, so type 3 at 300 and 5 at 600. A 0, or a value such as 6 or -1, falls back to the
// class's default. Types 2, 3 and 5 read the whole sensor, 2580 pixels at 300 dpi and 5160 at 600;
// types 1 and 4 read the window alone.
TEST_F(PellowTest, ColorInputTypes)
{
    const TypeCase cases[] = {
        {"no key at 300: type 3, the whole sensor", "CDruskelKa", "", 300, 3, 4, 2580, true},
        {"no key at 600: type 1", "CDruskelKa", "", 600, 1, 4, 2480, true},
        {"1283 at 300: type 3", "CDruskelKa", "PellowColorTransferType 1283\n", 300, 3, 4, 2580, true},
        {"1283 at 600: type 5", "CDruskelKa", "PellowColorTransferType 1283\n", 600, 5, 12, 5160, true},
        {"6 at 300 counts as 0: type 3", "CDruskelKa", "PellowColorTransferType 6\n", 300, 3, 4, 2580, true},
        {"6 at 600: type 1", "CDruskelKa", "PellowColorTransferType 6\n", 600, 1, 4, 2480, true},
        {"0x0404 at 300: type 4", "CIstrova", "PellowColorTransferType 1028\n", 300, 4, 12, 1240, true},
        {"0x0404 at 600: type 4", "CIstrova", "PellowColorTransferType 1028\n", 600, 4, 12, 2480, true},
        {"0x0202 at 600: type 2", "CWerbalt", "PellowColorTransferType 514\n", 600, 2, 4, 5160, true},
        {"0x0101 at 300: type 1", "CZRPellow", "PellowColorTransferType 257\n", 300, 1, 4, 1240, true},
        {"a negative key counts as 0", "CBirquel", "PellowColorTransferType -1\n", 300, 3, 4, 2580, true},
        {"CRidmoor, no key: type 1, no extra line", "CRidmoor", "", 300, 1, 4, 1240, false},
        {"CRidmoor, no key at 600", "CJelvard", "", 600, 1, 4, 2480, false},
        {"CRidmoor, type 5", "CNevrisk", "PellowColorTransferType 5\n", 300, 5, 12, 2580, false},
        {"CSarvint reads nothing", "CSarvint", "PellowColorTransferType 1283\n", 300, 0, 4, 1240, false},
        {"CKormishta reads nothing", "CKormishta", "PellowColorTransferType 1285\n", 600, 0, 4, 2480, false},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Conf(std::string("DebugLevel 0\n") + c.conf);
        ModelUnderTest m(c.model, PellowInquiry());
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        // A colour window of 1240 units at the left edge, 1000 units long.
        const tagScanParameter& d = m.Derive(CallerRecord(4, 24, c.res, c.res, 1240, 1000));
        EXPECT_EQ(pellow.ColorInputDataType_Current, c.type);
        EXPECT_EQ(d.ScanMode, c.mode);
        // Types 4 and 5 arrive as mode 12, 4:2:2 at 16 bits a pixel; the others stay raw colour at
        // 24.
        EXPECT_EQ(d.BitPerPixel, c.mode == 12 ? 16 : 24);
        EXPECT_EQ(+d.PixelNum, c.pixels);
        const uint32_t lines = c.res * 1000 / 300 + (c.extraLine ? 1 : 0);
        EXPECT_EQ(m->dwDeviceLines, (lines + 3) / 4 * 4);
        EXPECT_EQ(m->dwPaddingLines, (lines + 3) / 4 * 4 - lines);
    }
}

TEST_F(PellowTest, ConstructionReadsTheTransferKeyOnce)
{
    // The key is read when the object is made, not at each derivation.
    Conf("BrisollTransferSize 65536\n");
    ModelUnderTest m("CFomarinKa", PellowInquiry());
    // Had the derivation read the configuration again, the transfer size below would be 131072.
    Conf("BrisollTransferSize 131072\n");
    m.Derive(CallerRecord(7, 24, 300, 300));
    EXPECT_EQ(dynamic_cast<CPellowScanner&>(*m.model).dwBrisollTransferSize, 65536u);
    EXPECT_EQ(m->GetTransferSize(), 65536u);
}

// A request and the device record it must lead to. scaleBack does not just mean a change of
// resolution: a colour window wider than the sensor can set it too, as when 3000 pixels at 300 dpi
// are read as 2580.
struct DerivationCase {
    const char* name;
    const char* model;
    tagScanParameter caller;
    uint8_t mode, bits;
    uint16_t xres, yres, pixels;
    uint8_t scaleBack;
};

// Runs with no key set, so the input types are the defaults. 2480 is the default window at 300 dpi
// and 4960 the same at 600. 2580 and 5160 are the sensor's width, reached by a whole-sensor read
// or as a cap, as when 5400 pixels at 600 dpi become 5160. The two axes are fitted separately:
// CWerbalt reads 150 dpi colour at 300 by 200.
TEST_F(PellowTest, ResolutionFitting)
{
    const DerivationCase cases[] = {
        {"colour 300, 3000 pixels: capped", "CDruskelKa", CallerRecord(4, 24, 300, 300, 3000), 4, 24, 300, 300, 2580,
         1},
        {"colour 300, 2000 pixels: kept", "CDruskelKa", CallerRecord(4, 24, 300, 300, 2000), 4, 24, 300, 300, 2580,
         0},
        {"colour 600, 5400 pixels: capped", "CDruskelKa", CallerRecord(4, 24, 600, 600, 2700), 4, 24, 600, 600, 5160,
         1},
        {"gray 250, ColorFilter 0: colour at 300", "CDruskelKa", CallerRecord(2, 8, 250, 250, 2480), 4, 24, 300, 300,
         2580, 1},
        {"line art, ColorFilter 2: gray 8", "CDruskelKa",
         With(CallerRecord(0, 1, 300, 300), [](tagScanParameter& p) { p.ColorFilter = 2; }), 2, 8, 300, 300, 2480, 0},
        {"halftone at 400, ColorFilter 3: gray 8 at 600", "CDruskelKa",
         With(CallerRecord(1, 1, 400, 400), [](tagScanParameter& p) { p.ColorFilter = 3; }), 2, 8, 600, 600, 4960, 1},
        {"CDruskelKa colour 150: 300 x 300", "CDruskelKa", CallerRecord(4, 24, 150, 150), 4, 24, 300, 300, 2580, 1},
        {"CWerbalt colour 150: 300 x 200", "CWerbalt", CallerRecord(4, 24, 150, 150), 4, 24, 300, 200, 2580, 1},
        {"CWerbalt gray 250: 300 x 300", "CWerbalt",
         With(CallerRecord(2, 8, 250, 250), [](tagScanParameter& p) { p.ColorFilter = 1; }), 2, 8, 300, 300, 2480, 1},
        {"CFomarinKa feeder colour 150: 300 x 200", "CFomarinKa", CallerRecord(4, 24, 150, 150), 4, 24, 300, 200,
         2580, 1},
        {"CFomarinKa flatbed colour 150: 300 x 300", "CFomarinKa", CallerRecord(4, 24, 150, 150, 2480, 3508, 0), 4,
         24, 300, 300, 2580, 1},
        {"CBirquel feeder colour 150: 300 x 300", "CBirquel", CallerRecord(4, 24, 150, 150), 4, 24, 300, 300, 2580,
         1},
        {"CZRPellow colour 500 x 400: 600 x 400", "CZRPellow", CallerRecord(4, 24, 500, 400), 4, 24, 600, 400, 4960,
         1},
        {"CZRPellow colour 500 x 500: 600 x 600", "CZRTrevlinDremont", CallerRecord(4, 24, 500, 500), 4, 24, 600,
         600, 4960, 1},
        {"CRidmoor colour 100 x 100: 300 x 150", "CRidmoor", CallerRecord(4, 24, 100, 100), 4, 24, 300, 150, 2480,
         1},
        {"CRidmoor colour 100 x 180: 300 x 200", "CNevrisk", CallerRecord(4, 24, 100, 180), 4, 24, 300, 200, 2480,
         1},
        {"CRidmoor line art, ColorFilter 0: gray 8", "CRidmoor", CallerRecord(0, 1, 300, 300), 2, 8, 300, 300, 2480,
         0},
        {"CRidmoor gray 150 feeder: 300 x 200", "CJelvard", CallerRecord(2, 8, 150, 150), 2, 8, 300, 200, 2480, 1},
        {"CRidmoor gray 150 flatbed: 300 x 300", "CJelvard", CallerRecord(2, 8, 150, 150, 2480, 3508, 0), 2, 8, 300,
         300, 2480, 1},
        {"CSarvint colour 600: rescanned", "CSarvint", CallerRecord(4, 24, 600, 600), 4, 24, 600, 600, 4960, 1},
        {"CSarvint colour 300, 3000 pixels: no cap", "CSarvint", CallerRecord(4, 24, 300, 300, 3000), 4, 24, 300,
         300, 3000, 0},
        {"CSarvint line art 300: gray 8 unscaled", "CSarvint", CallerRecord(0, 1, 300, 300), 2, 8, 300, 300, 2480, 0},
        {"CSarvint gray 16 at 200: gray 8 at 300", "CLindrave", CallerRecord(2, 16, 200, 200), 2, 8, 300, 300, 2480,
         1},
        {"CSarvint JPEG at 200 keeps its resolution", "CKormishta", CallerRecord(7, 24, 200, 200), 7, 24, 200, 200,
         1653, 0},
    };
    for (const DerivationCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.model, PellowInquiry());
        const tagScanParameter& d = m.Derive(c.caller);
        EXPECT_EQ(d.ScanMode, c.mode);
        EXPECT_EQ(d.BitPerPixel, c.bits);
        EXPECT_EQ(+d.XRes, c.xres);
        EXPECT_EQ(+d.YRes, c.yres);
        EXPECT_EQ(+d.PixelNum, c.pixels);
        EXPECT_EQ(m->blScaleBack, c.scaleBack);
    }
}

// The expected widths follow the window, not the caller's pixel count: 1001 units at 300 dpi are
// 1001 pixels, 1000 when rounded down to 8 and still 1001 with a unit of 1.
TEST_F(PellowTest, WidthRederivation)
{
    // Gray 250 with ColorFilter 0 becomes colour at 300; the width is
    // re-aligned to the caller's gray unit (8 here) before the type-1 read.
    Conf("PellowColorTransferType 1\n");
    ModelUnderTest m("CDruskelKa", PellowInquiry().pixelUnits(4, 8, 8, 8, 8, 8));
    auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
    tagScanParameter d = m.Derive(CallerRecord(2, 8, 250, 250, 1001));
    EXPECT_EQ(+d.PixelNum, 1000);
    EXPECT_EQ(m->blScaleBack, 1);
    // At the caller's resolution the surplus of the unit goes to the right cut.
    tagScanParameter p = CallerRecord(2, 8, 300, 300, 1001);
    p.PixelNum = 1000;
    d = m.Derive(p);
    EXPECT_EQ(+d.PixelNum, 1000);
    EXPECT_EQ(m->blScaleBack, 0);
    EXPECT_EQ(pellow.iCutRightFront, 0);
    // The device still reads 1000 pixels, 4 more than the caller wants. They are cut on the right
    // instead of scaled away, because caller and device have the same resolution.
    p.PixelNum = 996;
    d = m.Derive(p);
    EXPECT_EQ(pellow.iCutRightFront, 4);
    EXPECT_EQ(m->blScaleBack, 0);
    // A unit of 0 counts as 1.
    ModelUnderTest zero("CDruskelKa", PellowInquiry().pixelUnits(4, 0, 0, 8, 8, 8));
    d = zero.Derive(CallerRecord(2, 8, 250, 250, 1001));
    EXPECT_EQ(+d.PixelNum, 1001);
}

// Reads the whole sensor for a narrower window and checks what is cut or padded on each side. The
// cuts start as Left and what remains of 2580: 100 and 1480 for Left 100, Width 1000. The NVM side
// edge then moves pixels from one cut to the other, so their sum stays: 116 and 1464 are still
// 1580. The shift is limited so that neither cut falls below 0.
TEST_F(PellowTest, FullWidthReadAndSideEdges)
{
    struct Case {
        const char* name;
        const char* model;
        const char* conf;
        tagScanParameter caller;
        // In 1/600 inch. Front edge 7 plus the margin of 33 is 40, or 20 pixels at 300 dpi, which
        // turns 100 and 480 into 120 and 460. At 600 dpi the units are pixels: 17 plus 33 moves
        // 200 and 960 to 250 and 910. CFomarinKa's flatbed takes its own edge: 15 plus 25 gives
        // the same 20.
        int16_t frontEdge, rearEdge, flatbedEdge;
        // Padding takes the place of a negative right cut: a window of 2585 pixels on a sensor of
        // 2580 is padded by 5.
        int32_t cutLeft, cutRight, padLeft, padRight;
        int32_t rearCutLeft, rearCutRight, rearPadRight;
    } cases[] = {
        // Left 100, Width 1000: cuts 100 and 1480, then the margin's 33/600 inch.
        {"type 2, Left 100, Width 1000", "CDruskelKa", "PellowColorTransferType 2\n",
         With(CallerRecord(4, 24, 300, 300, 1000), [](tagScanParameter& p) { p.Left = 100; }), 0, 0, 0, 116, 1464, 0,
         0, 116, 1464, 0},
        {"type 2 on CRidmoor: no margin", "CRidmoor", "PellowColorTransferType 2\n",
         With(CallerRecord(4, 24, 300, 300, 1000), [](tagScanParameter& p) { p.Left = 100; }), 0, 0, 0, 100, 1480, 0,
         0, 100, 1480, 0},
        // Cuts 10 and 20 shifted by 30 (edge 27 + 33 at 300 dpi): limited to 10.
        {"cuts 10 and 20 with a shift of 30", "CDruskelKa", "PellowColorTransferType 2\n",
         With(CallerRecord(4, 24, 300, 300, 2550), [](tagScanParameter& p) { p.Left = 10; }), 27, -33, 0, 20, 10, 0,
         0, 10, 20, 0},
        // Gray read as colour keeps its width: 5 pixels past the sensor, no
        // shift (edge -33).
        {"right cut -5, left 0, shift 0", "CDruskelKa", "PellowColorTransferType 2\n",
         CallerRecord(2, 8, 300, 300, 2585), -33, -33, 0, 0, 0, 0, 5, 0, 0, 5},
        {"a window past the sensor, shifted", "CDruskelKa", "", CallerRecord(2, 8, 300, 300, 2700), 7, -33, 0, 0, 0, 0,
         120, 0, 0, 120},
        // A shift of 0 counts as negative: the picture moves left instead.
        {"right cut -5, left 5, shift 0", "CDruskelKa", "PellowColorTransferType 2\n",
         With(CallerRecord(4, 24, 300, 300, 2580), [](tagScanParameter& p) { p.Left = 5; }), -33, -33, 0, 0, 0, 0, 0,
         0, 0, 0},
        {"a shift to the left past the cut", "CIstrova", "", 
         With(CallerRecord(4, 24, 300, 300, 2000), [](tagScanParameter& p) { p.Left = 30; }), -133, -133, 0, 0, 580, 0,
         0, 0, 580, 0},
        {"600 dpi type 5: edges at 600 dpi", "CZRPellow", "PellowColorTransferType 1280\n",
         With(CallerRecord(4, 24, 600, 600, 2000), [](tagScanParameter& p) { p.Left = 100; }), 17, 67, 0, 250, 910, 0,
         0, 300, 860, 0},
        {"CFomarinKa feeder: the front edge", "CFomarinKa", "",
         With(CallerRecord(4, 24, 300, 300, 2000), [](tagScanParameter& p) { p.Left = 100; }), 7, -33, 15, 120, 460, 0,
         0, 100, 480, 0},
        {"CFomarinKa flatbed: the flatbed edge and its 25", "CFomarinKa", "",
         With(CallerRecord(4, 24, 300, 300, 2000, 3508, 0), [](tagScanParameter& p) { p.Left = 100; }), 7, -33, 15,
         120, 460, 0, 0, 100, 480, 0},
        {"CFomarinKa flatbed: edge -145 limited to the left cut", "CFomarinKa", "",
         With(CallerRecord(4, 24, 300, 300, 2000, 3508, 0), [](tagScanParameter& p) { p.Left = 50; }), -33, -33,
         -145, 0, 580, 0, 0, 50, 530, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conf(std::string("DebugLevel 0\n") + c.conf);
        ModelUnderTest m(c.model, PellowInquiry().pixelUnits(1, 1, 1, 8, 8, 8));
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        NVMDATA nvm = {};
        nvm.SideEdgeADFFrontPage = c.frontEdge;
        nvm.SideEdgeADFRearPage = c.rearEdge;
        nvm.SideEdgeFletbed = c.flatbedEdge;
        m->SetNvmData(&nvm);
        const tagScanParameter& d = m.Derive(c.caller);
        // The device is asked for the full width from the left edge, whatever window the caller
        // gave; the window lives on in the cuts and pads.
        EXPECT_EQ(+d.Left, 0);
        EXPECT_EQ(+d.Width, 2580);
        EXPECT_EQ(+d.PixelNum, d.XRes == 300 ? 2580 : 5160);
        EXPECT_EQ(pellow.iCutLeftFront, c.cutLeft);
        EXPECT_EQ(pellow.iCutRightFront, c.cutRight);
        EXPECT_EQ(pellow.iPadLeftFront, c.padLeft);
        EXPECT_EQ(pellow.iPadRightFront, c.padRight);
        EXPECT_EQ(pellow.iCutLeftRear, c.rearCutLeft);
        EXPECT_EQ(pellow.iCutRightRear, c.rearCutRight);
        EXPECT_EQ(pellow.iPadRightRear, c.rearPadRight);
        EXPECT_EQ(pellow.iPadLeftRear, 0);
    }
}

// Padding is counted in bytes of the data as the padding stage gets it. A gray request read as raw
// colour (type 2) still has 3 bytes a pixel there, 7740 a line and 15 for 5 missing pixels; read
// as 4:2:2 (type 5) it has 1 byte a pixel, 2580 and 5. Line art is padded as gray 8.
TEST_F(PellowTest, PaddingBytesFollowTheData)
{
    // A window 5 pixels past the sensor: 15 bytes of colour, 5 of gray;
    // colour read at 300 for 250 dpi keeps its width.
    NVMDATA nvm = {};
    // -33 cancels the margin of 33, so there is no shift and the padding comes from the window's
    // width alone.
    nvm.SideEdgeADFFrontPage = nvm.SideEdgeADFRearPage = -33;
    struct Case {
        const char* conf;
        tagScanParameter caller;
        uint32_t source, right;
    } cases[] = {
        {"PellowColorTransferType 2\n", CallerRecord(4, 24, 250, 250, 2585), 2580 * 3, 15},
        {"PellowColorTransferType 2\n", CallerRecord(2, 8, 300, 300, 2585), 2580 * 3, 15},
        {"PellowColorTransferType 5\n", CallerRecord(2, 8, 300, 300, 2585), 2580, 5},
        {"PellowColorTransferType 5\n", CallerRecord(0, 1, 300, 300, 2585), 2580, 5},
        {"PellowColorTransferType 5\n", CallerRecord(4, 24, 250, 250, 2585), 2580 * 3, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf);
        Conf(c.conf);
        ModelUnderTest m("CDruskelKa", PellowInquiry().pixelUnits(1, 1, 1, 1, 1, 1));
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        m->SetNvmData(&nvm);
        m.Derive(c.caller);
        for (const PellowSideBlocks* blocks : {&pellow.FrontBlocks, &pellow.RearBlocks}) {
            EXPECT_EQ(blocks->Padding.dwSourceBytesPerLine, c.source);
            EXPECT_EQ(blocks->Padding.dwLeftPaddingBytes, 0u);
            EXPECT_EQ(blocks->Padding.dwRightPaddingBytes, c.right);
        }
    }
}

// On a duplex scan the derivation turns the difference of the two leading edges, in 1/600 inch,
// into a top cut: 10 - 70 is -60, or -0.1 inch. The sign tells which edge is larger; the extra
// lines are its size, 30 at 300 dpi and 60 at 600. An edge past its limit, 600 for a side edge and
// 1800 for a leading edge, makes the model drop its whole NVM record.
TEST_F(PellowTest, NvmEdgesAndTopCut)
{
    struct Case {
        const char* name;
        const char* model;
        tagScanParameter caller;
        int16_t frontLeading, rearLeading, rearSide, flatbedLeading;
        bool zeroed;
        double cutTop;
        // The cut in lines at the scan's resolution, and the same cut in 1/300 inch as added to
        // the device length: at 600 dpi 60 lines are 30 units.
        uint32_t cutTopLines, addedUnits;
    } cases[] = {
        {"duplex, leading edges 60 apart: 30 units", "CDruskelKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), 10, 70,
         0, 0, false, -0.1, 30, 30},
        {"at 600 dpi: 60 lines", "CRidmoor", CallerRecord(2, 8, 600, 600, 2480, 1000, 4), 10, 70, 0, 0, false, -0.1,
         60, 30},
        {"rear ahead: a positive cut", "CIstrova", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), 70, 10, 0, 0, false,
         0.1, 30, 30},
        {"simplex: none", "CDruskelKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 1), 10, 70, 0, 0, false, 0, 0, 0},
        {"rear side edge 601 zeroes the NVM", "CDruskelKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), 10, 70, 601,
         0, true, 0, 0, 0},
        {"leading edge -1801 zeroes the NVM", "CZRPellow", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), -1801, 70, 0,
         0, true, 0, 0, 0},
        {"edges at the limits stay", "CDruskelKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), -1800, 1800, -600, 0,
         false, -6.0, 1800, 1800},
        {"CFomarinKa: the flatbed leading edge checked too", "CFomarinKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 4),
         10, 70, 0, 1801, true, 0, 0, 0},
        {"another class ignores the flatbed edge", "CDruskelKa", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), 10, 70,
         0, 1801, false, -0.1, 30, 30},
        {"CSarvint JPEG duplex: no top cut", "CSarvint", CallerRecord(7, 24, 300, 300, 2480, 1000, 4), 10, 70, 0, 0,
         false, 0, 0, 0},
        {"CSarvint gray duplex: the top cut", "CLindrave", CallerRecord(2, 8, 300, 300, 2480, 1000, 4), 10, 70, 0, 0,
         false, -0.1, 30, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelUnderTest m(c.model, PellowInquiry());
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        NVMDATA nvm = {};
        // A value apart from the edges, to show whether the rest of the record survives: 9 stays,
        // 0 means the record was cleared.
        nvm.PadScanCount = 9;
        nvm.LeadingEgdeADFFrontPage = c.frontLeading;
        nvm.LeadingEdgeADFRearPage = c.rearLeading;
        nvm.SideEdgeADFRearPage = c.rearSide;
        nvm.LeadingEdgeFletbed = c.flatbedLeading;
        m->SetNvmData(&nvm);
        tagScanParameter caller = c.caller;
        caller.ColorFilter = 1;  // gray stays gray
        m.Derive(caller);
        EXPECT_EQ(+m->NvmData.PadScanCount, c.zeroed ? 0u : 9u);
        EXPECT_DOUBLE_EQ(pellow.fCutTop, c.cutTop);
        EXPECT_EQ(m->dwCutTop, c.cutTopLines);
        EXPECT_EQ(m->dwDeviceLength, 1000 + c.addedUnits);
        // At 600 dpi 1000 units are 2000 lines, 2060 with the cut. Padding is taken off the
        // device's count first, as it only fills the last line boundary.
        const uint32_t lines = c.caller.YRes * 1000 / 300 + c.cutTopLines;
        EXPECT_EQ(m->dwDeviceLines - m->dwPaddingLines, lines);
    }
}

// Follows the line and length fields of the device record for a counted page and for one of open
// length, then the background lines. One model serves all steps, so the NVM data set on the way
// stays in force to the end.
TEST_F(PellowTest, LinesAndOpenLength)
{
    // 1001 lines on a line boundary of 4: 1004, 3 of them padding.
    ModelUnderTest m("CDruskelKa", PellowInquiry());
    tagScanParameter p = CallerRecord(2, 8, 300, 300, 2480, 1001);
    p.ColorFilter = 1;
    tagScanParameter d = m.Derive(p);
    EXPECT_EQ(m->dwDeviceLines, 1004u);
    EXPECT_EQ(m->dwPaddingLines, 3u);
    EXPECT_EQ(LineCount(d), 1004u);
    EXPECT_EQ(+d.Length, 1001);
    // An open length stays open, with a top cut and the extra line too.
    NVMDATA nvm = {};
    nvm.LeadingEdgeADFRearPage = 60;
    m->SetNvmData(&nvm);
    p = CallerRecord(4, 24, 300, 300, 2480, 1001, 4);
    OpenLength(p);
    d = m.Derive(p);
    // Adding the cut, the extra line or padding to the open-length words would turn them into an
    // ordinary, wrong count, so they must come through untouched; dwCutTop still holds the 30
    // lines.
    EXPECT_EQ(m->dwDeviceLines, kOpenLength);
    EXPECT_EQ(m->dwPaddingLines, 0u);
    EXPECT_EQ(m->dwCutTop, 30u);
    EXPECT_EQ(+d.LineNum, 0xFFFF);
    EXPECT_EQ(+d.HiWordLineNum, 0xFFFF);
    EXPECT_EQ(+d.Length, 0xFFFF);
    EXPECT_EQ(+d.HiWordLength, 0xFFFF);
    // Background lines: 0 becomes 1, or 2 in 4:2:2; 150 becomes 100.
    Conf("PellowColorTransferType 4\n");
    p = CallerRecord(2, 8, 300, 300);
    p.ColorFilter = 1;
    EXPECT_EQ(m.Derive(p).byBackgroundLines, 1);
    EXPECT_EQ(m.Derive(CallerRecord(4, 24, 300, 300)).byBackgroundLines, 2);
    p = CallerRecord(4, 24, 300, 300);
    p.byBackgroundLines = 150;
    EXPECT_EQ(m.Derive(p).byBackgroundLines, 100);
    // In 4:2:2 lines travel in pairs, so an odd 3 goes up to 4.
    p.byBackgroundLines = 3;
    EXPECT_EQ(m.Derive(p).byBackgroundLines, 4);
}

// Makes a model by hand with its own feature list, because none of the thirteen rows has feature
// 15. With it a request for the rear alone (method 5) is scanned as duplex, and bit 0x0800 of
// ExtScanParam is set.
TEST_F(PellowTest, RearOnlyScansAsDuplexWithFeature15)
{
    const std::vector<Device_Features> list = Features({9, 15, 20, 30});
    // ModelUnderTest is not used, so the test does its steps itself: inquiry data first, then the
    // model, then pScanner. list is declared ahead of m and so outlives the model that was given
    // its pointer.
    LoadInquiry(PellowInquiry());
    CDruskelKa m(list.data());
    pScanner = &m;
    tagScanParameter p = CallerRecord(2, 8, 300, 300, 2480, 1000, 5);
    p.ColorFilter = 1;
    m.SetScanParameter(&p);
    EXPECT_EQ(m.NewScanParameter.ScanMethod, 4);
    EXPECT_EQ(m.NewScanParameter.ExtScanParam & 0x0800, 0x0800);
    // m is a local object; pScanner must not point at it after the test.
    pScanner = nullptr;
}

}  // namespace

namespace {

// Hands a class a table and compares the result with what MakeSpecialGamma makes of the same table
// and the row's numbers. Rows that are not shaped expect the table back byte for byte, which pins
// the modes and filters a class leaves alone.
TEST(PellowGamma, FourClassesShapeOneChannelTables)
{
    struct Case {
        const char* model;
        uint8_t mode, filter;
        bool shaped;
        double gamma;
        int offset, white;
    } cases[] = {
        {"CJelvard", 0, 1, false, 0, 0, 0},      {"CJelvard", 2, 2, true, 1.1, 35, 60},
        {"CJelvard", 1, 3, true, 1.0, 10, 100},  {"CIstrova", 2, 2, true, 1.1, 17, 73},
        {"CIstrova", 0, 2, true, 1.1, 15, 83},   {"CLindrave", 2, 1, true, 1.0, 20, 207},
        {"CLindrave", 1, 1, false, 0, 0, 0},     {"CKormishta", 2, 3, true, 1.0, 15, 75},
        {"CKormishta", 4, 1, false, 0, 0, 0},    {"CKormishta", 2, 0, false, 0, 0, 0},
        {"CDruskelKa", 2, 2, false, 0, 0, 0},    {"CRidmoor", 0, 1, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " mode " + std::to_string(c.mode) + " filter " + std::to_string(c.filter));
        ModelUnderTest m(c.model);
        uint8_t table[256], handed[256], expected[256];
        // A table from 40 to 167 instead of a ramp, so that a curve applied to the handed values
        // differs from one that ignores them.
        for (int i = 0; i < 256; ++i)
            table[i] = handed[i] = expected[i] = static_cast<uint8_t>(i / 2 + 40);
        if (c.shaped)
            MakeSpecialGamma(handed, expected, c.gamma, c.offset, 0, c.white, 0);
        tagScanParameter p = CallerRecord(c.mode, c.mode == 2 ? 8 : 1, 300, 300);
        p.ColorFilter = c.filter;
        m->AdjustSendingGammaTable(table, 1, &p);
        EXPECT_EQ(std::memcmp(table, expected, sizeof table), 0);
    }
    // CKormishta's bi-level curve rebuilds a ramp as it was.
    ModelUnderTest k("CKormishta");
    // For line art, filters 1 to 3 must hand the identity ramp back unchanged, although the same
    // class does shape a gray table with filter 3.
    for (uint8_t filter = 1; filter <= 3; ++filter) {
        uint8_t table[256], ramp[256];
        for (int i = 0; i < 256; ++i)
            table[i] = ramp[i] = static_cast<uint8_t>(i);
        tagScanParameter p = CallerRecord(0, 1, 300, 300);
        p.ColorFilter = filter;
        k->AdjustSendingGammaTable(table, 0, &p);
        EXPECT_EQ(std::memcmp(table, ramp, sizeof table), 0) << int(filter);
    }
}

}  // namespace
