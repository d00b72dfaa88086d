// Page files that change between a writer's calls, and allocations that
// fail at each step of both writers: what was checked is what is written,
// and nothing is leaked or lost beyond the page at hand.
#include "ChangeOnRead.h"
#include "FailingAllocation.h"
#include "FailingMalloc.h"
#include "PDFlib.h"
#include "RewriteOnRead.h"
#include "SwapOnOpen.h"
#include "ofdsdk.h"
#include "page.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

// Counts the destructors of thread-local objects registered while
// gCountThreadDestructors is set. Registering one allocates, and glibc ends
// the process when that allocation fails.
namespace {
std::atomic<bool> gCountThreadDestructors {false};
std::atomic<int> gThreadDestructors {0};
} // namespace

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso)
{
    using Fn = int (*)(void (*)(void*), void*, void*);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_thread_atexit"));
    if (gCountThreadDestructors)
        ++gThreadDestructors;
    return real(destructor, object, dso);
}

using namespace testutil;

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

const std::vector<unsigned char> kPrevious {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};

// Waits until the file system's clock has moved on since `file` last
// changed (it ticks coarsely), writing `scratch` over and over; false when it
// has not within two seconds. A write after that shows in the file's times.
bool clockMovedOn(const std::string& file, const std::string& scratch)
{
    struct stat last {};
    if (::stat(file.c_str(), &last) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        writeFile(scratch, kPrevious);
        struct stat now {};
        if (::stat(scratch.c_str(), &now) == 0
            && (now.st_ctim.tv_sec != last.st_ctim.tv_sec || now.st_ctim.tv_nsec != last.st_ctim.tv_nsec))
            return true;
    }
    return false;
}

// Runs `step(n)`, which makes its n-th allocation of a step fail, for
// n = 1, 2, ... until a run meets no failure; `check` follows each run (n,
// whether one failed).
void failEachAllocation(const std::function<void(long)>& step, const std::function<void(long, bool)>& check)
{
    for (long n = 1;; ++n) {
        gFailed = false;
        try {
            step(n);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "allocation " << n << ": " << e.what() << " thrown";
        }
        gFailNth = 0;
        const bool failed = gFailed;
        check(n, failed);
        if (!failed || ::testing::Test::HasFatalFailure() || n > 100000)
            return;
    }
}

// Fails the n-th allocation from here on (none for 0), malloc counted too.
void failFrom(long n)
{
    gCountMalloc = n > 0;
    gFailNth = n;
}
void stopFailing()
{
    gFailNth = 0;
    gCountMalloc = false;
}

// Whole runs of a writer over `out` in `dir`, swept as failEachAllocation
// does: `write(n)` calls failFrom(n) once its fixtures are made and says
// whether it wrote the document, which `expectWhole` then checks. One run
// with nothing failed comes first, so what a thread sets up once is set up.
// Failed or not, no descriptor stays open and nothing is left beside the
// file; a failure leaves the file as it was.
void failEachAllocationOfARun(const TempDir& dir, const std::string& out, const std::function<bool(long)>& write,
                              const std::function<void()>& expectWhole)
{
    writeFile(out, kPrevious);
    const std::size_t files = dir.entries().size();
    const int fds = openFds();
    bool written = false;
    const auto check = [&](long n, bool failed) {
        SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : " none failed"));
        EXPECT_EQ(openFds(), fds);
        if (!failed) {
            EXPECT_TRUE(written);
        }
        if (written) {
            expectWhole();
        } else {
            EXPECT_EQ(readFile(out), kPrevious);
        }
        EXPECT_EQ(dir.entries().size(), files);
    };
    const auto step = [&](long n) {
        writeFile(out, kPrevious);
        written = write(n);
        stopFailing();
    };
    step(0);
    check(0, false);
    failEachAllocation(step, check);
}

// The pages of every kind the writers take, in `dir`.
std::vector<std::string> pagesOfEveryKind(const TempDir& dir)
{
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "page.png", {FIF_PNG, 40, 30, 8, 300});
    writeImage(dir / "page.bmp", {FIF_BMP, 40, 30, 24, 300});
    writeImage(dir / "page.tif", {FIF_TIFF, 40, 30, 1, 300});
    writeImage(dir / "page.tga", {FIF_TARGA, 40, 30, 24, 0});
    return {"page.jpg", "page.png", "page.bmp", "page.tif", "page.tga"};
}

