#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testutil {

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "docw-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

FIBITMAP* makeBitmap(const ImageSpec& spec)
{
    FIBITMAP* dib = FreeImage_Allocate(spec.width, spec.height, spec.bpp);
    if (spec.bpp <= 8) {
        RGBQUAD* pal = FreeImage_GetPalette(dib);
        const int colours = 1 << spec.bpp;
        for (int i = 0; i < colours; ++i) {
            const BYTE v = static_cast<BYTE>(i * 255 / (colours - 1));
            pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = v;
        }
    }
    for (int y = 0; y < spec.height; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, y);
        for (int x = 0; x < spec.width; ++x) {
            const int v = (x * 5 + y * 3) & 255;
            if (spec.bpp == 1) {
                if ((x / 4 + y / 4) % 2)
                    line[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
            } else if (spec.bpp == 8) {
                line[x] = static_cast<BYTE>(v);
            } else {
                line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(v);
                line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>((x * y) & 255);
                line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(255 - v);
            }
        }
    }
    const auto dpm = static_cast<unsigned>(spec.dpi / 0.0254 + 0.5);
    FreeImage_SetDotsPerMeterX(dib, dpm);
    FreeImage_SetDotsPerMeterY(dib, dpm);
    return dib;
}

void writeImage(const std::string& path, const ImageSpec& spec)
{
    FIBITMAP* dib = makeBitmap(spec);
    const int flags = spec.format == FIF_JPEG ? JPEG_QUALITYGOOD : 0;
    const bool saved = FreeImage_Save(spec.format, dib, path.c_str(), flags);
    FreeImage_Unload(dib);
    if (!saved)
        throw std::runtime_error("cannot write " + path);
}

std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<unsigned char> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& path, const std::string& text)
{
    writeFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

bool exists(const std::string& path)
{
    return fs::exists(fs::symlink_status(path));
}

int run(const std::string& command, std::string* output)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// A field of /proc/self/status in KiB, or -1.
long statusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
} // namespace

int inChild(const std::function<int()>& body, long* grownKiB)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The peak starts again from what is resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long start = statusKiB("VmRSS:");
        const int status = body();
        const long grown = statusKiB("VmHWM:") - start;
        if (write(fds[1], &grown, sizeof grown) != sizeof grown)
            _exit(126);
        _exit(status);
    }
    close(fds[1]);
    long grown = -1;
    const bool got = pid > 0 && read(fds[0], &grown, sizeof grown) == sizeof grown;
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !got)
        return -1;
    if (grownKiB)
        *grownKiB = grown;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeProgressive(const std::string& source, const std::string& path)
{
    if (run("jpegtran -progressive -outfile " + quote(path) + " " + quote(source)) != 0)
        throw std::runtime_error("jpegtran failed for " + path);
}

void writeCutProgressive(const std::string& source, const std::string& path)
{
    writeProgressive(source, path);
    auto bytes = readFile(path);
    bytes.resize(bytes.size() * 2 / 3);
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    writeFile(path, bytes);
}

void writeForgedFrame(const std::string& source, const std::string& path, int width, int height)
{
    writeProgressive(source, path);
    auto bytes = readFile(path);
    for (std::size_t i = 0; i + 9 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC2) {
            bytes[i + 5] = static_cast<unsigned char>(height >> 8);
            bytes[i + 6] = static_cast<unsigned char>(height);
            bytes[i + 7] = static_cast<unsigned char>(width >> 8);
            bytes[i + 8] = static_cast<unsigned char>(width);
            writeFile(path, bytes);
            return;
        }
    throw std::runtime_error("no progressive frame in " + path);
}

std::vector<std::string> writeUncoveredPages(const std::string& source, const std::string& folder)
{
    writeCutProgressive(source, folder + "/cut-progressive.jpg");
    writeForgedFrame(source, folder + "/forged-65000.jpg", 65000, 65000);
    FIBITMAP* header = FreeImage_Load(FIF_JPEG, source.c_str(), FIF_LOAD_NOPIXELS);
    const int w = static_cast<int>(FreeImage_GetWidth(header)), h = static_cast<int>(FreeImage_GetHeight(header));
    FreeImage_Unload(header);
    writeForgedFrame(source, folder + "/forged-10x.jpg", 10 * w, 10 * h);
    return {"cut-progressive.jpg", "forged-65000.jpg", "forged-10x.jpg"};
}

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<unsigned char> withHuffmanTable(const std::vector<unsigned char>& jpeg, int cls, int id, int length,
                                            int count)
{
    const int size = 2 + 17 + count;
    std::vector<unsigned char> segment {0xFF, 0xC4, static_cast<unsigned char>(size >> 8),
                                        static_cast<unsigned char>(size), static_cast<unsigned char>(cls << 4 | id)};
    for (int len = 1; len <= 16; ++len)
        segment.push_back(len == length ? static_cast<unsigned char>(count) : 0);
    for (int i = 0; i < count; ++i)
        segment.push_back(static_cast<unsigned char>(i % 16));
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

bool samePixels(FIBITMAP* a, FIBITMAP* b)
{
    if (!a || !b)
        return false;
    FIBITMAP* ca = FreeImage_ConvertTo24Bits(a);
    FIBITMAP* cb = FreeImage_ConvertTo24Bits(b);
    bool same = ca && cb && FreeImage_GetWidth(ca) == FreeImage_GetWidth(cb)
        && FreeImage_GetHeight(ca) == FreeImage_GetHeight(cb);
    for (unsigned y = 0; same && y < FreeImage_GetHeight(ca); ++y)
        same = std::memcmp(FreeImage_GetScanLine(ca, static_cast<int>(y)), FreeImage_GetScanLine(cb, static_cast<int>(y)),
                           FreeImage_GetWidth(ca) * 3) == 0;
    if (ca)
        FreeImage_Unload(ca);
    if (cb)
        FreeImage_Unload(cb);
    return same;
}

} // namespace testutil
