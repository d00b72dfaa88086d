// Faults met by whole jobs through the exports against the emulated scanner,
// one row each, in simplex and the duplex transfer modes 0, 1 and 7: the
// statuses of each delivery and stop, the pages before the fault whole, and
// threads and descriptors back where they were once the job is over.
#include <algorithm>

#include "FaultRig.h"
#include "Scanner.h"

namespace {

// Pages of several device reads, so that a fault late in a page comes after
// some of its data.
constexpr uint32_t kTallLines = 1000;
constexpr size_t kTallPage = size_t(ScanJob::kPixels) * kTallLines;
constexpr uint32_t kLate = kTallPage * 9 / 10;

enum class Data {
    Whole,  // the page as scanned
    SoFar,  // the page's first part, as far as the device delivered it
    None,
};

// A fault on one page of a job of three sheets.
struct Row {
    const char* name;
    uint16_t ascq;   // event late in the page (0: none)
    uint16_t end;    // the page's end condition (0: a plain page end)
    uint16_t check;  // the media check after the sheet before fails so (0: none)
    uint32_t extParam0;
    Codes codes;     // the deliveries of the faulted page
    long stop;       // QXStopScan after it
    Data data;
    bool jobGoesOn;  // the following pages are scanned
    bool bothSides;  // duplex: the sheet's rear page follows, cut, and its stop reports `stop` too
    long afterStack = 0;  // on the last sheet: a further scan call ends the job so (0: none)
};

const Row kRows[] = {
    {"jam", 0x8001, 0, 0, 0, {QX_PAPER_JAM}, QX_PAPER_JAM, Data::SoFar, false, false},
    {"double feed as message", 0x8005, 0, 0, 0, {QX_MULTI_FEED, QX_END_OF_PAGE}, 0, Data::Whole, true, false},
    {"double feed as status", 0x8005, 0, 0, 1 << 4, {QX_MULTI_FEED}, QX_MULTI_FEED, Data::SoFar, false, true},
    {"skew as message", 0x801C, 0, 0, 1 << 6, {QX_SKEW, QX_END_OF_PAGE}, 0, Data::Whole, true, false},
    {"skew as status", 0x801C, 0, 0, 0, {QX_SKEW}, QX_SKEW, Data::SoFar, false, false},
    {"blank page", 0, 0x8021, 0, 0, {QX_BLANK_PAGE, QX_END_OF_PAGE}, 0, Data::Whole, true, false},
    // The job goes on past an end of stack without a media check: on the
    // stack's last sheet, the next scan call finds no paper.
    {"end of stack", 0, 0x8026, 0, 0, {QX_END_OF_STACK, QX_END_OF_PAGE}, 0, Data::Whole, true, false, QX_NO_PAPER},
    {"cover open at the media check", 0, 0, 0x8002, 0, {QX_ADF_COVER_OPEN}, QX_ADF_COVER_OPEN, Data::None, false,
     false},
};

bool IsEnd(int64_t code) { return code == QX_END_OF_PAGE || code == QX_END_OF_FEED || code == QX_END_OF_STACK; }

// One scan call that waits past deliveries carrying only a message: the
// page is over at an end code or a status.
long ScanToEnd(ScanJob& t, const Codes& messages, long* startResult = nullptr, unsigned block = 0)
{
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.ended = false;
    }
    const long started = QXStartScan(7, &t.handle, ScanJob::Record, block);
    if (startResult)
        *startResult = started;
    if (started != 0)
        return started;
    std::unique_lock<std::mutex> lock(t.mutex);
    t.changed.wait_for(lock, std::chrono::seconds(20), [&] {
        for (const Call& c : t.calls)
            for (int64_t code : c.codes)
                if (IsEnd(code) || std::find(messages.begin(), messages.end(), code) == messages.end())
                    return true;
        return false;
    });
    lock.unlock();
    return QXStopScan(7, &t.handle, 0);
}

// Bytes that begin as `page` and go on, if at all, in one padding value:
// how many match; -1 otherwise.
// The codes of all deliveries of a page, in order.
Codes AllCodes(const std::vector<Call>& calls)
{
    Codes all;
    for (const Call& c : calls)
        all.insert(all.end(), c.codes.begin(), c.codes.end());
    return all;
}

