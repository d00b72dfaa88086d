#include "pageedit.h"

#include "globals.h"
#include "nameprobe.h"

#include "safereplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int clampByte(int v) { return std::clamp(v, 0, 255); }

int contrastValue(int v, int c) {
  if (c >= 1 && c <= 100) {
    float f = c == 100 ? 99.0f : float(1.0 / (1.0 - c / 100.0) - 1.0);
    return int(std::trunc(std::fmaf(float(v - 127), f, float(v))));
  }
  return int(std::trunc(v + ((v - 127) * c) / 100.0));
}

// Image row r counted from the top.
BYTE *row(FIBITMAP *dib, int r) { return FreeImage_GetScanLine(dib, int(FreeImage_GetHeight(dib)) - 1 - r); }

int bytesPerPixel(FIBITMAP *dib) { return int(FreeImage_GetLine(dib) / FreeImage_GetWidth(dib)); }

void setBit(BYTE *line, int x, bool one) {
  BYTE mask = BYTE(0x80 >> (x & 7));
  if (one)
    line[x >> 3] |= mask;
  else
    line[x >> 3] &= BYTE(~mask);
}

// Pixel x of a line of 1-, 4- or 8-bit palette indexes, most significant
// bits first.
unsigned indexAt(const BYTE *line, unsigned bits, int x) {
  const int perByte = int(8 / bits), shift = int(8 - bits) - (x % perByte) * int(bits);
  return (line[x / perByte] >> shift) & ((1u << bits) - 1);
}
void setIndex(BYTE *line, unsigned bits, int x, unsigned index) {
  const int perByte = int(8 / bits), shift = int(8 - bits) - (x % perByte) * int(bits);
  const unsigned mask = ((1u << bits) - 1) << shift;
  BYTE &b = line[x / perByte];
  b = BYTE((b & ~mask) | ((index << shift) & mask));
}

bool hasPalette(FIBITMAP *dib) { return FreeImage_GetPalette(dib) != nullptr && FreeImage_GetBPP(dib) <= 8; }

// How a page writes white: the palette entry nearest to white, or every byte
// of the pixel 255.
class White {
public:
  explicit White(FIBITMAP *dib) : m_bits(FreeImage_GetBPP(dib)) {
    if (!hasPalette(dib)) return;
    const RGBQUAD *palette = FreeImage_GetPalette(dib);
    int nearest = INT_MAX;
    for (unsigned i = 0; i < FreeImage_GetColorsUsed(dib); ++i) {
      const int r = 255 - palette[i].rgbRed, g = 255 - palette[i].rgbGreen, b = 255 - palette[i].rgbBlue;
      const int distance = r * r + g * g + b * b;
      if (distance < nearest) nearest = distance, m_index = i;
    }
  }
  // Pixels from to to - 1 of a line.
  void fill(BYTE *line, int from, int to) const {
    if (m_bits >= 8 && m_index == 255u) {
      std::memset(line + size_t(from) * (m_bits / 8), 255, size_t(to - from) * (m_bits / 8));
      return;
    }
    for (int x = from; x < to; ++x) setIndex(line, m_bits, x, m_index);
  }

private:
  unsigned m_bits;
  unsigned m_index = 255;  // also every byte 255 on pages without a palette
};

void copyResolution(FIBITMAP const *from, FIBITMAP *to) {
  FreeImage_SetDotsPerMeterX(to, FreeImage_GetDotsPerMeterX(const_cast<FIBITMAP *>(from)));
  FreeImage_SetDotsPerMeterY(to, FreeImage_GetDotsPerMeterY(const_cast<FIBITMAP *>(from)));
}

// The palette, its transparency and the background colour of a page of
// the same depth.
void copyColours(FIBITMAP *from, FIBITMAP *to) {
  if (hasPalette(from) && hasPalette(to)) {
    const unsigned n = std::min(FreeImage_GetColorsUsed(from), FreeImage_GetColorsUsed(to));
    std::memcpy(FreeImage_GetPalette(to), FreeImage_GetPalette(from), n * sizeof(RGBQUAD));
    FreeImage_SetTransparencyTable(to, FreeImage_GetTransparencyTable(from), int(FreeImage_GetTransparencyCount(from)));
  }
  RGBQUAD background;
  if (FreeImage_GetBackgroundColor(from, &background)) FreeImage_SetBackgroundColor(to, &background);
}

