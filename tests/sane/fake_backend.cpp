// A SANE backend for tests, loaded by libsane's dll backend as
// "libsane-fakescan.so.1" from LD_LIBRARY_PATH. It is scripted by environment
// variables, read at each call:
//   FAKESANE_DEVICES      "name,vendor,model;name,vendor,model..." (none when unset)
//   FAKESANE_OPEN_STATUS  SANE status that sane_open returns (default 0, good)
//   FAKESANE_START        "s1,s2,...": statuses of successive sane_start calls
//                         (counted again from the first whenever the value
//                         changes); once used up, SANE_STATUS_NO_DOCS
//   FAKESANE_PAGE         "width,height,depth[,3]" of every page (default 16,16,8
//                         gray; ",3": three frames, red, green and blue, each
//                         its own sane_start; a height below 0: that many
//                         lines, the height unknown, lines -1); byte i of the
//                         page (or frame) of the n-th sane_start call (from 0)
//                         is (i * 7 + n * 29) mod 256
//   FAKESANE_READ_HANG    "n[,k[,path]]": the k-th sane_read (from 1, default 1)
//                         of the page of the n-th sane_start call blocks until
//                         sane_cancel (then SANE_STATUS_CANCELLED), or until
//                         that file exists (then it reads on)
//   FAKESANE_READ_PACE    "n,bytes,ms": each sane_read of the page of the n-th
//                         sane_start call (from 1) gives at most that many bytes
//                         and takes ms milliseconds (a slow scanner; a cancel
//                         ends the wait)
//   FAKESANE_CANCEL_HOLD  ms: sane_cancel returns that long after it marked the
//                         scan cancelled, as a backend joining its reader does
//   FAKESANE_CANCEL_GATE  a path: sane_cancel returns only once that file exists
//   FAKESANE_CANCEL_IGNORED set: a held read (FAKESANE_READ_HANG) waits for
//                         its file only, a cancel notwithstanding (a backend
//                         that ignores the cancel)
//   FAKESANE_CANCEL_EOF   set: a read after a cancel (also one a cancel ends)
//                         returns SANE_STATUS_EOF, as SANE's test backend's
//                         does, not SANE_STATUS_CANCELLED
//   FAKESANE_PAGE_END     "n,bytes": the page of the n-th sane_start call (from
//                         1) ends after that many bytes, short of its lines
//   FAKESANE_GATE         a path: sane_get_devices waits until that file exists
//   FAKESANE_START_GATE   "n,path": the n-th sane_start call (from 1, counted
//                         as FAKESANE_START's) waits until that file exists
//   FAKESANE_TERM_RESET   n: the n-th sane_start call (from 1, counted as
//                         FAKESANE_START's, whatever its status) starts a thread
//                         that sets SIGTERM to its default, as SANE's test
//                         backend's reader does; it does so once that call has
//                         returned, before the next call into the backend returns
//   FAKESANE_TERM_RESET_IN n: the n-th sane_start call does so before it returns
//   FAKESANE_LOG          a file to which every call is appended as one line;
//                         before "sane_cancel", "cancel by the reader|another
//                         thread with a read running|no read running at MS"
//                         (the reader: the thread of the handle's last
//                         sane_read; MS: the steady clock's milliseconds), and
//                         "two cancels at once" when another sane_cancel runs;
//                         "sane_close while a cancel runs" (that close then
//                         waits for the cancel before it frees the handle)
//   FAKESANE_OPTIONS      the options of a handle, read at sane_open:
//                         "entry;entry..." with entry "name,type[:size],kind[,a|b|...]",
//                         type b(ool) i(nt) f(ixed) s(tring) button, kind none,
//                         range (min|max|quant), words (values) or list (strings);
//                         fixed numbers are written as decimals ("296.99");
//                         "Title,group" is a group. Unset: only the count option;
//                         "-": not even that (option 0 has no descriptor).
//                         Every set is logged as "set NAME VALUE" (fixed values
//                         as their raw word, strings as text).
#include <sane/sane.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Device {
  std::string name, vendor, model;
};

