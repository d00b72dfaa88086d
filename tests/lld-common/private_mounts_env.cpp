// Linked into every test program that ctest runs through private-mounts.sh:
// anywhere else the program refuses once, before any test, in one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "PrivateMounts.h"

namespace private_mounts {

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A failure here would still list every test; the run ends instead.
        if (!Refusal().empty()) {
            std::fprintf(stderr, "%s\n", Refusal().c_str());
            std::exit(1);
        }
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace private_mounts
