// PNG pages: the chunks walked and their image data inflated to exactly
// their rows before FreeImage (libpng) decodes them. A bad CRC in a
// critical chunk is a refusal; an ancillary chunk with a bad CRC is skipped,
// as libpng skips it, and bytes after IEND are ignored.
#include "format.h"

#include <zlib.h>

#include <cerrno>
#include <climits>

namespace docwriter::format {

namespace {

// The image data inflated as it comes, each row's filter byte checked; the
// rows are counted, not kept.
class PngRows {
public:
    // If inflateInit fails, ok_ stays false, so feed() refuses the first bytes it gets and
    // noMemory() tells whether memory was the cause. The destructor may still call inflateEnd,
    // which only returns an error for a stream without state.
    PngRows()
    {
        const int rc = inflateInit(&z_);
        ok_ = rc == Z_OK;
        noMemory_ = rc == Z_MEM_ERROR;
    }
    ~PngRows() { inflateEnd(&z_); }
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;

    // The row lengths (filter byte included) of a width x height image of
    // `bits` a pixel, in each of the seven passes when interlaced.
    void plan(std::uint32_t width, std::uint32_t height, unsigned bits, bool interlaced)
    {
        // First column, first row, column step and row step of each Adam7 pass.
        static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
            const std::uint32_t x0 = interlaced ? passes[p][0] : 0, y0 = interlaced ? passes[p][1] : 0;
            const std::uint32_t dx = interlaced ? passes[p][2] : 1, dy = interlaced ? passes[p][3] : 1;
            // The test against x0 keeps the unsigned subtraction from wrapping. For an interlaced
            // image 5 pixels wide, the second pass starts at column 4 and has (5 - 4 + 7) / 8 = 1
            // pixel a row; at a width of 4 it has none.
            const std::uint64_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0;
            const std::uint64_t h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
            // A pass without pixels has no rows in the stream, not even filter bytes, so it gets
            // no segment; with one, take() would count other passes' bytes against it. Ten pixels
            // of 1 bit make a row of 1 + (10 + 7) / 8 = 3 bytes.
            if (w && h)
                segments_.push_back({h, 1 + (w * bits + 7) / 8});
        }
    }

