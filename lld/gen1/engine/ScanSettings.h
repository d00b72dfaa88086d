// The imprinter blocks of SetImprinterParameter, built without touching the
// driver's globals.
#pragma once

#include <cstdint>
#include <vector>

#include "lld1.h"

// A glyph block: `header`, 0, then a (code, width) pair per glyph, then the
// glyph data, 2 × the width sum bytes of `glyphs`.
std::vector<uint8_t> ImprinterGlyphBlock(uint8_t header, const uint8_t* codes, const uint8_t* widths, unsigned count,
                                         const uint8_t* glyphs);

// Whether page-setting element kind `kind` may be printed with date-time
// format `format`; kinds above 7 never.
bool ImprinterKindFits(unsigned kind, uint8_t format);

// What SetImprinterParameter keeps.
struct ImprinterSettings {
    uint8_t enable[32] = {};
    std::vector<uint8_t> font, symbols, printOut;
    // Big-endian.
    uint32_t countInitialValue = 0, countLength = 0, countYPosition = 0, printOutYPosition = 0,
             dateTimeYPosition = 0;
};

enum class ImprinterBuild { Done, Refused };

// Builds the settings of the caller's record (its first min(dwSize, 64)
// bytes) and data, checking the stored page-setting bytes. Refused: a glyph
// or print-out source is missing, or a page setting does not fit; what was
// built stays in `out` with the enable record cleared.
ImprinterBuild BuildImprinterSettings(const ImprinterParameter* record, const void* font, const void* printOut,
                                      const void* symbols, const uint8_t* pageSettings, unsigned pageSettingCount,
                                      ImprinterSettings* out);
