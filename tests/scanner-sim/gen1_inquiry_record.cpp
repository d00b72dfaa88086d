/*
 * Fills a new record with usable defaults, so a test overrides only the bytes it cares about
 * through chained setters.
 */
#include "gen1_inquiry_record.h"

namespace scansim {

Gen1InquiryRecord::Gen1InquiryRecord() : RecordBytes(kSize) {
  set(0, 6).set(4, static_cast<uint8_t>(kSize - 5));
  resolutionHundreds(6);
  pixelUnits(8, 8, 8, 8, 8, 8);
  // In 1/300 inch: 2550 / 300 = 8.5 and 4200 / 300 = 14.
  maxWidth(2550).maxLength(4200).baseResolution(600);
}

Gen1InquiryRecord& Gen1InquiryRecord::resolutionWords(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  // Without the flag, byte 38 would stay in force.
  return resolutionWordsValid().word(40, a).word(42, b).word(44, c).word(46, d);
}

Gen1InquiryRecord& Gen1InquiryRecord::pixelUnits(uint8_t color, uint8_t gray, uint8_t gray4, uint8_t lineart,
                                                 uint8_t halftone, uint8_t halftonePattern) {
  return fill(54, {color, gray, gray4, lineart, halftone, halftonePattern});
}

}  // namespace scansim
