// Pull reads of whole generation-1 jobs: packets from the scripted IO thread
// through the read pipes into the caller's buffers, with their events,
// padding, pairs and sides.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "JobRig.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives whole scan jobs through the public read calls and checks the bytes, sizes, event bits and
// status pairs they give. Start stores the scan record, scripts the packets the IO thread will
// send and calls StartScan. Read then makes one ReadScanEx2 call, and StopScan leaves the page,
// after which a further StartScan goes on to the next page or to the rear side. Settings, padding
// values and status pairs are globals, so tests restore or clear what they change.
constexpr uint32_t kEffective = 0x10000000u;
// Asks for the progress callback; without this bit status_func is not called.
constexpr uint32_t kProgress = 0x80000000u;
constexpr uint32_t kBreakAfterEnd = 0x40000000u;
constexpr uint32_t kBreakBeforeStart = 0x20000000u;

// A data packet of `size` bytes of `fill`, made with paper in the feeder or not.
Step D(uint32_t size, uint8_t fill, uint8_t adf = 1, bool rear = false)
{
    Step s = Data(size, rear);
    // Replaces the front bytes the rig made. The rear bytes are left to the rig, and the tests
    // expect them as 0x5A.
    s.payload.assign(size, fill);
    s.h.bADFStatus = adf;
    return s;
}
// A status-only data packet, made with paper in the feeder.
Step Fail(uint32_t shortStatus, uint32_t longStatus)
{
    Step s = Status(shortStatus, longStatus);
    s.h.bADFStatus = 1;
    return s;
}
Step End(uint8_t adf = 0)
{
    Step s = Packet(kPacketEndOfPage);
    s.h.bADFStatus = adf;
    return s;
}
Step Micr(int64_t record, uint32_t font, char first)
{
    MicrDataPayload m = {};
    m.RecordNo = record;
    m.FontType = font;
    // The characters count up from `first` and start again after ten, so with '0' the character at
    // index 79 is '9'.
    for (unsigned i = 0; i < sizeof m.bMicrData; ++i)
        m.bMicrData[i] = static_cast<uint8_t>(first + i % 10);
    Step s = Packet(kPacketMicrData, sizeof m);
    s.payload.resize(sizeof m);
    std::memcpy(s.payload.data(), &m, sizeof m);
    return s;
}

std::vector<uint32_t> gProgress;
// Progress callback of the reads: stores the count it is given so that a test can compare the
// sequence.
uint32_t Note(uint32_t placed)
{
    gProgress.push_back(placed);
    return 0;
}

// Keeps the buffers next to the record that points into them, so the pointers stay good for as
// long as the Call does.
struct Call {
    uint8_t ret;
    IOStatus2 s;
    Bytes front, rear;
};

class Read1 : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        // The padding values are global and several tests change them. The front side's start at
        // index 0, the rear side's at index 3.
        std::memcpy(padding_, bPaddingValues, sizeof padding_);
        gProgress.clear();
    }
    void TearDown() override
    {
        std::memcpy(bPaddingValues, padding_, sizeof padding_);
        std::memset(PageMicrData, 0, sizeof PageMicrData);
        std::memset(bMicrDataBuffer, 0, sizeof bMicrDataBuffer);
        JobRig::TearDown();
    }
    void Use(ModelAnswers a, std::vector<Device_Features> features = {}) { UseModel(std::move(features), a); }
    // One read of `size` bytes into buffers first filled with 0xEE.
    static Call Read(uint32_t size, uint32_t flags = kEffective, bool rearBuffer = false)
    {
        Call c;
        // 0xEE is neither image data nor padding here, so a byte that still has it was not touched
        // by the call.
        c.front.assign(size, 0xEE);
        c.rear.assign(rearBuffer ? size : 0, 0xEE);
        std::memset(&c.s, 0, sizeof c.s);
        c.s.dwSize = sizeof c.s;
        c.s.dwFlags = flags;
        c.s.pBuffer = c.front.data();
        // A null rear pointer tells the read that there is no second buffer.
        c.s.pBufferRear = rearBuffer ? c.rear.data() : nullptr;
        c.s.dwBufferSize = size;
        c.s.status_func = Note;
        c.ret = ReadScanEx2(&c.s);
        return c;
    }
    // Builds expected bytes from pairs of count and value: {36, 0x11}, {28, 0x30} gives 64 bytes.
    static Bytes Run(std::initializer_list<std::pair<uint32_t, uint8_t>> runs)
    {
        Bytes b;
        for (const auto& r : runs)
            b.insert(b.end(), r.first, r.second);
        return b;
    }
    // Record and script have to be in place before StartScan, which sets the job going.
    void Start(const tagScanParameter& p, std::vector<Step> steps)
    {
        Keep(p);
        Script(std::move(steps));
        ASSERT_EQ(StartScan(), 1);
    }

    uint8_t padding_[6] = {};
};

