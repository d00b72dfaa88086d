// Linked into every test program that ctest runs through private-mount.sh:
// such a program mounts, and a mount in a namespace it shares with its parent,
// another ancestor or process 1 would stay after it (a killed row never
// unmounts). Sharing one, the program refuses once, before any test, in one
// line naming the command to use. In a namespace of its own it first makes
// every mount there private, so that nothing it mounts reaches a namespace it
// shares propagation with (one made with "unshare -m --propagation unchanged"
// under a shared "/"), or refuses.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PrivateMounts.h"

namespace private_mount {
namespace {

// Runs while the program's statics are built, before main and before any
// test environment sets up (the GUI programs' scratch folder among them), so
// a refusal leaves nothing behind.
bool refuseOutsidePrivateNamespace()
{
    const long holder = private_mounts::SharedNamespaceHolder();
    std::string problem = holder == getppid() ? "this process shares its parent's mount namespace"
                                              : "this process shares the mount namespace of process " +
                                                    std::to_string(holder) + ", above its parent";
    if (holder == 0) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            return false;
        problem = std::string("its mount namespace cannot be made private (") + std::strerror(errno) + ")";
    }
    const private_mounts::Tree t = private_mounts::ThisProgram();
#ifdef SCAN_TSAN
    const char* const arch = "setarch -R ";
#else
    const char* const arch = "";
#endif
    std::fprintf(stderr, "refused: %s; run: %stests/app-scan/private-mount.sh %s%s\n", problem.c_str(),
                 t.source.c_str(), arch, t.program.c_str());
    // Not exit(): other translation units' statics may not be built yet.
    std::fflush(stdout);
    std::_Exit(1);
}

[[maybe_unused]] const bool kRefused = refuseOutsidePrivateNamespace();

}  // namespace
}  // namespace private_mount
