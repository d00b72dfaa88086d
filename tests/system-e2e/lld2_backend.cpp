// libsane-lld2.so.1: a SANE 1.0 backend over the generation-2 driver, for
// tests that run the whole system. It dlopens liblld2.so (LLD2_LIBRARY, else
// the loader's search) and calls only its exported C functions.
//
//   LLD2_LIBRARY   path of the driver library
//   SANELLD2_LOG   a file to which every SANE call and driver result is
//                  appended, one line each
//
// Devices are the driver's device list; vendor, model and type come from each
// device's ability record. The options map onto the scan-parameter record
// (tables below). A job is started at the first sane_start (QXStartJob), then
// every sane_start scans one page, or one side of a two-sided sheet
// (QXStartScan): the driver's callback fills a buffer that sane_read empties.
// sane_start returns once the page has data, has ended or has failed.
#include <sane/sane.h>
#include <sane/saneopts.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXDriver.h"
#include "ScanRecords.h"

namespace {

// ---- The driver's exports --------------------------------------------------

// Driver status codes the backend tells apart.
enum : long {
    kDriverBusy = -2000,
    kScannerBusy = -2001,
    kParameterError = -2005,
    kNoMemory = -2006,
    kReadAborted = -2010,
    kPaperJam = -2013,
    kCoverOpen = -2014,
    kNoPaper = -2015,
    kEndOfPage = -2022,
    kEndOfFeed = -2038,
    kEndOfStack = -2045,
    kMultiFeed = -3101,
    kEndOfPageMultiFeed = -60000,
    kSkew = -2033,
    kBlankPage = -2039,
    kEndOfPageBlank = -60001,
};

using StartScanFn = long (*)(uint32_t, uint32_t*, CallBackFunc, unsigned);
using StopScanFn = long (*)(uint32_t, uint32_t*, unsigned long);

struct Driver {
    void* lib = nullptr;
    decltype(&QXInitializeDriver) InitializeDriver = nullptr;
    decltype(&QXTerminateDriver) TerminateDriver = nullptr;
    decltype(&QXGetDeviceList) GetDeviceList = nullptr;
    decltype(&QXInitializeDevice) InitializeDevice = nullptr;
    decltype(&QXTerminateDevice) TerminateDevice = nullptr;
    decltype(&QXGetDeviceAbility) GetDeviceAbility = nullptr;
    decltype(&QXMemFree) MemFree = nullptr;
    decltype(&QXSetParameter) SetParameter = nullptr;
    decltype(&QXStartJob) StartJob = nullptr;
    decltype(&QXStopJob) StopJob = nullptr;
    StartScanFn StartScan = nullptr;  // null in a driver without page scans
    StopScanFn StopScan = nullptr;
};

// ---- Status mapping ---------------------------------------------------------

struct StatusMap {
    long driver;
    SANE_Status sane;
};
// Anything else is an I/O error (an unplugged device among them).
const StatusMap kStatusMap[] = {
    {kNoPaper, SANE_STATUS_NO_DOCS},       {kPaperJam, SANE_STATUS_JAMMED},
    {kCoverOpen, SANE_STATUS_COVER_OPEN},  {kMultiFeed, SANE_STATUS_JAMMED},
    {kEndOfPageMultiFeed, SANE_STATUS_JAMMED}, {kDriverBusy, SANE_STATUS_DEVICE_BUSY},
    {kScannerBusy, SANE_STATUS_DEVICE_BUSY}, {kParameterError, SANE_STATUS_INVAL},
    {kNoMemory, SANE_STATUS_NO_MEM},       {kReadAborted, SANE_STATUS_CANCELLED},
};

SANE_Status SaneStatus(long driver)
{
    if (driver == 0)
        return SANE_STATUS_GOOD;
    for (const StatusMap& m : kStatusMap)
        if (m.driver == driver)
            return m.sane;
    return SANE_STATUS_IO_ERROR;
}

// Statuses that come as a message beside the page's data; any other status
// ends the page.
const long kMessages[] = {kMultiFeed, kEndOfPageMultiFeed, kSkew, kBlankPage, kEndOfPageBlank};

bool IsMessage(long code)
{
    return std::find(std::begin(kMessages), std::end(kMessages), code) != std::end(kMessages);
}

// ---- Options ----------------------------------------------------------------

enum Option { kOptCount, kOptMode, kOptSource, kOptResolution, kOptTlX, kOptTlY, kOptBrX, kOptBrY,
              kOptBrightness, kOptContrast, kOptThreshold, kOptUltrasonic, kOptions };

struct ModeEntry {
    const char* name;
    uint32_t scanMode;
    uint8_t bits;
    SANE_Frame frame;
};
const ModeEntry kModes[] = {
    {"Color", kScanColor, 24, SANE_FRAME_RGB},
    {"Gray", kScanGray, 8, SANE_FRAME_GRAY},
    {"Lineart", kScanLineart, 1, SANE_FRAME_GRAY},
};

struct SourceEntry {
    const char* name;
    uint16_t method;
};
const SourceEntry kSources[] = {
    {"ADF Front", kMethodFeederFront}, {"ADF Back", kMethodFeederRear},
    {"ADF Duplex", kMethodFeederDuplex}, {"Flatbed", kMethodFlatbed},
};

// "ultrasonic": the multi-feed action of ExtParam0 bits 4-5.
struct UltrasonicEntry {
    const char* name;
    uint32_t action;
};
const UltrasonicEntry kUltrasonic[] = {{"Enable", 1u << 4}, {"Disable", 0}};

const SANE_String_Const kModeList[] = {"Color", "Gray", "Lineart", nullptr};
const SANE_String_Const kUltrasonicList[] = {"Enable", "Disable", nullptr};
const SANE_Word kResolutions[] = {6, 100, 150, 200, 300, 400, 600};
const SANE_Range kWidthRange = {0, SANE_FIX(215.9), 0};
const SANE_Range kLengthRange = {0, SANE_FIX(355.6), 0};
const SANE_Range kByteRange = {0, 255, 1};
// Brightness and contrast as the program's sliders give them: 0 is neutral.
const SANE_Range kToneRange = {-100, 100, 1};

// Inquiry byte 55 (the low byte of the ability record's word 54): the paper
// paths a device has.
struct SourcePath {
    const char* name;
    uint8_t bits;
};
const SourcePath kSourcePaths[] = {
    {"ADF Front", 0x70}, {"ADF Back", 0x04}, {"ADF Duplex", 0x04}, {"Flatbed", 0xA0}};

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

// The device's 0-255 tone value, 128 neutral, of a -100..100 option value.
uint8_t ToneByte(SANE_Word v)
{
    return static_cast<uint8_t>(v <= 0 ? 128 + v * 128 / 100 : 128 + v * 127 / 100);
}

// ---- Handles ----------------------------------------------------------------

// One side's data as the callback hands it over.
struct Page {
    std::deque<uint8_t> bytes;
    size_t total = 0;     // bytes delivered
    bool ended = false;   // end of page (or of the delivery) seen
    long error = 0;       // a driver status that ended the page
    bool started = false; // data, an end or an error arrived
    bool feedEnded = false;  // an end of feed: the page goes on in the next scan call
    size_t continuedAt = SIZE_MAX;  // total when the page was last continued
};

struct Handle {
    SANE_Option_Descriptor descriptors[kOptions];
    std::vector<SANE_String_Const> sources;  // the device's paper paths, null-ended
    uint32_t context = 0;  // our key in g_handles, given to the driver as context
    uint32_t device = 0;   // the driver's handle
    std::string name;
    unsigned baseRes = 300;  // the unit of the window, from the ability record
    // Option values: words, and strings for the string options.
    SANE_Word words[kOptions] = {};
    std::string strings[kOptions];

