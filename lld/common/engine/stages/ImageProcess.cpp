// Image-stage chain, its stage table and the stage names.
#include "ImageProcess.h"
#include "ImageStages.h"

#if LLD_GEN == 1
#include "QXObj.h"
#endif

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Runs image data through a chain of stages chosen by id from a function table. Initialize finds
// the rows, copies the parameter records and calls each Init; Process then hands each stage's
// output to the next, and Release calls Terminate and frees the memory. The first stage with a
// nonzero lStatus stops the operation, and its status becomes the chain's. Blocks come from
// ImageProcessAlloc and output space from ResizeStageBuffer; both count their calls in
// process-wide atomics, through which a chosen call can be made to fail.
std::atomic<unsigned> allocationCalls{0};
std::atomic<unsigned> failingCall{0};
std::atomic<long> liveBlocks{0};
std::atomic<unsigned> reservationCalls{0};
std::atomic<unsigned> failingReservation{0};

void NoProcessingDo(CImageProcess_StageInformation* stage)
{
    // On failure ResizeStageBuffer has already set lStatus, which is what makes Process stop; the
    // zero size only keeps the stage's result consistent.
    if (!CImageProcess::ResizeStageBuffer(stage, stage->dwInputSize)) {
        stage->dwOutputSize = 0;
        return;
    }
    if (stage->dwInputSize)
        std::memcpy(stage->pOutput, stage->pInput, stage->dwInputSize);
    stage->dwOutputSize = stage->dwInputSize;
}

void Nothing(CImageProcess_StageInformation*) {}

// Added to each output reservation and counted in dwOutputCapacity, so a stage that asks for n
// bytes has n + 32 from pOutput on.
constexpr uint32_t kSpareBytes = 32;

// Parameter copies start at the alignment of any record (they hold doubles).
size_t RecordSlot(size_t size)
{
    constexpr size_t align = alignof(std::max_align_t);
    // Rounds up to a multiple of the alignment: with 16, a 20-byte record gives 35 / 16 = 2 and
    // takes 32 bytes, while a 32-byte one stays at 32.
    return (size + align - 1) / align * align;
}
constexpr uintptr_t kOutputAlignment = 16;

}  // namespace

