/*
 * Runs the PDF writer end to end and judges its output with outside tools: pdfinfo, pdfimages,
 * pdftoppm, qpdf and cmp read the written document, so the writer is not measured by its own code.
 * Each test makes its images in a temporary directory, drives a PDFlib object through
 * begin_document, load_image, a page and end_document, then looks at what is left on disk. Two
 * kinds of failure are kept apart: an unusable file gives -1 with a message, while wrong use or a
 * failed end throws. The last two tests leave the writer and compare the file name and JPEG checks
 * with FreeImage and with a check run alone.
 */
#include "PDFlib.h"
#include "page.h"
#include "safereplace.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace testutil;

namespace {

// One page the way the composers make it: the page takes the image's size.
void addPage(PDFlib& p, const std::string& type, const std::string& path)
{
    // The image is loaded before the page begins, so a refused image leaves no half-made page. The
    // 10 by 10 size below is only a placeholder that "adjustpage" replaces. An ASSERT here returns
    // from this helper alone; the calling test runs on.
    const int image = p.load_image(type, path, "");
    ASSERT_GE(image, 0) << p.get_errmsg();
    p.begin_page_ext(10, 10, "");
    p.fit_image(image, 0, 0, "adjustpage");
    p.close_image(image);
    p.end_page_ext("");
}

// A newline at the end of the text adds no empty last entry, which the exact line counts below
// rely on.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

} // namespace

