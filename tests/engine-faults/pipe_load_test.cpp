// Pipes under load in whole jobs through the exports: a caller slower than
// the device, with the pipes in memory and in their temporary files, and
// pages of unknown length longer than the pipes that carry them. Pages
// arrive whole; memory stays near what the job's buffers and pipes allow.
#include <fstream>

#include "EngineDevice.h"
#include "ExtPipe.h"
#include "FaultRig.h"
#include "ImageProcess.h"
#include "Scanner.h"
#include "ScannerModels.h"

namespace {

// kB of a /proc/self/status line ("VmRSS:", "VmHWM:").
long StatusKb(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::atol(line.c_str() + key.size());
    return 0;
}

// Starts a new peak at the present resident size; false when not allowed.
bool ResetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

class PipeLoad : public Faults {
protected:
    static std::vector<scansim::Sheet> Long(unsigned n, size_t bytes)
    {
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < n; ++i)
            sheets.push_back({scansim::SheetSide::noise(bytes, 100 + i), scansim::SheetSide::noise(bytes, 200 + i)});
        return sheets;
    }
    // Every page of the job whole, in calls of `block` bytes; `first` runs
    // after the first page, when the job has started.
    void Pages(std::vector<scansim::Sheet>& sheets, int mode, unsigned block,
               const std::function<void()>& first = nullptr)
    {
        const unsigned pages = static_cast<unsigned>(sheets.size()) * (mode == kSimplex ? 1 : 2);
        for (unsigned page = 0; page < pages; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            ASSERT_EQ(ScanPage(block), 0);
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
            const std::vector<uint8_t>& side = Side(sheets, mode, page).samples;
            EXPECT_EQ(bytes.size(), side.size());
            EXPECT_TRUE(bytes == side);
            if (page == 0 && first)
                first();
        }
    }
    // Bytes the job's pipes may hold in memory.
    long long PipeMemory() const
    {
        long long sum = 0;
        for (CExtPipe* const* p = item->pOwnedPipes; *p; ++p)
            if (!(*p)->IsFileMode())
                sum += (*p)->MaximumAllocateSize;
        return sum;
    }
    bool AllFilePipes() const
    {
        for (CExtPipe* const* p = item->pOwnedPipes; *p; ++p)
            if (!(*p)->IsFileMode())
                return false;
        return item->pOwnedPipes[0] != nullptr;
    }
};

