// Fixtures and peers for the document-writer tests.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;   // names, sorted

private:
    std::string path_;
};

struct ImageSpec {
    FREE_IMAGE_FORMAT format;
    int width;
    int height;
    int bpp;        // 1, 8 (grey) or 24
    double dpi;     // 0: none stated
};

// A patterned image; returns the bitmap (caller unloads) after saving it.
FIBITMAP* makeBitmap(const ImageSpec& spec);
void writeImage(const std::string& path, const ImageSpec& spec);

std::vector<unsigned char> readFile(const std::string& path);
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
void writeText(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// The file descriptors this process has open.
int openFds();

// Runs a shell command; returns its exit status and stores stdout+stderr.
int run(const std::string& command, std::string* output = nullptr);

// How far this process's resident memory grew at most, in KiB, while `body`
// ran, over what was resident when it started.
long peakGrowthKiB(const std::function<void()>& body);

// Runs `body` in a forked child; its exit status (-1 when it did not exit)
// and how far its resident memory grew at most while `body` ran, in KiB
// (what the child shares with this process at the fork does not count).
int inChild(const std::function<int()>& body, long* grownKiB);

// Pages within the page memory bound that a child of inLimitedChild with
// 32 MB of room can't take, written into `folder`: a progressive JPEG whose
// walk holds 50 MB and a run-length BMP of 138 MB of pixels. Their names.
std::vector<std::string> writePagesWithoutRoom(const std::string& folder);

// Runs `body` in a forked child whose address space may grow by `room`
// bytes at most; its exit status (-1 when it did not exit). Address
// sanitizers need far more room: the tests skip under them.
int inLimitedChild(std::uint64_t room, const std::function<int()>& body);
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// JPEG fixtures made from `source` (a JPEG) with jpegtran: a progressive
// copy; that copy cut at two thirds of its scans with an end-of-image marker
// appended; and that copy with its frame claiming width x height pixels.
void writeProgressive(const std::string& source, const std::string& path);
void writeCutProgressive(const std::string& source, const std::string& path);
void writeForgedFrame(const std::string& source, const std::string& path, int width, int height);

// Pages whose scan data can't cover their frame, made from `source` in
// `folder`: a cut progressive page, a frame forged to 65000 x 65000 and one
// forged to ten times the source's size. Their file names.
std::vector<std::string> writeUncoveredPages(const std::string& source, const std::string& folder);
std::string quote(const std::string& s);

// `jpeg` with a Huffman table segment put right after its start-of-image
// marker: table `id` of class `cls` (0 DC, 1 AC) with `count` codes of
// `length` bits (symbols 0 to 15 over and over).
std::vector<unsigned char> withHuffmanTable(const std::vector<unsigned char>& jpeg, int cls, int id, int length,
                                            int count);

// Crafted JPEGs whose data are as small as their frame allows: every block
// of one sample a component, its DC difference 0, its AC coefficients none.
// A progressive one has one DC scan of all components and `acScans` scans of
// the first component's AC bands, one coefficient each (the 64th on taking
// the first again); a baseline one is grey.
std::vector<unsigned char> progressiveJpeg(int width, int height, int components, int acScans);
std::vector<unsigned char> baselineJpeg(int width, int height);

// `jpeg` with an EXIF segment after its start-of-image marker whose first
// directory claims 65,535 entries.
std::vector<unsigned char> withExifBomb(const std::vector<unsigned char>& jpeg);

// A BMP: the 14-byte file header, the header of `headerSize` bytes (a
// negative height puts the top row first; fields past 40 bytes are zero),
// `masks`, the palette (0xRRGGBB each) and the pixel or run-length data.
std::vector<unsigned char> bmpBytes(int width, int height, int bits, int compression,
                                    const std::vector<std::uint32_t>& masks, const std::vector<std::uint32_t>& palette,
                                    const std::vector<unsigned char>& data, int headerSize = 40);

// 8-bit run-length data of `rows` rows of `width` pixels, each given by runs
// of at most 255 and ended, the last by the end-of-bitmap code.
std::vector<unsigned char> rleRows(int width, int rows);

// PNG bytes from chunks (type, data), each given its length and CRC.
std::vector<unsigned char> pngBytes(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& chunks);
// The chunks of a PNG file.
std::vector<std::pair<std::string, std::vector<unsigned char>>> pngChunks(const std::vector<unsigned char>& png);

// A little-endian TIFF of one strip of `stripBytes` zero bytes, with these
// header fields.
std::vector<unsigned char> tiffBytes(std::uint32_t width, std::uint32_t height, int samples, int bits,
                                     int photometric, std::uint32_t stripBytes);

// The largest difference of a colour channel between two bitmaps (as 24-bit
// colour), or -1 when their sizes differ or one is missing.
int maxDifference(FIBITMAP* a, FIBITMAP* b);
// True when both bitmaps hold the same pixels (as 24-bit colour).
inline bool samePixels(FIBITMAP* a, FIBITMAP* b) { return maxDifference(a, b) == 0; }

} // namespace testutil
