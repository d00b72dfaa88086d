// Scan side of the emulated scanners: the decoded SET WINDOW, sheets with a
// front and a rear page, the duplex transfer modes, page ends and events,
// device JPEG, and a throttle on the data rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace scansim {

struct Sense;

// The SET WINDOW data, decoded (multi-byte fields big-endian): generation 2's
// 96-byte data set, or generation 1's 8-byte header and 71-byte descriptor.
struct Window {
  bool valid = false;  // at least 64 bytes arrived
  uint16_t ctrlId = 0;
  uint16_t baseResolution = 0;
  uint32_t left = 0, top = 0, width = 0, length = 0;
  uint16_t xRes = 0, yRes = 0;
  uint32_t pixelNum = 0, lineNum = 0, bytesPerLine = 0;
  uint32_t imageFormat = 0;   // format bits (0x80 colour 24, 0x10 gray 8 ...)
  uint16_t scanMethod = 0;    // 4 duplex, 5 and 12 rear side
  uint8_t compressionKind = 0;  // byte 45: 3 or 4 device JPEG
  uint8_t sampling = 0;         // byte 46: 1 H2V2, 2 H2V1, 3 1x1, 4 gray
  uint8_t compression = 0;      // byte 47: 0x84 = JPEG tables come by SEND 0x8B
  uint16_t jobPages = 0;
  uint8_t backgroundLines = 0;
  uint8_t control62 = 0, control63 = 0;
  uint8_t filter = 0;  // generation 1: the one-channel modes' colour filter, 0 none, 1-3 red, green, blue
  // Generation 1: the device's rows of the window. A row is `rowLines` lines
  // (2 in YCC 4:2:0 and 4:2:2: compression 1 and 4) of `planes` runs of
  // `pixelNum` pixels of `pixelBits` bits (YCC 4:2:0 as 3 bytes a pixel, 4:2:2
  // as four 8-bit planes, device JPEG its 8-bit colour or gray input); on a
  // sheet with a width it starts at pixel `firstPixel` (upper-left X times the
  // X resolution over 1200).
  bool rows = false;
  unsigned rowLines = 1, planes = 1, pixelBits = 0;
  uint32_t firstPixel = 0;
  std::vector<uint8_t> bytes;

  uint32_t planeBytes() const { return uint32_t((uint64_t(pixelNum) * pixelBits + 7) / 8); }
  uint32_t rowBytes() const { return planes * planeBytes(); }
  // Generation 1: the open length, a count of 0xFFFFFE (one above
  // 0x7FFFFFFE) or all 24 bits set.
  bool openLength() const { return lineNum >= 0xFFFFFE; }

  bool continuous() const { return control62 & 1; }
  // Generation 1: a separate scan of the backing plate (byte 63 bit 6), its
  // page the background lines.
  bool backgroundScan() const { return control63 & 0x40; }
  bool deviceJpeg() const { return compressionKind == 3 || compressionKind == 4; }
  // Colour by the JPEG sampling or the colour format bits (0x40-0x200).
  unsigned channels() const { return (sampling >= 1 && sampling <= 3) || (imageFormat & 0x3C0) ? 3 : 1; }
};
Window decodeWindow(const std::vector<uint8_t>& data);
// Generation 1: ScanMethod 0 flatbed, 1 feeder, 4 duplex, 5 rear side (by
// byte 42 bit 7 and byte 57 bits 3-4 of the descriptor); the continuous flag
// from byte 57 bit 2; device JPEG from compression 2 or 3.
Window decodeWindow1(const std::vector<uint8_t>& data);
// Generation 1: whether the descriptor's bytes per line N (45-46 and 59) are
// a whole, non-zero number of pixels of byte 26 bits times C (3 for the
// colour composition 5: modes 4, 6, 7-10 and 12; else 1). The device makes
// lines of those P pixels, whatever the window's width says.
bool windowMakesLines1(const std::vector<uint8_t>& data);
// Generation 1: the rows of a page the window's line count (bytes 47-48 and
// 60) asks for: both sides' lines in the duplex methods unless the device
// counts each side's (`ScanSetup::sideLineCount`); SIZE_MAX for the open length.
size_t pageRows1(const Window& window, bool sideLineCount);

