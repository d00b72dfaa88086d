// Whole duplex jobs through the exports against the emulated scanner in the
// same process, beside the transport alone reading the same sheets.
//
//   pipeline_bench [sheets] [--smoke] [--kind TEXT] [--link TEXT]
//
// --kind and --link keep the kinds and links whose names contain TEXT.
//
// Per kind and link: sides per minute of the engine and of the transport
// alone and their ratio; CPU per side of each engine thread with the
// device's own time inside DoIo and the callback's checksum taken out; peak
// RSS growth beside the bound the job's allocations predict.
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceDescription.h"
#include "DriverStatus.h"
#include "EngineDevice.h"
#include "ExtPipe.h"
#include "QXDriver.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"
#include "ScannerModels.h"
#include "pipeline_measure.h"
#include "sim_io.h"

namespace {

using namespace pipebench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 2480, kLength = 3508;  // A4 at 300 dpi

// The kernel's thread id, the same number that names a thread's directory under /proc/self/task,
// so the sums in Outside and the Sampler's readings can be matched by key.
long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Time spent per thread outside the engine: the device inside DoIo, the
// caller's callback.
struct Outside {
    std::mutex mutex;
    std::map<long, long long> device, callback;
    // Charges ns to the calling thread, so it has to be called on the thread that did the work.
    // `to` must be one of this object's two maps, since the mutex guards only those.
    void Add(std::map<long, long long>& to, long long ns)
    {
        std::lock_guard<std::mutex> lock(mutex);
        to[Tid()] += ns;
    }
    // Run before each measured job: the kernel may reuse a thread id, and a sum left from an
    // earlier run would then be taken off an unrelated thread.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        device.clear();
        callback.clear();
    }
} outside;

class TimedIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    // The simulated device does its work on the thread that calls DoIo, so its CPU time would
    // otherwise count as the engine's. The result is passed on unchanged.
    bool DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength) override
    {
        const long long t0 = ThreadCpuNs();
        const bool ok = SimIo::DoIo(block, buffer, inLength, outLength);
        outside.Add(outside.device, ThreadCpuNs() - t0);
        return ok;
    }
};

// Global because Create gets only a record and has to find the device somewhere. RunEngine and
// RunTransport each put a fresh one here before any transport object refers to it, and it must
// outlive those objects.
std::unique_ptr<scansim::Device> device;

// Reports exactly one scanner. The array comes from new[] with its fields zeroed, and no pointer
// to it is kept here.
bool List(QxDrvDeviceInformation** records, unsigned* count)
{
    *count = 1;
    *records = new QxDrvDeviceInformation[1]();
    QxDrvDeviceInformation& r = (*records)[0];
    r.dwKind = kDeviceUsb;
    r.Id.usb.wVendorId = LLD_TEST_VENDOR_ID;
    r.Id.usb.wProductId = LLD_TEST_PRODUCT_ID;
    std::snprintf(r.szVendorName, sizeof r.szVendorName, "Simulated");
    std::snprintf(r.szModelName, sizeof r.szModelName, "Scanner 1");
    std::snprintf(r.szSerialNumber, sizeof r.szSerialNumber, "SIM001");
    return true;
}

// Dereferences the global device, so a run must have created it before the driver opens the
// scanner.
IoObject* Create(QxDrvDeviceInformation* record, OpenFailure*)
{
    auto* io = new TimedIo(*device);
    io->DeviceInformation = *record;
    std::strcpy(io->szInterface, "USB");
    std::strcpy(io->szInterface2, "USB");
    return io;
}

// The table is handed over as a bare pointer without a length; the null pair closes it.
const IoObjectEntry kTransport[] = {{List, Create}, {nullptr, nullptr}};

// CPU time of every thread of the process, sampled until stopped: a thread's
// last sample is its time when it ended (to within one period).
class Sampler {
public:
    // run_ is set before the thread exists, or the loop could see false and stop after a single
    // sample.
    void Start()
    {
        seen_.clear();
        run_ = true;
        thread_ = std::thread([this] {
            self_ = Tid();
            while (run_) {
                Sample();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            // One more sample after the stop request picks up what the threads used during the
            // last sleep.
            Sample();
        });
    }
    // The join comes first: after it no other thread touches seen_ or self_, so neither needs a
    // lock. The sampler's own thread is dropped, and so is the main thread, whose id on Linux
    // equals the process id; work the exports do on the caller's thread is therefore not in the
    // result.
    std::map<long, long long> Stop()
    {
        run_ = false;
        thread_.join();
        seen_.erase(self_);
        seen_.erase(getpid());
        return seen_;
    }

private:
    void Sample()
    {
        DIR* d = opendir("/proc/self/task");
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            // The entries "." and ".." convert to 0 and are skipped.
            const long tid = std::atol(e->d_name);
            if (tid <= 0)
                continue;
            // The first field of schedstat is the thread's time on a CPU in ns. A thread may end
            // between the directory read and this open; the extraction then fails and its previous
            // sample stands.
            std::ifstream in("/proc/self/task/" + std::string(e->d_name) + "/schedstat");
            long long ns = 0;
            if (in >> ns)
                seen_[tid] = std::max(seen_[tid], ns);
        }
        closedir(d);
    }
    // Atomic because Stop clears it on the caller's thread while the sampling loop reads it.
    std::atomic<bool> run_{false};
    std::thread thread_;
    long self_ = 0;
    std::map<long, long long> seen_;
};

