// Job start and job end: device set-up, buffers, pipes, worker threads, and
// their teardown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Calibration.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "ExtPipe.h"
#include "Imprinter.h"
#include "IOThread.h"
#include "IoObject.h"
#include "JobStart.h"
#include "JobWorkers.h"
#include "PageEnd.h"
#include "PageMode.h"
#include "QXJFIFWriter.h"
#include "ReadScan.h"
#include "ScanExports.h"
#include "ScanInitial.h"
#include "ScannerManager.h"
#include "SendImage.h"

// Builds up and tears down what one scan job needs around the device item. StartJob runs RunStart,
// which goes in a fixed order: reserve and check the device, send it the window and processing
// settings, have ComputeJobPlan work out sizes and threads, make chains, buffers and pipes, then
// start the threads. A step that fails leaves through Fail, and StartJob turns that into
// lLastStatus and a false result. Resources are hung on the item as they are made, so EndJob can
// undo a partial start as well as a whole job. EndJob makes the workers finish, joins them, and
// only then frees what they used.
QxThreadRoutine pJobIOThread = IOThread;
bool (*pCreateJobThread)(QxThread*, QxThreadRoutine, void*, unsigned long*) = CreateQxThread;

namespace {

constexpr Device_Features kFeatureNVM = 29;
constexpr Device_Features kFeature44 = 44;
constexpr Device_Features kFeature48 = 48;
constexpr Device_Features kFeatureIRUVWindow = 63;
constexpr Device_Features kFeature64 = 64;
constexpr Device_Features kFeature65 = 65;
constexpr Device_Features kFeature68 = 68;
constexpr unsigned kHWBlockSize = 68;

// Decides at job start whether paper must be present, and at both start and end whether the
// imprinter is driven, so a method added here changes all three places.
bool FeedsPaper(uint32_t method)
{
    return method == kMethodFeederFront || method == kMethodFeederDuplex || method == kMethodFeederRear;
}

bool DeviceJPEG(uint32_t scanMode)
{
    const uint32_t f = ScanFormat(scanMode);
    return f >= 3 && f <= 6;
}

// High byte first whatever the host order: 0x1234 is stored as 0x12, 0x34.
void PutBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The high half goes first, so 0x12345678 is stored as 12 34 56 78.
void PutBE32(uint8_t* p, uint32_t v)
{
    PutBE16(p, static_cast<uint16_t>(v >> 16));
    PutBE16(p + 2, static_cast<uint16_t>(v));
}

// Fills the 68-byte block for one side; b must have room for kHWBlockSize bytes. Single-byte
// settings take offsets 6 to 16, the four margins 17 to 24, Rotate 25, the resize sizes 26 to 33
// and the remaining bytes 34 to 39. Offsets 0, 1, 5 and 40 to 67 stay zero from the memset.
void BuildHWBlock(const HWIMAGEPROCPARAMETER_UNION& r, uint8_t side, uint8_t* b)
{
    std::memset(b, 0, kHWBlockSize);
    b[2] = 0x64;
    b[3] = kHWBlockSize;
    b[4] = side;
    const uint8_t head[] = {r.AutoColor,     r.BlurLevel,     r.SharpenLevel,    r.RemoveBG,  r.BlankDetect,
                            r.Hori_MagSwitch, r.Ver_MagSwitch, r.WatermarkSwitch, r.ImageMode, r.AutoOrientation,
                            r.CropDeskew};
    // The order of the array is the layout sent to the device: its 11 bytes end at offset 16,
    // directly before the bottom margin at 17, so an entry added or moved here shifts the fields.
    std::memcpy(b + 6, head, sizeof head);
    PutBE16(b + 17, r.CropDeskewMarginBottom);
    PutBE16(b + 19, r.CropDeskewMarginRight);
    PutBE16(b + 21, r.CropDeskewMarginTop);
    PutBE16(b + 23, r.CropDeskewMarginLeft);
    b[25] = r.Rotate;
    PutBE32(b + 26, r.ImageWidthResize);
    PutBE32(b + 30, r.ImageHeightResize);
    const uint8_t tail[] = {r.CropBgPaddingR,    r.CropBgPaddingG, r.CropBgPaddingB,
                            r.EraseVerticalLine, r.Descreen,       r.ColorMatrix};
    std::memcpy(b + 34, tail, sizeof tail);
}

// JPEG quality by resolution band (up to 100, 300, 500, above) per mode.
struct QuantRow {
    uint32_t scanMode;
    int quality[4];
    int channels;
    int sampling;
};
// A row applies on an exact scanMode match. For 0x5000004 at 300 dpi the band is 1 and the quality
// 5; at 301 dpi the band is 2 and the quality 7.
const QuantRow kQuantRows[] = {
    {0x5000004, {4, 5, 7, 10}, 3, 0},
    {0x3000004, {2, 3, 5, 8}, 3, 3},
    {0x4000004, {2, 3, 5, 8}, 3, 1},
    {0x6000002, {2, 3, 5, 8}, 1, 0},
};

// How a job start step failed.
enum class Failure { Status, Io, Memory, Logged };

// Carries a failure from anywhere below RunStart to the one catch in StartJob; kind selects the
// log line there and whether status is stored as given.
struct StartFailed {
    Failure kind;
    long status;
    const char* text;
};

// Does not return, so the start steps can go on after a check without passing error codes upward.
[[noreturn]] void Fail(Failure kind, long status = 0, const char* text = "")
{
    throw StartFailed{kind, status, text};
}

// The low 32 bits of an address, as the buffer lines show them.
unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Takes the status from the I/O object at the moment of the call, so it belongs directly after the
// call that failed.
void FailIo(CScannerManagerScannerItem* item) { Fail(Failure::Io, item->pIoObject->GetStatus()); }

void* Allocate(size_t size)
{
    // malloc(0) may return null, which would look like exhausted memory, so a zero size asks for
    // one byte. The result must be released with std::free, as EndJob does.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        Fail(Failure::Memory, -2006, "buffer");
    return p;
}

// Returns an initialized chain that the caller owns; RunStart puts it into pImageChains, where
// EndJob deletes it. A chain that fails to initialize is deleted here and never reaches the item.
CImageProcess* MakeChain(unsigned count, CImageProcess_InitializeParameter* list, const char* title)
{
    DbgPrintf(1, "%s Image Process Count = %i", title, static_cast<int>(count));
    DumpImageProcessVariables(1, count, list);
    CImageProcess* chain = new CImageProcess;
    if (!chain->Initialize(count, list)) {
        // Read before the delete, because the status lives in the chain. A status of -2006 is
        // passed on as a memory failure so that it is logged as one.
        const long status = chain->lStatus;
        delete chain;
        Fail(status == -2006 ? Failure::Memory : Failure::Status, status, "image process");
    }
    return chain;
}

void StartThread(CScannerManagerScannerItem* item, JobThread slot, QxThreadRoutine routine, void* argument)
{
    if (!pCreateJobThread(&item->hJobThreads[slot], routine, argument, nullptr))
        Fail(Failure::Status, -2023);
    // Set only once the thread exists, since EndJob joins exactly the slots with this flag. If
    // creation fails, workers started earlier keep running until EndJob ends them.
    item->blJobThreadRunning[slot] = 1;
}

// Returns only when the whole job is up; otherwise it throws and leaves what it has made on the
// item. Throughout, ap holds the parameters of the application and dev those the device works
// with.
void RunStart(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* model = item->pScanner;
    // The calls stop at the first failure, so the status FailIo fetches belongs to the one that
    // failed. EndJob undoes them with ReleaseUnit, IoLockEnd and FinishReadImage.
    if (!io->PrepareReadImage() || !io->IoLockStart() || !io->ReserveUnit(2))
        FailIo(item);
    if (item->blReadMode && !SendImageAtJobStart(item))
        FailIo(item);
    if (model->GetFeature(kFeatureNVM)) {
        unsigned char nvm[512] = {};
        unsigned char version = 0;
        unsigned short size = 0;
        // Without bit 0x10 in inquiry byte 89 nothing is read, and the model is given the zeroed
        // buffer with version 0 and size 0.
        if (model->InquiryData.Data[89] & 0x10) {
            const long ret = InternalReadNVMData_Full(item, nvm, &version, &size);
            if (ret != 0)
                Fail(Failure::Status, ret);
        }
        model->SetNVMData(nvm, version, size);
    }

    SCANPARAMETER_UNION ap;
    model->GetAPScanParameter(&ap);
    if (item->blReadMode) {
        item->bMediaStatus = 1;
    } else if (FeedsPaper(ap.ScanMethod)) {
        uint8_t media[5] = {};
        if (!io->MediaCheck(media, sizeof media, 0))
            FailIo(item);
        // Stored before the test, so the item keeps the reported status even when the start is
        // refused with -2015. Bit 0 must be set to go on; read mode and the non-feeder methods
        // skip the query and take 1, which has that bit set.
        item->bMediaStatus = media[4];
        if (!(media[4] & 1))
            Fail(Failure::Status, -2015);
    } else {
        item->bMediaStatus = 1;
    }
    if (!DoLightCheck(item))
        Fail(Failure::Status, item->lLastStatus);

    // The device parameters are fetched after this transform, and the window, the plan and the
    // workers are all built from them, so the order matters.
    model->TransformScanParameter(item);
    SCANPARAMETER_UNION dev;
    model->GetNewScanParameter(&dev);
    LogScanParameter(1, dev, ScanParameterSide::Device);

    if (DeviceJPEG(dev.ScanMode)) {
        for (const QuantRow& row : kQuantRows) {
            if (row.scanMode != dev.ScanMode)
                continue;
            // The upper bounds are inclusive: 100 dpi is band 0, 101 to 300 band 1, 301 to 500
            // band 2, and anything higher band 3.
            const unsigned band = dev.XRes <= 100 ? 0 : dev.XRes <= 300 ? 1 : dev.XRes <= 500 ? 2 : 3;
            const int ret = QXJFIFGetQuantTb(row.quality[band], row.channels, row.sampling,
                                             static_cast<int>(dev.PixelNum), static_cast<int>(dev.LineNum),
                                             item->bJobLumaQuantTable, item->bJobChromaQuantTable);
            // This call reports success as 1, not 0; any other result ends the start with -2005.
            if (ret != 1) {
                DbgPrintf(1, "QXJFIF Get Quantization Table return = %i", ret);
                Fail(Failure::Status, -2005);
            }
        }
    }

    SetPagesStarted(item, 0);
    item->dwSidesEnded = item->dwStopAtPage = 0;
    item->lLastStatus = item->lLastMessageStatus = 0;
    item->bRearMediaStatus = 0;
    item->blEOFPending = item->dwEOFOffsetLines = item->dwEOFLastLines = 0;
    // Bits 4 and 5 of ExtParam0 select the multi-feed handling: 0x10 gives 1, stop and eject,
    // while 0 is what later sets blMultiFeedAsMessage. The style must be set before the plan input
    // reads it back from the model.
    if (((dev.ExtParam0 >> 4) & 3) == 1) {
        DbgPrintf(1, " Multiple feed detection, stop scan and eject current scan page => set multi-feed both side");
        model->SetDuplexMultiFeedStyle(kMultiFeedStopsMarksBoth);
    } else {
        // The style belongs to the job: a later job without it is back at the model's own.
        model->SetDuplexMultiFeedStyle(kMultiFeedGoesOn);
    }

    QX_WindowDataSet_VER2 window = {};
    model->GetWindowDescriptor(item, &window);
    const uint32_t format = ScanFormat(dev.ScanMode);
    // Formats 8, 9 and 10 become 1, 2 and 3 in byte 39. The value is ORed in after the model has
    // filled the descriptor, so bits already there are kept.
    if (model->GetFeature(kFeatureIRUVWindow) && format >= 8 && format <= 10)
        window.Data[39] |= static_cast<uint8_t>(format - 7);
    DbgPrintf(1, "Dump Window Descriptor");
    DbgDump(1, window.Data, kWindowSize);
    DbgPrintf(1, "IOThread:Set Window");
    if (!io->SetWindow(window.Data, kWindowSize))
        FailIo(item);

    if (model->blHWImageProcessOn) {
        HWIMAGEPROCPARAMETER_UNION sides[2];
        model->GetAPHWImageProcParm(&sides[0], 0);
        model->GetAPHWImageProcParm(&sides[1], 1);
        // Two blocks go out only for a duplex scan whose sides differ. With equal sides one block
        // marked as side 0 is sent, and a rear-only scan sends just the block of side 1.
        const bool two = dev.ScanMethod == kMethodFeederDuplex && std::memcmp(&sides[0], &sides[1], sizeof sides[0]);
        const unsigned first = (!two && dev.ScanMethod == kMethodFeederRear) ? 1 : 0;
        for (unsigned i = first; i < (two ? 2u : first + 1); ++i) {
            uint8_t block[kHWBlockSize];
            BuildHWBlock(sides[i], static_cast<uint8_t>(i), block);
            if (!io->Send(block, kHWBlockSize, 0x98))
                FailIo(item);
        }
    }

    CImprinter* imprinter = item->pImprinter;
    if (imprinter && imprinter->blImprinterFound && FeedsPaper(dev.ScanMethod)) {
        // Bit 14 of ExtParam0 keeps the print head off even when printing is enabled. The motor is
        // still started, with true when printing is enabled and otherwise with this bit.
        const bool noHead = (ap.ExtParam0 >> 14) & 1;
        if (!imprinter->StartImprinterMotor(imprinter->blPrintEnabled ? true : noHead))
            FailIo(item);
        if (imprinter->blPrintEnabled && !noHead && !imprinter->EnableImprinterHead())
            FailIo(item);
    }

    JobPlanInput in = {};
    if (dev.ScanMethod == kMethodFeederDuplex) {
        uint8_t info[7] = {};
        // Only a duplex scan asks the device for its transfer mode; for the others in.duplexMode
        // stays 0. Byte 4 is the mode, and bytes 5 and 6 are a big-endian number, so 01 00 means
        // 256.
        if (!io->Read(info, sizeof info, 0xB2))
            FailIo(item);
        model->SetDuplexMode(static_cast<DeviceDuplexMode>(info[4]));
        model->SetDeMuxDuplex(static_cast<unsigned short>(info[5] << 8 | info[6]));
        DbgPrintf(1, " - Get duplex transfer mode = %d", static_cast<int>(model->GetDuplexMode()));
        in.duplexMode = model->GetDuplexMode();
    }

    in.device = dev;
    in.application = ap;
    in.transferSize = model->GetTransferSize();
    in.lineBoundary = model->GetLineBoundary();
    in.jpegSizeBoundary = model->GetJPEGSizeBoundary();
    in.feature44 = model->GetFeature(kFeature44);
    in.feature48 = model->GetFeature(kFeature48);
    in.feature64 = model->GetFeature(kFeature64);
    in.feature65 = model->GetFeature(kFeature65);
    model->GetDeMuxDuplexInformation(&in.deMuxInterleaved, &in.deMuxUnit);
    in.multiFeedStyle = model->GetDuplexMultiFeedStyle();
    unsigned frontCount = 0, rearCount = 0, iruvCount = 0;
    CImageProcess_InitializeParameter *frontList = nullptr, *rearList = nullptr, *iruvList = nullptr;
    model->GetImageProcessVariable(0, &frontCount, &frontList);
    model->GetImageProcessVariable(1, &rearCount, &rearList);
    in.frontStages = frontCount;
    in.rearStages = rearCount;
    in.apBlockSize = item->dwAPBlockSize;

    JobPlan plan;
    // Zero means the plan is filled in; any other value is the status the job is refused with,
    // before any chain, buffer or pipe has been made.
    const long refusal = ComputeJobPlan(in, &plan);
    if (refusal)
        Fail(refusal == -2006 ? Failure::Memory : Failure::Status, refusal, "page size");
    // The plan may switch the job to mode 6 for a duplex multi-feed. The model has to be told,
    // because the worker context further down takes its duplexMode from the model and not from the
    // plan.
    if (plan.duplexMode == 6 && in.duplexMode != 6) {
        DbgPrintf(1, " duplex multi-feed: set both page(status), reset duplex transfer mode = %d", 6);
        model->SetDuplexMode(static_cast<DeviceDuplexMode>(6));
    }
    item->blContinuous = plan.blContinuous;
    // A negative style means the plan leaves the choice to the model.
    item->blVoskeEOPStyle = plan.voskeEOPStyle >= 0 ? plan.voskeEOPStyle : model->IsVoskeEOPStyle();
    item->blBothSidesInOneCall = plan.blBothSidesInOneCall;
    item->blRearOnly = plan.blRearOnly;
    item->blEOFDuplex = plan.blEOFDuplex;
    item->blHarluneDuplex = plan.blHarluneDuplex;
    item->blJpegDecodeForStages = plan.blJpegDecodeForStages;
    item->blJpegReencode = plan.blJpegReencode;
    item->blUnknownLength = plan.blUnknownLength;
    item->blDeviceJPEG = plan.blDeviceJPEG;
    item->blMultiFeedAsMessage = ((dev.ExtParam0 >> 4) & 3) == 0;
    // Bits 6 to 8 of ExtParam0 must equal 1, so 0x40 turns this on and 0x80, which gives 2, does
    // not.
    item->blSkewAsMessage = ((dev.ExtParam0 >> 6) & 7) == 1;
    item->dwDuplexTransferMode = plan.duplexMode;
    item->blEOFSeen = 0;
    item->blTwoSided = plan.blTwoSided;
    item->blFinalPacketRead = 0;
    // EndJob releases the unit and the I/O lock unless this has been set during the job, so a new
    // job has to begin with it clear.
    item->blUnitReleased = 0;
    item->blRearPageTurn = 0;

    if (frontCount)
        item->pImageChains[0] = MakeChain(frontCount, frontList, "Front Page");
    if (plan.blTwoSided && rearCount)
        item->pImageChains[1] = MakeChain(rearCount, rearList, "Rear Page");
    if (plan.blIRUV) {
        model->GetIRUVImageProcessVariable(&iruvCount, &iruvList);
        if (iruvCount)
            item->pImageChains[2] = MakeChain(iruvCount, iruvList, "IR & UV");
    }

    item->PipeMemoryUsageDivider = plan.PipeMemoryUsageDivider;
    item->PipeDiskModeHardLimit = plan.PipeDiskModeHardLimit;
    DbgPrintf(1, " BatchScan - PipeMemoryUsageDivider = %d", static_cast<int>(plan.PipeMemoryUsageDivider));
    DbgPrintf(1, " BatchScan - PipeDiskModeHardLimit = %d", static_cast<int>(plan.PipeDiskModeHardLimit));
    DbgPrintf(1, " BatchScan - BatchScanPageRange = %d ~ %d ", 2, 4);
    DbgPrintf(1, " BatchScan - BatchScanDisableThreshold = %d", static_cast<int>(plan.BatchScanDisableThreshold));
    DbgPrintf(1, " - Thread plan number = %d", plan.plan);

    item->dwIOTransferSize = plan.T;
    item->dwIOReadUnit = plan.R;
    item->dwIOReadBlock = plan.B;
    item->qwPageSize = plan.P;
    DbgPrintf(1, "Allocate buffer size=%d", static_cast<int>(16 * plan.T));
    // One allocation shared by offset: front I/O at 0, rear I/O at 4T, and the two image areas at
    // 8T and 12T. With T = 65536 that is 1048576 bytes with the rear part at 262144. Only
    // pIOBuffer may be freed; the front and rear pointers lie inside it.
    item->pIOBuffer = static_cast<uint8_t*>(Allocate(size_t{16} * plan.T));
    item->pIOFrontBuffer = item->pIOBuffer;
    item->pIORearBuffer = item->pIOBuffer + size_t{4} * plan.T;
    DbgPrintf(1, "AP buffer size=%lld", static_cast<long long>(plan.A));
    // Tests the block size the item had before the job, so it must come before the assignment
    // below that overwrites it. A size already set on the item suppresses these two lines.
    if (plan.apBlockFixed && !item->dwAPBlockSize) {
        DbgPrintf(1, "AP buffer size more than 50MB , need decrease.");
        DbgPrintf(1, "Reallocate AP buffer size=%lld", static_cast<long long>(plan.apBufferSize));
    }
    item->dwAPBlockSize = plan.apBlockSize;
    item->blAPBlockSizeFixed = plan.apBlockFixed;
    // Allocated zeroed, so that the first page's zero fills need not touch it.
    const size_t apBytes = plan.apBufferSize ? plan.apBufferSize : 1;
    item->pAPBuffer = static_cast<uint8_t*>(std::calloc(apBytes, 1));
    // If calloc failed, both ends are null and no range is noted. That matters because the
    // fallback buffer below comes from malloc and is not zeroed.
    NoteBufferZero(item, item->pAPBuffer, item->pAPBuffer ? item->pAPBuffer + apBytes : nullptr);
    item->dwAPBufferSize = static_cast<uint32_t>(plan.apBufferSize);
    // Failing to get the large buffer does not end the job: it goes on with the plan's smaller
    // fallback block and a buffer of just that size. Only when this second allocation fails too
    // does the start fail.
    if (!item->pAPBuffer) {
        item->dwAPBlockSize = plan.apFallbackBlock;
        DbgPrintf(1, "Allocate AP buffer fail!! , adjust AP read size = %d", static_cast<int>(item->dwAPBlockSize));
        DbgPrintf(1, "AP buffer size=%d", static_cast<int>(item->dwAPBlockSize));
        item->pAPBuffer = static_cast<uint8_t*>(Allocate(item->dwAPBlockSize));
        item->dwAPBufferSize = item->dwAPBlockSize;
        item->blAPBlockSizeFixed = 1;
    }
    const uint8_t* image = item->pIOBuffer + size_t{8} * plan.T;
    DbgPrintf(1, "Alloc Buffer @ =%x ", Low32(item->pIOBuffer));
    DbgPrintf(1, "  IO  Buffer @ =%x / %x ", Low32(item->pIOFrontBuffer), Low32(item->pIORearBuffer));
    DbgPrintf(1, "Image Buffer @ =%x / %x ", Low32(image), Low32(image + size_t{4} * plan.T));
    DbgPrintf(1, "  AP  Buffer @ =%x ", Low32(item->pAPBuffer));
    const ThreadPlanRow* row = plan.row;
    if (row->iruvBuffer)
        item->pIRUVBuffer = static_cast<uint8_t*>(Allocate(size_t{3} * plan.T));
    // The count is cumulative: 2 makes both buffers, the first of T bytes and the second of 2T.
    if (row->jpegBuffers >= 1)
        item->pJpegBuffers[0] = static_cast<uint8_t*>(Allocate(plan.T));
    if (row->jpegBuffers >= 2)
        item->pJpegBuffers[1] = static_cast<uint8_t*>(Allocate(size_t{2} * plan.T));

    // A pipe's own failure is logged where it happens.
    const long pipes = CreateJobPipes(item, plan, ap.CacheMode == 1 ? ap.CacheSize : 0);
    // The Logged kind stores the status without a further log line in StartJob.
    if (pipes)
        Fail(Failure::Logged, pipes);
    // Puts the reader's state back to its beginning for a continuous job. It has to follow
    // CreateJobPipes, because the two read pipes are taken from the slots.
    if (plan.blContinuous) {
        DbgPrintf(1, "Continuous scan reset variables");
        item->dwPacketRemain = item->dwLastPacketSize = item->dwFrontBytes = 0;
        item->blForwardPending = 0;
        item->dwForwardPhase = 0;
        item->blEOPPadding = item->blHasMessage = item->blNotEnoughData = 0;
        item->lMessage = 0;
        item->dwReadStage = 3;
        item->dwPacketType = 3;
        item->bADFStatus = item->bMediaStatus;
        item->pReadPipeFront = item->pPipeSlots[kSlotFrontRead];
        item->pReadPipeRear = item->pPipeSlots[kSlotRearRead];
        // The flag is shared with the workers through job->cancel and job->cancelSection, so it is
        // written under the lock although none of this job's threads has started yet.
        QxSectionGuard guard(&item->CancelSection);
        item->blCancel = 0;
    }
    DbgPrintf(1, "Reset background event");

    JobWorkerContext* job = new JobWorkerContext;
    // Hung on the item at once so that EndJob deletes it even if a thread fails to start. All
    // workers share this one context, so it must be completely filled before the first
    // StartThread.
    item->pWorkerContext = job;
    // Copies the pointers only; the pipes and chains stay with the item, which must outlive the
    // workers because cancel and cancelSection point into it.
    std::memcpy(job->pipes, item->pPipeSlots, sizeof job->pipes);
    job->frontChain = item->pImageChains[0];
    job->rearChain = item->pImageChains[1];
    job->iruvChain = item->pImageChains[2];
    job->device = dev;
    job->application = ap;
    job->transferSize = plan.T;
    job->readBlock = plan.B;
    job->blTwoSided = plan.blTwoSided;
    job->blIRUV = plan.blIRUV;
    job->blBothSidesInOneCall = plan.blBothSidesInOneCall;
    job->blEOFDuplex = plan.blEOFDuplex;
    job->blHarluneDuplex = plan.blHarluneDuplex;
    job->blJpegDecodeForStages = plan.blJpegDecodeForStages;
    job->blJpegReencode = plan.blJpegReencode;
    job->feature64 = model->GetFeature(kFeature64);
    job->feature68 = model->GetFeature(kFeature68);
    job->inquiry = model->InquiryData;
    job->cancel = &item->blCancel;
    job->cancelSection = &item->CancelSection;
    std::snprintf(job->deviceName, sizeof job->deviceName, "%s", item->DeviceInformation.szDeviceName);
    job->duplexMode = model->GetDuplexMode();
    job->deMuxUnit = plan.dwDeMuxUnit;

    // A bit mask indexed by JobThread. The workers come first and the I/O thread last, so if a
    // worker cannot be created nothing is feeding the pipes yet, and EndJob can end those already
    // running through EndUnfedWorkers.
    const unsigned threads = PlanThreads(plan.plan);
    if (threads & (1u << kThreadJpegEncode))
        StartThread(item, kThreadJpegEncode, JpegEncodeThread, job);
    if (threads & (1u << kThreadImageProcess))
        StartThread(item, kThreadImageProcess, ImageProcesingThread, job);
    if (threads & (1u << kThreadJpegDecode))
        StartThread(item, kThreadJpegDecode, JpegDecodeThread, job);
    if (threads & (1u << kThreadDeIRUV))
        StartThread(item, kThreadDeIRUV, DeIRUVThread, job);
    if (threads & (1u << kThreadDeDuplex)) {
        DbgPrintf(1, "Create DeMux thread");
        StartThread(item, kThreadDeDuplex, DeDuplexThread, job);
    }
    DbgPrintf(1, "Create IO thread");
    if (pJobIOThread)
        StartThread(item, kThreadIO, pJobIOThread, item);
}

}  // namespace

