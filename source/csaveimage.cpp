#include "csaveimage.h"

#include "cscan.h"
#include "pagedb.h"
#include "schedule.h"

#include <FreeImage.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

int32_t arrGamma_color[256];
int32_t arrGamma_gray[256];

namespace {

int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// trunc(a * b + c) with one rounding to 32 bits.
int fmaTrunc(float a, float b, float c) { return static_cast<int>(std::fmaf(a, b, c)); }

}  // namespace

void fillToneTables() {
  const float lift = 0.1764706f, gain = 1.55f;
  for (int i = 0; i < 256; ++i) {
    int t = clamp255(fmaTrunc(static_cast<float>(i - 127), lift, static_cast<float>(i)));
    arrGamma_color[i] = clamp255(fmaTrunc(static_cast<float>(t - 128), gain, 128.0f));
    int v = i + 15 > 255 ? 255 : i + 15;
    arrGamma_gray[i] = clamp255(fmaTrunc(static_cast<float>(v - 128), gain, 128.0f));
  }
}

namespace {

struct BitmapDeleter {
  void operator()(FIBITMAP *b) const { FreeImage_Unload(b); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct MemoryDeleter {
  void operator()(FIMEMORY *m) const { FreeImage_CloseMemory(m); }
};

// Columns [0, b) and (W - b, W) and rows [0, b) and (H - b, H) are border.
struct Border {
  int b;
  int width, height;
  bool row(int y) const { return y < b || y > height - b; }
  int innerFirst() const { return b; }
  int innerLast() const { return width - b; }  // inclusive
};

inline void putPixel(BYTE *dst, int x, BYTE r, BYTE g, BYTE b) {
  dst[3 * x + FI_RGBA_RED] = r;
  dst[3 * x + FI_RGBA_GREEN] = g;
  dst[3 * x + FI_RGBA_BLUE] = b;
}

// Paints the border columns of a row (the whole row when it is a border row)
// and calls inner(first, last) for the rest.
template <class Inner>
void paintRow(BYTE *dst, int y, const Border &border, BYTE fill, Inner inner) {
  if (border.b > 0 && border.row(y)) {
    std::memset(dst, fill, static_cast<size_t>(border.width) * 3);
    return;
  }
  int first = border.b > 0 ? border.innerFirst() : 0;
  int last = border.b > 0 ? std::min(border.innerLast(), border.width - 1) : border.width - 1;
  if (first > border.width) first = border.width;
  std::memset(dst, fill, static_cast<size_t>(first) * 3);
  if (last >= first) inner(first, last);
  if (last + 1 < border.width)
    std::memset(dst + 3 * (last + 1), fill, static_cast<size_t>(border.width - last - 1) * 3);
}

void setDotsPerInch(FIBITMAP *bitmap, int dpi) {
  if (dpi <= 0) return;
  const auto perMetre = static_cast<unsigned>(std::lround(dpi / 0.0254));
  FreeImage_SetDotsPerMeterX(bitmap, perMetre);
  FreeImage_SetDotsPerMeterY(bitmap, perMetre);
}

}  // namespace

FIBITMAP *convertPage(const SANE_Parameters &p, const unsigned char *pixels, size_t size,
                      const PageConversion &how) {
  const int W = p.pixels_per_line, H = p.lines;
  if (W <= 0 || H <= 0 || p.bytes_per_line <= 0 || !pixels) return nullptr;
  const size_t bpl = static_cast<size_t>(p.bytes_per_line);
  if (static_cast<size_t>(H) > size / bpl) return nullptr;
  int bits;
  if (p.format == SANE_FRAME_GRAY && (p.depth == 1 || p.depth == 8))
    bits = p.depth;
  else if (p.format == SANE_FRAME_RGB && p.depth == 8)
    bits = 24;
  else
    return nullptr;
  const size_t needed = (static_cast<size_t>(W) * bits + 7) / 8;
  if (needed > bpl) return nullptr;

  const int b = how.rmgray && bits != 8
                    ? static_cast<int>(static_cast<double>(how.resolution) / 25.4 * how.borderMm)
                    : 0;
  const Border border{b, W, H};
  const BYTE fill = how.borderWhite ? 255 : 0;

  if (bits == 1 && !how.rmgray && how.extension != "jpg") {
    // Kept at one bit per pixel: 1 is black, as in the raster.
    Bitmap bmp(FreeImage_Allocate(W, H, 1));
    if (!bmp) return nullptr;
    RGBQUAD *pal = FreeImage_GetPalette(bmp.get());
    pal[0].rgbRed = pal[0].rgbGreen = pal[0].rgbBlue = 255;
    pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = 0;
    for (int y = 0; y < H; ++y)
      std::memcpy(FreeImage_GetScanLine(bmp.get(), H - 1 - y), pixels + y * bpl, needed);
    setDotsPerInch(bmp.get(), how.dpi);
    return bmp.release();
  }

  Bitmap bmp(FreeImage_Allocate(W, H, 24));
  if (!bmp) return nullptr;
  const int32_t *table = nullptr;
  if (how.rmgray) {
    if (bits == 8 || how.paperType == 0)
      table = arrGamma_color;
    else if (how.paperType == 1)
      table = arrGamma_gray;
  }
  for (int y = 0; y < H; ++y) {
    const unsigned char *src = pixels + y * bpl;
    BYTE *dst = FreeImage_GetScanLine(bmp.get(), H - 1 - y);
    if (bits == 24) {
      paintRow(dst, y, border, fill, [&](int first, int last) {
        if (!how.rmgray) {
          for (int x = first; x <= last; ++x) putPixel(dst, x, src[3 * x], src[3 * x + 1], src[3 * x + 2]);
        } else if (table) {
          for (int x = first; x <= last; ++x)
            putPixel(dst, x, table[src[3 * x]], table[src[3 * x + 1]], table[src[3 * x + 2]]);
        } else {
          std::memset(dst + 3 * first, 0, static_cast<size_t>(last - first + 1) * 3);
        }
      });
    } else if (bits == 8) {
      for (int x = 0; x < W; ++x) {
        BYTE v = table ? static_cast<BYTE>(table[src[x]]) : src[x];
        putPixel(dst, x, v, v, v);
      }
    } else {
      paintRow(dst, y, border, fill, [&](int first, int last) {
        for (int x = first; x <= last; ++x) {
          BYTE v = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
          putPixel(dst, x, v, v, v);
        }
      });
    }
  }
  setDotsPerInch(bmp.get(), how.dpi);
  return bmp.release();
}

bool writeBitmap(FIBITMAP *bitmap, const QString &fileName) {
  QByteArray name = QFile::encodeName(fileName);
  FREE_IMAGE_FORMAT fif = FreeImage_GetFIFFromFilename(name.constData());
  if (fif == FIF_UNKNOWN || !bitmap) return false;
  std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory());
  if (!memory || !FreeImage_SaveToMemory(fif, bitmap, memory.get(), 0)) return false;
  BYTE *bytes = nullptr;
  DWORD length = 0;
  if (!FreeImage_AcquireMemory(memory.get(), &bytes, &length)) return false;
  QSaveFile file(fileName);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(reinterpret_cast<const char *>(bytes), length) != static_cast<qint64>(length)) {
    file.cancelWriting();
    file.commit();
    return false;
  }
  return file.commit();
}

