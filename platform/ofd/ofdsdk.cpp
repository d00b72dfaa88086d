/*
 * Builds an OFD package, a ZIP archive of XML entries and image files, behind a C interface of
 * opaque handles. Pages, layers and objects gather in memory as a tree under the package, while
 * image bytes go into the archive when they are set, the first of them opening it. Saving then
 * writes the XML that describes the tree, closes the archive and renames the temporary file over
 * the target. One counter in the document numbers pages, layers, objects and images alike. A
 * failed write marks the package finished, after which it takes no images and can't be saved.
 */
#include "ofdsdk.h"

#include "safereplace.h"
#include "encode.h"
#include "freeimage_workaround.h"
#include "ofdpath.h"
#include "page.h"
#include "xmlentry.h"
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

// Serves as the physical area of a page that has none of its own, and as the document-wide page
// area in Document.xml.
const Box kA4 {0, 0, 210, 297};
// Indexed by area kind minus one, so the order must follow the OFD_AREA values: kind 3 is at index
// 2, ContentBox.
const char* const kAreaNames[4] = {"PhysicalBox", "ApplicationBox", "ContentBox", "BleedBox"};

bool finite(float v) { return std::isfinite(v); }

// The size test alone would let an infinite width or a NaN origin through into the XML.
bool validBox(float x, float y, float w, float h)
{
    return finite(x) && finite(y) && finite(w) && finite(h) && w > 0 && h > 0;
}

// Shortest plain decimal text (never exponent form) that reads back as the
// same float; never locale-dependent.
std::string number(float v)
{
    // Catches negative zero too, which to_chars would write with its sign.
    if (v == 0)
        return "0";
    // In fixed form a finite float takes 39 digits at its largest and about 50 characters at its
    // smallest, so 64 bytes hold it.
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

// The default page area, for instance, becomes 0 0 210 297.
std::string boxText(const Box& b) { return numbers({b.x, b.y, b.w, b.h}); }

// An image entry of the archive. The file name is made from the id, so distinct ids keep the names
// apart: id 7 as PNG is Image_7.png.
struct Media {
    std::uint32_t id;
    bool png;
    std::string file() const { return "Image_" + std::to_string(id) + (png ? ".png" : ".jpg"); }
};

} // namespace

// An image placed on a page. `resource` is the id of its stored image; ids start at 1, so 0 means
// that it has none.
struct _OFD_PAGEOBJECT {
    std::uint32_t id = 0;
    Box boundary;
    bool hasBoundary = false;
    std::array<float, 6> ctm {};
    bool hasCtm = false;
    std::uint32_t resource = 0;
    _OFD_DOCUMENT* document = nullptr;
};

// Objects are held by pointer, so a handle given to the caller stays valid while the vector grows.
// The same goes for a page's layers and a document's pages.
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

// `lastId` is the highest id in use and becomes MaxUnitID, so whatever takes an id must move it.
struct _OFD_DOCUMENT {
    _OFD_PACKAGE* package = nullptr;
    std::uint32_t lastId = 0;
    std::vector<std::unique_ptr<_OFD_PAGE>> pages;
    // One for each image entry completed in the archive. An object given a second image points at
    // the newer one, but both stay listed.
    std::vector<Media> media;

    std::uint32_t newId() { return ++lastId; }
};

// Owns the tree and the output. `zip` is opened on `temp`, so the archive must be closed or
// abandoned before `temp` goes; `temp` is declared first, so destruction keeps that order too.
struct _OFD_PACKAGE {
    explicit _OFD_PACKAGE(std::string target) : target(std::move(target)) {}

    std::string target;
    std::unique_ptr<docwriter::SiblingFile> temp;
    ofd::ZipStream zip;
    std::unique_ptr<_OFD_DOCUMENT> document;
    bool finished = false;   // saved, or failed beyond repair
    int writeErrno = 0;      // why writing failed, once it has
    bool newName = false;    // the failure was the making of a name (docwriter::SiblingFile::newName)
    std::vector<unsigned char> scratch;   // pieces of an image file being copied
    docwriter::FileStamp replaced;        // the file at the target when created (inode 0: none)
    std::string docId;
    std::string date;