// Checks one document in four ways: page sizes, image properties, the image data taken out again,
// and whether other programs can render and parse it.
TEST(PdfWriter, PagesAndImagesAsPeersSeeThem)
{
    TempDir dir;
    struct Page {
        std::string name;
        ImageSpec spec;
        double width, height;      // points
        const char* colour;        // as pdfimages -list names it
        const char* encoding;
    };
    // Sizes in points are pixels * 72 / dpi: 64 pixels at 300 dpi give 15.36, 50 at 200 give 18. A
    // dpi of 0 stands for no resolution, and then one pixel is one point, so 30x20 stays 30x20.
    // The table also covers colour, grey and 1-bit samples, since each is listed differently by
    // pdfimages.
    const std::vector<Page> pages = {
        {"colour.jpg", {FIF_JPEG, 64, 90, 24, 300}, 15.36, 21.6, "rgb", "jpeg"},
        {"grey.jpg", {FIF_JPEG, 50, 40, 8, 200}, 18, 14.4, "gray", "jpeg"},
        {"nodpi.jpg", {FIF_JPEG, 30, 20, 24, 0}, 30, 20, "rgb", "jpeg"},
        {"page.bmp", {FIF_BMP, 33, 21, 24, 300}, 7.92, 5.04, "rgb", "image"},
        {"grey.bmp", {FIF_BMP, 40, 30, 8, 150}, 19.2, 14.4, "gray", "image"},
        {"lineart.bmp", {FIF_BMP, 44, 30, 1, 300}, 10.56, 7.2, "gray", "image"},
    };
    for (const auto& pg : pages)
        writeImage(dir / pg.name, pg.spec);

    const std::string out = dir / "out.pdf";
    {
        // The inner block destroys the writer before the outside tools open the document.
        PDFlib p(nullptr, nullptr, nullptr, nullptr);
        p.set_parameter("hypertextencoding", "host");
        ASSERT_EQ(p.begin_document(out, ""), 1);
        for (const auto& pg : pages)
            addPage(p, pg.spec.format == FIF_JPEG ? "jpeg" : "bmp", dir / pg.name);
        EXPECT_FALSE(exists(out));   // written only at the end
        p.end_document("");
    }
    ASSERT_TRUE(exists(out));

    std::string text;
    // The page range makes pdfinfo print a size line for each page instead of one for the first
    // page only.
    ASSERT_EQ(run("pdfinfo -f 1 -l " + std::to_string(pages.size()) + " " + quote(out), &text), 0) << text;
    // Counts matched lines: one "Pages:" line plus one per page, 7 for the six pages here. Without
    // it, a change in pdfinfo's wording would match nothing and the loop would pass without
    // checking anything.
    std::size_t seen = 0;
    for (const auto& l : lines(text)) {
        int n;
        if (std::sscanf(l.c_str(), "Pages: %d", &n) == 1) {
            EXPECT_EQ(n, static_cast<int>(pages.size()));
            ++seen;
        }
        double w, h;
        // A blank in the format matches any run of spaces, so the padding before the page number
        // does no harm. The "Pages:" line fails at its "s" and converts nothing.
        if (std::sscanf(l.c_str(), "Page %d size: %lf x %lf pts", &n, &w, &h) == 3) {
            // Stops before a page number beyond the table is used as an index; n counts from 1.
            ASSERT_LE(static_cast<std::size_t>(n), pages.size());
            EXPECT_NEAR(w, pages[n - 1].width, 0.01) << pages[n - 1].name;
            EXPECT_NEAR(h, pages[n - 1].height, 0.01) << pages[n - 1].name;
            ++seen;
        }
    }
    EXPECT_EQ(seen, 1 + pages.size());

    ASSERT_EQ(run("pdfimages -list " + quote(out), &text), 0);
    const auto list = lines(text);
    // pdfimages prints two heading lines before the rows, hence the 2 here and in the row index
    // below.
    ASSERT_EQ(list.size(), 2 + pages.size()) << text;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        std::istringstream row(list[2 + i]);
        int page, num, width, height, comps, bpc;
        std::string type, colour, enc;
        // Columns are read by position, so those that are not checked must still be read to reach
        // the later ones.
        row >> page >> num >> type >> width >> height >> colour >> comps >> bpc >> enc;
        SCOPED_TRACE(pages[i].name);
        EXPECT_EQ(page, static_cast<int>(i + 1));
        EXPECT_EQ(width, pages[i].spec.width);
        EXPECT_EQ(height, pages[i].spec.height);
        EXPECT_EQ(colour, pages[i].colour);
        // The value is bits per component, not per pixel: 24-bit and 8-bit images both show 8, and
        // only the 1-bit image shows 1.
        EXPECT_EQ(bpc, pages[i].spec.bpp == 1 ? 1 : 8);
        EXPECT_EQ(enc, pages[i].encoding);
    }

    // JPEG bytes pass through untouched; BMP pixels come back exactly.
    ASSERT_EQ(run("pdfimages -j " + quote(out) + " " + quote(dir / "img")), 0);
    // Extracted images are numbered from 000 in document order. With one image per page, the index
    // into pages is also the image number, so page 4 is "img-003".
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(pages[i].name);
        char stem[32];
        std::snprintf(stem, sizeof stem, "img-%03zu", i);
        if (pages[i].spec.format == FIF_JPEG) {
            EXPECT_EQ(run("cmp " + quote(dir / (std::string(stem) + ".jpg")) + " " + quote(dir / pages[i].name)), 0);
        } else {
            // The extension pdfimages picks depends on the samples (bitmap, grey or colour), so
            // the three possible names are tried.
            std::string extracted;
            for (const char* ext : {".pbm", ".pgm", ".ppm"})
                if (exists(dir / (stem + std::string(ext))))
                    extracted = dir / (stem + std::string(ext));
            FIBITMAP* a = FreeImage_Load(FreeImage_GetFileType(extracted.c_str(), 0), extracted.c_str(), 0);
            FIBITMAP* b = FreeImage_Load(FIF_BMP, (dir / pages[i].name).c_str(), 0);
            EXPECT_TRUE(samePixels(a, b));
            // The extracted image may be missing or unreadable, which leaves a null; b was written
            // by this test.
            if (a)
                FreeImage_Unload(a);
            FreeImage_Unload(b);
        }
    }

    // With fewer than ten pages the names carry no leading zero, as in "render-1.png". Growing the
    // table to ten pages would change them to "render-01.png".
    ASSERT_EQ(run("pdftoppm -r 20 -png " + quote(out) + " " + quote(dir / "render"), &text), 0) << text;
    for (std::size_t i = 1; i <= pages.size(); ++i)
        EXPECT_TRUE(exists(dir / ("render-" + std::to_string(i) + ".png"))) << i;
    EXPECT_EQ(run("qpdf --check " + quote(out), &text), 0) << text;
    EXPECT_NE(text.find("No syntax or stream encoding errors found"), std::string::npos) << text;
}

