// Two-pipe duplex sides of the I/O thread (modes 6 and 7) over real pipes:
// which pipe gets each packet, when a sheet is complete, open-length rear
// sides larger than their pipe; the IR/UV pass window word; raw dump names.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverStatus.h"
#include "DuplexHarness.h"
#include "IOThreadSides.h"

using namespace harness;

namespace {

constexpr long long kSide = 1000;

struct Sides : Harness {
    explicit Sides(unsigned mode, bool openLength = false, long long rearMax = 0x1000000)
        : front(Pipe({kSlotFrontIO})), rear(Pipe({kSlotRearIO}, 1, rearMax)),
          sides(mode, front, rear, kSide, openLength)
    {
    }

    // d: a data packet, f: end of file, p: end of page, r: release unit.
    // Returns the sheet completions seen, one character per end.
    std::string Play(const char* script, unsigned seed = 0)
    {
        std::string done;
        for (const char* c = script; *c; ++c) {
            long long remaining = kSide / 2;
            switch (*c) {
            case 'd': {
                const Packet p = Data(Pattern(64, seed++));
                sides.WriteData(p.h, p.payload.data());
                break;
            }
            case 'f':
                sides.WriteSide(Info(8, 8, 8).h, Info(8, 8, 8).payload.data());
                sides.WriteSide(Mark(kPacketEndOfFile).h);
                sides.EndOfFile();
                break;
            case 'p':
                sides.WriteSide(Info(8, 8, 8).h, Info(8, 8, 8).payload.data());
                sides.WriteSide(Mark(kPacketEndOfPage).h);
                done += sides.EndOfPage(&remaining) ? 'C' : '-';
                EXPECT_EQ(remaining, done.back() == 'C' ? 0 : kSide);
                break;
            case 'r':
                sides.WriteBoth(Mark(kPacketReleaseUnit).h);
                break;
            }
        }
        return done;
    }

