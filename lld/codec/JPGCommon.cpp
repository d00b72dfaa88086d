// Channel layout of colour pixels and thin allocation wrappers.
#include "jpg_internal.h"

namespace {

// Byte positions of red, green, blue and the fourth byte for channel orders 0 to 5.
const int32_t kChannelPositions[6][4] = {
    {0, 1, 2, 0}, {0, 1, 2, 0}, {0, 1, 2, 3}, {2, 1, 0, 0}, {2, 1, 0, 3}, {1, 2, 3, 0},
};

}  // namespace

// For three or four channels all four entries of positions are written from the table row, so the
// caller needs room for four even with three-byte pixels. One channel writes just positions[0] =
// 0.
int jpgGetRGBChannelSequence(int channels, int order, int32_t* positions) {
  JLOG(0x80000006, "./JPGCommon", "In\n");
  if ((channels != 1 && channels != 3 && channels != 4) || order < 0 || order > 5 ||
      positions == nullptr) {
    JLOG(0x80000001, "./JPGCommon", "Error!! Wrong parameters.\n");
    return -2;
  }
  for (int i = 0; i < channels && i < 4; ++i) positions[i] = i;
  if (channels >= 3)
    for (int i = 0; i < 4; ++i) positions[i] = kChannelPositions[order][i];
  JLOG(0x80000006, "./JPGCommon", "Out\n");
  return 1;
}

// Checks the three colour positions against the pixel size and leaves the fourth unchecked. Order
// 5 places blue at byte 3, so it fails for 3 bytes and passes for 4.
bool jpgChannelsFitPixel(int bytes, int order, int32_t* positions) {
  int32_t own[4];
  int32_t* pos = positions != nullptr ? positions : own;
  if (jpgGetRGBChannelSequence(bytes, order, pos) < 0) return false;
  for (int i = 0; i < bytes && i < 3; ++i)
    if (pos[i] >= bytes) return false;
  return true;
}

int jpgIsBigEndian() { return 0; }

// Blocks from here are released with FreeMemoryInternal, as jpgFreeECS does.
void* jpgAllocateRetry(void* buffer, uint64_t size) {
  return AllocateMemoryInternal(buffer, size, 0);
}

void* jpgAllocateRetryExt(void* buffer, uint64_t size) { return AllocateMemory(buffer, size, 0); }
