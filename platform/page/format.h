// What the format files of the page library share: byte order, saturating
// sums, the bytes read as a stream, and each format's check and decode.
#pragma once

#include "page.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

struct tiff;

namespace docwriter::format {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t mulSat(std::uint64_t a, std::uint64_t b) { return b && a > kMax / b ? kMax : a * b; }
inline std::uint64_t addSat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A FreeImage bitmap's pixel bytes: rows padded to 4 bytes.
inline std::uint64_t bitmapBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits)
{
    return mulSat((addSat(mulSat(width, bits), 7) / 8 + 3) / 4 * 4, height);
}

inline std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
inline std::uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
inline std::uint32_t be32(const unsigned char* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

inline bool fail(std::string& error, const std::string& why)
{
    error = why;
    return false;
}

constexpr const char* kNoMemory = "not enough memory to decode it";
constexpr const char* kNoMemoryToCheck = "not enough memory to check it";
constexpr const char* kChanged = "changed while it was read";

// The refusals whose kind is set with their text, never read back from it.
inline bool noMemory(std::string& error, Refusal& kind, bool decoding)
{
    kind = Refusal::NoMemory;
    return fail(error, decoding ? kNoMemory : kNoMemoryToCheck);
}
inline bool changed(std::string& error, Refusal& kind)
{
    kind = Refusal::Changed;
    return fail(error, kChanged);
}

// A bitmap of FreeImage's layout, null when there is no memory for it; grey
// 1-, 4- and 8-bit bitmaps get a grey palette, black first.
FIBITMAP* allocate(std::uint64_t width, std::uint64_t height, unsigned bits);

// The bytes from an offset on, read in windows.
class Stream {
public:
    Stream(const PageBytes& bytes, std::uint64_t offset) : bytes_(bytes), next_(offset), buffer_(1 << 16) {}

    bool readError = false;

    // Up to `n` bytes in place at `p`; 0 at the end of the data.
    std::size_t take(const unsigned char*& p, std::size_t n)
    {
        if (at_ == end_ && !fill())
            return 0;
        p = buffer_.data() + at_;
        n = std::min(n, end_ - at_);
        at_ += n;
        return n;
    }
    bool get(unsigned char* out, std::size_t n)
    {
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
        readError = got < 0;
        if (got <= 0)
            return false;
        at_ = 0;
        end_ = static_cast<std::size_t>(got);
        next_ += static_cast<std::uint64_t>(got);
        return true;
    }

    const PageBytes& bytes_;
    std::uint64_t next_;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

// What each format's check read that its decode needs again.
struct Bmp {
    std::uint64_t pixelOffset = 0;
    std::uint64_t width = 0, height = 0;
    bool topDown = false;
    unsigned bits = 0;
    std::uint32_t compression = 0;
    std::uint32_t masks[3] {};   // red, green, blue of 16- and 32-bit pixels
    std::uint32_t alphaMask = 0;  // bit fields' alpha, read only when kept
    std::uint32_t xdpm = 0, ydpm = 0;
    std::uint64_t paletteOffset = 0, paletteEntries = 0;
    unsigned entrySize = 4;

    std::uint64_t stride() const { return (width * bits + 31) / 32 * 4; }
    // 16- and 32-bit pixels become 24-bit colour through their masks, or
    // 32-bit with their alpha.
    bool masked() const { return bits == 16 || bits == 32; }
    bool runs() const { return compression == 1 || compression == 2; }
    unsigned outBits() const { return masked() ? (alphaMask ? 32 : 24) : bits; }
};

struct Tga {
    unsigned type = 0, depth = 0, descriptor = 0;
    std::uint64_t width = 0, height = 0;
    unsigned mapFirst = 0, mapLength = 0, mapBits = 0;
    std::uint64_t mapOffset = 0, pixelOffset = 0;

    unsigned pixelBytes() const { return (depth + 7) / 8; }
    bool mapped() const { return type == 1 || type == 9; }
    bool runs() const { return type >= 9; }
    // An index or grey level a byte, else colour of 24 bits (15- and 16-bit
    // pixels widened) or 32 with alpha.
    unsigned bits() const { return depth == 8 ? 8 : depth == 32 ? 32 : 24; }
};

// A TIFF page: the file stays open with libtiff from the check to the
// decode, its messages kept per handle.
struct Tiff {
    enum class Path { Grey, Palette, Rgb, Cmyk, Any };
    enum class Alpha { None, Unassociated, Associated };   // a grey or RGB page's alpha, when kept

    const PageBytes* bytes = nullptr;
    std::uint64_t pos = 0;
    std::string message;    // libtiff's first complaint
    bool decoding = false;  // a warning now means damaged data
    bool warned = false;
    bool noMemory = false;  // libtiff complained of an allocation that failed
    bool directoryLost = false;   // it did so reading a directory: the handle is never closed
    Refusal refusal = Refusal::None;   // memory, set with its text
    ::tiff* tif = nullptr;

    Path path = Path::Any;
    std::uint32_t width = 0, height = 0;
    unsigned samples = 1, bits = 1, planes = 1, outBits = 24;   // outBits 16, 48, 64: FIT_UINT16, FIT_RGB16, FIT_RGBA16
    Alpha alpha = Alpha::None;
    bool tiled = false, minIsWhite = false;
    std::uint32_t xdpm = 0, ydpm = 0;

    Tiff() = default;
    ~Tiff();
    Tiff(const Tiff&) = delete;
    Tiff& operator=(const Tiff&) = delete;
};

// A PNG's signature and IHDR chunk as its check read them: its decode
// reads those bytes again and takes nothing else.
struct Png {
    static constexpr std::size_t kHead = 8 + 8 + 13 + 4;
    unsigned char head[kHead] {};
};

struct Layout {
    bool sixteenBits = false;   // 16-bit samples of PNG and TIFF kept
    bool alpha = false;         // alpha of TIFF and BMP kept
    Refusal refusal = Refusal::None;   // BMP, PNG, TGA: memory or a change, set with its text
    Bmp bmp;
    Png png;
    Tga tga;
    Tiff tiff;
};

bool checkBmp(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error);
FIBITMAP* decodeBmp(const PageBytes& bytes, Layout& layout, std::string& error);

bool checkTga(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error);
FIBITMAP* decodeTga(const PageBytes& bytes, Layout& layout, std::string& error);
// True when the first 18 bytes are a TGA header its reader takes.
bool looksLikeTga(const PageBytes& bytes);

bool checkPng(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error);
FIBITMAP* decodePng(const PageBytes& bytes, Layout& layout, const PageHeader& page, std::string& error);

bool checkTiff(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error);
FIBITMAP* decodeTiff(Layout& layout, std::string& error);

// A checked JPEG (page.jpeg filled) decoded through libjpeg; refused when
// its decoding with `extra` bytes the caller holds beside it would take more
// than the page bound (page.memory says how much).
FIBITMAP* decodeJpeg(const PageBytes& bytes, PageHeader& page, std::uint64_t extra, std::string& error);

// probeJpeg's check of bytes that are to be decoded with `copies` more
// copies of their pixels: refused from the frame header, before any scan is
// walked, when decodeJpeg would refuse the page as too large.
bool probeJpegForDecode(const PageBytes& bytes, int copies, JpegInfo& info, std::string& error);

// probeJpeg but the walk of the scans' coded data (passed over to the next
// marker): for bytes this process coded itself.
bool probeOwnJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error);

} // namespace docwriter::format
