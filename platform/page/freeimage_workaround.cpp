#include "freeimage_workaround.h"

#include "page.h"

#include <cstring>
#include <map>
#include <new>
#include <string>

namespace docwriter {

namespace {

// The release whose header holds the map's pointer right after the ICC
// profile, of the map type below.
constexpr char kCheckedRelease[] = "3.18.0";
using MetadataMap = std::map<int, std::map<std::string, FITAG*>*>;

bool checkedRelease()
{
    static const bool checked = std::strcmp(FreeImage_GetVersion(), kCheckedRelease) == 0;
    return checked;
}

// Whether the bitmap has its map, given an empty one when it had none.
bool mended(FIBITMAP* dib)
{
    auto* slot = reinterpret_cast<MetadataMap**>(reinterpret_cast<char*>(FreeImage_GetICCProfile(dib))
                                                 + sizeof(FIICCPROFILE));
    if (!*slot)
        *slot = new (std::nothrow) MetadataMap;
    return *slot != nullptr;
}

} // namespace

bool mendBitmap(FIBITMAP* dib)
{
    return !dib || !checkedRelease() || mended(dib);
}

void releaseBitmap(FIBITMAP* dib)
{
    if (!dib)
        return;
    // One the checked release can't free is lost rather than crashing the
    // process; another release frees as FreeImage does, since leaving every
    // bitmap would lose a page's memory at each page.
    if (!checkedRelease() || mended(dib))
        FreeImage_Unload(dib);
}

void BitmapDeleter::operator()(FIBITMAP* dib) const { releaseBitmap(dib); }

} // namespace docwriter
