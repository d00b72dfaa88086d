#include "ReadOutFixture.h"

#include <algorithm>

#include "DriverStatus.h"

namespace {

using Codes = std::vector<int64_t>;

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ReadOut, WholePageInOneCallback)
{
    Start(0);
    const auto page = Bytes(PageBytes());
    Put(front, kPacketImageData, page);
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, page);
    EXPECT_EQ(got[0].lines, 6);
    EXPECT_EQ(got[0].pixels, 8);
    EXPECT_EQ(got[0].codes, Codes{QX_END_OF_PAGE});
    EXPECT_EQ(item.Width, 8u);
    EXPECT_EQ(item.Height, 6u);
    EXPECT_EQ(item.ImageSize, PageBytes());
    EXPECT_EQ(item.dwModeFlags, 0x10u);
}

// The device ends the page early: the rest is padding colour, in one delivery
// without a block size, in whole blocks with one, the end flag on the last only.
TEST_F(ReadOut, EarlyEndOfPageIsPadded)
{
    Page(kScanColor, 24, 4, 5);  // 12 bytes a line
    item.bPaddingValues[0] = 0xA0;
    item.bPaddingValues[1] = 0xB0;
    item.bPaddingValues[2] = 0xC0;
    const auto data = Bytes(2 * 12 + 6);
    std::vector<uint8_t> padded = data;
    while (padded.size() < PageBytes()) {
        const uint8_t rgb[] = {0xA0, 0xB0, 0xC0};
        padded.push_back(rgb[(padded.size() - data.size()) % 3]);
    }
    for (uint32_t block : {0u, 24u}) {
        SCOPED_TRACE(block);
        got.clear();
        Start(block);
        Put(front, kPacketImageData, data);
        Put(front, kPacketEndOfPage);
        Run();
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].codes, i + 1 == got.size() ? Codes{QX_END_OF_PAGE} : Codes{}) << i;
        EXPECT_EQ(got.size(), block ? 3u : 1u);
        if (block) {
            EXPECT_EQ(got[2].size, 12u);  // the last block holds what is left of the page
            EXPECT_EQ(got[2].lines, 1);
        }
        EXPECT_EQ(Joined(), padded);
        EXPECT_EQ(item.Height, 5u);
    }
}

// With blocks, the lines the next call owes count every block of this one.
TEST_F(ReadOut, EndOfFeedGoesOnInTheNextCall)
{
    for (uint32_t block : {0u, Bpl(), 3 * Bpl()}) {
        SCOPED_TRACE(block);
        got.clear();
        Start(block);
        const auto first = Bytes(2 * Bpl()), rest = Bytes(4 * Bpl(), 7);
        Put(front, kPacketImageData, first);
        Put(front, kPacketEndOfFile);
        Run();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Joined(), first);
        EXPECT_EQ(got.back().codes, Codes{QX_END_OF_FEED});
        EXPECT_EQ(item.blEOFPending, 1u);
        EXPECT_EQ(item.dwEOFOffsetLines, 2u);

        got.clear();
        FrontPage();
        Put(front, kPacketImageData, rest);
        Put(front, kPacketEndOfPage);
        Run();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Joined(), rest);
        EXPECT_EQ(got.back().codes, Codes{QX_END_OF_PAGE});
        EXPECT_EQ(item.blEOFPending, 0u);
        EXPECT_EQ(item.dwEOFOffsetLines, 0u);
        Drain();
    }
}

