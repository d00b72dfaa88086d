// Page-mode handshake between the scan calls and the I/O thread.
#include "PageMode.h"

#include "DbgPrint.h"
#include "ScannerManager.h"

namespace {

class PageModeLock {
public:
    explicit PageModeLock(CScannerManagerScannerItem* item) : item_(item) { LockQxMutex(&item_->PageModeMutex); }
    ~PageModeLock() { UnlockQxMutex(&item_->PageModeMutex); }
    PageModeLock(const PageModeLock&) = delete;
    PageModeLock& operator=(const PageModeLock&) = delete;

private:
    CScannerManagerScannerItem* item_;
};

}  // namespace

void PageModeRelease(CScannerManagerScannerItem* item)
{
    PageModeLock lock(item);
    if (item->blPageModeFinished)
        return;
    ++item->dwPageModeReleases;
    SignalQxCondition(&item->PageModeCondition);
}

void PageModeFirstPage(CScannerManagerScannerItem* item)
{
    PageModeLock lock(item);
    item->blPageModeArmed = 1;
}

void PageModeWait(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "IOTHREAD: waiting for StartScan");
    PageModeLock lock(item);
    item->blPageModeWaiting = 1;
    while (item->dwPageModeReleases == 0)
        WaitQxCondition(&item->PageModeCondition, &item->PageModeMutex);
    --item->dwPageModeReleases;
    item->blPageModeWaiting = 0;
    item->blPageModeWoken = 1;
}

void PageModeFinished(CScannerManagerScannerItem* item)
{
    PageModeLock lock(item);
    item->blPageModeFinished = 1;
    item->blPageModeWaiting = 0;
}

void FeedGateWait(CScannerManagerScannerItem* item, const std::function<bool()>& mayFeed)
{
    std::unique_lock<std::mutex> lock(item->FeedMutex);
    item->FeedCondition.wait(lock, mayFeed);
}

// The state the waiter looks at changed before this takes the gate's mutex,
// so a waiter either sees it or is waiting and woken.
void FeedGateOpen(CScannerManagerScannerItem* item)
{
    std::lock_guard<std::mutex> lock(item->FeedMutex);
    item->FeedCondition.notify_all();
}
