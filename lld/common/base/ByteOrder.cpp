#include "ByteOrder.h"

#include <algorithm>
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

void SwapRecordFields(void* record, const RecordField* fields, size_t count)
{
    uint8_t* base = static_cast<uint8_t*>(record);
    for (size_t i = 0; i < count; ++i) {
        const RecordField& f = fields[i];
        if (f.kind != RecordFieldKind::Unsigned && f.kind != RecordFieldKind::Signed)
            continue;
        if (f.width == 2 || f.width == 4)
            std::reverse(base + f.offset, base + f.offset + f.width);
    }
}

int64_t RecordFieldValue(const void* record, const RecordField& field)
{
    const uint8_t* p = static_cast<const uint8_t*>(record) + field.offset;
    const bool isSigned = field.kind == RecordFieldKind::Signed;
    switch (field.width) {
    case 1:
        return isSigned ? static_cast<int8_t>(*p) : *p;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return isSigned ? static_cast<int16_t>(v) : v;
    }
    case 4: {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return isSigned ? static_cast<int32_t>(v) : v;
    }
    default:
        return 0;
    }
}
