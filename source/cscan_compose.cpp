// The documents composed after a scan: one PDF or OFD file of the pages the
// scan saved, written on the scan thread.
#include "cscan.h"

#include "PDFlib.h"
#include "safereplace.h"
#include "globals.h"
#include "ofdsdk.h"
#include "pageimage.h"
#include "savecause.h"
#include "scaner.h"

#include <FreeImage.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace {

// End values handed to progress_convert_show(false, ...).
constexpr int kEnded = -1;
constexpr int kFailed = -2;
constexpr int kPagesLeftOut = -3;

// Local time to the second, so two calls within one second return the same text.
QString timeStamp() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
}

// "<folder>/<stamp>.<ext>", or with "-001", "-002" ... after the stamp when
// that name is taken, so two compositions in one second keep both files.
// Why the document can't go to `out`: one of its pages is that very file.
QString pageAtOutput(const QString &out, const QStringList &files) {
  std::vector<std::string> paths;
  // The names are compared in the file system's own encoding, the form the shown library calls for
  // PDF output also take.
  for (const QString &file : files) paths.push_back(QFile::encodeName(file).toStdString());
  const std::string input = docwriter::inputAtTarget(QFile::encodeName(out).toStdString(), paths);
  if (input.empty()) return {};
  return CScan::tr("输出文件不能是要合成的页面：%1").arg(QFileInfo(QFile::decodeName(input.c_str())).fileName());
}

// Why the document could not be written after an exception, in the
// program's words.
QString otherFailure(const QString &out, const std::exception &e) {
  // A std::system_error carries an error number that writeFailedText can put into words; other
  // exceptions offer only their what() text.
  if (const auto *system = dynamic_cast<const std::system_error *>(&e))
    return writeFailedText(out, system->code().value());
  return QString::fromUtf8(e.what());
}

// The plain name is tried first: folder "/a", stamp "s" and ext "pdf" give "/a/s.pdf". Only when
// that exists does numberedFreeName choose the name.
QString freeName(const QString &folder, const QString &stamp, const char *ext) {
  const QString dotExt = QLatin1Char('.') + QLatin1String(ext);
  // Both values go in with one arg call, so a "%1" or "%2" inside the folder's own name is not
  // replaced.
  const QString bare = QStringLiteral("%1/%2").arg(folder, stamp);
  return QFileInfo::exists(bare + dotExt) ? numberedFreeName(bare, dotExt) : bare + dotExt;
}

}  // namespace

// Works in millimetres. A square image of 1000 x 1000 pixels gets a 210 x 210 box, so its left
// edge is at 0 and its top edge at (297 - 210) / 2 = 43.5.
int Layer_AddImage1(_OFD_LAYER *layer, const wchar_t *path, int width, int height) {
  const PageSizeMm box = fitInto(width, height, 210, 297);
  const float boxWidth = box.width, boxHeight = box.height;
  _OFD_PAGEOBJECT *image = OFD_Layer_AddImageObject(layer);
  OFD_PageObject_SetBoundary(image, (210 - boxWidth) * 0.5f, (297 - boxHeight) * 0.5f, boxWidth, boxHeight);
  // Scales the image's unit square up to the box. The offset stays 0 because the boundary already
  // holds the position on the page.
  const float ctm[6] = {boxWidth, 0, 0, boxHeight, 0, 0};
  OFD_PageObject_SetCTM(image, ctm);
  return OFD_ImageObject_SetImageFromFile(image, path);
}

