#include "docfile.h"

#include <FreeImage.h>
#include <jpeglib.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace docwriter {

SiblingFile::SiblingFile(const std::string& target) : target_(target)
{
    if (target.empty() || target.back() == '/')
        return;
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::random_device rd;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = dir + "." + base + ".";
        for (int i = 0; i < 8; ++i)
            name += digits[rd() % 36];
        name += ".part";
        // 0666 so the finished file gets the permissions umask gives new files.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temp_ = name;
            return;
        }
        if (errno != EEXIST)
            return;
    }
}

SiblingFile::~SiblingFile() { discard(); }

bool SiblingFile::commit()
{
    if (temp_.empty())
        return false;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

void SiblingFile::discard()
{
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    temp_.clear();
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
};

void jpegErrorExit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

double densityToDpi(unsigned unit, unsigned density)
{
    if (density == 0)
        return 0;
    if (unit == 1)
        return density;
    if (unit == 2)
        return density * 2.54;
    return 0;   // aspect ratio only
}

// Plain C-style body: no object with a destructor may live across setjmp.
bool readJpegHeader(const unsigned char* data, std::size_t size, FILE* file, JpegInfo& info, char* message)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilence;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    if (file)
        jpeg_stdio_src(&cinfo, file);
    else
        jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    info.width = static_cast<int>(cinfo.image_width);
    info.height = static_cast<int>(cinfo.image_height);
    info.components = cinfo.num_components;
    info.adobeCmyk = cinfo.saw_Adobe_marker && cinfo.num_components == 4;
    info.xdpi = info.ydpi = 0;
    if (cinfo.saw_JFIF_marker) {
        info.xdpi = densityToDpi(cinfo.density_unit, cinfo.X_density);
        info.ydpi = densityToDpi(cinfo.density_unit, cinfo.Y_density);
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The end-of-image marker, after any zero padding some writers add.
bool endsWithEoi(const unsigned char* data, std::size_t size)
{
    while (size > 2 && data[size - 1] == 0)
        --size;
    return size >= 2 && data[size - 2] == 0xFF && data[size - 1] == 0xD9;
}

bool checkJpeg(bool headerRead, const char* message, const JpegInfo& info, bool complete, std::string& error)
{
    if (!headerRead)
        error = std::string("damaged JPEG image: ") + message;
    else if (info.components != 1 && info.components != 3 && info.components != 4)
        error = "unsupported JPEG colour layout";
    else if (!complete)
        error = "truncated JPEG image (no end-of-image marker)";
    return error.empty();
}

} // namespace

bool probeJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error)
{
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        error = "not a JPEG image";
        return false;
    }
    char message[JMSG_LENGTH_MAX] = {};
    const bool read = readJpegHeader(data, size, nullptr, info, message);
    return checkJpeg(read, message, info, endsWithEoi(data, size), error);
}

bool probeJpegFile(const std::string& path, JpegInfo& info, std::string& error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    unsigned char tail[4096];
    bool ok = std::fread(tail, 1, 2, f) == 2 && tail[0] == 0xFF && tail[1] == 0xD8 && std::fseek(f, 0, SEEK_SET) == 0;
    if (!ok) {
        std::fclose(f);
        error = "not a JPEG image";
        return false;
    }
    char message[JMSG_LENGTH_MAX] = {};
    const bool read = readJpegHeader(nullptr, 0, f, info, message);
    std::size_t got = 0;
    if (read && std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        const long want = size < static_cast<long>(sizeof tail) ? size : static_cast<long>(sizeof tail);
        if (size > 0 && std::fseek(f, size - want, SEEK_SET) == 0)
            got = std::fread(tail, 1, static_cast<std::size_t>(want), f);
    }
    std::fclose(f);
    return checkJpeg(read, message, info, endsWithEoi(tail, got), error);
}

double dpiFromDotsPerMeter(double dpm)
{
    const double dpi = dpm * 0.0254;
    return std::abs(dpi - std::round(dpi)) < 0.013 ? std::round(dpi) : dpi;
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
