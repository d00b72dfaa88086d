// The scan job's I/O thread: the one worker that talks to the device. It
// reads sheet after sheet into the Front (and Rear) I/O pipes as packets and
// ends with a release-unit packet that finishes the job.
#pragma once

// Thread entry; the argument is the device item (CScannerManagerScannerItem)
// with the job's fields, pipes and buffers set by the job start.
void* IOThread(void* item);

struct CScannerManagerScannerItem;

// Test seam, null by default: run by the I/O thread when a page-mode wait has
// returned, before it looks at the cancel.
extern void (*pIOThreadPageModeWoken)(CScannerManagerScannerItem* item);
