/*
 * Runs the document writer as a separate program through shell commands and judges it by its exit
 * status, its printed text and the files it leaves. The tests build pages in a fresh folder, have
 * tool() make the command line, and often repeat a case for both formats; pdfinfo, qpdf, unzip and
 * image readers then look into the result. Where a run must be refused, a file holding "previous"
 * is often put at the output path first, to show that it is kept. Some tests need a private mount
 * namespace, others preload libraries that make allocations, thread starts or page reads go wrong.
 */
#include "testutil.h"
#include "MachineRoot.h"
#include "ScopedMount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sstream>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace testutil;

namespace {

// The paths are quoted and the format, a plain word, is not. The output path comes before the
// pages, whose order here is their order in the document. As the result is plain shell text,
// callers can put environment settings, a umask or a timeout in front of it.
std::string tool(const std::string& format, const std::string& out, const std::vector<std::string>& images)
{
    std::string cmd = quote(DOCWRITER_TOOL) + " " + format + " " + quote(out);
    for (const auto& i : images)
        cmd += " " + quote(i);
    return cmd;
}

} // namespace

// Bad input: a clear message, a failure status, no output file, and an
// existing file at the output path left as it was.
TEST(DocwriterTool, BadImagesLeaveNoOutput)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "good.bmp", {FIF_BMP, 40, 30, 24, 300});
    // PNG data under a JPEG name, so the contents contradict the name.
    writeImage(dir / "png.jpg", {FIF_PNG, 40, 30, 24, 300});
    const auto jpg = readFile(dir / "good.jpg");
    const auto bmp = readFile(dir / "good.bmp");
    writeFile(dir / "empty.jpg", {});
    // Losing the last 40 bytes takes the end-of-image marker away along with the end of the scan.
    writeFile(dir / "cut.jpg", std::vector<unsigned char>(jpg.begin(), jpg.end() - 40));
    writeFile(dir / "cut.bmp", std::vector<unsigned char>(bmp.begin(), bmp.begin() + bmp.size() / 2));
    // Listed before the first run: the later comparisons with this list also fail on a temporary
    // file that a refused run leaves behind.
    const auto sources = dir.entries();

    const char* const bad[] = {"missing.jpg", "empty.jpg", "cut.jpg", "png.jpg", "cut.bmp"};
    for (const char* format : {"pdf", "ofd"})
        for (const char* image : bad)
            for (bool existing : {false, true}) {
                SCOPED_TRACE(std::string(format) + " " + image + (existing ? " over an existing file" : ""));
                const std::string out = dir / (std::string("out.") + format);
                if (existing)
                    writeText(out, "previous");
                std::string output;
                // The good page comes first, so the writer meets the bad one when it already has a
                // page to write, and the message must name the second.
                EXPECT_EQ(run(tool(format, out, {dir / "good.jpg", dir / image}), &output), 1);
                EXPECT_NE(output.find(image), std::string::npos) << output;
                if (existing) {
                    EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
                    // Removed before the listing below, so the same list of sources holds with and
                    // without an earlier file.
                    std::remove(out.c_str());
                }
                EXPECT_EQ(dir.entries(), sources);
            }
}

TEST(DocwriterTool, PageSizesFollowTheResolution)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 600, 300, 24, 300});   // 2 x 1 inches
    writeImage(dir / "b.bmp", {FIF_BMP, 150, 300, 8, 150});     // 1 x 2 inches
    std::string text;
    ASSERT_EQ(run(tool("pdf", dir / "out.pdf", {dir / "a.jpg", dir / "b.bmp"}), &text), 0) << text;
    // PDF sizes are in points, 72 to the inch: 600 pixels at 300 dpi are 2 inches, so 144, and 300
    // pixels at 300 dpi are 72.
    ASSERT_EQ(run("pdfinfo -l 2 " + quote(dir / "out.pdf"), &text), 0);
    EXPECT_NE(text.find("Page    1 size:  144 x 72 pts"), std::string::npos) << text;
    EXPECT_NE(text.find("Page    2 size:  72 x 144 pts"), std::string::npos) << text;

    ASSERT_EQ(run(tool("ofd", dir / "out.ofd", {dir / "a.jpg", dir / "b.bmp"}), &text), 0) << text;
    // OFD sizes are in millimetres and its page folders count from 0: 2 inches are 50.8 and 1 inch
    // is 25.4.
    for (const auto& [page, box] : {std::pair {"0", "0 0 50.8 25.4"}, std::pair {"1", "0 0 25.4 50.8"}}) {
        ASSERT_EQ(run("unzip -p " + quote(dir / "out.ofd") + " Doc_0/Pages/Page_" + page + "/Content.xml", &text), 0);
        EXPECT_NE(text.find(std::string("<ofd:PhysicalBox>") + box + "</ofd:PhysicalBox>"), std::string::npos) << text;
    }
}

namespace {

// A noisy JPEG, so it does not shrink to a few hundred bytes.
void writeNoisyJpeg(const std::string& path, int width, int height)
{
    FIBITMAP* dib = FreeImage_Allocate(width, height, 24);
    // A fixed seed gives the same pixels on each run, so sizes and offsets taken from the file can
    // be reproduced.
    std::mt19937 rng(7);
    for (int y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, y);
        for (int x = 0; x < width * 3; ++x)
            line[x] = static_cast<BYTE>(rng());
    }
    // 300 dpi in dots per metre: 300 / 0.0254 is 11811 when rounded.
    FreeImage_SetDotsPerMeterX(dib, 11811);
    FreeImage_SetDotsPerMeterY(dib, 11811);
    const bool saved = FreeImage_Save(FIF_JPEG, dib, path.c_str(), 90);
    FreeImage_Unload(dib);
    if (!saved)
        throw std::runtime_error("cannot write " + path);
}

// Pixels per metre straight into a BMP header, for values no dpi gives.
void setBmpDotsPerMeter(const std::string& path, std::uint32_t dpm)
{
    auto bytes = readFile(path);
    // The horizontal and vertical resolution fields, 24 and 28 bytes into the info header that
    // follows the 14-byte file header. The lowest byte goes first: 5905 is 0x1711 and is stored as
    // 11 17 00 00.
    for (int field : {38, 42})
        for (int i = 0; i < 4; ++i)
            bytes[field + i] = static_cast<unsigned char>(dpm >> (8 * i));
    writeFile(path, bytes);
}

// The top byte is made unsigned before its shift, as 0x80 and above would not fit a signed int
// when moved up by 24 bits. The caller must make sure that four bytes are left at `at`.
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

// Where the parts of a finished document start: the first image, what
// follows the last image (OFD: the XML parts; PDF: the page tree) and the
// directory (OFD: the ZIP central directory; PDF: the cross-reference table).
struct Layout {
    // Byte offsets from the start of the file, `end` being its size. For OFD an entry starts at
    // its local ZIP header, not at its data.
    std::size_t firstImage = 0, afterFirstImage = 0, tail = 0, directory = 0, end = 0;
};

// Expects a complete document that the tool wrote, with at least one image; the disk-full rows use
// it to find how much room lets a second, equal document get just as far as a chosen part.
Layout layoutOf(const std::string& format, const std::string& path)
{
    const auto b = readFile(path);
    Layout l;
    l.end = b.size();
    if (format == "ofd") {
        // The end record of a ZIP file without a comment is its last 22 bytes, and holds the
        // offset of the central directory at byte 16.
        const std::size_t eocd = b.size() - 22;
        l.directory = le32(b, eocd + 16);
        std::vector<std::pair<std::string, std::size_t>> entries;
        // Walks the central directory. An entry has 46 fixed bytes, with the lengths of its name,
        // extra field and comment at 28, 30 and 32 and its local header's offset at 42, followed
        // by those three parts. The walk ends where the entry signature no longer matches or the
        // end record begins.
        for (std::size_t at = l.directory; at + 46 <= eocd && le32(b, at) == 0x02014b50;) {
            const std::size_t n = b[at + 28] | b[at + 29] << 8, m = b[at + 30] | b[at + 31] << 8,
                              k = b[at + 32] | b[at + 33] << 8;
            entries.emplace_back(std::string(b.begin() + at + 46, b.begin() + at + 46 + n), le32(b, at + 42));
            at += 46 + n + m + k;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // An offset still at 0 means that no image was seen yet, so later images do not
            // replace the first. The next directory entry gives the image's end, which relies on
            // the directory listing the entries in file order.
            if (entries[i].first.find("/Res/") != std::string::npos && l.firstImage == 0) {
                l.firstImage = entries[i].second;
                l.afterFirstImage = entries[i + 1].second;
            }
            if (entries[i].first == "Doc_0/Document.xml")
                l.tail = entries[i].second;
        }
    } else {
        const std::string text(b.begin(), b.end());
        // The last "startxref" counts; the number after it, 10 characters on, is the offset of the
        // cross-reference table.
        l.directory = std::stoul(text.substr(text.rfind("startxref\n") + 10));
        // Entries follow "xref" and the subsection line, 20 bytes each.
        const std::size_t entries = text.find('\n', text.find('\n', l.directory) + 1) + 1;
        // An entry begins with the object's offset in ten digits: that of object 3 stands 60 bytes
        // after the first entry.
        auto offset = [&](int object) { return std::stoul(text.substr(entries + 20 * object, 10)); };
        // Objects 3 and 4 are the first image and what follows it; 2 the page tree.
        l.tail = offset(2);
        l.firstImage = offset(3);
        l.afterFirstImage = offset(4);
    }
    return l;
}

