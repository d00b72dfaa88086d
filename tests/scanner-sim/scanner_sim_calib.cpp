/*
 * Simulates the lamp, the white calibration strip and the backing plate for both generations, and
 * runs page samples through the tables the host has sent. Entry points that touch shared state
 * lock mutex_ and then call samples(), backing(), plateByte() and the *Locked helpers, which rely
 * on that lock and must not take it again. Tables stored by received() are applied later by
 * correct(), which starts from the same white levels that samples() shows the host, so shading
 * computed from the strip evens out the page. scanBacking() keeps its position between calls until
 * restartBackingScan(), while backing() starts at offset 0 and remembers just which side comes
 * next.
 */
#include "scanner_sim_calib.h"

#include <algorithm>
#include <random>

namespace scansim {
namespace {

constexpr uint16_t kLamp = 0xA0, kCalibrationInfo = 0x60, kGrayData = 0x61, kColorData = 0x62,
                   kBacking = 0x9B, kGamma = 0x81, kShading = 0x82, kMatrix = 0x83;
// 0xC800 is 51200, which is 200 once cut to 8 bits. It stands in wherever the white table has no
// entry.
constexpr uint16_t kDefaultWhite = 0xC800;
constexpr size_t kSampleHead = 5;  // generation 2's head before the samples

// Bytes past the end count as zero, so a short or empty window decodes to zeros: two bytes from
// {0x12} give 0x1200.
uint32_t be(const std::vector<uint8_t>& v, size_t at, int bytes) {
  uint32_t x = 0;
  for (int i = 0; i < bytes; ++i) x = x << 8 | (at + i < v.size() ? v[at + i] : 0);
  return x;
}

// Writes from the low byte backwards and drops what falls past the end, so a READ shorter than the
// full record gets a cut-off copy: 0x1234 at 4 in a 5-byte answer leaves just 0x12.
void putBe(std::vector<uint8_t>& v, size_t at, uint32_t x, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, x >>= 8)
    if (at + i < v.size()) v[at + i] = uint8_t(x);
}

// Channel of a one-channel scan by the window's colour filter (byte 55, bits 1-4).
unsigned filterChannel(unsigned filter) { return filter == 1 ? 0 : filter == 3 ? 2 : 1; }

}  // namespace

// The count also applies to later switch-ons, not just to this state. Setting Warming with a count
// takes effect at once.
void Calibration::setLamp(Lamp state, unsigned warmReads) {
  std::lock_guard<std::mutex> l(mutex_);
  lamp_ = state;
  warmReads_ = warmLeft_ = warmReads;
}

Lamp Calibration::lamp() const {
  std::lock_guard<std::mutex> l(mutex_);
  return lamp_;
}

void Calibration::setup(const CalibrationSetup& setup) {
  std::lock_guard<std::mutex> l(mutex_);
  setup_ = setup;
}

// An empty side becomes one zero byte because plateByte() takes offsets modulo the plate's size.
// Sides read apart start again with the front.
void Calibration::setBacking(std::vector<uint8_t> front, std::vector<uint8_t> rear) {
  std::lock_guard<std::mutex> l(mutex_);
  front_ = front.empty() ? std::vector<uint8_t>{0} : std::move(front);
  rear_ = rear.empty() ? std::vector<uint8_t>{0} : std::move(rear);
  nextRear_ = false;
}

// The callable holds a bare pointer to this object, which must outlive it. It uses the tables
// present when it runs, not those present when it was made.
Corrections Calibration::corrections() {
  return [this](const CorrectionInput& in, std::vector<uint8_t>& samples) { correct(in.window.bytes, samples); };
}

std::vector<uint8_t> Calibration::table(uint16_t dataType, unsigned channel) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = tables_.find({dataType, channel});
  return it == tables_.end() ? std::vector<uint8_t>{} : it->second;
}

unsigned Calibration::sends(uint16_t dataType) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = sends_.find(dataType);
  return it == sends_.end() ? 0 : it->second;
}