    bool ensureOpen();
    // `why`: errno as the failed call left it (ENOMEM from a library's
    // allocation is kept; other failures the file did not see are EIO).
    void writeFailed(int why = errno);
    bool writeRoot();
    bool writeDocument();
    bool writeResources();
    bool writePage(std::size_t index, const _OFD_PAGE& page);
};

namespace {

// Takes four bits from each of 32 draws, which makes 128 random bits in hexadecimal.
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

// A whole XML document stored as the entry `name`; an ill-formed one is not.
bool storeXml(ofd::ZipStream& zip, const std::string& name, ofd::XmlEntry& x)
{
    return x.finish() && zip.addStored(name, x.text().data(), x.text().size());
}

// A package has one document, so its folder is fixed. Entry names start with it, while the BaseLoc
// values in the XML are relative to it.
const char kDocDir[] = "Doc_0/";

} // namespace

// The archive is opened with the first image, so an abandoned package leaves
// no file behind. OFD.xml goes first.
bool _OFD_PACKAGE::ensureOpen()
{
    if (zip.isOpen())
        return true;
    // The images copied before a failure are gone with the archive, so a fresh one would lack
    // them.
    if (finished)
        return false;
    try {
        temp = std::make_unique<docwriter::SiblingFile>(target);
        if (!zip.open(*temp) || !writeRoot()) {
            writeFailed();
            return false;
        }
    } catch (const std::bad_alloc&) {
        // Nothing is kept: a later image opens the archive afresh.
        zip.abandon();
        temp.reset();
        throw;
    }
    return true;
}

// The archive is broken from here on; Save reports it.
void _OFD_PACKAGE::writeFailed(int why)
{
    // The temporary file's own error goes first because it is the most exact, a full disk's ENOSPC
    // for instance. Both this and `newName` are read from `temp`, so they must be taken before it
    // is reset.
    writeErrno = temp && temp->errnum() ? temp->errnum() : why == ENOMEM ? ENOMEM : EIO;
    newName = temp && temp->errnum() && temp->newName();
    zip.abandon();
    temp.reset();
    finished = true;
}

// The entry a reader starts from. It can be written before all others because it needs only the id
// and date set at creation and the fixed path of Document.xml, itself written at the end.
bool _OFD_PACKAGE::writeRoot()
{
    ofd::XmlEntry x;
    x.start("OFD").attr("Version", std::string("1.0")).attr("DocType", std::string("OFD"));
    x.start("DocBody");
    x.start("DocInfo").element("DocID", docId).element("CreationDate", date).end();
    x.element("DocRoot", std::string(kDocDir) + "Document.xml");
    x.end().end();
    return storeXml(zip, "OFD.xml", x);
}

bool _OFD_PACKAGE::writeDocument()
{
    ofd::XmlEntry x;
    x.start("Document").start("CommonData");
    // Final by now: OFD_Package_Save calls this after the last image has taken its id.
    x.element("MaxUnitID", std::to_string(document->lastId));
    x.start("PageArea").element("PhysicalBox", boxText(kA4)).end();
    x.element("DocumentRes", "DocumentRes.xml");
    x.end();
    x.start("Pages");
    // Folders are numbered by position, not by ID, and must match the index OFD_Package_Save
    // passes to writePage: the second page is Pages/Page_1/Content.xml whatever its ID.
    for (std::size_t i = 0; i < document->pages.size(); ++i)
        x.start("Page").attr("ID", document->pages[i]->id)
            .attr("BaseLoc", "Pages/Page_" + std::to_string(i) + "/Content.xml").end();
    x.end().end();
    return storeXml(zip, std::string(kDocDir) + "Document.xml", x);
}