// Mounted for the test's lifetime (needs a private mount namespace).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path) : path_(path)
    {
        ::mkdir(path.c_str(), 0755);
        // The result is kept instead of thrown, so that the test can say which kind of namespace
        // it needs.
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~SmallDisk()
    {
        // A lazy unmount works even while a file on the disk is still open. The test declares the
        // disk after its folder, so the disk is unmounted before the folder is removed.
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills the disk up to `free` bytes left; false when that is not possible.
    bool leave(std::size_t free)
    {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0)
            return false;
        // Counts the blocks that an unprivileged process may still take, in units of the fragment
        // size.
        const std::uint64_t avail = std::uint64_t(st.f_bavail) * st.f_frsize;
        const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Reserves the space without writing it. The comparison with `free` comes first because
        // the unsigned subtraction would wrap round if less was left than asked for.
        // posix_fallocate returns its error number directly, so 0 is success.
        const bool ok = fd >= 0 && avail > free && ::posix_fallocate(fd, 0, static_cast<off_t>(avail - free)) == 0;
        if (fd >= 0)
            ::close(fd);
        // Measures again, as the filler takes whole blocks: the exact amount can be reached only
        // when `free` is a multiple of the block size, which is why the caller rounds it.
        return ok && ::statvfs(path_.c_str(), &st) == 0 && std::uint64_t(st.f_bavail) * st.f_frsize == free;
    }
    void clear() { std::remove((path_ + "/filler").c_str()); }

private:
    std::string path_;
    bool mounted_ = false;
};

} // namespace

// Each row is one kind of bad or unusual input or output path, tried with
// both writers through the tool: its exit status, a message naming what went
// wrong, and what it left at the output path.
TEST(DocwriterTool, BadInputTable)
{
    TempDir dir;
    // Declared after the folder it is mounted in, so that it is destroyed first.
    SmallDisk disk(dir / "disk");
    ASSERT_TRUE(disk.mounted()) << "needs a private mount namespace (private-mount.sh)";
    writeNoisyJpeg(dir / "noisy.jpg", 160, 160);
    writeImage(dir / "small.jpg", {FIF_JPEG, 16, 16, 24, 300});
    writeImage(dir / "good.jpg", {FIF_JPEG, 64, 48, 24, 300});
    const auto jpg = readFile(dir / "good.jpg");
    ASSERT_EQ(run("jpegtran -arithmetic -outfile " + quote(dir / "arith.jpg") + " " + quote(dir / "good.jpg")), 0);
    ASSERT_EQ(run("jpegtran -progressive -outfile " + quote(dir / "progressive.jpg") + " " + quote(dir / "good.jpg")), 0);
    auto trailing = jpg;
    // The added bytes end in FF D8, a start-of-image marker, which must not be taken for a second
    // image once the first has ended.
    trailing.insert(trailing.end(), {'t', 'r', 'a', 'i', 'l', 0, 0xFF, 0xD8});
    writeFile(dir / "trailing.jpg", trailing);
    // Two thirds of the file with a proper end marker: looking at the last two bytes is not enough
    // to notice the missing blocks.
    auto cutScan = std::vector<unsigned char>(jpg.begin(), jpg.begin() + jpg.size() * 2 / 3);
    cutScan.insert(cutScan.end(), {0xFF, 0xD9});
    writeFile(dir / "cutscan.jpg", cutScan);
    writeImage(dir / "tiny.bmp", {FIF_BMP, 1, 1, 24, 300});
    // The rows below expect both extremes to be ignored and 72 dpi to be used, so that 150 pixels
    // make 150 points. 5905 per metre is 149.987 dpi and must give the 72 points of 150 dpi
    // exactly.
    for (const auto& [name, dpm] : {std::pair {"dpm1.bmp", 1u}, std::pair {"dpmmax.bmp", 2147483647u},
                                    std::pair {"dpm5905.bmp", 5905u}}) {
        writeImage(dir / name, {FIF_BMP, 150, 300, 24, 300});
        setBmpDotsPerMeter(dir / name, dpm);
    }
    writeImage(dir / "wide.jpg", {FIF_JPEG, 2100, 8, 8, 10});   // 15,120 x 57.6 pt
    // Many small pages, so the parts after the images span several blocks.
    std::vector<std::string> book {dir / "noisy.jpg"};
    book.insert(book.end(), 1200, dir / "small.jpg");

    struct Context {
        std::string format;
        std::string out;
    };
    // What one format must do with a row. An empty message and a null check are skipped; the check
    // runs after the status and the message were compared.
    struct Expect {
        int status;
        std::string message;   // part of the tool's output
        std::function<void(const Context&)> check;
    };
    auto fine = [](std::function<void(const Context&)> check = nullptr) { return Expect {0, "", std::move(check)}; };
    // Returns a check that runs later, so the size is captured by value. The colon and blanks
    // before the size keep it from matching the end of a longer number, as "3 x 3" would in "13 x
    // 3".
    auto pdfPage = [&](const std::string& size) {
        return [&, size](const Context& c) {
            std::string text;
            ASSERT_EQ(run("pdfinfo " + quote(c.out), &text), 0) << text;
            EXPECT_NE(text.find(":       " + size + " pts"), std::string::npos) << text;
            EXPECT_EQ(run("qpdf --check " + quote(c.out), &text), 0) << text;
        };
    };
    // Compares the whole element with its tags, so a box with more digits does not pass.
    auto ofdBox = [&](const std::string& box) {
        return [&, box](const Context& c) {
            std::string text;
            ASSERT_EQ(run("unzip -p " + quote(c.out) + " Doc_0/Pages/Page_0/Content.xml", &text), 0) << text;
            EXPECT_NE(text.find("<ofd:PhysicalBox>" + box + "</ofd:PhysicalBox>"), std::string::npos) << text;
        };
    };
    const std::string previous = "previous";
    // Uses lstat, so a symbolic link is not regular even when it leads to a regular file, and
    // neither is a missing path.
    auto regular = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // No temporary file left beside the target.
    auto onlyTarget = [&](const Context& c) {
        // Looks through the folder of the output itself, which is the small disk for the disk-full
        // rows.
        for (const auto& e : std::filesystem::directory_iterator(c.out.substr(0, c.out.rfind('/'))))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    };

    // The two formats have their own expectations, since their messages and units differ.
    struct Row {
        std::string name;
        std::vector<std::string> images;
        // Prepares the output path; may give the target's expected content.
        std::function<void(const Context&)> setup;
        Expect pdf, ofd;
    };
    // Builds a row whose output path holds something other than a regular file. Both writers must
    // refuse it, and the check then looks that the thing is still there with its type. `make`
    // returns 0 on success, like the system calls it ends with.
    auto special = [&](const char* what, std::function<int(const std::string&)> make, mode_t type) {
        Expect e {1, "not a regular file", [&, type](const Context& c) {
                      struct stat st {};
                      // lstat looks at the link itself; stat would follow it and report the file
                      // behind.
                      ASSERT_EQ(::lstat(c.out.c_str(), &st), 0);
                      EXPECT_EQ(st.st_mode & S_IFMT, type);
                      if (type == S_IFLNK) {
                          // The file behind the link must not have been written through it either.
                          EXPECT_EQ(readFile(dir / "linked"), std::vector<unsigned char>(previous.begin(), previous.end()));
                      }
                  }};
        // An assertion that fails in here leaves just this function, so the loop below has to ask
        // for fatal failures itself.
        return Row {what, {dir / "good.jpg"}, [make](const Context& c) { ASSERT_EQ(make(c.out), 0) << std::strerror(errno); }, e, e};
    };
    // Sizes are pixels / dpi x 72 in points or x 25.4 in millimetres: 64 x 48 pixels at 300 dpi
    // are 15.36 x 11.52 points or 5.418667 x 4.064 mm. One pixel at 300 dpi would be 0.24 points,
    // for which the PDF row expects 3, while OFD keeps the true 0.08466667 mm.
    std::vector<Row> rows = {
        // /dev/null bound over an empty file: the root of a user namespace
        // may not make device nodes.
        special("character device at the target", [](const std::string& p) {
            // A bind mount needs an existing file to cover. It is taken off again at the end of
            // the row, before the file is removed.
            writeText(p, "");
            return ::mount("/dev/null", p.c_str(), nullptr, MS_BIND, nullptr); }, S_IFCHR),
        special("FIFO at the target", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); }, S_IFIFO),
        special("symbolic link at the target", [&](const std::string& p) {
            writeText(dir / "linked", previous);
            return ::symlink((dir / "linked").c_str(), p.c_str()); }, S_IFLNK),
        {"leftover temporaries of the target", {dir / "good.jpg"}, [&](const Context& c) {
             // Splits the output path after its last slash, as a temporary file is named after the
             // target with a dot in front: ".out.pdf.0123abcd.part" belongs to "out.pdf".
             const std::string folder = c.out.substr(0, c.out.rfind('/') + 1), name = c.out.substr(folder.size());
             for (const char* random : {"0123abcd", "zzzzzzzz", "held0000", "ABCDEFGH"})
                 writeText(folder + "." + name + "." + random + ".part", "stale");
         },
         fine(), fine()},
        {"arithmetic-coded JPEG (SOF9)", {dir / "arith.jpg"}, nullptr, {1, "arithmetic", nullptr}, {1, "arithmetic", nullptr}},
        {"progressive JPEG", {dir / "progressive.jpg"}, nullptr, fine(pdfPage("15.36 x 11.52")), fine(ofdBox("0 0 5.418667 4.064"))},
        {"bytes after the end-of-image marker", {dir / "trailing.jpg"}, nullptr, fine(pdfPage("15.36 x 11.52")), fine()},
        {"scan cut short, end-of-image marker appended", {dir / "cutscan.jpg"}, nullptr, {1, "truncated JPEG", nullptr}, {1, "cutscan.jpg", nullptr}},
        {"1 x 1 pixels at 300 dpi", {dir / "tiny.bmp"}, nullptr, fine(pdfPage("3 x 3")), fine(ofdBox("0 0 0.08466667 0.08466667"))},
        {"1 pixel per metre", {dir / "dpm1.bmp"}, nullptr, fine(pdfPage("150 x 300")), fine(ofdBox("0 0 52.916668 105.833336"))},
        {"2^31-1 pixels per metre", {dir / "dpmmax.bmp"}, nullptr, fine(pdfPage("150 x 300")), fine(ofdBox("0 0 52.916668 105.833336"))},
        {"5905 pixels per metre", {dir / "dpm5905.bmp"}, nullptr, fine(pdfPage("72 x 144")), fine(ofdBox("0 0 25.4 50.8"))},
        {"page above 14,400 pt", {dir / "wide.jpg"}, nullptr, fine([&](const Context& c) {
             std::string text;
             EXPECT_EQ(run("qpdf --check " + quote(c.out), &text), 0) << text;
             // Object 5 holds the page. 15,120 points are past the limit of 14,400, so the page is
             // stated in units of 2 points: 7560 x 28.8. OFD needs no such unit and states 5334 x
             // 20.32 mm.
             ASSERT_EQ(run("qpdf --show-object=5 " + quote(c.out), &text), 0) << text;
             EXPECT_NE(text.find("/UserUnit 2"), std::string::npos) << text;
             EXPECT_NE(text.find("/MediaBox [ 0 0 7560 28.8 ]"), std::string::npos) << text;
         }), fine(ofdBox("0 0 5334 20.32"))},
    };
    // The disk fills up at a given part of the document; the file there
    // before (a complete document) must stay as it was.
    for (const char* part : {"first image", "middle", "parts after the images", "directory"}) {
        Expect full {1, "cannot write", nullptr};
        // Writes a complete document first, reads from it where the chosen part lies, and then
        // leaves just enough room for a second one to reach that part. The old document stays on
        // the disk, so the space left is the new one's alone. This relies on two runs over the
        // same pages giving the same layout.
        rows.push_back({std::string("disk full at the ") + part, book, [&, part](const Context& c) {
            ASSERT_EQ(run(tool(c.format, c.out, book)), 0);
            const Layout l = layoutOf(c.format, c.out);
            const std::string p = part;
            // The start and end of the range in which the writing has to fail. "middle" is the
            // second half of the file, and the parts after the images run up to the directory.
            const std::size_t begin = p == "first image" ? l.firstImage : p == "middle" ? l.end / 2
                                    : p == "directory" ? l.directory : l.tail;
            const std::size_t end = p == "first image" ? l.afterFirstImage : p == "middle" ? l.end
                                  : p == "directory" ? l.end : l.directory;
            // Space is given out in blocks of 4096 bytes, so the start is rounded up: 5000 becomes
            // 8192. If that reached the end of the part, the disk would fill up in a later part
            // than the row names, which the next line rules out.
            const std::size_t free = (begin + 4095) / 4096 * 4096;
            ASSERT_LT(free, end) << "no block boundary in " << begin << ".." << end;
            ASSERT_TRUE(disk.leave(free));
        }, full, full});
    }

    for (const Row& row : rows)
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(row.name + " (" + format + ")");
            // The row's name decides where it runs, so a new row that needs the small disk must
            // begin with "disk full".
            const bool onDisk = row.name.rfind("disk full", 0) == 0;
            const Context c {format, (onDisk ? dir / "disk" : dir.path()) + "/out." + format};
            if (row.setup)
                row.setup(c);
            // Asks about the whole test so far, so a fatal failure in an earlier row's check also
            // stops the loop here. Without this the tool would run on a target that was not set
            // up.
            if (::testing::Test::HasFatalFailure())
                return;
            // Read after the setup and before the run, since the setup may itself write the
            // document that has to survive.
            const std::vector<unsigned char> before = regular(c.out) ? readFile(c.out) : std::vector<unsigned char>();
            // A running writer of the same target keeps its temporary file.
            int held = -1;
            if (row.name.rfind("leftover", 0) == 0) {
                // Stands in for the running writer: the tool is another process and opens the file
                // for itself, so it meets this lock. The descriptor has to stay open until the
                // checks are done, because closing it releases the lock.
                held = ::open((dir / (".out." + std::string(format) + ".held0000.part")).c_str(), O_RDONLY);
                ASSERT_EQ(::flock(held, LOCK_EX), 0);
            }
            const Expect& e = std::string(format) == "pdf" ? row.pdf : row.ofd;
            std::string output;
            EXPECT_EQ(run(tool(format, c.out, row.images), &output), e.status) << output;
            if (!e.message.empty()) {
                EXPECT_NE(output.find(e.message), std::string::npos) << output;
            }
            // A failed write is never blamed on the image.
            if (e.message == "cannot write") {
                EXPECT_EQ(output.find("damaged"), std::string::npos) << output;
            }
            // Special files and links are left to the row's own check; reading a FIFO here would
            // block.
            if (e.status != 0 && regular(c.out)) {
                EXPECT_EQ(readFile(c.out), before);
            }
            if (e.check)
                e.check(c);
            // Of the four leftovers, the two unlocked ones in lower-case letters and digits must
            // be gone. The locked one and the one in capitals must stay, so this row can't use the
            // check for no temporary files, and removes both itself so that later rows can.
            if (held >= 0) {
                const std::string prefix = dir / ("." + std::string("out.") + format + ".");
                EXPECT_FALSE(exists(prefix + "0123abcd.part"));
                EXPECT_FALSE(exists(prefix + "zzzzzzzz.part"));
                EXPECT_TRUE(exists(prefix + "held0000.part"));
                EXPECT_TRUE(exists(prefix + "ABCDEFGH.part"));
                ::close(held);
                for (const char* random : {"held0000", "ABCDEFGH"})
                    std::remove((prefix + random + ".part").c_str());
            } else {
                onlyTarget(c);
            }
            ::umount2(c.out.c_str(), MNT_DETACH);  // the character device row's bind mount
            std::remove(c.out.c_str());
            std::remove((dir / "linked").c_str());
            // With the document and the filler gone, the next row finds the small disk empty
            // again.
            disk.clear();
        }
}