bool CScan::composePages(const QStringList &files, const std::function<QString(const QString &)> &place,
                         QStringList *left, const QString *broken) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  for (int i = 0;; ++i) {
    // Tested before the end of the list, so a cancel during the last page still returns false and
    // the document is dropped. jobStop(false) leaves a pending 取消 untaken; only an abandoned job
    // ends the loop here.
    if (m_convertCancel || jobStop(false) == JobStop::Abandon) return false;
    if (i == files.size()) return true;
    const QString &path = files[i];
    const QString name = QFileInfo(path).fileName();
    emit progress_convert_index(i + 1);
    emit progress_convert_imagename(name);
    QString reason = QFileInfo::exists(path) ? place(path) : tr("文件不存在");
    // Comes before the reason is looked at, so the page on which the document broke does not join
    // the left-out pages. The result is true, and the caller has to check its failure text.
    if (broken && !broken->isEmpty()) return true;
    if (!reason.isEmpty()) {
      left->append(tr("%1：%2").arg(name, reason));
      // Restarting the clock keeps the time spent on a left-out page out of the next estimate.
      start = Clock::now();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const long long elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    // The estimate rests on the latest page alone: after the third of 10 files (i = 2), its time
    // and the 7 files still to come go to remainingTime.
    emit progress_convert_remaintime(remainingTime(elapsed, files.size() - (i + 1)));
    start = now;
  }
}

// Every way out of both composers after the cancel flag is first cleared passes through here. No
// failure and nothing left out gives kEnded silently, one page left out gives kPagesLeftOut, and a
// failure text gives kFailed whatever left holds.
int CScan::endComposition(const QString &name, const QString &failure, const QStringList &left) {
  m_convertCancel = false;
  if (failure.isEmpty() && left.isEmpty()) return kEnded;
  emit progress_convert_error(documentJobError(name, failure, left));
  return failure.isEmpty() ? kPagesLeftOut : kFailed;
}

int CScan::SaveImageFileAsPdf1(const QStringList &files, const char *folder) {
  // Drops a cancel that arrived before this composition, which would otherwise end it at its first
  // page.
  m_convertCancel = false;
  const QString out = freeName(QString::fromUtf8(folder), timeStamp(), "pdf");
  const QString name = QFileInfo(out).fileName();
  QStringList left;
  if (const QString problem = pageAtOutput(out, files); !problem.isEmpty()) return endComposition(name, problem, {});
  try {
    // Abandoned unless ended: a cancelled or failed document leaves no file.
    PDFlib pdf(nullptr, nullptr, nullptr, nullptr);
    pdf.set_parameter("hypertextencoding", "host");
    if (pdf.begin_document(QFile::encodeName(out).toStdString(), "") == -1)
      return endComposition(name, createFailedText(out, pdf.get_syserrnum()), {});
    emit progress_convert_opt(tr("正在合成 %1").arg(name));
    const bool finished = composePages(
        files,
        [&pdf](const QString &path) -> QString {
          // The image is loaded before a page is begun, so an unreadable file adds no blank page
          // to the PDF.
          const int image = pdf.load_image("jpeg", QFile::encodeName(path).toStdString(), "");
          if (image == -1) return pdfReason(pdf.get_errnum(), tr("无法读取图像"));
          // The 10 x 10 size is only a start value; "adjustpage" below resizes the page to the
          // image.
          pdf.begin_page_ext(10, 10, "");
          pdf.fit_image(image, 0, 0, "adjustpage");
          pdf.close_image(image);
          pdf.end_page_ext("");
          return {};
        },
        &left);
    // A cancel passes an empty list even if pages were left out, so it ends with kEnded and no
    // error message.
    if (!finished) return endComposition(name, {}, {});
    if (!files.isEmpty() && left.size() == files.size())
      return endComposition(name, tr("没有可写入的页面"), left);
    pdf.end_document("");
  } catch (const std::bad_alloc &) {
    // Must stand before the std::exception handler, which would catch std::bad_alloc too.
    return endComposition(name, noMemoryReason(), left);
  } catch (const PDFlib::Exception &e) {
    return endComposition(name, pdfReason(e.get_errnum(), writeFailedText(out, e.get_syserrnum(), e.get_newname())),
                          left);
  } catch (const std::exception &e) {
    return endComposition(name, otherFailure(out, e), left);
  }
  return endComposition(name, {}, left);
}

