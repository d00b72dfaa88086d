// docwriter pdf|ofd OUT IMAGE...: one page per image, the page the size of
// the image at its resolution (72 dpi when it states none).
#include "PDFlib.h"
#include "safereplace.h"
#include "page.h"
#include "ofdpath.h"
#include "ofdsdk.h"

#include <FreeImage.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message)
{
    std::fprintf(stderr, "docwriter: %s\n", message.c_str());
    return 1;
}

// Empty when the file can be read; otherwise why not.
std::string unreadable(const std::string& path)
{
    long long size = 0;
    std::string error;
    docwriter::detectFileKind(path, size, error);
    return error;
}

// The kind the name promises must be the kind the content has.
std::string mislabelled(const std::string& path)
{
    const FREE_IMAGE_FORMAT byName = docwriter::formatOfName(path.c_str());
    long long size = 0;
    std::string error;
    const FREE_IMAGE_FORMAT fif = docwriter::formatOf(docwriter::detectFileKind(path, size, error));
    if (fif == FIF_UNKNOWN)
        return path + ": not an image file";
    if (byName != fif)
        return path + ": content is " + FreeImage_GetFormatFromFIF(fif) + ", the name says "
            + (byName == FIF_UNKNOWN ? "nothing" : FreeImage_GetFormatFromFIF(byName));
    return {};
}

int writePdf(const std::string& out, const std::vector<std::string>& images)
{
    try {
        PDFlib p;
        p.set_parameter("hypertextencoding", "host");
        if (p.begin_document(out, "") == -1)
            return fail(p.get_errmsg());
        for (const std::string& path : images) {
            const FREE_IMAGE_FORMAT fif = docwriter::formatOfName(path.c_str());
            if (fif != FIF_JPEG && fif != FIF_BMP)
                return fail(path + ": only JPEG and BMP files go into a PDF");
            const int image = p.load_image(fif == FIF_JPEG ? "jpeg" : "bmp", path, "");
            if (image == -1)
                return fail(p.get_errmsg());
            p.begin_page_ext(10, 10, "");
            p.fit_image(image, 0, 0, "adjustpage");
            p.close_image(image);
            p.end_page_ext("");
        }
        try {
            p.end_document("");
        } catch (const PDFlib::Exception& e) {
            const std::string message = e.get_errmsg();
            return fail(message.rfind("cannot write", 0) == 0 ? message : "cannot write '" + out + "': " + message);
        }
    } catch (const PDFlib::Exception& e) {
        return fail(e.get_apiname() + ": " + e.get_errmsg());
    }
    return 0;
}

struct PackageDeleter {
    void operator()(_OFD_PACKAGE* p) const { OFD_Package_Destroy(p); }
};

int writeOfd(const std::string& out, const std::vector<std::string>& images)
{
    errno = 0;
    std::unique_ptr<_OFD_PACKAGE, PackageDeleter> pkg(OFD_Package_Create(ofd::widePath(out).c_str()));
    if (!pkg) {
        const int reason = errno;
        const std::string problem = docwriter::targetProblem(out);
        return fail(!problem.empty() ? problem
                                     : "cannot create '" + out + "': " + std::strerror(reason ? reason : EINVAL));
    }
    // The package's parts are null only when there was no memory for them.
    _OFD_DOCUMENT* doc = OFD_Package_AddDocument(pkg.get());
    if (!doc)
        return fail("not enough memory");
    for (const std::string& path : images) {
        std::string problem = unreadable(path);
        if (problem.empty())
            problem = mislabelled(path);
        if (!problem.empty())
            return fail(problem);
        // The size from the header, once the page is known to be taken.
        docwriter::PageHeader header;
        if (!docwriter::checkPageFile(path, header, problem))
            return fail(problem);
        const double dpiX = header.xdpi > 0 ? header.xdpi : 72, dpiY = header.ydpi > 0 ? header.ydpi : 72;
        const auto w = static_cast<float>(header.width * 25.4 / dpiX);
        const auto h = static_cast<float>(header.height * 25.4 / dpiY);

        _OFD_PAGE* page = OFD_Document_AddPage(doc);
        _OFD_LAYER* layer = OFD_Page_AddLayer(page);
        for (int kind = OFD_AREA_PHYSICAL; kind <= OFD_AREA_BLEED; ++kind)
            OFD_Page_SetPageArea(page, kind, 0, 0, w, h);
        _OFD_PAGEOBJECT* obj = OFD_Layer_AddImageObject(layer);
        if (!page || !layer || !obj)
            return fail("not enough memory");
        OFD_PageObject_SetBoundary(obj, 0, 0, w, h);
        const float ctm[6] = {w, 0, 0, h, 0, 0};
        OFD_PageObject_SetCTM(obj, ctm);
        errno = 0;
        const int stored = OFD_ImageObject_SetImageFromFile(obj, ofd::widePath(path).c_str());
        if (stored == OFD_ERROR_CHANGED)
            return fail(path + ": changed while it was read");
        if (stored == OFD_ERROR_WRITE)
            return fail(errno == ENOMEM ? "not enough memory (adding " + path + ")"
                                        : docwriter::writeError(out, errno) + " (adding " + path + ")");
        // JPEG and PNG pages go into the package as they are, the others
        // decoded: a second decode can't tell that memory ran out.
        const bool copied = header.kind == docwriter::ImageKind::Jpeg || header.kind == docwriter::ImageKind::Png;
        if (stored != OFD_OK && errno == ENOMEM)
            return fail(path + (copied ? ": not enough memory to copy it" : ": not enough memory to decode it"));
        if (stored != OFD_OK) {
            // Refused past its header: the decode says why.
            docwriter::PageHeader header;
            std::string why;
            const docwriter::Bitmap decoded(docwriter::decodePageFile(path, header, why));
            return fail(decoded || why.empty() ? path + ": damaged or unsupported image" : why);
        }
    }
    errno = 0;
    if (OFD_Package_Save(pkg.get()) != 0)
        return fail(errno == ENOMEM ? "not enough memory" : docwriter::writeError(out, errno ? errno : EIO));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4 || (std::strcmp(argv[1], "pdf") != 0 && std::strcmp(argv[1], "ofd") != 0)) {
        std::fprintf(stderr, "usage: docwriter pdf|ofd OUT IMAGE...\n");
        return 2;
    }
    try {
        const std::string out = argv[2];
        const std::vector<std::string> images(argv + 3, argv + argc);
        const std::string input = docwriter::inputAtTarget(out, images);
        if (!input.empty())
            return fail(docwriter::inputAtTargetError(input));
        // The next pages are checked while the current one is copied.
        const docwriter::CheckAhead ahead(images);
        return std::strcmp(argv[1], "pdf") == 0 ? writePdf(out, images) : writeOfd(out, images);
    } catch (const std::bad_alloc&) {
        // The output is never replaced by a part.
        return fail("not enough memory");
    }
}