    SCANPARAMETER_UNION record{};  // of the running job
    bool inJob = false;
    bool inScan = false;     // QXStartScan ran and QXStopScan did not yet
    bool lost = false;       // the device went away: only sane_close is left
    long pending = 0;        // a status of the last page end for the next sane_start

    std::mutex lock;         // guards page and cancelled
    std::condition_variable changed;
    Page page;
    bool cancelled = false;
    std::mutex driverLock;   // one driver call sequence at a time
};

std::mutex g_lock;  // guards everything below
Driver g_driver;
bool g_started = false;
uint32_t g_nextContext = 1;
std::map<uint32_t, Handle*> g_handles;
struct Listed {
    std::string name, vendor, model, type;
};
std::vector<Listed> g_listed;
std::vector<SANE_Device> g_records;
std::vector<const SANE_Device*> g_array;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...)
{
    const char* path = std::getenv("SANELLD2_LOG");
    if (!path || !*path)
        return;
    FILE* f = std::fopen(path, "a");
    if (!f)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

template <class T>
bool Bind(void* lib, const char* name, T* out, bool required = true)
{
    *out = reinterpret_cast<T>(dlsym(lib, name));
    if (!*out && required)
        Log("missing %s", name);
    return *out || !required;
}

bool LoadDriver()
{
    const char* path = std::getenv("LLD2_LIBRARY");
    Driver d;
    d.lib = dlopen(path && *path ? path : "liblld2.so", RTLD_NOW | RTLD_LOCAL);
    if (!d.lib) {
        Log("dlopen: %s", dlerror());
        return false;
    }
    bool ok = Bind(d.lib, "QXInitializeDriver", &d.InitializeDriver) &&
              Bind(d.lib, "QXTerminateDriver", &d.TerminateDriver) &&
              Bind(d.lib, "QXGetDeviceList", &d.GetDeviceList) &&
              Bind(d.lib, "QXInitializeDevice", &d.InitializeDevice) &&
              Bind(d.lib, "QXTerminateDevice", &d.TerminateDevice) &&
              Bind(d.lib, "QXGetDeviceAbility", &d.GetDeviceAbility) && Bind(d.lib, "QXMemFree", &d.MemFree) &&
              Bind(d.lib, "QXSetParameter", &d.SetParameter) && Bind(d.lib, "QXStartJob", &d.StartJob) &&
              Bind(d.lib, "QXStopJob", &d.StopJob) && Bind(d.lib, "QXStartScan", &d.StartScan, false) &&
              Bind(d.lib, "QXStopScan", &d.StopScan, false);
    if (!ok) {
        dlclose(d.lib);
        return false;
    }
    g_driver = d;
    return true;
}

// ---- Parameters -------------------------------------------------------------

template <class T, size_t N>
const T* Find(const T (&table)[N], const std::string& name)
{
    for (const T& e : table)
        if (name == e.name)
            return &e;
    return nullptr;
}

uint32_t Dots(SANE_Word mm, unsigned dpi) { return static_cast<uint32_t>(SANE_UNFIX(mm) * dpi / 25.4 + 0.5); }

// The scan-parameter record of the handle's options: the window in units of
// the device's base resolution, whole units of 8 pixels and whole lines at the
// scan resolution, a fixed page length.
SCANPARAMETER_UNION Record(const Handle& h)
{
    const ModeEntry* mode = Find(kModes, h.strings[kOptMode]);
    const SourceEntry* source = Find(kSources, h.strings[kOptSource]);
    const UltrasonicEntry* ultrasonic = Find(kUltrasonic, h.strings[kOptUltrasonic]);
    const unsigned dpi = static_cast<unsigned>(h.words[kOptResolution]), base = h.baseRes;
    SCANPARAMETER_UNION p{};
    p.Version = 200;
    p.Size = sizeof p;
    p.BaseRes = static_cast<uint16_t>(base);
    p.XRes = p.YRes = static_cast<uint16_t>(dpi);
    p.Left = Dots(h.words[kOptTlX], base);
    p.Top = Dots(h.words[kOptTlY], base);
    const uint32_t right = Dots(h.words[kOptBrX], base), bottom = Dots(h.words[kOptBrY], base);
    p.Width = right > p.Left ? right - p.Left : 0;
    p.Length = static_cast<int32_t>(bottom > p.Top ? bottom - p.Top : 0);
    p.PixelNum = static_cast<uint32_t>(uint64_t(p.Width) * dpi / base) / 8 * 8;
    p.LineNum = static_cast<uint32_t>(uint64_t(p.Length) * dpi / base);
    p.ScanMode = mode->scanMode;
    p.BitsPerPixel = mode->bits;
    p.BytesPerLine = (p.PixelNum * mode->bits + 7) / 8;
    p.ScanMethod = source->method;
    p.Brightness = ToneByte(h.words[kOptBrightness]);
    p.Contrast = ToneByte(h.words[kOptContrast]);
    p.Threshold = static_cast<uint8_t>(h.words[kOptThreshold]);
    // Page mode: the driver feeds a sheet only when a page is asked for.
    p.CtrlMode = kCtrlFixedLength | kCtrlPage;
    p.ExtParam0 = ultrasonic->action;
    return p;
}

SANE_Parameters Parameters(const SCANPARAMETER_UNION& p, const std::string& mode)
{
    SANE_Parameters out{};
    const ModeEntry* m = Find(kModes, mode);
    out.format = m->frame;
    out.last_frame = SANE_TRUE;
    out.depth = m->bits == 1 ? 1 : 8;
    out.pixels_per_line = static_cast<SANE_Int>(p.PixelNum);
    out.lines = static_cast<SANE_Int>(p.LineNum);
    out.bytes_per_line = static_cast<SANE_Int>(p.BytesPerLine);
    return out;
}

// ---- The data callback -------------------------------------------------------

Handle* ByContext(uint32_t context)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_handles.find(context);
    return it == g_handles.end() ? nullptr : it->second;
}

