// One table of page kinds through every entry of the page library: `docwriter
// pdf`, `docwriter ofd` and the program's page load. A page gives the pixels
// ImageMagick decodes from it everywhere, or the same refusal everywhere
// (the PDF writer takes only JPEG and BMP pages). Refusals from the headers
// cost at most 64 MB.
#include "testutil.h"

#include "page.h"
#include "pageimage.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace testutil;
using docwriter::Bitmap;

namespace {

// A TIFF written by libtiff: one directory per call of `dir`, each given its
// fields and its pixel rows (all rows of `rowsPerStrip`, `bytes` a row).
struct Directory {
    std::uint32_t width, height;
    int samples, bits, photometric;
    std::uint32_t subfileType = 0;
    int sampleFormat = SAMPLEFORMAT_UINT;
    int compression = COMPRESSION_NONE;
    std::uint32_t rowsPerStrip = 0;   // 0: all
    int subIfds = 0;                  // sub-images that follow this directory
};

void writeTiff(const std::string& path, const std::vector<Directory>& dirs,
               const std::function<unsigned char(std::uint32_t x, std::uint32_t y, int sample)>& value)
{
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const Directory& d : dirs) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, d.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, d.height);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, d.samples);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, d.bits);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, d.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, d.compression);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, d.sampleFormat);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, d.rowsPerStrip ? d.rowsPerStrip : d.height);
        if (d.subfileType)
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, d.subfileType);
        std::vector<toff_t> subs(d.subIfds, 0);
        if (d.subIfds)
            TIFFSetField(tif, TIFFTAG_SUBIFD, d.subIfds, subs.data());
        std::vector<unsigned char> row(TIFFScanlineSize(tif));
        for (std::uint32_t y = 0; y < d.height; ++y) {
            if (d.sampleFormat == SAMPLEFORMAT_IEEEFP) {
                auto* f = reinterpret_cast<float*>(row.data());
                for (std::uint32_t x = 0; x < d.width; ++x)
                    f[x] = value(x, y, 0) / 255.0f;
            } else if (d.bits == 8) {
                for (std::uint32_t x = 0; x < d.width; ++x)
                    for (int s = 0; s < d.samples; ++s)
                        row[x * d.samples + s] = value(x, y, s);
            } else {
                std::fill(row.begin(), row.end(), 0);
            }
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

unsigned char pattern(std::uint32_t x, std::uint32_t y, int s) { return static_cast<unsigned char>(x * 7 + y * 13 + s * 50); }

// A page decoded by another program: ImageMagick's decode of `file` (its
// first image) or of the image a writer stored.
Bitmap peerDecode(const std::string& file, const std::string& ppm)
{
    if (run("convert " + quote(file + "[0]") + " -auto-orient -alpha off -depth 8 " + quote("ppm:" + ppm) + " 2>/dev/null") != 0)
        return nullptr;
    Bitmap dib(FreeImage_Load(FIF_PPMRAW, ppm.c_str(), 0));
    std::remove(ppm.c_str());
    return dib;
}

// The one image of a PDF as poppler extracts it, or of an OFD package.
Bitmap storedImage(const std::string& doc, bool pdf, const TempDir& dir)
{
    std::string out;
    if (pdf) {
        if (run("pdfimages -png " + quote(doc) + " " + quote(dir / "img")) != 0)
            return nullptr;
        return peerDecode(dir / "img-000.png", dir / "stored.ppm");
    }
    if (run("unzip -Z1 " + quote(doc) + " | grep Res/Image_", &out) != 0)
        return nullptr;
    out.erase(out.find('\n'));
    const std::string stored = dir / ("stored" + out.substr(out.rfind('.')));
    if (run("unzip -p " + quote(doc) + " " + quote(out) + " > " + quote(stored)) != 0)
        return nullptr;
    return peerDecode(stored, dir / "stored.ppm");
}

// Where directoryFirst puts the strip offsets, the byte counts following.
constexpr std::size_t kCounts = 8 + 2 + 9 * 12 + 4;

// The TIFF at `path` (one grey directory of 8 bits) rewritten with its
// directory first and its strips after it, as they are: cutting the file
// then cuts strips, not the directory.
std::vector<unsigned char> directoryFirst(const std::string& path)
{
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::uint32_t width = 0, height = 0, rows = 0;
    std::uint16_t compression = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    const std::uint32_t n = TIFFNumberOfStrips(tif);
    std::vector<std::vector<unsigned char>> strips(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        strips[k].resize(TIFFGetStrileByteCount(tif, k));
        TIFFReadRawStrip(tif, k, strips[k].data(), static_cast<tmsize_t>(strips[k].size()));
    }
    TIFFClose(tif);
    const std::uint32_t arrays = kCounts, data = arrays + 8 * n;
    std::vector<unsigned char> b {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(static_cast<unsigned char>(v >> 8 * i));
    };
    const std::uint32_t entries[9][3] = {{256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, compression},
                                         {262, 3, 1}, {273, 4, arrays}, {277, 3, 1}, {278, 4, rows},
                                         {279, 4, arrays + 4 * n}};
    for (const auto& e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[0] == 273 || e[0] == 279 ? n : 1, 4);
        put(e[2], 4);
    }
    put(0, 4);
    std::uint32_t at = data;
    for (const auto& s : strips) {
        put(at, 4);
        at += static_cast<std::uint32_t>(s.size());
    }
    for (const auto& s : strips)
        put(static_cast<std::uint32_t>(s.size()), 4);
    for (const auto& s : strips)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

// The peak a `/usr/bin/time -f %M` log states, in KiB.
long peakOf(const std::string& log)
{
    const auto bytes = readFile(log);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const std::size_t line = text.rfind('\n');
    return std::atol(text.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// Both there, of one size, no channel further apart than `tolerance`.
bool near(FIBITMAP* a, FIBITMAP* b, int tolerance)
{
    const int difference = maxDifference(a, b);
    return difference >= 0 && difference <= tolerance;
}

std::vector<unsigned char> pngWith(std::vector<unsigned char> png, const std::function<void(std::vector<unsigned char>&)>& change)
{
    change(png);
    return png;
}

} // namespace

TEST(PageKinds, EveryEntryGivesTheSamePixelsOrTheSameRefusal)
{
    TempDir dir;
    const std::string ppm = dir / "source.ppm";
    ASSERT_EQ(run("convert -size 37x23 gradient:red-blue -fx 'i%5==0?0.2:u' -depth 8 " + quote(ppm)), 0);

    // TIFFs with strips missing, cut or short, and other directories.
    writeTiff(dir / "grey.tif", {{300, 200, 1, 8, PHOTOMETRIC_MINISBLACK}}, pattern);
    auto half = directoryFirst(dir / "grey.tif");
    half.resize(half.size() - 300 * 100);   // the strip cut at its middle row
    writeFile(dir / "cut-single-strip.tif", half);
    writeTiff(dir / "lzw.tif", {{301, 203, 1, 8, PHOTOMETRIC_MINISBLACK, 0, SAMPLEFORMAT_UINT, COMPRESSION_LZW, 16}},
              pattern);
    auto lzw = directoryFirst(dir / "lzw.tif");
    lzw.resize(lzw.size() / 2);
    writeFile(dir / "cut-lzw-strips.tif", lzw);
    writeTiff(dir / "rows.tif", {{100, 200, 1, 8, PHOTOMETRIC_MINISBLACK, 0, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 1}},
              pattern);
    auto rows = directoryFirst(dir / "rows.tif");
    for (std::size_t k = 100; k < 200; ++k)   // the byte counts of strips 101 to 200
        std::memset(&rows[kCounts + 4 * 200 + 4 * k], 0, 4);
    writeFile(dir / "half-the-strips.tif", rows);
    // A strip that decodes short: its LZW data cut, its byte count with it.
    writeTiff(dir / "one-lzw.tif", {{64, 64, 1, 8, PHOTOMETRIC_MINISBLACK, 0, SAMPLEFORMAT_UINT, COMPRESSION_LZW}},
              [](std::uint32_t x, std::uint32_t y, int) { return static_cast<unsigned char>((x * x + y * 31) % 251); });
    auto shortStrip = directoryFirst(dir / "one-lzw.tif");
    std::uint32_t halfCount = 0;
    std::memcpy(&halfCount, &shortStrip[kCounts + 4], 4);
    halfCount /= 2;
    std::memcpy(&shortStrip[kCounts + 4], &halfCount, 4);
    writeFile(dir / "short-lzw-strip.tif", shortStrip);
    writeFile(dir / "no-data-20000.tif", tiffBytes(20000, 20000, 1, 8, 1, 0));
    writeFile(dir / "no-data-60000-1bit.tif", tiffBytes(60000, 60000, 1, 1, 1, 0));
    writeFile(dir / "32800x65527.tif", tiffBytes(32800, 65527, 3, 8, 2, 64));
    // 60 million strips of a row each, none there: their places take no memory.
    auto strips = tiffBytes(8, 60000000, 1, 1, 1, 0);
    strips[8 + 2 + 12 * 7 + 8] = 1;   // rows a strip (the eighth tag)
    std::fill(strips.begin() + 8 + 2 + 12 * 7 + 9, strips.begin() + 8 + 2 + 12 * 7 + 12, 0);
    writeFile(dir / "60-million-strips.tif", strips);
    writeTiff(dir / "sub-image.tif",
              {{8, 8, 3, 8, PHOTOMETRIC_RGB, 0, SAMPLEFORMAT_UINT, COMPRESSION_NONE, 0, 1},
               {6000, 6000, 3, 8, PHOTOMETRIC_RGB, 0, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, 64}},
              [](std::uint32_t x, std::uint32_t y, int s) { return x < 8 && y < 8 ? pattern(x, y, s) : 0; });
    writeTiff(dir / "thumbnail.tif",
              {{40, 30, 3, 8, PHOTOMETRIC_RGB}, {10, 8, 3, 8, PHOTOMETRIC_RGB, FILETYPE_REDUCEDIMAGE}}, pattern);
    writeTiff(dir / "mask.tif", {{40, 30, 1, 8, PHOTOMETRIC_MINISBLACK}, {40, 30, 1, 1, PHOTOMETRIC_MASK, FILETYPE_MASK}},
              pattern);
    writeTiff(dir / "float.tif", {{20, 10, 1, 32, PHOTOMETRIC_MINISBLACK, 0, SAMPLEFORMAT_IEEEFP}}, pattern);
    ASSERT_EQ(run("convert " + quote(ppm) + " -compress lzw " + quote(dir / "rgb.tif")), 0);
    ASSERT_EQ(run("tiffcp -c lzw -t -w 16 -l 16 -p separate " + quote(dir / "rgb.tif") + " "
                  + quote(dir / "planar-tiled-lzw.tif")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -colorspace CMYK -depth 16 -compress zip " + quote(dir / "cmyk-16-deflate.tif")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -depth 4 " + quote(dir / "rgb-4.tif")), 0);

    // PNGs libpng reads.
    ASSERT_EQ(run("convert " + quote(ppm) + " " + quote(dir / "good.png")), 0);
    auto chunks = pngChunks(readFile(dir / "good.png"));
    chunks.insert(chunks.begin() + 1, {"tEXt", {'a', 0, 'b'}});
    const auto text = pngBytes(chunks);
    writeFile(dir / "bad-text-crc.png", pngWith(text, [](auto& b) { b[8 + 25 + 8 + 3] ^= 1; }));
    writeFile(dir / "newline-after-end.png", pngWith(text, [](auto& b) { b.push_back('\n'); }));
    writeFile(dir / "zeros-after-end.png", pngWith(text, [](auto& b) { b.insert(b.end(), 16, 0); }));

    // BMPs as ImageMagick writes them: the V5 and V4 headers.
    const std::string alpha = dir / "alpha.png";
    ASSERT_EQ(run("convert " + quote(ppm) + " -alpha set -channel A -fx 0.5 " + quote(alpha)), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " " + quote("BMP:" + dir / "v5-24.bmp")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -define bmp:subtype=RGB565 " + quote("BMP:" + dir / "v5-16.bmp")), 0);
    ASSERT_EQ(run("convert " + quote(alpha) + " " + quote("BMP:" + dir / "v5-32.bmp")), 0);
    // V4 headers (108 bytes) of bit fields: 5-6-5 colour and 8-bit channels
    // in another order, the masks inside the header.
    for (const auto& [name, bits, masks] :
         {std::tuple<const char*, int, std::vector<std::uint32_t>> {"v4-16.bmp", 16, {0xF800, 0x07E0, 0x001F}},
          {"v4-32.bmp", 32, {0x0000FF00, 0xFF000000, 0x00FF0000}}}) {
        std::vector<unsigned char> pixels;
        for (int i = 0; i < (9 * bits + 31) / 32 * 4 * 5; ++i)
            pixels.push_back(static_cast<unsigned char>(i * 29 + 7));
        auto v4 = bmpBytes(9, 5, bits, 3, {}, {}, pixels, 108);
        for (int i = 0; i < 3; ++i)
            std::memcpy(&v4[54 + 4 * i], &masks[i], 4);
        writeFile(dir / name, v4);
    }
    std::vector<std::uint32_t> palette;
    for (std::uint32_t i = 0; i < 256; ++i)
        palette.push_back(i * 0x010101);
    auto runs = rleRows(30, 4);
    runs.insert(runs.end() - 2, {0, 0});   // an end of line before the end of the bitmap
    writeFile(dir / "rle8-end-of-line.bmp", bmpBytes(30, 4, 8, 1, {}, palette, runs));

    // TGAs the writers' own reader takes: 15-bit colour, a map from 250 on.
    std::vector<unsigned char> tga15 {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 2, 0, 15, 0};
    for (int i = 0; i < 6; ++i)
        tga15.insert(tga15.end(), {static_cast<unsigned char>(i * 37), static_cast<unsigned char>(i * 11)});
    writeFile(dir / "15-bit.tga", tga15);
    std::vector<unsigned char> mapped {0, 1, 1, 250, 0, 6, 0, 24, 0, 0, 0, 0, 3, 0, 2, 0, 8, 0};
    for (int i = 0; i < 6; ++i)
        mapped.insert(mapped.end(), {static_cast<unsigned char>(i * 40), 90, static_cast<unsigned char>(250 - i * 30)});
    for (int i = 0; i < 6; ++i)
        mapped.push_back(static_cast<unsigned char>(250 + (i * 5) % 6));
    writeFile(dir / "map-from-250.tga", mapped);

    // A JPEG, decoded by the library for the program.
    ASSERT_EQ(run("cjpeg -quality 90 -outfile " + quote(dir / "page.jpg") + " " + quote(ppm)), 0);

    const char* const onlyJpegBmp = "only JPEG and BMP";
    const char* const taken = "";
    const struct {
        const char* page;
        const char* refusal;   // in each writer's message; "" when taken
        docwriter::Refusal kind;
        bool headerOnly;       // refused from its headers: at most 64 MB
        int tolerance = 0;     // against ImageMagick's pixels (CMYK: rounding of its own conversion)
    } table[] = {
        {"cut-single-strip.tif", "truncated TIFF image (its strip ", docwriter::Refusal::Truncated, true},
        {"cut-lzw-strips.tif", "is missing or lies past the end of the file", docwriter::Refusal::Truncated, true},
        {"half-the-strips.tif", "truncated TIFF image (its strip 101 of 200 is missing", docwriter::Refusal::Truncated, true},
        {"short-lzw-strip.tif", "damaged TIFF image (row", docwriter::Refusal::Damaged, false},
        {"no-data-20000.tif", "truncated TIFF image (its strip 1 of ", docwriter::Refusal::Truncated, true},
        {"no-data-60000-1bit.tif", "truncated TIFF image (its strip 1 of ", docwriter::Refusal::Truncated, true},
        {"32800x65527.tif", "too large: it needs 6150 MB", docwriter::Refusal::TooLarge, true},
        {"60-million-strips.tif", "truncated TIFF image (its strip 1 of 60000000", docwriter::Refusal::Truncated, true},
        {"sub-image.tif", taken, docwriter::Refusal::None, true},
        {"thumbnail.tif", taken, docwriter::Refusal::None, false},
        {"mask.tif", taken, docwriter::Refusal::None, false},
        {"float.tif", "unsupported TIFF image (floating-point samples)", docwriter::Refusal::Unsupported, true},
        {"planar-tiled-lzw.tif", taken, docwriter::Refusal::None, false},
        {"cmyk-16-deflate.tif", taken, docwriter::Refusal::None, false, 2},
        {"rgb-4.tif", taken, docwriter::Refusal::None, false},
        {"bad-text-crc.png", taken, docwriter::Refusal::None, false},
        {"newline-after-end.png", taken, docwriter::Refusal::None, false},
        {"zeros-after-end.png", taken, docwriter::Refusal::None, false},
        {"v5-24.bmp", taken, docwriter::Refusal::None, false},
        {"v5-16.bmp", taken, docwriter::Refusal::None, false},
        {"v5-32.bmp", taken, docwriter::Refusal::None, false},
        {"v4-16.bmp", taken, docwriter::Refusal::None, false},
        {"v4-32.bmp", taken, docwriter::Refusal::None, false},
        {"rle8-end-of-line.bmp", taken, docwriter::Refusal::None, false},
        {"15-bit.tga", taken, docwriter::Refusal::None, false},
        {"map-from-250.tga", taken, docwriter::Refusal::None, false},
        {"page.jpg", taken, docwriter::Refusal::None, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.page);
        const std::string page = dir / row.page;
        const std::string ext = std::string(row.page).substr(std::string(row.page).rfind('.') + 1);
        const bool pdfTakes = ext == "jpg" || ext == "bmp";
        Bitmap expected(std::string(row.refusal).empty() ? peerDecode(page, dir / "peer.ppm") : nullptr);
        if (std::string(row.refusal).empty()) {
            ASSERT_TRUE(expected) << "ImageMagick reads it";
        }
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(format);
            const std::string out = dir / (std::string("out.") + format);
            std::string output;
            const std::string log = dir / "time";
            const int status = run("/usr/bin/time -o " + quote(log) + " -f %M " + quote(DOCWRITER_TOOL) + " "
                                   + format + " " + quote(out) + " " + quote(page), &output);
            const long peakKiB = peakOf(log);
            const char* refusal = std::string(format) == "pdf" && !pdfTakes ? onlyJpegBmp : row.refusal;
            if (*refusal) {
                EXPECT_NE(status, 0);
                EXPECT_NE(output.find(refusal), std::string::npos) << output;
            } else {
                EXPECT_EQ(status, 0) << output;
                Bitmap stored(status == 0 ? storedImage(out, std::string(format) == "pdf", dir) : nullptr);
                EXPECT_TRUE(near(stored.get(), expected.get(), row.tolerance)) << maxDifference(stored.get(), expected.get());
            }
            if (row.headerOnly) {
                EXPECT_LT(peakKiB, 64 * 1024);
            }
            std::remove(out.c_str());
        }
        // The program's page load, in a child so its peak is its own.
        long grownKiB = 0;
        QString reason;
        docwriter::PageHeader header;
        std::string error;
        Bitmap loaded(docwriter::decodePageFile(page, header, error));
        EXPECT_EQ(header.refusal, row.kind) << error;
        EXPECT_EQ(!loaded, *row.refusal != 0) << error;
        if (*row.refusal) {
            EXPECT_NE(error.find(row.refusal), std::string::npos) << error;
        } else {
            EXPECT_TRUE(near(loaded.get(), expected.get(), row.tolerance)) << maxDifference(loaded.get(), expected.get());
        }
        loaded.reset();
        EXPECT_EQ(inChild(
                      [&] {
                          Bitmap dib(loadPage(QString::fromStdString(page), FIF_UNKNOWN, &reason));
                          return near(dib.get(), expected.get(), row.tolerance) ? 0 : 1;
                      },
                      &grownKiB),
                  *row.refusal ? 1 : 0);
        if (row.headerOnly) {
            EXPECT_LT(grownKiB, 64 * 1024);
        }
    }
}

namespace {

// Tiles of a layout: none (13 x 7 pixels in strips of 3 rows), or tiles of
// this size over 70 x 40 pixels, the last ones cut.
struct Tiles {
    std::uint32_t width, height;
};

// A TIFF of `samples` samples of `bits` bits a pixel in `photometric`,
// uncompressed, contiguous or in separate planes, its bytes patterned
// (palette pages get a colour map of 2^bits entries).
void writeLayout(const std::string& path, int photometric, int samples, int bits, int planar, Tiles tiles = {0, 0})
{
    const std::uint32_t width = tiles.width ? 70 : 13, height = tiles.width ? 40 : 7;
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (tiles.width) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tiles.width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tiles.height);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 3);
    }
    if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    std::vector<std::uint16_t> map(std::size_t(1) << bits);
    if (photometric == PHOTOMETRIC_PALETTE) {
        for (std::size_t i = 0; i < map.size(); ++i)
            map[i] = static_cast<std::uint16_t>(i * 40503 % 65536);
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    std::vector<unsigned char> piece(tiles.width ? TIFFTileSize(tif) : TIFFScanlineSize(tif));
    const auto pattern = [&](std::uint32_t k, int plane) {
        for (std::size_t i = 0; i < piece.size(); ++i)
            piece[i] = static_cast<unsigned char>((i * 37 + k * 101 + plane * 53) * 7);
    };
    for (int plane = 0; plane < (planar == PLANARCONFIG_SEPARATE ? samples : 1); ++plane) {
        const auto p = static_cast<std::uint16_t>(plane);
        for (std::uint32_t y = 0; y < height && !tiles.width; ++y) {
            pattern(y, plane);
            ASSERT_EQ(TIFFWriteScanline(tif, piece.data(), y, p), 1);
        }
        for (std::uint32_t y = 0; y < height && tiles.width; y += tiles.height)
            for (std::uint32_t x = 0; x < width; x += tiles.width) {
                pattern(x + y, plane);
                ASSERT_GT(TIFFWriteTile(tif, piece.data(), x, y, 0, p), 0);
            }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
    TIFFClose(tif);
}

} // namespace

// Every photometric the readers meet at 1, 2, 4, 8 and 16 bits a sample,
// contiguous and in planes: a page the check takes decodes (to ImageMagick's
// pixels, where it reads the page), and one that can't be drawn is refused
// from the header as unsupported, never passed and then found "damaged".
// Grey, palette (up to 8 bits), RGB and CMYK pages are taken at every depth.
// Pages of libtiff's RGBA reader are also tiled, in tiles of sizes that are
// and are not multiples of 1 KB, and decode to the pixels of libtiff's own
// conversion (tiff2rgba, which maps the file).
TEST(PageKinds, EveryTiffLayoutTheCheckTakesDecodes)
{
    TempDir dir;
    const struct {
        const char* name;
        int photometric, samples;
        int tolerance;   // against ImageMagick; patterned Lab bytes lie far out of gamut, where the two differ
    } kinds[] = {
        {"min-is-white", PHOTOMETRIC_MINISWHITE, 1, 1}, {"min-is-black", PHOTOMETRIC_MINISBLACK, 1, 1},
        {"rgb", PHOTOMETRIC_RGB, 3, 1},                 {"palette", PHOTOMETRIC_PALETTE, 1, 1},
        {"cmyk", PHOTOMETRIC_SEPARATED, 4, 2},          {"ycbcr", PHOTOMETRIC_YCBCR, 3, 1},
        {"lab", PHOTOMETRIC_CIELAB, 3, 255},
    };
    for (const auto& kind : kinds)
        for (const int bits : {1, 2, 4, 8, 16})
            for (const int planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE})
                for (const Tiles tiles : {Tiles {0, 0}, Tiles {16, 16}, Tiles {32, 16}, Tiles {48, 48}, Tiles {64, 64}}) {
                const bool rowPath = kind.photometric != PHOTOMETRIC_YCBCR && kind.photometric != PHOTOMETRIC_CIELAB
                    && !(kind.photometric == PHOTOMETRIC_PALETTE && bits == 16);
                if (tiles.width && rowPath)
                    continue;
                const std::string name = std::string(kind.name) + "-" + std::to_string(bits)
                    + (planar == PLANARCONFIG_CONTIG ? "-contig" : "-separate")
                    + (tiles.width ? "-tiles-" + std::to_string(tiles.width) + "x" + std::to_string(tiles.height) : "")
                    + ".tif";
                SCOPED_TRACE(name);
                const std::string page = dir / name;
                writeLayout(page, kind.photometric, kind.samples, bits, planar, tiles);
                docwriter::PageHeader header;
                std::string error;
                const bool checked = docwriter::checkPageFile(page, header, error);
                if (rowPath) {
                    EXPECT_TRUE(checked) << error;
                }
                if (!checked) {
                    EXPECT_EQ(header.refusal, docwriter::Refusal::Unsupported) << error;
                    continue;
                }
                Bitmap dib(docwriter::decodePageFile(page, header, error));
                EXPECT_TRUE(dib) << error;
                if (!dib)
                    continue;
                if (tiles.width) {
                    ASSERT_EQ(run("tiff2rgba -n " + quote(page) + " " + quote(dir / "rgba.tif")), 0);
                    Bitmap expected(peerDecode(dir / "rgba.tif", dir / "peer.ppm"));
                    EXPECT_EQ(maxDifference(dib.get(), expected.get()), 0);
                    continue;
                }
                // ImageMagick 6 reads 2- and 4-bit min-is-white pages as
                // min-is-black: libtiff's own tiff2rgba is the peer there.
                const bool inverted = kind.photometric == PHOTOMETRIC_MINISWHITE && (bits == 2 || bits == 4);
                if (inverted) {
                    ASSERT_EQ(run("tiff2rgba " + quote(page) + " " + quote(dir / "rgba.tif")), 0);
                }
                Bitmap expected(peerDecode(inverted ? dir / "rgba.tif" : page, dir / "peer.ppm"));
                if (rowPath) {
                    EXPECT_TRUE(expected) << "ImageMagick reads it";
                }
                if (expected) {
                    EXPECT_TRUE(near(dib.get(), expected.get(), kind.tolerance)) << maxDifference(dib.get(), expected.get());
                }
            }
}

