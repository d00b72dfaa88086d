// Prints why this process may not empty the driver's fixed folders (one line,
// exit 1), or nothing (exit 0).
#include <cstdio>

#include "PrivateMounts.h"

int main()
{
    const std::string& refusal = private_mounts::Refusal();
    if (refusal.empty())
        return 0;
    std::printf("%s\n", refusal.c_str());
    return 1;
}