std::vector<uint8_t> Calibration::samples(bool colour, unsigned filter, size_t head) const {
  const CalibrationSetup& s = setup_;
  const size_t w = s.width, bytes = s.sampleBytes;
  std::vector<uint8_t> out(head + w * bytes * s.lines, 0);
  if (bytes != 1 && bytes != 2) return out;
  // A colour row takes three lines' worth of samples, interleaved by channel. With 8 lines there
  // are 2 rows, and the last 2 lines' worth stays zero.
  const size_t columns = colour ? 3 * w : w, rows = colour ? s.lines / 3 : s.lines;
  // Seeding afresh on each call makes repeated READs of the strip return identical noise.
  std::mt19937 rng(s.seed);
  std::uniform_int_distribution<int> jitter(-int(s.noise), int(s.noise));
  for (size_t k = 0; k < rows; ++k) {
    for (size_t i = 0; i < columns; ++i) {
      const size_t c = colour ? i % 3 : filterChannel(filter), p = colour ? i / 3 : i;
      const size_t at = s.white.size() >= 3 * w ? c * w + p : p;
      const int level = at < s.white.size() ? s.white[at] : kDefaultWhite;
      const int v = std::clamp(level + (s.noise ? jitter(rng) : 0), 0, 0xFFFF);
      uint8_t* d = &out[head + (k * columns + i) * bytes];
      if (bytes == 1) {
        d[0] = uint8_t(v >> 8);
      } else {
        // Two-byte samples go out low byte first, unlike the big-endian fields of the 0x60 answer;
        // level 0xC800 becomes 00 C8.
        d[0] = uint8_t(v);
        d[1] = uint8_t(v >> 8);
      }
    }
  }
  return out;
}

bool Calibration::sidesApart(unsigned method, unsigned mode) {
  return method == 4 && mode != 1 && mode != 2 && mode != 3 && mode != 5;
}

uint8_t Calibration::plateByte(unsigned method, const ScanSetup& setup, size_t sideBytes, size_t block,
                               unsigned apartSide, size_t o) const {
  const bool duplex = method == 4, apart = sidesApart(method, setup.duplexMode);
  size_t side = method == 5 || (apart && apartSide) ? 1 : 0, at = o;
  // A block of zero, or one at least as long as a side, falls through to the front-then-rear
  // layout.
  if (duplex && !apart && setup.duplexMode == 1 && block && block < sideBytes) {
    // Blocks of the unit, front first; the last pair holds what is left of
    // each side.
    const size_t whole = sideBytes / block * block, rest = sideBytes - whole;
    // With sides of 10 bytes and blocks of 4, whole is 8 and rest is 2. Offset 5 is rear byte 1,
    // offset 9 is front byte 5, offset 17 is front byte 9 and offset 18 is rear byte 8.
    if (o < 2 * whole) {
      side = o / block % 2;
      at = o / block / 2 * block + o % block;
    } else {
      side = o - 2 * whole < rest ? 0 : 1;
      // An odd READ length can reach this branch with rest at 0; the max avoids a modulo by zero.
      at = whole + (o - 2 * whole) % std::max<size_t>(rest, 1);
    }
  } else if (duplex && !apart) {
    // One block a side: the front, then the rear.
    side = o < sideBytes ? 0 : 1;
    at = o < sideBytes ? o : o - sideBytes;
  }
  const std::vector<uint8_t>& plate = side ? rear_ : front_;
  return plate[at % plate.size()];
}

void Calibration::backing(uint32_t length, unsigned method, size_t lineBytes, const ScanSetup& setup,
                          std::vector<uint8_t>& out) {
  // One read of L bytes a side, or of 2L for both sides in one stream.
  const bool apart = sidesApart(method, setup.duplexMode);
  const size_t block = size_t(setup.interleaveLines) * lineBytes;
  out.assign(length, 0);
  // Half the length is the size of a side when both share the stream; plateByte() ignores it for a
  // single side.
  for (size_t i = 0; i < length; ++i) out[i] = plateByte(method, setup, length / 2, block, nextRear_, i);
  if (apart) nextRear_ = !nextRear_;
}

bool Calibration::answerRead(uint16_t dataType, uint32_t length, const std::vector<uint8_t>& window,
                             const ScanSetup& setup, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> l(mutex_);
  switch (dataType) {
    case kLamp: {
      out.assign(length, 0);
      // Read before the length check, so even a READ too short to carry the state counts towards
      // warm-up.
      const uint8_t state = readLampLocked();
      if (length > 4) out[4] = state;
      return true;
    }
    case kCalibrationInfo:
      out.assign(length, 0);
      putBe(out, 4, setup_.width, 2);
      putBe(out, 6, setup_.sampleBytes, 1);
      putBe(out, 7, setup_.lines, 1);
      putBe(out, 8, setup_.state, 1);
      putBe(out, 9, setup_.flags, 1);
      for (int c = 0; c < 3; ++c) putBe(out, 13 + 2 * c, setup_.targets[c], 2);
      return true;
    case kGrayData:
    case kColorData:
      // Byte 55 of 0x06 gives filter 3, hence channel 2. The resize then cuts or zero-pads the
      // strip to the length asked for.
      out = samples(dataType == kColorData, (be(window, 55, 1) >> 1) & 15, kSampleHead);
      out.resize(length, 0);
      return true;
    case kBacking: {
      const Window w = decodeWindow(window);
      // The line size is derived from the READ itself: 8000 bytes with 10 background lines make
      // 400 bytes a line. The max covers a window with no background lines.
      backing(length, w.scanMethod, length / 2 / std::max(1u, unsigned(w.backgroundLines)), setup, out);
      return true;
    }
    default:
      return false;
  }
}

