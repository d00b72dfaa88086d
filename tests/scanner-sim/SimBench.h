// Emulated scanners behind the driver's transport table (SimTransport.h) and
// a test fixture that plugs them. Compile with a generation's include folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SimTransport.h"
#if LLD_GEN == 1
#include "ScannerManager.h"
#include "DriverExports.h"
#else
#include "QXDriver.h"
#include "ScannerManager.h"
#endif

namespace bench {

// Plugs `n` matching scanners (serials SIM001... unless given) and, with
// `other`, one device the table does not know.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = IoObjects;
        IoObjects = kSimTransport;
    }
    void TearDown() override
    {
#if LLD_GEN == 1
        TerminateDriver();
#else
        QXTerminateDriver();
#endif
        Slots().clear();
        IoObjects = saved_;
    }
    scansim::Device& Plug(uint16_t productId = LLD_TEST_PRODUCT_ID, const char* serial = nullptr)
    {
        char numbered[16];
        std::snprintf(numbered, sizeof numbered, "SIM%03zu", Slots().size() + 1);
        Slots().push_back({std::make_unique<scansim::Device>(kSimGeneration), productId, serial ? serial : numbered});
        return *Slots().back().device;
    }
    scansim::Device& Dev(size_t i) { return *Slots().at(i).device; }

public:
    // Opcode and data type of each command of a transcript (generation 1:
    // also the qualifier of a READ or SEND).
    static std::vector<std::string> Commands(const std::vector<scansim::Record>& transcript)
    {
        std::vector<std::string> out;
        for (const scansim::Record& r : transcript) {
            char text[32];
#if LLD_GEN == 1
            if (r.block[0] == 0x28 || r.block[0] == 0x2A)
                std::snprintf(text, sizeof text, "%s 0x%X 0x%04X", r.block[0] == 0x28 ? "READ" : "SEND", r.block[2],
                              r.block[4] << 8 | r.block[5]);
#else
            if (r.block[0] == 0xA8 || r.block[0] == 0xAA)
                std::snprintf(text, sizeof text, "%s 0x%X", r.block[0] == 0xA8 ? "READ" : "SEND",
                              r.block[3] << 8 | r.block[4]);
#endif
            else
                std::snprintf(text, sizeof text, "0x%02X", r.block[0]);
            out.push_back(text);
        }
        return out;
    }

private:
    const IoObjectEntry* saved_ = nullptr;
};

}  // namespace bench
