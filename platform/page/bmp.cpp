// BMP pages, read here: the 12-byte core header, the 40-byte header and the
// later ones that extend it (52, 56, 108 and 124 bytes: colour masks in the
// header, colour space and profile fields ignored), uncompressed,
// run-length and bit-field pixels. Run-length data must give every pixel.
// A bit-field page's alpha mask (headers of 56 bytes and more) is read when
// the caller keeps alpha.
#include "format.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace docwriter::format {

namespace {

// A mask of one run of 1 bits within the pixel.
bool usableMask(std::uint32_t mask, unsigned bits)
{
    return mask != 0 && (bits == 32 || mask >> bits == 0) && ((mask + (mask & (~mask + 1))) & mask) == 0;
}

bool readBmp(const PageBytes& bytes, Bmp& bmp, bool keepAlpha, std::string& error)
{
    unsigned char h[70] {};
    const long long have = bytes.readSome(0, h, sizeof h);
    if (have < 26 || h[0] != 'B' || h[1] != 'M')
        return fail(error, "truncated BMP image (the header is cut short)");
    bmp.pixelOffset = le32(h + 10);
    const std::uint32_t headerSize = le32(h + 14);
    bmp.paletteOffset = 14 + static_cast<std::uint64_t>(headerSize);
    if (headerSize == 12) {
        bmp.width = le16(h + 18);
        bmp.height = le16(h + 20);
        bmp.bits = le16(h + 24);
        bmp.xdpm = bmp.ydpm = 2835;   // none stated: 72 dpi
        bmp.entrySize = 3;
        bmp.paletteEntries = bmp.bits <= 8 ? 1u << bmp.bits : 0;
    } else if (headerSize == 40 || headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124) {
        if (have < 54)
            return fail(error, "truncated BMP image (the header is cut short)");
        const auto w = static_cast<std::int32_t>(le32(h + 18));
        const auto ht = static_cast<std::int32_t>(le32(h + 22));
        if (w <= 0 || ht == 0 || ht == INT32_MIN)
            return fail(error, "damaged BMP image (no width or height in the header)");
        bmp.width = static_cast<std::uint64_t>(w);
        bmp.topDown = ht < 0;
        bmp.height = static_cast<std::uint64_t>(ht < 0 ? -static_cast<std::int64_t>(ht) : ht);
        bmp.bits = le16(h + 28);
        bmp.compression = le32(h + 30);
        bmp.xdpm = le32(h + 38);
        bmp.ydpm = le32(h + 42);
        const std::uint32_t used = le32(h + 46);
        if (bmp.bits <= 8)
            bmp.paletteEntries = used == 0 || used > 1u << bmp.bits ? 1u << bmp.bits : used;
    } else {
        return fail(error, "unsupported BMP header (" + std::to_string(headerSize)
                    + " bytes: the 12-byte header and the 40-byte one and its extensions are read)");
    }
    if (bmp.width == 0 || bmp.height == 0)
        return fail(error, "damaged BMP image (no width or height in the header)");
    if (bmp.bits != 1 && bmp.bits != 4 && bmp.bits != 8 && bmp.bits != 16 && bmp.bits != 24 && bmp.bits != 32)
        return fail(error, "unsupported BMP depth (" + std::to_string(bmp.bits) + " bits a pixel)");
    static const char* const unsupported[] = {"JPEG data", "PNG data", "colour masks with alpha"};
    const std::uint32_t c = bmp.compression;
    if (c >= 4 && c <= 6)
        return fail(error, "unsupported BMP compression (" + std::to_string(c) + ", " + unsupported[c - 4] + ")");
    if (c > 6 || (c == 1 && bmp.bits != 8) || (c == 2 && bmp.bits != 4) || (c == 3 && !bmp.masked())
        || (bmp.runs() && bmp.topDown))
        return fail(error, "damaged BMP image (compression " + std::to_string(c) + " with "
                    + std::to_string(bmp.bits) + " bits a pixel" + (bmp.topDown ? ", top row first)" : ")"));
    // Bit-field masks follow the 40-byte header and lie inside the longer
    // ones, at the same place.
    if (c == 3) {
        if (have < 66)
            return fail(error, "truncated BMP image (the colour masks are cut short)");
        for (int i = 0; i < 3; ++i)
            bmp.masks[i] = le32(h + 54 + 4 * i);
        // Headers of 56 bytes and more give an alpha mask after them.
        if (keepAlpha && headerSize >= 56 && have >= 70)
            bmp.alphaMask = le32(h + 66);
    } else if (bmp.bits == 16) {
        bmp.masks[0] = 0x7C00, bmp.masks[1] = 0x03E0, bmp.masks[2] = 0x001F;
    } else if (bmp.bits == 32) {
        bmp.masks[0] = 0xFF0000, bmp.masks[1] = 0xFF00, bmp.masks[2] = 0xFF;
    }
    const std::uint32_t* m = bmp.masks;
    if (bmp.masked()
        && (!usableMask(m[0], bmp.bits) || !usableMask(m[1], bmp.bits) || !usableMask(m[2], bmp.bits)
            || (m[0] & m[1]) != 0 || (m[0] & m[2]) != 0 || (m[1] & m[2]) != 0))
        return fail(error, "damaged BMP image (zero, overlapping or broken colour masks)");
    // An alpha mask that is not one run of bits apart from the colours is
    // no alpha.
    const std::uint32_t a = bmp.alphaMask;
    if (a != 0 && (!usableMask(a, bmp.bits) || (a & (m[0] | m[1] | m[2])) != 0))
        bmp.alphaMask = 0;
    if (bmp.paletteOffset + bmp.paletteEntries * bmp.entrySize > bytes.size() || bmp.pixelOffset >= bytes.size())
        return fail(error, "truncated BMP image (it ends before its pixels)");
    return true;
}

// Walks run-length data, handing each run to `put(x, y, count, p, literal)`
// (rows bottom first): every pixel of every row must be given by a run, in
// order. Skips (delta codes) and rows ended early leave pixels out. An
// end-of-line code after the last row, before the end-of-bitmap code, is
// taken.
template <class Put>
bool walkRuns(const PageBytes& bytes, const Bmp& bmp, std::string& error, Put put)
{
    Stream s(bytes, bmp.pixelOffset);
    const bool nibbles = bmp.bits == 4;
    const std::string left = "damaged BMP image (its run-length data leave pixels out)";
    std::uint64_t x = 0, y = 0;
    unsigned char literal[256];
    while (y < bmp.height) {
        unsigned char code[2];
        if (!s.get(code, 2))
            break;
        if (code[0] != 0) {
            const std::uint64_t n = std::min<std::uint64_t>(code[0], bmp.width - x);
            put(x, y, n, code + 1, false);
            x += n;
        } else if (code[1] == 0) {   // end of line
            if (x < bmp.width)
                return fail(error, left);
            x = 0;
            ++y;
        } else if (code[1] == 1) {   // end of bitmap
            if (y + 1 == bmp.height && x == bmp.width)
                return true;
            return fail(error, left);
        } else if (code[1] == 2) {   // delta
            return fail(error, left);
        } else {                     // literal pixels, padded to 16 bits
            const std::uint64_t n = code[1], data = nibbles ? (n + 1) / 2 : n;
            if (!s.get(literal, static_cast<std::size_t>(data)) || (data % 2 && !s.skip(1)))
                break;
            const std::uint64_t taken = std::min<std::uint64_t>(n, bmp.width - x);
            put(x, y, taken, literal, true);
            x += taken;
        }
    }
    if (y == bmp.height)
        return true;
    return fail(error, s.readError ? std::string("read error: ") + std::strerror(errno)
                                   : "truncated BMP image (its run-length data end early)");
}

// A channel of `bits` bits as 8: up to 8 bits by repeating its bits (5-bit
// 28 is 231, as other readers give it), more rounded to the nearest.
unsigned scaled(std::uint64_t value, int bits, std::uint64_t max)
{
    if (bits > 8)
        return static_cast<unsigned>((value * 255 + max / 2) / max);
    unsigned out = 0;
    for (int shift = 8 - bits; shift > -bits; shift -= bits)
        out |= static_cast<unsigned>(shift >= 0 ? value << shift : value >> -shift);
    return out & 255;
}

void setNibble(BYTE* line, std::uint64_t x, unsigned v)
{
    BYTE& b = line[x / 2];
    b = static_cast<BYTE>(x % 2 ? (b & 0xF0) | (v & 15) : (b & 0x0F) | (v & 15) << 4);
}

} // namespace

