// Arbitrary strips through the driver JFIF writer. Byte 0: bits 0-1 sampling,
// bit 2 colour, bit 3 restart markers, bit 4 ZigZag tables, bit 5 bi-level,
// bit 6 a caller's buffer of (byte 1 + 1) x 64 bytes; byte 1: strip height;
// byte 2: the rest is cut into strips of (byte 2 + 1) x 4 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "QXJFIFWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    static const unsigned char table[64] = {16, 11, 10, 16, 24, 40, 51, 61};
    _JFIF rec{};
    rec.nSampling = data[0] & 3;
    rec.nBitPerPixel = data[0] & 0x20 ? 1 : data[0] & 4 ? 24 : 8;
    rec.nDRI = data[0] & 8 ? -1 : 0;
    rec.nZigZagTables = data[0] & 0x10;
    rec.nHeightStrip = data[1];
    rec.nWidth = 100;
    rec.nHeight = 64;
    rec.pLumaTable = table;
    rec.pChromaTable = table;
    std::vector<unsigned char> own;
    if (data[0] & 0x40) {
        own.resize((static_cast<size_t>(data[1]) + 1) * 64);
        rec.pJFIF = own.data();
        rec.nJFIFMemSize = static_cast<int>(own.size());
    }
    const size_t chunk = (static_cast<size_t>(data[2]) + 1) * 4;
    for (size_t at = 3; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        std::vector<unsigned char> strip(data + at, data + at + n);  // exact bounds for ASan
        if (QXJFIFWrite(&rec, strip.data(), static_cast<int>(n), 0) != 1)
            break;
    }
    const unsigned char* block = rec.in.pJFIFMem ? rec.in.pJFIFMem : own.data();
    if (QXJFIFWrite(&rec, nullptr, 0, 1) == 1 && block) {
        if (rec.pJFIF < block || rec.pJFIF + rec.nJFIFSize > block + rec.nJFIFMemSize)
            std::abort();
        volatile unsigned sum = 0;
        for (int i = 0; i < rec.nJFIFSize; ++i)
            sum += rec.pJFIF[i];
    }
    QXJFIFFree(&rec);
    return 0;
}
