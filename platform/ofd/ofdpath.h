// Paths across the OFD layer's wide-character interface, so that a name's
// bytes reach the file system as they were given. Valid UTF-8 becomes its
// code points; each byte that is not part of valid UTF-8 (0x80 to 0xFF)
// becomes U+DC00 + byte, a lone low surrogate that no valid UTF-8 yields, and
// turns back into that byte (UTF-8 read by utf8.h).
#pragma once

#include <string>

namespace ofd {

// The wide path the OFD calls take for the bytes of a name.
std::wstring widePath(const std::string& bytes);

// The bytes of a wide path; false (`bytes` then unspecified) for an empty
// path or one holding a value that is neither a character nor a carried byte
// (a surrogate outside U+DC80..U+DCFF, a value above U+10FFFF).
bool pathBytes(const wchar_t* path, std::string& bytes);

} // namespace ofd
