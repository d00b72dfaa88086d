// Device commands of the general operation: the device reset of tag 16404.
#include <cstring>

#include "DbgPrint.h"
#include "DeviceExport.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "Scanner.h"

bool SendIOCommand(CScannerManagerScannerItem* item, uint8_t* buffer, unsigned size, uint16_t dataType)
{
    IoObject* io = item->pIoObject;
    bool ok = io->IoLockStart() && io->Send(buffer, size, dataType);
    if (!ok)
        TransportFailure(item);
    io->IoLockEnd();
    return ok;
}

bool RestartDevice(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item)
{
    if (QXStopJob(context, handle) != 0) {
        if (!item->lLastStatus)
            item->lLastStatus = QX_UNKNOWN_ERROR;
        return false;
    }
    return InternalTerminateScanner(item) && InternalInitializeScanner(item);
}

bool GeneralSendReset(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, const uint8_t* data)
{
    uint8_t payload[12] = {0, 0, 1, 12};
    std::memcpy(payload + 4, data, 8);
    switch (data[0]) {
    case 0:
        return RestartDevice(context, handle, item) && SendIOCommand(item, payload, sizeof payload, 0xFF);
    case 1: {
        QX_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        if (!(inquiry.Data[120] & 1)) {
            DbgPrintf(1, "not support this function");
            item->lLastStatus = QX_PARAMETER_ERROR;
            return false;
        }
        return SendIOCommand(item, payload, sizeof payload, 0xFF);
    }
    default:
        return true;
    }
}
