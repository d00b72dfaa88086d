/*
 * Drives the OFD writer through its C calls and judges the saved packages from outside: unzip
 * unpacks them, xmllint validates their parts against the schemas, XPath queries check values and
 * FreeImage compares pixels. The calls run in a fixed order: create a package, add its document,
 * add a page with a layer and an image object, set the image, save, destroy; addImagePage does the
 * page steps. Several tests put a file at the output path first and compare it afterwards, because
 * a package that is not saved must leave it alone. The XML builder is exercised on its own at the
 * end, with libxml2 reading its output back.
 */
#include "ofdpath.h"
#include "ofdsdk.h"
#include "testutil.h"
#include "xmlentry.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

using namespace testutil;

namespace {

// Widens byte by byte without decoding, so only ASCII comes out as the right characters. Names
// beyond ASCII are appended as wide literals instead.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Queries one extracted XML part by XPath (prefix "ofd").
class Xml {
public:
    // XML_PARSE_NONET keeps the parser off the network. A part that can't be read or parsed leaves
    // doc_ null, which ok() reports.
    explicit Xml(const std::string& path) : doc_(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET)) {}
    ~Xml() { xmlFreeDoc(doc_); }
    bool ok() const { return doc_ != nullptr; }
    // Returns the content of every matching node, which for an attribute is its value; the vector
    // is empty when nothing matches.
    std::vector<std::string> all(const std::string& xpath) const
    {
        std::vector<std::string> out;
        xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
        // XPath 1.0 has no default namespace, so an element name without a registered prefix would
        // match nothing in these parts. Attributes such as @ID are in no namespace and are queried
        // without the prefix.
        xmlXPathRegisterNs(ctx, BAD_CAST "ofd", BAD_CAST "http://www.ofdspec.org/2016");
        xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx);
        // The result is null when the expression fails to evaluate, and its node set can be null
        // when nothing matched.
        if (res && res->nodesetval)
            for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
                // libxml2 hands out a fresh copy, so it is freed once the string has taken its
                // bytes.
                xmlChar* text = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
                out.emplace_back(reinterpret_cast<char*>(text));
                xmlFree(text);
            }
        xmlXPathFreeObject(res);
        xmlXPathFreeContext(ctx);
        return out;
    }
    // Any count but one gives a text such as "<0 matches>", which equals no expected value and
    // puts the count into the failure message.
    std::string one(const std::string& xpath) const
    {
        const auto v = all(xpath);
        return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " matches>";
    }

private:
    // Owned by this object. A copy would free the document a second time, so instances must not be
    // copied.
    xmlDocPtr doc_;
};

std::string schema(const std::string& name) { return std::string(OFD_SCHEMA_DIR) + "/" + name; }

// Saving does not end a handle's life: a saved package is destroyed like an unsaved one.
struct PackageDeleter {
    void operator()(_OFD_PACKAGE* p) const { OFD_Package_Destroy(p); }
};
using Package = std::unique_ptr<_OFD_PACKAGE, PackageDeleter>;

// One page with a layer and an image object; with `place` the page area
// (kinds 1 to 4), the boundary and the transform are W x H at (0, 0), as
// the export sets them; without it, only values that must be ignored.
_OFD_PAGEOBJECT* addImagePage(_OFD_DOCUMENT* doc, float w, float h, bool place)
{
    _OFD_PAGE* page = OFD_Document_AddPage(doc);
    _OFD_LAYER* layer = OFD_Page_AddLayer(page);
    _OFD_PAGEOBJECT* obj = OFD_Layer_AddImageObject(layer);
    if (place) {
        // All four kinds get the same rectangle, so a mix-up between kinds would not show in the
        // boxes.
        for (int kind = 1; kind <= 4; ++kind)
            OFD_Page_SetPageArea(page, kind, 0, 0, w, h);
        OFD_PageObject_SetBoundary(obj, 0, 0, w, h);
        // The image fills the unit square, which this matrix stretches to the page: the corner (1,
        // 1) lands on (w, h).
        const float ctm[6] = {w, 0, 0, h, 0, 0};
        OFD_PageObject_SetCTM(obj, ctm);
    } else {
        // Each call below carries one bad value: an infinite width, a zero width, an area kind
        // past 4, a NaN width and an infinite scale. The page must come out as if none had been
        // made.
        const float inf = std::numeric_limits<float>::infinity();
        OFD_Page_SetPageArea(page, 1, 0, 0, inf, h);
        OFD_Page_SetPageArea(page, 2, 0, 0, 0, h);
        OFD_Page_SetPageArea(page, 5, 0, 0, w, h);
        OFD_PageObject_SetBoundary(obj, 0, 0, std::nanf(""), h);
        const float ctm[6] = {inf, 0, 0, h, 0, 0};
        OFD_PageObject_SetCTM(obj, ctm);
    }
    return obj;
}

} // namespace

