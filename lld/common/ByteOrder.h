// Device data are big-endian, the host little-endian; each function is its own inverse.
#pragma once

#include <cstdint>

uint16_t DeviceToHostWORD(uint16_t value);
uint32_t DeviceToHostDWORD(uint32_t value);
void DeviceToHostWORDPtr(uint16_t* value);
void DeviceToHostDWORDPtr(uint32_t* value);
void DeviceToHostQWORDPtr(void* value);