// Duplex mode 6 ends each side with an end of file, with the page's last
// bytes (in a block) or before them: the next bytes in the pipes are the other
// side's. A short side of fixed length is padded to the page; one of open
// length (device JPEG decoded for the caller) ends where it ended.
TEST_F(ReadOut, EndOfFileEndsTheSideInDuplexModeSix)
{
    item.blEOFDuplex = 1;
    struct Row {
        uint32_t block;
        size_t lines;  // sent before the end of file
    };
    for (uint8_t openLength : {0, 1}) {
        for (const Row& r : {Row{4 * Bpl(), 6}, Row{3 * Bpl(), 6}, Row{0, 6}, Row{4 * Bpl(), 2}, Row{0, 2}}) {
            SCOPED_TRACE(std::to_string(r.block) + " " + std::to_string(r.lines) + (openLength ? " open" : ""));
            got.clear();
            item.blEOFPending = item.dwEOFOffsetLines = item.dwEOFLastLines = 0;
            item.Height = 0;
            Start(r.block);
            item.blAPOpenLength = openLength;
            const auto data = Bytes(r.lines * Bpl());
            Put(front, kPacketImageData, data);
            Put(front, kPacketEndOfFile);
            Run();
            ASSERT_FALSE(got.empty());
            std::vector<uint8_t> page = data;
            if (!openLength)
                page.resize(6 * Bpl(), 220);  // the page has 6 lines
            EXPECT_EQ(Joined(), page);
            EXPECT_EQ(got.back().codes, Codes{QX_END_OF_PAGE});
            EXPECT_EQ(item.blEOFPending, 0u);
            EXPECT_EQ(item.Height, openLength ? r.lines : 6u);
            Drain();
        }
    }
}

TEST_F(ReadOut, ContinuationPastThePageIsAnError)
{
    Start(0);
    item.blEOFPending = 1;
    item.dwEOFOffsetLines = 7;  // the page has 6 lines
    Run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].null);
    EXPECT_EQ(got[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(got[0].lines, -1);
    EXPECT_EQ(got[0].codes, Codes{QX_UNKNOWN_ERROR});

    // Nothing left of the page: an empty end of page.
    got.clear();
    item.dwEOFOffsetLines = 6;
    Run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].null);
    EXPECT_EQ(got[0].size, 0u);
    EXPECT_EQ(got[0].pixels, 8);
    EXPECT_EQ(got[0].codes, Codes{QX_END_OF_PAGE});
    EXPECT_EQ(item.blEOFPending, 0u);
}

// An open-length raw page of unknown length: buffer-sized requests, and the
// stored totals include the last block.
TEST_F(ReadOut, OpenLengthRawPage)
{
    scanner.APScanParameter.LineNum = kUnknownLength;
    scanner.NewScanParameter.LineNum = kUnknownLength;
    item.blAPOpenLength = 1;
    Start(0, 4 * Bpl());
    const auto page = Bytes(7 * Bpl());
    Put(front, kPacketImageData, page);
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size, 4 * Bpl());
    EXPECT_EQ(got[0].lines, 4);
    EXPECT_EQ(got[1].size, 3 * Bpl());
    EXPECT_EQ(got[1].lines, 3);
    EXPECT_EQ(got[1].codes, Codes{QX_END_OF_PAGE});
    EXPECT_EQ(Cat(got[0].data, std::vector<uint8_t>(got[1].data.begin(), got[1].data.begin() + 3 * Bpl())),
              page);
    EXPECT_EQ(item.Height, 7u);
    EXPECT_EQ(item.ImageSize, 7 * Bpl());
}

// Compressed raw data (YCC): lines unknown until the end, which takes the
// device's height.
TEST_F(ReadOut, OpenLengthCompressedPage)
{
    Page(kScanColorYCC422, 24, 8, 6);
    item.blAPOpenLength = 1;
    Start(40);
    const auto data = Bytes(100);
    Put(front, kPacketImageData, data);
    PutInfo(front, 8, 5, 100);
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].lines, -1);
    EXPECT_EQ(got[0].pixels, -1);
    EXPECT_EQ(got[1].lines, -1);
    EXPECT_EQ(got[2].size, 20u);
    EXPECT_EQ(got[2].lines, 6);  // fixed length: the page's own lines
    EXPECT_EQ(got[2].pixels, 8);
    EXPECT_EQ(got[2].codes, Codes{QX_END_OF_PAGE});
    EXPECT_EQ(Cat(Cat(got[0].data, got[1].data), std::vector<uint8_t>(got[2].data.begin(), got[2].data.begin() + 20)),
              data);
}

