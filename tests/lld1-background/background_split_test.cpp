// The shared background steps in generation 1's build: read plans by duplex
// mode, the block of an interleaved read, the deal into two halves (never
// past a half) and the halves through their chains into the sides.
#include <gtest/gtest.h>

#include <vector>

#include "BackgroundReadPlans.h"
#include "BackgroundSplit.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Plan = BackgroundReadPlan;

// Fills the destination buffers and the bytes after them. The source bytes in these tests run from
// 0 to 16, so a changed 0xEE proves a write and a kept one proves none.
constexpr uint8_t kGuard = 0xEE;

TEST(BackgroundReadPlans, ByDuplexMode)
{
    struct Case {
        unsigned mode;
        bool settled;
        Plan plan;
    };
    // The job's table takes modes 2, 3 and 5 as blocks of a whole side, while the separate scan
    // deals modes 2 and 3 by the model's unit and has no plan for mode 5. The two tables therefore
    // cannot be merged into one.
    const Case job[] = {{0, true, Plan::kTwoReads},   {1, true, Plan::kUnitOrBytes}, {2, true, Plan::kSideBlocks},
                        {3, true, Plan::kSideBlocks}, {4, true, Plan::kTwoReads},    {5, true, Plan::kSideBlocks},
                        {6, false, {}},               {7, false, {}},                {0xFFFFFFFF, false, {}}};
    const Case scan[] = {{0, true, Plan::kTwoReads},    {1, true, Plan::kUnitOrBytes}, {2, true, Plan::kUnitOrBytes},
                         {3, true, Plan::kUnitOrBytes}, {4, true, Plan::kTwoReads},    {5, false, {}},
                         {6, false, {}}};
    // The plan is compared after a successful lookup. For a mode without an entry the false result
    // is what counts, whatever the output holds.
    auto check = [](const auto& table, const Case& c) {
        Plan plan = Plan::kTwoReads;
        EXPECT_EQ(FindBackgroundReadPlan(table, c.mode, &plan), c.settled) << c.mode;
        if (c.settled) {
            EXPECT_EQ(plan, c.plan) << c.mode;
        }
    };
    for (const Case& c : job)
        check(kJobBackgroundReadPlans, c);
    for (const Case& c : scan)
        check(kScanBackgroundReadPlans, c);
}

TEST(BackgroundReadPlans, BlockBytes)
{
    struct Case {
        Plan plan;
        uint8_t flag;
        uint32_t unit;
        uint64_t line, side, block;
    };
    // Flag 1 counts the unit in lines, 2 x 10 = 20 bytes; flags 0 and 2 both take it as bytes, so
    // 7 stays 7. A result of 0 means there is no block to deal. The last case needs 64-bit
    // arithmetic: 32 bits would keep just 0xFFFF0000 of the product.
    const Case cases[] = {
        {Plan::kTwoReads, 1, 2, 10, 40, 0},
        {Plan::kSideBlocks, 1, 2, 10, 40, 40},
        {Plan::kSideBlocks, 0, 0, 0, 0, 0},          // nothing to read: no block
        {Plan::kUnitOrBytes, 1, 2, 10, 40, 20},      // lines
        {Plan::kUnitOrBytes, 0, 7, 10, 40, 7},       // bytes
        {Plan::kUnitOrBytes, 2, 7, 10, 40, 7},
        {Plan::kUnitOrBytes, 1, 0, 10, 40, 0},       // unit 0
        {Plan::kUnitOrBytes, 0, 0, 10, 40, 0},
        {Plan::kUnitOrBytes, 1, 3, 0, 0, 0},         // a line of 0 bytes
        {Plan::kUnitOrSideLines, 1, 2, 10, 40, 20},  // generation 2's unit
        {Plan::kUnitOrSideLines, 0, 7, 10, 40, 40},
        {Plan::kUnitOrBytes, 1, 0xFFFFFFFF, 0x10000, 1, 0xFFFFFFFFull * 0x10000},  // no wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(BackgroundBlockBytes(c.plan, c.flag, c.unit, c.line, c.side), c.block)
            << int(c.plan) << " flag " << int(c.flag) << " unit " << c.unit << " line " << c.line;
}

struct DealCase {
    size_t side, block;
    Bytes front, rear;  // halves of the read 0, 1, 2 ...
};

TEST(BackgroundDeal, BlocksAlternateAndStayInsideTheHalves)
{
    // With side 6 and block 4 the first pair takes bytes 0 to 3 and 4 to 7. Each half then has
    // room for two more bytes, so the last pair shrinks to 8, 9 and 10, 11 instead of running past
    // the 12 bytes read.
    const DealCase cases[] = {
        {6, 6, {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},
        {6, 2, {0, 1, 4, 5, 8, 9}, {2, 3, 6, 7, 10, 11}},
        {6, 1, {0, 2, 4, 6, 8, 10}, {1, 3, 5, 7, 9, 11}},
        // The last pair holds what is left of each side.
        {6, 4, {0, 1, 2, 3, 8, 9}, {4, 5, 6, 7, 10, 11}},
        {6, 5, {0, 1, 2, 3, 4, 10}, {5, 6, 7, 8, 9, 11}},
        {6, 20, {0, 1, 2, 3, 4, 5}, {6, 7, 8, 9, 10, 11}},  // a block past the side: one a side
        {1, 1, {0}, {1}},
        {0, 3, {}, {}},
    };
    for (const DealCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "side " << c.side << " block " << c.block);
        // The read holds both halves, so its length is twice the side. With side 0 it is empty,
        // and the deal must still succeed.
        Bytes read(2 * c.side);
        for (size_t i = 0; i < read.size(); ++i)
            read[i] = uint8_t(i);
        // Four guard bytes follow each half, so that a block copied at full length at the end of a
        // side shows up.
        Bytes front(c.side + 4, kGuard), rear(c.side + 4, kGuard);
        ASSERT_TRUE(DealBackgroundBlocks(read.data(), c.side, c.block, front.data(), rear.data()));
        Bytes frontWithGuard = c.front, rearWithGuard = c.rear;
        frontWithGuard.resize(c.side + 4, kGuard);
        rearWithGuard.resize(c.side + 4, kGuard);
        EXPECT_EQ(front, frontWithGuard);
        EXPECT_EQ(rear, rearWithGuard);
    }
}

TEST(BackgroundDeal, BlockOfZeroFailsAndWritesNothing)
{
    const Bytes read(12, 1);
    Bytes front(6, kGuard), rear(6, kGuard);
    // A block of 0 would never advance through the read, so it has to be refused before the first
    // byte is written.
    EXPECT_FALSE(DealBackgroundBlocks(read.data(), 6, 0, front.data(), rear.data()));
    EXPECT_EQ(front, Bytes(6, kGuard));
    EXPECT_EQ(rear, Bytes(6, kGuard));
}

// Two-pixel colour halves; the front chain keeps red, the rear chain blue.
class BackgroundDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        const CImageProcess_InitializeParameter front = {kStageColor24ToGray8, &red_};
        const CImageProcess_InitializeParameter rear = {kStageColor24ToGray8, &blue_};
        ASSERT_TRUE(frontChain.Initialize(1, &front));
        ASSERT_TRUE(rearChain.Initialize(1, &rear));
    }

    // Each half is two pixels of three bytes. The front chain turns frontHalf into 1, 4 and the
    // rear chain turns rearHalf into 13, 16.
    CImageProcess frontChain, rearChain;
    Bytes frontHalf = {1, 2, 3, 4, 5, 6}, rearHalf = {11, 12, 13, 14, 15, 16};

