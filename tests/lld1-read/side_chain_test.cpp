// The side chain as generation 1's image-process threads run it: per-stage
// dump files named by the thread's prefix and page above debug level 3 (a
// stage that gave nothing leaves no file), the status pair of a failed run,
// and the pipe helpers of the two-sided form.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ChainAllocations.h"
#include "LogCapture.h"
#include "SideChain.h"
#include "TestGeneration.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPixels = 5;
constexpr uint64_t kNoLimit = 1ULL << 40;  // memory only

// Neighbouring bytes differ by 7 modulo 256, so moved or swapped samples show. The sequence
// repeats only after 256 bytes.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + 7 * i);
    return v;
}

// The names the tests expect under IPRawFront and IPRawRear also begin with this prefix, so one
// listing serves them all.
std::vector<std::string> DumpFiles() { return LogCapture::Files("IPRaw"); }

Bytes ReadDump(const std::string& name) { return LogCapture::File(name); }

// Colour lines mirrored, then their red samples as gray.
Bytes MirroredRed(const Bytes& colour)
{
    Bytes gray;
    for (size_t line = 0; line < colour.size() / (3 * kPixels); ++line)
        for (size_t x = kPixels; x-- > 0;)
            gray.push_back(colour[line * 3 * kPixels + 3 * x]);
    return gray;
}

Bytes Mirrored(const Bytes& colour)
{
    Bytes out;
    for (size_t line = 0; line < colour.size() / (3 * kPixels); ++line)
        for (size_t x = kPixels; x-- > 0;)
            out.insert(out.end(), colour.begin() + line * 3 * kPixels + 3 * x,
                       colour.begin() + line * 3 * kPixels + 3 * x + 3);
    return out;
}

class SideChainTest : public ChainAllocationsTest {
protected:
    CImageProcess_Parameter_HorizontalMirror mirror = {kPixels, 3};
    // The tests expect the plain red sample from this stage, not a mix by the three weights.
    CImageProcess_Parameter_ColorToGray red = {kPixels, 0.3, 0.6, 0.1, 1};
    // The entries hold the addresses of the two members above, so the fixture keeps those alive as
    // long as the list.
    std::vector<CImageProcess_InitializeParameter> list = {{kStageHorizontalMirror, &mirror},
                                                           {kStageColor24ToGray8, &red}};
};

struct NameCase {
    const char* prefix;
    unsigned page;
    const char* stage0;
    const char* stage1;
};

TEST_F(SideChainTest, StageDumpsNamedByPrefixAndPage)
{
    // The name is the prefix, the stage index in two digits and the page in three: stage 1 on page
    // 12 gives IPRaw01-012.raw.
    const NameCase cases[] = {
        {"IPRaw", 1, "IPRaw00-001.raw", "IPRaw01-001.raw"},
        {"IPRaw", 12, "IPRaw00-012.raw", "IPRaw01-012.raw"},
        {"IPRawFront", 0, "IPRawFront00-000.raw", "IPRawFront01-000.raw"},
        {"IPRawRear", 0, "IPRawRear00-000.raw", "IPRawRear01-000.raw"},
    };
    // Whole lines in two blocks, 30 and 45 bytes, which come out as 10 and 15 gray bytes.
    const Bytes first = Pattern(3 * kPixels * 2, 1), second = Pattern(3 * kPixels * 3, 100);
    // Level 3 must write the dumps and level 2 must not; the image result is the same at both.
    for (unsigned level : {3u, 2u}) {
        for (const NameCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.stage0 << " level " << level);
            LogCapture log;
            gdwDebugLevel = level;
            // The old file must be replaced at level 3, not appended to, and must survive
            // untouched at level 2.
            std::ofstream("/tmp/DrvLog/" + std::string(c.stage1)) << "an earlier job's page";
            CImageProcess chain;
            ASSERT_TRUE(chain.Initialize(2, list.data()));
            SideChain side(&chain, c.prefix);
            side.StartPage(c.page);
            Bytes result;
            for (const Bytes& block : {first, second}) {
                Bytes in = block;
                uint8_t* out = nullptr;
                uint32_t size = 0;
                ASSERT_TRUE(side.Run(in.data(), uint32_t(in.size()), &out, &size));
                // The output is copied before the next Run, so nothing depends on how long the
                // returned pointer stays valid.
                result.insert(result.end(), out, out + size);
            }
            Bytes all = first;
            all.insert(all.end(), second.begin(), second.end());
            EXPECT_EQ(result, MirroredRed(all));
            if (level == 2) {
                EXPECT_EQ(DumpFiles(), std::vector<std::string>{c.stage1});  // left alone
                continue;
            }
            EXPECT_EQ(DumpFiles(), (std::vector<std::string>{c.stage0, c.stage1}));
            // Comparing with both blocks joined shows that the runs of one page append to the same
            // file.
            EXPECT_EQ(ReadDump(c.stage0), Mirrored(all));
            EXPECT_EQ(ReadDump(c.stage1), result);
        }
    }
}

