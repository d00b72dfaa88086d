/*
 * Checks that a page image is whole and fits the memory limit before a pixel is decoded, and
 * decodes pages into FreeImage bitmaps. The public functions at the end find the kind from the
 * content and run that kind's check, which fills the page header; decoding runs the same check
 * first and reuses the layout it parsed. Bytes come from memory or a descriptor through one
 * positional reader, used directly, through a windowed stream, or through callbacks given to
 * FreeImage and libtiff. TGA pages and BMP pages with colour masks are decoded here, the rest by
 * FreeImage, while JPEG data go to the JPEG probe. A failure returns false or null with its reason
 * in the error string.
 */
#include "pagecheck.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace docwriter {

// Returns the number of bytes read, which is less than `n` only where the data end, or -1 with
// errno set by pread. pread leaves the descriptor's own position alone, so readers with different
// offsets can share one descriptor.
long long PageBytes::readSome(std::uint64_t offset, void* out, std::size_t n) const
{
    // Tested before the subtraction below, which would wrap round for an offset past the end.
    if (offset >= size_)
        return 0;
    // With 100 bytes of data, a request for 64 at offset 90 becomes one for 10.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (data_) {
        std::memcpy(out, data_ + offset, n);
        return static_cast<long long>(n);
    }
    std::size_t done = 0;
    // pread may deliver less than was asked, so it is called until the request is filled.
    while (done < n) {
        const ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any data came; that is no failure, so it is tried
        // again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // The file has become shorter than the size noted for it; the caller gets the short count.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

// All or nothing: a short count and the -1 of a failed read both come out as false, and `out` may
// then be partly written.
bool PageBytes::read(std::uint64_t offset, void* out, std::size_t n) const
{
    return readSome(offset, out, n) == static_cast<long long>(n);
}

namespace {

// Stands for "too large to count" in the two functions below.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Testing by division keeps the product from overflowing. Sizes taken from headers go through
// these helpers, so that a huge one sticks at the maximum and can't wrap round to a small figure
// that passes the limit.
std::uint64_t mulSat(std::uint64_t a, std::uint64_t b) { return b && a > kMax / b ? kMax : a * b; }
std::uint64_t addSat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A FreeImage bitmap's pixel bytes: rows padded to 4 bytes.
std::uint64_t bitmapBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits)
{
    // Bits are rounded up to bytes, then bytes to a multiple of 4: 10 pixels of 24 bits are 240
    // bits, 30 bytes, and 32 with padding.
    return mulSat((addSat(mulSat(width, bits), 7) / 8 + 3) / 4 * 4, height);
}

// The top byte is widened to unsigned first: as a promoted int, a value of 0x80 or more shifted by
// 24 would not fit.
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Returns false so that a check can set its reason and leave in one statement.
bool fail(std::string& error, const std::string& why)
{
    error = why;
    return false;
}

// The bytes from an offset on, read in windows.
class Stream {
public:
    // Holds a reference to `bytes`, which must outlive the stream, and reads it in windows of 64
    // KB.
    Stream(const PageBytes& bytes, std::uint64_t offset) : bytes_(bytes), next_(offset), buffer_(1 << 16) {}

    // Tells a failed read from the end of the data once take(), get() or skip() has come up short.
    bool readError = false;

    // Up to `n` bytes in place at `p`; 0 at the end of the data.
    std::size_t take(const unsigned char*& p, std::size_t n)
    {
        // The next window is read only when this one is used up. A piece therefore ends at the
        // window's edge at the latest and may be shorter than asked, and `p` holds good only until
        // a later call refills the buffer.
        if (at_ == end_ && !fill())
            return 0;
        p = buffer_.data() + at_;
        n = std::min(n, end_ - at_);
        at_ += n;
        return n;
    }
    bool get(unsigned char* out, std::size_t n)
    {
        // One piece stops at the window's edge, so a value lying across two windows takes two
        // turns.
        while (n > 0) {
            const unsigned char* p = nullptr;
            const std::size_t got = take(p, n);
            if (got == 0)
                return false;
            std::memcpy(out, p, got);
            out += got;
            n -= got;
        }
        return true;
    }
    // Reads the bytes it passes over instead of jumping, so a skip beyond the end of the data
    // fails here.
    bool skip(std::uint64_t n)
    {
        while (n > 0) {
            const unsigned char* p = nullptr;
            const std::size_t got = take(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size())));
            if (got == 0)
                return false;
            n -= got;
        }
        return true;
    }

private:
    bool fill()
    {
        const long long got = bytes_.readSome(next_, buffer_.data(), buffer_.size());
        // Set on each refill; errno still holds the cause from pread.
        readError = got < 0;
        // The window stays empty here, so the next call tries to fill it again and also gets
        // nothing.
        if (got <= 0)
            return false;
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
        next_ += static_cast<std::uint64_t>(got);
        return true;
    }

    const PageBytes& bytes_;
    // The offset of the window after the one in the buffer.
    std::uint64_t next_;
    std::vector<unsigned char> buffer_;
    // The unread part of the window runs from at_ up to end_; equal values mean it is used up.
    std::size_t at_ = 0, end_ = 0;
};

// FreeImage's stream procedures over page bytes.
struct IoHandle {
    // Not owned: the page bytes must stay alive as long as FreeImage uses the handle.
    const PageBytes* bytes;
    std::uint64_t pos;
};

unsigned DLL_CALLCONV ioRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    auto* h = static_cast<IoHandle*>(handle);
    // Guards the division at the end.
    if (size == 0)
        return 0;
    // Widened before multiplying, so that size times count is not cut to 32 bits.
    const long long got = h->bytes->readSome(h->pos, buffer, std::size_t(size) * count);
    if (got <= 0)
        return 0;
    h->pos += static_cast<std::uint64_t>(got);
    // Counts whole items, as fread does, though the position also moves over a partial one: with
    // 10 bytes left, 3 items of 4 bytes give 2 and the position advances by 10.
    return static_cast<unsigned>(static_cast<std::uint64_t>(got) / size);
}

