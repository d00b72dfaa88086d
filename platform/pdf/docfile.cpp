#include "docfile.h"

#include <FreeImage.h>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace docwriter {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kRandomLength = 8;
const char kRandomDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kTempSuffix[] = ".part";

void splitPath(const std::string& target, std::string& dir, std::string& base)
{
    const std::size_t slash = target.rfind('/');
    dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// ".BASE.RANDOM.part", exactly as SiblingFile names its files.
bool isTempName(const std::string& name, const std::string& base)
{
    const std::size_t prefix = base.size() + 2;
    const std::size_t suffix = sizeof kTempSuffix - 1;
    if (name.size() != prefix + kRandomLength + suffix || name[0] != '.' || name.compare(1, base.size(), base) != 0
        || name[prefix - 1] != '.' || name.compare(prefix + kRandomLength, suffix, kTempSuffix) != 0)
        return false;
    for (int i = 0; i < kRandomLength; ++i)
        if (!std::strchr(kRandomDigits, name[prefix + i]) || name[prefix + i] == 0)
            return false;
    return true;
}

// Removes temporary files of `target` that no running writer holds: regular
// files of this user whose lock can be taken (a writer locks its file until
// it ends, and the kernel drops the lock of one that was killed).
void removeStaleTemps(const std::string& target)
{
    std::string dir, base;
    splitPath(target, dir, base);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        if (!isTempName(e->d_name, base))
            continue;
        const std::string path = dir + e->d_name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {}, now {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino
            && now.st_dev == st.st_dev)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

} // namespace

std::string targetProblem(const std::string& target)
{
    if (target.empty() || target.back() == '/')
        return "'" + target + "' names no file";
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : "'" + target + "': " + std::strerror(errno);
    if (S_ISREG(st.st_mode))
        return {};
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder"
        : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a special file";
    return "'" + target + "' is " + what + ", not a regular file";
}

std::string writeError(const std::string& target, int errnum)
{
    return "cannot write '" + target + "': " + std::strerror(errnum);
}

SiblingFile::SiblingFile(const std::string& target) : target_(target)
{
    error_ = targetProblem(target);
    if (!error_.empty()) {
        errno_ = EEXIST;
        return;
    }
    std::string dir, base;
    splitPath(target, dir, base);
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = dir + "." + base + ".";
        for (int i = 0; i < kRandomLength; ++i)
            name += kRandomDigits[rd() % 36];
        name += kTempSuffix;
        // 0666 so the finished file gets the permissions umask gives new files.
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temp_ = name;
            ::flock(fd_, LOCK_EX | LOCK_NB);
            buffer_.reserve(kBufferSize);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    errno_ = errno;
    error_ = "cannot create '" + target + "': " + std::strerror(errno_);
}

SiblingFile::~SiblingFile() { discard(); }

void SiblingFile::fail(const std::string& message, int errnum)
{
    if (errno_ != 0)
        return;
    errno_ = errnum ? errnum : EIO;
    error_ = message;
}

bool SiblingFile::writeOut(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(writeError(target_, n < 0 ? errno : ENOSPC), n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SiblingFile::flush()
{
    if (!ok())
        return false;
    const bool done = writeOut(buffer_.data(), buffer_.size());
    buffer_.clear();
    return done;
}

bool SiblingFile::write(const void* data, std::size_t size)
{
    if (!ok())
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    offset_ += size;
    if (buffer_.size() + size <= kBufferSize) {
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return true;
    }
    return flush() && writeOut(bytes, size);
}

bool SiblingFile::seek(std::uint64_t offset)
{
    if (!flush())
        return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail(writeError(target_, errno), errno);
        return false;
    }
    offset_ = offset;
    return true;
}

bool SiblingFile::commit()
{
    if (!flush()) {
        discard();
        return false;
    }
    // The lock stays on a second descriptor until the rename is done, so no
    // other writer takes the file for a leftover in between.
    const int hold = ::dup(fd_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail(writeError(target_, errno), errno);
    } else {
        const std::string problem = targetProblem(target_);
        if (!problem.empty())
            fail(problem, EEXIST);
        else if (::rename(temp_.c_str(), target_.c_str()) != 0)
            fail(writeError(target_, errno), errno);
        else
            temp_.clear();
    }
    if (hold >= 0)
        ::close(hold);
    if (!temp_.empty()) {
        discard();
        return false;
    }
    removeStaleTemps(target_);
    return true;
}

void SiblingFile::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
    buffer_ = {};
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

namespace {
ImageKind kindOf(FREE_IMAGE_FORMAT fif)
{
    switch (fif) {
    case FIF_JPEG: return ImageKind::Jpeg;
    case FIF_PNG: return ImageKind::Png;
    case FIF_BMP: return ImageKind::Bmp;
    case FIF_TIFF: return ImageKind::Tiff;
    case FIF_TARGA: return ImageKind::Tga;
    default: return ImageKind::Unknown;
    }
}
} // namespace

ImageKind detectKind(const unsigned char* data, std::size_t size)
{
    if (!data || size == 0 || size > 0xFFFFFFFFu)
        return ImageKind::Unknown;
    FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
    if (!mem)
        return ImageKind::Unknown;
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(mem, 0);
    FreeImage_CloseMemory(mem);
    return kindOf(fif);
}

ImageKind detectFileKind(const std::string& path, long long& size, std::string& error)
{
    struct stat st {};
    size = 0;
    if (::stat(path.c_str(), &st) != 0)
        error = path + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = path + ": not a regular file";
    else if (st.st_size == 0)
        error = path + ": empty file";
    if (!error.empty())
        return ImageKind::Unknown;
    size = st.st_size;
    return kindOf(FreeImage_GetFileType(path.c_str(), 0));
}

bool readWholeFile(const std::string& path, std::vector<unsigned char>& out, std::string& error)
{
    out.clear();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        error = path + ": not a regular file";
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    const std::size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
    const bool readError = std::ferror(f) != 0;
    std::fclose(f);
    if (readError || got != out.size()) {
        error = path + ": read error";
        out.clear();
        return false;
    }
    if (out.empty()) {
        error = path + ": empty file";
        return false;
    }
    return true;
}

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool dataEndedEarly;
};

void jpegErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings are ignored except the ones that mean the scan data ran out.
void jpegWarning(j_common_ptr cinfo, int level)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    if (level < 0 && (cinfo->err->msg_code == JWRN_HIT_MARKER || cinfo->err->msg_code == JWRN_JPEG_EOF))
        err->dataEndedEarly = true;
}

