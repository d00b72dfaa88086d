// The image-stage chain with the copy stage: building, running, failing.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "ChainAllocations.h"
#include "ImageProcess.h"

namespace {

std::vector<uint8_t> Block(size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    return v;
}

class Chain : public ChainAllocationsTest {
protected:
    std::vector<CImageProcess_InitializeParameter> Copies(unsigned n)
    {
        return std::vector<CImageProcess_InitializeParameter>(n, {kStageNoProcessing, &pixel_});
    }
    CImageProcess_Parameter_Pixel pixel_ = {100};
};

TEST_F(Chain, CopyStagesPassEveryBlockThrough)
{
    auto list = Copies(3);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(3, list.data()));
    EXPECT_EQ(chain.lStatus, 0);
    pixel_.Pixel = 7;  // the chain keeps its own copy
    EXPECT_EQ(std::memcmp(chain.pParameters, "\x64\0\0\0", 4), 0);
    for (size_t size : {0, 1, 300, 4096, 17}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> in = Block(size, static_cast<uint8_t>(size));
        uint8_t* out = nullptr;
        uint32_t outSize = 99;
        ASSERT_TRUE(chain.Process(in.data(), static_cast<uint32_t>(size), &out, &outSize));
        ASSERT_EQ(outSize, size);
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out, in.data());
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out));
        for (unsigned i = 0; i < 3; ++i) {
            uint32_t stageSize = 0;
            uint8_t* data = nullptr;
            ASSERT_TRUE(chain.GetStageResult(i, &stageSize, &data));
            EXPECT_EQ(stageSize, size);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u) << "stage " << i;
            const CImageProcess_StageInformation& stage = chain.pStages[i];
            EXPECT_GE(stage.pOutputBuffer + stage.dwOutputCapacity + 15, data + size + 32) << "32 spare bytes";
        }
    }
    EXPECT_TRUE(chain.Reset());
}

TEST_F(Chain, StageResultBeyondTheChain)
{
    auto list = Copies(2);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(2, list.data()));
    uint32_t size = 5;
    uint8_t* data = reinterpret_cast<uint8_t*>(&size);
    EXPECT_FALSE(chain.GetStageResult(2, &size, &data));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data, nullptr);
    CImageProcess empty;
    size = 5;
    EXPECT_FALSE(empty.GetStageResult(0, &size, &data));
    EXPECT_EQ(size, 0u);
}

TEST_F(Chain, NoStagesHandTheInputBack)
{
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(0, nullptr));
    uint8_t in[10] = {1, 2, 3};
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    ASSERT_TRUE(chain.Process(in, sizeof in, &out, &outSize));
    EXPECT_EQ(out, in);
    EXPECT_EQ(outSize, sizeof in);
    EXPECT_TRUE(chain.Reset());
}

TEST_F(Chain, StagesWithoutImplementationFail)
{
    for (uint32_t id : {1u, 24u, 25u, 27u, 0u, 0x1234u, 0xFFFFu}) {
        SCOPED_TRACE(id);
        std::vector<CImageProcess_InitializeParameter> list = Copies(3);
        list[1].dwStage = id;
        CImageProcess chain;
        EXPECT_FALSE(chain.Initialize(3, list.data()));
        EXPECT_EQ(chain.lStatus, -2005);
        // A chain that could not be built runs nothing.
        uint8_t in[4] = {};
        uint8_t* out = in;
        uint32_t outSize = 4;
        EXPECT_FALSE(chain.Process(in, sizeof in, &out, &outSize));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(outSize, 0u);
        EXPECT_FALSE(chain.Reset());
        EXPECT_EQ(chain.lStatus, -2005);
    }
}