// The pages are read-only, so a write reports no items written.
unsigned DLL_CALLCONV ioWrite(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV ioSeek(fi_handle handle, long offset, int origin)
{
    auto* h = static_cast<IoHandle*>(handle);
    // As with fseek, the offset counts from the start, the present position or the end of the
    // data.
    const long long base = origin == SEEK_SET ? 0
        : origin == SEEK_CUR                  ? static_cast<long long>(h->pos)
                                              : static_cast<long long>(h->bytes->size());
    // A position before the start is refused. One past the end is accepted, and reads from there
    // return nothing.
    if (base + offset < 0)
        return -1;
    h->pos = static_cast<std::uint64_t>(base + offset);
    return 0;
}

long DLL_CALLCONV ioTell(fi_handle handle) { return static_cast<long>(static_cast<IoHandle*>(handle)->pos); }

// The members go by position: read, write, seek, tell.
FreeImageIO pageIo() { return FreeImageIO {ioRead, ioWrite, ioSeek, ioTell}; }

// Formats that FreeImage knows but this program does not take become Unknown, which checkOther()
// refuses.
ImageKind kindOf(FREE_IMAGE_FORMAT fif)
{
    switch (fif) {
    case FIF_JPEG: return ImageKind::Jpeg;
    case FIF_PNG: return ImageKind::Png;
    case FIF_BMP: return ImageKind::Bmp;
    case FIF_TIFF: return ImageKind::Tiff;
    case FIF_TARGA: return ImageKind::Tga;
    default: return ImageKind::Unknown;
    }
}


// ---- BMP ------------------------------------------------------------------

struct Bmp {
    // Filled by readBmp() and usable only after it returned true. Sides are kept in 64 bits so
    // that products with the depth don't overflow.
    std::uint64_t pixelOffset = 0;
    std::uint64_t width = 0, height = 0;
    // The file says so with a negative height.
    bool topDown = false;
    unsigned bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t masks[3] {};   // red, green, blue of 16- and 32-bit pixels
    std::uint32_t xdpm = 0, ydpm = 0;

    // Rows in the file are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which take 3 words
    // or 12 bytes.
    std::uint64_t stride() const { return (width * bits + 31) / 32 * 4; }
    // 16- and 32-bit pixels are ours to decode (FreeImage ignores their masks).
    bool masked() const { return bits == 16 || bits == 32; }
};

// A mask of one run of 1 bits within the pixel.
bool usableMask(std::uint32_t mask, unsigned bits)
{
    // `mask & (~mask + 1)` is the lowest set bit. Adding it carries through an unbroken run and
    // leaves no bit in common with the mask: 0x7C00 + 0x0400 = 0x8000. A gap stops the carry:
    // 0x5000 + 0x1000 = 0x6000, which still shares 0x4000. The 32-bit case is told apart because a
    // shift by the full width is undefined.
    return mask != 0 && (bits == 32 || mask >> bits == 0) && ((mask + (mask & (~mask + 1))) & mask) == 0;
}

bool readBmp(const PageBytes& bytes, Bmp& bmp, std::string& error)
{
    // Room for the 14-byte file header, the 40-byte info header and three 4-byte masks. A small
    // file may fill less of it, so each branch tests `have` before it uses the later fields.
    unsigned char h[66] {};
    const long long have = bytes.readSome(0, h, sizeof h);
    // 26 bytes are the file header and the shorter, 12-byte info header. A failed read gives -1
    // and ends here too.
    if (have < 26 || h[0] != 'B' || h[1] != 'M')
        return fail(error, "truncated BMP image (the header is cut short)");
    bmp.pixelOffset = le32(h + 10);
    const std::uint32_t headerSize = le32(h + 14);
    // The palette follows the info header directly.
    std::uint64_t paletteOffset = 14 + static_cast<std::uint64_t>(headerSize), paletteEntries = 0;
    unsigned entrySize = 4;
    // This header has 16-bit unsigned sides, 3-byte palette entries and no compression field, so
    // the compression stays 0.
    if (headerSize == 12) {
        bmp.width = le16(h + 18);
        bmp.height = le16(h + 20);
        bmp.bits = le16(h + 24);
        bmp.xdpm = bmp.ydpm = 2835;   // as FreeImage reads such files: 72 dpi
        entrySize = 3;
        paletteEntries = bmp.bits <= 8 ? 1u << bmp.bits : 0;
    } else if (headerSize == 40) {
        if (have < 54)
            return fail(error, "truncated BMP image (the header is cut short)");
        const auto w = static_cast<std::int32_t>(le32(h + 18));
        const auto ht = static_cast<std::int32_t>(le32(h + 22));
        // The lowest 32-bit value is refused because its positive counterpart, 2,147,483,648, does
        // not fit an int.
        if (w <= 0 || ht == 0 || ht == INT32_MIN)
            return fail(error, "damaged BMP image (no width or height in the header)");
        bmp.width = static_cast<std::uint64_t>(w);
        bmp.topDown = ht < 0;
        // Negated in 64 bits, after the sign has been noted in topDown.
        bmp.height = static_cast<std::uint64_t>(ht < 0 ? -static_cast<std::int64_t>(ht) : ht);
        bmp.bits = le16(h + 28);
        bmp.compression = le32(h + 30);
        bmp.xdpm = le32(h + 38);
        bmp.ydpm = le32(h + 42);
        // The number of palette colours in use. 0, or more than the depth can address, means a
        // full palette: at 8 bits, 0 gives 256 entries and 16 gives 16.
        const std::uint32_t used = le32(h + 46);
        if (bmp.bits <= 8)
            paletteEntries = used == 0 || used > 1u << bmp.bits ? 1u << bmp.bits : used;
    } else {
        return fail(error, "unsupported BMP header (" + std::to_string(headerSize)
                    + " bytes: only the 12- and 40-byte headers are read)");
    }
    if (bmp.width == 0 || bmp.height == 0)
        return fail(error, "damaged BMP image (no width or height in the header)");
    if (bmp.bits != 1 && bmp.bits != 4 && bmp.bits != 8 && bmp.bits != 16 && bmp.bits != 24 && bmp.bits != 32)
        return fail(error, "unsupported BMP depth (" + std::to_string(bmp.bits) + " bits a pixel)");
    static const char* const unsupported[] = {"JPEG data", "PNG data", "colour masks with alpha"};
    const std::uint32_t c = bmp.compression;
    // These codes have a defined meaning, so they are reported as unsupported, not as damage; the
    // names are indexed from code 4.
    if (c >= 4 && c <= 6)
        return fail(error, "unsupported BMP compression (" + std::to_string(c) + ", " + unsupported[c - 4] + ")");
    // Run lengths of kind 1 go with 8 bits and kind 2 with 4, neither with the top row first;
    // explicit masks go with 16 or 32 bits.
    if (c > 6 || (c == 1 && bmp.bits != 8) || (c == 2 && bmp.bits != 4) || (c == 3 && !bmp.masked())
        || ((c == 1 || c == 2) && bmp.topDown))
        return fail(error, "damaged BMP image (compression " + std::to_string(c) + " with "
                    + std::to_string(bmp.bits) + " bits a pixel" + (bmp.topDown ? ", top row first)" : ")"));
    // The masks sit right after the 40-byte header, in bytes 54 to 65. The 12-byte header can't
    // get here, as its compression is 0.
    if (c == 3) {
        if (have < 66)
            return fail(error, "truncated BMP image (the colour masks are cut short)");
        for (int i = 0; i < 3; ++i)
            bmp.masks[i] = le32(h + 54 + 4 * i);
    } else if (bmp.bits == 16) {
        // Without masks in the file, 16-bit pixels hold 5 bits a channel and 32-bit pixels 8, with
        // the remaining high bits ignored.
        bmp.masks[0] = 0x7C00, bmp.masks[1] = 0x03E0, bmp.masks[2] = 0x001F;
    } else if (bmp.bits == 32) {
        bmp.masks[0] = 0xFF0000, bmp.masks[1] = 0xFF00, bmp.masks[2] = 0xFF;
    }
    const std::uint32_t* m = bmp.masks;
    // decodeMasked() builds on this: a zero mask would leave it with no lowest bit to find and a
    // division by zero.
    if (bmp.masked()
        && (!usableMask(m[0], bmp.bits) || !usableMask(m[1], bmp.bits) || !usableMask(m[2], bmp.bits)
            || (m[0] & m[1]) != 0 || (m[0] & m[2]) != 0 || (m[1] & m[2]) != 0))
        return fail(error, "damaged BMP image (zero, overlapping or broken colour masks)");
    // At most 256 palette entries are added to a 32-bit header size, so the 64-bit sum can't
    // overflow.
    if (paletteOffset + paletteEntries * entrySize > bytes.size() || bmp.pixelOffset >= bytes.size())
        return fail(error, "truncated BMP image (it ends before its pixels)");
    return true;
}

// Walks run-length data: every pixel of every row must be given by a run,
// in order, and the data must end the bitmap. Skips (delta codes) and rows
// ended early leave pixels out.
bool walkRuns(const PageBytes& bytes, const Bmp& bmp, std::string& error)
{
    // x and y are the position reached, in pixels of the current row and in finished rows.
    Stream s(bytes, bmp.pixelOffset);
    const bool nibbles = bmp.bits == 4;
    const std::string left = "damaged BMP image (its run-length data leave pixels out)";
    std::uint64_t x = 0, y = 0;
    while (y < bmp.height) {
        unsigned char code[2];
        // Each code is two bytes: a run length and its value, or 0 and an escape code.
        if (!s.get(code, 2))
            break;
        if (code[0] != 0) {
            // A run is counted only up to the row's end, which keeps x at or below the width and
            // the subtraction from wrapping: in a row of 10 with x at 8, a run of 5 moves x to 10.
            x += std::min<std::uint64_t>(code[0], bmp.width - x);
        } else if (code[1] == 0) {   // end of line
            if (x < bmp.width)
                return fail(error, left);
            x = 0;
            ++y;
        } else if (code[1] == 1) {   // end of bitmap
            // The last row may be closed by this code alone, without an end of line before it.
            if (y + 1 == bmp.height && x == bmp.width)
                return true;
            return fail(error, left);
        } else if (code[1] == 2) {   // delta
            return fail(error, left);
        } else {                     // literal pixels, padded to 16 bits
            // Two 4-bit pixels share a byte, and the literal block is then padded to an even
            // length: 5 pixels take 3 bytes padded to 4, while at 8 bits they take 5 padded to 6.
            const std::uint64_t n = code[1], data = nibbles ? (n + 1) / 2 : n;
            if (!s.skip((data + 1) / 2 * 2))
                break;
            x += std::min<std::uint64_t>(n, bmp.width - x);
        }
    }
    // Each row was filled and closed by its own end of line, so an end-of-bitmap code after the
    // last one is not required.
    if (y == bmp.height)
        return true;
    return fail(error, s.readError ? std::string("read error: ") + std::strerror(errno)
                                   : "truncated BMP image (its run-length data end early)");
}

// Goes from cheap to costly: the header, then the memory the page needs, and only then the pixel
// data. An oversized page is thus refused before its runs are walked.
bool checkBmp(const PageBytes& bytes, Bmp& bmp, PageHeader& page, std::string& error)
{
    if (!readBmp(bytes, bmp, error))
        return false;
    // Fits, since readBmp() lets no side above the largest int through.
    page.width = static_cast<int>(bmp.width);
    page.height = static_cast<int>(bmp.height);
    page.xdpi = dpiFromDotsPerMeter(bmp.xdpm);
    page.ydpi = dpiFromDotsPerMeter(bmp.ydpm);
    // FreeImage decodes run-length data of 4 bits through a byte per pixel.
    const unsigned bits = bmp.masked() ? 24 : bmp.bits;
    // The bitmap plus what the decoder needs beside it, which for masked pixels is the one row
    // buffer of decodeMasked(). A 32-bit page of 100 x 100 pixels counts 30,000 bytes of 24-bit
    // bitmap and a 400-byte row.
    page.memory = addSat(bitmapBytes(bmp.width, bmp.height, bits),
                         bmp.compression == 2 ? mulSat(bmp.width, bmp.height) : bmp.masked() ? bmp.stride() : 0);
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    if (bmp.compression == 1 || bmp.compression == 2)
        return walkRuns(bytes, bmp, error);
    // Rows without compression have a fixed length, so the file size alone shows whether all of
    // them are there.
    if (addSat(bmp.pixelOffset, mulSat(bmp.stride(), bmp.height)) > bytes.size())
        return fail(error, "truncated BMP image (its pixel rows end early)");
    return true;
}

// 16- and 32-bit pixels through their colour masks, each channel scaled to
// 8 bits, into 24-bit colour.
FIBITMAP* decodeMasked(const PageBytes& bytes, const Bmp& bmp, std::string& error)
{
    // Needs a header that checkBmp() has accepted. The caller owns the bitmap returned.
    FIBITMAP* dib = FreeImage_Allocate(static_cast<int>(bmp.width), static_cast<int>(bmp.height), 24);
    if (!dib) {
        error = "not enough memory to decode it";
        return nullptr;
    }
    struct Channel {
        std::uint32_t mask;
        int shift;
        std::uint64_t max;
    } channels[3];
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t m = bmp.masks[i];
        // Mask 0x03E0 gives shift 5 and, for its five bits, a largest value of 31. The count of
        // trailing zeros is undefined for 0, which readBmp() has ruled out.
        channels[i] = {m, __builtin_ctz(m), (std::uint64_t(1) << __builtin_popcount(m)) - 1};
    }
    // Where each channel's byte lies within a FreeImage pixel, in the order of the masks.
    static const int order[3] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
    const std::size_t stride = static_cast<std::size_t>(bmp.stride());
    std::vector<unsigned char> row(stride);
    for (std::uint64_t y = 0; y < bmp.height; ++y) {
        if (!bytes.read(bmp.pixelOffset + y * stride, row.data(), stride)) {
            // The caller gets null and could not free the bitmap itself.
            FreeImage_Unload(dib);
            error = "read error";
            return nullptr;
        }
        BYTE* out = FreeImage_GetScanLine(dib, static_cast<int>(bmp.topDown ? bmp.height - 1 - y : y));
        const unsigned char* in = row.data();
        for (std::uint64_t x = 0; x < bmp.width; ++x, in += bmp.bits / 8, out += 3) {
            const std::uint32_t v = bmp.bits == 16 ? le16(in) : le32(in);
            for (int i = 0; i < 3; ++i) {
                const Channel& c = channels[i];
                // Kept in 64 bits because a wide channel times 255 would pass 32 bits.
                const std::uint64_t value = (v & c.mask) >> c.shift;
                // Half the divisor is added to round to the nearest: of 31, the value 16 gives
                // 4095 / 31 = 132, and 31 gives 255.
                out[order[i]] = static_cast<BYTE>((value * 255 + c.max / 2) / c.max);
            }
        }
    }
    FreeImage_SetDotsPerMeterX(dib, bmp.xdpm);
    FreeImage_SetDotsPerMeterY(dib, bmp.ydpm);
    return dib;
}