// The image on a page of its own size.
void place(PDFlib& p, int image)
{
    p.begin_page_ext(10, 10, "");
    p.fit_image(image, 0, 0, "adjustpage");
    p.close_image(image);
    p.end_page_ext("");
}

// The page loaded and placed; -1 when it was refused.
int placeOnPage(PDFlib& p, const std::string& type, const std::string& path)
{
    const int image = p.load_image(type, path, "");
    if (image >= 0)
        place(p, image);
    return image;
}

// A BMP page changed between load_image and end_document is refused, never
// read with the layout it had: another layout in the same bytes and time,
// another file at its path, other pixels written in place.
TEST(PdfWriter, APageChangedBeforeTheEndIsRefused)
{
    enum class Change { SameStampOtherLayout, OtherFile, OtherPixels };
    const struct {
        const char* name;
        Change change;
    } rows[] = {
        {"1-bit grey in the same bytes and time", Change::SameStampOtherLayout},
        {"1-bit grey renamed over it", Change::OtherFile},
        {"8-bit grey of other pixels written in place", Change::OtherPixels},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string page = dir / "page.bmp", out = dir / "out.pdf";
        writeImage(page, {FIF_BMP, 100, 40, 8, 300});
        writeFile(out, kPrevious);
        PDFlib p;
        ASSERT_EQ(p.begin_document(out, ""), 1);
        ASSERT_GE(placeOnPage(p, "bmp", page), 0) << p.get_errmsg();
        struct stat before {};
        ASSERT_EQ(::stat(page.c_str(), &before), 0);
        if (row.change == Change::OtherPixels) {
            FIBITMAP* dib = makeBitmap({FIF_BMP, 100, 40, 8, 300});
            FreeImage_Invert(dib);
            ASSERT_TRUE(FreeImage_Save(FIF_BMP, dib, (dir / "other.bmp").c_str(), 0));
            FreeImage_Unload(dib);
            writeFile(page, readFile(dir / "other.bmp"));
        } else {
            writeImage(dir / "one-bit.bmp", {FIF_BMP, 100, 40, 1, 300});
            auto bytes = readFile(dir / "one-bit.bmp");
            if (row.change == Change::OtherFile) {
                writeFile(dir / "one-bit.bmp", bytes);
                ASSERT_EQ(std::rename((dir / "one-bit.bmp").c_str(), page.c_str()), 0);
            } else {
                ASSERT_LT(bytes.size(), static_cast<std::size_t>(before.st_size));
                bytes.resize(static_cast<std::size_t>(before.st_size));
                writeFile(page, bytes);
                const timespec times[2] = {before.st_atim, before.st_mtim};
                ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), times, 0), 0);
            }
        }
        try {
            p.end_document("");
            ADD_FAILURE() << "the document ended";
        } catch (const PDFlib::Exception& e) {
            EXPECT_NE(e.get_errmsg().find("changed since it was loaded"), std::string::npos) << e.get_errmsg();
        }
        EXPECT_EQ(readFile(out), kPrevious);
    }
}

// A BMP page whose path names another file once its check has opened it:
// the file checked is the one decoded and written, or the page is refused;
// the other file never reaches the document.
TEST(PdfWriter, APageSwappedAfterItsCheckIsNeverTakenForIt)
{
    for (const auto& [name, spec] : {std::pair {"png", ImageSpec {FIF_PNG, 40, 30, 24, 300}},
                                     std::pair {"tif", ImageSpec {FIF_TIFF, 40, 30, 24, 300}}}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string page = dir / "page.bmp", other = dir / (std::string("other.") + name);
        const std::string out = dir / "out.pdf";
        writeImage(page, {FIF_BMP, 40, 30, 24, 300});
        writeImage(other, spec);
        writeFile(out, kPrevious);
        PDFlib p;
        ASSERT_EQ(p.begin_document(out, ""), 1);
        swaponopen::swapAfterOpen(page, other);
        const int image = placeOnPage(p, "bmp", page);
        ASSERT_TRUE(swaponopen::swapped());
        if (image >= 0) {
            EXPECT_THROW(p.end_document(""), PDFlib::Exception);
        }
        EXPECT_EQ(readFile(out), kPrevious);
    }
}

