#include "PDFlib.h"

#include "safereplace.h"
#include "page.h"

#include <FreeImage.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum class Scope { Object, Document, Page, Failed };

std::vector<std::string> tokens(const std::string& optlist)
{
    std::istringstream in(optlist);
    std::vector<std::string> out;
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// Locale-free PDF number with at most four decimals.
std::string num(double v)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    std::string s(buf, res.ptr);
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

// Pages smaller than this are dropped by common readers.
constexpr double kMinPageSide = 3;
// Larger pages are written in bigger user units.
constexpr double kMaxPageSide = 14400;

double pointsFromPixels(int pixels, double dpi) { return pixels * 72.0 / (dpi > 0 ? dpi : 72.0); }

// How a BMP's pixels go into the PDF: grey as it is (1 or 8 bits, possibly
// inverted through /Decode), anything else as 8-bit RGB. The decoder's own
// layout (bits, colour type) is kept too: the pixels written at the end must
// be read as they were when loaded.
struct BmpLayout {
    int width = 0;
    int height = 0;
    int bits = 8;
    bool grey = false;
    bool inverted = false;
    unsigned bpp = 0;
    FREE_IMAGE_COLOR_TYPE colourType = FIC_RGB;

    bool operator==(const BmpLayout& o) const
    {
        return width == o.width && height == o.height && bits == o.bits && grey == o.grey && inverted == o.inverted
            && bpp == o.bpp && colourType == o.colourType;
    }
    bool operator!=(const BmpLayout& o) const { return !(*this == o); }
};

BmpLayout layoutOf(FIBITMAP* dib)
{
    BmpLayout l;
    l.width = static_cast<int>(FreeImage_GetWidth(dib));
    l.height = static_cast<int>(FreeImage_GetHeight(dib));
    l.bpp = FreeImage_GetBPP(dib);
    l.colourType = FreeImage_GetColorType(dib);
    if ((l.bpp == 1 || l.bpp == 8) && (l.colourType == FIC_MINISBLACK || l.colourType == FIC_MINISWHITE)) {
        l.grey = true;
        l.bits = static_cast<int>(l.bpp);
        l.inverted = l.colourType == FIC_MINISWHITE;
    }
    return l;
}

// zlib's result `rc` of `what`: its memory errors are std::bad_alloc.
void zlibCheck(int rc, const char* what)
{
    if (rc == Z_MEM_ERROR)
        throw std::bad_alloc();
    if (rc == Z_STREAM_ERROR || rc == Z_VERSION_ERROR)
        throw std::runtime_error(what);
}

// Deflates into the output file; write() and finish() give false once the
// file has failed.
class Deflater {
public:
    explicit Deflater(docwriter::SiblingFile& out) : out_(out)
    {
        zlibCheck(deflateInit(&z_, Z_DEFAULT_COMPRESSION), "cannot start compression");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool write(const unsigned char* data, std::size_t size) { return run(data, size, Z_NO_FLUSH); }
    bool finish() { return run(nullptr, 0, Z_FINISH); }

private:
    bool run(const unsigned char* data, std::size_t size, int flush)
    {
        z_.next_in = const_cast<unsigned char*>(data);
        z_.avail_in = static_cast<uInt>(size);
        unsigned char chunk[64 * 1024];
        int rc;
        do {
            z_.next_out = chunk;
            z_.avail_out = sizeof chunk;
            rc = deflate(&z_, flush);
            zlibCheck(rc, "compression failed");
            if (!out_.write(chunk, sizeof chunk - z_.avail_out))
                return false;
        } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return true;
    }

    docwriter::SiblingFile& out_;
    z_stream z_ {};
};

// A page that can't be written as it was loaded, and the kind of the
// document's failure it makes.
struct PageRefused : std::runtime_error {
    PageRefused(const std::string& why, int kind) : std::runtime_error(why), kind(kind) {}
    int kind;
};

// Writes the BMP's rows, top first, as raw samples through Flate; colour
// rows are turned into RGB one at a time. The file must be the one loaded,
// unchanged, and decode to the same layout.
void writeBmpSamples(const std::string& path, const docwriter::FileStamp& stamp, const BmpLayout& layout,
                     docwriter::SiblingFile& out)
{
    docwriter::PageHeader page;
    std::string error;
    docwriter::Bitmap dib(docwriter::decodePageFile(path, page, error, 0, false, docwriter::ImageKind::Bmp));
    // Gone, or refused as it was loaded: not a change.
    if (!dib && (page.stamp.inode == 0 || (page.stamp == stamp && page.refusal != docwriter::Refusal::Changed)))
        throw PageRefused(error, page.refusal == docwriter::Refusal::NoMemory ? PDFlib::NoMemory : PDFlib::IoError);
    if (!dib || page.stamp != stamp || page.kind != docwriter::ImageKind::Bmp || layoutOf(dib.get()) != layout)
        throw PageRefused(path + ": changed since it was loaded", PDFlib::Changed);
    const std::size_t rowBytes = layout.grey ? (static_cast<std::size_t>(layout.width) * layout.bits + 7) / 8
                                             : static_cast<std::size_t>(layout.width) * 3;
    const unsigned bpp = FreeImage_GetBPP(dib.get());
    RGBQUAD* palette = FreeImage_GetPalette(dib.get());
    std::vector<unsigned char> bgr(layout.grey ? 0 : rowBytes), row(rowBytes);
    Deflater z(out);
    for (int y = layout.height - 1; y >= 0; --y) {
        BYTE* line = FreeImage_GetScanLine(dib.get(), y);
        if (layout.grey) {
            std::copy(line, line + rowBytes, row.begin());
        } else {
            BYTE* rgb = line;
            if (bpp != 24) {
                rgb = bgr.data();
                switch (bpp) {
                case 1: FreeImage_ConvertLine1To24(rgb, line, layout.width, palette); break;
                case 4: FreeImage_ConvertLine4To24(rgb, line, layout.width, palette); break;
                case 8: FreeImage_ConvertLine8To24(rgb, line, layout.width, palette); break;
                default: throw std::runtime_error(path + ": cannot convert to RGB");
                }
            }
            for (int x = 0; x < layout.width; ++x) {
                row[x * 3] = rgb[x * 3 + FI_RGBA_RED];
                row[x * 3 + 1] = rgb[x * 3 + FI_RGBA_GREEN];
                row[x * 3 + 2] = rgb[x * 3 + FI_RGBA_BLUE];
            }
        }
        if (!z.write(row.data(), row.size()))
            return;
    }
    z.finish();
}

// "PATH: not a BMP image (content is PNG)".
std::string notOfKind(const std::string& path, docwriter::ImageKind wanted, docwriter::ImageKind kind)
{
    return path + ": not a " + docwriter::kindName(wanted) + " image (content is " + docwriter::kindName(kind) + ")";
}

std::string imageDict(int width, int height, const char* colourSpace, int bits, const char* decode)
{
    std::string d = "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height "
        + std::to_string(height) + " /ColorSpace " + colourSpace + " /BitsPerComponent " + std::to_string(bits);
    if (decode)
        d += std::string(" /Decode ") + decode;
    return d;
}

struct Image {
    bool open = false;
    bool jpeg = true;
    std::string path;
    docwriter::FileStamp stamp;   // the file loaded, checked again when the document ends
    bool written = false;
    BmpLayout layout;
    std::string dict;          // without filter and length
    double width = 0;          // points
    double height = 0;
    int object = 0;            // once placed on a page
};

struct Page {
    double width = 0;
    double height = 0;
    std::string content;
    std::vector<int> images;   // handles, placed as /Im<handle>
};

} // namespace

PDFlib::Exception::Exception(std::string errmsg, int errnum, std::string apiname, int syserrnum, bool newname)
    : errmsg_(std::move(errmsg)), errnum_(errnum), apiname_(std::move(apiname)), syserrnum_(syserrnum),
      newname_(newname)
{
}

namespace {
// Short enough to be held without an allocation, as are the API names.
const char kOutOfMemory[] = "out of memory";

// The kind of a failure of the output file.
int outputErrnum(int errnum) { return errnum == ENOMEM ? PDFlib::NoMemory : PDFlib::IoError; }
} // namespace

class PDFlib::Impl {
public:
    Scope scope = Scope::Object;
    std::string lastError;
    int lastErrnum = 0;
    int lastSyserrnum = 0;
    bool lastNewName = false;  // the last begin_document failed making a new name
    std::unique_ptr<docwriter::SiblingFile> out;
    std::vector<Image> images;
    std::vector<Page> pages;
    Page page;                 // the open page
    std::vector<std::uint64_t> offsets;   // by object number; 0 unused
    bool pageChanged = false;  // the output failed for a page changed since it was loaded

    // By value: the message may come from the output file abandon() drops.
    [[noreturn]] void fail(int errnum, const char* api, std::string message, int syserrnum = 0, bool newName = false)
    {
        abandon();
        scope = Scope::Failed;
        lastError = message;
        lastErrnum = errnum;
        lastSyserrnum = syserrnum;
        lastNewName = newName;
        throw Exception(message, errnum, api, syserrnum, newName);
    }

    // As fail, allocating nothing.
    [[noreturn]] void outOfMemory(const char* api)
    {
        abandon();
        scope = Scope::Failed;
        noMemory();
        throw Exception(kOutOfMemory, NoMemory, api, ENOMEM);
    }

    // Runs an API call's body; a failed allocation in it fails the document
    // as every other failure does.
    template <class Call>
    auto guarded(const char* api, Call call) -> decltype(call())
    {
        try {
            return call();
        } catch (const std::bad_alloc&) {
            outOfMemory(api);
        }
    }

    void require(std::initializer_list<Scope> allowed, const char* api)
    {
        if (scope == Scope::Failed)
            throw Exception("The object can't be used after an earlier error", BadScope, api);
        for (Scope s : allowed)
            if (s == scope)
                return;
        static const char* const names[] = {"object", "document", "page", "failed"};
        fail(BadScope, api, std::string("Function must not be called in '") + names[static_cast<int>(scope)] + "' scope");
    }

    // Allocates nothing for an empty list.
    void noOptions(const std::string& optlist, const char* api)
    {
        if (optlist.find_first_not_of(" \t\n\v\f\r") != std::string::npos)
            fail(BadArgument, api, "Unknown option list '" + optlist + "'");
    }

    Image& image(int handle, const char* api)
    {
        if (handle < 0 || static_cast<std::size_t>(handle) >= images.size() || !images[handle].open)
            fail(BadHandle, api, "Invalid image handle " + std::to_string(handle));
        return images[handle];
    }

    void abandon()
    {
        images.clear();
        pages.clear();
        page = Page();
        offsets.clear();
        out.reset();
    }

    int loadFailed(std::string message, int errnum = BadImage, int syserrnum = 0, bool newName = false)
    {
        lastNewName = newName;
        lastError = std::move(message);
        lastErrnum = errnum;
        lastSyserrnum = syserrnum;
        return -1;
    }

    // A page the page library refused, of the kind it gave.
    int pageRefused(std::string message, docwriter::Refusal refusal)
    {
        const bool memory = refusal == docwriter::Refusal::NoMemory;
        const int kind = memory ? NoMemory : refusal == docwriter::Refusal::Changed ? Changed : BadImage;
        return loadFailed(std::move(message), kind, memory ? ENOMEM : 0);
    }

    int noMemory()
    {
        lastNewName = false;
        lastError = kOutOfMemory;
        lastErrnum = NoMemory;
        lastSyserrnum = ENOMEM;
        return -1;
    }

    int addImage(Image img)
    {
        img.open = true;
        images.push_back(std::move(img));
        return static_cast<int>(images.size() - 1);
    }

    int loadJpeg(const std::string& path);
    int loadBmp(const std::string& path);

    int newObject() { offsets.push_back(0); return static_cast<int>(offsets.size() - 1); }
    void beginObject(int number)
    {
        offsets[number] = out->offset();
        out->write(std::to_string(number) + " 0 obj\n");
    }
    void writeStream(int number, const std::string& dict, const std::string& data)
    {
        beginObject(number);
        out->write("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
        out->write(data);
        out->write("\nendstream\nendobj\n");
    }
    void writeImage(Image& img);
    void writeDocument();
};

void PDFlib::Impl::writeImage(Image& img)
{
    if (img.jpeg) {
        // Written when loaded: the file must still be what was written.
        struct stat st {};
        const bool there = ::stat(img.path.c_str(), &st) == 0;
        if (!there || docwriter::FileStamp::of(st) != img.stamp) {
            pageChanged = pageChanged || (there && out->ok());
            out->fail(img.path + ": changed or removed since it was loaded", ENOENT);
        }
        return;
    }
    // Raw samples, compressed losslessly; the length follows in its own object.
    const int length = newObject();
    beginObject(img.object);
    out->write("<< " + img.dict + " /Filter /FlateDecode /Length " + std::to_string(length) + " 0 R >>\nstream\n");
    const std::uint64_t start = out->offset();
    try {
        writeBmpSamples(img.path, img.stamp, img.layout, *out);
    } catch (const std::bad_alloc&) {
        out->fail(img.path + ": not enough memory to write it", ENOMEM);
    } catch (const PageRefused& e) {
        pageChanged = pageChanged || (out->ok() && e.kind == PDFlib::Changed);
        out->fail(e.what(), e.kind == PDFlib::NoMemory ? ENOMEM : EIO);
    } catch (const std::exception& e) {
        out->fail(e.what(), EIO);
    }
    const std::uint64_t bytes = out->offset() - start;
    out->write("\nendstream\nendobj\n");
    beginObject(length);
    out->write(std::to_string(bytes) + "\nendobj\n");
}

// The rest of the file after the JPEG streams written while loading: BMP
// streams, pages, page tree, catalog, cross-reference table. A failing write
// shows in `out` and ends the loop early.
void PDFlib::Impl::writeDocument()
{
    bool userUnits = false;
    for (const Page& p : pages)
        userUnits = userUnits || std::max(p.width, p.height) > kMaxPageSide;

    std::vector<int> kids;
    for (const Page& p : pages) {
        for (int handle : p.images) {
            Image& img = images[handle];
            if (img.object == 0)
                img.object = newObject();
            if (img.jpeg || !img.written)
                writeImage(img);
            img.written = true;
        }
        if (!out->ok())
            return;
        // Sides below the readers' minimum grow; huge pages use user units.
        const double unit = std::max(1.0, std::ceil(std::max(p.width, p.height) / kMaxPageSide));
        const double w = std::max(kMinPageSide, p.width) / unit, h = std::max(kMinPageSide, p.height) / unit;
        std::string content = p.content;
        if (unit > 1)
            content = "q " + num(1 / unit) + " 0 0 " + num(1 / unit) + " 0 0 cm\n" + content + "Q\n";
        const int contents = newObject();
        writeStream(contents, "", content);
        std::string xobjects;
        for (int handle : p.images)
            xobjects += "/Im" + std::to_string(handle) + " " + std::to_string(images[handle].object) + " 0 R ";
        kids.push_back(newObject());
        beginObject(kids.back());
        out->write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + num(w) + " " + num(h) + "]"
                   + (unit > 1 ? " /UserUnit " + num(unit) : std::string()) + " /Resources << /XObject << " + xobjects
                   + ">> >> /Contents " + std::to_string(contents) + " 0 R >>\nendobj\n");
    }
    beginObject(2);
    std::string list;
    for (int k : kids)
        list += std::to_string(k) + " 0 R ";
    out->write("<< /Type /Pages /Count " + std::to_string(kids.size()) + " /Kids [" + list + "] >>\nendobj\n");
    beginObject(1);
    out->write(std::string("<< /Type /Catalog /Pages 2 0 R") + (userUnits ? " /Version /1.6" : "") + " >>\nendobj\n");

    const std::uint64_t xref = out->offset();
    out->write("xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n");
    char entry[32];
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets[i]));
        out->write(entry, 20);
    }
    out->write("trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n"
               + std::to_string(xref) + "\n%%EOF\n");
}

