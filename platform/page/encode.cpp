#include "encode.h"

#include "freeimage_workaround.h"
#include "page.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace docwriter {

namespace {

// A FreeImage output stream over a vector; writing past the end fills the
// gap with zeros. A write it could not complete is kept in `failed`: some
// encoders (libtiff's, FreeImage's PNG writer) go on and report success
// after one.
struct ByteStream {
    std::vector<unsigned char>* out;
    std::size_t at = 0;
    bool failed = false;

    static ByteStream* of(fi_handle handle) { return static_cast<ByteStream*>(handle); }
    static unsigned DLL_CALLCONV write(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        ByteStream* s = of(handle);
        const std::size_t n = std::size_t(size) * count;
        try {
            if (s->out->size() < s->at + n)
                s->out->resize(s->at + n);
        } catch (const std::bad_alloc&) {
            s->failed = true;
            return 0;
        } catch (const std::length_error&) {
            s->failed = true;
            return 0;
        }
        if (n)
            std::memcpy(s->out->data() + s->at, buffer, n);
        s->at += n;
        return count;
    }
    static unsigned DLL_CALLCONV read(void* buffer, unsigned size, unsigned count, fi_handle handle)
    {
        ByteStream* s = of(handle);
        const std::size_t left = s->at < s->out->size() ? s->out->size() - s->at : 0;
        const unsigned whole = size ? static_cast<unsigned>(std::min<std::size_t>(count, left / size)) : 0;
        if (whole)
            std::memcpy(buffer, s->out->data() + s->at, std::size_t(whole) * size);
        s->at += std::size_t(whole) * size;
        return whole;
    }
    static int DLL_CALLCONV seek(fi_handle handle, long offset, int origin)
    {
        ByteStream* s = of(handle);
        const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(s->at) : long(s->out->size());
        if (offset < -base)
            return -1;
        s->at = std::size_t(base + offset);
        return 0;
    }
    static long DLL_CALLCONV tell(fi_handle handle) { return long(of(handle)->at); }
};

void putLe(std::vector<unsigned char>& out, std::size_t at, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + std::size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// A 32-bit page as a BMP whose header says its fourth byte is alpha: the
// 124-byte header with bit fields and an alpha mask, as ImageMagick reads
// and writes them (FreeImage's writer gives the 40-byte header, whose fourth
// byte readers take for padding).
bool encodeAlphaBmp(FIBITMAP* dib, std::vector<unsigned char>* out)
{
    constexpr std::size_t kFileHeader = 14, kInfoHeader = 124, kOffset = kFileHeader + kInfoHeader;
    const std::uint64_t width = FreeImage_GetWidth(dib), height = FreeImage_GetHeight(dib), line = width * 4;
    const std::uint64_t size = kOffset + line * height;
    if (size > UINT32_MAX)
        return false;
    try {
        out->assign(std::size_t(size), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::vector<unsigned char>& b = *out;
    b[0] = 'B', b[1] = 'M';
    putLe(b, 2, std::uint32_t(size), 4);
    putLe(b, 10, std::uint32_t(kOffset), 4);
    putLe(b, 14, std::uint32_t(kInfoHeader), 4);
    putLe(b, 18, std::uint32_t(width), 4);
    putLe(b, 22, std::uint32_t(height), 4);   // bottom row first, as FreeImage keeps them
    putLe(b, 26, 1, 2);
    putLe(b, 28, 32, 2);
    putLe(b, 30, 3, 4);   // bit fields
    putLe(b, 34, std::uint32_t(line * height), 4);
    putLe(b, 38, FreeImage_GetDotsPerMeterX(dib), 4);
    putLe(b, 42, FreeImage_GetDotsPerMeterY(dib), 4);
    // Masks of red, green, blue and alpha over FreeImage's blue, green, red,
    // alpha bytes.
    putLe(b, 54, 0xFFu << (8 * FI_RGBA_RED), 4);
    putLe(b, 58, 0xFFu << (8 * FI_RGBA_GREEN), 4);
    putLe(b, 62, 0xFFu << (8 * FI_RGBA_BLUE), 4);
    putLe(b, 66, 0xFFu << (8 * FI_RGBA_ALPHA), 4);
    putLe(b, 70, 0x73524742, 4);   // colour space "sRGB"
    putLe(b, 122, 4, 4);           // rendering intent: images
    for (std::uint64_t y = 0; y < height; ++y)
        std::memcpy(b.data() + kOffset + y * line, FreeImage_GetScanLine(dib, int(y)), std::size_t(line));
    return true;
}

// FreeImage hands the errors its encoders report to one handler for the
// whole process; it marks the encode running on the reporting thread. A
// plain pointer: nothing to destroy when the thread ends.
thread_local bool* tEncoderError = nullptr;

void DLL_CALLCONV noteEncoderError(FREE_IMAGE_FORMAT, const char*)
{
    if (tEncoderError)
        *tEncoderError = true;
}

} // namespace

bool encodeToBytes(FIBITMAP* dib, FREE_IMAGE_FORMAT fif, std::vector<unsigned char>* out)
{
    static std::once_flag handler;
    std::call_once(handler, [] { FreeImage_SetOutputMessage(noteEncoderError); });
    out->clear();
    if (!dib || !mendBitmap(dib))
        return false;
    if (fif == FIF_BMP && FreeImage_GetImageType(dib) == FIT_BITMAP && FreeImage_GetBPP(dib) == 32)
        return encodeAlphaBmp(dib, out);
    ByteStream stream {out};
    bool reported = false;
    tEncoderError = &reported;
    FreeImageIO io {ByteStream::read, ByteStream::write, ByteStream::seek, ByteStream::tell};
    const bool saved = FreeImage_SaveToHandle(fif, dib, &io, &stream, 0);
    tEncoderError = nullptr;
    if (saved && !stream.failed && !reported)
        return true;
    out->clear();
    return false;
}

} // namespace docwriter