// One job: its record, model and packets, then reads of given sizes with the
// events, counted bytes and image bytes each reports.
struct EventRow {
    const char* name;
    uint8_t method;
    uint16_t ext;
    uint32_t flags;
    std::vector<Step> steps;
    std::vector<uint32_t> reads;
    // 0x04 marks the call that starts a page, 0x02 the one that reaches its end, and 0x80 comes
    // with either. A page read whole in one call can therefore give 0x87.
    std::vector<uint8_t> events;
    std::vector<uint32_t> returned;
    std::vector<uint32_t> effective;  // with bit 28; 0: left as given
};

TEST_F(Read1, EventsOfEachCall)
{
    const uint32_t eff = kEffective;
    // A plain page of 100 bytes read in calls of 64 returns 64 both times, since the second is
    // padded, with 36 of them image bytes. Continuous pages are not padded: without a break the
    // first call takes 40 bytes of one page and 24 of the next and counts those 24 as effective,
    // and the second returns the last 16.
    const EventRow rows[] = {
        {"feeder page, paper left", 1, 0, eff, {D(100, 0x11), End(), Release(0, 1)}, {64, 64, 64},
         {0x85, 0x82, 0}, {64, 64, 64}, {64, 36, 0}},
        {"flatbed page", 0, 0, eff, {D(100, 0x11), End(), Release(0, 1)}, {64, 64}, {0x84, 0x82}, {64, 64},
         {64, 36}},
        {"end of page alone", 1, 0, eff, {D(64, 0x11), End(), Release(0, 1)}, {64, 64}, {0x85, 0x82}, {64, 64},
         {64, 0}},
        {"feeder emptied: useless data", 1, 0, eff, {D(64, 0x11, 0), End(), Release(0, 1)}, {32, 32},
         {0x85, 0}, {32, 0}, {32, 0}},
        {"continuous, break after the end", 1, 0x2000, eff | kBreakAfterEnd,
         {D(40, 0x11), End(1), D(40, 0x22), End(0), Release(0, 1)}, {64, 64, 64}, {0x87, 0x86, 0}, {40, 40, 0},
         {40, 40, 0}},
        {"continuous, break before the start", 1, 0x2000, eff | kBreakBeforeStart,
         {D(40, 0x11), End(1), D(40, 0x22), End(0), Release(0, 1)}, {64, 64, 64}, {0x87, 0x82, 0}, {40, 40, 0},
         {0, 40, 0}},
        {"continuous, no break", 1, 0x2000, eff, {D(40, 0x11), End(1), D(40, 0x22), End(0), Release(0, 1)},
         {64, 64}, {0x87, 0x82}, {64, 16}, {24, 16}},
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.name);
        tagScanParameter p = record;
        p.ScanMethod = row.method;
        p.ExtScanParam = row.ext;
        // Feeder state left by the previous row would change the events of this one.
        bLastADFStatus = 0;
        Start(p, row.steps);
        for (size_t i = 0; i < row.reads.size(); ++i) {
            SCOPED_TRACE(i);
            const Call c = Read(row.reads[i], row.flags);
            EXPECT_EQ(c.ret, 1);
            // The unary plus passes a plain value instead of a reference to the field, and a byte
            // prints as a number.
            EXPECT_EQ(+c.s.bStatus[0], row.events[i]);
            EXPECT_EQ(+c.s.dwReturnsize, row.returned[i]);
            EXPECT_EQ(+c.s.dwEffectiveSize, row.effective[i]);
        }
        EndScanJob();
        // The rows share one process, so each must leave nothing behind for the next.
        ExpectNothingLeft();
    }
}