// Each case makes one wrong call in a fresh writer and checks which function reports it, the error
// number, that the writer then refuses to end the document, and that nothing was written.
TEST(PdfWriter, MisuseThrowsAndLeavesNoFile)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 16, 16, 24, 300});
    // Each case starts inside a page with image 0 loaded.
    struct Case {
        const char* api;
        int errnum;
        std::function<void(PDFlib&)> call;
    };
    // Where a case makes two calls, the first is valid and only sets the state for the second; the
    // expected function name shows which one threw. The last case ends the page first, because
    // begin_page_ext inside a page would give BadScope before its zero width could count as
    // BadArgument.
    const std::vector<Case> cases = {
        {"fit_image", PDFlib::BadHandle, [](PDFlib& p) { p.fit_image(-1, 0, 0, "adjustpage"); }},
        {"fit_image", PDFlib::BadHandle, [](PDFlib& p) { p.fit_image(7, 0, 0, ""); }},
        {"fit_image", PDFlib::BadHandle, [](PDFlib& p) { p.close_image(0); p.fit_image(0, 0, 0, ""); }},
        {"close_image", PDFlib::BadHandle, [](PDFlib& p) { p.close_image(0); p.close_image(0); }},
        {"fit_image", PDFlib::BadArgument, [](PDFlib& p) { p.fit_image(0, 0, 0, "boxsize"); }},
        {"load_image", PDFlib::BadArgument, [](PDFlib& p) { p.load_image("png", "x.png", ""); }},
        {"set_parameter", PDFlib::BadArgument, [](PDFlib& p) { p.set_parameter("compress", "9"); }},
        {"begin_page_ext", PDFlib::BadScope, [](PDFlib& p) { p.begin_page_ext(10, 10, ""); }},
        {"end_document", PDFlib::BadScope, [](PDFlib& p) { p.end_document(""); }},
        {"begin_document", PDFlib::BadScope, [](PDFlib& p) { p.begin_document("/tmp/x.pdf", ""); }},
        {"end_page_ext", PDFlib::BadScope, [](PDFlib& p) { p.end_page_ext(""); p.end_page_ext(""); }},
        {"begin_page_ext", PDFlib::BadArgument, [](PDFlib& p) { p.end_page_ext(""); p.begin_page_ext(0, 10, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        {
            PDFlib p;
            ASSERT_EQ(p.begin_document(dir / "out.pdf", ""), 1);
            const int image = p.load_image("jpeg", dir / "a.jpg", "");
            // The cases use the handle 0 literally, so the first loaded image must get it.
            ASSERT_EQ(image, 0);
            p.begin_page_ext(10, 10, "");
            try {
                c.call(p);
                // Reached only if the call returned normally; without it a missing exception would
                // pass unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const PDFlib::Exception& e) {
                EXPECT_EQ(e.get_apiname(), c.api);
                EXPECT_EQ(e.get_errnum(), c.errnum);
                EXPECT_FALSE(e.get_errmsg().empty());
            }
            // The object is unusable from then on.
            EXPECT_THROW(p.end_document(""), PDFlib::Exception);
        }
        // Compared after the writer is destroyed: neither out.pdf nor any temporary file may
        // remain beside the source image.
        EXPECT_EQ(dir.entries(), std::vector<std::string> {"a.jpg"});
    }
    // Outside any document.
    PDFlib p;
    EXPECT_THROW(p.begin_page_ext(10, 10, ""), PDFlib::Exception);
    // A second object is needed because the first has already thrown and would refuse any call.
    PDFlib q;
    EXPECT_THROW(q.load_image("jpeg", dir / "a.jpg", ""), PDFlib::Exception);
    PDFlib::AllocProc alloc = [](std::size_t, void*) -> void* { return nullptr; };
    // The braces matter: with parentheses the statement would declare a new PDFlib named alloc,
    // default constructed, instead of passing the allocator.
    EXPECT_THROW(PDFlib{alloc}, PDFlib::Exception);
}

// One writer goes through all the refusals and is then used for a real document, which shows that
// a -1, unlike an exception, leaves the object usable.
TEST(PdfWriter, UnusableOutputOrImageGivesMinusOneAndEmptyDocumentNoFile)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    writeImage(dir / "a.bmp", {FIF_BMP, 40, 40, 24, 300});
    // PNG data under a JPEG name: the content has to decide, not the extension.
    writeImage(dir / "png.jpg", {FIF_PNG, 40, 40, 24, 300});
    const auto jpg = readFile(dir / "a.jpg");
    const auto bmp = readFile(dir / "a.bmp");
    writeFile(dir / "empty.jpg", {});
    // Losing the last 50 bytes leaves the start of the file intact, so looking at the header alone
    // would not reveal the damage.
    writeFile(dir / "cut.jpg", std::vector<unsigned char>(jpg.begin(), jpg.end() - 50));
    writeFile(dir / "cut.bmp", std::vector<unsigned char>(bmp.begin(), bmp.end() - 50));

    PDFlib p;
    // A directory that does not exist, a path that is itself a directory, and an empty path.
    for (const std::string& bad : {dir / "missing/out.pdf", dir.path(), std::string()})
        EXPECT_EQ(p.begin_document(bad, ""), -1) << bad;
    ASSERT_EQ(p.begin_document(dir / "out.pdf", ""), 1);
    const std::vector<std::pair<std::string, std::string>> images = {
        {"jpeg", "missing.jpg"}, {"jpeg", "empty.jpg"}, {"jpeg", "cut.jpg"}, {"jpeg", "png.jpg"},
        {"jpeg", "a.bmp"},       {"bmp", "a.jpg"},      {"bmp", "cut.bmp"},
    };
    for (const auto& [type, name] : images) {
        EXPECT_EQ(p.load_image(type, dir / name, ""), -1) << name;
        // The message has to name the image, so that a user with many pages can tell which one was
        // refused.
        EXPECT_NE(p.get_errmsg().find(name), std::string::npos) << p.get_errmsg();
    }
    // A document without pages ends without a file and without an error.
    p.end_document("");
    EXPECT_FALSE(exists(dir / "out.pdf"));
    // The same object and path again after an empty document: ending it must have put the writer
    // back to its starting state.
    ASSERT_EQ(p.begin_document(dir / "out.pdf", ""), 1);
    addPage(p, "jpeg", dir / "a.jpg");
    p.end_document("");
    std::string text;
    EXPECT_EQ(run("qpdf --check " + quote(dir / "out.pdf"), &text), 0) << text;
}

// end_document still needs the source images, so deleting one after its page is finished makes the
// end fail. The earlier output must survive that, which means it may not be overwritten until the
// new document is complete.
TEST(PdfWriter, FailedEndKeepsTheExistingFile)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    writeImage(dir / "b.bmp", {FIF_BMP, 40, 40, 24, 300});
    const std::string out = dir / "out.pdf";
    for (const char* source : {"a.jpg", "b.bmp"}) {
        SCOPED_TRACE(source);
        writeText(out, "previous");
        PDFlib p;
        ASSERT_EQ(p.begin_document(out, ""), 1);
        const std::string type = std::string(source).find(".jpg") != std::string::npos ? "jpeg" : "bmp";
        addPage(p, type, dir / source);
        // Kept so the image can be put back after the check; the directory listing at the end
        // expects both sources.
        const auto saved = readFile(dir / source);
        std::remove((dir / source).c_str());   // gone before the document is written
        try {
            p.end_document("");
            ADD_FAILURE() << "no exception";
        } catch (const PDFlib::Exception& e) {
            EXPECT_EQ(e.get_errnum(), PDFlib::IoError);
            EXPECT_EQ(e.get_apiname(), "end_document");
        }
        EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
        writeFile(dir / source, saved);
    }
    // The exact listing also proves that no partly written temporary file stays behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string> {"a.jpg", "b.bmp", "out.pdf"}));
}

