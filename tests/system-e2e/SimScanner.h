// The emulated scanner the system tests scan from.
#pragma once

#include "scanner_sim.h"

// Gray, colour and lineart up to 600 dpi, its maker and model in the inquiry
// texts; `paths` (inquiry byte 55) the paper paths: every one by default, 0x54
// the feeder's without a flatbed.
inline scansim::InquiryRecord SimInquiry(uint8_t paths = 0xFC) {
  scansim::InquiryRecord r;
  r.capabilities(0x0003BF)
      .fill(54, {0x00, paths, 0x30, 0x00})
      .fill(58, {0x02, 0x58, 0x02, 0x58, 0x04, 0xB0})
      .minResolution(50)
      .text(1, 200, "Brennic Ltd")
      .text(2, 220, "MX-1")
      .text(3, 240, "sheetfed scanner");
  return r;
}
