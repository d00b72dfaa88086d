// TIFF pages, checked and decoded through libtiff on one open (FreeImage
// never opens them: it decodes sub-images as thumbnails and fills missing
// strips with whatever its buffer held). The page is the one full-resolution
// directory; reduced-resolution and mask directories are ignored, sub-images
// never read. Every strip or tile the page needs, in every plane, must lie
// whole within the file (uncompressed ones holding all their bytes), and
// each must decode whole. Grey, palette, RGB and CMYK pages of up to 16 bits
// a sample are read a row or tile at a time (a grey or RGB page's alpha kept
// when asked); other colour spaces through libtiff's RGBA reader a strip or
// tile at a time, a layout it can't draw refused from the header. Every path
// gives the rows in the order they are stored, whatever the Orientation tag
// says. The program's edits are written back through libtiff too, as Qt's
// TIFF writer writes them (writeRgbaTiff, at the end).
#include "encode.h"
#include "format.h"

#include <tiffio.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

namespace docwriter::format {

namespace {

// Handles given up after libtiff ran out of memory while it read a
// directory: it may count a custom tag it had no room for, and freeing that
// directory (TIFFClose, or reading another one) walks past its values. They
// stay here, reachable, for the life of the process.
struct GivenUp {
    ::tiff* tif;
    GivenUp* next;
};
std::atomic<GivenUp*> gGivenUp {nullptr};

void giveUp(::tiff* tif)
{
    auto* kept = new (std::nothrow) GivenUp {tif, gGivenUp.load()};
    if (kept)   // else lost: nothing is left to note it with
        while (!gGivenUp.compare_exchange_weak(kept->next, kept)) {
        }
}

} // namespace

Tiff::~Tiff()
{
    if (tif && directoryLost)
        giveUp(tif);
    else if (tif)
        TIFFClose(tif);
}

namespace {

tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* h = static_cast<Tiff*>(handle);
    const long long got = h->bytes->readSome(h->pos, buffer, static_cast<std::size_t>(size));
    if (got > 0)
        h->pos += static_cast<std::uint64_t>(got);
    return static_cast<tmsize_t>(got);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }

toff_t tiffSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* h = static_cast<Tiff*>(handle);
    h->pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? h->pos + offset : h->bytes->size() + offset;
    return h->pos;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<Tiff*>(handle)->bytes->size(); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// Called from within libtiff: nothing may be thrown through it.
void keep(Tiff* h, const char* module, const char* format, va_list args)
{
    if (!h->message.empty())
        return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    try {
        h->message = std::string(module ? module : "") + (module ? ": " : "") + text;
    } catch (const std::bad_alloc&) {
        // The refusal goes without libtiff's words.
    }
}

int tiffError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* h = static_cast<Tiff*>(user);
    // Said right after the allocation libtiff could not make.
    h->noMemory = h->noMemory || errno == ENOMEM;
    keep(h, module, format, args);
    return 1;   // not printed
}

// While pixels are decoded a warning is a fault in the data (a JPEG strip
// cut short decodes with a warning only).
int tiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* h = static_cast<Tiff*>(user);
    if (h->decoding) {
        h->warned = true;
        h->noMemory = h->noMemory || errno == ENOMEM;
        keep(h, module, format, args);
    }
    return 1;
}

// Whether libtiff failed for want of memory: an allocation failed (errno
// ENOMEM at its complaint or after the call), or its words say so (libjpeg's
// "Insufficient memory" among them).
bool outOfMemory(const Tiff& t)
{
    if (t.noMemory || errno == ENOMEM)
        return true;
    for (const char* words : {"No space", "Out of memory", "allocate", "Insufficient memory", "malloc", "realloc"})
        if (t.message.find(words) != std::string::npos)
            return true;
    return false;
}

// The refusal of a page libtiff could not read: for want of memory when it
// ran out, else damaged.
std::string damaged(Tiff& t, const std::string& what)
{
    if (outOfMemory(t)) {
        std::string error;
        noMemory(error, t.refusal, t.decoding);
        return error;
    }
    return "damaged TIFF image (" + what + (t.message.empty() ? "" : ": " + t.message) + ")";
}

// Reduced-resolution images (thumbnails) and transparency masks.
bool aside(TIFF* tif)
{
    std::uint32_t subfile = 0;
    std::uint16_t old = 0;
    return (TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile) && (subfile & (FILETYPE_REDUCEDIMAGE | FILETYPE_MASK)))
        || (TIFFGetField(tif, TIFFTAG_OSUBFILETYPE, &old) && old == OFILETYPE_REDUCEDIMAGE);
}

