// Puts scansim::Device models on an emulated USB bus: each one appears in
// umockdev's sysfs with its ids, strings and descriptors, and the usbdevfs
// ioctls of its device node (URB submit, reap, discard, claim, reset, clear
// halt...) are served by the model, so that the real libusb talks to it.
// The test program must run under umockdev-wrapper.
#pragma once

#include "scanner_sim.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace scansim {

// Endpoint addresses of the emulated interface.
constexpr uint8_t kEpBulkOut = 0x02;
constexpr uint8_t kEpBulkIn = 0x81;
constexpr uint8_t kEpInterruptIn = 0x83;

struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::string serial;
  std::string manufacturer = "Simulated";
  std::string product = "Scanner";
  bool interruptEndpoint = true;
};

class UmockdevBus {
 public:
  // True when the process runs under umockdev's preload library.
  static bool inMockEnvironment();

  UmockdevBus();
  ~UmockdevBus();
  UmockdevBus(const UmockdevBus&) = delete;
  UmockdevBus& operator=(const UmockdevBus&) = delete;

  // Plugs `device` in (it must outlive the bus); returns its slot. A device
  // that unplugs itself through a fault leaves the bus the same way unplug()
  // does.
  size_t add(Device& device, const UsbIdentity& identity);
  // Removes the device: its sysfs entry goes, transfers in flight end with
  // -ESHUTDOWN and every later ioctl on handles opened before gets ENODEV.
  void unplug(size_t slot);
  // Plugs it in again at a new device address; handles must be opened anew.
  void replug(size_t slot);

  uint8_t address(size_t slot) const;  // on bus 1
  unsigned resets(size_t slot) const;  // USBDEVFS_RESET calls served
  bool claimed(size_t slot) const;     // its interface is claimed and not released
  // Waits until no file holds the interface: a file closed by a process's end
  // lets go of it a moment after the process has gone. False after `timeout`.
  bool waitUnclaimed(size_t slot, std::chrono::milliseconds timeout) const;
  // Asked on the bus's thread at each claim of the free interface: true
  // refuses it with EBUSY, as when another program holds the scanner
  // between two claims. Null asks no more.
  void onClaim(size_t slot, std::function<bool()> refuse);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace scansim
