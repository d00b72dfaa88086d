// The driver side of libsane-lld2.so.1 over the generation-2 driver. It
// dlopens liblld2.so (LLD2_LIBRARY, else the loader's search) and calls only
// its exported C functions.
//
//   LLD2_LIBRARY   path of the driver library
//   SANELLD2_LOG   a file to which every SANE call and driver result is
//                  appended, one line each
//
// Devices are the driver's device list; vendor, model and type come from each
// device's ability record. The options map onto the scan-parameter record
// (tables below). A job is started at the first sane_start (QXStartJob), then
// every sane_start scans one page, or one side of a two-sided sheet
// (QXStartScan): the driver's callback fills the side's buffer that sane_read
// empties. sane_start returns once the page has data, has ended or has failed.
#include "sane_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <strings.h>

#include "QXDriver.h"
#include "ScanRecords.h"

namespace backend {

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
    kNotFound = -2019,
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

const StatusMap kStatusMap[] = {
    {kNoPaper, SANE_STATUS_NO_DOCS},       {kPaperJam, SANE_STATUS_JAMMED},
    {kCoverOpen, SANE_STATUS_COVER_OPEN},  {kMultiFeed, SANE_STATUS_JAMMED},
    {kEndOfPageMultiFeed, SANE_STATUS_JAMMED}, {kDriverBusy, SANE_STATUS_DEVICE_BUSY},
    {kScannerBusy, SANE_STATUS_DEVICE_BUSY}, {kParameterError, SANE_STATUS_INVAL},
    {kNoMemory, SANE_STATUS_NO_MEM},       {kReadAborted, SANE_STATUS_CANCELLED},
};

SANE_Status SaneStatus(long driver) { return MapStatus(kStatusMap, driver); }

// Statuses that come as a message beside the page's data; any other status
// ends the page.
const long kMessages[] = {kMultiFeed, kEndOfPageMultiFeed, kSkew, kBlankPage, kEndOfPageBlank};

bool IsMessage(long code)
{
    return std::find(std::begin(kMessages), std::end(kMessages), code) != std::end(kMessages);
}

// ---- Options ----------------------------------------------------------------

const Option kOffered[] = {kOptCount, kOptMode, kOptSource, kOptResolution, kOptTlX, kOptTlY, kOptBrX, kOptBrY,
                           kOptBrightness, kOptContrast, kOptThreshold, kOptUltrasonic};

struct ModeEntry {
    const char* name;
    uint32_t scanMode;
    uint8_t bits;
};
const ModeEntry kModes[] = {
    {"Color", kScanColor, 24},
    {"Gray", kScanGray, 8},
    {"Lineart", kScanLineart, 1},
};

struct SourceEntry {
    const char* name;
    uint16_t method;
    uint8_t paths;  // inquiry byte 55 (the ability record's word 54): the paper paths that give it
};
const SourceEntry kSources[] = {
    {"ADF Front", kMethodFeederFront, 0x70}, {"ADF Back", kMethodFeederRear, 0x04},
    {"ADF Duplex", kMethodFeederDuplex, 0x04}, {"Flatbed", kMethodFlatbed, 0xA0},
};

// "ultrasonic": the multi-feed action of ExtParam0 bits 4-5.
struct UltrasonicEntry {
    const char* name;
    uint32_t action;
};
const UltrasonicEntry kUltrasonic[] = {{"Enable", 1u << 4}, {"Disable", 0}};

// The device's 0-255 tone value, 128 neutral, of a -100..100 option value.
uint8_t ToneByte(SANE_Word v)
{
    return static_cast<uint8_t>(v <= 0 ? 128 + v * 128 / 100 : 128 + v * 127 / 100);
}

Driver g_driver;
bool g_started = false;
// The devices a handle holds, by their listed name, with what the listing
// shows of them: one handle a device, and nobody else talks to it meanwhile
// (its job's thread is its only user).
std::map<std::string, DeviceRecord> g_held;

bool LoadDriver()
{
    Driver d;
    d.lib = OpenDriverLibrary("LLD2_LIBRARY", "liblld2.so");
    if (!d.lib)
        return false;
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
    p.ScanMethod = source ? source->method : uint16_t(kMethodFlatbed);
    p.Brightness = ToneByte(h.words[kOptBrightness]);
    p.Contrast = ToneByte(h.words[kOptContrast]);
    p.Threshold = static_cast<uint8_t>(h.words[kOptThreshold]);
    // Page mode: the driver feeds a sheet only when a page is asked for.
    p.CtrlMode = kCtrlFixedLength | kCtrlPage;
    p.ExtParam0 = ultrasonic->action;
    return p;
}

}  // namespace

