/*
 * Saves one page of image bytes in a format worked out from the data and its stated shape.
 * WritePage looks for a JPEG signature first, then for a line length that fits a Netpbm header,
 * and otherwise stores the bytes as .raw. It returns the file name without the directory, or an
 * empty string if writing fails.
 */
#include "PageFile.h"

#include <cstdio>

namespace probe {
namespace {

bool WriteAll(const std::string& path, const std::string& head, const std::vector<uint8_t>& body)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
              (body.empty() || std::fwrite(body.data(), 1, body.size(), f) == body.size());
    // Closing comes first so that a short write still releases the file; buffered bytes may also
    // fail only at this point.
    return std::fclose(f) == 0 && ok;
}

// Host-order 16-bit samples to high byte first.
std::vector<uint8_t> HighByteFirst(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> out(data);
    // Bytes 34 12 become 12 34, the order Netpbm needs for maximum values above 255. An odd last
    // byte stays as copied.
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const uint16_t v = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
        out[i] = static_cast<uint8_t>(v >> 8);
        out[i + 1] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace

std::string PageStem(unsigned page, const char* side)
{
    char stem[48];
    if (side)
        std::snprintf(stem, sizeof stem, "page-%03u-%s", page, side);
    else
        std::snprintf(stem, sizeof stem, "page-%03u", page);
    return stem;
}

std::string WritePage(const std::string& dir, const std::string& stem, const std::vector<uint8_t>& data,
                      const PageShape& shape)
{
    const bool jfif = data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
    const uint32_t w = shape.width, bpl = shape.bytesPerLine;
    const bool gray = shape.layout == PageLayout::Gray;
    const uint32_t samples = gray ? w : shape.layout == PageLayout::Colour ? 3 * w : 0;
    std::string ext = ".raw", head;
    // Gray at width 100 needs exactly 100 or 200 bytes per line; padded lines match neither and
    // end up as .raw.
    const bool eight = samples && bpl == samples, sixteen = samples && bpl == 2 * samples;
    if (jfif) {
        ext = ".jpg";
    } else if (w && (eight || sixteen)) {
        ext = gray ? ".pgm" : ".ppm";
        head = std::string(gray ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(data.size() / bpl) +
               (sixteen ? "\n65535\n" : "\n255\n");
    } else if (shape.layout == PageLayout::Bilevel && w && bpl == (w + 7) / 8) {
        ext = ".pbm";
        head = "P4\n" + std::to_string(w) + " " + std::to_string(data.size() / bpl) + "\n";
    }
    const std::string name = stem + ext;
    // JPEG and raw data go out whole. Past this point bpl is nonzero, so the division below is
    // defined.
    if (head.empty())
        return WriteAll(dir + "/" + name, head, data) ? name : std::string();
    // Whole lines only.
    std::vector<uint8_t> body(data.begin(), data.begin() + static_cast<long>(data.size() / bpl * bpl));
    if (sixteen)
        body = HighByteFirst(body);
    return WriteAll(dir + "/" + name, head, body) ? name : std::string();
}

}  // namespace probe
