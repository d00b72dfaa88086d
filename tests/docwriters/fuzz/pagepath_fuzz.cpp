// libFuzzer target: a page file through both writers as the tool and the
// program hand it over, from a memory file: into a PDF (load_image by the
// kind of its content) and into an OFD package (from the file and from its
// bytes). The oracle: a page taken makes a complete document holding that
// page (read back here as a reader would), both writers take the same JPEG
// and BMP pages, and a page refused leaves the file at the output path as
// it was.
#include "PDFlib.h"
#include "safereplace.h"
#include "ofdsdk.h"
#include "page.h"

#include <FreeImage.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "pagepath_fuzz: %s\n", what);
    __builtin_trap();
}

// A folder of this process under TMPDIR (the smoke run's own folder), gone
// at exit; one left by a killed run goes with its smoke's folder.
const std::string& folder()
{
    // Kept past the static destructors: the folder goes at exit.
    static const std::string* path = [] {
        const char* base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        auto* t = new std::string(std::string(base) + "/pagepath-XXXXXX");
        if (!mkdtemp(t->data()))
            broken("no folder");
        std::atexit([] { std::system(("rm -rf '" + folder() + "'").c_str()); });
        return t;
    }();
    return *path;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::size_t number(const std::string& text, std::size_t at)
{
    return at < text.size() ? std::strtoull(text.c_str() + at, nullptr, 10) : 0;
}

std::size_t field(const std::string& text, const std::string& key, std::size_t from)
{
    const std::size_t at = text.find(key, from);
    if (at == std::string::npos)
        broken("a PDF field is missing");
    return number(text, at + key.size());
}

std::string inflated(const std::string& data)
{
    std::string out;
    z_stream z {};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[1 << 16];
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        broken("a PDF image stream does not inflate");
    return out;
}

// The document's cross-reference table points at each object, and its one
// image is the page: the bytes themselves, or rows of the stated size.
void checkPdf(const std::string& pdf, const std::string& page, const docwriter::PageHeader& header)
{
    if (pdf.rfind("%PDF-1.", 0) != 0 || pdf.size() < 6 || pdf.compare(pdf.size() - 6, 6, "%%EOF\n") != 0)
        broken("PDF without head or end");
    const std::size_t xref = number(pdf, pdf.rfind("startxref\n") + 10);
    if (pdf.compare(xref, 7, "xref\n0 ") != 0)
        broken("startxref misses the table");
    const std::size_t objects = number(pdf, xref + 7);
    const std::size_t entries = pdf.find('\n', xref + 5) + 1 + 20;
    for (std::size_t i = 1; i < objects; ++i) {
        const std::string head = std::to_string(i) + " 0 obj";
        if (pdf.compare(number(pdf, entries + 20 * (i - 1)), head.size(), head) != 0)
            broken("a table entry misses its object");
    }
    const std::size_t image = pdf.find("/Subtype /Image");
    if (field(pdf, "/Width ", image) != static_cast<std::size_t>(header.width)
        || field(pdf, "/Height ", image) != static_cast<std::size_t>(header.height))
        broken("the image's size is not the page's");
    const std::size_t start = pdf.find("stream\n", image) + 7;
    if (pdf.find("/DCTDecode", image) < start) {
        if (pdf.compare(start, page.size(), page) != 0 || pdf.compare(start + page.size(), 10, "\nendstream") != 0)
            broken("the JPEG stream is not the page");
        return;
    }
    const std::size_t end = pdf.find("\nendstream", start);
    const std::size_t bits = field(pdf, "/BitsPerComponent ", image);
    const std::size_t samples = pdf.find("/DeviceRGB", image) < start ? 3 : 1;
    const std::size_t row = (header.width * samples * bits + 7) / 8;
    if (inflated(pdf.substr(start, end - start)).size() != row * header.height)
        broken("the image stream holds other rows");
}

std::uint32_t le(const std::string& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The archive's directory lists every part, and its stored images are the
// page: the same bytes, or a PNG of the page's size.
void checkOfd(const std::string& zip, const std::string& page, const docwriter::PageHeader& header)
{
    if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50)
        broken("OFD without a ZIP directory");
    std::string names;
    std::vector<std::string> images;
    for (std::size_t at = le(zip, zip.size() - 6, 4); at + 46 <= zip.size() && le(zip, at, 4) == 0x02014b50;) {
        const std::size_t n = le(zip, at + 28, 2), local = le(zip, at + 42, 4), size = le(zip, at + 20, 4);
        const std::string name = zip.substr(at + 46, n);
        names += name + "\n";
        if (name.rfind("Doc_0/Res/Image_", 0) == 0) {
            const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
            images.push_back(zip.substr(data, size));
        }
        at += 46 + n + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    }
    for (const char* part : {"OFD.xml\n", "Doc_0/Document.xml\n", "Doc_0/DocumentRes.xml\n",
                             "Doc_0/Pages/Page_0/Content.xml\n", "Doc_0/Pages/Page_1/Content.xml\n"})
        if (names.find(part) == std::string::npos)
            broken("an OFD part is missing");
    if (images.size() != 2)
        broken("the OFD does not hold the page twice");
    for (std::string& stored : images) {
        if (header.kind == docwriter::ImageKind::Jpeg || header.kind == docwriter::ImageKind::Png) {
            if (stored != page)
                broken("the stored image is not the page");
            continue;
        }
        FIMEMORY* mem = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(stored.data()), static_cast<DWORD>(stored.size()));
        FIBITMAP* png = FreeImage_LoadFromMemory(FIF_PNG, mem, 0);
        const bool same = png && static_cast<int>(FreeImage_GetWidth(png)) == header.width
            && static_cast<int>(FreeImage_GetHeight(png)) == header.height;
        if (png)
            FreeImage_Unload(png);
        FreeImage_CloseMemory(mem);
        if (!same)
            broken("the stored PNG is not the page's size");
    }
}