double densityToDpi(unsigned unit, unsigned density)
{
    if (unit == 1)
        return density;
    if (unit == 2)
        return density * 2.54;
    return 0;   // aspect ratio only
}

// Reads the header; with `decodeScan` also Huffman-decodes the whole scan
// (no inverse DCT), which finds scan data that ends before the last block.
// Plain C-style body: no object with a destructor may live across setjmp.
bool readJpeg(const unsigned char* data, std::size_t size, bool decodeScan, JpegInfo& info, char* message,
              bool& dataEndedEarly)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegWarning;
    err.message[0] = 0;
    err.dataEndedEarly = false;
    if (setjmp(err.jump)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    info.width = static_cast<int>(cinfo.image_width);
    info.height = static_cast<int>(cinfo.image_height);
    info.components = cinfo.num_components;
    info.adobeCmyk = cinfo.saw_Adobe_marker && cinfo.num_components == 4;
    info.xdpi = info.ydpi = 0;
    if (cinfo.saw_JFIF_marker) {
        info.xdpi = usableDpi(densityToDpi(cinfo.density_unit, cinfo.X_density));
        info.ydpi = usableDpi(densityToDpi(cinfo.density_unit, cinfo.Y_density));
    }
    if (decodeScan && cinfo.image_height > 0) {
        cinfo.do_fancy_upsampling = FALSE;
        cinfo.dct_method = JDCT_IFAST;
        jpeg_start_decompress(&cinfo);
        // Skipped rows are entropy-decoded only; the last one is decoded in
        // full, as skipping to the end would not read the data at all.
        jpeg_skip_scanlines(&cinfo, cinfo.output_height - 1);
        JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                    cinfo.output_width * cinfo.output_components, 1);
        jpeg_read_scanlines(&cinfo, row, 1);
        jpeg_finish_decompress(&cinfo);
    }
    dataEndedEarly = err.dataEndedEarly;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::uint32_t be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; }

bool isRst(int m) { return m >= 0xD0 && m <= 0xD7; }

// Position just after the next marker code at or after `pos` (skipping fill
// bytes, stuffed zeros and anything that is not a marker), or `size`.
std::size_t nextMarker(const unsigned char* s, std::size_t pos, std::size_t size, int& marker)
{
    while (pos + 1 < size) {
        const auto* ff = static_cast<const unsigned char*>(std::memchr(s + pos, 0xFF, size - pos - 1));
        if (!ff)
            break;
        pos = static_cast<std::size_t>(ff - s) + 1;
        while (pos < size && s[pos] == 0xFF)
            ++pos;
        if (pos < size && s[pos] != 0) {
            marker = s[pos];
            return pos + 1;
        }
    }
    marker = -1;
    return size;
}