QString safeNamePart(QString part) { return part.replace(QLatin1Char('/'), QLatin1Char('_')); }

namespace {

QString Rnd8(int k) {
  std::srand(static_cast<unsigned>(k + std::time(nullptr)));
  QString out;
  for (int i = 0; i < 8; ++i) out += QChar('0' + std::rand() % 10);
  return out;
}

// A listed page's file.
bool usedByPage(sqlite3 *db, const QString &fileName) {
  std::string name = fileName.toStdString();
  for (const PageRow &row : pagedb::allRows(db))
    if (row.filename == name) return true;
  return false;
}

}  // namespace

CSaveImage::CSaveImage() : m_progressWidget(new newSchedule(nullptr)) {}

CSaveImage::~CSaveImage() {
  stop();
  quit();
  wait();
  delete m_progressWidget;
}

void CSaveImage::stop() {
  QMutexLocker lock(&scan_mutex_save);
  m_stop = true;
  scan_mutex_wait_save.wakeAll();
}

void CSaveImage::SetFilenameFormat(QString &prefix, bool withDate, bool withTime, int serialLength,
                                   bool overwrite) {
  m_prefix = prefix;
  m_withDate = withDate;
  m_withTime = withTime;
  m_serialLength = serialLength;
  m_overwrite = overwrite;
}