// Saves seven pages from mixed formats, alternating between set and default areas, then follows
// each page from the document's page list to its stored image.
TEST(OfdPackage, WritesValidPackageWithPagesInCallOrder)
{
    TempDir dir;
    struct Source {
        std::string name;
        ImageSpec spec;
        bool fromBuffer;
        // Passed only with a buffer; the call that takes a file has no such argument.
        int type;
        bool storedAsIs;   // JPEG and PNG stay byte for byte
    };
    // The last row is a PNG under a .jpg name. It must be kept byte for byte and listed as PNG, so
    // the content decides and not the name.
    const std::vector<Source> sources = {
        {"colour.jpg", {FIF_JPEG, 64, 90, 24, 300}, false, 2, true},
        {"grey.jpg", {FIF_JPEG, 50, 40, 8, 200}, true, 2, true},
        {"page.bmp", {FIF_BMP, 33, 21, 24, 300}, true, 1, false},
        {"lineart.bmp", {FIF_BMP, 40, 30, 1, 300}, false, 1, false},
        {"page.tif", {FIF_TIFF, 30, 20, 8, 150}, false, 4, false},
        {"page.tga", {FIF_TARGA, 20, 30, 24, 0}, true, 4, false},
        {"png-named.jpg", {FIF_PNG, 25, 25, 24, 72}, false, 2, true},
    };
    for (const auto& s : sources)
        writeImage(dir / s.name, s.spec);

    const std::string out = dir / "文档.ofd";
    // The same path as `out`, but wide: widening the UTF-8 bytes of this name one by one would
    // give other characters.
    Package pkg(OFD_Package_Create(std::wstring(L"").append(wide(dir.path())).append(L"/文档.ofd").c_str()));
    ASSERT_TRUE(pkg);
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
    ASSERT_NE(doc, nullptr);
    // A package holds one document, and asking for a second gives null.
    EXPECT_EQ(OFD_Package_AddDocument(pkg.get()), nullptr);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const auto& s = sources[i];
        // Odd pages keep the default area and the image fills it.
        _OFD_PAGEOBJECT* obj = addImagePage(doc, 52.5f + i, 74.25f, i % 2 == 0);
        if (s.fromBuffer) {
            // The buffer is a heap allocation of its own so that it can be freed right after the
            // call, long before the save.
            auto* bytes = new std::vector<unsigned char>(readFile(dir / s.name));
            EXPECT_EQ(OFD_ImageObject_SetImageFromBuf(obj, bytes->data(), static_cast<int>(bytes->size()), s.type), 0);
            delete bytes;   // the layer must have copied what it needs
        } else {
            EXPECT_EQ(OFD_ImageObject_SetImageFromFile(obj, wide(dir / s.name).c_str()), 0) << s.name;
        }
        if (i == 0) {
            // Nothing appears at the final path before the save.
            EXPECT_FALSE(exists(out));
        }
    }
    ASSERT_EQ(OFD_Package_Save(pkg.get()), 0);
    // Destroyed before the file is looked for, since destroying a saved package must not take the
    // file away.
    pkg.reset();
    ASSERT_TRUE(exists(out));

    const std::string x = dir / "x";
    ASSERT_EQ(run("unzip -q " + quote(out) + " -d " + quote(x)), 0);
    std::string listing;
    ASSERT_EQ(run("unzip -Z1 " + quote(out), &listing), 0);
    // Finding the name at position 0 means the archive lists OFD.xml as its first entry.
    EXPECT_EQ(listing.rfind("OFD.xml\n", 0), 0u) << listing;

    // Every part validates against its schema.
    std::string pages;
    for (std::size_t i = 0; i < sources.size(); ++i)
        pages += " " + quote(x + "/Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml");
    const std::vector<std::pair<std::string, std::string>> validations = {
        {"OFD.xsd", quote(x + "/OFD.xml")},
        {"Document.xsd", quote(x + "/Doc_0/Document.xml")},
        {"Res.xsd", quote(x + "/Doc_0/DocumentRes.xml")},
        {"Page.xsd", pages},
    };
    // xmllint exits with an error when any of the files given fails, so one run covers all the
    // page parts; its messages are shown on failure.
    for (const auto& [xsd, files] : validations) {
        std::string log;
        EXPECT_EQ(run("xmllint --noout --schema " + quote(schema(xsd)) + " " + files, &log), 0) << log;
    }

    Xml root(x + "/OFD.xml"), document(x + "/Doc_0/Document.xml"), res(x + "/Doc_0/DocumentRes.xml");
    ASSERT_TRUE(root.ok() && document.ok() && res.ok());
    EXPECT_EQ(root.one("/ofd:OFD/ofd:DocBody/ofd:DocRoot"), "Doc_0/Document.xml");
    // The lengths also catch a missing element, because "<0 matches>" has 11 characters, neither
    // 32 nor 10.
    EXPECT_EQ(root.one("//ofd:DocID").size(), 32u);
    EXPECT_EQ(root.one("//ofd:CreationDate").size(), 10u);
    // A4 in millimetres, the area that pages without one of their own fall back to.
    EXPECT_EQ(document.one("//ofd:CommonData/ofd:PageArea/ofd:PhysicalBox"), "0 0 210 297");

    // IDs unique across the document, MaxUnitID at least the largest.
    std::vector<std::string> ids = document.all("//@ID");
    for (const auto& id : res.all("//@ID"))
        ids.push_back(id);
    std::vector<Xml*> contents;
    // Held by pointer because a growing vector would copy the Xml objects and free their documents
    // twice.
    std::vector<std::unique_ptr<Xml>> owned;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        owned.push_back(std::make_unique<Xml>(x + "/Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml"));
        for (const auto& id : owned.back()->all("//@ID"))
            ids.push_back(id);
    }
    std::set<unsigned long> unique;
    for (const auto& id : ids)
        unique.insert(std::stoul(id));
    // The set drops duplicates, so equal sizes mean that no ID occurs twice.
    EXPECT_EQ(unique.size(), ids.size());
    EXPECT_GE(std::stoul(document.one("//ofd:MaxUnitID")), *unique.rbegin());

    // Pages in call order, each showing its own image.
    const auto baseLocs = document.all("//ofd:Pages/ofd:Page/@BaseLoc");
    // Stops here on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(baseLocs.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        EXPECT_EQ(baseLocs[i], "Pages/Page_" + std::to_string(i) + "/Content.xml");
        const Xml& page = *owned[i];
        // The width differs by 1 from page to page, which exposes swapped pages: page 2 was given
        // 52.5 + 2 and must read "54.5". Halves are exact in a float, so no rounding can show in
        // the text.
        const std::string w = i == 0 ? "52.5" : std::to_string(52 + i) + ".5";
        if (i % 2 == 0) {
            for (const char* box : {"PhysicalBox", "ApplicationBox", "ContentBox", "BleedBox"})
                EXPECT_EQ(page.one(std::string("/ofd:Page/ofd:Area/ofd:") + box), "0 0 " + w + " 74.25");
        } else {
            // With every area value ignored, no Area element may be written, and the document's
            // own area applies.
            EXPECT_TRUE(page.all("/ofd:Page/ofd:Area").empty());
        }
        const bool placed = i % 2 == 0;
        // An image without a usable boundary or matrix fills the default page, 210 by 297.
        EXPECT_EQ(page.one("//ofd:Layer/ofd:ImageObject/@Boundary"), placed ? "0 0 " + w + " 74.25" : "0 0 210 297");
        EXPECT_EQ(page.one("//ofd:Layer/ofd:ImageObject/@CTM"), placed ? w + " 0 0 74.25 0 0" : "210 0 0 297 0 0");
        // Follows the path a reader takes: the image object's ResourceID names a MultiMedia entry,
        // whose MediaFile is a file name below the BaseLoc folder.
        const std::string rid = page.one("//ofd:ImageObject/@ResourceID");
        const std::string media = res.one("//ofd:MultiMedia[@ID='" + rid + "']/ofd:MediaFile");
        EXPECT_EQ(res.one("/ofd:Res/@BaseLoc"), "Res");
        const std::string stored = x + "/Doc_0/Res/" + media;
        ASSERT_TRUE(exists(stored)) << media;
        if (sources[i].storedAsIs) {
            EXPECT_EQ(run("cmp -s " + quote(stored) + " " + quote(dir / sources[i].name)), 0);
        } else {
            // Formats other than JPEG and PNG are stored as PNG, which is lossless, so the pixels
            // must equal those of the source although the bytes differ.
            EXPECT_EQ(FreeImage_GetFileType(stored.c_str(), 0), FIF_PNG);
            FIBITMAP* a = FreeImage_Load(FIF_PNG, stored.c_str(), 0);
            FIBITMAP* b = FreeImage_Load(sources[i].spec.format, (dir / sources[i].name).c_str(), 0);
            EXPECT_TRUE(samePixels(a, b));
            FreeImage_Unload(a);
            FreeImage_Unload(b);
        }
        const std::string format = res.one("//ofd:MultiMedia[@ID='" + rid + "']/@Format");
        EXPECT_EQ(format, sources[i].spec.format == FIF_JPEG ? "JPEG" : "PNG");
    }
    // The finished folder holds the sources, the package and the extraction only.
    for (const auto& name : dir.entries())
        EXPECT_NE(name[0], '.') << name;
}

