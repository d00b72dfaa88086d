// Whether a test runs as the machine's root, not as the root of the user
// namespace that private-mounts.sh and private-mount.sh give a user: there
// no other user or group exists, so no file can be given to one.
#pragma once

#include <unistd.h>

#include <fstream>

inline bool MachineRoot()
{
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 1, outside = 1, count = 0;
    map >> inside >> outside >> count;
    return ::geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295ul;
}
