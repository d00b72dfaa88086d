// The three stage lists a model builds for a job: image, background, IR/UV.
#include <cstring>

#include "ModelFixture.h"

namespace {

std::vector<uint32_t> Ids(unsigned count, const CImageProcess_InitializeParameter* list)
{
    std::vector<uint32_t> ids;
    for (unsigned i = 0; i < count; ++i)
        ids.push_back(list[i].dwStage);
    return ids;
}

template <typename Record>
const Record& At(const CImageProcess_InitializeParameter* list, unsigned i)
{
    return *static_cast<const Record*>(list[i].pParameter);
}

struct Scale {
    uint32_t srcWidth, srcLength, destWidth, destLength, bits;
    bool fraction;
};

void ExpectScale(const CImageProcess_Parameter_Scale& r, const Scale& e)
{
    EXPECT_EQ(r.dwSrcWidth, e.srcWidth);
    EXPECT_EQ(r.dwDestWidth, e.destWidth);
    EXPECT_EQ(r.dwBitsPerPixel, e.bits);
    EXPECT_EQ(r.blUseYRateFraction, e.fraction);
    if (!e.fraction) {
        EXPECT_EQ(r.dwSrcLength, e.srcLength);
        EXPECT_EQ(r.dwDestLength, e.destLength);
    }
}

void ExpectGray(const CImageProcess_Parameter_ColorToGray& r, uint32_t pixel, uint8_t filter)
{
    EXPECT_EQ(r.Pixel, pixel);
    EXPECT_DOUBLE_EQ(r.CofficientR, 0.212671);
    EXPECT_DOUBLE_EQ(r.CofficientG, 0.71516);
    EXPECT_DOUBLE_EQ(r.CofficientB, 0.072169);
    EXPECT_EQ(r.ColorFilter, filter);
}

struct Lists {
    std::vector<uint32_t> image, background, iruv;
    CImageProcess_InitializeParameter *imageList, *backgroundList, *iruvList;
};

Lists Get(CScanner& s)
{
    Lists l;
    unsigned n = 0;
    s.GetImageProcessVariable(0, &n, &l.imageList);
    l.image = Ids(n, l.imageList);
    unsigned rear = 0;
    CImageProcess_InitializeParameter* rearList = nullptr;
    s.GetImageProcessVariable(1, &rear, &rearList);
    EXPECT_EQ(rear, n);
    EXPECT_EQ(rearList, l.imageList) << "front and rear share the image list";
    s.GetImageProcessVariable(2, &n, &l.backgroundList);
    l.background = Ids(n, l.backgroundList);
    s.GetImageProcessVariable(3, &rear, &rearList);
    EXPECT_EQ(rearList, l.backgroundList);
    s.GetIRUVImageProcessVariable(&n, &l.iruvList);
    l.iruv = Ids(n, l.iruvList);
    return l;
}

using V = std::vector<uint32_t>;

}  // namespace

TEST(StageLists, ColorScaledOnKestrune)
{
    ModelUnderTest t("CKestrune");
    t.Transform(Request(kScanColor, 24, 150));
    Lists l = Get(*t.model);
    ASSERT_EQ(l.image, V({kStageBilinearScale}));
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.imageList, 0), {1656, 2338, 1240, 1754, 24, false});
    ASSERT_EQ(l.background, V({kStageNearestScale, kStageBackgroundColorUnpack}));
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.backgroundList, 0), {1656, 1, 1240, 1, 24, false});
    EXPECT_EQ(At<CImageProcess_Parameter_Pixel>(l.backgroundList, 1).Pixel, 1240u);
    EXPECT_TRUE(l.iruv.empty());

    // Without quality mode the image scales by nearest pixels.
    t.model->SetQualityMode(false);
    t.Transform(Request(kScanColor, 24, 150));
    EXPECT_EQ(Get(*t.model).image, V({kStageNearestScale}));
}

TEST(StageLists, LineartImageAndBackgroundBothScale)
{
    ModelUnderTest t("CKestrune");
    t.Transform(Request(kScanLineart, 1, 150));
    Lists l = Get(*t.model);
    ASSERT_EQ(l.image, V({kStageNearestScale}));
    ASSERT_EQ(l.background, V({kStageNearestScale}));
    EXPECT_NE(l.imageList[0].pParameter, l.backgroundList[0].pParameter);
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.imageList, 0), {1664, 2338, 1240, 1754, 1, false});
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.backgroundList, 0), {1664, 1, 1240, 1, 1, false});
}

