// The Pellow stage lists: front, rear and background by input type and
// caller form, the per-side cut and padding blocks, the rear pass-through,
// each root's background list and the scale back to the caller's lines.
#include <string>
#include <vector>

#include "../lld-common/LogFixture.h"
#include "ModelFixture.h"
#include "ModelHarness.h"
#include "PellowModels.h"

namespace {

// Checks which processing stages a Pellow model puts into its lists and with what parameters. Each
// test builds a model from a class name and an inquiry record, derives it from a caller record and
// then reads the stage ids or the parameter blocks. Side 0 is the front, side 1 the rear, and
// sides 2 and 3 both give the background list. The colour transfer type comes from the
// configuration and the edges from the NVM data, so both have to be in place before Derive runs.
enum : uint32_t {
    Cis = kStagePellowCisPack,
    TrueGray = kStagePellowYCC422ToTrueGray,
    ToC24 = kStagePellowYCC422ToC24,
    LineDiff = kStageLineDifference,
    Cut = kStageCutImage,
    Pad = kStageLeftRightPadding,
    BiLinear = kStageBilinearScale,
    Nearest = kStageNearestScale,
    ToGray8 = kStageColor24ToGray8,
    Lineart = kStageGray8ToLineart,
    Diffusion = kStageGray8ToErrorDiffusion,
    Unpack = kStageBackgroundColorUnpack,
    Pass = kStageNoProcessing,
};
using Ids = std::vector<uint32_t>;

// One side's list with its parameters as text, for failure messages and for the full comparison in
// BlocksOfEachSide.
std::string Text(CScanner& m, unsigned side)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    return ImageProcessListText(count, steps);
}

scansim::Gen1InquiryRecord PellowUnitsInquiry() { return scansim::Gen1InquiryRecord().pixelUnits(4, 4, 4, 8, 8, 8); }

class PellowLists : public LogTest {};

// One derivation and the stage ids it must give, in processing order. The background ids are
// compared with sides 2 and 3 alike, and an empty list means that the lines need no processing.
struct ListCase {
    const char* name;
    const char* model;
    int type;  // PellowColorTransferType at both resolutions; 0: none
    tagScanParameter caller;
    int16_t frontLeading, rearLeading;  // NVM leading edges
    Ids front, rear, background;
};