// A 4-bit page's indexes one to a byte, or an 8-bit page's back at 4 bits.
FIBITMAP *withIndexBits(FIBITMAP *dib, unsigned bits) {
  const unsigned from = FreeImage_GetBPP(dib);
  const int W = int(FreeImage_GetWidth(dib)), H = int(FreeImage_GetHeight(dib));
  FIBITMAP *out = FreeImage_Allocate(W, H, int(bits));
  if (!out) return nullptr;
  for (int r = 0; r < H; ++r) {
    const BYTE *in = FreeImage_GetScanLine(dib, r);
    BYTE *line = FreeImage_GetScanLine(out, r);
    for (int x = 0; x < W; ++x) setIndex(line, bits, x, indexAt(in, from, x));
  }
  return out;
}

// The page turned counter-clockwise by a multiple of 90 degrees, of the
// page's pixel type, depth and palette; its resolution follows the turn.
FIBITMAP *quarterTurns(FIBITMAP *dib, int angle) {
  const int turns = (angle / 90 % 4 + 4) % 4;
  // FreeImage turns 1-, 8-bit and deeper pages; a 4-bit page goes through 8 bits.
  const bool fourBit = FreeImage_GetImageType(dib) == FIT_BITMAP && FreeImage_GetBPP(dib) == 4;
  Bitmap wide(fourBit ? withIndexBits(dib, 8) : nullptr);
  if (fourBit && !wide) return nullptr;
  Bitmap out(FreeImage_Rotate(fourBit ? wide.get() : dib, 90.0 * turns));
  if (out && fourBit) out.reset(withIndexBits(out.get(), 4));
  if (!out) return nullptr;
  FreeImage_CloneMetadata(out.get(), dib);
  copyColours(dib, out.get());
  const unsigned xres = FreeImage_GetDotsPerMeterX(dib), yres = FreeImage_GetDotsPerMeterY(dib);
  FreeImage_SetDotsPerMeterX(out.get(), turns % 2 ? yres : xres);
  FreeImage_SetDotsPerMeterY(out.get(), turns % 2 ? xres : yres);
  return out.release();
}

}  // namespace

BcTable brightnessContrastTable(int brightness, int contrast) {
  BcTable t{};
  for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(clampByte(contrastValue(clampByte(v + brightness), contrast)));
  return t;
}

bool correct_slide(int W, int H, int *x, int *y, int *w, int *h) {
  if (*x >= W || *y >= H || *x + *w < 1 || *y + *h < 1) return false;
  if (*x < 0) {
    *w += *x;
    *x = 0;
  }
  if (*y < 0) {
    *h += *y;
    *y = 0;
  }
  if (*x + *w > W) *w = W - *x;
  if (*y + *h > H) *h = H - *y;
  return true;
}

int remove_blackboard(FIBITMAP *dib, int x, int y, int w, int h) {
  int W = int(FreeImage_GetWidth(dib)), H = int(FreeImage_GetHeight(dib));
  if (!correct_slide(W, H, &x, &y, &w, &h)) return 0;
  const White white(dib);
  for (int r = 0; r < H; ++r) {
    BYTE *line = row(dib, r);
    if (r < y || r >= y + h) {
      white.fill(line, 0, W);
    } else {
      white.fill(line, 0, x);
      white.fill(line, x + w, W);
    }
  }
  return 0;
}

int remove_blackboard(FIBITMAP *src, FIBITMAP *dst, int x, int y, int w, int h) {
  int W = int(FreeImage_GetWidth(src)), H = int(FreeImage_GetHeight(src));
  if (!correct_slide(W, H, &x, &y, &w, &h)) return 0;
  for (int r = y; r < y + h; ++r) std::memcpy(row(dst, r), row(src, r), FreeImage_GetLine(src));
  return remove_blackboard(dst, x, y, w, h);
}