struct ResultCase {
    long first;
    size_t deliveries;
    uint8_t cancelled;
};

TEST_F(ReadOut, CallbackResults)
{
    const ResultCase cases[] = {{0, 3, 0}, {1, 1, 0}, {2, 1, 1}, {7, 1, 0}, {0x100000000L, 3, 0}};
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.first);
        got.clear();
        item.blCancel = 0;
        results = {c.first};
        Start(2 * Bpl());
        Put(front, kPacketImageData, Bytes(PageBytes()));
        Put(front, kPacketEndOfPage);
        Run();
        EXPECT_EQ(got.size(), c.deliveries);
        EXPECT_EQ(item.blCancel, c.cancelled);
        Drain();
    }
}

TEST_F(ReadOut, StopRequestEndsAfterTheCurrentCallback)
{
    onDelivery = [](ReadOut* t) { t->item.blAPStop = 1; };
    Start(Bpl());
    Put(front, kPacketImageData, Bytes(PageBytes()));
    Put(front, kPacketEndOfPage);
    Run();
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(ReadOut, StatusEndsTheDeliveryMessageGoesOn)
{
    Page(kScanGray, 8, 8, 8);
    Start(2 * Bpl());
    Put(front, kPacketImageData, Bytes(2 * Bpl()));
    Put(front, kPacketImageData, Bytes(2 * Bpl()), 0, QX_SKEW);
    Put(front, kPacketImageData, Bytes(Bpl()), QX_PAPER_JAM);
    Run();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].codes, Codes{});
    EXPECT_EQ(got[1].codes, Codes{QX_SKEW});
    EXPECT_EQ(got[2].codes, Codes{QX_PAPER_JAM});
    EXPECT_EQ(item.lLastStatus, QX_PAPER_JAM);
}

// IR+UV jobs: scan calls alternate normal, infrared and ultraviolet pages.
TEST_F(ReadOut, InfraredAndUltravioletPages)
{
    Page(kScanColorIRUV, 24, 4, 2);
    const struct {
        uint32_t bpl;
        uint32_t flags;
    } kinds[] = {{12, 0x80}, {4, 0x400}, {4, 0x800}, {12, 0x80}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(got.size());
        Start(0, 24);
        Put(front, kPacketImageData, Bytes(2 * kind.bpl));
        Put(front, kPacketEndOfPage);
        Run();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().size, 2 * kind.bpl);
        EXPECT_EQ(got.back().lines, 2);
        EXPECT_EQ(item.BytesPerLine, kind.bpl);
        EXPECT_EQ(item.dwModeFlags, kind.flags);
        Drain();
    }
}

// A multi-feed on the front page of a two-sided sheet, handed on to the rear
// page: style 1 clears it on the front, style 2 keeps it there.
TEST_F(ReadOut, MultiFeedForwardedToTheRearPage)
{
    const uint32_t bpl = Bpl();
    for (uint32_t style : {1u, 2u}) {
        SCOPED_TRACE(style);
        got.clear();
        scanner.NewScanParameter.ScanMethod = kMethodFeederDuplex;
        scanner.dwDuplexMultiFeedStyle = style;
        Start(2 * bpl);
        Put(front, kPacketImageData, Bytes(2 * bpl));
        Put(front, kPacketImageData, Bytes(2 * bpl), 0, QX_MULTI_FEED);
        Put(front, kPacketImageData, Bytes(2 * bpl));
        Put(front, kPacketEndOfPage);
        Run();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1].codes, style == 2 ? Codes{QX_MULTI_FEED} : Codes{});
        EXPECT_EQ(got[2].codes, Codes{QX_END_OF_PAGE});
        EXPECT_EQ(item.dwFrontBytes, 6 * bpl);
        EXPECT_EQ(item.dwForwardOffset, 4 * bpl);

        // The rear page: bare data up to the multi-feed point without the
        // code, then the code.
        ASSERT_TRUE(rear.Write(6 * bpl, Bytes(6 * bpl).data()));
        RearPage();
        item.dwAPBlockSize = 4 * bpl;
        ASSERT_EQ(SetAPBlockSize(&item, 4 * bpl), 0);
        Run();
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[3].size, 4 * bpl);
        EXPECT_EQ(got[3].codes, Codes{});
        EXPECT_EQ(got[4].size, 2 * bpl);
        EXPECT_EQ(got[4].codes, (Codes{QX_MULTI_FEED, QX_END_OF_PAGE}));
        EXPECT_EQ(item.blForwardPending, 0u);
        item.dwPagesStarted = 0;
        Drain();
    }
}

