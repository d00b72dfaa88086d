/*
 * Builds and queries feature bits: feature 10 is bit 2 of byte 1.
 */
#include "FeatureSet.h"

#include <new>

std::unique_ptr<uint8_t[]> MakeFeatureSet(const uint32_t* list)
{
    if (!list)
        return nullptr;
    // The trailing parentheses zero the bytes, which the OR below relies on.
    std::unique_ptr<uint8_t[]> set(new (std::nothrow) uint8_t[kFeatureSetBytes]());
    if (!set)
        return nullptr;
    // Zero ends the list, so feature 0 cannot be listed.
    for (const uint32_t* f = list; *f != 0; ++f) {
        if (*f <= kFeatureSetLast)
            set[*f / 8] |= static_cast<uint8_t>(1u << (*f % 8));
    }
    return set;
}

bool HasFeature(const uint8_t* set, uint32_t feature)
{
    return set && feature <= kFeatureSetLast && ((set[feature / 8] >> (feature % 8)) & 1);
}
