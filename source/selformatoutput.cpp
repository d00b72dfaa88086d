#include "selformatoutput.h"

#include "PDFlib.h"
#include "safereplace.h"
#include "globals.h"
#include "pageedit.h"
#include "ofdsdk.h"
#include "pagedb.h"
#include "pageimage.h"
#include "savecause.h"

#include <FreeImage.h>

#include <QFile>
#include <QFileInfo>
#include <QListWidgetItem>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int getBuffer(char *&buffer, const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return 0;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  char *bytes = nullptr;
  if (length > 0 && length < INT_MAX && std::fseek(f, 0, SEEK_SET) == 0) {
    bytes = new char[length + 1];
    if (std::fread(bytes, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
      delete[] bytes;
      bytes = nullptr;
    }
  }
  std::fclose(f);
  if (!bytes) return 0;
  bytes[length] = 0;
  buffer = bytes;
  return static_cast<int>(length);
}

namespace {

QString tr(const char *text) { return SelFormatOutput::tr(text); }

QString lastPart(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// One kind of output file. begin and finish give why nothing could be
// written (empty when all went well), addPage why that page was left out,
// broken why the file can't be written any more after a page. Destroyed
// before a successful finish, it leaves no file and never touches one
// already at the output path.
class PageSink {
public:
  virtual ~PageSink() = default;
  virtual QString begin(const QString &out) = 0;
  virtual QString addPage(const SelFormatOutput::ExportPage &page) = 0;
  virtual QString broken() const { return {}; }
  virtual QString finish() = 0;
};

// Why the output file could not be made or written, in the program's words
// (errnum: the system's reason, 0 for none; newName: the failing call was
// the making of a new name).
QString createFailure(const QString &out, int errnum, bool newName = true) {
  struct stat st;
  if (errnum == 0 || ::lstat(QFile::encodeName(out).constData(), &st) == 0) {
    const QString problem = outputProblemText(out);
    if (!problem.isEmpty()) return tr("无法创建文件：%1").arg(problem);
  }
  return createFailedText(out, errnum, newName);
}

class OfdSink : public PageSink {
public:
  explicit OfdSink(int style) : m_style(style) {}
  ~OfdSink() override {
    OFD_Page_Close(m_lastPage);
    OFD_Document_Close(m_document);
    OFD_Package_Destroy(m_package);
    if (m_initialised) OFD_Destroy();
  }

  QString begin(const QString &out) override {
    if (OFD_Init("", appPath(kConfigFolder).toLocal8Bit().constData()) != 0)
      return tr("OFD组件初始化失败，无法输出OFD文件");
    m_initialised = true;
    m_out = out;
    errno = 0;
    m_package = OFD_Package_Create(out.toStdWString().c_str());
    if (!m_package) return createFailure(out, errno);
    m_document = OFD_Package_AddDocument(m_package);
    if (m_style == 0) m_db = std::make_unique<pagedb::Connection>();
    return {};
  }

  QString addPage(const SelFormatOutput::ExportPage &page) override {
    int w = 0, h = 0;
    double fileDpi = 0;
    QString reason;
    if (!pageImageSize(page.path, &w, &h, &fileDpi, &reason)) return reason;
    const QByteArray native = QFile::encodeName(page.path);
    // The writer takes the kind from the bytes; the code only labels them.
    static const struct {
      FREE_IMAGE_FORMAT format;
      int code;
    } kCodes[] = {{FIF_BMP, OFD_IMAGE_BMP}, {FIF_JPEG, OFD_IMAGE_JPEG}, {FIF_TARGA, OFD_IMAGE_TGA_TIFF},
                  {FIF_TIFF, OFD_IMAGE_TGA_TIFF}};
    for (const FREE_IMAGE_FORMAT format :
         {docwriter::formatOfName(native.constData()), FreeImage_GetFileType(native.constData(), 0)}) {
      const auto it = std::find_if(std::begin(kCodes), std::end(kCodes), [&](const auto &c) { return c.format == format; });
      if (it != std::end(kCodes)) {
        m_typeCode = it->code;
        break;
      }
    }

    // The page's resolution from its row, else from the file; without one it
    // is fitted to A4.
    double dpi = 0;
    if (m_db && *m_db) {
      const std::optional<PageRow> row = pagedb::rowById(m_db->get(), page.id);
      if (row && row->resolution > 0) dpi = row->resolution;
    }
    if (dpi <= 0) dpi = fileDpi;
    PageSizeMm size;
    if (m_style == 0 && dpi > 0)
      size = {static_cast<float>(w * 25.4 / dpi), static_cast<float>(h * 25.4 / dpi)};
    else if (w > h)
      size = fitInto(w, h, 297, 210);
    else
      size = fitInto(w, h, 210, 297);

    char *bytes = nullptr;
    const int length = getBuffer(bytes, native.constData());
    if (length <= 0) return tr("无法读取文件");
    std::unique_ptr<char[]> owned(bytes);

    _OFD_PAGE *ofdPage = OFD_Document_AddPage(m_document);
    m_lastPage = ofdPage;
    _OFD_LAYER *layer = OFD_Page_AddLayer(ofdPage);
    for (int kind : {OFD_AREA_PHYSICAL, OFD_AREA_APPLICATION, OFD_AREA_CONTENT, OFD_AREA_BLEED})
      OFD_Page_SetPageArea(ofdPage, kind, 0, 0, size.width, size.height);
    _OFD_PAGEOBJECT *image = OFD_Layer_AddImageObject(layer);
    OFD_PageObject_SetBoundary(image, 0, 0, size.width, size.height);
    const float ctm[6] = {size.width, 0, 0, size.height, 0, 0};
    OFD_PageObject_SetCTM(image, ctm);
    const int stored = OFD_ImageObject_SetImageFromBuf(image, bytes, length, m_typeCode);
    const int err = errno;
    if (stored == OFD_ERROR_WRITE) m_broken = writeFailedText(m_out, err, OFD_Package_NewNameFailed(m_package));
    if (stored == OFD_ERROR_IMAGE) {
      // Refused past its header: the decode says why.
      QString reason;
      if (!Bitmap(loadPage(page.path, FIF_UNKNOWN, &reason))) return tr("无法写入图像，此页为空白页：%1").arg(reason);
    }
    if (stored != OFD_OK) return tr("无法写入图像，此页为空白页");
    return {};
  }

  QString broken() const override { return m_broken; }

  QString finish() override {
    if (OFD_Package_Save(m_package) != 0) {
      const int err = errno;
      return writeFailedText(m_out, err, OFD_Package_NewNameFailed(m_package));
    }
    return {};
  }

private:
  int m_style;
  QString m_out;
  bool m_initialised = false;
  _OFD_PACKAGE *m_package = nullptr;
  _OFD_DOCUMENT *m_document = nullptr;
  _OFD_PAGE *m_lastPage = nullptr;
  std::unique_ptr<pagedb::Connection> m_db;
  int m_typeCode = 0;
  QString m_broken;
};

// FreeImage's multi-page TIFF, cached on disk, written to a temporary file
// beside the output and renamed over it once complete. FreeImage keeps its
// cache in ".NAME.RANDOM.ficache" and at its close writes the whole file
// into ".NAME.RANDOM.fispool", renamed onto ".NAME.RANDOM.part", opening
// both with fopen (the umask's mode). All three are made here first and
// locked while the export runs, owner-only (the spool of a new file with the
// umask's mode): fopen keeps a file's mode, so no other user can open one
// meanwhile. Before the rename the result takes the replaced file's group
// and mode; a later export's sweep takes what a killed one left.
class TiffSink : public PageSink {
public:
  ~TiffSink() override {
    if (m_multi) FreeImage_CloseMultiBitmap(m_multi, 0);
    removeOwn();
  }

  QString begin(const QString &out) override {
    m_target = QFile::encodeName(out);
    if (const QString problem = outputProblemText(QFile::decodeName(m_target)); !problem.isEmpty())
      return tr("无法创建文件：%1").arg(problem);
    struct stat there;
    const bool replacing = ::lstat(m_target.constData(), &there) == 0 && S_ISREG(there.st_mode);
    const int slash = m_target.lastIndexOf('/');
    const QByteArray stem =
        m_target.left(slash + 1) + '.' + QByteArray::fromStdString(docwriter::tempStem(m_target.mid(slash + 1).toStdString())) + '.';
    std::random_device random;
    int err = EEXIST;
    for (int attempt = 0; attempt < 16 && err == EEXIST; ++attempt) {
      QByteArray base = stem;
      for (int i = 0; i < 8; ++i) base += kNameDigits[random() % 36];
      err = 0;
      for (int k = 0; k < kFiles && err == 0; ++k) {
        Own &file = m_own[k];
        file.path = base + kSuffixes[k];
        file.fd = ::open(file.path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                         k == kSpool && !replacing ? 0666 : 0600);
        if (file.fd < 0)
          err = errno;
        else if (!docwriter::lockedAtName(file.fd, AT_FDCWD, file.path.constData()))
          err = EEXIST;  // another run's sweep took it before its lock
      }
      if (err != 0) removeOwn();
    }
    if (err != 0) return createFailure(QFile::decodeName(m_target), err);
    m_multi = FreeImage_OpenMultiBitmap(FIF_TIFF, m_own[kPart].path.constData(), TRUE, FALSE, FALSE, 0);
    if (!m_multi) return tr("无法创建文件");
    return {};
  }

  QString addPage(const SelFormatOutput::ExportPage &page) override {
    QString reason;
    // FreeImage keeps a copy of each page in its cache, and reads it back
    // when the file is written: both count against the page's bound.
    const Bitmap bitmap(loadPage(page.path, FIF_UNKNOWN, &reason, 2));
    if (!bitmap) return reason;
    // FreeImage reports no failed append: the page count tells.
    const int before = FreeImage_GetPageCount(m_multi);
    FreeImage_AppendPage(m_multi, bitmap.get());
    if (FreeImage_GetPageCount(m_multi) != before + 1) return tr("无法写入图像");
    ++m_pages;
    return {};
  }

  QString finish() override {
    // FreeImage keeps no cause of a failed write: errno as its last file
    // call left it.
    errno = 0;
    const BOOL closed = FreeImage_CloseMultiBitmap(m_multi, 0);
    const int closeErrno = errno;
    m_multi = nullptr;
    const QByteArray &temp = m_own[kPart].path;
    // FreeImage reports no failed write: read the page list back, of the
    // spool now at the temporary name.
    int pages = -1;
    if (closed && atName(m_own[kSpool].fd, temp)) {
      if (FIMULTIBITMAP *check = FreeImage_OpenMultiBitmap(FIF_TIFF, temp.constData(), FALSE, TRUE, TRUE, 0)) {
        pages = FreeImage_GetPageCount(check);
        FreeImage_CloseMultiBitmap(check, 0);
      }
    }
    if (pages != m_pages) return writeFailedText(QFile::decodeName(m_target), closeErrno);
    if (const QString problem = outputProblemText(QFile::decodeName(m_target)); !problem.isEmpty())
      return tr("无法写入文件：%1").arg(problem);
    struct stat there;
    const bool existed = ::lstat(m_target.constData(), &there) == 0;
    if (existed && S_ISREG(there.st_mode)) docwriter::lendReplacedMode(m_own[kSpool].fd, there);
    if (::rename(temp.constData(), m_target.constData()) != 0) {
      const int err = errno;
      return writeFailedText(QFile::decodeName(m_target), err, !existed);
    }
    removeOwn();
    const int slash = m_target.lastIndexOf('/');
    const std::string name = m_target.mid(slash + 1).toStdString();
    const docwriter::Descriptor folder(
        ::open(slash < 0 ? "." : m_target.left(slash + 1).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) docwriter::sweepFolder(folder.get(), [&name](const char *entry) { return ofTarget(entry, name); });
    return {};
  }

private:
  enum { kPart, kCache, kSpool, kFiles };
  static constexpr const char *kSuffixes[kFiles] = {".part", ".ficache", ".fispool"};
  static constexpr const char kNameDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Own {
    QByteArray path;
    int fd = -1;
  };

  // The file open at fd is the one at path.
  static bool atName(int fd, const QByteArray &path) {
    struct stat held, there;
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &there) == 0 && held.st_ino == there.st_ino &&
           held.st_dev == there.st_dev;
  }

  // `entry` is one of the files an export to the file `name` makes.
  static bool ofTarget(const char *entry, const std::string &name) {
    std::string file(entry);
    for (const char *suffix : kSuffixes) {
      const size_t n = std::strlen(suffix);
      if (file.size() > n && file.compare(file.size() - n, n, suffix) == 0) {
        file.replace(file.size() - n, n, ".part");
        return docwriter::tempStemOf(file) == docwriter::tempStem(name);
      }
    }
    return false;
  }

  // Removes the names this export made that still hold one of its files
  // (FreeImage's rename moves the spool onto the temporary name), and lets
  // the files go.
  void removeOwn() {
    for (const Own &name : m_own) {
      if (name.path.isEmpty()) continue;
      for (const Own &file : m_own)
        if (atName(file.fd, name.path)) {
          ::unlink(name.path.constData());
          break;
        }
    }
    for (Own &file : m_own) {
      if (file.fd >= 0) ::close(file.fd);
      file = Own{};
    }
  }

  QByteArray m_target;
  Own m_own[kFiles];
  FIMULTIBITMAP *m_multi = nullptr;
  int m_pages = 0;
};

class PdfSink : public PageSink {
public:
  QString begin(const QString &out) override {
    m_out = out;
    m_pdf.set_parameter("hypertextencoding", "host");
    if (m_pdf.begin_document(QFile::encodeName(out).toStdString(), "") == -1)
      return createFailure(out, m_pdf.get_syserrnum());
    return {};
  }

  QString addPage(const SelFormatOutput::ExportPage &page) override {
    const QByteArray native = QFile::encodeName(page.path);
    const FREE_IMAGE_FORMAT format = docwriter::formatOfName(native.constData());
    if (format != FIF_BMP && format != FIF_JPEG) return tr("PDF不支持此图像格式");
    const int image = m_pdf.load_image(format == FIF_BMP ? "bmp" : "jpeg", native.toStdString(), "");
    if (image == -1) {
      // The writer's reason, in the user's words: memory and a change under
      // the read from its kind, the others from a second check.
      int w = 0, h = 0;
      QString reason = pdfReason(m_pdf.get_errnum(), {});
      if (!reason.isEmpty()) return reason;
      return pageImageSize(page.path, &w, &h, nullptr, &reason) ? tr("无法读取图像") : reason;
    }
    try {
      m_pdf.begin_page_ext(10, 10, "");
      m_pdf.fit_image(image, 0, 0, "adjustpage");
      m_pdf.close_image(image);
      m_pdf.end_page_ext("");
    } catch (const PDFlib::Exception &e) {
      m_broken = pdfReason(e.get_errnum(), writeFailedText(m_out, e.get_syserrnum(), e.get_newname()));
    }
    return {};
  }

  QString broken() const override { return m_broken; }

  QString finish() override {
    try {
      m_pdf.end_document("");
    } catch (const PDFlib::Exception &e) {
      return pdfReason(e.get_errnum(), writeFailedText(m_out, e.get_syserrnum(), e.get_newname()));
    }
    return {};
  }

private:
  QString m_out;
  QString m_broken;
  // Abandoned unless ended: a cancelled or failed document leaves no file.
  PDFlib m_pdf{nullptr, nullptr, nullptr, nullptr};
};

struct ExportKind {
  const char *text;
  const char *extension;
  std::unique_ptr<PageSink> (*make)(int style);
  bool nameBeforeIndex;  // order of the signals before a page
};
const ExportKind kKinds[] = {
    {"ofd多页", ".ofd", [](int style) -> std::unique_ptr<PageSink> { return std::make_unique<OfdSink>(style); }, true},
    {"tiff多页", ".tiff", [](int) -> std::unique_ptr<PageSink> { return std::make_unique<TiffSink>(); }, false},
    {"pdf多页", ".pdf", [](int) -> std::unique_ptr<PageSink> { return std::make_unique<PdfSink>(); }, false},
};

}  // namespace

SelFormatOutput::SelFormatOutput() = default;

SelFormatOutput::~SelFormatOutput() {
  stop();
  quit();
  wait();
}

void SelFormatOutput::setFilename(const QString &path) { m_filename = path; }
void SelFormatOutput::setNameFilter(const QString &kind) { m_nameFilter = kind; }
void SelFormatOutput::setStyle(int style) { m_style = style; }

void SelFormatOutput::setRotate(int angle) {
  m_angle = angle;
  m_rotatePending = true;
}

void SelFormatOutput::setWidgetItem(QList<QListWidgetItem *> items) {
  QVector<ExportPage> pages;
  pages.reserve(items.size());
  for (const QListWidgetItem *item : items)
    pages.append({item->text().toInt(nullptr, 10), item->data(Qt::ToolTipRole).toString()});
  std::stable_sort(pages.begin(), pages.end(), [](const ExportPage &a, const ExportPage &b) { return a.id < b.id; });
  m_items = pages;
}

void SelFormatOutput::setJobPending() { m_jobPending = true; }

QString SelFormatOutput::getNameOnly() {
  QMutexLocker lock(&mutex_saveas);
  return m_nameOnly;
}

void SelFormatOutput::stop() {
  QMutexLocker lock(&mutex_saveas);
  m_stop = true;
  saveas_mutex_wait.wakeAll();
}

void SelFormatOutput::cancel_convert() { m_cancel = true; }

void SelFormatOutput::run() {
  for (;;) {
    QMutexLocker lock(&mutex_saveas);
    while (!m_rotatePending && !m_stop && !m_jobPending) saveas_mutex_wait.wait(&mutex_saveas);
    const int count = m_items.size();
    if (m_rotatePending) {
      const int angle = m_angle;
      lock.unlock();
      emit progress_convert_show(true, count);
      const int end = rotateSelectedImage(angle);
      lock.relock();
      m_rotatePending = false;
      lock.unlock();
      emit progress_convert_show(false, end);
      continue;
    }
    if (m_stop) return;
    m_jobPending = false;
    m_cancel = false;
    lock.unlock();
    emit progress_convert_show(true, count);
    emit progress_convert_opt(tr("准备中…"));
    const int end = saveImagesAsOfdOrTiff();
    if (m_cancel) {
      emit progress_convert_show(false, -1);
      m_cancel = false;
    } else {
      emit progress_convert_show(false, end);
    }
  }
}

int SelFormatOutput::rotateSelectedImage(int angle) {
  QStringList failed;
  for (int i = 0; i < m_items.size(); ++i) {
    const QString &path = m_items[i].path;
    const QByteArray name = QFile::encodeName(path);
    const FREE_IMAGE_FORMAT fif = docwriter::formatOfName(name.constData());
    QString reason;  // set by the load when it refuses the page
    const Bitmap page(fif == FIF_UNKNOWN ? nullptr : loadPage(path, fif, &reason, 0, true));
    const Bitmap turned(page ? rotatePage(page.get(), angle) : nullptr);
    if (fif == FIF_UNKNOWN)
      reason = tr("不支持此图像格式");
    else if (page && !turned)
      reason = tr("无法旋转图像：内存不足");
    // Written beside the page and renamed over it: a failing page stays whole.
    else if (SaveCause cause = SaveCause::None; turned && !saveBitmap(turned.get(), fif, path, &cause))
      reason = cause == SaveCause::None ? tr("无法写入文件") : fileSaveFailedText(cause, path);
    if (!reason.isEmpty()) failed.append(tr("%1：%2").arg(QFileInfo(path).fileName(), reason));
    emit progress_convert_index(i + 1);
    usleep(1500);
  }
  if (failed.isEmpty()) return 0;
  emit progress_convert_error(tr("以下页面未能旋转：") + QLatin1Char('\n') + failed.join(QLatin1Char('\n')));
  return -3;
}

int SelFormatOutput::saveImagesAsOfdOrTiff() {
  constexpr int kDone = 0, kFailed = -2, kPagesLeftOut = -3;
  const QByteArray kindText = m_nameFilter.toUtf8();
  const ExportKind *kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                        [&](const ExportKind &k) { return kindText == k.text; });
  if (kind == std::end(kKinds)) {
    emit progress_convert_error(tr("未知的导出类型：%1").arg(m_nameFilter));
    return kFailed;
  }
  const QString out = m_filename + QLatin1String(kind->extension);
  const QString name = lastPart(out);
  {
    QMutexLocker lock(&mutex_saveas);
    m_nameOnly = name;
  }
  emit progress_convert_opt(tr("正在合成 %1").arg(name));

