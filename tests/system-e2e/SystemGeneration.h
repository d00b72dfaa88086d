// What the whole-system tests need of the driver generation they are built
// against (LLD_GEN): the stand-in backend, the emulated scanner, the record
// the backend makes of the program's settings and the registered model that
// turns it into the device's page and the stage chain of each side.
#pragma once

#include "scanner_sim.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A scan's settings as the settings dialog pushes them: `width` inches wide,
// `inches` long.
struct Settings {
  const char *mode;  // "Gray", "Color" or "Lineart"
  int dpi;
  const char *source = "ADF Front";
  double inches = 1.0;
  double width = 1.28;
};

// The size of a page: the device's side or the caller's page.
struct Geometry {
  uint32_t PixelNum = 0, LineNum = 0, BytesPerLine = 0;
  bool colour = false;
  size_t bytes() const { return size_t(BytesPerLine) * LineNum; }
};

// The backend, its call log and the emulated scanner of one generation.
struct SystemDriver {
  const char *backend;      // libsane-NAME
  const char *logVariable;  // the backend's call log
  scansim::Generation generation;
  uint16_t vendorId, productId;
  const char *vendor, *model;  // as SANE lists them
  const char *modelClass;      // the driver's registered model
};

inline std::string SystemDeviceId(const SystemDriver &d) {
  char id[64];
  std::snprintf(id, sizeof id, "usb:0x%04X:0x%04X:SIM1", d.vendorId, d.productId);
  return id;
}

#if LLD_GEN == 1
#include "Lld1System.h"
#else
#include "Lld2System.h"
#endif
