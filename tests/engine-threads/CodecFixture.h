// The driver's codec wrapper, started for the life of a test.
#pragma once

#include <gtest/gtest.h>

#include "Lumetra.h"

namespace harness {

struct Codec {
    Codec()
    {
        pLumetra = &lumetra;
        EXPECT_TRUE(lumetra.Initialize());
    }
    ~Codec() { pLumetra = nullptr; }
    CLumetra lumetra;
};

}  // namespace harness