namespace {

// The tool run under GNU time: its exit status, what it printed and its peak
// resident memory in KiB (of the tool alone: a forked child would count this
// process's memory too).
int runTool(const std::string& format, const std::string& out, const std::vector<std::string>& images,
            const std::string& log, std::string& output, long& peakKiB)
{
    // The peak goes into a log of its own, so the tool's output can be compared unmixed. The
    // timeout encloses the measuring and ends a run that hangs, with a status other than the 0 or
    // 1 the tests expect.
    const int status = run("timeout 60 /usr/bin/time -o " + quote(log) + " -f %M " + tool(format, out, images), &output);
    // The last line; a failed command's status comes before it.
    const auto bytes = readFile(log);
    std::string text(bytes.begin(), bytes.end());
    // Without this the last line would be the empty text after the final newline.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // An empty log gives 0, so callers check that the peak is above 0 before they trust its upper
    // bound.
    peakKiB = std::atol(text.c_str() + (text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    std::remove(log.c_str());
    return status;
}

// The permission bits with set-user-ID, set-group-ID and sticky. A missing file gives 0, which no
// row of the mode test expects.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// Pages whose scan data can't cover their frame: refused before the writer
// spends memory on them, the old document kept.
TEST(DocwriterTool, UncoveredFramesAreRefusedInLittleMemory)
{
    TempDir dir;
    writeNoisyJpeg(dir / "noisy.jpg", 320, 240);
    const std::vector<std::string> pages = writeUncoveredPages(dir / "noisy.jpg", dir.path());
    // In the order in which writeUncoveredPages returns its pages: the cut progressive one, the
    // frame of 65000 x 65000 and the one of ten times the size.
    const char* const messages[] = {
        "truncated JPEG image (the scan data ends before the last block)",
        "cannot cover the stated 65000 x 65000 pixels",
        "truncated JPEG image (the scan data ends before the last block)",
    };
    for (std::size_t i = 0; i < pages.size(); ++i)
        for (const char* format : {"pdf", "ofd"}) {
            const struct {
                std::string page;
                const char* message;
            } row {pages[i], messages[i]};
            SCOPED_TRACE(row.page + " " + format);
            const std::string out = dir / (std::string("old.") + format);
            writeText(out, "previous");
            std::string output;
            long peakKiB = 0;
            EXPECT_EQ(runTool(format, out, {dir / "noisy.jpg", dir / row.page}, dir / "log", output, peakKiB), 1);
            EXPECT_NE(output.find(row.page), std::string::npos) << output;
            EXPECT_NE(output.find(row.message), std::string::npos) << output;
            // A peak of 0 would mean that nothing was measured, and would pass the bound below.
            EXPECT_GT(peakKiB, 0);
            // 65000 x 65000 pixels of three bytes would take over 12 GB, so 64 MB leaves no room
            // for a buffer of the stated size.
            EXPECT_LT(peakKiB, 64 * 1024);
            EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
            std::remove(out.c_str());
        }
}

// Pages from outside the system, each taken whole or refused with its reason
// by both writers, the document there before kept: a refusal for size comes
// from the headers, at a peak of at most 64 MB.
TEST(DocwriterTool, OutsidePagesAreTakenWholeOrRefused)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    const auto good = readFile(dir / "good.jpg");
    writeFile(dir / "exif.jpg", withExifBomb(good));
    auto twoStarts = good;
    // Put after the first two bytes, so the file begins FF D8 FF D8.
    twoStarts.insert(twoStarts.begin() + 2, {0xFF, 0xD8});
    writeFile(dir / "two-starts.jpg", twoStarts);
    // One pixel on either side of the widest page taken, a single row of blocks high to keep the
    // file small.
    writeFile(dir / "wide-65500.jpg", baselineJpeg(65500, 8));
    writeFile(dir / "wide-65501.jpg", baselineJpeg(65501, 8));
    // 5000 x 5000 blocks of three components: a walk over 573 MB, in 9.4 MB.
    writeFile(dir / "progressive-40000.jpg", progressiveJpeg(40000, 40000, 3, 0));
    ASSERT_EQ(run("jpegtran -arithmetic -outfile " + quote(dir / "arith.jpg") + " " + quote(dir / "good.jpg")), 0);
    auto arith = readFile(dir / "arith.jpg");
    writeFile(dir / "arith-cut.jpg", std::vector<unsigned char>(arith.begin(), arith.begin() + arith.size() * 2 / 3));
    // Finds the frame header of an arithmetic-coded JPEG. After the marker come two bytes of
    // length and one of precision, so bytes 5 to 8 hold the height and width, both turned into
    // 65535 here. This page and the cut one must still be refused for their coding, not for their
    // size or missing data.
    for (std::size_t i = 0; i + 8 < arith.size(); ++i)
        if (arith[i] == 0xFF && arith[i + 1] == 0xC9)
            std::fill(arith.begin() + i + 5, arith.begin() + i + 9, 0xFF);
    writeFile(dir / "arith-65535.jpg", arith);
    // The DC scan counts too: 1 + 99 scans are the most that is taken, and 1 + 100 are refused.
    writeFile(dir / "100-scans.jpg", progressiveJpeg(64, 48, 1, 99));
    writeFile(dir / "101-scans.jpg", progressiveJpeg(64, 48, 1, 100));

    std::vector<std::uint32_t> palette(16, 0x808080);
    // At 4 bits a pixel this one row unpacks to 512 MB, from 2500 bytes of data.
    writeFile(dir / "rle-2^30x1.bmp", bmpBytes(1 << 30, 1, 4, 2, {}, palette, std::vector<unsigned char>(2500, 0)));
    // 20000 rows, each a skip over all of its pixels.
    std::vector<unsigned char> skips;
    // The code 0 2 moves by the two bytes that follow it, here 0 pixels right and up to 255 rows
    // on. 78 full skips cover 19,890 rows, and the last one covers the remaining 110.
    for (int y = 0; y < 20000; y += 255)
        skips.insert(skips.end(), {0, 2, 0, static_cast<unsigned char>(std::min(255, 20000 - y))});
    // The code 0 1 ends the bitmap.
    skips.insert(skips.end(), {0, 1});
    palette.resize(256, 0x808080);
    writeFile(dir / "rle-skips.bmp", bmpBytes(20000, 20000, 8, 1, {}, palette, skips));
    writeFile(dir / "rle-end-only.bmp", bmpBytes(300, 200, 8, 1, {}, palette, {0, 1}));
    writeFile(dir / "rle-whole.bmp", bmpBytes(300, 200, 8, 1, {}, palette, rleRows(300, 200)));
    // A whole JPEG as the pixel data, which compression 4 announces.
    writeFile(dir / "bmp-jpeg.bmp", bmpBytes(40, 30, 24, 4, {}, {}, good));

    // 100000 x 100000 pixels of one byte are 9537 MB, though the strip holds 64 bytes: the refusal
    // has to come from the header.
    writeFile(dir / "tiff-10gb.tif", tiffBytes(100000, 100000, 1, 8, 1, 64));
    for (const char* name : {"a.tif", "b.tif", "c.tif"})
        writeImage(dir / name, {FIF_TIFF, 30, 20, 24, 300});
    ASSERT_EQ(run("tiffcp " + quote(dir / "a.tif") + " " + quote(dir / "b.tif") + " " + quote(dir / "c.tif") + " "
                  + quote(dir / "three.tif")), 0);
    // The bare 18-byte header of an uncompressed page of 65535 x 65535 pixels at 32 bits, which
    // comes to 16384 MB.
    writeFile(dir / "tga-16gb.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 32, 8});
    // Run-length pixels after a 255-byte comment the file does not hold.
    std::vector<unsigned char> pastEnd {255, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 3, 0, 24, 0};
    // The file ends at byte 38, while its pixels would begin at 18 + 255 = 273.
    pastEnd.resize(38, 0x10);
    writeFile(dir / "tga-past-end.tga", pastEnd);
    // 65535 x 65535 pixels of 8 bits in each of four channels, again 16384 MB. The image data
    // below are a valid but empty zlib stream.
    std::vector<unsigned char> ihdr {0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 8, 6, 0, 0, 0};
    writeFile(dir / "png-16gb.png", pngBytes({{"IHDR", ihdr}, {"IDAT", {0x78, 0x9C, 0x03, 0, 0, 0, 0, 1}}, {"IEND", {}}}));
    writeImage(dir / "good.png", {FIF_PNG, 40, 30, 24, 300});
    auto chunks = pngChunks(readFile(dir / "good.png"));
    auto badCrc = readFile(dir / "good.png");
    // Byte 29 follows the signature (8), the chunk's length and type (4 each) and its 13 bytes of
    // data.
    badCrc[29] ^= 1;   // the IHDR chunk's CRC
    writeFile(dir / "png-bad-crc.png", badCrc);
    // Changes the image data of a good PNG and builds the file again with right lengths and CRCs,
    // so the fault shows only when the data are inflated.
    auto spoil = [&](const std::string& name, const std::function<void(std::vector<unsigned char>&)>& change) {
        auto c = chunks;
        for (auto& [type, data] : c)
            if (type == "IDAT")
                change(data);
        writeFile(dir / name, pngBytes(c));
    };
    // The two bytes of the zlib header are kept, so the stream starts well and fails inside.
    spoil("png-garbage.png", [](std::vector<unsigned char>& d) { std::fill(d.begin() + 2, d.end(), 0x5A); });
    spoil("png-short.png", [](std::vector<unsigned char>& d) { d.resize(d.size() / 2); });
    // Nobody writes to this FIFO, so a plain open for reading would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0644), 0);

    struct Expect {
        int status;
        const char* message;   // part of the tool's output
    };
    // The PDF writer's answer to any other kind of page; the TIFF and TGA rows use it as well as
    // the PNG ones.
    const Expect taken {0, ""}, noPng {1, "only JPEG and BMP"};
    const struct {
        const char* page;
        Expect pdf, ofd;
    } rows[] = {
        {"exif.jpg", taken, taken},
        {"two-starts.jpg", {1, "a second start-of-image marker"}, {1, "a second start-of-image marker"}},
        {"wide-65500.jpg", taken, taken},
        {"wide-65501.jpg", {1, "65501 x 8 pixels"}, {1, "65501 x 8 pixels"}},
        {"progressive-40000.jpg", {1, "too large: it needs 573 MB"}, {1, "too large: it needs 573 MB"}},
        {"100-scans.jpg", taken, taken},
        {"101-scans.jpg", {1, "more than 100 scans"}, {1, "more than 100 scans"}},
        {"arith-cut.jpg", {1, "arithmetic"}, {1, "arithmetic"}},
        {"arith-65535.jpg", {1, "arithmetic"}, {1, "arithmetic"}},
        {"rle-2^30x1.bmp", {1, "too large: it needs 513 MB"}, {1, "too large: it needs 513 MB"}},
        {"rle-skips.bmp", {1, "leave pixels out"}, {1, "leave pixels out"}},
        {"rle-end-only.bmp", {1, "leave pixels out"}, {1, "leave pixels out"}},
        {"rle-whole.bmp", taken, taken},
        {"bmp-jpeg.bmp", {1, "unsupported BMP compression (4, JPEG data)"}, {1, "unsupported BMP compression"}},
        {"tiff-10gb.tif", noPng, {1, "too large: it needs 9537 MB"}},
        {"three.tif", noPng, {1, "a TIFF of 3 pages"}},
        {"tga-16gb.tga", noPng, {1, "too large: it needs 16384 MB"}},
        {"tga-past-end.tga", noPng, {1, "truncated TGA image (it ends before its pixels)"}},
        {"png-16gb.png", noPng, {1, "too large: it needs 16384 MB"}},
        {"png-bad-crc.png", noPng, {1, "bad CRC in its IHDR chunk"}},
        {"png-garbage.png", noPng, {1, "do not inflate"}},
        {"png-short.png", noPng, {1, "its image data end early"}},
        {"fifo.jpg", {1, "not a regular file"}, {1, "not a regular file"}},
    };
    for (const auto& row : rows)
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(std::string(row.page) + " " + format);
            const Expect& e = std::string(format) == "pdf" ? row.pdf : row.ofd;
            const std::string out = dir / (std::string("old.") + format);
            writeText(out, "previous");
            std::string output;
            long peakKiB = 0;
            // A FIFO must not hold the writer: it is given 60 s at most.
            const int status = runTool(format, out, {dir / "good.jpg", dir / row.page}, dir / "log", output, peakKiB);
            EXPECT_EQ(status, e.status) << output;
            EXPECT_NE(output.find(e.message), std::string::npos) << output;
            if (e.status != 0) {
                EXPECT_NE(output.find(row.page), std::string::npos) << output;
                EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
            }
            // The bound holds for the refusals for size alone; pages that are taken may need more.
            if (std::string(e.message).rfind("too large", 0) == 0) {
                EXPECT_GT(peakKiB, 0);
                EXPECT_LT(peakKiB, 64 * 1024);
            }
            std::remove(out.c_str());
        }
}

// A document that replaces a file takes that file's permissions (and
// group); a new one gets what the umask gives.
TEST(DocwriterTool, ReplacedDocumentsKeepTheirMode)
{
    TempDir dir;
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    // Giving a file to a foreign group needs privileges, so the group is set and checked only
    // where this is true.
    const bool root = MachineRoot();
    // The umask works against the old mode: with 077 a new file would get 0600, so finding 0640
    // shows that the old file's mode was taken. New files get 0666 less the umask, which is 0644
    // for 022.
    const struct {
        const char* name;
        mode_t old;        // 0: no file there before
        const char* umask;
        mode_t expected;
    } rows[] = {
        {"private old file", 0600, "022", 0600},
        {"group-readable old file", 0640, "077", 0640},
        {"new file, umask 022", 0, "022", 0644},
        {"new file, umask 077", 0, "077", 0600},
    };
    for (const auto& row : rows)
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(std::string(row.name) + " " + format);
            const std::string out = dir / (std::string("doc.") + format);
            if (row.old) {
                writeText(out, "previous");
                // Set explicitly, since the mode writeText leaves depends on this process's own
                // umask.
                ASSERT_EQ(::chmod(out.c_str(), row.old), 0);
                if (root) {
                    // An owner of -1 leaves the owner as it is and changes the group alone.
                    ASSERT_EQ(::chown(out.c_str(), static_cast<uid_t>(-1), 65534), 0);
                }
            }
            std::string output;
            // The umask is set in the shell that starts the tool, so it does not reach this
            // process or the next run.
            EXPECT_EQ(run("umask " + std::string(row.umask) + " && " + tool(format, out, {dir / "page.jpg"}), &output), 0)
                << output;
            EXPECT_EQ(modeOf(out), row.expected);
            struct stat st {};
            ASSERT_EQ(::stat(out.c_str(), &st), 0);
            if (row.old && root) {
                EXPECT_EQ(st.st_gid, 65534u);
            }
            // "previous" has 8 bytes, so a larger file is the new document and not the old text
            // with its old mode.
            EXPECT_GT(st.st_size, 8);
            std::remove(out.c_str());
        }
}

// The output is one of the pages (by its own name or another link to it):
// refused before anything is written, the page left whole.
TEST(DocwriterTool, APageAtTheOutputPathIsRefused)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "b.jpg", {FIF_JPEG, 30, 40, 24, 300});
    // A hard link: comparing path names would not show that b-link.jpg and the page b.jpg are one
    // file.
    ASSERT_EQ(::link((dir / "b.jpg").c_str(), (dir / "b-link.jpg").c_str()), 0);
    const auto a = readFile(dir / "a.jpg"), b = readFile(dir / "b.jpg");
    const auto before = dir.entries();
    for (const char* format : {"pdf", "ofd"})
        for (const char* out : {"a.jpg", "b-link.jpg"}) {
            SCOPED_TRACE(std::string(format) + " into " + out);
            std::string output;
            EXPECT_EQ(run(tool(format, dir / out, {dir / "a.jpg", dir / "b.jpg"}), &output), 1);
            EXPECT_NE(output.find("is the output file"), std::string::npos) << output;
            EXPECT_EQ(readFile(dir / "a.jpg"), a);
            EXPECT_EQ(readFile(dir / "b.jpg"), b);
            // Equal listings show that no temporary file was left either.
            EXPECT_EQ(dir.entries(), before);
        }
}

