// The SANE 1.0 side of the test backends: option descriptors, option values,
// device records, the per-side buffer that sane_read empties and the call
// log. Built once per driver side, with BACKEND_NAME naming the entry points
// (sane_lld2_init ...); the driver side maps the options to its records and
// drives the side's data into the buffer.
#include "sane_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <libusb.h>
#include <sane/saneopts.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#define BACKEND_JOIN2(name, fn) sane_##name##_##fn
#define BACKEND_JOIN(name, fn) BACKEND_JOIN2(name, fn)
#define ENTRY(fn) BACKEND_JOIN(BACKEND_NAME, fn)

namespace backend {

namespace {

// The first line of attribute `key` of the bus's sysfs folder `device`.
std::string SysfsAttribute(const std::string& device, const char* key)
{
    std::ifstream in("/sys/bus/usb/devices/" + device + "/" + key);
    std::string value;
    std::getline(in, value);
    return value;
}

// The call log's path, taken at sane_init: sane_cancel logs without
// allocating.
char g_logPath[4096];

// Appends `line` with the calls a signal handler may make.
void LogUnbuffered(const char* line)
{
    if (!g_logPath[0])
        return;
    const int fd = open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const size_t n = strlen(line);
    if (write(fd, line, n) == ssize_t(n))
        (void)!write(fd, "\n", 1);
    close(fd);
}

}  // namespace

void Log(const char* fmt, ...)
{
    if (!g_logPath[0])
        return;
    FILE* f = std::fopen(g_logPath, "a");
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

void* OpenDriverLibrary(const char* variable, const char* fallback)
{
    const char* path = std::getenv(variable);
    void* lib = dlopen(path && *path ? path : fallback, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        Log("dlopen: %s", dlerror());
    return lib;
}

void LogMissing(const char* name) { Log("missing %s", name); }

uint32_t Dots(SANE_Word mm, unsigned dpi) { return static_cast<uint32_t>(SANE_UNFIX(mm) * dpi / 25.4 + 0.5); }

namespace {

struct ModeFrame {
    const char* name;
    SANE_Frame frame;
    SANE_Int depth;
};
const ModeFrame kModeFrames[] = {
    {"Color", SANE_FRAME_RGB, 8}, {"Gray", SANE_FRAME_GRAY, 8}, {"Lineart", SANE_FRAME_GRAY, 1}};

const SANE_String_Const kModeList[] = {"Color", "Gray", "Lineart", nullptr};
const SANE_String_Const kUltrasonicList[] = {"Enable", "Disable", nullptr};
const SANE_Word kResolutions[] = {6, 100, 150, 200, 300, 400, 600};
const SANE_Range kWidthRange = {0, SANE_FIX(215.9), 0};
const SANE_Range kLengthRange = {0, SANE_FIX(355.6), 0};
const SANE_Range kByteRange = {0, 255, 1};
// Brightness and contrast as the program's sliders give them: 0 is neutral.
const SANE_Range kToneRange = {-100, 100, 1};

constexpr SANE_Int kSoft = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kStringSize = 32;

#define STRING_OPT(name, title, desc, list) \
    {name, title, desc, SANE_TYPE_STRING, SANE_UNIT_NONE, kStringSize, kSoft, SANE_CONSTRAINT_STRING_LIST, {.string_list = list}}
#define RANGE_OPT(name, title, desc, type, unit, limits) \
    {name, title, desc, type, unit, sizeof(SANE_Word), kSoft, SANE_CONSTRAINT_RANGE, {.range = &limits}}
// The source list is the handle's own (the device's paper paths).
const SANE_Option_Descriptor kDescriptors[kOptions] = {
    {"", "Number of options", SANE_DESC_NUM_OPTIONS,
     SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {nullptr}},
    STRING_OPT("mode", "Scan mode", SANE_DESC_SCAN_MODE, kModeList),
    STRING_OPT("source", "Scan source", SANE_DESC_SCAN_SOURCE, nullptr),
    {"resolution", "Scan resolution", SANE_DESC_SCAN_RESOLUTION, SANE_TYPE_INT, SANE_UNIT_DPI,
     sizeof(SANE_Word), kSoft, SANE_CONSTRAINT_WORD_LIST, {.word_list = kResolutions}},
    RANGE_OPT("tl-x", "Top-left x", SANE_DESC_SCAN_TL_X, SANE_TYPE_FIXED, SANE_UNIT_MM,
              kWidthRange),
    RANGE_OPT("tl-y", "Top-left y", SANE_DESC_SCAN_TL_Y, SANE_TYPE_FIXED, SANE_UNIT_MM,
              kLengthRange),
    RANGE_OPT("br-x", "Bottom-right x", SANE_DESC_SCAN_BR_X, SANE_TYPE_FIXED, SANE_UNIT_MM,
              kWidthRange),
    RANGE_OPT("br-y", "Bottom-right y", SANE_DESC_SCAN_BR_Y, SANE_TYPE_FIXED, SANE_UNIT_MM,
              kLengthRange),
    RANGE_OPT("brightness", "Brightness", SANE_DESC_BRIGHTNESS, SANE_TYPE_INT,
              SANE_UNIT_NONE, kToneRange),
    RANGE_OPT("contrast", "Contrast", SANE_DESC_CONTRAST, SANE_TYPE_INT,
              SANE_UNIT_NONE, kToneRange),
    RANGE_OPT("threshold", "Threshold", SANE_DESC_THRESHOLD, SANE_TYPE_INT,
              SANE_UNIT_NONE, kByteRange),
    STRING_OPT("ultrasonic", "Double-feed detection",
               "Detects two sheets fed at once by the ultrasonic sensor and stops the feed.", kUltrasonicList),
};
#undef STRING_OPT
#undef RANGE_OPT

std::mutex g_lock;  // guards everything below
uint32_t g_nextContext = 1;
std::map<uint32_t, Handle*> g_handles;
// Handles sane_exit ended while the client still holds them: sane_close
// frees them.
std::vector<Handle*> g_ended;
std::vector<DeviceRecord> g_listed;
std::vector<SANE_Device> g_records;
std::vector<const SANE_Device*> g_array;

// The open handles as sane_cancel finds them without a lock (it may run in a
// signal handler): slots in blocks that are added under g_lock and never
// freed. A cancel counts itself into the slot before it looks again, and a
// handle leaves its slot only once no cancel is in it, so none touches a
// handle that is gone.
struct CancelSlot {
    std::atomic<Handle*> handle{nullptr};
    std::atomic<unsigned> users{0};
};
struct CancelBlock {
    CancelSlot slots[16];
    std::atomic<CancelBlock*> next{nullptr};
};
CancelBlock g_cancelSlots;

// Under g_lock: a slot for the new handle.
void EnterCancelSlot(Handle* h)
{
    CancelBlock* block = &g_cancelSlots;
    for (;;) {
        for (CancelSlot& slot : block->slots) {
            if (!slot.handle.load()) {
                slot.handle = h;
                return;
            }
        }
        CancelBlock* next = block->next.load();
        if (!next) {
            next = new CancelBlock;
            block->next = next;
        }
        block = next;
    }
}

// Once this returns no sane_cancel reaches the handle.
void LeaveCancelSlot(Handle* h)
{
    for (CancelBlock* block = &g_cancelSlots; block; block = block->next.load())
        for (CancelSlot& slot : block->slots) {
            if (slot.handle.load() != h)
                continue;
            slot.handle = nullptr;
            // A cancel that found the handle is a few instructions from leaving.
            while (slot.users.load())
                std::this_thread::yield();
            return;
        }
}

// Ends the side and the job; a waiting sane_start or sane_read ends
// cancelled, and the next sane_start begins a new job. One while a page is
// read is told by that page's next read. The caller holds callLock.
void Cancel(Handle* h)
{
    h->reading = false;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->cancelled = true;
        h->changed.notify_all();
    }
    DriverCancel(*h);
}

// Takes over a cancel that sane_cancel asked for; the caller holds callLock.
void TakeCancel(Handle* h)
{
    if (h->cancelRequested.exchange(false))
        Cancel(h);
}

// The status a sane_start or sane_read returns: one that ends cancelled
// tells the client of the cancel asked for, taken over here.
SANE_Status Ending(Handle* h, SANE_Status status)
{
    if (status == SANE_STATUS_CANCELLED)
        TakeCancel(h);
    return status;
}

// In a read that ends its page: takes over a cancel asked for (the side and
// the job end), and the read ends cancelled. The caller holds callLock.
bool TakeCancelAtPageEnd(Handle* h)
{
    if (!h->cancelRequested.exchange(false))
        return false;
    Log("sane_read -> %d: cancelled at the page's end", SANE_STATUS_CANCELLED);
    Cancel(h);
    return true;
}

// A SANE call on a handle, one at a time with the canceller: a cancel asked
// for before or during it is taken over on its way in and out.
class Call {
public:
    explicit Call(Handle* h) : h_(h), lock_(h->callLock) { TakeCancel(h_); }
    ~Call()
    {
        TakeCancel(h_);
        lock_.unlock();
        // One asked for since the last look: the canceller takes it over.
        if (h_->cancelRequested.load())
            sem_post(&h_->cancelPosted);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

private:
    Handle* h_;
    std::unique_lock<std::mutex> lock_;
};

// Takes over the cancels asked for while no SANE call runs on the handle
// (one that runs takes them over itself).
void RunCanceller(Handle* h)
{
    for (;;) {
        while (sem_wait(&h->cancelPosted) != 0 && errno == EINTR) {
        }
        if (h->closing.load())
            return;
        std::unique_lock<std::mutex> call(h->callLock, std::try_to_lock);
        if (call.owns_lock())
            TakeCancel(h);
    }
}

// Ends the handle's canceller thread.
void StopCanceller(Handle* h)
{
    if (!h->canceller.joinable())
        return;
    h->closing = true;
    sem_post(&h->cancelPosted);
    h->canceller.join();
}

// The handle of an entry point's argument while it is open; null for one
// closed or ended by sane_exit.
Handle* OpenHandle(SANE_Handle handle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& entry : g_handles)
        if (entry.second == handle)
            return entry.second;
    return nullptr;
}

// Ends an open handle: its canceller, its side and job, and its driver side.
// The caller holds no lock: the driver's callbacks look handles up until the
// side has ended.
void EndHandle(Handle* h)
{
    LeaveCancelSlot(h);
    StopCanceller(h);
    {
        std::lock_guard<std::mutex> call(h->callLock);
        h->cancelRequested = false;
        Cancel(h);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_handles.erase(h->context);
    DriverClose(*h);
}

// A page that ended early goes on to its announced size in white: 0xFF
// bytes, or 0 bits in line art.
void PadPage(Handle& h)
{
    std::lock_guard<std::mutex> driver(h.driverLock);
    const SANE_Parameters p = DriverParameters(h);
    const size_t size = size_t(std::max(p.lines, 0)) * size_t(std::max(p.bytes_per_line, 0));
    std::lock_guard<std::mutex> guard(h.lock);
    if (!h.page.ended || h.page.error || h.page.total >= size)
        return;
    Log("page ended at %zu bytes, filled to %zu", h.page.total, size);
    h.page.bytes.resize(h.page.bytes.size() + size - h.page.total, p.depth == 1 ? 0x00 : 0xFF);
    h.page.total = size;
}

}  // namespace

namespace {

// The bus's sysfs folder of the device `name` stands for; "" when none.
std::string SysfsDevice(const char* name)
{
    unsigned vendor = 0, product = 0;
    int end = 0;
    if (std::sscanf(name, "usb:0x%4x:0x%4x%n", &vendor, &product, &end) != 2)
        return "";
    // A name without a serial is that of a device without one.
    const std::string serial = name[end] == ':' ? name + end + 1 : "";
    DIR* devices = opendir("/sys/bus/usb/devices");
    if (!devices)
        return "";
    std::string found;
    while (const dirent* e = readdir(devices)) {
        const std::string device = e->d_name;
        if (device[0] == '.')
            continue;
        const std::string v = SysfsAttribute(device, "idVendor"), p = SysfsAttribute(device, "idProduct");
        if (!v.empty() && !p.empty() && std::strtoul(v.c_str(), nullptr, 16) == vendor &&
            std::strtoul(p.c_str(), nullptr, 16) == product && SysfsAttribute(device, "serial") == serial) {
            found = device;
            break;
        }
    }
    closedir(devices);
    return found;
}

// Whether libusb refuses this process the open of the device in sysfs
// folder `device` for want of permission.
bool OpenRefusedForAccess(const std::string& device)
{
    const unsigned long bus = std::strtoul(SysfsAttribute(device, "busnum").c_str(), nullptr, 10),
                        address = std::strtoul(SysfsAttribute(device, "devnum").c_str(), nullptr, 10);
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return false;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    bool refused = false;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
            continue;
        libusb_device_handle* handle = nullptr;
        const int r = libusb_open(list[i], &handle);
        if (r == 0)
            libusb_close(handle);
        refused = r == LIBUSB_ERROR_ACCESS;
        break;
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return refused;
}

}  // namespace

SANE_Status UnknownDeviceStatus(const char* name)
{
    const std::string device = SysfsDevice(name);
    if (device.empty())
        return SANE_STATUS_INVAL;
    return OpenRefusedForAccess(device) ? SANE_STATUS_ACCESS_DENIED : SANE_STATUS_DEVICE_BUSY;
}

SANE_Parameters SideParameters(const std::string& mode, uint32_t pixels, uint32_t lines, uint32_t bytesPerLine)
{
    SANE_Parameters out{};
    const ModeFrame* m = Find(kModeFrames, mode);
    out.format = m->frame;
    out.last_frame = SANE_TRUE;
    out.depth = m->depth;
    out.pixels_per_line = static_cast<SANE_Int>(pixels);
    out.lines = static_cast<SANE_Int>(lines);
    out.bytes_per_line = static_cast<SANE_Int>(bytesPerLine);
    return out;
}

Handle* ByContext(uint32_t context)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_handles.find(context);
    return it == g_handles.end() ? nullptr : it->second;
}

}  // namespace backend

// ---- SANE entry points -----------------------------------------------------------

using namespace backend;

// The entry points are all the library exports.
#pragma GCC visibility push(default)
extern "C" {

SANE_Status ENTRY(init)(SANE_Int* version, SANE_Auth_Callback)
{
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 0);
    std::lock_guard<std::mutex> guard(g_lock);
    const char* path = std::getenv(kDriver.logVariable);
    std::snprintf(g_logPath, sizeof g_logPath, "%s", path ? path : "");
    return DriverInit();
}

void ENTRY(exit)(void)
{
    Log("sane_exit");
    // Handles left open end here, their threads and driver sides with them;
    // the client may still close them.
    std::vector<Handle*> open;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& entry : g_handles)
            open.push_back(entry.second);
    }
    for (Handle* h : open)
        EndHandle(h);
    std::lock_guard<std::mutex> guard(g_lock);
    g_ended.insert(g_ended.end(), open.begin(), open.end());
    DriverExit();
    g_listed.clear();
    g_records.clear();
    g_array.clear();
}

