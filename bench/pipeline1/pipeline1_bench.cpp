// Generation-1 scan jobs against the emulated scanner in the same process,
// each kind beside a peer measured in the same run.
//
//   pipeline1_bench [--kind TEXT] [--link TEXT] [--runs N] [--smoke]
//
// --kind keeps the kinds whose names contain TEXT (matrix kinds as "raw
// colour duplex"), --link the links; --runs sets the runs of each (default
// 3, the median is printed).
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
// The matrix: the registered model scanning 10 A4 sheets at 300 dpi from
// the feeder, one-sided and two-sided (device duplex mode 3, an interleave
// unit of 8 lines), through SetScanParameter, StartScan, ReadScanEx2 and
// StopScan in one batch job; every side checked (raw sides against the
// device's by a checksum, device-JPEG sides whole streams). Kinds: raw gray
// and colour (thread plans 0, 6), a YCC request (the device's colour made YCC
// by the image-process thread: plans 1, 7), device-JPEG colour (mode 7,
// inquiry byte 129 bit 3: plan 0, two-sided in duplex mode 5). Links:
// unthrottled, and 37.5 MB/s with 125, 250 and 500 us a command; reads into
// 64 KiB buffers, on the 250 us link also into buffers of one side, and with
// a slow reader (20 ms a buffer, 5 sheets) with the batch record at 4 pages
// and a cache of 64 MiB. Sheets share one prepared picture a side, made
// before the figures. Per row: sides per minute of the engine and of the
// transport alone on the same device and link (IoObject::ReadImage of the
// job's dwDefaultIOSize), medians of the runs, and their ratio; CPU per side
// of each engine thread and of the read calls (CLOCK_THREAD_CPUTIME_ID, the
// device's time inside DoIo taken out); peak RSS growth beside the bound the
// job's allocations predict. PASS or FAIL per target on the throttled links,
// then ALL TARGETS PASS when every target of a whole run passes.
//
// --smoke runs each kind once on one sheet, untimed, unthrottled, and
// decodes the device-JPEG sides with libjpeg-turbo.
#include <cstddef>
#include <cstdio>
// After the two above, which it needs.
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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
#include "pipeline_measure.h"
#include "scanner_sim.h"
#include "sim_io.h"

