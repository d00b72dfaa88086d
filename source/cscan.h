// The scan thread: reads pages from the open scanner and hands them to the
// page-saving thread one at a time.
#pragma once

#include "nameprobe.h"

#include <sane/sane.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct _OFD_LAYER;

// One page read from SANE, as the page-saving thread takes it: a gray raster
// of depth 1 or 8, or an RGB raster of depth 8, `params.lines` rows of
// `params.bytes_per_line` bytes in `data` (malloc'd, `size` bytes).
struct ScannedPage {
  SANE_Parameters params{};
  unsigned char *data = nullptr;
  size_t size = 0;
  // The device sent more than one page's worth; the scan must stop after it.
  bool overrun = false;
};

// Page buffers come back here once their page is saved and serve the next
// pages, so a scan does not keep faulting in fresh memory.
namespace pagebuffers {
// A kept buffer of at least n bytes, else a new one (its size in *capacity);
// null when there is no memory.
unsigned char *take(size_t n, size_t *capacity);
// Keeps a buffer of at least capacity bytes for a later take.
void give(unsigned char *bytes, size_t capacity);
// Adds buffers of n bytes, faulted in, until count buffers are in use or kept,
// and as many JPEG output rooms of room bytes (in the background while a scan
// reads its first page).
void stock(size_t n, size_t count, size_t room = 0);
// A kept JPEG output room (empty, its capacity faulted in), else an empty one.
std::vector<unsigned char> takeRoom();
// Keeps a room for a later takeRoom.
void giveRoom(std::vector<unsigned char> room);
// Frees every kept buffer and room.
void release();
}  // namespace pagebuffers

// Reads one page after a successful sane_start: every frame of a three-pass
// page (starting the later frames itself), 16-bit samples reduced to 8 bits,
// an unknown height grown into, a short page zero-filled to whole lines.
// SANE_STATUS_GOOD with the page; otherwise the status that ends it (a read
// status, SANE_STATUS_INVAL for a format that cannot be taken, SANE_STATUS_NO_MEM
// for a page too large to hold, SANE_STATUS_EOF for a page without data,
// SANE_STATUS_CANCELLED for a page a cancel from outside the scan thread cut
// short, whatever status the read gave), with nothing allocated.
SANE_Status readPage(SANE_Handle handle, ScannedPage *page);

// Output type of the settings dialog's file-type index: "jpg", "bmp", "pdf",
// "ofd" or "双层ofd" (in command-line OFD mode only the two OFD types).
QByteArray fileTypeForIndex(int index);

// Creates a folder with its missing parents; returns the path it built (the
// path itself when that worked), empty for a relative path, which is not made.
QString mkMutiDir(QString path);

// The scan start's look at the output folder: why it cannot take pages,
// None when it can: it exists (or was made), a name of that shape fits in it,
// and the drive makes and removes a file of that shape there (the drive's own
// rule on names and case). Probes and page savers' hidden files that no
// running writer holds go first, in the probe's one read of the folder.
NameProbe folderUnusable(const QString &folder, const NameShape &longest);

// Places a page image of width x height pixels centred on an A4 page (210 x
// 297 mm) as large as it fits; the OFD library's result for the image.
int Layer_AddImage1(_OFD_LAYER *layer, const wchar_t *path, int width, int height);

class CScan : public QThread {
  Q_OBJECT

public:
  CScan();
  ~CScan() override;

  // Asks the thread to end: a running scan ends after its current page, then
  // the thread; wakes it.
  void stop();
  // stop(), then waits up to stopWaitMs for the thread; a thread still inside
  // the backend gets the device cancelled and as long again. True once the
  // thread has ended.
  bool finish();
  // How long closing waits for a scan to end before it cancels the device.
  static int stopWaitMs;
  // Marks a scan as requested and wakes the thread; the scan refuses a folder
  // that cannot hold a page name of that shape (nor the saver's hidden names).
  void requestScan(const NameShape &longestName = NameShape());
  // The output type the next scan takes.
  QByteArray fileType() const;
  // The last re-open failed: the next scan tries it again before its first page.
  bool reopenPending() const { return m_reopenPending; }
  // What a scan thread that does not end waits in: a SANE call, the pages
  // folder (its own look at it at the scan's start, or, as it waits for the
  // page saver, the saver's file there), the page list's folder (its making
  // and the page database's open at the scan's start), or a page saver
  // elsewhere.
  enum class Held { Scanner, PagesFolder, PageListFolder, Saver };
  Held heldBy() const;

