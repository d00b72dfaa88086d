// The scan exports: one call per page (or side) delivered through the
// caller's callback, and the stop that ends the page and, at its end, the job.
#include "ScanExports.h"

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "JobStart.h"
#include "PageEnd.h"
#include "PageMode.h"
#include "QxExport.h"
#include "ReadScan.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

constexpr Device_Features kFeaturePageMode = 60;

bool PageModeArmed(CScannerManagerScannerItem* item)
{
    LockQxMutex(&item->PageModeMutex);
    const bool armed = item->blPageModeArmed != 0;
    UnlockQxMutex(&item->PageModeMutex);
    return armed;
}

// A waiting I/O thread scans the next sheet; not for the rear side of a
// two-sided sheet, which it has scanned with the front.
void ReleaseNextSheet(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION& ap)
{
    if (!(ap.CtrlMode & kCtrlPage) || !item->pScanner->GetFeature(kFeaturePageMode) || item->blEOFPending ||
        !PageModeArmed(item))
        return;
    const bool bySides = item->blEOFSeen || item->blEOFDuplex;
    const uint32_t done = bySides ? item->dwSidesEnded : static_cast<uint32_t>(item->dwPagesStarted);
    if (ap.ScanMethod == kMethodFeederDuplex && (done & 1))
        return;
    DbgPrintf(1, bySides ? " (EOF)Page mode set event to let IOThread continue scan."
                         : " Page mode set event to let IOThread continue scan.");
    PageModeRelease(item);
}

}  // namespace

long ItemStatusCode(CScannerManagerScannerItem* item)
{
    long code = 0;
    GetLastStatusCode(item, nullptr, &code);
    return code ? code : static_cast<long>(QX_UNKNOWN_ERROR);
}

long StartScanLocked(CScannerManagerScannerItem* item, uint32_t context, uint32_t* handle, CallBackFunc callback,
                     unsigned blockSize)
{
    DbgPrintf(1, " block size = %d", static_cast<int>(blockSize));
    // A second reader on the final pipes would take the first one's packets.
    if (IsAPReadThread(item) || IsValidQxThread(&item->APReadThreadHandle)) {
        DbgPrintf(1, " The read-out of the last scan call runs, stop it first");
        return QX_DRIVER_BUSY;
    }
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION ap;
    model->GetAPScanParameter(&ap);
    if (!item->blAPBlockSizeFixed)
        item->dwAPBlockSize = blockSize;
    item->CallBack = callback;
    item->dwCallBackContext = context;
    item->pCallBackHandle = handle;
    const uint32_t format = ScanFormat(ap.ScanMode);
    item->blAPOpenLength = !(ap.CtrlMode & kCtrlFixedLength) || (format >= 1 && format <= 7) ||
                           model->blImageMayDeform;
    ReleaseNextSheet(item, ap);
    if (!item->dwInJob) {
        if (!StartJob(item)) {
            EndJob(item);
            SetPagesStarted(item, 0);
            item->dwSidesEnded = 0;
            return ItemStatusCode(item);
        }
    }
    // The block may have grown since the job start sized the buffer.
    const long grown = SetAPBlockSize(item, blockSize);
    if (grown)
        return grown;
    StartPage(item);
    SetPagesStarted(item, item->dwPagesStarted + 1);
    // A batch I/O thread may now feed the sheet of this page.
    FeedGateOpen(item);
    DbgPrintf(1, " Start scan page %d", static_cast<int>(item->dwPagesStarted));
    return StartAPReadThread(item);
}

long StopScanLocked(CScannerManagerScannerItem* item, unsigned long ctrl)
{
    if (ctrl == 1)
        DoCancel(item);
    if (IsAPReadThread(item)) {
        // From the callback: the delivery ends after it; the caller's own
        // stop ends the page.
        StopAPReadThread(item);
        return QX_DRIVER_BUSY;
    }
    StopAPReadThread(item);
    if (!item->dwInJob) {
        DbgPrintf(1, " not in scanning state do nothing");
        return 0;
    }
    item->blStopScanReportsMessage = 0;
    const bool page = EndPage(item);
    DbgPrintf(1, "  %d page end", static_cast<int>(item->dwPagesStarted));
    if (item->dwInJob)
        return page && !item->blStopScanReportsMessage ? 0 : ItemStatusCode(item);
    DbgPrintf(1, "Do End Job ");
    const bool job = EndJob(item);
    return page && job && !item->blStopScanReportsMessage ? 0 : ItemStatusCode(item);
}

QXAPI long QXStartScan(uint32_t context, uint32_t* handle, CallBackFunc callback, unsigned blockSize)
{
    return RunDeviceExport("QXStartScan", handle, kExportJobLock | kExportKeepStatus,
                           [&](CScannerManagerScannerItem* item) -> long {
                               // A page nobody receives would still feed a sheet.
                               if (!callback)
                                   return QX_PARAMETER_ERROR;
                               return StartScanLocked(item, context, handle, callback, blockSize);
                           });
}

QXAPI long QXStopScan(uint32_t, uint32_t* handle, unsigned long ctrl)
{
    // A stop that another call's page end is draining is reached at once.
    if (ctrl == 1 && handle && pManager) {
        if (CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(*handle))
            DoCancel(item);
    }
    return RunDeviceExport("QXStopScan", handle, kExportJobLock | kExportKeepStatus,
                           [&](CScannerManagerScannerItem* item) -> long {
                               DbgPrintf(1, " Ctrl = %ld", static_cast<long>(ctrl));
                               return StopScanLocked(item, ctrl);
                           });
}