long Delivered(uint32_t context, uint32_t*, uint8_t* buffer, uint32_t size, long, long, STATUSLIST* list)
{
    Handle* h = ByContext(context);
    if (!h)
        return 2;
    std::lock_guard<std::mutex> guard(h->lock);
    Page& page = h->page;
    page.started = true;
    const bool error = size == 0xFFFFFFFFu;
    if (buffer && !error) {
        page.bytes.insert(page.bytes.end(), buffer, buffer + size);
        page.total += size;
    }
    for (int i = 0; list && i < 10 && list->llCodes[i]; ++i) {
        const long code = static_cast<long>(list->llCodes[i]);
        if (code == kEndOfPage || code == kEndOfStack) {
            page.ended = true;
        } else if (code == kEndOfFeed) {
            Log("end of feed");
            page.feedEnded = true;
        } else if (IsMessage(code)) {
            Log("message %ld", code);
        } else if (!page.error) {
            page.error = code;
            page.ended = true;
        }
    }
    if (error) {
        page.ended = true;
        if (!page.error)
            page.error = -2999;
    }
    h->changed.notify_all();
    return 0;
}

// Ends the page scan of the handle (its read-out joined): the result of
// QXStopScan. Called with driverLock held.
long StopScan(Handle* h, unsigned long ctrl)
{
    if (!h->inScan)
        return 0;
    h->inScan = false;
    const long ret = g_driver.StopScan(h->context, &h->device, ctrl);
    Log("QXStopScan %lu -> %ld", ctrl, ret);
    return ret;
}

