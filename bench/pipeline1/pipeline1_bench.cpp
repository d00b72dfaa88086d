// Generation-1 scan jobs against the emulated scanner in the same process,
// each kind beside a peer measured in the same run.
//
//   pipeline1_bench [--kind TEXT] [--runs N] [--smoke]
//
// --kind keeps the kinds whose names contain TEXT; --runs sets the runs of
// each (default 5, the median is printed); --smoke runs each kind once.
//
// jobstart: a two-sided A4 colour job at 300 dpi through the de-interleave
// and both stage chains (thread plan 7): from StartScan to the scripted IO
// thread's first packet, beside the same buffer and pipes made directly and a
// thread that writes that packet.
//
// io: the registered model's IO thread scanning 10 A4 sheets at 300 dpi,
// gray and colour, from the emulated scanner (37.5 MB/s, 250 us a command)
// into stubs that drain its pipe, from StartScan to the job's last packet;
// beside the transport alone reading the same background lines and sheets in
// pieces of the job's transfer size.
//
// duplex: whole two-sided jobs of 10 A4 sheets at 300 dpi over the same
// link, through the IO thread and the pull read: device duplex mode 3 in raw
// gray and colour through the de-interleave (plan 6) and with both stage
// chains as well (plan 7), and device-JPEG colour in mode 5; sides per minute
// beside the transport alone reading the same sheets in the job's read size.
//
// pull: one-sided A4 pages at 300 dpi from 10 sheets (gray and colour as the
// device sends them, thread plan 0; a YCC request, colour made YCC on the
// one-side image-process thread, plan 1) through the exports, the whole IO
// thread and the emulated scanner on a link of 37.5 MB/s and 250 us a
// command: StartScan, ReadScanEx2 into 64 KiB buffers with a checksum of the
// bytes, StopScan, one batch job. Beside it the transport alone over the same
// link: the same window and background lines, then per sheet RESERVE UNIT,
// SCAN, READs of the job's transfer size, RELEASE UNIT and the feeder check
// through DoIo. Prints pages per minute of both and their ratio (target 0.95).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IOThread.h"
#include "JobModel.h"
#include "ScanJob.h"
#include "ScannerModels.h"
#include "SimTransport.h"
#include "gen1_inquiry_record.h"
#include "lld1.h"
#include "scanner_sim.h"
#include "sim_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kWidth = 2480, kLength = 3508;  // A4 at 300 dpi
constexpr uint32_t kLine = kWidth * 3;

std::atomic<bool> gFirstWritten{false};
Clock::time_point gFirstAt;

void NoteFirst()
{
    gFirstAt = Clock::now();
    gFirstWritten.store(true);
}

void WaitFirst()
{
    while (!gFirstWritten.load())
        std::this_thread::yield();
}

