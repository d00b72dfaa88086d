// The scan-parameter check: one table of changes to a passing record, its
// device's inquiry record and features.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ColourPage.h"
#include "LogCapture.h"
#include "ScanParameterCheck.h"
#include "ScannerManager.h"
#include "ScannerModels.h"
#include "inquiry_record.h"

namespace {

using scansim::InquiryRecord;

SCANPARAMETER_UNION Base() { return ColourFeederPage(); }

// A device that offers everything the base asks for and more: every
// capability, path and plane, 50 to 600 dpi (1,200 on the flatbed), pixel
// units 8 (colour 16), different X and Y, every eject direction, YCC and JPEG.
InquiryRecord Device()
{
    InquiryRecord r;
    r.offersEverything().pixelUnits(8, 8, 16, 8, 8, 8);
    return r;
}

struct Case {
    const char* what;
    void (*parameters)(SCANPARAMETER_UNION&);
    void (*inquiry)(InquiryRecord&);
    std::initializer_list<unsigned> features;
    const char* reason;  // null: passes
};

#define P [](SCANPARAMETER_UNION & p)
#define I [](InquiryRecord & r)
#define MODE(m, b)            \
    P {                       \
        p.ScanMode = m;       \
        p.BitsPerPixel = b;   \
        p.BytesPerLine = 2480; \
    }

void NoCap(InquiryRecord& r, uint32_t bits)
{
    uint32_t c = r.at(51) << 16 | r.at(52) << 8 | r.at(53);
    r.capabilities(c & ~bits);
}

const Case kCases[] = {
    {"base", nullptr, nullptr, {}, nullptr},
    // Scan modes with and without their capability.
    {"lineart", MODE(0, 1), nullptr, {}, nullptr},
    {"lineart unsupported", MODE(0, 1), I { NoCap(r, 1); }, {}, "Not support Lineart (threshold control)"},
    {"halftone", MODE(1, 1), nullptr, {}, nullptr},
    {"halftone unsupported", MODE(1, 1), I { NoCap(r, 2); }, {}, "Not support Halftone"},
    {"gray one bit of three", MODE(2, 8), I { r.capabilities(1 << 4); }, {}, nullptr},
    {"gray unsupported", MODE(2, 8), I { NoCap(r, 0x38); }, {}, "Not support Gray"},
    {"dynamic lineart", MODE(3, 1), nullptr, {}, nullptr},
    {"dynamic lineart unsupported", MODE(3, 1), I { NoCap(r, 0x800); }, {}, "Not support Lineart (Dynamic threshold)"},
    {"colour one bit of three", nullptr, I { r.capabilities(1 << 9); }, {}, nullptr},
    {"colour unsupported", nullptr, I { NoCap(r, 0x380); }, {}, "Not support color"},
    {"error diffusion", MODE(5, 1), nullptr, {}, nullptr},
    {"error diffusion unsupported", MODE(5, 1), I { NoCap(r, 4); }, {}, "Not support Error Diffusion"},
    {"IR", MODE(6, 8), I { r.word(56, 0x1000); }, {}, nullptr},
    {"IR unsupported", MODE(6, 8), I { r.word(56, 0x2000); }, {}, "Not support IR"},
    {"UV", MODE(7, 8), I { r.word(56, 0x2000); }, {}, nullptr},
    {"UV unsupported", MODE(7, 8), I { r.word(56, 0x1000); }, {}, "Not support UV"},
    {"JBIG lineart", MODE(0x7000000, 1), nullptr, {}, nullptr},
    {"JBIG lineart unsupported", MODE(0x7000000, 1), I { NoCap(r, 1 << 13); }, {}, "Not support JBIG Lineart"},
    {"JBIG dynamic lineart unsupported", MODE(0x7000003, 1), I { NoCap(r, 1 << 13); }, {}, "Not support JBIG Lineart"},
    {"JBIG halftone", MODE(0x7000001, 1), nullptr, {}, nullptr},
    {"JBIG halftone unsupported", MODE(0x7000001, 1), I { NoCap(r, 1 << 14); }, {}, "Not support JBIG Halftone"},
    {"JBIG error diffusion", MODE(0x7000005, 1), nullptr, {}, nullptr},
    {"JBIG error diffusion unsupported", MODE(0x7000005, 1), I { NoCap(r, 1 << 15); }, {},
     "Not support JBIG ErrorDiffusion"},
    {"gray with IR", MODE(0x8000002, 8), I { r.word(56, 0x1000); }, {}, nullptr},
    {"gray with IR, no IR", MODE(0x8000002, 8), I { r.word(56, 0x2000); }, {}, "Not support with IR"},
    {"gray with IR, no gray", MODE(0x8000002, 8), I { NoCap(r, 0x38); }, {}, "Not support Gray"},
    {"colour with IR, no colour", P { p.ScanMode = 0x8000004; }, I { NoCap(r, 0x380); }, {}, "Not support color"},
    {"gray with UV, no UV", MODE(0x9000002, 8), I { r.word(56, 0x1000); }, {}, "Not support with UV"},
    {"colour with UV", P { p.ScanMode = 0x9000004; }, I { r.word(56, 0x2000); }, {}, nullptr},
    {"colour with UV, no colour", P { p.ScanMode = 0x9000004; }, I { NoCap(r, 0x380); }, {}, "Not support color"},
    {"IR with UV", MODE(0x9000006, 8), nullptr, {}, nullptr},
    {"IR with UV, IR only", MODE(0x9000006, 8), I { r.word(56, 0x1000); }, {}, "Not support with IR+UV"},
    {"UV with IR, UV only", MODE(0x8000007, 8), I { r.word(56, 0x2000); }, {}, "Not support with IR+UV"},
    {"gray with IR and UV, IR only", MODE(0xA000002, 8), I { r.word(56, 0x1000); }, {}, "Not support with IR+UV"},
    {"colour with IR and UV, no colour", P { p.ScanMode = 0xA000004; }, I { NoCap(r, 0x380); }, {},
     "Not support color"},
    {"unknown kind", P { p.ScanMode = 8; }, nullptr, {}, "Unknown scan mode"},
    {"unknown format", P { p.ScanMode = 0xB000004; }, nullptr, {}, "Unknown scan mode"},
    {"colour JBIG is unknown", P { p.ScanMode = 0x7000004; }, nullptr, {}, "Unknown scan mode"},
    // YCC rules in order.
    {"YCC 4:2:2", P { p.ScanMode = kScanColorYCC422; }, nullptr, {}, nullptr},
    {"YCC not possible", P { p.ScanMode = kScanColorYCC422; p.Compression = 1; },
     I { NoCap(r, 1 << 10); r.set(93, 0x48); }, {}, "Not support YCC"},
    {"YCC by feature 7", P { p.ScanMode = kScanColorYCC422; }, I { NoCap(r, 1 << 10); r.set(93, 0x48); }, {7}, nullptr},
    {"YCC by feature 3", P { p.ScanMode = kScanColorYCC422; }, I { NoCap(r, 1 << 10); r.set(93, 0x48); }, {3}, nullptr},
    {"YCC by the capability", P { p.ScanMode = kScanColorYCC422; }, I { r.set(93, 0x48); }, {}, nullptr},
    {"YCC 4:2:2 without its bit", P { p.ScanMode = kScanColorYCC422; }, I { r.set(93, 0x88); }, {},
     "Not support YCC422"},
    {"YCC 4:2:0", P { p.ScanMode = kScanColorYCC420; }, nullptr, {}, nullptr},
    {"YCC 4:2:0 without its bit", P { p.ScanMode = kScanColorYCC420; }, I { r.set(93, 0x48); }, {},
     "Not support YCC420"},
    {"YCC with compression", P { p.ScanMode = kScanColorYCC422; p.Compression = 1; }, nullptr, {},
     "Not support YCC compression argument"},
    // Device JPEG rules in order.
    {"colour JPEG", P { p.ScanMode = kScanColorJPEG1; p.Compression = 4; }, nullptr, {}, nullptr},
    {"JPEG refused by the model", P { p.ScanMode = kScanColorJPEG1; p.Compression = 0x85; }, nullptr, {65},
     "Not supported JPEG"},
    {"JPEG not allowed", P { p.ScanMode = kScanColorJPEG2; p.BitsPerPixel = 16; }, I { r.set(93, 0xC0); }, {},
     "Not support set 0 JPEG"},
    {"colour JPEG at 24 bits without the bit", P { p.ScanMode = kScanColorJPEG1; }, I { NoCap(r, 1 << 12); }, {},
     nullptr},
    {"colour JPEG at 16 bits without the bit", P { p.ScanMode = kScanColorJPEG1; p.BitsPerPixel = 16; },
     I { NoCap(r, 1 << 12); }, {}, "Not supported JPEG(Color mode)"},
    {"colour JPEG at 16 bits with the bit", P { p.ScanMode = kScanColorJPEG3; p.BitsPerPixel = 16; }, nullptr, {},
     nullptr},
    {"gray JPEG at 8 bits without the bit", MODE(kScanGrayJPEG, 8), I { NoCap(r, 1 << 16); }, {}, nullptr},
    {"gray JPEG at 16 bits without the bit", MODE(kScanGrayJPEG, 16), I { NoCap(r, 1 << 16); }, {},
     "Not supported JPEG(Gray mode)"},
    {"JPEG quality 0x85", P { p.ScanMode = kScanColorJPEG3; p.Compression = 0x85; }, nullptr, {},
     "Not support Jpeg compression argument"},
    {"JPEG quality 0x81", P { p.ScanMode = kScanColorJPEG3; p.Compression = 0x81; }, nullptr, {}, nullptr},
    {"JPEG quality 0x84", P { p.ScanMode = kScanColorJPEG3; p.Compression = 0x84; }, nullptr, {}, nullptr},
    {"JPEG quality 5", P { p.ScanMode = kScanColorJPEG3; p.Compression = 5; }, nullptr, {},
     "Not support Jpeg compression argument"},
    {"JPEG quality 0x80", P { p.ScanMode = kScanColorJPEG3; p.Compression = 0x80; }, nullptr, {},
     "Not support Jpeg compression argument"},
    // Paper paths: each method with only its own path bits, and with every other bit.
    {"flatbed", P { p.ScanMethod = 0; }, I { r.word(54, 0x80); }, {}, nullptr},
    {"flatbed missing", P { p.ScanMethod = 0; }, I { r.word(54, 0xFF & ~0xA0); }, {},
     "Device does not support this scan method"},
    {"feeder front", nullptr, I { r.word(54, 0x10); }, {}, nullptr},
    {"feeder front missing", nullptr, I { r.word(54, 0xFF & ~0x70); }, {}, "Device does not support this scan method"},
    {"path 2", P { p.ScanMethod = 2; }, I { r.word(54, 0x08); }, {}, nullptr},
    {"path 3 missing", P { p.ScanMethod = 3; }, I { r.word(54, 0xF7); }, {}, "Device does not support this scan method"},
    {"both sides", P { p.ScanMethod = 4; }, I { r.word(54, 0x04); }, {}, nullptr},
    {"rear missing", P { p.ScanMethod = 5; }, I { r.word(54, 0xFB); }, {}, "Device does not support this scan method"},
    {"method 6", P { p.ScanMethod = 6; }, I { r.word(54, 0xFFFF); }, {}, "Device does not support this scan method"},
    // Highest resolution.
    {"X above the highest", P { p.XRes = 601; }, nullptr, {}, "Resolution exceed device's Maxmum resolution"},
    {"Y above the feeder's highest", P { p.YRes = 601; }, nullptr, {}, "Resolution exceed device's Maxmum resolution"},
    {"flatbed Y at its highest", P { p.ScanMethod = 0; p.XRes = p.YRes = 600; }, I { r.word(62, 600).word(60, 300); },
     {}, nullptr},
    {"feeder Y above its highest", P { p.XRes = p.YRes = 600; }, I { r.word(62, 600).word(60, 300); }, {},
     "Resolution exceed device's Maxmum resolution"},
    {"flatbed Y above its highest", P { p.ScanMethod = 0; p.YRes = 1201; }, nullptr, {},
     "Resolution exceed device's Maxmum resolution"},
    // Lowest resolution.
    {"at the lowest", P { p.XRes = p.YRes = 50; }, nullptr, {}, nullptr},
    {"X below the lowest", P { p.XRes = 49; }, nullptr, {}, "Resolution exceed device's Minimum resolution"},
    {"Y below the lowest", P { p.YRes = 49; }, nullptr, {}, "Resolution exceed device's Minimum resolution"},
    {"75 with feature 67", P { p.XRes = p.YRes = 75; }, I { r.minResolution(300); }, {67}, nullptr},
    {"74 with feature 67", P { p.XRes = p.YRes = 74; }, I { r.minResolution(0); }, {67},
     "Resolution exceed device's Minimum resolution"},
    {"Y 74 with feature 67", P { p.YRes = 74; }, nullptr, {67}, "Resolution exceed device's Minimum resolution"},
    // X unlike Y.
    {"X unlike Y", P { p.YRes = 200; }, nullptr, {}, nullptr},
    {"X unlike Y unsupported", P { p.YRes = 200; }, I { r.set(88, 0xFB); }, {},
     "Device does not support X/Y resolution different"},
    // Pixel units.
    {"colour off its unit", P { p.PixelNum = 2488; }, nullptr, {}, "Pixel boundary is error"},
    {"colour JPEG off its unit", P { p.ScanMode = kScanColorJPEG2; p.PixelNum = 2488; }, nullptr, {},
     "Pixel boundary is error"},
    {"colour with feature 28 has no unit", P { p.PixelNum = 2481; }, nullptr, {28}, nullptr},
    {"colour unit 0", nullptr, I { r.set(72, 0); }, {}, "Pixel boundary is error"},
    {"colour unit 0 and no pixels", P { p.PixelNum = 0; }, I { r.set(72, 0); }, {}, "Invalid parameter: PixelNum = 0"},
    {"gray 8 on the gray unit", P { MODE(2, 8)(p); p.PixelNum = 2484; }, I { r.set(71, 12); }, {}, nullptr},
    {"gray 8 off the gray unit", P { MODE(2, 8)(p); p.PixelNum = 2480; }, I { r.set(71, 12); }, {},
     "Pixel boundary is error"},
    {"gray 4 off the 4-bit unit", P { MODE(2, 4)(p); p.PixelNum = 2484; }, I { r.set(71, 12).set(75, 8); }, {},
     "Pixel boundary is error"},
    {"gray 8 with feature 28", P { MODE(2, 8)(p); p.PixelNum = 1001; }, nullptr, {28}, nullptr},
    {"gray 4 with feature 28", P { MODE(2, 4)(p); p.PixelNum = 1000; }, nullptr, {28}, nullptr},
    {"gray 4 with feature 28 odd", P { MODE(2, 4)(p); p.PixelNum = 1001; }, nullptr, {28}, "Pixel boundary is error"},
    {"gray JPEG at 4 bits, inquiry unit", P { MODE(kScanGrayJPEG, 4)(p); p.PixelNum = 1004; },
     I { r.set(71, 8).set(75, 2); }, {}, "Pixel boundary is error"},
    {"IR with feature 28 odd", P { MODE(6, 4)(p); p.PixelNum = 1001; }, nullptr, {28}, "Pixel boundary is error"},
    {"lineart with feature 28", P { MODE(0, 1)(p); p.PixelNum = 1004; }, I { r.set(70, 4); }, {28},
     "Pixel boundary is error"},
    {"lineart on its inquiry unit", P { MODE(0, 1)(p); p.PixelNum = 1004; }, I { r.set(70, 4); }, {}, nullptr},
    {"halftone off its unit", P { MODE(1, 1)(p); p.PixelNum = 2484; }, nullptr, {}, "Pixel boundary is error"},
    {"error diffusion off its unit", P { MODE(5, 1)(p); p.PixelNum = 2484; }, nullptr, {}, "Pixel boundary is error"},
    {"YCC has no unit", P { p.ScanMode = kScanColorYCC420; p.PixelNum = 2481; }, nullptr, {}, nullptr},
    // Line count with both sides.
    {"lines 0x7FFFFFFF", P { p.ScanMethod = 4; p.LineNum = 0x7FFFFFFF; }, nullptr, {}, nullptr},
    {"lines 0x80000000", P { p.ScanMethod = 4; p.LineNum = 0x80000000; }, nullptr, {}, "Line count is too large"},
    {"lines 0xFFFFFFFE", P { p.ScanMethod = 4; p.LineNum = 0xFFFFFFFE; }, nullptr, {}, "Line count is too large"},
    {"length not known", P { p.ScanMethod = 4; p.LineNum = 0xFFFFFFFF; }, nullptr, {}, nullptr},
    {"many lines on one side", P { p.LineNum = 0x80000000; }, nullptr, {}, nullptr},
    // Eject directions.
    {"no direction", nullptr, I { r.set(92, 0); }, {}, nullptr},
    {"direction 3", P { p.ExtParam0 = 0x33; }, I { r.set(92, 0x04); }, {}, nullptr},
    {"direction 3 unsupported", P { p.ExtParam0 = 3; }, I { r.set(92, 0xFB); }, {},
     "FW not support this direction of paper eject"},
    {"direction 7 unsupported", P { p.ExtParam0 = 7; }, I { r.set(92, 0x3F); }, {},
     "FW not support this direction of paper eject"},
    // Values that later divide by zero or index out of range.
    {"no pixels", P { p.PixelNum = 0; }, nullptr, {}, "Invalid parameter: PixelNum = 0"},
    {"a line of no bytes", P { MODE(2, 1)(p); p.PixelNum = 7; }, nullptr, {28}, "Invalid parameter: PixelNum = 7"},
    {"no bytes per line", P { p.BytesPerLine = 0; }, nullptr, {}, "Invalid parameter: BytesPerLine = 0"},
    {"no X resolution", P { p.XRes = 0; }, I { r.minResolution(0); }, {}, "Invalid parameter: XRes = 0"},
    {"no Y resolution", P { p.YRes = 0; }, I { r.minResolution(0); }, {}, "Invalid parameter: YRes = 0"},
    {"colour filter 3", P { p.ColorFilter = 3; }, nullptr, {}, nullptr},
    {"colour filter 4", P { p.ColorFilter = 4; }, nullptr, {}, "Invalid parameter: ColorFilter = 4"},
    // Two broken rules report the first.
    {"unknown mode and method 6", P { p.ScanMode = 9; p.ScanMethod = 6; }, nullptr, {}, "Unknown scan mode"},
    {"too high and wrong direction", P { p.XRes = 601; p.ExtParam0 = 3; }, I { r.set(92, 0); }, {},
     "Resolution exceed device's Maxmum resolution"},
    {"off its unit and no bytes", P { p.PixelNum = 2488; p.BytesPerLine = 0; }, nullptr, {}, "Pixel boundary is error"},
};
#undef P
#undef I
#undef MODE

TEST(ScanParameterCheck, Rules)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        SCANPARAMETER_UNION p = Base();
        if (c.parameters)
            c.parameters(p);
        InquiryRecord r = Device();
        if (c.inquiry)
            c.inquiry(r);
        ScanFeatureSet features;
        for (unsigned f : c.features)
            features.set(f);
        char text[64] = "";
        const char* reason = ScanParameterFault(p, r.bytes().data(), features, text, sizeof text);
        if (c.reason)
            EXPECT_STREQ(reason, c.reason);
        else
            EXPECT_EQ(reason, nullptr) << reason;
    }
}

TEST(ScanParameterCheck, RegisteredModelRefusesAndKeepsTheRecord)
{
    LogCapture log;
    const ModelTraits* row = FindModelTraits(LLD_TEST_MODEL_CLASS);
    ASSERT_NE(row, nullptr);
    std::unique_ptr<CScanner> model(row->pCreate());
    std::vector<uint8_t> inquiry = InquiryRecord().bytes();
    ASSERT_TRUE(model->SetInquiryData(inquiry.data()));
    CScannerManagerScannerItem item;
    item.pScanner = model.get();

    SCANPARAMETER_UNION p = Base();
    p.ScanMode = 0x0C000004;
    model->SetAPScanParameter(&p);
    EXPECT_FALSE(CheckScanParameter(&item));
    SCANPARAMETER_UNION stored;
    model->GetAPScanParameter(&stored);
    EXPECT_EQ(std::memcmp(&stored, &p, sizeof p), 0);

    EXPECT_FALSE(CheckScanParameter(nullptr));
    CScannerManagerScannerItem empty;
    EXPECT_FALSE(CheckScanParameter(&empty));

    std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Check Scan Parameter error = Unknown scan mode"), 1);
}

}  // namespace
