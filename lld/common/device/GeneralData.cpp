/*
 * Describes data element types and converts big-endian values and records in place.
 */
#include "GeneralData.h"

#include <cstring>

#include "ByteOrder.h"

namespace {

struct DataType {
    uint8_t size, unit;
};
// Types 5 and 13 are 8 bytes long but convert as two 4-byte halves; type 15 converts whole.
const DataType kDataTypes[16] = {{0, 0}, {0, 0}, {1, 0}, {2, 2}, {4, 4}, {8, 4}, {1, 0}, {2, 2},
                                 {4, 4}, {1, 0}, {1, 0}, {2, 2}, {4, 4}, {8, 4}, {4, 4}, {8, 8}};

}  // namespace

unsigned DataTypeSize(unsigned type) { return type < 16 ? kDataTypes[type].size : 0; }

unsigned DataTypeUnit(unsigned type) { return type < 16 ? kDataTypes[type].unit : 0; }

void ToNative(uint8_t* p, int bytes)
{
    uint32_t v = Be(p, bytes);
    if (bytes == 2) {
        uint16_t w = static_cast<uint16_t>(v);
        // Copied bytewise because p may be unaligned.
        std::memcpy(p, &w, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
}

void FromNative(uint8_t* p, int bytes)
{
    uint32_t v = 0;
    if (bytes == 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        v = w;
    } else {
        std::memcpy(&v, p, 4);
    }
    PutBe(p, v, bytes);
}

void ConvertRecord(uint8_t* record, void (*convert)(uint8_t*, int), bool always, unsigned size)
{
    if (size >= 2)
        convert(record, 2);
    if (size < 4 || !(always || record[2] == 1))
        return;
    // A byte count of 10 gives 5 words, at offsets 6 to 14; with size 12 only those at 6, 8 and 10
    // are converted.
    const unsigned words = record[3] / 2u;
    for (unsigned i = 0; i < words && 6 + 2 * i + 2 <= size; ++i)
        convert(record + 6 + 2 * i, 2);
}

unsigned CountSum(const uint8_t* counts)
{
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        sum += counts[i];
    // The 16 counts can add up to 4080, hence the cap.
    return sum < 256 ? sum : 256;
}
