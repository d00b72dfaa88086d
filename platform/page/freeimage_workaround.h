// A workaround for FreeImage: it keeps a bitmap whose metadata map it could
// not allocate, and unloading, converting or saving that bitmap reads
// through the null map. The guard writes an empty map into FreeImage's
// private bitmap header, whose layout was checked against one FreeImage
// release only; with any other release it writes nothing.
#pragma once

#include <FreeImage.h>

namespace docwriter {

// Gives a bitmap FreeImage kept without its metadata map an empty one;
// false when that fails too. With another FreeImage release nothing is
// looked at: true, as FreeImage itself would go on.
bool mendBitmap(FIBITMAP* dib);
// FreeImage_Unload of a mended bitmap; one that can't be mended is lost.
// Under another FreeImage release, where one without its map can't be told,
// every bitmap is freed as it is.
void releaseBitmap(FIBITMAP* dib);

} // namespace docwriter
