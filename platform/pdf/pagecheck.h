// The checks every page file passes before a writer or the program spends
// memory on it, and the decoding of the pages that are not JPEG: the kind
// from the content, the header read without decoding, the memory its pixels
// would take compared with kPageMemoryLimit, and the data checked whole
// (BMP run-length data walked, PNG chunks and image data verified).
#pragma once

#include "docfile.h"

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <string>

namespace docwriter {

// Owns a FreeImage bitmap.
struct BitmapDeleter {
    void operator()(FIBITMAP* dib) const { FreeImage_Unload(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// A page file's bytes, in memory or in an open file, read at any offset.
class PageBytes {
public:
    PageBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    PageBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    // The bytes themselves when in memory, else null.
    const unsigned char* data() const { return data_; }
    // `n` bytes from `offset`; false when the data ends before (or on a read error).
    bool read(std::uint64_t offset, void* out, std::size_t n) const;
    // As many of `n` bytes from `offset` as there are; -1 on a read error.
    long long readSome(std::uint64_t offset, void* out, std::size_t n) const;

private:
    const unsigned char* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct PageHeader {
    ImageKind kind = ImageKind::Unknown;
    int width = 0;
    int height = 0;
    double xdpi = 0;   // 0 when the file states no usable resolution
    double ydpi = 0;
    // What decoding the page holds (pixels and the decoder's own buffers);
    // for JPEG, which the writers copy, what its check holds.
    std::uint64_t memory = 0;
    int pages = 1;       // TIFF: its directories
    JpegInfo jpeg;       // JPEG only
    FileStamp stamp;     // files only: the file checked
};

// FreeImage's format of a kind.
FREE_IMAGE_FORMAT formatOf(ImageKind kind);

// True when `page` was refused for the memory it would take.
inline bool tooLarge(const PageHeader& page) { return page.memory > kPageMemoryLimit; }

// Kind of a page's content.
ImageKind detectKind(const PageBytes& bytes);

// Checks a page in memory; false with the reason (naming no file) when a
// writer must refuse it. `page` keeps what was read, also on a refusal.
bool checkPage(const PageBytes& bytes, PageHeader& page, std::string& error);

// The same for a file, opened without blocking: anything but a non-empty
// regular file is refused. The reason starts with the path. JPEG files are
// checked by probeJpegFile (and so by a CheckAhead holding the path).
bool checkPageFile(const std::string& path, PageHeader& page, std::string& error);

// The pixels of a page that is not JPEG, checked first as above: FreeImage's
// layout, 16-bit colour and every BMP of 16 or 32 bits (their colour masks
// applied) as 24-bit colour. Null with the reason; a failed allocation is a
// refusal too.
FIBITMAP* decodePage(const PageBytes& bytes, PageHeader& page, std::string& error);
FIBITMAP* decodePageFile(const std::string& path, PageHeader& page, std::string& error);

} // namespace docwriter
