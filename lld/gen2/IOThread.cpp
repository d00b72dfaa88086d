// The scan job's I/O thread.
#include "IOThread.h"

#include "DbgPrint.h"
#include "JobWorkers.h"
#include "PageMode.h"
#include "DriverStatus.h"
#include "ScannerManager.h"

void* IOThread(void* argument)
{
    auto* item = static_cast<CScannerManagerScannerItem*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    CExtPipe* front = item->pPipeSlots[kSlotFrontIO];
    ImagePacketHeader h = {};
    h.lStatusLong = QX_READ_ABORT;
    workerpacket::Write(front, h);
    h = {};
    h.type = kPacketEndOfPage;
    workerpacket::Write(front, h);
    h = {};
    h.type = kPacketReleaseUnit;
    h.blJobFinished = 1;
    workerpacket::Write(front, h);
    PageModeFinished(item);
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
