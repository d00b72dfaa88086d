// GeneralOperation when memory runs out: (152, 2006), nothing sent and the
// stored page settings kept.
#include <gtest/gtest.h>

#include "FailingAllocation.h"
#include "GeneralBench.h"

namespace {

using bench::Bytes;
using bench::Hex;

// Makes one allocation fail by setting gFailSize to the exact size of the data being sent, then
// checks the result, the status pair and the state left behind. TearDown clears the size even if a
// test stops early.
class OutOfMemory : public bench::GeneralBench {
protected:
    void TearDown() override
    {
        gFailSize = 0;
        GeneralBench::TearDown();
    }
};

TEST_F(OutOfMemory, DeviceTagSend)
{
    Bytes data(4242, 1);
    // Set after the vector exists, so that its own allocation of 4242 bytes succeeds.
    gFailSize = data.size();
    EXPECT_EQ(GeneralOperation(2, 0x2345, 2, static_cast<uint16_t>(data.size()), data.data()), 0);
    gFailSize = 0;
    ExpectPair(152, 2006);
    EXPECT_TRUE(Sends().empty());
}

TEST_F(OutOfMemory, PageSettingsKeepTheStoredOnes)
{
    // Two known bytes are stored first, so the checks below can tell kept settings from lost ones.
    ASSERT_EQ(Write(0x400C, 2, Hex("0102")), 1);
    Bytes data(4243, 9);
    gFailSize = data.size();
    EXPECT_EQ(GeneralOperation(2, 0x400C, 2, static_cast<uint16_t>(data.size()), data.data()), 0);
    // Reset before the checks, which may allocate too.
    gFailSize = 0;
    ExpectPair(152, 2006);
    ASSERT_EQ(wDriverParameterImprinter_PageSettingparameter_Num, 2);
    EXPECT_EQ(Bytes(pDriverParameterImprinter_PageSettingParameter, pDriverParameterImprinter_PageSettingParameter + 2),
              Hex("0102"));
}

}  // namespace
