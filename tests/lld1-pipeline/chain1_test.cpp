// Generation 1's image-stage chain: its status pair, its scale record and the
// stage kinds its model lists use.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "StageRun.h"
#include "TestGeneration.h"

namespace {

using namespace stage_run;

// Runs image-stage chains through Initialize and Process and checks what they report on success,
// on refusal and when memory runs out. The tests steer the allocator through a shared counter: one
// run counts the allocation calls, later runs make a chosen call fail. The counter is
// process-wide, so a test that arms a failure also disarms it with 0. Single stages go through
// RunStage, whose output is compared by size or byte for byte.
class Chain1 : public ChainAllocationsTest {};

// Short and long status compared as one value, so that a mismatch prints both numbers through the
// operator below.
struct Pair {
    uint32_t dwStatus, dwStatusLong;
    bool operator==(const Pair& o) const { return dwStatus == o.dwStatus && dwStatusLong == o.dwStatusLong; }
};
std::ostream& operator<<(std::ostream& os, const Pair& p) { return os << "(" << p.dwStatus << ", " << p.dwStatusLong << ")"; }
Pair PairOf(const CImageProcess& chain) { return {chain.dwStatus, chain.dwStatusLong}; }

// A chain's lStatus carries the negated long number of the pair: -2005 for a refusal, -2006 for a
// failed allocation.
constexpr Pair kRefused = {151, 2005};
constexpr Pair kNoMemory = {152, 2006};
constexpr Pair kNone = {0, 0};

// The scale record ends with three flags after the fraction.
static_assert(offsetof(CImageProcess_Parameter_Scale, dwSrcWidth) == 0);
static_assert(offsetof(CImageProcess_Parameter_Scale, dwSrcLength) == 4);
static_assert(offsetof(CImageProcess_Parameter_Scale, dwDestWidth) == 8);
static_assert(offsetof(CImageProcess_Parameter_Scale, dwDestLength) == 12);
static_assert(offsetof(CImageProcess_Parameter_Scale, dwYRateFraction) == 16);
static_assert(offsetof(CImageProcess_Parameter_Scale, blBiLevel) == 24);
static_assert(offsetof(CImageProcess_Parameter_Scale, blColor) == 25);
static_assert(offsetof(CImageProcess_Parameter_Scale, blUseYRateFraction) == 26);
// The flags sit at 24, 25 and 26; one byte of padding after them rounds the size up to a multiple
// of four.
static_assert(sizeof(CImageProcess_Parameter_Scale) == 28);

TEST_F(Chain1, StageIdsWithoutARowAreRefused)
{
    CImageProcess_Parameter_Pixel pixel = {8};
    const uint32_t ids[] = {1, 2, 3, 7, 8, 9, 10, 11, 24, 25, 27, 35, 0, 0xFFFF, 0x1234};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        SCOPED_TRACE(ids[i]);
        // The bad id moves through the three places of an otherwise valid list: the fifth id, 8,
        // has index 4 and lands in place 1, behind a stage that is accepted. A refusal therefore
        // also has to release what earlier stages took.
        std::vector<CImageProcess_InitializeParameter> list(3, {kStageNoProcessing, &pixel});
        list[i % 3].dwStage = ids[i];
        auto* chain = new CImageProcess;
        EXPECT_FALSE(chain->Initialize(3, list.data()));
        EXPECT_EQ(PairOf(*chain), kRefused);
        EXPECT_EQ(chain->lStatus, -2005);
        delete chain;  // the fixture sees every block freed
    }
}

TEST_F(Chain1, InitializeClearsThePair)
{
    CImageProcess_Parameter_Pixel pixel = {8};
    // Id 35 is one of the refused ids above. The same chain object is initialised again, so the
    // second call has to wipe the pair the first one left.
    CImageProcess_InitializeParameter bad = {35, &pixel}, good = {kStageNoProcessing, &pixel};
    CImageProcess chain;
    EXPECT_EQ(PairOf(chain), kNone);
    ASSERT_FALSE(chain.Initialize(1, &bad));
    ASSERT_TRUE(chain.Initialize(1, &good));
    EXPECT_EQ(PairOf(chain), kNone);
    EXPECT_EQ(chain.lStatus, 0);
}