// Columns are id, parameter size, Init, Reset, Do and Terminate. Process calls Do without a null
// check, so a real row must have one; Terminate may be null. The size must match the record
// callers pass for that id, because Initialize copies that many bytes. Searches stop at the
// kStageTableEnd row, which must stay last.
const CImageProcess_Function CImageProcess_FunctionTable[] = {
    {kStageColor24ToColor48, sizeof(CImageProcess_Parameter_Pixel), ImageStageDoubleBytesInit, Nothing, ImageStageColor24ToColor48Do, nullptr},
    {kStageColor24ToGray16, sizeof(CImageProcess_Parameter_ColorToGray), ImageStageColorToGrayInit, Nothing, ImageStageColor24ToGray16Do, nullptr},
    {kStageColor24ToGray8, sizeof(CImageProcess_Parameter_ColorToGray), ImageStageColorToGrayInit, Nothing, ImageStageColor24ToGray8Do, nullptr},
    {kStageGray8ToGray16, sizeof(CImageProcess_Parameter_Pixel), ImageStageDoubleBytesInit, Nothing, ImageStageGray8ToGray16Do, nullptr},
    {kStageGray8ToLineart, sizeof(CImageProcess_Parameter_GrayToLineart), ImageStageLineartInit, Nothing, ImageStageLineartDo, nullptr},
    {kStageGray8ToHalftone, sizeof(CImageProcess_Parameter_GrayToHalftone), ImageStageHalftoneInit, ImageStageHalftoneReset, ImageStageHalftoneDo, nullptr},
    {kStageGray8ToErrorDiffusion, sizeof(CImageProcess_Parameter_Pixel), ImageStageErrorDiffusionInit, ImageStageErrorDiffusionReset, ImageStageErrorDiffusionDo, ImageStageErrorDiffusionTerminate},
    {kStageVoskeYCCToColor24, sizeof(CImageProcess_Parameter_YCCToC24), ImageStageVoskeYCCToColor24Init, Nothing, ImageStageVoskeYCCToColor24Do, nullptr},
    {kStageColor24ToVoskeYCC, sizeof(CImageProcess_Parameter_C24ToVoskeYCC), ImageStageColor24ToVoskeYCCInit, ImageStageColor24ToVoskeYCCReset, ImageStageColor24ToVoskeYCCDo, nullptr},
    {kStageBrisollColorPack, sizeof(CImageProcess_Parameter_Pixel), ImageStageBrisollColorPackInit, Nothing, ImageStageBrisollColorPackDo, nullptr},
    {kStageBilinearScale, sizeof(CImageProcess_Parameter_Scale), ImageStageBilinearScaleInit, ImageStageBilinearScaleReset, ImageStageBilinearScaleDo, nullptr},
    {kStageNearestScale, sizeof(CImageProcess_Parameter_Scale), ImageStageNearestScaleInit, ImageStageNearestScaleReset, ImageStageNearestScaleDo, nullptr},
    {kStageHighQualityScaleUp, sizeof(CImageProcess_Parameter_Scale), ImageStageHighQualityScaleInit, Nothing, ImageStageHighQualityScaleDo, nullptr},
    {kStageCutImage, sizeof(CImageProcess_Parameter_CutImage), ImageStageCutImageInit, ImageStageCutImageReset, ImageStageCutImageDo, nullptr},
    {kStageLineDifference, sizeof(CImageProcess_Parameter_LineDifference), ImageStageLineDifferenceInit, ImageStageLineDifferenceReset, ImageStageLineDifferenceDo, ImageStageLineDifferenceTerminate},
    {kStageBackgroundColorUnpack, sizeof(CImageProcess_Parameter_Pixel), ImageStageBackgroundColorUnpackInit, Nothing, ImageStageBackgroundColorUnpackDo, nullptr},
    {kStageSoftwareGamma, sizeof(CImageProcess_Parameter_SoftwareGamma), ImageStageSoftwareGammaInit, Nothing, ImageStageSoftwareGammaDo, nullptr},
    {kStagePellowYCC422ToC24, sizeof(CImageProcess_Parameter_YCCToC24), ImageStageYCC422ToC24Init, Nothing, ImageStageYCC422ToC24Do, nullptr},
    {kStagePellowYCC422ToTrueGray, sizeof(CImageProcess_Parameter_YCC422ToTrueGray), ImageStageYCC422ToTrueGrayInit, Nothing, ImageStageYCC422ToTrueGrayDo, nullptr},
    {kStagePellowCisPack, sizeof(CImageProcess_Parameter_PellowCisPack), ImageStagePellowCisPackInit, Nothing, ImageStageCisPackDo, nullptr},
    {kStageHoldremRGBCisPack, sizeof(CImageProcess_Parameter_HoldremRGBCisPack), ImageStageHoldremRGBCisPackInit, Nothing, ImageStageCisPackDo, nullptr},
    {kStageHorizontalMirror, sizeof(CImageProcess_Parameter_HorizontalMirror), ImageStageHorizontalMirrorInit, Nothing, ImageStageHorizontalMirrorDo, nullptr},
    {kStageLeftRightPadding, sizeof(CImageProcess_Parameter_LeftRightPadding), ImageStageLeftRightPaddingInit, Nothing, ImageStageLeftRightPaddingDo, nullptr},
#if LLD_GEN != 1
    {kStageModifyWidth, sizeof(CImageProcess_Parameter_ModifyWidth), ImageStageModifyWidthInit, Nothing, ImageStageModifyWidthDo, nullptr},
#endif
    {kStageNoProcessing, sizeof(CImageProcess_Parameter_Pixel), Nothing, Nothing, NoProcessingDo, nullptr},
    {kStageTableEnd, 0, nullptr, nullptr, nullptr, nullptr},
};

