// The generation-1 side of the whole-system tests (SystemGeneration.h).
#pragma once

#include "ModelFixture.h"

#include <cmath>
#include <cstring>

constexpr SystemDriver kSystem = {"lld1",        "SANELLD1_LOG", scansim::Generation::One, LLD1_USB_VENDOR_ID,
                                  LLD1_USB_PRODUCT_ID, "Brennic Ltd", "G1 Scanner", LLD1_MODEL_CLASS};

// Gray and colour beyond one bit (byte 60 bit 6) at depths 1 to 16 (byte
// 61), every paper path, pixel units of 4; vendor and model are its USB
// strings.
inline scansim::Gen1InquiryRecord SimInquiry() {
  scansim::Gen1InquiryRecord r;
  r.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
  return r;
}
inline void PrepareScanner(scansim::Device &dev) { dev.setInquiry(SimInquiry()); }

// READ, and a READ of image data (data type 0).
constexpr int kReadOpcode = 0x28;
// The data length of a READ.
inline uint32_t ReadLength(const std::vector<uint8_t> &b) { return uint32_t(b[6]) << 16 | b[7] << 8 | b[8]; }
inline bool IsImageRead(const std::vector<uint8_t> &block) { return block[0] == kReadOpcode && block[2] == 0; }
// RELEASE UNIT, after a sheet's last READ.
inline bool IsPageRelease(const std::vector<uint8_t> &block) { return block[0] == 0x17; }
// The backend's log line of the driver's job end.
constexpr const char *kJobEndLine = "EndScanJob -> 1";

// The record the backend hands the driver for these settings: lengths in
// 1/300 inch, whole units of 8 pixels, one sheet a job.
inline tagScanParameter Record(const Settings &s) {
  const bool colour = std::strcmp(s.mode, "Color") == 0, lineart = std::strcmp(s.mode, "Lineart") == 0;
  tagScanParameter p{};
  p.XRes = p.YRes = static_cast<uint16_t>(s.dpi);
  p.Width = static_cast<uint16_t>(std::lround(s.width * 300));
  p.PixelNum = static_cast<uint16_t>(p.Width * s.dpi / 300 / 8 * 8);
  p.Length = static_cast<uint16_t>(std::lround(s.inches * 300));
  p.LineNum = static_cast<uint16_t>(p.Length * s.dpi / 300);
  p.ScanMode = colour ? 4 : lineart ? 0 : 2;
  p.BitPerPixel = colour ? 24 : lineart ? 1 : 8;
  p.ScanMethod = std::strcmp(s.source, "ADF Duplex") == 0 ? 4 : 1;
  p.Brightness = p.Contrast = 128;
  return p;
}

inline Geometry GeometryOf(const tagScanParameter &p) {
  const uint32_t pixels = p.PixelNum, lines = p.LineNum | uint32_t(p.HiWordLineNum) << 16;
  return {pixels, lines, pixels * p.BitPerPixel / 8, p.BitPerPixel == 24};
}

// The rest of a page whose sheet ended early: the backend's white, 0xFF
// bytes or 0 bits in line art.
inline uint8_t ShortPageFill(const Settings &s) { return std::strcmp(s.mode, "Lineart") == 0 ? 0x00 : 0xFF; }

// The registered model over the emulated scanner's inquiry, given the
// backend's record.
struct RegisteredModel {
  explicit RegisteredModel(const Settings &s) : t(kSystem.modelClass, SimInquiry()), request(Record(s)) { t.Derive(request); }
  Geometry device() const { return GeometryOf(t.model->NewScanParameter); }
  Geometry caller() const { return GeometryOf(request); }
  CScanner &scanner() { return *t.model; }
  ModelUnderTest t;
  tagScanParameter request;
};

// The emulated scanner's two-sided transfer for the model's duplex sheets:
// blocks of lines interleaved in one stream, the last front block padded
// (mode 3), in the model's block.
inline scansim::ScanSetup DuplexSetup(RegisteredModel &model) {
  uint8_t byLines = 0;
  uint32_t unit = 0;
  model.scanner().GetDeMuxDuplexInformation(&byLines, &unit);
  scansim::ScanSetup setup;
  setup.duplexMode = 3;
  setup.interleaveLines = static_cast<uint16_t>(byLines == 1 ? unit : unit / model.device().BytesPerLine);
  return setup;
}
