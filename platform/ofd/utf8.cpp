/*
 * Decodes one UTF-8 sequence by finding the row for its lead byte; the row's bounds on the second
 * byte shut out overlong forms, surrogates and values above U+10FFFF.
 */
#include "utf8.h"

namespace ofd {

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
        // `left` is tested first, so a cut sequence is refused before s[1] is read.
        if (left < lead.length || s[1] < lead.low || s[1] > lead.high)
            return 0;
        // E2 82 AC gives 2, then 0x82, then 0x20AC. A bad later byte leaves a partial value in
        // `c`.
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

} // namespace ofd
