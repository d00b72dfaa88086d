/*
 * Computes the two answers of read mode, the inverted image and the 36-byte information block,
 * from what the host sent.
 */
#include "read_mode_sim.h"

#include <cstddef>

namespace scansim {

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  // Bytes past the end of a short block read as 0, so a truncated description still gets an
  // answer.
  for (size_t i = at; i < at + 4; ++i) v = v << 8 | (i < b.size() ? b[i] : 0);
  return v;
}

void putBe(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + size_t(i)] = uint8_t(v);
}

}  // namespace

std::vector<uint8_t> processedImage(const std::vector<uint8_t>& sent) {
  std::vector<uint8_t> out(sent.size());
  for (size_t i = 0; i < sent.size(); ++i) out[i] = uint8_t(~sent[i]);
  return out;
}

std::vector<uint8_t> readImageInformation(const std::vector<uint8_t>& description) {
  const uint32_t mode = be32(description, 4), width = be32(description, 8), height = be32(description, 12),
                 size = be32(description, 16);
  std::vector<uint8_t> info(36, 0);
  putBe(info, 4, width, 4);
  putBe(info, 8, height, 4);
  putBe(info, 12, size, 4);
  // A height of 0 gives 0 bytes per line instead of a division by zero; 8000 bytes over 100 lines
  // give 80.
  putBe(info, 18, height ? size / height : 0, 4);
  putBe(info, 22, mode, 4);
  return info;
}

}  // namespace scansim
