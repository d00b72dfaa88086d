// Stage lists as text: one id of each field row of the dump table.
#include <gtest/gtest.h>

#include <algorithm>

#include "ImageProcess.h"
#include "LogCapture.h"
#include "TestGeneration.h"

namespace {

struct Records {
    CImageProcess_Parameter_Pixel pixel = {2480};
    CImageProcess_Parameter_ColorToGray gray = {100, 0.299, 0.5876, 0.1144, 2};
    CImageProcess_Parameter_GrayToLineart lineart = {64, 128};
    CImageProcess_Parameter_GrayToHalftone halftone = {64, 1, 3, {}};
    CImageProcess_Parameter_YCCToC24 ycc = {32, 0.299, 0.587, 0.114, 1, {}};
    CImageProcess_Parameter_C24ToVoskeYCC toYcc = {16, 0.25, 0.5, 0.125};
    CImageProcess_Parameter_Scale scale = ScaleRecord(2480, 3508, 1240, 1754, 24, true, 1, 2);
    CImageProcess_Parameter_CutImage cut = {1, 0, 2480, 10, 20, 30};
    CImageProcess_Parameter_LineDifference difference = {100, {0, 2, 4}};
    CImageProcess_Parameter_PixelColor duplex = {50, 1};
    CImageProcess_Parameter_SoftwareGamma gamma = {3, 77, {}};
    CImageProcess_Parameter_YCC422ToTrueGray trueGray = {40, 1, {}};
    CImageProcess_Parameter_PellowCisPack pellow = {600, 3, 12, 5000, 1};
    CImageProcess_Parameter_HoldremRGBCisPack holdrem = {864, 3, 8, 3400, 1, 0, 1, 10, 11, 12, 13, 14, 15, 16, 17,
                                                         {3, 2, 1, 0}};
    CImageProcess_Parameter_HorizontalMirror mirror = {1000, 3};
    CImageProcess_Parameter_LeftRightPadding padding = {300, 4, 8, 0xFF};
    CImageProcess_Parameter_ModifyWidth width = {100, 104, 7};
};

TEST(StageListText, OneStageOfEachFieldRow)
{
    Records r;
    const CImageProcess_InitializeParameter list[] = {
        {1, &r.pixel},       {5, &r.gray},       {13, &r.lineart},    {14, &r.halftone}, {29, &r.ycc},
        {17, &r.toYcc},      {19, &r.scale},     {22, &r.cut},        {23, &r.difference}, {27, &r.duplex},
        {28, &r.gamma},      {30, &r.trueGray},  {31, &r.pellow},     {32, &r.holdrem},  {33, &r.mirror},
        {34, &r.padding},    {35, &r.width},     {0x1234, &r.pixel},  {0xFFFE, &r.pixel},
    };
    const char* expected =
        "ImageProcess Stage 0 : Color 48 to Color 24\n"
        " -> Pixel : 2480\n"
        "ImageProcess Stage 1 : Color 24 to Gray 16\n"
        " -> Pixel : 100\n"
        " -> CofficientR : 0.299\n"
        " -> CofficientG : 0.588\n"
        " -> CofficientB : 0.114\n"
        " -> ColorFilter : 2\n"
        "ImageProcess Stage 2 : Gray 8 to Lineart\n"
        " -> Pixel : 64\n"
        " -> bThreshold : 128\n"
        "ImageProcess Stage 3 : Gray 8 to Halftone\n"
        " -> Pixel : 64\n"
        " -> blCustomHalftoneTable : 1\n"
        " -> bTableIndex : 3\n"
        "ImageProcess Stage 4 : Pellow YCC422 to C24\n"
        " -> Pixel : 32\n"
        " -> fYCCRPart : 0.299\n"
        " -> fYCCGPart : 0.587\n"
        " -> fYCCBPart : 0.114\n"
        " -> blApplyGamma : 1\n"
        "ImageProcess Stage 5 : Color 24 to Voske YCC\n"
        " -> Pixel : 16\n"
        " -> fYCCRPart : 0.250\n"
        " -> fYCCGPart : 0.500\n"
        " -> fYCCBPart : 0.125\n"
        "ImageProcess Stage 6 : Bilinear Scale\n"
        " -> dwSrcWidth : 2480\n"
        " -> dwSrcLength : 3508\n"
        " -> dwDestWidth : 1240\n"
        " -> dwDestLength : 1754\n"
        " -> dwYRateFraction : 1/2\n"
#if LLD_GEN == 1
        " -> blLineart : 0\n"
        " -> blColor : 1\n"
        " -> blYByRate : 1\n"
#else
        " -> dwBitsPerPixel : 24\n"
#endif
        "ImageProcess Stage 7 : Cut Image\n"
        " -> Pixel : 2480\n"
        " -> blColor : 1\n"
        " -> blDelayCutTop : 0\n"
        " -> dwCutLeft : 10\n"
        " -> dwCutRight : 20\n"
        " -> dwCutTop : 30\n"
        "ImageProcess Stage 8 : Line Difference\n"
        " -> Pixel : 100\n"
        " -> dwSkipLines[0] : 0\n"
        " -> dwSkipLines[1] : 2\n"
        " -> dwSkipLines[2] : 4\n"
        "ImageProcess Stage 9 : Voske Shift bug\n"
        " -> Pixel : 50\n"
        " -> blColor : 1\n"
        "ImageProcess Stage 10 : Software gamma\n"
        "ImageProcess Stage 11 : Pellow YCC422 to TrueGray\n"
        " -> Pixel : 40\n"
        " -> blApplyGamma : 1\n"
        "ImageProcess Stage 12 : Pellow Cis Pack\n"
        " -> dwLeft : 12\n"
        " -> dwPixels : 5000\n"
        " -> dwPixelSize : 3\n"
        " -> dwResolution : 600\n"
        " -> blReverse : 1\n"
        "ImageProcess Stage 13 : Holdrem RGB Cis Pack\n"
        " -> dwPixelsPerSection : 864\n"
        " -> dwBytesPerPixel : 3\n"
        " -> dwLeft : 8\n"
        " -> dwPixels : 3400\n"
        " -> blReverse : 1\n"
        " -> blNotReorderSection : 0\n"
        " -> blNotCutUnUsedPixels : 1\n"
        " -> bSectionOrder[0] : 3\n"
        " -> bSectionOrder[1] : 2\n"
        " -> bSectionOrder[2] : 1\n"
        " -> bSectionOrder[3] : 0\n"
        " -> bCutSection0Left : 10\n"
        " -> bCutSection0Right : 11\n"
        " -> bCutSection1Left : 12\n"
        " -> bCutSection1Right : 13\n"
        " -> bCutSection2Left : 14\n"
        " -> bCutSection2Right : 15\n"
        " -> bCutSection3Left : 16\n"
        " -> bCutSection3Right : 17\n"
        "ImageProcess Stage 14 : Horizontal Mirror\n"
        " -> dwPixelPerLine : 1000\n"
        " -> dwBytePerPixel : 3\n"
        "ImageProcess Stage 15 : Left Right Padding\n"
        " -> dwSourceBytesPerLine : 300\n"
        " -> dwLeftPaddingBytes : 4\n"
        " -> dwRightPaddingBytes : 8\n"
        " -> bPaddingValue : 255\n"
#if LLD_GEN != 1
        "ImageProcess Stage 16 : Modify Width\n"
        " -> dwSrcBytesPerLine : 100\n"
        " -> dwDstBytesPerLine : 104\n"
        " -> bPaddingValue : 7\n"
#else
        "ImageProcess Stage 16 : ?\n"  // no Modify Width in generation 1
#endif
        "ImageProcess Stage 17 : ?\n"
        "ImageProcess Stage 18 : No Processing\n"
        " -> Pixel : 2480\n";
    EXPECT_EQ(ImageProcessListText(sizeof list / sizeof list[0], list), expected);
    EXPECT_EQ(ImageProcessListText(0, nullptr), "");
}

TEST(StageListText, DumpWritesTheSameLinesAtItsLevel)
{
    LogCapture log;
    CImageProcess_Parameter_Pixel pixel = {8};
    CImageProcess_Parameter_SoftwareGamma gamma = {1, 8, {}};
    const CImageProcess_InitializeParameter list[] = {{0xFFFE, &pixel}, {28, &gamma}};
    DumpImageProcessVariables(1, 2, list);
    DumpImageProcessVariables(4, 2, list);  // above the log level: nothing
    std::vector<std::string> lines = log.Lines();
    auto first = std::find(lines.begin(), lines.end(), "ImageProcess Stage 0 : No Processing");
    ASSERT_NE(first, lines.end());
    ASSERT_EQ(lines.end() - first, 3);
    EXPECT_EQ(first[1], " -> Pixel : 8");
    EXPECT_EQ(first[2], "ImageProcess Stage 1 : Software gamma");
}

}  // namespace