// The pages of a PDF whose cross-reference table points at each of its
// objects and whose end is whole; -1 otherwise. (qpdf checks the last one.)
int pdfPages(const std::string& file)
{
    const auto bytes = readFile(file);
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t start = text.rfind("startxref\n");
    if (start == std::string::npos || text.compare(text.size() - 6, 6, "%%EOF\n") != 0)
        return -1;
    const std::size_t xref = std::strtoull(text.c_str() + start + 10, nullptr, 10);
    if (text.compare(xref, 7, "xref\n0 ") != 0)
        return -1;
    const long objects = std::strtol(text.c_str() + xref + 7, nullptr, 10);
    std::size_t at = text.find('\n', xref + 7) + 1 + 20;   // past the free entry
    for (long k = 1; k < objects; ++k, at += 20) {
        const std::size_t offset = std::strtoull(text.c_str() + at, nullptr, 10);
        if (text.compare(offset, std::to_string(k).size() + 6, std::to_string(k) + " 0 obj") != 0)
            return -1;
    }
    int pages = 0;
    for (std::size_t p = 0; (p = text.find("/Type /Page /", p)) != std::string::npos; ++p)
        ++pages;
    return pages;
}

// An allocation failing at any step of a page's load or of the document's
// end: no descriptor stays open, a refused page leaves the document going,
// and a document that ends is whole, its file untouched otherwise.
TEST(PdfWriter, AllocationFailuresAtEachStep)
{
    TempDir dir;
    writeImage(dir / "first.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "grey.bmp", {FIF_BMP, 40, 30, 8, 300});
    writeImage(dir / "colour.bmp", {FIF_BMP, 40, 30, 24, 300});
    const std::string out = dir / "out.pdf";
    const int fds = openFds();
    const struct {
        const char* type;
        const char* page;
        bool atEnd;
    } rows[] = {{"jpeg", "first.jpg", false}, {"bmp", "grey.bmp", false}, {"bmp", "colour.bmp", true}};
    for (const auto& row : rows) {
        const bool atEnd = row.atEnd;
        SCOPED_TRACE(std::string(row.page) + (atEnd ? " at the end" : " at its load"));
        int placed = 0;
        bool ended = false;
        failEachAllocation(
            [&](long n) {
                writeFile(out, kPrevious);
                PDFlib p;
                ASSERT_EQ(p.begin_document(out, ""), 1);
                ASSERT_GE(placeOnPage(p, "bmp", dir / "grey.bmp"), 0);
                placed = 1;
                const std::string kind = row.type, path = dir / row.page, options;
                if (!atEnd)
                    gFailNth = n;
                const int image = p.load_image(kind, path, options);
                gFailNth = 0;
                if (image >= 0) {
                    place(p, image);
                    ++placed;
                }
                placed += placeOnPage(p, "jpeg", dir / "first.jpg") >= 0;
                if (atEnd)
                    gFailNth = n;
                try {
                    p.end_document(options);
                    ended = true;
                } catch (const PDFlib::Exception&) {
                    ended = false;
                }
                gFailNth = 0;
            },
            [&](long n, bool failed) {
                SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : " none failed"));
                EXPECT_EQ(openFds(), fds);
                if (!atEnd || !failed) {
                    EXPECT_TRUE(ended);
                    EXPECT_EQ(placed, failed ? 2 : 3);
                }
                if (ended) {
                    EXPECT_EQ(pdfPages(out), placed);
                    std::string log;
                    if (!failed) {
                        EXPECT_EQ(run("qpdf --check " + quote(out), &log), 0) << log;
                    }
                } else {
                    EXPECT_EQ(readFile(out), kPrevious);
                }
                EXPECT_EQ(dir.entries().size(), 4u);
            });
    }
}

