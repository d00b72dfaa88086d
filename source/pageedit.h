// Pixel work of the page edits, over FreeImage bitmaps and without widgets:
// the brightness/contrast table, wipe white, clear side, quarter turns and
// deskew, the edit-cache names and the cache removal.
#pragma once

#include "encode.h"
#include "freeimage_workaround.h"
#include "page.h"
#include "savecause.h"

#include "safereplace.h"

#include <FreeImage.h>

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Owns a FreeImage bitmap.
struct BitmapDeleter {
  void operator()(FIBITMAP *dib) const { docwriter::releaseBitmap(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Brightness b is added to a channel and clamped, then contrast c applied:
// one table for red, green and blue.
using BcTable = std::array<uint8_t, 256>;
BcTable brightnessContrastTable(int brightness, int contrast);

// Clips the rectangle (x, y, w, h) to a W x H page; false (nothing changed)
// when they do not overlap.
bool correct_slide(int W, int H, int *x, int *y, int *w, int *h);

// White on a page with a palette is its entry nearest to white; on any other
// page every byte of the pixel 255.

// Every pixel outside the rectangle becomes white, in place.
int remove_blackboard(FIBITMAP *dib, int x, int y, int w, int h);
// Copies the rectangle of src into dst (same size, depth and palette) and
// whitens every other pixel of dst.
int remove_blackboard(FIBITMAP *src, FIBITMAP *dst, int x, int y, int w, int h);

// Fills the clipped rectangle with the colour (r, g, b) in place; false when
// the rectangle misses the page. A colour other than white: bit 0 on a 1-bit
// page, the colour on a 24- or 32-bit page, nothing on others.
bool wipeWhite(FIBITMAP *dib, int x, int y, int w, int h, int r, int g, int b);
// A copy of the page (its depth, palette and resolution) holding only the
// rectangle's pixels, all others white. Null when it cannot be allocated.
FIBITMAP *clearSide(FIBITMAP *dib, int x, int y, int w, int h);
// The page turned by angle degrees. A multiple of 90 turns counter-clockwise
// by quarter turns and keeps the page's pixel type, depth, palette and
// metadata; its horizontal and vertical resolution follow the turn. Any
// other angle turns clockwise with white corners into a fresh bitmap cut
// back to the page's size (one more where the difference is odd): 1-bit
// stays 1-bit, the resolution is kept, a palette is not.
FIBITMAP *rotatePage(FIBITMAP *dib, int angle);

// The page library's encoder (encode.h).
using docwriter::encodeToBytes;

// Why a sibling writer failed: the name probe's cause where a new name could
// not be made, NotAFile where its path holds no regular file, else the
// failing call's errno.
SaveCause causeOfWriterFailure(const docwriter::SiblingFile &file);

// The file a save over path replaces: path itself, or the regular file a
// link there leads to (false, with *file unset, when it leads to nothing or
// to what is not a regular file).
bool replacedPath(const QByteArray &path, QByteArray *file);

// Writes the bitmap to path in format fif through a temporary sibling, so
// path is either as before or complete (a link: the file it leads to, the
// link kept); false when it could not be written, with why (None when the
// bitmap could not be encoded).
bool saveBitmap(FIBITMAP *dib, FREE_IMAGE_FORMAT fif, const QString &path, SaveCause *why = nullptr);

// The status of the page file an edit is made from, for the sibling of its
// cache file (SiblingFile's model, so the cache file and its sibling are
// never more open than the page): st, or null where the page can't be
// looked at (they stay owner-only).
const struct stat *editModel(const QString &page, struct stat *st);
// saveBitmap of an edit of the page file `page` to its new cache file path.
bool saveEdit(FIBITMAP *dib, FREE_IMAGE_FORMAT fif, const QString &path, const QString &page, SaveCause *why);

// Replaces the file dest by src's bytes: a sibling of dest, in its folder and
// with its permissions, gets them in 1 MiB blocks and is renamed over dest,
// so dest is the old or the new file, never a part (a read-only dest too,
// as a rename replaces it; a link: the file it leads to, the link kept). Why it could not: the cause of the call that
// failed, ReadError or Changed for a source cut or grown while copied.
// afterBlock, when given, runs after each block read (a test's seam).
SaveCause copyOver(const QString &src, const QString &dest, const std::function<void()> &afterBlock = {});

// The edit-cache folder, HOME + "/Quelmar_cache"; empty when HOME is unset,
// empty or not a name the program can hold (homeProblem()).
QString cacheFolder();
// Creates the cache folder when missing and returns the first free cache
// file name for a page of format fif ("cache_0.jpg", ...); empty when there
// is no cache folder, the format is not BMP, JPEG or TIFF, or the folder
// cannot be made (with why, when given).
QString cacheFileName(FREE_IMAGE_FORMAT fif, SaveCause *why = nullptr);

// Deletes a file or, recursively, a folder. Symbolic links are removed
// themselves and never followed. 0, or -1 when the path cannot be examined.
int remove_dir(char const *path);