SANE_Status ENTRY(get_devices)(const SANE_Device*** list, SANE_Bool)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_listed = DriverDevices(!g_handles.empty());
    g_records.clear();
    for (const DeviceRecord& l : g_listed)
        g_records.push_back({l.name.c_str(), l.vendor.c_str(), l.model.c_str(), l.type.c_str()});
    g_array.clear();
    for (const SANE_Device& r : g_records)
        g_array.push_back(&r);
    g_array.push_back(nullptr);
    *list = g_array.data();
    Log("sane_get_devices -> %zu", g_listed.size());
    return SANE_STATUS_GOOD;
}

SANE_Status ENTRY(open)(SANE_String_Const name, SANE_Handle* handle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto h = std::make_unique<Handle>();
    h->context = g_nextContext;
    const SANE_Status status = DriverOpen(*h, name);
    if (status != SANE_STATUS_GOOD)
        return status;
    ++g_nextContext;
    h->name = name;
    h->sources.push_back(nullptr);
    for (size_t i = 0; i < kDriver.optionCount; ++i) {
        h->options.push_back(kDriver.options[i]);
        h->descriptors.push_back(kDescriptors[kDriver.options[i]]);
        if (kDriver.options[i] == kOptSource)
            h->descriptors.back().constraint.string_list = h->sources.data();
    }
    h->words[kOptCount] = static_cast<SANE_Word>(h->options.size());
    h->strings[kOptMode] = "Color";
    h->strings[kOptSource] = h->sources[0] ? h->sources[0] : "";
    h->strings[kOptUltrasonic] = "Disable";
    h->words[kOptResolution] = 200;
    h->words[kOptBrX] = SANE_FIX(210.0);
    h->words[kOptBrY] = SANE_FIX(297.0);
    h->words[kOptThreshold] = 128;
    g_handles[h->context] = h.get();
    h->canceller = std::thread(RunCanceller, h.get());
    EnterCancelSlot(h.get());
    *handle = h.release();
    return SANE_STATUS_GOOD;
}