// Starting a job that is already alive succeeds without touching the device. On failure nothing is
// released here, so EndJob still has to be called before another start.
bool StartJob(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "=>StartJob()");
    if (item->blJobAlive) {
        item->dwInJob = item->blJobAlive;
        DbgPrintf(1, "<=StartJob() ret=%d", 1);
        return true;
    }
    try {
        try {
            RunStart(item);
        } catch (const std::bad_alloc& e) {
            // Turns a failed new anywhere in RunStart into the same exception as the other
            // failures, so the outer catch handles both.
            Fail(Failure::Memory, -2006, e.what());
        }
    } catch (const StartFailed& f) {
        switch (f.kind) {
        case Failure::Status:
            item->lLastStatus = static_cast<int32_t>(f.status);
            DbgPrintf(1, "Get error code=%d", static_cast<int>(f.status));
            break;
        case Failure::Io:
            item->lLastStatus = static_cast<int32_t>(f.status);
            DbgPrintf(1, "IO error!");
            break;
        case Failure::Logged:
            item->lLastStatus = static_cast<int32_t>(f.status);
            break;
        case Failure::Memory:
            // Stored as -2006 whatever status came along, unlike the other kinds.
            item->lLastStatus = -2006;
            DbgPrintf(1, "memory allocation failed : %s", f.text);
            if (std::strncmp(f.text, "DISK_FULL", 9) == 0)
                DbgPrintf(1, "Maybe Disk full for allocation");
            break;
        }
        item->blJobAlive = 0;
        item->dwInJob = 0;
        DbgPrintf(1, "<=StartJob() ret=%d", 0);
        return false;
    }
    item->blJobAlive = 1;
    item->dwInJob = 1;
    DbgPrintf(1, "<=StartJob() ret=%d", 1);
    return true;
}

