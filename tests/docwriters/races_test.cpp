// Page files that change between a writer's calls: what was checked is what
// is written, and nothing is leaked or lost beyond the page at hand.
#include "ChangeOnRead.h"
#include "PDFlib.h"
#include "RewriteOnRead.h"
#include "SwapOnOpen.h"
#include "WriterSteps.h"
#include "ofdsdk.h"
#include "page.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
using namespace writersteps;

namespace {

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