// Also names stages that have no row in the function table, such as kStageColor48ToColor24, so
// having a name does not mean that Initialize accepts the id.
const ImageProcessStageName ImageProcessStageNameTable[] = {
    {kStageColor48ToColor24, "Color 48 to Color 24"},
    {kStageColor48ToGray16, "Color 48 to Gray 16"},
    {kStageColor48ToGray8, "Color 48 to Gray 8"},
    {kStageColor24ToColor48, "Color 24 to Color 48"},
    {kStageColor24ToGray16, "Color 24 to Gray 16"},
    {kStageColor24ToGray8, "Color 24 to Gray 8"},
    {kStageGray16ToColor48, "Gray 16 to Color 48"},
    {kStageGray16ToColor24, "Gray 16 to Color 24"},
    {kStageGray16ToGray8, "Gray 16 to Gray 8"},
    {kStageGray8ToColor48, "Gray 8 to Color 48"},
    {kStageGray8ToColor24, "Gray 8 to Color 24"},
    {kStageGray8ToGray16, "Gray 8 to Gray 16"},
    {kStageGray8ToLineart, "Gray 8 to Lineart"},
    {kStageGray8ToHalftone, "Gray 8 to Halftone"},
    {kStageGray8ToErrorDiffusion, "Gray 8 to Error Diffusion"},
    {kStageVoskeYCCToColor24, "Voske YCC to Color 24"},
    {kStageColor24ToVoskeYCC, "Color 24 to Voske YCC"},
    {kStageBrisollColorPack, "Brisoll Color Pack"},
    {kStageBilinearScale, "Bilinear Scale"},
    {kStageNearestScale, "Nearest Scale"},
    {kStageHighQualityScaleUp, "High Quality Scale up"},
    {kStageCutImage, "Cut Image"},
    {kStageLineDifference, "Line Difference"},
    {kStageWelliskDuplexToFaceDown, "Wellisk Duplex to Face Down"},
    {kStageWelliskDuplexToFaceUp, "Wellisk Duplex to Face Up"},
    {kStageBackgroundColorUnpack, "Background Color Unpack"},
    {kStageVoskeShiftBug, "Voske Shift bug"},
    {kStageSoftwareGamma, "Software gamma"},
    {kStagePellowYCC422ToC24, "Pellow YCC422 to C24"},
    {kStagePellowYCC422ToTrueGray, "Pellow YCC422 to TrueGray"},
    {kStagePellowCisPack, "Pellow Cis Pack"},
    {kStageHoldremRGBCisPack, "Holdrem RGB Cis Pack"},
    {kStageHorizontalMirror, "Horizontal Mirror"},
    {kStageLeftRightPadding, "Left Right Padding"},
#if LLD_GEN != 1
    {kStageModifyWidth, "Modify Width"},
#endif
    {kStageNoProcessing, "No Processing"},
    {kStageTableEnd, ""},
};

const char* ImageProcessStageNameOf(uint32_t stage)
{
    // The end row stops the loop before it is compared, so kStageTableEnd itself gives null like
    // an unknown id, not the empty name.
    for (const ImageProcessStageName* row = ImageProcessStageNameTable; row->dwStage != kStageTableEnd; ++row) {
        if (row->dwStage == stage)
            return row->szName;
    }
    return nullptr;
}

void* ImageProcessAlloc(size_t size)
{
    // The increment returns this call's own number, so with several threads still only one call
    // can match the failing number.
    const unsigned call = ++allocationCalls;
    const unsigned failing = failingCall.load();
    if (failing && call == failing)
        return nullptr;
    // malloc(0) may return null, so at least one byte is requested and null means failure only.
    void* block = std::malloc(size ? size : 1);
    if (block)
        ++liveBlocks;
    return block;
}

void ImageProcessFree(void* block)
{
    if (!block)
        return;
    // The count stays right only if each block freed here came from ImageProcessAlloc.
    --liveBlocks;
    std::free(block);
}

// Makes the nth allocation from now fail, once: after 5 calls, n = 2 stores 7 and the second next
// call returns null. Zero turns it off.
void ImageProcessFailAllocation(unsigned n) { failingCall = n ? allocationCalls.load() + n : 0; }

void ImageProcessFailReservation(unsigned n) { failingReservation = n ? reservationCalls.load() + n : 0; }

unsigned ImageProcessReservationCalls() { return reservationCalls.load(); }

unsigned ImageProcessAllocationCalls() { return allocationCalls.load(); }

long ImageProcessLiveBlocks() { return liveBlocks.load(); }

CImageProcess::~CImageProcess() { Release(); }

void CImageProcess::Release()
{
    // Also cleans up after an Initialize that stopped halfway. Stages from initialized_ on never
    // had Init called, so they get no Terminate, and their zeroed pointers make the frees do
    // nothing.
    for (uint32_t i = 0; pStages && i < dwStageCount; ++i) {
        CImageProcess_StageInformation& stage = pStages[i];
        if (i < initialized_) {
            const CImageProcess_Function& row = CImageProcess_FunctionTable[pTableIndex[i]];
            // Terminate comes before the frees, while the stage's state and buffer still exist.
            if (row.Terminate)
                row.Terminate(&stage);
        }
        ImageProcessFree(stage.pState);
        // pOutput is an aligned address inside this block, so only pOutputBuffer may be freed.
        ImageProcessFree(stage.pOutputBuffer);
    }
    ImageProcessFree(pStages);
    ImageProcessFree(pParameters);
    ImageProcessFree(pTableIndex);
    pStages = nullptr;
    pParameters = nullptr;
    pTableIndex = nullptr;
    dwStageCount = 0;
    initialized_ = 0;
    built_ = false;
}