// A stage that holds back a block gives an empty result: no file for it.
TEST_F(SideChainTest, EmptyStageResultWritesNoFile)
{
    LogCapture log;
    CImageProcess_Parameter_CutImage cut = {1, 0, kPixels, 0, 0, 2};
    const CImageProcess_InitializeParameter step = {kStageCutImage, &cut};
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(1, &step));
    SideChain side(&chain, "IPRaw");
    side.StartPage(1);
    // The two lines of top are consumed without output, and the single line of rest then comes out
    // whole.
    Bytes top = Pattern(3 * kPixels * 2, 1), rest = Pattern(3 * kPixels, 50);
    uint8_t* out = nullptr;
    // Starts at 1 so that the zero checked below must have been written by Run.
    uint32_t size = 1;
    ASSERT_TRUE(side.Run(top.data(), uint32_t(top.size()), &out, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(DumpFiles(), std::vector<std::string>{});
    ASSERT_TRUE(side.Run(rest.data(), uint32_t(rest.size()), &out, &size));
    EXPECT_EQ(ReadDump("IPRaw00-001.raw"), rest);
}

// Without a chain the bytes pass; generation 1 names no pass-through dump.
TEST_F(SideChainTest, NoChainPassesTheBytes)
{
    LogCapture log;
    SideChain side(nullptr, "IPRaw");
    side.StartPage(1);
    Bytes in = Pattern(9, 3);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(side.Run(in.data(), uint32_t(in.size()), &out, &size));
    // The same pointer comes back, so the bytes were not copied.
    EXPECT_EQ(out, in.data());
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(DumpFiles(), std::vector<std::string>{});
}

// A failed run appends nothing and leaves the chain's pair for the caller.
TEST_F(SideChainTest, FailedRunLeavesThePair)
{
    LogCapture log;
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(2, list.data()));
    SideChain side(&chain, "IPRaw");
    side.StartPage(1);
    Bytes in = Pattern(3 * kPixels, 1);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ImageProcessFailAllocation(1);
    // EXPECT rather than ASSERT, so that the injected failure is switched off below even when this
    // check fails.
    EXPECT_FALSE(side.Run(in.data(), uint32_t(in.size()), &out, &size));
    ImageProcessFailAllocation(0);
    EXPECT_EQ(chain.dwStatus, 152u);
    EXPECT_EQ(chain.dwStatusLong, 2006u);
    EXPECT_EQ(DumpFiles(), std::vector<std::string>{});
}

Bytes Drain(CExtPipe& pipe)
{
    Bytes got(size_t(pipe.DataSize()));
    // Skips the read for an empty pipe, where the vector may have no storage to point to.
    if (!got.empty())
        pipe.Read(unsigned(got.size()), got.data());
    return got;
}

TEST(SideChainPipes, ZerosInPieces)
{
    struct Case {
        uint32_t n, piece;
    };
    // Covers nothing to write, a short last piece (10 by 4 is 4, 4, 2), a piece larger than the
    // count, and a piece of 0, which must still deliver all n zeros.
    const Case cases[] = {{0, 4}, {10, 4}, {10, 0}, {3, 1}, {0x10000 + 3, 0}, {0x10000 + 3, 0x20000}, {70000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " in pieces of " << c.piece);
        TestPipe pipe(2, kNoLimit, 1 << 20, 1 << 20);
        // A nonzero byte already in the pipe shows that the zeros go after existing data; with n =
        // 0 it is all that remains.
        const uint8_t mark = 0x5A;
        pipe.Write(1, &mark);
        ASSERT_TRUE(WriteZeros(&pipe, c.n, c.piece));
        Bytes expected(c.n + 1, 0);
        expected[0] = mark;
        EXPECT_EQ(Drain(pipe), expected);
    }
}

// A pipe no one reads yet grows past its maximum for a block of any size.
TEST(SideChainPipes, RoomPastTheMaximum)
{
    const uint32_t sizes[] = {1, 3 << 20, 5 << 20};
    for (uint32_t n : sizes) {
        SCOPED_TRACE(n);
        TestPipe pipe(2, kNoLimit, 1, 1);
        // Fills the free space exactly, so even a single further byte does not fit.
        const Bytes first = Pattern(pipe.FreeSize(), 9);
        pipe.Write(unsigned(first.size()), first.data());
        // Confirms the starting condition; otherwise MakeRoom could succeed without growing
        // anything.
        ASSERT_TRUE(pipe.IsBufferFull(n));
        const long long before = pipe.TotalBufferSize;
        ASSERT_TRUE(MakeRoom(&pipe, n));
        EXPECT_FALSE(pipe.IsBufferFull(n));
        EXPECT_GT(pipe.TotalBufferSize, before);
        ASSERT_TRUE(WriteZeros(&pipe, n, 0));  // would wait for ever without the room
        // The earlier bytes must survive the growth, in order and ahead of the n zeros.
        Bytes expected = first;
        expected.resize(first.size() + n, 0);
        EXPECT_EQ(Drain(pipe), expected);
    }
}

}  // namespace