TEST_F(Read1, PageEndPadsAndIsReported)
{
    bPaddingValues[0] = 0x30;
    Start(record, {D(100, 0x11), End(), Release(0, 1)});
    Call c = Read(64);
    EXPECT_EQ(c.front, Bytes(64, 0x11));
    // 36 bytes are still unread, so the page end has not been met.
    EXPECT_EQ(GetEOPStatus(), 0);
    c = Read(64);
    EXPECT_EQ(c.front, Run({{36, 0x11}, {28, 0x30}}));
    EXPECT_EQ(GetEOPStatus(), 1);
    // Reading on after the page end succeeds and gives nothing but padding.
    c = Read(16);
    EXPECT_EQ(c.front, Bytes(16, 0x30));
    EXPECT_EQ(+c.s.dwEffectiveSize, 0u);
    EXPECT_EQ(StopScan(), 1);
    // A call with no room: nothing placed, no event, no progress.
    Start(record, {D(100, 0x11), End(), Release(0, 1)});
    c = Read(0, kEffective | kProgress);
    EXPECT_EQ(c.ret, 1);
    EXPECT_EQ(+c.s.dwReturnsize, 0u);
    EXPECT_TRUE(gProgress.empty());
}

TEST_F(Read1, PaddingByModeAndDepth)
{
    // Three different values, so a swapped or repeated channel shows.
    const uint8_t colour[3] = {220, 10, 20};
    const struct {
        uint8_t mode, bits;
        Bytes expect;  // of 7 bytes first 0xAA
        unsigned unit;  // bytes of one pixel or group
    } rows[] = {
        {2, 8, Bytes(7, 220), 1},
        {2, 16, {220, 0, 220, 0, 220, 0, 0xAA}, 2},
        {3, 24, {220, 10, 20, 220, 10, 20, 0xAA}, 3},
        {4, 48, {220, 0, 10, 0, 20, 0, 0xAA}, 6},
        {3, 8, Bytes(7, 220), 1},
        {6, 12, {220, 220, 220, 220, 10, 20, 0xAA}, 6},
        {0, 1, Bytes(7, 220), 1},
    };
    // EOPPadding takes mode and depth from this global record, which is put back after the loop.
    const tagScanParameter kept = gSaveScanParameter;
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.mode) * 100 + row.bits);
        gSaveScanParameter.ScanMode = row.mode;
        gSaveScanParameter.BitPerPixel = row.bits;
        Bytes b(7, 0xAA);
        // With 16-bit samples the value goes into the first byte of each pair and 0 into the
        // second. Mode 6 with 12 bits fills groups of six: the first value four times, then the
        // other two. A rest smaller than one unit keeps its old bytes.
        EOPPadding(b.data(), 7, colour);
        EXPECT_EQ(b, row.expect);
        // A long rest: the group over and over, the short tail kept.
        Bytes big(1001, 0xAA), want(1001, 0xAA);
        // The integer division finds the whole units: for 6 bytes, 1001 / 6 * 6 = 996, so the last
        // 5 bytes keep 0xAA.
        for (size_t i = 0; i < 1001 / row.unit * row.unit; ++i)
            want[i] = row.expect[i % row.unit];
        EOPPadding(big.data(), 1001, colour);
        EXPECT_EQ(big, want);
    }
    gSaveScanParameter = kept;
}

