#include "pageimage.h"

#include "docfile.h"

#include <FreeImage.h>

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <climits>

bool pageImageSize(const QString &path, int *width, int *height, double *dpi) {
  const QByteArray native = QFile::encodeName(path);
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(native.constData(), 0);
  if (format == FIF_UNKNOWN) return false;
  if (format == FIF_JPEG) {
    // From the frame header, once every block of it is known to be there (the
    // writers take nothing less); a JPEG without a stated resolution has none.
    docwriter::JpegInfo info;
    std::string error;
    if (!docwriter::probeJpegFile(native.toStdString(), info, error)) return false;
    *width = info.width;
    *height = info.height;
    if (dpi) *dpi = info.xdpi;
    return true;
  }
  docwriter::QuietLoad quiet;
  FIBITMAP *header = FreeImage_Load(format, native.constData(), FIF_LOAD_NOPIXELS);
  if (!header) {
    quiet.fail();
    return false;
  }
  *width = static_cast<int>(FreeImage_GetWidth(header));
  *height = static_cast<int>(FreeImage_GetHeight(header));
  if (dpi) *dpi = docwriter::dpiFromDotsPerMeter(FreeImage_GetDotsPerMeterX(header));
  FreeImage_Unload(header);
  return *width > 0 && *height > 0;
}

PageSizeMm fitInto(double w, double h, double boxWidth, double boxHeight) {
  if (w / boxWidth > h / boxHeight) return {static_cast<float>(boxWidth), static_cast<float>(h * boxWidth / w)};
  return {static_cast<float>(w * boxHeight / h), static_cast<float>(boxHeight)};
}

int remainingTime(long long elapsed, long long pagesLeft) {
  return static_cast<int>(std::min<long long>(elapsed * pagesLeft, INT_MAX));
}

QString documentJobError(const QString &name, const QString &failure, const QStringList &left) {
  auto tr = [](const char *text) { return QCoreApplication::translate("CScan", text); };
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