bool checkBmp(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error)
{
    Bmp& bmp = layout.bmp;
    if (!readBmp(bytes, bmp, layout.alpha, error))
        return false;
    page.width = static_cast<int>(bmp.width);
    page.height = static_cast<int>(bmp.height);
    page.xdpi = dpiFromDotsPerMeter(bmp.xdpm);
    page.ydpi = dpiFromDotsPerMeter(bmp.ydpm);
    // The bitmap, and a row read at a time (a window of run-length data).
    page.pixels = bitmapBytes(bmp.width, bmp.height, bmp.outBits());
    page.memory = addSat(page.pixels, bmp.runs() ? 1 << 16 : bmp.stride());
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    if (bmp.runs())
        return walkRuns(bytes, bmp, error, [](std::uint64_t, std::uint64_t, std::uint64_t, const unsigned char*, bool) {});
    if (addSat(bmp.pixelOffset, mulSat(bmp.stride(), bmp.height)) > bytes.size())
        return fail(error, "truncated BMP image (its pixel rows end early)");
    return true;
}

FIBITMAP* decodeBmp(const PageBytes& bytes, Layout& layout, std::string& error)
{
    const Bmp& bmp = layout.bmp;
    Bitmap dib(allocate(bmp.width, bmp.height, bmp.outBits()));
    if (!dib)
        return noMemory(error, layout.refusal, true), nullptr;
    FreeImage_SetDotsPerMeterX(dib.get(), bmp.xdpm);
    FreeImage_SetDotsPerMeterY(dib.get(), bmp.ydpm);
    if (bmp.bits <= 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib.get());
        std::memset(palette, 0, sizeof(RGBQUAD) << bmp.bits);
        for (std::uint64_t i = 0; i < bmp.paletteEntries; ++i) {
            unsigned char e[4];
            if (!bytes.read(bmp.paletteOffset + i * bmp.entrySize, e, bmp.entrySize))
                return fail(error, "read error"), nullptr;
            palette[i].rgbBlue = e[0];
            palette[i].rgbGreen = e[1];
            palette[i].rgbRed = e[2];
        }
    }
    if (bmp.runs()) {
        const bool nibbles = bmp.bits == 4;
        const bool ok = walkRuns(bytes, bmp, error, [&](std::uint64_t x, std::uint64_t y, std::uint64_t n,
                                                        const unsigned char* p, bool literal) {
            BYTE* line = FreeImage_GetScanLine(dib.get(), static_cast<int>(y));
            for (std::uint64_t i = 0; i < n; ++i) {
                // A run repeats its byte (two pixels of 4 bits in turn).
                const unsigned v = literal ? (nibbles ? p[i / 2] >> (i % 2 ? 0 : 4) & 15 : p[i])
                                           : (nibbles ? p[0] >> (i % 2 ? 0 : 4) & 15 : p[0]);
                if (nibbles)
                    setNibble(line, x + i, v);
                else
                    line[x + i] = static_cast<BYTE>(v);
            }
        });
        return ok ? dib.release() : nullptr;
    }
    static const int order[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    struct Channel {
        std::uint32_t mask;
        int shift, bits;
        std::uint64_t max;
    } channels[4] {};
    const int count = bmp.alphaMask ? 4 : 3;
    for (int i = 0; bmp.masked() && i < count; ++i) {
        const std::uint32_t m = i < 3 ? bmp.masks[i] : bmp.alphaMask;
        const int bits = __builtin_popcount(m);
        channels[i] = {m, __builtin_ctz(m), bits, (std::uint64_t(1) << bits) - 1};
    }
    const std::size_t stride = static_cast<std::size_t>(bmp.stride());
    std::vector<unsigned char> row(stride);
    for (std::uint64_t y = 0; y < bmp.height; ++y) {
        BYTE* out = FreeImage_GetScanLine(dib.get(), static_cast<int>(bmp.topDown ? bmp.height - 1 - y : y));
        if (!bmp.masked()) {
            // Rows are laid out as FreeImage keeps them.
            if (!bytes.read(bmp.pixelOffset + y * stride, out, stride))
                return fail(error, "read error"), nullptr;
            continue;
        }
        if (!bytes.read(bmp.pixelOffset + y * stride, row.data(), stride))
            return fail(error, "read error"), nullptr;
        const unsigned char* in = row.data();
        for (std::uint64_t x = 0; x < bmp.width; ++x, in += bmp.bits / 8, out += count) {
            const std::uint32_t v = bmp.bits == 16 ? le16(in) : le32(in);
            for (int i = 0; i < count; ++i) {
                const Channel& c = channels[i];
                out[order[i]] = static_cast<BYTE>(scaled((v & c.mask) >> c.shift, c.bits, c.max));
            }
        }
    }
    return dib.release();
}

} // namespace docwriter::format