// Dots per metre as FreeImage stores them: 72 dpi when none are stated, a
// unit of none taken as inches.
std::uint32_t dotsPerMetre(TIFF* tif, ttag_t tag)
{
    float value = 0;
    std::uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tif, tag, &value) || !(value > 0) || value > 1e7f)
        return 2835;
    TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    return static_cast<std::uint32_t>(unit == RESUNIT_CENTIMETER ? value * 100 + 0.5 : value / 0.0254 + 0.5);
}

// Strip or tile `k` of `count` lies whole within the file: present, not
// empty, and when uncompressed holding all of its bytes.
bool pieceThere(TIFF* tif, Tiff& t, std::uint32_t k, std::uint32_t count, std::string& error)
{
    const char* what = t.tiled ? "tile" : "strip";
    int err = 0;
    errno = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, k, &err);
    const std::uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(tif, k, &err);
    // The places are read as they are asked for: a lookup fails for memory too.
    if (err && outOfMemory(t))
        return noMemory(error, t.refusal, false);
    const std::uint64_t size = t.bytes->size();
    const std::string which = std::string(what) + " " + std::to_string(k + 1) + " of " + std::to_string(count);
    if (err || offset == 0 || bytes == 0 || offset >= size || bytes > size - offset)
        return fail(error, "truncated TIFF image (its " + which + " is missing or lies past the end of the file)");
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_NONE)
        return true;
    std::uint64_t need = 0;
    if (t.tiled) {
        need = TIFFTileSize64(tif);
    } else {
        std::uint32_t rows = t.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        rows = std::max<std::uint32_t>(1, std::min(rows, t.height));
        const std::uint32_t perPlane = (t.height + rows - 1) / rows;
        const std::uint64_t first = std::uint64_t(k % perPlane) * rows;
        need = TIFFVStripSize64(tif, static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, t.height - first)));
    }
    if (bytes < need)
        return fail(error, "truncated TIFF image (its " + which + " holds " + std::to_string(bytes) + " of its "
                    + std::to_string(need) + " bytes)");
    return true;
}

// The grey, palette, RGB or CMYK layout read row by row, or none.
Tiff::Path simplePath(unsigned photometric, unsigned samples, unsigned bits, unsigned inks)
{
    const bool packed = bits == 1 || bits == 2 || bits == 4;
    if ((photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)
        && ((samples == 1 && (packed || bits == 8 || bits == 16)) || (samples > 1 && (bits == 8 || bits == 16))))
        return Tiff::Path::Grey;
    if (photometric == PHOTOMETRIC_PALETTE && samples == 1 && (packed || bits == 8))
        return Tiff::Path::Palette;
    if (photometric == PHOTOMETRIC_RGB && samples >= 3 && (packed || bits == 8 || bits == 16))
        return Tiff::Path::Rgb;
    if (photometric == PHOTOMETRIC_SEPARATED && inks == INKSET_CMYK && samples >= 4 && (packed || bits == 8 || bits == 16))
        return Tiff::Path::Cmyk;
    return Tiff::Path::Any;
}

} // namespace