// A condition the device reports on the READ whose range reaches `offset` of a
// page's delivered bytes: 0x8005 multi-feed, 0x801C skew, 0x8001 paper jam,
// or a bare sense key (11 aborted, 2 not ready) with ASC/ASCQ 0.
// Generation 1 also: 0x8015 end of page with multi-feed, 0x8002, 0x800A start
// of page, 0x8001 with the jam number in sense byte 3 (`jam`), and 0x800B /
// 0x800C whose end-of-page `positions` READ 0x42 then hands out one at a time,
// 0 after the last.
struct ScanEvent {
  ScanEvent() = default;
  ScanEvent(uint32_t at, uint16_t code, uint8_t senseKey = 0, uint8_t jamNumber = 0,
            std::vector<uint32_t> eopPositions = {})
      : offset(at), ascq(code), key(senseKey), jam(jamNumber), positions(std::move(eopPositions)) {}
  uint32_t offset = 0;
  uint16_t ascq = 0;
  uint8_t key = 0;
  uint8_t jam = 0;
  std::vector<uint32_t> positions;
};

// One side of a sheet as scanned: raw lines of the window's geometry.
struct SheetSide {
  std::vector<uint8_t> samples;
  // Generation 1: 0, every row of the window is the sheet's next bytes; else
  // the sheet's rows are this many pixels in the window's layout, a row of the
  // window starts at its first pixel, and the pixels past the width are the
  // backing plate's bytes (`Calibration::setBacking`, repeating over the page).
  uint32_t width = 0;
  // Samples many sheets share, used instead of `samples`: the device hands
  // every sheet the same bytes and codes device JPEG, or interleaves two
  // shared sides, once per window (kept across loads while the caller holds
  // the samples).
  std::shared_ptr<const std::vector<uint8_t>> shared;
  uint16_t end = 0x8004;  // 0x8004 page, 0x8022 feed, 0x8026 stack, 0x8021 blank, 0x8016 page + multi-feed
  std::vector<ScanEvent> events;
  uint16_t skewAngle = 0;  // generation 1: READ 0xAD qualifier 4 after the page
  std::function<void(std::vector<uint8_t>&)> damageJpeg;  // changes the side's device JPEG stream

  static SheetSide noise(size_t bytes, uint32_t seed);  // seeded pseudo-random bytes
  // Smooth colour or gray picture (good for lossy coding checks).
  static SheetSide picture(uint32_t pixels, uint32_t lines, unsigned channels, uint32_t seed);
};

struct Sheet {
  SheetSide front, rear;
  static Sheet noise(size_t bytes, uint32_t seed);  // both sides, seeds `seed` and `seed + 1`
};

enum class JpegForm {
  Stream,  // the page is one JPEG stream spread over the READs
  Strips,  // strips of `stripLines`, each a stream of its own with a one-strip restart interval
};

// Context of the sample corrections (shading, gamma) the calibration side
// installs; called under the device lock, so it must not call back into the
// Device.
struct CorrectionInput {
  int side;  // 0 front, 1 rear
  const Window& window;
  const std::map<uint16_t, std::vector<uint8_t>>& sent;  // last SEND data per data type
};
using Corrections = std::function<void(const CorrectionInput&, std::vector<uint8_t>& samples)>;

struct ScanSetup {
  uint8_t duplexMode = 0;         // READ 0xB2 byte 4
  // READ 0xB2 bytes 5-6, the interleave unit of modes 1-3 in lines (0: whole
  // pages); the rear page is cut or zero-filled to the front page's size.
  uint16_t interleaveLines = 0;
  bool rearFirst = false;         // duplex mode 7: the rear page comes first
  // A READ that ends a page short also delivers the next page's first bytes,
  // as in continuous scanning and duplex mode 2 (the Voske end-of-page mark).
  bool carryNextPage = false;
  // In continuous scanning the rest of a READ that ends a page is padding and
  // the next sheet begins with the next READ (devices of models that drop the
  // bytes after a page's end).
  bool padContinuousPage = false;
  JpegForm jpegForm = JpegForm::Stream;
  uint32_t stripLines = 64;       // lines per strip (a multiple of the MCU height)
  double bytesPerSecond = 0;      // data phases move at this rate; 0 = at once
  std::chrono::microseconds latency{0};  // every command block takes this long
  bool applyCorrections = false;  // run the installed corrections on scanned samples
  // Generation 1: the window's line count is each side's in the duplex
  // methods (a device of a model with feature 52), not both sides' together.
  bool sideLineCount = false;
};

