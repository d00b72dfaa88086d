// The page library's entry points: the bytes of a page, its kind, the
// file-open policy, and the check and decode handed to each format.
#include "format.h"
#include "freeimage_workaround.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace docwriter {

namespace format {
bool probeJpegOpen(int fd, std::uint64_t size, JpegInfo& info, std::string& error);
}

// Copies up to `n` bytes from `offset`, out of memory or the file, and returns how many: 0 at or
// past the end, fewer than `n` near it or when the file turns out shorter than `size_`, and -1
// when a read fails.
long long PageBytes::readSome(std::uint64_t offset, void* out, std::size_t n) const
{
    if (offset >= size_)
        return 0;
    // The test above keeps this subtraction from wrapping. With 100 bytes in all, a request for 8
    // at offset 96 is cut to 4.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    if (data_) {
        std::memcpy(out, data_ + offset, n);
        return static_cast<long long>(n);
    }
    std::size_t done = 0;
    while (done < n) {
        // pread takes its own offset and leaves the descriptor's alone, so reads at scattered
        // places do not depend on each other. It may return less than asked, hence the loop.
        const ssize_t got = ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

// All or nothing: a short read and a failed one both give false, and `out` may then be partly
// written.
bool PageBytes::read(std::uint64_t offset, void* out, std::size_t n) const
{
    return readSome(offset, out, n) == static_cast<long long>(n);
}

const char* kindName(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Jpeg: return "JPEG";
    case ImageKind::Png: return "PNG";
    case ImageKind::Bmp: return "BMP";
    case ImageKind::Tiff: return "TIFF";
    case ImageKind::Tga: return "TGA";
    case ImageKind::Unknown: break;
    }
    return "unknown";
}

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

std::string tooLargeError(std::uint64_t memory)
{
    // Rounded up, so 1 MB and one byte is reported as 2 MB.
    const std::uint64_t mb = (memory + (1 << 20) - 1) >> 20;
    return "too large: it needs " + std::to_string(mb) + " MB, more than the "
        + std::to_string(kPageMemoryLimit >> 20) + " MB a page may take";
}

// Sorts a refusal by the opening words of its message, so rewording the start of an error can
// change its class. "not a" also catches "not an image of a known kind". The reason must come
// without its path in front, or no entry matches and the result is Unreadable.
Refusal refusalOf(const std::string& reason)
{
    static const struct {
        const char* start;
        Refusal refusal;
    } kinds[] = {{"damaged", Refusal::Damaged},         {"truncated", Refusal::Truncated},
                 {"unsupported", Refusal::Unsupported}, {"too large", Refusal::TooLarge},
                 {"a TIFF of", Refusal::Pages},         {"not a", Refusal::NotImage}};
    if (reason.empty())
        return Refusal::None;
    for (const auto& k : kinds)
        if (reason.rfind(k.start, 0) == 0)
            return k.refusal;
    return Refusal::Unreadable;
}

// Resolutions outside 10 to 10000 become 0, and so does NaN, which fails both comparisons.
double usableDpi(double dpi)
{
    return dpi >= 10 && dpi <= 10000 ? dpi : 0;
}

// Whole dots per meter cannot hold most dpi values exactly: 300 dpi is stored as 11811, which
// converts back to 299.9994. One dot per meter is 0.0254 dpi, so a result within just over that of
// a whole number is taken to be that number, whether the writer rounded or truncated; others stay
// fractional.
double dpiFromDotsPerMeter(double dpm)
{
    const double dpi = dpm * 0.0254;
    return usableDpi(std::abs(dpi - std::round(dpi)) <= 0.02541 ? std::round(dpi) : dpi);
}

