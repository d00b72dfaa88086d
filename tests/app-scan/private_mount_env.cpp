// Linked into every test program that ctest runs through private-mount.sh:
// such a program mounts, and a mount in its parent's namespace would stay
// after it (a killed row never unmounts). Sharing that namespace, the program
// refuses once, before any test, in one line naming the command to use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PrivateMounts.h"

namespace private_mount {

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!private_mounts::SharesParentNamespace())
            return;
        const private_mounts::Tree t = private_mounts::ThisProgram();
#ifdef SCAN_TSAN
        const char* const arch = "setarch -R ";
#else
        const char* const arch = "";
#endif
        std::fprintf(stderr,
                     "refused: this process shares its parent's mount namespace; "
                     "run: %stests/app-scan/private-mount.sh %s%s\n",
                     t.source.c_str(), arch, t.program.c_str());
        // Not exit(): its handlers would tear down the Qt objects the program set up.
        std::fflush(stdout);
        std::_Exit(1);
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace private_mount
