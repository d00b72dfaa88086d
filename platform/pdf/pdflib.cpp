#include "PDFlib.h"

#include "docfile.h"

#include <FreeImage.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include <charconv>
#include <malloc.h>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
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

QPDFObjectHandle real(double v) { return QPDFObjectHandle::newReal(num(v)); }

double pointsFromPixels(int pixels, double dpi) { return pixels * 72.0 / (dpi > 0 ? dpi : 72.0); }

// How a BMP's pixels go into the PDF: grey as it is (1 or 8 bits, possibly
// inverted through /Decode), anything else as 8-bit RGB.
struct BmpLayout {
    int width = 0;
    int height = 0;
    int bits = 8;
    bool grey = false;
    bool inverted = false;
};

BmpLayout layoutOf(FIBITMAP* dib)
{
    BmpLayout l;
    l.width = static_cast<int>(FreeImage_GetWidth(dib));
    l.height = static_cast<int>(FreeImage_GetHeight(dib));
    const unsigned bpp = FreeImage_GetBPP(dib);
    const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(dib);
    if ((bpp == 1 || bpp == 8) && (type == FIC_MINISBLACK || type == FIC_MINISWHITE)) {
        l.grey = true;
        l.bits = static_cast<int>(bpp);
        l.inverted = type == FIC_MINISWHITE;
    }
    return l;
}

FIBITMAP* loadBmp(const std::vector<unsigned char>& bytes)
{
    if (!docwriter::bmpComplete(bytes.data(), bytes.size()))
        return nullptr;
    FIMEMORY* mem = FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    FIBITMAP* dib = mem ? FreeImage_LoadFromMemory(FIF_BMP, mem, 0) : nullptr;
    if (mem)
        FreeImage_CloseMemory(mem);
    return dib;
}

struct BitmapDeleter {
    void operator()(FIBITMAP* d) const { FreeImage_Unload(d); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Sends the BMP's rows, top first, as the stream's raw samples.
void pipeBmp(const std::string& path, const BmpLayout& layout, Pipeline* p)
{
    std::vector<unsigned char> bytes;
    std::string error;
    if (!docwriter::readWholeFile(path, bytes, error))
        throw std::runtime_error(error);
    Bitmap dib(loadBmp(bytes));
    bytes = {};
    if (!dib || FreeImage_GetWidth(dib.get()) != static_cast<unsigned>(layout.width)
        || FreeImage_GetHeight(dib.get()) != static_cast<unsigned>(layout.height))
        throw std::runtime_error(path + ": changed since it was loaded");
    if (!layout.grey) {
        dib.reset(FreeImage_ConvertTo24Bits(dib.get()));
        if (!dib)
            throw std::runtime_error(path + ": cannot convert to RGB");
    }
    const std::size_t rowBytes = layout.grey ? (static_cast<std::size_t>(layout.width) * layout.bits + 7) / 8
                                             : static_cast<std::size_t>(layout.width) * 3;
    std::vector<unsigned char> row(rowBytes);
    for (int y = layout.height - 1; y >= 0; --y) {
        const BYTE* line = FreeImage_GetScanLine(dib.get(), y);
        if (layout.grey) {
            std::copy(line, line + rowBytes, row.begin());
        } else {
            for (int x = 0; x < layout.width; ++x) {
                row[x * 3] = line[x * 3 + FI_RGBA_RED];
                row[x * 3 + 1] = line[x * 3 + FI_RGBA_GREEN];
                row[x * 3 + 2] = line[x * 3 + FI_RGBA_BLUE];
            }
        }
        p->write(row.data(), row.size());
    }
    p->finish();
}

// Sends a file unchanged, after checking it still has the size it had when
// it was loaded.
void pipeUnchanged(const std::string& path, long long size, Pipeline* p)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size != size)
        throw std::runtime_error(path + ": changed or removed since it was loaded");
    QUtil::pipe_file(path.c_str(), p);
}

QPDFObjectHandle imageDict(int width, int height, const char* colourSpace, int bits, const char* decode)
{
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colourSpace));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
    if (decode)
        dict.replaceKey("/Decode", QPDFObjectHandle::parse(decode));
    return dict;
}

struct Image {
    bool open = false;
    QPDFObjectHandle xobject;
    double width = 0;    // points
    double height = 0;
};

} // namespace

PDFlib::Exception::Exception(std::string errmsg, int errnum, std::string apiname)
    : errmsg_(std::move(errmsg)), errnum_(errnum), apiname_(std::move(apiname))
{
}

class PDFlib::Impl {
public:
    Scope scope = Scope::Object;
    std::string lastError;
    std::unique_ptr<docwriter::SiblingFile> out;
    std::unique_ptr<QPDF> pdf;
    std::vector<Image> images;
    // Set by a stream provider that failed while the document was written.
    std::shared_ptr<std::string> providerError = std::make_shared<std::string>();

