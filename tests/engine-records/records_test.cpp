// Layout, conversion and logging of the two scan records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "LogCapture.h"
#include "ScanRecords.h"

namespace {

struct FieldLayout {
    const char* name;
    size_t offset;
    size_t width;
    size_t expectedOffset;
    size_t expectedWidth;
};

#define SP(f, o, w) {#f, offsetof(SCANPARAMETER_UNION, f), sizeof(SCANPARAMETER_UNION::f), o, w}
#define HW(f, o, w) {#f, offsetof(HWIMAGEPROCPARAMETER_UNION, f), sizeof(HWIMAGEPROCPARAMETER_UNION::f), o, w}
const FieldLayout kLayouts[] = {
    SP(Version, 0, 2), SP(Size, 2, 2), SP(BaseRes, 4, 2), SP(Reserved6, 6, 2), SP(Left, 8, 4), SP(Top, 12, 4),
    SP(Width, 16, 4), SP(Length, 20, 4), SP(XRes, 24, 2), SP(YRes, 26, 2), SP(PixelNum, 28, 4),
    SP(LineNum, 32, 4), SP(BytesPerLine, 36, 4), SP(ScanMode, 40, 4), SP(ScanMethod, 44, 2),
    SP(Compression, 46, 2), SP(BitsPerPixel, 48, 1), SP(SpeedMode, 49, 1), SP(Contrast, 50, 1),
    SP(Brightness, 51, 1), SP(DitherIndex, 52, 1), SP(Highlight, 53, 1), SP(Shadow, 54, 1),
    SP(ColorFilter, 55, 1), SP(Invert, 56, 1), SP(CtrlMode, 57, 2), SP(CacheMode, 59, 1), SP(CacheSize, 60, 4),
    SP(JobPages, 64, 4), SP(DetectFeedLength, 68, 4), SP(byBackgroundLines, 72, 1), SP(Threshold, 73, 1),
    SP(TuneScanLengthBottom, 74, 2), SP(TuneScanLengthTop, 76, 2), SP(TuneScanLengthLeft, 78, 2),
    SP(TuneScanLengthRight, 80, 2), SP(WindowWord66, 82, 2), SP(Reserved84, 84, 12), SP(ExtParam0, 96, 4),
    SP(ExtParam1, 100, 4), SP(ExtParam2, 104, 4), SP(ExtParam3, 108, 4), SP(ExtParam4, 112, 4),
    HW(Version, 0, 2), HW(Size, 2, 2), HW(AutoColor, 4, 1), HW(BlurLevel, 5, 1), HW(SharpenLevel, 6, 1),
    HW(RemoveBG, 7, 1), HW(BlankDetect, 8, 1), HW(Hori_MagSwitch, 9, 1), HW(Ver_MagSwitch, 10, 1),
    HW(WatermarkSwitch, 11, 1), HW(ImageMode, 12, 1), HW(AutoOrientation, 13, 1), HW(CropDeskew, 14, 1),
    HW(CropDeskewMarginBottom, 15, 2), HW(CropDeskewMarginRight, 17, 2), HW(CropDeskewMarginTop, 19, 2),
    HW(CropDeskewMarginLeft, 21, 2), HW(Rotate, 23, 1), HW(ImageWidthResize, 24, 4),
    HW(ImageHeightResize, 28, 4), HW(CropBgPaddingR, 32, 1), HW(CropBgPaddingG, 33, 1),
    HW(CropBgPaddingB, 34, 1), HW(EraseVerticalLine, 35, 1), HW(Descreen, 36, 1), HW(ColorMatrix, 37, 1),
    HW(Reserved38, 38, 94),
};
#undef SP
#undef HW

TEST(Records, EveryFieldAtItsOffsetAndWidth)
{
    EXPECT_EQ(sizeof(SCANPARAMETER_UNION), 116u);
    EXPECT_EQ(sizeof(HWIMAGEPROCPARAMETER_UNION), 132u);
    for (const FieldLayout& f : kLayouts) {
        EXPECT_EQ(f.offset, f.expectedOffset) << f.name;
        EXPECT_EQ(f.width, f.expectedWidth) << f.name;
    }
}

// A caller record of `size` bytes: a pattern, then version and size.
template <size_t N>
void Fill(uint8_t (&bytes)[N], uint16_t version)
{
    for (size_t i = 0; i < N; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(bytes, &version, 2);
}

TEST(Records, OnlyVersion200IsTaken)
{
    LogCapture log;
    for (uint16_t version : {200, 0, 199, 201, 65535}) {
        SCOPED_TRACE(version);
        uint8_t scan[116], hw[132];
        Fill(scan, version);
        Fill(hw, version);
        SCANPARAMETER_UNION s;
        HWIMAGEPROCPARAMETER_UNION h;
        std::memset(&s, 0xEE, sizeof s);
        std::memset(&h, 0xEE, sizeof h);
        const bool taken = version == 200;
        EXPECT_EQ(TransToUnionScanParameter(scan, &s), taken);
        EXPECT_EQ(TransToUnionHWImageProcParm(hw, &h), taken);
        if (taken) {
            EXPECT_EQ(std::memcmp(&s, scan, sizeof s), 0);
            EXPECT_EQ(std::memcmp(&h, hw, sizeof h), 0);
        } else {
            uint8_t untouched[132];
            std::memset(untouched, 0xEE, sizeof untouched);
            EXPECT_EQ(std::memcmp(&s, untouched, sizeof s), 0);
            EXPECT_EQ(std::memcmp(&h, untouched, sizeof h), 0);
        }
    }
    EXPECT_FALSE(TransToUnionScanParameter(nullptr, nullptr));
    SCANPARAMETER_UNION s;
    HWIMAGEPROCPARAMETER_UNION h;
    EXPECT_FALSE(TransToUnionScanParameter(nullptr, &s));
    EXPECT_FALSE(TransToUnionHWImageProcParm(nullptr, &h));

    std::vector<std::string> lines = log.Lines();
    for (const char* refused : {"Not support version = 0", "Not support version = 199", "Not support version = 201",
                                "Not support version = 65535"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 2) << refused;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Not support version = 200"), 0);
}

SCANPARAMETER_UNION Sample()
{
    SCANPARAMETER_UNION p = {};
    p.Version = 200;
    p.Size = 65535;  // the dump still covers the record's own 116 bytes
    p.XRes = 300;
    p.YRes = 200;
    p.Length = -1;
    p.LineNum = 0xFFFFFFFF;
    p.ScanMode = 0x3000004;
    p.CtrlMode = 5;
    p.Threshold = 128;
    p.ExtParam0 = 0x4011;
    p.Reserved84[11] = 0xAB;
    p.ExtParam4 = 0xCDEF0123;
    return p;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Records, ApplicationAndDeviceLogs)
{
    LogCapture log;
    SCANPARAMETER_UNION p = Sample();
    LogScanParameter(1, p, ScanParameterSide::Application);
    std::vector<std::string> ap = log.Lines();
    LogCapture log2;
    LogScanParameter(1, p, ScanParameterSide::Device);
    std::vector<std::string> io = log2.Lines();

    for (const std::vector<std::string>* lines : {&ap, &io}) {
        // Eight rows of 16 bytes: the record's own size, whatever Size says.
        auto first = std::find(lines->begin(), lines->end(), "0000 : c8 00 ff ff 00 00 00 00 00 00 00 00 00 00 00 00 ");
        ASSERT_NE(first, lines->end());
        ASSERT_GE(lines->end() - first, 8);
        EXPECT_EQ(first[7], "0070 : 23 01 ef cd ");
        EXPECT_EQ(first[8].rfind("0080", 0), std::string::npos);
    }
    for (const char* line : {"AP.ScanParameter.Version = 200", "AP.ScanParameter.Size    = 65535",
                             "AP.ScanParameter.XRes    = 300", "AP.ScanParameter.YRes    = 200",
                             "AP.ScanParameter.Length  = -1", "AP.ScanParameter.LineNum = 4294967295",
                             "AP.ScanParameter.ScanMode     = 0x03000004", "AP.ScanParameter.CtrlMode     = 0x0005",
                             "\t\t\t// Bit 2 : 0-off , 1-continuous", "\t\t\t// Bit 1 : 0-to EOP , 1-fix",
                             "\t\t\t// Bit 0 : 0-batch , 1-page", "AP.ScanParameter.Threshold    = 128",
                             "AP.ScanParameter.ExtParam0    = 0x00004011",
                             "AP.ScanParameter.ExtParam4    = 0xcdef0123",
                             "AP.ScanParameter.TuneScanLengthBottom = 0"})
        EXPECT_TRUE(Has(ap, line)) << line;
    for (const char* line : {"IO.ScanParameter.XRes    = 300", "IO.ScanParameter.CtrlMode     = 5",
                             "IO.ScanParameter.ScanMode     = 0x03000004", "IO.ScanParameter.Length  = -1"})
        EXPECT_TRUE(Has(io, line)) << line;
    EXPECT_FALSE(Has(io, "IO.ScanParameter.Threshold    = 128"));
    EXPECT_FALSE(Has(io, "\t\t\t// Bit 0 : 0-batch , 1-page"));
    // The CtrlMode bit lines follow its value.
    auto ctrl = std::find(ap.begin(), ap.end(), "AP.ScanParameter.CtrlMode     = 0x0005");
    ASSERT_LT(ctrl + 3, ap.end());
    EXPECT_EQ(ctrl[1], "\t\t\t// Bit 2 : 0-off , 1-continuous");
    EXPECT_EQ(ctrl[3], "\t\t\t// Bit 0 : 0-batch , 1-page");
}

TEST(Records, MarginsLogAsSignAndMagnitude)
{
    LogCapture log;
    HWIMAGEPROCPARAMETER_UNION h = {};
    h.Version = 200;
    h.Size = 132;
    h.AutoColor = 1;
    h.CropDeskewMarginBottom = 0x85;
    h.CropDeskewMarginRight = 0x05;
    h.CropDeskewMarginTop = 0x80;
    h.CropDeskewMarginLeft = 0x01FF;  // only the low byte counts
    h.ImageWidthResize = 1000;
    LogHWImageProcParam(1, h);
    std::vector<std::string> lines = log.Lines();
    for (const char* line : {"AP.HWImageProcParam.AutoColor              = 1",
                             "AP.HWImageProcParam.CropDeskewMarginBottom = -5",
                             "AP.HWImageProcParam.CropDeskewMarginRight  = 5",
                             "AP.HWImageProcParam.CropDeskewMarginTop    = 0",
                             "AP.HWImageProcParam.CropDeskewMarginLeft   = -127",
                             "AP.HWImageProcParam.ImageWidthResize       = 1000",
                             "0080 : 00 00 00 00 "})
        EXPECT_TRUE(Has(lines, line)) << line;
}

}  // namespace