// Lamp reads return false here; readLamp1() handles them.
bool Calibration::answerRead1(uint16_t dataType, uint32_t length, const Window& window, const ScanSetup& setup,
                              std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> l(mutex_);
  switch (dataType) {
    case kCalibrationInfo:
      out.assign(length, 0);
      putBe(out, 0, setup_.width, 2);
      putBe(out, 2, setup_.sampleBytes, 1);
      putBe(out, 3, setup_.lines, 1);
      putBe(out, 4, setup_.state, 1);
      putBe(out, 5, setup_.flags, 1);
      for (int c = 0; c < 3; ++c) putBe(out, 9 + 2 * c, setup_.targets[c], 2);
      return true;
    case kGrayData:
    case kColorData:
      out = samples(dataType == kColorData, window.filter, 0);
      out.resize(length, 0);
      return true;
    case kBacking:
      backing(length, window.scanMethod, length / 2 / std::max(1u, unsigned(window.backgroundLines)), setup, out);
      return true;
    default:
      return false;
  }
}

bool Calibration::scanBacking(uint32_t length, const Window& window, const ScanSetup& setup,
                              std::vector<uint8_t>& out, uint32_t* valid) {
  std::lock_guard<std::mutex> l(mutex_);
  BackingScan& b = backingScan_;
  const size_t rowBytes = window.rowBytes();
  out.assign(length, 0);
  // Without a row size there is no page to run out of: the READ succeeds with zeros and leaves
  // *valid untouched.
  if (!rowBytes) return true;
  const unsigned method = window.scanMethod;
  if (!b.started) {
    b = BackingScan{};
    b.started = true;
    const size_t rows = pageRows1(window, setup.sideLineCount);
    // The side size is fixed at the first READ after a restart. Capping it at half of SIZE_MAX
    // keeps the doubling for duplex below from overflowing.
    b.side = rows > SIZE_MAX / 2 / rowBytes ? SIZE_MAX / 2 : rows * rowBytes;
  }
  const bool duplex = method == 4, apart = sidesApart(method, setup.duplexMode);
  const unsigned stream = apart ? b.next : 0;
  if (apart) b.next ^= 1;
  const size_t total = duplex && !apart ? 2 * b.side : b.side, pos = b.pos[stream];
  const size_t n = std::min<size_t>(length, total - pos);
  const size_t block = size_t(setup.interleaveLines) * rowBytes;
  for (size_t i = 0; i < n; ++i) out[i] = plateByte(method, setup, b.side, block, stream, pos + i);
  b.pos[stream] += n;
  *valid = uint32_t(n);
  // A page that ends exactly with a READ still returns true; the end shows on the next one. For
  // 800 bytes read by 400, the third READ returns false with *valid 0; for 1000 bytes it returns
  // false with 200.
  return n == length;
}

void Calibration::restartBackingScan() {
  std::lock_guard<std::mutex> l(mutex_);
  // Clearing the flag is enough, as the next scanBacking() resets positions and side order.
  backingScan_.started = false;
}

std::vector<uint8_t> Calibration::backingOf(int side) const {
  std::lock_guard<std::mutex> l(mutex_);
  return side ? rear_ : front_;
}

// The state changes before the countdown, so a count of 2 reports warming twice and ready on the
// third read. Until that read, lamp() still says Warming.
uint8_t Calibration::readLampLocked() {
  if (lamp_ == Lamp::Warming && warmLeft_ == 0) lamp_ = Lamp::Ready;
  if (lamp_ == Lamp::Warming) --warmLeft_;
  return uint8_t(lamp_);
}