TEST(OfdPackage, FailedOrEmptyPackagesLeaveExistingFileAlone)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 16, 16, 24, 300});
    const std::string out = dir / "out.ofd";
    writeText(out, "previous");
    struct Case {
        const char* name;
        // -1 adds no document at all; 0 adds a document without pages.
        int pages;
        bool save;
        // Compared only when `save` is set.
        int saveResult;
    };
    const Case cases[] = {
        {"no page, saved", 0, true, -1},
        {"pages, never saved", 2, false, 0},
        {"no document, saved", -1, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A raw handle, so that the destroy call runs before the folder is checked.
        _OFD_PACKAGE* pkg = OFD_Package_Create(wide(out).c_str());
        ASSERT_NE(pkg, nullptr);
        _OFD_DOCUMENT* doc = c.pages >= 0 ? OFD_Package_AddDocument(pkg) : nullptr;
        for (int i = 0; i < c.pages; ++i)
            OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / "a.jpg").c_str());
        if (c.save) {
            EXPECT_EQ(OFD_Package_Save(pkg), c.saveResult);
        }
        OFD_Page_Close(nullptr);
        // doc is null in the case without a document, and closing it must still be harmless.
        OFD_Document_Close(doc);
        OFD_Package_Destroy(pkg);
        EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
        // The exact listing shows that no working file outlives the package.
        EXPECT_EQ(dir.entries(), (std::vector<std::string> {"a.jpg", "out.ofd"}));
    }
}