void CImageProcess::SetStatus(int32_t status)
{
    lStatus = status;
#if LLD_GEN == 1
    // Memory gives the driver's pair for an allocation failure outside the
    // job start; every other status its row of the error table.
    constexpr uint32_t kShortNoMemory = 152;
    // Widened before negation, since -INT32_MIN does not fit in 32 bits; -5 gives 5.
    dwStatusLong = static_cast<uint32_t>(status < 0 ? -int64_t(status) : status);
    dwStatus = status == 0                       ? 0
               : status == kImageProcessNoMemory ? kShortNoMemory
                                                 : QXObj::GetShortStatusFromLong(dwStatusLong);
#endif
}

bool CImageProcess::Initialize(unsigned count, const CImageProcess_InitializeParameter* list)
{
    // Frees any earlier chain first, so an object can be initialized again.
    Release();
    SetStatus(0);
    dwStageCount = count;
    if (count == 0)
        return true;
    pStages = static_cast<CImageProcess_StageInformation*>(ImageProcessAlloc(count * sizeof *pStages));
    // Zeroed at once because Release walks all the stages even when a later step here fails.
    if (pStages)
        std::memset(pStages, 0, count * sizeof *pStages);
    pTableIndex = static_cast<uint32_t*>(ImageProcessAlloc(count * sizeof *pTableIndex));
    if (pTableIndex)
        std::memset(pTableIndex, 0, count * sizeof *pTableIndex);
    if (!pStages || !pTableIndex) {
        SetStatus(kImageProcessNoMemory);
        return false;
    }

    // The first pass checks every id and adds up the slot sizes before any Init runs, so an
    // unknown stage is refused without side effects from the others.
    size_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t row = 0;
        while (CImageProcess_FunctionTable[row].dwStage != kStageTableEnd &&
               CImageProcess_FunctionTable[row].dwStage != list[i].dwStage)
            ++row;
        if (CImageProcess_FunctionTable[row].dwStage == kStageTableEnd) {
            SetStatus(kImageProcessUnknownStage);
            return false;
        }
        pTableIndex[i] = row;
        total += RecordSlot(CImageProcess_FunctionTable[row].dwParameterSize);
    }

    // One block holds all the records; each stage's pParameter points into it and stays valid
    // until Release.
    pParameters = static_cast<uint8_t*>(ImageProcessAlloc(total));
    if (!pParameters) {
        SetStatus(kImageProcessNoMemory);
        return false;
    }

    uint8_t* slot = pParameters;
    for (unsigned i = 0; i < count; ++i) {
        const CImageProcess_Function& row = CImageProcess_FunctionTable[pTableIndex[i]];
        CImageProcess_StageInformation& stage = pStages[i];
        std::memset(&stage, 0, sizeof stage);
        stage.pParameter = slot;
        // A bytewise copy, so the caller's list and records need not outlive this call.
        if (row.dwParameterSize)
            std::memcpy(slot, list[i].pParameter, row.dwParameterSize);
        slot += RecordSlot(row.dwParameterSize);
        if (row.Init)
            row.Init(&stage);
        // Counted before the status check, so that a stage whose Init failed still gets its
        // Terminate in Release.
        initialized_ = i + 1;
        if (stage.lStatus != 0) {
            SetStatus(stage.lStatus);
            return false;
        }
    }
    // Set only once every Init has succeeded; all the failure returns above leave it false.
    built_ = true;
    return true;
}

bool CImageProcess::Reset()
{
    if (!Usable())
        return false;
    for (uint32_t i = 0; i < dwStageCount; ++i) {
        CImageProcess_StageInformation& stage = pStages[i];
        const CImageProcess_Function& row = CImageProcess_FunctionTable[pTableIndex[i]];
        if (row.Reset)
            row.Reset(&stage);
        // Nothing here clears lStatus, so an error left by an earlier run is reported again unless
        // the stage's own Reset clears it. Stages after the failing one are not reset.
        if (stage.lStatus != 0) {
            SetStatus(stage.lStatus);
            return false;
        }
    }
    return true;
}