bool checkTiff(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error)
{
    Tiff& t = layout.tiff;
    t.bytes = &bytes;
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> owned(TIFFOpenOptionsAlloc(),
                                                                          TIFFOpenOptionsFree);
    TIFFOpenOptions* options = owned.get();
    if (!options)
        return noMemory(error, t.refusal, false);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(std::min<std::uint64_t>(kPageMemoryLimit, LONG_MAX)));
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &t);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &t);
    // Strip and tile places read as they are asked for ("O"): a directory
    // stating millions of strips allocates nothing for them.
    errno = 0;
    t.tif = TIFFClientOpenExt("page", "rmO", &t, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                              tiffUnmap, options);
    TIFF* tif = t.tif;
    if (!tif)
        return fail(error, damaged(t, "its header can't be read"));
    // libtiff goes on without a tag (or ends the chain of directories) when
    // it has no memory for it, at times without a word: what was read is
    // not the page, and the directory is not touched again (see ~Tiff).
    const auto directoryLost = [&] {
        t.directoryLost = t.noMemory || errno == ENOMEM;
        return t.directoryLost;
    };
    if (directoryLost())
        return noMemory(error, t.refusal, false);
    // Full-resolution directories are pages; a directory that can't be read
    // ends the chain.
    int pages = 0;
    tdir_t first = 0;
    for (;;) {
        if (!aside(tif) && pages++ == 0)
            first = TIFFCurrentDirectory(tif);
        if (TIFFLastDirectory(tif))
            break;
        const bool read = TIFFReadDirectory(tif);
        if (directoryLost())
            return noMemory(error, t.refusal, false);
        if (!read)
            break;
    }
    page.pages = pages;
    if (pages == 0)
        return fail(error, "damaged TIFF image (no full-resolution image, only reduced ones or masks)");
    t.message.clear();
    const bool set = TIFFSetDirectory(tif, first);
    if (directoryLost())
        return noMemory(error, t.refusal, false);
    if (!set)
        return fail(error, damaged(t, "its directory can't be read"));
    std::uint16_t samples = 1, bits = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
    std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, inks = INKSET_CMYK;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
    t.samples = samples;
    t.bits = bits;
    t.planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    t.tiled = TIFFIsTiled(tif);
    t.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    t.xdpm = dotsPerMetre(tif, TIFFTAG_XRESOLUTION);
    t.ydpm = dotsPerMetre(tif, TIFFTAG_YRESOLUTION);
    page.width = static_cast<int>(std::min<std::uint32_t>(t.width, INT_MAX));
    page.height = static_cast<int>(std::min<std::uint32_t>(t.height, INT_MAX));
    page.xdpi = dpiFromDotsPerMeter(t.xdpm);
    page.ydpi = dpiFromDotsPerMeter(t.ydpm);
    if (pages > 1)
        return fail(error, "a TIFF of " + std::to_string(pages) + " pages: only single-page TIFFs are taken");
    if (t.width == 0 || t.height == 0 || t.width > INT_MAX || t.height > INT_MAX)
        return fail(error, "damaged TIFF image (no width or height)");
    if (format == SAMPLEFORMAT_IEEEFP || format == SAMPLEFORMAT_COMPLEXIEEEFP)
        return fail(error, "unsupported TIFF image (floating-point samples)");
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
        return fail(error, "unsupported TIFF image (signed or complex samples)");
    if (!TIFFIsCODECConfigured(compression))
        return fail(error, "unsupported TIFF compression (" + std::to_string(compression) + ")");
    t.path = simplePath(photometric, samples, bits, inks);
    if (t.path == Tiff::Path::Any) {
        // The RGBA reader takes the layout and has a routine to draw it.
        char why[1024] = "";
        t.message.clear();
        TIFFRGBAImage img {};
        if (!TIFFRGBAImageOK(tif, why))
            return fail(error, std::string("unsupported TIFF image (") + why + ")");
        // Beginning allocates its tables: a failure may be for memory.
        errno = 0;
        if (!TIFFRGBAImageBegin(&img, tif, 1, why))
            return outOfMemory(t) ? noMemory(error, t.refusal, false)
                                  : fail(error, std::string("unsupported TIFF image (") + why + ")");
        TIFFRGBAImageEnd(&img);
        t.message.clear();
    }
    if (t.path == Tiff::Path::Palette) {
        std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b))
            return fail(error, "damaged TIFF image (a palette image without its colour map)");
    }
    // A grey or RGB page's first extra sample, when it is alpha, kept on
    // request: the page becomes colour with alpha.
    std::uint16_t extras = 0;
    std::uint16_t* extra = nullptr;
    const unsigned colours = t.path == Tiff::Path::Grey ? 1 : 3;
    if (layout.alpha && (t.path == Tiff::Path::Grey || t.path == Tiff::Path::Rgb) && samples > colours
        && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &extra) && extras > 0 && extra
        && (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA))
        t.alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA ? Tiff::Alpha::Associated : Tiff::Alpha::Unassociated;
    const bool alpha = t.alpha != Tiff::Alpha::None;
    t.outBits = alpha ? 32
        : t.path == Tiff::Path::Rgb || t.path == Tiff::Path::Cmyk || t.path == Tiff::Path::Any ? 24
        : bits == 1 || bits == 4 ? bits
        : 8;
    if (layout.sixteenBits && bits == 16 && (t.path == Tiff::Path::Grey || t.path == Tiff::Path::Rgb))
        t.outBits = alpha ? 64 : t.path == Tiff::Path::Grey ? 16 : 48;

    // The bitmap, the decoder's piece (a row or tile, or a strip or tile of
    // RGBA with its encoded samples) and the largest raw strip or tile.
    const std::uint32_t count = t.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::uint64_t piece = 0;
    if (t.path != Tiff::Path::Any) {
        piece = t.tiled ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif);
    } else {
        std::uint32_t tileWidth = 0, tileHeight = 0, rows = t.height;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        const std::uint64_t area = t.tiled ? mulSat(tileWidth, tileHeight) : mulSat(t.width, std::min(rows, t.height));
        piece = addSat(mulSat(area, 4), mulSat(t.tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif), t.planes));
    }
    page.pixels = bitmapBytes(t.width, t.height, t.outBits);
    page.memory = addSat(page.pixels, piece);
    if (tooLarge(page))
        return fail(error, tooLargeError(page.memory));
    if (count == 0)
        return fail(error, "damaged TIFF image (no strips or tiles)");
    std::uint64_t raw = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!pieceThere(tif, t, k, count, error))
            return false;
        raw = std::max(raw, TIFFGetStrileByteCount(tif, k));
    }
    // Rows are read from strips of more than 10 MB a piece at a time.
    if (t.path != Tiff::Path::Any && !t.tiled)
        raw = std::min<std::uint64_t>(raw, 16 << 20);
    page.memory = addSat(page.memory, raw);
    return !tooLarge(page) || fail(error, tooLargeError(page.memory));
}

