// Cancel and the stop of a whole scan job.
#include <mutex>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "Imprinter.h"
#include "IoObject.h"
#include "JobStart.h"
#include "PageMode.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "ReadScan.h"
#include "ScanExports.h"
#include "Scanner.h"
#include "UsbIO.h"

namespace {

constexpr Device_Features kFeaturePageMode = 60;
constexpr Device_Features kFeatureCutOnCancel = 61;
constexpr uint16_t kImprinterStopBlock = 0xB2;

// The caller's parameters ask for page mode and the model offers it.
bool PageModeOn(CScannerManagerScannerItem* item)
{
    CScanner* model = item->pScanner;
    if (!model || !model->GetFeature(kFeaturePageMode))
        return false;
    SCANPARAMETER_UNION p;
    model->GetAPScanParameter(&p);
    return (p.CtrlMode & kCtrlPage) != 0;
}

// The job start made threads, pipes or buffers that the job end must take down.
bool JobStarted(const CScannerManagerScannerItem* item)
{
    for (uint8_t running : item->blJobThreadRunning)
        if (running)
            return true;
    return item->pOwnedPipes[0] || item->pIOBuffer || item->pWorkerContext;
}

// With the job lock held: the page of a running job is cancelled and ended
// like a stop with cancel; a job whose page end let it go on, or whose pages
// never started, is ended at once.
bool StopJobState(CScannerManagerScannerItem* item)
{
    long ret = 0;
    if (item->dwInJob) {
        DbgPrintf(1, "QXStopJob have job stop");
        if (!item->lLastStatus)
            DoCancel(item);
        if (item->dwPagesStarted)
            ret = StopScanLocked(item, 0);
    }
    if (item->dwInJob || JobStarted(item)) {
        StopAPReadThread(item);
        if (!EndJob(item) && !ret)
            ret = ItemStatusCode(item);
    }
    item->dwInJob = 0;
    item->blJobAlive = 0;
    SetPagesStarted(item, 0);
    return ret == 0;
}

// A feeder job's imprinter stops printing: the device's own stop block when
// the caller asked for it, then head off and motor stopped. A motor at rest
// needs no command, so no device check either.
long StopImprinter(CScannerManagerScannerItem* item)
{
    CImprinter* imprinter = item->pImprinter;
    if (!imprinter || !imprinter->blImprinterFound)
        return 0;
    SCANPARAMETER_UNION ap;
    item->pScanner->GetAPScanParameter(&ap);
    const bool feeder = ap.ScanMethod == kMethodFeederFront || ap.ScanMethod == kMethodFeederDuplex ||
                        ap.ScanMethod == kMethodFeederRear;
    if (!imprinter->blMotorRunning || !feeder) {
        imprinter->blPrintEnabled = 0;
        return 0;
    }
    IoObject* io = item->pIoObject;
    if (!io->IoLockStart())
        return 0;
    long ret = 0;
    uint8_t block[9] = {0, 0, 1, 0, 9};
    if (((ap.ExtParam0 >> 14) & 1) && !io->Send(block, sizeof block, kImprinterStopBlock))
        ret = TransportFailure(item);
    if (!ret && !imprinter->DisableImprinterHead())
        ret = TransportFailure(item);
    if (!ret && !imprinter->StopImprinterMotor(true))
        ret = TransportFailure(item);
    if (!ret)
        imprinter->blPrintEnabled = 0;
    io->IoLockEnd();
    return ret;
}

}  // namespace

void AbortImageReads(CScannerManagerScannerItem* item, bool on)
{
    if (auto* usb = dynamic_cast<CUsbIO*>(item->pIoObject))
        usb->AbortReads(on);
}

void SetPagesStarted(CScannerManagerScannerItem* item, uint32_t pages)
{
    QxSectionGuard guard(&item->CancelSection);
    item->dwPagesStarted = pages;
}

namespace {

// A cancel before the first page of a job is ignored; with `unlessStatus`
// also one of a job that already holds a status.
void Cancel(CScannerManagerScannerItem* item, bool unlessStatus)
{
    DbgPrintf(1, "=> DoCancel");
    bool cancelled = false;
    {
        QxSectionGuard guard(&item->CancelSection);
        if (item->dwPagesStarted && !(unlessStatus && item->lLastStatus)) {
            item->blCancel = 1;
            cancelled = true;
        }
    }
    // A page that a cancel cuts at once does not wait for a transfer in
    // flight either (a silent device would hold it to its time-out).
    if (cancelled && item->pScanner && item->pScanner->GetFeature(kFeatureCutOnCancel))
        AbortImageReads(item, true);
    // A batch I/O thread waiting to feed the next sheet ends instead.
    FeedGateOpen(item);
    // Wakes an I/O thread waiting for the next page so that it sees the cancel.
    bool armed = false;
    if (PageModeOn(item)) {
        LockQxMutex(&item->PageModeMutex);
        armed = item->blPageModeArmed;
        UnlockQxMutex(&item->PageModeMutex);
    }
    if (armed) {
        DbgPrintf(1, " Page mode set event to let IOThread continue scan.");
        PageModeRelease(item);
    }
    DbgPrintf(1, "<= DoCancel ");
}

}  // namespace

void DoCancel(CScannerManagerScannerItem* item) { Cancel(item, false); }

bool (*pInternalStopJob)(CScannerManagerScannerItem* item) = StopJobState;

QXAPI long QXStopJob(uint32_t /*context*/, uint32_t* handle)
{
    // A stop that another call's page end is draining is reached at once;
    // the cancel section orders it with the scan calls (a job with a started
    // page, no status held).
    if (handle && pManager) {
        if (CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(*handle))
            Cancel(item, true);
    }
    return RunDeviceExport(
        "QXStopJob", handle, kExportJobLock | kExportJobLog | kExportKeepStatus,
        [&](CScannerManagerScannerItem* item) -> long {
            if (IsAPReadThread(item)) {
                // From the callback: cancel and end the delivery; the caller's
                // own stop ends the job.
                DoCancel(item);
                StopAPReadThread(item);
                return QX_DRIVER_BUSY;
            }
            long ret = 0;
            if ((item->dwInJob || item->blJobAlive || item->dwPagesStarted || JobStarted(item)) &&
                !pInternalStopJob(item))
                ret = ItemStatusCode(item);
            // The imprinter is a device service: under the service lock, taken
            // only after the job lock is let go (services stop jobs holding it).
            long imprinter = 0;
            UnlockQxMutex(&item->JobMutex);
            {
                std::lock_guard<std::recursive_mutex> service(item->ServiceLock);
                imprinter = StopImprinter(item);
            }
            LockQxMutex(&item->JobMutex);
            return ret ? ret : imprinter;
        });
}
