// The two ability records of the registered model on the emulated scanner's
// default inquiry record ("SIMSCAN SIMULATED SCANNER 1." at bytes 8-35, 600
// dpi in byte 38, pixel units 8, feeder 2550 by 4200, base resolution 600),
// with no accessory, endorser or ultrasonic sensor and the bus and port
// texts "USB"; written byte by byte from the record layouts.
#pragma once

#include <cstdint>

inline constexpr uint8_t kGoldenAbility[44] = {
    'S', 'I', 'M', 'U', 'L', 'A', 'T', 0,  // product, 7 characters
    'R', ' ', '1', 0,                      // revision, 3 characters
    0x58, 0x02,                            // word 89: 600
    0x58, 0x02, 0x58, 0x02,                // byte 38 x 100, twice
    0x88, 1, 0x80, 0x00,                   // options, level, image kinds, ADF flags
    0, 0, 0, 0,                            // main width and length
    0xF6, 0x09, 0x68, 0x10,                // ADF width 2550, length 4200
    0, 0,                                  // reserved, halftone patterns
    1, 1,                                  // byte 50 bit 3 clear
    0, 0, 0, 0,                            // words 77, 79
    0, 0, 0, 0, 0, 0,
};

inline constexpr uint8_t kGoldenAbilityEx[142] = {
    'S', 'I', 'M', 'S', 'C', 'A', 'N', 0,  // vendor
    0, 0, 0, 0,
    'S', 'I', 'M', 'U', 'L', 'A', 'T', 'E', 'D', ' ', 'S', 'C', 'A', 'N', 'N', 'E', 0, 0, 0, 0,  // product
    'R', ' ', '1', '.',                    // revision
    0, 0, 0, 0,
    'U', 'S', 'B', 0, 0, 0, 0, 0,          // interface
    0, 0, 0, 0,
    'U', 'S', 'B', 0, 0, 0, 0, 0,          // port
    0, 0, 0, 0, 0, 0, 0, 0,                // pattern list, bytes 65-72
    0x05, 0x80, 0x7D, 0x03,                // word 68: 5 | 0x8000 | 0x100000 | 0x4C0000 | 0x210000 | 0x3000000
    0xF7, 0x8B, 0x41, 0x83,                // word 72: 0x82418BF7 | 0x1000000
    0, 0, 0, 0,
    0, 0, 0, 0, 0xF6, 0x09, 0x68, 0x10,    // words 81, 83, 85, 87
    0x58, 0x02,                            // word 89
    0x58, 0x02, 0x58, 0x02, 0x58, 0x02, 0x58, 0x02,  // byte 38 x 100, four times
    0x80, 0x00,                            // word 98
    0x00, 0x00,                            // word 100
    0, 0,
    0, 0, 0, 0,                            // bytes 60, 61, 63, 64
    8, 8, 8, 8, 8, 8,                      // bytes 57, 55, 54, 58, 59, 56
    0x00, 0x00, 0x08, 0x00,                // word 114: 0x80000
    0x00, 0x08, 0x08, 0x00,                // word 118: 0x80000 | 0x800
    0, 0, 0, 0, 0, 0,                      // words 77, 79, 75
    0,                                     // byte 92
    0, 0,
    0,                                     // byte 129
    0,                                     // sensor count
    0x00, 0x00, 0x04, 0x08,                // word 133: 0x40000 | 0x8000000
    0, 0,                                  // counts, flags 138
    0, 0, 0,
};