void ENTRY(close)(SANE_Handle handle)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const auto ended = std::find(g_ended.begin(), g_ended.end(), handle);
        if (ended != g_ended.end()) {
            Log("sane_close of a handle sane_exit ended");
            delete *ended;
            g_ended.erase(ended);
            return;
        }
    }
    Handle* h = OpenHandle(handle);
    if (!h)
        return;
    Log("sane_close %s", h->name.c_str());
    EndHandle(h);
    delete h;
}

const SANE_Option_Descriptor* ENTRY(get_option_descriptor)(SANE_Handle handle, SANE_Int option)
{
    Handle* h = OpenHandle(handle);
    return h && option >= 0 && size_t(option) < h->descriptors.size() ? &h->descriptors[size_t(option)] : nullptr;
}

SANE_Status ENTRY(control_option)(SANE_Handle handle, SANE_Int number, SANE_Action action, void* value,
                                  SANE_Int* info)
{
    Handle* h = OpenHandle(handle);
    if (info)
        *info = 0;
    if (!h || number < 0 || size_t(number) >= h->descriptors.size() || !value)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = h->descriptors[size_t(number)];
    const Option option = h->options[size_t(number)];
    if (action == SANE_ACTION_GET_VALUE) {
        if (d.type == SANE_TYPE_STRING) {
            std::strncpy(static_cast<char*>(value), h->strings[option].c_str(), d.size - 1);
            static_cast<char*>(value)[d.size - 1] = '\0';
        } else {
            std::memcpy(value, &h->words[option], sizeof(SANE_Word));
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || option == kOptCount)
        return SANE_STATUS_INVAL;
    Call call(h);
    {
        std::lock_guard<std::mutex> guard(h->lock);
        if (h->inJob)
            return SANE_STATUS_DEVICE_BUSY;
    }
    if (d.type == SANE_TYPE_STRING) {
        const std::string text(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), d.size));
        bool listed = false;
        for (const SANE_String_Const* s = d.constraint.string_list; *s; ++s)
            listed |= text == *s;
        Log("set %s %s", d.name, text.c_str());
        if (!listed)
            return SANE_STATUS_INVAL;
        h->strings[option] = text;
    } else {
        SANE_Word w;
        std::memcpy(&w, value, sizeof w);
        Log("set %s %d", d.name, w);
        if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
            const SANE_Word clamped = std::clamp(w, d.constraint.range->min, d.constraint.range->max);
            if (clamped != w && info)
                *info |= SANE_INFO_INEXACT;
            w = clamped;
        } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            // The nearest listed value; distances of any two words fit 64 bits.
            const auto distance = [w](SANE_Word v) { return std::abs(int64_t(v) - w); };
            const SANE_Word* list = d.constraint.word_list;
            SANE_Word best = list[1];
            for (SANE_Word i = 1; i <= list[0]; ++i)
                if (distance(list[i]) < distance(best))
                    best = list[i];
            if (best != w && info)
                *info |= SANE_INFO_INEXACT;
            w = best;
        }
        // The value taken goes back to the caller.
        std::memcpy(value, &w, sizeof w);
        h->words[option] = w;
    }
    if (info)
        *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