    // False once the data can't be the image's.
    bool feed(const unsigned char* data, std::size_t size)
    {
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(size);
        // Once the stream has ended, further input is ignored and feed() keeps returning true.
        while (ok_ && !ended_ && z_.avail_in > 0) {
            unsigned char out[1 << 14];
            z_.next_out = out;
            z_.avail_out = sizeof out;
            const uInt before = z_.avail_in;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            noMemory_ = rc == Z_MEM_ERROR;
            // Z_BUF_ERROR passes only if the call consumed or produced something; without progress
            // this loop would never end. Z_NEED_DICT is refused here along with the real errors.
            if ((rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
                || (rc == Z_BUF_ERROR && z_.avail_in == before && z_.avail_out == sizeof out))
                return ok_ = false;
            ended_ = rc == Z_STREAM_END;
            take(out, sizeof out - z_.avail_out);
        }
        return ok_;
    }

    // Nothing refused so far; when refused, whether for want of memory
    // (inflate's state or window could not be allocated).
    bool ok() const { return ok_; }
    bool noMemory() const { return noMemory_; }

    // Every row there and the stream ended.
    bool complete() const { return ok_ && ended_ && segment_ == segments_.size(); }

private:
    // Counts inflated bytes against the planned rows. The position (segment_, row_, inRow_) lives
    // across calls, so a row may straddle two buffers: with rows of 5 bytes, a buffer of 7
    // finishes one row and leaves inRow_ at 2, and the next buffer goes on from there.
    void take(const unsigned char* p, std::size_t n)
    {
        while (ok_ && n > 0) {
            if (segment_ == segments_.size()) {
                ok_ = false;   // more data than the image holds
                return;
            }
            const Segment& s = segments_[segment_];
            // Only the first byte of a row is its filter type, and PNG defines types 0 to 4.
            if (inRow_ == 0 && *p > 4) {
                ok_ = false;   // no such filter
                return;
            }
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

    // A run of equal rows: the whole image, or one interlace pass. The filter byte is part of
    // rowBytes, so it is never 0 and take() moves on at every step.
    struct Segment {
        std::uint64_t rows, rowBytes;
    };
    // Zeroed, so that zlib uses its own allocator.
    z_stream z_ {};
    bool ok_ = false, ended_ = false, noMemory_ = false;
    std::vector<Segment> segments_;
    std::size_t segment_ = 0;
    std::uint64_t row_ = 0, inRow_ = 0;
};

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

// Walks the chunks once, in file order. IHDR has to come first, so the size, the memory bound and
// the row plan are settled before any image data is inflated. The only way to succeed is an IEND
// chunk reached with every row counted.
bool checkPng(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Stream s(bytes, 0);
    unsigned char head[8];
    if (!s.get(head, 8) || std::memcmp(head, signature, 8) != 0)
        return fail(error, "damaged PNG image (no signature)");
    PngRows rows;
    // A later pHYs chunk in metres replaces this, with 0 if its value is unusable.
    page.xdpi = page.ydpi = 72;   // none stated
    bool palette = false, needPalette = false, dataSeen = false, dataDone = false;
    for (int index = 0;; ++index) {
        if (!s.get(head, 8))
            return fail(error, s.readError ? "read error" : "truncated PNG image (it ends before its IEND chunk)");
        const std::uint32_t length = be32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        // This comes before the type is used in any message, so the error texts below contain only
        // letters.
        if (length > 0x7FFFFFFF || !std::all_of(type.begin(), type.end(), [](char c) { return isLetter(static_cast<unsigned char>(c)); }))
            return fail(error, "damaged PNG image (a broken chunk header)");
        // Comparing the two conditions also refuses a second IHDR further on, so the header block
        // below runs at most once.
        if ((index == 0) != (type == "IHDR"))
            return fail(error, "damaged PNG image (it does not start with its IHDR chunk)");
        const bool isData = type == "IDAT";
        if (isData && dataDone)
            return fail(error, "damaged PNG image (its image data are split by other chunks)");
        // Updated after the test above: the first other chunk following an IDAT closes the data,
        // and only another IDAT after that is refused.
        dataDone = dataDone || (dataSeen && !isData);
        dataSeen = dataSeen || isData;
        if (isData && needPalette && !palette)
            return fail(error, "damaged PNG image (no palette before its image data)");
        const bool known = type == "IHDR" || type == "PLTE" || isData || type == "IEND";
        // PNG marks a critical chunk by a capital first letter; unknown chunks with a small one
        // are read over.
        const bool critical = isUpper(static_cast<unsigned char>(type[0]));
        if (!known && critical)
            return fail(error, "unsupported PNG image (a critical chunk " + type + ")");
        palette = palette || type == "PLTE";
        // A chunk's CRC covers its type and data but not its length, hence the start at head + 4.
        uLong crc = crc32(0, head + 4, 4);
        unsigned char ihdr[13];
        unsigned char phys[9];
        for (std::uint32_t left = length; left > 0;) {
            const unsigned char* p = nullptr;
            const std::size_t got = s.take(p, left);
            if (got == 0)
                return fail(error, "truncated PNG image (a chunk is cut short)");
            crc = crc32(crc, p, static_cast<uInt>(got));
            // A chunk may arrive in several pieces; 13 - left is where this one belongs. The
            // length test keeps the copy inside ihdr, which is left unset for any other length and
            // is then not read.
            if (type == "IHDR" && length == 13)
                std::memcpy(ihdr + (13 - left), p, got);
            if (type == "pHYs" && length == 9)
                std::memcpy(phys + (9 - left), p, got);
            // Want of memory is asked for first, or it would be reported as damage by the next
            // test.
            if (isData && !rows.feed(p, got) && rows.noMemory())
                return noMemory(error, layout.refusal, false);
            if (isData && !rows.ok())
                return fail(error, "damaged PNG image (its image data do not inflate to its rows)");
            left -= static_cast<std::uint32_t>(got);
        }
        unsigned char stored[4];
        if (!s.get(stored, 4))
            return fail(error, "truncated PNG image (a chunk is cut short)");
        const bool crcOk = be32(stored) == static_cast<std::uint32_t>(crc);
        if (!crcOk && critical)
            return fail(error, "damaged PNG image (bad CRC in its " + type + " chunk)");
        // Any other unit byte gives only an aspect ratio, so the 72 stays. 11811 pixels per metre
        // are 299.9994 dpi, which is taken as 300.
        if (crcOk && type == "pHYs" && length == 9 && phys[8] == 1) {   // pixels per metre
            page.xdpi = dpiFromDotsPerMeter(be32(phys));
            page.ydpi = dpiFromDotsPerMeter(be32(phys + 4));
        }
        if (type == "IHDR") {
            if (length != 13)
                return fail(error, "damaged PNG image (a broken IHDR chunk)");
            // Keeps the file's first 33 bytes (signature, chunk header, IHDR data, CRC) for ioRead
            // to compare when the page is decoded.
            std::memcpy(layout.png.head, signature, 8);
            std::memcpy(layout.png.head + 8, head, 8);
            std::memcpy(layout.png.head + 16, ihdr, 13);
            std::memcpy(layout.png.head + 29, stored, 4);
            const std::uint32_t width = be32(ihdr), height = be32(ihdr + 4);
            const unsigned depth = ihdr[8], colour = ihdr[9];
            // Clamped so that a size beyond int does not turn negative in `page`, which keeps its
            // values on the refusal below.
            page.width = static_cast<int>(std::min<std::uint32_t>(width, INT_MAX));
            page.height = static_cast<int>(std::min<std::uint32_t>(height, INT_MAX));
            // Indexed by colour type: grey, RGB, palette, grey with alpha, RGBA. Types 1 and 5 do
            // not exist; their 0 leads to the refusal.
            static const unsigned channelsOf[7] = {1, 0, 3, 1, 2, 0, 4};
            const unsigned channels = colour <= 6 ? channelsOf[colour] : 0;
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
            // 16-bit samples are cut to 8 in a copy, unless kept.
            const std::uint64_t copy = depth == 16 && !layout.sixteenBits
                ? bitmapBytes(width, height, colour == 0 ? 8 : colour == 2 ? 24 : 32)
                : 0;
            // While a 16-bit page is cut, both bitmaps exist, so both count as memory, but only
            // the copy counts as pixels. For 16-bit RGB that is 48 bits a pixel plus 24. The
            // height term is one pointer per row.
            page.pixels = copy ? copy : bitmapBytes(width, height, bits);
            page.memory = addSat(addSat(bitmapBytes(width, height, bits), mulSat(height, sizeof(void*))), copy);
            if (tooLarge(page))
                return fail(error, tooLargeError(page.memory));
            // The file's own bits, not the widened ones: 2-bit grey is 2 bits a pixel in the
            // stream though its bitmap takes 8.
            rows.plan(width, height, channels * depth, ihdr[12] == 1);
        }
        // The CRC of IEND has been checked by now, and nothing behind it is read.
        if (type == "IEND") {
            if (!rows.complete())
                return fail(error, "truncated PNG image (its image data end early)");
            return true;
        }
    }
}

namespace {

// FreeImage's stream procedures over page bytes. The header the check read
// must be read again: a file changed since fails its read there, before
// libpng takes its size.
struct IoHandle {
    // Borrowed, like `png`: both must outlive the load.
    const PageBytes* bytes;
    std::uint64_t pos;
    const Png* png;
    bool changed = false;
};

// Works like fread: it returns whole items but moves on by every byte read. With 10 bytes left, 3
// items of 4 give 2 and move pos by 10.
unsigned DLL_CALLCONV ioRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    auto* h = static_cast<IoHandle*>(handle);
    // A size of 0 would divide by zero below. Once a change was seen, every later read fails too.
    if (size == 0 || h->changed)
        return 0;
    const long long got = h->bytes->readSome(h->pos, buffer, std::size_t(size) * count);
    if (got <= 0)
        return 0;
    // Only the part of this read that overlaps the kept header is compared, wherever the read
    // starts and however libpng splits it.
    if (h->pos < Png::kHead) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(got), Png::kHead - h->pos));
        if (std::memcmp(buffer, h->png->head + h->pos, n) != 0) {
            h->changed = true;
            return 0;
        }
    }
    h->pos += static_cast<std::uint64_t>(got);
    return static_cast<unsigned>(static_cast<std::uint64_t>(got) / size);
}

unsigned DLL_CALLCONV ioWrite(void*, unsigned, unsigned, fi_handle) { return 0; }

// Any origin but SEEK_SET and SEEK_CUR counts from the end. A target before the start is refused
// and leaves pos as it was.
int DLL_CALLCONV ioSeek(fi_handle handle, long offset, int origin)
{
    auto* h = static_cast<IoHandle*>(handle);
    const long long base = origin == SEEK_SET ? 0
        : origin == SEEK_CUR                  ? static_cast<long long>(h->pos)
                                              : static_cast<long long>(h->bytes->size());
    if (base + offset < 0)
        return -1;
    h->pos = static_cast<std::uint64_t>(base + offset);
    return 0;
}

long DLL_CALLCONV ioTell(fi_handle handle) { return static_cast<long>(static_cast<IoHandle*>(handle)->pos); }

} // namespace

