#include "cscan.h"

#include "csaveimage.h"
#include "endsignals.h"
#include "globals.h"
#include "pagedb.h"
#include "nameprobe.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// SANE backends run their reader in a thread that may be cancelled at any
// instruction (sanei_thread) and cancel it from sane_cancel. Cancelled inside
// malloc or free, it ends holding the heap's lock and the join in sane_cancel
// never returns. In this program a cancel waits for the next cancellation
// point (the reader's write or sleep) instead.
extern "C" int pthread_setcanceltype(int, int *oldtype) {
  using SetCancelType = int (*)(int, int *);
  static const auto libc = reinterpret_cast<SetCancelType>(dlsym(RTLD_NEXT, "pthread_setcanceltype"));
  return libc(PTHREAD_CANCEL_DEFERRED, oldtype);
}

namespace {

// How long page buffers are kept after a scan for the next one.
constexpr unsigned long kKeepBuffersMs = 5000;
// Larger pages are refused as out of memory.
constexpr size_t kMaxPageBytes = size_t(1) << 31;
// First allocation, in lines, for a page of unknown height.
constexpr size_t kUnknownHeightLines = 256;

// A page buffer; the page-saving thread gives back what is released.
struct Buffer {
  unsigned char *bytes = nullptr;
  size_t capacity = 0;
  size_t fill = 0;

  Buffer() = default;
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  ~Buffer() {
    if (bytes) pagebuffers::give(bytes, capacity);
  }

  bool reserve(size_t n) {
    if (n <= capacity) return true;
    if (!bytes) {
      bytes = pagebuffers::take(n, &capacity);
      return bytes != nullptr;
    }
    void *p = std::realloc(bytes, n);
    if (!p) return false;
    bytes = static_cast<unsigned char *>(p);
    capacity = n;
    return true;
  }
  unsigned char *release() {
    unsigned char *p = bytes;
    bytes = nullptr;
    capacity = fill = 0;
    return p;
  }
};

int channels(SANE_Frame format) { return format == SANE_FRAME_RGB ? 3 : 1; }

// A frame the reader can take: sizes positive, a known depth for its format and
// rows long enough for their pixels.
bool validFrame(const SANE_Parameters &p) {
  if (p.pixels_per_line <= 0 || p.bytes_per_line <= 0) return false;
  switch (p.format) {
  case SANE_FRAME_GRAY:
    if (p.depth != 1 && p.depth != 8 && p.depth != 16) return false;
    break;
  case SANE_FRAME_RGB:
  case SANE_FRAME_RED:
  case SANE_FRAME_GREEN:
  case SANE_FRAME_BLUE:
    if (p.depth != 8 && p.depth != 16) return false;
    break;
  default:
    return false;
  }
  unsigned long long bits =
      static_cast<unsigned long long>(p.pixels_per_line) * channels(p.format) * p.depth;
  return (bits + 7) / 8 <= static_cast<unsigned long long>(p.bytes_per_line);
}

// A cancel from outside the scan thread was made during this scan.
bool cancelledFromOutside();

// Reads one frame into buf. A known height gets exactly lines x bytes_per_line
// bytes; an unknown one grows the buffer. Data beyond a full buffer is read
// and dropped up to one more buffer's worth; past that *overrun is set and
// reading stops. On success *lines holds the rows kept: a short last row and
// a short page are zero-filled. A frame a cancel from outside ended before
// its known height, or of unknown height, is SANE_STATUS_CANCELLED: some
// backends end a cancelled read with SANE_STATUS_EOF.
SANE_Status readFrame(SANE_Handle handle, const SANE_Parameters &p, Buffer &buf, int *lines,
                      bool *overrun) {
  const size_t bpl = static_cast<size_t>(p.bytes_per_line);
  size_t expected = 0;
  if (p.lines > 0) {
    if (static_cast<size_t>(p.lines) > kMaxPageBytes / bpl) return SANE_STATUS_NO_MEM;
    expected = static_cast<size_t>(p.lines) * bpl;
  } else if (bpl > kMaxPageBytes) {
    return SANE_STATUS_NO_MEM;
  }
  size_t first = expected ? expected : bpl * std::min(kUnknownHeightLines, kMaxPageBytes / bpl);
  if (!buf.reserve(first)) return SANE_STATUS_NO_MEM;

  std::vector<unsigned char> scratch;
  size_t dropped = 0;
  for (;;) {
    unsigned char *dst;
    size_t room;
    // A page of known height ends where its bytes do, in a larger buffer too.
    const size_t end = expected ? expected : buf.capacity;
    if (buf.fill < end) {
      dst = buf.bytes + buf.fill;
      room = end - buf.fill;
    } else if (!expected && buf.capacity <= kMaxPageBytes / 2) {
      if (!buf.reserve(buf.capacity * 2)) return SANE_STATUS_NO_MEM;
      continue;
    } else {
      if (dropped > end) {
        *overrun = true;
        break;
      }
      scratch.resize(65536);
      dst = scratch.data();
      room = scratch.size();
    }
    SANE_Int maxLength = static_cast<SANE_Int>(std::min<size_t>(room, INT_MAX));
    SANE_Int length = 0;
    SANE_Status status = sane_read(handle, dst, maxLength, &length);
    EndSignals::keep();
    // An abandoned job stops between reads; the scan cancels the device.
    if (CScan::abandonedFlag()) return SANE_STATUS_CANCELLED;
    if (status == SANE_STATUS_EOF) break;
    if (status != SANE_STATUS_GOOD) return status;
    if (length == 0) return SANE_STATUS_EOF;  // an empty read would never end
    if (length < 0 || length > maxLength) return SANE_STATUS_INVAL;
    if (dst == scratch.data())
      dropped += static_cast<size_t>(length);
    else
      buf.fill += static_cast<size_t>(length);
  }
  if (!*overrun && (!expected || buf.fill < expected) && cancelledFromOutside()) return SANE_STATUS_CANCELLED;
  if (buf.fill == 0) return SANE_STATUS_EOF;
  size_t rows = expected ? static_cast<size_t>(p.lines) : (buf.fill + bpl - 1) / bpl;
  size_t whole = rows * bpl;
  if (!buf.reserve(whole)) return SANE_STATUS_NO_MEM;
  std::memset(buf.bytes + buf.fill, 0, whole - buf.fill);
  buf.fill = whole;
  *lines = static_cast<int>(rows);
  return SANE_STATUS_GOOD;
}

// Sample i of a row of 8- or 16-bit samples, as 8 bits (16-bit samples are in
// machine byte order).
inline unsigned char sample8(const unsigned char *row, size_t i, int depth) {
  if (depth == 8) return row[i];
  uint16_t v;
  std::memcpy(&v, row + 2 * i, 2);
  return static_cast<unsigned char>(v >> 8);
}

}  // namespace