// One row of the benchmark. bpp also gives the number of channels of the prepared picture: 8 / 8 =
// 1 for gray, 24 / 8 = 3 for colour. A kind that names a model must also set deviceJpeg, because
// RunEngine feeds that model the device-JPEG inquiry.
struct Kind {
    const char* name;
    uint32_t scanMode;
    uint16_t bpp;
    uint16_t dpi;
    bool deviceJpeg;  // inquiry with the device-JPEG bits
    const char* model;  // a model of the table in place of the registered one
};

// The registered model refuses device JPEG as the caller's scan mode
// (feature 65); a model without it (nor 64, which would code the page again)
// passes the device's JPEG on.
const Kind kKinds[] = {
    {"raw gray", kScanGray, 8, 300, false, nullptr},
    {"raw colour", kScanColor, 24, 300, false, nullptr},
    {"JPEG delivered", kScanColorJPEG2, 24, 300, true, "CMorquilFen"},
    {"JPEG decoded", kScanColor, 24, 300, true, nullptr},
    {"200 dpi colour", kScanColor, 24, 200, false, nullptr},
};

// Used by both the engine run and the transport run, so that their rates are measured over the
// same link.
scansim::ScanSetup Setup(const Link& link)
{
    scansim::ScanSetup s;
    s.duplexMode = 7;
    s.bytesPerSecond = link.rate;
    s.latency = std::chrono::microseconds(link.latencyUs);
    return s;
}

// Sheets sharing one prepared picture per side: the device hands each the
// same bytes (device JPEG coded once), so its own work stays out of the
// figures.
std::vector<scansim::Sheet> Sheets(const Kind& kind, unsigned n)
{
    const unsigned channels = kind.bpp / 8;
    scansim::Sheet sheet;
    sheet.front.shared = std::make_shared<const std::vector<uint8_t>>(
        scansim::SheetSide::picture(kWidth, kLength, channels, 7).samples);
    sheet.rear.shared = std::make_shared<const std::vector<uint8_t>>(
        scansim::SheetSide::picture(kWidth, kLength, channels, 8).samples);
    return std::vector<scansim::Sheet>(n, sheet);
}

// The job's state the callback sees.
struct Job {
    std::mutex mutex;
    std::condition_variable changed;
    // What RunEngine waits on. It is cleared before each QXStartScan and set by the callback on
    // any non-zero code.
    bool ended = false;
    unsigned sides = 0;
    long lastCode = 0;
    uint64_t sum = 0;
    uint64_t bytes = 0;
    std::map<const CExtPipe*, uint64_t> rings;  // each pipe's largest ring
    uint64_t ioBuffer = 0, apBuffer = 0;
    // Set by RunEngine before the first scan; the callback dereferences it without a test.
    CScannerManagerScannerItem* item = nullptr;
} job;

