/*
 * Plays the imprinter side of the emulated scanner. READ data is built in answer() from the fixed
 * setup, while take() turns SEND data into the state that a test later inspects. Device owns at
 * most one Imprinter and guards it with its mutex, both when fitting it and when copying its state
 * out.
 */
#include "imprinter_sim.h"

#include <algorithm>

#include "scanner_sim.h"

namespace scansim {
namespace {

constexpr uint16_t kStatus = 0x200, kInformation = 0x201, kHead = 0x20C, kMotor = 0x20D, kFirstSetting = 0x202,
                   kLastSetting = 0x207, kJobParameter = 0xB2;

void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

bool Imprinter::answer(uint16_t dataType, std::vector<uint8_t>* out) const {
  if (dataType == kStatus) {
    out->assign(71, 0);
    (*out)[7] = uint8_t((setup_.present ? 1 : 0) | (setup_.headReady ? 2 : 0));
    std::copy(setup_.status.begin(), setup_.status.end(), out->begin() + 14);
    return true;
  }
  if (dataType == kInformation) {
    out->assign(74, 0);
    for (size_t i = 0; i < setup_.values.size(); ++i) putBe32(&(*out)[7 + 4 * i], setup_.values[i]);
    return true;
  }
  return false;
}

void Imprinter::take(uint16_t dataType, const std::vector<uint8_t>& data) {
  // Data of seven bytes or fewer counts as value 0, which disables the head or stops the motor.
  const uint8_t value = data.size() > 7 ? data[7] : 0;
  if (dataType == kHead) {
    state_.headEnabled = value == 1;
  } else if (dataType == kMotor) {
    state_.motorMode = value;
    state_.motorRunning = value == 1 || value == 5;
  } else if ((dataType >= kFirstSetting && dataType <= kLastSetting) || dataType == kJobParameter) {
    // Settings are appended, so repeated types stay, in the order they arrived.
    state_.settings.emplace_back(dataType, data);
  }
}

void Device::addImprinter(bool headReady) {
  ImprinterSetup setup;
  setup.headReady = headReady;
  addImprinter(setup);
}

void Device::addImprinter(const ImprinterSetup& setup) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an imprinter fitted earlier, and its recorded state with it.
  imprinter_ = std::make_unique<Imprinter>(setup);
  if (inquiry_.size() > 97) inquiry_[97] |= 0x04;
}

ImprinterState Device::imprinterState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return imprinter_ ? imprinter_->state() : ImprinterState();
}

}  // namespace scansim