// A TIFF whose pixels the process has room for but not libtiff's buffer
// for its one strip (16 MB of noise, compressed): refused for want of
// memory, in the words of the library's other memory refusals, not as
// damaged.
TEST(PageKinds, ATiffWithoutRoomForItsStripIsRefusedForMemory)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
    TempDir dir;
    const std::string page = dir / "noise.tif";
    ASSERT_EQ(run("convert -size 4000x4000 xc: -seed 1 +noise Random -colorspace Gray -depth 8 -compress zip "
                  "-define tiff:rows-per-strip=4000 " + quote(page)), 0);
    EXPECT_EQ(inLimitedChild(24 << 20, [&] {
        docwriter::PageHeader header;
        std::string error;
        const Bitmap dib(docwriter::decodePageFile(page, header, error));
        return !dib && error == page + ": not enough memory to decode it" && header.refusal == docwriter::Refusal::NoMemory
            ? 0
            : 1;
    }), 0);
}

// The Orientation tag: pages read through libtiff's RGBA reader (JPEG-in-TIFF
// in strips and tiles, Lab) and CMYK ones give their rows in stored order,
// as the row path reads every page: the same pixels for each of the eight
// orientations, those ImageMagick decodes without the tag.
TEST(PageKinds, TiffOrientationIsStoredOrderOnEveryPath)
{
    TempDir dir;
    const std::string ppm = dir / "source.ppm";
    ASSERT_EQ(run("convert -size 61x45 gradient:red-blue -fx 'i%5==0?0.2:(j%7==0?0.9:u)' -depth 8 " + quote(ppm)), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -compress none " + quote(dir / "rgb.tif")), 0);
    ASSERT_EQ(run("ppm2tiff -c jpeg -r 16 " + quote(ppm) + " " + quote(dir / "jpeg-strips.tif")), 0);
    ASSERT_EQ(run("tiffcp -c jpeg -t -w 16 -l 16 " + quote(dir / "rgb.tif") + " " + quote(dir / "jpeg-tiles.tif")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -colorspace CMYK -define tiff:rows-per-strip=16 "
                  + quote(dir / "cmyk-strips.tif")), 0);
    ASSERT_EQ(run("tiffcp -t -w 16 -l 16 " + quote(dir / "cmyk-strips.tif") + " " + quote(dir / "cmyk-tiles.tif")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -colorspace Lab -define tiff:rows-per-strip=16 "
                  + quote(dir / "lab-strips.tif")), 0);
    const struct {
        const char* page;
        int tolerance;   // against ImageMagick (libtiff's Lab conversion is not its own)
    } pages[] = {{"jpeg-strips.tif", 0}, {"jpeg-tiles.tif", 0}, {"cmyk-strips.tif", 1}, {"cmyk-tiles.tif", 1},
                 {"lab-strips.tif", 32}};
    for (const auto& row : pages) {
        SCOPED_TRACE(row.page);
        const std::string source = dir / row.page;
        docwriter::PageHeader header;
        std::string error;
        Bitmap stored(docwriter::decodePageFile(source, header, error));
        ASSERT_TRUE(stored) << error;
        Bitmap expected(peerDecode(source, dir / "peer.ppm"));
        ASSERT_TRUE(expected);
        EXPECT_TRUE(near(stored.get(), expected.get(), row.tolerance)) << maxDifference(stored.get(), expected.get());
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE("Orientation " + std::to_string(orientation));
            const std::string page = dir / "turned.tif";
            writeFile(page, readFile(source));
            ASSERT_EQ(run("tiffset -s 274 " + std::to_string(orientation) + " " + quote(page)), 0);
            Bitmap dib(docwriter::decodePageFile(page, header, error));
            EXPECT_EQ(maxDifference(dib.get(), stored.get()), 0) << error;
            QString reason;
            Bitmap loaded(loadPage(QString::fromStdString(page), FIF_UNKNOWN, &reason));
            EXPECT_EQ(maxDifference(loaded.get(), stored.get()), 0);
        }
    }
}