namespace {

// True from a successful StartThread until EndJob has joined the thread; it does not tell whether
// the routine has already returned.
bool Running(const CScannerManagerScannerItem* item, JobThread t) { return item->blJobThreadRunning[t] != 0; }

// One finishing release-unit packet into a pipe a live worker may wait on.
void EndPacketInto(CExtPipe* pipe)
{
    if (!pipe)
        return;
    // The other header fields stay zero, so the packet carries no error status; blJobFinished
    // marks it as the last one.
    ImagePacketHeader end = {};
    end.type = kPacketReleaseUnit;
    end.blJobFinished = 1;
    workerpacket::Write(pipe, end);
}

// Without an I/O thread nobody ends the workers whose input the I/O thread or
// a worker that never ran should feed: one end packet into each such input,
// rear sides too. An input a live worker writes gets the packet that worker
// forwards (a pipe has one writer).
void EndUnfedWorkers(CScannerManagerScannerItem* item)
{
    // The pipe slots each worker reads and writes, as bit masks. A worker added to the job needs a
    // row here, or it would get no end packet when the I/O thread is missing.
    struct Slots {
        JobThread thread;
        uint32_t in, out;
    };
    const Slots workers[] = {
        {kThreadDeIRUV, SlotBit(kSlotFrontIO), SlotBit(kSlotIRUVMainOut) | SlotBit(kSlotIROut) | SlotBit(kSlotUVOut)},
        {kThreadDeDuplex, SlotBit(kSlotFrontIO), SlotBit(kSlotFrontDeDuplexOut) | SlotBit(kSlotRearDeDuplexOut)},
        {kThreadJpegDecode, SlotBit(kSlotFrontIO) | SlotBit(kSlotRearIO),
         SlotBit(kSlotFrontJpegDecodeOut) | SlotBit(kSlotRearJpegDecodeOut)},
        {kThreadImageProcess, SlotBit(kSlotFrontImageIn) | SlotBit(kSlotRearImageIn),
         SlotBit(kSlotFrontImageOut) | SlotBit(kSlotRearImageOut)},
        {kThreadJpegEncode, SlotBit(kSlotFrontJpegEncodeIn) | SlotBit(kSlotRearJpegEncodeIn),
         SlotBit(kSlotFrontJpegEncodeOut) | SlotBit(kSlotRearJpegEncodeOut)},
    };
    CExtPipe* const* slot = item->pPipeSlots;
    std::vector<CExtPipe*> fed;
    // The first pass collects the outputs of running workers, the second writes an end packet into
    // each input not collected. With decoder and image processing both running, a pipe between
    // them is skipped and only the decoder's I/O inputs are written; without the decoder, the
    // image inputs get the packet directly.
    for (int pass = 0; pass < 2; ++pass)
        for (const Slots& w : workers) {
            if (!Running(item, w.thread))
                continue;
            for (unsigned k = 0; k < kSlotCount; ++k) {
                CExtPipe* pipe = slot[k];
                if (!pipe || !((pass ? w.in : w.out) & SlotBit(static_cast<JobPipeSlot>(k))) ||
                    std::find(fed.begin(), fed.end(), pipe) != fed.end())
                    continue;
                if (pass)
                    EndPacketInto(pipe);
                // Pipes are compared by pointer, not by slot, so one that sits in several slots
                // still gets a single end packet.
                fed.push_back(pipe);
            }
        }
}

}  // namespace