namespace {

// The settings slots run on the GUI thread, also while a page is saved: they
// change the values under scan_mutex_save, and each page takes its own copy.
template <class T>
void setForNextPage(T &field, T value) {
  QMutexLocker lock(&scan_mutex_save);
  field = value;
}

}  // namespace

void CSaveImage::setfiletype(int index) { setForNextPage(m_fileType, fileTypeForIndex(index)); }
void CSaveImage::setpapertype(int id) { setForNextPage(m_paperType, id); }
void CSaveImage::setrmgray(bool on) { setForNextPage(m_rmgray, on); }
void CSaveImage::setresolution(int dpi) { setForNextPage(m_resolution, dpi); }
void CSaveImage::setBWBorder(int mm) { setForNextPage(m_borderMm, mm); }
void CSaveImage::setBorWBorder(int id) { setForNextPage(m_borderWhite, id == 0); }

PageConversion CSaveImage::settings() const {
  QByteArray extension = "jpg";
  if (m_fileType == "bmp") extension = "bmp";
  if (m_fileType == "双层ofd") extension = "tif";
  return {m_rmgray, m_paperType, m_resolution, m_borderMm, m_borderWhite, extension, resolution_cur};
}

PageConversion CSaveImage::currentSettings() const {
  QMutexLocker lock(&scan_mutex_save);
  return settings();
}

int CSaveImage::saveWith(PageConversion how, const char *path, int bytesPerLine, int pixelsPerLine,
                         int lines, int bitsPerPixel, unsigned char *pixels, size_t size) {
  SANE_Parameters p{};
  p.format = bitsPerPixel == 24 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.depth = bitsPerPixel == 24 ? 8 : bitsPerPixel;
  p.bytes_per_line = bytesPerLine;
  p.pixels_per_line = pixelsPerLine;
  p.lines = lines;
  how.extension = QFileInfo(QFile::decodeName(path)).suffix().toLatin1();
  Bitmap bmp(convertPage(p, pixels, size, how));
  return bmp && writeBitmap(bmp.get(), QFile::decodeName(path)) ? 0 : 1;
}

int CSaveImage::SaveImageFile_Autormgray(const char *path, int bytesPerLine, int pixelsPerLine,
                                         int lines, int bitsPerPixel, unsigned char *pixels,
                                         size_t size) {
  PageConversion how = currentSettings();
  how.rmgray = true;
  return saveWith(how, path, bytesPerLine, pixelsPerLine, lines, bitsPerPixel, pixels, size);
}

int CSaveImage::SaveImageFile(const char *path, int bytesPerLine, int pixelsPerLine, int lines,
                              int bitsPerPixel, unsigned char *pixels, size_t size) {
  PageConversion how = currentSettings();
  how.rmgray = false;
  return saveWith(how, path, bytesPerLine, pixelsPerLine, lines, bitsPerPixel, pixels, size);
}

int CSaveImage::SaveImageFileAsPnm(const char *path, int width, int height, int depth,
                                   unsigned char *pixels, size_t size) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return 11;
  int result = 0;
  if (depth == 1)
    std::fprintf(f, "P4\n%d %d\n", width, height);
  else if (depth == 8)
    std::fprintf(f, "P5\n%d %d\n255\n", width, height);
  else if (depth == 24)
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  else
    result = 1;
  if (result == 0 && std::fwrite(pixels, 1, size, f) != size) result = 11;
  if (std::fclose(f) != 0 && result == 0) result = 11;
  return result;
}

