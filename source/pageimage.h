// Helpers shared by the jobs that write one document from page files: the
// composition after a scan and the export thread.
#pragma once

#include "page.h"

#include <FreeImage.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

// Width and height in pixels from the file's header (its kind taken from its
// content, no pixels decoded), and its resolution in dpi (0 when it states
// none). False for a file the page library refuses (damaged, incomplete, an
// unsupported kind, not an image, too large for a page's memory, a TIFF of
// several pages); `reason` then says why in the user's words.
bool pageImageSize(const QString &path, int *width, int *height, double *dpi = nullptr, QString *reason = nullptr);

// The same check of a page file's bytes read into memory, so that what is
// checked is what is decoded next; false with `reason` for bytes the page
// library refuses (none: an empty file).
bool pageBytesAccepted(const QByteArray &bytes, QString *reason = nullptr);

// The page file's bytes, read whole, once the page library takes them;
// empty, with `reason`, when it does not or the file cannot be read. The
// library's verdict is kept for the file's version (its FileStamp) and the
// bytes judged in it: those bytes in that version, checked before here or
// written by the page saver, are not checked again. A refusal for want of
// memory is not kept.
QByteArray acceptedPageBytes(const QString &path, QString *reason = nullptr);

// The page library's check of a file, read in pieces, every time (a stamp
// alone does not vouch for the bytes); false with `reason` for a file it
// refuses, and `lackedMemory` set when it refused for want of memory.
bool pageFileAccepted(const QString &path, QString *reason = nullptr, bool *lackedMemory = nullptr);

// The page library's verdict on page bytes this process coded itself, from
// every check but the walk of their own coded data (docwriter::checkOwnPage),
// with the key of the bytes.
struct OwnPageVerdict {
  docwriter::PageHeader page;
  std::uint64_t bytes = 0;
};
OwnPageVerdict judgeOwnPage(const unsigned char *bytes, std::size_t size);
// Keeps that verdict for the file at `path` as it is now, once those bytes
// are in it: acceptedPageBytes takes it for these bytes in this version.
void keepVerdict(const QString &path, const OwnPageVerdict &verdict);

// Whether the page library could take a page of `kind`, width x height, whose
// picture has `bits` per pixel: false, with the library's refusal for size in
// `reason`, when its decoded bitmap alone would pass a page's memory. The
// memory the check would count is never less.
bool pictureFitsAPage(docwriter::ImageKind kind, int width, int height, int bits, QString *reason = nullptr);

// The page file decoded by the page library after its checks (JPEG through
// libjpeg alone, reading none of its metadata); null, with `reason` in the
// user's words, for a file it refuses, one whose pixels would take more than
// a page's memory, or one whose content is not of the format `expected`
// (FIF_UNKNOWN: any). The caller unloads it.
// A caller that makes `copies` more copies of the pixels has them counted
// against the page bound too. An edit that writes the page back passes
// `keepDepth` to keep 16-bit samples of PNG and TIFF pages and the alpha of
// TIFF and BMP pages.
FIBITMAP *loadPage(const QString &path, FREE_IMAGE_FORMAT expected, QString *reason = nullptr, int copies = 0,
                   bool keepDepth = false);

// The reasons of a page refused for want of memory, and of one whose file
// another program wrote while it was read.
QString noMemoryReason();
QString changedReason();
// One of those for a failure of the PDF layer of that kind (its error
// number), else `otherwise`.
QString pdfReason(int errnum, const QString &otherwise);

// Size in millimetres of a w x h pixel image made as large as it fits inside
// a box of boxWidth x boxHeight mm, keeping its proportions.
struct PageSizeMm {
  float width;
  float height;
};
PageSizeMm fitInto(double w, double h, double boxWidth, double boxHeight);

// Remaining time in microseconds after a page that took elapsed
// microseconds, with pagesLeft pages to go, clamped to INT_MAX.
int remainingTime(long long elapsed, long long pagesLeft);

// The message of a document job that failed (failure non-empty) or that left
// pages out (entries of left, "name：reason"); empty when neither happened.
QString documentJobError(const QString &name, const QString &failure, const QStringList &left);