SANE_Status ENTRY(get_parameters)(SANE_Handle handle, SANE_Parameters* params)
{
    Handle* h = OpenHandle(handle);
    if (!h)
        return SANE_STATUS_INVAL;
    Call call(h);
    std::lock_guard<std::mutex> guard(h->driverLock);
    *params = DriverParameters(*h);
    return SANE_STATUS_GOOD;
}

SANE_Status ENTRY(start)(SANE_Handle handle)
{
    Handle* h = OpenHandle(handle);
    if (!h)
        return SANE_STATUS_INVAL;
    Call call(h);
    // The page being read is kept.
    if (h->reading) {
        Log("sane_start -> %d: a page is being read", SANE_STATUS_DEVICE_BUSY);
        return SANE_STATUS_DEVICE_BUSY;
    }
    SANE_Parameters p;
    {
        std::lock_guard<std::mutex> driver(h->driverLock);
        p = DriverParameters(*h);
    }
    // A window of no lines or no pixels feeds no sheet.
    if (p.lines <= 0 || p.pixels_per_line <= 0) {
        Log("sane_start -> %d: an empty window", SANE_STATUS_INVAL);
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = Ending(h, DriverStart(*h));
    Log("sane_start -> %d", status);
    h->reading = status == SANE_STATUS_GOOD;
    return status;
}

SANE_Status ENTRY(read)(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length)
{
    Handle* h = OpenHandle(handle);
    *length = 0;
    if (!h)
        return SANE_STATUS_INVAL;
    Call call(h);
    if (!h->reading)
        return SANE_STATUS_CANCELLED;  // no page runs
    const SANE_Status filled = DriverFill(*h);
    if (filled != SANE_STATUS_GOOD) {
        h->reading = false;
        return Ending(h, filled);
    }
    PadPage(*h);
    {
        std::lock_guard<std::mutex> guard(h->lock);
        if (!h->page.bytes.empty()) {
            const size_t n = std::min<size_t>(h->page.bytes.size(), static_cast<size_t>(std::max(maxLength, 0)));
            std::copy_n(h->page.bytes.begin(), n, data);
            h->page.bytes.erase(h->page.bytes.begin(), h->page.bytes.begin() + static_cast<long>(n));
            *length = static_cast<SANE_Int>(n);
            return SANE_STATUS_GOOD;
        }
        Log("page of %zu bytes", h->page.total);
    }
    // The client has not had the page's end yet: a cancel asked for until
    // this read returns it ends the page cancelled, as one during the page.
    if (TakeCancelAtPageEnd(h))
        return SANE_STATUS_CANCELLED;
    SANE_Status status;
    {
        std::lock_guard<std::mutex> driver(h->driverLock);
        status = DriverEndSide(*h);
    }
    h->reading = false;
    // The log's file I/O before the last look: a cancel asked for while it
    // writes still ends the page cancelled.
    if (status == SANE_STATUS_EOF)
        Log("sane_read -> eof");
    else
        Log("sane_read -> %d", status);
    if (status == SANE_STATUS_EOF && TakeCancelAtPageEnd(h))
        return SANE_STATUS_CANCELLED;
    return status;
}

// May run in a signal handler: no lock, no allocation. A handle that is not
// open (closed, or ended by sane_exit) is left alone.
void ENTRY(cancel)(SANE_Handle handle)
{
    for (CancelBlock* block = &g_cancelSlots; block; block = block->next.load())
        for (CancelSlot& slot : block->slots) {
            if (!handle || slot.handle.load() != handle)
                continue;
            LogUnbuffered("sane_cancel");
            ++slot.users;
            if (slot.handle.load() == handle) {
                Handle* h = static_cast<Handle*>(handle);
                h->cancelRequested = true;
                sem_post(&h->cancelPosted);
            }
            --slot.users;
            return;
        }
}

SANE_Status ENTRY(set_io_mode)(SANE_Handle, SANE_Bool nonBlocking)
{
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status ENTRY(get_select_fd)(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

}  // extern "C"
#pragma GCC visibility pop
