// Scan-job exports that start no thread: parameters, hardware image
// processing, image information, sensors, paper eject and the job reset.
#include <cstring>
#include <new>
#include <vector>

#include "Calibration.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "ScanInitial.h"
#include "ScanParameterCheck.h"
#include "Scanner.h"

namespace {

// Sets up and queries a scan job through exports that hand RunDeviceExport a lambda, which gets
// the item and returns 0 or an error code. Settings are kept in the item's pScanner, and device
// commands go through its pIoObject between IoLockStart and IoLockEnd. dwInJob decides how several
// exports act: in a running job, parameters are compared instead of replaced, the media status
// comes from the last check, and a job start changes nothing. QXStartJob resets the hardware image
// processing of devices that have it, so QXSetHWProcess has to come after it.
constexpr unsigned kHWBlockSize = 68;
constexpr uint16_t kHWProcessBlock = 0x98;
constexpr uint16_t kEjectBlock = 0x99;

// Runs `f` inside the transport's device-check bracket.
template <class F>
long InIoLock(CScannerManagerScannerItem* item, F f)
{
    // IoLockEnd pairs only with a start that succeeded. `f` runs between the two, so a
    // TransportFailure it calls is evaluated before the bracket ends. `f` must return rather than
    // throw, as no destructor closes the bracket here.
    IoObject* io = item->pIoObject;
    if (!io->IoLockStart())
        return TransportFailure(item);
    const long ret = f(io);
    io->IoLockEnd();
    return ret;
}

// Fields whose non-zero value makes the device process images.
bool ProcessesImages(const HWIMAGEPROCPARAMETER_UNION& r)
{
    // Picks the log text in QXSetHWProcess and nothing else; blHWImageProcessOn is set whatever
    // this answers.
    return r.AutoColor || r.BlurLevel || r.SharpenLevel || r.RemoveBG || r.BlankDetect || r.Hori_MagSwitch ||
           r.Ver_MagSwitch || r.WatermarkSwitch || r.ImageMode || r.AutoOrientation || r.CropDeskew || r.Rotate ||
           r.ImageWidthResize || r.ImageHeightResize || r.EraseVerticalLine || r.Descreen || r.ColorMatrix;
}

// Fields whose non-zero value may change the page's size.
bool MayDeform(const HWIMAGEPROCPARAMETER_UNION& r)
{
    return r.AutoColor || r.AutoOrientation || r.CropDeskew || r.Rotate || r.ImageWidthResize ||
           r.ImageHeightResize;
}

// Inquiry word 54-55: bit 7 (flatbed) without bits 6 to 4 (feeder paths).
bool FlatbedOnly(const CScanner* model)
{
    // Byte 54 is shifted in but masked out again, so byte 55 alone decides: 0x8C leaves 0x80 and
    // counts as flatbed only, 0xA0 keeps bit 5 and does not.
    const unsigned word = model->InquiryData.Data[54] << 8 | model->InquiryData.Data[55];
    return (word & 0xF0) == 0x80;
}

// ScanMode of the image information from the item's mode flag.
struct ModeFlag {
    uint32_t flags;
    uint32_t scanMode;
};
// A row matches when no mode flag lies outside its `flags`: 0x18 fits inside 0x38 and gives 2,
// while 0x5 spans two rows and matches none. The rows share no bits, so their order does not
// matter.
const ModeFlag kModeFlags[] = {
    {0x1, 0}, {0x2, 1}, {0x4, 5}, {0x38, 2}, {0x3C0, 4}, {0x400, 6}, {0x800, 7},
};

}  // namespace

