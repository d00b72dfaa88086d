// Front-panel buttons.
#include <cerrno>
#include <cstring>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"

namespace {

constexpr unsigned kButtonRecordSize = 20;

}  // namespace

QXAPI long QXReadPushButton(uint32_t /*context*/, uint32_t* handle, void** record)
{
    return RunDeviceExport("QXReadPushButton", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!record || !pMemManager)
            return QX_PARAMETER_ERROR;
        if (!*record) {
            *record = pMemManager->NewMem(kButtonRecordSize);
            if (!*record) {
                DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
                return QX_NO_MEMORY;
            }
        }
        uint8_t* out = static_cast<uint8_t*>(*record);
        std::memset(out, 0, kButtonRecordSize);
        // The device belongs to the running job.
        if (item->dwInJob)
            return 0;
        IoObject* io = item->pIoObject;
        long ret = 0;
        io->ClearStatus();
        if (!io->IoLockStart()) {
            ret = TransportFailure(item);
        } else if (!io->GetButtonStatus(out + 4)) {
            // No report within the poll is no event; any other failure is reported.
            if (io->GetStatus()) {
                std::memset(out + 4, 0, 7);
                ret = TransportFailure(item);
            }
        }
        io->IoLockEnd();
        if (ret == 0) {
            const uint16_t version = 200, size = kButtonRecordSize;
            std::memcpy(out, &version, 2);
            std::memcpy(out + 2, &size, 2);
        }
        return ret;
    });
}
