// What every device export shares: log lines, handle and item lookup, the
// item's service lock, the transport's device-check bracket and a catch-all.
#pragma once

#include <cstdint>

#include "ScannerManager.h"

// A body returns 0, a negative status, or kUseItemStatus for a failure whose
// status the item holds.
constexpr long kUseItemStatus = 1;

enum DeviceExportFlags : unsigned {
    kExportPlain = 0,
    kExportIoLock = 1,  // bracket the body with IoLockStart and IoLockEnd
    kExportKeepStatus = 2,  // a scan-job export: the item's last status belongs to the job
    kExportJobLog = 4,      // entry and exit lines "=>name ..." and "<=name out = %i"
    // The item's job lock in place of its service lock; none on the item's
    // read-out thread (an export called from the data callback).
    kExportJobLock = 8,
};

// The item's status of a failure: lLastStatus, else -2999.
long ItemFailure(CScannerManagerScannerItem* item);

// Copies the transport's status into the item and returns ItemFailure.
long TransportFailure(CScannerManagerScannerItem* item);

class DeviceExportBody {
public:
    virtual long Run(CScannerManagerScannerItem* item) = 0;

protected:
    ~DeviceExportBody() = default;
};

long RunDeviceExport(const char* name, uint32_t* handle, unsigned flags, DeviceExportBody& body);

template <class F>
long RunDeviceExport(const char* name, uint32_t* handle, unsigned flags, F f)
{
    struct Body final : DeviceExportBody {
        explicit Body(F& fn) : fn_(fn) {}
        long Run(CScannerManagerScannerItem* item) override { return fn_(item); }
        F& fn_;
    } body(f);
    return RunDeviceExport(name, handle, flags, static_cast<DeviceExportBody&>(body));
}

// Device initialisation and its undoing (both inside the transport's bracket).
bool InternalInitializeScanner(CScannerManagerScannerItem* item);
bool InternalTerminateScanner(CScannerManagerScannerItem* item);
long InternalReadNVMData_Full(CScannerManagerScannerItem* item, unsigned char* buffer, unsigned char* version,
                              unsigned short* size);
long InternalReadNVMData_Tag(CScannerManagerScannerItem* item, long tag, unsigned char* buffer,
                             unsigned short* length);
long InternalWriteNVMData_Tag(CScannerManagerScannerItem* item, long tag, long type, void* value, bool);
long InternalWriteNVMData_Full_WithDTQ(CScannerManagerScannerItem* item, unsigned char* record,
                                       unsigned char version, unsigned short dtq);
bool CheckSendUserNVMData(unsigned char* record, unsigned char modelVersion);
// Tag 16404: operation 0 stops the job and initialises the device again, then
// sends the 0xFF command; operation 1 sends it alone.
bool GeneralSendReset(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, const uint8_t* data);
bool RestartDevice(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item);
bool SendIOCommand(CScannerManagerScannerItem* item, uint8_t* buffer, unsigned size, uint16_t dataType);
// Stops the item's job; tests replace it to watch the order of a driver end.
extern bool (*pInternalStopJob)(CScannerManagerScannerItem* item);
// Read and write tags of the general operation; false leaves the status in the item.
bool GeneralRead(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, unsigned tag, unsigned type,
                 unsigned count, uint8_t* dst);
bool GeneralSend(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, unsigned tag, unsigned type,
                 unsigned count, const uint8_t* src);