// ---- TIFF -----------------------------------------------------------------

struct TiffHandle {
    // Like IoHandle, borrowed from the caller, with a position of its own.
    const PageBytes* bytes;
    std::uint64_t pos;
    std::string message;   // libtiff's first complaint
};

// Passes the -1 of a failed read on to libtiff and leaves the position where it was.
tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* h = static_cast<TiffHandle*>(handle);
    const long long got = h->bytes->readSome(h->pos, buffer, static_cast<std::size_t>(size));
    if (got > 0)
        h->pos += static_cast<std::uint64_t>(got);
    return static_cast<tmsize_t>(got);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* h = static_cast<TiffHandle*>(handle);
    // The offset is unsigned, so a step back arrives as a huge number and the sum wraps round to
    // the right place: with 100 bytes, -10 from the end gives 90.
    h->pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? h->pos + offset : h->bytes->size() + offset;
    return h->pos;
}

// Nothing to close: the bytes belong to the caller of checkTiff().
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffHandle*>(handle)->bytes->size(); }
// Reports that mapping is not available, so libtiff gets its data through tiffRead().
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

int tiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* h = static_cast<TiffHandle*>(user);
    // Only the first message is kept, as later ones may merely follow from it. It is cut to 255
    // characters.
    if (h->message.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        h->message = std::string(module ? module : "") + (module ? ": " : "") + text;
    }
    return 1;   // not printed
}

