// Bitmaps written into bytes, for the program's edits and both writers.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace docwriter {

// The bitmap encoded in format fif (FreeImage's default flags). Every byte
// is written by the encoder or zero: FreeImage's memory streams leave the
// gaps some writers seek over (TIFF's word-aligned directory) as the heap had
// them. A 32-bit page in a BMP gets the header that marks its fourth byte
// as alpha. False (out empty) when it cannot be encoded: a write to out that
// could not be completed or an error the encoder reported fails it, whatever
// FreeImage returns. FreeImage's messages go to one handler for the process,
// installed by the first call.
bool encodeToBytes(FIBITMAP* dib, FREE_IMAGE_FORMAT fif, std::vector<unsigned char>* out);

// Where a writer puts a file: bytes written at its current place, which a
// seek moves. False once a write or seek failed. Neither throws.
class ByteSink {
public:
    virtual bool write(const void* data, std::size_t size) = 0;
    virtual bool seek(std::uint64_t offset) = 0;

protected:
    ~ByteSink() = default;
};

// A picture of 32-bit words 0xAARRGGBB (alpha not premultiplied), rows top
// first, `stride` bytes apart; its resolution in dots per metre and, when
// it has one, its ICC profile.
struct RgbaPicture {
    const unsigned char* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    int xdpm = 0;
    int ydpm = 0;
    const void* icc = nullptr;
    std::uint32_t iccSize = 0;
};

// The picture written into `out` as a TIFF, through libtiff, as Qt 5's TIFF
// writer writes such a picture: one directory of 8-bit RGB with unassociated
// alpha, uncompressed, in strips of 4 MiB, its resolution in dots per
// centimetre when both are whole, else in whole dots per inch, and its ICC
// profile. The strips go out through a buffer of up to 256 KiB allocated
// here; nothing else of the picture is copied. False when it can't be
// written: `noMemory` then says whether for want of memory (libtiff's or
// the buffer's), `error` what failed in libtiff's words. Nothing is thrown.
bool writeRgbaTiff(const RgbaPicture& picture, ByteSink& out, bool& noMemory, std::string& error);

} // namespace docwriter
