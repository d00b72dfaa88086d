// Bitmaps written into bytes, for the program's edits and both writers.
#pragma once

#include <FreeImage.h>

#include <vector>

namespace docwriter {

// The bitmap encoded in format fif (FreeImage's default flags). Every byte
// is written by the encoder or zero: FreeImage's memory streams leave the
// gaps some writers seek over (TIFF's word-aligned directory) as the heap had
// them. A 32-bit page in a BMP gets the header that marks its fourth byte
// as alpha. False (out empty) when it cannot be encoded: a write to out that
// could not be completed or an error the encoder reported fails it, whatever
// FreeImage returns. FreeImage's messages go to one handler for the process,
// installed by the first call.
bool encodeToBytes(FIBITMAP* dib, FREE_IMAGE_FORMAT fif, std::vector<unsigned char>* out);

} // namespace docwriter