// Converts the caller's record to the union layout, then stores and checks it. In a running job
// the stored set stays as it is: the new one is compared with it, a difference is logged, and the
// call still returns 0.
QXAPI long QXSetParameter(uint32_t, uint32_t* handle, void* record)
{
    return RunDeviceExport(
        "QXSetParameter", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            const bool inJob = item->dwInJob != 0;
            IoObject* io = item->pIoObject;
            if (!inJob && !io->IoLockStart())
                return TransportFailure(item);
            // Ends the device check on every return below, the parameter errors included. It holds
            // null in a running job, where no check was started and none may be ended.
            struct Bracket {
                IoObject* io;
                ~Bracket()
                {
                    if (io)
                        io->IoLockEnd();
                }
            } bracket{inJob ? nullptr : io};

            if (!record)
                return QX_PARAMETER_ERROR;
            SCANPARAMETER_UNION p;
            // Just the leading version and size are copied here, for the log and the dump;
            // TransToUnionScanParameter gets the whole record afterwards.
            std::memcpy(&p, record, sizeof p.Version + sizeof p.Size);
            DbgPrintf(1, "======= User set parameter version = %i =======", p.Version);
            // Size comes from the caller, so the dump length is capped at the size of the union.
            DbgDump(1, record, p.Size < sizeof p ? p.Size : sizeof p);
            if (!TransToUnionScanParameter(record, &p))
                return QX_PARAMETER_ERROR;
            // Done before both the comparison and the store, so an application that repeats its
            // UV+IR record during the job still compares equal to the stored IR+UV one.
            if (p.ScanMode == kScanUVWithIR) {
                p.ScanMode = kScanIRWithUV;
                DbgPrintf(1, " Set UV+IR as IR+UV !!");
            }
            DbgPrintf(1, "======= Union version = %i =======", p.Version);
            LogScanParameter(1, p, ScanParameterSide::Application);
            CScanner* model = item->pScanner;
            if (inJob) {
                SCANPARAMETER_UNION stored;
                model->GetAPScanParameter(&stored);
                if (std::memcmp(&stored, &p, sizeof p))
                    DbgPrintf(1, "WARNING: AP transfer different scan parameter, we afread it will make error in "
                                 "the next steps.");
                else
                    DbgPrintf(1, "AP transfer same scan parameter, we bypass it");
                return 0;
            }
            // Stored first because CheckScanParameter reads the set back from the scanner model. A
            // set that fails the check therefore stays stored although the call returns an error.
            model->SetAPScanParameter(&p);
            return CheckScanParameter(item) ? 0 : QX_PARAMETER_ERROR;
        });
}

// Takes image processing settings for both sides (0), the front (1) or the rear (2), on devices
// with blASICImageProcess. As in QXSetParameter, a running job compares and logs but keeps what is
// stored.
QXAPI long QXSetHWProcess(uint32_t, uint32_t* handle, void* record, unsigned side)
{
    DbgPrintf(1, " Side=%d", static_cast<int>(side));
    return RunDeviceExport(
        "QXSetHWProcess", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            if (side > 2 || !item->blASICImageProcess || !record)
                return QX_PARAMETER_ERROR;
            HWIMAGEPROCPARAMETER_UNION r;
            std::memcpy(&r, record, sizeof r.Version);
            DbgPrintf(1, "======= User set HW process parameter version = %i =======", r.Version);
            if (!TransToUnionHWImageProcParm(record, &r))
                return QX_PARAMETER_ERROR;
            LogHWImageProcParam(1, r);
            CScanner* model = item->pScanner;
            if (item->dwInJob) {
                bool differs = false;
                for (int s = 0; s < 2; ++s) {
                    // Side 1 equals 2 - 1 and skips index 1, side 2 equals 2 - 0 and skips index
                    // 0; side 0 matches neither, so both stored records are compared.
                    if (side == static_cast<unsigned>(2 - s))  // side 1 front only, 2 rear only
                        continue;
                    HWIMAGEPROCPARAMETER_UNION stored;
                    model->GetAPHWImageProcParm(&stored, s);
                    differs = differs || std::memcmp(&stored, &r, sizeof r) != 0;
                }
                DbgPrintf(1, differs ? "WARNING: AP transfer different HW image process parameter, we afread it "
                                       "will make error in the next steps."
                                     : "AP transfer same HW image process parameter, we bypass it");
                return 0;
            }
            DbgPrintf(1, ProcessesImages(r) ? " Turn on HW image process" : " Turn off HW image process");
            // Set for an all-zero record too; QXStartJob is what turns it off again here.
            model->blHWImageProcessOn = 1;
            model->SetAPHWImageProcParm(&r, static_cast<int>(side));
            // The flag is raised but not lowered here: a later record without these fields, or one
            // for the other side, leaves it set until QXStartJob clears it.
            if (MayDeform(r)) {
                DbgPrintf(1, " May cause image deformed");
                model->blImageMayDeform = 1;
            }
            return 0;
        });
}