// A non-zero result marks the warning as handled, which keeps libtiff's default handler from
// printing it.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Judges the page by its tags and reads no pixels. The tags tell how much memory FreeImage will
// take for the page, which has to be known before FreeImage sees it.
bool checkTiff(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    // libtiff keeps the address of this handle, so it must live until TIFFClose().
    TiffHandle h {&bytes, 0, {}};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return fail(error, "not enough memory to check it");
    // Limits any single allocation in libtiff to 16 MB, so that a false count in a damaged file
    // can't claim more.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, 16 << 20);
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffMessage, &h);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
    // The mode reads without memory mapping, and "page" is the name libtiff uses for the file.
    TIFF* tif = TIFFClientOpenExt("page", "rm", &h, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                  tiffUnmap, options);
    // The open call has taken over the settings, so the options can go whether it worked or not.
    TIFFOpenOptionsFree(options);
    if (!tif)
        return fail(error, "damaged TIFF image" + (h.message.empty() ? std::string() : " (" + h.message + ")"));
    page.pages = TIFFNumberOfDirectories(tif);
    // These values stand when a tag is missing, because TIFFGetField() then leaves its variable
    // alone. A missing width or height thus stays 0 and is refused below.
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // FreeImage reads colour spaces other than RGB through a 32-bit raster of
    // the whole page, others through one strip or tile at a time (one per
    // sample when the samples lie in planes of their own).
    const bool raster = photometric == PHOTOMETRIC_YCBCR || photometric == PHOTOMETRIC_CIELAB
        || photometric == PHOTOMETRIC_ICCLAB || photometric == PHOTOMETRIC_ITULAB;
    // At least one byte for a strip or tile, times the samples when each has its own plane: three
    // planes with strips of 8,192 bytes count 24,576.
    const std::uint64_t piece = mulSat(std::max(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif),
                                                std::uint64_t(1)),
                                       planar == PLANARCONFIG_SEPARATE ? spp : 1);
    const std::uint64_t bits = photometric == PHOTOMETRIC_LOGLUV ? 96 : raster ? 32 : std::uint64_t(bps) * spp;
    TIFFClose(tif);
    // The tags hold 32-bit unsigned sides, which are capped to fit an int; the memory below is
    // worked out from the uncapped ones. They are stored before the refusals, so the caller has
    // them even when the page is turned down.
    page.width = static_cast<int>(std::min<std::uint32_t>(width, INT_MAX));
    page.height = static_cast<int>(std::min<std::uint32_t>(height, INT_MAX));
    if (page.pages > 1)
        return fail(error, "a TIFF of " + std::to_string(page.pages) + " pages: only single-page TIFFs are taken");
    if (width == 0 || height == 0)
        return fail(error, "damaged TIFF image (no width or height)");
    // A YCbCr page of 1000 x 1000 pixels counts 4,000,000 bytes for its 32-bit bitmap and as many
    // again for the raster.
    page.memory = addSat(bitmapBytes(width, height, bits), raster ? mulSat(mulSat(width, height), 4) : piece);
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    return true;
}

// ---- TGA ------------------------------------------------------------------
// Read here, not by FreeImage, whose reader trusts the data's layout (a
// run-length page whose data start past the end of the file crashes it).

struct Tga {
    // Raw header values, which the methods below may interpret only after readTga() returned true.
    unsigned type = 0, depth = 0, descriptor = 0;
    std::uint64_t width = 0, height = 0;
    unsigned mapFirst = 0, mapLength = 0, mapBits = 0;
    std::uint64_t mapOffset = 0, pixelOffset = 0;

    // Rounded up, so 15-bit pixels take 2 bytes.
    unsigned pixelBytes() const { return (depth + 7) / 8; }
    bool mapped() const { return type == 1 || type == 9; }
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3.
    bool runs() const { return type >= 9; }
    // FreeImage's layout: an index or grey level a byte, else colour of 24
    // bits (15- and 16-bit pixels widened) or 32 with alpha.
    unsigned bits() const { return depth == 8 ? 8 : depth == 32 ? 32 : 24; }
};