TEST_F(Chain, EveryFailingAllocationGivesNoMemory)
{
    auto list = Copies(3);
    // Count the allocations of a chain that succeeds.
    unsigned calls;
    {
        const unsigned before = ImageProcessAllocationCalls();
        CImageProcess chain;
        ASSERT_TRUE(chain.Initialize(3, list.data()));
        std::vector<uint8_t> in = Block(64, 1);
        uint8_t* out;
        uint32_t outSize;
        ASSERT_TRUE(chain.Process(in.data(), 64, &out, &outSize));
        calls = ImageProcessAllocationCalls() - before;
    }
    EXPECT_EQ(calls, 6u);
    for (unsigned n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        ImageProcessFailAllocation(n);
        CImageProcess chain;
        std::vector<uint8_t> in = Block(64, 2);
        uint8_t* out = in.data();
        uint32_t outSize = 1;
        if (chain.Initialize(3, list.data())) {
            EXPECT_FALSE(chain.Process(in.data(), 64, &out, &outSize));
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(outSize, 0u);
        }
        EXPECT_EQ(chain.lStatus, -2006);
        ImageProcessFailAllocation(0);
        if (n <= 3) {
            EXPECT_FALSE(chain.Process(in.data(), 64, &out, &outSize)) << "a chain that could not be built";
        }
    }
}

TEST_F(Chain, SameSizedBlocksAllocateNothing)
{
    auto list = Copies(2);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(2, list.data()));
    std::vector<uint8_t> in = Block(2000, 3);
    uint8_t* out;
    uint32_t outSize;
    ASSERT_TRUE(chain.Process(in.data(), 1000, &out, &outSize));
    const unsigned after = ImageProcessAllocationCalls();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(chain.Process(in.data(), 1000 - i, &out, &outSize));
    EXPECT_EQ(ImageProcessAllocationCalls(), after);
    ASSERT_TRUE(chain.Process(in.data(), 2000, &out, &outSize));
    EXPECT_EQ(ImageProcessAllocationCalls(), after + 2) << "a larger block grows each buffer once";
}

TEST_F(Chain, BufferSizeNear4GiBFails)
{
    CImageProcess_StageInformation stage = {};
    EXPECT_FALSE(CImageProcess::ResizeStageBuffer(&stage, 0xFFFFFFFFu - 31));
    EXPECT_EQ(stage.lStatus, -2006);
    EXPECT_EQ(stage.pOutputBuffer, nullptr);
    stage = {};
    EXPECT_FALSE(CImageProcess::ResizeStageBuffer(&stage, 0xFFFFFFFFu));
    EXPECT_EQ(stage.lStatus, -2006);
    stage = {};
    ASSERT_TRUE(CImageProcess::ResizeStageBuffer(&stage, 100));
    EXPECT_EQ(stage.dwOutputCapacity, 132u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(stage.pOutput) % 16, 0u);
    EXPECT_TRUE(CImageProcess::ResizeStageBuffer(&stage, 50));
    EXPECT_EQ(stage.dwOutputCapacity, 132u) << "the buffer only grows";
    ImageProcessFree(stage.pOutputBuffer);
}

TEST_F(Chain, ChainsFromTheSameRecordsAreIndependent)
{
    auto list = Copies(1);
    CImageProcess a, b;
    ASSERT_TRUE(a.Initialize(1, list.data()));
    pixel_.Pixel = 5;
    ASSERT_TRUE(b.Initialize(1, list.data()));
    uint32_t pa, pb;
    std::memcpy(&pa, a.pParameters, 4);
    std::memcpy(&pb, b.pParameters, 4);
    EXPECT_EQ(pa, 100u);
    EXPECT_EQ(pb, 5u);
}

TEST_F(Chain, StageTableRows)
{
    // This build's rows end with the copy stage and the end row.
    const CImageProcess_Function* row = CImageProcess_FunctionTable;
    while (row->dwStage != kStageTableEnd)
        ++row;
    EXPECT_EQ(row->dwParameterSize, 0u);
    EXPECT_EQ(row->Do, nullptr);
    EXPECT_EQ(row[-1].dwStage, kStageNoProcessing);
    EXPECT_EQ(row[-1].dwParameterSize, sizeof(CImageProcess_Parameter_Pixel));
    EXPECT_STREQ(ImageProcessStageNameOf(0xFFFE), "No Processing");
#if LLD_GEN != 1
    EXPECT_STREQ(ImageProcessStageNameOf(35), "Modify Width");
#else
    EXPECT_EQ(ImageProcessStageNameOf(35), nullptr);
#endif
    EXPECT_EQ(ImageProcessStageNameOf(36), nullptr);
    EXPECT_EQ(ImageProcessStageNameOf(0xFFFF), nullptr);
}

}  // namespace