TEST_F(Read1, ReadScanExKeepsAShortTailAndCountsLines)
{
    tagScanParameter p = record;
    p.ScanMode = 3;
    p.BitPerPixel = 24;
    p.PixelNum = p.Width = 2;  // lines of 6 bytes
    bPaddingValues[0] = 1, bPaddingValues[1] = 2, bPaddingValues[2] = 3;
    // Two full lines of 6 bytes and one byte more, so neither read ends on a line.
    Start(p, {D(13, 0x11), End(), Release(0, 1)});
    Bytes b(8);
    IOStatus rec = {b.data(), 8, 0, 0};
    EXPECT_EQ(ReadScanEx(&rec), 1);
    EXPECT_EQ(+rec.dwByteCount, 8u);
    // 8 bytes hold one whole line of 6; the 2 left over are not counted.
    EXPECT_EQ(+rec.dwLineCount, 1u);
    rec.dwCount = 10;
    b.resize(10);
    rec.pBuffer = b.data();
    EXPECT_EQ(ReadScanEx(&rec), 1);
    // Five image bytes, then one padding pixel of three bytes. The last two bytes are too few for
    // a pixel. The resize put zeros there, so their 0xAA comes from the read call itself.
    EXPECT_EQ(b, Bytes({0x11, 0x11, 0x11, 0x11, 0x11, 1, 2, 3, 0xAA, 0xAA}));
    EXPECT_EQ(+rec.dwByteCount, 5u);
    EXPECT_EQ(+rec.dwLineCount, 0u);
    // The plain form: the page's end only through GetEOPStatus.
    EXPECT_EQ(StopScan(), 1);
    Start(record, {D(20, 0x22), End(), Release(0, 1)});
    b.assign(20, 0);
    EXPECT_EQ(ReadScan(nullptr, b.data(), 20), 1);
    EXPECT_EQ(b, Bytes(20, 0x22));
    // The read took exactly the page's 20 bytes and stopped before the end packet; the next call
    // meets it.
    EXPECT_EQ(GetEOPStatus(), 0);
    EXPECT_EQ(ReadScan(nullptr, b.data(), 20), 1);
    EXPECT_EQ(GetEOPStatus(), 1);
}

TEST_F(Read1, ProgressAfterEachPlacingStep)
{
    Start(record, {D(100, 0x11), End(), Release(0, 1)});
    Read(64, kProgress);
    Read(64, kProgress);
    // The callback gets the running total of its own call: 64 for the first, then 36 after the
    // image bytes and 64 after the padding.
    EXPECT_EQ(gProgress, std::vector<uint32_t>({64, 36, 64}));
    gProgress.clear();
    Read(8, 0);
    EXPECT_TRUE(gProgress.empty());
}

TEST_F(Read1, MessageIsHandedOverAndReadsGoOn)
{
    Step withMessage = D(30, 0x11);
    // A message travels on a packet that also has image bytes, unlike a failure made by Fail.
    withMessage.h.dwMessageStatus = 253;
    withMessage.h.dwMessageStatusLong = 2033;
    Start(record, {withMessage, D(30, 0x22), End(), Release(0, 1)});
    Call c = Read(40);
    // The call returns 0 because of the message but still fills the whole buffer from both
    // packets.
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(+c.s.dwReturnsize, 40u);
    EXPECT_EQ(dwMessageStatus, 253u);
    EXPECT_EQ(dwMessageStatusLong, 2033u);
    EXPECT_EQ(c.front, Run({{30, 0x11}, {10, 0x22}}));
    // Cleared here so that the check after the second read shows the message is given once.
    dwMessageStatus = dwMessageStatusLong = 0;
    c = Read(40);
    EXPECT_EQ(c.ret, 1);
    EXPECT_EQ(+c.s.bStatus[0], 0x82);
    EXPECT_EQ(dwMessageStatus, 0u);
}