// One scripted option with the storage its descriptor points into.
struct Option {
  std::string name, title;
  std::vector<std::string> strings;
  std::vector<SANE_String_Const> stringList;
  std::vector<SANE_Word> words;  // a word list: count first
  SANE_Range range{};
  SANE_Option_Descriptor desc{};
  std::vector<unsigned char> value;
};

struct Handle {
  std::string name;
  bool hasCount = true;
  std::vector<Option> options;  // options 1..n
  SANE_Parameters params{};
  int remaining = 0;  // bytes of the current page still to read
  int total = 0;      // bytes of the current page
  int page = 0;       // the sane_start call of the current page, from 0
  std::atomic<bool> scanning{false};  // sane_cancel may come from another thread
  int hangRead = 0;     // this page's read (from 1) that waits, 0 none
  std::string release;  // the file that ends that wait, "" none
  int reads = 0;        // reads of this page
  int paceBytes = 0, paceMs = 0;  // FAKESANE_READ_PACE of this page, 0 none
  int shortBy = 0;                // bytes the page ends short of its lines
  std::atomic<int> nextFrame{0};  // of a three-frame page
  // What sane_cancel records of the reads, which may run on another thread.
  std::atomic<int> reading{0};
  std::atomic<std::thread::id> reader{};
  std::atomic<int> cancels{0};  // sane_cancel calls running
};

std::mutex g_lock;
std::vector<Device> g_devices;                // kept alive for the array below
std::vector<SANE_Device> g_records;
std::vector<const SANE_Device *> g_array;
int g_startCalls = 0;
std::string g_startScript;  // the FAKESANE_START value g_startCalls counts for

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char *fmt, ...) {
  std::string path = env("FAKESANE_LOG");
  if (path.empty()) return;
  FILE *f = std::fopen(path.c_str(), "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
  std::fclose(f);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

int envInt(const char *name, int fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : std::atoi(v.c_str());
}

SANE_Word wordOf(SANE_Value_Type type, const std::string &text) {
  return type == SANE_TYPE_FIXED ? SANE_FIX(std::atof(text.c_str()))
                                 : static_cast<SANE_Word>(std::atol(text.c_str()));
}

void parseOptions(Handle *h) {
  std::string spec = env("FAKESANE_OPTIONS");
  if (spec == "-") {
    h->hasCount = false;
    return;
  }
  std::vector<std::string> entries = split(spec, ';');
  h->options.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    Option &o = h->options[i];
    std::vector<std::string> f = split(entries[i], ',');
    f.resize(4);
    SANE_Option_Descriptor &d = o.desc;
    std::string type = f[1].substr(0, f[1].find(':'));
    int size = f[1].find(':') == std::string::npos ? 0 : std::atoi(f[1].substr(f[1].find(':') + 1).c_str());
    if (type == "group") {
      o.title = f[0];
      d.title = o.title.c_str();
      d.type = SANE_TYPE_GROUP;
      continue;
    }
    o.name = f[0];
    d.name = o.name.c_str();
    d.title = d.name;
    d.desc = "";
    d.type = type == "b" ? SANE_TYPE_BOOL : type == "i" ? SANE_TYPE_INT : type == "f" ? SANE_TYPE_FIXED
             : type == "s" ? SANE_TYPE_STRING : SANE_TYPE_BUTTON;
    d.size = size ? size : d.type == SANE_TYPE_STRING ? 64 : d.type == SANE_TYPE_BUTTON ? 0 : sizeof(SANE_Word);
    d.cap = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    std::vector<std::string> args = split(f[3], '|');
    o.value.assign(d.size > 0 ? d.size : 0, 0);
    if (f[2] == "range") {
      args.resize(3);
      o.range = {wordOf(d.type, args[0]), wordOf(d.type, args[1]), wordOf(d.type, args[2])};
      d.constraint_type = SANE_CONSTRAINT_RANGE;
      d.constraint.range = &o.range;
    } else if (f[2] == "words") {
      o.words.push_back(static_cast<SANE_Word>(args.size()));
      for (const std::string &a : args) o.words.push_back(wordOf(d.type, a));
      d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
      d.constraint.word_list = o.words.data();
    } else if (f[2] == "list") {
      o.strings = args;
      for (const std::string &a : o.strings) o.stringList.push_back(a.c_str());
      o.stringList.push_back(nullptr);
      d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
      d.constraint.string_list = o.stringList.data();
    }
    // Start values: the first listed string, the range minimum, the first word.
    if (d.type == SANE_TYPE_STRING && !o.strings.empty() && !o.value.empty())
      std::strncpy(reinterpret_cast<char *>(o.value.data()), o.strings[0].c_str(), o.value.size() - 1);
    else if (o.value.size() >= sizeof(SANE_Word) && d.type != SANE_TYPE_STRING) {
      SANE_Word start = f[2] == "range" ? o.range.min : o.words.size() > 1 ? o.words[1] : 0;
      std::memcpy(o.value.data(), &start, sizeof start);
    }
  }
}

// The thread of FAKESANE_TERM_RESET: started by sane_start, let go and
// joined by the next call, from whichever thread it comes (also at exit).
class TermReset {
public:
  ~TermReset() { finish(); }

  void start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (thread_.joinable()) return;
    go_ = false;
    thread_ = std::thread([this] {
      {
        std::unique_lock<std::mutex> wait(goLock_);
        goWait_.wait(wait, [this] { return go_; });
      }
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(SIGTERM, &dfl, nullptr);
      log("SIGTERM reset");
    });
  }

  // A reset started lands before this returns.
  void finish() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> go(goLock_);
      go_ = true;
    }
    goWait_.notify_all();
    thread_.join();
  }

