// A command layer of either driver generation whose DoIo talks straight to
// the device model, for fast tests of the code above the transport. It acts
// as the USB transport does: REQUEST SENSE after status 2 (never for a
// REQUEST SENSE block itself), a system error on any other outcome.
#pragma once

#include <cstring>

#include "IoObject.h"
#include "scanner_sim.h"
#if LLD_GEN != 1
#include "DriverStatus.h"
#endif

namespace scansim {

class SimIo : public IoObject {
 public:
  explicit SimIo(Device& device) : device_(device) {}

#if LLD_GEN == 1
  bool DoIo(uint8_t* block, uint8_t* buffer, uint32_t inLength, uint32_t outLength) override {
    std::lock_guard<std::recursive_mutex> lock(ioLock);
    const int status = exchange(block, buffer, inLength, outLength);
    if (status == 0) return true;
    if (status == 2) return block[0] == kRequestSense ? true : RequestSense();
    return fail();
  }
#else
  bool DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength) override {
    const int status = exchange(block, buffer, inLength, outLength);
    if (status == 0) return true;
    if (status == 2) return block[0] == kRequestSense ? true : RequestSense(0);
    return fail();
  }
#endif

  // A pending report is the poll's time-out (generation 1: an empty report);
  // a missing device a failure.
  bool GetButtonStatus(uint8_t* out) override {
    uint8_t report[8] = {};
    size_t got = 0;
    const Outcome o = device_.transfer(Pipe::InterruptIn, report, sizeof report, &got);
    std::memcpy(out, report, 7);
    if (o == Outcome::Ok) return true;
    if (o != Outcome::Pending) return fail();
    return LLD_GEN == 1;
  }

 private:
  int exchange(const uint8_t* block, uint8_t* buffer, uint32_t inLength, uint32_t outLength) {
    const Direction direction = inLength ? Direction::In : outLength ? Direction::Out : Direction::None;
    return device_.doIo(block, direction, buffer, inLength ? inLength : outLength);
  }
  bool fail() {
#if LLD_GEN == 1
    SetLongStatus(kLongSystemError);
#else
    SetStatus(QX_SYSTEM_ERROR);
#endif
    return false;
  }

  Device& device_;
};

}  // namespace scansim
