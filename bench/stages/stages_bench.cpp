// Image-stage throughput: every stage kind on a 300 dpi A4 page (2480 x 3508
// pixels in the kind's input format), fed as a one-stage chain in blocks of
// 0x40000 bytes (the models' transfer size) cut to whole input units, beside
// memcpy of the same blocks; then the registered model's 200 dpi colour chain
// on its device page, beside the device's 37.5 MB/s.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ImageProcess.h"
#include "ScannerManager.h"
#include "ScannerModels.h"
#include "bench_timing.h"
#include "inquiry_record.h"

namespace {

// Measures how fast the image stages turn scanner bytes into output. A random page is pushed
// through a chain in blocks of whole input units, and the best of several passes gives the rate.
// One part builds a one-stage chain per kind and sets it beside a plain copy of the same blocks.
// The other asks a registered model to turn a 200 dpi colour request into device settings and a
// stage list, then compares that chain with the device's data rate. Both parts share the page
// generator and the block loop, so their block cutting is the same.
constexpr uint32_t kWidth = 2480, kLength = 3508;
constexpr uint32_t kTransfer = 0x40000;
constexpr double kDeviceBytesPerSecond = 37.5e6;
constexpr int kReps = 5;

// The generator restarts from the same seed on every call, so two pages of equal size hold the
// same bytes and results can be compared between kinds and between runs.
std::vector<uint8_t> Page(size_t bytes)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> page(bytes);
    for (auto& b : page)
        b = static_cast<uint8_t>(rng());
    return page;
}

// Runs the page through the chain in blocks of whole `unit`s; false when a
// block fails.
bool RunPage(CImageProcess& chain, std::vector<uint8_t>& page, uint32_t unit)
{
    // Rounds the transfer size down to whole units: with 7440-byte lines, 262144 / 7440 gives 35
    // lines, or 260400 bytes. A unit larger than the transfer size still goes in whole, since the
    // count is at least 1.
    const uint32_t block = std::max(kTransfer / unit, 1u) * unit;
    // One chain object is run over the page several times, so it is reset before the first block
    // of each pass.
    if (!chain.Reset())
        return false;
    for (size_t at = 0; at < page.size(); at += block) {
        uint8_t* out = nullptr;
        uint32_t size = 0;
        // The last block may be short but still holds whole units, because the page is a multiple
        // of the unit: 3508 lines make 100 blocks of 35 and one of 8.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, page.size() - at));
        if (!chain.Process(page.data() + at, n, &out, &size))
            return false;
    }
    return true;
}

// One row of the benchmark table. The type behind record depends on id, so the two must be changed
// together; unit times units is the page size in bytes.
struct Kind {
    const char* name;
    uint32_t id;
    const void* record;
    uint32_t unit;   // bytes of one whole input unit (a line, or a pair of lines)
    uint32_t units;  // units of the page
};

// The source is the full A4 page at 24 bits per pixel, so a caller chooses just the destination
// size, in pixels and lines.
CImageProcess_Parameter_Scale Scale(uint32_t dw, uint32_t dl)
{
    CImageProcess_Parameter_Scale p = {};
    p.dwSrcWidth = kWidth;
    p.dwSrcLength = kLength;
    p.dwDestWidth = dw;
    p.dwDestLength = dl;
    p.dwBitsPerPixel = 24;
    return p;
}

CImageProcess_Parameter_YCCToC24 YCC()
{
    CImageProcess_Parameter_YCCToC24 p = {};
    p.Pixel = kWidth;
    p.fYCCRPart = 0.299;
    p.fYCCGPart = 0.587;
    p.fYCCBPart = 0.114;
    return p;
}

