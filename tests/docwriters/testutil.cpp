/*
 * Makes the page files the writer tests work on, runs commands and child processes for them, and
 * compares bitmaps. Bitmaps from makeBitmap are saved through FreeImage, while crafted JPEG, BMP,
 * PNG and TIFF pages are put together byte by byte in vectors, with headers that need not match a
 * real picture. These builders share put for integers and, for JPEG, marker for segments; the
 * finished vector goes to disk through writeFile. The process helpers return a child's exit code,
 * or -1 when there is none to report.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace fs = std::filesystem;

namespace testutil {

TempDir::TempDir()
{
    std::string tmpl = (fs::temp_directory_path() / "docw-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable copy that ends in a null byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failed removal instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets a test compare the names with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// The caller owns the bitmap and unloads it. The pattern depends only on the spec, so two calls
// with the same spec give the same pixels. Depths of 1, 8 and 24 bits are drawn.
FIBITMAP* makeBitmap(const ImageSpec& spec)
{
    FIBITMAP* dib = FreeImage_Allocate(spec.width, spec.height, spec.bpp);
    if (spec.bpp <= 8) {
        RGBQUAD* pal = FreeImage_GetPalette(dib);
        // The palette is an even grey ramp: 1 bit gives 0 and 255, and 8 bits give i * 255 / 255 =
        // i, so a pixel's index is also its grey value.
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
                // Squares of 4 x 4 pixels alternate, and the leftmost pixel is the highest bit. At
                // x = 5, y = 0 the sum 1 + 0 is odd, so bit 0x80 >> 5 = 0x04 of byte 0 is set.
                if ((x / 4 + y / 4) % 2)
                    line[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
            } else if (spec.bpp == 8) {
                line[x] = static_cast<BYTE>(v);
            } else {
                // FreeImage's channel order differs between platforms, so the offsets come from
                // its constants.
                line[x * 3 + FI_RGBA_RED] = static_cast<BYTE>(v);
                line[x * 3 + FI_RGBA_GREEN] = static_cast<BYTE>((x * y) & 255);
                line[x * 3 + FI_RGBA_BLUE] = static_cast<BYTE>(255 - v);
            }
        }
    }
    // Inches to metres, rounded to the nearest: 300 dpi is 11811.02, stored as 11811.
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

// Opening at the end makes tellg the file's size. A file that cannot be opened gives an empty
// vector, just as an empty file does.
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

// An existing file is truncated and written in place, not replaced by a new one, so it stays the
// same file to anyone who has it open.
void writeFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeText(const std::string& path, const std::string& text)
{
    writeFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

int openFds()
{
    int count = 0;
    // Names that start with a dot are skipped, which leaves out the folder's own "." and ".."
    // entries.
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
        --count;   // the folder's own
    }
    return count;
}

bool exists(const std::string& path)
{
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing.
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
    // The output is read to its end before pclose waits; a command that fills the pipe would
    // otherwise block and never exit.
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
    // The field must stand at the start of the line, colon included; atol then skips the blanks
    // before the number and stops at the unit.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
} // namespace

long peakGrowthKiB(const std::function<void()>& body)
{
    // The peak starts again from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above closes at the end of its statement, so the reset has been written
    // out before this reading is taken.
    const long start = statusKiB("VmRSS:");
    body();
    return statusKiB("VmHWM:") - start;
}

// The body's result travels as the exit code, so only its low 8 bits arrive, and the memory growth
// comes through a pipe. A child that is killed, or ends before it sends the growth, gives -1.
int inChild(const std::function<int()>& body, long* grownKiB)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // Output still in stdio buffers would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int status = 0;
        const long grown = peakGrowthKiB([&] { status = body(); });
        if (write(fds[1], &grown, sizeof grown) != sizeof grown)
            _exit(126);
        // _exit skips the exit handlers and static destructors, which belong to the parent's run
        // of the program.
        _exit(status);
    }
    // The parent has to close its own write end: otherwise the read below would wait forever for a
    // child that died without writing.
    close(fds[1]);
    long grown = -1;
    const bool got = pid > 0 && read(fds[0], &grown, sizeof grown) == sizeof grown;
    close(fds[0]);
    int status = 0;
    // waitpid comes before the test of got, so the child is reaped even when it sent nothing.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !got)
        return -1;
    if (grownKiB)
        *grownKiB = grown;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int inLimitedChild(std::uint64_t room, const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The limit is the address space in use now plus room, which is in bytes while VmSize is
        // in KiB. With 200000 KiB in use and 1 MiB of room it is 204800000 + 1048576 bytes. Exit
        // code 125 means the limit could not be set.
        const rlimit limit {static_cast<rlim_t>(statusKiB("VmSize:")) * 1024 + room, RLIM_INFINITY};
        _exit(setrlimit(RLIMIT_AS, &limit) == 0 ? body() : 125);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both files are small beside their pictures. The BMP takes 48 runs and one end code per row, 98
// bytes, so about 1.2 MB stand for 144 million pixels.
std::vector<std::string> writePagesWithoutRoom(const std::string& folder)
{
    writeFile(folder + "/progressive.jpg", progressiveJpeg(20000, 20000, 1, 1));
    const std::vector<std::uint32_t> palette(256, 0x808080);
    writeFile(folder + "/big.bmp", bmpBytes(12000, 12000, 8, 1, {}, palette, rleRows(12000, 12000)));
    return {"progressive.jpg", "big.bmp"};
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
    // Two thirds of the bytes are kept, 6000 of 9000 for example, and an end-of-image marker is
    // added, so the file ends formally while its later data is gone.
    bytes.resize(bytes.size() * 2 / 3);
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    writeFile(path, bytes);
}

void writeForgedFrame(const std::string& source, const std::string& path, int width, int height)
{
    writeProgressive(source, path);
    auto bytes = readFile(path);
    // Looks for the progressive frame marker. After its two bytes come the length (2) and the
    // precision (1), so the height is at i + 5 and the width at i + 7, high byte first. A side of
    // 65000 is 0xFDE8, stored as FD E8. The scans stay those of the source picture.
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
    // Only the header is loaded, as just the size is needed.
    FIBITMAP* header = FreeImage_Load(FIF_JPEG, source.c_str(), FIF_LOAD_NOPIXELS);
    const int w = static_cast<int>(FreeImage_GetWidth(header)), h = static_cast<int>(FreeImage_GetHeight(header));
    FreeImage_Unload(header);
    // Ten times each side claims a hundred times the area. The frame holds 16-bit sides, so the
    // source may be at most 6553 pixels wide or high.
    writeForgedFrame(source, folder + "/forged-10x.jpg", 10 * w, 10 * h);
    return {"cut-progressive.jpg", "forged-65000.jpg", "forged-10x.jpg"};
}

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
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
    // The segment's length counts its own 2 bytes, the class and id byte, 16 code counts and the
    // symbols: 3 symbols give 22. The segment goes in right after the 2-byte start marker, ahead
    // of the file's own tables.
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

namespace {

// Appends the low bytes of v: 0x0102 in two bytes is 02 01, as BMP and TIFF here need, or 01 02
// with bigEndian, as JPEG and PNG need.
void put(std::vector<unsigned char>& b, std::uint32_t v, int bytes, bool bigEndian = false)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
}

// The length covers itself and the body but not the marker, so a 65-byte body is stored as 67. It
// has 16 bits, which limits the body to 65533 bytes.
void marker(std::vector<unsigned char>& b, int code, const std::vector<unsigned char>& body)
{
    b.push_back(0xFF);
    b.push_back(static_cast<unsigned char>(code));
    put(b, static_cast<std::uint32_t>(body.size() + 2), 2, true);
    b.insert(b.end(), body.begin(), body.end());
}

// The start of a crafted JPEG: one quantisation table, the frame (every
// component sampled 1 x 1) and Huffman tables of one 1-bit code each.
std::vector<unsigned char> jpegHead(int frame, int width, int height, int components, int acSymbol)
{
    std::vector<unsigned char> b {0xFF, 0xD8};
    std::vector<unsigned char> dqt {0};
    dqt.resize(65, 1);
    marker(b, 0xDB, dqt);
    std::vector<unsigned char> sof {8};
    put(sof, static_cast<std::uint32_t>(height), 2, true);
    put(sof, static_cast<std::uint32_t>(width), 2, true);
    sof.push_back(static_cast<unsigned char>(components));
    for (int c = 1; c <= components; ++c)
        sof.insert(sof.end(), {static_cast<unsigned char>(c), 0x11, 0});
    marker(b, frame, sof);
    for (const auto& [cls, symbol] : {std::pair {0, 0}, std::pair {1, acSymbol}}) {
        // A single code of length 1 is the bit 0, so each zero bit where a code is expected
        // decodes to this table's one symbol. That is what lets scan fill its data with zeros.
        std::vector<unsigned char> dht {static_cast<unsigned char>(cls << 4), 1};
        dht.resize(17, 0);
        dht.push_back(static_cast<unsigned char>(symbol));
        marker(b, 0xC4, dht);
    }
    return b;
}

void scan(std::vector<unsigned char>& b, std::vector<unsigned char> header, std::uint64_t zeroBits)
{
    marker(b, 0xDA, header);
    // Bits are rounded up to whole bytes: 15 bits take 2. Zero bytes also need none of the
    // stuffing that JPEG asks for after 0xFF.
    b.resize(b.size() + (zeroBits + 7) / 8, 0);
}

std::uint64_t blocksOf(int width, int height)
{
    // Partly covered blocks count as whole: 20 x 9 pixels are 3 * 2 = 6. The factors are widened
    // first so that large sides cannot overflow an int.
    return std::uint64_t((width + 7) / 8) * std::uint64_t((height + 7) / 8);
}

} // namespace

std::vector<unsigned char> progressiveJpeg(int width, int height, int components, int acScans)
{
    // The AC code is an end-of-band run of 2^14 blocks: 15 zero bits.
    std::vector<unsigned char> b = jpegHead(0xC2, width, height, components, 0xE0);
    std::vector<unsigned char> dc {static_cast<unsigned char>(components)};
    for (int c = 1; c <= components; ++c)
        dc.insert(dc.end(), {static_cast<unsigned char>(c), 0});
    dc.insert(dc.end(), {0, 0, 0});
    // The first scan carries the DC values of all components, one zero bit per block, each meaning
    // no change from the block before.
    scan(b, dc, blocksOf(width, height) * static_cast<std::uint64_t>(components));
    for (int i = 0; i < acScans; ++i) {
        // Each further scan sends one coefficient of component 1. The bands run from 1 to 63 and
        // then start again, so any number of scans can be asked for.
        const auto band = static_cast<unsigned char>(1 + i % 63);
        // The runs are rounded up to cover the last blocks. At 20000 x 20000 there are 6250000
        // blocks, hence 382 runs, 5730 bits and 717 bytes per scan.
        scan(b, {1, 1, 0, band, band, 0}, (blocksOf(width, height) + (1 << 14) - 1) / (1 << 14) * 15);
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

std::vector<unsigned char> baselineJpeg(int width, int height)
{
    // Each block: DC difference 0 and end of block, a 0 bit each.
    std::vector<unsigned char> b = jpegHead(0xC0, width, height, 1, 0x00);
    scan(b, {1, 1, 0, 0, 63, 0}, blocksOf(width, height) * 2);
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

std::vector<unsigned char> withExifBomb(const std::vector<unsigned char>& jpeg)
{
    // A little-endian TIFF header whose directory starts at byte 8 and claims 0xFFFF entries,
    // while only the ten added below are there.
    std::vector<unsigned char> exif {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF};
    for (int i = 0; i < 10; ++i)
        exif.insert(exif.end(), {0x0F, 0x01, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0});
    exif.insert(exif.end(), {0, 0, 0, 0});
    std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + 2);
    marker(out, 0xE1, exif);
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::vector<unsigned char> bmpBytes(int width, int height, int bits, int compression,
                                    const std::vector<std::uint32_t>& masks, const std::vector<std::uint32_t>& palette,
                                    const std::vector<unsigned char>& data, int headerSize)
{
    std::vector<unsigned char> b {'B', 'M'};
    // Pixels start after the 14-byte file header, the info header, the masks and the palette: 14 +
    // 40 + 4 * 256 = 1078 for a 40-byte header and 256 colours.
    const auto offset = static_cast<std::uint32_t>(14 + headerSize + 4 * (masks.size() + palette.size()));
    put(b, offset + static_cast<std::uint32_t>(data.size()), 4);
    put(b, 0, 4);
    put(b, offset, 4);
    put(b, static_cast<std::uint32_t>(headerSize), 4);
    put(b, static_cast<std::uint32_t>(width), 4);
    put(b, static_cast<std::uint32_t>(height), 4);
    put(b, 1, 2);
    put(b, static_cast<std::uint32_t>(bits), 2);
    put(b, static_cast<std::uint32_t>(compression), 4);
    put(b, static_cast<std::uint32_t>(data.size()), 4);
    put(b, 11811, 4);
    put(b, 11811, 4);
    put(b, static_cast<std::uint32_t>(palette.size()), 4);
    put(b, 0, 4);
    // The fields above fill 54 bytes, which is a 40-byte info header; a longer one is padded with
    // zeros here, before the masks and palette.
    b.resize(14 + static_cast<std::size_t>(headerSize), 0);
    for (std::uint32_t m : masks)
        put(b, m, 4);
    for (std::uint32_t c : palette)
        put(b, c, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<unsigned char> rleRows(int width, int rows)
{
    std::vector<unsigned char> data;
    for (int y = 0; y < rows; ++y) {
        // A run's length is one byte, so a row of 600 pixels becomes runs of 255, 255 and 90, all
        // of palette index 7.
        for (int x = 0; x < width; x += 255)
            data.insert(data.end(), {static_cast<unsigned char>(std::min(255, width - x)), 7});
        // 0 0 ends a row and 0 1 ends the bitmap, so the last row takes the second code in place
        // of the first.
        data.insert(data.end(), {0, static_cast<unsigned char>(y + 1 < rows ? 0 : 1)});
    }
    return data;
}

std::vector<unsigned char> pngBytes(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& chunks)
{
    std::vector<unsigned char> b {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& [type, data] : chunks) {
        put(b, static_cast<std::uint32_t>(data.size()), 4, true);
        // The checksum covers the type and the data but not the length, so its start is marked
        // after the length is written.
        const std::size_t start = b.size();
        b.insert(b.end(), type.begin(), type.end());
        b.insert(b.end(), data.begin(), data.end());
        put(b, static_cast<std::uint32_t>(crc32(0, b.data() + start, static_cast<uInt>(b.size() - start))), 4, true);
    }
    return b;
}

// The reverse of pngBytes for a well-formed file. Checksums are dropped, as pngBytes works them
// out anew, so a test can alter chunks and join them again.
std::vector<std::pair<std::string, std::vector<unsigned char>>> pngChunks(const std::vector<unsigned char>& png)
{
    std::vector<std::pair<std::string, std::vector<unsigned char>>> chunks;
    // Starts after the 8-byte signature. A chunk takes 12 bytes beside its data: length, type and
    // checksum, 4 each.
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        chunks.emplace_back(std::string(png.begin() + at + 4, png.begin() + at + 8),
                            std::vector<unsigned char>(png.begin() + at + 8, png.begin() + at + 8 + length));
        at += 12 + length;
    }
    return chunks;
}

std::vector<unsigned char> tiffBytes(std::uint32_t width, std::uint32_t height, int samples, int bits,
                                     int photometric, std::uint32_t stripBytes)
{
    // Header, then the directory (its tags in order), then the strip.
    const struct {
        std::uint16_t tag, type;
        std::uint32_t value;
    } tags[] = {{256, 4, width}, {257, 4, height}, {258, 3, static_cast<std::uint32_t>(bits)}, {259, 3, 1},
                {262, 3, static_cast<std::uint32_t>(photometric)}, {273, 4, 0}, {277, 3, static_cast<std::uint32_t>(samples)},
                {278, 4, height}, {279, 4, stripBytes}};
    const std::uint32_t count = sizeof tags / sizeof tags[0];
    // The strip follows the 8-byte header, the 2-byte count, nine 12-byte entries and the 4-byte
    // link to a next directory: 8 + 2 + 108 + 4 = 122.
    const std::uint32_t strip = 8 + 2 + 12 * count + 4;
    std::vector<unsigned char> b {'I', 'I', 42, 0, 8, 0, 0, 0};
    put(b, count, 2);
    for (const auto& t : tags) {
        put(b, t.tag, 2);
        put(b, t.type, 2);
        put(b, 1, 4);
        // Tag 273 holds the strip's offset, known only once the entries are counted, so its 0 in
        // the table is replaced here. A 2-byte value can be written as 4 because little-endian
        // order puts it first.
        put(b, t.tag == 273 ? strip : t.value, 4);
    }
    put(b, 0, 4);
    b.resize(b.size() + stripBytes, 0);
    return b;
}

// The largest difference in any colour channel: 0 for equal pictures, -1 when a bitmap is null,
// cannot be converted or has another size. Both are compared as 24-bit copies, so their depths may
// differ.
int maxDifference(FIBITMAP* a, FIBITMAP* b)
{
    if (!a || !b)
        return -1;
    FIBITMAP* ca = FreeImage_ConvertTo24Bits(a);
    FIBITMAP* cb = FreeImage_ConvertTo24Bits(b);
    int most = ca && cb && FreeImage_GetWidth(ca) == FreeImage_GetWidth(cb)
            && FreeImage_GetHeight(ca) == FreeImage_GetHeight(cb)
        ? 0
        : -1;
    for (unsigned y = 0; most >= 0 && y < FreeImage_GetHeight(ca); ++y) {
        const BYTE* la = FreeImage_GetScanLine(ca, static_cast<int>(y));
        const BYTE* lb = FreeImage_GetScanLine(cb, static_cast<int>(y));
        for (unsigned x = 0; x < FreeImage_GetWidth(ca) * 3; ++x)
            most = std::max(most, std::abs(la[x] - lb[x]));
    }
    if (ca)
        FreeImage_Unload(ca);
    if (cb)
        FreeImage_Unload(cb);
    return most;
}

} // namespace testutil
