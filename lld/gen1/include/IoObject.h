// Generation-1 command layer: 10-byte command blocks over a transport that
// implements DoIo. Holds what the USB transport relies on.
#pragma once

#include <cstdint>
#include <mutex>

#include "DeviceRecord.h"
#include "QXObj.h"

enum : uint32_t {
    kLongNoScanner = 2019,
    kLongSystemError = 2023,
    kLongUnknownError = 2999,
};

class IoObject : public QXObj {
public:
    enum : uint8_t { kRequestSense = 0x03 };
    static constexpr unsigned kBlockSize = 10;
    static constexpr unsigned kSenseSize = 32;

    IoObject();
    virtual ~IoObject();
    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    virtual bool InitializeDevice(QxDrvDeviceInformation* record);
    virtual bool TerminateDevice();
    virtual bool CheckDevice();
    virtual bool RequestSense();
    virtual bool ProcessSense();
    virtual bool DoIo(uint8_t* block, uint8_t* data, uint32_t inLength, uint32_t outLength) = 0;
    virtual bool GetButtonStatus(uint8_t* out) = 0;
    virtual bool IoLockEnd();

    QxDrvDeviceInformation DeviceInformation;
    uint8_t bSenseData[kSenseSize] = {};
    char szBus[16];
    char szPort[16];

protected:
    // One command at a time: block, data, status and the automatic REQUEST SENSE.
    std::recursive_mutex ioLock;
};
