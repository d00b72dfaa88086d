#include "page.h"

#include <map>
#include <new>
#include <string>

namespace docwriter {

// FreeImage allocates a bitmap's metadata map apart from its pixels and
// keeps the bitmap when that allocation fails; unloading, converting or
// saving it then reads through the null map. Its header holds the map's
// pointer right after the ICC profile (FreeImage 3), of the map type below.
bool mendBitmap(FIBITMAP* dib)
{
#if FREEIMAGE_MAJOR_VERSION == 3
    if (!dib)
        return true;
    using MetadataMap = std::map<int, std::map<std::string, FITAG*>*>;
    auto* slot = reinterpret_cast<MetadataMap**>(reinterpret_cast<char*>(FreeImage_GetICCProfile(dib))
                                                 + sizeof(FIICCPROFILE));
    if (!*slot)
        *slot = new (std::nothrow) MetadataMap;
    return *slot != nullptr;
#else
    (void)dib;
    return true;
#endif
}

void releaseBitmap(FIBITMAP* dib)
{
    // One FreeImage can't free is lost rather than crashing the process.
    if (mendBitmap(dib))
        FreeImage_Unload(dib);
}

} // namespace docwriter