TEST_F(ReadOut, MultiFeedStatusForwardedAsStatus)
{
    const uint32_t bpl = Bpl();
    scanner.NewScanParameter.ScanMethod = kMethodFeederDuplex;
    scanner.dwDuplexMultiFeedStyle = 1;
    Start(3 * bpl);
    Put(front, kPacketImageData, Bytes(3 * bpl), QX_MULTI_FEED);
    Put(front, kPacketImageData, Bytes(3 * bpl));
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(item.lLastStatus, 0);
    EXPECT_EQ(got[1].codes, Codes{QX_END_OF_PAGE});

    ASSERT_TRUE(rear.Write(6 * bpl, Bytes(6 * bpl).data()));
    RearPage();
    Run();
    // The status ends the page with the bytes read before it: none.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2].codes, Codes{});
    EXPECT_EQ(got[3].codes, Codes{QX_MULTI_FEED});
    EXPECT_EQ(got[3].size, 0u);
    EXPECT_EQ(item.lLastStatus, QX_MULTI_FEED);
}

// A request that finds no further header in whole-page mode still tells how
// many image bytes it placed, and zeroes the rest.
TEST_F(ReadOut, NoHeaderStillStoresTheEffectiveSize)
{
    Start(0);
    const auto data = Bytes(2 * Bpl());
    Put(front, kPacketImageData, data);
    READSCAN_PARAM request = {item.pAPBuffer, nullptr, PageBytes(), 12345, 0, 0, 0, 0, 0};
    std::memset(item.pAPBuffer, 0xEE, PageBytes());
    EXPECT_EQ(ReadScanInternal(&item, &request), 1u);
    EXPECT_EQ(request.dwEffectiveSize, 2 * Bpl());
    EXPECT_EQ(std::vector<uint8_t>(item.pAPBuffer, item.pAPBuffer + 2 * Bpl()), data);
    EXPECT_TRUE(std::all_of(item.pAPBuffer + 2 * Bpl(), item.pAPBuffer + PageBytes(), [](uint8_t b) { return b == 0; }));

    // A status already held reads nothing, and says so.
    item.lLastStatus = QX_PAPER_JAM;
    request.dwEffectiveSize = 12345;
    EXPECT_EQ(ReadScanInternal(&item, &request), 0u);
    EXPECT_EQ(request.dwEffectiveSize, 0u);
}