void EndJob(Handle* h)
{
    StopScan(h, 1);
    if (h->inJob) {
        const long ret = g_driver.StopJob(h->context, &h->device);
        Log("QXStopJob -> %ld", ret);
        h->inJob = false;
    }
}

// A driver status of a device that went away or failed: the handle is no
// longer usable.
void NoteFailure(Handle* h, long status)
{
    if (SaneStatus(status) == SANE_STATUS_IO_ERROR)
        h->lost = true;
}

// Wakes a waiting sane_start or sane_read and ends the page and the job.
void Cancel(Handle* h)
{
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->cancelled = true;
        h->changed.notify_all();
    }
    std::lock_guard<std::mutex> driver(h->driverLock);
    EndJob(h);
    h->pending = 0;
}

// The page's scan call ended with an end of feed: the next one goes on with
// the page. Called with driverLock held.
SANE_Status ContinuePage(Handle* h)
{
    const long stop = StopScan(h, 0);
    long ret = stop;
    if (!ret) {
        {
            std::lock_guard<std::mutex> guard(h->lock);
            h->page.feedEnded = false;
            h->page.continuedAt = h->page.total;
        }
        ret = g_driver.StartScan(h->context, &h->device, Delivered, 64 * 1024);
        Log("QXStartScan (page goes on) -> %ld", ret);
    }
    if (ret) {
        Log("driver status %ld", ret);
        NoteFailure(h, ret);
        EndJob(h);
        return SaneStatus(ret);
    }
    h->inScan = true;
    return SANE_STATUS_GOOD;
}

}  // namespace

