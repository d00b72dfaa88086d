// Helpers shared by the jobs that write one document from page files: the
// composition after a scan and the export thread.
#pragma once

#include <QString>
#include <QStringList>

// Width and height in pixels from the file's header (its kind taken from its
// content, no pixels decoded), and its resolution in dpi (0 when it states
// none). False for a file that can't be read as a complete image.
bool pageImageSize(const QString &path, int *width, int *height, double *dpi = nullptr);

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