PDFlib::PDFlib(AllocProc allocproc, ReallocProc reallocproc, FreeProc freeproc, void* opaque)
{
    if (allocproc || reallocproc || freeproc || opaque)
        throw Exception("Memory procedures are not supported", BadArgument, "PDFlib");
    try {
        impl_ = std::make_unique<Impl>();
    } catch (const std::bad_alloc&) {
        throw Exception(kOutOfMemory, NoMemory, "PDFlib", ENOMEM);
    }
}

PDFlib::~PDFlib() = default;

std::string PDFlib::get_errmsg() const { return impl_->lastError; }
int PDFlib::get_errnum() const { return impl_->lastErrnum; }
int PDFlib::get_syserrnum() const { return impl_->lastSyserrnum; }

bool PDFlib::get_newname() const { return impl_->lastNewName; }

void PDFlib::set_parameter(const std::string& key, const std::string& value)
{
    Impl& d = *impl_;
    d.guarded("set_parameter", [&] {
        d.require({Scope::Object, Scope::Document, Scope::Page}, "set_parameter");
        if (key != "hypertextencoding" || value.empty())
            d.fail(BadArgument, "set_parameter", "Unknown parameter '" + key + "'");
    });
}

int PDFlib::begin_document(const std::string& filename, const std::string& optlist)
{
    Impl& d = *impl_;
    d.guarded("begin_document", [&] {
        d.require({Scope::Object}, "begin_document");
        d.noOptions(optlist, "begin_document");
    });
    try {
        d.out = std::make_unique<docwriter::SiblingFile>(filename);
        if (!d.out->ok()) {
            const int errnum = d.out->errnum();
            const bool newName = d.out->newName();
            std::string error = d.out->error();
            d.out.reset();
            return d.loadFailed(std::move(error), outputErrnum(errnum), errnum, newName);
        }
        d.offsets.assign(3, 0);   // 1 catalog, 2 page tree
        d.out->write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    } catch (const std::bad_alloc&) {
        // Nothing was begun: the object stays usable.
        d.abandon();
        return d.noMemory();
    }
    d.scope = Scope::Document;
    return 1;
}