void CSaveImage::run() {
  fillToneTables();
  for (;;) {
    {
      QMutexLocker lock(&scan_mutex_save);
      // A stop waits for the scan to end: the scan thread still hands pages over.
      while (!page_ready && !(m_stop && !scan_busy)) scan_mutex_wait_save.wait(&scan_mutex_save);
      if (!page_ready) return;
      page_ready = false;
      m_page = settings();
    }
    bool stored = savePage();
    std::free(data);
    data = nullptr;
    QMutexLocker lock(&save_image_mutex);
    saveimagefailed = !stored;
    saveimageend = true;
    save_image_wait.wakeAll();
  }
}

bool CSaveImage::savePage() {
  QString folder;
  {
    QMutexLocker lock(&save_image_mutex);
    folder = scan_folder;
  }
  QByteArray base = QByteArray::fromStdString(pagedb::baseFolder());
  if (!QFileInfo::exists(QString::fromLocal8Bit(base))) mkdir(base.constData(), 0777);
  pagedb::Connection db;
  if (!db || !pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver)) return false;

  const QString ext = QString::fromLatin1(m_page.extension);
  const QDateTime now = QDateTime::currentDateTime();
  QString stem;
  const QString prefix = safeNamePart(m_prefix);
  if (!prefix.isEmpty()) stem += prefix + '-';
  if (m_withDate) stem += now.toString(QStringLiteral("yyyyMMdd")) + '-';
  if (m_withTime) stem += now.toString(QStringLiteral("hhmmss")) + '-';

  QString name;
  if (m_serialLength <= 0) {
    for (int k = 0;; ++k) {
      name = folder + stem + '-' + Rnd8(k) + '.' + ext;
      if (!QFileInfo::exists(name)) break;
    }
  }

  int index = 1, mark = 1, position = 0;
  const bool insert = m_scanMode != SCAN_APPEND_END;
  if (m_scanMode == SCAN_INSERT_BEFORE) {
    if (std::optional<PageRow> row = pagedb::rowPreferring(db.get(), m_row)) {
      index = m_row;
      ++m_row;
      mark = row->mark;
    }
    position = m_row;
  } else if (m_scanMode == SCAN_APPEND_AFTER) {
    ++m_row;
    if (std::optional<PageRow> row = pagedb::rowPreferring(db.get(), m_row)) {
      index = row->id;
      mark = row->mark;
    }
    position = index + 1;
  } else if (std::optional<PageRow> row = pagedb::lastRow(db.get())) {
    index = row->id + 1;
    mark = row->mark + 1;
  }

  if (m_serialLength > 0) {
    int serial = insert ? mark : index;
    name = folder + stem + QStringLiteral("%1").arg(serial, m_serialLength, 10, QChar('0')) + '.' + ext;
    const bool taken = QFileInfo::exists(name);
    if (taken && (insert || !m_overwrite || usedByPage(db.get(), name))) {
      name = numberedFreeName(name.left(name.size() - ext.size() - 1), '.' + ext);
    }
  }

  // The file first: a row only ever names a written file.
  const int bits = params.format == SANE_FRAME_GRAY ? params.depth : 24;
  const QByteArray path = QFile::encodeName(name);
  int written = saveWith(m_page, path.constData(), params.bytes_per_line, params.pixels_per_line,
                         params.lines, bits, data, totalsize);
  if (written != 0) return false;

  const QByteArray folderUtf8 = folder.toUtf8(), nameUtf8 = name.toUtf8();
  QByteArray type = ext.toLatin1();
  bool recorded = insert ? insertscan(db.get(), position, folderUtf8.constData(),
                                      nameUtf8.constData(), type.data(), mark) == 0
                         : pagedb::appendPage(db.get(), folderUtf8.constData(), nameUtf8.constData(),
                                              type.constData(), m_page.dpi, mark);
  if (!recorded) {
    QFile::remove(name);
    return false;
  }
  emit scanAPage(index, name, firstImage);
  firstImage = false;
  QMutexLocker lock(&save_image_mutex);
  scan_saved_files.append(name);
  return true;
}
