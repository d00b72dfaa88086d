// Job start and job end of a scan job.
#pragma once

#include "QxThread.h"

struct CScannerManagerScannerItem;

// Sets up the device, buffers, pipes and worker threads of a job; false with
// the item's last status set. After a failure EndJob frees what was made.
bool StartJob(CScannerManagerScannerItem* item);
// Ends the workers, joins them and frees the job; false when the job ended
// with a status or a step of the end failed.
bool EndJob(CScannerManagerScannerItem* item);

// Entry of the I/O thread (argument: the item); none started while null.
extern QxThreadRoutine pJobIOThread;
// Thread creation of the job's workers.
extern bool (*pCreateJobThread)(QxThread*, QxThreadRoutine, void*, unsigned long*);