// Every allocation of a chain's Initialize and first Process fails in turn:
// the pair says memory and nothing stays allocated.
TEST_F(Chain1, EveryFailingAllocationGivesTheMemoryPair)
{
    CImageProcess_Parameter_ColorToGray gray = {4, 0.3, 0.59, 0.11, 0};
    CImageProcess_Parameter_LineDifference difference = {4, {0, 1, 2}};
    CImageProcess_Parameter_Pixel pixel = {4};
    const CImageProcess_InitializeParameter list[] = {
        {kStageLineDifference, &difference}, {kStageColor24ToGray8, &gray}, {kStageNoProcessing, &pixel}};
    // Six lines of four 3-byte pixels, 72 bytes in all.
    const Bytes in = Random(12 * 6, 1);
    unsigned calls;
    {
        // The counter keeps running across tests, so the count of this run is the difference. The
        // chain lives in its own block and is gone before the failing runs start.
        const unsigned before = ImageProcessAllocationCalls();
        CImageProcess chain;
        ASSERT_TRUE(chain.Initialize(3, list));
        Bytes copy = in;
        uint8_t* out;
        uint32_t size;
        ASSERT_TRUE(chain.Process(copy.data(), uint32_t(copy.size()), &out, &size));
        calls = ImageProcessAllocationCalls() - before;
    }
    ASSERT_GT(calls, 3u);
    // The run repeats the same list and input, so call n here is the same allocation as call n of
    // the counting run.
    for (unsigned n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        const long live = ImageProcessLiveBlocks();
        {
            // Armed before the chain is constructed, because the counting run also began there;
            // arming later would shift the numbering.
            ImageProcessFailAllocation(n);
            CImageProcess chain;
            Bytes copy = in;
            uint8_t* out = copy.data();
            uint32_t size = 1;
            // A small n already fails Initialize. When Initialize succeeds, the armed call is
            // still to come and Process has to hit it.
            if (chain.Initialize(3, list)) {
                EXPECT_FALSE(chain.Process(copy.data(), uint32_t(copy.size()), &out, &size));
            }
            EXPECT_EQ(PairOf(chain), kNoMemory);
            EXPECT_EQ(chain.lStatus, -2006);
            ImageProcessFailAllocation(0);
        }
        // Compared after the inner block, when the chain's destructor has run, so blocks it still
        // held at the failure are not taken for leaks.
        EXPECT_EQ(ImageProcessLiveBlocks(), live);
    }
}

// The four-section sensor pack whose index table cannot be had fails as
// memory like every other stage.
TEST_F(Chain1, HoldremCisPackTableFailureGivesTheMemoryPair)
{
    CImageProcess_Parameter_HoldremRGBCisPack p = {8, 3, 0, 32, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, {0, 1, 2, 3}};
    const unsigned before = ImageProcessAllocationCalls();
    {
        CImageProcess chain;
        CImageProcess_InitializeParameter step = {kStageHoldremRGBCisPack, &p};
        ASSERT_TRUE(chain.Initialize(1, &step));
    }
    // The count covers construction and Initialize alone, without Process, so its last call
    // belongs to Initialize.
    const unsigned calls = ImageProcessAllocationCalls() - before;
    // The stage's own allocation is the last of Initialize.
    ImageProcessFailAllocation(calls);
    CImageProcess chain;
    CImageProcess_InitializeParameter step = {kStageHoldremRGBCisPack, &p};
    EXPECT_FALSE(chain.Initialize(1, &step));
    ImageProcessFailAllocation(0);
    EXPECT_EQ(PairOf(chain), kNoMemory);
    ExpectEveryAllocationFailureReported(kStageHoldremRGBCisPack, &p, Random(4 * 8 * 3 * 2, 2));
}