    double pageWidth = 0;
    double pageHeight = 0;
    std::string content;
    QPDFObjectHandle pageXObjects;

    [[noreturn]] void fail(int errnum, const char* api, const std::string& message)
    {
        abandon();
        scope = Scope::Failed;
        lastError = message;
        throw Exception(message, errnum, api);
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

    void noOptions(const std::string& optlist, const char* api)
    {
        if (!tokens(optlist).empty())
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
        pageXObjects = QPDFObjectHandle();
        pdf.reset();
        out.reset();
    }

    int loadFailed(const std::string& message)
    {
        lastError = message;
        return -1;
    }

    int addImage(const QPDFObjectHandle& dict, double width, double height)
    {
        images.push_back(Image {true, pdf->makeIndirectObject(QPDFObjectHandle::newStream(pdf.get())), width, height});
        images.back().xobject.replaceDict(dict);
        return static_cast<int>(images.size() - 1);
    }

    int loadJpeg(const std::string& path, long long size);
    int loadBmp(const std::string& path);
};

PDFlib::PDFlib(AllocProc allocproc, ReallocProc reallocproc, FreeProc freeproc, void* opaque) : impl_(new Impl)
{
    if (allocproc || reallocproc || freeproc || opaque)
        throw Exception("Memory procedures are not supported", BadArgument, "PDFlib");
}

PDFlib::~PDFlib() = default;

std::string PDFlib::get_errmsg() const { return impl_->lastError; }

void PDFlib::set_parameter(const std::string& key, const std::string& value)
{
    impl_->require({Scope::Object, Scope::Document, Scope::Page}, "set_parameter");
    if (key != "hypertextencoding" || value.empty())
        impl_->fail(BadArgument, "set_parameter", "Unknown parameter '" + key + "'");
}

int PDFlib::begin_document(const std::string& filename, const std::string& optlist)
{
    Impl& d = *impl_;
    d.require({Scope::Object}, "begin_document");
    d.noOptions(optlist, "begin_document");
    struct stat st {};
    if (filename.empty() || (::stat(filename.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return d.loadFailed("Cannot create '" + filename + "'");
    d.out = std::make_unique<docwriter::SiblingFile>(filename);
    if (!d.out->ok()) {
        d.out.reset();
        return d.loadFailed("Cannot create '" + filename + "'");
    }
    d.pdf = std::make_unique<QPDF>();
    d.pdf->setLogger(QPDFLogger::create());
    d.pdf->getLogger()->setWarn(d.pdf->getLogger()->discard());
    d.pdf->setSuppressWarnings(true);
    d.pdf->emptyPDF();
    d.providerError->clear();
    d.scope = Scope::Document;
    return 1;
}

void PDFlib::end_document(const std::string& optlist)
{
    Impl& d = *impl_;
    d.require({Scope::Document}, "end_document");
    d.noOptions(optlist, "end_document");
    if (QPDFPageDocumentHelper(*d.pdf).getAllPages().empty()) {
        // A PDF needs a page: an empty document ends without a file.
        d.abandon();
        d.scope = Scope::Object;
        d.lastError = "Document has no pages; nothing was written";
        return;
    }
    // libqpdf buffers every stream while writing it. With glibc's default
    // heap top pad each page's buffers are handed back to the system when
    // freed and faulted in afresh for the next page, which costs about ten
    // times the writing itself; a 16 MiB pad keeps them (once per process).
    static std::once_flag padOnce;
    std::call_once(padOnce, [] { mallopt(M_TOP_PAD, 16 << 20); });
    try {
        FILE* f = std::fopen(d.out->path().c_str(), "wb");
        if (!f)
            throw std::runtime_error("cannot open " + d.out->path());
        QPDFWriter writer(*d.pdf);
        writer.setOutputFile(d.out->target().c_str(), f, true);
        writer.write();
    } catch (const std::exception& e) {
        d.fail(IoError, "end_document", d.providerError->empty() ? e.what() : *d.providerError);
    }
    if (!d.providerError->empty())
        d.fail(IoError, "end_document", *d.providerError);
    if (!d.out->commit())
        d.fail(IoError, "end_document", "Cannot rename the document to '" + d.out->target() + "'");
    d.abandon();
    d.scope = Scope::Object;
}

// The JPEG data is read once, when the document is written; here only its
// header and its end.
int PDFlib::Impl::loadJpeg(const std::string& path, long long size)
{
    docwriter::JpegInfo info;
    std::string error;
    if (!docwriter::probeJpegFile(path, info, error))
        return loadFailed(path + ": " + error);
    static const char* const spaces[] = {"", "/DeviceGray", "", "/DeviceRGB", "/DeviceCMYK"};
    // Adobe writes CMYK JPEGs inverted.
    const QPDFObjectHandle dict = imageDict(info.width, info.height, spaces[info.components], 8,
                                            info.adobeCmyk ? "[1 0 1 0 1 0 1 0]" : nullptr);
    const int handle = addImage(dict, pointsFromPixels(info.width, info.xdpi), pointsFromPixels(info.height, info.ydpi));
    auto failure = providerError;
    images[handle].xobject.replaceStreamData(
        [path, size, failure](Pipeline* p) {
            try {
                pipeUnchanged(path, size, p);
            } catch (const std::exception& e) {
                *failure = e.what();
                throw;
            }
        },
        QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    return handle;
}

int PDFlib::Impl::loadBmp(const std::string& path)
{
    std::vector<unsigned char> bytes;
    std::string error;
    if (!docwriter::readWholeFile(path, bytes, error))
        return loadFailed(error);
    Bitmap dib(::loadBmp(bytes));
    if (!dib)
        return loadFailed(path + ": damaged or unsupported BMP image");
    const BmpLayout layout = layoutOf(dib.get());
    const double dpmX = FreeImage_GetDotsPerMeterX(dib.get());
    const double dpmY = FreeImage_GetDotsPerMeterY(dib.get());
    dib.reset();
    const QPDFObjectHandle dict = imageDict(layout.width, layout.height, layout.grey ? "/DeviceGray" : "/DeviceRGB",
                                            layout.bits, layout.inverted ? "[1 0]" : nullptr);
    const int handle = addImage(dict, pointsFromPixels(layout.width, docwriter::dpiFromDotsPerMeter(dpmX)),
                                pointsFromPixels(layout.height, docwriter::dpiFromDotsPerMeter(dpmY)));
    auto failure = providerError;
    // Raw samples: the writer compresses them with Flate, losslessly.
    images[handle].xobject.replaceStreamData(
        [path, layout, failure](Pipeline* p) {
            try {
                pipeBmp(path, layout, p);
            } catch (const std::exception& e) {
                *failure = e.what();
                throw;
            }
        },
        QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    return handle;
}

int PDFlib::load_image(const std::string& imagetype, const std::string& filename, const std::string& optlist)
{
    Impl& d = *impl_;
    d.require({Scope::Document, Scope::Page}, "load_image");
    d.noOptions(optlist, "load_image");
    const bool jpeg = imagetype == "jpeg";
    if (!jpeg && imagetype != "bmp")
        d.fail(BadArgument, "load_image", "Unsupported image type '" + imagetype + "'");
    std::string error;
    long long size = 0;
    const docwriter::ImageKind kind = docwriter::detectFileKind(filename, size, error);
    if (!error.empty())
        return d.loadFailed(error);
    const docwriter::ImageKind wanted = jpeg ? docwriter::ImageKind::Jpeg : docwriter::ImageKind::Bmp;
    if (kind != wanted)
        return d.loadFailed(filename + ": not a " + docwriter::kindName(wanted) + " image (content is "
                            + docwriter::kindName(kind) + ")");
    return jpeg ? d.loadJpeg(filename, size) : d.loadBmp(filename);
}

void PDFlib::close_image(int image)
{
    Impl& d = *impl_;
    d.require({Scope::Document, Scope::Page}, "close_image");
    d.image(image, "close_image").open = false;
}

void PDFlib::begin_page_ext(double width, double height, const std::string& optlist)
{
    Impl& d = *impl_;
    d.require({Scope::Document}, "begin_page_ext");
    d.noOptions(optlist, "begin_page_ext");
    if (!(std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0))
        d.fail(BadArgument, "begin_page_ext", "Page size must be positive");
    d.pageWidth = width;
    d.pageHeight = height;
    d.content.clear();
    d.pageXObjects = QPDFObjectHandle::newDictionary();
    d.scope = Scope::Page;
}

void PDFlib::fit_image(int image, double x, double y, const std::string& optlist)
{
    Impl& d = *impl_;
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
        d.pageWidth = x + img.width;
        d.pageHeight = y + img.height;
    }
    const std::string name = "/Im" + std::to_string(image);
    d.pageXObjects.replaceKey(name, img.xobject);
    d.content += "q " + num(img.width) + " 0 0 " + num(img.height) + " " + num(x) + " " + num(y) + " cm " + name + " Do Q\n";
}

void PDFlib::end_page_ext(const std::string& optlist)
{
    Impl& d = *impl_;
    d.require({Scope::Page}, "end_page_ext");
    d.noOptions(optlist, "end_page_ext");
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", d.pageXObjects);
    QPDFObjectHandle box = QPDFObjectHandle::newArray();
    for (double v : {0.0, 0.0, d.pageWidth, d.pageHeight})
        box.appendItem(real(v));
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    page.replaceKey("/MediaBox", box);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", d.pdf->newStream(d.content));
    QPDFPageDocumentHelper(*d.pdf).addPage(QPDFPageObjectHelper(d.pdf->makeIndirectObject(page)), false);
    d.pageXObjects = QPDFObjectHandle();
    d.content.clear();
    d.scope = Scope::Document;
}
