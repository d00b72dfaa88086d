// Fixtures and peers for the document-writer tests.
#pragma once

#include <FreeImage.h>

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

// Runs a shell command; returns its exit status and stores stdout+stderr.
int run(const std::string& command, std::string* output = nullptr);

// Runs `body` in a forked child; its exit status (-1 when it did not exit)
// and how far its resident memory grew at most while `body` ran, in KiB
// (what the child shares with this process at the fork does not count).
int inChild(const std::function<int()>& body, long* grownKiB);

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

// True when both bitmaps hold the same pixels (as 24-bit colour).
bool samePixels(FIBITMAP* a, FIBITMAP* b);

} // namespace testutil