    CExtPipe* front;
    CExtPipe* rear;
    DuplexSides sides;
};

struct SideCase {
    const char* name;
    unsigned mode;
    const char* script;
    const char* done;
    std::vector<uint32_t> front, rear;
    unsigned frontPages, rearPages;
};

TEST(DuplexSides, EachSideToItsPipe)
{
    const SideCase cases[] = {
        {"mode 7 front then rear", 7, "ddpddpr", "-C", {0, 0, 6, 3, 4}, {0, 0, 6, 3, 4}, 1, 1},
        {"mode 7 two sheets", 7, "dpdprdpdpr", "-C-C", {0, 6, 3, 4, 0, 6, 3, 4}, {0, 6, 3, 4, 0, 6, 3, 4}, 2, 2},
        {"mode 6 EOF then EOP", 6, "ddfdpr", "C", {0, 0, 6, 1, 4}, {0, 6, 3, 4}, 1, 1},
        {"mode 6 EOP then EOP", 6, "dpdpr", "-C", {0, 6, 3, 4}, {0, 6, 3, 4}, 1, 1},
        {"mode 6 two sheets", 6, "dfdprdfdpr", "CC", {0, 6, 1, 4, 0, 6, 1, 4}, {0, 6, 3, 4, 0, 6, 3, 4}, 2, 2},
    };
    for (const SideCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sides t(c.mode);
        EXPECT_TRUE(t.sides.FrontSide());
        EXPECT_EQ(t.Play(c.script), c.done);
        EXPECT_TRUE(t.sides.FrontSide());
        EXPECT_EQ(t.sides.SideCounter(), 0u);
        EXPECT_EQ(t.front->PageCount(), c.frontPages);
        EXPECT_EQ(t.rear->PageCount(), c.rearPages);
        EXPECT_EQ(Types(Harness::Drain(t.front)), c.front);
        EXPECT_EQ(Types(Harness::Drain(t.rear)), c.rear);
    }
}

// Mode 7's front side ends, the rear side's data follow in the Rear pipe,
// the rear end completes the sheet; the bytes stay with their side.
TEST(DuplexSides, Mode7DataFollowTheSide)
{
    Sides t(7);
    EXPECT_TRUE(t.sides.Bounded());
    t.Play("dp", 1);
    EXPECT_FALSE(t.sides.FrontSide());
    EXPECT_FALSE(t.sides.MayStop(1));
    t.Play("ddp", 2);
    EXPECT_TRUE(t.sides.MayStop(1));
    EXPECT_EQ(Joined(Harness::Drain(t.front)), Pattern(64, 1));
    Bytes rear = Pattern(64, 2);
    const Bytes more = Pattern(64, 3);
    rear.insert(rear.end(), more.begin(), more.end());
    EXPECT_EQ(Joined(Harness::Drain(t.rear)), rear);
}

// Mode 6 bounds only the front side by the count; a stop request for a
// front page (odd) stops only the front side, one for a rear page only the rear.
TEST(DuplexSides, Mode6BoundsOnlyTheFrontSide)
{
    Sides t(6);
    EXPECT_TRUE(t.sides.Bounded());
    EXPECT_TRUE(t.sides.MayStop(1));
    EXPECT_FALSE(t.sides.MayStop(2));
    t.Play("df");
    EXPECT_EQ(t.sides.SideCounter(), 1u);
    EXPECT_FALSE(t.sides.Bounded());
    EXPECT_FALSE(t.sides.MayStop(1));
    EXPECT_TRUE(t.sides.MayStop(2));
    t.Play("dp");
    EXPECT_TRUE(t.sides.Bounded());
}

// An open-length rear side three times its pipe, unread until the sheet is
// complete: the pipe grows instead of waiting; the bytes are whole.
TEST(DuplexSides, OpenLengthRearSideGrowsItsPipe)
{
    Sides t(7, true, 1);
    const long long size = t.rear->TotalBufferSize;
    const Bytes side = Pattern(3 * size + 4096, 4);
    const uint32_t piece = 0x40000;
    t.Play("dp");
    for (size_t at = 0; at < side.size(); at += piece) {
        const Packet p = Data(Bytes(side.begin() + at, side.begin() + std::min(side.size(), at + piece)));
        t.sides.WriteData(p.h, p.payload.data());
    }
    EXPECT_EQ(t.Play("pr"), "C");
    EXPECT_EQ(Joined(Harness::Drain(t.rear)), side);
}

TEST(DuplexSides, RearPipeThatCannotGrowFailsTheSide)
{
    Sides t(6, true);
    CExtPipe fileRear(2u, 1, 1, 1);
    ASSERT_TRUE(fileRear.IsFileMode());
    DuplexSides sides(6, t.front, &fileRear, kSide, true);
    const long long size = fileRear.TotalBufferSize;
    const Packet front = Data(Pattern(64, 1));
    sides.WriteData(front.h, front.payload.data());
    sides.EndOfFile();
    const Packet p = Data(Pattern(0x40000, 5));
    {
        FileSizeLimit limit(size);
        ASSERT_TRUE(limit.ok);
        for (int i = 0; i < 12; ++i)
            sides.WriteData(p.h, p.payload.data());
        sides.WriteSide(Mark(kPacketEndOfPage).h);
    }
    long long remaining = 0;
    EXPECT_TRUE(sides.EndOfPage(&remaining));
    sides.WriteBoth(Mark(kPacketReleaseUnit).h);
    const auto out = Harness::Drain(&fileRear);
    unsigned failed = 0, data = 0;
    for (const Packet& q : out) {
        failed += q.h.lStatusLong == QX_NO_MEMORY;
        data += q.h.type == kPacketImageData && q.h.dwSize;
    }
    EXPECT_EQ(failed, 1u);
    EXPECT_LT(data, 12u);
    EXPECT_EQ(Types(out).back(), kPacketReleaseUnit);
    EXPECT_EQ(out[out.size() - 2].h.type, kPacketEndOfPage);
}

// Continuous scanning: a transfer holding 100 bytes of the next page after
// the end of page; mode 0 puts the rear buffer's bytes into the Rear pipe.
TEST(NextPageBytes, RestOfTheTransferFollowsTheEndOfPage)
{
    Harness t;
    CExtPipe* front = t.Pipe({kSlotFrontIO});
    CExtPipe* rear = t.Pipe({kSlotRearIO});
    const Bytes frontBuffer = Pattern(1000, 1), rearBuffer = Pattern(1000, 2);
    NextPageBytes next(front, rear, frontBuffer.data(), rearBuffer.data());
    Harness::Put(front, {Data(Slice(frontBuffer, 0, 900), true), Mark(kPacketEndOfPage)});
    next.WriteRest(1000, 0, 900, 1, QX_MULTI_FEED);
    next.WriteRest(1000, 100, 900, 1, 0);  // nothing left
    const auto out = Harness::Drain(front);
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{kPacketImageData, kPacketEndOfPage, kPacketImageData}));
    EXPECT_EQ(out[2].payload, Slice(frontBuffer, 900, 100));
    EXPECT_EQ(out[2].h.dwEffectiveSize, 100u);
    EXPECT_EQ(out[2].h.lMessageStatusLong, QX_MULTI_FEED);
    EXPECT_EQ(out[2].h.blLastImagePacket, 0);
    EXPECT_EQ(Harness::DrainBytes(rear), Slice(rearBuffer, 900, 100));
}

