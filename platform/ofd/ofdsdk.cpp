#include "ofdsdk.h"

#include "docfile.h"
#include "zipstream.h"

#include <FreeImage.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using docwriter::ImageKind;

namespace {

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
};

const Box kA4 {0, 0, 210, 297};
const char* const kAreaNames[4] = {"PhysicalBox", "ApplicationBox", "ContentBox", "BleedBox"};

bool finite(float v) { return std::isfinite(v); }

bool validBox(float x, float y, float w, float h)
{
    return finite(x) && finite(y) && finite(w) && finite(h) && w > 0 && h > 0;
}

// Shortest plain decimal text (never exponent form) that reads back as the
// same float; never locale-dependent.
std::string number(float v)
{
    if (v == 0)
        return "0";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string numbers(std::initializer_list<float> values)
{
    std::string out;
    for (float v : values) {
        if (!out.empty())
            out += ' ';
        out += number(v);
    }
    return out;
}

std::string boxText(const Box& b) { return numbers({b.x, b.y, b.w, b.h}); }

// One code point per wchar_t to UTF-8; false for values that are no character.
bool toUtf8(const wchar_t* in, std::string& out)
{
    out.clear();
    if (!in)
        return false;
    for (; *in; ++in) {
        const auto c = static_cast<std::uint32_t>(*in);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c < 0xE000)
                return false;
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return false;
        }
    }
    return !out.empty();
}

struct Media {
    std::uint32_t id;
    bool png;
    std::string file() const { return "Image_" + std::to_string(id) + (png ? ".png" : ".jpg"); }
};

} // namespace

struct _OFD_PAGEOBJECT {
    std::uint32_t id = 0;
    Box boundary;
    bool hasBoundary = false;
    std::array<float, 6> ctm {};
    bool hasCtm = false;
    std::uint32_t resource = 0;
    _OFD_DOCUMENT* document = nullptr;
};

struct _OFD_LAYER {
    std::uint32_t id = 0;
    std::vector<std::unique_ptr<_OFD_PAGEOBJECT>> objects;
    _OFD_DOCUMENT* document = nullptr;
};

struct _OFD_PAGE {
    std::uint32_t id = 0;
    std::array<Box, 4> area {};
    std::array<bool, 4> hasArea {};
    std::vector<std::unique_ptr<_OFD_LAYER>> layers;
    _OFD_DOCUMENT* document = nullptr;

    Box physical() const { return hasArea[0] ? area[0] : kA4; }
};

struct _OFD_DOCUMENT {
    _OFD_PACKAGE* package = nullptr;
    std::uint32_t lastId = 0;
    std::vector<std::unique_ptr<_OFD_PAGE>> pages;
    std::vector<Media> media;

    std::uint32_t newId() { return ++lastId; }
};

struct _OFD_PACKAGE {
    explicit _OFD_PACKAGE(std::string target) : target(std::move(target)) {}

    std::string target;
    std::unique_ptr<docwriter::SiblingFile> temp;
    ofd::ZipStream zip;
    std::unique_ptr<_OFD_DOCUMENT> document;
    bool finished = false;   // saved, or failed beyond repair
    int writeErrno = 0;      // why writing failed, once it has
    std::vector<unsigned char> scratch;   // image file bytes, one page at a time
    docwriter::FileStamp replaced;        // the file at the target when created (inode 0: none)
    std::string docId;
    std::string date;

    bool ensureOpen();
    void writeFailed();
    bool writeRoot();
    bool writeDocument();
    bool writeResources();
    bool writePage(std::size_t index, const _OFD_PAGE& page);
};

namespace {

std::string randomDocId()
{
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i)
        id += hex[rd() & 15];
    return id;
}

std::string today()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

const char kDocDir[] = "Doc_0/";

} // namespace

// The archive is opened with the first image, so an abandoned package leaves
// no file behind. OFD.xml goes first.
bool _OFD_PACKAGE::ensureOpen()
{
    if (zip.isOpen())
        return true;
    if (finished)
        return false;
    temp = std::make_unique<docwriter::SiblingFile>(target);
    if (!zip.open(*temp) || !writeRoot()) {
        writeFailed();
        return false;
    }
    return true;
}

// The archive is broken from here on; Save reports it.
void _OFD_PACKAGE::writeFailed()
{
    writeErrno = temp && temp->errnum() ? temp->errnum() : EIO;
    zip.abandon();
    temp.reset();
    finished = true;
}

bool _OFD_PACKAGE::writeRoot()
{
    ofd::XmlEntry x(zip, "OFD.xml");
    x.start("OFD").attr("Version", std::string("1.0")).attr("DocType", std::string("OFD"));
    x.start("DocBody");
    x.start("DocInfo").element("DocID", docId).element("CreationDate", date).end();
    x.element("DocRoot", std::string(kDocDir) + "Document.xml");
    x.end().end();
    return x.finish();
}

