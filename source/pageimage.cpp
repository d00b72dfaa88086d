/*
 * Turns the page library's checks and decoding into results for the document jobs, with each
 * refusal worded for the user by reasonFor. Content verdicts are remembered in one mutex-guarded
 * store shared by the whole process. acceptedPageBytes looks a file up there by its stamp and the
 * key of its bytes, and runs the library's check only when nothing is found. judgeOwnPage and
 * keepVerdict fill the same store from the writing side: the bytes are judged first, and the
 * verdict is kept once they are in the file. The remaining functions size pages, estimate time and
 * word job errors.
 */
#include "pageimage.h"

#include "PDFlib.h"
#include "page.h"

#include <QCoreApplication>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace {

// Translations are looked up under the context "CScan"; under another context these texts would
// miss their entries and appear untranslated.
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
      // The need is rounded up to whole MB and the limit down, so a page just over the limit never
      // shows two equal numbers: 3 MB plus one byte reads as 4 MB.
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
    // These two have no wording of their own and leave the switch for the general text below it.
    case docwriter::Refusal::Unreadable:
    case docwriter::Refusal::None:
      break;
  }
  return tr("无法读取图像");
}

}  // namespace

// The outputs are written only on success; after a refusal the caller's width, height and dpi hold
// what they held before.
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

namespace {

bool checkBytes(const QByteArray &bytes, docwriter::PageHeader &page) {
  // Empty input is refused here, before the library is called, so that reasonFor can say the file
  // is empty.
  if (bytes.isEmpty()) {
    page.refusal = docwriter::Refusal::Empty;
    return false;
  }
  std::string error;
  const docwriter::PageBytes data(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                  static_cast<std::size_t>(bytes.size()));
  return docwriter::checkPage(data, page, error);
}

struct Verdict {
  bool accepted = false;
  QString reason;
};

// A file version and the key of the bytes judged in it: under a coarse clock
// a rewrite can keep the whole stamp, and only its bytes tell it apart.
struct VerdictKey {
  docwriter::FileStamp stamp;
  std::uint64_t bytes = 0;
  bool operator==(const VerdictKey &o) const { return stamp == o.stamp && bytes == o.bytes; }
};

// The library's verdicts on the last file versions checked, the oldest
// dropped first; the view's thread, the thumbnails' and the page saver share
// them.
class Verdicts {
public:
  // Returns a copy, so the caller can go on using the verdict after the lock is released and
  // another thread has dropped the entry.
  std::optional<Verdict> find(const VerdictKey &key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &kept : m_kept)
      if (kept.first == key) return kept.second;
    return std::nullopt;
  }
  // Only a verdict on the file's content: memory, a change under the read
  // or a failed read say nothing of the next read.
  void keep(const VerdictKey &key, const docwriter::PageHeader &page, const QString &reason) {
    using docwriter::Refusal;
    if (key.stamp.inode == 0 || page.refusal == Refusal::NoMemory || page.refusal == Refusal::Changed ||
        page.refusal == Refusal::Unreadable)
      return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // An entry with the same key is removed and added again at the back, so a key occurs once and
    // its newest verdict is the last to be dropped.
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
      if (it->first == key) {
        m_kept.erase(it);
        break;
      }
    // Room is made before adding: with 1024 entries held the front one goes, so the store never
    // grows past kKept.
    if (m_kept.size() >= kKept) m_kept.pop_front();
    m_kept.emplace_back(key, Verdict{page.refusal == Refusal::None, reason});
  }

private:
  static constexpr std::size_t kKept = 1024;
  std::mutex m_mutex;
  std::deque<std::pair<VerdictKey, Verdict>> m_kept;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
Verdicts &verdicts() {
  static Verdicts kept;
  return kept;
}

// Asks the open descriptor and not the path, so the stamp describes the file being read even if
// another one is renamed over the path meanwhile. Anything but a regular file gets no stamp.
bool statStamp(int fd, docwriter::FileStamp *stamp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *stamp = docwriter::FileStamp::of(st);
  return true;
}

std::uint64_t keyOf(const QByteArray &bytes) {
  return docwriter::bytesKey(reinterpret_cast<const unsigned char *>(bytes.constData()),
                             static_cast<std::size_t>(bytes.size()));
}

}  // namespace

// Judges the bytes afresh on each call; without a file version there is no key under which a
// verdict could be kept or found.
bool pageBytesAccepted(const QByteArray &bytes, QString *reason) {
  docwriter::PageHeader page;
  const bool ok = checkBytes(bytes, page);
  if (!ok && reason) *reason = reasonFor(page);
  return ok;
}

QByteArray acceptedPageBytes(const QString &path, QString *reason) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (reason) *reason = file.exists() ? tr("无法读取图像") : tr("文件不存在");
    return QByteArray();
  }
  VerdictKey key;
  docwriter::FileStamp after;
  // The first stamp must be taken before the read and the second after it: only when both agree
  // and the size matches do the bytes stand for one version.
  const bool stamped = statStamp(file.handle(), &key.stamp);
  QByteArray bytes = file.readAll();
  // The verdict belongs to a version only when these bytes are all of it.
  const bool whole = stamped && file.error() == QFileDevice::NoError && statStamp(file.handle(), &after) &&
                     after == key.stamp && bytes.size() == key.stamp.size;
  if (whole) {
    key.bytes = keyOf(bytes);
    if (std::optional<Verdict> known = verdicts().find(key)) {
      if (known->accepted) return bytes;
      if (reason) *reason = known->reason;
      return QByteArray();
    }
  }
  docwriter::PageHeader page;
  const bool ok = checkBytes(bytes, page);
  const QString why = ok ? QString() : reasonFor(page);
  // Refusals are offered too, so a damaged file is not checked again while unchanged; keep()
  // itself turns away those that don't concern the content.
  if (whole) verdicts().keep(key, page, why);
  if (ok) return bytes;
  if (reason) *reason = why;
  return QByteArray();
}