// Fills the record from values already held in the item, without asking the device. When *record
// is null, a block from pMemManager is made and handed to the caller through it; a missing manager
// counts as no memory.
QXAPI long QXRequestImageInfo(uint32_t, uint32_t* handle, ImageInformation** record)
{
    return RunDeviceExport(
        "QXRequestImageInfo", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            if (!record)
                return QX_PARAMETER_ERROR;
            if (!*record) {
                *record = pMemManager ? static_cast<ImageInformation*>(pMemManager->NewMem(sizeof(ImageInformation)))
                                      : nullptr;
                if (!*record)
                    return QX_NO_MEMORY;
            }
            ImageInformation* info = *record;
            // Wipes whatever the caller's block held. ScanMode therefore stays 0 when no row of
            // kModeFlags matches, and the call still returns 0 with a log line.
            std::memset(info, 0, sizeof *info);
            info->wVersion = 200;
            info->Size = sizeof *info;
            info->Width = item->Width;
            info->Height = item->Height;
            info->ImageSize = item->ImageSize;
            info->BytesPerLine = item->BytesPerLine;
            info->JPEGDRI = item->JPEGDRI;
            bool known = false;
            // The non-zero test is needed because a flag word of 0 has no bits outside any row and
            // would match the first one.
            for (const ModeFlag& m : kModeFlags)
                if (item->dwModeFlags && (item->dwModeFlags & ~m.flags) == 0) {
                    info->ScanMode = m.scanMode;
                    known = true;
                    break;
                }
            if (!known)
                DbgPrintf(1, " FW return unknow mode =0x%08X", static_cast<unsigned>(item->dwModeFlags));
            DbgPrintf(1, "======= version = %i =======", info->wVersion);
            DbgPrintf(1, "ImageInformation.Size        = %i", info->Size);
            DbgPrintf(1, "ImageInformation.Width       = %i", static_cast<int>(info->Width));
            DbgPrintf(1, "ImageInformation.Height      = %i", static_cast<int>(info->Height));
            DbgPrintf(1, "ImageInformation.ImageSize   = %i", static_cast<int>(info->ImageSize));
            DbgPrintf(1, "ImageInformation.BytesPerLine= %i", static_cast<int>(info->BytesPerLine));
            DbgPrintf(1, "ImageInformation.ScanMode    = 0x%08X", static_cast<unsigned>(info->ScanMode));
            DbgPrintf(1, "ImageInformation.JPEGDRI     = %i", info->JPEGDRI);
            return 0;
        });
}

// Answers by sensor number: 0 is the media check, 1 a sense request that leaves *status untouched,
// 2 the selection number. Sensors 1 and 2 go to the device even in a running job; sensor 0 does
// not.
QXAPI long QXSensorStatus(uint32_t, uint32_t* handle, long* sensor, unsigned char* status, unsigned itemType)
{
    // Logged before the null check below, hence the -1 in place of a missing sensor number.
    DbgPrintf(1, " Sensor=%ld , ItemType=%d", sensor ? *sensor : -1L, static_cast<int>(itemType));
    return RunDeviceExport(
        "QXSensorStatus", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            if (!sensor || !status)
                return QX_PARAMETER_ERROR;
            const bool flatbedOnly = FlatbedOnly(item->pScanner);
            const bool inJob = item->dwInJob != 0;
            uint8_t answer[36] = {};
            switch (*sensor) {
            case 0: {
                if (itemType > 1) {
                    DbgPrintf(1, " Item type (%d) is not support.", static_cast<int>(itemType));
                    return QX_PARAMETER_ERROR;
                }
                // Item type 0 reports bit 0 alone, type 1 the whole byte: an answer of 0x03 comes
                // back as 1 or as 3.
                const uint8_t mask = itemType == 0 ? 0x01 : 0xFF;
                // Item type 1 answers a running job before it looks at the device kind.
                if (flatbedOnly && !(itemType == 1 && inJob)) {
                    *status = 1;
                    DbgPrintf(1, " FB media check always return status= %x", *status);
                    return 0;
                }
                if (inJob) {
                    *status = item->bMediaStatus & mask;
                    DbgPrintf(1, " Job is working, return last status= %x", *status);
                    return 0;
                }
                // Cleared before the device is asked, so a failed check leaves 0 behind and not
                // the result of an earlier page.
                item->bMediaStatus = 0;
                const long ret = InIoLock(item, [&](IoObject* io) -> long {
                    return io->MediaCheck(answer, 5, 0) ? 0 : TransportFailure(item);
                });
                if (ret)
                    return ret;
                // Kept unmasked, so a query during the job can apply the mask of either item type
                // to it.
                item->bMediaStatus = answer[4];
                *status = answer[4] & mask;
                DbgPrintf(1, " ADF media check return status= %x", *status);
                return 0;
            }
            case 1:
                return InIoLock(item, [&](IoObject* io) -> long {
                    return io->RequestSense(0) ? 0 : TransportFailure(item);
                });
            case 2: {
                if (itemType != 0)
                    return QX_PARAMETER_ERROR;
                const long ret = InIoLock(item, [&](IoObject* io) -> long {
                    return io->MediaCheck(answer, 36, 3) ? 0 : TransportFailure(item);
                });
                if (ret)
                    return ret;
                *status = answer[4];
                DbgPrintf(1, " selection number = %d", *status);
                return 0;
            }
            default:
                DbgPrintf(1, " Sensor ID (%ld) is not support.", *sensor);
                return QX_PARAMETER_ERROR;
            }
        });
}