bool _OFD_PACKAGE::writeDocument()
{
    ofd::XmlEntry x(zip, std::string(kDocDir) + "Document.xml");
    x.start("Document").start("CommonData");
    x.element("MaxUnitID", std::to_string(document->lastId));
    x.start("PageArea").element("PhysicalBox", boxText(kA4)).end();
    x.element("DocumentRes", "DocumentRes.xml");
    x.end();
    x.start("Pages");
    for (std::size_t i = 0; i < document->pages.size(); ++i)
        x.start("Page").attr("ID", document->pages[i]->id)
            .attr("BaseLoc", "Pages/Page_" + std::to_string(i) + "/Content.xml").end();
    x.end().end();
    return x.finish();
}

bool _OFD_PACKAGE::writeResources()
{
    ofd::XmlEntry x(zip, std::string(kDocDir) + "DocumentRes.xml");
    x.start("Res").attr("BaseLoc", std::string("Res"));
    if (!document->media.empty()) {
        x.start("MultiMedias");
        for (const Media& m : document->media)
            x.start("MultiMedia").attr("ID", m.id).attr("Type", std::string("Image"))
                .attr("Format", std::string(m.png ? "PNG" : "JPEG")).element("MediaFile", m.file()).end();
        x.end();
    }
    x.end();
    return x.finish();
}

bool _OFD_PACKAGE::writePage(std::size_t index, const _OFD_PAGE& page)
{
    ofd::XmlEntry x(zip, std::string(kDocDir) + "Pages/Page_" + std::to_string(index) + "/Content.xml");
    x.start("Page");
    if (page.hasArea[0] || page.hasArea[1] || page.hasArea[2] || page.hasArea[3]) {
        x.start("Area").element(kAreaNames[0], boxText(page.physical()));
        for (int k = 1; k < 4; ++k)
            if (page.hasArea[k])
                x.element(kAreaNames[k], boxText(page.area[k]));
        x.end();
    }
    if (!page.layers.empty()) {
        x.start("Content");
        for (const auto& layer : page.layers) {
            x.start("Layer").attr("ID", layer->id);
            for (const auto& obj : layer->objects) {
                if (!obj->resource)
                    continue;
                const Box b = obj->hasBoundary ? obj->boundary : page.physical();
                const std::array<float, 6> ctm = obj->hasCtm ? obj->ctm : std::array<float, 6> {b.w, 0, 0, b.h, 0, 0};
                x.start("ImageObject").attr("ID", obj->id).attr("Boundary", boxText(b))
                    .attr("CTM", numbers({ctm[0], ctm[1], ctm[2], ctm[3], ctm[4], ctm[5]}))
                    .attr("ResourceID", obj->resource).end();
            }
            x.end();
        }
        x.end();
    }
    x.end();
    return x.finish();
}

