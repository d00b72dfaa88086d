// The driver side of libsane-lld1.so.1 over the generation-1 driver. It
// dlopens liblld1.so (LLD1_LIBRARY, else the loader's search) and calls only
// its exported functions.
//
//   LLD1_LIBRARY   path of the driver library
//   SANELLD1_LOG   a file to which every SANE call and driver result is
//                  appended, one line each
//
// Devices are the driver's device list. The driver serves one device at a
// time: sane_open starts the driver and initialises the named device,
// sane_close ends the driver. The options map onto the scan-parameter record
// (tables below), given to the driver before the first side of a scan; every
// sane_start then starts one side (StartScan) and sane_read pulls its data
// (ReadScanEx2) until the driver reports the page's end. A driver without the
// pull read still lists and opens devices; its sides fail to start.
#include "sane_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lld1.h"
#include "lld1_driver.h"

namespace backend {

// ---- The driver's exports --------------------------------------------------

namespace {

constexpr uint32_t kReportEffective = 0x10000000;  // dwEffectiveSize and dwEffectiveOffset are set
constexpr uint8_t kPageEnded = 0x02;               // bStatus[0]: the page ended in this call
constexpr uint32_t kReadSize = 64 * 1024;

using ReadScanEx2Fn = uint8_t (*)(IOStatus2*);

struct Driver {
    void* lib = nullptr;
    decltype(&::InitializeDriver) InitializeDriver = nullptr;
    decltype(&::TerminateDriver) TerminateDriver = nullptr;
    decltype(&::GetScannerStatus) GetScannerStatus = nullptr;
    decltype(&::GetScannerStatusEx) GetScannerStatusEx = nullptr;
    decltype(&::GetDeviceList) GetDeviceList = nullptr;
    decltype(&::DestroyDeviceList) DestroyDeviceList = nullptr;
    decltype(&::SelectDevice) SelectDevice = nullptr;
    decltype(&::GetOperatingDeviceName) GetOperatingDeviceName = nullptr;
    decltype(&::InitializeScanner) InitializeScanner = nullptr;
    decltype(&::SetScanParameter) SetScanParameter = nullptr;
    decltype(&::StartScan) StartScan = nullptr;
    decltype(&::StopScan) StopScan = nullptr;
    decltype(&::DoCancel) DoCancel = nullptr;
    decltype(&::EndScanJob) EndScanJob = nullptr;
    ReadScanEx2Fn ReadScanEx2 = nullptr;  // null in a driver without the pull read
};

// ---- Status mapping ---------------------------------------------------------

// Short status codes the backend tells apart.
enum : long {
    kPaperJam = 103,
    kCoverOpen = 104,
    kNoPaper = 105,
    kNotFound = 129,
    kParameterRefused = 151,
    kReadAborted = 159,
    kScannerBusy = 162,
    kMultiFeed = 187,
    kFlatbedCoverOpen = 196,
    kUnknown = 123,
};

const StatusMap kStatusMap[] = {
    {kNoPaper, SANE_STATUS_NO_DOCS},          {kPaperJam, SANE_STATUS_JAMMED},
    {kCoverOpen, SANE_STATUS_COVER_OPEN},     {kFlatbedCoverOpen, SANE_STATUS_COVER_OPEN},
    {kMultiFeed, SANE_STATUS_JAMMED},         {kReadAborted, SANE_STATUS_CANCELLED},
    {kParameterRefused, SANE_STATUS_INVAL},   {kScannerBusy, SANE_STATUS_DEVICE_BUSY},
};

// Statuses that come as a message beside the page's data: logged, the page
// is kept.
const long kMessages[] = {kMultiFeed};

bool IsMessage(long code)
{
    return std::find(std::begin(kMessages), std::end(kMessages), code) != std::end(kMessages);
}

// ---- Options ----------------------------------------------------------------

const Option kOffered[] = {kOptCount, kOptMode, kOptSource, kOptResolution, kOptTlX, kOptTlY, kOptBrX, kOptBrY};

struct ModeEntry {
    const char* name;
    uint8_t scanMode;
    uint8_t bits;
};
const ModeEntry kModes[] = {{"Color", 4, 24}, {"Gray", 2, 8}, {"Lineart", 0, 1}};

struct SourceEntry {
    const char* name;
    uint8_t method;
};
const SourceEntry kSources[] = {{"Flatbed", 0}, {"ADF Front", 1}, {"ADF Duplex", 4}, {"ADF Back", 5}};

constexpr unsigned kUnit = 300;  // the record's positions and lengths are in 1/300 inch

Driver g_driver;
bool g_open = false;  // a handle holds the driver

bool LoadDriver()
{
    Driver d;
    d.lib = OpenDriverLibrary("LLD1_LIBRARY", "liblld1.so");
    if (!d.lib)
        return false;
    bool ok = Bind(d.lib, "InitializeDriver", &d.InitializeDriver) &&
              Bind(d.lib, "TerminateDriver", &d.TerminateDriver) &&
              Bind(d.lib, "GetScannerStatus", &d.GetScannerStatus) &&
              Bind(d.lib, "GetScannerStatusEx", &d.GetScannerStatusEx) &&
              Bind(d.lib, "GetDeviceList", &d.GetDeviceList) &&
              Bind(d.lib, "DestroyDeviceList", &d.DestroyDeviceList) &&
              Bind(d.lib, "SelectDevice", &d.SelectDevice) &&
              Bind(d.lib, "GetOperatingDeviceName", &d.GetOperatingDeviceName) &&
              Bind(d.lib, "InitializeScanner", &d.InitializeScanner) &&
              Bind(d.lib, "SetScanParameter", &d.SetScanParameter) && Bind(d.lib, "StartScan", &d.StartScan) &&
              Bind(d.lib, "StopScan", &d.StopScan) && Bind(d.lib, "DoCancel", &d.DoCancel) &&
              Bind(d.lib, "EndScanJob", &d.EndScanJob) && Bind(d.lib, "ReadScanEx2", &d.ReadScanEx2, false);
    if (!ok) {
        dlclose(d.lib);
        return false;
    }
    g_driver = d;
    return true;
}

// The short status code of the driver's last failure, or of its pending
// message; the long code beside it is logged.
long DriverStatus()
{
    uint8_t code = 0;
    uint64_t longCode = 0;
    g_driver.GetScannerStatus(0, 0, 0, &code);
    g_driver.GetScannerStatusEx(0, 0, 0, &longCode);
    Log("driver status %u (%llu)", unsigned(code), static_cast<unsigned long long>(longCode));
    return code;
}

}  // namespace

SANE_Status Lld1SaneStatus(long code) { return MapStatus(kStatusMap, code); }

bool Lld1IsMessage(long code) { return IsMessage(code); }

tagScanParameter Lld1Record(const Handle& h)
{
    const ModeEntry* mode = Find(kModes, h.strings[kOptMode]);
    const SourceEntry* source = Find(kSources, h.strings[kOptSource]);
    const unsigned dpi = static_cast<unsigned>(h.words[kOptResolution]);
    tagScanParameter p{};
    const uint32_t left = Dots(h.words[kOptTlX], kUnit), top = Dots(h.words[kOptTlY], kUnit);
    const uint32_t right = Dots(h.words[kOptBrX], kUnit), bottom = Dots(h.words[kOptBrY], kUnit);
    p.Left = static_cast<uint16_t>(left);
    p.Top = static_cast<uint16_t>(top);
    p.Width = static_cast<uint16_t>(right > left ? right - left : 0);
    p.Length = static_cast<uint16_t>(bottom > top ? bottom - top : 0);
    // Whole units of 8 pixels and whole lines at the scan resolution.
    p.PixelNum = static_cast<uint16_t>(p.Width * dpi / kUnit / 8 * 8);
    p.LineNum = static_cast<uint16_t>(p.Length * dpi / kUnit);
    p.XRes = p.YRes = static_cast<uint16_t>(dpi);
    p.ScanMode = mode->scanMode;
    p.BitPerPixel = mode->bits;
    p.ScanMethod = source ? source->method : 0;
    p.Brightness = p.Contrast = 128;
    // One sheet a job: a batch job feeds sheets ahead of the frontend's
    // pages, and those a frontend that stops early never reads would be
    // lost. Each sane_start after a sheet starts the next job, which first
    // looks for paper.
    p.EnableBatchScan = 0;
    p.byPagesThisJob = 0;
    return p;
}

// ---- Handles ----------------------------------------------------------------

struct DriverHandle {
    tagScanParameter record{};  // of the running scan
    bool inSide = false;  // StartScan ran and StopScan did not yet
    bool lost = false;    // the device went away: only sane_close is left
    long pending = 0;     // a status of the last side's end for the next sane_start
};

void DriverHandleDelete::operator()(DriverHandle* d) const { delete d; }

const DriverInfo kDriver = {"SANELLD1_LOG", kOffered, std::size(kOffered)};

namespace {

// A status that ends the scan: an I/O error leaves the handle unusable.
SANE_Status Failed(Handle& h, long code)
{
    const SANE_Status status = code ? Lld1SaneStatus(code) : SANE_STATUS_IO_ERROR;
    if (status == SANE_STATUS_IO_ERROR)
        h.driver->lost = true;
    return status;
}

// Ends the side: the result of StopScan as a status code (0 when it ended
// cleanly or with a message).
long StopSide(Handle& h)
{
    DriverHandle& d = *h.driver;
    if (!d.inSide)
        return 0;
    d.inSide = false;
    const uint8_t ok = g_driver.StopScan();
    Log("StopScan -> %u", unsigned(ok));
    if (ok)
        return 0;
    const long code = DriverStatus();
    if (IsMessage(code)) {
        Log("message %ld", code);
        return 0;
    }
    return code ? code : kUnknown;
}

void EndScan(Handle& h)
{
    StopSide(h);
    if (h.inJob) {
        const uint8_t ok = g_driver.EndScanJob();
        Log("EndScanJob -> %u", unsigned(ok));
        std::lock_guard<std::mutex> guard(h.lock);
        h.inJob = false;
    }
}

// One pull of the side's data into its buffer. Called with driverLock held.
void Pull(Handle& h)
{
    std::vector<uint8_t> buffer(kReadSize);
    IOStatus2 r{};
    r.dwSize = sizeof r;
    r.dwFlags = kReportEffective;
    r.pBuffer = buffer.data();
    r.dwBufferSize = kReadSize;
    const uint8_t ok = g_driver.ReadScanEx2(&r);
    // The page's bytes of this call; the rest is padding.
    const uint32_t offset = std::min(r.dwEffectiveOffset, kReadSize);
    const uint32_t size = std::min(r.dwEffectiveSize, kReadSize - offset);
    const bool ended = r.bStatus[0] & kPageEnded;
    long failure = 0;
    if (!ok) {
        const long code = DriverStatus();
        // A message comes with data; a failure places nothing (a failure
        // after data of this call comes again with the next call).
        if (size || ended) {
            if (IsMessage(code))
                Log("message %ld", code);
        } else {
            failure = code ? code : kUnknown;
        }
    }
    std::lock_guard<std::mutex> guard(h.lock);
    Page& page = h.page;
    page.started = true;
    page.bytes.insert(page.bytes.end(), buffer.begin() + offset, buffer.begin() + offset + size);
    page.total += size;
    page.ended |= ended || failure;
    if (failure && !page.error)
        page.error = failure;
}

}  // namespace

// ---- The driver side -----------------------------------------------------------

SANE_Status DriverInit()
{
    const bool loaded = g_driver.lib || LoadDriver();
    Log("sane_init -> %d", loaded ? 0 : 1);
    return loaded ? SANE_STATUS_GOOD : SANE_STATUS_IO_ERROR;
}

void DriverExit() {}

std::vector<DeviceRecord> DriverDevices(bool)
{
    std::vector<DeviceRecord> listed;
    DeviceInformation* list = nullptr;
    uint32_t count = 0;
    if (g_driver.lib && g_driver.GetDeviceList(&list, &count, 0) && list) {
        for (uint32_t i = 0; i < count; ++i) {
            const DeviceInformation& e = list[i];
            listed.push_back({std::string(e.szDeviceName, strnlen(e.szDeviceName, sizeof e.szDeviceName)),
                              std::string(e.szVendorName, strnlen(e.szVendorName, sizeof e.szVendorName)),
                              std::string(e.szModelName, strnlen(e.szModelName, sizeof e.szModelName)),
                              "scanner"});
        }
        g_driver.DestroyDeviceList(list);
    }
    return listed;
}

SANE_Status DriverOpen(Handle& h, const char* name)
{
    if (!g_driver.lib) {
        Log("sane_open %s -> no driver", name);
        return SANE_STATUS_IO_ERROR;
    }
    if (g_open) {
        Log("sane_open %s -> busy", name);
        return SANE_STATUS_DEVICE_BUSY;
    }
    // Only a name listed opens ("" the first one listed): the driver takes a
    // name that is no device's serial for a device whose serial it holds.
    const std::vector<DeviceRecord> listed = DriverDevices(false);
    const auto device = std::find_if(listed.begin(), listed.end(),
                                     [name](const DeviceRecord& d) { return !*name || d.name == name; });
    if (device == listed.end()) {
        const SANE_Status status = UnknownDeviceStatus(name);
        Log("sane_open %s -> not listed: %d", name, status);
        return status;
    }
    h.driver.reset(new DriverHandle);
    const bool ok = g_driver.InitializeDriver() && g_driver.SelectDevice(device->name.c_str()) &&
                    g_driver.InitializeScanner();
    const long code = ok ? 0 : DriverStatus();
    Log("sane_open %s -> %ld", name, code);
    if (!ok) {
        g_driver.TerminateDriver();
        // A listed scanner the driver cannot take is held by another opener.
        return code == kNotFound ? SANE_STATUS_DEVICE_BUSY : code ? Lld1SaneStatus(code) : SANE_STATUS_IO_ERROR;
    }
    // The driver enumerates again after the listing: when the named scanner
    // was taken in between, the name's ids alone select another one. Its
    // name, serial and all, must be the one asked for.
    char operated[sizeof DeviceInformation::szDeviceName] = {};
    if (!g_driver.GetOperatingDeviceName(operated, sizeof operated) || device->name != operated) {
        Log("sane_open %s -> busy: the driver operates %s", name, operated);
        g_driver.TerminateDriver();
        return SANE_STATUS_DEVICE_BUSY;
    }
    g_open = true;
    for (const SourceEntry& s : kSources)
        h.sources.push_back(s.name);
    h.baseRes = kUnit;
    return SANE_STATUS_GOOD;
}

void DriverClose(Handle&)
{
    const uint8_t ok = g_driver.TerminateDriver();
    Log("TerminateDriver -> %u", unsigned(ok));
    g_open = false;
}

SANE_Parameters DriverParameters(const Handle& h)
{
    const tagScanParameter p = h.inJob ? h.driver->record : Lld1Record(h);
    return SideParameters(h.strings[kOptMode], p.PixelNum, p.LineNum, (uint32_t(p.PixelNum) * p.BitPerPixel + 7) / 8);
}

SANE_Status DriverStart(Handle& h)
{
    std::lock_guard<std::mutex> driver(h.driverLock);
    DriverHandle& d = *h.driver;
    if (d.lost)
        return SANE_STATUS_IO_ERROR;
    if (!g_driver.ReadScanEx2) {
        Log("missing ReadScanEx2");
        return SANE_STATUS_UNSUPPORTED;
    }
    if (const long stop = StopSide(h))
        d.pending = stop;
    if (d.pending) {
        // The last side's end reported a status the frontend must see.
        const long status = d.pending;
        d.pending = 0;
        EndScan(h);
        return Failed(h, status);
    }
    {
        std::lock_guard<std::mutex> guard(h.lock);
        h.cancelled = false;
        h.page = Page{};
    }
    if (!h.inJob) {
        d.record = Lld1Record(h);
        const uint8_t ok = g_driver.SetScanParameter(&d.record);
        Log("SetScanParameter -> %u", unsigned(ok));
        if (!ok)
            return Failed(h, DriverStatus());
        std::lock_guard<std::mutex> guard(h.lock);
        h.inJob = true;
    }
    const uint8_t ok = g_driver.StartScan();
    Log("StartScan -> %u", unsigned(ok));
    if (!ok) {
        const long code = DriverStatus();
        EndScan(h);
        return Failed(h, code);
    }
    d.inSide = true;
    // The side's first data, or its failure.
    Pull(h);
    long error;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        error = h.page.bytes.empty() ? h.page.error : 0;
    }
    if (error) {
        EndScan(h);
        return Failed(h, error);
    }
    return SANE_STATUS_GOOD;
}

SANE_Status DriverFill(Handle& h)
{
    std::lock_guard<std::mutex> driver(h.driverLock);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(h.lock);
            if (h.cancelled || h.cancelRequested.load())
                return SANE_STATUS_CANCELLED;
            if (!h.page.bytes.empty() || h.page.ended)
                return SANE_STATUS_GOOD;
        }
        if (!h.driver->inSide)
            return SANE_STATUS_CANCELLED;
        Pull(h);
    }
}

SANE_Status DriverEndSide(Handle& h)
{
    long error;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        error = h.page.error;
    }
    const long stop = StopSide(h);
    if (error) {
        EndScan(h);
        return Failed(h, error);
    }
    if (stop)
        h.driver->pending = stop;
    return SANE_STATUS_EOF;
}

void DriverCancel(Handle& h)
{
    bool scanning;
    {
        std::lock_guard<std::mutex> guard(h.lock);
        scanning = h.inJob;
    }
    // The page in progress ends on the driver's cancel path.
    if (scanning)
        g_driver.DoCancel();
    std::lock_guard<std::mutex> driver(h.driverLock);
    EndScan(h);
    h.driver->pending = 0;
}

}  // namespace backend