// Also cleans up after a failed StartJob, so each step has to cope with things that were never
// made. A failure is remembered in r and the teardown goes on to its end.
bool EndJob(CScannerManagerScannerItem* item)
{
    bool r = true;
    DbgPrintf(1, "=>EndJob()");
    if (!Running(item, kThreadIO)) {
        EndUnfedWorkers(item);
    } else if (!item->blFinalPacketRead) {
        if (item->blContinuous)
            DbgPrintf(1, "  EndJob continuous scan withdraw image data in pipe.");
        ReadScanWithdrawBuffer(item);
        // An I/O thread still feeding: cancel it, let a page-mode wait go,
        // and read the final pipes to its last packet before joining.
        {
            // The inner block gives the lock back before the calls below. Holding it while waiting
            // for the last packet would block a thread that needs the lock to look at blCancel.
            QxSectionGuard guard(&item->CancelSection);
            item->blCancel = 1;
        }
        PageModeRelease(item);
        FeedGateOpen(item);
        // The rear pipe is read along only when both sides are delivered in one call; otherwise
        // null is passed for it.
        const ImagePacketHeader last = SkipToRelease(
            item->pFrontReadPipe, item->blBothSidesInOneCall ? item->pRearReadPipe : nullptr, "", true);
        item->blFinalPacketRead = 1;
        if (item->blContinuous) {
            // In a continuous job the status of the last packet becomes the status of the job, and
            // a nonzero one makes EndJob return false.
            item->lLastStatus = last.lStatusLong;
            r = last.lStatusLong == 0;
        }
        item->blJobAlive = 0;
    }
    const JobThread order[] = {kThreadIO, kThreadDeIRUV, kThreadDeDuplex, kThreadJpegDecode, kThreadJpegEncode,
                               kThreadImageProcess};
    // All threads are joined before anything is freed, because they use the buffers, pipes, chains
    // and context released below.
    for (JobThread t : order) {
        if (!Running(item, t))
            continue;
        WaitQxThread(&item->hJobThreads[t]);
        item->blJobThreadRunning[t] = 0;
        item->hJobThreads[t] = {};
    }
    StopAPReadThread(item);

    // free accepts null, so buffers that the plan did not call for or that a failed start never
    // reached need no check.
    std::free(item->pIOBuffer);
    std::free(item->pIRUVBuffer);
    std::free(item->pJpegBuffers[0]);
    std::free(item->pJpegBuffers[1]);
    std::free(item->pAPBuffer);
    ForgetZeroRun(item);
    item->pIOFrontBuffer = item->pIORearBuffer = nullptr;
    // Nulling the pointers keeps a second EndJob, or one after an early failed start, from freeing
    // the same memory again.
    item->pIOBuffer = item->pIRUVBuffer = item->pJpegBuffers[0] = item->pJpegBuffers[1] = item->pAPBuffer = nullptr;
    item->dwAPBufferSize = 0;
    item->blRearPageTurn = item->dwSidesEnded = 0;
    SetPagesStarted(item, 0);
    {
        // Cleared only after the joins; done earlier, a worker still running could miss the
        // cancel.
        QxSectionGuard guard(&item->CancelSection);
        item->blCancel = 0;
    }
    AbortImageReads(item, false);
    item->blAPBlockSizeFixed = 0;
    LockQxMutex(&item->PageModeMutex);
    item->blPageModeArmed = item->blPageModeWaiting = item->blPageModeWoken = item->blPageModeFinished = 0;
    item->dwPageModeReleases = 0;
    UnlockQxMutex(&item->PageModeMutex);
    // Comes after the joins, since the workers' context holds copies of these pipe pointers.
    DeleteJobPipes(item);
    for (CImageProcess*& chain : item->pImageChains) {
        delete chain;
        chain = nullptr;
    }
    // The chain pointers in the context are only borrowed; the chains were deleted through the
    // item just above.
    delete item->pWorkerContext;
    item->pWorkerContext = nullptr;

    SCANPARAMETER_UNION dev;
    item->pScanner->GetNewScanParameter(&dev);
    CImprinter* imprinter = item->pImprinter;
    IoObject* io = item->pIoObject;
    if (imprinter && imprinter->blImprinterFound && FeedsPaper(dev.ScanMethod)) {
        bool ok = true;
        // With bit 14 set, neither the head nor the motor is touched here.
        if (!((dev.ExtParam0 >> 14) & 1)) {
            if (imprinter->blPrintEnabled)
                ok = imprinter->DisableImprinterHead() && ok;
            // The call stands left of the && so that the motor is stopped even when disabling the
            // head has failed; the parameter reset below is written the same way.
            ok = imprinter->StopImprinterMotor(true) && ok;
        }
        // The print settings were for this job only.
        imprinter->blPrintSet = imprinter->blCounterOn = imprinter->blImageOn = 0;
        imprinter->blDateTimeOn = imprinter->bDateTimeKind = imprinter->blMultiPageOn = 0;
        imprinter->ClearAllData();
        ok = imprinter->InternalSetImprinterParameter() && ok;
        if (!ok) {
            item->lLastStatus = io->GetStatus();
            r = false;
        }
    }
    // The page end of a duplex multi-feed that stops and ejects released it.
    if (!item->blUnitReleased) {
        io->ReleaseUnit(2);
        io->IoLockEnd();
    }
    item->blUnitReleased = 0;
    io->FinishReadImage();
    item->blJobAlive = 0;
    item->dwInJob = 0;
    DbgPrintf(1, "<=EndJob() ret=%d", r ? 1 : 0);
    return r;
}