namespace {

// Sample `i` of a row of `bits`-bit samples, as 8 bits (16-bit samples cut
// to their high byte, packed ones left as they are).
unsigned sample(const unsigned char* row, std::uint64_t i, unsigned bits)
{
    switch (bits) {
    case 1: return row[i / 8] >> (7 - i % 8) & 1;
    case 2: return row[i / 4] >> (6 - 2 * (i % 4)) & 3;
    case 4: return row[i / 2] >> (i % 2 ? 0 : 4) & 15;
    case 8: return row[i];
    default: return reinterpret_cast<const std::uint16_t*>(row)[i] >> 8;
    }
}

// Sample `i` as a level of 0 to 255: packed levels spread over the range.
unsigned level(const unsigned char* row, std::uint64_t i, unsigned bits)
{
    const unsigned v = sample(row, i, bits);
    return bits == 1 ? v * 255 : bits == 2 ? v * 85 : bits == 4 ? v * 17 : v;
}

// The sample a channel of the bitmap takes: red, green, blue and alpha in
// order, or a grey page's grey three times and then its alpha.
unsigned sourceOf(const Tiff& t, unsigned channel)
{
    return t.path == Tiff::Path::Grey ? (channel < 3 ? 0 : 1) : channel;
}

// `count` pixels of a decoded row (of plane `plane`, or of all samples)
// into the bitmap's row from pixel `x0` on.
void putRow(const Tiff& t, const unsigned char* in, BYTE* out, std::uint32_t x0, std::uint32_t count, unsigned plane)
{
    const unsigned step = t.planes > 1 ? 1 : t.samples;
    if (t.outBits == 16 || t.outBits == 48 || t.outBits == 64) {   // 16-bit samples kept
        const auto* samples = reinterpret_cast<const std::uint16_t*>(in);
        auto* words = reinterpret_cast<WORD*>(out);
        const unsigned channels = t.outBits / 16;
        for (unsigned c = 0; c < channels; ++c) {
            const unsigned source = sourceOf(t, c);
            if (t.planes > 1 && source != plane)
                continue;
            const unsigned from = t.planes > 1 ? 0 : source;
            for (std::uint32_t x = 0; x < count; ++x) {
                const std::uint16_t v = samples[std::uint64_t(x) * step + from];
                // FIRGB16 and FIRGBA16 are red, green, blue (alpha) in that order.
                words[std::uint64_t(x0 + x) * channels + c] = t.minIsWhite && c < 3 ? static_cast<WORD>(0xFFFF - v) : v;
            }
        }
        return;
    }
    static const int order[4] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE, FI_RGBA_ALPHA};
    if (t.path == Tiff::Path::Rgb || t.outBits == 32) {
        const unsigned channels = t.outBits / 8;
        for (unsigned c = 0; c < channels; ++c) {
            const unsigned source = sourceOf(t, c);
            if (t.planes > 1 && source != plane)
                continue;
            const unsigned from = t.planes > 1 ? 0 : source;
            for (std::uint32_t x = 0; x < count; ++x) {
                const unsigned v = level(in, std::uint64_t(x) * step + from, t.bits);
                out[channels * (x0 + x) + order[c]] = static_cast<BYTE>(t.minIsWhite && c < 3 ? 255 - v : v);
            }
        }
        return;
    }
    if (t.path == Tiff::Path::Cmyk) {
        // As libtiff's RGBA reader turns 8-bit CMYK into RGB: red is
        // (255 - K) * (255 - C) / 255. Separate planes come in order: cyan,
        // magenta and yellow leave 255 - C, 255 - M, 255 - Y, and black
        // scales them.
        for (std::uint32_t x = 0; x < count; ++x) {
            BYTE* px = out + 3 * std::size_t(x0 + x);
            if (t.planes == 1) {
                const unsigned k = 255 - level(in, std::uint64_t(x) * step + 3, t.bits);
                for (unsigned c = 0; c < 3; ++c)
                    px[order[c]] = static_cast<BYTE>(k * (255 - level(in, std::uint64_t(x) * step + c, t.bits)) / 255);
            } else if (plane < 3) {
                px[order[plane]] = static_cast<BYTE>(255 - level(in, x, t.bits));
            } else if (plane == 3) {
                const unsigned k = 255 - level(in, x, t.bits);
                for (unsigned c = 0; c < 3; ++c)
                    px[order[c]] = static_cast<BYTE>(k * px[order[c]] / 255);
            }
        }
        return;
    }
    if (plane != 0)
        return;   // grey's extra samples
    const bool widen = t.path == Tiff::Path::Grey && t.bits == 2;   // grey levels 0-3 to 0-255
    for (std::uint32_t x = 0; x < count; ++x) {
        const unsigned v = sample(in, std::uint64_t(x) * step, t.bits);
        const std::uint32_t at = x0 + x;
        if (t.outBits == 1)
            out[at / 8] = static_cast<BYTE>((out[at / 8] & ~(0x80 >> at % 8)) | v << (7 - at % 8));
        else if (t.outBits == 4)
            out[at / 2] = static_cast<BYTE>(at % 2 ? (out[at / 2] & 0xF0) | v : (out[at / 2] & 0x0F) | v << 4);
        else
            out[at] = static_cast<BYTE>(widen ? v * 85 : v);
    }
}

