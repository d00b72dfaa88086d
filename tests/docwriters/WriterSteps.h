// Steps of both writers shared by their tests: a page placed on a PDF page,
// an OFD page holding an image, the pages of every kind the writers take.
#pragma once

#include "PDFlib.h"
#include "ofdsdk.h"
#include "testutil.h"

#include <memory>
#include <string>
#include <vector>

namespace writersteps {

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What the output path holds before a run.
inline const std::vector<unsigned char> kPrevious {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};

// The pages of every kind the writers take, in `dir`.
inline std::vector<std::string> pagesOfEveryKind(const testutil::TempDir& dir)
{
    testutil::writeImage(dir / "page.jpg", {FIF_JPEG, 40, 30, 24, 300});
    testutil::writeImage(dir / "page.png", {FIF_PNG, 40, 30, 8, 300});
    testutil::writeImage(dir / "page.bmp", {FIF_BMP, 40, 30, 24, 300});
    testutil::writeImage(dir / "page.tif", {FIF_TIFF, 40, 30, 1, 300});
    testutil::writeImage(dir / "page.tga", {FIF_TARGA, 40, 30, 24, 0});
    return {"page.jpg", "page.png", "page.bmp", "page.tif", "page.tga"};
}

// The image on a page of its own size.
inline void place(PDFlib& p, int image)
{
    p.begin_page_ext(10, 10, "");
    p.fit_image(image, 0, 0, "adjustpage");
    p.close_image(image);
    p.end_page_ext("");
}

// The page loaded and placed; -1 when it was refused.
inline int placeOnPage(PDFlib& p, const std::string& type, const std::string& path)
{
    const int image = p.load_image(type, path, "");
    if (image >= 0)
        place(p, image);
    return image;
}

struct PackageDeleter {
    void operator()(_OFD_PACKAGE* p) const { OFD_Package_Destroy(p); }
};
using Package = std::unique_ptr<_OFD_PACKAGE, PackageDeleter>;

inline _OFD_PAGEOBJECT* addImagePage(_OFD_DOCUMENT* doc)
{
    return OFD_Layer_AddImageObject(OFD_Page_AddLayer(OFD_Document_AddPage(doc)));
}

} // namespace writersteps
