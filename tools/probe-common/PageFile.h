// Page files the driver probes write from the bytes of a scanned side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probe {

enum class PageLayout { Other, Bilevel, Gray, Colour };

// How the bytes of a side are laid out.
struct PageShape {
    PageLayout layout = PageLayout::Other;
    uint32_t width = 0;
    uint32_t bytesPerLine = 0;
};

// "page-NNN", with "-SIDE" when `side` is not null.
std::string PageStem(unsigned page, const char* side);

// Writes `data` as DIR/STEM.EXT: ".jpg" for a JFIF stream as delivered;
// ".pgm" gray 8 or 16 bits, ".ppm" colour 24 or 48 bits (16-bit samples from
// host order to the format's high byte first), whole lines only; ".pbm" 1 bit
// as delivered; ".raw" for anything else. Returns the file name, empty when
// it failed.
std::string WritePage(const std::string& dir, const std::string& stem, const std::vector<uint8_t>& data,
                      const PageShape& shape);

}  // namespace probe