// ---- SANE entry points -----------------------------------------------------------

extern "C" {

SANE_Status sane_lld2_init(SANE_Int* version, SANE_Auth_Callback)
{
    if (version)
        *version = SANE_VERSION_CODE(1, 0, 0);
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_driver.lib && !LoadDriver()) {
        Log("sane_init -> %d", SANE_STATUS_IO_ERROR);
        return SANE_STATUS_IO_ERROR;
    }
    const long ret = g_driver.InitializeDriver(1);
    g_started = ret == 0;
    Log("sane_init -> %ld", ret);
    return g_started ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

void sane_lld2_exit(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Log("sane_exit");
    if (g_started)
        g_driver.TerminateDriver();
    g_started = false;
    g_listed.clear();
    g_records.clear();
    g_array.clear();
}

SANE_Status sane_lld2_get_devices(const SANE_Device*** list, SANE_Bool)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_listed.clear();
    // With no device open the driver starts again, so it sees what is plugged
    // in now.
    if (g_handles.empty() && g_driver.lib) {
        if (g_started)
            g_driver.TerminateDriver();
        g_started = g_driver.InitializeDriver(1) == 0;
    }
    DEVLIST* devices = nullptr;
    unsigned count = 0;
    if (g_started && g_driver.GetDeviceList(0, &devices, &count) == 0 && devices) {
        for (DEVLISTENTRY* e = devices->pEntry; e; e = e->pNext) {
            Listed l{e->DeviceName, e->VendorName, e->ModelName, "sheetfed scanner"};
            uint32_t device = 0;
            void* ability = nullptr;
            if (g_driver.InitializeDevice(0, e->DeviceName, &device) == 0 &&
                g_driver.GetDeviceAbility(0, &device, &ability) == 0) {
                QX_DeviceAbility200 a;
                std::memcpy(&a, ability, sizeof a);
                std::string* texts[3] = {&l.vendor, &l.model, &l.type};
                for (int i = 0; i < 3; ++i)
                    if (a.pszText[i] && *a.pszText[i])
                        *texts[i] = a.pszText[i];
                g_driver.MemFree(nullptr, ability);
            }
            g_listed.push_back(l);
        }
        g_driver.MemFree(nullptr, devices);
    }
    g_records.clear();
    for (const Listed& l : g_listed)
        g_records.push_back({l.name.c_str(), l.vendor.c_str(), l.model.c_str(), l.type.c_str()});
    g_array.clear();
    for (const SANE_Device& r : g_records)
        g_array.push_back(&r);
    g_array.push_back(nullptr);
    *list = g_array.data();
    Log("sane_get_devices -> %zu", g_listed.size());
    return SANE_STATUS_GOOD;
}

