/*
 * Converts file names from bytes to wide characters and back, keeping bytes that don't decode as
 * marked values which the way back turns into single bytes again.
 */
#include "ofdpath.h"
#include "utf8.h"

#include <cstdint>

namespace ofd {

namespace {
constexpr std::uint32_t kCarriedByte = 0xDC00;
} // namespace

std::wstring widePath(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t n = utf8Sequence(s + i, bytes.size() - i, c);
        // When utf8Sequence returns 0, only this one byte is carried and reading resumes at the
        // next: a lone 0xE9 becomes 0xDCE9.
        out += static_cast<wchar_t>(n ? c : kCarriedByte + s[i]);
        i += n ? n : 1;
    }
    return out;
}

bool pathBytes(const wchar_t* path, std::string& bytes)
{
    bytes.clear();
    if (!path)
        return false;
    for (; *path; ++path) {
        const auto c = static_cast<std::uint32_t>(*path);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if (c < 0x800) {
            bytes += static_cast<char>(0xC0 | c >> 6);
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= kCarriedByte + 0x80 && c <= kCarriedByte + 0xFF) {
            // Tested before the three-byte form, whose surrogate check would refuse the value:
            // 0xDCE9 gives 0xE9 again. The range starts at 0x80, so an ASCII byte such as a slash
            // can't be smuggled in as a carried one.
            bytes += static_cast<char>(c - kCarriedByte);
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c < 0xE000)
                return false;
            bytes += static_cast<char>(0xE0 | c >> 12);
            bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            bytes += static_cast<char>(0xF0 | c >> 18);
            bytes += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            bytes += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            bytes += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return false;
        }
    }
    return !bytes.empty();
}

} // namespace ofd