// Pages whose scan data can't cover their frame give -1 before the writer
// spends memory on them; the document there before stays.
TEST(PdfWriter, UncoveredFramesGiveMinusOneInLittleMemory)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 320, 240, 24, 300});
    const std::string out = dir / "out.pdf";
    for (const std::string& page : writeUncoveredPages(dir / "a.jpg", dir.path())) {
        SCOPED_TRACE(page);
        writeText(out, "previous");
        long grownKiB = 0;
        // Runs in a child process so that memory growth is measured apart from the other tests.
        // The result 2 means the document did not begin, 1 that the page was accepted or the
        // message lacks its name, and 0 is the expected refusal.
        EXPECT_EQ(inChild([&] {
            PDFlib p;
            if (p.begin_document(out, "") != 1)
                return 2;
            addPage(p, "jpeg", dir / "a.jpg");
            return p.load_image("jpeg", dir / page, "") == -1 && p.get_errmsg().find(page) != std::string::npos ? 0 : 1;
        }, &grownKiB), 0);
        // The growth is in KiB, so the limit is 64 MiB.
        EXPECT_LT(grownKiB, 64 * 1024);
        EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    }
}

// Pages within the page memory limit that the process has no room for: -1
// with the reason, and the document goes on.
TEST(PdfWriter, PagesWithoutRoomGiveMinusOne)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    const std::vector<std::string> pages = writePagesWithoutRoom(dir.path());
    const std::string out = dir / "out.pdf";
    // The limit is 32 << 20 bytes, or 32 MiB. A result of 2 means the document did not begin and 3
    // that a page was accepted or refused for another reason. The good page added after the
    // refusals shows that the document can still be completed.
    EXPECT_EQ(inLimitedChild(32 << 20, [&] {
        PDFlib p;
        if (p.begin_document(out, "") != 1)
            return 2;
        for (const std::string& page : pages)
            if (p.load_image(page.find(".jpg") != std::string::npos ? "jpeg" : "bmp", dir / page, "") != -1
                || p.get_errmsg().find("not enough memory") == std::string::npos)
                return 3;
        addPage(p, "jpeg", dir / "a.jpg");
        p.end_document("");
        return 0;
    }), 0);
    std::string log;
    EXPECT_EQ(run("qpdf --check " + quote(out), &log), 0) << log;
}