TEST(StageLists, SoftwareHalftone)
{
    ModelUnderTest t("CGilvastGor");
    SCANPARAMETER_UNION p = Request(kScanHalftone, 1, 200);
    t.Transform(p);
    Lists l = Get(*t.model);
    ASSERT_EQ(l.image, V({kStageBilinearScale, kStageGray8ToHalftone}));
    // The scaling stage gets the device's 8-bit gray, before the conversion.
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.imageList, 0), {1656, 2338, 1653, 2338, 8, false});
    const auto& h = At<CImageProcess_Parameter_GrayToHalftone>(l.imageList, 1);
    EXPECT_EQ(h.Pixel, 1653u);
    EXPECT_EQ(h.blCustomHalftoneTable, 0);
    EXPECT_EQ(h.bTableIndex, 1);
    ASSERT_EQ(l.background, V({kStageNearestScale, kStageGray8ToHalftone}));
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.backgroundList, 0), {1656, 1, 1653, 1, 8, false});
    EXPECT_NE(l.imageList[1].pParameter, l.backgroundList[1].pParameter);

    // A dither index above 5 has no built-in matrix here: no stage.
    p = Request(kScanHalftone, 1, 150);
    p.DitherIndex = 7;
    ModelUnderTest f("CFarmundzu");
    f.Transform(p);
    EXPECT_EQ(Get(*f.model).image, V({kStageBilinearScale}));
}

TEST(StageLists, CutsAndWidth)
{
    ModelUnderTest y("CYorvesk");
    y.Transform(Request(kScanColor, 24, 300, 2477));
    Lists l = Get(*y.model);
    ASSERT_EQ(l.image, V({kStageCutImage}));
    const auto& cut = At<CImageProcess_Parameter_CutImage>(l.imageList, 0);
    EXPECT_EQ(cut.blColor, 1);
    EXPECT_EQ(cut.blDelayCutTop, 0);
    EXPECT_EQ(cut.Pixel, 2480u);
    EXPECT_EQ(cut.dwCutLeft, 3u);
    EXPECT_EQ(cut.dwCutRight, 0u);
    EXPECT_EQ(cut.dwCutTop, 0u);
    ASSERT_EQ(l.background, V({kStageNearestScale, kStageBackgroundColorUnpack}));
    ExpectScale(At<CImageProcess_Parameter_Scale>(l.backgroundList, 0), {2480, 1, 2477, 1, 24, false});

    // Bi-level cuts count bytes.
    ModelUnderTest k("CKestrune");
    k.Transform(Request(kScanLineart, 1, 200));
    l = Get(*k.model);
    ASSERT_EQ(l.image, V({kStageCutImage}));
    const auto& bytes = At<CImageProcess_Parameter_CutImage>(l.imageList, 0);
    EXPECT_EQ(bytes.blColor, 0);
    EXPECT_EQ(bytes.Pixel, 208u);
    EXPECT_EQ(bytes.dwCutRight, 1u);

    // A padded caller line gets Modify Width.
    SCANPARAMETER_UNION p = Request(kScanGray, 8, 300);
    p.BytesPerLine = 2484;
    k.Transform(p);
    l = Get(*k.model);
    ASSERT_EQ(l.image, V({kStageModifyWidth}));
    const auto& mw = At<CImageProcess_Parameter_ModifyWidth>(l.imageList, 0);
    EXPECT_EQ(mw.dwSrcBytesPerLine, 2480u);
    EXPECT_EQ(mw.dwDstBytesPerLine, 2484u);
    EXPECT_EQ(mw.bPaddingValue, 0);
    EXPECT_TRUE(l.background.empty());
}

TEST(StageLists, IRUVModels)
{
    for (const char* name : {"CMorquilFen", "CPindrelJas"}) {
        SCOPED_TRACE(name);
        ModelUnderTest t(name);
        SCANPARAMETER_UNION p = Request(kScanGrayIR, 8, 150);
        p.ColorFilter = 2;
        t.Transform(p);
        Lists l = Get(*t.model);
        ASSERT_EQ(l.image, V({kStageBilinearScale, kStageColor24ToGray8}));
        ExpectScale(At<CImageProcess_Parameter_Scale>(l.imageList, 0), {2480, 3508, 1240, 1754, 24, false});
        ExpectGray(At<CImageProcess_Parameter_ColorToGray>(l.imageList, 1), 1240, 2);
        // The IR/UV plane scales the same way in 8 bits, from its own record.
        ASSERT_EQ(l.iruv, V({kStageBilinearScale}));
        EXPECT_NE(l.iruvList[0].pParameter, l.imageList[0].pParameter);
        ExpectScale(At<CImageProcess_Parameter_Scale>(l.iruvList, 0), {2480, 3508, 1240, 1754, 8, false});
        ASSERT_EQ(l.background, V({kStageNearestScale, kStageColor24ToGray8}));
        ExpectScale(At<CImageProcess_Parameter_Scale>(l.backgroundList, 0), {2480, 1, 1240, 1, 24, false});
        ExpectGray(At<CImageProcess_Parameter_ColorToGray>(l.backgroundList, 1), 1240, 2);

        // Continuous batch scales by the Y rate.
        p.CtrlMode = kCtrlContinuous;
        t.Transform(p);
        l = Get(*t.model);
        const auto& r = At<CImageProcess_Parameter_Scale>(l.imageList, 0);
        EXPECT_EQ(r.blUseYRateFraction, 1);
        EXPECT_EQ(r.dwYRateFraction[0], 150u);
        EXPECT_EQ(r.dwYRateFraction[1], 300u);
        EXPECT_EQ(At<CImageProcess_Parameter_Scale>(l.iruvList, 0).blUseYRateFraction, 1);

        // Software error diffusion, cut on the right, no plane list.
        t.Transform(Request(kScanErrorDiffusion, 1, 300, 2477));
        l = Get(*t.model);
        ASSERT_EQ(l.image, V({kStageCutImage, kStageGray8ToErrorDiffusion}));
        EXPECT_EQ(At<CImageProcess_Parameter_CutImage>(l.imageList, 0).dwCutRight, 3u);
        EXPECT_EQ(At<CImageProcess_Parameter_Pixel>(l.imageList, 1).Pixel, 2477u);
        EXPECT_TRUE(l.iruv.empty());
        EXPECT_EQ(l.background, V({kStageNearestScale}));

        // Colour with IR at 300: the cut is in whole pixels.
        t.Transform(Request(kScanColorIR, 24, 300, 2477));
        l = Get(*t.model);
        ASSERT_EQ(l.image, V({kStageCutImage}));
        EXPECT_EQ(At<CImageProcess_Parameter_CutImage>(l.imageList, 0).blColor, 1);
    }
}

