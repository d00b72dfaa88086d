// The one rule for tests on the emulated USB bus: they need umockdev-wrapper.
// Without it they are skipped, but under CI=true (what CI services set) its
// absence is a failure, so that a CI run never passes with them left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "umockdev_bus.h"

namespace scansim {

inline bool mockedUsbRequired()
{
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace scansim

// Fails or skips the test (or, in SetUpTestSuite, the suite) outside umockdev-wrapper.
#define REQUIRE_MOCKED_USB()                                                                  \
    do {                                                                                      \
        if (!scansim::UmockdevBus::inMockEnvironment()) {                                     \
            if (scansim::mockedUsbRequired())                                                 \
                FAIL() << "not running under umockdev-wrapper (required with CI=true)";       \
            GTEST_SKIP() << "not running under umockdev-wrapper (CI=true makes this a failure)"; \
        }                                                                                     \
    } while (0)