// Checks the header alone and works out where the colour map and the pixels start. Whether the
// file reaches that far is for checkTga() to find out.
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
    // Mapped pages need 8-bit indices and a colour map that is not empty, grey pages 8 bits, and
    // colour pages 15, 16, 24 or 32. This also keeps a pixel within the 4 bytes that tgaPixels()
    // has for it.
    const bool depthOk = tga.mapped() ? tga.depth == 8 && h[1] == 1 && mapOk && tga.mapLength > 0
        : tga.type == 3 || tga.type == 11 ? tga.depth == 8
                                          : tga.depth == 15 || tga.depth == 16 || tga.depth == 24 || tga.depth == 32;
    if (h[1] > 1 || !depthOk)
        return fail(error, "unsupported TGA image (type " + std::to_string(tga.type) + " of "
                    + std::to_string(tga.depth) + " bits a pixel)");
    // The first header byte is the length of an identification field between the header and the
    // map.
    tga.mapOffset = 18 + std::uint64_t(h[0]);
    // A map is stepped over even when the type makes no use of it. With no identification field
    // and 256 entries of 24 bits, the pixels start at 18 + 768 = 786.
    tga.pixelOffset = tga.mapOffset + (h[1] ? std::uint64_t(tga.mapLength) * ((tga.mapBits + 7) / 8) : 0);
    return true;
}

// Every pixel value in order, each handed to `put` with its index; false
// when the data end before the last pixel or a run passes it.
template <class Put>
bool tgaPixels(const PageBytes& bytes, const Tga& tga, std::string& error, Put put)
{
    // Both the check and the decoder walk the pixels here, so they judge the data by the same
    // rules.
    Stream s(bytes, tga.pixelOffset);
    const std::uint64_t total = tga.width * tga.height;
    const unsigned size = tga.pixelBytes();
    unsigned char value[4];
    std::uint64_t at = 0;
    while (at < total) {
        // Without run lengths each pixel is treated as a packet of one.
        std::uint64_t count = 1;
        bool repeated = false;
        if (tga.runs()) {
            unsigned char packet;
            if (!s.get(&packet, 1))
                break;
            // The low seven bits hold the count less one and the top bit marks a repeat: 0x83 is
            // one value used for 4 pixels, 0x03 is 4 values of their own.
            count = (packet & 0x7F) + 1u;
            repeated = (packet & 0x80) != 0;
            // A run may go on from one row into the next, but not past the end of the image.
            if (at + count > total)
                return fail(error, "damaged TGA image (a run passes its last pixel)");
        }
        for (std::uint64_t i = 0; i < count; ++i, ++at) {
            // A repeated packet stores its value once, and `value` keeps it for the following
            // turns.
            if ((i == 0 || !repeated) && !s.get(value, size))
                return fail(error, "truncated TGA image (its pixels end early)");
            put(at, value);
        }
    }
    // Reached early only when a packet byte could not be read; a value cut short returns from
    // inside the loop.
    if (at < total)
        return fail(error, s.readError ? "read error" : "truncated TGA image (its pixels end early)");
    return true;
}

bool checkTga(const PageBytes& bytes, Tga& tga, PageHeader& page, std::string& error)
{
    if (!readTga(bytes, tga, error))
        return false;
    page.width = static_cast<int>(tga.width);
    page.height = static_cast<int>(tga.height);
    page.xdpi = page.ydpi = 72;   // as FreeImage reads them: none stated
    page.memory = bitmapBytes(tga.width, tga.height, tga.bits());
    // Comes before the walk over the runs, which for a huge page would take long.
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    if (tga.pixelOffset > bytes.size())
        return fail(error, "truncated TGA image (it ends before its pixels)");
    // Pixels stored plainly have a fixed length, so comparing sizes is enough. Run-length data
    // must be walked to learn where they end.
    if (!tga.runs())
        return addSat(tga.pixelOffset, tga.width * tga.height * tga.pixelBytes()) <= bytes.size()
            || fail(error, "truncated TGA image (its pixels end early)");
    return tgaPixels(bytes, tga, error, [](std::uint64_t, const unsigned char*) {});
}

// Relies on a header that checkTga() has accepted. The caller owns the bitmap returned.
FIBITMAP* decodeTga(const PageBytes& bytes, const Tga& tga, std::string& error)
{
    const unsigned bits = tga.bits();
    FIBITMAP* dib = FreeImage_Allocate(static_cast<int>(tga.width), static_cast<int>(tga.height), static_cast<int>(bits));
    if (!dib) {
        error = "not enough memory to decode it";
        return nullptr;
    }
    // The same 72 dpi that checkTga() reports for the page.
    FreeImage_SetDotsPerMeterX(dib, 2835);
    FreeImage_SetDotsPerMeterY(dib, 2835);
    // Pixels of 15 or 16 bits are 5-5-5, the top bit no alpha.
    const auto rgb555 = [](std::uint32_t v, BYTE* out) {
        // Spreads 0 to 31 over 0 to 255, rounding down: 31 gives 255 and 16 gives 131.
        out[FI_RGBA_RED] = static_cast<BYTE>(((v >> 10) & 31) * 255 / 31);
        out[FI_RGBA_GREEN] = static_cast<BYTE>(((v >> 5) & 31) * 255 / 31);
        out[FI_RGBA_BLUE] = static_cast<BYTE>((v & 31) * 255 / 31);
    };
    if (bits == 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib);
        // Grey pages get an even ramp. Mapped pages start all black, so an index that has no map
        // entry shows as black.
        for (unsigned i = 0; i < 256; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(tga.mapped() ? 0 : i);
        // Pixel value v is colour map entry v - first.
        const unsigned size = (tga.mapBits + 7) / 8;
        // Entries above 255 can't be reached by an 8-bit index and are left out. A map of 8
        // entries whose first is 16 fills palette places 16 to 23.
        for (unsigned k = 0; tga.mapped() && k < tga.mapLength && tga.mapFirst + k < 256; ++k) {
            unsigned char e[4] {};
            if (!bytes.read(tga.mapOffset + std::uint64_t(k) * size, e, size)) {
                FreeImage_Unload(dib);
                error = "truncated TGA image (its colour map is cut short)";
                return nullptr;
            }
            BYTE bgr[3];
            if (size == 2)
                rgb555(le16(e), bgr);
            RGBQUAD& c = palette[tga.mapFirst + k];
            // Entries of 3 or 4 bytes are stored blue, green, red; a fourth byte is not used.
            // `bgr` is set only for 2-byte entries.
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
        // The index counts pixels in file order: with rows of 100, pixel 250 is row 2, column 50.
        const std::uint64_t y = at / tga.width, x = at % tga.width;
        BYTE* line = FreeImage_GetScanLine(dib, static_cast<int>(topFirst ? tga.height - 1 - y : y));
        // Mirrored within the row when the file runs right to left, so the first pixel goes to the
        // last column.
        BYTE* out = line + (rightToLeft ? tga.width - 1 - x : x) * outBytes;
        if (bits == 8)
            out[0] = v[0];
        else if (tga.depth <= 16)
            rgb555(le16(v), out);
        else
            std::memcpy(out, v, outBytes);   // BGR or BGRA, as FreeImage keeps them
    });
    if (!ok) {
        FreeImage_Unload(dib);
        return nullptr;
    }
    return dib;
}