namespace format {

// Gives null for a zero side, for one that would not fit the int FreeImage takes, and when
// FreeImage cannot allocate. Bitmaps of 8 bits or fewer get a gray ramp from black to white: 0 and
// 255 at 1 bit, steps of 17 at 4 bits, the index itself at 8.
FIBITMAP* allocate(std::uint64_t width, std::uint64_t height, unsigned bits)
{
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
        return nullptr;
    FIBITMAP* dib = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(bits));
    if (dib && bits <= 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib);
        const unsigned entries = 1u << bits;
        for (unsigned i = 0; i < entries; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i * 255 / (entries - 1));
    }
    return dib;
}

} // namespace format

namespace {

using namespace format;

// Goes by content, not by file name. A short or failed read fails the length tests and falls
// through. TGA has no signature at its start, so it is tried only after the kinds that have one.
ImageKind kindOf(const PageBytes& bytes)
{
    unsigned char h[8] {};
    const long long have = bytes.readSome(0, h, sizeof h);
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (have >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF)
        return ImageKind::Jpeg;
    if (have == 8 && std::memcmp(h, png, 8) == 0)
        return ImageKind::Png;
    if (have >= 2 && h[0] == 'B' && h[1] == 'M')
        return ImageKind::Bmp;
    // Classic and big TIFF, either byte order.
    if (have >= 4
        && ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0)
            || (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43))))
        return ImageKind::Tiff;
    return looksLikeTga(bytes) ? ImageKind::Tga : ImageKind::Unknown;
}

// An input opened without blocking, refused unless a non-empty regular file.
class InputFile {
public:
    InputFile(const std::string& path, std::string& error)
    {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the test
        // for a regular file could refuse it.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0)
            error = path + ": " + std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
            error = path + ": not a regular file";
        else if (st.st_size == 0)
            error = path + ": empty file", empty = true;
        else
            stamp = FileStamp::of(st);
    }
    ~InputFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The stamp is filled only when every test in the constructor passed, so it doubles as the
    // success flag.
    bool ok() const { return stamp.inode != 0; }
    // The open file still shows the stamp it had when opened: nothing was
    // written over it meanwhile, as far as its size and time show.
    bool unchanged() const
    {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && FileStamp::of(st) == stamp;
    }
    bool empty = false;
    // The view borrows the descriptor, so it must not be read after this object is gone. Its size
    // is the one seen at opening; bytes appended later are not read.
    PageBytes bytes() const { return PageBytes(fd_, static_cast<std::uint64_t>(stamp.size)); }
    FileStamp stamp;

private:
    int fd_ = -1;
};

// "PATH: REASON", once.
std::string named(const std::string& path, const std::string& reason)
{
    // The reason may already carry the path, as the errors of InputFile do.
    return reason.rfind(path + ": ", 0) == 0 ? reason : path + ": " + reason;
}

// The fields are copied even when the probe failed, and `ok` is passed through. One component
// counts as 8 bits a pixel, any other number as 24.
bool fromJpeg(bool ok, PageHeader& page)
{
    page.width = page.jpeg.width;
    page.height = page.jpeg.height;
    page.xdpi = page.jpeg.xdpi;
    page.ydpi = page.jpeg.ydpi;
    page.memory = page.jpeg.memory;
    page.pixels = bitmapBytes(page.width, page.height, page.jpeg.components == 1 ? 8 : 24);
    return ok;
}