// Sends one eject command with the direction in byte 3 and the catch-paper switch in byte 4. The
// lambda opens no bracket of its own, unlike those using InIoLock, because kExportIoLock is passed
// to RunDeviceExport.
QXAPI long QXReleasePaper(uint32_t, uint32_t* handle, unsigned long dir, unsigned long pages, unsigned extraSetting)
{
    DbgPrintf(1, " Dir = %d , Pages = %d , ExtraSetting=0x%08x", static_cast<int>(dir), static_cast<int>(pages),
              extraSetting);
    return RunDeviceExport(
        "QXReleasePaper", handle, kExportIoLock | kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            const bool catchPaper = extraSetting & 1;
            // Bit 4 of inquiry byte 92 announces catch paper. A request the device can't serve is
            // refused before anything is sent, so the paper does not move.
            if (catchPaper && !(item->pScanner->InquiryData.Data[92] & 0x10)) {
                DbgPrintf(1, "Not support catch paper after eject");
                return QX_PARAMETER_ERROR;
            }
            uint8_t block[7] = {0, 0, 1, static_cast<uint8_t>(dir), static_cast<uint8_t>(catchPaper), 0, 0};
            return item->pIoObject->Send(block, sizeof block, kEjectBlock) ? 0 : TransportFailure(item);
        });
}

// Resets the item for a new job and, on devices with blASICImageProcess, the image processing
// settings in the model and in the device. dwInJob is not set here, so a second call before the
// job runs resets everything again.
QXAPI long QXStartJob(uint32_t, uint32_t* handle)
{
    return RunDeviceExport(
        "QXStartJob", handle, kExportJobLog | kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            if (item->dwInJob) {
                DbgPrintf(1, "WARNING: a job is running, start job changes nothing");
                return 0;
            }
            ResetJob(item);
            if (!item->blASICImageProcess)
                return 0;
            CScanner* model = item->pScanner;
            const HWIMAGEPROCPARAMETER_UNION cleared = {};
            // Side 0 covers front and rear, as in QXSetHWProcess. The model is cleared before the
            // device is told, so it is already reset if the send fails.
            model->SetAPHWImageProcParm(&cleared, 0);
            model->blHWImageProcessOn = 0;
            model->blImageMayDeform = 0;
            return InIoLock(item, [&](IoObject* io) -> long {
                // Apart from bytes 2 and 3 the block stays zero, which matches the cleared record
                // stored above; byte 3 carries the block's own length.
                uint8_t block[kHWBlockSize] = {};
                block[2] = 0x64;
                block[3] = kHWBlockSize;
                return io->Send(block, sizeof block, kHWProcessBlock) ? 0 : TransportFailure(item);
            });
        });
}

// Passes a gamma table of the device's own size straight on, or widens a table of half that size
// when the device takes two bytes per entry. Other sizes are refused.
QXAPI long QXSetGamma(uint32_t, uint32_t* handle, unsigned char* table, unsigned size, unsigned bits, unsigned filter,
                      unsigned head)
{
    DbgPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", static_cast<int>(size), static_cast<int>(bits),
              static_cast<int>(filter), static_cast<int>(head));
    return RunDeviceExport(
        "QXSetGamma", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
            // The table size in bytes. A rear offset below 4 gives 0 and is refused below.
            const unsigned n = item->wGammaRearOffset / 4u;
            const bool wide = (item->pScanner->InquiryData.Data[120] >> 4) == 1;
            if (!table || n == 0)
                return QX_PARAMETER_ERROR;
            if (size == n)
                return IntenalSetGamma(item, table, static_cast<int>(n), static_cast<int>(bits),
                                       static_cast<int>(filter), static_cast<int>(head));
            // One byte per entry for a device with two: widened, nothing else.
            if (!wide || size != n / 2)
                return QX_PARAMETER_ERROR;
            std::vector<uint8_t> widened;
            try {
                // Caught here so that a failed allocation becomes a return code.
                widened.assign(n, 0);
            } catch (const std::bad_alloc&) {
                return QX_NO_MEMORY;
            }
            // The value goes into the odd byte and the even one stays 0. With a rear offset of
            // 2048, n is 512 and 256 entries are accepted; table[3] = 0x40 lands in widened[7],
            // which read low byte first is 0x4000.
            for (unsigned i = 0; i < n / 2; ++i)
                widened[2 * i + 1] = table[i];
            DbgPrintf(1, " Transform *** Size=%d   bits=%d   Filter=%d   head=%d", static_cast<int>(n), 16,
                      static_cast<int>(filter), static_cast<int>(head));
            // The caller's `bits` is replaced by 16, since it described the table before widening.
            return IntenalSetGamma(item, widened.data(), static_cast<int>(n), 16, static_cast<int>(filter),
                                   static_cast<int>(head));
        });
}
