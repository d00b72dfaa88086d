// Job start, page end, job end and cancel of a scan job.
#pragma once

#include "ThreadPlan.h"

struct CScannerManagerScannerItem;

// The job reset of QXStartJob: page-mode handshake and job state cleared.
void ResetJob(CScannerManagerScannerItem* item);

// Makes the plan's pipes from the item's limits, logs each, puts each into its
// slots and the owned list; the Front I/O pipe holds at most `maximumPages`
// pages when not 0. 0, or -2006 with everything made so far deleted.
long CreateJobPipes(CScannerManagerScannerItem* item, const JobPlan& plan, unsigned maximumPages);
// Deletes the owned pipes in list order and clears every slot.
void DeleteJobPipes(CScannerManagerScannerItem* item);