bool pageFileAccepted(const QString &path, QString *reason, bool *lackedMemory) {
  docwriter::PageHeader page;
  std::string error;
  const bool ok = docwriter::checkPageFile(QFile::encodeName(path).toStdString(), page, error);
  if (!ok && reason) *reason = reasonFor(page);
  // Written on success as well, as false, so the caller need not initialise it.
  if (lackedMemory) *lackedMemory = !ok && page.refusal == docwriter::Refusal::NoMemory;
  return ok;
}

OwnPageVerdict judgeOwnPage(const unsigned char *bytes, std::size_t size) {
  OwnPageVerdict verdict;
  std::string error;
  // The result is not lost by ignoring the return value: the refusal stays in verdict.page, where
  // keepVerdict reads it.
  docwriter::checkOwnPage(docwriter::PageBytes(bytes, size), verdict.page, error);
  verdict.bytes = docwriter::bytesKey(bytes, size);
  return verdict;
}

// Call it after the last write to the file, since the stamp is taken now and a later change would
// give the file another one. If the path can't be examined nothing is kept, and the next read does
// the full check.
void keepVerdict(const QString &path, const OwnPageVerdict &verdict) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const docwriter::PageHeader &page = verdict.page;
  verdicts().keep(VerdictKey{docwriter::FileStamp::of(st), verdict.bytes}, page,
                  page.refusal == docwriter::Refusal::None ? QString() : reasonFor(page));
}

bool pictureFitsAPage(docwriter::ImageKind kind, int width, int height, int bits, QString *reason) {
  docwriter::PageHeader page;
  // Negative sizes are raised to 0 first; converted directly to unsigned they would become huge
  // and be refused as too large.
  page.memory = docwriter::leastPageMemory(kind, std::uint64_t(std::max(width, 0)), std::uint64_t(std::max(height, 0)),
                                           unsigned(std::max(bits, 0)));
  if (!docwriter::tooLarge(page)) return true;
  page.refusal = docwriter::Refusal::TooLarge;
  if (reason) *reason = reasonFor(page);
  return false;
}

FIBITMAP *loadPage(const QString &path, FREE_IMAGE_FORMAT expected, QString *reason, int copies, bool keepDepth) {
  docwriter::PageHeader page;
  FIBITMAP *dib = nullptr;
  try {
    const std::string native = QFile::encodeName(path).toStdString();
    std::string error;
    docwriter::ImageKind kind = docwriter::ImageKind::Unknown;
    // Finds the library's kind for the expected format; it stays Unknown for FIF_UNKNOWN, which
    // accepts any kind, and for formats no page has.
    for (const auto k : {docwriter::ImageKind::Jpeg, docwriter::ImageKind::Png, docwriter::ImageKind::Bmp,
                         docwriter::ImageKind::Tiff, docwriter::ImageKind::Tga})
      if (docwriter::formatOf(k) == expected) kind = k;
    if (expected != FIF_UNKNOWN && kind == docwriter::ImageKind::Unknown) {
      // No page is of that format: nothing is read.
      page.refusal = docwriter::Refusal::Unsupported;
    } else {
      // The kind is checked on the same open of the file as it is decoded.
      dib = docwriter::decodePageFile(native, page, error, copies, keepDepth, kind);
      // When the content was recognised as another kind than expected, that outweighs the
      // library's own refusal. The message names the kind found: a PNG read where JPEG was
      // expected is reported as an unsupported PNG.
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
  // The side with the larger ratio fills the box and the other is scaled by it. For 2000 x 3000
  // pixels in 210 x 297 mm, 9.52 is below 10.10, so the height becomes 297 and the width 2000 *
  // 297 / 3000 = 198.
  if (w / boxWidth > h / boxHeight) return {static_cast<float>(boxWidth), static_cast<float>(h * boxWidth / w)};
  return {static_cast<float>(w * boxHeight / h), static_cast<float>(boxHeight)};
}

int remainingTime(long long elapsed, long long pagesLeft) {
  // The clamp comes before the narrowing: 3,000,000 µs with 1000 pages left is 3,000,000,000,
  // beyond a 32-bit int, and yields INT_MAX.
  return static_cast<int>(std::min<long long>(elapsed * pagesLeft, INT_MAX));
}

QString documentJobError(const QString &name, const QString &failure, const QStringList &left) {
  if (failure.isEmpty() && left.isEmpty()) return {};
  QString text;
  // A failure takes precedence, with the pages left out listed beneath it; without one the
  // document exists and only the missing pages are reported, one per line.
  if (!failure.isEmpty()) {
    text = tr("无法生成文件 %1：%2").arg(name, failure);
    if (!left.isEmpty()) text += QLatin1Char('\n') + tr("未能写入的页面：");
  } else {
    text = tr("文件 %1 已生成，但缺少以下页面：").arg(name);
  }
  for (const QString &page : left) text += QLatin1Char('\n') + page;
  return text;
}