TEST(OfdPackage, RejectsBadImagesAndKeepsThePage)
{
    TempDir dir;
    writeImage(dir / "good.jpg", {FIF_JPEG, 40, 40, 24, 300});
    writeImage(dir / "good.png", {FIF_PNG, 40, 40, 24, 300});
    writeImage(dir / "good.bmp", {FIF_BMP, 40, 40, 24, 300});
    const auto jpg = readFile(dir / "good.jpg");
    const auto png = readFile(dir / "good.png");
    const auto bmp = readFile(dir / "good.bmp");
    // Works on a copy. `keep` must not exceed the size, or resize would pad with zeros instead of
    // cutting.
    auto cut = [](std::vector<unsigned char> v, std::size_t keep) {
        v.resize(keep);
        return v;
    };
    // The cuts reach into real data: 20 bytes off the PNG is more than its closing IEND chunk of
    // 12, and 100 bytes off the BMP takes most of its last stored row of 120.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> cases = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"jpeg cut in the header", cut(jpg, 100)},
        {"jpeg cut in the data", cut(jpg, jpg.size() - 40)},
        {"png cut", cut(png, png.size() - 20)},
        {"bmp cut", cut(bmp, bmp.size() - 100)},
    };
    const std::string out = dir / "out.ofd";
    Package pkg(OFD_Package_Create(wide(out).c_str()));
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
    // The missing file makes page 0, so the case at index k below makes pages 1 + 2k from the file
    // and 2 + 2k from memory.
    EXPECT_NE(OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / "missing.jpg").c_str()), 0);
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        writeFile(dir / "bad", bytes);
        EXPECT_NE(OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / "bad").c_str()), 0);
        EXPECT_NE(OFD_ImageObject_SetImageFromBuf(addImagePage(doc, 10, 10, true), bytes.data(),
                                                  static_cast<int>(bytes.size()), 2), 0);
    }
    // A refused image is an error of that call only, and the package can still be saved.
    ASSERT_EQ(OFD_Package_Save(pkg.get()), 0);
    // The pages are there, empty, and still valid.
    const std::string x = dir / "x";
    ASSERT_EQ(run("unzip -q " + quote(out) + " -d " + quote(x)), 0);
    std::string log;
    EXPECT_EQ(run("xmllint --noout --schema " + quote(schema("Page.xsd")) + " " + quote(x + "/Doc_0/Pages/Page_0/Content.xml"), &log), 0) << log;
    Xml document(x + "/Doc_0/Document.xml");
    // Refused images do not remove their pages: 1 + 2 * 6 = 13.
    EXPECT_EQ(document.all("//ofd:Page").size(), 1 + 2 * cases.size());
    // Page 3 is the "text" case from the file, as 1 + 2 * 1 = 3. Its layer stays, but an image
    // object without an image is not written.
    Xml page(x + "/Doc_0/Pages/Page_3/Content.xml");
    EXPECT_EQ(page.all("//ofd:Layer").size(), 1u);
    EXPECT_TRUE(page.all("//ofd:ImageObject").empty());
    EXPECT_TRUE(Xml(x + "/Doc_0/DocumentRes.xml").all("//ofd:MultiMedia").empty());
}

