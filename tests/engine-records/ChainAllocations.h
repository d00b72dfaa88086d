// Test base for image-stage chains: no allocation is set to fail, and every
// block the chain allocated is freed again by the end of the test.
#pragma once

#include <gtest/gtest.h>

#include "ImageProcess.h"

class ChainAllocationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ImageProcessFailAllocation(0);
        live_ = ImageProcessLiveBlocks();
    }
    void TearDown() override
    {
        ImageProcessFailAllocation(0);
        EXPECT_EQ(ImageProcessLiveBlocks(), live_) << "blocks left allocated";
    }

    long live_ = 0;  // blocks alive when the test began
};