namespace {

using namespace pipebench;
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

// The transport alone: the job's window and background lines once, then per
// sheet reservation, scan, reads of `size` bytes to the end of each of its
// pages, release and the feeder check. Microseconds; 0 when a page did not
// end with the device's end of page.
double ReadSheetsDirect(scansim::SimIo& io, std::vector<uint8_t>& window, uint32_t size, unsigned sheets,
                        unsigned pagesPerSheet = 1, const std::vector<uint32_t>& background = {})
{
    constexpr uint32_t kLongEndOfPage = 2022;
    std::vector<uint8_t> buffer(size);
    const Clock::time_point start = Clock::now();
    if (!io.SetWindow(window.data(), static_cast<uint32_t>(window.size())) || !ReadBackgroundDirect(io, background))
        return 0;
    for (unsigned sheet = 0; sheet < sheets; ++sheet) {
        if (!io.ReserveUnit() || !io.StartScan(true, false))
            return 0;
        for (unsigned page = 0; page < pagesPerSheet; ++page) {
            uint32_t got = 0;
            while (io.ReadImage(buffer.data(), nullptr, size, 0, &got)) {
            }
            if (io.GetLongStatus() != kLongEndOfPage)
                return 0;
            io.SetLongStatus(0);
        }
        uint8_t feeder = 0;
        if (!io.ReleaseUnit(0) || !io.MediaCheck(0, 1, &feeder))
            return 0;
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

// --- Whole jobs through the exports, beside the transport alone ---

// CPU time of this thread inside DoIo: the emulated device's own work.
thread_local long long tDeviceNs = 0;
thread_local unsigned tIoDepth = 0;  // a failing command's REQUEST SENSE runs inside it

class TimedIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    bool DoIo(uint8_t* block, uint8_t* buffer, uint32_t inLength, uint32_t outLength) override
    {
        const long long t0 = tIoDepth++ ? 0 : ThreadCpuNs();
        const bool ok = SimIo::DoIo(block, buffer, inLength, outLength);
        if (--tIoDepth == 0)
            tDeviceNs += ThreadCpuNs() - t0;
        return ok;
    }
};

scansim::SimIo* MakeTimedIo(scansim::Device& device) { return new TimedIo(device); }

// The job's own workers, as the library starts them (the other kinds
// replace some), and the same entries noting each thread's CPU time less its
// time inside DoIo when it ends.
const JobWorkerEntries gDefaultWorkers = gJobWorkerEntries;

enum Role { kRoleIo, kRoleDeMux, kRoleImage, kRoleImage2, kRoles };
const char* const kRoleNames[kRoles] = {"IO", "de-interleave", "image process", "JFIF"};
std::atomic<long long> gRoleNs[kRoles];
std::atomic<unsigned> gRoleThreads[kRoles];

template <int R>
void* TimedWorker(void* argument)
{
    const QxThreadRoutine entries[kRoles] = {gDefaultWorkers.io, gDefaultWorkers.deMux, gDefaultWorkers.imageProcess,
                                             gDefaultWorkers.imageProcess2};
    void* result = entries[R](argument);
    gRoleNs[R] += ThreadCpuNs() - tDeviceNs;
    ++gRoleThreads[R];
    return result;
}

const JobWorkerEntries kTimedWorkers = {TimedWorker<kRoleIo>, TimedWorker<kRoleDeMux>, TimedWorker<kRoleImage>,
                                        TimedWorker<kRoleImage2>};

struct Kind {
    const char* name;
    uint8_t scanMode, bitPerPixel, channels;
    bool deviceJpeg;     // inquiry byte 129 bit 3; duplex in mode 5
    uint32_t plans[2];   // simplex, duplex
};

const Kind kKinds[] = {
    {"raw gray", 2, 8, 1, false, {0, 6}},
    {"raw colour", 4, 24, 3, false, {0, 6}},
    // Colour 24 from the device, YCC 4:2:0 made by the image-process thread.
    {"YCC request", 6, 12, 3, false, {1, 7}},
    {"device-JPEG colour", 7, 24, 3, true, {0, 0}},
};

// How the caller reads: buffer size (0: one side's bytes), a pause after
// each buffer, the batch record.
struct Reader {
    const char* name;
    uint32_t buffer;
    unsigned pauseMs;
    bool batchRecord;  // 4 pages, a cache of 64 MiB; else the driver's defaults
};

const Reader kFast = {"64 KiB", 64 * 1024, 0, false};
const Reader kOneSide = {"one-side buffer", 0, 0, false};
const Reader kSlow = {"slow 64 KiB, batch 4 pages 64 MiB", 64 * 1024, 20, true};

constexpr uint16_t kInterleaveLines = 8;

uint64_t Fold(uint64_t sum, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        sum = sum * 31 + bytes[i];
    return sum;
}

// An A4 side's picture of `channels` and `seed`, made once, and its checksum.
std::shared_ptr<const std::vector<uint8_t>> Picture(unsigned channels, uint32_t seed, uint64_t* sum)
{
    using Made = std::pair<std::shared_ptr<const std::vector<uint8_t>>, uint64_t>;
    static std::map<std::pair<unsigned, uint32_t>, Made> made;
    Made& m = made[{channels, seed}];
    if (!m.first) {
        m.first = std::make_shared<const std::vector<uint8_t>>(
            scansim::SheetSide::picture(kWidth, kLength, channels, seed).samples);
        m.second = Fold(0, m.first->data(), m.first->size());
    }
    *sum = m.second;
    return m.first;
}

// One scanner of a kind and sides with its sheets' pictures, reused by the
// engine's and the transport's runs.
class Scanner {
public:
    Scanner(const Kind& kind, bool duplex) : kind_(kind), duplex_(duplex)
    {
        front_ = Picture(kind.channels, 7, &sums_[0]);
        rear_ = Picture(kind.channels, 8, &sums_[1]);
        bench::Slots().clear();
        bench::Slots().push_back({std::make_unique<scansim::Device>(scansim::Generation::One), LLD_TEST_PRODUCT_ID,
                                  "SIM001", true, MakeTimedIo});
        scansim::Gen1InquiryRecord inquiry;
        inquiry.pixelUnits(4, 4, 4, 4, 4, 4).set(60, 0x40).set(61, 0x90).scanMethods(0xF4).set(128, 0x40);
        inquiry.duplexLineUnit(kInterleaveLines).deviceJPEG(kind.deviceJpeg);
        Device().setInquiry(inquiry);
        Device().keepDataIn(false);
    }
    ~Scanner() { bench::Slots().clear(); }

    scansim::Device& Device() { return *bench::Slots().front().device; }
    const Kind& kind() const { return kind_; }
    bool duplex() const { return duplex_; }
    unsigned PagesPerSheet() const { return duplex_ ? 2 : 1; }
    uint32_t DuplexMode() const { return duplex_ ? (kind_.deviceJpeg ? 5 : 3) : 0; }
    // A side as the caller gets it; 0 for device JPEG.
    uint64_t SideBytes() const
    {
        const uint64_t samples = uint64_t{kWidth} * kLength * kind_.channels;
        return kind_.deviceJpeg ? 0 : kind_.scanMode == 6 ? samples / 2 : samples;  // YCC 4:2:0: 6 bytes a 2 x 2 group
    }
    // The checksum of a raw side as scanned.
    uint64_t SideSum(unsigned side) const { return sums_[side]; }
    const std::vector<uint8_t>& Samples(unsigned side) const { return side ? *rear_ : *front_; }

    void Load(const Link& link, unsigned sheets)
    {
        scansim::ScanSetup setup;
        setup.duplexMode = static_cast<uint8_t>(DuplexMode());
        setup.interleaveLines = kInterleaveLines;
        setup.bytesPerSecond = link.rate;
        setup.latency = std::chrono::microseconds(link.latencyUs);
        Device().setScanSetup(setup);
        scansim::Sheet sheet;
        sheet.front.shared = front_;
        sheet.rear.shared = rear_;
        Device().loadSheets(std::vector<scansim::Sheet>(sheets, sheet));
        Device().clearTranscript();
    }

private:
    const Kind& kind_;
    bool duplex_;
    std::shared_ptr<const std::vector<uint8_t>> front_, rear_;
    uint64_t sums_[2] = {};
};

struct JobRun {
    bool ok = false;
    std::string failure;
    double seconds = 0;
    unsigned sides = 0;
    uint32_t plan = 0;
    long long roleNs[kRoles] = {};
    unsigned roleThreads[kRoles] = {};
    long long readNs = 0;
    long hwmGrowthKb = 0;
    uint64_t predicted = 0;
    uint32_t ioSize = 0;
    std::vector<uint8_t> window;
    std::vector<uint32_t> background;
    std::vector<std::vector<uint8_t>> jpegSides;  // with keepJpeg
};

// The plan bits the job's globals show (no model here has features 66 or 67).
uint32_t PlanOfJob()
{
    return (pImageProcessObj ? 1 : 0) | (blDeMuxDuplex ? 2 : 0) | (blDuplex ? 4 : 0) | (blTransferDuplexTwoSide ? 8 : 0);
}

// One batch job of `sheets` sheets through SetScanParameter, StartScan,
// ReadScanEx2 and StopScan of every side; the sides' bytes checked.
JobRun RunJob(Scanner& scanner, const Link& link, const Reader& reader, unsigned sheets, bool keepJpeg = false)
{
    JobRun r;
    const Kind& kind = scanner.kind();
    scanner.Load(link, sheets);
    auto fail = [&r](const std::string& why) {
        char pair[48];
        std::snprintf(pair, sizeof pair, " (status %u, %u)", dwStatus, dwStatusLong);
        r.failure = why + pair;
        return r;
    };
    if (!InitializeDriver() || !InitializeScanner()) {
        TerminateDriver();
        return fail("the scanner did not start");
    }
    tagScanParameter p = {};
    p.ScanMode = kind.scanMode;
    p.BitPerPixel = kind.bitPerPixel;
    p.ScanMethod = scanner.duplex() ? 4 : 1;
    p.XRes = p.YRes = 300;
    p.Width = p.PixelNum = kWidth;
    p.Length = p.LineNum = kLength;
    p.EnableBatchScan = 1;
    p.CompressionArgument = kind.deviceJpeg ? 80 : 0;
    BatchScanParameter batch = {};
    batch.dwReferencePageCount = 4;
    batch.dwMaximumCacheSize = 64u << 20;
    if (!SetBatchScanParameter(reader.batchRecord ? &batch : nullptr) || !SetScanParameter(&p)) {
        TerminateDriver();
        return fail("the parameters were refused");
    }
    const uint64_t sideBytes = scanner.SideBytes();
    const uint64_t rawSide = uint64_t{kWidth} * kLength * kind.channels;
    std::vector<uint8_t> buffer(reader.buffer ? reader.buffer : rawSide, 0);
    const unsigned pages = sheets * scanner.PagesPerSheet();
    for (int role = 0; role < kRoles; ++role)
        gRoleNs[role] = 0, gRoleThreads[role] = 0;
    std::map<const CExtPipe*, long long> rings;  // each pipe's largest ring
    uint64_t allocBuffer = 0;
    ResetHwm();
    const long rssBefore = VmKb("VmRSS:");
    const Clock::time_point start = Clock::now();
    bool failed = false;
    for (unsigned page = 0; page < pages && !failed; ++page) {
        if (!StartScan()) {
            r.seconds = 0;
            TerminateDriver();
            return fail("StartScan failed at side " + std::to_string(page));
        }
        if (page == 0) {
            r.plan = PlanOfJob();
            r.ioSize = dwDefaultIOSize;
            allocBuffer = 16ull * dwScanBufferSize;
        }
        uint64_t sum = 0, bytes = 0;
        std::vector<uint8_t> jpeg;
        for (bool end = false; !end && !failed;) {
            IOStatus2 s = {};
            s.dwSize = sizeof s;
            s.dwFlags = 0x10000000u;
            s.pBuffer = buffer.data();
            s.dwBufferSize = static_cast<uint32_t>(reader.buffer ? reader.buffer : std::max<uint64_t>(sideBytes, 1));
            if (kind.deviceJpeg && !reader.buffer)
                s.dwBufferSize = static_cast<uint32_t>(rawSide);
            const long long t0 = ThreadCpuNs(), d0 = tDeviceNs;
            failed = !ReadScanEx2(&s);
            r.readNs += ThreadCpuNs() - t0 - (tDeviceNs - d0);
            const uint8_t* data = buffer.data() + s.dwEffectiveOffset;
            sum = Fold(sum, data, s.dwEffectiveSize);
            bytes += s.dwEffectiveSize;
            if (kind.deviceJpeg)
                jpeg.insert(jpeg.end(), data, data + s.dwEffectiveSize);
            end = s.bStatus[0] & 0x02;
            for (CExtPipe* pipe : PipeCreated)
                if (pipe)
                    rings[pipe] = std::max(rings[pipe], pipe->FreeSize() + pipe->DataSize());
            if (reader.pauseMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(reader.pauseMs));
        }
        if (failed) {
            TerminateDriver();
            return fail("a read failed at side " + std::to_string(page));
        }
        // Raw sides are the device's; a YCC side has its size; a device-JPEG
        // side is one whole JPEG stream.
        const unsigned side = scanner.duplex() ? page % 2 : 0;
        if (sideBytes && bytes != sideBytes)
            return TerminateDriver(), fail("side " + std::to_string(page) + " has " + std::to_string(bytes) + " bytes");
        if (kind.scanMode != 6 && !kind.deviceJpeg && sum != scanner.SideSum(side))
            return TerminateDriver(), fail("side " + std::to_string(page) + " differs from the device's");
        if (kind.deviceJpeg && (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg.end()[-2] != 0xFF ||
                                jpeg.end()[-1] != 0xD9))
            return TerminateDriver(), fail("side " + std::to_string(page) + " is not one JPEG stream");
        if (keepJpeg && kind.deviceJpeg)
            r.jpegSides.push_back(std::move(jpeg));
        ++r.sides;
        if (!StopScan())
            return TerminateDriver(), fail("StopScan failed at side " + std::to_string(page));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const bool ended = blAPJobWorking == 0;
    EndScanJob();
    r.hwmGrowthKb = VmKb("VmHWM:") - rssBefore;
    for (int role = 0; role < kRoles; ++role) {
        r.roleNs[role] = gRoleNs[role];
        r.roleThreads[role] = gRoleThreads[role];
    }
    r.window = scanner.Device().window();
    r.background = BackgroundReads(scanner.Device());
    TerminateDriver();
    if (!ended)
        return fail("the job did not end with its last side");
    if (r.plan != kind.plans[scanner.duplex()])
        return fail("thread plan " + std::to_string(r.plan));
    // The job's one buffer, each pipe's largest ring, a packet in each
    // worker's hands and the emulated device's transfer.
    r.predicted = allocBuffer;
    for (const auto& [pipe, ring] : rings)
        r.predicted += static_cast<uint64_t>(ring);
    unsigned workers = 0;
    for (int role = 0; role < kRoles; ++role)
        workers += r.roleThreads[role];
    r.predicted += uint64_t{workers + 1} * dwScanBufferSize;
    r.ok = true;
    return r;
}

// The transport alone on the same device and link: the job's window and
// background lines, then the sheets by reads of the job's IO size.
double RunTransport(Scanner& scanner, const Link& link, unsigned sheets, const JobRun& job)
{
    scanner.Load(link, sheets);
    scansim::SimIo io(scanner.Device());
    std::vector<uint8_t> window = job.window;
    return ReadSheetsDirect(io, window, job.ioSize, sheets, scanner.DuplexMode() == 5 ? 2 : 1, job.background) / 1e6;
}

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg-turbo decodes a device-JPEG side to the device's picture (within
// the coding's loss: a mean error of 4 levels at most).
bool DecodesToPicture(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& samples)
{
    jpeg_decompress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr common) { std::longjmp(reinterpret_cast<JpegError*>(common->err)->jump, 1); };
    jpeg_create_decompress(&c);
    const size_t stride = size_t{kWidth} * 3;
    std::vector<uint8_t> row(stride);
    uint64_t diff = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_RGB;
    jpeg_start_decompress(&c);
    const bool geometry = c.output_width == kWidth && c.output_height == kLength && c.output_components == 3;
    while (geometry && c.output_scanline < c.output_height) {
        const size_t y = c.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&c, rows, 1);
        for (size_t i = 0; i < stride; ++i)
            diff += static_cast<uint64_t>(std::abs(int(row[i]) - int(samples[y * stride + i])));
    }
    if (geometry)
        jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return geometry && diff <= samples.size() * 4;
}

struct Row {
    double engine = 0, transport = 0, ratio = 0;  // sides per minute, medians
    double roleMsPerSide[kRoles] = {};
    bool roleRan[kRoles] = {};
    double readMsPerSide = 0;
    double coreShare = 0;  // engine threads together
    double hwmMb = 0, boundMb = 0;
};

// The medians of `runs` engine runs and, with `peer`, of the transport
// alone on the same device and link; the CPU of the median engine run; the
// RSS growth of the run furthest above its bound.
bool MeasureRow(Scanner& scanner, const Link& link, const Reader& reader, unsigned sheets, int runs, bool peer,
                Row* row)
{
    std::vector<double> engine, transport, ratio;
    std::vector<JobRun> jobs;
    for (int run = 0; run < runs; ++run) {
        JobRun job = RunJob(scanner, link, reader, sheets);
        if (!job.ok || job.sides != sheets * scanner.PagesPerSheet()) {
            std::printf("%s %s, %s, %s: %s\n", scanner.kind().name, scanner.duplex() ? "duplex" : "simplex", link.name,
                        reader.name, job.failure.c_str());
            return false;
        }
        engine.push_back(job.sides * 60.0 / job.seconds);
        if (peer) {
            const double t = RunTransport(scanner, link, sheets, job);
            if (t <= 0) {
                std::printf("%s, %s: the transport alone failed\n", scanner.kind().name, link.name);
                return false;
            }
            transport.push_back(job.sides * 60.0 / t);
            ratio.push_back(engine.back() / transport.back());
        }
        jobs.push_back(std::move(job));
    }
    row->engine = Median(engine);
    row->transport = peer ? Median(transport) : 0;
    row->ratio = peer ? Median(ratio) : 0;
    // CPU of the run whose rate is the median; the largest RSS growth and its bound.
    const JobRun* median = &jobs.front();
    for (const JobRun& j : jobs)
        if (j.sides * 60.0 / j.seconds == row->engine)
            median = &j;
    long long total = 0;
    for (int role = 0; role < kRoles; ++role) {
        row->roleRan[role] = median->roleThreads[role] > 0;
        row->roleMsPerSide[role] = median->roleNs[role] / 1e6 / median->sides;
        total += median->roleNs[role];
    }
    row->readMsPerSide = median->readNs / 1e6 / median->sides;
    row->coreShare = total / 1e9 / median->seconds;
    double excess = 0;
    for (const JobRun& j : jobs) {
        const double hwm = j.hwmGrowthKb / 1024.0, bound = j.predicted / 1048576.0;
        if (&j == &jobs.front() || hwm - bound > excess) {
            excess = hwm - bound;
            row->hwmMb = hwm;
            row->boundMb = bound;
        }
    }
    return true;
}

void PrintRow(const Scanner& scanner, const Link& link, const Reader& reader, const Row& row, unsigned sheets)
{
    std::string cpu;
    for (int role = 0; role < kRoles; ++role)
        if (row.roleRan[role]) {
            char one[48];
            std::snprintf(one, sizeof one, " %s %.2f", kRoleNames[role], row.roleMsPerSide[role]);
            cpu += one;
        }
    char peer[64] = "  (memory only)";
    if (row.transport > 0)
        std::snprintf(peer, sizeof peer, "  transport %7.1f  ratio %.3f", row.transport, row.ratio);
    std::printf("%-18s %-7s plan %u  %-16s %-15s %2u sheets: engine %7.1f sides/min%s\n"
                "    CPU ms/side:%s; read calls %.2f; engine threads %.1f %% of a core  RSS +%.1f MB (bound %.1f MB)\n",
                scanner.kind().name, scanner.duplex() ? "duplex" : "simplex", scanner.kind().plans[scanner.duplex()],
                link.name, reader.name, sheets, row.engine, peer, cpu.c_str(), row.readMsPerSide, row.coreShare * 100,
                row.hwmMb, row.boundMb);
}

// The matrix for the kinds whose "NAME simplex|duplex" contains `filter`.
// False when a job did not run; `allPass` false when a target failed.
bool RunMatrix(const std::string& filter, const std::string& linkFilter, int runs, bool smoke, bool* allPass)
{
    const IoObjectEntry* saved = IoObjects;
    IoObjects = bench::kSimTransport;
    gJobWorkerEntries = kTimedWorkers;
    gScanJobSteps = kJobSteps;
    bool ok = true;
    auto verdict = [allPass](const char* what, bool pass) {
        std::printf("    %-62s %s\n", what, pass ? "PASS" : "FAIL");
        *allPass = *allPass && pass;
    };
    for (const bool duplex : {false, true}) {
        std::map<std::string, double> rawColour;  // sides per minute per link and reader
        for (const Kind& kind : kKinds) {
            const std::string name = std::string(kind.name) + (duplex ? " duplex" : " simplex");
            if (name.find(filter) == std::string::npos)
                continue;
            Scanner scanner(kind, duplex);
            if (smoke) {
                // One sheet, untimed; device-JPEG sides decoded.
                const JobRun job = RunJob(scanner, kLinks[0], kFast, 1, true);
                bool good = job.ok && job.sides == scanner.PagesPerSheet();
                for (size_t i = 0; good && i < job.jpegSides.size(); ++i)
                    good = DecodesToPicture(job.jpegSides[i], scanner.Samples(scanner.duplex() ? i % 2 : 0));
                std::printf("%-26s plan %u: %u sides %s%s\n", name.c_str(), job.plan, job.sides, good ? "ran" : "FAILED ",
                            job.failure.c_str());
                ok = ok && good;
                continue;
            }
            // The device's streams prepared before the figures.
            if (!RunJob(scanner, kLinks[0], kFast, 1).ok)
                return false;
            for (const Link& link : kLinks) {
                if (std::string(link.name).find(linkFilter) == std::string::npos)
                    continue;
                const bool throttled = link.rate > 0;
                std::vector<const Reader*> readers = {&kFast};
                if (link.latencyUs == 250)
                    readers.push_back(&kOneSide);
                for (const Reader* reader : readers) {
                    Row row;
                    if (!MeasureRow(scanner, link, *reader, 10, runs, true, &row)) {
                        ok = false;
                        continue;
                    }
                    PrintRow(scanner, link, *reader, row, 10);
                    if (!throttled)
                        continue;
                    const bool raw = kind.scanMode == 2 || kind.scanMode == 4;
                    if (raw) {
                        verdict("at least 0.95 of the transport alone", row.ratio >= 0.95);
                        verdict("engine threads together under 10 % of one core", row.coreShare < 0.10);
                    }
                    if (kind.deviceJpeg && reader == &kOneSide)
                        verdict("at least 0.9 of the transport alone", row.ratio >= 0.9);
                    const std::string key = std::string(link.name) + reader->name;
                    if (kind.scanMode == 4)
                        rawColour[key] = row.engine;
                    if (kind.deviceJpeg && rawColour.count(key))
                        verdict("device-JPEG sides/min at least raw colour's", row.engine >= rawColour[key]);
                    verdict("peak RSS growth within the prediction", row.hwmMb <= row.boundMb);
                }
            }
            // Memory with a slow reader and batch on: the IO pipe's cache
            // fills to its cap.
            if (std::string(kLinks[2].name).find(linkFilter) != std::string::npos) {
                Row row;
                if (!MeasureRow(scanner, kLinks[2], kSlow, 5, 1, false, &row)) {
                    ok = false;
                    continue;
                }
                PrintRow(scanner, kLinks[2], kSlow, row, 5);
                verdict("peak RSS growth within the prediction", row.hwmMb <= row.boundMb);
            }
        }
    }
    gJobWorkerEntries = gDefaultWorkers;
    IoObjects = saved;
    return ok;
}
}  // namespace

int main(int argc, char** argv)
{
    std::string kind, link;
    int runs = 3;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kind" && i + 1 < argc)
            kind = argv[++i];
        else if (arg == "--link" && i + 1 < argc)
            link = argv[++i];
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--smoke")
            smoke = true;
        else {
            std::fprintf(stderr, "usage: pipeline1_bench [--kind TEXT] [--link TEXT] [--runs N] [--smoke]\n");
            return 2;
        }
    }
    if (smoke)
        runs = 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    bool allPass = true;
    if (!RunMatrix(kind, link, smoke ? 1 : std::min(runs, 3), smoke, &allPass))
        return 1;
    if (smoke)
        std::printf("SMOKE PASS\n");
    else if (kind.empty() && link.empty())
        std::printf("%s\n", allPass ? "ALL TARGETS PASS" : "SOME TARGETS FAIL");
    else
        std::printf("%s\n", allPass ? "TARGETS OF THESE ROWS PASS" : "SOME TARGETS FAIL");
    return 0;
}
