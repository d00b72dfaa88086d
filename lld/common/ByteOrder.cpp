#include "ByteOrder.h"

#include <cstring>

uint16_t DeviceToHostWORD(uint16_t value) { return __builtin_bswap16(value); }

uint32_t DeviceToHostDWORD(uint32_t value) { return __builtin_bswap32(value); }

// The fields need no alignment: go through memcpy.
void DeviceToHostWORDPtr(uint16_t* value)
{
    uint16_t v;
    std::memcpy(&v, value, sizeof v);
    v = __builtin_bswap16(v);
    std::memcpy(value, &v, sizeof v);
}

void DeviceToHostDWORDPtr(uint32_t* value)
{
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    v = __builtin_bswap32(v);
    std::memcpy(value, &v, sizeof v);
}

void DeviceToHostQWORDPtr(void* value)
{
    uint64_t v;
    std::memcpy(&v, value, sizeof v);
    v = __builtin_bswap64(v);
    std::memcpy(value, &v, sizeof v);
}
