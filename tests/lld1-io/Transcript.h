// The commands a test's emulated scanner received, as "READ 0x60 2573",
// "SEND 0x81 1" (data type and qualifier) or "0x24" (operation code).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ServiceBench.h"

namespace bench {

inline std::vector<std::string> Sent(const scansim::Device& device)
{
    std::vector<std::string> out;
    for (const scansim::Record& r : device.transcript()) {
        char text[40];
        if (r.block[0] == 0x28 || r.block[0] == 0x2A)
            std::snprintf(text, sizeof text, "%s 0x%02X %u", r.block[0] == 0x28 ? "READ" : "SEND", r.block[2],
                          Qualifier(r));
        else
            std::snprintf(text, sizeof text, "0x%02X", r.block[0]);
        out.push_back(text);
    }
    return out;
}

}  // namespace bench
