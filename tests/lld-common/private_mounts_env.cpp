// Linked into every test program that ctest runs through private-mounts.sh:
// anywhere else the program refuses once, before any test, in one line.
#include <gtest/gtest.h>

#include "PrivateMounts.h"

namespace private_mounts {

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!Refusal().empty())
            GTEST_FAIL() << Refusal();
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace private_mounts