// The callback given to QXStartScan. It reads every delivered byte, records the sizes of the job's
// buffers and wakes RunEngine when a status code arrives.
long Checksum(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long, long, STATUSLIST* list)
{
    const long long t0 = ThreadCpuNs();
    uint64_t sum = 0;
    // A null buffer adds nothing. The sum wraps modulo 2^64; bytes 1, 2, 3 give 1, then 33, then
    // 1026.
    for (uint32_t i = 0; buffer && i < size; ++i)
        sum = sum * 31 + buffer[i];
    long code = 0;
    // The last non-zero code in the list wins: 0, 5, 0, 7 gives 7.
    for (int64_t c : list->llCodes)
        if (c)
            code = static_cast<long>(c);
    {
        // Taken only after the bytes are summed, so the lock is not held during the long loop.
        std::lock_guard<std::mutex> lock(job.mutex);
        job.sum += sum;
        job.bytes += buffer ? size : 0;
        for (CExtPipe* p : job.item->pOwnedPipes)
            if (p) {
                uint64_t& ring = job.rings[p];
                // Free and held bytes make up the ring (each read under the pipe's lock).
                ring = std::max(ring, static_cast<uint64_t>(p->FreeSize() + p->DataSize()));
            }
        // Overwritten on each call, not added up, so the last call's sizes stand. A transfer size
        // of 0x40000 gives 16 x 256 KiB = 4 MiB.
        job.ioBuffer = 16ull * job.item->dwIOTransferSize;
        job.apBuffer = job.item->dwAPBufferSize;
        // Errors end the wait as well as a finished side, but only QX_END_OF_PAGE counts as a
        // side; RunEngine tells the two apart by lastCode.
        if (code) {
            job.lastCode = code;
            job.ended = true;
            if (code == QX_END_OF_PAGE)
                ++job.sides;
            job.changed.notify_all();
        }
    }
    // Added once job.mutex is released, so this function does not hold both locks together.
    outside.Add(outside.callback, ThreadCpuNs() - t0);
    return 0;
}

// What one engine run yields. After an early return ok stays false and seconds and sides stay 0,
// so ok must be tested before dividing by them. transferSize and window go on to RunTransport,
// which repeats the engine's reads.
struct EngineRun {
    bool ok = false;
    double seconds = 0;
    unsigned sides = 0;
    std::map<long, long long> cpu;  // engine ns per thread
    long hwmGrowthKb = 0;
    uint64_t predicted = 0;
    unsigned transferSize = 0;
    long lastCode = 0;
    std::vector<uint8_t> window;
};

SCANPARAMETER_UNION Parameters(const Kind& kind)
{
    SCANPARAMETER_UNION p = {};
    p.Version = 200;
    p.Size = 116;
    p.BaseRes = 300;
    p.XRes = p.YRes = kind.dpi;
    p.Width = kWidth;
    p.Length = kLength;
    // Width and Length stay in 300 dpi units while these scale with the resolution, rounding down:
    // at 200 dpi 2480 x 200 / 300 = 1653 pixels and 3508 x 200 / 300 = 2338 lines, and in colour
    // 1653 x 24 / 8 = 4959 bytes a line.
    p.PixelNum = kWidth * kind.dpi / 300;
    p.LineNum = kLength * kind.dpi / 300;
    p.BytesPerLine = p.PixelNum * kind.bpp / 8;
    p.ScanMode = kind.scanMode;
    p.BitsPerPixel = kind.bpp;
    p.ScanMethod = kMethodFeederDuplex;
    p.CtrlMode = kCtrlFixedLength;
    p.Contrast = p.Brightness = 128;
    return p;
}

