// Whole two-sided jobs through the exports against the emulated scanner:
// every duplex transfer mode, each side in its own scan call.
#include "ScanJobFixture.h"
#include "Scanner.h"
#include "ScannerModels.h"

namespace {

using Codes = std::vector<int64_t>;

SCANPARAMETER_UNION Duplex(uint16_t jobPages = 0)
{
    SCANPARAMETER_UNION p = ScanJob::Gray();
    p.ScanMethod = kMethodFeederDuplex;
    p.JobPages = jobPages;
    return p;
}

std::vector<scansim::Sheet> TwoSided(unsigned n)
{
    std::vector<scansim::Sheet> sheets;
    for (unsigned i = 0; i < n; ++i)
        sheets.push_back({scansim::SheetSide::noise(ScanJob::kPage, 100 + i),
                          scansim::SheetSide::noise(ScanJob::kPage, 200 + i)});
    return sheets;
}

// Interleaved modes in blocks of 8 lines.
void Mode(scansim::Device* dev, uint8_t mode, double bytesPerSecond = 0)
{
    scansim::ScanSetup setup;
    setup.bytesPerSecond = bytesPerSecond;
    setup.duplexMode = mode;
    setup.interleaveLines = 8;
    dev->setScanSetup(setup);
}

// Three sheets in the duplex transfer modes: front and rear pages whole and
// in order, one per scan call (a pass in modes 4 and 5); the last ends the job.
TEST_F(ScanJob, DuplexModesThreeSheets)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        const std::vector<scansim::Sheet> sheets = TwoSided(3);
        dev->loadSheets(sheets);
        SetParameter(Duplex());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page < 6; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            // Whole pages, and blocks of 7 lines (a block ends off the page's end).
            ASSERT_EQ(ScanPage(page % 3 ? kPixels * 7 : 0), 0);
            const scansim::SheetSide& side = page % 2 ? sheets[page / 2].rear : sheets[page / 2].front;
            EXPECT_EQ(bytes.size(), side.samples.size());
            EXPECT_TRUE(bytes == side.samples);
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// Pages that end inside an interleave unit (196 lines in units of 8): the
// last pair of blocks is short (mode 3 pads its front block to a whole unit);
// both sides whole in the interleaved modes.
TEST_F(ScanJob, InterleavedPagesEndingInsideAUnit)
{
    constexpr uint32_t kShortLines = 196;
    for (uint8_t mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < 2; ++i)
            sheets.push_back({scansim::SheetSide::noise(kPixels * kShortLines, 100 + i),
                              scansim::SheetSide::noise(kPixels * kShortLines, 200 + i)});
        dev->loadSheets(sheets);
        SCANPARAMETER_UNION p = Duplex();
        p.LineNum = p.Length = kShortLines;
        SetParameter(p);
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page < 4; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            ASSERT_EQ(ScanPage(page < 2 ? 0 : kPixels * 7), 0);
            const scansim::SheetSide& side = page % 2 ? sheets[page / 2].rear : sheets[page / 2].front;
            EXPECT_EQ(bytes.size(), side.samples.size());
            EXPECT_TRUE(bytes == side.samples);
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// JobPages 3: three pages; the device feeds two sheets.
TEST_F(ScanJob, DuplexJobPagesThree)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        dev->loadSheets(TwoSided(3));
        SetParameter(Duplex(3));
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        // The job ends with its third page, the rear of sheet 2 (two-sided
        // modes) or its front pass (modes 4 and 5) unread.
        for (unsigned page = 0; page < 3; ++page)
            ASSERT_EQ(ScanPage(0), 0) << page;
        ExpectJobEnded();
        EXPECT_EQ(dev->sheetsLeft(), 1u);
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// A cancel from the callback in every mode ends the job without a hang (a
// slow device, so that the cancel meets the sheet).
TEST_F(ScanJob, DuplexCancel)
{
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode, 400000);
        dev->loadSheets(TwoSided(3));
        SetParameter(Duplex());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        results = {2};
        EXPECT_EQ(ScanPage(kPixels), QX_READ_ABORT);
        EXPECT_EQ(calls.size(), 1u);
        ExpectJobEnded();
        results.clear();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// One scan call that goes on past deliveries that carry a message only: the
// side is over at an end code. The codes of all its deliveries.
Codes ScanSide(ScanJob& t)
{
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.ended = false;
        t.calls.clear();
        t.bytes.clear();
    }
    EXPECT_EQ(QXStartScan(7, &t.handle, ScanJob::Record, 0), 0);
    Codes all;
    std::unique_lock<std::mutex> lock(t.mutex);
    t.changed.wait_for(lock, std::chrono::seconds(20), [&] {
        all.clear();
        for (const Call& c : t.calls)
            all.insert(all.end(), c.codes.begin(), c.codes.end());
        return !all.empty() && all.back() == QX_END_OF_PAGE;
    });
    lock.unlock();
    EXPECT_EQ(QXStopScan(7, &t.handle, 0), 0);
    return all;
}

// A double feed late on a sheet's front side in modes 6 and 7, as message
// (the job's multi-feed style is then 0): the front page reports it, the rear
// page does not; every page whole. The whole front side comes in one read,
// whose condition takes the place of the side's end.
TEST_F(ScanJob, DuplexMultiFeedMessage)
{
    for (uint8_t mode : {6, 7}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Mode(dev, mode);
        std::vector<scansim::Sheet> sheets = TwoSided(2);
        sheets[0].front.events.push_back({kPage * 9 / 10, 0x8005, 0});
        dev->loadSheets(sheets);
        SetParameter(Duplex());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        const Codes expected[] = {{QX_MULTI_FEED, QX_END_OF_PAGE}, {QX_END_OF_PAGE}, {QX_END_OF_PAGE}, {QX_END_OF_PAGE}};
        for (unsigned page = 0; page < 4; ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            EXPECT_EQ(ScanSide(*this), expected[page]);
            const scansim::SheetSide& side = page % 2 ? sheets[page / 2].rear : sheets[page / 2].front;
            EXPECT_EQ(bytes.size(), side.samples.size());
            EXPECT_TRUE(bytes == side.samples);
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
    }
}

// IR/UV jobs on the IR/UV model of the model table. The device scans every
// sheet twice as colour: a normal pass, then a pass whose pixels carry the IR
// value in their second byte and the UV value in their third. The caller gets
// the normal page, then the IR and/or UV page (8 bits, a byte a pixel), one
// scan call each.
class IRUVJob : public ScanJob {
protected:
    void SetUp() override
    {
        ScanJob::SetUp();
        CScanner* model = FindModelTraits("CMorquilFen")->pCreate();
        std::vector<uint8_t> inquiry = EngineDevice().capabilities(0x0003BF).bytes();
        model->SetInquiryData(inquiry.data());
        delete item->pScanner;
        item->pScanner = model;
    }
    static SCANPARAMETER_UNION Colour(uint32_t mode)
    {
        SCANPARAMETER_UNION p = Gray();
        p.ScanMode = mode;
        p.BitsPerPixel = 24;
        p.BytesPerLine = 3 * kPixels;
        return p;
    }
    // The windows' 32-bit word at byte 39, in the order sent.
    std::vector<uint32_t> WindowWords() const
    {
        std::vector<uint32_t> words;
        for (const scansim::Record& rec : dev->transcript())
            if (rec.block[0] == 0xE4 && rec.dataOut.size() >= 43)
                words.push_back(static_cast<uint32_t>(rec.dataOut[39] << 24 | rec.dataOut[40] << 16 |
                                                      rec.dataOut[41] << 8 | rec.dataOut[42]));
        return words;
    }
};

enum Plane { kNormalPage, kIRPage, kUVPage };

// Byte `k` of every pixel of a colour side.
std::vector<uint8_t> PlaneOf(const std::vector<uint8_t>& colour, unsigned k)
{
    std::vector<uint8_t> plane;
    for (size_t i = k; i < colour.size(); i += 3)
        plane.push_back(colour[i]);
    return plane;
}

TEST_F(IRUVJob, PagesInOrder)
{
    struct Case {
        const char* what;
        uint32_t mode;
        std::vector<Plane> pages;  // of one sheet
    } cases[] = {
        {"IR+UV", kScanColorIRUV, {kNormalPage, kIRPage, kUVPage}},
        {"IR", kScanColorIR, {kNormalPage, kIRPage}},
        {"UV", 0x9000004, {kNormalPage, kUVPage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two sheets: each a normal and an IR/UV pass.
        std::vector<scansim::Sheet> passes(4);
        for (unsigned i = 0; i < passes.size(); ++i)
            passes[i].front = scansim::SheetSide::noise(3 * kPage, 300 + i);
        dev->loadSheets(passes);
        dev->clearTranscript();
        SetParameter(Colour(c.mode));
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned sheet = 0; sheet < 2; ++sheet) {
            for (size_t n = 0; n < c.pages.size(); ++n) {
                const Plane plane = c.pages[n];
                SCOPED_TRACE("sheet " + std::to_string(sheet) + " page " + std::to_string(n));
                calls.clear();
                bytes.clear();
                // Whole pages, and blocks of 7 lines.
                ASSERT_EQ(ScanPage(n % 2 ? 7 * kPixels : 0), 0);
                const std::vector<uint8_t>& pass = passes[2 * sheet + (plane == kNormalPage ? 0 : 1)].front.samples;
                const std::vector<uint8_t> expected = plane == kNormalPage ? pass : PlaneOf(pass, plane);
                EXPECT_EQ(bytes.size(), expected.size());
                EXPECT_TRUE(bytes == expected);
                ASSERT_FALSE(calls.empty());
                EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
                EXPECT_EQ(calls.back().pixels, long{kPixels});
                ImageInformation* info = nullptr;
                ASSERT_EQ(QXRequestImageInfo(0, &handle, &info), 0);
                EXPECT_EQ(info->Width, kPixels);
                EXPECT_EQ(info->Height, kLines);
                EXPECT_EQ(info->BytesPerLine, plane == kNormalPage ? 3 * kPixels : kPixels);
                EXPECT_EQ(info->ScanMode, plane == kNormalPage ? kScanColor : plane == kIRPage ? kScanIR : kScanUV);
                QXMemFree(nullptr, info);
            }
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        // The job's window marks the planes asked for; later windows the
        // IR/UV (even) and normal (odd) passes.
        const std::vector<uint32_t> words = WindowWords();
        ASSERT_EQ(words.size(), 4u);
        EXPECT_EQ(words[0] >> 24 & 3, ScanFormat(c.mode) - 7);
        EXPECT_EQ(words[1], 0x02000400u);
        EXPECT_EQ(words[2], words[0] | 0x03000000u);
        EXPECT_EQ(words[3], 0x02000400u);
    }
}

// An IR+UV job of open length whose IR/UV pass makes planes of more than
// three times their pipes (an unknown length sizes a page at 4 MiB, and the
// plane pipes at most at one and a half pages): the plane pipes, read only at
// the pass's release, grow; the normal page and both planes come whole.
TEST_F(IRUVJob, OpenLengthPlanesLargerThanTheirPipes)
{
#if defined(SCAN_TSAN)
    // Tens of megabytes through every thread: too slow instrumented; the
    // growing plane pipes run under the sanitizer in the I/O and separation tests.
    GTEST_SKIP() << "too large for ThreadSanitizer";
#endif
    constexpr uint32_t kPlaneLines = 3 * 0x680000 / kPixels;
    // The IR page's first block waits for the whole IR/UV pass.
    waitLimit = std::chrono::seconds(120);
    std::vector<scansim::Sheet> passes(2);
    passes[0].front = scansim::SheetSide::noise(3 * kPixels * 64, 500);
    passes[1].front = scansim::SheetSide::noise(size_t{3} * kPixels * kPlaneLines, 501);
    dev->loadSheets(passes);
    SCANPARAMETER_UNION p = Colour(kScanColorIRUV);
    p.LineNum = kUnknownLength;
    p.CtrlMode = 0;
    SetParameter(p);
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    const std::vector<uint8_t> expected[] = {passes[0].front.samples, PlaneOf(passes[1].front.samples, 1),
                                             PlaneOf(passes[1].front.samples, 2)};
    for (const std::vector<uint8_t>& page : expected) {
        calls.clear();
        bytes.clear();
        ASSERT_EQ(ScanPage(64 * kPixels), 0);
        EXPECT_EQ(bytes.size(), page.size());
        EXPECT_TRUE(bytes == page);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().codes, Codes{QX_END_OF_PAGE});
    }
    ExpectJobEnded();
    EXPECT_EQ(QXStopJob(0, &handle), 0);
}

}  // namespace