// ---- PNG ------------------------------------------------------------------

// The image data inflated as it comes, each row's filter byte checked; the
// rows are counted, not kept.
class PngRows {
public:
    // If zlib can't start, ok_ stays false and the first feed() reports the failure. The zeroed
    // z_stream makes zlib use its default allocator.
    PngRows() { ok_ = inflateInit(&z_) == Z_OK; }
    ~PngRows() { inflateEnd(&z_); }
    // zlib's state refers back to the stream it was set up with, so a copy could not go on with
    // it.
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    // The row lengths (filter byte included) of a width x height image of
    // `bits` a pixel, in each of the seven passes when interlaced.
    void plan(std::uint32_t width, std::uint32_t height, unsigned bits, bool interlaced)
    {
        // For each pass of the interlacing: first column, first row, column step, row step.
        static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
            const std::uint32_t x0 = interlaced ? passes[p][0] : 0, y0 = interlaced ? passes[p][1] : 0;
            const std::uint32_t dx = interlaced ? passes[p][2] : 1, dy = interlaced ? passes[p][3] : 1;
            // Columns the pass covers, rounded up. In the second pass, starting at column 4 with
            // step 8, a width of 5 gives 1 column and a width of 4 gives none.
            const std::uint64_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0;
            const std::uint64_t h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
            // An empty pass has no bytes in the data, not even filter bytes, so it must not be
            // listed.
            if (w && h)
                segments_.push_back({h, 1 + (w * bits + 7) / 8});
        }
    }

    // False once the data can't be the image's.
    bool feed(const unsigned char* data, std::size_t size)
    {
        // zlib's field is not const, but inflate() only reads its input.
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(size);
        // Input left over once the zlib stream has ended is not looked at.
        while (ok_ && !ended_ && z_.avail_in > 0) {
            unsigned char out[1 << 14];
            z_.next_out = out;
            z_.avail_out = sizeof out;
            const uInt before = z_.avail_in;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            // Z_BUF_ERROR alone means only that zlib could not go further this time. It counts as
            // a failure when neither input nor output moved, since the loop would then turn for
            // ever.
            if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                || (rc == Z_BUF_ERROR && z_.avail_in == before && z_.avail_out == sizeof out))
                return ok_ = false;
            ended_ = rc == Z_STREAM_END;
            take(out, sizeof out - z_.avail_out);
        }
        return ok_;
    }

    // Every row there and the stream ended.
    bool complete() const { return ok_ && ended_ && segment_ == segments_.size(); }

private:
    // Moves the position through the planned rows by the bytes just inflated. It is kept between
    // calls, because a row may be spread over several output buffers.
    void take(const unsigned char* p, std::size_t n)
    {
        while (ok_ && n > 0) {
            if (segment_ == segments_.size()) {
                ok_ = false;   // more data than the image holds
                return;
            }
            const Segment& s = segments_[segment_];
            // The first byte of a row names its filter, and only 0 to 4 exist.
            if (inRow_ == 0 && *p > 4) {
                ok_ = false;   // no such filter
                return;
            }
            // Goes no further than the end of the row, so that the next row's filter byte is
            // looked at in its turn.
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.rowBytes - inRow_));
            p += step;
            n -= step;
            if ((inRow_ += step) == s.rowBytes) {
                inRow_ = 0;
                if (++row_ == s.rows) {
                    row_ = 0;
                    ++segment_;
                }
            }
        }
    }

    struct Segment {
        // The number of rows in one pass and the length of each, filter byte included.
        std::uint64_t rows, rowBytes;
    };
    z_stream z_ {};
    // Once ok_ has turned false nothing sets it again, so one fault settles the whole image.
    bool ok_ = false, ended_ = false;
    std::vector<Segment> segments_;
    std::size_t segment_ = 0;
    std::uint64_t row_ = 0, inRow_ = 0;
};

