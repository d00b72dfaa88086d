// Test pages as a duplex device sends them: both sides in alternating blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace interleaved {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return b;
}

// Blocks of side A and side B in turn; a short last block in mode 3 is
// followed by padding to a whole block before its side-B part, whose size
// `padding` gets when given.
inline Bytes Interleave(const Bytes& a, const Bytes& b, uint32_t block, uint32_t mode, size_t* padding = nullptr)
{
    Bytes stream;
    size_t pad = 0;
    for (size_t at = 0; at < a.size(); at += block) {
        const size_t c = std::min<size_t>(block, a.size() - at);
        stream.insert(stream.end(), a.begin() + long(at), a.begin() + long(at + c));
        if (mode == 3 && c < block) {
            pad = block - c;
            stream.insert(stream.end(), pad, 0xEE);
        }
        stream.insert(stream.end(), b.begin() + long(at), b.begin() + long(at + c));
    }
    if (padding)
        *padding = pad;
    return stream;
}

inline Bytes Slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}

}  // namespace interleaved