// A name's bytes that are not UTF-8 cross the wide-character calls as
// U+DC00 + byte and reach the file system as they were; a valid name is its
// code points, as the program passes it.
TEST(OfdPackage, NamesThatAreNotUtf8ReachTheFileSystemAsTheirBytes)
{
    // Each valid sequence becomes one wide character, even the four-byte one, which relies on a
    // 32-bit wchar_t.
    EXPECT_EQ(ofd::widePath("/\xe6\x96\x87\xe6\xa1\xa3 #%'\xf0\x9f\x93\x84.ofd"), L"/\u6587\u6863 #%'\U0001F4C4.ofd");
    // The bytes after the "a" are a lead byte without its continuation, an overlong form, an
    // encoded surrogate and a sequence cut short. Each byte is carried singly, so 0xE9 becomes
    // 0xDCE9.
    EXPECT_EQ(ofd::widePath("a\xe9\xc0\xaf\xed\xa0\x80\xe6\x96"),
              (std::wstring {L'a', 0xDCE9, 0xDCC0, 0xDCAF, 0xDCED, 0xDCA0, 0xDC80, 0xDCE6, 0xDC96}));
    TempDir dir;
    writeImage(dir / "p\xe9.jpg", {FIF_JPEG, 20, 10, 24, 300});
    // A JPEG is stored as it is and a TIFF is converted, so the two files check that both ways can
    // open such a name.
    writeImage(dir / "p\xff.tif", {FIF_TIFF, 20, 10, 24, 300});
    const std::wstring folder = wide(dir.path());
    // F4 90 80 80 would decode to U+110000, just above the last code point, so it is not UTF-8 and
    // has to be carried byte by byte.
    Package pkg(OFD_Package_Create((folder + L"/\xDCF4\xDC90\xDC80\xDC80.ofd").c_str()));
    ASSERT_NE(pkg, nullptr);
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
    EXPECT_EQ(OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), (folder + L"/p\xDCE9.jpg").c_str()),
              OFD_OK);
    EXPECT_EQ(OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), (folder + L"/p\xDCFF.tif").c_str()),
              OFD_OK);
    ASSERT_EQ(OFD_Package_Save(pkg.get()), 0);
    EXPECT_EQ(dir.entries(), (std::vector<std::string> {"p\xe9.jpg", "p\xff.tif", "\xf4\x90\x80\x80.ofd"}));
    EXPECT_EQ(run("unzip -tq " + quote(dir / "\xf4\x90\x80\x80.ofd")), 0);
    // Neither characters nor carried bytes: other surrogates, carried ASCII,
    // values above U+10FFFF.
    for (const wchar_t c : {0xD800, 0xDC41, 0xDD00, 0x110000}) {
        // Only bytes from 0x80 up are carried, as U+DC80 to U+DCFF. 0xDC41 would be a second
        // spelling of "A", and 0xDD00 lies past the last carried byte.
        const wchar_t path[] = {L'x', c, L'.', L'o', L'f', L'd', 0};
        EXPECT_EQ(OFD_Package_Create(path), nullptr) << std::hex << c;
    }
}