bool isFrameMarker(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the segments and the scan data up to the end-of-image marker, the
// way a decoder meets them; bytes after it are left alone.
bool walkJpeg(const unsigned char* s, std::size_t size, int& frame, std::string& error)
{
    frame = 0;
    bool sawScan = false;
    std::size_t pos = 2;
    while (true) {
        int m;
        pos = nextMarker(s, pos, size, m);
        if (m < 0) {
            error = sawScan ? "truncated JPEG image (the scan data ends without an end-of-image marker)"
                            : "truncated JPEG image (the header ends before the image data)";
            return false;
        }
        if (m == 0xD9) {
            if (sawScan)
                return true;
            error = "damaged JPEG image (end-of-image marker before any image data)";
            return false;
        }
        if (m == 0xD8 || m == 0x01 || isRst(m))
            continue;
        if (size - pos < 2 || be16(s + pos) < 2 || be16(s + pos) > size - pos) {
            error = "truncated JPEG image (a header segment is cut short)";
            return false;
        }
        if (isFrameMarker(m) && frame == 0)
            frame = m;
        pos += be16(s + pos);
        if (m == 0xDA) {
            if (frame == 0) {
                error = "damaged JPEG image (image data before the frame header)";
                return false;
            }
            sawScan = true;   // the scan data runs to the next marker
        }
    }
}

bool checkJpeg(bool headerRead, const char* message, const JpegInfo& info, bool dataEndedEarly, std::string& error)
{
    if (!headerRead)
        error = std::string("damaged JPEG image: ") + message;
    else if (info.components != 1 && info.components != 3 && info.components != 4)
        error = "unsupported JPEG colour layout";
    else if (dataEndedEarly)
        error = "truncated JPEG image (the scan data ends before the last block)";
    return error.empty();
}

} // namespace

double usableDpi(double dpi)
{
    return dpi >= 10 && dpi <= 10000 ? dpi : 0;
}

bool probeJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error)
{
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        error = "not a JPEG image";
        return false;
    }
    if (!walkJpeg(data, size, info.frame, error))
        return false;
    // Sequential Huffman-coded data is decoded to find a scan cut short;
    // other processes keep the structural check only.
    const bool decodeScan = info.frame == 0xC0 || info.frame == 0xC1;
    char message[JMSG_LENGTH_MAX] = {};
    bool dataEndedEarly = false;
    const bool read = readJpeg(data, size, decodeScan, info, message, dataEndedEarly);
    return checkJpeg(read, message, info, dataEndedEarly, error);
}

bool probeJpegFile(const std::string& path, JpegInfo& info, std::string& error, std::vector<unsigned char>& buffer)
{
    return readWholeFile(path, buffer, error) && probeJpeg(buffer.data(), buffer.size(), info, error);
}

double dpiFromDotsPerMeter(double dpm)
{
    const double dpi = dpm * 0.0254;
    return usableDpi(std::abs(dpi - std::round(dpi)) <= 0.02541 ? std::round(dpi) : dpi);
}

bool pngComplete(const unsigned char* data, std::size_t size)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return data && size >= sizeof signature + sizeof iend
        && std::memcmp(data, signature, sizeof signature) == 0
        && std::memcmp(data + size - sizeof iend, iend, sizeof iend) == 0;
}

namespace {
std::uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
} // namespace

bool bmpComplete(const unsigned char* data, std::size_t size)
{
    if (!data || size < 26 || data[0] != 'B' || data[1] != 'M')
        return false;
    const std::uint64_t pixelOffset = le32(data + 10);
    const std::uint32_t headerSize = le32(data + 14);
    std::uint64_t width, height, bpp, compression = 0;
    if (headerSize == 12) {
        width = le16(data + 18);
        height = le16(data + 20);
        bpp = le16(data + 24);
    } else if (headerSize >= 40 && size >= 34) {
        const auto w = static_cast<std::int32_t>(le32(data + 18));
        const auto h = static_cast<std::int32_t>(le32(data + 22));
        width = static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w);
        height = static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
        bpp = le16(data + 28);
        compression = le32(data + 30);
    } else {
        return false;
    }
    if (compression != 0 && compression != 3)
        return true;   // run-length data: its length is not known from the header
    const std::uint64_t stride = (width * bpp + 31) / 32 * 4;
    return pixelOffset + stride * height <= size;
}

} // namespace docwriter
