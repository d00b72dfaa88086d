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
// beside the transport alone reading the same sheets in pieces of the job's
// transfer size.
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
#include "gen1_inquiry_record.h"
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
        const bool ok = h.dwStatus == 0 && pages == sheets_;
        blThreadScanning = 0;
        return EndScanJob() == 1 && ok;
    }
    // The same sheets through the transport alone: the job's window once,
    // then per sheet reservation, scan, reads of the transfer size and release.
    double RunDirect()
    {
        Load();
        std::vector<uint8_t> buffer(transfer_);
        const Clock::time_point start = Clock::now();
        io_.SetWindow(window_.data(), static_cast<uint32_t>(window_.size()));
        for (unsigned sheet = 0; sheet < sheets_; ++sheet) {
            io_.ReserveUnit();
            io_.StartScan(false, false);
            uint32_t got = 0;
            while (io_.ReadImage(buffer.data(), nullptr, transfer_, 0, &got)) {
            }
            io_.SetLongStatus(0);
            io_.ReleaseUnit(0);
        }
        return Micros(start, Clock::now());
    }

    unsigned Sheets() const { return sheets_; }

private:
    unsigned sheets_;
    scansim::Device device_{scansim::Generation::One};
    scansim::SimIo io_{device_};
    std::unique_ptr<CScanner> model_;
    std::shared_ptr<std::vector<uint8_t>> samples_;
    std::vector<uint8_t> window_;
    uint32_t transfer_ = 0;
};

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
    if (smoke)
        std::printf("SMOKE PASS\n");
    return 0;
}