TEST(OfdPackage, InitAndCreateCheckTheirFolders)
{
    TempDir dir;
    writeText(dir / "file", "x");
    // The second argument must name an existing folder, with or without a slash at its end.
    EXPECT_EQ(OFD_Init("", dir.path().c_str()), 0);
    EXPECT_EQ(OFD_Init("", (dir.path() + "/").c_str()), 0);
    EXPECT_NE(OFD_Init("", (dir / "missing").c_str()), 0);
    EXPECT_NE(OFD_Init("", (dir / "file").c_str()), 0);
    EXPECT_NE(OFD_Init("", nullptr), 0);
    OFD_Destroy();

    // errno says why.
    errno = 0;
    // errno is cleared before the call so that a value left by an earlier one can't pass for this
    // one's reason.
    EXPECT_EQ(OFD_Package_Create(wide(dir / "missing/out.ofd").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(OFD_Package_Create(wide(dir / "file/out.ofd").c_str()), nullptr);
    // The parent exists but is a regular file, which is told apart from a missing one.
    EXPECT_EQ(errno, ENOTDIR);
    // A path that ends in a slash names no file to write.
    EXPECT_EQ(OFD_Package_Create(wide(dir.path() + "/").c_str()), nullptr);
    EXPECT_EQ(OFD_Package_Create(L""), nullptr);
    EXPECT_EQ(OFD_Package_Create(nullptr), nullptr);
    // The folder is an ordinary one, so that the lone surrogate is the reason for the refusal.
    const wchar_t surrogate[] = {L'/', L't', L'm', L'p', L'/', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(OFD_Package_Create(surrogate), nullptr);
    // Null handles are accepted everywhere.
    EXPECT_EQ(OFD_Package_AddDocument(nullptr), nullptr);
    EXPECT_EQ(OFD_Page_AddLayer(nullptr), nullptr);
    EXPECT_EQ(OFD_Layer_AddImageObject(nullptr), nullptr);
    // These calls return nothing, so getting past them is the whole check.
    OFD_PageObject_SetBoundary(nullptr, 0, 0, 1, 1);
    OFD_PageObject_SetCTM(nullptr, nullptr);
    EXPECT_NE(OFD_ImageObject_SetImageFromBuf(nullptr, "x", 1, 2), 0);
    EXPECT_NE(OFD_Package_Save(nullptr), 0);
    OFD_Package_Destroy(nullptr);
}

// Pages whose scan data can't cover their frame are refused, from a file or
// from memory, before the writer spends memory on them.
TEST(OfdPackage, UncoveredFramesAreRefusedInLittleMemory)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 320, 240, 24, 300});
    const std::string out = dir / "out.ofd";
    for (const std::string& page : writeUncoveredPages(dir / "a.jpg", dir.path())) {
        SCOPED_TRACE(page);
        writeText(out, "previous");
        long grownKiB = 0;
        // Each page runs in a child of its own, so the growth measured belongs to that page. The
        // outcome comes back as the returned number, 0 when both calls refused the page as a bad
        // image.
        EXPECT_EQ(inChild([&] {
            Package pkg(OFD_Package_Create(wide(out).c_str()));
            _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
            const auto bytes = readFile(dir / page);
            const bool fromFile = OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true),
                                                                   wide(dir / page).c_str()) == OFD_ERROR_IMAGE;
            const bool fromBuf = OFD_ImageObject_SetImageFromBuf(addImagePage(doc, 10, 10, true), bytes.data(),
                                                                 static_cast<int>(bytes.size()), 2) == OFD_ERROR_IMAGE;
            return fromFile && fromBuf ? 0 : 1;
        }, &grownKiB), 0);
        // The growth is in KiB, so the bound is 64 MiB.
        EXPECT_LT(grownKiB, 64 * 1024);
        EXPECT_EQ(readFile(out), std::vector<unsigned char>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    }
}