// A PDF of a JPEG, a grey and a colour BMP page, written as the tool writes
// it, with the n-th allocation of the whole run failed: the failure is
// reported (-1 or PDFlib::Exception, nothing else thrown, no signal) and the
// file is left as it was; a document that ends is whole.
TEST(PdfWriter, AnAllocationFailedAnywhereInARun)
{
    TempDir dir;
    writeImage(dir / "first.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "grey.bmp", {FIF_BMP, 40, 30, 8, 300});
    writeImage(dir / "colour.bmp", {FIF_BMP, 40, 30, 24, 300});
    const std::string out = dir / "out.pdf", none;
    const std::vector<std::pair<std::string, std::string>> pages {
        {"jpeg", dir / "first.jpg"}, {"bmp", dir / "grey.bmp"}, {"bmp", dir / "colour.bmp"}};
    failEachAllocationOfARun(
        dir, out,
        [&](long n) {
            PDFlib p;
            failFrom(n);
            try {
                bool ended = p.begin_document(out, none) == 1;
                for (const auto& [type, path] : pages)
                    ended = ended && placeOnPage(p, type, path) >= 0;
                if (ended)
                    p.end_document(none);
                return ended;
            } catch (const PDFlib::Exception&) {
                return false;
            }
        },
        [&] {
            EXPECT_EQ(pdfPages(out), 3);
            std::string log;
            EXPECT_EQ(run("qpdf --check " + quote(out), &log), 0) << log;
        });
}

struct PackageDeleter {
    void operator()(_OFD_PACKAGE* p) const { OFD_Package_Destroy(p); }
};
using Package = std::unique_ptr<_OFD_PACKAGE, PackageDeleter>;

_OFD_PAGEOBJECT* addImagePage(_OFD_DOCUMENT* doc)
{
    return OFD_Layer_AddImageObject(OFD_Page_AddLayer(OFD_Document_AddPage(doc)));
}

// The images a package holds, each entry read whole against its CRC; -1
// when it is not a whole ZIP archive.
int ofdImages(const std::string& file)
{
    unzFile zip = unzOpen64(file.c_str());
    if (!zip)
        return -1;
    int images = 0;
    bool whole = true;
    std::vector<char> buffer(1 << 16);
    for (int rc = unzGoToFirstFile(zip); whole && rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[256];
        whole = unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK
            && unzOpenCurrentFile(zip) == UNZ_OK;
        int got = 0;
        while (whole && (got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        }
        whole = whole && got == 0 && unzCloseCurrentFile(zip) == UNZ_OK;
        images += std::string(name).find("/Res/Image_") != std::string::npos;
    }
    unzClose(zip);
    return whole ? images : -1;
}

// A JPEG or PNG written over while the package copies it (after the first
// 64 KB read), in its own bytes or grown, or in its own size with its time
// set back: the image is refused as changed, the package fails, and the
// file at the output path stays as it was.
TEST(OfdPackage, AFileChangedDuringItsCopyFailsThePackage)
{
    const struct {
        const char* name;
        bool grown;
        bool timeRestored;
    } rows[] = {
        {"noise.jpg", false, false}, {"noise.jpg", true, false}, {"noise.png", false, false},
        {"noise.png", true, false},  {"noise.jpg", false, true}, {"noise.png", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.grown ? " grown" : " rewritten in its own size")
                     + (row.timeRestored ? ", its time set back" : ""));
        TempDir dir;
        const std::string page = dir / row.name, out = dir / "out.ofd";
        ASSERT_EQ(run("convert -size 300x300 xc: -seed 1 +noise Random -quality 95 " + quote(page)), 0);
        std::vector<unsigned char> bytes = readFile(page);
        ASSERT_GT(bytes.size(), 2u << 16);
        if (row.grown)
            bytes.insert(bytes.end(), 4096, 0);
        else
            for (std::size_t i = 1 << 16; i < bytes.size(); ++i)
                bytes[i] ^= 0xFF;
        writeFile(out, kPrevious);
        Package pkg(OFD_Package_Create(wide(out).c_str()));
        _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
        ASSERT_TRUE(clockMovedOn(page, dir / "tick"));
        std::remove((dir / "tick").c_str());
        changeonread::changeAfterFirstRead(page, bytes, row.timeRestored);
        EXPECT_EQ(OFD_ImageObject_SetImageFromFile(addImagePage(doc), wide(page).c_str()), OFD_ERROR_CHANGED);
        ASSERT_TRUE(changeonread::changed());
        EXPECT_EQ(OFD_Package_Save(pkg.get()), -1);
        pkg.reset();
        EXPECT_EQ(readFile(out), kPrevious);
        EXPECT_EQ(dir.entries(), (std::vector<std::string> {row.name, "out.ofd"}));
    }
}

// An allocation failing at any step of a page of each kind (the first, with
// which the package is opened) or of the package's save, also a save that
// opens the package itself (every image refused): nothing is thrown, no
// descriptor stays open, a refused page leaves the other pages written, and
// a failed save leaves the file as it was.
TEST(OfdPackage, AllocationFailuresAtEachStep)
{
    TempDir dir;
    std::vector<std::string> pages = pagesOfEveryKind(dir);
    const std::string kSave, kSaveThatOpens = "missing.jpg";
    pages.push_back(kSave);
    pages.push_back(kSaveThatOpens);
    const std::string out = dir / "out.ofd";
    const std::size_t files = dir.entries().size() + 1;
    const int fds = openFds();
    for (const std::string& page : pages) {
        const bool save = page == kSave || page == kSaveThatOpens;
        SCOPED_TRACE(page == kSave ? "the save" : page == kSaveThatOpens ? "the save that opens the package" : page);
        int stored = 0, saved = -1;
        failEachAllocation(
            [&](long n) {
                writeFile(out, kPrevious);
                Package pkg(OFD_Package_Create(wide(out).c_str()));
                _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
                _OFD_PAGEOBJECT* object = addImagePage(doc);
                const std::wstring path = wide(dir / (page == kSave ? "page.tga" : page));
                // The page at hand goes first: the package is opened with it.
                gFailNth = save ? 0 : n;
                stored = OFD_ImageObject_SetImageFromFile(object, path.c_str()) == OFD_OK;
                gFailNth = 0;
                for (const char* other : {"page.bmp", "page.jpg"})
                    stored += OFD_ImageObject_SetImageFromFile(addImagePage(doc),
                                                               wide(dir / (page == kSaveThatOpens ? page : other)).c_str())
                        == OFD_OK;
                if (save)
                    gFailNth = n;
                saved = OFD_Package_Save(pkg.get());
                gFailNth = 0;
            },
            [&](long n, bool failed) {
                SCOPED_TRACE("allocation " + std::to_string(n) + (failed ? " failed" : " none failed"));
                EXPECT_EQ(openFds(), fds);
                if (!save || !failed) {
                    EXPECT_EQ(saved, 0);
                }
                EXPECT_EQ(stored, page == kSaveThatOpens ? 0 : save || !failed ? 3 : 2);
                if (saved == 0) {
                    EXPECT_EQ(ofdImages(out), stored);
                    std::string log;
                    if (!failed) {
                        EXPECT_EQ(run("unzip -tq " + quote(out), &log), 0) << log;
                    }
                } else {
                    EXPECT_EQ(readFile(out), kPrevious);
                }
                EXPECT_EQ(dir.entries().size(), files);
            });
    }
}

std::string textOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a saved package of `sources` (in page order) must be: a whole ZIP
// archive whose XML files are well-formed (xmllint says nothing at all) and
// valid, each page's image the source's bytes (JPEG, PNG) or pixels (BMP).
void expectWholePackage(const std::string& file, const std::vector<std::string>& sources)
{
    std::string log;
    EXPECT_EQ(run("unzip -tq " + quote(file), &log), 0) << log;
    TempDir x;
    ASSERT_EQ(run("unzip -q " + quote(file) + " -d " + quote(x.path()), &log), 0) << log;
    std::string pages;
    for (std::size_t i = 0; i < sources.size(); ++i)
        pages += " " + quote(x / ("Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml"));
    const std::string root = quote(x / "OFD.xml"), document = quote(x / "Doc_0/Document.xml"),
                      res = quote(x / "Doc_0/DocumentRes.xml");
    EXPECT_EQ(run("xmllint --noout " + root + " " + document + " " + res + pages, &log), 0) << log;
    EXPECT_EQ(log, "");
    for (const auto& [xsd, files] : {std::pair {"OFD.xsd", root}, std::pair {"Document.xsd", document},
                                     std::pair {"Res.xsd", res}, std::pair {"Page.xsd", pages}}) {
        EXPECT_EQ(run("xmllint --noout --schema " + quote(std::string(OFD_SCHEMA_DIR) + "/" + xsd) + " " + files, &log), 0)
            << log;
    }
    static const std::regex kResource("ResourceID=\"([0-9]+)\"");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i]);
        const std::string content = textOf(x / ("Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml"));
        std::smatch id;
        ASSERT_TRUE(std::regex_search(content, id, kResource)) << content;
        const std::string image = x / ("Doc_0/Res/Image_" + id[1].str());
        const FREE_IMAGE_FORMAT kind = FreeImage_GetFileType(sources[i].c_str(), 0);
        if (kind != FIF_BMP) {
            EXPECT_EQ(readFile(image + (kind == FIF_PNG ? ".png" : ".jpg")), readFile(sources[i]));
            continue;
        }
        FIBITMAP* stored = FreeImage_Load(FIF_PNG, (image + ".png").c_str(), 0);
        FIBITMAP* source = FreeImage_Load(FIF_BMP, sources[i].c_str(), 0);
        EXPECT_TRUE(samePixels(stored, source));
        FreeImage_Unload(stored);
        FreeImage_Unload(source);
    }
}

