// Setting SANE options by name in tests.
#pragma once

#include <sane/sane.h>

#include <string>
#include <utility>
#include <vector>

namespace scantest {

using Options = std::vector<std::pair<std::string, std::string>>;

// Sets each option in order; "yes"/"no" for booleans, numbers for integer
// and fixed options. False when an option is missing or refused.
bool setOptions(SANE_Handle handle, const Options &options);

// The scanimage arguments for the same options: --name=value each.
std::string scanimageArgs(const Options &options);

}  // namespace scantest
