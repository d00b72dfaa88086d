// Feature set of a device model: features 0 to 71, feature n being bit n mod 8
// of byte n div 8 of a 9-byte array.
#pragma once

#include <cstdint>
#include <memory>

constexpr unsigned kFeatureSetBytes = 9;
constexpr uint32_t kFeatureSetLast = 71;

// The set of a zero-terminated list; numbers above 71 have no room and are
// left out. Null without a list or without memory.
std::unique_ptr<uint8_t[]> MakeFeatureSet(const uint32_t* list);
// False without a set and for numbers above 71.
bool HasFeature(const uint8_t* set, uint32_t feature);
