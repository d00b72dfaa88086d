#include "SpecialGamma.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

void MakeSpecialGamma(const unsigned char* src, unsigned char* dst, double gamma, int offset, int margin, int white,
                      int black)
{
    // Divisions truncate toward zero; 64 bits keep any margin from overflowing.
    const int64_t m = margin;
    const int64_t hi = m + (255 - 2 * m) * ((255 - int64_t(white)) & 0xFFFF) / 255;
    const int64_t lo = m + (255 - 2 * m) * (int64_t(black) & 0xFFFF) / 255;
    const int64_t top = 255 - hi;
    const int64_t span = top - lo;

    int64_t level[256];
    for (int i = 0; i < 256; ++i)
        level[i] = i;
    if (lo >= 0) {
        for (int64_t i = 0; i < 256 && i < lo; ++i)
            level[i] = 0;
        // Empty with a negative hi: top then lies beyond the last entry.
        for (int64_t i = top < 0 ? 0 : top; i < 256; ++i)
            level[i] = 255;
        // Empty unless top > lo, so span > 0 where it divides.
        for (int64_t i = lo; i < 256 && i < top; ++i)
            level[i] = (i - lo) * 255 / span;
    } else {
        const int64_t white255 = hi < 0 ? 256 : top < 0 ? 0 : top;
        for (int64_t i = white255; i < 256; ++i)
            level[i] = 255;
        // span > top > i here (or span > 255 with a negative hi), stored modulo 256.
        for (int64_t i = 0; i < 256 && i < white255; ++i)
            level[i] = static_cast<uint8_t>(i * 255 / span - lo);
    }

    for (int i = 0; i < 256; ++i) {
        int64_t t = level[i];
        if (offset) {
            t += offset;
            t = t < 0 ? 0 : t > 255 ? 255 : t;
        }
        const float x = static_cast<float>(t) / 255.0f;
        // Above 1 only for a gamma of 0 or below; kept within float range.
        const double y = std::min(std::pow(static_cast<double>(x), 1.0 / gamma), 2.0);
        const float scaled = static_cast<float>(y) * 255.0f;
        const double rounded = static_cast<double>(scaled) + 0.5;
        // Such a gamma, or one that is not a number, is limited to the table.
        const int index = !(rounded >= 0.0) ? 0 : rounded >= 255.0 ? 255 : static_cast<int>(rounded);
        dst[i] = src[index];
    }
}