void PDFlib::end_document(const std::string& optlist)
{
    Impl& d = *impl_;
    d.guarded("end_document", [&] {
        d.require({Scope::Document}, "end_document");
        d.noOptions(optlist, "end_document");
        if (d.pages.empty()) {
            // A PDF needs a page: an empty document ends without a file.
            d.abandon();
            d.scope = Scope::Object;
            d.lastError = "Document has no pages; nothing was written";
            return;
        }
        try {
            d.writeDocument();
        } catch (const std::bad_alloc&) {
            d.out->fail("not enough memory", ENOMEM);
        }
        if (!d.out->commit())
            d.fail(d.pageChanged ? Changed : outputErrnum(d.out->errnum()), "end_document", d.out->error(),
                   d.out->errnum(), d.out->newName());
        d.abandon();
        d.scope = Scope::Object;
    });
}

// The JPEG data goes into the file unchanged at once, copied in pieces from
// the file just checked (probes of the next pages may run meanwhile).
// Everything the object needs is made before the file is opened: once the
// object is begun, nothing but writes follow.
int PDFlib::Impl::loadJpeg(const std::string& path)
{
    docwriter::JpegInfo info;
    docwriter::FileStamp stamp;
    std::string error;
    if (!docwriter::probeJpegFile(path, info, error, &stamp))
        return pageRefused(path + ": " + error, info.refusal);
    static const char* const spaces[] = {"", "/DeviceGray", "", "/DeviceRGB", "/DeviceCMYK"};
    Image img;
    img.path = path;
    img.stamp = stamp;
    // Adobe writes CMYK JPEGs inverted.
    img.dict = imageDict(info.width, info.height, spaces[info.components], 8,
                         info.adobeCmyk ? "[1 0 1 0 1 0 1 0]" : nullptr);
    img.width = pointsFromPixels(info.width, info.xdpi);
    img.height = pointsFromPixels(info.height, info.ydpi);
    const std::string begin = std::to_string(offsets.size()) + " 0 obj\n<< " + img.dict
        + " /Filter /DCTDecode /Length " + std::to_string(stamp.size) + " >>\nstream\n";
    static const char end[] = "\nendstream\nendobj\n";
    std::string changed = path + ": changed while it was read";
    images.reserve(images.size() + 1);
    offsets.reserve(offsets.size() + 1);
    const docwriter::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || docwriter::FileStamp::of(st) != stamp)
        return loadFailed(std::move(changed), Changed);
    img.object = newObject();
    offsets[img.object] = out->offset();
    out->write(begin);
    out->copyFrom(fd.get(), static_cast<std::uint64_t>(stamp.size), path);
    out->write(end, sizeof end - 1);
    return addImage(std::move(img));
}

