// What the scan and stop exports do once the item's job lock is held; the
// read exports run their scan calls through them too.
#pragma once

#include <cstdint>

#include "QXDriver.h"

struct CScannerManagerScannerItem;

// One scan call: the job start when no job runs, the page start and the
// read-out thread. -2000 while the last call's read-out has not been stopped
// or on the read-out thread itself.
long StartScanLocked(CScannerManagerScannerItem* item, uint32_t context, uint32_t* handle, CallBackFunc callback,
                     unsigned blockSize);
// Ends the scan call: `ctrl` 1 cancels, the read-out is joined, the page end
// runs and, when it ended the job, the job end. On the read-out thread it
// only ends the delivery (and cancels) and returns -2000.
long StopScanLocked(CScannerManagerScannerItem* item, unsigned long ctrl);
// Sets the scan calls started in the job, under the cancel section that a
// cancel from another thread reads them in.
void SetPagesStarted(CScannerManagerScannerItem* item, uint32_t pages);
// The item's status for a failed call: lLastStatus, else lLastMessageStatus,
// else -2999.
long ItemStatusCode(CScannerManagerScannerItem* item);