// Each allocation of `docwriter ofd` failing in turn over a JPEG and a PNG
// page, which the package copies as they are: the tool fails for want of
// memory, a page refused for it said to lack it for its copy, never for a
// decode the package does not do, and no page is called damaged.
TEST(DocwriterTool, ACopiedPageRefusedForMemoryIsNotSaidToBeDecoded)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's runtime owns the allocator";
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "b.png", {FIF_PNG, 40, 30, 24, 300});
    int refusedForCopy = 0;
    // Raises n until a run gets through without its n-th allocation being reached. That last run
    // must succeed; the runs before it must keep the wrong explanations out of their output.
    for (int n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        std::string output;
        // With no helper threads the allocations come in one order, so counting up reaches them in
        // turn. The two preloaded libraries are joined by a colon.
        const int status = run("NO_THREADS_AFTER=0 LD_PRELOAD=" + quote(std::string(NO_THREADS_LIBRARY) + ":"
                                                                          + FAILING_ALLOCATION_LIBRARY)
                                   + " FAIL_ALLOCATION=" + std::to_string(n) + " "
                                   + tool("ofd", dir / "out.ofd", {dir / "a.jpg", dir / "b.png"}),
                               &output);
        EXPECT_EQ(output.find("to decode it"), std::string::npos) << output;
        EXPECT_EQ(output.find("damaged"), std::string::npos) << output;
        refusedForCopy += output.find("not enough memory to copy it") != std::string::npos;
        if (output.find("one allocation failed") == std::string::npos) {
            EXPECT_EQ(status, 0) << output;
            break;
        }
        ASSERT_LT(n, 100000);
    }
    // Without this the test would also pass if the message for a failed copy never appeared.
    EXPECT_GT(refusedForCopy, 0);
}