bool _OFD_PACKAGE::writeResources()
{
    ofd::XmlEntry x;
    // MediaFile names are relative to this folder, so Image_5.jpg leads to Doc_0/Res/Image_5.jpg,
    // the entry name that storeBytes and storeFile build.
    x.start("Res").attr("BaseLoc", std::string("Res"));
    if (!document->media.empty()) {
        x.start("MultiMedias");
        for (const Media& m : document->media)
            x.start("MultiMedia").attr("ID", m.id).attr("Type", std::string("Image"))
                .attr("Format", std::string(m.png ? "PNG" : "JPEG")).element("MediaFile", m.file()).end();
        x.end();
    }
    x.end();
    return storeXml(zip, std::string(kDocDir) + "DocumentRes.xml", x);
}

bool _OFD_PACKAGE::writePage(std::size_t index, const _OFD_PAGE& page)
{
    ofd::XmlEntry x;
    x.start("Page");
    // A page with no area of its own falls back on the document's PageArea. Once one kind is set,
    // the physical box is written as well, 210 x 297 if it wasn't given.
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
                // The matrix maps the image's unit square into the boundary, so the default scales
                // by width and height: a 210 x 297 boundary gives 210 0 0 297 0 0. Its x and y
                // play no part, as the matrix works relative to the boundary.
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
    return storeXml(zip, std::string(kDocDir) + "Pages/Page_" + std::to_string(index) + "/Content.xml", x);
}