// A page that is the output file (by any name): -1, and the document can't
// be ended over it.
TEST(PdfWriter, APageAtTheOutputPathAbandonsTheDocument)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    writeImage(dir / "b.bmp", {FIF_BMP, 40, 40, 24, 300});
    writeImage(dir / "c.jpg", {FIF_JPEG, 30, 40, 24, 300});
    // Each source is given a second name by a hard link, so comparing path strings would not
    // reveal that page and output are one file.
    for (const auto& [type, page] : {std::pair {"jpeg", "a.jpg"}, std::pair {"bmp", "b.bmp"}}) {
        SCOPED_TRACE(page);
        const auto before = readFile(dir / page);
        ASSERT_EQ(::link((dir / page).c_str(), (dir / "out.pdf").c_str()), 0);
        PDFlib p;
        ASSERT_EQ(p.begin_document(dir / "out.pdf", ""), 1);
        // A good page goes in first, so the document is not empty and the throw from end_document
        // can't be mistaken for the quiet end of a document without pages.
        addPage(p, "jpeg", dir / "c.jpg");
        EXPECT_EQ(p.load_image(type, dir / page, ""), -1);
        EXPECT_NE(p.get_errmsg().find("is the output file"), std::string::npos) << p.get_errmsg();
        EXPECT_THROW(p.end_document(""), PDFlib::Exception);
        EXPECT_EQ(readFile(dir / page), before);
        EXPECT_EQ(readFile(dir / "out.pdf"), before);
        // The link has to go before the next round, since link() fails if the new name already
        // exists.
        std::remove((dir / "out.pdf").c_str());
    }
}

