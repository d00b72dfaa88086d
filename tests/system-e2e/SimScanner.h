// The emulated scanner the system tests scan from.
#pragma once

#include "scanner_sim.h"

// Gray, colour and lineart up to 600 dpi from every paper path, its maker
// and model in the inquiry texts.
inline scansim::InquiryRecord SimInquiry() {
  scansim::InquiryRecord r;
  r.capabilities(0x0003BF)
      .fill(54, {0x00, 0xFC, 0x30, 0x00})
      .fill(58, {0x02, 0x58, 0x02, 0x58, 0x04, 0xB0})
      .minResolution(50)
      .text(1, 200, "Brennic Ltd")
      .text(2, 220, "MX-1")
      .text(3, 240, "sheetfed scanner");
  return r;
}