long MatchingPart(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& page)
{
    const auto cut = std::mismatch(bytes.begin(), bytes.end(), page.begin(), page.end()).first;
    if (cut != bytes.end() && std::any_of(cut, bytes.end(), [&](uint8_t b) { return b != *cut; }))
        return -1;
    return cut - bytes.begin();
}

// What the engine makes of the device's pages: the raw page as scanned,
// device JPEG decoded for the caller, or raw pages scaled to 200 dpi.
struct Kind {
    const char* name;
    bool deviceJpeg;
    uint16_t dpi;
    std::vector<int> modes;  // device JPEG comes one side after the other
    uint32_t eventAt;        // where in the device's page stream a fault comes
};

const Kind kKinds[] = {
    {"raw", false, 300, {kSimplex, 0, 1, 7}, kLate},
    {"device JPEG decoded", true, 300, {kSimplex, 7}, 2000},
    {"200 dpi scaled", false, 200, {kSimplex, 0, 1, 7}, kLate},
};

class PageFaults : public Faults {
protected:
    SCANPARAMETER_UNION Request(const Kind& kind, int mode, uint32_t extParam0)
    {
        SCANPARAMETER_UNION p = Parameters(mode, extParam0, kTallLines);
        if (kind.deviceJpeg)
            p.CtrlMode = 0;  // decoded for the caller, to its end of page
        p.XRes = p.YRes = kind.dpi;
        p.Width = kPixels * 300 / kind.dpi;
        p.Length = kTallLines * 300 / kind.dpi;
        return p;
    }
    // The device's pages for the kind: raw noise, or pictures its JPEG codes.
    std::vector<scansim::Sheet> Sheets(const Kind& kind, int mode)
    {
        const scansim::InquiryRecord inquiry =
            kind.deviceJpeg ? EngineDevice() : EngineDevice().capabilities(0x0003BF);
        dev->setInquiry(inquiry);
        std::vector<uint8_t> data = inquiry.bytes();
        item->pScanner->SetInquiryData(data.data());
        SetParameter(Request(kind, mode, 0));
        item->pScanner->TransformScanParameter(item);
        SCANPARAMETER_UNION d;
        item->pScanner->GetNewScanParameter(&d);
        if (!kind.deviceJpeg)
            return Pages(3, size_t(d.BytesPerLine) * d.LineNum);
        std::vector<scansim::Sheet> sheets;
        for (uint32_t i = 0; i < 3; ++i)
            sheets.push_back({scansim::SheetSide::picture(d.PixelNum, d.LineNum, 1, 100 + i),
                              scansim::SheetSide::picture(d.PixelNum, d.LineNum, 1, 200 + i)});
        return sheets;
    }
    // Each page of a job without faults.
    std::vector<std::vector<uint8_t>> Baseline(const Kind& kind, int mode, const std::vector<scansim::Sheet>& sheets)
    {
        std::vector<std::vector<uint8_t>> pages;
        dev->loadSheets(sheets);
        dev->clearFaults();
        SetParameter(Request(kind, mode, 0));
        EXPECT_EQ(QXStartJob(0, &handle), 0);
        for (unsigned page = 0; page < (mode == kSimplex ? 3u : 6u); ++page) {
            calls.clear();
            bytes.clear();
            EXPECT_EQ(ScanToEnd(*this, {}), 0);
            EXPECT_EQ(AllCodes(calls), Codes{QX_END_OF_PAGE});
            pages.push_back(bytes);
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        return pages;
    }
};

// One kind of page in one transfer mode: a test each, so that shards spread them.
struct KindMode {
    size_t kind;
    int mode;
};

std::vector<KindMode> KindsAndModes()
{
    std::vector<KindMode> all;
    for (size_t kind = 0; kind < std::size(kKinds); ++kind)
        for (int mode : kKinds[kind].modes)
            all.push_back({kind, mode});
    return all;
}

class PageFaultRows : public PageFaults, public ::testing::WithParamInterface<KindMode> {};

TEST_P(PageFaultRows, OverRows)
{
    const Kind& kind = kKinds[GetParam().kind];
    const int mode = GetParam().mode;
    Mode(mode);
    const std::vector<scansim::Sheet> clean = Sheets(kind, mode);
    const auto baseline = Baseline(kind, mode, clean);
    const size_t pageBytes = baseline.empty() ? 0 : baseline[0].size();
    for (const Row& row : kRows) {
        const std::string name = std::string(row.name) + ", " + kind.name + ", mode " + std::to_string(mode);
        SCOPED_TRACE(name);
        const rowwatch::Watchdog watchdog = Watch(name);
        // The third page, or the last sheet's front page.
        const unsigned kFaultPage = row.afterStack && mode != kSimplex ? 4 : 2;
        std::vector<scansim::Sheet> sheets = clean;
        scansim::SheetSide& faulted = Side(sheets, mode, kFaultPage);
        if (row.ascq)
            faulted.events.push_back({kind.eventAt, row.ascq, 0});
        if (row.end)
            faulted.end = row.end;
        dev->loadSheets(sheets);
        dev->clearFaults();
        if (row.check) {
            // The job start's check, then one after each sheet.
            const unsigned sheet = mode == kSimplex ? kFaultPage - 1 : (kFaultPage - 1) / 2;
            dev->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, row.check},
                                                         scansim::Match(0xE8, -1, 1 + sheet)));
        }
        SetParameter(Request(kind, mode, row.extParam0));
        const auto base = rowwatch::Take();
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        const Codes messages = row.jobGoesOn ? row.codes : Codes{};
        for (unsigned page = 0; page < baseline.size(); ++page) {
            SCOPED_TRACE("page " + std::to_string(page));
            calls.clear();
            bytes.clear();
            const long stop = ScanToEnd(*this, messages);
            ASSERT_FALSE(calls.empty());
            // Only raw pages hold the device's bytes as they came.
            const bool raw = !kind.deviceJpeg && kind.dpi == 300;
            const bool openLength = kind.deviceJpeg;
            const bool rearOfFault = row.bothSides && mode != kSimplex && page == kFaultPage + 1;
            if (rearOfFault) {
                // Cut where the front was, padded to the page's length.
                EXPECT_EQ(AllCodes(calls), Codes{QX_END_OF_PAGE});
                EXPECT_EQ(stop, row.stop);
                if (openLength) {
                    EXPECT_LE(bytes.size(), pageBytes);
                } else {
                    EXPECT_EQ(bytes.size(), pageBytes);
                }
                if (raw) {
                    EXPECT_GE(MatchingPart(bytes, baseline[page]), 0);
                }
                break;
            }
            if (page != kFaultPage) {
                EXPECT_EQ(stop, 0);
                EXPECT_EQ(AllCodes(calls), Codes{QX_END_OF_PAGE});
                EXPECT_TRUE(bytes == baseline[page]);
                continue;
            }
            // A page of open length ends at an end of stack alone.
            const Codes codes = openLength && row.end == 0x8026 ? Codes{QX_END_OF_STACK} : row.codes;
            EXPECT_EQ(AllCodes(calls), codes);
            EXPECT_EQ(stop, row.stop);
            switch (row.data) {
            case Data::Whole:
                EXPECT_TRUE(bytes == baseline[page]);
                break;
            case Data::SoFar:
                EXPECT_LT(bytes.size(), pageBytes);
                if (raw) {
                    EXPECT_FALSE(bytes.empty());
                    EXPECT_LT(bytes.size(), kLate);
                    EXPECT_EQ(MatchingPart(bytes, baseline[page]), static_cast<long>(bytes.size()));
                }
                break;
            case Data::None:
                EXPECT_TRUE(bytes.empty());
                break;
            }
            if (!row.jobGoesOn && !(row.bothSides && mode != kSimplex))
                break;
        }
        if (row.afterStack) {
            SCOPED_TRACE("after the stack");
            calls.clear();
            bytes.clear();
            long started = 0;
            EXPECT_EQ(ScanToEnd(*this, {}, &started), row.afterStack);
            EXPECT_TRUE(bytes.empty());
            // Mode 7's front side ends only the side at an end of
            // stack; the sheet then ends with a media check that finds
            // no paper, and the further call's own job start finds none.
            if (mode == 7) {
                EXPECT_EQ(started, row.afterStack);
                EXPECT_TRUE(calls.empty());
            } else {
                EXPECT_EQ(started, 0);
                EXPECT_EQ(AllCodes(calls), Codes{row.afterStack});
            }
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
    }
}