SANE_Status sane_lld2_open(SANE_String_Const name, SANE_Handle* handle)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto h = std::make_unique<Handle>();
    long ret = g_started ? g_driver.InitializeDevice(0, name, &h->device) : -2019;
    Log("sane_open %s -> %ld", name, ret);
    if (ret)
        return ret == -2019 ? SANE_STATUS_INVAL : SaneStatus(ret);
    h->name = name;
    h->context = g_nextContext++;
    void* ability = nullptr;
    uint8_t paths = 0;
    if (g_driver.GetDeviceAbility(0, &h->device, &ability) == 0) {
        QX_DeviceAbility200 a;
        std::memcpy(&a, ability, sizeof a);
        if (a.wWord16)
            h->baseRes = a.wWord16;
        paths = static_cast<uint8_t>(a.dwWord54);
        g_driver.MemFree(nullptr, ability);
    }
    for (const SourcePath& s : kSourcePaths)
        if (paths & s.bits)
            h->sources.push_back(s.name);
    h->sources.push_back(nullptr);
    std::copy(std::begin(kDescriptors), std::end(kDescriptors), h->descriptors);
    h->descriptors[kOptSource].constraint.string_list = h->sources.data();
    h->words[kOptCount] = kOptions;
    h->strings[kOptMode] = "Color";
    h->strings[kOptSource] = h->sources[0] ? h->sources[0] : "";
    h->strings[kOptUltrasonic] = "Disable";
    h->words[kOptResolution] = 200;
    h->words[kOptBrX] = SANE_FIX(210.0);
    h->words[kOptBrY] = SANE_FIX(297.0);
    h->words[kOptThreshold] = 128;
    g_handles[h->context] = h.get();
    *handle = h.release();
    return SANE_STATUS_GOOD;
}

void sane_lld2_close(SANE_Handle handle)
{
    Handle* h = static_cast<Handle*>(handle);
    Log("sane_close %s", h->name.c_str());
    Cancel(h);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_handles.erase(h->context);
    }
    delete h;
}

const SANE_Option_Descriptor* sane_lld2_get_option_descriptor(SANE_Handle handle, SANE_Int option)
{
    Handle* h = static_cast<Handle*>(handle);
    return option >= 0 && option < kOptions ? &h->descriptors[option] : nullptr;
}

SANE_Status sane_lld2_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void* value,
                                     SANE_Int* info)
{
    Handle* h = static_cast<Handle*>(handle);
    if (info)
        *info = 0;
    if (option < 0 || option >= kOptions || !value)
        return SANE_STATUS_INVAL;
    const SANE_Option_Descriptor& d = h->descriptors[option];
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
        return SANE_STATUS_GOOD;
    }
    SANE_Word w;
    std::memcpy(&w, value, sizeof w);
    Log("set %s %d", d.name, w);
    if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Word clamped = std::clamp(w, d.constraint.range->min, d.constraint.range->max);
        if (clamped != w && info)
            *info |= SANE_INFO_INEXACT;
        w = clamped;
    } else if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word* list = d.constraint.word_list;
        SANE_Word best = list[1];
        for (SANE_Word i = 1; i <= list[0]; ++i)
            if (std::abs(list[i] - w) < std::abs(best - w))
                best = list[i];
        if (best != w && info)
            *info |= SANE_INFO_INEXACT;
        w = best;
    }
    // The value taken goes back to the caller.
    std::memcpy(value, &w, sizeof w);
    h->words[option] = w;
    if (info)
        *info |= SANE_INFO_RELOAD_PARAMS;
    return SANE_STATUS_GOOD;
}

SANE_Status sane_lld2_get_parameters(SANE_Handle handle, SANE_Parameters* params)
{
    Handle* h = static_cast<Handle*>(handle);
    std::lock_guard<std::mutex> guard(h->driverLock);
    *params = Parameters(h->inJob ? h->record : Record(*h), h->strings[kOptMode]);
    return SANE_STATUS_GOOD;
}

