// Lamp, calibration strip, correction tables and backing plate of the
// emulated scanners: READ 0xA0, 0x60-0x62 and 0x9B, SEND 0xA0 and 0x81-0x83
// (generation 2), and the shading and gamma a scanned sample passes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "scan_personality.h"

namespace scansim {

// Lamp state as READ 0xA0 reports it (generation 2 at byte 4, generation 1
// at byte 0).
enum class Lamp : uint8_t { Off = 0, Ready = 1, Warming = 2, Dim = 5 };

// What READ 0x60 reports and how the white strip scans.
struct CalibrationSetup {
  uint16_t width = 0;        // W: pixels per calibration line
  uint8_t sampleBytes = 1;   // reported as is; 1 and 2 give data
  uint8_t lines = 0;         // L
  uint8_t state = 0;         // byte 8 (generation 1: 4); 3: no calibration needed
  uint8_t flags = 0;         // byte 9 (generation 1: 5)
  uint16_t targets[3] = {};  // T0, T1, T2
  // White level of pixel p in channel c on the 16-bit scale, at c * width + p
  // (channel 0 alone serves every channel when it is all there is).
  std::vector<uint16_t> white;
  uint16_t noise = 0;  // each sample varies by up to +-noise, seeded
  uint32_t seed = 1;
};

class Calibration {
 public:
  // READ 0xA0 reports `state`; a switch-on (SEND 0xA0 value 1: generation 2
  // at byte 4, generation 1 at byte 0) of a lamp that is off reports warming
  // for `warmReads` reads, then ready. Generation 1 also switches off (0) and
  // dims (5).
  void setLamp(Lamp state, unsigned warmReads = 0);
  Lamp lamp() const;
  void setup(const CalibrationSetup& setup);
  // Backing plate: each side's bytes repeat over its lines; a duplex read is
  // laid out by the scan set-up's duplex mode and interleave unit.
  void setBacking(std::vector<uint8_t> front, std::vector<uint8_t> rear);
  // The sheet scanner's corrections (Device::setCorrections): scanned samples
  // (page byte x white level) pass the last shading values
  // (min(255, s16 x v >> 22)) and the last gamma table of their channel.
  Corrections corrections();

  // Values of the last SEND `dataType` (0x81 gamma, 0x82 shading) for
  // `channel`, head removed; empty when none came.
  std::vector<uint8_t> table(uint16_t dataType, unsigned channel) const;
  unsigned sends(uint16_t dataType) const;  // SEND commands of `dataType` so far

  // --- the device model (under its lock) ---
  // Answers READ `dataType` with `length` bytes into `out`; false when the
  // type is not one of these.
  bool answerRead(uint16_t dataType, uint32_t length, const std::vector<uint8_t>& window, const ScanSetup& setup,
                  std::vector<uint8_t>& out);
  void received(uint16_t dataType, const std::vector<uint8_t>& data);
  // Generation 1: READ 0x60 (32 bytes: W at 0, sample size 2, L 3, state 4,
  // flags 5, targets from 9), 0x61 / 0x62 (the strip without a head; gray by
  // the window's filter) and 0x9B.
  bool answerRead1(uint16_t dataType, uint32_t length, const Window& window, const ScanSetup& setup,
                   std::vector<uint8_t>& out);
  // Generation 1: an image READ of a backing-plate scan: each side a page of
  // the window's rows for its line count (pageRows1), the plate's bytes
  // repeating over it, the two sides laid out by the duplex mode as for a
  // 0x9B read. A READ past the page's end gets the rest, zeros after it, and
  // false with `*valid` the bytes of the page it carried (the device's end of
  // page). restartBackingScan() starts the page anew (SET WINDOW, RESERVE
  // UNIT).
  bool scanBacking(uint32_t length, const Window& window, const ScanSetup& setup, std::vector<uint8_t>& out,
                   uint32_t* valid);
  void restartBackingScan();
  // The backing plate's bytes of a side (0 front, 1 rear).
  std::vector<uint8_t> backingOf(int side) const;
  // Generation 1: READ 0xA0 (the state at byte 0) and SEND 0xA0.
  void readLamp1(uint32_t length, std::vector<uint8_t>& out);
  void switchLamp1(const std::vector<uint8_t>& data);

 private:
  std::vector<uint8_t> samples(bool colour, unsigned filter, size_t head) const;
  uint8_t readLampLocked();
  void switchLampLocked(uint8_t value);
  void backing(uint32_t length, unsigned method, size_t lineBytes, const ScanSetup& setup, std::vector<uint8_t>& out);
  // The two sides of a duplex window in READs of their own (modes other than
  // 1, 2, 3 and 5).
  static bool sidesApart(unsigned method, unsigned mode);
  // The plate's byte at offset `o` of a stream of the window's method: one
  // side's (the rear with method 5, or `apartSide` of sides apart), or both
  // sides of `sideBytes` each in one stream: in blocks of `block` bytes for
  // duplex mode 1, else the front then the rear.
  uint8_t plateByte(unsigned method, const ScanSetup& setup, size_t sideBytes, size_t block, unsigned apartSide,
                    size_t o) const;
  void correct(const std::vector<uint8_t>& window, std::vector<uint8_t>& samples) const;

  mutable std::mutex mutex_;
  Lamp lamp_ = Lamp::Ready;
  unsigned warmReads_ = 0, warmLeft_ = 0;
  CalibrationSetup setup_;
  std::vector<uint8_t> front_{0}, rear_{0};
  bool nextRear_ = false;
  struct BackingScan {
    bool started = false;
    size_t side = 0;              // bytes of a side's page
    size_t pos[2] = {0, 0};       // of each stream: the sides apart, or stream 0 alone
    unsigned next = 0;            // the stream of the next READ, when the sides go apart
  } backingScan_;
  std::map<std::pair<uint16_t, unsigned>, std::vector<uint8_t>> tables_;
  std::map<uint16_t, unsigned> sends_;
};

}  // namespace scansim