bool readRows(Tiff& t, FIBITMAP* dib, std::string& error)
{
    TIFF* tif = t.tif;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(t.tiled ? TIFFTileSize64(tif) : TIFFScanlineSize64(tif)));
    const unsigned planes = t.planes;
    if (!t.tiled) {
        for (unsigned p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < t.height; ++y) {
                if (TIFFReadScanline(tif, buffer.data(), y, static_cast<std::uint16_t>(p)) < 0 || t.warned)
                    return fail(error, damaged(t, "row " + std::to_string(y + 1) + " does not decode whole"));
                putRow(t, buffer.data(), FreeImage_GetScanLine(dib, static_cast<int>(t.height - 1 - y)), 0, t.width, p);
            }
        return true;
    }
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t rowBytes = TIFFTileRowSize(tif);
    for (std::uint32_t ty = 0; ty < t.height; ty += tileHeight)
        for (std::uint32_t tx = 0; tx < t.width; tx += tileWidth)
            for (unsigned p = 0; p < planes; ++p) {
                if (TIFFReadTile(tif, buffer.data(), tx, ty, 0, static_cast<std::uint16_t>(p)) < 0 || t.warned)
                    return fail(error, damaged(t, "a tile does not decode whole"));
                const std::uint32_t rows = std::min(tileHeight, t.height - ty), cols = std::min(tileWidth, t.width - tx);
                for (std::uint32_t r = 0; r < rows; ++r)
                    putRow(t, buffer.data() + r * rowBytes, FreeImage_GetScanLine(dib, static_cast<int>(t.height - 1 - ty - r)),
                           tx, cols, p);
            }
    return true;
}

// `rows` rows of `cols` RGBA pixels, top first, into the bitmap at (x, y).
void putRgba(const Tiff& t, const std::uint32_t* raster, std::uint32_t x, std::uint32_t y, std::uint32_t cols,
             std::uint32_t rows, FIBITMAP* dib)
{
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t* in = raster + std::size_t(r) * cols;
        BYTE* out = FreeImage_GetScanLine(dib, static_cast<int>(t.height - 1 - y - r)) + 3 * std::size_t(x);
        for (std::uint32_t c = 0; c < cols; ++c, out += 3) {
            out[FI_RGBA_RED] = static_cast<BYTE>(TIFFGetR(in[c]));
            out[FI_RGBA_GREEN] = static_cast<BYTE>(TIFFGetG(in[c]));
            out[FI_RGBA_BLUE] = static_cast<BYTE>(TIFFGetB(in[c]));
        }
    }
}

