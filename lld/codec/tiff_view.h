// Bounded reads of a TIFF header inside an EXIF APP1 segment.
#ifndef LLD_CODEC_TIFF_VIEW_H
#define LLD_CODEC_TIFF_VIEW_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jpg_internal.h"

struct TiffView {
  const uint8_t* t = nullptr;  // TIFF header
  size_t n = 0;                // bytes from the header to the segment's end
  bool big = false;

  // Opens the TIFF data behind "Exif\0\0" of an APP1 segment's data d[0..len).
  bool Open(const uint8_t* d, size_t len) {
    if (len < 14) return false;
    t = d + 6;
    n = len - 6;
    if (memcmp(t, "MM\0\x2A", 4) == 0)
      big = true;
    else if (memcmp(t, "II\x2A\0", 4) == 0)
      big = false;
    else
      return false;
    return true;
  }
  uint32_t W16(size_t o) const {
    return big ? jpgGetWord_LittleEndian(t, &o) : jpgGetWord_BigEndian(t, &o);
  }
  uint32_t W32(size_t o) const {
    return big ? jpgGetDWord_LittleEndian(t, &o) : jpgGetDWord_BigEndian(t, &o);
  }
  // True when [off, off + len) lies inside the TIFF data.
  bool Inside(size_t off, size_t len) const { return off <= n && n - off >= len; }
};

#endif