// Runs one whole job on a fresh device and driver: set up, start the job, scan side by side with
// the sampler running, stop, then work out CPU and memory. Once setup has succeeded, each way out
// passes through QXTerminateDriver.
EngineRun RunEngine(const Kind& kind, const Link& link, unsigned sheets)
{
    EngineRun r;
    device = std::make_unique<scansim::Device>(scansim::Generation::Two);
    device->setInquiry(kind.deviceJpeg ? EngineDevice() : RawEngineDevice());
    device->setScanSetup(Setup(link));
    device->keepDataIn(false);
    device->loadSheets(Sheets(kind, sheets));
    uint32_t handle = 0;
    if (QXInitializeDriver(1) != 0 || QXInitializeDevice(0, nullptr, &handle) != 0)
        return r;
    job.item = pManager->GetTargetScannerItem(handle);
    // The swap has to come after the device is initialised, which creates the item's scanner, and
    // before QXSetParameter, which is to meet the new model. The name must be in the model table,
    // as the lookup result is used at once.
    if (kind.model) {
        CScanner* model = FindModelTraits(kind.model)->pCreate();
        std::vector<uint8_t> inquiry = EngineDevice().bytes();
        model->SetInquiryData(inquiry.data());
        delete job.item->pScanner;
        job.item->pScanner = model;
    }
    SCANPARAMETER_UNION p = Parameters(kind);
    r.lastCode = QXSetParameter(0, &handle, &p);
    if (r.lastCode == 0)
        r.lastCode = QXStartJob(0, &handle);
    if (r.lastCode != 0) {
        QXTerminateDriver();
        return r;
    }
    outside.Clear();
    job.sides = 0;
    job.rings.clear();
    // The peak is reset just before the baseline is read, so the growth reported covers the scans
    // and not the setup or the prepared sheets.
    ResetHwm();
    const long rssBefore = VmKb("VmRSS:");
    Sampler sampler;
    sampler.Start();
    const auto start = Clock::now();
    bool failed = false;
    // One QXStartScan per side: 10 sheets take 20 calls.
    for (unsigned call = 0; call < 2 * sheets && !failed; ++call) {
        {
            // Cleared before the scan starts; done afterwards, it could wipe out an end the
            // callback had already reported.
            std::lock_guard<std::mutex> lock(job.mutex);
            job.ended = false;
        }
        const long started = QXStartScan(7, &handle, Checksum, 0);
        // failed stays false here; the run is still rejected below because the count of sides
        // falls short.
        if (started != 0) {
            job.lastCode = started;
            break;
        }
        {
            std::unique_lock<std::mutex> lock(job.mutex);
            // The predicate is tested before sleeping, so an end reported before this wait began
            // is not missed.
            if (!job.changed.wait_for(lock, std::chrono::seconds(120), [] { return job.ended; }))
                failed = true;
            else if (job.lastCode != QX_END_OF_PAGE)
                failed = true;
        }
        QXStopScan(7, &handle, 0);
    }
    // Read before QXStopJob, so the rate does not include closing the job.
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    QXStopJob(0, &handle);
    std::map<long, long long> cpu = sampler.Stop();
    r.hwmGrowthKb = VmKb("VmHWM:") - rssBefore;
    r.window = device->window();
    // Finds the largest transfer length among the matching commands. The length is four bytes,
    // high byte first: 00 04 00 00 is 0x40000, or 262144.
    for (const scansim::Record& rec : device->transcript())
        if (rec.block[0] == 0xA8 && (rec.block[3] << 8 | rec.block[4]) == 0)
            r.transferSize = std::max(r.transferSize, static_cast<unsigned>(rec.block[7] << 24 | rec.block[8] << 16 | rec.block[9] << 8 | rec.block[10]));
    QXTerminateDriver();
    {
        std::lock_guard<std::mutex> lock(outside.mutex);
        for (auto& [tid, ns] : cpu) {
            // A thread with no entry gets 0 from the map. With 900 ms sampled, 700 in the device
            // and 150 in the callback, 50 ms is the engine's. The last sample can lag behind the
            // sums taken off, so results of zero or less are left out.
            ns -= outside.device[tid] + outside.callback[tid];
            if (ns > 0)
                r.cpu[tid] = ns;
        }
    }
    r.sides = job.sides;
    r.lastCode = job.lastCode;
    r.ok = !failed && job.sides == 2 * sheets;
    // The job's buffers and each pipe's largest ring; the device's sheets
    // were prepared before.
    r.predicted = job.ioBuffer + job.apBuffer;
    for (const auto& [pipe, ring] : job.rings)
        r.predicted += ring;
    // This comes to 2 x 2 x 16 x 2480 x 3 = 476160 bytes, about 0.45 MB.
    if (kind.deviceJpeg)  // decoder: a band of 16 lines a side, with its component rows
        r.predicted += 2 * 2 * 16ull * kWidth * 3;
    return r;
}

