// The strict UTF-8 reader the path conversion and the XML builder share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ofd {

// The length of the valid UTF-8 sequence at `s` (`left` bytes there, at
// least one), its code point in `c`; 0 when none starts there (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a cut sequence).
std::size_t utf8Sequence(const unsigned char* s, std::size_t left, std::uint32_t& c);

} // namespace ofd