// 20 ms in every callback: the device runs ahead and the pipes fill; with a
// cache of 1 MiB every pipe is a temporary file. The peak resident growth
// stays within the job's buffers, the pipes' memory and a margin.
TEST_F(PipeLoad, SlowConsumer)
{
    constexpr uint32_t kLongLines = 2000;
    constexpr uint32_t kBlock = 100 * kPixels;
    for (bool file : {false, true}) {
        for (int mode : {kSimplex, 0, 1, 7}) {
            const std::string name = std::string(file ? "file" : "memory") + " pipes, mode " + std::to_string(mode);
            SCOPED_TRACE(name);
            const rowwatch::Watchdog watchdog = Watch(name);
            Mode(mode);
            std::vector<scansim::Sheet> sheets = Long(3, size_t{kPixels} * kLongLines);
            dev->loadSheets(sheets);
            SCANPARAMETER_UNION p = Parameters(mode, 0);
            p.Length = p.LineNum = kLongLines;
            if (file)
                p.CacheSize = 1 << 20;
            SetParameter(p);
            const auto base = rowwatch::Take();
            const bool peak = ResetPeak();
            const long before = StatusKb("VmRSS:");
            ASSERT_EQ(QXStartJob(0, &handle), 0);
            onCall = [](ScanJob*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
            long long allowed = 0;
            Pages(sheets, mode, kBlock, [&] {
                EXPECT_EQ(AllFilePipes(), file);
                allowed = PipeMemory() + 16LL * item->dwIOTransferSize + item->dwAPBufferSize;
            });
            onCall = nullptr;
            ExpectJobEnded();
            EXPECT_EQ(QXStopJob(0, &handle), 0);
            ExpectBaseline(base);
            const long grown = StatusKb(peak ? "VmHWM:" : "VmRSS:") - before;
            std::printf("%s: peak resident growth %ld kB, job buffers and pipe memory %lld kB\n", name.c_str(), grown,
                        allowed / 1024);
#if !defined(SCAN_ASAN) && !defined(SCAN_TSAN)
            // The sanitizers' allocators keep freed memory resident.
            EXPECT_LT(grown, allowed / 1024 + 32 * 1024);
#endif
        }
    }
}

// Pages of unknown length longer than any pipe of the job, in the two-sided
// modes that carry each side whole (in mode 6 each side ends with an end of
// file): both sides of each sheet whole.
TEST_F(PipeLoad, UnknownLengthLongerThanThePipes)
{
    constexpr size_t kSide = size_t{kPixels} * 40000;  // 12.8 MB
    for (int mode : {0, 6, 7}) {
        const std::string name = "unknown length, mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        Mode(mode);
        std::vector<scansim::Sheet> sheets = Long(2, kSide);
        dev->loadSheets(sheets);
        SCANPARAMETER_UNION p = Parameters(mode, 0);
        p.Length = p.LineNum = 0xFFFFFFFF;
        p.CtrlMode = 0;
        SetParameter(p);
        const auto base = rowwatch::Take();
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        Pages(sheets, mode, 0, [&] {
            for (CExtPipe* const* pipe = item->pOwnedPipes; *pipe; ++pipe)
                EXPECT_LT((*pipe)->MaximumAllocateSize, static_cast<long long>(kSide));
        });
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
    }
}

// A gray IR+UV job of unknown length on the IR/UV model (the colour pass
// made gray by the front chain, plan 17), its IR/UV pass making planes
// longer than any pipe: the gray page and both planes whole.
TEST_F(PipeLoad, UnknownLengthIRUV)
{
#if defined(SCAN_TSAN)
    GTEST_SKIP() << "tens of megabytes through every thread: too slow instrumented";
#endif
    CScanner* model = FindModelTraits("CMorquilFen")->pCreate();
    std::vector<uint8_t> inquiry = EngineDevice().capabilities(0x0003BF).bytes();
    model->SetInquiryData(inquiry.data());
    delete item->pScanner;
    item->pScanner = model;
    const rowwatch::Watchdog watchdog = Watch("unknown length, IR+UV");
    waitLimit = std::chrono::seconds(50);
    constexpr uint32_t kPlaneLines = 32768;  // 10 MB a plane
    std::vector<scansim::Sheet> passes(2);
    passes[0].front = scansim::SheetSide::noise(size_t{3} * kPixels * 64, 500);
    passes[1].front = scansim::SheetSide::noise(size_t{3} * kPixels * kPlaneLines, 501);
    std::vector<uint8_t> planes[2];
    for (size_t i = 0; i < passes[1].front.samples.size(); i += 3) {
        planes[0].push_back(passes[1].front.samples[i + 1]);
        planes[1].push_back(passes[1].front.samples[i + 2]);
    }
    dev->loadSheets(passes);
    SCANPARAMETER_UNION p = Gray();
    p.ScanMode = kScanGrayIRUV;
    p.Length = p.LineNum = kUnknownLength;
    p.CtrlMode = 0;
    SetParameter(p);
    // The gray page: the model's chain over the colour pass.
    item->pScanner->TransformScanParameter(item);
    unsigned count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    item->pScanner->GetImageProcessVariable(0, &count, &list);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(count, list));
    uint8_t* out = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(chain.Process(passes[0].front.samples.data(), static_cast<uint32_t>(passes[0].front.samples.size()),
                              &out, &n));
    const std::vector<uint8_t> gray(out, out + n);
    const auto base = rowwatch::Take();
    log.Mark();
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    const std::vector<uint8_t>* expected[] = {&gray, &planes[0], &planes[1]};
    for (unsigned page = 0; page < 3; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        calls.clear();
        bytes.clear();
        ASSERT_EQ(ScanPage(64 * kPixels), 0);
        if (page == 0) {
            EXPECT_NE(log.Text().find(" - Thread plan number = 17\r\n"), std::string::npos);
            for (CExtPipe* const* pipe = item->pOwnedPipes; *pipe; ++pipe)
                EXPECT_LT((*pipe)->MaximumAllocateSize, static_cast<long long>(planes[0].size()));
        }
        EXPECT_EQ(bytes.size(), expected[page]->size());
        EXPECT_TRUE(bytes == *expected[page]);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
    }
    ExpectJobEnded();
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    ExpectBaseline(base);
}

}  // namespace
