// Job start, page end, job end and cancel of a scan job.
#include "ExtPipe.h"
#include "ScannerManager.h"

CExtPipe::CExtPipe(const CScannerManagerScannerItem* item, long long minSize, long long maxSize)
    : CExtPipe(item->PipeMemoryUsageDivider, static_cast<uint64_t>(item->PipeDiskModeHardLimit), minSize, maxSize)
{
}