// The kind a name promises is FreeImage's format of that name for every
// extension FreeImage gives a page kind, in either case, and none for a
// name without an extension or of another format.
TEST(PageNames, KindOfNameIsFreeImagesFormatOfTheName)
{
    // Names without a usable extension: none at all, a dot only in the directory part, a dot with
    // nothing after it, and a base name that merely looks like an extension.
    std::vector<std::string> names {"page", "scans.tif/page", "page.", "tif.d/jpg"};
    for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
        std::istringstream list(FreeImage_GetFIFExtensionList(static_cast<FREE_IMAGE_FORMAT>(f)));
        for (std::string ext; std::getline(list, ext, ',');) {
            std::string upper = ext;
            // toupper is undefined for negative values, hence the cast through unsigned char.
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // For "jpg" this gives "page.jpg", "scans.d/page.JPG" and "Page.Jpg": lower, upper and
            // mixed case, one of them below a directory with a dot in its name.
            for (const std::string& name : {"page." + ext, "scans.d/page." + upper, "Page." + upper.substr(0, 1) + ext.substr(1)})
                names.push_back(name);
        }
    }
    const FREE_IMAGE_FORMAT pageFormats[] = {FIF_BMP, FIF_JPEG, FIF_PNG, FIF_TARGA, FIF_TIFF};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const FREE_IMAGE_FORMAT byFreeImage = FreeImage_GetFIFFromFilename(name.c_str());
        const bool pageFormat = std::find(std::begin(pageFormats), std::end(pageFormats), byFreeImage) != std::end(pageFormats);
        // A format that FreeImage knows but that is not among the five page formats has to come
        // out as FIF_UNKNOWN, not as FreeImage's answer.
        EXPECT_EQ(docwriter::formatOfName(name.c_str()), pageFormat ? byFreeImage : FIF_UNKNOWN);
    }
}

// Checks made ahead on other threads give what a check alone gives, in
// whatever order the pages are asked for, and never a result of a file that
// has changed since.
TEST(PageChecks, AheadGiveWhatAChecksAloneGives)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 320, 240, 24, 300});
    writeProgressive(dir / "a.jpg", dir / "progressive.jpg");
    writeImage(dir / "png.jpg", {FIF_PNG, 40, 30, 24, 300});
    std::vector<std::string> names = writeUncoveredPages(dir / "a.jpg", dir.path());
    names.insert(names.end(), {"a.jpg", "progressive.jpg", "png.jpg", "missing.jpg"});
    std::vector<std::string> paths;
    // Six rounds ask for each file repeatedly, before and after the change made halfway.
    for (int round = 0; round < 6; ++round)
        for (const std::string& name : names)
            paths.push_back(dir / name);
    // Folds the outcome into one string, so a single comparison covers success, size and error
    // text. It starts with "1 " for an accepted file and "0 " for a refused one.
    auto probe = [](const std::string& path) {
        docwriter::JpegInfo info;
        std::string error;
        const bool ok = docwriter::probeJpegFile(path, info, error);
        return std::to_string(ok) + " " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " + error;
    };
    // These results are taken before any CheckAhead exists, so they come from plain checks.
    std::map<std::string, std::string> alone;
    for (const std::string& name : names)
        alone[dir / name] = probe(dir / name);

    {
        // The object is never passed to probe; what counts is that it is alive while probeJpegFile
        // is called.
        const docwriter::CheckAhead ahead(paths);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(probe(paths[i]), alone[paths[i]]);
            if (i % 5 == 0) {
                EXPECT_EQ(probe(paths[i]), alone[paths[i]]);           // the same page again
                EXPECT_EQ(probe(dir / "a.jpg"), alone[dir / "a.jpg"]);  // a page out of order
            }
            // With six rounds, the halfway index is the first entry of the fourth round, so a.jpg
            // is asked for both before and after its content changes.
            if (i == paths.size() / 2) {
                // Changed after it may have been checked: the new content counts.
                const auto bytes = readFile(dir / "a.jpg");
                const std::vector<unsigned char> cut(bytes.begin(), bytes.end() - 100);
                writeFile(dir / "cut.jpg", cut);
                writeFile(dir / "a.jpg", cut);
                // The new expectation is taken from cut.jpg, which is not among the paths checked
                // ahead, so it can't be an earlier result. The comparison holds only while the
                // error text does not contain the path.
                alone[dir / "a.jpg"] = probe(dir / "cut.jpg");
                // Calling rfind at position 0 tests the start of the string. The cut file must be
                // refused, or old and new results could look alike.
                EXPECT_EQ(alone[dir / "a.jpg"].rfind("0 ", 0), 0u);
            }
        }
    }
    // Left early: the threads end without the rest being asked for.
    const docwriter::CheckAhead ahead(paths);
    // Only the first path is asked for. As ahead was declared after dir, it is destroyed first, at
    // the end of the test.
    EXPECT_EQ(probe(paths[0]), alone[paths[0]]);
}