// A package of a JPEG, a PNG and a BMP page (stored converted), written as
// the tool writes it, with the n-th allocation of the whole run failed: a
// package saved is whole in every entry and page; a failure leaves the file
// as it was and nothing beside it.
TEST(OfdPackage, AnAllocationFailedAnywhereInARun)
{
    TempDir dir;
    writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "page.png", {FIF_PNG, 40, 30, 8, 300});
    writeImage(dir / "page.bmp", {FIF_BMP, 40, 30, 24, 300});
    const std::vector<std::string> sources {dir / "page.jpg", dir / "page.png", dir / "page.bmp"};
    std::vector<std::wstring> pages;
    for (const std::string& source : sources)
        pages.push_back(wide(source));
    const std::string out = dir / "out.ofd";
    const std::wstring target = wide(out);
    failEachAllocationOfARun(
        dir, out,
        [&](long n) {
            failFrom(n);
            Package pkg(OFD_Package_Create(target.c_str()));
            _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
            bool saved = doc != nullptr;
            for (const std::wstring& page : pages)
                saved = saved && OFD_ImageObject_SetImageFromFile(addImagePage(doc), page.c_str()) == OFD_OK;
            return saved && OFD_Package_Save(pkg.get()) == 0;
        },
        [&] { expectWholePackage(out, sources); });
}

