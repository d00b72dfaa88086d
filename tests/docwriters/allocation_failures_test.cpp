// Allocations that fail at each step of both writers: nothing is leaked or
// lost beyond the page at hand, and a document that is written is whole.
#include "FailingAllocation.h"
#include "FailingMalloc.h"
#include "PDFlib.h"
#include "WriterSteps.h"
#include "ofdsdk.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

using namespace testutil;
using namespace writersteps;

namespace {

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
// reported for memory (-1 or PDFlib::Exception, nothing else thrown, no
// signal; compression that can't start among them) and the file is left as
// it was; a document that ends is whole.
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
                else
                    EXPECT_EQ(p.get_errnum(), PDFlib::NoMemory) << p.get_errmsg();
                return ended;
            } catch (const PDFlib::Exception& e) {
                EXPECT_EQ(e.get_errnum(), PDFlib::NoMemory) << e.get_errmsg();
                EXPECT_EQ(e.get_syserrnum(), ENOMEM);
                return false;
            }
        },
        [&] {
            EXPECT_EQ(pdfPages(out), 3);
            std::string log;
            EXPECT_EQ(run("qpdf --check " + quote(out), &log), 0) << log;
        });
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