SANE_Status sane_lld2_start(SANE_Handle handle)
{
    Handle* h = static_cast<Handle*>(handle);
    std::unique_lock<std::mutex> driver(h->driverLock);
    auto result = [](SANE_Status s) {
        Log("sane_start -> %d", s);
        return s;
    };
    if (h->lost)
        return result(SANE_STATUS_IO_ERROR);
    if (!g_driver.StartScan || !g_driver.StopScan)
        return result(SANE_STATUS_UNSUPPORTED);
    StopScan(h, 0);
    if (h->pending) {
        // The last page end reported a status the frontend must see.
        const long status = h->pending;
        h->pending = 0;
        EndJob(h);
        return result(SaneStatus(status));
    }
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->cancelled = false;
        h->page = Page{};
    }
    if (!h->inJob) {
        h->record = Record(*h);
        long ret = g_driver.SetParameter(h->context, &h->device, &h->record);
        Log("QXSetParameter -> %ld", ret);
        if (!ret) {
            ret = g_driver.StartJob(h->context, &h->device);
            Log("QXStartJob -> %ld", ret);
        }
        if (ret) {
            NoteFailure(h, ret);
            return result(SaneStatus(ret));
        }
        h->inJob = true;
    }
    const long ret = g_driver.StartScan(h->context, &h->device, Delivered, 64 * 1024);
    Log("QXStartScan -> %ld", ret);
    if (ret) {
        NoteFailure(h, ret);
        EndJob(h);
        return result(SaneStatus(ret));
    }
    h->inScan = true;
    driver.unlock();
    std::unique_lock<std::mutex> guard(h->lock);
    h->changed.wait(guard, [h] { return h->page.started || h->cancelled; });
    if (h->cancelled)
        return result(SANE_STATUS_CANCELLED);
    if (h->page.error && h->page.bytes.empty()) {
        const long error = h->page.error;
        guard.unlock();
        std::lock_guard<std::mutex> again(h->driverLock);
        NoteFailure(h, error);
        EndJob(h);
        Log("driver status %ld", error);
        return result(SaneStatus(error));
    }
    return result(SANE_STATUS_GOOD);
}

SANE_Status sane_lld2_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length)
{
    Handle* h = static_cast<Handle*>(handle);
    *length = 0;
    std::unique_lock<std::mutex> guard(h->lock);
    for (;;) {
        h->changed.wait(guard, [h] {
            return !h->page.bytes.empty() || h->page.ended || h->page.feedEnded || h->cancelled;
        });
        if (h->cancelled)
            return SANE_STATUS_CANCELLED;
        if (!h->page.bytes.empty() || h->page.ended)
            break;
        // An end of feed: the next scan call goes on with the page, unless
        // the last one brought nothing; then the page ends here, filled to
        // its announced size.
        if (h->page.total == h->page.continuedAt) {
            const size_t size = size_t(h->record.LineNum) * h->record.BytesPerLine;
            Log("end of feed without more data, page filled from %zu to %zu bytes", h->page.total, size);
            if (h->page.total < size) {
                h->page.bytes.resize(size - h->page.total, 0);
                h->page.total = size;
            }
            h->page.ended = true;
            break;
        }
        guard.unlock();
        {
            std::lock_guard<std::mutex> driver(h->driverLock);
            const SANE_Status s = ContinuePage(h);
            if (s != SANE_STATUS_GOOD) {
                Log("sane_read -> %d", s);
                return s;
            }
        }
        guard.lock();
    }
    if (!h->page.bytes.empty()) {
        const size_t n = std::min<size_t>(h->page.bytes.size(), static_cast<size_t>(std::max(maxLength, 0)));
        std::copy_n(h->page.bytes.begin(), n, data);
        h->page.bytes.erase(h->page.bytes.begin(), h->page.bytes.begin() + static_cast<long>(n));
        *length = static_cast<SANE_Int>(n);
        return SANE_STATUS_GOOD;
    }
    const long error = h->page.error;
    Log("page of %zu bytes", h->page.total);
    guard.unlock();
    // The page is over: its scan call ends here.
    std::lock_guard<std::mutex> driver(h->driverLock);
    const long stop = StopScan(h, 0);
    if (error) {
        Log("driver status %ld", error);
        NoteFailure(h, error);
        EndJob(h);
        Log("sane_read -> %d", SaneStatus(error));
        return SaneStatus(error);
    }
    if (stop) {
        Log("driver status %ld", stop);
        NoteFailure(h, stop);
        h->pending = stop;
    }
    Log("sane_read -> eof");
    return SANE_STATUS_EOF;
}

void sane_lld2_cancel(SANE_Handle handle)
{
    Log("sane_cancel");
    Cancel(static_cast<Handle*>(handle));
}

SANE_Status sane_lld2_set_io_mode(SANE_Handle, SANE_Bool nonBlocking)
{
    return nonBlocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_lld2_get_select_fd(SANE_Handle, SANE_Int*) { return SANE_STATUS_UNSUPPORTED; }

}  // extern "C"
