// For tests of either driver's calibration: the emulated white strip and the
// gains a driver should send for the samples the device handed over, worked
// out another way than the drivers do (a sort instead of partial selection).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "scanner_sim_calib.h"

namespace scansim {
namespace reference {

// Of the first n - 1 samples drop the h smallest and the s - h largest
// (s = (n - 1) / 3, h = s / 2); the last sample always counts.
inline unsigned TrimmedMean(std::vector<unsigned> v)
{
    const size_t n = v.size(), s = n > 1 ? (n - 1) / 3 : 0, h = s / 2;
    if (s >= n)
        return 0;
    const unsigned last = v.back();
    v.pop_back();
    std::sort(v.begin(), v.end());
    std::vector<unsigned> kept(v.begin() + long(h), v.end() - long(s - h));
    kept.push_back(last);
    return std::accumulate(kept.begin(), kept.end(), 0u) / unsigned(kept.size());
}

// Gains at c x w + p: colour columns by their channel's target, gray ones by
// `grayTarget`; T x 2^22 / mean kept between 0x4000 and 0xFFFF.
inline std::vector<uint16_t> Gains(const uint8_t* samples, unsigned w, unsigned l, unsigned bytes, bool colour,
                                   const unsigned targets[3], unsigned grayTarget)
{
    const unsigned columns = colour ? 3 * w : w, rows = colour ? l / 3 : l;
    std::vector<uint16_t> gains(columns, 0);
    for (unsigned i = 0; i < columns; ++i) {
        std::vector<unsigned> column;
        for (unsigned k = 0; k < rows; ++k) {
            const uint8_t* s = samples + (k * columns + i) * bytes;
            column.push_back(bytes == 1 ? s[0] << 8 : s[0] | s[1] << 8);
        }
        const unsigned mean = std::max(1u, TrimmedMean(column));
        const uint64_t v = (uint64_t(colour ? targets[i % 3] : grayTarget) << 22) / mean;
        gains[colour ? (i % 3) * w + i / 3 : i] = v < 0x4000 ? 0x4000 : v > 0xFFFF ? 0xFFFF : uint16_t(v);
    }
    return gains;
}

// A strip of w pixels and l lines with uneven white levels and seeded noise.
inline CalibrationSetup Strip(unsigned w, unsigned l, unsigned bytes, uint8_t flags,
                              std::initializer_list<uint16_t> targets, uint8_t state = 0)
{
    CalibrationSetup s;
    s.width = uint16_t(w);
    s.sampleBytes = uint8_t(bytes);
    s.lines = uint8_t(l);
    s.flags = flags;
    s.state = state;
    std::copy(targets.begin(), targets.end(), s.targets);
    for (unsigned i = 0; i < 3 * w; ++i)
        s.white.push_back(uint16_t(30000 + 977 * i % 20000));
    s.noise = 400;
    s.seed = 7;
    return s;
}

}  // namespace reference
}  // namespace scansim