// The check of every kind. `path`, when not empty, names the file the bytes
// are: a JPEG's check may then come from a CheckAhead. `decodeCopies` >= 0
// when the page is to be decoded (with that many more copies of its pixels):
// a JPEG whose decode would pass the bound is refused from its frame header.
// `own`: bytes in memory this process coded, whose JPEG scans are not walked.
bool checkKind(const PageBytes& bytes, const std::string& path, ImageKind expected, Layout& layout, PageHeader& page,
               std::string& error, int decodeCopies, bool own)
{
    page.kind = kindOf(bytes);
    if (expected != ImageKind::Unknown && page.kind != expected)
        return fail(error, std::string("not a ") + kindName(expected) + " image (content is " + kindName(page.kind) + ")");
    switch (page.kind) {
    case ImageKind::Jpeg: {
        if (decodeCopies >= 0)
            return fromJpeg(probeJpegForDecode(bytes, decodeCopies, page.jpeg, error), page);
        if (own && bytes.data())
            return fromJpeg(probeOwnJpeg(bytes.data(), static_cast<std::size_t>(bytes.size()), page.jpeg, error), page);
        if (bytes.data())
            return fromJpeg(probeJpeg(bytes.data(), static_cast<std::size_t>(bytes.size()), page.jpeg, error), page);
        FileStamp stamp;
        if (!path.empty()) {
            // This probe goes by path, which may by now name another file than the one open here.
            // Its answer counts only if its stamp equals the one runFile took from the open
            // descriptor; otherwise the descriptor itself is probed below.
            const bool ok = probeJpegFile(path, page.jpeg, error, &stamp);
            if (stamp == page.stamp)
                return fromJpeg(ok, page);
        }
        return fromJpeg(probeJpegOpen(bytes.fd(), bytes.size(), page.jpeg, error), page);
    }
    case ImageKind::Bmp:
        return checkBmp(bytes, layout, page, error);
    case ImageKind::Tiff:
        return checkTiff(bytes, layout, page, error);
    case ImageKind::Tga:
        return checkTga(bytes, layout, page, error);
    case ImageKind::Png:
        return checkPng(bytes, layout, page, error);
    case ImageKind::Unknown:
        break;
    }
    return fail(error, "not an image of a known kind");
}

// Works from the `layout` and `page` that checkKind filled, so the check must have succeeded
// first; a TIFF is decoded from its layout alone.
FIBITMAP* decodeKind(const PageBytes& bytes, Layout& layout, PageHeader& page, std::string& error)
{
    switch (page.kind) {
    case ImageKind::Jpeg: return decodeJpeg(bytes, page, 0, error);
    case ImageKind::Bmp: return decodeBmp(bytes, layout, error);
    case ImageKind::Tiff: return decodeTiff(layout, error);
    case ImageKind::Tga: return decodeTga(bytes, layout, error);
    case ImageKind::Png: return decodePng(bytes, layout, page, error);
    case ImageKind::Unknown: break;
    }
    error = "not an image of a known kind";
    return nullptr;
}

// Checks, and decodes when `dib` is given, counting `copies` more copies of
// its pixels against the bound; a kind other than `expected` (when not
// Unknown) is refused. The refusal's kind kept in `page`.
bool run(const PageBytes& bytes, const std::string& path, PageHeader& page, std::string& error, FIBITMAP** dib,
         int copies, bool keepDepth = false, ImageKind expected = ImageKind::Unknown, bool own = false)
{
    bool ok = false;
    Layout layout;
    Refusal kind = Refusal::None;
    try {
        // Set before the check, which is handed the same layout as the decode.
        layout.sixteenBits = layout.alpha = keepDepth;
        ok = checkKind(bytes, path, expected, layout, page, error, dib ? std::max(copies, 0) : -1, own);
        const std::uint64_t extra = mulSat(page.pixels, static_cast<std::uint64_t>(std::max(copies, 0)));
        if (ok && dib && extra > 0) {
            // A JPEG's decoding holds at least its pixels, more than its check.
            page.memory = addSat(std::max(page.memory, page.pixels), extra);
            ok = !tooLarge(page) || fail(error, tooLargeError(page.memory));
        }
        if (ok && dib) {
            *dib = page.kind == ImageKind::Jpeg ? decodeJpeg(bytes, page, extra, error) : decodeKind(bytes, layout, page, error);
            ok = *dib != nullptr;
        }
    } catch (const std::bad_alloc&) {
        ok = noMemory(error, kind, dib != nullptr);
    }
    // Gives a silent failure a reason, whose first word refusalOf reads as Damaged.
    if (!ok && error.empty())
        error = std::string("damaged ") + kindName(page.kind) + " image";
    // The most direct source wins: the kind set on a caught allocation failure, then the one the
    // format recorded, and last the wording of the error.
    if (kind == Refusal::None)
        kind = page.kind == ImageKind::Jpeg ? page.jpeg.refusal
            : page.kind == ImageKind::Tiff  ? layout.tiff.refusal
                                            : layout.refusal;
    page.refusal = ok ? Refusal::None : kind != Refusal::None ? kind : refusalOf(error);
    if (page.refusal == Refusal::NoMemory)
        errno = ENOMEM;
    return ok;
}