// FreeImage keeps a bitmap whose metadata map it could not allocate: a page
// decoded into one goes into either writer whole, and nothing crashes
// freeing it.
TEST(BothWriters, ABitmapFreeImageMadeWithoutItsMetadataMap)
{
    TempDir dir;
    writeImage(dir / "page.bmp", {FIF_BMP, 40, 30, 24, 300});
    writeImage(dir / "grey.bmp", {FIF_BMP, 40, 30, 8, 300});
    for (const char* name : {"page.bmp", "grey.bmp"}) {
        SCOPED_TRACE(name);
        const std::string page = dir / name, pdf = dir / "out.pdf", ofd = dir / "out.ofd";
        {
            PDFlib p;
            ASSERT_EQ(p.begin_document(pdf, ""), 1);
            gFailed = false;
            gFailFreeImage = true;
            EXPECT_GE(placeOnPage(p, "bmp", page), 0) << p.get_errmsg();
            gFailFreeImage = false;
            EXPECT_TRUE(gFailed);
            p.end_document("");
            EXPECT_EQ(pdfPages(pdf), 1);
        }
        {
            Package pkg(OFD_Package_Create(wide(ofd).c_str()));
            gFailed = false;
            gFailFreeImage = true;
            EXPECT_EQ(OFD_ImageObject_SetImageFromFile(addImagePage(OFD_Package_AddDocument(pkg.get())),
                                                       wide(page).c_str()),
                      OFD_OK);
            gFailFreeImage = false;
            EXPECT_TRUE(gFailed);
            ASSERT_EQ(OFD_Package_Save(pkg.get()), 0);
            expectWholePackage(ofd, {page});
        }
    }
}

} // namespace