TEST(StageLists, ListsAreRebuiltPerJob)
{
    ModelUnderTest t("CKestrune");
    t.Transform(Request(kScanColor, 24, 150));
    t.Transform(Request(kScanColor, 24, 300));
    Lists l = Get(*t.model);
    EXPECT_TRUE(l.image.empty());
    EXPECT_EQ(l.background, V({kStageBackgroundColorUnpack}));
}

TEST(StageLists, BaseConversions)
{
    struct Case {
        uint32_t d;
        uint8_t dbits;
        uint32_t a;
        uint8_t abits;
        uint16_t compression;
        V image, background;
    } cases[] = {
        {kScanColor, 24, kScanGray, 16, 0, {kStageColor24ToGray16}, {kStageColor24ToGray16}},
        {kScanColor, 24, kScanLineart, 1, 0, {kStageColor24ToGray8, kStageGray8ToLineart},
         {kStageColor24ToGray8, kStageGray8ToLineart}},
        {kScanColor, 24, kScanHalftone, 1, 0, {kStageColor24ToGray8, kStageGray8ToHalftone},
         {kStageColor24ToGray8, kStageGray8ToHalftone}},
        {kScanColor, 24, kScanGray, 12, 0x0102, {kStageColor24ToVoskeYCC}, {kStageColor24ToGray8}},
        {kScanColor, 24, kScanColorYCC422, 12, 0, {kStageColor24ToGray8}, {kStageColor24ToVoskeYCC}},
        {kScanColorYCC422, 16, kScanGray, 8, 0, {kStagePellowYCC422ToC24, kStageColor24ToGray8}, {}},
        {kScanColor, 24, kScanColor, 48, 0, {}, {}},
        {kScanColorJPEG2, 24, kScanColor, 24, 0, {}, {kStageBackgroundColorUnpack}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.d) + " to " + std::to_string(c.a) + "/" + std::to_string(c.abits));
        CScanner s;
        Load(s, TestInquiry().maxWidth(2480));
        CScannerManagerScannerItem item;
        item.pScanner = &s;
        item.dLumaCoefficients[0] = 0.25;
        s.APScanParameter = Request(c.a, c.abits, 300);
        s.APScanParameter.Compression = c.compression;
        s.NewScanParameter = Request(c.d, c.dbits, 300);
        s.InitializeImageVariables(&item);
        s.InitializeBackgroundVariables(&item);
        Lists l = Get(s);
        EXPECT_EQ(l.image, c.image);
        EXPECT_EQ(l.background, c.background);
        for (unsigned i = 0; i < l.image.size(); ++i) {
            if (l.image[i] == kStageColor24ToVoskeYCC) {
                const auto& r = At<CImageProcess_Parameter_C24ToVoskeYCC>(l.imageList, i);
                EXPECT_EQ(r.Pixel, 2480u);
                EXPECT_DOUBLE_EQ(r.fYCCRPart, 0.25);
                EXPECT_DOUBLE_EQ(r.fYCCGPart, 0.587);
                EXPECT_DOUBLE_EQ(r.fYCCBPart, 0.114);
            } else if (l.image[i] == kStagePellowYCC422ToC24) {
                const auto& r = At<CImageProcess_Parameter_YCCToC24>(l.imageList, i);
                EXPECT_EQ(r.Pixel, 2480u);
                EXPECT_DOUBLE_EQ(r.fYCCRPart, 0.25);
                EXPECT_EQ(r.blApplyGamma, 0);
            } else if (l.image[i] == kStageColor24ToGray16 || l.image[i] == kStageColor24ToGray8) {
                ExpectGray(At<CImageProcess_Parameter_ColorToGray>(l.imageList, i), 2480, 0);
            }
        }
    }
}