namespace {

// Stores the image in the package and points the object at it.
int storeImage(_OFD_PAGEOBJECT* object, const unsigned char* data, std::size_t size)
{
    if (!object || !data || size == 0)
        return OFD_ERROR_IMAGE;
    _OFD_DOCUMENT* doc = object->document;
    _OFD_PACKAGE* pkg = doc->package;
    const ImageKind kind = docwriter::detectKind(data, size);
    bool ok = false;
    std::vector<unsigned char> converted;
    switch (kind) {
    case ImageKind::Jpeg: {
        docwriter::JpegInfo info;
        std::string error;
        ok = docwriter::probeJpeg(data, size, info, error);
        break;
    }
    case ImageKind::Png:
        ok = docwriter::pngComplete(data, size);
        break;
    case ImageKind::Bmp:
    case ImageKind::Tiff:
    case ImageKind::Tga: {
        if (kind == ImageKind::Bmp && !docwriter::bmpComplete(data, size))
            break;
        const FREE_IMAGE_FORMAT fif = kind == ImageKind::Bmp ? FIF_BMP : kind == ImageKind::Tiff ? FIF_TIFF : FIF_TARGA;
        FIMEMORY* in = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
        docwriter::QuietLoad quiet;
        FIBITMAP* dib = in ? FreeImage_LoadFromMemory(fif, in, 0) : nullptr;
        if (!dib)
            quiet.fail();
        // 16-bit pixels mean nothing to the PNG writer, and a BMP's fourth
        // byte is no alpha: such pages become 24-bit colour, as in a PDF.
        const unsigned bpp = dib && FreeImage_GetImageType(dib) == FIT_BITMAP ? FreeImage_GetBPP(dib) : 0;
        if (bpp == 16 || (bpp == 32 && kind == ImageKind::Bmp)) {
            FIBITMAP* rgb = FreeImage_ConvertTo24Bits(dib);
            FreeImage_Unload(dib);
            dib = rgb;
        }
        FIMEMORY* out = dib ? FreeImage_OpenMemory() : nullptr;
        if (out && !FreeImage_SaveToMemory(FIF_PNG, dib, out, PNG_DEFAULT)) {
            FIBITMAP* rgb = FreeImage_ConvertTo24Bits(dib);
            FreeImage_CloseMemory(out);
            out = rgb ? FreeImage_OpenMemory() : nullptr;
            if (out && !FreeImage_SaveToMemory(FIF_PNG, rgb, out, PNG_DEFAULT)) {
                FreeImage_CloseMemory(out);
                out = nullptr;
            }
            if (rgb)
                FreeImage_Unload(rgb);
        }
        BYTE* png = nullptr;
        DWORD pngSize = 0;
        if (out && FreeImage_AcquireMemory(out, &png, &pngSize) && pngSize > 0) {
            converted.assign(png, png + pngSize);
            ok = true;
        }
        if (out)
            FreeImage_CloseMemory(out);
        if (dib)
            FreeImage_Unload(dib);
        if (in)
            FreeImage_CloseMemory(in);
        break;
    }
    case ImageKind::Unknown:
        break;
    }
    if (!ok)
        return OFD_ERROR_IMAGE;
    if (!pkg->ensureOpen()) {
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    const Media media {doc->newId(), kind != ImageKind::Jpeg};
    const unsigned char* bytes = converted.empty() ? data : converted.data();
    const std::size_t count = converted.empty() ? size : converted.size();
    if (!pkg->zip.addStored(std::string(kDocDir) + "Res/" + media.file(), bytes, count)) {
        pkg->writeFailed();
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    doc->media.push_back(media);
    object->resource = media.id;
    return 0;
}

// A JPEG file goes into the package as it is, copied in pieces after its
// check; a file that changes on the way breaks the package.
int storeJpegFile(_OFD_PAGEOBJECT* object, const std::string& path)
{
    _OFD_DOCUMENT* doc = object->document;
    _OFD_PACKAGE* pkg = doc->package;
    docwriter::JpegInfo info;
    docwriter::FileStamp stamp;
    std::string error;
    if (!docwriter::probeJpegFile(path, info, error, &stamp) || stamp.size >= 0xFFFFFFFF)
        return OFD_ERROR_IMAGE;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || docwriter::FileStamp::of(st) != stamp) {
        if (fd >= 0)
            ::close(fd);
        return OFD_ERROR_IMAGE;
    }
    if (!pkg->ensureOpen()) {
        ::close(fd);
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    const Media media {doc->newId(), false};
    bool ok = pkg->zip.beginEntry(std::string(kDocDir) + "Res/" + media.file(), false);
    std::vector<unsigned char>& piece = pkg->scratch;
    piece.resize(1 << 20);
    int readErrno = 0;
    for (off_t left = stamp.size; ok && left > 0;) {
        const ssize_t got = ::read(fd, piece.data(), static_cast<std::size_t>(std::min<off_t>(left, piece.size())));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            readErrno = got < 0 ? errno : EIO;
            ok = false;
            break;
        }
        ok = pkg->zip.write(piece.data(), static_cast<std::size_t>(got));
        left -= got;
    }
    ::close(fd);
    ok = pkg->zip.endEntry() && ok;
    if (!ok) {
        if (readErrno && pkg->temp)
            pkg->temp->fail(path + ": changed while it was read", readErrno);
        pkg->writeFailed();
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    doc->media.push_back(media);
    object->resource = media.id;
    return OFD_OK;
}

} // namespace

extern "C" {

int OFD_Init(const char* /*key*/, const char* config_folder)
{
    struct stat st {};
    if (!config_folder || ::stat(config_folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return ::access(config_folder, R_OK | X_OK) == 0 ? 0 : -1;
}

void OFD_Destroy(void) {}

_OFD_PACKAGE* OFD_Package_Create(const wchar_t* path)
{
    std::string target;
    if (!toUtf8(path, target)) {
        errno = EINVAL;
        return nullptr;
    }
    struct stat old {};
    const bool existing = ::lstat(target.c_str(), &old) == 0;
    if (!docwriter::targetProblem(target).empty()) {
        errno = existing ? EEXIST : errno;
        return nullptr;
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0)
        return nullptr;   // errno says why
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    auto* pkg = new (std::nothrow) _OFD_PACKAGE(target);
    if (!pkg) {
        errno = ENOMEM;
        return nullptr;
    }
    pkg->docId = randomDocId();
    pkg->date = today();
    if (existing)
        pkg->replaced = docwriter::FileStamp::of(old);
    return pkg;
}

_OFD_DOCUMENT* OFD_Package_AddDocument(_OFD_PACKAGE* package)
{
    if (!package || package->document || package->finished)
        return nullptr;
    package->document = std::make_unique<_OFD_DOCUMENT>();
    package->document->package = package;
    return package->document.get();
}

_OFD_PAGE* OFD_Document_AddPage(_OFD_DOCUMENT* document)
{
    if (!document || document->package->finished)
        return nullptr;
    auto page = std::make_unique<_OFD_PAGE>();
    page->id = document->newId();
    page->document = document;
    document->pages.push_back(std::move(page));
    return document->pages.back().get();
}

_OFD_LAYER* OFD_Page_AddLayer(_OFD_PAGE* page)
{
    if (!page)
        return nullptr;
    auto layer = std::make_unique<_OFD_LAYER>();
    layer->id = page->document->newId();
    layer->document = page->document;
    page->layers.push_back(std::move(layer));
    return page->layers.back().get();
}

void OFD_Page_SetPageArea(_OFD_PAGE* page, int kind, float x, float y, float width, float height)
{
    if (!page || kind < OFD_AREA_PHYSICAL || kind > OFD_AREA_BLEED || !validBox(x, y, width, height))
        return;
    page->area[kind - 1] = Box {x, y, width, height};
    page->hasArea[kind - 1] = true;
}

_OFD_PAGEOBJECT* OFD_Layer_AddImageObject(_OFD_LAYER* layer)
{
    if (!layer)
        return nullptr;
    auto obj = std::make_unique<_OFD_PAGEOBJECT>();
    obj->id = layer->document->newId();
    obj->document = layer->document;
    layer->objects.push_back(std::move(obj));
    return layer->objects.back().get();
}

void OFD_PageObject_SetBoundary(_OFD_PAGEOBJECT* object, float x, float y, float width, float height)
{
    if (!object || !validBox(x, y, width, height))
        return;
    object->boundary = Box {x, y, width, height};
    object->hasBoundary = true;
}

void OFD_PageObject_SetCTM(_OFD_PAGEOBJECT* object, const float* ctm)
{
    if (!object || !ctm)
        return;
    for (int i = 0; i < 6; ++i)
        if (!finite(ctm[i]))
            return;
    std::copy(ctm, ctm + 6, object->ctm.begin());
    object->hasCtm = true;
}

int OFD_ImageObject_SetImageFromFile(_OFD_PAGEOBJECT* object, const wchar_t* path)
{
    std::string file, error;
    if (!object || !toUtf8(path, file))
        return OFD_ERROR_IMAGE;
    _OFD_PACKAGE* pkg = object->document->package;
    struct stat st {};
    if (pkg->replaced.inode != 0 && ::stat(file.c_str(), &st) == 0 && pkg->replaced.sameFile(docwriter::FileStamp::of(st))) {
        // The package would take the image's place: it is abandoned.
        pkg->writeFailed();
        errno = pkg->writeErrno = EINVAL;
        return OFD_ERROR_WRITE;
    }
    long long size = 0;
    if (docwriter::detectFileKind(file, size, error) == ImageKind::Jpeg)
        return storeJpegFile(object, file);
    std::vector<unsigned char>& bytes = pkg->scratch;
    if (!docwriter::readWholeFile(file, bytes, error))
        return OFD_ERROR_IMAGE;
    return storeImage(object, bytes.data(), bytes.size());
}

int OFD_ImageObject_SetImageFromBuf(_OFD_PAGEOBJECT* object, const void* data, int size, int /*type*/)
{
    if (size <= 0)
        return OFD_ERROR_IMAGE;
    return storeImage(object, static_cast<const unsigned char*>(data), static_cast<std::size_t>(size));
}

int OFD_Package_Save(_OFD_PACKAGE* package)
{
    if (!package || package->finished) {
        if (package && package->writeErrno)
            errno = package->writeErrno;
        return -1;
    }
    _OFD_DOCUMENT* doc = package->document.get();
    if (!doc || doc->pages.empty()) {
        package->finished = true;
        return -1;
    }
    if (!package->ensureOpen()) {
        errno = package->writeErrno;
        return -1;
    }
    package->finished = true;
    bool ok = package->writeDocument() && package->writeResources();
    for (std::size_t i = 0; ok && i < doc->pages.size(); ++i)
        ok = package->writePage(i, *doc->pages[i]);
    ok = package->zip.close() && ok;
    ok = ok && package->temp->commit();
    if (!ok) {
        package->writeFailed();
        errno = package->writeErrno;
    }
    package->temp.reset();
    return ok ? 0 : -1;
}

void OFD_Page_Close(_OFD_PAGE*) {}

void OFD_Document_Close(_OFD_DOCUMENT*) {}

void OFD_Package_Destroy(_OFD_PACKAGE* package)
{
    delete package;
}

} // extern "C"
