// A worker thread failing mid-job, in whole jobs through the exports against
// the emulated scanner: the image-process chain running out of memory, the
// device's JPEG stream damaged for the decode thread, the codec failing in
// the encode thread. The failing page reports the worker's status, the pages
// before it equal those of the same job without the fault, and the job ends
// with nothing left behind.
#include <pthread.h>

#include <malloc.h>

#include "EngineDevice.h"
#include "FaultRig.h"
#include "ImageProcess.h"
#include "Scanner.h"
#include "ScannerModels.h"
#include "ThreadPlan.h"

namespace {

struct Page {
    std::vector<uint8_t> bytes;
    Codes codes;
    long stop = 0;
};

// The codec's allocations, failing on one thread once armed.
std::atomic<unsigned long> failingThread{0};
std::atomic<int> codecFailures{0};

void* CodecAlloc(size_t n)
{
    if (failingThread != 0 && pthread_equal(pthread_self(), failingThread.load())) {
        ++codecFailures;
        return nullptr;
    }
    return std::malloc(n);
}
void* CodecRealloc(void* p, size_t n)
{
    if (failingThread != 0 && pthread_equal(pthread_self(), failingThread.load())) {
        ++codecFailures;
        return nullptr;
    }
    return std::realloc(p, n);
}
size_t CodecSize(void* p) { return malloc_usable_size(p); }

class WorkerFaults : public Faults {
protected:
    void TearDown() override
    {
        ImageProcessFailAllocation(0);
        failingThread = 0;
        SetAllocFunctions(nullptr, nullptr, nullptr, nullptr);
        Faults::TearDown();
    }
    // A 200 dpi gray page: scanned at 300 x 200 and scaled by the model's chain.
    static SCANPARAMETER_UNION Scaled(int mode)
    {
        SCANPARAMETER_UNION p = Parameters(mode, 0);
        p.XRes = p.YRes = 200;
        p.Width = kPixels * 300 / 200;
        p.Length = kLines * 300 / 200;
        return p;
    }
    // The device-side parameters the model makes of `p`, stored for the job.
    SCANPARAMETER_UNION DeviceSide(const SCANPARAMETER_UNION& p)
    {
        SetParameter(p);
        item->pScanner->TransformScanParameter(item);
        SCANPARAMETER_UNION d;
        item->pScanner->GetNewScanParameter(&d);
        return d;
    }
    static std::vector<scansim::Sheet> Pictures(const SCANPARAMETER_UNION& d, unsigned n)
    {
        std::vector<scansim::Sheet> sheets;
        const unsigned channels = d.BitsPerPixel / 8;
        for (unsigned i = 0; i < n; ++i)
            sheets.push_back({scansim::SheetSide::picture(d.PixelNum, d.LineNum, channels, 10 + i),
                              scansim::SheetSide::picture(d.PixelNum, d.LineNum, channels, 60 + i)});
        return sheets;
    }
    // A job of whole pages until a stop fails or the job ends; `arm` runs
    // after QXStartJob, `started` once the first scan call has started the job.
    std::vector<Page> Job(const std::vector<scansim::Sheet>& sheets, unsigned pages, const std::function<void()>& arm,
                          const std::function<void()>& started = nullptr)
    {
        std::vector<Page> out;
        dev->loadSheets(sheets);
        const auto base = rowwatch::Take();
        EXPECT_EQ(QXStartJob(0, &handle), 0);
        if (arm)
            arm();
        for (unsigned page = 0; page < pages && (page == 0 || item->dwInJob); ++page) {
            calls.clear();
            bytes.clear();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ended = false;
            }
            Page p;
            p.stop = QXStartScan(7, &handle, Record, 0);
            if (p.stop == 0) {
                if (page == 0 && started)
                    started();
                WaitEnded();
                p.stop = QXStopScan(7, &handle, 0);
            }
            p.bytes = bytes;
            if (!calls.empty())
                p.codes = calls.back().codes;
            out.push_back(p);
            if (p.stop != 0)
                break;
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
        return out;
    }
    // The faulted job's first failing page reports `status`, the pages
    // before it are those of the clean job, its bytes a start of the clean
    // page's, and the job ends there.
    void ExpectFailedPage(const std::vector<Page>& clean, const std::vector<Page>& faulted, long status)
    {
        for (const Page& p : clean) {
            EXPECT_EQ(p.stop, 0);
            EXPECT_EQ(p.codes, Codes{QX_END_OF_PAGE});
        }
        ASSERT_FALSE(faulted.empty());
        ASSERT_LE(faulted.size(), clean.size());
        const size_t f = faulted.size() - 1;
        for (size_t i = 0; i < f; ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            EXPECT_EQ(faulted[i].stop, 0);
            EXPECT_TRUE(faulted[i].bytes == clean[i].bytes);
        }
        SCOPED_TRACE("failed page " + std::to_string(f));
        EXPECT_EQ(faulted[f].stop, status);
        EXPECT_EQ(faulted[f].codes, Codes{status});
        ASSERT_LE(faulted[f].bytes.size(), clean[f].bytes.size());
        EXPECT_TRUE(std::equal(faulted[f].bytes.begin(), faulted[f].bytes.end(), clean[f].bytes.begin()));
    }
};

// The chain's last allocation of the job fails: the page whose block needed
// it reports -2006.
TEST_F(WorkerFaults, ChainAllocation)
{
    for (int mode : {kSimplex, 0, 1, 7}) {
        const std::string name = "chain allocation, mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        Mode(mode);
        const SCANPARAMETER_UNION d = DeviceSide(Scaled(mode));
        const std::vector<scansim::Sheet> sheets = Pictures(d, 3);
        const unsigned pages = mode == kSimplex ? 3 : 6;
        // The chain's allocations in a job like the one before it (the first
        // job of new parameters makes more).
        Job(sheets, pages, nullptr);
        unsigned allocations = 0;
        const std::vector<Page> clean = Job(sheets, pages, [&] { allocations = ImageProcessAllocationCalls(); });
        allocations = ImageProcessAllocationCalls() - allocations;
        ASSERT_GT(allocations, 0u);
        ASSERT_EQ(clean.size(), pages);
        const std::vector<Page> faulted =
            Job(sheets, pages, [&] { ImageProcessFailAllocation(allocations); });
        ImageProcessFailAllocation(0);
        ExpectFailedPage(clean, faulted, QX_NO_MEMORY);
        EXPECT_EQ(ImageProcessLiveBlocks(), 0);
    }
}

// The device's JPEG stream of one side damaged past its first strips.
TEST_F(WorkerFaults, DamagedJpeg)
{
    dev->setInquiry(EngineDevice());
    std::vector<uint8_t> inquiry = EngineDevice().bytes();
    item->pScanner->SetInquiryData(inquiry.data());
    for (int mode : {kSimplex, 7}) {
        const std::string name = "damaged JPEG, mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        scansim::ScanSetup setup = JpegDuplexSetup();
        setup.duplexMode = 7;
        dev->setScanSetup(setup);
        const SCANPARAMETER_UNION d = DeviceSide(Parameters(mode, 0));
        std::vector<scansim::Sheet> sheets = Pictures(d, 3);
        const unsigned pages = mode == kSimplex ? 3 : 6;
        const std::vector<Page> clean = Job(sheets, pages, nullptr);
        ASSERT_EQ(clean.size(), pages);
        sheets[1].front.damageJpeg = [](std::vector<uint8_t>& s) {
            const size_t at = s.size() * 2 / 3;
            s[at] = 0xFF;
            s[at + 1] = 0xC0;
        };
        const std::vector<Page> faulted = Job(sheets, pages, nullptr);
        ASSERT_EQ(faulted.size(), mode == kSimplex ? 2u : 3u);
        ExpectFailedPage(clean, faulted, QX_UNKNOWN_ERROR);
    }
}

// The codec cannot allocate in the encode thread (device JPEG decoded and
// encoded again): the page reports -2006, out of memory.
TEST_F(WorkerFaults, EncodeCodec)
{
    CScanner* model = FindModelTraits("CZandrel")->pCreate();
    std::vector<uint8_t> inquiry = EngineDevice().bytes();
    model->SetInquiryData(inquiry.data());
    delete item->pScanner;
    item->pScanner = model;
    dev->setInquiry(EngineDevice());
    ASSERT_EQ(SetAllocFunctions(CodecAlloc, std::free, CodecRealloc, CodecSize), 1);
    for (int mode : {kSimplex, 7}) {
        const std::string name = "encode codec, mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        scansim::ScanSetup setup = JpegDuplexSetup();
        setup.bytesPerSecond = 400000;
        dev->setScanSetup(setup);
        SCANPARAMETER_UNION p = Parameters(mode, 0);
        p.ScanMode = kScanGrayJPEG;
        p.Compression = 0x84;
        const SCANPARAMETER_UNION d = DeviceSide(p);
        const std::vector<scansim::Sheet> sheets = Pictures(d, 3);
        const unsigned pages = mode == kSimplex ? 3 : 6;
        const std::vector<Page> clean = Job(sheets, pages, nullptr);
        ASSERT_EQ(clean.size(), pages);
        codecFailures = 0;
        // The encoder fails from the job's start, its thread known once the
        // job has started, before the first page's lines reach it.
        const std::vector<Page> faulted =
            Job(sheets, pages, nullptr, [&] { failingThread = item->hJobThreads[kThreadJpegEncode]; });
        failingThread = 0;
        EXPECT_GT(codecFailures, 0);
        ExpectFailedPage(clean, faulted, QX_NO_MEMORY);
    }
}

}  // namespace