TEST_F(Read1, FailureEndsTheCallAndStaysPending)
{
    Start(record, {D(30, 0x11), Fail(159, 2010), D(30, 0x22), End(), Release(0, 1)});
    Call c = Read(64);
    EXPECT_EQ(c.ret, 0);
    ExpectStatus(159, 2010);
    EXPECT_EQ(+c.s.dwReturnsize, 30u);
    // After a failure the rest of the buffer is zero, not padding, and the 0x22 packet behind it
    // is not delivered.
    EXPECT_EQ(c.front, Run({{30, 0x11}, {34, 0}}));
    // The pair has not been cleared, so this call fails at once and places nothing.
    c = Read(64);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(+c.s.dwReturnsize, 0u);
    EXPECT_EQ(c.front, Bytes(64, 0));
}

TEST_F(Read1, MultiFeedWithReadOnGoesOn)
{
    ModelAnswers a;
    a.multiFeedStyle = 2;
    // The model answer 2 together with feature 62 lets reading go on after a multi-feed.
    Use(a, {62});
    Start(record, {D(30, 0x11), Fail(187, 3101), D(30, 0x22), End(), Release(0, 1)});
    Call c = Read(64);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(+c.s.dwReturnsize, 30u);
    // Unlike the failure in the test above, the pending pair does not stop this call, though
    // nobody cleared it. 30 bytes and 34 of padding fill the buffer.
    c = Read(64);
    EXPECT_EQ(c.ret, 1);
    EXPECT_EQ(c.front, Run({{30, 0x22}, {34, 0xDC}}));
    dwStatus = dwStatusLong = 0;
}

TEST_F(Read1, ForwardedMultiFeedRaisedOnTheRearSide)
{
    ModelAnswers a;
    a.multiFeedStyle = 1;
    Use(a);
    tagScanParameter p = record;
    p.ScanMethod = 4;
    // The multi-feed pair rides on a packet with 60 image bytes, so there is data to deliver
    // before the pair is raised.
    Step feed = D(60, 0x11, 1, true);
    feed.h.dwStatus = 187;
    feed.h.dwStatusLong = 3101;
    Start(p, {feed, D(40, 0x22, 1, true), End(), Release(0, 1)});
    // The front side goes on, and tells of its rear side.
    Call c = Read(128);
    EXPECT_EQ(c.ret, 1);
    EXPECT_EQ(+c.s.bStatus[0], 0x87);
    // All 100 front bytes arrive, and the pair is not shown on this side.
    EXPECT_EQ(c.front, Run({{60, 0x11}, {40, 0x22}, {28, 0xDC}}));
    ExpectStatus(0, 0);
    EXPECT_EQ(StopScan(), 1);
    // The second StartScan of a two-sided job moves on to the rear side.
    ASSERT_EQ(StartScan(), 1);
    // The rear side: the bytes up to the multi-feed, then the pair.
    c = Read(128);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(+c.s.dwReturnsize, 60u);
    EXPECT_EQ(c.front, Run({{60, 0x5A}, {68, 0}}));
    ExpectStatus(187, 3101);
    StopScan();
    dwStatus = dwStatusLong = 0;
}

TEST_F(Read1, RearSideAfterItsFront)
{
    tagScanParameter p = record;
    p.ScanMethod = 4;
    // Index 3 is the rear side's own padding, so a read using the front's value would show.
    bPaddingValues[3] = 0x44;
    Start(p, {D(50, 0x11, 1, true), End(), Release(0, 1)});
    Call c = Read(64);
    EXPECT_EQ(+c.s.bStatus[0], 0x87);
    EXPECT_EQ(StopScan(), 1);
    ASSERT_EQ(StartScan(), 1);
    c = Read(64);
    EXPECT_EQ(c.ret, 1);
    // The rear side reports its end but no start: 0x04 is missing.
    EXPECT_EQ(+c.s.bStatus[0], 0x82);
    EXPECT_EQ(c.front, Run({{50, 0x5A}, {14, 0x44}}));
    EXPECT_EQ(StopScan(), 1);
    // The job is over only when the rear side has been stopped too.
    EXPECT_EQ(blAPJobWorking, 0);
}

