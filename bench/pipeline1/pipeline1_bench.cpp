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

#include "JobModel.h"
#include "ScanJob.h"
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

class JobStartBench {
public:
    JobStartBench()
    {
        scansim::Gen1InquiryRecord inquiry;
        inquiry.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
        device_.setInquiry(inquiry);
        const std::vector<uint8_t> q = device_.inquiry();
        std::memcpy(InquiryData.bData, q.data(), std::min(q.size(), sizeof InquiryData.bData));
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
    if (smoke)
        std::printf("SMOKE PASS\n");
    return 0;
}