// Needs the layout that checkPng filled for the same bytes, since ioRead compares against its
// header. The caller owns the bitmap returned.
FIBITMAP* decodePng(const PageBytes& bytes, Layout& layout, const PageHeader& page, std::string& error)
{
    FreeImageIO io {ioRead, ioWrite, ioSeek, ioTell};
    IoHandle h {&bytes, 0, &layout.png};
    // Cleared so that an ENOMEM found after the load was set during it.
    errno = 0;
    Bitmap dib(FreeImage_LoadFromHandle(FIF_PNG, &io, &h, 0));
    // Asked before the null test, because a changed header usually shows as a failed load and
    // would otherwise be called damage.
    if (h.changed)
        return changed(error, layout.refusal), nullptr;
    if (!dib) {
        // The check passed: the decoder refused what it met, or memory.
        if (errno == ENOMEM)
            return noMemory(error, layout.refusal, true), nullptr;
        error = "damaged PNG image";
        return nullptr;
    }
    // 16-bit samples cut to 8, unless kept.
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib.get());
    if (type != FIT_BITMAP && !layout.sixteenBits) {
        // The conversion runs before reset() frees the 16-bit bitmap, so both are held for a
        // moment; the check counted them both. If it fails, the old bitmap is freed and dib is
        // null.
        dib.reset(type == FIT_UINT16 ? FreeImage_ConvertTo8Bits(dib.get())
                      : type == FIT_RGB16 ? FreeImage_ConvertTo24Bits(dib.get())
                                          : FreeImage_ConvertTo32Bits(dib.get()));
        if (!dib)
            return noMemory(error, layout.refusal, true), nullptr;
    }
    // Callers rely on the size in `page`, so a bitmap of another size is not handed out.
    if (static_cast<int>(FreeImage_GetWidth(dib.get())) != page.width
        || static_cast<int>(FreeImage_GetHeight(dib.get())) != page.height) {
        error = "damaged PNG image";
        return nullptr;
    }
    return dib.release();
}

} // namespace docwriter::format