// Bits per pixel of the scale kinds: nearest reads colour, then bi-level, else
// 8; bilinear and high quality read colour, else 8 (bi-level scales as gray).
TEST_F(Chain1, ScaleBitsPerPixel)
{
    struct Case {
        uint32_t id;
        uint32_t bits;     // of the record
        uint32_t srcLine;  // bytes of a 16-pixel source line
        uint32_t dstLine;  // bytes of a 32-pixel output line
    } cases[] = {
        {kStageNearestScale, 24, 48, 96},       {kStageNearestScale, 1, 2, 4},       {kStageNearestScale, 8, 16, 32},
        {kStageBilinearScale, 24, 48, 96},      {kStageBilinearScale, 1, 16, 32},    {kStageBilinearScale, 8, 16, 32},
        {kStageHighQualityScaleUp, 24, 48, 96}, {kStageHighQualityScaleUp, 1, 16, 32}, {kStageHighQualityScaleUp, 8, 16, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " bits " << c.bits);
        auto p = ScaleRecord(16, 2, 32, 2, c.bits);
        // Source and output both have two lines and only the width doubles. A bi-level nearest run
        // reads 2 * 2 bytes and gives 2 * 4.
        const Bytes in = Random(2 * c.srcLine, c.id + c.bits);
        Bytes out;
        ASSERT_EQ(RunStage(c.id, &p, in, &out), 0);
        EXPECT_EQ(out.size(), 2u * c.dstLine);
        // For these two kinds a bi-level record has to give the same bytes as an 8-bit one on the
        // same input.
        if (c.bits == 1 && c.id != kStageNearestScale) {
            auto gray = ScaleRecord(16, 2, 32, 2, 8);
            Bytes grayOut;
            ASSERT_EQ(RunStage(c.id, &gray, in, &grayOut), 0);
            EXPECT_EQ(out, grayOut);
        }
    }
}

TEST_F(Chain1, BrisollColorPackOfTwoPlanarLines)
{
    CImageProcess_Parameter_Pixel p = {4};
    // Each line of four pixels is three planes of four bytes: 1 to 4, 11 to 14, 21 to 24. The
    // first output pixel takes the first byte of each plane: 1, 11, 21. The second line starts at
    // byte 12 with 5, 15, 25.
    const Bytes in = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24, 5, 6, 7, 8, 15, 16, 17, 18, 25, 26, 27, 28};
    Bytes out;
    ASSERT_EQ(RunStage(kStageBrisollColorPack, &p, in, &out), 0);
    EXPECT_EQ(out, (Bytes{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24, 5, 15, 25, 6, 16, 26, 7, 17, 27, 8, 18, 28}));
}

TEST_F(Chain1, StageResultOfAFailedStageAndBeyondTheChain)
{
    CImageProcess_Parameter_Pixel pixel = {8};
    const CImageProcess_InitializeParameter list[] = {{kStageNoProcessing, &pixel}, {kStageNoProcessing, &pixel}};
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(2, list));
    Bytes in = Random(64, 3);
    uint8_t* out;
    uint32_t outSize;
    // Armed after Initialize, so the count starts with the allocations of Process.
    ImageProcessFailAllocation(2);  // the second stage's output buffer
    EXPECT_FALSE(chain.Process(in.data(), 64, &out, &outSize));
    ImageProcessFailAllocation(0);
    EXPECT_EQ(PairOf(chain), kNoMemory);
    EXPECT_EQ(chain.dwStageCount, 2u);
    uint32_t size = 0;
    uint8_t* data = nullptr;
    // The first stage finished before the failure, so its result can still be read.
    EXPECT_TRUE(chain.GetStageResult(0, &size, &data));
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(Bytes(data, data + size), in);
    for (unsigned i : {1u, 2u, 100u}) {
        SCOPED_TRACE(i);
        // Stale values go in, so a failing call has to clear both outputs itself. Index 1 is the
        // failed stage; 2 and 100 lie past the end of the chain.
        size = 7;
        data = in.data();
        EXPECT_FALSE(chain.GetStageResult(i, &size, &data));
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(data, nullptr);
    }
}

}  // namespace