// A progressive JPEG whose decode would pass the bound is refused for the
// decode from its frame header, with the message of the decode's own count,
// before any of its scans is walked, at a small peak (a copy cut in its
// last scan gets the same refusal); the writers, which copy it, walk it as
// before.
TEST(PageKinds, AJpegTooLargeToDecodeIsRefusedFromItsFrame)
{
    TempDir dir;
    // 20000 x 20000 grey in 10 scans: 400 MB of pixels and 764 MB of coefficients.
    const auto bomb = progressiveJpeg(20000, 20000, 1, 9);
    writeFile(dir / "bomb.jpg", bomb);
    std::vector<unsigned char> cut(bomb.begin(), bomb.end() - 300);
    cut.insert(cut.end(), {0xFF, 0xD9});
    writeFile(dir / "cut.jpg", cut);
    for (const char* name : {"bomb.jpg", "cut.jpg"}) {
        SCOPED_TRACE(name);
        const std::string page = dir / name;
        docwriter::PageHeader header;
        std::string error;
        long grownKiB = 0;
        EXPECT_EQ(inChild(
                      [&] {
                          Bitmap dib(docwriter::decodePageFile(page, header, error));
                          return dib ? 1 : 0;
                      },
                      &grownKiB),
                  0);
        EXPECT_LT(grownKiB, 16 * 1024);
        Bitmap dib(docwriter::decodePageFile(page, header, error));
        EXPECT_FALSE(dib);
        EXPECT_EQ(header.refusal, docwriter::Refusal::TooLarge);
        EXPECT_EQ(error, page + ": too large: it needs 1146 MB, more than the 512 MB a page may take");
        QString reason;
        EXPECT_FALSE(Bitmap(loadPage(QString::fromStdString(page), FIF_UNKNOWN, &reason)));
        EXPECT_TRUE(reason.contains("1146 MB")) << reason.toStdString();
        const bool whole = std::string(name) == "bomb.jpg";
        EXPECT_EQ(docwriter::checkPageFile(page, header, error), whole) << error;
        if (!whole) {
            EXPECT_EQ(header.refusal, docwriter::Refusal::Truncated) << error;
        }
    }
}

