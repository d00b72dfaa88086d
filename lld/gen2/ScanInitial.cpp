// Job start, page end, job end and cancel of a scan job.
#include "ExtPipe.h"
#include "ScanInitial.h"
#include "ScannerManager.h"

CExtPipe::CExtPipe(const CScannerManagerScannerItem* item, long long minSize, long long maxSize)
    : CExtPipe(item->PipeMemoryUsageDivider, static_cast<uint64_t>(item->PipeDiskModeHardLimit), minSize, maxSize)
{
}

void ResetJob(CScannerManagerScannerItem* item)
{
    LockQxMutex(&item->PageModeMutex);
    item->blPageModeArmed = item->blPageModeWaiting = item->blPageModeWoken = item->blPageModeFinished = 0;
    item->dwPageModeReleases = 0;
    UnlockQxMutex(&item->PageModeMutex);
    item->blReadMode = item->blReadNoCallBack = 0;
    item->JobState = {};
}