namespace pagebuffers {
namespace {

struct Kept {
  unsigned char *bytes;
  size_t capacity;
};
std::mutex keptLock;
// Guarded by keptLock; never destroyed, so buffers kept at exit stay reachable.
std::vector<Kept> &kept = *new std::vector<Kept>;
// Buffers in use or kept, guarded by keptLock.
size_t live = 0;
// JPEG output rooms kept, and those in use or kept, guarded by keptLock.
std::vector<std::vector<unsigned char>> &rooms = *new std::vector<std::vector<unsigned char>>;
size_t liveRooms = 0;
// More are never in use at once: the page read, the one in hand-over and one
// per saving thread.
constexpr size_t kMaxKept = 16;
constexpr size_t kHugePage = size_t(2) << 20;

// A new buffer of at least n bytes (its size in *capacity). One of a huge
// page or more is made of whole huge pages and asks for them: faulting in a
// page's worth of small pages, even only its last part, costs more than the
// page's conversion.
unsigned char *allocate(size_t n, size_t *capacity, bool count = true) {
  void *bytes = nullptr;
  const size_t whole = (n + kHugePage - 1) / kHugePage * kHugePage;
  if (n >= kHugePage && whole >= n && posix_memalign(&bytes, kHugePage, whole) == 0) {
    madvise(bytes, whole, MADV_HUGEPAGE);
    *capacity = whole;
  } else {
    bytes = std::malloc(n);
    *capacity = bytes ? n : 0;
  }
  if (bytes && count) {
    std::lock_guard<std::mutex> lock(keptLock);
    ++live;
  }
  return static_cast<unsigned char *>(bytes);
}

void discard(unsigned char *bytes) {
  std::free(bytes);
  std::lock_guard<std::mutex> lock(keptLock);
  --live;
}

}  // namespace

unsigned char *take(size_t n, size_t *capacity) {
  {
    std::lock_guard<std::mutex> lock(keptLock);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->capacity < n) continue;
      unsigned char *bytes = it->bytes;
      *capacity = it->capacity;
      kept.erase(it);
      return bytes;
    }
  }
  return allocate(n, capacity);
}