private:
    // The last number picks the channel, 1 for the first byte of a pixel and 3 for the third. The
    // weights play no part then: weighted, the first front pixel would be 0.3 + 1.2 + 0.3 = 1.8.
    CImageProcess_Parameter_ColorToGray red_ = {2, 0.3, 0.6, 0.1, 1};
    CImageProcess_Parameter_ColorToGray blue_ = {2, 0.3, 0.6, 0.1, 3};
};

TEST_F(BackgroundDelivery, HalfCutToTheSideOrEndedInZeros)
{
    struct Case {
        bool chain;
        uint32_t length;
        Bytes side;
    };
    // The chain shrinks six bytes to two, so length 1 cuts and length 5 adds three zeros. Without
    // a chain the half itself is cut or extended to the length.
    const Case cases[] = {
        {true, 2, {1, 4}},
        {true, 1, {1}},
        {true, 5, {1, 4, 0, 0, 0}},
        {false, 4, {1, 2, 3, 4}},
        {false, 8, {1, 2, 3, 4, 5, 6, 0, 0}},
        {false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chain " << c.chain << " length " << c.length);
        Bytes half = frontHalf, side(c.length + 2, kGuard);
        ASSERT_TRUE(DeliverBackgroundHalf(c.chain ? &frontChain : nullptr, half.data(), uint32_t(half.size()),
                                          side.data(), c.length));
        Bytes expected = c.side;
        // The zeros must stop at the asked length, so the two bytes after it still have to be
        // guards.
        expected.resize(c.length + 2, kGuard);
        EXPECT_EQ(side, expected);
    }
}

TEST_F(BackgroundDelivery, FailedChainLeavesTheSide)
{
    Bytes side(2, kGuard);
    // SetUp has already initialised the chain, so the failure strikes while the half is processed.
    // The side then keeps its old bytes and is not zeroed here; the reason is left in the chain's
    // own status.
    ImageProcessFailAllocation(1);
    EXPECT_FALSE(DeliverBackgroundHalf(&frontChain, frontHalf.data(), uint32_t(frontHalf.size()), side.data(), 2));
    // Switched off before anything else runs. The check above is an EXPECT and not an ASSERT, so
    // this line is reached even when it fails.
    ImageProcessFailAllocation(0);
    EXPECT_EQ(side, Bytes(2, kGuard));
    EXPECT_EQ(frontChain.dwStatusLong, 2006u);
}

TEST_F(BackgroundDelivery, HalvesToTheClientsSides)
{
    struct Case {
        const char* name;
        bool rearOnly, rearHalf, rearSide, ok;
        Bytes front, rear;
    };
    const Bytes untouched(2, kGuard);
    // A rear-only client gets the rear half in its front side and through the front chain, hence
    // 11, 14 and not the 13, 16 of the rear chain. Without a rear half that request fails, whereas
    // an absent rear half or rear side in the other cases just leaves the rear undelivered.
    const Case cases[] = {
        {"both sides", false, true, true, true, {1, 4}, {13, 16}},
        {"front only", false, false, false, true, {1, 4}, untouched},
        {"client front of a duplex read", false, true, false, true, {1, 4}, untouched},
        {"rear side without a rear half", false, false, true, true, {1, 4}, untouched},
        {"rear only: the rear half through the front chain", true, true, false, true, {11, 14}, untouched},
        {"rear only without a rear half", true, false, false, false, untouched, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes front(2, kGuard), rear(2, kGuard);
        const BackgroundHalves halves{frontHalf.data(), c.rearHalf ? rearHalf.data() : nullptr, 6};
        const BackgroundSides sides{front.data(), c.rearSide ? rear.data() : nullptr, 2};
        EXPECT_EQ(DeliverBackground(halves, &frontChain, &rearChain, sides, c.rearOnly), c.ok);
        EXPECT_EQ(front, c.front);
        EXPECT_EQ(rear, c.rear);
    }
}

}  // namespace
