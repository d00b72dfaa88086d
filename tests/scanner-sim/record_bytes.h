// Byte access shared by the emulated scanners' record builders: setters that
// return the builder, multi-byte values big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scansim {

// Holds the record and its setters; Builder is the derived class itself, so a chain can mix these
// setters with the derived ones. Writes end in set(), whose at() throws outside the record, so no
// setter makes it grow.
template <class Builder>
class RecordBytes {
 public:
  const std::vector<uint8_t>& bytes() const { return data_; }
  uint8_t at(size_t offset) const { return data_.at(offset); }

  Builder& set(size_t offset, uint8_t value) {
    data_.at(offset) = value;
    return self();
  }
  Builder& bit(size_t offset, unsigned bit, bool on = true) {
    const uint8_t mask = static_cast<uint8_t>(1u << bit);
    return set(offset, static_cast<uint8_t>(on ? data_.at(offset) | mask : data_.at(offset) & ~mask));
  }
  Builder& word(size_t offset, uint16_t value) {
    set(offset, static_cast<uint8_t>(value >> 8));
    return set(offset + 1, static_cast<uint8_t>(value));
  }
  // The top byte goes first and the low 16 bits follow as a word: 0x01FFFF is stored as 01 FF FF.
  Builder& value24(size_t offset, uint32_t value) {
    set(offset, static_cast<uint8_t>(value >> 16));
    return word(offset + 1, static_cast<uint16_t>(value));
  }
  Builder& fill(size_t offset, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) set(offset + i, bytes[i]);
    return self();
  }

 protected:
  explicit RecordBytes(size_t size) : data_(size, 0) {}
  // Valid only while Builder derives from RecordBytes<Builder>.
  Builder& self() { return static_cast<Builder&>(*this); }

  std::vector<uint8_t> data_;
};

}  // namespace scansim
