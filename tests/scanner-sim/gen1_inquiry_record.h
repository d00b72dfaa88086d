// Generation-1 inquiry record builder (165 bytes, multi-byte values
// big-endian): named setters for the bytes the device models read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "record_bytes.h"

namespace scansim {

class Gen1InquiryRecord : public RecordBytes<Gen1InquiryRecord> {
 public:
  static constexpr size_t kSize = 165;

  // The default: a scanner (type 6) with 160 further bytes, 600 dpi, pixel
  // units 8, no halftone patterns, 8.5 by 14 inches on the feeder, class 0.
  Gen1InquiryRecord();

  // Byte 38: the resolution in hundreds of dpi, used while byte 39 bit 5 is clear.
  Gen1InquiryRecord& resolutionHundreds(uint8_t hundreds) { return set(38, hundreds); }
  // Bytes 40-47: four resolution words; byte 39 bit 5 marks them valid.
  Gen1InquiryRecord& resolutionWords(uint16_t a, uint16_t b, uint16_t c, uint16_t d);
  Gen1InquiryRecord& resolutionWordsValid(bool on = true) { return bit(39, 5, on); }

  // Bytes 54-59: pixel alignment units of colour, gray 8, gray 4, line art,
  // halftone, and halftone with the pattern of byte 64.
  Gen1InquiryRecord& pixelUnits(uint8_t color, uint8_t gray, uint8_t gray4, uint8_t lineart, uint8_t halftone,
                                uint8_t halftonePattern);
  // Byte 63: the device's halftone pattern count; byte 64: a pattern number.
  Gen1InquiryRecord& halftonePatterns(uint8_t count, uint8_t pattern) { return set(63, count).set(64, pattern); }
  // Bytes 65-72: the pattern list.
  Gen1InquiryRecord& patternList(const std::vector<uint8_t>& list) { return fill(65, list); }

  // Bytes 85-86: feeder width and 87-88 longest length, 1/300 inch (0xFFFF: unlimited).
  Gen1InquiryRecord& maxWidth(uint16_t qx) { return word(85, qx); }
  Gen1InquiryRecord& maxLength(uint16_t qx) { return word(87, qx); }
  // Bytes 89-90: the base resolution word.
  Gen1InquiryRecord& baseResolution(uint16_t dpi) { return word(89, dpi); }
  // Byte 91: device class (8: duplex line unit; 0x80, 0x81: 600-dpi feeder cap).
  Gen1InquiryRecord& deviceClass(uint8_t value) { return set(91, value); }
  // Byte 94 bit 6: the device packs colour itself.
  Gen1InquiryRecord& colorPack(bool on = true) { return bit(94, 6, on); }
  // Byte 95 bit 2: background lines are bounded in feeder scans.
  Gen1InquiryRecord& backgroundLines(bool on = true) { return bit(95, 2, on); }

  // Bytes 98-101: sensor widths in pixels at 300 and 600 dpi.
  Gen1InquiryRecord& cisPixels(uint16_t at300, uint16_t at600) { return word(98, at300).word(100, at600); }
  // Byte 102: sensor flags (bit 7: the low bits are valid); 103: section order.
  Gen1InquiryRecord& cisFlags(uint8_t flags) { return set(102, flags); }
  Gen1InquiryRecord& cisSectionOrder(uint8_t order) { return set(103, order); }
  // Bytes 104-111 and 112-119: the eight section cuts at 300 and at other resolutions.
  Gen1InquiryRecord& cisCuts300(const std::vector<uint8_t>& cuts) { return fill(104, cuts); }
  Gen1InquiryRecord& cisCuts600(const std::vector<uint8_t>& cuts) { return fill(112, cuts); }

  // Byte 62: the scan methods (0xA0 flatbed, 0x70 feeder front, bit 3 further
  // sources, bit 2 duplex and rear).
  Gen1InquiryRecord& scanMethods(uint8_t bits) { return set(62, bits); }
  // Byte 93 bit 7: the accessory state is readable (READ 0x64).
  Gen1InquiryRecord& accessoryState(bool on = true) { return bit(93, 7, on); }
  // Byte 128 bit 0: ultrasonic sensors, byte 147 their count (0 counts as 1),
  // byte 133 bit 2 their concern areas.
  Gen1InquiryRecord& ultrasonic(uint8_t count, bool areas) { return bit(128, 0).set(147, count).bit(133, 2, areas); }
  // Byte 133 bit 1: intelligent multi-feed detection.
  Gen1InquiryRecord& intelligentMultiFeed(bool on = true) { return bit(133, 1, on); }
  // Byte 157 bit 0: the device keeps a clock (SEND 0xA8).
  Gen1InquiryRecord& clock(bool on = true) { return bit(157, 0, on); }

  // Byte 129 bit 3: the device makes JPEG.
  Gen1InquiryRecord& deviceJPEG(bool on = true) { return bit(129, 3, on); }
  // Bytes 142-143: line unit of duplex scans on class-8 devices.
  Gen1InquiryRecord& duplexLineUnit(uint16_t lines) { return word(142, lines); }
};

}  // namespace scansim