private:
  std::mutex lock_;  // held by the call that lets the thread go, until it has ended
  std::thread thread_;
  std::mutex goLock_;
  std::condition_variable goWait_;
  bool go_ = false;  // guarded by goLock_
} g_termReset;

// Every entry point lets a SIGTERM reset started by an earlier call land
// before it returns.
struct Entry {
  Entry() { g_termReset.finish(); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
};

SANE_Option_Descriptor g_countOption = {
    "", "Number of options", "", SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word),
    SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}};

}  // namespace

extern "C" {

SANE_Status sane_fakescan_init(SANE_Int *version, SANE_Auth_Callback) {
  const Entry entry;
  std::lock_guard<std::mutex> guard(g_lock);
  g_startCalls = 0;
  log("sane_init");
  if (version) *version = SANE_VERSION_CODE(1, 0, 0);
  return SANE_STATUS_GOOD;
}

void sane_fakescan_exit(void) {
  const Entry entry;
  log("sane_exit");
}

SANE_Status sane_fakescan_get_devices(const SANE_Device ***list, SANE_Bool localOnly) {
  const Entry entry;
  log("sane_get_devices local_only=%d", localOnly ? 1 : 0);
  std::string gate = env("FAKESANE_GATE");
  struct stat st;
  while (!gate.empty() && stat(gate.c_str(), &st) != 0) usleep(10000);

  std::lock_guard<std::mutex> guard(g_lock);
  g_devices.clear();
  for (const std::string &entry : split(env("FAKESANE_DEVICES"), ';')) {
    std::vector<std::string> f = split(entry, ',');
    f.resize(3);
    g_devices.push_back({f[0], f[1], f[2]});
  }
  g_records.clear();
  for (const Device &d : g_devices)
    g_records.push_back({d.name.c_str(), d.vendor.c_str(), d.model.c_str(), "flatbed scanner"});
  g_array.clear();
  for (const SANE_Device &r : g_records) g_array.push_back(&r);
  g_array.push_back(nullptr);
  *list = g_array.data();
  log("sane_get_devices -> %zu", g_devices.size());
  return SANE_STATUS_GOOD;
}

SANE_Status sane_fakescan_open(SANE_String_Const name, SANE_Handle *handle) {
  const Entry entry;
  SANE_Status status = static_cast<SANE_Status>(envInt("FAKESANE_OPEN_STATUS", 0));
  log("sane_open %s -> %d", name, status);
  if (status != SANE_STATUS_GOOD) return status;
  Handle *h = new Handle;
  h->name = name;
  parseOptions(h);
  *handle = h;
  return SANE_STATUS_GOOD;
}

void sane_fakescan_close(SANE_Handle handle) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  log("sane_close %s", h->name.c_str());
  if (h->cancels > 0) log("sane_close while a cancel runs");
  while (h->cancels > 0) usleep(1000);
  delete h;
}