// Pacing of one device: when a command or a data transfer may complete.
// A caller that comes back within `slack` of the previous due time keeps the
// schedule, so that oversleeping does not slow the rate down.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds slack{20};

  void set(double bytesPerSecond, std::chrono::microseconds latency);
  bool active() const { return rate_ > 0 || latency_.count() > 0; }
  Clock::time_point command(Clock::time_point now);
  Clock::time_point data(Clock::time_point now, size_t bytes);

 private:
  Clock::time_point start(Clock::time_point now) const;
  double rate_ = 0;
  std::chrono::microseconds latency_{0};
  Clock::time_point free_{};
  bool started_ = false;
};

// The sheet feeder and page streams; used by Device under its lock.
class ScanPersonality {
 public:
  bool engaged() const { return engaged_; }
  void load(std::vector<Sheet> sheets);
  size_t sheetsLeft() const { return sheets_.size() + (next_ ? 1 : 0); }
  bool paperPresent() const { return sheetsLeft() > 0; }

  ScanSetup setup;
  Corrections corrections;
  Throttle throttle;
  // Generation 1: the backing plate's bytes of a side (0 front, 1 rear).
  std::function<std::vector<uint8_t>(int side)> backing;

  // RESERVE / RELEASE UNIT; false with `sense` set for a check condition. A
  // reserve of the feeder starts a new page: a sheet left half read goes,
  // one between the passes of a two-pass sheet stays for its rear page.
  bool reserve(uint8_t unit, const Window& window, const std::map<uint16_t, std::vector<uint8_t>>& sent,
               Sense* sense);
  void release(uint8_t unit);
  // READ data type 0: `length` bytes into `out`; false with `sense` set when the
  // READ ends with a check condition.
  bool read(uint32_t length, uint8_t padByte, const Window& window,
            const std::map<uint16_t, std::vector<uint8_t>>& sent, std::vector<uint8_t>* out, Sense* sense);
  // READ 0xB2 and 0x8B answers (the first two bytes are the control id's).
  std::vector<uint8_t> duplexInformation() const;
  std::vector<uint8_t> jpegTables(const std::map<uint16_t, std::vector<uint8_t>>& sent) const;
  // Generation 1: the next end-of-page position of the last list (0 after
  // the last), and the skew angle of the page read last.
  uint32_t nextPosition();
  uint16_t skewAngle() const { return skew_; }

 private:
  struct Stream {
    std::shared_ptr<const std::vector<uint8_t>> bytes = std::make_shared<std::vector<uint8_t>>();
    size_t pos = 0;
    uint16_t end = 0x8004;
    std::deque<ScanEvent> events;  // offsets into `bytes`, in order
    uint32_t width = 0, height = 0, dri = 0;
    uint16_t skew = 0;
    bool ended = false;
  };
  struct Active {
    std::vector<Stream> streams;
    bool parallel = false;  // duplex mode 0: READs alternate front, rear
    size_t current = 0;     // stream read next (sequential modes)
    unsigned reads = 0;
  };

  // Generation 1: the side as the window's rows (`SheetSide::width`), up to its line count.
  void rows1(SheetSide& s, int index, const Window& window) const;
  std::unique_ptr<Active> build(Sheet sheet, const Window& window, const std::map<uint16_t, std::vector<uint8_t>>& sent) const;
  Stream side(SheetSide s, int index, const Window& window,
              const std::map<uint16_t, std::vector<uint8_t>>& sent) const;
  bool startNext(const Window& window, const std::map<uint16_t, std::vector<uint8_t>>& sent);
  Stream* nextPage(size_t index, const Window& window, const std::map<uint16_t, std::vector<uint8_t>>& sent);
  bool finished() const;
  // The front pass of a two-pass sheet ended, its rear pass not begun.
  bool betweenPasses() const;

  bool engaged_ = false;
  std::deque<Sheet> sheets_;
  // Device JPEG of shared samples, by samples, window and tables.
  struct Prepared {
    std::shared_ptr<const std::vector<uint8_t>> samples, bytes;
    std::vector<uint8_t> window, tables;
  };
  mutable std::vector<Prepared> prepared_;
  // Interleaved streams of two shared sides, by both sides' bytes and the
  // interleave.
  struct PreparedMerge {
    std::shared_ptr<const std::vector<uint8_t>> front, rear, bytes;
    uint8_t mode;
    size_t unit, total;
  };
  mutable std::vector<PreparedMerge> merged_;
  std::unique_ptr<Active> active_, next_;
  std::deque<uint32_t> positions_;
  uint16_t skew_ = 0;
};

}  // namespace scansim
