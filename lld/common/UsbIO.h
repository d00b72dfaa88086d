// USB transport over libusb-1.0: one object per opened device.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "IoObject.h"

struct LibUsbIoHandleStructure {
    libusb_device* device;
    libusb_device_handle* handle;
    uint8_t claimed;
    uint32_t interfaceNumber;
    uint32_t controlEndpoint;
    uint32_t bulkInEndpoint;
    uint32_t bulkOutEndpoint;
    uint32_t interruptInEndpoint;
};

class CUsbIO : public IoObject {
public:
    CUsbIO();
    ~CUsbIO() override;

    // Transport-table row: list every readable bus device (strings filled
    // for those the device table accepts) and open one device.
    static bool GetDeviceList(QxDrvDeviceInformation** records, unsigned* count);
    static IoObject* Create(QxDrvDeviceInformation* record);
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

    // The shared context, alive while any enumeration or open device uses it.
    static libusb_context* pContext;
    static bool blLibusbInitialized;

    LibUsbIoHandleStructure* pUsbHandle = nullptr;

private:
    bool Fail();
    bool holdsContext_ = false;
};
