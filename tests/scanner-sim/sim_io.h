// A generation-2 command layer whose DoIo talks straight to the device model,
// for fast tests of the code above the transport.
#pragma once

#include <cstring>

#include "DriverStatus.h"
#include "IoObject.h"
#include "scanner_sim.h"

namespace scansim {

class SimIo : public IoObject {
 public:
  explicit SimIo(Device& device) : device_(device) {}

  bool DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength) override {
    const Direction direction = inLength ? Direction::In : outLength ? Direction::Out : Direction::None;
    const int status = device_.doIo(block, direction, buffer, inLength ? inLength : outLength);
    if (status == 0) return true;
    if (status == 2) return block[0] == kRequestSense ? true : RequestSense(0);
    SetStatus(QX_SYSTEM_ERROR);
    return false;
  }
  // A pending report is the poll's time-out; a missing device a failure.
  bool GetButtonStatus(uint8_t* out) override {
    uint8_t report[8] = {};
    size_t got = 0;
    const Outcome o = device_.transfer(Pipe::InterruptIn, report, sizeof report, &got);
    std::memcpy(out, report, 7);
    if (o == Outcome::Ok) return true;
    if (o != Outcome::Pending) SetStatus(QX_SYSTEM_ERROR);
    return false;
  }

 private:
  Device& device_;
};

}  // namespace scansim