namespace {

// Stores the bytes of a JPEG or PNG file in the package and points the
// object at them. What the entry needs is allocated before it is begun.
int storeBytes(_OFD_PAGEOBJECT* object, const unsigned char* bytes, std::size_t count, bool png)
{
    _OFD_DOCUMENT* doc = object->document;
    _OFD_PACKAGE* pkg = doc->package;
    if (!pkg->ensureOpen()) {
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    // The id is only tried here. `lastId` moves once the entry is stored, so an allocation that
    // fails before then leaves the document unchanged.
    const Media media {doc->lastId + 1, png};
    const std::string name = std::string(kDocDir) + "Res/" + media.file();
    // With room made now, the push_back below can't throw and leave an entry in the archive that
    // no list names.
    doc->media.reserve(doc->media.size() + 1);
    if (!pkg->zip.addStored(name, bytes, count)) {
        pkg->writeFailed();
        // Set last, since cleaning up in writeFailed may change errno.
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    doc->lastId = media.id;
    doc->media.push_back(media);
    object->resource = media.id;
    return OFD_OK;
}

// A decoded page stored as PNG; a pixel type the PNG writer does not take
// goes as 24-bit colour. Only a PNG whose every byte was written is stored.
int storeBitmap(_OFD_PAGEOBJECT* object, docwriter::Bitmap dib)
{
    if (!dib || !docwriter::mendBitmap(dib.get()))
        return OFD_ERROR_IMAGE;
    // Bit depth is asked only of standard bitmaps; one with 16 bits per pixel, for example, is
    // converted because PNG has no such colour form.
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib.get());
    if (!FreeImage_FIFSupportsExportType(FIF_PNG, type)
        || (type == FIT_BITMAP && !FreeImage_FIFSupportsExportBPP(FIF_PNG, static_cast<int>(FreeImage_GetBPP(dib.get())))))
        dib.reset(FreeImage_ConvertTo24Bits(dib.get()));
    std::vector<unsigned char> png;
    if (!docwriter::encodeToBytes(dib.get(), FIF_PNG, &png))
        return OFD_ERROR_IMAGE;
    // Frees the pixels before the PNG is written out, so both aren't held in memory during the
    // write.
    dib.reset();
    return storeBytes(object, png.data(), png.size(), true);
}

// A checked JPEG or PNG file goes into the package as it is, copied in
// pieces; a file that changes on the way breaks the package. Everything is
// allocated before the file is opened and the entry begun.
int storeFile(_OFD_PAGEOBJECT* object, const std::string& path, const docwriter::FileStamp& stamp, bool png)
{
    _OFD_DOCUMENT* doc = object->document;
    _OFD_PACKAGE* pkg = doc->package;
    // A plain ZIP entry has 32 bits for its size, and 0xFFFFFFFF itself is the ZIP64 marker.
    if (stamp.size >= 0xFFFFFFFF)
        return OFD_ERROR_IMAGE;
    if (!pkg->ensureOpen()) {
        errno = pkg->writeErrno;
        return OFD_ERROR_WRITE;
    }
    const Media media {doc->lastId + 1, png};
    const std::string name = std::string(kDocDir) + "Res/" + media.file();
    std::string changed = path + ": changed while it was read";
    bool changedUnderRead = false;
    std::vector<unsigned char>& piece = pkg->scratch;
    // 64 KiB, kept in the package so that later images reuse it.
    piece.resize(1 << 16);
    doc->media.reserve(doc->media.size() + 1);
    // O_NONBLOCK keeps the open from waiting for a writer should the path now lead to a FIFO;
    // reads of a regular file are unaffected.
    const docwriter::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return OFD_ERROR_IMAGE;
    // The path may lead to another file than the one checked. Found here, before the entry is
    // begun, the change costs this image but not the package.
    if (docwriter::FileStamp::of(st) != stamp)
        return OFD_ERROR_CHANGED;
    bool ok = pkg->zip.beginEntry(name, false);
    int readErrno = 0;
    for (off_t left = stamp.size; ok && left > 0;) {
        const ssize_t got = ::read(fd.get(), piece.data(), static_cast<std::size_t>(std::min<off_t>(left, piece.size())));
        if (got < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file ended before `stamp.size` bytes. It sets no errno, so EIO is
        // supplied.
        if (got <= 0) {
            readErrno = got < 0 ? errno : EIO;
            ok = false;
            break;
        }
        ok = pkg->zip.write(piece.data(), static_cast<std::size_t>(got));
        left -= got;
    }
    // endEntry stands on the left so that it runs even when the copy has failed.
    ok = pkg->zip.endEntry() && ok;
    // Bytes written over the file while it was copied: the same descriptor
    // shows another stamp now.
    if (::fstat(fd.get(), &st) != 0 || docwriter::FileStamp::of(st) != stamp) {
        changedUnderRead = true;
        readErrno = EIO;
        ok = false;
    }
    if (!ok) {
        // Saved before fail() and the cleanup can change errno.
        const int why = errno;
        // The temporary file knows nothing of a failed read. Told of it, it hands writeFailed the
        // read's errno in place of a general EIO.
        if (readErrno && pkg->temp)
            pkg->temp->fail(changed, readErrno);
        pkg->writeFailed(why);
        errno = pkg->writeErrno;
        // The package is broken in both cases; a read error under an unchanged stamp counts as a
        // write failure.
        return changedUnderRead ? OFD_ERROR_CHANGED : OFD_ERROR_WRITE;
    }
    doc->lastId = media.id;
    doc->media.push_back(media);
    object->resource = media.id;
    return OFD_OK;
}

// Refuses a bad path at once instead of at the first image. It creates no file, and the caller
// owns the result until OFD_Package_Destroy.
_OFD_PACKAGE* createPackage(const wchar_t* path)
{
    std::string target;
    if (!ofd::pathBytes(path, target)) {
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
    // The slash is kept, so a file directly under the root gives "/" and not an empty path; a bare
    // name belongs to the current folder.
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    struct stat st {};
    // Creating and renaming need write and search permission on the folder, not on the file being
    // replaced.
    if (::stat(dir.c_str(), &st) != 0 || ::access(dir.c_str(), W_OK | X_OK) != 0)
        return nullptr;   // errno says why
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return nullptr;
    }
    auto pkg = std::make_unique<_OFD_PACKAGE>(target);
    pkg->docId = randomDocId();
    pkg->date = today();
    if (existing)
        pkg->replaced = docwriter::FileStamp::of(old);
    return pkg.release();
}

// A failed allocation refuses what was asked, never ends the program.
template <class Result, class Call>
Result guarded(Result refused, Call call)
{
    // The callers may be C code, which can't catch the exception.
    try {
        return call();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return refused;
    }
}

// A new part of `document` at the end of `parts`; null without memory.
template <class Part>
Part* appendPart(std::vector<std::unique_ptr<Part>>& parts, _OFD_DOCUMENT* document)
{
    return guarded<Part*>(nullptr, [&] {
        auto part = std::make_unique<Part>();
        // If the append then fails, a gap stays in the ids; they need only be distinct and no
        // higher than `lastId`.
        part->id = document->newId();
        part->document = document;
        parts.push_back(std::move(part));
        // `part` is empty after the move, so the handle is taken from the vector.
        return parts.back().get();
    });
}

} // namespace

extern "C" {

int OFD_Init(const char* /*key*/, const char* config_folder)
{
    struct stat st {};
    if (!config_folder || ::stat(config_folder, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    // Read permission lists the folder, search permission reaches the files in it.
    return ::access(config_folder, R_OK | X_OK) == 0 ? 0 : -1;
}

// OFD_Init only checks a folder and keeps nothing, so there is nothing to undo.
void OFD_Destroy(void) {}

_OFD_PACKAGE* OFD_Package_Create(const wchar_t* path)
{
    return guarded<_OFD_PACKAGE*>(nullptr, [&] { return createPackage(path); });
}

_OFD_DOCUMENT* OFD_Package_AddDocument(_OFD_PACKAGE* package)
{
    if (!package || package->document || package->finished)
        return nullptr;
    // When the allocation throws, `document` is still null and a later call can succeed.
    return guarded<_OFD_DOCUMENT*>(nullptr, [&] {
        package->document = std::make_unique<_OFD_DOCUMENT>();
        package->document->package = package;
        return package->document.get();
    });
}

_OFD_PAGE* OFD_Document_AddPage(_OFD_DOCUMENT* document)
{
    if (!document || document->package->finished)
        return nullptr;
    return appendPart(document->pages, document);
}

_OFD_LAYER* OFD_Page_AddLayer(_OFD_PAGE* page)
{
    if (!page)
        return nullptr;
    return appendPart(page->layers, page->document);
}

void OFD_Page_SetPageArea(_OFD_PAGE* page, int kind, float x, float y, float width, float height)
{
    // The kind is checked before it becomes an index, 1 to 4 giving 0 to 3. A refused box leaves
    // an earlier one in force.
    if (!page || kind < OFD_AREA_PHYSICAL || kind > OFD_AREA_BLEED || !validBox(x, y, width, height))
        return;
    page->area[kind - 1] = Box {x, y, width, height};
    page->hasArea[kind - 1] = true;
}

_OFD_PAGEOBJECT* OFD_Layer_AddImageObject(_OFD_LAYER* layer)
{
    if (!layer)
        return nullptr;
    return appendPart(layer->objects, layer->document);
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
    // All six are checked before one is stored, so a bad value can't leave a half-changed matrix.
    for (int i = 0; i < 6; ++i)
        if (!finite(ctm[i]))
            return;
    std::copy(ctm, ctm + 6, object->ctm.begin());
    object->hasCtm = true;
}

int OFD_ImageObject_SetImageFromFile(_OFD_PAGEOBJECT* object, const wchar_t* path)
{
    if (!object)
        return OFD_ERROR_IMAGE;
    return guarded<int>(OFD_ERROR_IMAGE, [&]() -> int {
        std::string file;
        if (!ofd::pathBytes(path, file))
            return OFD_ERROR_IMAGE;
        _OFD_PACKAGE* pkg = object->document->package;
        struct stat st {};
        // stat follows links, so the target is recognised through a symbolic link or a second hard
        // link as well.
        if (pkg->replaced.inode != 0 && ::stat(file.c_str(), &st) == 0
            && pkg->replaced.sameFile(docwriter::FileStamp::of(st))) {
            // The package would take the image's place: it is abandoned.
            pkg->writeFailed();
            // Set after writeFailed, which records a reason of its own.
            errno = pkg->writeErrno = EINVAL;
            return OFD_ERROR_WRITE;
        }
        // JPEG and PNG files are checked and copied; the others decoded (and
        // checked on the way) into a PNG.
        docwriter::PageHeader page;
        std::string error;
        long long size = 0;
        const ImageKind kind = docwriter::detectFileKind(file, size, error);
        if (kind != ImageKind::Jpeg && kind != ImageKind::Png) {
            docwriter::Bitmap dib(docwriter::decodePageFile(file, page, error));
            // A change met while decoding comes before this image has put anything into the
            // archive, so the package can still be used.
            return page.refusal == docwriter::Refusal::Changed ? OFD_ERROR_CHANGED : storeBitmap(object, std::move(dib));
        }
        // The file is looked at twice and both looks must agree, because `kind` decides the
        // extension and Format its bytes are stored under.
        if (!docwriter::checkPageFile(file, page, error) || page.kind != kind)
            return page.refusal == docwriter::Refusal::Changed ? OFD_ERROR_CHANGED : OFD_ERROR_IMAGE;
        return storeFile(object, file, page.stamp, kind == ImageKind::Png);
    });
}

int OFD_ImageObject_SetImageFromBuf(_OFD_PAGEOBJECT* object, const void* data, int size, int /*type*/)
{
    // A negative size must be stopped before the cast to size_t, which would turn -1 into a huge
    // count.
    if (!object || !data || size <= 0)
        return OFD_ERROR_IMAGE;
    return guarded<int>(OFD_ERROR_IMAGE, [&]() -> int {
        const auto* bytes = static_cast<const unsigned char*>(data);
        const docwriter::PageBytes page(bytes, static_cast<std::size_t>(size));
        docwriter::PageHeader header;
        std::string error;
        const ImageKind kind = docwriter::detectKind(page);
        if (kind != ImageKind::Jpeg && kind != ImageKind::Png)
            return storeBitmap(object, docwriter::Bitmap(docwriter::decodePage(page, header, error)));
        if (!docwriter::checkPage(page, header, error))
            return OFD_ERROR_IMAGE;
        // The bytes are checked and then stored from the caller's buffer, which must therefore not
        // change until the call returns.
        return storeBytes(object, bytes, static_cast<std::size_t>(size), kind == ImageKind::Png);
    });
}

int OFD_Package_NewNameFailed(const _OFD_PACKAGE* package)
{
    return package && package->writeErrno && package->newName ? 1 : 0;
}

int OFD_Package_Save(_OFD_PACKAGE* package)
{
    // Saving works once. A later call fails, repeating the errno of a failed write if there was
    // one.
    if (!package || package->finished) {
        if (package && package->writeErrno)
            errno = package->writeErrno;
        return -1;
    }
    _OFD_DOCUMENT* doc = package->document.get();
    // Saving without pages ends the package too: OFD_Document_AddPage refuses from then on.
    if (!doc || doc->pages.empty()) {
        package->finished = true;
        return -1;
    }
    bool opened = true;
    bool ok = false;
    int why = 0;
    try {
        // Opens the archive only if no image has, as for a package whose pages are all empty.
        opened = package->ensureOpen();
        if (opened) {
            package->finished = true;
            // The XML comes after the images because the ids and the media list are final only
            // now.
            ok = package->writeDocument() && package->writeResources();
            for (std::size_t i = 0; ok && i < doc->pages.size(); ++i)
                ok = package->writePage(i, *doc->pages[i]);
            // Runs even after a failed entry. A ZIP's directory is written at its end, so the
            // archive must be closed before commit() renames the file.
            ok = package->zip.close() && ok;
            ok = ok && package->temp->commit();
        }
    } catch (const std::bad_alloc&) {
        ok = false;
        why = ENOMEM;
    }
    // A failed open has already broken the package and kept its reason.
    if (!ok && opened) {
        package->writeFailed();
        // Replaces what writeFailed chose, as errno need not still hold ENOMEM after the throw.
        if (why)
            package->writeErrno = why;
    }
    if (!ok)
        errno = package->writeErrno;
    package->temp.reset();
    return ok ? 0 : -1;
}

// Handles belong to the package, so closing one frees nothing and it stays usable until
// OFD_Package_Destroy.
void OFD_Page_Close(_OFD_PAGE*) {}

void OFD_Document_Close(_OFD_DOCUMENT*) {}

void OFD_Package_Destroy(_OFD_PACKAGE* package)
{
    // Ends every handle of the package. A `temp` still held was not committed, and its destructor
    // removes the temporary file.
    delete package;
}

} // extern "C"
