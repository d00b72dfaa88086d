/*
 * Builds the inquiry record a test scanner sends, starting from a zeroed record with plausible
 * defaults that chained setters then change. Texts and tables are stored in two steps, a
 * big-endian offset word at a fixed place and the content at that offset. Writes go through the
 * bounds-checked RecordBytes setters, so resize() must come before content that lies past the
 * current end.
 */
#include "inquiry_record.h"

#include <algorithm>

namespace scansim {

InquiryRecord::InquiryRecord() : RecordBytes(kSize) {
  version(2).length(kSize).maxWidth(2550);
  pixelUnits(8, 8, 8, 8, 8, 8);
  set(89, 0x1E);  // NVM: tag and whole-record read and write
  lineUnits(1, 1, 1, 1, 1, 1, 1, 1);
}

// Shrinking drops the tail, and a later setter aimed at it throws from at().
InquiryRecord& InquiryRecord::resize(size_t size) {
  data_.resize(size, 0);
  return *this;
}

// Text 1 has its offset in word 8 and text 3 in word 12; the record must also have room for the
// closing zero.
InquiryRecord& InquiryRecord::text(unsigned n, uint16_t offset, const std::string& text) {
  word(8 + 2 * (n - 1), offset);
  fill(offset, std::vector<uint8_t>(text.begin(), text.end()));
  return set(offset + text.size(), 0);
}

InquiryRecord& InquiryRecord::tagTable(uint16_t offset, const std::vector<uint8_t>& table) {
  word(48, offset);
  return fill(offset, table);
}

InquiryRecord& InquiryRecord::pointedByte64(uint16_t offset, uint8_t value) {
  word(64, offset);
  return set(offset, value);
}

// The length takes one byte, so a text may have up to 255 bytes.
InquiryRecord& InquiryRecord::countedText(unsigned n, uint16_t offset, const std::string& text) {
  word(66 + 2 * (n - 1), offset);
  set(offset, static_cast<uint8_t>(text.size()));
  return fill(offset + 1, std::vector<uint8_t>(text.begin(), text.end()));
}

InquiryRecord& InquiryRecord::pixelUnits(uint8_t lineart, uint8_t gray, uint8_t color, uint8_t halftone,
                                         uint8_t errorDiffusion, uint8_t gray4) {
  return fill(70, {lineart, gray, color, halftone, errorDiffusion, gray4});
}

InquiryRecord& InquiryRecord::lineUnits(uint8_t lineart, uint8_t gray8, uint8_t color, uint8_t halftone,
                                        uint8_t errorDiffusion, uint8_t gray4, uint8_t grayJPEG,
                                        uint8_t colorJPEG) {
  return fill(112, {lineart, gray8, color, halftone, errorDiffusion, gray4, grayJPEG, colorJPEG});
}

InquiryRecord& InquiryRecord::asicImageProcess(uint8_t b98, uint8_t b99, uint8_t b100, uint8_t b101) {
  return fill(98, {b98, b99, b100, b101});
}

InquiryRecord& InquiryRecord::gammaEntries(unsigned entries) {
  // Entry counts other than 512 give 0x20; the low four bits are kept because resetSupport() uses
  // bit 0 of the same byte.
  const uint8_t high = entries == 512 ? 0x10 : 0x20;
  return set(120, static_cast<uint8_t>(high | (data_.at(120) & 0x0F)));
}

InquiryRecord& InquiryRecord::offersEverything() {
  return capabilities(0x01FFFF)
      .word(54, 0x00FC)
      .word(56, 0x3000)
      .word(58, 600)
      .word(60, 600)
      .word(62, 1200)
      .set(88, 0x04)
      .set(92, 0x7F)
      .set(93, 0xC8)
      .minResolution(50);
}

}  // namespace scansim
