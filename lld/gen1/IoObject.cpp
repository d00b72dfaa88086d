/*
 * Base transport whose initialise, check, terminate and lock-end calls succeed without touching a
 * device, leaving the actual transfer to DoIo. RequestSense fetches the sense bytes through DoIo
 * and hands them to ProcessSense, which turns them into a result and a long status.
 */
#include "IoObject.h"

#include <cstring>

#include "DbgPrint.h"

IoObject::IoObject() : DeviceInformation{}, szBus("Unknown"), szPort("Unknown")
{
    DbgPrintf(3, "=>IoObject::IoObject()");
    DbgPrintf(3, "<=IoObject::IoObject()");
}

IoObject::~IoObject()
{
    IoObject::IoLockEnd();
    IoObject::TerminateDevice();
}

bool IoObject::InitializeDevice(QxDrvDeviceInformation* record)
{
    DbgPrintf(3, "=>IoObject::InitializeDevice()");
    if (record && record != &DeviceInformation)
        DeviceInformation = *record;
    DbgPrintf(3, "<=IoObject::InitializeDevice() ret=%d", 1);
    return true;
}

bool IoObject::TerminateDevice()
{
    IoObject::IoLockEnd();
    return true;
}

bool IoObject::CheckDevice() { return true; }

bool IoObject::IoLockEnd() { return true; }

bool IoObject::RequestSense()
{
    uint8_t block[kBlockSize] = {kRequestSense};
    // The allocation length in the command must match the 22 bytes DoIo is told to read.
    block[4] = 22;
    return DoIo(block, bSenseData, 22, 0) && ProcessSense();
}

// Any reported condition is a failure until the full decoding replaces this.
bool IoObject::ProcessSense()
{
    // Sense key in the low half of byte 2, then the additional code and its qualifier.
    bool condition = (bSenseData[2] & 0x0F) != 0 || bSenseData[12] != 0 || bSenseData[13] != 0;
    if (condition)
        SetLongStatus(kLongUnknownError);
    return !condition;
}