int CScan::SaveImageFileAsofd(const QStringList &files, const char *folder) {
  m_convertCancel = false;
  const QString stamp = timeStamp();
  scaner::m_ofdPath.clear();
  // In command-line mode the given path is used as it stands, even if a file exists there, and
  // folder and stamp play no part.
  const QString out = cmdlineOfdMode() ? ofdpath : freeName(QString::fromUtf8(folder), stamp, "ofd");
  scaner::m_ofdPath = out;
  const QString name = out.mid(out.lastIndexOf(QLatin1Char('/')) + 1);
  if (OFD_Init("", appPath(kConfigFolder).toLocal8Bit().constData()) != 0)
    return endComposition(name, tr("OFD组件初始化失败，无法输出OFD文件"), {});
  // Declared after OFD_Init succeeded and before the package, so on every return the package is
  // destroyed first and the library shut down last.
  struct Session {
    ~Session() { OFD_Destroy(); }
  } session;

  if (const QString problem = pageAtOutput(out, files); !problem.isEmpty()) return endComposition(name, problem, {});
  struct PackageDeleter {
    void operator()(_OFD_PACKAGE *package) const { OFD_Package_Destroy(package); }
  };
  // These four live outside the try block because the code after it, and for left the handlers
  // too, still needs them.
  QStringList left;
  QString failure;
  bool saved = false;
  bool finished = false;
  try {
    // Cleared so that a failed create reports its own error number and not an older one.
    errno = 0;
    // An unsaved package (cancelled or failed) leaves nothing behind.
    const std::unique_ptr<_OFD_PACKAGE, PackageDeleter> package(OFD_Package_Create(out.toStdWString().c_str()));
    if (!package) {
      return endComposition(name, createFailedText(out, errno), {});
    }
    _OFD_DOCUMENT *document = OFD_Package_AddDocument(package.get());
    emit progress_convert_opt(tr("正在合成 %1").arg(name));

    _OFD_PAGE *lastPage = nullptr;
    // failure doubles as the broken flag: once the lambda sets it, composePages stops at that
    // page.
    finished = composePages(
        files,
        [document, &lastPage, &failure, &out, &package](const QString &path) -> QString {
          int width = 0, height = 0;
          QString reason;
          // Read before the page is added, so a file whose size can't be read leaves no blank
          // page; a failure after AddPage does.
          if (!pageImageSize(path, &width, &height, nullptr, &reason)) return reason;
          lastPage = OFD_Document_AddPage(document);
          _OFD_LAYER *layer = OFD_Page_AddLayer(lastPage);
          errno = 0;
          const int stored = Layer_AddImage1(layer, path.toStdWString().c_str(), width, height);
          // Copied at once, since the calls that build the texts below may change errno.
          const int err = errno;
          // A change met during the copy breaks the package too.
          if (stored == OFD_ERROR_CHANGED) failure = tr("%1：%2").arg(QFileInfo(path).fileName(), changedReason());
          if (stored == OFD_ERROR_WRITE)
            failure = err == ENOMEM ? noMemoryReason()
                                    : writeFailedText(out, err, OFD_Package_NewNameFailed(package.get()));
          if (stored != OFD_OK) return tr("无法读取图像，此页为空白页");
          return {};
        },
        &left, &failure);
    // finished is also true when the document broke midway, so failure must be empty as well
    // before the package is saved.
    if (finished && !files.isEmpty() && failure.isEmpty()) {
      if (left.size() == files.size())
        failure = tr("没有可写入的页面");
      else if (errno = 0; OFD_Package_Save(package.get()) != 0) {
        const int err = errno;
        failure = err == ENOMEM ? noMemoryReason() : writeFailedText(out, err, OFD_Package_NewNameFailed(package.get()));
      } else {
        saved = true;
      }
    }
    OFD_Page_Close(lastPage);
    OFD_Document_Close(document);
  } catch (const std::bad_alloc &) {
    return endComposition(name, noMemoryReason(), left);
  } catch (const std::exception &e) {
    return endComposition(name, otherFailure(out, e), left);
  }
  // The file at the path is replaced only by a saved package.
  if (saved && cmdlineOfdMode()) {
    // With one of five pages left out, ofdpath_written is false but ofdpath_replaced is true,
    // because the file at the path is new all the same.
    ofdpath_written = left.isEmpty();
    ofdpath_replaced = true;
  }
  if (!finished) return endComposition(name, {}, {});
  return endComposition(name, failure, left);
}