// Passes one piece of data through all the stages in list order. The result is not copied: *out is
// the last stage's pOutput, so it must be used before that stage runs again or the chain is
// released. On failure both outputs are cleared.
bool CImageProcess::Process(uint8_t* in, uint32_t size, uint8_t** out, uint32_t* outSize)
{
    if (!Usable()) {
        *out = nullptr;
        *outSize = 0;
        return false;
    }
    for (uint32_t i = 0; i < dwStageCount; ++i) {
        CImageProcess_StageInformation& stage = pStages[i];
        const CImageProcess_Function& row = CImageProcess_FunctionTable[pTableIndex[i]];
        stage.pInput = in;
        stage.dwInputSize = size;
        row.Do(&stage);
        // A failed stage ends the run, so later stages keep the input and output of their previous
        // run.
        if (stage.lStatus != 0) {
            SetStatus(stage.lStatus);
            *out = nullptr;
            *outSize = 0;
            return false;
        }
        in = stage.pOutput;
        size = stage.dwOutputSize;
    }
    *out = in;
    *outSize = size;
    return true;
}

// Gives the output a single stage left behind, counting from 0, without running anything. The
// pointer still belongs to the stage.
bool CImageProcess::GetStageResult(unsigned index, uint32_t* size, uint8_t** data) const
{
    // The null check is needed because Initialize sets dwStageCount before it allocates pStages,
    // so a failed allocation leaves a count without an array.
    if (index >= dwStageCount || !pStages || pStages[index].lStatus != 0) {
        *size = 0;
        *data = nullptr;
        return false;
    }
    *size = pStages[index].dwOutputSize;
    *data = pStages[index].pOutput;
    return true;
}

// Makes pOutput a 16-byte aligned area for at least n bytes plus the spare ones. A growing buffer
// loses its old contents, so a stage must reserve before it writes. Failure is reported both in
// lStatus and by returning false.
bool CImageProcess::ResizeStageBuffer(CImageProcess_StageInformation* stage, uint32_t n)
{
    // Counted on every call, even when the present buffer is large enough, so these numbers differ
    // from the allocation calls.
    const unsigned call = ++reservationCalls;
    const unsigned failing = failingReservation.load();
    if (failing && call == failing) {
        stage->lStatus = kImageProcessNoMemory;
        return false;
    }
    // 64-bit sum: n near 4 GiB must not wrap to a small buffer.
    const uint64_t needed = uint64_t(n) + kSpareBytes;
    // The largest n that passes is 4294967263; one more needs 4294967296 bytes, which
    // dwOutputCapacity cannot hold.
    if (needed > UINT32_MAX) {
        stage->lStatus = kImageProcessNoMemory;
        return false;
    }
    // Buffers never shrink: after n = 1000 the capacity is 1032, so n = 900, needing 932, keeps
    // the block and pOutput.
    if (stage->pOutputBuffer && stage->dwOutputCapacity >= needed)
        return true;
    // The old block goes before the new one is requested, so the two never exist together.
    // Clearing pOutput and the capacity keeps a failed allocation from leaving a stale pointer or
    // size.
    ImageProcessFree(stage->pOutputBuffer);
    stage->pOutput = nullptr;
    stage->dwOutputCapacity = 0;
    // Extra room so that the aligned start still leaves `needed` bytes.
    stage->pOutputBuffer = static_cast<uint8_t*>(ImageProcessAlloc(needed + kOutputAlignment - 1));
    if (!stage->pOutputBuffer) {
        stage->lStatus = kImageProcessNoMemory;
        return false;
    }
    // Leaves out the 15 alignment bytes, since the aligned start may use them up.
    stage->dwOutputCapacity = static_cast<uint32_t>(needed);
    const uintptr_t at = reinterpret_cast<uintptr_t>(stage->pOutputBuffer);
    // An address 8 past a multiple of 16 moves up by 8. One already aligned gives 16 % 16 = 0;
    // without the outer modulo it would move by 16, more than the 15 extra bytes allow.
    stage->pOutput = stage->pOutputBuffer + ((kOutputAlignment - at % kOutputAlignment) % kOutputAlignment);
    return true;
}
