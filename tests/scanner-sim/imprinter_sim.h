// Imprinter of an emulated generation-2 scanner: answers the status and
// information reads, follows the head and motor switches and keeps the print
// settings the host sent.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace scansim {

struct ImprinterSetup {
  bool present = true;    // status byte 7 bit 0
  bool headReady = true;  // status byte 7 bit 1
  std::array<uint8_t, 20> status{};  // status bytes 14-33
  // Information values at 7, 11, 15 and 19 (sent big-endian).
  std::array<uint32_t, 4> values{{100000, 8, 120, 240}};
};

struct ImprinterState {
  bool headEnabled = false;  // last SEND 0x20C: 1 enables
  bool motorRunning = false;  // last SEND 0x20D: 1 or 5 start, others stop
  uint8_t motorMode = 0;      // byte 7 of the last SEND 0x20D
  // SEND 0x202 to 0x207 and 0xB2 as received: data type and data.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> settings;
};

class Imprinter {
 public:
  explicit Imprinter(const ImprinterSetup& setup) : setup_(setup) {}

  // The answer of READ `dataType` (0x200 status, 0x201 information); false
  // for other data types.
  bool answer(uint16_t dataType, std::vector<uint8_t>* out) const;
  // Takes the data of a SEND; other data types are left alone.
  void take(uint16_t dataType, const std::vector<uint8_t>& data);

  const ImprinterSetup& setup() const { return setup_; }
  const ImprinterState& state() const { return state_; }

 private:
  ImprinterSetup setup_;
  ImprinterState state_;
};

}  // namespace scansim