bool wipeWhite(FIBITMAP *dib, int x, int y, int w, int h, int r, int g, int b) {
  int W = int(FreeImage_GetWidth(dib)), H = int(FreeImage_GetHeight(dib));
  if (!correct_slide(W, H, &x, &y, &w, &h)) return false;
  const unsigned depth = FreeImage_GetBPP(dib);
  if (r == 255 && g == 255 && b == 255) {
    const White white(dib);
    for (int yy = y; yy < y + h; ++yy) white.fill(row(dib, yy), x, x + w);
    return true;
  }
  const int bytes = int(depth / 8);
  for (int yy = y; yy < y + h; ++yy) {
    BYTE *line = row(dib, yy);
    for (int xx = x; xx < x + w; ++xx) {
      if (depth == 1) {
        setBit(line, xx, false);
      } else if (depth == 24 || depth == 32) {
        BYTE *p = line + xx * bytes;
        p[FI_RGBA_BLUE] = BYTE(b);
        p[FI_RGBA_GREEN] = BYTE(g);
        p[FI_RGBA_RED] = BYTE(r);
      }
    }
  }
  return true;
}

FIBITMAP *clearSide(FIBITMAP *dib, int x, int y, int w, int h) {
  // A rectangle missing the page leaves the page as it is.
  FIBITMAP *out = FreeImage_Clone(dib);
  if (out) remove_blackboard(out, x, y, w, h);
  return out;
}

FIBITMAP *rotatePage(FIBITMAP *dib, int angle) {
  if (angle % 90 == 0) return quarterTurns(dib, angle);
  bool mono = FreeImage_GetBPP(dib) == 1;
  FIBITMAP *deep = mono ? FreeImage_ConvertTo24Bits(dib) : dib;
  if (!deep) return nullptr;
  RGBQUAD white{255, 255, 255, 255};  // opaque on a page with alpha
  FIBITMAP *turned = FreeImage_Rotate(deep, -angle, &white);
  if (deep != dib) docwriter::releaseBitmap(deep);
  if (!turned) return nullptr;
  int W = int(FreeImage_GetWidth(dib)), H = int(FreeImage_GetHeight(dib));
  int rw = int(FreeImage_GetWidth(turned)), rh = int(FreeImage_GetHeight(turned));
  int left = std::max(0, rw - W) / 2, top = std::max(0, rh - H) / 2;
  int kw = rw - 2 * left, kh = rh - 2 * top;
  int bpp = bytesPerPixel(turned);
  FIBITMAP *cut = FreeImage_Allocate(kw, kh, 8 * bpp);
  if (cut) {
    for (int r = 0; r < kh; ++r) std::memcpy(row(cut, r), row(turned, top + r) + left * bpp, size_t(kw) * size_t(bpp));
  }
  docwriter::releaseBitmap(turned);
  if (cut && mono) {
    FIBITMAP *bw = FreeImage_Threshold(cut, 37);
    docwriter::releaseBitmap(cut);
    cut = bw;
  }
  if (cut) copyResolution(dib, cut);
  return cut;
}

SaveCause causeOfWriterFailure(const docwriter::SiblingFile &file) {
  const QByteArray target = QByteArray::fromStdString(file.target());
  if (file.newName()) return causeOfNewName(target, file.errnum());
  // The writers refuse a path that holds no regular file with EEXIST.
  return file.errnum() == EEXIST ? SaveCause::NotAFile : causeOfErrno(file.errnum());
}

