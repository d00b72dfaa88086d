// Stopping a scan job from outside its threads.
#include "DbgPrint.h"
#include "DeviceExport.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "PageMode.h"
#include "ReadScan.h"
#include "Scanner.h"

namespace {

constexpr Device_Features kFeaturePageMode = 60;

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

}  // namespace

bool (*pJobEnd)(CScannerManagerScannerItem* item) = nullptr;

namespace {

bool StopJobState(CScannerManagerScannerItem* item)
{
    if (pJobEnd && JobStarted(item)) {
        if (!item->lLastStatus)
            DoCancel(item);
        const bool ended = pJobEnd(item);
        item->dwPagesStarted = 0;
        return ended;
    }
    item->dwInJob = 0;
    item->blJobAlive = 0;
    item->dwPagesStarted = 0;
    return true;
}

}  // namespace

// A cancel before the first page of a job is ignored.
void DoCancel(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "=> DoCancel");
    {
        QxSectionGuard guard(&item->CancelSection);
        if (item->dwPagesStarted)
            item->blCancel = 1;
    }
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

bool (*pInternalStopJob)(CScannerManagerScannerItem* item) = StopJobState;

// Never takes the service lock: it must reach a job that another export's
// caller is waiting on.
QXAPI long QXStopJob(uint32_t /*context*/, uint32_t* handle)
{
    long ret = 0;
    try {
        DbgPrintf(1, "=> QXStopJob -------> HDevice = %d", handle ? static_cast<int>(*handle) : 0);
        CScannerManagerScannerItem* item = nullptr;
        if (!handle)
            ret = -2005;
        else if (!pManager || !(item = pManager->GetTargetScannerItem(*handle)))
            ret = -2019;
        else if ((item->dwInJob || item->blJobAlive || item->dwPagesStarted) && !pInternalStopJob(item))
            ret = ItemFailure(item);
    } catch (...) {
        ret = -2999;
    }
    DbgPrintf(1, "<= QXStopJob ret=%d", static_cast<int>(ret));
    return ret;
}
