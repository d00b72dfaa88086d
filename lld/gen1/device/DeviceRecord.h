// Enumerated device record of the generation-1 driver; its first 1024 bytes
// cross the exported interface as DeviceInformation (lld1.h).
#pragma once

#include <cstdint>

#include "lld1.h"

struct QxDrvDeviceInformation : DeviceInformation {
    uint8_t bPrivate[1024];
};
static_assert(sizeof(QxDrvDeviceInformation) == 2048, "device record size");

typedef DeviceInformation LldNamedRecord;