// A page written over while `docwriter ofd` reads it: a BMP before each of
// its reads in turn (its time set into the past first), a JPEG after the
// first piece of its copy. The tool writes the document or says the page
// changed while it was read, never that it is damaged or that the output
// can't be written.
TEST(DocwriterTool, APageChangedWhileItIsReadIsSaidToHaveChanged)
{
    TempDir dir;
    FIBITMAP* dib = makeBitmap({FIF_BMP, 120, 80, 24, 300});
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, dib, (dir / "before.bmp").c_str(), 0));
    // Both versions have the same size and headers and differ in their pixels, so a mixture of the
    // two would still look like a sound BMP.
    FreeImage_Invert(dib);
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, dib, (dir / "after.bmp").c_str(), 0));
    FreeImage_Unload(dib);
    ASSERT_EQ(run("convert -size 300x300 xc: -seed 1 +noise Random -quality 95 " + quote(dir / "before.jpg")), 0);
    std::vector<unsigned char> other = readFile(dir / "before.jpg");
    // More than 131,072 bytes, so that plenty of the file lies beyond the part that both versions
    // share.
    ASSERT_GT(other.size(), 2u << 16);
    // The first 65,536 bytes stay the same and the later ones are inverted, so a copy that goes on
    // after the rewrite would join two different files.
    for (std::size_t i = 1 << 16; i < other.size(); ++i)
        other[i] ^= 0xFF;
    writeFile(dir / "after.jpg", other);
    const struct {
        const char* page;
        const char* when;   // the preloaded library's setting
    } rows[] = {{"page.bmp", "REWRITE_BEFORE_PREAD="}, {"page.jpg", "REWRITE_AFTER_READ=1"}};
    for (const auto& row : rows) {
        const std::string ext = std::string(row.page).substr(5);
        // For the BMP, n names the read before which the page is rewritten and goes up by one a
        // run; the JPEG row takes a single run.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(row.page) + ", " + row.when + (ext == "bmp" ? std::to_string(n) : ""));
            const std::string page = dir / row.page;
            // The run before may have left the other version at this path.
            writeFile(page, readFile(dir / ("before." + ext)));
            // With a fixed old time the rewrite is sure to change the file's time; otherwise both
            // could fall into one tick of the clock.
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), past, 0), 0);
            std::string output;
            const int status = run("LD_PRELOAD=" + quote(REWRITE_ON_READ_LIBRARY) + " REWRITE_PAGE=" + quote(page)
                                       + " REWRITE_WITH=" + quote(dir / ("after." + ext)) + " " + row.when
                                       + (ext == "bmp" ? std::to_string(n) : "") + " "
                                       + tool("ofd", dir / "out.ofd", {page}),
                                   &output);
            EXPECT_EQ(output.find("damaged"), std::string::npos) << output;
            EXPECT_EQ(output.find("cannot write"), std::string::npos) << output;
            if (status != 0) {
                EXPECT_NE(output.find(page + ": changed while it was read"), std::string::npos) << output;
            }
            // The BMP row ends when n is past the last read: nothing was rewritten then, so the
            // tool must have succeeded. The JPEG row ends after its one run, in which the rewrite
            // happens during the copy, so the tool must have failed.
            if (ext != "bmp" || output.find("the page was rewritten") == std::string::npos) {
                EXPECT_TRUE(ext != "bmp" || status == 0) << output;
                EXPECT_TRUE(ext == "bmp" || status != 0) << output;
                break;
            }
            ASSERT_LT(n, 10000);
        }
    }
}

// No thread, or only the first, can be started (the checks ahead of the
// pages): the tool checks the pages with what it has, its own thread at
// least, and writes the whole document.
TEST(DocwriterTool, PagesAreWrittenWhenNoThreadCanStart)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's runtime owns pthread_create";
    TempDir dir;
    std::vector<std::string> pages;
    for (int i = 0; i < 5; ++i) {
        pages.push_back(dir / ("p" + std::to_string(i) + ".jpg"));
        // Widths of 40 to 44 pixels make five different pages.
        writeImage(pages.back(), {FIF_JPEG, 40 + i, 30, 24, 300});
    }
    const struct {
        const char* format;
        const char* started;
    } rows[] = {{"pdf", "0"}, {"ofd", "0"}, {"pdf", "1"}, {"ofd", "1"}};
    for (const auto& row : rows) {
        const char *format = row.format, *started = row.started;
        SCOPED_TRACE(std::string(format) + ", threads started: " + started);
        const std::string out = dir / (std::string("out.") + format);
        std::string output;
        // The first setting tells the preloaded library how many threads may start before it
        // refuses more.
        EXPECT_EQ(run("NO_THREADS_AFTER=" + std::string(started) + " LD_PRELOAD=" + quote(NO_THREADS_LIBRARY) + " "
                          + tool(format, out, pages),
                      &output),
                  0)
            << output;
        // With two cores or fewer the tool starts no second helper.
        cpu_set_t cores;
        // Counts the cores this process may run on, which can be fewer than the machine has. The
        // refusal is looked for only when there are more than two.
        if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 2) {
            EXPECT_NE(output.find("thread creation refused"), std::string::npos) << output;
        }
        std::string text;
        if (std::string(format) == "pdf") {
            EXPECT_EQ(run("qpdf --check " + quote(out), &text), 0) << text;
            ASSERT_EQ(run("pdfinfo " + quote(out), &text), 0) << text;
            EXPECT_NE(text.find("Pages:           5"), std::string::npos) << text;
        } else {
            EXPECT_EQ(run("unzip -tq " + quote(out), &text), 0) << text;
            ASSERT_EQ(run("unzip -l " + quote(out), &text), 0) << text;
            for (int i = 0; i < 5; ++i)
                EXPECT_NE(text.find("Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml"), std::string::npos) << text;
        }
    }
}