// The transport alone: the engine's window, then whole sheets by reads of
// the engine's transfer size through the same command layer.
double RunTransport(const Kind& kind, const Link& link, unsigned sheets, const EngineRun& engine, unsigned* sides)
{
    device = std::make_unique<scansim::Device>(scansim::Generation::Two);
    device->setInquiry(kind.deviceJpeg ? EngineDevice() : RawEngineDevice());
    device->setScanSetup(Setup(link));
    device->keepDataIn(false);
    device->loadSheets(Sheets(kind, sheets));
    scansim::SimIo io(*device);
    std::vector<uint8_t> window = engine.window;
    // Falls back to 0x40000 when the engine's transcript had no matching read.
    const unsigned t = engine.transferSize ? engine.transferSize : 0x40000;
    std::vector<uint8_t> buffer(t);
    *sides = 0;
    const auto start = Clock::now();
    if (!io.SetWindow(window.data(), static_cast<unsigned>(window.size())))
        return 0;
    for (unsigned s = 0; s < sheets; ++s) {
        if (!io.ReserveUnit(0))
            break;
        // The header has no increment: a read that succeeds stays on the same side, and only a
        // failed read with one of the three end codes moves on to the next.
        for (unsigned side = 0; side < 2;) {
            unsigned got = 0;
            if (io.ReadImage(nullptr, buffer.data(), nullptr, t, 0, &got))
                continue;
            const long status = io.GetStatus();
            if (status == QX_END_OF_PAGE || status == QX_END_OF_STACK || status == QX_END_OF_FEED) {
                ++side;
                ++*sides;
                continue;
            }
            return 0;
        }
        io.ReleaseUnit(0);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned sheets = 10;
    bool smoke = false;
    const char* kindFilter = "";
    const char* linkFilter = "";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (std::strcmp(argv[i], "--kind") == 0 && i + 1 < argc)
            kindFilter = argv[++i];
        else if (std::strcmp(argv[i], "--link") == 0 && i + 1 < argc)
            linkFilter = argv[++i];
        else
            sheets = static_cast<unsigned>(std::max(1, std::atoi(argv[i])));
    }
    if (smoke)
        sheets = 1;
    // Line buffering makes each row appear as soon as its run ends, even when the output goes to a
    // pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Must be in place before RunEngine first initialises the driver, which finds the simulated
    // scanner through this table.
    IoObjects = kTransport;
    bool allPass = true, allRan = true;
    std::map<std::string, double> rawColourRate;  // per link
    for (const Link& link : kLinks) {
        const bool throttled = link.rate > 0;
        // An empty filter matches every name. A smoke run keeps only unthrottled links and, below,
        // only the 8-bit kind.
        if ((smoke && throttled) || !std::strstr(link.name, linkFilter))
            continue;
        for (const Kind& kind : kKinds) {
            if ((smoke && kind.bpp != 8) || !std::strstr(kind.name, kindFilter))
                continue;
            const EngineRun e = RunEngine(kind, link, sheets);
            unsigned transportSides = 0;
            const double ts = smoke ? 0 : RunTransport(kind, link, sheets, e, &transportSides);
            if (!e.ok) {
                std::printf("%-16s %-18s engine run FAILED (%u sides, last status %ld)\n", kind.name, link.name, e.sides,
                        e.lastCode);
                allRan = false;
                continue;
            }
            // 20 sides in 12 s make 100 sides a minute. The ok test above ensures that sides is
            // not 0 here.
            const double engineRate = e.sides * 60.0 / e.seconds;
            const double transportRate = ts > 0 ? transportSides * 60.0 / ts : 0;
            const double ratio = transportRate > 0 ? engineRate / transportRate : 0;
            long long total = 0;
            std::string perThread;
            for (const auto& [tid, ns] : e.cpu) {
                total += ns;
                char one[32];
                std::snprintf(one, sizeof one, " %ld:%.2f", tid, ns / 1e6 / e.sides);
                perThread += one;
            }
            // 600 ms of CPU over a 12 s run is 0.05, printed as 5.0 %.
            const double coreShare = total / 1e9 / e.seconds;
            const double predictedMb = e.predicted / 1048576.0;
            const double hwmMb = e.hwmGrowthKb / 1024.0;
            std::printf("%-16s %-18s engine %7.1f sides/min  transport %7.1f  ratio %.3f  "
                        "CPU ms/side per thread [tid:ms%s ] all %.1f %% of a core  RSS +%.1f MB (bound %.1f MB)\n",
                        kind.name, link.name, engineRate, transportRate, ratio, perThread.c_str(),
                        coreShare * 100, hwmMb, predictedMb);
            // Unthrottled links only print their figures; the targets are judged on links with a
            // limited rate.
            if (smoke || !throttled)
                continue;
            auto verdict = [&](const char* what, bool pass) {
                std::printf("    %-58s %s\n", what, pass ? "PASS" : "FAIL");
                allPass = allPass && pass;
            };
            // Holds for raw gray and for 300 dpi raw colour; the 200 dpi kind is judged on memory
            // alone.
            if (kind.scanMode == kScanGray || (kind.scanMode == kScanColor && !kind.deviceJpeg && kind.dpi == 300)) {
                verdict("at least 95 % of the transport-alone rate", ratio >= 0.95);
                verdict("engine threads together under 10 % of one core", coreShare < 0.10);
            }
            // Kept for the device-JPEG kinds of the same link, so raw colour has to stand before
            // them in kKinds.
            if (kind.scanMode == kScanColor && !kind.deviceJpeg && kind.dpi == 300)
                rawColourRate[link.name] = engineRate;
            if (kind.deviceJpeg)
                verdict("device-JPEG sides/min not below raw colour", engineRate >= rawColourRate[link.name]);
            verdict("peak RSS growth within the predicted bound", hwmMb <= predictedMb);
        }
    }
    if (smoke)
        std::printf(allRan ? "SMOKE PASS\n" : "SMOKE FAIL\n");
    else
        std::printf("%s\n", allRan && allPass ? "ALL TARGETS PASS" : "SOME TARGETS FAIL");
    // The exit code tells only whether the engine runs completed; a missed target shows in the
    // text and leaves it at 0.
    return allRan ? 0 : 1;
}
