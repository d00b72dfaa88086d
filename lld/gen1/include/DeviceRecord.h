// Enumerated device record of the generation-1 driver; its first 1024 bytes
// cross the exported interface as DeviceInformation.
#pragma once

#include <cstdint>

#include "DeviceIdArea.h"

struct DeviceInformation {
    char szDeviceName[256];
    char szVendorName[64];
    char szModelName[64];
    char szSerialNumber[128];
    DeviceIdArea Id;
    uint32_t dwKind;
    uint8_t bNotListed;  // 0 for a listed matching device
    uint8_t bReserved[379];
};
static_assert(sizeof(DeviceInformation) == 1024, "device information size");

struct QxDrvDeviceInformation : DeviceInformation {
    uint8_t bPrivate[1024];
};
static_assert(sizeof(QxDrvDeviceInformation) == 2048, "device record size");

typedef DeviceInformation LldNamedRecord;
