// Job start, page end, job end and cancel of a scan job.
#pragma once

struct CScannerManagerScannerItem;

// The job reset of QXStartJob: page-mode handshake and job state cleared.
void ResetJob(CScannerManagerScannerItem* item);
