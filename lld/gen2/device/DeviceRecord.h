// Enumerated device record of the generation-2 driver.
#pragma once

#include <cstdint>

#include "DeviceIdArea.h"

struct QxDrvDeviceInformation {
    char szDeviceName[256];
    char szVendorName[64];
    char szModelName[64];
    char szSerialNumber[128];
    char szRawSerialNumber[128];
    DeviceIdArea Id;
    uint32_t dwKind;
    uint16_t wReserved;
    uint8_t bReserved[1402];
};
static_assert(sizeof(QxDrvDeviceInformation) == 2176, "device record size");

// The record that carries the device-id string.
typedef QxDrvDeviceInformation LldNamedRecord;