double Micros(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct PipeSize {
    long long minSize, maxSize;
};

// A device that takes gray and colour feeder records, as the driver's inquiry data.
void UseDevice(scansim::Device& device)
{
    scansim::Gen1InquiryRecord inquiry;
    inquiry.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
    device.setInquiry(inquiry);
    const std::vector<uint8_t> q = device.inquiry();
    std::memcpy(InquiryData.bData, q.data(), std::min(q.size(), sizeof InquiryData.bData));
}

// The transport alone: the job's window once, then per sheet reservation,
// scan, reads of `size` bytes to the end of each of its pages and release.
// Microseconds; 0 when a page did not end with the device's end of page.
// Lengths of the background READs (0x9B) in `device`'s transcript: the
// registered model's jobs read their background lines when their keys
// change, and the transport alone reads as many bytes.
std::vector<uint32_t> BackgroundReads(const scansim::Device& device)
{
    std::vector<uint32_t> out;
    for (const scansim::Record& r : device.transcript())
        if (r.block[0] == 0x28 && r.block[2] == 0x9B)
            out.push_back(uint32_t(r.block[6]) << 16 | uint32_t(r.block[7]) << 8 | r.block[8]);
    return out;
}

bool ReadBackgroundDirect(scansim::SimIo& io, const std::vector<uint32_t>& reads)
{
    for (const uint32_t n : reads) {
        std::vector<uint8_t> lines(n);
        if (!io.Read(lines.data(), n, 0x9B, 0x0A0D, 0))
            return false;
    }
    return true;
}

double ReadSheetsDirect(scansim::SimIo& io, std::vector<uint8_t>& window, uint32_t size, unsigned sheets,
                        unsigned pagesPerSheet = 1, const std::vector<uint32_t>& background = {})
{
    constexpr uint32_t kLongEndOfPage = 2022;
    std::vector<uint8_t> buffer(size);
    const Clock::time_point start = Clock::now();
    io.SetWindow(window.data(), static_cast<uint32_t>(window.size()));
    if (!ReadBackgroundDirect(io, background))
        return 0;
    for (unsigned sheet = 0; sheet < sheets; ++sheet) {
        io.ReserveUnit();
        io.StartScan(false, false);
        for (unsigned page = 0; page < pagesPerSheet; ++page) {
            uint32_t got = 0;
            while (io.ReadImage(buffer.data(), nullptr, size, 0, &got)) {
            }
            if (io.GetLongStatus() != kLongEndOfPage)
                return 0;
            io.SetLongStatus(0);
        }
        io.ReleaseUnit(0);
    }
    return Micros(start, Clock::now());
}

class JobStartBench {
public:
    JobStartBench()
    {
        UseDevice(device_);
        jobrig::ModelAnswers a;
        a.duplexMode = 1;
        a.unit = 2;
        a.frontStages = a.rearStages = 1;
        a.transferSize = 0x100000;
        const Device_Features none[] = {0};
        model_ = std::make_unique<jobrig::TestModel>(none, a);
        pIo = &io_;
        pScanner = model_.get();
        savedWorkers_ = gJobWorkerEntries;
        gJobWorkerEntries = jobrig::kRigWorkers;
        gScanJobSteps = kJobSteps;
        tagScanParameter p = {};
        p.ScanMode = 4;
        p.BitPerPixel = 24;
        p.ScanMethod = 4;
        p.XRes = p.YRes = 300;
        p.Width = p.PixelNum = kWidth;
        p.Length = p.LineNum = kLength;
        gSaveScanParameter = p;
        blScanParameterAccepted = 1;
    }
    ~JobStartBench()
    {
        pIo = nullptr;
        pScanner = nullptr;
        gJobWorkerEntries = savedWorkers_;
        blScanParameterAccepted = 0;
    }

    // StartScan to the first packet; the job then runs its sheet and ends.
    bool RunJob(double* us)
    {
        using namespace jobrig;
        device_.loadPaper({scansim::Page::solid(16, 0)});
        IoStub::Get().steps = {Data(kLine * 16, true), Packet(kPacketEndOfPage), Release(0, 1)};
        IoStub::Get().afterFirstPacket = NoteFirst;
        gFirstWritten = false;
        const Clock::time_point start = Clock::now();
        if (StartScan() != 1)
            return false;
        WaitFirst();
        *us = Micros(start, gFirstAt);
        sizes_.clear();
        for (CExtPipe* pipe : PipeCreated)
            if (pipe)
                sizes_.push_back({pipe->MinimizeAllocateSize, pipe->MaximumAllocateSize});
        transfer_ = dwScanBufferSize;
        const bool ok = StopScan() == 1 && StartScan() == 1 && StopScan() == 1 && !blAPJobWorking;
        return ok && sizes_.size() == 5;
    }

    // The job's buffer and pipes made directly, and a thread writing the
    // first packet into the first pipe.
    double RunDirect()
    {
        using namespace jobrig;
        const Step first = Data(kLine * 16, true);
        static const std::vector<uint8_t> bytes(kLine * 16, 0x5A);
        gFirstWritten = false;
        const Clock::time_point start = Clock::now();
        uint8_t* buffer = static_cast<uint8_t*>(std::malloc(size_t{16} * transfer_));
        std::vector<std::unique_ptr<CExtPipe>> pipes;
        for (const PipeSize& s : sizes_)
            pipes.push_back(std::make_unique<CExtPipe>(s.minSize, s.maxSize));
        CExtPipe* io = pipes.front().get();
        std::thread writer([&] {
            workerpacket::Write(io, first.h, bytes.data(), first.h.dwSize);
            NoteFirst();
        });
        WaitFirst();
        const double us = Micros(start, gFirstAt);
        writer.join();
        pipes.clear();
        std::free(buffer);
        return us;
    }

private:
    scansim::Device device_{scansim::Generation::One};
    scansim::SimIo io_{device_};
    std::unique_ptr<jobrig::TestModel> model_;
    std::vector<PipeSize> sizes_;
    uint32_t transfer_ = 0;
    JobWorkerEntries savedWorkers_ = {};  // the pull read runs the job's own workers
};

// The IO pipe's reader: every packet dropped, the job's last release unit
// passed on to the read pipe.
void* Drain(void*)
{
    std::vector<uint8_t> payload;
    for (;;) {
        ImagePacketHeader h;
        if (!workerpacket::ReadHeader(pImageInputPipe, &h))
            return nullptr;
        workerpacket::Skip(pImageInputPipe, h.dwSize);
        if (h.type == kPacketReleaseUnit && h.blJobFinished) {
            workerpacket::Write(pImageOutputPipe, h);
            return nullptr;
        }
    }
}

class IoBench {
public:
    IoBench(bool colour, unsigned sheets) : sheets_(sheets)
    {
        UseDevice(device_);
        scansim::ScanSetup setup;
        setup.bytesPerSecond = 37.5e6;
        setup.latency = std::chrono::microseconds(250);
        device_.setScanSetup(setup);
        device_.keepDataIn(false);
        model_.reset(CHesdrinTamrik::Create());
        pIo = &io_;
        pScanner = model_.get();
        gJobWorkerEntries = {IOThread, nullptr, Drain, nullptr};
        gScanJobSteps = kJobSteps;
        tagScanParameter p = {};
        p.ScanMode = colour ? 4 : 2;
        p.BitPerPixel = colour ? 24 : 8;
        p.ScanMethod = 1;
        p.EnableBatchScan = 1;
        p.XRes = p.YRes = 300;
        p.Width = p.PixelNum = kWidth;
        p.Length = p.LineNum = kLength;
        gSaveScanParameter = p;
        blScanParameterAccepted = 1;
        samples_ = std::make_shared<std::vector<uint8_t>>(scansim::SheetSide::noise(size_t{kWidth} * kLength * (colour ? 3 : 1), 7).samples);
    }
    ~IoBench()
    {
        gJobWorkerEntries = {};
        pIo = nullptr;
        pScanner = nullptr;
    }
    void Load()
    {
        std::vector<scansim::Sheet> sheets(sheets_);
        for (scansim::Sheet& s : sheets)
            s.front.shared = samples_;
        device_.loadSheets(std::move(sheets));
    }
    // StartScan to the job's last packet; the bytes the thread read.
    bool RunJob(double* us, uint64_t* bytes)
    {
        Load();
        device_.clearTranscript();
        const Clock::time_point start = Clock::now();
        if (StartScan() != 1)
            return false;
        ImagePacketHeader h;
        unsigned pages = 0;
        while (workerpacket::ReadHeader(pReadPipe, &h)) {
            workerpacket::Skip(pReadPipe, h.dwSize);
            if (h.type == kPacketReleaseUnit && h.blJobFinished)
                break;
        }
        *us = Micros(start, Clock::now());
        pages = device_.sheetsLeft() == 0 ? sheets_ : 0;
        *bytes = uint64_t{sheets_} * samples_->size();
        transfer_ = dwDefaultIOSize;
        window_ = device_.window();
        background_ = BackgroundReads(device_);
        const bool ok = h.dwStatus == 0 && pages == sheets_;
        blThreadScanning = 0;
        return EndScanJob() == 1 && ok;
    }
    // The same sheets through the transport alone.
    double RunDirect()
    {
        Load();
        return ReadSheetsDirect(io_, window_, transfer_, sheets_, 1, background_);
    }

    unsigned Sheets() const { return sheets_; }

private:
    unsigned sheets_;
    scansim::Device device_{scansim::Generation::One};
    scansim::SimIo io_{device_};
    std::unique_ptr<CScanner> model_;
    std::shared_ptr<std::vector<uint8_t>> samples_;
    std::vector<uint8_t> window_;
    std::vector<uint32_t> background_;
    uint32_t transfer_ = 0;
};

struct DuplexKind {
    const char* name;
    uint8_t scanMode;
    uint8_t bpp;
    uint32_t duplexMode;
    bool stages;
    uint32_t plan;
};

const DuplexKind kDuplexKinds[] = {
    {"raw gray, plan 6", 2, 8, 3, false, 6},
    {"raw colour, plan 6", 4, 24, 3, false, 6},
    {"raw gray, plan 7", 2, 8, 3, true, 7},
    {"raw colour, plan 7", 4, 24, 3, true, 7},
    {"device-JPEG colour, mode 5", 7, 24, 5, false, 0},
};

constexpr uint16_t kUnitLines = 4;  // divides the A4 page's 3508 lines

class DuplexBench {
public:
    DuplexBench()
    {
        UseDevice(device_);
        device_.keepDataIn(false);
        pIo = &io_;
        gJobWorkerEntries = {IOThread, DeDuplexThread, ImageProcesingThread, ImageProcess2Thread};
        gScanJobSteps = kJobSteps;
    }
    ~DuplexBench()
    {
        pIo = nullptr;
        pScanner = nullptr;
    }

    // One job of `sheets` sheets read side by side to the end of the stack.
    // The seconds, or 0 when the job failed; `sides` the sides it delivered.
    double RunJob(const DuplexKind& kind, unsigned sheets, bool throttled, unsigned* sides)
    {
        jobrig::ModelAnswers a;
        a.duplexMode = kind.duplexMode;
        a.unit = kUnitLines;
        a.frontStages = a.rearStages = kind.stages;
        a.transferSize = 0x100000;
        const Device_Features none[] = {0};
        model_ = std::make_unique<jobrig::TestModel>(none, a);
        pScanner = model_.get();
        Load(kind, sheets, throttled);
        tagScanParameter p = {};
        p.ScanMode = kind.scanMode;
        p.BitPerPixel = kind.bpp;
        p.ScanMethod = 4;
        p.XRes = p.YRes = 300;
        p.Width = p.PixelNum = kWidth;
        p.Length = p.LineNum = kLength;
        p.EnableBatchScan = 1;
        p.CompressionArgument = kind.scanMode == 7 ? 80 : 0;
        gSaveScanParameter = p;
        blScanParameterAccepted = 1;
        std::vector<uint8_t> buffer(0x100000);
        *sides = 0;
        const Clock::time_point start = Clock::now();
        do {
            if (StartScan() != 1)
                return 0;
            for (;;) {
                IOStatus2 s;
                std::memset(&s, 0, sizeof s);
                s.dwSize = sizeof s;
                s.pBuffer = buffer.data();
                s.dwBufferSize = static_cast<uint32_t>(buffer.size());
                if (ReadScanEx2(&s) != 1)
                    return 0;
                if (s.bStatus[0] & 0x02)
                    break;
            }
            ++*sides;
            if (StopScan() != 1)
                return 0;
        } while (blAPJobWorking);
        readSize_ = dwDefaultIOSize;
        window_ = device_.window();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    // The transport alone reading the same sheets.
    double RunTransport(const DuplexKind& kind, unsigned sheets, bool throttled, unsigned* sides)
    {
        Load(kind, sheets, throttled);
        const bool apart = kind.duplexMode == 4 || kind.duplexMode == 5;
        const double us = ReadSheetsDirect(io_, window_, readSize_ ? readSize_ : 0x100000, sheets, apart ? 2 : 1);
        *sides = us > 0 ? 2 * sheets : 0;
        return us / 1e6;
    }

private:
    void Load(const DuplexKind& kind, unsigned sheets, bool throttled)
    {
        scansim::ScanSetup setup;
        setup.duplexMode = static_cast<uint8_t>(kind.duplexMode);
        setup.interleaveLines = kUnitLines;
        setup.bytesPerSecond = throttled ? 37.5e6 : 0;
        setup.latency = std::chrono::microseconds(throttled ? 250 : 0);
        device_.setScanSetup(setup);
        const unsigned channels = kind.bpp / 8;
        scansim::Sheet sheet;
        sheet.front.shared = std::make_shared<const std::vector<uint8_t>>(
            scansim::SheetSide::picture(kWidth, kLength, channels, 7).samples);
        sheet.rear.shared = std::make_shared<const std::vector<uint8_t>>(
            scansim::SheetSide::picture(kWidth, kLength, channels, 8).samples);
        device_.loadSheets(std::vector<scansim::Sheet>(sheets, sheet));
    }

    scansim::Device device_{scansim::Generation::One};
    scansim::SimIo io_{device_};
    std::unique_ptr<jobrig::TestModel> model_;
    uint32_t readSize_ = 0;
    std::vector<uint8_t> window_;
};

// The duplex kinds: false when a job did not run.
bool RunDuplexKinds(const std::string& kind, int runs, bool smoke)
{
    const unsigned sheets = smoke ? 1 : 10;
    DuplexBench bench;
    double rawColour = 0;
    for (const DuplexKind& k : kDuplexKinds) {
        if (std::string(k.name).find(kind) == std::string::npos && std::string("duplex").find(kind) == std::string::npos)
            continue;
        std::vector<double> engine, transport;
        for (int r = 0; r < runs; ++r) {
            unsigned sides = 0, peerSides = 0;
            const double e = bench.RunJob(k, sheets, !smoke, &sides);
            if (e <= 0 || sides != 2 * sheets) {
                std::printf("duplex %s: the job did not run (%u sides, status %u, %u)\n", k.name, sides, dwStatus,
                            dwStatusLong);
                return false;
            }
            engine.push_back(sides * 60.0 / e);
            if (smoke)
                continue;
            const double t = bench.RunTransport(k, sheets, true, &peerSides);
            transport.push_back(t > 0 ? peerSides * 60.0 / t : 0);
        }
        if (smoke)
            continue;
        const double e = Median(engine), t = Median(transport);
        std::printf("duplex %-28s engine %7.1f sides/min  transport alone %7.1f  ratio %.3f (median of %d)\n", k.name,
                    e, t, t > 0 ? e / t : 0, runs);
        if (k.scanMode == 4 && k.plan == 6)
            rawColour = e;
        if (k.scanMode == 7 && rawColour > 0)
            std::printf("    device-JPEG sides/min against raw colour (plan 6): %.2f\n", e / rawColour);
    }
    return true;
}

// The job's own workers, as the library starts with them (the other kinds
// replace some).
const JobWorkerEntries gDefaultWorkers = gJobWorkerEntries;

struct PullKind {
    const char* name;
    uint8_t scanMode, bitPerPixel, channels;
    uint32_t plan;  // the one-side image-process thread runs with plan 1
};

const PullKind kPullKinds[] = {
    {"gray", 2, 8, 1, 0},
    {"colour", 4, 24, 3, 0},
    {"YCC request", 6, 12, 3, 1},
};

constexpr unsigned kPullSheets = 10;
constexpr uint32_t kPullBuffer = 64 * 1024;
constexpr double kLinkRate = 37.5e6;
constexpr std::chrono::microseconds kLinkLatency{250};

// The registered model's device: pixel units of 4, gray and colour of 8 bits
// a channel, the feeder, YCC.
scansim::Gen1InquiryRecord PullInquiry()
{
    scansim::Gen1InquiryRecord inquiry;
    inquiry.pixelUnits(4, 4, 4, 4, 4, 4).set(60, 0x40).set(61, 0x90).scanMethods(0xF4).set(128, 0x40);
    return inquiry;
}

// Ten sheets sharing one picture, so the device's own work stays out of the figures.
// A smoke run's link is unthrottled.
std::unique_ptr<scansim::Device> PullDevice(const PullKind& kind, bool smoke)
{
    auto device = std::make_unique<scansim::Device>(scansim::Generation::One);
    device->setInquiry(PullInquiry());
    scansim::ScanSetup setup;
    setup.bytesPerSecond = smoke ? 0 : kLinkRate;
    setup.latency = smoke ? std::chrono::microseconds(0) : kLinkLatency;
    device->setScanSetup(setup);
    device->keepDataIn(false);
    scansim::Sheet sheet;
    sheet.front.shared = std::make_shared<const std::vector<uint8_t>>(
        scansim::SheetSide::picture(kWidth, kLength, kind.channels, 7).samples);
    device->loadSheets(std::vector<scansim::Sheet>(kPullSheets, sheet));
    return device;
}

struct PullRun {
    bool ok = false;
    double seconds = 0;
    unsigned pages = 0;
    uint64_t bytes = 0, checksum = 0;
    uint32_t plan = 0;  // 1 when the job ran a stage chain
    uint32_t transferSize = 0;
    std::vector<uint8_t> window;
    std::vector<uint32_t> background;  // lengths of the background reads
};

// The pages of one batch job through the exports.
PullRun RunPull(const PullKind& kind, bool smoke)
{
    PullRun r;
    bench::Slots().clear();
    bench::Slots().push_back({PullDevice(kind, smoke), LLD_TEST_PRODUCT_ID, "SIM001"});
    scansim::Device& device = *bench::Slots().back().device;
    if (!InitializeDriver() || !InitializeScanner()) {
        TerminateDriver();
        return r;
    }
    tagScanParameter p = {};
    p.ScanMode = kind.scanMode;
    p.BitPerPixel = kind.bitPerPixel;
    p.ScanMethod = 1;
    p.XRes = p.YRes = 300;
    p.Width = p.PixelNum = kWidth;
    p.Length = p.LineNum = kLength;
    p.EnableBatchScan = 1;
    std::vector<uint8_t> buffer(kPullBuffer);
    bool failed = !SetScanParameter(&p);
    const Clock::time_point start = Clock::now();
    while (!failed && r.pages < kPullSheets) {
        if (!StartScan()) {
            failed = true;
            break;
        }
        if (r.pages == 0) {
            r.plan = pImageProcessObj ? 1 : 0;
            r.transferSize = dwDefaultIOSize;
        }
        for (bool end = false; !end && !failed;) {
            IOStatus2 s = {};
            s.dwSize = sizeof s;
            s.dwFlags = 0x10000000u;
            s.pBuffer = buffer.data();
            s.dwBufferSize = kPullBuffer;
            failed = !ReadScanEx2(&s);
            for (uint32_t i = s.dwEffectiveOffset; i < s.dwEffectiveOffset + s.dwEffectiveSize; ++i)
                r.checksum = r.checksum * 31 + buffer[i];
            r.bytes += s.dwEffectiveSize;
            end = s.bStatus[0] & 0x02;
        }
        failed = !StopScan() || failed;
        ++r.pages;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.window = device.window();
    r.background = BackgroundReads(device);
    EndScanJob();
    r.ok = !failed && r.pages == kPullSheets;
    TerminateDriver();
    return r;
}

// The transport alone: the job's window, then the sheets by reads of the
// job's transfer size.
PullRun RunPullTransport(const PullKind& kind, const PullRun& engine)
{
    PullRun r;
    std::unique_ptr<scansim::Device> device = PullDevice(kind, false);
    scansim::SimIo io(*device);
    std::vector<uint8_t> window = engine.window, buffer(engine.transferSize);
    const Clock::time_point start = Clock::now();
    if (!io.SetWindow(window.data(), static_cast<uint32_t>(window.size())) ||
        !ReadBackgroundDirect(io, engine.background))
        return r;
    for (; r.pages < kPullSheets; ++r.pages) {
        if (!io.ReserveUnit() || !io.StartScan(true, false))
            return r;
        for (;;) {
            uint32_t got = 0;
            if (io.ReadImage(buffer.data(), nullptr, engine.transferSize, 0, &got)) {
                r.bytes += engine.transferSize;
                continue;
            }
            if (io.GetLongStatus() != kLongEndOfPage)
                return r;
            r.bytes += got;
            break;
        }
        uint8_t feeder = 0;
        if (!io.ReleaseUnit(0) || !io.MediaCheck(0, 1, &feeder))
            return r;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.ok = true;
    return r;
}

// Pages per minute of the pull read and of the transport alone, medians of
// `runs`, for the kinds whose "pull NAME" contains `filter`; false when a job
// did not run.
bool BenchPull(const std::string& filter, int runs, bool smoke)
{
    const IoObjectEntry* saved = IoObjects;
    IoObjects = bench::kSimTransport;
    gJobWorkerEntries = gDefaultWorkers;
    gScanJobSteps = kJobSteps;
    bool ok = true;
    for (const PullKind& kind : kPullKinds) {
        if ((smoke && kind.plan) || (std::string("pull ") + kind.name).find(filter) == std::string::npos)
            continue;
        std::vector<double> pull, transport, ratio;
        for (int run = 0; run < runs && ok; ++run) {
            const PullRun e = RunPull(kind, smoke);
            // YCC 4:2:0 is 6 bytes a group of 2 x 2 pixels.
            const uint64_t page = uint64_t{kWidth} * kLength * kind.channels / (kind.scanMode == 6 ? 2 : 1);
            if (!e.ok || e.plan != kind.plan || e.bytes != page * kPullSheets) {
                std::printf("pull %s: the job did not run (%u pages, %llu bytes, plan %u, status %u, %u)\n", kind.name,
                            e.pages, static_cast<unsigned long long>(e.bytes), e.plan, dwStatus, dwStatusLong);
                ok = false;
                break;
            }
            const PullRun t = smoke ? PullRun{} : RunPullTransport(kind, e);
            if (!smoke && !t.ok) {
                std::printf("pull %s: the transport alone failed\n", kind.name);
                ok = false;
                break;
            }
            pull.push_back(e.pages * 60.0 / e.seconds);
            transport.push_back(smoke ? 0 : t.pages * 60.0 / t.seconds);
            ratio.push_back(smoke ? 0 : pull.back() / transport.back());
        }
        if (!ok)
            break;
        std::printf("pull %-12s (plan %u, A4 300 dpi, %u sheets, %s): pull read %6.1f pages/min, "
                    "transport alone %6.1f, ratio %.3f (median of %d)%s\n",
                    kind.name, kind.plan, kPullSheets, smoke ? "unthrottled" : "37.5 MB/s 250 us", Median(pull),
                    Median(transport), Median(ratio), runs, smoke ? "" : Median(ratio) >= 0.95 ? "  PASS" : "  FAIL");
    }
    bench::Slots().clear();
    IoObjects = saved;
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string kind;
    int runs = 5;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kind" && i + 1 < argc)
            kind = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr, "usage: pipeline1_bench [--kind TEXT] [--runs N] [--smoke]\n");
            return 2;
        }
    }
    if (smoke)
        runs = 1;
    if (std::string("jobstart").find(kind) != std::string::npos) {
        JobStartBench bench;
        std::vector<double> job, direct;
        for (int r = 0; r < runs; ++r) {
            double us = 0;
            if (!bench.RunJob(&us)) {
                std::printf("jobstart: the job did not run (status %u, %u)\n", dwStatus, dwStatusLong);
                return 1;
            }
            job.push_back(us);
            direct.push_back(bench.RunDirect());
        }
        const double j = Median(job), d = Median(direct);
        std::printf("jobstart (plan 7, A4 300 dpi colour duplex): StartScan to first packet %.0f us, "
                    "buffer and pipes made directly %.0f us, ratio %.2f (median of %d)\n",
                    j, d, j / d, runs);
    }
    if (std::string("io").find(kind) != std::string::npos) {
        for (const bool colour : {false, true}) {
            IoBench bench(colour, smoke ? 1 : 10);
            std::vector<double> job, direct;
            uint64_t bytes = 0;
            for (int r = 0; r < (smoke ? 1 : std::max(runs, 3)); ++r) {
                double us = 0;
                if (!bench.RunJob(&us, &bytes)) {
                    std::printf("io: the job did not run (status %u, %u)\n", dwStatus, dwStatusLong);
                    return 1;
                }
                job.push_back(us);
                direct.push_back(bench.RunDirect());
            }
            const double j = Median(job), d = Median(direct);
            std::printf("io (%s A4 300 dpi, %u sheets): IO thread %.1f MB/s, transport alone %.1f MB/s, "
                        "ratio %.3f (median of %zu)\n",
                        colour ? "colour" : "gray", bench.Sheets(), bytes / j, bytes / d, d / j, job.size());
        }
    }
    if (!RunDuplexKinds(kind, smoke ? 1 : std::min(runs, 3), smoke))
        return 1;
    if (!BenchPull(kind, runs, smoke))
        return 1;
    if (smoke)
        std::printf("SMOKE PASS\n");
    return 0;
}