// One pass over the chunks, from the signature to IEND. On the way it checks their order and CRCs,
// takes the size from IHDR, and feeds each IDAT piece to PngRows, so the image is inflated without
// being held.
bool checkPng(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Stream s(bytes, 0);
    unsigned char head[8];
    if (!s.get(head, 8) || std::memcmp(head, signature, 8) != 0)
        return fail(error, "damaged PNG image (no signature)");
    PngRows rows;
    // Bytes used up so far, the signature included; compared with the file size at IEND.
    std::uint64_t at = 8;
    // needPalette is set by IHDR for palette images. dataDone turns true at the first other chunk
    // after the image data.
    bool palette = false, needPalette = false, dataSeen = false, dataDone = false;
    for (int index = 0;; ++index) {
        if (!s.get(head, 8))
            return fail(error, s.readError ? "read error" : "truncated PNG image (it ends before its IEND chunk)");
        const std::uint32_t length = be32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        // PNG limits a chunk to 2^31 - 1 bytes and its type to letters; anything else means the
        // walk has lost its place.
        if (length > 0x7FFFFFFF || !std::all_of(type.begin(), type.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return fail(error, "damaged PNG image (a broken chunk header)");
        // Works both ways: the first chunk must be IHDR, and no later one may be. The rows are
        // therefore planned once, before any data arrive.
        if ((index == 0) != (type == "IHDR"))
            return fail(error, "damaged PNG image (it does not start with its IHDR chunk)");
        const bool isData = type == "IDAT";
        if (isData && dataDone)
            return fail(error, "damaged PNG image (its image data are split by other chunks)");
        dataDone = dataDone || (dataSeen && !isData);
        dataSeen = dataSeen || isData;
        if (isData && needPalette && !palette)
            return fail(error, "damaged PNG image (no palette before its image data)");
        const bool known = type == "IHDR" || type == "PLTE" || isData || type == "IEND";
        // A capital first letter marks a chunk that a decoder must understand. Other unknown
        // chunks are passed over, though their CRC is still checked.
        if (!known && std::isupper(static_cast<unsigned char>(type[0])))
            return fail(error, "unsupported PNG image (a critical chunk " + type + ")");
        palette = palette || type == "PLTE";
        // The CRC covers the type and the data, but not the length.
        uLong crc = crc32(0, head + 4, 4);
        unsigned char ihdr[13];
        // A chunk may be larger than the stream's window, so it is handled in pieces. An empty
        // chunk skips the loop.
        for (std::uint32_t left = length; left > 0;) {
            const unsigned char* p = nullptr;
            const std::size_t got = s.take(p, left);
            if (got == 0)
                return fail(error, "truncated PNG image (a chunk is cut short)");
            crc = crc32(crc, p, static_cast<uInt>(got));
            // Each piece goes where the last one ended: after 5 of the 13 bytes, `left` is 8 and
            // the next piece starts at 5. A chunk of another length is not copied, and is refused
            // further down before `ihdr` is used.
            if (type == "IHDR" && length == 13)
                std::memcpy(ihdr + (13 - left), p, got);
            if (isData && !rows.feed(p, got))
                return fail(error, "damaged PNG image (its image data do not inflate to its rows)");
            left -= static_cast<std::uint32_t>(got);
        }
        unsigned char stored[4];
        if (!s.get(stored, 4))
            return fail(error, "truncated PNG image (a chunk is cut short)");
        if (be32(stored) != static_cast<std::uint32_t>(crc))
            return fail(error, "damaged PNG image (bad CRC in its " + type + " chunk)");
        // Length, type and CRC take 4 bytes each beside the data.
        at += 12 + std::uint64_t(length);
        if (type == "IHDR") {
            if (length != 13)
                return fail(error, "damaged PNG image (a broken IHDR chunk)");
            const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
            const unsigned depth = ihdr[8], colour = ihdr[9];
            // Capped to fit an int, and stored even if the header is refused just below.
            page.width = static_cast<int>(std::min<std::uint32_t>(width, INT_MAX));
            page.height = static_cast<int>(std::min<std::uint32_t>(height, INT_MAX));
            // Samples a pixel for each colour type; 0 marks the types that do not exist. A palette
            // index counts as one sample.
            static const unsigned channelsOf[7] = {1, 0, 3, 1, 2, 0, 4};
            const unsigned channels = colour <= 6 ? channelsOf[colour] : 0;
            // Palette images stop at 8 bits, and depths below 8 are for grey and palette images
            // only.
            const bool depthOk = depth == 8 || (depth == 16 && colour != 3)
                || ((depth == 1 || depth == 2 || depth == 4) && (colour == 0 || colour == 3));
            if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || !channels || !depthOk
                || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1)
                return fail(error, "damaged PNG image (a broken IHDR chunk)");
            needPalette = colour == 3;
            // FreeImage widens 2-bit samples to 8 and grey with alpha to RGBA.
            const unsigned bits = depth == 1 || depth == 4 ? depth
                : colour == 4                             ? 4 * depth
                                                          : channels * std::max(depth, 8u);
            // The bitmap and a pointer for each row. With 8-byte pointers, 1000 x 1000 pixels of
            // 8-bit RGB count 3,000,000 + 8,000 bytes.
            page.memory = addSat(bitmapBytes(width, height, bits), mulSat(height, sizeof(void*)));
            // IHDR comes first, so an oversized image is refused before any of its data are
            // inflated.
            if (tooLarge(page))
                return fail(error, tooLargeError(page.memory));
            // Takes the depth as stored, not as widened for the bitmap: 2-bit grey is planned with
            // 2 bits a pixel but counted with 8 in memory.
            rows.plan(width, height, channels * depth, ihdr[12] == 1);
        }
        if (type == "IEND") {
            if (at != bytes.size())
                return fail(error, "damaged PNG image (data after its IEND chunk)");
            // A matching CRC shows only that each chunk is intact; here the rows must all have
            // come and the zlib stream must have ended.
            if (!rows.complete())
                return fail(error, "truncated PNG image (its image data end early)");
            return true;
        }
    }
}

// ---- all kinds --------------------------------------------------------------

// Width, height and resolution as FreeImage reads them, from the header.
bool freeImageHeader(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    // Run after the kind's own check, which has set the width and height that are compared here.
    FreeImageIO io = pageIo();
    IoHandle h {&bytes, 0};
    QuietLoad quiet;
    // Loads the header without the pixels, so the memory taken stays small.
    FIBITMAP* dib = FreeImage_LoadFromHandle(formatOf(page.kind), &io, &h, FIF_LOAD_NOPIXELS);
    if (!dib) {
        quiet.fail();
        return fail(error, std::string("damaged ") + kindName(page.kind) + " image");
    }
    // Two readers that disagree on the size mean a damaged file; the memory worked out before
    // would not hold for what FreeImage decodes.
    const bool same = static_cast<int>(FreeImage_GetWidth(dib)) == page.width
        && static_cast<int>(FreeImage_GetHeight(dib)) == page.height;
    page.xdpi = dpiFromDotsPerMeter(FreeImage_GetDotsPerMeterX(dib));
    page.ydpi = dpiFromDotsPerMeter(FreeImage_GetDotsPerMeterY(dib));
    FreeImage_Unload(dib);
    return same || fail(error, std::string("damaged ") + kindName(page.kind) + " image");
}

// Copies the probe's findings into the fields shared by all kinds, also after a failure, and hands
// `ok` through so that it can wrap the probe call.
bool fromJpeg(bool ok, PageHeader& page)
{
    page.width = page.jpeg.width;
    page.height = page.jpeg.height;
    page.xdpi = page.jpeg.xdpi;
    page.ydpi = page.jpeg.ydpi;
    page.memory = page.jpeg.memory;
    return ok;
}

// What the checks read that decoding needs again.
struct Layout {
    // Only the member for the page's kind is filled.
    Bmp bmp;
    Tga tga;
};

// The check of every kind but JPEG.
bool checkOther(const PageBytes& bytes, PageHeader& page, Layout& layout, std::string& error)
{
    switch (page.kind) {
    case ImageKind::Bmp:
        return checkBmp(bytes, layout.bmp, page, error);
    case ImageKind::Tiff:
        // The order matters: FreeImage opens the page only after the check here has found it
        // within the memory limit.
        return checkTiff(bytes, page, error) && freeImageHeader(bytes, page, error);
    case ImageKind::Tga:
        return checkTga(bytes, layout.tga, page, error);
    case ImageKind::Png:
        return checkPng(bytes, page, error) && freeImageHeader(bytes, page, error);
    // The callers send JPEG pages elsewhere before they get here.
    case ImageKind::Jpeg:
    case ImageKind::Unknown:
        break;
    }
    return fail(error, "not an image of a known kind");
}

// To be called only after checkOther() returned true for the same bytes, page and layout.
FIBITMAP* decodeChecked(const PageBytes& bytes, const PageHeader& page, const Layout& layout, std::string& error)
{
    if (page.kind == ImageKind::Bmp && layout.bmp.masked())
        return decodeMasked(bytes, layout.bmp, error);
    if (page.kind == ImageKind::Tga)
        return decodeTga(bytes, layout.tga, error);
    FreeImageIO io = pageIo();
    IoHandle h {&bytes, 0};
    QuietLoad quiet;
    // Cleared so that ENOMEM afterwards can only come from this load.
    errno = 0;
    FIBITMAP* dib = FreeImage_LoadFromHandle(formatOf(page.kind), &io, &h, 0);
    if (!dib) {
        // The check passed: the decoder refused what it met, or memory.
        const bool memory = errno == ENOMEM;
        // Called after errno has been looked at, since printing may change it.
        quiet.fail();
        error = memory ? "not enough memory to decode it" : std::string("damaged ") + kindName(page.kind) + " image";
        return nullptr;
    }
    // 16-bit pixels mean nothing to the PNG and TIFF writers.
    if (FreeImage_GetImageType(dib) == FIT_BITMAP && FreeImage_GetBPP(dib) == 16) {
        FIBITMAP* rgb = FreeImage_ConvertTo24Bits(dib);
        // The conversion makes a new bitmap, so the old one is freed whether it worked or not.
        FreeImage_Unload(dib);
        dib = rgb;
        if (!dib) {
            error = "not enough memory to decode it";
            return nullptr;
        }
    }
    // The caller goes by the size in the page header, so a bitmap of another size is not handed
    // out.
    if (static_cast<int>(FreeImage_GetWidth(dib)) != page.width
        || static_cast<int>(FreeImage_GetHeight(dib)) != page.height) {
        FreeImage_Unload(dib);
        error = std::string("damaged ") + kindName(page.kind) + " image";
        return nullptr;
    }
    return dib;
}

// An input opened without blocking, refused unless a non-empty regular file.
class InputFile {
public:
    InputFile(const std::string& path, std::string& error)
    {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang. O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        // Asks the open descriptor, not the path, so the answers hold for the very file that is
        // read later, even if the path is replaced.
        if (fd_ < 0 || ::fstat(fd_, &st) != 0)
            error = path + ": " + std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            error = path + ": not a regular file";
        else if (st.st_size == 0)
            error = path + ": empty file";
        else
            stamp = FileStamp::of(st);
    }
    ~InputFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The stamp is filled only when every test in the constructor has passed.
    bool ok() const { return stamp.inode != 0; }
    // Uses this object's descriptor, so the result must not outlive it. The size is the one found
    // at opening.
    PageBytes bytes() const { return PageBytes(fd_, static_cast<std::uint64_t>(stamp.size)); }
    FileStamp stamp;

private:
    int fd_ = -1;
};

// "PATH: REASON", once.
std::string named(const std::string& path, const std::string& reason)
{
    // A prefix test: a reason that already begins with the path is left as it is, so "a.png: empty
    // file" does not get the path twice.
    return reason.rfind(path + ": ", 0) == 0 ? reason : path + ": " + reason;
}

} // namespace