// Wraps run for a file: opens it, runs on the open descriptor, then tests that the file stayed the
// same. The stamp goes into `page` before run because checkKind compares against it.
bool runFile(const std::string& path, PageHeader& page, std::string& error, FIBITMAP** dib, int copies,
             bool keepDepth = false, ImageKind expected = ImageKind::Unknown)
{
    page = PageHeader();
    InputFile in(path, error);
    if (!in.ok()) {
        page.refusal = in.empty ? Refusal::Empty : Refusal::Unreadable;
        return false;
    }
    page.stamp = in.stamp;
    bool ok = run(in.bytes(), path, page, error, dib, copies, keepDepth, expected);
    // Bytes written over the file while it was read leave a page of both
    // contents, or a refusal that blames the file: it was changed.
    if (!in.unchanged()) {
        // The decode may have succeeded, so its bitmap is released here and the pointer cleared,
        // leaving the caller nothing stale.
        if (dib && *dib)
            releaseBitmap(*dib), *dib = nullptr;
        ok = changed(error, page.refusal);
    }
    // The path is added only now, after run has classified the bare message by its opening words.
    if (!ok)
        error = named(path, error);
    return ok;
}

} // namespace

// A JPEG gives 0 because the memory its check reports can be less than its pixels take.
std::uint64_t leastPageMemory(ImageKind kind, std::uint64_t width, std::uint64_t height, unsigned bits)
{
    return kind == ImageKind::Jpeg ? 0 : bitmapBytes(width, height, bits);
}

ImageKind detectKind(const PageBytes& bytes)
{
    return kindOf(bytes);
}

// Unknown has two meanings here: when the file was refused, `error` is set and `size` is 0; when
// its content is not recognized, `size` is set and `error` is left as it was.
ImageKind detectFileKind(const std::string& path, long long& size, std::string& error)
{
    InputFile in(path, error);
    size = in.ok() ? in.stamp.size : 0;
    return in.ok() ? kindOf(in.bytes()) : ImageKind::Unknown;
}

bool checkPage(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    page = PageHeader();
    return run(bytes, {}, page, error, nullptr, 0);
}

// Differs from checkPage only for a JPEG held in memory; other kinds get the same check.
bool checkOwnPage(const PageBytes& bytes, PageHeader& page, std::string& error)
{
    page = PageHeader();
    return run(bytes, {}, page, error, nullptr, 0, false, ImageKind::Unknown, true);
}

// std::hash promises equal results only within one run of the program, so the key should not be
// stored, and equal keys do not prove equal bytes.
std::uint64_t bytesKey(const unsigned char* data, std::size_t size)
{
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), size));
}

bool checkPageFile(const std::string& path, PageHeader& page, std::string& error)
{
    return runFile(path, page, error, nullptr, 0);
}

// The bitmap returned is the caller's to release; null means refused, with the reason in `error`
// and its class in `page.refusal`. Negative `copies` count as 0.
FIBITMAP* decodePage(const PageBytes& bytes, PageHeader& page, std::string& error, int copies, bool keepDepth)
{
    page = PageHeader();
    FIBITMAP* dib = nullptr;
    return run(bytes, {}, page, error, &dib, copies, keepDepth) ? dib : nullptr;
}

// As decodePage, but the error names the path, and a file that changed while it was being read is
// refused too.
FIBITMAP* decodePageFile(const std::string& path, PageHeader& page, std::string& error, int copies,
                         bool keepDepth, ImageKind expected)
{
    FIBITMAP* dib = nullptr;
    return runFile(path, page, error, &dib, copies, keepDepth, expected) ? dib : nullptr;
}

} // namespace docwriter