// The page saver's check of the bytes it coded (every check but the walk of
// the JPEG scans) refuses what the writers refuse from the headers and the
// segments: a side above 65,500 pixels, data without its end; only damage
// inside the scans passes it.
TEST(PageKinds, OwnPageCheckRefusesWhatTheHeadersRefuse)
{
    std::vector<unsigned char> wide = baselineJpeg(64, 16);
    for (std::size_t i = 0; i + 8 < wide.size(); ++i)
        if (wide[i] == 0xFF && wide[i + 1] == 0xC0) {
            wide[i + 7] = 65501 >> 8, wide[i + 8] = 65501 & 0xFF;
            break;
        }
    const auto whole = baselineJpeg(640, 480);
    const std::vector<unsigned char> noEnd(whole.begin(), whole.end() - 2);
    std::vector<unsigned char> cutScan(whole.begin(), whole.end() - 300);
    cutScan.insert(cutScan.end(), {0xFF, 0xD9});
    const struct {
        const char* name;
        const std::vector<unsigned char>& bytes;
        docwriter::Refusal own;
    } cases[] = {
        {"whole", whole, docwriter::Refusal::None},
        {"65,501 wide", wide, docwriter::Refusal::Unsupported},
        {"no end of image", noEnd, docwriter::Refusal::Truncated},
        {"a scan cut short", cutScan, docwriter::Refusal::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const docwriter::PageBytes bytes(c.bytes.data(), c.bytes.size());
        docwriter::PageHeader own, full;
        std::string error;
        EXPECT_EQ(docwriter::checkOwnPage(bytes, own, error), c.own == docwriter::Refusal::None) << error;
        EXPECT_EQ(own.refusal, c.own) << error;
        const bool accepted = docwriter::checkPage(bytes, full, error);
        if (c.own != docwriter::Refusal::None) {
            EXPECT_FALSE(accepted);
            EXPECT_EQ(full.refusal, c.own) << error;
        }
    }
}
