// What the general operation of both generations shares: the element types
// of its data, the byte-order conversions of its values and records, and the
// used size of a Huffman value table.
#pragma once

#include <cstdint>

// Size in bytes of one element of DDS_DATA_TYPE `type` (0 for unknown
// types), and the unit its byte order is converted in: 0 none, 2 or 4 bytes,
// or 8 for a whole 64-bit element.
unsigned DataTypeSize(unsigned type);
unsigned DataTypeUnit(unsigned type);

// A big-endian value of 2 or 4 bytes turned into host order in place, and back.
void ToNative(uint8_t* p, int bytes);
void FromNative(uint8_t* p, int bytes);

// A 260-byte record of the device's tables: the word at 0 and the
// byte-count / 2 words (byte 3) from offset 6, when byte 2 is 1 or `always`;
// only words wholly inside the first `size` bytes.
constexpr unsigned kRecordSize = 260;
void ConvertRecord(uint8_t* record, void (*convert)(uint8_t*, int), bool always = false,
                   unsigned size = kRecordSize);

// Sum of a Huffman table's 16 counts, at most the 256 values it can hold.
unsigned CountSum(const uint8_t* counts);
