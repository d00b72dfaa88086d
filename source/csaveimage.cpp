#include "csaveimage.h"
#include "pageedit.h"

#include "cscan.h"
#include "pagedb.h"
#include "schedule.h"

#include "safereplace.h"

#include <FreeImage.h>
#include <jpeglib.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <immintrin.h>
#include <setjmp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

namespace {

void mapBytesPlain(const unsigned char *__restrict table, const unsigned char *__restrict src,
                   unsigned char *__restrict dst, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned char a = table[src[i]], b = table[src[i + 1]], c = table[src[i + 2]];
    dst[i] = a;
    dst[i + 1] = b;
    dst[i + 2] = c;
  }
  for (; i < n; ++i) dst[i] = table[src[i]];
}

// 64 bytes at a time: each byte picks from the table's low or high half by its top bit.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void mapBytesVbmi(
    const unsigned char *__restrict table, const unsigned char *__restrict src, unsigned char *__restrict dst,
    size_t n) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(src + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1), high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
  }
  mapBytesPlain(table, src + i, dst + i, n - i);
}

}  // namespace

void mapBytes(const unsigned char *table, const unsigned char *src, unsigned char *dst, size_t n, bool plain) {
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
  if (vbmi && !plain)
    mapBytesVbmi(table, src, dst, n);
  else
    mapBytesPlain(table, src, dst, n);
}

namespace {

// What a page raster is and how each of its rows converts.
struct RowConversion {
  int bits = 0;  // 1, 8 or 24
  int width = 0, height = 0;
  size_t bpl = 0, needed = 0;
  Border border{0, 0, 0};
  BYTE fill = 255;
  bool black = false;  // colour pixels of an unknown paper type
  BYTE tone[256];      // the tone table, or every value as it is

