// USB transport over libusb-1.0: one object per opened device.
#pragma once

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "DeviceRefresh.h"
#include "IoObject.h"

// Bulk transfers of one device: their time-out and the abort of data reads.
struct LibUsbTransferControl {
    // Bytes a second of the slowest link the device may run at; a transfer
    // waits its size at this rate, and never less than kMinimumTimeoutMs.
    unsigned slowestRate = 0;
    // Set while data reads are to end at once; a read in flight is cancelled.
    std::atomic<bool> abortReads{false};
    std::mutex inflightLock;
    struct libusb_transfer* inflight = nullptr;  // the abortable read in flight
    static constexpr unsigned kMinimumTimeoutMs = 10000;
    unsigned TimeoutMs(unsigned bytes) const;
};

struct LibUsbIoHandleStructure {
    libusb_device* device;
    libusb_device_handle* handle;
    uint8_t claimed;
    uint32_t interfaceNumber;
    uint32_t controlEndpoint;
    uint32_t bulkInEndpoint;
    uint32_t bulkOutEndpoint;
    uint32_t interruptInEndpoint;
    LibUsbTransferControl* control;  // null: no time-out and no abort
};

class CUsbIO : public IoObject {
public:
    CUsbIO();
    ~CUsbIO() override;

    // Transport-table row: list every readable bus device (strings filled
    // for those the device table accepts) and open one device (null, and why
    // in `why` when given, when it would not open).
    static bool GetDeviceList(QxDrvDeviceInformation** records, unsigned* count);
    static IoObject* Create(QxDrvDeviceInformation* record, OpenFailure* why = nullptr);
    // Resets every matching device that this process does not hold open.
    static void ResetMatchedDevice();

    bool InitializeDevice(QxDrvDeviceInformation* record) override;
    bool TerminateDevice() override;
    bool CheckDevice() override;
#if LLD_GEN == 1
    bool DoIo(uint8_t* block, uint8_t* data, uint32_t inLength, uint32_t outLength) override;
#else
    bool DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength) override;
#endif
    bool GetButtonStatus(uint8_t* out) override;
    // While `on`, image data (READ data type 0) ends at once with the abort
    // status, a transfer in flight too; safe from any thread.
    void AbortReads(bool on);

    // The shared context, alive while any enumeration or open device uses it.
    static libusb_context* pContext;
    static bool blLibusbInitialized;

    LibUsbIoHandleStructure* pUsbHandle = nullptr;

private:
    bool Fail();
    bool FailRead(int result);
    bool holdsContext_ = false;
    OpenFailure openFailure_ = OpenFailure::Gone;  // why the last InitializeDevice failed
    LibUsbTransferControl control_;
};