namespace {

// The one image a document holds, taken out of it into `folder`: its path,
// empty when there is not one.
std::string imageIn(const std::string& document, bool pdf, const std::string& folder)
{
    const std::string got = pdf ? "pdfimages -all " + quote(document) + " " + quote(folder + "/image")
                                : "unzip -qq -j " + quote(document) + " '*/Res/*' -d " + quote(folder);
    if (run("mkdir -p " + quote(folder) + " && " + got) != 0)
        return {};
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().string());
    return names.size() == 1 ? names[0] : std::string();
}

// The image taken out of a document is the page as `before` or as `after`
// (both files): JPEGs byte for byte, other pages pixel for pixel.
bool oneOf(const std::string& image, const std::string& before, const std::string& after)
{
    if (image.size() > 4 && image.compare(image.size() - 4, 4, ".jpg") == 0)
        return readFile(image) == readFile(before) || readFile(image) == readFile(after);
    const auto load = [](const std::string& path) {
        return std::unique_ptr<FIBITMAP, void (*)(FIBITMAP*)>(
            FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0),
            [](FIBITMAP* dib) { FreeImage_Unload(dib); });
    };
    const auto got = load(image), was = load(before), became = load(after);
    return got && (samePixels(got.get(), was.get()) || samePixels(got.get(), became.get()));
}

} // namespace