INSTANTIATE_TEST_SUITE_P(KindsAndModes, PageFaultRows, ::testing::ValuesIn(KindsAndModes()),
                         [](const ::testing::TestParamInfo<KindMode>& info) {
                             std::string name = std::to_string(info.param.kind) + "_mode";
                             return name + (info.param.mode == kSimplex ? "S" : std::to_string(info.param.mode));
                         });

// An end of stack on the last sheet's front, rear or both sides, on sheets as
// long as the page or shorter, delivered whole or in 64 KiB blocks: every
// page whole (a short sheet padded to the page's length in one value), the
// end of stack reported once, and the scan call after it finds no paper
// without delivering a byte.
TEST_F(PageFaults, EndOfStackOverSidesLengthsAndBlocks)
{
    const Kind& raw = kKinds[0];
    enum Where { kFront = 1, kRear = 2, kBoth = 3 };
    for (int mode : {kSimplex, 0, 1, 7}) {
        for (int where : {kFront, kRear, kBoth}) {
            if (mode == kSimplex && where != kFront)
                continue;
            for (bool shorter : {false, true}) {
                for (unsigned block : {0u, 65536u}) {
                    const std::string name = "mode " + std::to_string(mode) + ", sides " + std::to_string(where) +
                                             (shorter ? ", short sheets" : ", whole sheets") + ", block " +
                                             std::to_string(block);
                    SCOPED_TRACE(name);
                    const rowwatch::Watchdog watchdog = Watch(name);
                    Mode(mode);
                    // The device's pages, or their first three quarters.
                    std::vector<scansim::Sheet> sheets = Sheets(raw, mode);
                    sheets.resize(2);
                    for (scansim::Sheet& sheet : sheets)
                        for (scansim::SheetSide* side : {&sheet.front, &sheet.rear})
                            side->samples.resize(side->samples.size() / (shorter ? 4 : 1) * (shorter ? 3 : 1));
                    if (where & kFront)
                        sheets.back().front.end = 0x8026;
                    if (where & kRear)
                        sheets.back().rear.end = 0x8026;
                    dev->loadSheets(sheets);
                    dev->clearFaults();
                    SetParameter(Request(raw, mode, 0));
                    const auto base = rowwatch::Take();
                    ASSERT_EQ(QXStartJob(0, &handle), 0);
                    int stacks = 0;
                    for (unsigned page = 0; page < (mode == kSimplex ? 2u : 4u); ++page) {
                        SCOPED_TRACE("page " + std::to_string(page));
                        calls.clear();
                        bytes.clear();
                        EXPECT_EQ(ScanToEnd(*this, {}, nullptr, block), 0);
                        const Codes codes = AllCodes(calls);
                        stacks += static_cast<int>(std::count(codes.begin(), codes.end(), QX_END_OF_STACK));
                        EXPECT_TRUE(codes == Codes{QX_END_OF_PAGE} || codes == (Codes{QX_END_OF_STACK, QX_END_OF_PAGE}));
                        const std::vector<uint8_t>& side = Side(sheets, mode, page).samples;
                        EXPECT_EQ(bytes.size(), kTallPage);
                        EXPECT_EQ(MatchingPart(bytes, side), static_cast<long>(side.size()));
                    }
                    // Mode 7 reads the sides one after the other: each reports its own end.
                    EXPECT_EQ(stacks, mode == 7 && where == kBoth ? 2 : 1);
                    calls.clear();
                    bytes.clear();
                    long started = 0;
                    const long stop = ScanToEnd(*this, {}, &started, block);
                    EXPECT_TRUE(bytes.empty());
                    if (started == 0) {
                        EXPECT_EQ(AllCodes(calls), Codes{QX_NO_PAPER});
                        EXPECT_EQ(stop, QX_NO_PAPER);
                    } else {
                        EXPECT_EQ(started, QX_NO_PAPER);
                    }
                    ExpectJobEnded();
                    EXPECT_EQ(QXStopJob(0, &handle), 0);
                    ExpectBaseline(base);
                }
            }
        }
    }
}

// No paper at the start: the scan call refuses with nothing started.
TEST_F(Faults, NoPaperAtStart)
{
    for (int mode : {kSimplex, 0, 1, 7}) {
        SCOPED_TRACE(mode);
        const rowwatch::Watchdog watchdog = Watch("no paper, mode " + std::to_string(mode));
        Mode(mode);
        SetParameter(Parameters(mode, 0));
        const auto base = rowwatch::Take();
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        EXPECT_EQ(QXStartScan(7, &handle, Record, 0), QX_NO_PAPER);
        EXPECT_TRUE(calls.empty());
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(base);
    }
}

}  // namespace