// Switching on a lamp that is already ready or warming changes nothing here. A dimmed lamp returns
// to ready without warming up.
void Calibration::switchLampLocked(uint8_t value) {
  if (value == 1 && lamp_ == Lamp::Off) {
    lamp_ = warmReads_ ? Lamp::Warming : Lamp::Ready;
    warmLeft_ = warmReads_;
  } else if (value == 0) {
    lamp_ = Lamp::Off;
  } else if (value == uint8_t(Lamp::Dim)) {
    lamp_ = Lamp::Dim;
  } else if (value == 1 && lamp_ == Lamp::Dim) {
    lamp_ = Lamp::Ready;
  }
}

void Calibration::readLamp1(uint32_t length, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> l(mutex_);
  out.assign(length, 0);
  const uint8_t state = readLampLocked();
  if (length > 0) out[0] = state;
}

void Calibration::switchLamp1(const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> l(mutex_);
  // Counted even when the data is empty, so sends() reflects commands and not state changes.
  ++sends_[kLamp];
  if (!data.empty()) switchLampLocked(data[0]);
}

void Calibration::received(uint16_t dataType, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> l(mutex_);
  ++sends_[dataType];
  switch (dataType) {
    case kLamp:
      if (data.size() > 4 && data[4] == 1) switchLampLocked(1);
      // Restarts the countdown on every generation-2 lamp SEND, including one that finds the lamp
      // already warming.
      warmLeft_ = warmReads_;
      break;
    case kGamma:
      // Byte 6 picks the channel. Data too short for the head leaves the earlier table in place; a
      // bare head stores an empty one, which correct() skips.
      if (data.size() >= 8) tables_[{kGamma, data[6]}].assign(data.begin() + 8, data.end());
      break;
    case kShading:
      if (data.size() >= 7) tables_[{kShading, data[6]}].assign(data.begin() + 7, data.end());
      break;
    case kMatrix:
      // Kept whole, head included, under channel 0; correct() does not apply it.
      tables_[{kMatrix, 0}] = data;
      break;
    default:
      break;
  }
}

void Calibration::correct(const std::vector<uint8_t>& window, std::vector<uint8_t>& samples) const {
  std::lock_guard<std::mutex> l(mutex_);
  const uint32_t format = be(window, 39, 4), lineBytes = be(window, 35, 4);
  const unsigned pixelBytes = format == 0x10 ? 1 : format == 0x80 ? 3 : 0;
  // Other formats leave the samples unchanged, and the line size must be non-zero for the modulo
  // below.
  if (!pixelBytes || !lineBytes) return;
  const size_t w = setup_.width;
  const unsigned filter = (be(window, 55, 1) >> 1) & 15;
  auto tableOf = [&](uint16_t type, unsigned channel) -> const std::vector<uint8_t>* {
    auto it = tables_.find({type, channel});
    // A colour channel without shading of its own borrows channel 2's.
    if (it == tables_.end() && type == kShading) it = tables_.find({type, 2u});
    return it == tables_.end() ? nullptr : &it->second;
  };
  for (size_t i = 0; i < samples.size(); ++i) {
    uint8_t* data = samples.data();
    const size_t inLine = i % lineBytes, p = inLine / pixelBytes;
    const unsigned c = pixelBytes == 3 ? unsigned(inLine % 3) : filterChannel(filter);
    const size_t at = setup_.white.size() >= 3 * w ? c * w + p : p;
    // Pixels beyond the calibration width use the default white.
    const uint32_t white = w && p < w && at < setup_.white.size() ? setup_.white[at] : kDefaultWhite;
    const uint32_t s16 = data[i] * white / 255;
    uint32_t level = s16 >> 8;
    // A one-channel scan uses the single block, which goes out as channel 2.
    if (const std::vector<uint8_t>* shading = tableOf(kShading, pixelBytes == 3 ? c : 2)) {
      if (2 * p + 1 < shading->size()) {
        const uint32_t v = (*shading)[2 * p] | (*shading)[2 * p + 1] << 8;
        // A value of 0x4000 is unity gain, since the shift by 22 then equals the plain shift by 8.
        // A page byte of 255 at white 51200 gives 200; with 0x5000 it gives 250.
        level = std::min<uint32_t>(255, uint32_t(uint64_t(s16) * v >> 22));
      }
    }
    if (const std::vector<uint8_t>* gamma = tableOf(kGamma, pixelBytes == 3 ? c : filterChannel(filter))) {
      // Scales the level to the table's length: level 200 picks entry 800 of 1024. As level is at
      // most 255, the index stays inside a table of whatever size.
      if (!gamma->empty()) level = (*gamma)[level * gamma->size() / 256];
    }
    data[i] = uint8_t(level);
  }
}

}  // namespace scansim