// Pages within the page memory limit that the process has no room for are
// refused, from a file or from memory, and the package goes on.
TEST(OfdPackage, PagesWithoutRoomAreRefused)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "an address sanitizer needs more address space than the limit leaves";
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    const std::vector<std::string> pages = writePagesWithoutRoom(dir.path());
    const std::string out = dir / "out.ofd";
    // The first argument is 32 MiB in bytes. The returned number names the step that went wrong: 3
    // for a page not refused, 4 for the small page not taken, 5 for the save.
    EXPECT_EQ(inLimitedChild(32 << 20, [&] {
        Package pkg(OFD_Package_Create(wide(out).c_str()));
        _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
        for (const std::string& page : pages) {
            const auto bytes = readFile(dir / page);
            if (OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / page).c_str()) != OFD_ERROR_IMAGE
                || OFD_ImageObject_SetImageFromBuf(addImagePage(doc, 10, 10, true), bytes.data(),
                                                   static_cast<int>(bytes.size()), 1) != OFD_ERROR_IMAGE)
                return 3;
        }
        // The small page comes last to show that the failed attempts left the process enough
        // memory to go on.
        if (OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / "a.jpg").c_str()) != OFD_OK)
            return 4;
        return OFD_Package_Save(pkg.get()) == 0 ? 0 : 5;
    }), 0);
    std::string log;
    EXPECT_EQ(run("unzip -tq " + quote(out), &log), 0) << log;
}

// A page that is the output file: the package can't be saved over it.
TEST(OfdPackage, APageAtTheOutputPathBreaksThePackage)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 40, 24, 300});
    const auto before = readFile(dir / "a.jpg");
    // A hard link gives one file two names, so comparing the paths would not reveal that the page
    // is the output file.
    ASSERT_EQ(::link((dir / "a.jpg").c_str(), (dir / "out.ofd").c_str()), 0);
    Package pkg(OFD_Package_Create(wide(dir / "out.ofd").c_str()));
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
    errno = 0;
    EXPECT_EQ(OFD_ImageObject_SetImageFromFile(addImagePage(doc, 10, 10, true), wide(dir / "a.jpg").c_str()),
              OFD_ERROR_WRITE);
    // The error is one of writing, not of the image, and errno tells it from a failure of the
    // disk.
    EXPECT_EQ(errno, EINVAL);
    // Unlike a refused image, this ends the package: a later save must fail as well.
    EXPECT_NE(OFD_Package_Save(pkg.get()), 0);
    EXPECT_EQ(readFile(dir / "a.jpg"), before);
    // Both names are compared, because replacing the file at the output path would leave the other
    // name's content unchanged.
    EXPECT_EQ(readFile(dir / "out.ofd"), before);
}