bool replacedPath(const QByteArray &path, QByteArray *file) {
  struct stat st;
  if (::lstat(path.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    *file = path;
    return true;
  }
  char *resolved = ::realpath(path.constData(), nullptr);
  const bool regular = resolved && ::lstat(resolved, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) *file = QByteArray(resolved);
  std::free(resolved);
  return regular;
}

namespace {

// saveBitmap; with `page`, into a sibling that page file is the model of.
bool writeBitmap(FIBITMAP *dib, FREE_IMAGE_FORMAT fif, const QString &path, const QString *page, SaveCause *why) {
  const auto failed = [why](SaveCause cause) {
    if (why) *why = cause;
    return false;
  };
  try {
    std::vector<unsigned char> bytes;
    if (!encodeToBytes(dib, fif, &bytes)) return failed(SaveCause::None);
    QByteArray native;
    if (!replacedPath(QFile::encodeName(path), &native)) return failed(SaveCause::NotAFile);
    struct stat model;
    std::optional<docwriter::SiblingFile> file;
    if (page)
      file.emplace(native.toStdString(), editModel(*page, &model));
    else
      file.emplace(native.toStdString());
    if (file->ok() && file->write(bytes.data(), bytes.size()) && file->commit()) return true;
    return failed(causeOfWriterFailure(*file));
  } catch (const std::bad_alloc &) {
    return failed(SaveCause::NoMemory);
  }
}

}  // namespace

bool saveBitmap(FIBITMAP *dib, FREE_IMAGE_FORMAT fif, const QString &path, SaveCause *why) {
  return writeBitmap(dib, fif, path, nullptr, why);
}

const struct stat *editModel(const QString &page, struct stat *st) {
  return !page.isEmpty() && ::stat(QFile::encodeName(page).constData(), st) == 0 ? st : nullptr;
}

bool saveEdit(FIBITMAP *dib, FREE_IMAGE_FORMAT fif, const QString &path, const QString &page, SaveCause *why) {
  return writeBitmap(dib, fif, path, &page, why);
}

SaveCause copyOver(const QString &src, const QString &dest, const std::function<void()> &afterBlock) {
  try {
    const QByteArray from = QFile::encodeName(src);
    QByteArray to;
    if (!replacedPath(QFile::encodeName(dest), &to)) return SaveCause::NotAFile;
    const docwriter::Descriptor in(::open(from.constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return SaveCause::ReadError;
    docwriter::SiblingFile out(to.toStdString());
    if (!out.ok()) return causeOfWriterFailure(out);
    constexpr size_t kBlock = 1 << 20;
    const std::unique_ptr<char[]> block(new char[kBlock]);  // not zeroed: every byte read is written
    off_t copied = 0;
    for (;;) {
      const ssize_t got = ::read(in.get(), block.get(), kBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return SaveCause::ReadError;
      if (got == 0) break;
      if (!out.write(block.get(), static_cast<size_t>(got))) return causeOfErrno(out.errnum());
      copied += got;
      if (afterBlock) afterBlock();
    }
    // A file cut or grown while it was copied.
    if (copied != st.st_size) return SaveCause::Changed;
    if (!out.commit()) return causeOfWriterFailure(out);
    return SaveCause::None;
  } catch (const std::bad_alloc &) {
    return SaveCause::NoMemory;
  }
}

QString cacheFolder() {
  if (qgetenv("HOME").isEmpty() || !homeProblem().isEmpty()) return {};
  return homeFolder() + QStringLiteral("/Quelmar_cache");
}

QString cacheFileName(FREE_IMAGE_FORMAT fif, SaveCause *why) {
  char const *ext = fif == FIF_BMP ? ".bmp" : fif == FIF_JPEG ? ".jpg" : fif == FIF_TIFF ? ".tif" : nullptr;
  QString folder = cacheFolder();
  if (!ext || folder.isEmpty()) return {};
  QByteArray dir = QFile::encodeName(folder);
  if (::mkdir(dir.constData(), 0775) != 0 && errno != EEXIST) {
    if (why) *why = causeOfErrno(errno);
    return {};
  }
  int hash = int(cacheformat.indexOf(QLatin1Char('#')));
  QString stem = hash < 0 ? cacheformat : cacheformat.left(hash);
  int digits = 0;
  while (hash >= 0 && hash + digits < cacheformat.size() && cacheformat[hash + digits] == QLatin1Char('#')) ++digits;
  for (long n = 0;; ++n) {
    QString name = folder + QLatin1Char('/') + stem + QString::number(n).rightJustified(digits, QLatin1Char('0')) +
                   QLatin1String(ext);
    struct stat st;
    if (::lstat(QFile::encodeName(name).constData(), &st) != 0 && errno == ENOENT) return name;
  }
}

int remove_dir(char const *path) {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    if (errno == ENOENT) return 0;
    std::perror("get directory stat error");
    return -1;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    ::unlink(path);
  } else if (S_ISDIR(st.st_mode)) {
    if (DIR *d = ::opendir(path)) {
      std::vector<std::string> names;
      while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      ::closedir(d);
      for (std::string const &n : names) remove_dir((std::string(path) + "/" + n).c_str());
    }
    ::rmdir(path);
  } else {
    std::perror("unknow file type!");
  }
  return 0;
}