// An output folder that can't take the document: the message names the
// system's reason.
TEST(DocwriterTool, UnwritableFoldersAreNamedWithTheirReason)
{
    TempDir dir;
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    ::mkdir((dir / "ro").c_str(), 0755);
    // A read-only mount stops every user, root included, whom permission bits would not stop.
    const ScopedMount ro("tmpfs", dir / "ro", "tmpfs", MS_RDONLY);
    ASSERT_TRUE(ro.mounted()) << "needs a private mount namespace (private-mount.sh)";
    const struct {
        const char* folder;
        const char* reason;
    } rows[] = {{"missing", "No such file or directory"}, {"ro", "Read-only file system"}};
    for (const auto& row : rows)
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(std::string(row.folder) + " " + format);
            const std::string out = dir / (std::string(row.folder) + "/doc." + format);
            std::string output;
            EXPECT_EQ(run(tool(format, out, {dir / "page.jpg"}), &output), 1);
            // The message must hold the full path and the system's own text for the error, so a
            // bare "cannot create" is not enough.
            EXPECT_NE(output.find("cannot create '" + out + "': " + row.reason), std::string::npos) << output;
        }
}

// Image libraries print nothing for pages that load.
TEST(DocwriterTool, PagesThatLoadPrintNothing)
{
    TempDir dir;
    writeImage(dir / "page.tif", {FIF_TIFF, 40, 30, 24, 300});
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    std::string output;
    // Only OFD, as the PDF writer takes no TIFF pages. The output holds stdout and stderr, so a
    // library's warning would show as well.
    EXPECT_EQ(run(tool("ofd", dir / "doc.ofd", {dir / "page.tif", dir / "page.jpg"}), &output), 0);
    EXPECT_EQ(output, "");
}

// Huffman tables whose codes can't all be given (more codes of a length than
// are left free for it, or the code of 1 bits only) are refused before any
// look-up table is filled, the document there before kept; a full table
// without that code is taken.
TEST(DocwriterTool, ImpossibleHuffmanTablesAreRefused)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    const auto good = readFile(dir / "good.jpg");
    // A length of n bits has 2^n codes, and the one of 1 bits only may not be used. So 3 codes of
    // 1 bit and 5 of 2 bits are too many, 2 codes of 1 bit include the code "1", and 255 codes of
    // 8 bits leave just 11111111 free, which makes that table the one taken.
    const struct {
        const char* name;
        int cls, id, length, count;
        bool taken;
    } rows[] = {
        {"dc-3-of-1-bit.jpg", 0, 0, 1, 3, false},
        {"dc-255-of-1-bit.jpg", 0, 0, 1, 255, false},
        {"ac-5-of-2-bits.jpg", 1, 1, 2, 5, false},
        {"ac-255-of-2-bits.jpg", 1, 1, 2, 255, false},
        {"dc-2-of-1-bit.jpg", 0, 2, 1, 2, false},
        {"ac-255-of-8-bits.jpg", 1, 3, 8, 255, true},
    };
    std::vector<std::pair<std::string, bool>> pages;
    for (const auto& row : rows) {
        writeFile(dir / row.name, withHuffmanTable(good, row.cls, row.id, row.length, row.count));
        pages.emplace_back(row.name, row.taken);
    }
    // Nothing but the table: the page check's fuzz regression input.
    const auto alone = withHuffmanTable({0xFF, 0xD8, 0xFF, 0xD9}, 0, 0, 1, 255);
    // The start and end markers take 4 bytes; the segment takes 2 for its marker, 2 for its
    // length, 1 for class and id, 16 for the counts and 255 for the symbols.
    ASSERT_EQ(alone.size(), 280u);
    writeFile(dir / "table-alone.jpg", alone);
    pages.emplace_back("table-alone.jpg", false);
    for (const char* format : {"pdf", "ofd"}) {
        const std::string out = dir / (std::string("old.") + format);
        for (const auto& [page, taken] : pages) {
            SCOPED_TRACE(page + " " + format);
            // Written afresh for each page, since a page that is taken replaces it with a
            // document. The listing below then includes it.
            writeText(out, "previous");
            const auto before = dir.entries();
            std::string output;
            EXPECT_EQ(run(tool(format, out, {dir / "good.jpg", dir / page}), &output), taken ? 0 : 1) << output;
            if (taken) {
                EXPECT_EQ(output, "");
                continue;
            }
            EXPECT_NE(output.find(page), std::string::npos) << output;
            // The exact wording is asked of the PDF writer; the OFD writer has to refuse the page
            // and name it.
            if (std::string(format) == "pdf") {
                EXPECT_NE(output.find("damaged JPEG image (bad Huffman table)"), std::string::npos) << output;
            }
            EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
            EXPECT_EQ(dir.entries(), before);
        }
    }
}

namespace {

// Plain ints, so that the difference of two channels can be negative.
struct Rgb {
    int r, g, b;
};

// Seven pixels make rows that need padding, 21 bytes filled up to 24 at 24 bits, and unequal sides
// show a swap of width and height.
constexpr int kBmpWidth = 7, kBmpHeight = 5;

// A BMP of kBmpWidth x kBmpHeight pixels, bottom row first, from the bytes of
// its rows (each padded to 4 bytes here) or its run-length data.
std::vector<unsigned char> bmpFile(int headerSize, int bits, int compression, const std::vector<std::uint32_t>& masks,
                                   const std::vector<Rgb>& palette, const std::vector<unsigned char>& data)
{
    std::vector<std::uint32_t> colours;
    // bmpBytes takes a colour as 0xRRGGBB, so red goes to the top byte.
    for (const Rgb& c : palette)
        colours.push_back(static_cast<std::uint32_t>(c.b | c.g << 8 | c.r << 16));
    return bmpBytes(kBmpWidth, kBmpHeight, bits, compression, masks, colours, data, headerSize);
}

// The rows of a BMP of `bytesPerPixel`, each pixel's bytes from `pixel(x, y)`
// (y from the top).
std::vector<unsigned char> bmpRows(int bytesPerPixel, const std::function<std::uint32_t(int, int)>& pixel)
{
    std::vector<unsigned char> data;
    for (int y = kBmpHeight - 1; y >= 0; --y) {
        for (int x = 0; x < kBmpWidth; ++x)
            for (int i = 0; i < bytesPerPixel; ++i)
                data.push_back(static_cast<unsigned char>(pixel(x, y) >> (8 * i)));
        // Each row begins at a multiple of 4, so the length of all the data so far tells how much
        // padding this one needs.
        while (data.size() % 4)
            data.push_back(0);
    }
    return data;
}

// Run-length data of one run per pixel; `endOfLineLast` ends the last row
// with an end-of-line code too.
std::vector<unsigned char> bmpRuns(bool fourBits, const std::function<int(int, int)>& index, bool endOfLineLast)
{
    std::vector<unsigned char> data;
    for (int y = kBmpHeight - 1; y >= 0; --y) {
        // A run of length 1 and its index. With 4 bits the first pixel of a run is taken from the
        // upper half of the byte, hence the shift.
        for (int x = 0; x < kBmpWidth; ++x)
            data.insert(data.end(), {1, static_cast<unsigned char>(fourBits ? index(x, y) << 4 : index(x, y))});
        // The code 0 0 ends a row. After the last row it may be left out, as the end-of-bitmap
        // code 0 1 follows; the rows of the table try both ways.
        if (y > 0 || endOfLineLast)
            data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 1});
    return data;
}

// The channels change at different rates along x and y, so swapped channels, turned rows or
// shifted pixels give other colours: pixel 1,2 is 90, 127, 209.
Rgb colourAt(int x, int y) { return {(x * 50 + y * 20) & 255, (y * 60 + x * 7) & 255, (255 - x * 40 - y * 3) & 255}; }

// Where `dib` differs from `expected` (by more than `tolerance` in a
// channel, or in an alpha below 255), or empty.
std::string pixelDifference(FIBITMAP* dib, const std::function<Rgb(int, int)>& expected, int tolerance)
{
    if (!dib)
        return "no image";
    if (FreeImage_GetWidth(dib) != kBmpWidth || FreeImage_GetHeight(dib) != kBmpHeight)
        return "size " + std::to_string(FreeImage_GetWidth(dib)) + " x " + std::to_string(FreeImage_GetHeight(dib));
    // Brings palette, grey and colour images to one form, so a single comparison serves them.
    FIBITMAP* rgba = FreeImage_ConvertTo32Bits(dib);
    std::string diff;
    for (int y = 0; y < kBmpHeight && diff.empty(); ++y) {
        // FreeImage counts its scan lines from the bottom, while the expected colours count y from
        // the top.
        const BYTE* line = FreeImage_GetScanLine(rgba, kBmpHeight - 1 - y);
        for (int x = 0; x < kBmpWidth && diff.empty(); ++x) {
            const BYTE* p = line + 4 * x;
            const Rgb e = expected(x, y);
            // An alpha below 255 is a difference too: it would mean that the fourth byte of a
            // 32-bit BMP had been taken for transparency.
            if (std::abs(p[FI_RGBA_RED] - e.r) > tolerance || std::abs(p[FI_RGBA_GREEN] - e.g) > tolerance
                || std::abs(p[FI_RGBA_BLUE] - e.b) > tolerance || p[FI_RGBA_ALPHA] != 255) {
                std::ostringstream s;
                s << "pixel " << x << "," << y << ": " << int(p[FI_RGBA_RED]) << " " << int(p[FI_RGBA_GREEN]) << " "
                  << int(p[FI_RGBA_BLUE]) << " alpha " << int(p[FI_RGBA_ALPHA]) << ", not " << e.r << " " << e.g << " "
                  << e.b;
                diff = s.str();
            }
        }
    }
    FreeImage_Unload(rgba);
    return diff;
}

} // namespace