  // Writes row y of the raster (src) as a 24-bit bitmap row (dst, blue,
  // green, red; red, green, blue when rgb); the two rows do not overlap.
  void row(const unsigned char *__restrict src, BYTE *__restrict dst, int y, bool rgb = false) const {
    if (bits == 24) {
      paintRow(dst, y, border, fill, [&](int first, int last) {
        if (black) {
          std::memset(dst + 3 * first, 0, static_cast<size_t>(last - first + 1) * 3);
          return;
        }
        if (rgb) {
          mapBytes(tone, src + 3 * first, dst + 3 * first, static_cast<size_t>(last - first + 1) * 3);
          return;
        }
        const BYTE *__restrict t = tone;
        const unsigned char *__restrict s = src + 3 * first;
        BYTE *__restrict d = dst + 3 * first;
        for (int n = last - first + 1; n > 0; --n, s += 3, d += 3) {
          const BYTE r = t[s[0]], g = t[s[1]], b = t[s[2]];
          d[FI_RGBA_RED] = r;
          d[FI_RGBA_GREEN] = g;
          d[FI_RGBA_BLUE] = b;
        }
      });
    } else if (bits == 8) {
      for (int x = 0; x < width; ++x) {
        const BYTE v = tone[src[x]];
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
};

// False when the format or the sizes do not fit the buffer.
bool planConversion(const SANE_Parameters &p, const unsigned char *pixels, size_t size,
                    const PageConversion &how, RowConversion *plan) {
  const int W = p.pixels_per_line, H = p.lines;
  if (W <= 0 || H <= 0 || p.bytes_per_line <= 0 || !pixels) return false;
  const size_t bpl = static_cast<size_t>(p.bytes_per_line);
  if (static_cast<size_t>(H) > size / bpl) return false;
  int bits;
  if (p.format == SANE_FRAME_GRAY && (p.depth == 1 || p.depth == 8))
    bits = p.depth;
  else if (p.format == SANE_FRAME_RGB && p.depth == 8)
    bits = 24;
  else
    return false;
  const size_t needed = (static_cast<size_t>(W) * bits + 7) / 8;
  if (needed > bpl) return false;

  const int b = how.rmgray && bits != 8
                    ? static_cast<int>(static_cast<double>(how.resolution) / 25.4 * how.borderMm)
                    : 0;
  const int32_t *table = nullptr;
  if (how.rmgray) {
    if (bits == 8 || how.paperType == 0)
      table = arrGamma_color;
    else if (how.paperType == 1)
      table = arrGamma_gray;
  }
  *plan = {bits, W, H, bpl, needed, Border{b, W, H}, BYTE(how.borderWhite ? 255 : 0),
           how.rmgray && !table, {}};
  for (int i = 0; i < 256; ++i) plan->tone[i] = static_cast<BYTE>(table ? table[i] : i);
  return true;
}

}  // namespace

FIBITMAP *convertPage(const SANE_Parameters &p, const unsigned char *pixels, size_t size,
                      const PageConversion &how) {
  RowConversion plan;
  if (!planConversion(p, pixels, size, how, &plan)) return nullptr;
  const int W = plan.width, H = plan.height;

  if (plan.bits == 1 && !how.rmgray && how.extension != "jpg") {
    // Kept at one bit per pixel: 1 is black, as in the raster.
    Bitmap bmp(FreeImage_Allocate(W, H, 1));
    if (!bmp) return nullptr;
    RGBQUAD *pal = FreeImage_GetPalette(bmp.get());
    pal[0].rgbRed = pal[0].rgbGreen = pal[0].rgbBlue = 255;
    pal[1].rgbRed = pal[1].rgbGreen = pal[1].rgbBlue = 0;
    for (int y = 0; y < H; ++y)
      std::memcpy(FreeImage_GetScanLine(bmp.get(), H - 1 - y), pixels + y * plan.bpl, plan.needed);
    setDotsPerInch(bmp.get(), how.dpi);
    return bmp.release();
  }

  Bitmap bmp(FreeImage_Allocate(W, H, 24));
  if (!bmp) return nullptr;
  for (int y = 0; y < H; ++y) plan.row(pixels + y * plan.bpl, FreeImage_GetScanLine(bmp.get(), H - 1 - y), y);
  setDotsPerInch(bmp.get(), how.dpi);
  return bmp.release();
}

FIBITMAP *convertPageInPlace(const SANE_Parameters &p, unsigned char *pixels, size_t size,
                             const PageConversion &how) {
  RowConversion plan;
  if (!planConversion(p, pixels, size, how, &plan)) return nullptr;
  // Writers take whole lines of 4-byte multiples: shorter rows go into a new bitmap.
  const size_t line = (plan.needed + 3) / 4 * 4;
  if (plan.bits != 24 || plan.bpl < line) return convertPage(p, pixels, size, how);
  const int H = plan.height;
  // Bitmaps keep their bottom row first: rows y and H - 1 - y trade places
  // as they are converted, one through a scratch row.
  std::unique_ptr<BYTE[]> scratch(new (std::nothrow) BYTE[plan.needed]);
  if (!scratch) return nullptr;
  for (int top = 0, bottom = H - 1; top <= bottom; ++top, --bottom) {
    unsigned char *upper = pixels + top * plan.bpl, *lower = pixels + bottom * plan.bpl;
    plan.row(upper, scratch.get(), top);
    if (top != bottom) plan.row(lower, upper, bottom);
    std::memcpy(lower, scratch.get(), plan.needed);
    // Line padding is written out with the lines: zeros, as in a new bitmap.
    std::memset(upper + plan.needed, 0, line - plan.needed);
    std::memset(lower + plan.needed, 0, line - plan.needed);
  }
  Bitmap bmp(FreeImage_ConvertFromRawBitsEx(FALSE, pixels, FIT_BITMAP, plan.width, H,
                                            static_cast<int>(plan.bpl), 24, FI_RGBA_RED_MASK,
                                            FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE));
  if (!bmp) return nullptr;
  setDotsPerInch(bmp.get(), how.dpi);
  return bmp.release();
}

bool encodeBitmap(FIBITMAP *bitmap, const QByteArray &extension, EncodedImage *encoded) {
  const FREE_IMAGE_FORMAT fif = docwriter::formatOfName(("page." + extension).constData());
  if (fif == FIF_UNKNOWN || !bitmap) return false;
  EncodedImage out;
  if (!encodeToBytes(bitmap, fif, &out.owned)) return false;
  out.bytes = out.owned.data();
  out.size = out.owned.size();
  *encoded = std::move(out);
  return true;
}

namespace {

// libjpeg's output into a growing vector, its errors as a jump back.
struct JpegSink {
  jpeg_destination_mgr manager{};
  std::vector<unsigned char> *out = nullptr;
  size_t chunk = 0;

  static void init(j_compress_ptr c) { static_cast<JpegSink *>(c->client_data)->grow(0); }
  static boolean empty(j_compress_ptr c) {
    auto *sink = static_cast<JpegSink *>(c->client_data);
    sink->grow(sink->out->size());
    return TRUE;
  }
  static void term(j_compress_ptr c) {
    auto *sink = static_cast<JpegSink *>(c->client_data);
    sink->out->resize(sink->out->size() - c->dest->free_in_buffer);
  }
  // Everything up to used holds data; the rest of a larger vector is free.
  void grow(size_t used) {
    out->resize(used + chunk);
    chunk *= 2;
    manager.next_output_byte = out->data() + used;
    manager.free_in_buffer = out->size() - used;
  }
};

struct JpegFailure {
  jpeg_error_mgr manager{};
  jmp_buf back;
  static void fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegFailure *>(c->err)->back, 1); }
  static void quiet(j_common_ptr, int) {}
};

// The sink's first step of output room: it grows by twice as much, then by
// twice that.
size_t firstJpegStep(int width, int height) {
  return std::max<size_t>(65536, static_cast<size_t>(width) * static_cast<size_t>(height) / 8);
}

// FreeImage's default JPEG save of a 24-bit bitmap, fed the raster's rows
// top-down through the conversion into one row: no pass and no bitmap of its own.
bool encodeJpeg(const RowConversion &plan, const unsigned char *pixels, int dpi,
                std::vector<unsigned char> *out) {
  std::unique_ptr<BYTE[]> row(new (std::nothrow) BYTE[static_cast<size_t>(plan.width) * 3]);
  if (!row) return false;
  // A resolution goes through dots per metre as in a bitmap; none is 72 dpi.
  const unsigned perMetre = dpi > 0 ? static_cast<unsigned>(std::lround(dpi / 0.0254)) : 2835;
  const auto density = static_cast<UINT16>(0.5 + 0.0254 * perMetre);

  jpeg_compress_struct c{};
  JpegFailure failure;
  JpegSink sink;
  sink.out = out;
  sink.chunk = firstJpegStep(plan.width, plan.height);
  c.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = JpegFailure::fail;
  failure.manager.emit_message = JpegFailure::quiet;
  if (setjmp(failure.back)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  c.client_data = &sink;
  sink.manager.init_destination = JpegSink::init;
  sink.manager.empty_output_buffer = JpegSink::empty;
  sink.manager.term_destination = JpegSink::term;
  c.dest = &sink.manager;
  c.image_width = static_cast<JDIMENSION>(plan.width);
  c.image_height = static_cast<JDIMENSION>(plan.height);
  c.input_components = 3;
  c.in_color_space = JCS_EXT_RGB;
  jpeg_set_defaults(&c);
  c.X_density = c.Y_density = density;
  c.density_unit = 1;
  jpeg_set_quality(&c, 75, TRUE);
  jpeg_start_compress(&c, TRUE);
  JSAMPROW rows[1] = {row.get()};
  for (int y = 0; y < plan.height; ++y) {
    plan.row(pixels + y * plan.bpl, row.get(), y, true);
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

size_t jpegRoom(int width, int height) { return 3 * firstJpegStep(width, height); }

bool encodePage(const SANE_Parameters &p, unsigned char *pixels, size_t size,
                const PageConversion &how, EncodedImage *encoded) {
  if (how.extension != "jpg") {
    Bitmap bitmap(convertPageInPlace(p, pixels, size, how));
    return bitmap && encodeBitmap(bitmap.get(), how.extension, encoded);
  }
  RowConversion plan;
  if (!planConversion(p, pixels, size, how, &plan)) return false;
  // The bytes go where *encoded held its own, in the room they had.
  EncodedImage out;
  out.owned.swap(encoded->owned);
  out.owned.clear();
  try {
    if (!encodeJpeg(plan, pixels, how.dpi, &out.owned)) return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  out.bytes = out.owned.data();
  out.size = out.owned.size();
  *encoded = std::move(out);
  return true;
}

namespace {

// Page-saving threads now inside a call on a file in the pages folder.
std::atomic<int> g_inPagesFolder{0};

// Counts the calling saver as inside the pages folder while it lives.
class InPagesFolder {
public:
  InPagesFolder() { ++g_inPagesFolder; }
  ~InPagesFolder() { --g_inPagesFolder; }
  InPagesFolder(const InPagesFolder &) = delete;
  InPagesFolder &operator=(const InPagesFolder &) = delete;
};

}  // namespace

bool saverInPagesFolder() { return g_inPagesFolder > 0; }

AsideFile::AsideFile(AsideFile &&other) noexcept
    : m_path(std::exchange(other.m_path, QString())), m_fd(std::exchange(other.m_fd, -1)) {}

AsideFile &AsideFile::operator=(AsideFile &&other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_path = std::exchange(other.m_path, QString());
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

AsideFile::~AsideFile() {
  if (m_fd >= 0) ::close(m_fd);
}

bool AsideFile::sync() const {
  if (m_fd < 0) {
    errno = EBADF;
    return false;
  }
  return ::fdatasync(m_fd) == 0;
}

bool AsideFile::renameTo(const QString &name) {
  // Locked until it has its name: only then is it a page, no leftover.
  if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(name).constData()) != 0) return false;
  *this = AsideFile();
  return true;
}

void AsideFile::remove() {
  const int err = errno;
  if (!m_path.isEmpty()) ::unlink(QFile::encodeName(m_path).constData());
  *this = AsideFile();
  errno = err;
}

AsideFile writeAside(const EncodedImage &encoded, const QString &folder, const QByteArray &extension,
                     bool sync) {
  static std::atomic<unsigned> serial{0};
  QByteArray path;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    path = QFile::encodeName(folder) + ".page-" + QByteArray::number(getpid()) + '-' +
           QByteArray::number(serial++) + '.' + extension;
    fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return AsideFile();
    // Used only once locked and still at its name: another run's sweep may
    // have taken it between its create and its lock.
    if (fd >= 0 && !docwriter::lockedAtName(fd, AT_FDCWD, path.constData())) {
      ::close(fd);
      fd = -1;
      errno = EEXIST;
    }
  }
  if (fd < 0) return AsideFile();
  AsideFile aside(QFile::decodeName(path), fd);
  int err = 0;  // of the first failure
  for (size_t done = 0; err == 0 && done < encoded.size;) {
    ssize_t n = ::write(fd, encoded.bytes + done, encoded.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : ENOSPC;
    else done += static_cast<size_t>(n);
  }
  // Unsynced, the data starts on its way to the disk at once.
  if (err == 0 && !sync) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (err == 0 && sync && ::fdatasync(fd) != 0) err = errno;
  if (err != 0) {
    aside.remove();
    errno = err;
  }
  return aside;
}

int asideNameBytes() {
  // ".page-", the process id, "-", the serial, "." and the extension.
  return 6 + std::numeric_limits<pid_t>::digits10 + 1 + 1 + std::numeric_limits<unsigned>::digits10 + 1 + 1 + 3;
}

bool isAsideName(const char *name) {
  static const char kHead[] = ".page-";
  if (std::strncmp(name, kHead, sizeof kHead - 1) != 0) return false;
  const char *at = name + sizeof kHead - 1;
  // Digits, then the separator that follows them.
  const auto digits = [&at](char next) {
    const char *from = at;
    while (*at >= '0' && *at <= '9') ++at;
    return at > from && *at++ == next;
  };
  if (!digits('-') || !digits('.')) return false;
  const char *from = at;
  while ((*at >= 'a' && *at <= 'z') || (*at >= 'A' && *at <= 'Z') || (*at >= '0' && *at <= '9')) ++at;
  return at > from && *at == '\0';
}

bool replaceWith(const EncodedImage &encoded, const QString &fileName) {
  const QFileInfo target(fileName);
  AsideFile aside = writeAside(encoded, target.path() + '/', target.suffix().toLatin1());
  if (aside.isEmpty()) return false;
  if (aside.renameTo(fileName)) return true;
  aside.remove();
  return false;
}

bool writeBitmap(FIBITMAP *bitmap, const QString &fileName) {
  EncodedImage encoded;
  if (!encodeBitmap(bitmap, QFileInfo(fileName).suffix().toLatin1(), &encoded)) return false;
  return replaceWith(encoded, fileName);
}

QString safeNamePart(QString part) { return part.replace(QLatin1Char('/'), QLatin1Char('_')); }

namespace {

QString Rnd8(int k) {
  std::srand(static_cast<unsigned>(k + std::time(nullptr)));
  QString out;
  for (int i = 0; i < 8; ++i) out += QChar('0' + std::rand() % 10);
  return out;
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

int CSaveImage::firstSerial() const {
  if (::access(pagedb::databasePath().c_str(), F_OK) != 0) return 1;
  pagedb::Connection db;
  if (!db) return 1;
  std::optional<PageRow> row;
  if (m_scanMode == SCAN_INSERT_BEFORE) row = pagedb::rowPreferring(db.get(), m_row);
  if (m_scanMode == SCAN_APPEND_AFTER) row = pagedb::rowPreferring(db.get(), m_row + 1);
  if (m_scanMode != SCAN_APPEND_END) return row ? row->mark : 1;
  row = pagedb::lastRow(db.get());
  return row ? row->id + 1 : 1;
}

NameShape CSaveImage::longestName() const {
  // The prefix, the date and time, then the first page's serial at its
  // digits and a collision suffix "-NNN", or "-" and eight random digits;
  // then ".jpg", ".bmp" or ".tif".
  const QByteArray prefix = QFile::encodeName(safeNamePart(m_prefix));
  NameShape shape;
  if (!prefix.isEmpty()) shape.head = prefix + '-';
  shape.tail = '.' + currentSettings().extension;
  const int stem = shape.head.size() + (m_withDate ? 9 : 0) + (m_withTime ? 7 : 0);
  const int serialDigits = static_cast<int>(QByteArray::number(firstSerial()).size());
  const int variable = m_serialLength > 0 ? std::max(m_serialLength, serialDigits) + 4 : 1 + 8;
  shape.bytes = stem + variable + static_cast<int>(shape.tail.size());
  return shape;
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

int CSaveImage::threads = 0;

int savingThreads() {
  if (CSaveImage::threads > 0) return CSaveImage::threads;
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : QThread::idealThreadCount();
  return std::max(1, cores - 1);
}

void CSaveImage::run() {
  fillToneTables();
  const int count = savingThreads();
  std::vector<std::thread> savers;
  // Savers start one at a time and only those started are counted; when one
  // can't start, those started go on, and with none this thread saves.
  try {
    savers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        ++m_savers;
      }
      try {
        savers.emplace_back([this] {
          savePages(false);
          {
            std::lock_guard<std::mutex> lock(m_turnMutex);
            --m_savers;
          }
          m_turnWait.notify_all();
        });
      } catch (const std::exception &) {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        --m_savers;
        throw;
      }
    }
  } catch (const std::exception &) {
  }
  if (savers.empty()) {
    savePages(true);
    return;
  }
  commitPages();
  for (std::thread &saver : savers) saver.join();
}

void CSaveImage::savePages(bool alone) {
  for (;;) {
    PageJob job;
    {
      QMutexLocker lock(&scan_mutex_save);
      // A stop waits for the scan to end: the scan thread still hands pages over.
      while (!page_ready && !(m_stop && !scan_busy)) scan_mutex_wait_save.wait(&scan_mutex_save);
      if (!page_ready) return;
      page_ready = false;
      job.params = params;
      job.pixels = data;
      job.size = totalsize;
      data = nullptr;
      job.how = settings();
      job.turn = m_pagesTaken++;
      scan_mutex_wait_save.wakeAll();  // the scan thread waits to hand the next page over
    }
    {
      QMutexLocker lock(&save_image_mutex);
      job.folder = scan_folder;
      job.scan = scan_serial;
    }
    savePage(job);
    if (alone) {
      std::vector<ReadyPage> batch;
      {
        std::lock_guard<std::mutex> lock(m_turnMutex);
        batch = takeReady();
      }
      if (!batch.empty()) commitBatch(batch);
    }
  }
}

template <class Step>
void CSaveImage::inTurn(unsigned long long &turn, unsigned long long mine, Step step) {
  {
    std::unique_lock<std::mutex> lock(m_turnMutex);
    m_turnWait.wait(lock, [&] { return turn == mine; });
  }
  step();
  {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    ++turn;
  }
  m_turnWait.notify_all();
}

void CSaveImage::savePage(PageJob &job) {
  // JPEG bytes go into a room kept from earlier pages (or stocked for them).
  EncodedImage encoded;
  encoded.owned = pagebuffers::takeRoom();
  const bool ok = encodePage(job.params, job.pixels, job.size, job.how, &encoded);
  pagebuffers::give(job.pixels, job.size);
  job.pixels = nullptr;

  AsideFile aside;
  SaveCause cause = ok ? SaveCause::None : SaveCause::NotConverted;
  // Judged while the bytes are here: the view takes the verdict for the file.
  OwnPageVerdict verdict;
  if (ok) verdict = judgeOwnPage(encoded.bytes, encoded.size);
  inTurn(m_writeTurn, job.turn, [&] {
    if (!ok) return;
    const InPagesFolder inFolder;
    aside = writeAside(encoded, job.folder, job.how.extension, false);
    if (aside.isEmpty()) cause = causeOfErrno(errno);
  });
  pagebuffers::giveRoom(std::move(encoded.owned));
  encoded = EncodedImage();
  {
    std::lock_guard<std::mutex> lock(m_turnMutex);
    ReadyPage &ready = m_ready[job.turn];
    ready.job = std::move(job);
    ready.aside = std::move(aside);
    ready.cause = cause;
    ready.verdict = verdict;
  }
  m_turnWait.notify_all();
}

std::vector<CSaveImage::ReadyPage> CSaveImage::takeReady() {
  std::vector<ReadyPage> batch;
  for (auto next = m_ready.find(m_turn); next != m_ready.end(); next = m_ready.find(++m_turn)) {
    batch.push_back(std::move(next->second));
    m_ready.erase(next);
  }
  return batch;
}

void CSaveImage::commitPages() {
  for (;;) {
    std::vector<ReadyPage> batch;
    {
      std::unique_lock<std::mutex> lock(m_turnMutex);
      m_turnWait.wait(lock, [this] { return m_ready.count(m_turn) != 0 || m_savers == 0; });
      batch = takeReady();
    }
    // Every page taken is left here, so none is left once the savers are gone.
    if (batch.empty()) return;
    commitBatch(batch);
  }
}

void CSaveImage::commitBatch(std::vector<ReadyPage> &batch) {
  // The file first, on the disk before its row: a row only ever names a
  // written file.
  for (ReadyPage &page : batch) {
    const InPagesFolder inFolder;
    if (!page.aside.isEmpty() && !page.aside.sync()) {
      page.cause = causeOfErrno(errno);
      page.aside.remove();
    }
  }
  pagedb::makeBaseFolder();
  pagedb::Connection db;
  const bool tableReady = db && pagedb::ensureTable(db.get(), pagedb::kCreateTableSaver);

  // One transaction for the pages; a page whose row fails is left out, and
  // when its failure ends the transaction, or the commit fails, every page of
  // that transaction is left out and the next pages start another.
  using Page = std::vector<ReadyPage>::iterator;
  Page open = batch.end();
  int rowAtOpen = m_row;
  // Ends the open transaction, which holds the pages from open to last.
  auto close = [&](Page last) {
    if (open == batch.end()) return;
    if (!sqlite3_get_autocommit(db.get()) && pagedb::exec(db.get(), "COMMIT;")) {
      open = batch.end();
      return;
    }
    const SaveCause cause = causeOfDatabase(db.get());
    if (!sqlite3_get_autocommit(db.get())) pagedb::exec(db.get(), "ROLLBACK;");
    for (Page page = open; page != last; ++page) {
      if (page->stored) {
        QFile::remove(page->name);
        m_taken.erase(m_keys.key(page->name.toStdString()));
        page->cause = cause;
      }
      page->stored = false;
    }
    m_row = rowAtOpen;
    open = batch.end();
  };
  for (auto page = batch.begin(); page != batch.end(); ++page) {
    if (page->aside.isEmpty()) continue;
    if (!tableReady) {
      page->cause = causeOfDatabase(db.get());
      page->aside.remove();
      continue;
    }
    if (open == batch.end()) {
      if (!pagedb::exec(db.get(), "BEGIN;")) {
        page->cause = causeOfDatabase(db.get());
        page->aside.remove();
        continue;
      }
      open = page;
      rowAtOpen = m_row;
    }
    const int row = m_row;
    page->stored = storePage(db.get(), *page);
    if (!page->stored) m_row = row;
    if (sqlite3_get_autocommit(db.get())) close(page + 1);
  }
  close(batch.end());

  int failed = 0;
  SaveCause cause = SaveCause::None;
  for (ReadyPage &page : batch) {
    if (!page.stored) {
      if (failed++ == 0) cause = page.cause;
      continue;
    }
    emit scanAPage(page.index, page.name, firstImage);
    firstImage = false;
    QMutexLocker lock(&save_image_mutex);
    scan_saved_files.append(page.name);
  }
  QMutexLocker lock(&save_image_mutex);
  if (failed > 0) {
    saveimagefailed = true;
    if (pages_failed == 0) pages_failed_cause = static_cast<int>(cause);
    pages_failed += failed;
  }
  pages_pending -= static_cast<int>(batch.size());
  saveimageend = pages_pending == 0;
  save_image_wait.wakeAll();
}

bool CSaveImage::storePage(sqlite3 *db, ReadyPage &page) {
  const PageJob &job = page.job;
  const QString &folder = job.folder;
  const QString ext = QString::fromLatin1(job.how.extension);
  const QDateTime now = QDateTime::currentDateTime();
  QString stem;
  const QString prefix = safeNamePart(m_prefix);
  if (!prefix.isEmpty()) stem += prefix + '-';
  if (m_withDate) stem += now.toString(QStringLiteral("yyyyMMdd")) + '-';
  if (m_withTime) stem += now.toString(QStringLiteral("hhmmss")) + '-';

  // A file a row lists is another page's, whether or not it exists, however
  // the row spells it: two pages never share one file. The rows are read once
  // a scan; the list cannot change while it runs but by the scan's own pages.
  if (m_takenScan != job.scan || !m_takenRead) {
    m_keys = pagedb::FileKeys();
    m_taken = pagedb::listedFiles(db, m_keys);
    m_takenScan = job.scan;
    m_takenRead = true;
  }
  const auto listed = [this](const QString &file) { return m_taken.count(m_keys.key(file.toStdString())) > 0; };
  QString name;
  if (m_serialLength <= 0) {
    for (int k = 0;; ++k) {
      name = folder + stem + '-' + Rnd8(k) + '.' + ext;
      if (!listed(name) && !QFileInfo::exists(name)) break;
    }
  }

  int index = 1, mark = 1, position = 0;
  const bool insert = m_scanMode != SCAN_APPEND_END;
  if (m_scanMode == SCAN_INSERT_BEFORE) {
    if (std::optional<PageRow> row = pagedb::rowPreferring(db, m_row)) {
      index = m_row;
      ++m_row;
      mark = row->mark;
    }
    position = m_row;
  } else if (m_scanMode == SCAN_APPEND_AFTER) {
    ++m_row;
    if (std::optional<PageRow> row = pagedb::rowPreferring(db, m_row)) {
      index = row->id;
      mark = row->mark;
    }
    position = index + 1;
  } else if (std::optional<PageRow> row = pagedb::lastRow(db)) {
    index = row->id + 1;
    mark = row->mark + 1;
  }

  if (m_serialLength > 0) {
    int serial = insert ? mark : index;
    name = folder + stem + QStringLiteral("%1").arg(serial, m_serialLength, 10, QChar('0')) + '.' + ext;
    // A file no row lists is overwritten only at the end of the list with
    // overwriting on.
    if (listed(name) || (QFileInfo::exists(name) && (insert || !m_overwrite)))
      name = numberedFreeName(name.left(name.size() - ext.size() - 1), '.' + ext, listed);
  }

  bool renamed;
  {
    const InPagesFolder inFolder;
    renamed = page.aside.renameTo(name);
  }
  if (!renamed) {
    page.cause = causeOfErrno(errno);
    page.aside.remove();
    return false;
  }

  const QByteArray folderUtf8 = folder.toUtf8(), nameUtf8 = name.toUtf8();
  QByteArray type = ext.toLatin1();
  bool recorded = insert ? insertscan(db, position, folderUtf8.constData(), nameUtf8.constData(),
                                      type.data(), mark) == 0
                         : pagedb::appendPage(db, folderUtf8.constData(), nameUtf8.constData(),
                                              type.constData(), job.how.dpi, mark);
  if (!recorded) {
    page.cause = causeOfDatabase(db);
    QFile::remove(name);
    return false;
  }
  m_taken.insert(m_keys.key(name.toStdString()));
  keepVerdict(name, page.verdict);
  page.index = index;
  page.name = name;
  return true;
}
