// Generation-2 inquiry record builder: named setters for the bytes the driver
// reads, texts and tables at their offsets, and plain setters for the words
// the device-ability record only copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record_bytes.h"

namespace scansim {

class InquiryRecord : public RecordBytes<InquiryRecord> {
 public:
  static constexpr size_t kSize = 265;

  // The emulated scanner's default: version 2, 265 bytes, 2,550 pixels wide at
  // 300 dpi, pixel units 8, line units 1, NVM readable and writable.
  InquiryRecord();

  // Bytes the device sends (the record grows or shrinks; new bytes are 0).
  InquiryRecord& resize(size_t size);

  // Head.
  InquiryRecord& version(uint8_t v) { return set(2, v); }             // byte 2; only 2 is accepted
  InquiryRecord& length(uint16_t n) { return word(3, n); }            // bytes 3-4
  // Zero-terminated text n (1-3) at `offset`, its offset in word 8, 10 or 12.
  InquiryRecord& text(unsigned n, uint16_t offset, const std::string& text);
  InquiryRecord& baseResolution(uint16_t dpi) { return word(16, dpi); }       // bytes 16-17
  InquiryRecord& maxWidth(uint32_t pixels) { return value24(24, pixels); }    // bytes 24-26
  // Byte table at `offset` (first byte the entry count), its offset in word 48.
  InquiryRecord& tagTable(uint16_t offset, const std::vector<uint8_t>& table);
  InquiryRecord& capabilities(uint32_t bits) { return value24(51, bits); }    // bytes 51-53
  InquiryRecord& grayDeviceJPEG(bool on = true) { return bit(51, 0, on); }    // 0x010000
  InquiryRecord& colorDeviceJPEG(bool on = true) { return bit(52, 4, on); }   // 0x001000
  InquiryRecord& tagMultiplier(uint16_t m) { return word(58, m); }            // bytes 58-59
  // Byte pointed at by word 64.
  InquiryRecord& pointedByte64(uint16_t offset, uint8_t value);
  // Counted text n (1 or 2): a length byte then the bytes, its offset in word 66 or 68.
  InquiryRecord& countedText(unsigned n, uint16_t offset, const std::string& text);
  // Pixel units (bytes 70-75) and line units (bytes 112-119), in that order.
  InquiryRecord& pixelUnits(uint8_t lineart, uint8_t gray, uint8_t color, uint8_t halftone,
                            uint8_t errorDiffusion, uint8_t gray4);
  InquiryRecord& lineUnits(uint8_t lineart, uint8_t gray8, uint8_t color, uint8_t halftone,
                           uint8_t errorDiffusion, uint8_t gray4, uint8_t grayJPEG, uint8_t colorJPEG);
  InquiryRecord& tagSourceWord(unsigned n, uint16_t w) { return word(80 + 2 * (n - 1), w); }  // n 1-4
  InquiryRecord& recalibrateEachPage(bool off) { return bit(88, 3, off); }  // bit set: no recalibration
  InquiryRecord& nvm(bool on = true) { return bit(89, 4, on); }
  InquiryRecord& tagReads(bool t1to4, bool t5to8) { return bit(91, 0, t1to4).bit(91, 1, t5to8); }
  InquiryRecord& minResolution(uint16_t dpi) { return word(94, dpi); }        // bytes 94-95
  InquiryRecord& completeJFIFPages(uint8_t flags) { return set(96, flags); }  // byte 96
  InquiryRecord& imprinter(bool on = true) { return bit(97, 2, on); }
  // Bytes 98-101: the device processes images itself.
  InquiryRecord& asicImageProcess(uint8_t b98, uint8_t b99, uint8_t b100, uint8_t b101);
  // High four bits of byte 120: 1 gives 512-entry gamma tables.
  InquiryRecord& gammaEntries(unsigned entries);
  InquiryRecord& resetSupport(bool on = true) { return bit(120, 0, on); }
  // Every capability, path and plane, 50 to 600 dpi (1,200 on the flatbed),
  // every eject direction, YCC and JPEG; pixel and line units untouched.
  InquiryRecord& offersEverything();
};

}  // namespace scansim