// Voske mark: the carried bytes are the next page's first data packet and
// count against its size; nothing is carried twice.
TEST(NextPageBytes, VoskeCarryStartsTheNextPage)
{
    Harness t;
    CExtPipe* front = t.Pipe({kSlotFrontIO});
    const Bytes buffer = Pattern(1000, 3);
    NextPageBytes next(front, nullptr, buffer.data(), nullptr);
    next.Keep(1000, 700);
    EXPECT_EQ(next.Shift(), 700u);
    EXPECT_EQ(next.Carry(), 300u);
    long long remaining = 5000, pageBytes = 0;
    EXPECT_EQ(next.WriteKept(1, 0, &remaining, &pageBytes), 300u);
    EXPECT_EQ(remaining, 4700);
    EXPECT_EQ(pageBytes, 300);
    EXPECT_EQ(next.WriteKept(1, 0, &remaining, &pageBytes), 0u);
    EXPECT_EQ(remaining, 4700);
    const auto out = Harness::Drain(front);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, Slice(buffer, 700, 300));
    next.Keep(1000, 1000);
    EXPECT_EQ(next.WriteKept(1, 0, &remaining, &pageBytes), 0u);
}

TEST(IOThreadSides, IRUVPassWindowWord)
{
    uint8_t window[96];
    for (int i = 0; i < 96; ++i)
        window[i] = static_cast<uint8_t>(i);
    uint8_t expected[96];
    std::memcpy(expected, window, sizeof window);
    SetIRUVPassWindow(window, 3);
    expected[39] = 39 | 3;
    EXPECT_EQ(0, std::memcmp(window, expected, sizeof window));
    SetIRUVPassWindow(window, 4);
    const uint8_t even[4] = {0x02, 0x00, 0x04, 0x00};
    std::memcpy(expected + 39, even, 4);
    EXPECT_EQ(0, std::memcmp(window, expected, sizeof window));
}

TEST(IOThreadSides, RawDumpNames)
{
    EXPECT_EQ(IORawName("dev", "Front", 7, false), "dev-IORawFront007.raw");
    EXPECT_EQ(IORawName("dev", "Rear", 8, true), "dev-IORawRear008_IRUV.raw");
    EXPECT_EQ(IORawName("dev", "Front", 1234, false), "dev-IORawFront1234.raw");
    EXPECT_EQ(IORawEOFName("dev", "Rear", 12, 1), "dev-IORawRear012_EOF001.raw");
    EXPECT_EQ(IORawEOFName("dev", "Front", 1000, 1001), "dev-IORawFront1000_EOF1001.raw");
    const std::string longName(255, 'n');
    EXPECT_EQ(IORawName(longName.c_str(), "Front", 1, true), longName + "-IORawFront001_IRUV.raw");
}

}  // namespace