  QString failure;
  QStringList left;
  try {
    std::unique_ptr<PageSink> sink = kind->make(m_style);
    if (m_items.isEmpty()) {
      failure = tr("没有要导出的页面");
    } else {
      // A page file at the output path would be replaced by its own document.
      std::vector<std::string> paths;
      for (const ExportPage &page : m_items) paths.push_back(QFile::encodeName(page.path).toStdString());
      const std::string input = docwriter::inputAtTarget(QFile::encodeName(out).toStdString(), paths);
      failure = input.empty() ? sink->begin(out)
                              : tr("输出文件不能是要导出的页面：%1").arg(lastPart(QFile::decodeName(input.c_str())));
    }
    using Clock = std::chrono::steady_clock;
    const int n = m_items.size();
    for (int i = 0; failure.isEmpty() && i < n; ++i) {
      const Clock::time_point start = Clock::now();
      if (m_cancel) return kFailed;  // the sink goes without a file
      const ExportPage &page = m_items[i];
      const QString pageName = lastPart(page.path);
      if (!QFileInfo::exists(page.path)) {
        left << tr("%1：%2").arg(pageName, tr("文件不存在"));
        continue;
      }
      if (kind->nameBeforeIndex) emit progress_convert_imagename(pageName);
      emit progress_convert_index(i);
      if (!kind->nameBeforeIndex) emit progress_convert_imagename(pageName);
      const QString reason = sink->addPage(page);
      failure = sink->broken();
      if (!failure.isEmpty()) break;
      if (!reason.isEmpty()) {
        left << tr("%1：%2").arg(pageName, reason);
        continue;
      }
      emit progress_convert_index(i + 1);
      const long long elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      emit progress_convert_remaintime(remainingTime(elapsed, n - i - 1));
    }
    if (failure.isEmpty() && m_cancel) return kFailed;
    if (failure.isEmpty() && left.size() == n) failure = tr("没有可写入的页面");
    if (failure.isEmpty()) failure = sink->finish();
  } catch (const std::bad_alloc &) {
    failure = noMemoryReason();
  } catch (const PDFlib::Exception &e) {
    failure = pdfReason(e.get_errnum(), writeFailedText(out, e.get_syserrnum(), e.get_newname()));
  } catch (const std::system_error &e) {
    failure = writeFailedText(out, e.code().value());
  } catch (const std::exception &e) {
    failure = QString::fromUtf8(e.what());
  }
  if (failure.isEmpty() && left.isEmpty()) return kDone;
  emit progress_convert_error(documentJobError(name, failure, left));
  return failure.isEmpty() ? kPagesLeftOut : kFailed;
}
