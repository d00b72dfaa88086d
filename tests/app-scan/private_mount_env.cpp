// Linked into every test program that ctest runs through private-mount.sh:
// such a program mounts, and a mount in its parent's namespace would stay
// after it (a killed row never unmounts). Sharing that namespace, the program
// refuses once, before any test, in one line naming the command to use.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PrivateMounts.h"

namespace private_mount {
namespace {

// Runs while the program's statics are built, before main and before any
// test environment sets up (the GUI programs' scratch folder among them), so
// a refusal leaves nothing behind.
bool refuseInParentNamespace()
{
    if (!private_mounts::SharesParentNamespace())
        return false;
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
    // Not exit(): other translation units' statics may not be built yet.
    std::fflush(stdout);
    std::_Exit(1);
}

[[maybe_unused]] const bool kRefused = refuseInParentNamespace();

}  // namespace
}  // namespace private_mount
