// Device data are big-endian, the host little-endian; each function is its own inverse.
#pragma once

#include <cstdint>

uint16_t DeviceToHostWORD(uint16_t value);
uint32_t DeviceToHostDWORD(uint32_t value);
void DeviceToHostWORDPtr(uint16_t* value);
void DeviceToHostDWORDPtr(uint32_t* value);
void DeviceToHostQWORDPtr(void* value);

// A big-endian value of `bytes` (at most 4) bytes, read or written.
inline uint32_t Be(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[i];
    return v;
}

inline void PutBe(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}