// Checked and decoded on one open of the file, which must still be a BMP;
// its stamp and layout are checked again when the document ends.
int PDFlib::Impl::loadBmp(const std::string& path)
{
    docwriter::PageHeader page;
    std::string error;
    docwriter::Bitmap dib(docwriter::decodePageFile(path, page, error, 0, false, docwriter::ImageKind::Bmp));
    if (page.kind != docwriter::ImageKind::Unknown && page.kind != docwriter::ImageKind::Bmp)
        return loadFailed(notOfKind(path, docwriter::ImageKind::Bmp, page.kind));
    if (!dib)
        return pageRefused(std::move(error), page.refusal);
    Image img;
    img.jpeg = false;
    img.path = path;
    img.stamp = page.stamp;
    img.layout = layoutOf(dib.get());
    img.dict = imageDict(img.layout.width, img.layout.height, img.layout.grey ? "/DeviceGray" : "/DeviceRGB",
                         img.layout.bits, img.layout.inverted ? "[1 0]" : nullptr);
    img.width = pointsFromPixels(img.layout.width, page.xdpi);
    img.height = pointsFromPixels(img.layout.height, page.ydpi);
    return addImage(std::move(img));
}

int PDFlib::load_image(const std::string& imagetype, const std::string& filename, const std::string& optlist)
{
    Impl& d = *impl_;
    const bool jpeg = imagetype == "jpeg";
    d.guarded("load_image", [&] {
        d.require({Scope::Document, Scope::Page}, "load_image");
        d.noOptions(optlist, "load_image");
        if (!jpeg && imagetype != "bmp")
            d.fail(BadArgument, "load_image", "Unsupported image type '" + imagetype + "'");
    });
    const std::uint64_t written = d.out->offset();
    const std::size_t objects = d.offsets.size();
    try {
        std::string error;
        long long size = 0;
        const docwriter::ImageKind kind = docwriter::detectFileKind(filename, size, error);
        if (!error.empty())
            return d.loadFailed(std::move(error));
        const docwriter::ImageKind wanted = jpeg ? docwriter::ImageKind::Jpeg : docwriter::ImageKind::Bmp;
        if (kind != wanted)
            return d.loadFailed(notOfKind(filename, wanted, kind));
        struct stat st {};
        if (::stat(filename.c_str(), &st) == 0 && d.out->replaces(st)) {
            // The document would take the page's place: it is abandoned.
            d.out->fail(docwriter::inputAtTargetError(filename), EINVAL);
            return d.loadFailed(docwriter::inputAtTargetError(filename), BadArgument);
        }
        return jpeg ? d.loadJpeg(filename) : d.loadBmp(filename);
    } catch (const std::bad_alloc&) {
        // A JPEG object begun in the file can't be finished: the document goes.
        if (d.out->offset() != written || d.offsets.size() != objects)
            d.out->fail(kOutOfMemory, ENOMEM);
        d.noMemory();
        try {
            d.lastError = filename + ": not enough memory to load it";
        } catch (const std::bad_alloc&) {
        }
        return -1;
    }
}