// Tiles read whole by TIFFReadEncodedTile, each plane the conversion takes,
// and drawn by the RGBA reader's own routine: libtiff's RGBA tile reader
// refuses uncompressed tiles whose size is not a multiple of 1 KB on a file
// it has not mapped, and page files are never mapped (a file cut short
// under a mapping is a SIGBUS).
bool readRgbaTiles(Tiff& t, TIFFRGBAImage& img, FIBITMAP* dib, std::string& error)
{
    TIFF* tif = t.tif;
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const bool grey = img.photometric == PHOTOMETRIC_MINISWHITE || img.photometric == PHOTOMETRIC_MINISBLACK
        || img.photometric == PHOTOMETRIC_PALETTE;
    const unsigned colours = grey ? 1 : 3;
    const unsigned planes = img.isContig ? 1 : colours + (img.alpha ? 1 : 0);
    const auto tileBytes = static_cast<std::size_t>(TIFFTileSize64(tif));
    std::vector<unsigned char> tile(tileBytes * planes);
    std::vector<std::uint32_t> raster(std::size_t(tileWidth) * tileHeight);
    for (std::uint32_t y = 0; y < t.height; y += tileHeight)
        for (std::uint32_t x = 0; x < t.width; x += tileWidth) {
            for (unsigned p = 0; p < planes; ++p)
                if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p)),
                                        tile.data() + p * tileBytes, static_cast<tmsize_t>(tileBytes)) < 0
                    || t.warned)
                    return fail(error, damaged(t, "a tile does not decode whole"));
            const std::uint32_t rows = std::min(tileHeight, t.height - y), cols = std::min(tileWidth, t.width - x);
            // The tile's columns past the page are skipped; the raster is `cols` wide.
            const auto skip = static_cast<std::int32_t>(tileWidth - cols);
            unsigned char* plane[4] = {tile.data(), tile.data(), tile.data(), nullptr};
            for (unsigned p = 1; p < planes; ++p)
                plane[p < colours ? p : 3] = tile.data() + p * tileBytes;
            if (img.isContig)
                img.put.contig(&img, raster.data(), 0, 0, cols, rows, skip, 0, tile.data());
            else
                img.put.separate(&img, raster.data(), 0, 0, cols, rows, skip, 0, plane[0], plane[1], plane[2], plane[3]);
            putRgba(t, raster.data(), x, y, cols, rows, dib);
        }
    return true;
}

// Any other colour space through libtiff's RGBA reader, alpha dropped, a
// strip or tile at a time. It is asked for the file's own orientation, so
// it neither flips nor mirrors a piece: rows come top first, as stored.
bool readRgba(Tiff& t, FIBITMAP* dib, std::string& error)
{
    TIFF* tif = t.tif;
    char why[1024] = "";
    TIFFRGBAImage img {};
    if (!TIFFRGBAImageBegin(&img, tif, 1, why))
        return fail(error, damaged(t, why));
    const std::unique_ptr<TIFFRGBAImage, void (*)(TIFFRGBAImage*)> end(&img, TIFFRGBAImageEnd);
    img.req_orientation = img.orientation;
    if (t.tiled)
        return readRgbaTiles(t, img, dib, error);
    std::uint32_t pieceHeight = t.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &pieceHeight);
    pieceHeight = std::max<std::uint32_t>(1, std::min(pieceHeight, t.height));
    std::vector<std::uint32_t> raster(std::size_t(t.width) * pieceHeight);
    for (std::uint32_t y = 0; y < t.height; y += pieceHeight) {
        const std::uint32_t rows = std::min(pieceHeight, t.height - y);
        img.row_offset = static_cast<int>(y);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), t.width, rows) || t.warned)
            return fail(error, damaged(t, "a strip does not decode whole"));
        putRgba(t, raster.data(), 0, y, t.width, rows, dib);
    }
    return true;
}

// Colour premultiplied by alpha (associated alpha) divided back out, as the
// bitmap holds colour and alpha apart.
void unassociate(const Tiff& t, FIBITMAP* dib)
{
    const bool words = t.outBits == 64;
    const std::uint32_t max = words ? 0xFFFF : 0xFF;
    static const int order[3] = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};
    for (std::uint32_t y = 0; y < t.height; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, static_cast<int>(y));
        for (std::uint32_t x = 0; x < t.width; ++x) {
            if (words) {
                WORD* p = reinterpret_cast<WORD*>(line) + 4 * std::size_t(x);
                for (int c = 0; c < 3 && p[3] != 0; ++c)
                    p[c] = static_cast<WORD>(std::min<std::uint32_t>(max, (p[c] * max + p[3] / 2) / p[3]));
            } else {
                BYTE* p = line + 4 * std::size_t(x);
                const std::uint32_t a = p[FI_RGBA_ALPHA];
                for (int c = 0; c < 3 && a != 0; ++c)
                    p[order[c]] = static_cast<BYTE>(std::min<std::uint32_t>(max, (p[order[c]] * max + a / 2) / a));
            }
        }
    }
}

} // namespace

