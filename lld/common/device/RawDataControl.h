// What both generations read from a raw-data control record.
#pragma once

#include <cstdint>

// The option the device is sent: 0, 1 and 5 as given, any other value 1.
inline uint8_t RawDataOption(uint8_t option) { return option == 0 || option == 1 || option == 5 ? option : 1; }

// Bytes of calibration data for a line of `pixels` of raw-data kind `kind`:
// one bit a pixel for kinds 0 and 1, three channels for kinds 3 and 4, one
// byte otherwise.
inline uint32_t RawDataBytes(uint32_t pixels, uint8_t kind)
{
    if (kind == 0 || kind == 1)
        return pixels / 8;
    if (kind == 3 || kind == 4)
        return pixels * 3;
    return pixels;
}
