// TGA pages, read here, not by FreeImage, whose reader trusts the data's
// layout (a run-length page whose data start past the end of the file
// crashes it): colour-mapped, true-colour and grey, plain or run-length.
#include "format.h"

namespace docwriter::format {

namespace {

// Reads TGA pages in two passes, a check and then a decode, that share one parsed header. readTga
// turns the 18-byte header into a Tga and works out where the colour map and pixels start.
// checkTga keeps that Tga in the layout, fills in the page's size and proves the pixel data
// complete. decodeTga parses nothing again, so it needs a layout that checkTga has accepted. Both
// walk run-length data through tgaPixels, which hands over one pixel at a time: the check ignores
// them, the decode draws them.
bool readTga(const PageBytes& bytes, Tga& tga, std::string& error)
{
    unsigned char h[18];
    if (!bytes.read(0, h, sizeof h))
        return fail(error, "truncated TGA image (the header is cut short)");
    tga.type = h[2];
    tga.mapFirst = le16(h + 3);
    tga.mapLength = le16(h + 5);
    tga.mapBits = h[7];
    tga.width = le16(h + 12);
    tga.height = le16(h + 14);
    tga.depth = h[16];
    tga.descriptor = h[17];
    if (tga.type != 1 && tga.type != 2 && tga.type != 3 && tga.type != 9 && tga.type != 10 && tga.type != 11)
        return fail(error, "unsupported TGA image (type " + std::to_string(tga.type) + ")");
    if (tga.width == 0 || tga.height == 0)
        return fail(error, "damaged TGA image (no width or height in the header)");
    const bool mapOk = tga.mapBits == 15 || tga.mapBits == 16 || tga.mapBits == 24 || tga.mapBits == 32;
    // Later code leans on these limits: a mapped pixel is one byte that indexes a 256-entry
    // palette, and no pixel is wider than the four bytes tgaPixels sets aside.
    const bool depthOk = tga.mapped() ? tga.depth == 8 && h[1] == 1 && mapOk && tga.mapLength > 0
        : tga.type == 3 || tga.type == 11 ? tga.depth == 8
                                          : tga.depth == 15 || tga.depth == 16 || tga.depth == 24 || tga.depth == 32;
    if (h[1] > 1 || !depthOk)
        return fail(error, "unsupported TGA image (type " + std::to_string(tga.type) + " of "
                    + std::to_string(tga.depth) + " bits a pixel)");
    tga.mapOffset = 18 + std::uint64_t(h[0]);
    // A true-colour or grey page may carry a map too, which is stepped over. Entries take whole
    // bytes, 15 bits filling 2. With a 10-byte block after the header and 256 entries of 24 bits,
    // pixels start at 18 + 10 + 768 = 796.
    tga.pixelOffset = tga.mapOffset + (h[1] ? std::uint64_t(tga.mapLength) * ((tga.mapBits + 7) / 8) : 0);
    return true;
}

// Every pixel value in order, each handed to `put` with its index; false
// when the data end before the last pixel or a run passes it.
template <class Put>
bool tgaPixels(const PageBytes& bytes, const Tga& tga, std::string& error, Put put)
{
    Stream s(bytes, tga.pixelOffset);
    const std::uint64_t total = tga.width * tga.height;
    const unsigned size = tga.pixelBytes();
    unsigned char value[4];
    std::uint64_t at = 0;
    while (at < total) {
        std::uint64_t count = 1;
        bool repeated = false;
        if (tga.runs()) {
            unsigned char packet;
            if (!s.get(&packet, 1))
                break;
            // The low seven bits hold the count less one: 0x83 is one value repeated for 4 pixels,
            // 0x03 is 4 values stored one after another.
            count = (packet & 0x7F) + 1u;
            repeated = (packet & 0x80) != 0;
            // Refused before any of the run is handed over, so `put` never sees an index of
            // `total` or more; decodeTga computes its write position from that index without a
            // check of its own.
            if (at + count > total)
                return fail(error, "damaged TGA image (a run passes its last pixel)");
        }
        for (std::uint64_t i = 0; i < count; ++i, ++at) {
            // A repeated run reads its value once; otherwise each pixel is read. Without runs,
            // count stays 1 and each pass reads one pixel.
            if ((i == 0 || !repeated) && !s.get(value, size))
                return fail(error, "truncated TGA image (its pixels end early)");
            put(at, value);
        }
    }
    if (at < total)
        return fail(error, s.readError ? "read error" : "truncated TGA image (its pixels end early)");
    return true;
}

} // namespace

// The format has no signature at its start, so the whole header must make sense; the reason for a
// refusal is dropped.
bool looksLikeTga(const PageBytes& bytes)
{
    Tga tga;
    std::string error;
    return readTga(bytes, tga, error);
}

bool checkTga(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error)
{
    Tga& tga = layout.tga;
    if (!readTga(bytes, tga, error))
        return false;
    page.width = static_cast<int>(tga.width);
    page.height = static_cast<int>(tga.height);
    page.xdpi = page.ydpi = 72;   // as FreeImage reads them: none stated
    page.memory = page.pixels = bitmapBytes(tga.width, tga.height, tga.bits());
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    if (tga.pixelOffset > bytes.size())
        return fail(error, "truncated TGA image (it ends before its pixels)");
    // Plain pixels have a size known from the header, so no data need be read.
    if (!tga.runs())
        return addSat(tga.pixelOffset, tga.width * tga.height * tga.pixelBytes()) <= bytes.size()
            || fail(error, "truncated TGA image (its pixels end early)");
    // Run-length data show their length only when walked, so each packet is read and its pixels
    // discarded.
    return tgaPixels(bytes, tga, error, [](std::uint64_t, const unsigned char*) {});
}

FIBITMAP* decodeTga(const PageBytes& bytes, Layout& layout, std::string& error)
{
    const Tga& tga = layout.tga;
    const unsigned bits = tga.bits();
    Bitmap owned(allocate(tga.width, tga.height, bits));
    FIBITMAP* dib = owned.get();
    if (!dib)
        return noMemory(error, layout.refusal, true), nullptr;
    // 72 dpi in dots per metre: 72 / 0.0254 is about 2835, matching what checkTga reports.
    FreeImage_SetDotsPerMeterX(dib, 2835);
    FreeImage_SetDotsPerMeterY(dib, 2835);
    // Pixels of 15 or 16 bits are 5-5-5, the top bit no alpha.
    const auto rgb555 = [](std::uint32_t v, BYTE* out) {
        // Scales 0-31 to 0-255, rounding down: 31 gives 255, 16 gives 131.
        out[FI_RGBA_RED] = static_cast<BYTE>(((v >> 10) & 31) * 255 / 31);
        out[FI_RGBA_GREEN] = static_cast<BYTE>(((v >> 5) & 31) * 255 / 31);
        out[FI_RGBA_BLUE] = static_cast<BYTE>((v & 31) * 255 / 31);
    };
    if (bits == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib);
        for (unsigned i = 0; i < 256; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(tga.mapped() ? 0 : i);
        // Pixel value v is colour map entry v - first.
        const unsigned size = (tga.mapBits + 7) / 8;
        // Entries past 255 are left unread, since an 8-bit pixel can't name them: with first 16
        // and length 300, only 240 are read. Indices the map leaves out stay black.
        for (unsigned k = 0; tga.mapped() && k < tga.mapLength && tga.mapFirst + k < 256; ++k) {
            unsigned char e[4] {};
            if (!bytes.read(tga.mapOffset + std::uint64_t(k) * size, e, size)) {
                error = "truncated TGA image (its colour map is cut short)";
                return nullptr;
            }
            BYTE bgr[3];
            if (size == 2)
                rgb555(le16(e), bgr);
            RGBQUAD& c = palette[tga.mapFirst + k];
            c.rgbBlue = size == 2 ? bgr[FI_RGBA_BLUE] : e[0];
            c.rgbGreen = size == 2 ? bgr[FI_RGBA_GREEN] : e[1];
            c.rgbRed = size == 2 ? bgr[FI_RGBA_RED] : e[2];
        }
    }
    // Rows bottom first unless the descriptor says top first; right to left
    // when it says so.
    const bool topFirst = (tga.descriptor & 0x20) != 0, rightToLeft = (tga.descriptor & 0x10) != 0;
    const unsigned outBytes = bits / 8;
    const bool ok = tgaPixels(bytes, tga, error, [&](std::uint64_t at, const unsigned char* v) {
        const std::uint64_t y = at / tga.width, x = at % tga.width;
        BYTE* line = FreeImage_GetScanLine(dib, static_cast<int>(topFirst ? tga.height - 1 - y : y));
        BYTE* out = line + (rightToLeft ? tga.width - 1 - x : x) * outBytes;
        if (bits == 8)
            out[0] = v[0];
        else if (tga.depth <= 16)
            rgb555(le16(v), out);
        else
            std::memcpy(out, v, outBytes);   // BGR or BGRA, as FreeImage keeps them
    });
    // The caller owns the bitmap only on success.
    return ok ? owned.release() : nullptr;
}

} // namespace docwriter::format