TEST_F(PellowLists, ByTypeAndCallerForm)
{
    // 300 dpi, 2480 pixels from the left edge: types 2, 3 and 5 cut 16 left
    // and 84 right of the sensor's 2580 (the side-edge margin moves 16).
    const tagScanParameter colour = CallerRecord(4, 24, 300, 300, 2480, 1000);
    const tagScanParameter gray = CallerRecord(2, 8, 300, 300, 2480, 1000);
    const tagScanParameter lineart = CallerRecord(0, 1, 300, 300, 2480, 1000);
    // Differs from line art only in the mode and the pattern; the expected lists have Diffusion
    // where line art has Lineart.
    const tagScanParameter halftone12 = With(lineart, [](tagScanParameter& p) {
        p.ScanMode = 1;
        p.HTPatternNo = 12;
    });
    auto duplex = [](tagScanParameter p) {
        p.ScanMethod = 4;
        return p;
    };
    // Leading edges of 10 and 70 are 60/600 inch apart, 30 lines at 300 dpi, and put Cut into both
    // sides' lists; 70 and 10 do the same. Type 2 needs Cut even with both edges at 0, because the
    // window of 2480 pixels lies inside the 2580 read, while types 3 and 5 leave the window to the
    // pack. No background list has LineDiff or Cut, so type 2 brings its background to the
    // caller's width with Nearest.
    const ListCase cases[] = {
        {"type 1, colour", "CDruskelKa", 1, colour, 0, 0, {LineDiff}, {LineDiff}, {Unpack}},
        {"type 1, colour, duplex top cut", "CDruskelKa", 1, duplex(colour), 10, 70, {LineDiff, Cut}, {LineDiff, Cut},
         {Unpack}},
        {"type 1, gray", "CDruskelKa", 1, gray, 0, 0, {LineDiff, ToGray8}, {LineDiff, ToGray8}, {ToGray8}},
        {"type 1, line art", "CDruskelKa", 1, lineart, 0, 0, {LineDiff, ToGray8, Lineart},
         {LineDiff, ToGray8, Lineart}, {ToGray8, Lineart}},
        {"type 1, halftone 12", "CDruskelKa", 1, halftone12, 0, 0, {LineDiff, ToGray8, Diffusion},
         {LineDiff, ToGray8, Diffusion}, {ToGray8, Diffusion}},
        {"type 2, colour", "CDruskelKa", 2, colour, 0, 0, {LineDiff, Cut}, {LineDiff, Cut}, {Nearest, Unpack}},
        {"type 2, gray, duplex", "CDruskelKa", 2, duplex(gray), 0, 0, {LineDiff, Cut, ToGray8},
         {LineDiff, Cut, ToGray8}, {Nearest, ToGray8}},
        {"type 2, line art", "CDruskelKa", 2, lineart, 0, 0, {LineDiff, Cut, ToGray8, Lineart},
         {LineDiff, Cut, ToGray8, Lineart}, {Nearest, ToGray8, Lineart}},
        {"type 3, colour", "CDruskelKa", 3, colour, 0, 0, {Cis, LineDiff}, {Cis, LineDiff}, {Cis, Unpack}},
        {"type 3, colour, duplex top cut", "CDruskelKa", 3, duplex(colour), 10, 70, {Cis, LineDiff, Cut},
         {Cis, LineDiff, Cut}, {Cis, Unpack}},
        {"type 3, gray", "CDruskelKa", 3, gray, 0, 0, {Cis, LineDiff, ToGray8}, {Cis, LineDiff, ToGray8},
         {Cis, ToGray8}},
        {"type 3, halftone 12, duplex", "CDruskelKa", 3, duplex(halftone12), 0, 0,
         {Cis, LineDiff, ToGray8, Diffusion}, {Cis, LineDiff, ToGray8, Diffusion}, {Cis, ToGray8, Diffusion}},
        {"type 4, colour", "CDruskelKa", 4, colour, 0, 0, {ToC24, LineDiff}, {ToC24, LineDiff}, {ToC24, Unpack}},
        {"type 4, gray, duplex top cut", "CDruskelKa", 4, duplex(gray), 70, 10, {TrueGray, Cut}, {TrueGray, Cut},
         {ToC24, ToGray8}},
        {"type 4, line art", "CDruskelKa", 4, lineart, 0, 0, {TrueGray, Lineart}, {TrueGray, Lineart},
         {ToC24, ToGray8, Lineart}},
        {"type 5, colour", "CDruskelKa", 5, colour, 0, 0, {Cis, ToC24, LineDiff}, {Cis, ToC24, LineDiff},
         {Cis, ToC24, Unpack}},
        {"type 5, gray", "CDruskelKa", 5, gray, 0, 0, {Cis, TrueGray}, {Cis, TrueGray}, {Cis, ToC24, ToGray8}},
        {"type 5, line art, duplex", "CDruskelKa", 5, duplex(lineart), 0, 0, {Cis, TrueGray, Lineart},
         {Cis, TrueGray, Lineart}, {Cis, ToC24, ToGray8, Lineart}},
        {"type 5, halftone 12", "CDruskelKa", 5, halftone12, 0, 0, {Cis, TrueGray, Diffusion},
         {Cis, TrueGray, Diffusion}, {Cis, ToC24, ToGray8, Diffusion}},
        {"gray through a filter stays gray", "CDruskelKa", 5, With(gray, [](tagScanParameter& p) { p.ColorFilter = 2; }),
         0, 0, {}, {}, {}},
        {"CIstrova type 3: the background pack is the caller's width", "CIstrova", 3, colour, 0, 0, {Cis, LineDiff},
         {Cis, LineDiff}, {Cis, Unpack}},
        {"CRidmoor type 5, colour", "CRidmoor", 5, colour, 0, 0, {Cis, ToC24}, {Cis, ToC24}, {Cis, ToC24, Unpack}},
        {"CRidmoor gray stays gray", "CJelvard", 5, gray, 0, 0, {}, {}, {}},
        {"CRidmoor type 3, colour", "CNevrisk", 3, colour, 0, 0, {Cis}, {Cis}, {Cis, Unpack}},
        {"CRidmoor, no key: type 1", "CRidmoor", 0, colour, 0, 0, {}, {}, {Unpack}},
        {"CSarvint, colour", "CSarvint", 5, colour, 0, 0, {}, {}, {Unpack}},
        {"CSarvint, line art at 150", "CKormishta", 5, CallerRecord(0, 1, 150, 150, 2480, 1000), 0, 0,
         {BiLinear, Lineart}, {BiLinear, Lineart}, {Nearest, Lineart}},
        {"CZRPellow type 5, gray", "CZRPellow", 5, gray, 0, 0, {Cis, ToC24, LineDiff, ToGray8},
         {Cis, ToC24, LineDiff, ToGray8}, {Cis, ToC24, ToGray8}},
        {"CZRPellow type 3, colour", "CZRTrevlinDremont", 3, colour, 0, 0, {Cis, LineDiff}, {Cis, LineDiff},
         {Cis, Unpack}},
        {"colour at 200 dpi: scaled", "CDruskelKa", 0, CallerRecord(4, 24, 200, 200, 2480, 1000), 0, 0,
         {Cis, LineDiff, BiLinear}, {Cis, LineDiff, BiLinear}, {Cis, Nearest, Unpack}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The type goes into the low and the high byte, so type 5 is written as 5 + 5 * 256 =
        // 1285. Type 0 writes an unrelated key instead, and the class falls back to its own type.
        Conf(c.type ? "PellowColorTransferType " + std::to_string(c.type | c.type << 8) + "\n" : "DebugLevel 0\n");
        ModelUnderTest m(c.model, PellowUnitsInquiry());
        NVMDATA nvm = {};
        nvm.LeadingEgdeADFFrontPage = c.frontLeading;
        nvm.LeadingEdgeADFRearPage = c.rearLeading;
        m->SetNvmData(&nvm);
        m.Derive(c.caller);
        EXPECT_EQ(Stages(*m.model, 0), c.front) << Text(*m.model, 0);
        EXPECT_EQ(Stages(*m.model, 1), c.rear) << Text(*m.model, 1);
        EXPECT_EQ(Stages(*m.model, 2), c.background) << Text(*m.model, 2);
        EXPECT_EQ(Stages(*m.model, 3), c.background);
    }
}

TEST_F(PellowLists, BlocksOfEachSide)
{
    // Type 3 in duplex, Left 100, leading edges 60 apart, side edges apart.
    Conf("PellowColorTransferType 3\n");
    ModelUnderTest m("CDruskelKa", PellowUnitsInquiry());
    auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
    NVMDATA nvm = {};
    nvm.LeadingEgdeADFFrontPage = 10;
    nvm.LeadingEdgeADFRearPage = 70;
    // The side edges are 60 apart, which is 30 pixels at 300 dpi: the front pack starts at 100 +
    // 20 = 120 and the rear pack at 100 - 10 = 90.
    nvm.SideEdgeADFFrontPage = 7;    // shift 20
    nvm.SideEdgeADFRearPage = -53;   // shift -10
    m->SetNvmData(&nvm);
    tagScanParameter p = CallerRecord(4, 24, 300, 300, 2000, 1000, 4);
    p.Left = 100;
    m.Derive(p);
    // The whole text is compared, so the stage order, the printed fields and the wording of
    // ImageProcessListText all count. The pack already takes the 2000 pixels from 120 on, which
    // leaves the cut with 0 at left and right and only the 30 lines at the top.
    EXPECT_EQ(Text(*m.model, 0),
              "ImageProcess Stage 0 : Pellow Cis Pack\n -> dwLeft : 120\n -> dwPixels : 2000\n -> dwPixelSize : 3\n"
              " -> dwResolution : 300\n -> blReverse : 1\n"
              "ImageProcess Stage 1 : Line Difference\n -> Pixel : 2000\n -> dwSkipLines[0] : 1\n"
              " -> dwSkipLines[1] : 0\n -> dwSkipLines[2] : 0\n"
              "ImageProcess Stage 2 : Cut Image\n -> Pixel : 2000\n -> blColor : 1\n -> blDelayCutTop : 1\n"
              " -> dwCutLeft : 0\n -> dwCutRight : 0\n -> dwCutTop : 30\n");
    EXPECT_EQ(pellow.RearBlocks.CisPack.dwLeft, 90u);
    EXPECT_EQ(pellow.RearBlocks.CisPack.dwPixels, 2000u);
    EXPECT_EQ(pellow.RearBlocks.CisPack.blReverse, 0);
    EXPECT_EQ(pellow.RearBlocks.Cut.blDelayCutTop, 0);
    EXPECT_EQ(pellow.RearBlocks.Cut.dwCutTop, 30u);
    // The rear step has to point at the rear's own block; with the front's block the rear would
    // start at 120 and be reversed.
    EXPECT_EQ(pellow.RearImageSteps[0].pParameter, &pellow.RearBlocks.CisPack);
    // The background pack: the caller's Left at the device's resolution and
    // the front's width.
    EXPECT_EQ(pellow.BackgroundCisPack.dwLeft, 100u);
    EXPECT_EQ(pellow.BackgroundCisPack.dwPixels, 2000u);
    // Rear only: the front pack is not reversed.
    p.ScanMethod = 5;
    // The same model is derived again, so the derivation has to clear the reverse flag that the
    // duplex run left at 1.
    m.Derive(p);
    EXPECT_EQ(pellow.FrontBlocks.CisPack.blReverse, 0);
    EXPECT_EQ(pellow.BackgroundCisPack.blReverse, 0);
}

// The pack works on device lines, so its window counts in device pixels, not in the caller's, and
// must not reach past the sensor's 2580.
TEST_F(PellowLists, BackgroundPackAtTheDeviceResolutionWithinTheSensor)
{
    Conf("PellowColorTransferType 3\n");
    {
        // Colour at 150 dpi read at 300: Left 100 units is 100 pixels there.
        ModelUnderTest m("CIstrova", PellowUnitsInquiry());
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        tagScanParameter p = CallerRecord(4, 24, 150, 150, 1000, 1000);
        p.Left = 100;
        m.Derive(p);
        // 1000 units are 500 pixels for the caller at 150 dpi but 1000 at the device's 300; a pack
        // of 500 pixels from 50 on would take the wrong part of the line.
        EXPECT_EQ(pellow.BackgroundCisPack.dwLeft, 100u);
        EXPECT_EQ(pellow.BackgroundCisPack.dwPixels, 1000u);
    }
    {
        // A window reaching past the sensor: the pack stops at its end and
        // the scale makes up the caller's width.
        ModelUnderTest m("CIstrova", PellowUnitsInquiry());
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        tagScanParameter p = CallerRecord(4, 24, 300, 300, 2480, 1000);
        p.Left = 200;
        m.Derive(p);
        EXPECT_EQ(pellow.BackgroundCisPack.dwLeft, 200u);
        // 2580 - 200 leaves 2380 pixels, 100 short of the 2480 asked for, so Nearest has to follow
        // the pack.
        EXPECT_EQ(pellow.BackgroundCisPack.dwPixels, 2380u);
        EXPECT_EQ(Stages(*m.model, 2), (Ids{Cis, Nearest, Unpack}));
        // The line count is changed after Derive, so the background variables are set up again
        // before the list is read.
        m->NewScanParameter.byBackgroundLines = 2;
        m->InitializeBackgroundVariables();
        unsigned count = 0;
        CImageProcess_InitializeParameter* steps = nullptr;
        m->GetImageProcessVariable(2, &count, &steps);
        // Two sensor lines of 2580 * 3 = 7740 bytes go in, 15480 bytes together, and two caller
        // lines of 2480 * 3 = 7440 bytes must come out.
        EXPECT_TRUE(ListKeepsLines(count, steps, {2580 * 3, 1}, 2, 2580 * 6, {2480 * 3, 1}, 2, true, 1));
    }
}

TEST_F(PellowLists, RearPassThroughInDuplexOnly)
{
    // CRidmoor type 2, Left 5, Width 2580: cuts 5 and -5. The front moves
    // right by 5 (a cut of 10, 10 pixels of padding), the rear left by 5 (no
    // cut): in duplex the empty rear list passes its lines through.
    Conf("PellowColorTransferType 2\n");
    // The front list is the same in both methods; the method decides only what becomes of an empty
    // rear list.
    for (const uint8_t method : {1, 4}) {
        SCOPED_TRACE(method);
        ModelUnderTest m("CRidmoor", PellowUnitsInquiry());
        auto& pellow = dynamic_cast<CPellowScanner&>(*m.model);
        NVMDATA nvm = {};
        nvm.SideEdgeADFFrontPage = 20;
        nvm.SideEdgeADFRearPage = -10;
        m->SetNvmData(&nvm);
        tagScanParameter p = CallerRecord(4, 24, 300, 300, 2580, 1000, method);
        p.Left = 5;
        m.Derive(p);
        EXPECT_EQ(Stages(*m.model, 0), (Ids{Cut, Pad})) << Text(*m.model, 0);
        EXPECT_EQ(pellow.FrontBlocks.Cut.dwCutLeft, 10u);
        // Cutting 10 of the 2580 pixels leaves 2570, or 7710 bytes; 30 bytes of padding on the
        // right bring the line back to 7740, the full width.
        EXPECT_EQ(pellow.FrontBlocks.Padding.dwSourceBytesPerLine, 2570u * 3);
        EXPECT_EQ(pellow.FrontBlocks.Padding.dwRightPaddingBytes, 30u);
        if (method == 4) {
            EXPECT_EQ(Stages(*m.model, 1), Ids{Pass});
            EXPECT_EQ(pellow.RearNoProcessing.Pixel, 2580u);
        } else {
            EXPECT_EQ(Stages(*m.model, 1), Ids{});
        }
    }
}

TEST_F(PellowLists, ScaleLengthLeavesOutTheRealignedLine)
{
    // Colour at 200 dpi, 3303 units: 2202 caller lines from 3304 device
    // lines, one of which the line realignment holds back.
    ModelUnderTest m("CDruskelKa", PellowUnitsInquiry());
    m.Derive(CallerRecord(4, 24, 200, 200, 300, 3303));
    // 2202 caller lines at 200 dpi span 2202 * 3 / 2 = 3303 lines at 300 dpi, and 3304 is the next
    // multiple of 4.
    EXPECT_EQ(m->dwDeviceLines, 3304u);
    const CImageProcess_Parameter_Scale& scale = m->ImageBlocks.Scale;
    // The scale must be told how many lines reach it, not how many the device sends: 3304 less the
    // one held back is 3303, which keeps the ratio at exactly 3 to 2.
    EXPECT_EQ(scale.dwSrcLength, 3303u);
    EXPECT_EQ(scale.dwDestLength, 2202u);
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m->GetImageProcessVariable(0, &count, &steps);
    EXPECT_TRUE(ListKeepsLines(count, steps, {2580 * 3, 1}, 3304, m->GetTransferSize(), {200 * 3, 1}, 2202, true, 7));
    // Without the realignment (CRidmoor, 300 x 150) every line but the
    // padding counts.
    ModelUnderTest r("CRidmoor", PellowUnitsInquiry());
    r.Derive(CallerRecord(4, 24, 150, 150, 300, 3303));
    // 3303 units are 1651.5 lines at 150 dpi, taken as 1651; the device reads 1652, and the extra
    // line stays out of the length.
    EXPECT_EQ(r->ImageBlocks.Scale.dwSrcLength, 1651u);
    EXPECT_EQ(r->dwDeviceLines, 1652u);
}

}  // namespace