FIBITMAP* decodeTiff(Layout& layout, std::string& error)
{
    Tiff& t = layout.tiff;
    Bitmap dib(t.outBits == 16   ? FreeImage_AllocateT(FIT_UINT16, static_cast<int>(t.width), static_cast<int>(t.height))
               : t.outBits == 48 ? FreeImage_AllocateT(FIT_RGB16, static_cast<int>(t.width), static_cast<int>(t.height))
               : t.outBits == 64 ? FreeImage_AllocateT(FIT_RGBA16, static_cast<int>(t.width), static_cast<int>(t.height))
                                 : allocate(t.width, t.height, t.outBits));
    if (!dib)
        return noMemory(error, t.refusal, true), nullptr;
    FreeImage_SetDotsPerMeterX(dib.get(), t.xdpm);
    FreeImage_SetDotsPerMeterY(dib.get(), t.ydpm);
    if (t.outBits <= 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib.get());
        const unsigned entries = 1u << t.outBits;
        if (t.path == Tiff::Path::Palette) {
            std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            TIFFGetField(t.tif, TIFFTAG_COLORMAP, &r, &g, &b);
            // 16-bit entries; some writers store 8-bit ones.
            const unsigned stated = 1u << t.bits;
            bool eight = true;
            for (unsigned i = 0; i < stated; ++i)
                eight = eight && r[i] < 256 && g[i] < 256 && b[i] < 256;
            const int shift = eight ? 0 : 8;
            for (unsigned i = 0; i < entries; ++i) {
                const bool in = i < stated;
                palette[i].rgbRed = static_cast<BYTE>(in ? r[i] >> shift : 0);
                palette[i].rgbGreen = static_cast<BYTE>(in ? g[i] >> shift : 0);
                palette[i].rgbBlue = static_cast<BYTE>(in ? b[i] >> shift : 0);
            }
        } else if (t.minIsWhite) {
            for (unsigned i = 0; i < entries; ++i)
                palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue
                    = static_cast<BYTE>(255 - i * 255 / (entries - 1));
        }
    }
    t.message.clear();
    t.decoding = true;
    errno = 0;
    bool ok = t.path == Tiff::Path::Any ? readRgba(t, dib.get(), error) : readRows(t, dib.get(), error);
    t.decoding = false;
    if (ok && (t.noMemory || errno == ENOMEM))
        ok = noMemory(error, t.refusal, true);
    if (ok && t.alpha == Tiff::Alpha::Associated)
        unassociate(t, dib.get());
    return ok ? dib.release() : nullptr;
}

} // namespace docwriter::format

namespace docwriter {

namespace {

using format::Tiff;

// A TIFF written into a sink; libtiff's complaints kept in `t`. The handle
// goes first, while the sink is still there to take its last bytes.
struct TiffOut {
    explicit TiffOut(ByteSink& out) : sink(&out) {}
    ByteSink* sink;
    std::uint64_t end = 0;   // the furthest byte written
    bool failed = false;     // the sink refused a write or a seek
    Tiff t;
};

tmsize_t outWrite(thandle_t handle, void* data, tmsize_t size)
{
    auto* o = static_cast<TiffOut*>(handle);
    if (o->failed || size < 0 || !o->sink->write(data, static_cast<std::size_t>(size))) {
        o->failed = true;
        return -1;
    }
    o->t.pos += static_cast<std::uint64_t>(size);
    o->end = std::max(o->end, o->t.pos);
    return size;
}

toff_t outSeek(thandle_t handle, toff_t offset, int whence)
{
    auto* o = static_cast<TiffOut*>(handle);
    const std::uint64_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? o->t.pos + offset : o->end + offset;
    // libtiff seeks before every piece it appends: a seek that moves nothing
    // leaves the sink's buffer alone.
    if (to != o->t.pos && (o->failed || !o->sink->seek(to))) {
        o->failed = true;
        return static_cast<toff_t>(-1);
    }
    o->t.pos = to;
    return to;
}

tmsize_t outRead(thandle_t, void*, tmsize_t) { return -1; }
toff_t outSize(thandle_t handle) { return static_cast<TiffOut*>(handle)->end; }

// Strips of 4 MiB, as Qt's writer asks of libtiff: at least one row.
std::uint32_t rowsPerStrip(std::uint32_t width)
{
    const std::uint64_t row = std::max<std::uint64_t>(1, std::uint64_t(width) * 4);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t(4) << 20) / row));
}

