// The page-saving thread: names, converts and writes each scanned page and
// records it in the page database.
#pragma once

#include "globals.h"

#include <sane/sane.h>

#include <QByteArray>
#include <QString>
#include <QThread>

#include <cstddef>
#include <cstdint>

struct FIBITMAP;
class newSchedule;
struct sqlite3;

// Tone tables of gray-background removal (text and picture paper).
extern int32_t arrGamma_color[256];
extern int32_t arrGamma_gray[256];
// Fills both tables (idempotent).
void fillToneTables();

// How a page is converted.
struct PageConversion {
  bool rmgray = true;       // tone table and border
  int paperType = 0;        // 0 text, 1 picture
  int resolution = 0;       // dpi, for the border width
  int borderMm = 0;
  bool borderWhite = true;
  QByteArray extension = "jpg";  // "jpg", "bmp" or "tif"
  int dpi = 0;                   // in the file's header (JFIF density, TIFF and BMP
                                 // resolution); 0 leaves FreeImage's default
};

// Converts a page raster (gray depth 1 or 8, RGB depth 8; rows
// bytesPerLine apart) into a bitmap ready to save, at how.dpi; null when the format or
// the sizes do not fit the buffer, or on no memory. The caller unloads it.
FIBITMAP *convertPage(const SANE_Parameters &p, const unsigned char *pixels, size_t size,
                      const PageConversion &how);

// Encodes the bitmap in the format of the file name's extension and writes it
// through a temporary sibling that replaces the file only when complete.
// False (and no file, no temporary left) when it could not be written.
bool writeBitmap(FIBITMAP *bitmap, const QString &fileName);

// Replaces "/" in a part of a page-file name, so the name stays in its folder.
QString safeNamePart(QString part);

class CSaveImage : public QThread {
  Q_OBJECT

public:
  CSaveImage();
  ~CSaveImage() override;

  // Asks the thread to end once no scan is running, and wakes it.
  void stop();

  void SetFilenameFormat(QString &prefix, bool withDate, bool withTime, int serialLength,
                         bool overwrite);
  void setCurrentIndex(int row) { m_row = row; }
  void setScanMode(SCANMODE mode) { m_scanMode = mode; }
  // The settings the next page takes, as the settings slots left them.
  PageConversion currentSettings() const;

  // Convert and write one page; 0 when the file was written.
  int SaveImageFile_Autormgray(const char *path, int bytesPerLine, int pixelsPerLine, int lines,
                               int bitsPerPixel, unsigned char *pixels, size_t size);
  int SaveImageFile(const char *path, int bytesPerLine, int pixelsPerLine, int lines,
                    int bitsPerPixel, unsigned char *pixels, size_t size);
  // Writes a PNM file of depth 1, 8 or 24: 0, 11 when it cannot be created, 1
  // for another depth.
  static int SaveImageFileAsPnm(const char *path, int width, int height, int depth,
                                unsigned char *pixels, size_t size);

public slots:
  void setfiletype(int index);
  void setpapertype(int id);
  void setrmgray(bool on);
  void setresolution(int dpi);
  void setBWBorder(int mm);
  void setBorWBorder(int id);

signals:
  void scanAPage(int index, QString path, bool first);

protected:
  void run() override;

private:
  // Names, writes and records the page in hand-over; false when it was not stored.
  bool savePage();
  int saveWith(PageConversion how, const char *path, int bytesPerLine, int pixelsPerLine, int lines,
               int bitsPerPixel, unsigned char *pixels, size_t size);
  // The settings as the slots left them, with scan_mutex_save held.
  PageConversion settings() const;

  // The settings slots' values, guarded by scan_mutex_save.
  bool m_rmgray = true;
  bool m_stop = false;  // guarded by scan_mutex_save
  bool m_borderWhite = true;
  bool m_withDate = true;
  bool m_withTime = false;
  bool m_overwrite = false;
  int m_serialLength = 4;
  int m_paperType = 0;
  int m_resolution = 0;
  int m_borderMm = 0;
  int m_row = -1;
  SCANMODE m_scanMode = SCAN_APPEND_END;
  QByteArray m_fileType = "jpg";
  QString m_prefix;
  newSchedule *m_progressWidget;
  PageConversion m_page;  // the settings of the page in hand
};