// BMP pages of every depth, compression and header: each page's pixels in
// the PDF and in the OFD package are the BMP's, 16- and 32-bit ones through
// their colour masks as 24-bit colour (a BMP's fourth byte is no alpha).
// Zero or overlapping masks and alpha bit fields are refused by both.
TEST(DocwriterTool, BmpPagesKeepTheirPixels)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    std::vector<Rgb> palette256, palette16;
    for (int i = 0; i < 256; ++i)
        palette256.push_back({i, 255 - i, (i * 3) & 255});
    for (int i = 0; i < 16; ++i)
        palette16.push_back({i * 17, 255 - i * 9, i * 5});
    const auto index8 = [](int x, int y) { return (x * 30 + y * 7) & 255; };
    const auto index4 = [](int x, int y) { return (x + 3 * y) & 15; };
    // 5 or 6 bits of each channel, spread again to 8.
    const auto quantised = [](int x, int y, int greenBits) {
        const Rgb c = colourAt(x, y);
        const int gMax = (1 << greenBits) - 1;
        // A channel cut to 5 bits and spread again: 200 becomes 25 of 31, and then 205. The rows
        // that use this allow a difference of 1, since a reader may round where this cuts off.
        return Rgb {(c.r >> 3) * 255 / 31, (c.g >> (8 - greenBits)) * 255 / gMax, (c.b >> 3) * 255 / 31};
    };
    const auto rgb = [](int x, int y) {
        const Rgb c = colourAt(x, y);
        return static_cast<std::uint32_t>(c.b | c.g << 8 | c.r << 16);
    };
    // Pixels through colour masks: each channel scaled to its mask's bits,
    // and what reading them back to 8 bits gives.
    const std::vector<std::uint32_t> masks444 {0xF00, 0xF0, 0xF}, masksBgr {0xFF, 0xFF00, 0xFF0000},
        masks101010 {0x3FF00000, 0xFFC00, 0x3FF}, masksHigh {0xFF000000, 0xFF0000, 0xFF00};
    const auto channels = [](const Rgb& c) { return std::array<int, 3> {c.r, c.g, c.b}; };
    const auto masked = [&](const std::vector<std::uint32_t>& masks) {
        return [&, masks](int x, int y) {
            const auto c = channels(colourAt(x, y));
            std::uint32_t v = 0;
            for (int i = 0; i < 3; ++i) {
                // The largest value the mask can hold: 0xF00 moved down by its 8 trailing zero
                // bits gives 15.
                const std::uint64_t max = masks[i] >> __builtin_ctz(masks[i]);
                // Scales with rounding and moves the value into place: 90 becomes (90 x 15 + 127)
                // / 255 = 5, stored as 0x500 under the mask 0xF00.
                v |= static_cast<std::uint32_t>((c[i] * max + 127) / 255) << __builtin_ctz(masks[i]);
            }
            return v;
        };
    };
    const auto expectedFor = [&](const std::vector<std::uint32_t>& masks) {
        return [&, masks](int x, int y) {
            const auto c = channels(colourAt(x, y));
            int out[3];
            for (int i = 0; i < 3; ++i) {
                const std::uint64_t max = masks[i] >> __builtin_ctz(masks[i]);
                // Goes the same way and back again: 90 becomes 5 of 15, which reads as 85. For
                // masks of 8 bits this returns the colour itself, so those rows expect colourAt.
                out[i] = static_cast<int>(((c[i] * max + 127) / 255 * 255 + max / 2) / max);
            }
            return Rgb {out[0], out[1], out[2]};
        };
    };
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        std::function<Rgb(int, int)> expected;   // null: refused
        int tolerance;
    } rows[] = {
        {"16-bit-565.bmp", bmpFile(40, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, bmpRows(2, [](int x, int y) {
             const Rgb c = colourAt(x, y);
             return static_cast<std::uint32_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
         })), [&](int x, int y) { return quantised(x, y, 6); }, 1},
        {"16-bit-555.bmp", bmpFile(40, 16, 0, {}, {}, bmpRows(2, [](int x, int y) {
             // Without masks a 16-bit BMP has 5 bits a channel, with the top bit unused.
             const Rgb c = colourAt(x, y);
             return static_cast<std::uint32_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
         })), [&](int x, int y) { return quantised(x, y, 5); }, 1},
        {"32-bit-0.bmp", bmpFile(40, 32, 0, {}, {}, bmpRows(4, rgb)), colourAt, 0},
        {"32-bit-ff.bmp", bmpFile(40, 32, 0, {}, {}, bmpRows(4, [&](int x, int y) { return rgb(x, y) | 0xFF000000u; })),
         colourAt, 0},
        {"32-bit-masks.bmp", bmpFile(40, 32, 3, {0xFF0000, 0xFF00, 0xFF}, {}, bmpRows(4, [&](int x, int y) {
             // Fills the byte outside the three masks with changing values, which must neither
             // alter the colours nor turn into alpha.
             return rgb(x, y) | static_cast<std::uint32_t>((x * 37 + y * 11) & 255) << 24;
         })), colourAt, 0},
        {"16-bit-444.bmp", bmpFile(40, 16, 3, masks444, {}, bmpRows(2, masked(masks444))), expectedFor(masks444), 0},
        {"32-bit-bgr.bmp", bmpFile(40, 32, 3, masksBgr, {}, bmpRows(4, masked(masksBgr))), colourAt, 0},
        {"32-bit-101010.bmp", bmpFile(40, 32, 3, masks101010, {}, bmpRows(4, masked(masks101010))),
         expectedFor(masks101010), 0},
        {"32-bit-high-888.bmp", bmpFile(40, 32, 3, masksHigh, {}, bmpRows(4, masked(masksHigh))), colourAt, 0},
        {"zero-mask.bmp", bmpFile(40, 32, 3, {0, 0xFF00, 0xFF}, {}, bmpRows(4, rgb)), nullptr, 0},
        {"overlapping-masks.bmp", bmpFile(40, 32, 3, {0xFF0000, 0xFFFF00, 0xFF}, {}, bmpRows(4, rgb)), nullptr, 0},
        {"alpha-bit-fields.bmp", bmpFile(40, 32, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {}, bmpRows(4, rgb)), nullptr, 0},
        {"8-bit-rle.bmp", bmpFile(40, 8, 1, {}, palette256, bmpRuns(false, index8, false)),
         [&](int x, int y) { return palette256[index8(x, y)]; }, 0},
        {"4-bit-rle.bmp", bmpFile(40, 4, 2, {}, palette16, bmpRuns(true, index4, true)),
         [&](int x, int y) { return palette16[index4(x, y)]; }, 0},
        {"8-bit-rle-end-of-line-last.bmp", bmpFile(40, 8, 1, {}, palette256, bmpRuns(false, index8, true)),
         [&](int x, int y) { return palette256[index8(x, y)]; }, 0},
        {"v5-header.bmp", bmpFile(124, 24, 0, {}, {}, bmpRows(3, rgb)), colourAt, 0},
    };
    for (const auto& row : rows)
        for (const char* format : {"pdf", "ofd"}) {
            SCOPED_TRACE(std::string(row.name) + " " + format);
            writeFile(dir / row.name, row.bytes);
            const std::string out = dir / (std::string("doc.") + format);
            std::string output;
            // A row without expected colours must be refused by both writers.
            ASSERT_EQ(run(tool(format, out, {dir / "good.jpg", dir / row.name}), &output), row.expected ? 0 : 1)
                << output;
            if (!row.expected) {
                EXPECT_NE(output.find(row.name), std::string::npos) << output;
                // The output of the row before was removed, so a file here could only come from
                // this refused run.
                EXPECT_FALSE(exists(out));
                continue;
            }
            // The second page's image, as a peer decodes it.
            const std::string x = dir / "x";
            std::string image;
            if (std::string(format) == "pdf") {
                // Extraction starts at page 2, so image number 000 is the BMP's and not that of
                // the JPEG page before it.
                ASSERT_EQ(run("mkdir -p " + quote(x) + " && pdfimages -f 2 " + quote(out) + " " + quote(x + "/img")), 0);
                image = x + "/img-000.ppm";
            } else {
                ASSERT_EQ(run("unzip -q -o " + quote(out) + " -d " + quote(x)), 0);
                std::string listing;
                // The first page stays a JPEG in the package, so the PNG in its resource folder is
                // the BMP page's.
                ASSERT_EQ(run("ls " + quote(x + "/Doc_0/Res") + " | grep png", &listing), 0) << listing;
                image = x + "/Doc_0/Res/" + listing.substr(0, listing.find('\n'));
            }
            FIBITMAP* dib = FreeImage_Load(FreeImage_GetFileType(image.c_str(), 0), image.c_str(), 0);
            EXPECT_EQ(pixelDifference(dib, row.expected, row.tolerance), "");
            if (dib) {
                // More than 24 bits would mean that an alpha channel was stored, even if it were
                // opaque throughout.
                EXPECT_TRUE(FreeImage_GetBPP(dib) <= 24) << FreeImage_GetBPP(dib);
                FreeImage_Unload(dib);
            }
            // A PNG left from this row would be picked up by the next one's listing.
            ASSERT_EQ(run("rm -rf " + quote(x) + " " + quote(out)), 0);
        }
}

