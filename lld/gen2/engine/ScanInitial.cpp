// Job start, page end, job end and cancel of a scan job.
#include <cstring>
#include <new>

#include "DbgPrint.h"
#include "ExtPipe.h"
#include "ScanInitial.h"
#include "ScannerManager.h"

// Clears the job state and builds or frees the pipes a scan job runs on. CreateJobPipes gives
// CreatePlanPipes a callback that makes a pipe, records it in the owned list and points the slots
// named in its spec at it. Slots may share a pipe, so DeleteJobPipes frees through the owned list
// alone and merely nulls the slots. This constructor hands the item's memory and disk limits to
// the pipe.
CExtPipe::CExtPipe(const CScannerManagerScannerItem* item, long long minSize, long long maxSize)
    : CExtPipe(item->PipeMemoryUsageDivider, static_cast<uint64_t>(item->PipeDiskModeHardLimit), minSize, maxSize)
{
}

void ResetJob(CScannerManagerScannerItem* item)
{
    // The page-mode fields change together under their mutex, so no thread holding it sees half a
    // reset.
    LockQxMutex(&item->PageModeMutex);
    item->blPageModeArmed = item->blPageModeWaiting = item->blPageModeWoken = item->blPageModeFinished = 0;
    item->dwPageModeReleases = 0;
    UnlockQxMutex(&item->PageModeMutex);
    item->blReadMode = item->blReadNoCallBack = 0;
    item->JobState = {};
}

long CreateJobPipes(CScannerManagerScannerItem* item, const JobPlan& plan, unsigned maximumPages)
{
    const ThreadPlanRow* row = plan.row;
    if (!row)
        return -2005;
    try {
        CreatePlanPipes(*row, plan, [item](unsigned k, const PlanPipe& spec, long long minSize, long long maxSize) {
            CExtPipe* pipe = new CExtPipe(item, minSize, maxSize);
            // Owned before it enters a slot: if a later pipe throws, DeleteJobPipes finds this
            // one.
            item->pOwnedPipes[k] = pipe;
            for (unsigned slot = 0; slot < kSlotCount; ++slot)
                if (spec.slots & SlotBit(static_cast<JobPipeSlot>(slot)))
                    item->pPipeSlots[slot] = pipe;
        });
    } catch (const std::bad_alloc& e) {
        DbgPrintf(1, "memory allocation failed : %s", e.what());
        if (std::strncmp(e.what(), "DISK_FULL", 9) == 0)
            DbgPrintf(1, "Maybe Disk full for allocation");
        DeleteJobPipes(item);
        return -2006;
    }
    if (maximumPages)
        item->pPipeSlots[kSlotFrontIO]->SetMaximumPageCount(maximumPages);
    item->pFrontReadPipe = item->pPipeSlots[kSlotFrontRead];
    item->pRearReadPipe = item->pPipeSlots[kSlotRearRead];
    return 0;
}

void DeleteJobPipes(CScannerManagerScannerItem* item)
{
    for (CExtPipe*& pipe : item->pOwnedPipes) {
        // The first null ends the walk, so pipes must be stored from index 0 without gaps.
        if (!pipe)
            break;
        delete pipe;
        pipe = nullptr;
    }
    for (CExtPipe*& slot : item->pPipeSlots)
        slot = nullptr;
    item->pFrontReadPipe = item->pRearReadPipe = nullptr;
}