void give(unsigned char *bytes, size_t capacity) {
  if (!bytes) return;
  {
    std::lock_guard<std::mutex> lock(keptLock);
    if (kept.size() < kMaxKept) {
      kept.push_back({bytes, capacity});
      return;
    }
  }
  discard(bytes);
}

namespace {

// Adds one buffer of n bytes, faulted in, unless count are in use or kept;
// false when it added none.
bool stockBuffer(size_t n, size_t count) {
  {
    std::lock_guard<std::mutex> lock(keptLock);
    if (live >= count) return false;
    ++live;  // this one, before another thread counts
  }
  size_t capacity = 0;
  unsigned char *bytes = allocate(n, &capacity, false);
  if (!bytes) {
    std::lock_guard<std::mutex> lock(keptLock);
    --live;
    return false;
  }
  for (size_t at = 0; at < capacity; at += 4096) bytes[at] = 0;
  give(bytes, capacity);
  return true;
}

// The same for a JPEG output room of n bytes.
bool stockRoom(size_t n, size_t count) {
  {
    std::lock_guard<std::mutex> lock(keptLock);
    if (liveRooms >= count) return false;
    ++liveRooms;
  }
  std::vector<unsigned char> made;
  try {
    made.resize(n);  // zero-filled: faulted in
  } catch (const std::bad_alloc &) {
    std::lock_guard<std::mutex> lock(keptLock);
    --liveRooms;
    return false;
  }
  made.clear();
  std::lock_guard<std::mutex> lock(keptLock);
  rooms.push_back(std::move(made));
  return true;
}

}  // namespace

void stock(size_t n, size_t count, size_t room) {
  // A room and a buffer in turn: the first page's saving needs a room about
  // when the second page needs a buffer.
  for (;;) {
    const bool roomMade = room > 0 && stockRoom(room, count);
    if (!stockBuffer(n, count) && !roomMade) return;
  }
}

std::vector<unsigned char> takeRoom() {
  std::vector<unsigned char> room;
  std::lock_guard<std::mutex> lock(keptLock);
  if (rooms.empty()) {
    ++liveRooms;
    return room;
  }
  room.swap(rooms.back());
  rooms.pop_back();
  return room;
}

void giveRoom(std::vector<unsigned char> room) {
  room.clear();
  std::lock_guard<std::mutex> lock(keptLock);
  if (room.capacity() > 0 && rooms.size() < kMaxKept) {
    rooms.push_back(std::move(room));
    return;
  }
  --liveRooms;
}

void release() {
  std::vector<Kept> all;
  std::vector<std::vector<unsigned char>> allRooms;
  {
    std::lock_guard<std::mutex> lock(keptLock);
    all.swap(kept);
    allRooms.swap(rooms);
    liveRooms -= allRooms.size();
  }
  for (const Kept &k : all) discard(k.bytes);
}

}  // namespace pagebuffers

