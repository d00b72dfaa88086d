// Read mode of the emulated generation-2 scanner: the host describes an image
// (SEND 0x9A) and sends it (SEND 0); a RESERVE UNIT with link 3 makes the
// device hand back its processed version as a page, and READ 0x43 reports the
// image information of the description.
#pragma once

#include <cstdint>
#include <vector>

namespace scansim {

constexpr uint8_t kReadModeLink = 3;
constexpr uint16_t kImageDescription = 0x9A, kReadImageInformation = 0x43;

// What the device makes of a sent image: every byte inverted.
std::vector<uint8_t> processedImage(const std::vector<uint8_t>& sent);

// READ 0x43 (36 bytes, big-endian) from the 0x9A block (mode bits at 4, width
// at 8, height at 12, size at 16): width at 4, height at 8, size at 12, DRI 0
// at 16, bytes per line (size / height) at 18, mode bits at 22.
std::vector<uint8_t> readImageInformation(const std::vector<uint8_t>& description);

}  // namespace scansim