  // Why a scan job ends before its last page. 取消 (cancel_scan) finishes it:
  // the page being read is kept and the pages read are composed. An abandoned
  // job (command-line OFD mode ended by a signal) stops at its next SANE call's
  // return, the device cancelled, and composes nothing.
  enum class JobStop { None, Finish, Abandon };
  // Abandons the scan job under way and every later one, until called with
  // false as a run starts. The scan thread cancels the device itself once its
  // SANE call returns; this waits up to abandonWaitMs for that and cancels from
  // the calling thread only when a backend holds the call longer. GUI thread.
  static void abandonJobs(bool abandon);
  // Cancels the device from a thread other than the scan thread (closing,
  // finish(), an end signal's after abandonWaitMs), never while another
  // cancel runs: skipped when one is under way, which frees a held call as
  // well. Every cancel from outside goes through here.
  static void cancelFromOutside();
  static constexpr int abandonWaitMs = 1000;
  // The flag abandonJobs sets, for a signal handler to set at once: work on
  // other threads stops at its next check even before abandonJobs follows.
  static std::atomic<bool> &abandonedFlag() { return s_abandoned; }

  // The composers: write the page files this scan saved, in order, into one
  // PDF or OFD document in folder (UTF-8), named by the time stamp (the OFD
  // one at ofdpath in command-line OFD mode). They return the value the
  // progress dialog is hidden with: -1 written, or cancelled with nothing
  // written; -2 failed with nothing written; -3 written without some pages.
  // Before -2 and -3 they emit progress_convert_error with the reason and the
  // pages concerned.
  int SaveImageFileAsPdf1(const QStringList &files, const char *folder);
  int SaveImageFileAsofd(const QStringList &files, const char *folder);

public slots:
  void setfiletype(int index);
  bool reopendevice();
  void cancel_convert();

signals:
  void test_progress(bool);
  void showFirstImg(int);
  void mopendevice(const char *, QString);
  void sign_scanNum(int);
  // The output folder cannot take pages; cause is a SaveCause, refused the
  // words for a name the drive refuses (else empty). A string of its own, no
  // QString shared between the threads.
  void sign_invalid_path(int cause, const std::u16string &refused);
  void progress_convert_show(bool, int);
  void progress_convert_index(int);
  void progress_convert_remaintime(int);
  void progress_convert_opt(QString);
  void progress_convert_time(QString);
  void progress_convert_imagename(QString);
  void progress_convert_error(QString);
  void sane_status_unsupported();
  void sane_status_cancelled();
  void sane_status_device_busy();
  void sane_status_inval();
  void sane_status_eof();
  void sane_status_jammed();
  void sane_status_no_docs();
  void sane_status_cover_open();
  void sane_status_io_error();
  void sane_status_no_mem();
  void sane_status_access_denied();
  // Pages could not be stored (file or page database): how many of this
  // scan's pages were stored and how many not, and why the first was not (a
  // SaveCause); the scan has ended.
  void sign_save_failed(int saved, int lost, int cause);

protected:
  void run() override;

private:
  // Reads and hands over pages until the scan ends; true for a normal end.
  bool scanPages();
  // Emits the status signal of a SANE status 1..11 after a short pause.
  void emitStatus(SANE_Status status);
  // Back to waiting: the page list and the settings may change again.
  void becomeIdle();
  // The scan's sane_cancel, made on the scan thread.
  static void cancelDevice();
  bool stopRequested();
  // The job's one stop check; takeCancel takes 取消 (clearing it), as the
  // scan does after each sane_start.
  static JobStop jobStop(bool takeCancel);
  // A page of this scan could not be stored.
  bool saveFailed();
  // Fills the page-buffer pool for the pages of a scan whose first page has
  // started, in the background: the thread doing it, if any.
  std::thread stockBuffers(int limit);
  // Waits until the page handed over last was taken by a saving thread.
  void waitUntilTaken();
  // Hands a page to the saving threads once the previous one was taken.
  void handOver(const ScannedPage &page);
  // Runs place on each page file in turn with the index, name and remaining
  // time signals; place returns why it left a page out, or nothing. A missing
  // file is left out without place. Stops, that page not counted, once place
  // has made *broken (the document can't be written) non-empty. False when
  // cancelled or the job abandoned.
  bool composePages(const QStringList &files, const std::function<QString(const QString &)> &place,
                    QStringList *left, const QString *broken = nullptr);
  // Clears the cancel flag, reports a failure or the pages left out (entries
  // of left) and returns the composition's end value.
  int endComposition(const QString &name, const QString &failure, const QStringList &left);

  static std::atomic<bool> s_abandoned;
  bool m_stop = false;  // guarded by scan_mutex
  std::atomic<bool> m_convertCancel{false};
  int m_pageCount = 0;
  QByteArray m_fileType = "jpg";  // guarded by scan_mutex; each scan takes a copy
  bool m_scanPending = false;  // guarded by scan_mutex
  NameShape m_longestName;     // guarded by scan_mutex; each scan takes a copy
  QByteArray m_reopenName;     // device name sent with mopendevice
  std::atomic<bool> m_reopenPending{false};
  std::atomic<bool> m_waitsForSaver{false};  // to take a page or to end
  std::atomic<bool> m_inPagesFolder{false};  // at the scan start's look at the folder
  std::atomic<bool> m_inPageListFolder{false};  // at the scan start's work in the page list's folder
};