struct DriverHandle {
    uint32_t device = 0;  // the driver's handle
    std::string held;     // the key of g_held, once opened
    SCANPARAMETER_UNION record{};  // of the running job
    bool inScan = false;  // QXStartScan ran and QXStopScan did not yet
    bool lost = false;    // the device went away: only sane_close is left
    long pending = 0;     // a status of the last page end for the next sane_start
};

void DriverHandleDelete::operator()(DriverHandle* d) const { delete d; }

const DriverInfo kDriver = {"SANELLD2_LOG", kOffered, std::size(kOffered)};

namespace {

// ---- The data callback -------------------------------------------------------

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
// QXStopScan.
long StopScan(Handle& h, unsigned long ctrl)
{
    DriverHandle& d = *h.driver;
    if (!d.inScan)
        return 0;
    d.inScan = false;
    const long ret = g_driver.StopScan(h.context, &d.device, ctrl);
    Log("QXStopScan %lu -> %ld", ctrl, ret);
    return ret;
}

void EndJob(Handle& h)
{
    StopScan(h, 1);
    if (h.inJob) {
        const long ret = g_driver.StopJob(h.context, &h.driver->device);
        Log("QXStopJob -> %ld", ret);
        std::lock_guard<std::mutex> guard(h.lock);
        h.inJob = false;
    }
}

// A driver status of a device that went away or failed: the handle is no
// longer usable.
void NoteFailure(Handle& h, long status)
{
    if (SaneStatus(status) == SANE_STATUS_IO_ERROR)
        h.driver->lost = true;
}

// The page's scan call ended with an end of feed: the next one goes on with
// the page.
SANE_Status ContinuePage(Handle& h)
{
    long ret = StopScan(h, 0);
    if (!ret) {
        {
            std::lock_guard<std::mutex> guard(h.lock);
            h.page.feedEnded = false;
            h.page.continuedAt = h.page.total;
        }
        ret = g_driver.StartScan(h.context, &h.driver->device, Delivered, 64 * 1024);
        Log("QXStartScan (page goes on) -> %ld", ret);
    }
    if (ret) {
        Log("driver status %ld", ret);
        NoteFailure(h, ret);
        EndJob(h);
        return SaneStatus(ret);
    }
    h.driver->inScan = true;
    return SANE_STATUS_GOOD;
}

// Every block the driver handed over is the caller's to give back: the
// list's head, its entry array and each entry's texts.
void FreeDeviceList(DEVLIST* list)
{
    if (!list)
        return;
    for (DEVLISTENTRY* e = list->pEntry; e; e = e->pNext)
        for (char* text : {e->DeviceName, e->VendorName, e->ModelName, e->SerialNumber, e->Interface})
            g_driver.MemFree(nullptr, text);
    g_driver.MemFree(nullptr, list->pEntry);
    g_driver.MemFree(nullptr, list);
}

// The ability record of an initialised device, or false; its first three
// texts (vendor, model, type) into `texts` when asked. The record and its
// five texts are given back: the copy's text pointers are null.
bool ReadAbility(uint32_t* device, QX_DeviceAbility200* out, std::string* texts)
{
    void* ability = nullptr;
    if (g_driver.GetDeviceAbility(0, device, &ability) != 0 || !ability)
        return false;
    std::memcpy(out, ability, sizeof *out);
    char* blocks[5] = {out->pszText[0], out->pszText[1], out->pszText[2], out->pszInterface, out->pszInterface2};
    for (int i = 0; texts && i < 3; ++i)
        texts[i] = blocks[i] ? blocks[i] : "";
    for (char* block : blocks)
        g_driver.MemFree(nullptr, block);
    g_driver.MemFree(nullptr, ability);
    out->pszText[0] = out->pszText[1] = out->pszText[2] = out->pszInterface = out->pszInterface2 = nullptr;
    return true;
}

bool Ability(uint32_t* device, QX_DeviceAbility200* out) { return ReadAbility(device, out, nullptr); }

// The vendor, model and type texts of the ability record into `listed`.
void AbilityTexts(uint32_t* device, DeviceRecord* listed)
{
    QX_DeviceAbility200 a;
    std::string got[3];
    if (!ReadAbility(device, &a, got))
        return;
    std::string* texts[3] = {&listed->vendor, &listed->model, &listed->type};
    for (int i = 0; i < 3; ++i)
        if (!got[i].empty())
            *texts[i] = got[i];
}

// The device list's entry that `name` opens, as the driver finds it (without
// regard to case; "" the first), or none.
bool ListedAs(const char* name, DeviceRecord* out)
{
    DEVLIST* devices = nullptr;
    unsigned count = 0;
    bool found = false;
    if (g_started && g_driver.GetDeviceList(0, &devices, &count) == 0 && devices) {
        for (DEVLISTENTRY* e = devices->pEntry; e && !found; e = e->pNext) {
            if (*name && strcasecmp(name, e->DeviceName) != 0)
                continue;
            *out = DeviceRecord{e->DeviceName, e->VendorName, e->ModelName, "sheetfed scanner"};
            found = true;
        }
        FreeDeviceList(devices);
    }
    return found;
}

}  // namespace