// Times each kind alone. A kind whose chain can't be built is reported and skipped, and the others
// still run.
void BenchKinds()
{
    // The table below keeps bare pointers to these records. The ones that are not const are either
    // filled in further down or handed over as writable state.
    static const CImageProcess_Parameter_Pixel pixel = {kWidth};
    static const CImageProcess_Parameter_ColorToGray gray = {kWidth, 0.212671, 0.71516, 0.072169, 0};
    static const CImageProcess_Parameter_GrayToLineart lineart = {kWidth, 128};
    static CImageProcess_Parameter_GrayToHalftone halftone = {kWidth, 0, 0, {}};
    static const CImageProcess_Parameter_YCCToC24 ycc = YCC();
    static const CImageProcess_Parameter_C24ToVoskeYCC toYcc = {kWidth, 0.299, 0.587, 0.114};
    // 300 to 200 dpi is two thirds: 2480 becomes 1653 and 3508 becomes 2338, both rounded down.
    // Scaling up doubles both sides, so that stage writes four times the pixels it reads while its
    // rate still counts input bytes.
    static const CImageProcess_Parameter_Scale down = Scale(1653, 2338), up = Scale(2 * kWidth, 2 * kLength);
    static const CImageProcess_Parameter_CutImage cut = {1, 0, kWidth, 40, 40, 100};
    static const CImageProcess_Parameter_LineDifference gap = {kWidth, {0, 2, 4}};
    static CImageProcess_Parameter_SoftwareGamma gamma = {3, kWidth, {}};
    static const CImageProcess_Parameter_YCC422ToTrueGray trueGray = {kWidth, 1, {}};
    static const CImageProcess_Parameter_PellowCisPack pellow = {300, 3, 50, kWidth, 1};
    static CImageProcess_Parameter_HoldremRGBCisPack holdrem = {};
    static const CImageProcess_Parameter_HorizontalMirror mirror = {kWidth, 3};
    static const CImageProcess_Parameter_LeftRightPadding padding = {3 * kWidth, 30, 30, 0xFF};
    static const CImageProcess_Parameter_ModifyWidth width = {3 * kWidth, 3 * kWidth + 60, 0xFF};
    // An inverting curve for all three channels: 0 maps to 255 and 255 to 0.
    for (int i = 0; i < 256; ++i)
        gamma.bGammaTable[0][i] = gamma.bGammaTable[1][i] = gamma.bGammaTable[2][i] = static_cast<uint8_t>(255 - i);
    // Four sections of 2480 / 4 = 620 pixels. The record starts zeroed, so section order entries
    // not set here stay 0.
    holdrem.dwPixelsPerSection = kWidth / 4;
    holdrem.dwBytesPerPixel = 3;
    holdrem.dwPixels = kWidth;
    holdrem.bSectionOrder[0] = 3, holdrem.bSectionOrder[1] = 2, holdrem.bSectionOrder[2] = 1;

    const uint32_t rgb = 3 * kWidth;
    // Kinds that take lines in pairs have kLength / 2 = 1754 units. For example, a 4:2:2 unit of 4
    // * 2480 bytes is two lines at two bytes a pixel.
    const Kind kinds[] = {
        {"Color 24 to Color 48", kStageColor24ToColor48, &pixel, rgb, kLength},
        {"Color 24 to Gray 16", kStageColor24ToGray16, &gray, rgb, kLength},
        {"Color 24 to Gray 8", kStageColor24ToGray8, &gray, rgb, kLength},
        {"Gray 8 to Gray 16", kStageGray8ToGray16, &pixel, kWidth, kLength},
        {"Gray 8 to Lineart", kStageGray8ToLineart, &lineart, kWidth, kLength},
        {"Gray 8 to Halftone", kStageGray8ToHalftone, &halftone, kWidth, kLength},
        {"Gray 8 to Error Diffusion", kStageGray8ToErrorDiffusion, &pixel, kWidth, kLength},
        {"Voske YCC to Color 24", kStageVoskeYCCToColor24, &ycc, rgb, kLength / 2},
        {"Color 24 to Voske YCC", kStageColor24ToVoskeYCC, &toYcc, 2 * rgb, kLength / 2},
        {"Brisoll Color Pack", kStageBrisollColorPack, &pixel, rgb, kLength},
        {"Bilinear Scale 300>200", kStageBilinearScale, &down, rgb, kLength},
        {"Nearest Scale 300>200", kStageNearestScale, &down, rgb, kLength},
        {"High Quality Scale up x2", kStageHighQualityScaleUp, &up, rgb, kLength},
        {"Cut Image", kStageCutImage, &cut, rgb, kLength},
        {"Line Difference", kStageLineDifference, &gap, rgb, kLength},
        {"Background Color Unpack", kStageBackgroundColorUnpack, &pixel, rgb, kLength},
        {"Software gamma", kStageSoftwareGamma, &gamma, rgb, kLength},
        {"Pellow YCC422 to C24", kStagePellowYCC422ToC24, &ycc, 4 * kWidth, kLength / 2},
        {"Pellow YCC422 to TrueGray", kStagePellowYCC422ToTrueGray, &trueGray, 4 * kWidth, kLength / 2},
        {"Pellow Cis Pack", kStagePellowCisPack, &pellow, 3 * 2580, kLength},
        {"Holdrem RGB Cis Pack", kStageHoldremRGBCisPack, &holdrem, rgb, kLength},
        {"Horizontal Mirror", kStageHorizontalMirror, &mirror, rgb, kLength},
        {"Left Right Padding", kStageLeftRightPadding, &padding, rgb, kLength},
        {"Modify Width", kStageModifyWidth, &width, rgb, kLength},
        {"No Processing", kStageNoProcessing, &pixel, rgb, kLength},
    };
    std::printf("A4 300 dpi page in each kind's input format, blocks of 0x%X bytes cut to whole units, best of %d\n",
                kTransfer, kReps);
    std::printf("%-26s %9s %9s %8s %s\n", "kind", "MB/s", "memcpy", "ratio", "(input MB/s; target >= 1000)");
    for (const Kind& k : kinds) {
        // A fresh page for each kind: the chain gets a writable pointer, so a change made in place
        // could not carry over to the next kind.
        std::vector<uint8_t> page = Page(size_t(k.unit) * k.units);
        CImageProcess chain;
        CImageProcess_InitializeParameter step = {k.id, const_cast<void*>(k.record)};
        if (!chain.Initialize(1, &step)) {
            std::printf("%-26s not built (status %d)\n", k.name, chain.lStatus);
            continue;
        }
        // This pass is not timed and keeps first-use costs out of the figures. Once a pass fails,
        // ok stops later ones from doing any work, so the rate on a line marked FAILED means
        // nothing.
        bool ok = RunPage(chain, page, k.unit);
        const double stage = bench::BestSeconds(kReps, [&] { ok = ok && RunPage(chain, page, k.unit); });
        // Must match the block size worked out in RunPage, or the copy would be timed on different
        // cuts.
        const uint32_t block = std::max(kTransfer / k.unit, 1u) * k.unit;
        std::vector<uint8_t> copy(block);
        const double memcpySeconds = bench::BestSeconds(kReps, [&] {
            for (size_t at = 0; at < page.size(); at += block) {
                std::memcpy(copy.data(), page.data() + at, std::min<size_t>(block, page.size() - at));
                // Tells the compiler that the copied bytes are used, so it can't drop the memcpy.
                asm volatile("" : : "r"(copy.data()) : "memory");
            }
        });
        // Megabytes of 10^6 input bytes: a 7440 x 3508 page is 26.1 MB, so the 1000 MB/s target
        // allows about 26 ms.
        const double mb = double(page.size()) / 1e6;
        std::printf("%-26s %9.0f %9.0f %8.2f%s%s\n", k.name, mb / stage, mb / memcpySeconds, memcpySeconds / stage,
                    mb / stage < 1000 ? "  below 1 GB/s" : "", ok ? "" : "  FAILED");
    }
}

