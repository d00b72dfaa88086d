#include "ofdpath.h"

#include <cstdint>

namespace ofd {

namespace {
constexpr std::uint32_t kCarriedByte = 0xDC00;
} // namespace

std::size_t utf8Sequence(const unsigned char* s, std::size_t left, std::uint32_t& c)
{
    // Lead byte ranges: length, value bits, the second byte's bounds.
    static const struct {
        unsigned char first, last;
        std::size_t length;
        unsigned char mask, low, high;
    } kLeads[] = {
        {0xC2, 0xDF, 2, 0x1F, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0x0F, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x0F, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x0F, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x0F, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x07, 0x90, 0xBF},
        {0xF1, 0xF3, 4, 0x07, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x07, 0x80, 0x8F},
    };
    if (s[0] < 0x80) {
        c = s[0];
        return 1;
    }
    for (const auto& lead : kLeads) {
        if (s[0] < lead.first || s[0] > lead.last)
            continue;
        if (left < lead.length || s[1] < lead.low || s[1] > lead.high)
            return 0;
        c = s[0] & lead.mask;
        for (std::size_t i = 1; i < lead.length; ++i) {
            if ((s[i] & 0xC0) != 0x80)
                return 0;
            c = c << 6 | (s[i] & 0x3F);
        }
        return lead.length;
    }
    return 0;
}

std::wstring widePath(const std::string& bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        std::uint32_t c = 0;
        const std::size_t n = utf8Sequence(s + i, bytes.size() - i, c);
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
