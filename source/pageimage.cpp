#include "pageimage.h"

#include "docfile.h"
#include "pagecheck.h"

#include <QCoreApplication>
#include <QFile>

#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("CScan", text); }

// Why a page was refused, in the user's words.
QString reasonFor(const docwriter::PageHeader &page) {
  if (docwriter::tooLarge(page))
    return tr("图像过大：需要 %1 MB 内存，一页最多 %2 MB")
        .arg((page.memory + (1 << 20) - 1) >> 20)
        .arg(docwriter::kPageMemoryLimit >> 20);
  if (page.pages > 1) return tr("多页 TIFF（%1 页），只能读取单页图像").arg(page.pages);
  return tr("无法读取图像");
}

// libjpeg's state for one page; errors jump back to `failed`.
struct JpegDecode {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  std::jmp_buf failed{};
  FILE *file = nullptr;
  FIBITMAP *dib = nullptr;
  std::vector<JSAMPLE> cmyk;
};

void jpegFailed(j_common_ptr cinfo) { std::longjmp(static_cast<JpegDecode *>(cinfo->client_data)->failed, 1); }
void jpegWarning(j_common_ptr, int) {}

// Decodes into d.dib; false on a libjpeg error or a page whose decoding would
// take more than a page's memory (page.memory then says how much).
bool runJpeg(JpegDecode &d, docwriter::PageHeader &page) {
  static_assert(FI_RGBA_BLUE == 0 && FI_RGBA_RED == 2, "FreeImage's pixels in BGR order");
  if (setjmp(d.failed)) return false;
  jpeg_create_decompress(&d.cinfo);
  jpeg_stdio_src(&d.cinfo, d.file);
  jpeg_read_header(&d.cinfo, TRUE);
  const int components = d.cinfo.num_components;
  d.cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_EXT_BGR;
  d.cinfo.dct_method = JDCT_ISLOW;
  const unsigned width = d.cinfo.image_width, height = d.cinfo.image_height;
  // The pixels, and for a progressive file every coefficient of every block.
  std::uint64_t memory = std::uint64_t((width * (components == 1 ? 8 : 24) + 31) / 32 * 4) * height;
  if (jpeg_has_multiple_scans(&d.cinfo))
    for (int c = 0; c < components; ++c)
      memory += std::uint64_t(d.cinfo.comp_info[c].width_in_blocks + d.cinfo.max_h_samp_factor) *
                (d.cinfo.comp_info[c].height_in_blocks + d.cinfo.max_v_samp_factor) * DCTSIZE2 * sizeof(JCOEF);
  page.memory = memory;
  if (docwriter::tooLarge(page)) return false;
  jpeg_start_decompress(&d.cinfo);
  d.dib = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), components == 1 ? 8 : 24);
  if (!d.dib) return false;
  if (components == 1) {
    RGBQUAD *palette = FreeImage_GetPalette(d.dib);
    for (int i = 0; i < 256; ++i) palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  if (components == 4) d.cmyk.resize(std::size_t(width) * 4);
  // Adobe writes CMYK inverted.
  const bool inverted = d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < height) {
    BYTE *line = FreeImage_GetScanLine(d.dib, static_cast<int>(height - 1 - d.cinfo.output_scanline));
    JSAMPROW row = components == 4 ? d.cmyk.data() : line;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    for (unsigned x = 0; components == 4 && x < width; ++x) {
      const unsigned k = inverted ? row[4 * x + 3] : 255 - row[4 * x + 3];
      for (int i = 0; i < 3; ++i) {
        const unsigned v = inverted ? row[4 * x + i] : 255 - row[4 * x + i];
        line[3 * x + 2 - i] = static_cast<BYTE>(v * k / 255);
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  // The resolution as FreeImage keeps it: dots per metre.
  const double perMetre = d.cinfo.density_unit == 1 ? 1 / 0.0254 : d.cinfo.density_unit == 2 ? 100 : 0;
  if (perMetre > 0) {
    FreeImage_SetDotsPerMeterX(d.dib, static_cast<unsigned>(d.cinfo.X_density * perMetre + 0.5));
    FreeImage_SetDotsPerMeterY(d.dib, static_cast<unsigned>(d.cinfo.Y_density * perMetre + 0.5));
  }
  return true;
}

// A checked JPEG page decoded, or null when it changed since its check.
FIBITMAP *decodeJpeg(const std::string &path, docwriter::PageHeader &page) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || docwriter::FileStamp::of(st) != page.stamp) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  JpegDecode d;
  d.file = ::fdopen(fd, "rb");
  if (!d.file) {
    ::close(fd);
    return nullptr;
  }
  d.cinfo.client_data = &d;
  d.cinfo.err = jpeg_std_error(&d.errors);
  d.errors.error_exit = jpegFailed;
  d.errors.emit_message = jpegWarning;
  if (!runJpeg(d, page) && d.dib) {
    FreeImage_Unload(d.dib);
    d.dib = nullptr;
  }
  jpeg_destroy_decompress(&d.cinfo);
  std::fclose(d.file);
  return d.dib;
}

}  // namespace

bool pageImageSize(const QString &path, int *width, int *height, double *dpi, QString *reason) {
  docwriter::PageHeader page;
  std::string error;
  if (!docwriter::checkPageFile(QFile::encodeName(path).toStdString(), page, error)) {
    if (reason) *reason = reasonFor(page);
    return false;
  }
  *width = page.width;
  *height = page.height;
  if (dpi) *dpi = page.xdpi;
  return true;
}

FIBITMAP *loadPage(const QString &path, FREE_IMAGE_FORMAT expected, QString *reason) {
  const std::string native = QFile::encodeName(path).toStdString();
  docwriter::PageHeader page;
  std::string error;
  long long size = 0;
  const docwriter::ImageKind kind = docwriter::detectFileKind(native, size, error);
  FIBITMAP *dib = nullptr;
  if (kind == docwriter::ImageKind::Unknown || (expected != FIF_UNKNOWN && docwriter::formatOf(kind) != expected)) {
    // Not a page of its kind: nothing is read.
  } else if (kind != docwriter::ImageKind::Jpeg) {
    dib = docwriter::decodePageFile(native, page, error);
  } else if (docwriter::checkPageFile(native, page, error)) {
    dib = decodeJpeg(native, page);
  }
  if (!dib && reason) *reason = reasonFor(page);
  return dib;
}

PageSizeMm fitInto(double w, double h, double boxWidth, double boxHeight) {
  if (w / boxWidth > h / boxHeight) return {static_cast<float>(boxWidth), static_cast<float>(h * boxWidth / w)};
  return {static_cast<float>(w * boxHeight / h), static_cast<float>(boxHeight)};
}

int remainingTime(long long elapsed, long long pagesLeft) {
  return static_cast<int>(std::min<long long>(elapsed * pagesLeft, INT_MAX));
}

QString documentJobError(const QString &name, const QString &failure, const QStringList &left) {
  if (failure.isEmpty() && left.isEmpty()) return {};
  QString text;
  if (!failure.isEmpty()) {
    text = tr("无法生成文件 %1：%2").arg(name, failure);
    if (!left.isEmpty()) text += QLatin1Char('\n') + tr("未能写入的页面：");
  } else {
    text = tr("文件 %1 已生成，但缺少以下页面：").arg(name);
  }
  for (const QString &page : left) text += QLatin1Char('\n') + page;
  return text;
}
