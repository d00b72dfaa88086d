// Device data are big-endian, the host little-endian; each function is its own inverse.
#pragma once

#include <cstddef>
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

// One field of a device record: where it lies, how wide it is, what it holds
// and the name the driver's log lines give it.
enum class RecordFieldKind : uint8_t { Unsigned, Signed, Text, Bytes };
struct RecordField {
    uint16_t offset;
    uint8_t width;
    RecordFieldKind kind;
    const char* name;
};

// Converts every 2- and 4-byte number field of `record` between device and
// host order; texts and bytes stay as they are.
void SwapRecordFields(void* record, const RecordField* fields, size_t count);

// A number field of a host-order record (signed fields sign-extended).
int64_t RecordFieldValue(const void* record, const RecordField& field);