// Whole-page requests that each find less data than the one before: every
// one leaves its rest zero, however little the earlier fills left to do.
TEST_F(ReadOut, ShorterRequestsStillZeroTheirRest)
{
    Start(0);
    for (uint32_t lines : {4u, 2u, 5u, 1u}) {
        SCOPED_TRACE(lines);
        const auto data = Bytes(lines * Bpl());
        Put(front, kPacketImageData, data);
        READSCAN_PARAM request = {item.pAPBuffer, nullptr, PageBytes(), 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(ReadScanInternal(&item, &request), 1u);
        EXPECT_EQ(request.dwEffectiveSize, lines * Bpl());
        EXPECT_EQ(std::vector<uint8_t>(item.pAPBuffer, item.pAPBuffer + lines * Bpl()), data);
        EXPECT_TRUE(std::all_of(item.pAPBuffer + lines * Bpl(), item.pAPBuffer + PageBytes(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// Zero fills skip only bytes no one wrote since an earlier fill: random fills
// and noted writes over one buffer, each fill checked.
TEST_F(ReadOut, ZeroFillsSkipOnlyUntouchedZeros)
{
    std::vector<uint8_t> buffer(64, 0xEE);
    uint8_t* b = buffer.data();
    uint32_t state = 1;
    auto next = [&](uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    for (int step = 0; step < 5000; ++step) {
        uint32_t from = next(65), to = next(65);
        if (from > to)
            std::swap(from, to);
        if (next(2)) {
            ZeroBuffer(&item, b + from, b + to);
            ASSERT_TRUE(std::all_of(b + from, b + to, [](uint8_t v) { return v == 0; })) << "step " << step;
        } else {
            std::memset(b + from, 0x55, to - from);
            NoteBufferWritten(&item, b + from, b + to);
        }
    }
    ForgetZeroRun(&item);
}

TEST_F(ReadOut, LargerBlockGrowsTheBuffer)
{
    Start(16);
    EXPECT_EQ(SetAPBlockSize(&item, 8), 0);
    EXPECT_EQ(item.dwAPBufferSize, 16u);
    EXPECT_EQ(SetAPBlockSize(&item, 4096), 0);
    EXPECT_EQ(item.dwAPBufferSize, 4096u);
    EXPECT_EQ(item.dwAPBlockSize, 4096u);
    std::memset(item.pAPBuffer, 1, 4096);
    // A block the job start chose itself stays.
    item.blAPBlockSizeFixed = 1;
    EXPECT_EQ(SetAPBlockSize(&item, 64), 0);
    EXPECT_EQ(item.dwAPBlockSize, 4096u);
    item.blAPBlockSizeFixed = 0;
}

TEST_F(ReadOut, NoCallbackDeliversNothing)
{
    item.CallBack = nullptr;
    Start(0);
    Put(front, kPacketImageData, Bytes(PageBytes()));
    Run();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(front.DataSize(), static_cast<long long>(sizeof(ImagePacketHeader) + PageBytes()));
}

}  // namespace

namespace {

// Continuous jobs: image information and MICR records between the packets,
// the page counted at its end; with both sides in one call and only the rear
// asked for, the rear bytes are the ones delivered.
TEST_F(ReadOut, ContinuousPageWithRecords)
{
    item.blContinuous = 1;
    for (bool rearOnly : {false, true}) {
        SCOPED_TRACE(rearOnly);
        got.clear();
        item.blBothSidesInOneCall = rearOnly;
        item.blRearOnly = rearOnly;
        Start(0);
        item.dwPagesStarted = 0;
        std::vector<uint8_t> micr(104);
        micr[0] = 9;   // record number
        micr[8] = 2;   // font type
        micr[24] = 'A';
        const auto page = Bytes(PageBytes()), rearPage = Bytes(PageBytes(), 99);
        Put(front, kPacketMicrData, micr);
        Put(front, kPacketImageData, page);
        if (rearOnly) {
            ASSERT_TRUE(rear.Write(PageBytes(), rearPage.data()));
        }
        PutInfo(front, 8, 6, PageBytes());
        Put(front, kPacketEndOfPage);
        Run();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, rearOnly ? rearPage : page);
        EXPECT_EQ(got[0].codes, Codes{QX_END_OF_PAGE});
        EXPECT_EQ(item.MICRRecord[0], 9);
        EXPECT_EQ(item.MICRRecord[24], 'A');
        EXPECT_EQ(item.dwPagesStarted, 2u);  // the scan call and the page end
        Drain();
    }
    item.blContinuous = 0;
}

}  // namespace