const std::string kOld = "the old document";

// True when the PDF writer took the page.
bool throughPdf(const std::string& pagePath, const std::string& page, const docwriter::PageHeader& header, bool checked)
{
    const std::string out = folder() + "/out.pdf";
    writeFile(out, kOld);
    PDFlib p;
    if (p.begin_document(out, "") == -1)
        broken("no PDF");
    const bool jpeg = page.size() >= 2 && static_cast<unsigned char>(page[0]) == 0xFF;
    const int image = p.load_image(jpeg ? "jpeg" : "bmp", pagePath, "");
    if (image != -1) {
        p.begin_page_ext(10, 10, "");
        p.fit_image(image, 0, 0, "adjustpage");
        p.close_image(image);
        p.end_page_ext("");
    }
    p.end_document("");
    const std::string written = readFile(out);
    if (image == -1) {
        if (p.get_errmsg().empty() || written != kOld)
            broken("a refused page touched the old PDF");
        return false;
    }
    if (!checked)
        broken("the PDF took a page the check refuses");
    checkPdf(written, page, header);
    return true;
}

// True when the OFD writer took the page, from the file and from memory
// alike (two pages of one package).
bool throughOfd(const std::string& pagePath, const std::string& page, const docwriter::PageHeader& header, bool checked)
{
    const std::string out = folder() + "/out.ofd";
    writeFile(out, kOld);
    const std::wstring wideOut(out.begin(), out.end()), widePage(pagePath.begin(), pagePath.end());
    _OFD_PACKAGE* pkg = OFD_Package_Create(wideOut.c_str());
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg);
    _OFD_PAGEOBJECT* fromFile = OFD_Layer_AddImageObject(OFD_Page_AddLayer(OFD_Document_AddPage(doc)));
    const int fileResult = OFD_ImageObject_SetImageFromFile(fromFile, widePage.c_str());
    _OFD_PAGEOBJECT* fromBuf = OFD_Layer_AddImageObject(OFD_Page_AddLayer(OFD_Document_AddPage(doc)));
    const int bufResult = OFD_ImageObject_SetImageFromBuf(fromBuf, page.data(), static_cast<int>(page.size()), 2);
    if (fileResult != bufResult)
        broken("the OFD writer takes the page from a file and from memory differently");
    if (fileResult != OFD_OK) {
        OFD_Package_Destroy(pkg);
        if (readFile(out) != kOld)
            broken("a refused page touched the old OFD");
        return false;
    }
    if (!checked)
        broken("the OFD took a page the check refuses");
    if (OFD_Package_Save(pkg) != 0)
        broken("a package with a taken page is not saved");
    OFD_Package_Destroy(pkg);
    checkOfd(readFile(out), page, header);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const int fd = memfd_create("page", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        broken("no memory file");
    const std::string pagePath = "/proc/self/fd/" + std::to_string(fd);
    const std::string page(reinterpret_cast<const char*>(data), size);
    docwriter::PageHeader header;
    std::string error;
    const bool checked = docwriter::checkPage(docwriter::PageBytes(data, size), header, error);
    if (checked == !error.empty())
        broken("a check's result and its reason disagree");
    const bool pdf = throughPdf(pagePath, page, header, checked);
    const bool ofd = throughOfd(pagePath, page, header, checked);
    const bool both = header.kind == docwriter::ImageKind::Jpeg || header.kind == docwriter::ImageKind::Bmp;
    if (both && pdf != ofd)
        broken("the writers disagree on a JPEG or BMP page");
    return 0;
}
