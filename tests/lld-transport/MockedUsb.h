// Transport tests need the mocked USB environment: under CI its absence is a
// failure, elsewhere the test is skipped.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "umockdev_bus.h"

#define REQUIRE_MOCKED_USB()                                                        \
    do {                                                                            \
        if (!scansim::UmockdevBus::inMockEnvironment()) {                                           \
            const char* ci = std::getenv("CI");                                     \
            if (ci && std::strcmp(ci, "true") == 0)                                 \
                FAIL() << "not running under umockdev-wrapper";                     \
            GTEST_SKIP() << "not running under umockdev-wrapper";                   \
        }                                                                           \
    } while (0)