// Dots per centimetre when both are whole, else whole dots per inch (Qt's
// logical dpi: the dots per metre rounded).
void setResolution(TIFF* tif, int xdpm, int ydpm, bool& set)
{
    if (xdpm % 100 == 0 && ydpm % 100 == 0) {
        set = TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER)
            && TIFFSetField(tif, TIFFTAG_XRESOLUTION, xdpm / 100.0)
            && TIFFSetField(tif, TIFFTAG_YRESOLUTION, ydpm / 100.0);
        return;
    }
    const auto dpi = [](int dpm) { return static_cast<float>(static_cast<int>(dpm * 0.0254 + 0.5)); };
    set = TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) && TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi(xdpm))
        && TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi(ydpm));
}

bool writeStrips(const RgbaPicture& p, TIFF* tif, std::uint32_t perStrip, bool& noMemory)
{
    const std::size_t rowBytes = std::size_t(p.width) * 4;
    const std::uint32_t pieceRows = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>((std::uint64_t(256) << 10) / rowBytes, 1, perStrip));
    const std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[pieceRows * rowBytes]);
    if (!piece) {
        noMemory = true;
        return false;
    }
    for (std::uint32_t y = 0; y < p.height;) {
        const std::uint32_t strip = y / perStrip;
        const std::uint32_t stripEnd
            = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.height, std::uint64_t(strip + 1) * perStrip));
        const std::uint32_t rows = std::min(pieceRows, stripEnd - y);
        unsigned char* to = piece.get();
        for (std::uint32_t r = 0; r < rows; ++r) {
            const auto* from = p.pixels + std::size_t(y + r) * p.stride;
            for (std::uint32_t x = 0; x < p.width; ++x, to += 4) {
                std::uint32_t v;
                std::memcpy(&v, from + std::size_t(x) * 4, 4);
                to[0] = static_cast<unsigned char>(v >> 16);
                to[1] = static_cast<unsigned char>(v >> 8);
                to[2] = static_cast<unsigned char>(v);
                to[3] = static_cast<unsigned char>(v >> 24);
            }
        }
        // Each piece is appended to its strip.
        const tmsize_t size = static_cast<tmsize_t>(rows * rowBytes);
        if (TIFFWriteRawStrip(tif, strip, piece.get(), size) != size)
            return false;
        y += rows;
    }
    return true;
}

} // namespace

bool writeRgbaTiff(const RgbaPicture& picture, ByteSink& sink, bool& noMemory, std::string& error)
{
    noMemory = false;
    error.clear();
    TiffOut out(sink);
    Tiff& t = out.t;
    bool bufferLacked = false;
    // libtiff's state after an allocation it could not make is not walked
    // again: the handle is given up, not closed (see ~Tiff).
    const auto failed = [&](const char* what) {
        t.directoryLost = format::outOfMemory(t);
        noMemory = bufferLacked || t.directoryLost;
        try {
            error = std::string(what) + (t.message.empty() ? "" : ": " + t.message);
        } catch (const std::bad_alloc&) {
            error.clear();
        }
        return false;
    };
    if (!picture.pixels || picture.width == 0 || picture.height == 0 || picture.width > 0x3fffffffu) {
        error = "no picture to write";
        return false;
    }
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> owned(TIFFOpenOptionsAlloc(),
                                                                          TIFFOpenOptionsFree);
    TIFFOpenOptions* options = owned.get();
    if (!options) {
        noMemory = true;
        return false;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, format::tiffError, &t);
    TIFFOpenOptionsSetWarningHandlerExtR(options, format::tiffWarning, &t);
    errno = 0;
    t.tif = TIFFClientOpenExt("page", "w", &out, outRead, outWrite, outSeek, format::tiffClose, outSize,
                              format::tiffMap, format::tiffUnmap, options);
    TIFF* tif = t.tif;
    if (!tif)
        return failed("cannot start the TIFF");
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    const std::uint32_t perStrip = rowsPerStrip(picture.width);
    bool resolution = false;
    if (!TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width) || !TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height)
        || !TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB)
        || !TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE)
        || !TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) || !TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4)
        || !TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra)
        || !TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT)
        || !TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG)
        || !TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, perStrip)
        || (setResolution(tif, picture.xdpm, picture.ydpm, resolution), !resolution)
        || (picture.icc && picture.iccSize && !TIFFSetField(tif, TIFFTAG_ICCPROFILE, picture.iccSize, picture.icc)))
        return failed("cannot set the TIFF's tags");
    if (!writeStrips(picture, tif, perStrip, bufferLacked) || out.failed)
        return failed("cannot write the TIFF's strips");
    if (!TIFFFlush(tif) || out.failed)
        return failed("cannot write the TIFF's directory");
    t.tif = nullptr;
    TIFFClose(tif);
    return true;
}

} // namespace docwriter