// The registered model's 200 dpi colour chain on its device page.
void BenchModelChain()
{
    const ModelTraits* traits = FindModelTraits(LLD_BENCH_MODEL_CLASS);
    CScanner* model = traits ? traits->pCreate() : nullptr;
    if (!model) {
        std::printf("model %s: not found\n", LLD_BENCH_MODEL_CLASS);
        return;
    }
    // The bytes outlive the model, which is deleted before this function returns, so the pointer
    // handed over stays valid for the model's whole life.
    scansim::InquiryRecord inquiry;
    inquiry.pixelUnits(32, 4, 8, 16, 16, 8).lineUnits(2, 4, 8, 2, 2, 2, 16, 16);
    std::vector<uint8_t> bytes = inquiry.bytes();
    model->SetInquiryData(bytes.data());
    SCANPARAMETER_UNION request = {};
    request.Version = 200;
    request.Size = 116;
    request.BaseRes = 300;
    request.Width = 2472;  // 1648 pixels at 200 dpi, a whole colour unit
    request.Length = kLength;
    request.XRes = request.YRes = 200;
    // Width and length are in 1/300 inch: 2472 gives 1648 pixels at 200 dpi, and 3508 gives 2338
    // lines, rounded down.
    request.PixelNum = 200 * request.Width / 300;
    request.LineNum = 200 * kLength / 300;
    request.BytesPerLine = 3 * request.PixelNum;
    request.ScanMode = kScanColor;
    request.BitsPerPixel = 24;
    request.ScanMethod = kMethodFeederFront;
    request.DitherIndex = 1;
    CScannerManagerScannerItem item;
    item.pScanner = model;
    // The order matters: the request is set, then transformed, and only then are the device
    // parameters and the stage list read.
    model->SetAPScanParameter(&request);
    model->TransformScanParameter(&item);
    const SCANPARAMETER_UNION& device = model->NewScanParameter;
    unsigned count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model->GetImageProcessVariable(0, &count, &list);
    CImageProcess chain;
    // The device's own line, not the requested one, is the input unit. The product is taken in 64
    // bits so that it can't wrap before the division.
    const uint32_t line = static_cast<uint32_t>(uint64_t(device.PixelNum) * device.BitsPerPixel / 8);
    // An all-ones line count gives no page length to allocate, so it is refused along with an
    // empty line or a chain that can't be built.
    if (!chain.Initialize(count, list) || line == 0 || device.LineNum == 0xFFFFFFFFu) {
        std::printf("model %s: the 200 dpi colour chain does not build (status %d)\n", LLD_BENCH_MODEL_CLASS,
                    chain.lStatus);
        delete model;
        return;
    }
    std::vector<uint8_t> page = Page(size_t(line) * device.LineNum);
    bool ok = RunPage(chain, page, line);
    const double seconds = bench::BestSeconds(kReps, [&] { ok = ok && RunPage(chain, page, line); });
    std::printf("\nmodel %s, 200 dpi colour: device page %u x %u at %u x %u dpi (%.1f MB), chain of %u stage(s):\n",
                LLD_BENCH_MODEL_CLASS, device.PixelNum, device.LineNum, device.XRes, device.YRes,
                double(page.size()) / 1e6, count);
    std::printf("%s", ImageProcessListText(count, list).c_str());
    std::printf("chain   %8.1f pages/s%s\n", 1 / seconds, ok ? "" : "  FAILED");
    // A 15 MB page takes the device 0.4 s, or 2.5 pages/s; a chain that needs 50 ms for it does 20
    // pages/s, a ratio of 8.
    std::printf("device  %8.2f pages/s at 37.5 MB/s; ratio chain / device %.1f\n",
                kDeviceBytesPerSecond / double(page.size()), 1 / seconds / (kDeviceBytesPerSecond / double(page.size())));
    delete model;
}

}  // namespace

int main()
{
    BenchKinds();
    BenchModelChain();
    return 0;
}
