#include "pageimage.h"

#include "PDFlib.h"
#include "page.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <climits>
#include <new>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("CScan", text); }

}  // namespace

QString noMemoryReason() { return tr("无法读取图像：内存不足"); }

QString changedReason() { return tr("无法读取图像：文件在读取时被改动，请先停止写入它的程序"); }

QString pdfReason(int errnum, const QString &otherwise) {
  return errnum == PDFlib::NoMemory ? noMemoryReason() : errnum == PDFlib::Changed ? changedReason() : otherwise;
}

namespace {

// Why a page was refused, in the user's words.
QString reasonFor(const docwriter::PageHeader &page) {
  const QString kind = QString::fromLatin1(docwriter::kindName(page.kind));
  switch (page.refusal) {
    case docwriter::Refusal::TooLarge:
      return tr("图像过大：需要 %1 MB 内存，一页最多 %2 MB")
          .arg((page.memory + (1 << 20) - 1) >> 20)
          .arg(docwriter::kPageMemoryLimit >> 20);
    case docwriter::Refusal::Pages:
      return tr("多页 TIFF（%1 页），只能读取单页图像").arg(page.pages);
    case docwriter::Refusal::Damaged:
      return tr("无法读取图像：%1 图像已损坏").arg(kind);
    case docwriter::Refusal::Truncated:
      return tr("无法读取图像：%1 图像不完整，缺少部分数据").arg(kind);
    case docwriter::Refusal::Unsupported:
      return tr("无法读取图像：不支持此类 %1 图像").arg(kind);
    case docwriter::Refusal::NotImage:
      return tr("无法读取图像：不是可识别的图像文件");
    case docwriter::Refusal::NoMemory:
      return noMemoryReason();
    case docwriter::Refusal::Changed:
      return changedReason();
    case docwriter::Refusal::Empty:
      return tr("无法读取图像：文件为空");
    case docwriter::Refusal::Unreadable:
    case docwriter::Refusal::None:
      break;
  }
  return tr("无法读取图像");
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

bool pageBytesAccepted(const QByteArray &bytes, QString *reason) {
  docwriter::PageHeader page;
  bool ok = false;
  if (bytes.isEmpty()) {
    page.refusal = docwriter::Refusal::Empty;
  } else {
    std::string error;
    const docwriter::PageBytes data(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                    static_cast<std::size_t>(bytes.size()));
    ok = docwriter::checkPage(data, page, error);
  }
  if (!ok && reason) *reason = reasonFor(page);
  return ok;
}

FIBITMAP *loadPage(const QString &path, FREE_IMAGE_FORMAT expected, QString *reason, int copies, bool keepDepth) {
  docwriter::PageHeader page;
  FIBITMAP *dib = nullptr;
  try {
    const std::string native = QFile::encodeName(path).toStdString();
    std::string error;
    docwriter::ImageKind kind = docwriter::ImageKind::Unknown;
    for (const auto k : {docwriter::ImageKind::Jpeg, docwriter::ImageKind::Png, docwriter::ImageKind::Bmp,
                         docwriter::ImageKind::Tiff, docwriter::ImageKind::Tga})
      if (docwriter::formatOf(k) == expected) kind = k;
    if (expected != FIF_UNKNOWN && kind == docwriter::ImageKind::Unknown) {
      // No page is of that format: nothing is read.
      page.refusal = docwriter::Refusal::Unsupported;
    } else {
      // The kind is checked on the same open of the file as it is decoded.
      dib = docwriter::decodePageFile(native, page, error, copies, keepDepth, kind);
      if (!dib && kind != docwriter::ImageKind::Unknown && page.kind != docwriter::ImageKind::Unknown &&
          page.kind != kind)
        page.refusal = docwriter::Refusal::Unsupported;
    }
  } catch (const std::bad_alloc &) {
    page.refusal = docwriter::Refusal::NoMemory;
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