namespace {

// The value libxml2 reads back from a document of XmlEntry: the root's
// attribute "Value", or the text of its one child; nullopt when the
// document is not well-formed.
std::optional<std::string> readBack(const std::string& document, bool attribute)
{
    // The parser's messages are silenced because the result alone tells whether the document is
    // well-formed. A null document is not passed to xmlFreeDoc.
    const std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc)
        return std::nullopt;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    xmlChar* value = attribute ? xmlGetProp(root, BAD_CAST "Value") : xmlNodeGetContent(xmlFirstElementChild(root));
    std::string out = value ? reinterpret_cast<const char*>(value) : "<none>";
    xmlFree(value);
    return out;
}

} // namespace

// Text XML 1.0 can carry reads back as given, from an element and from an
// attribute; any other fails the document, as does a second root.
TEST(XmlEntry, BuildsOnlyWellFormedDocuments)
{
    const struct {
        const char* name;
        // A std::string, so that the NUL row can state its length. Some literals are split because
        // a hex escape swallows every hex digit after it: "\x1Bb" would be one escape, not a
        // control and a "b".
        std::string text;
        bool taken;
    } rows[] = {
        {"markup, tab, line feed, carriage return", "a<b>&'\"\t\n\r", true},
        {"UTF-8 of 2, 3 and 4 bytes at the edges of what XML takes",
         "\xC2\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xE4\xB8\xAD", true},
        {"NUL", std::string("a\0b", 3), false},
        {"a C0 control", "a\x1B" "b", false},
        {"a lone continuation byte", "a\x80" "b", false},
        {"a sequence cut short", "a\xE4\xB8", false},
        {"an overlong form", "\xC0\xAF", false},
        {"an overlong form of 3 bytes", "\xE0\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"U+FFFE", "\xEF\xBF\xBE", false},
        {"U+FFFF", "\xEF\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& row : rows)
        for (const bool attribute : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (attribute ? " in an attribute" : " in an element"));
            ofd::XmlEntry x;
            // The root is left open on purpose: finish() has to close it for the document to be
            // well-formed.
            x.start("Root");
            if (attribute)
                x.attr("Value", row.text);
            else
                x.element("Text", row.text);
            ASSERT_EQ(x.finish(), row.taken);
            if (row.taken) {
                // A parser turns a bare carriage return into a line feed, and a bare tab or line
                // feed in an attribute into a space. These survive only when written as character
                // references.
                EXPECT_EQ(readBack(x.text(), attribute), row.text);
            }
        }

    const struct {
        const char* name;
        // Makes the calls on a fresh builder. element() opens and closes its own element, so two
        // in a row at the top level are two roots.
        std::function<void(ofd::XmlEntry&)> build;
        bool taken;
    } shapes[] = {
        {"nested elements", [](ofd::XmlEntry& x) { x.start("A").start("B").attr("C", 1u).end().element("D", "e"); }, true},
        {"a second root element", [](ofd::XmlEntry& x) { x.start("A").end().start("B"); }, false},
        {"a second root of text", [](ofd::XmlEntry& x) { x.element("A", "a").element("B", "b"); }, false},
        {"no root", [](ofd::XmlEntry&) {}, false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ofd::XmlEntry x;
        shape.build(x);
        EXPECT_EQ(x.finish(), shape.taken);
        if (shape.taken) {
            EXPECT_TRUE(readBack(x.text(), true)) << x.text();
        }
    }
}
