// Scan modes and scan methods of the scan-parameter record, as the model
// classes test and set them.
#pragma once

#include <cstdint>

enum : uint8_t {
    kModeLineart = 0,
    kModeHalftone = 1,
    kModeGray = 2,
    kModeColor3 = 3,
    kModeColor = 4,
    kModeYCC420 = 6,
    kModeColorJPEGFirst = 7,
    kModeColorJPEG = 8,
    kModeColorJPEGLast = 9,
    kModeGrayJPEGFirst = 10,
    kModeGrayJPEG = 11,
    kModeYCC422 = 12,
};

// The device-JPEG modes: the device sends JPEG streams, not lines of pixels.
inline bool IsDeviceJpegMode(uint8_t mode) { return mode >= kModeColorJPEGFirst && mode <= kModeGrayJPEG; }

enum : uint8_t {
    kMethodFlatbed = 0,
    kMethodFeeder = 1,
    kMethodDuplex = 4,
    kMethodRear = 5,
};