const SANE_Option_Descriptor *sane_fakescan_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  log("sane_get_option_descriptor %d", option);
  if (option == 0) return h->hasCount ? &g_countOption : nullptr;
  if (option < 0 || option > static_cast<SANE_Int>(h->options.size())) return nullptr;
  return &h->options[option - 1].desc;
}

SANE_Status sane_fakescan_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                         void *value, SANE_Int *info) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  log("sane_control_option %d %d", option, action);
  if (info) *info = 0;
  if (option == 0 && action == SANE_ACTION_GET_VALUE && value && h->hasCount) {
    *static_cast<SANE_Word *>(value) = static_cast<SANE_Word>(h->options.size() + 1);
    return SANE_STATUS_GOOD;
  }
  if (option < 1 || option > static_cast<SANE_Int>(h->options.size()) || !value)
    return SANE_STATUS_UNSUPPORTED;
  Option &o = h->options[option - 1];
  if (o.desc.type == SANE_TYPE_GROUP || o.desc.type == SANE_TYPE_BUTTON) return SANE_STATUS_INVAL;
  if (action == SANE_ACTION_GET_VALUE) {
    std::memcpy(value, o.value.data(), o.value.size());
    return SANE_STATUS_GOOD;
  }
  if (action != SANE_ACTION_SET_VALUE) return SANE_STATUS_UNSUPPORTED;
  // The whole value is read, as a backend may: a short buffer shows under ASan.
  std::memcpy(o.value.data(), value, o.value.size());
  if (o.desc.type == SANE_TYPE_STRING) {
    std::string text(reinterpret_cast<const char *>(o.value.data()),
                     strnlen(reinterpret_cast<const char *>(o.value.data()), o.value.size()));
    log("set %s %s", o.name.c_str(), text.c_str());
  } else {
    SANE_Word w;
    std::memcpy(&w, o.value.data(), sizeof w);
    log("set %s %d", o.name.c_str(), w);
  }
  return SANE_STATUS_GOOD;
}

SANE_Status sane_fakescan_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  log("sane_get_parameters");
  *params = h->params;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_fakescan_start(SANE_Handle handle) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  std::string value = env("FAKESANE_START");
  std::vector<std::string> script = split(value, ',');
  int call;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (value != g_startScript) {
      g_startScript = value;
      g_startCalls = 0;
    }
    call = g_startCalls++;
  }
  if (call + 1 == envInt("FAKESANE_TERM_RESET", 0)) g_termReset.start();
  if (call + 1 == envInt("FAKESANE_TERM_RESET_IN", 0)) {
    g_termReset.start();
    g_termReset.finish();
  }
  std::vector<std::string> gate = split(env("FAKESANE_START_GATE"), ',');
  if (gate.size() == 2 && call + 1 == std::atoi(gate[0].c_str())) {
    log("sane_start waits");
    struct stat st;
    while (stat(gate[1].c_str(), &st) != 0) usleep(10000);
  }
  SANE_Status status = call < static_cast<int>(script.size())
                           ? static_cast<SANE_Status>(std::atoi(script[call].c_str()))
                           : SANE_STATUS_NO_DOCS;
  log("sane_start -> %d", status);
  if (status != SANE_STATUS_GOOD) return status;

  std::vector<std::string> page = split(env("FAKESANE_PAGE"), ',');
  int width = page.size() > 0 ? std::atoi(page[0].c_str()) : 16;
  int height = page.size() > 1 ? std::atoi(page[1].c_str()) : 16;
  int depth = page.size() > 2 ? std::atoi(page[2].c_str()) : 8;
  const bool threeFrames = page.size() > 3 && page[3] == "3";
  SANE_Parameters &p = h->params;
  p.format = depth == 24 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
  p.last_frame = SANE_TRUE;
  if (threeFrames) {
    p.format = static_cast<SANE_Frame>(SANE_FRAME_RED + h->nextFrame);
    p.last_frame = h->nextFrame == 2 ? SANE_TRUE : SANE_FALSE;
    h->nextFrame = (h->nextFrame + 1) % 3;
  }
  p.depth = depth == 24 ? 8 : depth;
  p.pixels_per_line = width;
  p.lines = height < 0 ? -1 : height;
  p.bytes_per_line = depth == 1 ? (width + 7) / 8 : depth == 24 ? width * 3 : width;
  h->total = h->remaining = p.bytes_per_line * (height < 0 ? -height : height);
  std::vector<std::string> hang = split(env("FAKESANE_READ_HANG"), ',');
  hang.resize(3);
  h->hangRead = call + 1 == std::atoi(hang[0].c_str()) ? (hang[1].empty() ? 1 : std::atoi(hang[1].c_str())) : 0;
  h->release = hang[2];
  std::vector<std::string> pace = split(env("FAKESANE_READ_PACE"), ',');
  const bool paced = pace.size() == 3 && call + 1 == std::atoi(pace[0].c_str());
  h->paceBytes = paced ? std::atoi(pace[1].c_str()) : 0;
  h->paceMs = paced ? std::atoi(pace[2].c_str()) : 0;
  std::vector<std::string> end = split(env("FAKESANE_PAGE_END"), ',');
  const bool cut = end.size() == 2 && call + 1 == std::atoi(end[0].c_str());
  h->shortBy = cut ? std::max(0, h->remaining - std::atoi(end[1].c_str())) : 0;
  h->reads = 0;
  h->page = call;
  h->scanning = true;
  return SANE_STATUS_GOOD;
}