// A page written over in place before each read a writer or the page load
// makes of it, in turn (its time set into the past first, as the stamp's
// time moves on a coarse clock), also in its own size with its times then
// set back as cp -p or rsync -t leave them: the page is refused as changed,
// or the document (or the load) holds it whole, as it was or as it became,
// never rows of both.
TEST(Writers, APageRewrittenAtEachReadIsRefusedOrWhole)
{
    enum class Entry { Pdf, Ofd, Load };
    const struct {
        const char* page;
        Entry entry;
        bool timesSetBack;
    } rows[] = {
        {"page.bmp", Entry::Pdf, false},  {"page.jpg", Entry::Pdf, false}, {"page.bmp", Entry::Ofd, false},
        {"page.tif", Entry::Ofd, false},  {"page.bmp", Entry::Pdf, true},  {"page.bmp", Entry::Ofd, true},
        {"page.tif", Entry::Ofd, true},   {"page.bmp", Entry::Load, true}, {"page.tif", Entry::Load, true},
    };
    TempDir fixtures;
    // Same-sized pictures of other pixels, read in several pieces.
    FIBITMAP* dib = makeBitmap({FIF_BMP, 300, 200, 24, 300});
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, dib, (fixtures / "before.bmp").c_str(), 0));
    FreeImage_Invert(dib);
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, dib, (fixtures / "after.bmp").c_str(), 0));
    FreeImage_Unload(dib);
    for (const char* name : {"before", "after"})
        ASSERT_EQ(run("convert " + quote(fixtures / name) + ".bmp -compress none " + quote(fixtures / name) + ".tif"), 0);
    // A JPEG longer than the check's 1 MiB window, and a shorter one.
    for (const auto& [side, name] : {std::pair {700, "before.jpg"}, std::pair {300, "after.jpg"}})
        ASSERT_EQ(run("convert -size " + std::to_string(side) + "x" + std::to_string(side)
                      + " xc: -seed 1 +noise Random -quality 97 " + quote(fixtures / name)),
                  0);
    ASSERT_GT(readFile(fixtures / "before.jpg").size(), 1u << 20);
    for (const auto& row : rows) {
        const std::string ext = std::string(row.page).substr(5);
        const std::string before = fixtures / ("before." + ext), after = fixtures / ("after." + ext);
        const std::vector<unsigned char> replacement = readFile(after);
        ASSERT_TRUE(!row.timesSetBack || replacement.size() == readFile(before).size());
        const bool pdf = row.entry == Entry::Pdf;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(pdf ? "pdf, " : row.entry == Entry::Ofd ? "ofd, " : "load, ") + row.page
                         + " rewritten before read " + std::to_string(n) + (row.timesSetBack ? ", times set back" : ""));
            TempDir dir;
            const std::string page = dir / row.page, out = dir / (pdf ? "out.pdf" : "out.ofd");
            writeFile(page, readFile(before));
            const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), past, 0), 0);
            writeFile(out, kPrevious);
            ASSERT_TRUE(clockMovedOn(page, fixtures / "tick"));
            bool written = false, changed = false;
            std::string why, taken = dir / "taken.bmp";
            rewriteonread::rewriteBeforeRead(page, replacement, n, true, row.timesSetBack);
            if (pdf) {
                PDFlib p;
                ASSERT_EQ(p.begin_document(out, ""), 1);
                const int image = placeOnPage(p, ext == "jpg" ? "jpeg" : "bmp", page);
                why = image < 0 ? p.get_errmsg() : "";
                changed = image < 0 && p.get_errnum() == PDFlib::Changed;
                try {
                    if (image >= 0) {
                        p.end_document("");
                        written = true;
                    }
                } catch (const PDFlib::Exception& e) {
                    why = e.get_errmsg();
                    changed = e.get_errnum() == PDFlib::Changed;
                }
            } else if (row.entry == Entry::Ofd) {
                Package pkg(OFD_Package_Create(wide(out).c_str()));
                _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
                const int stored = OFD_ImageObject_SetImageFromFile(addImagePage(doc), wide(page).c_str());
                changed = stored == OFD_ERROR_CHANGED;
                written = stored == OFD_OK && OFD_Package_Save(pkg.get()) == 0;
            } else {
                docwriter::PageHeader header;
                const docwriter::Bitmap loaded(docwriter::decodePageFile(page, header, why));
                changed = header.refusal == docwriter::Refusal::Changed && why == page + ": changed while it was read";
                written = loaded && FreeImage_Save(FIF_BMP, loaded.get(), taken.c_str(), 0);
            }
            const bool rewritten = rewriteonread::rewritten();
            if (written) {
                EXPECT_TRUE(oneOf(row.entry == Entry::Load ? taken : imageIn(out, pdf, dir / "taken"), before, after));
            } else {
                EXPECT_TRUE(changed) << why;
                if (row.entry != Entry::Load) {
                    EXPECT_EQ(readFile(out), kPrevious);
                }
            }
            if (!rewritten) {
                EXPECT_TRUE(written) << why;
                break;
            }
        }
    }
}

namespace {

// Pages of every kind through both writers on a thread of their own: no
// thread-local object with a destructor is made on the way, so no failed
// allocation can end the process there.
TEST(Writers, NoThreadDestructorOnThePagePaths)
{
    TempDir dir;
    const std::vector<std::string> pages = pagesOfEveryKind(dir);
    int placed = 0, stored = 0;
    gThreadDestructors = 0;
    gCountThreadDestructors = true;
    std::thread([&] {
        PDFlib p;
        if (p.begin_document(dir / "out.pdf", "") == 1) {
            placed += placeOnPage(p, "jpeg", dir / "page.jpg") >= 0;
            placed += placeOnPage(p, "bmp", dir / "page.bmp") >= 0;
            p.end_document("");
        }
        Package pkg(OFD_Package_Create(wide(dir / "out.ofd").c_str()));
        _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
        for (const std::string& page : pages)
            stored += OFD_ImageObject_SetImageFromFile(addImagePage(doc), wide(dir / page).c_str()) == OFD_OK;
        stored = OFD_Package_Save(pkg.get()) == 0 ? stored : -1;
    }).join();
    gCountThreadDestructors = false;
    EXPECT_EQ(placed, 2);
    EXPECT_EQ(stored, static_cast<int>(pages.size()));
    EXPECT_EQ(gThreadDestructors, 0);
}

} // namespace
