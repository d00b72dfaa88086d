// The generation-2 side of the whole-system tests (SystemGeneration.h).
#pragma once

#include "ModelFixture.h"
#include "SimScanner.h"

#include <cmath>
#include <cstring>

constexpr SystemDriver kSystem = {"lld2", "SANELLD2_LOG", scansim::Generation::Two, LLD2_USB_VENDOR_ID, LLD2_USB_PRODUCT_ID,
                                  "Brennic Ltd", "MX-1", LLD2_MODEL_CLASS};

// Gray, colour and lineart up to 600 dpi, vendor and model in its inquiry.
inline void PrepareScanner(scansim::Device &dev) { dev.setInquiry(SimInquiry()); }

// READ, and a READ of image data.
constexpr int kReadOpcode = 0xA8;
// The data length of a READ.
inline uint32_t ReadLength(const std::vector<uint8_t> &b) { return uint32_t(b[7]) << 24 | b[8] << 16 | b[9] << 8 | b[10]; }
inline bool IsImageRead(const std::vector<uint8_t> &block) { return block[0] == kReadOpcode && block[3] == 0 && block[4] == 0; }
// RELEASE UNIT after a sheet's last READ (the job's own release sets byte 11).
inline bool IsPageRelease(const std::vector<uint8_t> &block) { return block[0] == 0xE7 && block[11] == 0; }
// The backend's log line of the driver's job end.
constexpr const char *kJobEndLine = "QXStopJob -> 0";

// The record the backend hands the driver for these settings.
inline SCANPARAMETER_UNION Record(const Settings &s) {
  const bool colour = std::strcmp(s.mode, "Color") == 0, lineart = std::strcmp(s.mode, "Lineart") == 0;
  SCANPARAMETER_UNION p{};
  p.Version = 200;
  p.Size = sizeof p;
  p.BaseRes = 300;  // the emulated scanner's
  p.XRes = p.YRes = static_cast<uint16_t>(s.dpi);
  p.Width = static_cast<uint32_t>(std::lround(s.width * 300));
  p.PixelNum = static_cast<uint32_t>(std::lround(s.width * s.dpi)) / 8 * 8;
  p.Length = static_cast<int32_t>(std::lround(s.inches * 300));
  p.LineNum = static_cast<uint32_t>(std::lround(s.inches * s.dpi));
  p.ScanMode = colour ? kScanColor : lineart ? kScanLineart : kScanGray;
  p.BitsPerPixel = colour ? 24 : lineart ? 1 : 8;
  p.BytesPerLine = p.PixelNum * p.BitsPerPixel / 8;
  p.ScanMethod = std::strcmp(s.source, "ADF Duplex") == 0 ? kMethodFeederDuplex : kMethodFeederFront;
  p.Brightness = p.Contrast = p.Threshold = 128;
  p.CtrlMode = kCtrlFixedLength | kCtrlPage;
  return p;
}

inline Geometry GeometryOf(const SCANPARAMETER_UNION &p) {
  return {p.PixelNum, p.LineNum, p.BytesPerLine, p.BitsPerPixel == 24};
}

// The rest of a page whose sheet ended early: the driver fills its fixed
// length with the average of the backing plate's lines, which are 0 on the
// emulated scanner.
inline uint8_t ShortPageFill(const Settings &) { return 0; }

// The registered model over the emulated scanner's inquiry, given the
// backend's record.
struct RegisteredModel {
  explicit RegisteredModel(const Settings &s) : t(kSystem.modelClass, SimInquiry()), request(Record(s)) {
    t.Transform(request);
  }
  Geometry device() const { return GeometryOf(t.Device()); }
  Geometry caller() const { return GeometryOf(request); }
  CScanner &scanner() { return *t.model; }
  ModelUnderTest t;
  SCANPARAMETER_UNION request;
};

// The emulated scanner's two-sided transfer for the model's duplex sheets:
// sides in turn by READ (mode 0).
inline scansim::ScanSetup DuplexSetup(RegisteredModel &) { return {}; }