SANE_Status sane_fakescan_read(SANE_Handle handle, SANE_Byte *data, SANE_Int maxLength,
                               SANE_Int *length) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  h->reader = std::this_thread::get_id();
  ++h->reading;
  struct Running {
    Handle *h;
    ~Running() { --h->reading; }
  } running{h};
  *length = 0;
  if (++h->reads == h->hangRead) {
    log("sane_read hangs");
    struct stat st;
    const bool ignoreCancel = !env("FAKESANE_CANCEL_IGNORED").empty();
    while ((h->scanning || ignoreCancel) && (h->release.empty() || stat(h->release.c_str(), &st) != 0))
      usleep(1000);
  }
  if (h->paceMs > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(h->paceMs);
    while (h->scanning && std::chrono::steady_clock::now() < until) usleep(1000);
  }
  if (!h->scanning) {
    if (env("FAKESANE_CANCEL_EOF").empty()) return SANE_STATUS_CANCELLED;
    log("sane_read -> eof after a cancel");
    return SANE_STATUS_EOF;
  }
  if (h->remaining <= h->shortBy) {
    log("sane_read -> eof");
    return SANE_STATUS_EOF;
  }
  const int left = h->remaining - h->shortBy;
  int n = maxLength < left ? maxLength : left;
  if (h->paceBytes > 0 && n > h->paceBytes) n = h->paceBytes;
  int done = h->total - h->remaining;
  for (int i = 0; i < n; ++i) data[i] = static_cast<SANE_Byte>((done + i) * 7 + h->page * 29);
  h->remaining -= n;
  *length = n;
  return SANE_STATUS_GOOD;
}

void sane_fakescan_cancel(SANE_Handle handle) {
  const Entry entry;
  Handle *h = static_cast<Handle *>(handle);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
  const bool another = h->cancels++ > 0;
  log("cancel by %s with %s at %lld", h->reader.load() == std::this_thread::get_id() ? "the reader" : "another thread",
      h->reading ? "a read running" : "no read running", ms);
  if (another) log("two cancels at once");
  log("sane_cancel");
  h->scanning = false;
  h->nextFrame = 0;
  if (const int hold = envInt("FAKESANE_CANCEL_HOLD", 0); hold > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  const std::string gate = env("FAKESANE_CANCEL_GATE");
  struct stat st;
  while (!gate.empty() && stat(gate.c_str(), &st) != 0) usleep(1000);
  --h->cancels;
}

SANE_Status sane_fakescan_set_io_mode(SANE_Handle, SANE_Bool nonBlocking) {
  const Entry entry;
  return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_fakescan_get_select_fd(SANE_Handle, SANE_Int *) {
  const Entry entry;
  return SANE_STATUS_UNSUPPORTED;
}

}  // extern "C"