SANE_Status readPage(SANE_Handle handle, ScannedPage *page) {
  *page = ScannedPage{};
  // A backend that feeds its data through a pipe hands it over in larger
  // pieces through a larger pipe: fewer wake-ups of its reader and of us.
  SANE_Int fd = -1;
  if (sane_get_select_fd(handle, &fd) == SANE_STATUS_GOOD && fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  Buffer planes[3];
  SANE_Parameters planeParams[3]{};
  int planeLines[3] = {0, 0, 0};
  bool have[3] = {false, false, false};
  bool overrun = false;

  for (int frame = 0;; ++frame) {
    SANE_Parameters p;
    SANE_Status status = sane_get_parameters(handle, &p);
    if (status != SANE_STATUS_GOOD) return status;
    if (!validFrame(p)) return SANE_STATUS_INVAL;

    if (p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB) {
      if (frame != 0) return SANE_STATUS_INVAL;
      Buffer buf;
      int lines = 0;
      status = readFrame(handle, p, buf, &lines, &overrun);
      if (status != SANE_STATUS_GOOD) return status;
      p.lines = lines;
      if (p.depth == 16) {
        // In place: each 8-bit sample lands at or before the 16-bit one it comes from.
        size_t samples = static_cast<size_t>(p.pixels_per_line) * channels(p.format);
        for (int y = 0; y < lines; ++y) {
          const unsigned char *src = buf.bytes + static_cast<size_t>(y) * p.bytes_per_line;
          unsigned char *dst = buf.bytes + static_cast<size_t>(y) * samples;
          for (size_t i = 0; i < samples; ++i) dst[i] = sample8(src, i, 16);
        }
        p.depth = 8;
        p.bytes_per_line = static_cast<SANE_Int>(samples);
      }
      p.last_frame = SANE_TRUE;
      page->params = p;
      page->size = static_cast<size_t>(p.lines) * p.bytes_per_line;
      page->data = buf.release();
      page->overrun = overrun;
      return SANE_STATUS_GOOD;
    }

    // One colour of a three-pass page.
    int c = p.format - SANE_FRAME_RED;
    if (have[c]) return SANE_STATUS_INVAL;
    status = readFrame(handle, p, planes[c], &planeLines[c], &overrun);
    if (status != SANE_STATUS_GOOD) return status;
    planeParams[c] = p;
    have[c] = true;
    if (p.last_frame || overrun) break;
    if (frame >= 2) return SANE_STATUS_INVAL;
    status = sane_start(handle);
    EndSignals::keep();
    if (CScan::abandonedFlag()) return SANE_STATUS_CANCELLED;
    if (status != SANE_STATUS_GOOD) return status;
  }

  if (!have[0] || !have[1] || !have[2]) return SANE_STATUS_INVAL;
  int width = planeParams[0].pixels_per_line;
  if (planeParams[1].pixels_per_line != width || planeParams[2].pixels_per_line != width)
    return SANE_STATUS_INVAL;
  int lines = std::min({planeLines[0], planeLines[1], planeLines[2]});
  size_t bpl = static_cast<size_t>(width) * 3;
  if (static_cast<size_t>(lines) > kMaxPageBytes / bpl) return SANE_STATUS_NO_MEM;
  Buffer out;
  if (!out.reserve(static_cast<size_t>(lines) * bpl)) return SANE_STATUS_NO_MEM;
  for (int c = 0; c < 3; ++c) {
    const size_t srcBpl = static_cast<size_t>(planeParams[c].bytes_per_line);
    const int depth = planeParams[c].depth;
    for (int y = 0; y < lines; ++y) {
      const unsigned char *src = planes[c].bytes + y * srcBpl;
      unsigned char *dst = out.bytes + y * bpl + c;
      for (int x = 0; x < width; ++x) dst[3 * x] = sample8(src, x, depth);
    }
  }
  SANE_Parameters &p = page->params;
  p.format = SANE_FRAME_RGB;
  p.last_frame = SANE_TRUE;
  p.depth = 8;
  p.pixels_per_line = width;
  p.lines = lines;
  p.bytes_per_line = static_cast<SANE_Int>(bpl);
  page->size = static_cast<size_t>(lines) * bpl;
  page->data = out.release();
  page->overrun = overrun;
  return SANE_STATUS_GOOD;
}

QByteArray fileTypeForIndex(int index) {
  if (cmdlineOfdMode())
    return static_cast<unsigned>(index) <= 3 ? QByteArray("ofd") : QByteArray("双层ofd");
  switch (index) {
  case 1: return "bmp";
  case 2: return "pdf";
  case 3: return "ofd";
  case 4: return "双层ofd";
  default: return "jpg";
  }
}

QString mkMutiDir(QString path) {
  if (QDir(path).exists()) return path;  // also "", the root's head
  // A relative path is not made (its folders would land in the working folder).
  if (!path.startsWith('/')) return QString();
  int slash = path.lastIndexOf('/');
  QString name = path.mid(slash + 1);
  QString built = mkMutiDir(path.left(slash));
  if (!name.isEmpty()) QDir(built.isEmpty() ? QStringLiteral("/") : built).mkpath(name);
  return built + '/' + name;
}

NameProbe folderUnusable(const QString &folder, const NameShape &longest) {
  const QByteArray path = QFile::encodeName(folder);
  // The folder, a "/" and the name, within the system's limits (PATH_MAX
  // counts the terminating NUL).
  const auto fits = [&](long nameMax, long pathMax) {
    return longest.bytes <= nameMax && path.size() + (path.endsWith('/') ? 0 : 1) + longest.bytes < pathMax;
  };
  if (!QDir(folder).exists() && (mkMutiDir(folder) != folder || !QDir(folder).exists()))
    return {fits(NAME_MAX, PATH_MAX) ? SaveCause::FolderGone : SaveCause::NameTooLong, false};
  const long nameMax = pathconf(path.constData(), _PC_NAME_MAX);
  const long pathMax = pathconf(path.constData(), _PC_PATH_MAX);
  if (!fits(nameMax < 0 ? NAME_MAX : nameMax, pathMax < 0 ? PATH_MAX : pathMax))
    return {access(path.constData(), W_OK) == 0 ? SaveCause::NameTooLong : SaveCause::NoPermission, false};
  // The page savers' hidden files a killed or stuck run left go with the
  // probes' in the probe's one read of the folder.
  return probeName(path, longest, isAsideName);
}

namespace {

// The device's "source" option names a flatbed.
bool sourceIsFlatbed(SANE_Handle handle) {
  const SANE_Option_Descriptor *count = sane_get_option_descriptor(handle, 0);
  SANE_Int n = 0;
  if (!count || sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &n, nullptr) != SANE_STATUS_GOOD)
    return false;
  for (SANE_Int i = 1; i < n; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(handle, i);
    if (!d || !d->name || std::strcmp(d->name, "source") != 0) continue;
    if (d->type != SANE_TYPE_STRING || d->size <= 0 || !SANE_OPTION_IS_ACTIVE(d->cap)) return false;
    std::vector<char> value(static_cast<size_t>(d->size) + 1, '\0');
    if (sane_control_option(handle, i, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
      return false;
    return QString::fromUtf8(value.data()).contains(QLatin1String("flatbed"), Qt::CaseInsensitive);
  }
  return false;
}

}  // namespace

CScan::CScan() {
  // Blocks of 1 MiB and more (page buffers, JPEG rooms) are mapped each on
  // its own and go back to the system when freed. Left to itself, glibc
  // raises its mmap threshold past a page once the first page buffer is
  // freed: later pages then come from the threads' arenas, which keep them
  // after use. The arenas keep up to 1 MiB free, so the smaller blocks of
  // each page (the encoder's, the backend's) are reused, not faulted in anew.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

int CScan::stopWaitMs = 10000;

CScan::~CScan() { finish(); }

bool CScan::finish() {
  stop();
  quit();
  if (wait(stopWaitMs)) return true;
  cancelFromOutside();
  return wait(stopWaitMs);
}

CScan::Held CScan::heldBy() const {
  if (m_inPageListFolder) return Held::PageListFolder;
  if (m_inPagesFolder) return Held::PagesFolder;
  if (!m_waitsForSaver) return Held::Scanner;
  return saverInPagesFolder() ? Held::PagesFolder : Held::Saver;
}

bool CScan::stopRequested() {
  QMutexLocker lock(&scan_mutex);
  return m_stop;
}

void CScan::stop() {
  QMutexLocker lock(&scan_mutex);
  m_stop = true;
  scan_mutex_wait.wakeAll();
}

void CScan::requestScan(const NameShape &longestName) {
  QMutexLocker lock(&scan_mutex);
  m_scanPending = true;
  m_longestName = longestName;
  scan_mutex_wait.wakeAll();
}

// Runs on the GUI thread, also while a scan runs: the scan keeps the type it
// started with.
void CScan::setfiletype(int index) {
  QMutexLocker lock(&scan_mutex);
  m_fileType = fileTypeForIndex(index);
}

QByteArray CScan::fileType() const {
  QMutexLocker lock(&scan_mutex);
  return m_fileType;
}

void CScan::cancel_convert() { m_convertCancel = true; }

std::atomic<bool> CScan::s_abandoned{false};

namespace {

// A device cancel: the scan thread's, or one from outside it (an end
// signal's after abandonWaitMs, closing, finish). One at a time: SANE's test
// backend joins its reader in sane_cancel and at the end of a pass, and two
// joins crash it. The re-open closes the handle only while none runs.
std::mutex g_cancelLock;
std::condition_variable g_cancelChanged;
// Guarded by g_cancelLock: the scan's sane_cancel is made or under way, or
// the thread went idle; a sane_cancel of either side runs. The re-open sets
// device under it too.
bool g_scanCancelled = false;
bool g_cancelling = false;
// Guarded by g_cancelLock: a cancel from outside was asked for since the scan
// started; a read it ends short is no page.
bool g_outsideCancel = false;

void noteScanCancelled(bool cancelled) {
  {
    std::lock_guard<std::mutex> lock(g_cancelLock);
    g_scanCancelled = cancelled;
    if (!cancelled) g_outsideCancel = false;
  }
  g_cancelChanged.notify_all();
}

// sane_cancel of the device once no other runs, without the lock held; the
// handle is taken under it, so a re-open can't close it meanwhile.
void cancelAlone(std::unique_lock<std::mutex> &lock) {
  g_cancelChanged.wait(lock, [] { return !g_cancelling; });
  const SANE_Handle handle = device;
  if (!handle) return;
  g_cancelling = true;
  lock.unlock();
  sane_cancel(handle);
  lock.lock();
  g_cancelling = false;
  g_cancelChanged.notify_all();
}

// A cancel from outside the scan thread; none while one is under way, which
// frees a held call as well (and one stuck in the backend would hold this
// thread too). It leaves the scan's own mark as it is.
void cancelOutside(std::unique_lock<std::mutex> &lock) {
  g_outsideCancel = true;
  if (!g_cancelling) cancelAlone(lock);
}

bool cancelledFromOutside() {
  std::lock_guard<std::mutex> lock(g_cancelLock);
  return g_outsideCancel;
}

// The device handle replaced (null to drop it) once no cancel runs; the old
// one, for the caller to close.
SANE_Handle replaceDevice(SANE_Handle handle) {
  std::unique_lock<std::mutex> lock(g_cancelLock);
  g_cancelChanged.wait(lock, [] { return !g_cancelling; });
  return std::exchange(device, handle);
}

}  // namespace

void CScan::abandonJobs(bool abandon) {
  s_abandoned = abandon;
  if (!abandon || !scan_busy) return;
  std::unique_lock<std::mutex> lock(g_cancelLock);
  // A backend that blocks in sane_read is freed from here.
  if (!g_cancelChanged.wait_for(lock, std::chrono::milliseconds(abandonWaitMs), [] { return g_scanCancelled; }))
    cancelOutside(lock);
}

void CScan::cancelFromOutside() {
  std::unique_lock<std::mutex> lock(g_cancelLock);
  cancelOutside(lock);
}

void CScan::cancelDevice() {
  std::unique_lock<std::mutex> lock(g_cancelLock);
  g_scanCancelled = true;
  cancelAlone(lock);
}

CScan::JobStop CScan::jobStop(bool takeCancel) {
  if (s_abandoned) return JobStop::Abandon;
  if (takeCancel && cancel_scan.exchange(false)) return JobStop::Finish;
  return JobStop::None;
}

void CScan::becomeIdle() {
  {
    QMutexLocker lock(&scan_mutex_save);
    scan_busy = false;
    scan_mutex_wait_save.wakeAll();  // a stopped saver waits for this
  }
  noteScanCancelled(true);
}

void CScan::emitStatus(SANE_Status status) {
  // Plain function pointers: gcc's bounds check misreads an array of member
  // function pointers.
  using Emit = void (*)(CScan *);
  static const Emit kSignals[] = {
      [](CScan *s) { emit s->sane_status_unsupported(); }, [](CScan *s) { emit s->sane_status_cancelled(); },
      [](CScan *s) { emit s->sane_status_device_busy(); }, [](CScan *s) { emit s->sane_status_inval(); },
      [](CScan *s) { emit s->sane_status_eof(); },         [](CScan *s) { emit s->sane_status_jammed(); },
      [](CScan *s) { emit s->sane_status_no_docs(); },     [](CScan *s) { emit s->sane_status_cover_open(); },
      [](CScan *s) { emit s->sane_status_io_error(); },    [](CScan *s) { emit s->sane_status_no_mem(); },
      [](CScan *s) { emit s->sane_status_access_denied(); }};
  const int index = static_cast<int>(status) - 1;
  if (index < 0 || index >= static_cast<int>(std::size(kSignals))) return;
  if (status != SANE_STATUS_IO_ERROR) msleep(5);
  kSignals[index](this);
}

void CScan::run() {
  for (;;) {
    QByteArray fileType;
    NameShape longest;
    {
      QMutexLocker lock(&scan_mutex);
      // The page buffers serve the next scan when it comes soon, else they go.
      if (!m_scanPending && !m_stop && !scan_mutex_wait.wait(&scan_mutex, kKeepBuffersMs))
        pagebuffers::release();
      while (!m_scanPending && !m_stop) scan_mutex_wait.wait(&scan_mutex);
      if (m_stop) {
        lock.unlock();
        pagebuffers::release();
        becomeIdle();
        exit(0);
        return;
      }
      m_scanPending = false;
      fileType = m_fileType;
      longest = m_longestName;
      longest.bytes = std::max(longest.bytes, asideNameBytes());
    }
    // A cancel meant for an earlier scan (pressed after its last page) is dropped.
    cancel_scan = false;
    m_pageCount = 0;
    index_pdf_ofd = 0;
    firstImage = true;
    const QString folder = m_file_path;

    // Before the first SANE call the thread works in the page list's folder
    // and the pages folder only: a hold there is not the scanner's.
    m_inPageListFolder = true;
    pagedb::makeBaseFolder();
    m_inPageListFolder = false;

    m_inPagesFolder = true;
    const SaveCause unusable = folderUnusable(folder, longest).cause;
    m_inPagesFolder = false;
    if (unusable != SaveCause::None) {
      firstImage = false;
      // The drive's refusal names the prefix the user gave.
      const QByteArray prefix = longest.head.left(std::max(0, longest.head.size() - 1));
      std::u16string refused;
      if (unusable == SaveCause::NameRefused)
        refused = refusedNameText(QFile::encodeName(folder), QFile::decodeName(prefix)).toStdU16String();
      emit sign_invalid_path(static_cast<int>(unusable), refused);
      becomeIdle();
      continue;
    }
    {
      QMutexLocker lock(&save_image_mutex);
      scan_folder = folder;
      ++scan_serial;
      scan_saved_files.clear();
      saveimagefailed = false;
      pages_failed = 0;
      pages_failed_cause = 0;
    }
    bool tableReady = false;
    SaveCause tableCause = SaveCause::PageList;
    m_inPageListFolder = true;
    {
      pagedb::Connection db;
      if (db) {
        if (std::optional<PageRow> last = pagedb::lastRow(db.get())) index_pdf_ofd = last->id;
        tableReady = pagedb::ensureTable(db.get(), pagedb::kCreateTable);
        if (!tableReady) tableCause = causeOfDatabase(db.get());
      }
    }
    m_inPageListFolder = false;
    if (!tableReady) {
      firstImage = false;
      emit sign_save_failed(0, 0, static_cast<int>(tableCause));
      becomeIdle();
      continue;
    }

    emit test_progress(true);
    // An abandoned job composes nothing of the pages read.
    bool normal = scanPages() && jobStop(false) != JobStop::Abandon;
    firstImage = false;
    if (normal) {
      emit test_progress(false);
      QStringList saved;
      {
        QMutexLocker lock(&save_image_mutex);
        saved = scan_saved_files;
      }
      const bool pdf = fileType == "pdf", ofd = fileType == "ofd";
      if ((pdf || ofd) && !saved.isEmpty()) {
        EndSignals::keep();
        m_convertCancel = false;
        emit progress_convert_show(true, saved.size());
        emit progress_convert_opt(tr("准备中…"));
        const int end = pdf ? SaveImageFileAsPdf1(saved, folder.toUtf8().constData())
                            : SaveImageFileAsofd(saved, folder.toUtf8().constData());
        emit progress_convert_show(false, end);
      }
    }
    emit showFirstImg(index_pdf_ofd);
    becomeIdle();
  }
}

bool CScan::scanPages() {
  // Before any SANE call: an abandoning thread waits for the scan's own
  // cancel, and no cancel from outside was made for this scan yet.
  noteScanCancelled(false);
  // The scanner may have been plugged in again since the last re-open failed.
  if (m_reopenPending && !reopendevice()) {
    emitStatus(SANE_STATUS_IO_ERROR);
    cancelDevice();
    return false;
  }
  // A flatbed never reports an empty feeder: one page unless a count is set.
  int limit = page_to_scan;
  if (limit == 0 && sourceIsFlatbed(device)) limit = 1;
  int count = 0;
  bool normal = true;
  std::thread stocker;
  for (;;) {
    // The next page is read while the last one is saved, once it was taken;
    // a stop that came meanwhile feeds no further sheet.
    waitUntilTaken();
    if ((limit != 0 && limit <= count) || stopRequested() || saveFailed() || jobStop(false) != JobStop::None)
      break;
    SANE_Status status = sane_start(device);
    // A backend's thread may take the end signals for itself (SANE's test
    // backend sets SIGTERM to its default): after each start and read, and
    // before a composition, they are the program's again.
    EndSignals::keep();
    if (jobStop(true) != JobStop::None || stopRequested()) break;
    if (status == SANE_STATUS_IO_ERROR) {
      msleep(5);
      if (reopendevice()) {
        count = 0;
        continue;
      }
      emitStatus(status);
      normal = false;
      break;
    }
    if (status == SANE_STATUS_NO_DOCS && count == 0) {
      emitStatus(status);
      normal = false;
      break;
    }
    if (status == SANE_STATUS_NO_DOCS || status > SANE_STATUS_ACCESS_DENIED) break;
    if (status != SANE_STATUS_GOOD) {
      emitStatus(status);
      normal = false;
      break;
    }

    if (count == 0 && !stocker.joinable()) stocker = stockBuffers(limit);
    ScannedPage page;
    status = readPage(device, &page);
    if (status != SANE_STATUS_GOOD) {
      emitStatus(status);
      normal = status > SANE_STATUS_ACCESS_DENIED;
      break;
    }
    handOver(page);
    ++count;
    ++m_pageCount;
    emit sign_scanNum(count);
    if (page.overrun) break;
  }
  // Every scan ends here, whatever the status.
  cancelDevice();
  if (stocker.joinable()) stocker.join();
  int failed, cause;
  {
    QMutexLocker lock(&save_image_mutex);
    m_waitsForSaver = true;
    while (!saveimageend) save_image_wait.wait(&save_image_mutex);
    m_waitsForSaver = false;
    failed = pages_failed;
    cause = pages_failed_cause;
  }
  if (failed > 0) {
    emit sign_save_failed(m_pageCount - failed, failed, cause);
    normal = false;
  }
  return normal;
}

std::thread CScan::stockBuffers(int limit) {
  // The pages in flight: the one read, the one handed over and those being
  // saved, as many as the reading keeps busy.
  size_t all = static_cast<size_t>(std::min(savingThreads(), 3)) + 1;
  if (limit > 0) all = std::min(all, static_cast<size_t>(limit));
  SANE_Parameters p;
  if (all <= 1 || sane_get_parameters(device, &p) != SANE_STATUS_GOOD || p.lines <= 0 ||
      p.bytes_per_line <= 0 || (p.format != SANE_FRAME_GRAY && p.format != SANE_FRAME_RGB))
    return std::thread();
  const size_t bytes = static_cast<size_t>(p.lines) * static_cast<size_t>(p.bytes_per_line);
  if (bytes > kMaxPageBytes) return std::thread();
  // JPEG pages also get their output rooms ready.
  const QByteArray type = fileType();
  const size_t room = type == "bmp" || type == "双层ofd" ? 0 : jpegRoom(p.pixels_per_line, p.lines);
  // Without a thread the scan goes on unstocked: pages take memory as they come.
  try {
    return std::thread([bytes, all, room] { pagebuffers::stock(bytes, all, room); });
  } catch (const std::exception &) {
    return std::thread();
  }
}

void CScan::waitUntilTaken() {
  QMutexLocker lock(&scan_mutex_save);
  m_waitsForSaver = true;
  while (page_ready) scan_mutex_wait_save.wait(&scan_mutex_save);
  m_waitsForSaver = false;
}

bool CScan::saveFailed() {
  QMutexLocker lock(&save_image_mutex);
  return saveimagefailed;
}

void CScan::handOver(const ScannedPage &page) {
  {
    QMutexLocker lock(&save_image_mutex);
    ++pages_pending;
    saveimageend = false;
  }
  QMutexLocker lock(&scan_mutex_save);
  m_waitsForSaver = true;
  while (page_ready) scan_mutex_wait_save.wait(&scan_mutex_save);
  m_waitsForSaver = false;
  params = page.params;
  data = page.data;
  totalsize = page.size;
  page_ready = true;
  scan_mutex_wait_save.wakeAll();
}

bool CScan::reopendevice() {
  // Until a re-open succeeds, each scan starts with one.
  m_reopenPending = true;
  // The failed handle goes first, once no cancel from outside uses it.
  if (SANE_Handle failed = replaceDevice(nullptr)) sane_close(failed);
  const SANE_Device **list = nullptr;
  if (sane_get_devices(&list, SANE_TRUE) != SANE_STATUS_GOOD || !list) return false;
  const SANE_Device *found = nullptr;
  for (const SANE_Device **d = list; *d && !found; ++d) {
    const char *vendor = (*d)->vendor ? (*d)->vendor : "";
    bool maker = strncasecmp(vendor, "Brennic", 7) == 0 || strncasecmp(vendor, "Tolvane", 7) == 0;
    if (maker && (*d)->model && current_model == (*d)->model) found = *d;
  }
  if (!found) return false;
  m_reopenName = found->name;
  QString model = QString::fromStdString(current_model);
  SANE_Handle handle = nullptr;
  if (sane_open(m_reopenName.constData(), &handle) != SANE_STATUS_GOOD) return false;
  replaceDevice(handle);
  reopendev = false;
  emit mopendevice(m_reopenName.constData(), model);
  // The settings push runs on the GUI thread; a push that never comes is a
  // failure, and an abandoned job waits for it no longer.
  for (int i = 0; i < 100 && !s_abandoned; ++i) {
    if (reopendev.exchange(false)) {
      m_reopenPending = false;
      return true;
    }
    msleep(100);
  }
  return false;
}
