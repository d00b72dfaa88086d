// How a generation-1 background is read, by duplex mode; later modes have no
// settled plan and fail the background step.
#pragma once

#include "BackgroundSplit.h"

// The job's own background lines: 0 and 4 front then rear, 1 in the model's
// unit, 2, 3 and 5 a side per block.
static const BackgroundReadPlan kJobBackgroundReadPlans[] = {
    BackgroundReadPlan::kTwoReads,   BackgroundReadPlan::kUnitOrBytes, BackgroundReadPlan::kSideBlocks,
    BackgroundReadPlan::kSideBlocks, BackgroundReadPlan::kTwoReads,    BackgroundReadPlan::kSideBlocks,
};

// The separate background scan: 0 and 4 both sides at once, 1 to 3 in the
// model's unit.
static const BackgroundReadPlan kScanBackgroundReadPlans[] = {
    BackgroundReadPlan::kTwoReads,    BackgroundReadPlan::kUnitOrBytes, BackgroundReadPlan::kUnitOrBytes,
    BackgroundReadPlan::kUnitOrBytes, BackgroundReadPlan::kTwoReads,
};
