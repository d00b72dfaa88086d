// The SANE side of the test backends (sane_backend.cpp) and what each driver
// side (lld2_driver.cpp, lld1_driver.cpp) gives it. sane_backend.cpp is built
// once per driver, with BACKEND_NAME naming the entry points.
#pragma once

#include <dlfcn.h>
#include <sane/sane.h>

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace backend {

// Appends one line to the call log named by the driver's log variable.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The options a backend may offer; each driver offers its own subset.
enum Option { kOptCount, kOptMode, kOptSource, kOptResolution, kOptTlX, kOptTlY, kOptBrX, kOptBrY,
              kOptBrightness, kOptContrast, kOptThreshold, kOptUltrasonic, kOptions };

// A driver status and the SANE status it gives; a status no row names is an
// I/O error (an unplugged device among them).
struct StatusMap {
    long driver;
    SANE_Status sane;
};

template <size_t N>
SANE_Status MapStatus(const StatusMap (&table)[N], long driver)
{
    if (driver == 0)
        return SANE_STATUS_GOOD;
    for (const StatusMap& m : table)
        if (m.driver == driver)
            return m.sane;
    return SANE_STATUS_IO_ERROR;
}

// The entry of a table of named rows.
template <class T, size_t N>
const T* Find(const T (&table)[N], const std::string& name)
{
    for (const T& e : table)
        if (name == e.name)
            return &e;
    return nullptr;
}

// The driver library named by the environment variable `variable`, else
// `fallback` by the loader's search; null (logged) when it does not load.
void* OpenDriverLibrary(const char* variable, const char* fallback);
void LogMissing(const char* name);

// Binds the driver's export `name`; a missing required one is logged.
template <class T>
bool Bind(void* lib, const char* name, T* out, bool required = true)
{
    *out = reinterpret_cast<T>(dlsym(lib, name));
    if (!*out && required)
        LogMissing(name);
    return *out || !required;
}

// The status of an open the driver refused because it does not know the id
// text `name` ("usb:0xVVVV:0xPPPP", then ":" and the serial when it has one).
// Either driver lists only the devices it could open, and its statuses do
// not say why one would not: the backend asks the system, as SANE's own USB
// layer does. A device of that name plugged in (by the bus's sysfs records)
// that this user may not open (libusb's access error) is
// SANE_STATUS_ACCESS_DENIED, another one is held by another process
// (SANE_STATUS_DEVICE_BUSY); none plugged in is SANE_STATUS_INVAL.
SANE_Status UnknownDeviceStatus(const char* name);

// Dots at `dpi` of a length in millimetres (SANE_Fixed).
uint32_t Dots(SANE_Word mm, unsigned dpi);

// The parameters of a side in `mode` ("Color", "Gray" or "Lineart").
SANE_Parameters SideParameters(const std::string& mode, uint32_t pixels, uint32_t lines, uint32_t bytesPerLine);

struct DeviceRecord {
    std::string name, vendor, model, type;
};

// One side's data as the driver hands it over.
struct Page {
    std::deque<uint8_t> bytes;
    size_t total = 0;     // bytes delivered
    bool ended = false;   // end of page (or of the delivery) seen
    long error = 0;       // a driver status that ended the page
    bool started = false; // data, an end or an error arrived
    bool feedEnded = false;  // an end of feed: the page goes on in the next scan call
    size_t continuedAt = SIZE_MAX;  // total when the page was last continued
};

struct DriverHandle;  // the driver side's own state of a handle
struct DriverHandleDelete {
    void operator()(DriverHandle* d) const;  // beside the driver side's DriverHandle
};

struct Handle {
    std::vector<SANE_Option_Descriptor> descriptors;  // by SANE option number
    std::vector<Option> options;                      // the option of each number
    std::vector<SANE_String_Const> sources;  // the device's paper paths, null-ended
    uint32_t context = 0;  // the handle's key, given to the driver as context
    std::string name;
    unsigned baseRes = 300;  // the unit of the window
    // Option values: words, and strings for the string options.
    SANE_Word words[kOptions] = {};
    std::string strings[kOptions];

    bool inJob = false;      // options are fixed until the job ends
    // A page is being read: from a sane_start that returned GOOD until a
    // sane_read returns another status or a cancel is taken over (callLock).
    bool reading = false;
    std::mutex lock;         // guards page and cancelled
    std::condition_variable changed;
    Page page;
    bool cancelled = false;  // the side was cancelled: its reads end so
    std::mutex driverLock;   // one driver call sequence at a time
    std::unique_ptr<DriverHandle, DriverHandleDelete> driver;

    Handle() { sem_init(&cancelPosted, 0, 0); }
    ~Handle() { sem_destroy(&cancelPosted); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // sane_cancel may run in a signal handler: it only sets the flag and
    // wakes the canceller. The thread in a SANE call on the handle (it holds
    // callLock) takes the cancel over, else the canceller thread does.
    std::atomic<bool> cancelRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::mutex callLock;
    sem_t cancelPosted;
    std::atomic<bool> closing{false};
    std::thread canceller;
};

// Waits on h.changed (guard holds h.lock) until `ready` holds, or a cancel
// is asked for (false): the flag gives no notification, so it is looked at
// every few milliseconds.
template <class Ready>
bool WaitChanged(Handle& h, std::unique_lock<std::mutex>& guard, Ready ready)
{
    while (!ready()) {
        if (h.cancelRequested.load())
            return false;
        h.changed.wait_for(guard, std::chrono::milliseconds(5));
    }
    return true;
}

// The handle of a context; null once it is closed.
Handle* ByContext(uint32_t context);

// ---- The driver side --------------------------------------------------------
// Calls with "g" run under the backend's global lock, the others under the
// handle's callLock, and under its driverLock unless they say otherwise.

struct DriverInfo {
    const char* logVariable;  // names the call log's file
    const Option* options;    // the options offered, kOptCount first
    size_t optionCount;
};
extern const DriverInfo kDriver;

SANE_Status DriverInit();   // g: loads and starts the driver
void DriverExit();          // g
// g: the devices plugged in now; `anyOpen` when a handle is open.
std::vector<DeviceRecord> DriverDevices(bool anyOpen);
// g: opens the device; sets h.sources (the paper paths) and h.baseRes.
SANE_Status DriverOpen(Handle& h, const char* name);
void DriverClose(Handle& h);  // g, after DriverCancel
SANE_Parameters DriverParameters(const Handle& h);
// Without driverLock: starts a side; returns once it has data, has ended,
// has failed or a cancel is asked for (SANE_STATUS_CANCELLED).
SANE_Status DriverStart(Handle& h);
// Without driverLock: until the page has bytes or has ended; any other
// status ends the read, a cancel asked for with SANE_STATUS_CANCELLED.
SANE_Status DriverFill(Handle& h);
// The page ended and was read out: SANE_STATUS_EOF or the status that ends the scan.
SANE_Status DriverEndSide(Handle& h);
// Without driverLock, on the thread that takes a cancel over: ends the side
// and the job (h.cancelled is already set).
void DriverCancel(Handle& h);

}  // namespace backend
