// Every plan's pipes made from the item's limits: log lines, sizes, slots,
// the owned list and the Front I/O page limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExtPipe.h"
#include "LogCapture.h"
#include "ScanInitial.h"
#include "ScannerManager.h"

namespace {

// The sizes differ from each other, so a pipe given the wrong pair of limits does not match its
// expected log line. The row is pointed to, not copied.
JobPlan SmallPlan(const ThreadPlanRow* row)
{
    JobPlan p = {};
    p.row = row;
    p.plan = row->plan;
    p.ioMin = 0x100000;
    p.ioMax = 0x400000;
    p.rearPage = 0x180000;
    p.readMin = 0x20000;
    p.readMax = 0x40000;
    return p;
}

TEST(JobPipes, EveryPlan)
{
    unsigned count = 0;
    const ThreadPlanRow* rows = ThreadPlanRows(&count);
    for (unsigned i = 0; i < count; ++i) {
        const ThreadPlanRow& row = rows[i];
        SCOPED_TRACE(row.plan);
        // Made anew for each row, so the lines collected are those of this row's pipes alone.
        LogCapture log;
        CScannerManagerScannerItem item;
        // The test does not run ComputeJobPlan, so it sets by hand the divider of 2 and the 128
        // MiB limit which a plain simplex plan has.
        item.PipeMemoryUsageDivider = 2;
        item.PipeDiskModeHardLimit = 0x8000000;
        const JobPlan plan = SmallPlan(&row);
        ASSERT_EQ(CreateJobPipes(&item, plan, 0), 0);
        unsigned made = 0;
        // The owned list is taken to end at its first null entry, and the bound stops the count if
        // there is none.
        while (made <= kMaxPlanPipes && item.pOwnedPipes[made])
            ++made;
        EXPECT_EQ(made, row.pipeCount);
        std::vector<std::string> expected;
        for (unsigned k = 0; k < row.pipeCount; ++k) {
            const PlanPipe& spec = row.pipes[k];
            long long minSize = 0, maxSize = 0;
            PlanPipeSizes(plan, spec.size, &minSize, &maxSize);
            // The text has to match to the letter, including the space after the closing bracket.
            // The order counts too: pipes are logged in the order of the row.
            expected.push_back("  Allocate " + std::string(spec.name) + " pipe (size: " + std::to_string(minSize) +
                               "-" + std::to_string(maxSize) + ") ");
            CExtPipe* pipe = item.pOwnedPipes[k];
            EXPECT_GE(pipe->MinimizeAllocateSize, minSize);  // whole blocks
            EXPECT_GE(pipe->MaximumAllocateSize, maxSize);
            for (unsigned slot = 0; slot < kSlotCount; ++slot) {
                // A pipe's slots are a bit mask. The slot its writer uses and the slot its reader
                // uses must both lead to this same pipe.
                if (spec.slots & SlotBit(static_cast<JobPipeSlot>(slot))) {
                    EXPECT_EQ(item.pPipeSlots[slot], pipe) << slot;
                }
            }
        }
        EXPECT_EQ(item.pFrontReadPipe, item.pPipeSlots[kSlotFrontRead]);
        EXPECT_NE(item.pFrontReadPipe, nullptr);
        // The rear read pipe exists exactly in the two-sided plans, so a null pointer is the
        // normal state for a simplex job.
        EXPECT_EQ(item.pRearReadPipe != nullptr, (row.plan & kPlanTwoSided) != 0);
        std::vector<std::string> lines = log.Lines(), allocations;
        // Keeps only lines that begin with the allocation text, so other log output cannot upset
        // the comparison.
        for (const std::string& line : lines)
            if (line.find("  Allocate ") == 0)
                allocations.push_back(line);
        EXPECT_EQ(allocations, expected);
        DeleteJobPipes(&item);
        for (CExtPipe* pipe : item.pOwnedPipes)
            EXPECT_EQ(pipe, nullptr);
        // The slots and the read pointers are second references to the owned pipes. If deletion
        // cleared only the owned list, they would point to freed memory.
        for (CExtPipe* pipe : item.pPipeSlots)
            EXPECT_EQ(pipe, nullptr);
        EXPECT_EQ(item.pFrontReadPipe, nullptr);
    }
}

// CacheMode 1: the Front I/O pipe counts as full at the page limit.
TEST(JobPipes, FrontIOPageLimit)
{
    CScannerManagerScannerItem item;
    // Plan 1 has a processing stage, so its Front I/O pipe is not the pipe the caller reads from,
    // and the two can be compared.
    const JobPlan plan = SmallPlan(FindThreadPlan(1));
    ASSERT_EQ(CreateJobPipes(&item, plan, 3), 0);
    CExtPipe* io = item.pPipeSlots[kSlotFrontIO];
    // No bytes are written, so the usage can only come from the page count: two pages stay under
    // the limit of 3 and the third reaches it.
    io->IncreasePageCount();
    io->IncreasePageCount();
    EXPECT_FALSE(io->IsHighUsage());
    io->IncreasePageCount();
    EXPECT_TRUE(io->IsHighUsage());
    EXPECT_FALSE(item.pPipeSlots[kSlotFrontRead]->IsHighUsage());
    DeleteJobPipes(&item);
}

// A plan without a table row is refused before a pipe is made, so there is nothing for the test to
// delete.
TEST(JobPipes, NoPlan)
{
    CScannerManagerScannerItem item;
    JobPlan plan = {};
    EXPECT_EQ(CreateJobPipes(&item, plan, 0), -2005);
    EXPECT_EQ(item.pOwnedPipes[0], nullptr);
}

}  // namespace