void PDFlib::close_image(int image)
{
    Impl& d = *impl_;
    d.guarded("close_image", [&] {
        d.require({Scope::Document, Scope::Page}, "close_image");
        d.image(image, "close_image").open = false;
    });
}

void PDFlib::begin_page_ext(double width, double height, const std::string& optlist)
{
    Impl& d = *impl_;
    d.guarded("begin_page_ext", [&] {
        d.require({Scope::Document}, "begin_page_ext");
        d.noOptions(optlist, "begin_page_ext");
        if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
            d.fail(BadArgument, "begin_page_ext", "Page size must be positive");
        d.page = Page();
        d.page.width = width;
        d.page.height = height;
        d.scope = Scope::Page;
    });
}

void PDFlib::fit_image(int image, double x, double y, const std::string& optlist)
{
    Impl& d = *impl_;
    d.guarded("fit_image", [&] {
        d.require({Scope::Page}, "fit_image");
        const Image& img = d.image(image, "fit_image");
        bool adjustPage = false;
        for (const std::string& t : tokens(optlist)) {
            if (t == "adjustpage")
                adjustPage = true;
            else
                d.fail(BadArgument, "fit_image", "Unknown option '" + t + "'");
        }
        if (!std::isfinite(x) || !std::isfinite(y))
            d.fail(BadArgument, "fit_image", "Position must be finite");
        if (adjustPage) {
            if (x + img.width <= 0 || y + img.height <= 0)
                d.fail(BadArgument, "fit_image", "Adjusted page would be empty");
            d.page.width = x + img.width;
            d.page.height = y + img.height;
        }
        if (std::find(d.page.images.begin(), d.page.images.end(), image) == d.page.images.end())
            d.page.images.push_back(image);
        d.page.content += "q " + num(img.width) + " 0 0 " + num(img.height) + " " + num(x) + " " + num(y)
            + " cm /Im" + std::to_string(image) + " Do Q\n";
    });
}

void PDFlib::end_page_ext(const std::string& optlist)
{
    Impl& d = *impl_;
    d.guarded("end_page_ext", [&] {
        d.require({Scope::Page}, "end_page_ext");
        d.noOptions(optlist, "end_page_ext");
        d.pages.push_back(std::move(d.page));
        d.page = Page();
        d.scope = Scope::Document;
    });
}