// Both sides of one transfer: into two buffers, into one (the front over the
// rear, padding included), or the rear side alone.
TEST_F(Read1, SidesTransferredApart)
{
    bPaddingValues[0] = 1;
    bPaddingValues[3] = 2;
    const struct {
        const char* name;
        uint8_t method;  // the caller's; the device scans both sides
        bool rearBuffer;
        Bytes front, rear;
    } rows[] = {
        {"two buffers", 4, true, Run({{40, 0x11}, {24, 1}}), Run({{40, 0x5A}, {24, 2}})},
        {"one buffer", 4, false, Run({{40, 0x11}, {24, 1}}), {}},
        {"rear only", 5, false, Run({{40, 0x5A}, {24, 2}}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ModelAnswers a;
        a.deviceMethod = 4;
        Use(a);
        tagScanParameter p = record;
        p.ScanMethod = row.method;
        // This bit has both sides delivered by one read instead of two pages in turn.
        p.ExtScanParam = 0x0800;
        Start(p, {D(40, 0x11, 1, true), End(), Release(0, 1)});
        const Call c = Read(64, kEffective, row.rearBuffer);
        EXPECT_EQ(c.ret, 1);
        // 40 bytes fit into 64, so start and end of the page fall into the same call.
        EXPECT_EQ(+c.s.bStatus[0], 0x82 | 0x04 | 0x80 | 0x01);
        EXPECT_EQ(c.front, row.front);
        EXPECT_EQ(c.rear, row.rear);
        EXPECT_EQ(StopScan(), 1);
        ExpectNothingLeft();
    }
}

TEST_F(Read1, PageEndWithdrawsTheUnreadRest)
{
    tagScanParameter p = record;
    p.EnableBatchScan = 1;
    p.byPagesThisJob = 2;
    Start(p, {D(100, 0x11), End(), Release(1, 0), D(100, 0x22), End(), Release(0, 1)});
    // 60 bytes of the page stay unread; StopScan has to discard them.
    Read(40);
    EXPECT_EQ(StopScan(), 1);
    ASSERT_EQ(StartScan(), 1);
    const Call c = Read(40);
    EXPECT_EQ(+c.s.bStatus[0], 0x85);
    // A leftover of the first page would show as 0x11 at the front.
    EXPECT_EQ(c.front, Bytes(40, 0x22));
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(Read1, MicrRecordOfThePage)
{
    Start(record, {D(10, 0x11), End(), Micr(42, 3, '0'), Release(0, 1)});
    Read(16);
    EXPECT_EQ(StopScan(), 1);
    Bytes chars(80, 0);
    // The caller supplies the buffer for the characters; the call fills it and leaves the pointer
    // as it was.
    T_MICR_DATA m = {0, 0, {}, chars.data()};
    EXPECT_EQ(GetMicrData(&m), 1);
    EXPECT_EQ(+m.RecordNo, 42);
    EXPECT_EQ(+m.FontType, 3u);
    EXPECT_EQ(+m.pMicrData, chars.data());
    EXPECT_EQ(chars[0], '0');
    EXPECT_EQ(chars[79], '9');
}

// Continuous scanning: a MICR record or a page end right after a page start
// is taken as such, not as image bytes.
TEST_F(Read1, ContinuousShortPageTakesItsPackets)
{
    tagScanParameter p = record;
    p.ExtScanParam = 0x2000;
    Start(p, {D(40, 0x11), End(1), D(40, 0x22), Micr(7, 1, 'A'), End(1), D(40, 0x33), End(0), Release(0, 1)});
    // The last page's end packet says the feeder is empty, and its event lacks 0x01.
    const uint8_t events[] = {0x87, 0x87, 0x86};
    for (unsigned page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        const Call c = Read(64, kEffective | kBreakAfterEnd);
        EXPECT_EQ(+c.s.bStatus[0], events[page]);
        EXPECT_EQ(+c.s.dwReturnsize, 40u);
        // The fill follows the page: 0x11, 0x22, 0x33. The 24 bytes after it are zero, as
        // continuous pages are not padded.
        EXPECT_EQ(c.front, Run({{40, uint8_t(0x11 * (page + 1))}, {24, 0}}));
    }
    Bytes chars(80, 0);
    T_MICR_DATA m = {0, 0, {}, chars.data()};
    EXPECT_EQ(GetMicrData(&m), 1);
    EXPECT_EQ(+m.RecordNo, 7);
    EXPECT_EQ(chars[0], 'A');
}

// A job with a front stage list: its packets through the image-process
// thread on their way to the read pipe, page after page.
TEST_F(Read1, PagesThroughTheImageProcessThread)
{
    ModelAnswers a;
    a.frontStages = 1;
    Use(a);
    // The real thread function takes the image-process place among the job's workers.
    gJobWorkerEntries.imageProcess = ImageProcesingThread;
    tagScanParameter p = record;
    p.EnableBatchScan = 1;
    p.byPagesThisJob = 3;
    Start(p, {D(100, 0x11), End(), Release(1, 0), D(30, 0x22), D(30, 0x33), End(), Release(1, 0), D(64, 0x44),
              End(), Release(0, 1)});
    // Each page is padded to 128 bytes; the second is 30 + 30 image bytes and 68 of padding, so
    // its two packets have to stay in order.
    const Bytes pages[] = {Run({{100, 0x11}, {28, 0xDC}}), Run({{30, 0x22}, {30, 0x33}, {68, 0xDC}}),
                           Run({{64, 0x44}, {64, 0xDC}})};
    for (unsigned page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        // Start has already started the first page.
        if (page) {
            ASSERT_EQ(StartScan(), 1);
        }
        const Call c = Read(128);
        EXPECT_EQ(c.ret, 1);
        EXPECT_EQ(+c.s.bStatus[0], 0x87);
        EXPECT_EQ(c.front, pages[page]);
        EXPECT_EQ(StopScan(), 1);
    }
    EXPECT_EQ(blAPJobWorking, 0);
}

// Two-sided stages: each side through its own chain, the rear side read
// after its front.
TEST_F(Read1, TwoSidedStagesDeliverBothSides)
{
    ModelAnswers a;
    a.frontStages = a.rearStages = 1;
    Use(a);
    gJobWorkerEntries.imageProcess = ImageProcesingThread;
    tagScanParameter p = record;
    p.ScanMethod = 4;
    bPaddingValues[3] = 0x44;
    // The page comes in two packets, so each side's chain runs twice and its results have to join
    // without a gap.
    Start(p, {D(60, 0x11, 1, true), D(40, 0x22, 1, true), End(), Release(0, 1)});
    Call c = Read(128);
    EXPECT_EQ(c.ret, 1);
    EXPECT_EQ(c.front, Run({{60, 0x11}, {40, 0x22}, {28, 0xDC}}));
    EXPECT_EQ(StopScan(), 1);
    ASSERT_EQ(StartScan(), 1);
    c = Read(128);
    EXPECT_EQ(c.ret, 1);
    // 60 and 40 rear bytes make 100, and the rear padding value fills the other 28.
    EXPECT_EQ(c.front, Run({{100, 0x5A}, {28, 0x44}}));
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
}

// Device JPEG: the page's height in lines from its JPEG-information packet
// at the page end, whose bytes are not image bytes; other modes leave the field.
TEST_F(Read1, JpegResultLengthAtThePageEnd)
{
    JpegInformationPayload info = {};
    info.dwImageWidth = 64;
    info.dwImageHeight = 77;
    info.dwImageSize = 50;
    info.bQuantTable0[0] = 9;
    Step jpeg = Packet(kPacketJpegInformation, sizeof info);
    jpeg.h.bADFStatus = 1;
    jpeg.payload.resize(sizeof info);
    std::memcpy(jpeg.payload.data(), &info, sizeof info);
    for (uint8_t mode : {2, 7}) {
        SCOPED_TRACE(int(mode));
        tagScanParameter p = record;
        p.ScanMode = mode;
        p.BitPerPixel = mode == 7 ? 24 : 8;
        Start(p, {D(50, 0x11), jpeg, End(), Release(0, 1)});
        // Filled by hand because Read clears the record, and dwJPEGResultLength needs a value
        // beforehand to show whether it is written.
        Call c;
        c.front.assign(64, 0xEE);
        std::memset(&c.s, 0, sizeof c.s);
        c.s.pBuffer = c.front.data();
        c.s.dwBufferSize = 64;
        c.s.dwJPEGResultLength = 0xFFFF;
        EXPECT_EQ(ReadScanEx2(&c.s), 1);
        EXPECT_EQ(+c.s.bStatus[0], 0x87);
        // Mode 7 gets the height from the packet; mode 2 leaves the caller's value, although the
        // global height and table below are set in both.
        EXPECT_EQ(+c.s.dwJPEGResultLength, mode == 7 ? 77u : 0xFFFFu);
        EXPECT_EQ(dwJPEGHeight, 77u);
        EXPECT_EQ(bDQT_Y[0], 9);
        EXPECT_EQ(StopScan(), 1);
    }
}

// No job, or no page started: nothing read, no pipe touched.
TEST_F(Read1, ReadOutsideAPageFails)
{
    for (uint8_t job : {0, 1}) {
        SCOPED_TRACE(int(job));
        blAPJobWorking = job;  // a job without a page has no read state
        dwStatus = dwStatusLong = 0;
        const Call c = Read(16);
        EXPECT_EQ(c.ret, 0);
        ExpectStatus(151, 2005);
        // The buffer is not even cleared, unlike after a failure within a page.
        EXPECT_EQ(c.front, Bytes(16, 0xEE));
        blAPJobWorking = 0;
    }
    dwStatus = dwStatusLong = 0;
}

TEST_F(Read1, NullArgumentsFail)
{
    Start(record, {D(100, 0x11), End(), Release(0, 1)});
    IOStatus2 s = {};
    s.dwBufferSize = 8;
    IOStatus rec = {nullptr, 8, 0, 0};
    T_MICR_DATA m = {5, 6, {}, nullptr};
    // A copy taken before the calls, compared afterwards to show that a refused call leaves the
    // record unchanged.
    T_MICR_DATA noChars = m;
    const struct {
        const char* name;
        uint8_t (*call)(void*);
        void* arg;
    } rows[] = {
        {"no record", [](void*) { return ReadScanEx2(nullptr); }, nullptr},
        {"no buffer", [](void* a) { return ReadScanEx2(static_cast<IOStatus2*>(a)); }, &s},
        {"no ReadScanEx record", [](void*) { return ReadScanEx(nullptr); }, nullptr},
        {"no ReadScanEx buffer", [](void* a) { return ReadScanEx(static_cast<IOStatus*>(a)); }, &rec},
        {"no ReadScan buffer", [](void*) { return ReadScan(nullptr, nullptr, 8); }, nullptr},
        {"no MICR record", [](void*) { return GetMicrData(nullptr); }, nullptr},
        {"no MICR characters", [](void* a) { return GetMicrData(static_cast<T_MICR_DATA*>(a)); }, &m},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that a pair left by the previous one cannot pass the check.
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(row.call(row.arg), 0);
        ExpectStatus(151, 2005);
    }
    EXPECT_EQ(std::memcmp(&m, &noChars, sizeof m), 0);
    EXPECT_EQ(+s.dwReturnsize, 0u);
    EXPECT_EQ(+rec.dwByteCount, 0u);
    dwStatus = dwStatusLong = 0;
    // The page is still there.
    const Call c = Read(100);
    // All 100 bytes arrive, so the refused calls took nothing from the pipe.
    EXPECT_EQ(c.front, Bytes(100, 0x11));
}

}  // namespace
}  // namespace jobrig