// TGA pages of every type and depth ImageMagick writes go into OFD with the
// pixels ImageMagick reads from them.
TEST(DocwriterTool, TgaPagesKeepTheirPixels)
{
    TempDir dir;
    // The single green point near the top left corner shows a page stored upside down or mirrored.
    ASSERT_EQ(run("convert -size 7x5 gradient:red-blue -fill green -draw 'point 1,1' " + quote(dir / "source.png")), 0);
    const struct {
        const char* name;
        const char* options;
    } rows[] = {
        {"rgb24.tga", ""},
        {"rle24.tga", "-compress RLE"},
        {"palette.tga", "-type Palette"},
        {"palette-rle.tga", "-type Palette -compress RLE"},
        {"grey.tga", "-type Grayscale"},
        {"grey-rle.tga", "-type Grayscale -compress RLE"},
        {"rgba.tga", "-alpha set -channel A -evaluate set 50% +channel"},
        {"top-first.tga", "-orient TopLeft"},
        {"16-bit.tga", "-depth 5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(run("convert " + quote(dir / "source.png") + " " + row.options + " " + quote(dir / row.name)), 0);
        // ImageMagick keeps the rows as stored unless told to turn them.
        ASSERT_EQ(run("convert " + quote(dir / row.name) + " -auto-orient " + quote(dir / "expected.png")), 0);
        std::string output;
        ASSERT_EQ(run(tool("ofd", dir / "out.ofd", {dir / row.name}), &output), 0) << output;
        ASSERT_EQ(run("unzip -q -o " + quote(dir / "out.ofd") + " -d " + quote(dir / "x")), 0);
        const std::string image = dir / "x/Doc_0/Res/Image_4.png";
        FIBITMAP* stored = FreeImage_Load(FIF_PNG, image.c_str(), 0);
        FIBITMAP* expected = FreeImage_Load(FIF_PNG, (dir / "expected.png").c_str(), 0);
        // A missing image or another size gives -1, so it fails here as well.
        EXPECT_EQ(maxDifference(stored, expected), 0);
        for (FIBITMAP* dib : {stored, expected})
            if (dib)
                FreeImage_Unload(dib);
        ASSERT_EQ(run("rm -rf " + quote(dir / "x") + " " + quote(dir / "out.ofd")), 0);
    }
}

// Names up to the 255 bytes a name may have, whatever their characters.
TEST(DocwriterTool, LongOutputNamesAreWritten)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 30, 24, 300});
    std::string chinese;
    // The character takes 3 bytes in UTF-8: 81 of them and the 4 of ".pdf" make 247, and 251
    // letters with the extension make 255. A temporary name built as in the leftover row of
    // BadInputTable adds 15 bytes, so both would pass the limit unless it is shortened.
    for (int i = 0; i < 81; ++i)
        chinese += "文";
    for (const char* format : {"pdf", "ofd"})
        for (const std::string& stem : {chinese, std::string(251, 'n')}) {
            const std::string name = stem + "." + format;
            SCOPED_TRACE(std::to_string(name.size()) + " bytes " + format);
            ASSERT_EQ(name.size(), stem == chinese ? 247u : 255u);
            const std::string out = dir / name;
            // First as a new file, then over an existing one, as replacing a document also has to
            // manage with the long name.
            for (bool existing : {false, true}) {
                if (existing)
                    writeText(out, "previous");
                std::string output;
                EXPECT_EQ(run(tool(format, out, {dir / "good.jpg"}), &output), 0) << output;
                EXPECT_EQ(dir.entries(), (std::vector<std::string> {"good.jpg", name}));
                const std::string check = std::string(format) == "pdf" ? "qpdf --check " : "unzip -tq ";
                EXPECT_EQ(run(check + quote(out), &output), 0) << output;
            }
            std::remove(out.c_str());
        }
}

namespace {

// Every path under `folder`, relative to it, sorted.
std::vector<std::string> tree(const std::string& folder)
{
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(e.path().lexically_relative(folder).string());
    // Directory iteration has no fixed order, and the callers compare whole lists.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Why the document at `out` is not a sound one of `pages` pages by its
// format's own readers, or empty.
std::string documentProblem(const std::string& format, const std::string& out, int pages)
{
    std::string text;
    if (format == "pdf") {
        if (run("qpdf --check " + quote(out), &text) != 0)
            return text;
        // The number follows "Pages:" after blanks, which atoi skips.
        if (run("pdfinfo " + quote(out), &text) != 0 || text.find("Pages:") == std::string::npos
            || std::atoi(text.c_str() + text.find("Pages:") + 6) != pages)
            return text;
        return {};
    }
    if (run("unzip -tq " + quote(out), &text) != 0)
        return text;
    // The status is that of xmllint, the last command of the pipe, so a missing or malformed part
    // is reported here.
    if (run("unzip -p " + quote(out) + " Doc_0/Document.xml | xmllint --noout -", &text) != 0)
        return text;
    // Lists one name a line and counts the page parts. grep fails when it counts none, which is
    // reported as "pages: 0".
    if (run("unzip -Z1 " + quote(out) + " | grep -c '^Doc_0/Pages/Page_[0-9]*/Content.xml$'", &text) != 0
        || text != std::to_string(pages) + "\n")
        return "pages: " + text;
    return {};
}

} // namespace

// Names whose bytes are not UTF-8, in a page's name or folder and in the
// output's: both writers take them as they are, the document lands at those
// very bytes and nothing else is touched.
TEST(DocwriterTool, NamesThatAreNotUtf8AreTakenAsTheirBytes)
{
    // Byte strings that UTF-8 does not allow. The overlong pair is a two-byte form of "/", which
    // must not be taken for a folder separator, and the cut one lacks the last of its three bytes.
    const struct {
        const char* what;
        std::string bytes;
    } names[] = {
        {"Latin-1", "caf\xe9"}, {"0xff", "\xff"},  {"overlong", "\xc0\xaf"}, {"surrogate", "\xed\xa0\x80"},
        {"cut", "\xe6\x96"},    {"above U+10FFFF", "\xf4\x90\x80\x80"},
    };
    enum Where { PageName, PageFolder, OutputName, OutputFolder };
    const std::pair<Where, const char*> places[] = {
        {PageName, "page name"}, {PageFolder, "page folder"}, {OutputName, "output name"}, {OutputFolder, "output folder"}};
    for (const auto& name : names)
        for (const auto& [where, place] : places)
            for (const std::string format : {"pdf", "ofd"}) {
                SCOPED_TRACE(std::string(name.what) + " in the " + place + ", " + format);
                // A new folder for each combination, so the comparison of the whole tree sees this
                // run's files alone.
                TempDir dir;
                const std::string pages = where == PageFolder ? name.bytes : "pages";
                const std::string stem = where == PageName ? name.bytes : "page";
                ASSERT_EQ(::mkdir((dir / pages).c_str(), 0755), 0);
                std::vector<std::string> images;
                // TIFF pages go to the OFD writer only, as the PDF writer refuses them.
                for (const auto& [ext, fif] : {std::pair {".jpg", FIF_JPEG}, {".bmp", FIF_BMP}, {".tif", FIF_TIFF}})
                    if (format == "ofd" || fif != FIF_TIFF) {
                        images.push_back(dir / (pages + "/" + stem + ext));
                        writeImage(images.back(), {fif, 40, 30, 24, 300});
                    }
                std::string outFolder = dir.path();
                if (where == OutputFolder) {
                    outFolder = dir / name.bytes;
                    ASSERT_EQ(::mkdir(outFolder.c_str(), 0755), 0);
                }
                const std::string out = outFolder + "/" + (where == OutputName ? name.bytes : "doc") + "." + format;
                // The tree after the inputs are made, plus the document. Equality after the run
                // shows that the document got those very bytes as its name, and that no temporary
                // file or converted name was left beside it.
                auto expected = tree(dir.path());
                expected.push_back(std::filesystem::path(out).lexically_relative(dir.path()).string());
                std::sort(expected.begin(), expected.end());
                std::string output;
                EXPECT_EQ(run(tool(format, out, images), &output), 0) << output;
                EXPECT_EQ(output, "");
                EXPECT_EQ(tree(dir.path()), expected);
                EXPECT_EQ(documentProblem(format, out, static_cast<int>(images.size())), "");
            }
}

// Document paths up to the system's limit (each name within its own limit):
// the temporary file beside the document is named relative to its folder,
// so its longer name does not push the path past the limit.
TEST(DocwriterTool, PathsUpToTheSystemLimitAreWritten)
{
    TempDir dir;
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    // 4095 bytes is the longest path the system takes, as its limit of 4096 counts the closing
    // null. At 4082 the document's own path fits, while one with a temporary name 15 bytes longer
    // would have 4097.
    for (const std::size_t length : {4082u, 4095u})
        for (const std::string format : {"pdf", "ofd"}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + format);
            const std::string name = "doc." + format;
            // Folders of 200 bytes, the last one taking what is left.
            std::string folder = dir / "long";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            // What is left counts the bytes of the folders still to be made, each with its slash;
            // the slash and name of the document are already taken off.
            for (std::size_t left = length - folder.size() - 1 - name.size(); left > 0;) {
                // A step is a slash and 200 letters. At 256 or less the rest goes into one last
                // folder, whose name then has at most 255 bytes. A full step leaves 56 bytes or
                // more, so no folder ends up with an empty name.
                const std::size_t step = left > 256 ? 201 : left;
                folder += "/" + std::string(step - 1, 'd');
                ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
                left -= step;
            }
            const std::string out = folder + "/" + name;
            ASSERT_EQ(out.size(), length);
            std::string output;
            EXPECT_EQ(run(tool(format, out, {dir / "page.jpg"}), &output), 0) << output;
            EXPECT_EQ(tree(folder), std::vector<std::string> {name});
            EXPECT_EQ(documentProblem(format, out, 1), "");
            // The next case makes the same folder again, and its mkdir would fail if this one were
            // still there.
            std::filesystem::remove_all(dir / "long");
        }
}
