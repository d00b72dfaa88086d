// Faults met by whole jobs through the exports against the emulated scanner,
// one row each, in simplex and the duplex transfer modes 0, 1 and 7: the
// statuses of each delivery and stop, the pages before the fault whole, and
// threads and descriptors back where they were once the job is over.
#include <algorithm>

#include "FaultRig.h"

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
long ScanToEnd(ScanJob& t, const Codes& messages, long* startResult = nullptr)
{
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.ended = false;
    }
    const long started = QXStartScan(7, &t.handle, ScanJob::Record, 0);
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

TEST_F(Faults, PageFaults)
{
    for (const Row& row : kRows) {
        for (int mode : {kSimplex, 0, 1, 7}) {
            // The third page, or the last sheet's front page.
            const unsigned kFaultPage = row.afterStack && mode != kSimplex ? 4 : 2;
            const std::string name = std::string(row.name) + ", mode " + std::to_string(mode);
            SCOPED_TRACE(name);
            Watchdog watchdog(name);
            Mode(mode);
            std::vector<scansim::Sheet> sheets = Pages(3, kTallPage);
            scansim::SheetSide& faulted = Side(sheets, mode, kFaultPage);
            if (row.ascq)
                faulted.events.push_back({kLate, row.ascq, 0});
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
            SetParameter(Parameters(mode, row.extParam0, kTallLines));
            const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
            ASSERT_EQ(QXStartJob(0, &handle), 0);
            const unsigned pages = mode == kSimplex ? 3 : 6;
            const Codes messages = row.jobGoesOn ? row.codes : Codes{};
            for (unsigned page = 0; page < pages; ++page) {
                SCOPED_TRACE("page " + std::to_string(page));
                calls.clear();
                bytes.clear();
                const long stop = ScanToEnd(*this, messages);
                ASSERT_FALSE(calls.empty());
                const std::vector<uint8_t>& samples = Side(sheets, mode, page).samples;
                const bool rearOfFault = row.bothSides && mode != kSimplex && page == kFaultPage + 1;
                if (rearOfFault) {
                    // Cut where the front was, padded to the page's length.
                    EXPECT_EQ(AllCodes(calls), Codes{QX_END_OF_PAGE});
                    EXPECT_EQ(stop, row.stop);
                    EXPECT_EQ(bytes.size(), kTallPage);
                    EXPECT_GE(MatchingPart(bytes, samples), 0);
                    break;
                }
                if (page != kFaultPage) {
                    EXPECT_EQ(stop, 0);
                    EXPECT_EQ(AllCodes(calls), Codes{QX_END_OF_PAGE});
                    EXPECT_TRUE(bytes == samples);
                    continue;
                }
                EXPECT_EQ(AllCodes(calls), row.codes);
                EXPECT_EQ(stop, row.stop);
                switch (row.data) {
                case Data::Whole:
                    EXPECT_TRUE(bytes == samples);
                    break;
                case Data::SoFar:
                    EXPECT_FALSE(bytes.empty());
                    EXPECT_LT(bytes.size(), kLate);
                    EXPECT_EQ(MatchingPart(bytes, samples), static_cast<long>(bytes.size()));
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
                // Mode 7's front side ends only the side at an end of stack;
                // the sheet then ends with a media check that finds no paper,
                // and the further call's own job start finds none.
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
            ExpectBaseline(threads, fds);
        }
    }
}

// No paper at the start: the scan call refuses with nothing started.
TEST_F(Faults, NoPaperAtStart)
{
    for (int mode : {kSimplex, 0, 1, 7}) {
        SCOPED_TRACE(mode);
        Watchdog watchdog("no paper, mode " + std::to_string(mode));
        Mode(mode);
        SetParameter(Parameters(mode, 0));
        const size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        calls.clear();
        EXPECT_EQ(QXStartScan(7, &handle, Record, 0), QX_NO_PAPER);
        EXPECT_TRUE(calls.empty());
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        ExpectBaseline(threads, fds);
    }
}

}  // namespace