// The reverse of kindOf(): a new kind has to be added to both.
FREE_IMAGE_FORMAT formatOf(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Jpeg: return FIF_JPEG;
    case ImageKind::Png: return FIF_PNG;
    case ImageKind::Bmp: return FIF_BMP;
    case ImageKind::Tiff: return FIF_TIFF;
    case ImageKind::Tga: return FIF_TARGA;
    case ImageKind::Unknown: break;
    }
    return FIF_UNKNOWN;
}

// FreeImage looks at the bytes themselves; no file name is involved.
ImageKind detectKind(const PageBytes& bytes)
{
    FreeImageIO io = pageIo();
    IoHandle h {&bytes, 0};
    return kindOf(FreeImage_GetFileTypeFromHandle(&io, &h, 0));
}

// When the file opens but its content is of no known kind, the result is Unknown with `error` left
// untouched and `size` set.
ImageKind detectFileKind(const std::string& path, long long& size, std::string& error)
{
    InputFile in(path, error);
    size = in.ok() ? in.stamp.size : 0;
    return in.ok() ? detectKind(in.bytes()) : ImageKind::Unknown;
}

bool checkPage(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    try {
        // Reset first, so that nothing from an earlier page remains after a failure.
        page = PageHeader();
        page.kind = detectKind(bytes);
        Layout layout;
        if (page.kind != ImageKind::Jpeg)
            return checkOther(bytes, page, layout, error);
        // JPEG data are probed in memory through data(), whereas checkPageFile() leaves the
        // reading to probeJpegFile().
        return fromJpeg(probeJpeg(bytes.data(), static_cast<std::size_t>(bytes.size()), page.jpeg, error), page);
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an ordinary failure of this page, not an exception for the
        // caller to handle.
        return fail(error, "not enough memory to check it");
    }
}

bool checkPageFile(const std::string& path, PageHeader& page, std::string& error)
{
    try {
        page = PageHeader();
        InputFile in(path, error);
        if (!in.ok())
            return false;
        // The file opened here. For a JPEG, probeJpegFile() works from the path and puts in the
        // stamp of the file it checked.
        page.stamp = in.stamp;
        page.kind = detectKind(in.bytes());
        Layout layout;
        const bool ok = page.kind == ImageKind::Jpeg
            ? fromJpeg(probeJpegFile(path, page.jpeg, error, &page.stamp), page)
            : checkOther(in.bytes(), page, layout, error);
        if (!ok)
            error = named(path, error);
        return ok;
    } catch (const std::bad_alloc&) {
        return fail(error, path + ": not enough memory to check it");
    }
}

// Runs the full check again whatever the caller has checked before, so no page is decoded without
// it. The caller must free the bitmap with FreeImage_Unload().
FIBITMAP* decodePage(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    try {
        page = PageHeader();
        page.kind = detectKind(bytes);
        Layout layout;
        if (page.kind == ImageKind::Jpeg) {
            error = "JPEG pages are not decoded here";
            return nullptr;
        }
        // The layout that the check has just filled goes straight on to the decoder.
        return checkOther(bytes, page, layout, error) ? decodeChecked(bytes, page, layout, error) : nullptr;
    } catch (const std::bad_alloc&) {
        error = "not enough memory to decode it";
        return nullptr;
    }
}

FIBITMAP* decodePageFile(const std::string& path, PageHeader& page, std::string& error)
{
    // For the case that the file can't be opened, where decodePage() and its own reset are not
    // reached.
    page = PageHeader();
    InputFile in(path, error);
    if (!in.ok())
        return nullptr;
    FIBITMAP* dib = decodePage(in.bytes(), page, error);
    // Must follow decodePage(), which resets the whole header and would clear a stamp set earlier.
    page.stamp = in.stamp;
    if (!dib)
        error = named(path, error);
    return dib;
}

} // namespace docwriter