// ---- The driver side -----------------------------------------------------------

SANE_Status DriverInit()
{
    if (!g_driver.lib && !LoadDriver()) {
        Log("sane_init -> %d", SANE_STATUS_IO_ERROR);
        return SANE_STATUS_IO_ERROR;
    }
    const long ret = g_driver.InitializeDriver(1);
    g_started = ret == 0;
    Log("sane_init -> %ld", ret);
    return g_started ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

void DriverExit()
{
    if (g_started)
        g_driver.TerminateDriver();
    g_started = false;
}

std::vector<DeviceRecord> DriverDevices(bool anyOpen)
{
    // With no device open the driver starts again, so it sees what is plugged
    // in now.
    if (!anyOpen && g_driver.lib) {
        if (g_started)
            g_driver.TerminateDriver();
        g_started = g_driver.InitializeDriver(1) == 0;
    }
    std::vector<DeviceRecord> listed;
    DEVLIST* devices = nullptr;
    unsigned count = 0;
    if (g_started && g_driver.GetDeviceList(0, &devices, &count) == 0 && devices) {
        for (DEVLISTENTRY* e = devices->pEntry; e; e = e->pNext) {
            // A device a handle holds is shown as it was opened: starting it
            // again would reset it under the handle's job.
            const auto held = g_held.find(e->DeviceName);
            if (held != g_held.end()) {
                listed.push_back(held->second);
                continue;
            }
            DeviceRecord l{e->DeviceName, e->VendorName, e->ModelName, "sheetfed scanner"};
            uint32_t device = 0;
            if (g_driver.InitializeDevice(0, e->DeviceName, &device) == 0) {
                AbilityTexts(&device, &l);
                g_driver.TerminateDevice(0, &device);
            }
            listed.push_back(l);
        }
        FreeDeviceList(devices);
    }
    return listed;
}

SANE_Status DriverOpen(Handle& h, const char* name)
{
    // A device another handle holds is busy; the driver is not asked, as its
    // open would reset the device.
    DeviceRecord listed;
    const bool known = ListedAs(name, &listed);
    if (known && g_held.count(listed.name)) {
        Log("sane_open %s -> busy", name);
        return SANE_STATUS_DEVICE_BUSY;
    }
    h.driver.reset(new DriverHandle);
    const long ret = g_started ? g_driver.InitializeDevice(0, name, &h.driver->device) : kNotFound;
    Log("sane_open %s -> %ld", name, ret);
    if (ret == kNotFound) {
        const SANE_Status status = UnknownDeviceStatus(name);
        Log("sane_open %s -> not listed: %d", name, status);
        return status;
    }
    if (ret)
        return SaneStatus(ret);
    uint8_t paths = 0;
    QX_DeviceAbility200 a;
    if (Ability(&h.driver->device, &a)) {
        if (a.wWord16)
            h.baseRes = a.wWord16;
        paths = static_cast<uint8_t>(a.dwWord54);
    }
    if (!known)
        listed = DeviceRecord{name, "", "", "sheetfed scanner"};
    AbilityTexts(&h.driver->device, &listed);
    h.driver->held = listed.name;
    g_held[listed.name] = listed;
    for (const SourceEntry& s : kSources)
        if (paths & s.paths)
            h.sources.push_back(s.name);
    return SANE_STATUS_GOOD;
}

void DriverClose(Handle& h)
{
    DriverHandle* d = h.driver.get();
    if (!d || d->held.empty())
        return;
    g_held.erase(d->held);
    d->held.clear();
    if (g_started) {
        const long ret = g_driver.TerminateDevice(h.context, &d->device);
        Log("QXTerminateDevice -> %ld", ret);
    }
}

SANE_Parameters DriverParameters(const Handle& h)
{
    const SCANPARAMETER_UNION p = h.inJob ? h.driver->record : Record(h);
    return SideParameters(h.strings[kOptMode], p.PixelNum, p.LineNum, p.BytesPerLine);
}

SANE_Status DriverStart(Handle& h)
{
    DriverHandle& d = *h.driver;
    std::unique_lock<std::mutex> driver(h.driverLock);
    if (d.lost)
        return SANE_STATUS_IO_ERROR;
    if (!g_driver.StartScan || !g_driver.StopScan)
        return SANE_STATUS_UNSUPPORTED;
    // A device that names no paper path has no source to scan from.
    if (!Find(kSources, h.strings[kOptSource])) {
        Log("sane_start: no paper path");
        return SANE_STATUS_INVAL;
    }
    StopScan(h, 0);
    if (d.pending) {
        // The last page end reported a status the frontend must see.
        const long status = d.pending;
        d.pending = 0;
        EndJob(h);
        return SaneStatus(status);
    }
    {
        std::lock_guard<std::mutex> guard(h.lock);
        h.cancelled = false;
        h.page = Page{};
    }
    if (!h.inJob) {
        d.record = Record(h);
        long ret = g_driver.SetParameter(h.context, &d.device, &d.record);
        Log("QXSetParameter -> %ld", ret);
        if (!ret) {
            ret = g_driver.StartJob(h.context, &d.device);
            Log("QXStartJob -> %ld", ret);
        }
        if (ret) {
            NoteFailure(h, ret);
            return SaneStatus(ret);
        }
        std::lock_guard<std::mutex> guard(h.lock);
        h.inJob = true;
    }
    const long ret = g_driver.StartScan(h.context, &d.device, Delivered, 64 * 1024);
    Log("QXStartScan -> %ld", ret);
    if (ret) {
        NoteFailure(h, ret);
        EndJob(h);
        return SaneStatus(ret);
    }
    d.inScan = true;
    driver.unlock();
    std::unique_lock<std::mutex> guard(h.lock);
    if (!WaitChanged(h, guard, [&h] { return h.page.started || h.cancelled; }) || h.cancelled)
        return SANE_STATUS_CANCELLED;
    if (h.page.error && h.page.bytes.empty()) {
        const long error = h.page.error;
        guard.unlock();
        std::lock_guard<std::mutex> again(h.driverLock);
        NoteFailure(h, error);
        EndJob(h);
        Log("driver status %ld", error);
        return SaneStatus(error);
    }
    return SANE_STATUS_GOOD;
}

SANE_Status DriverFill(Handle& h)
{
    std::unique_lock<std::mutex> guard(h.lock);
    for (;;) {
        const bool ready = WaitChanged(h, guard, [&h] {
            return !h.page.bytes.empty() || h.page.ended || h.page.feedEnded || h.cancelled;
        });
        if (!ready || h.cancelled)
            return SANE_STATUS_CANCELLED;
        if (!h.page.bytes.empty() || h.page.ended)
            return SANE_STATUS_GOOD;
        // An end of feed: the next scan call goes on with the page, unless
        // the last one brought nothing; then the page ends here (and is
        // filled to its announced size).
        if (h.page.total == h.page.continuedAt) {
            Log("end of feed without more data");
            h.page.ended = true;
            return SANE_STATUS_GOOD;
        }
        guard.unlock();
        {
            std::lock_guard<std::mutex> driver(h.driverLock);
            const SANE_Status s = ContinuePage(h);
            if (s != SANE_STATUS_GOOD) {
                Log("sane_read -> %d", s);
                return s;
            }
        }
        guard.lock();
    }
}

SANE_Status DriverEndSide(Handle& h)
{
    long error;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        error = h.page.error;
    }
    // The page is over: its scan call ends here.
    const long stop = StopScan(h, 0);
    if (error) {
        Log("driver status %ld", error);
        NoteFailure(h, error);
        EndJob(h);
        return SaneStatus(error);
    }
    if (stop) {
        Log("driver status %ld", stop);
        NoteFailure(h, stop);
        h.driver->pending = stop;
    }
    return SANE_STATUS_EOF;
}

void DriverCancel(Handle& h)
{
    std::lock_guard<std::mutex> driver(h.driverLock);
    EndJob(h);
    h.driver->pending = 0;
}

}  // namespace backend
