/*
 * Turns loaded sheets into the byte streams a scanner would send and hands them out read by read.
 * A window block is decoded first; reserve(), or a continuous read(), then takes the next sheet
 * and build() makes its streams, cutting rows, coding JPEG and merging duplex sides as the window
 * and setup ask. read() moves through those streams, raising planned events and the end of page as
 * sense data. Finished JPEG and merged streams are cached by the identity of their shared samples,
 * and load() prunes those caches.
 */
#include "scan_personality.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "scanner_sim.h"

namespace scansim {
namespace {

constexpr uint16_t kJpegTables = 0x8B;
constexpr uint16_t kEndOfFeedCode = 0x8022;

// Big-endian value of up to four bytes; the caller must have checked that they exist.
uint32_t be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Luminance and chrominance tables of the JPEG standard's Annex K, natural order.
constexpr uint8_t kAnnexK[128] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
    17, 18, 24, 47, 99,  99,  99,  99,  18, 21, 26, 66, 99,  99,  99,  99,
    24, 26, 56, 99, 99,  99,  99,  99,  47, 66, 99, 99, 99,  99,  99,  99,
    99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99,
    99, 99, 99, 99, 99,  99,  99,  99,  99, 99, 99, 99, 99,  99,  99,  99};

// The manager has to stay the first member, because onJpegError() casts libjpeg's pointer to it
// back to the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, and its default handler ends the process; the jump
// goes back into encode() instead.
void onJpegError(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

struct Geometry {
  unsigned channels, hs, vs;  // components, luminance sampling factors
  unsigned mcuWidth() const { return 8 * hs; }
  unsigned mcuHeight() const { return 8 * vs; }
};

// Samplings other than 1, 2 and 4 take the window's own channel count without subsampling.
Geometry geometryOf(const Window& w) {
  switch (w.sampling) {
    case 1: return {3, 2, 2};
    case 2: return {3, 2, 1};
    case 4: return {1, 1, 1};
    default: return {w.channels(), 1, 1};
  }
}

// One baseline JPEG stream of `lines` lines starting at `rows`.
std::vector<uint8_t> encode(const uint8_t* rows, uint32_t stride, uint32_t width, uint32_t lines,
                            const Geometry& g, const uint8_t* tables, unsigned restart) {
  jpeg_compress_struct c{};
  JpegError err{};
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  // An error inside libjpeg, such as an image of zero lines, lands here and yields an empty
  // stream.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = width;
  c.image_height = lines;
  c.input_components = int(g.channels);
  c.in_color_space = g.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  unsigned int luma[64], chroma[64];
  for (int i = 0; i < 64; ++i) {
    luma[i] = std::max<unsigned>(1, tables[i]);
    chroma[i] = std::max<unsigned>(1, tables[64 + i]);
  }
  // A scale of 100 takes the table values as they are, and TRUE limits them to the 255 that
  // baseline JPEG allows.
  jpeg_add_quant_table(&c, 0, luma, 100, TRUE);
  jpeg_add_quant_table(&c, 1, chroma, 100, TRUE);
  // The defaults subsample chroma 2 x 2 for colour, so the luminance factors are set even when
  // they are 1 x 1. The chroma factors stay at 1.
  if (g.channels == 3) {
    c.comp_info[0].h_samp_factor = int(g.hs);
    c.comp_info[0].v_samp_factor = int(g.vs);
  }
  c.restart_interval = restart;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Rows lie stride bytes apart, so padding at the end of a line is skipped, not coded.
    JSAMPROW row = const_cast<uint8_t*>(rows + size_t(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // The size and final buffer address are only settled by jpeg_finish_compress(); the buffer
  // belongs to the caller, hence the free() below.
  out.assign(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

// Counts partly filled blocks as whole ones: 100 x 20 pixels in 16 x 16 units are 7 x 2 = 14.
uint32_t mcusOf(const Geometry& g, uint32_t width, uint32_t lines) {
  return ((width + g.mcuWidth() - 1) / g.mcuWidth()) * ((lines + g.mcuHeight() - 1) / g.mcuHeight());
}

uint32_t nextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  // Takes the top byte because the low bits of such a generator repeat after short periods.
  return state >> 24;
}

// `count` bits from bit `from` of `src` (0 past its end) to bit `to` of
// `dst`, the most significant bit of a byte first.
void copyBits(const std::vector<uint8_t>& src, size_t from, std::vector<uint8_t>& dst, size_t to, size_t count) {
  // Whole bytes are copied in one go; the loop below handles the rest bit by bit, where bit 10 is
  // mask 0x20 of byte 1.
  if (from % 8 == 0 && to % 8 == 0 && count % 8 == 0) {
    const size_t at = from / 8, n = count / 8, have = at < src.size() ? std::min(n, src.size() - at) : 0;
    std::copy_n(src.begin() + long(at), have, dst.begin() + long(to / 8));
    std::fill_n(dst.begin() + long(to / 8 + have), n - have, uint8_t(0));
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const size_t f = from + i, t = to + i;
    const bool on = f / 8 < src.size() && (src[f / 8] & (0x80 >> f % 8));
    dst[t / 8] = uint8_t(on ? dst[t / 8] | (0x80 >> t % 8) : dst[t / 8] & ~(0x80 >> t % 8));
  }
}

}  // namespace

Window decodeWindow(const std::vector<uint8_t>& d) {
  Window w;
  w.bytes = d;
  // A shorter block keeps its raw bytes but stays invalid; the last field read below is byte 63.
  if (d.size() < 64) return w;
  w.valid = true;
  const uint8_t* p = d.data();
  w.ctrlId = uint16_t(be(p, 2));
  w.baseResolution = uint16_t(be(p + 5, 2));
  w.left = be(p + 7, 4);
  w.top = be(p + 11, 4);
  w.width = be(p + 15, 4);
  w.length = be(p + 19, 4);
  w.xRes = uint16_t(be(p + 23, 2));
  w.yRes = uint16_t(be(p + 25, 2));
  w.pixelNum = be(p + 27, 4);
  w.lineNum = be(p + 31, 4);
  w.bytesPerLine = be(p + 35, 4);
  w.imageFormat = be(p + 39, 4);
  w.scanMethod = uint16_t(be(p + 43, 2));
  w.compressionKind = p[45];
  w.sampling = p[46];
  w.compression = p[47];
  w.jobPages = uint16_t(be(p + 57, 2));
  w.backgroundLines = p[59];
  w.control62 = p[62];
  w.control63 = p[63];
  return w;
}

Window decodeWindow1(const std::vector<uint8_t>& data) {
  constexpr size_t kHead = 8, kDescriptor = 71;
  Window w;
  w.bytes = data;
  if (data.size() < kHead + kDescriptor) return w;
  w.valid = true;
  const uint8_t* d = data.data() + kHead;
  w.xRes = uint16_t(be(d + 2, 2));
  w.yRes = uint16_t(be(d + 4, 2));
  w.left = be(d + 6, 4);
  w.top = be(d + 10, 4);
  w.width = be(d + 14, 4);
  w.length = be(d + 18, 4);
  const uint8_t composition = d[25], bits = d[26], compression = d[32];
  const bool colour = composition == 5;
  // The low 16 bits and the third byte lie apart: 0x0010 with d[59] = 1 gives 65552.
  w.bytesPerLine = be(d + 45, 2) | uint32_t(d[59]) << 16;
  w.lineNum = be(d + 47, 2) | uint32_t(d[60]) << 16;
  w.pixelBits = bits * (colour ? 3u : 1u);
  // Derived from the line size, so 7650 bytes at 24 bits are 2550 pixels. This must precede the
  // compression cases below, one of which lowers pixelBits to 8.
  w.pixelNum = w.pixelBits ? uint32_t(uint64_t(w.bytesPerLine) * 8 / w.pixelBits) : 0;
  w.rows = true;
  // The left edge counts in 1/1200 inch: 1200 at 300 dpi is pixel 300.
  w.firstPixel = uint32_t(uint64_t(w.left) * w.xRes / 1200);
  if (compression == 1) {  // YCC 4:2:0: N bytes a pair of lines, 6 for each 2 x 2 pixels
    w.rowLines = 2;
  } else if (compression == 4) {  // YCC 4:2:2: a pair of lines is two Y rows, then Cb and Cr
    w.rowLines = 2;
    w.planes = 4;
    w.pixelBits = 8;
  }
  w.imageFormat = colour ? (bits == 16 ? 0x100 : 0x80) : composition == 2 ? (bits == 16 ? 0x20 : 0x10) : 0x01;
  const bool feeder = d[42] & 0x80;
  // The order decides when several bits are set: 0x10 (both sides) wins over 0x08 (rear only), and
  // the feeder bit counts only without either.
  w.scanMethod = d[57] & 0x10 ? 4 : d[57] & 0x08 ? 5 : feeder ? 1 : 0;
  if (d[32] == 2 || d[32] == 3) {
    w.compressionKind = 3;
    w.sampling = colour ? 3 : 4;
  }
  const unsigned code = (d[42] >> 3) & 7;
  // Codes outside 1 to 3 and colour windows mean no filter; d[42] = 0x90 gives the feeder bit and
  // filter 2.
  w.filter = colour ? 0 : code >= 1 && code <= 3 ? uint8_t(code) : 0;
  w.jobPages = d[62];
  w.backgroundLines = d[61];
  w.control62 = d[57] & 0x04 ? 1 : 0;
  w.control63 = d[63];
  return w;
}

// Accepts a window only when its line holds a whole number of pixels: at 24 bits, 300 bytes make
// 100 pixels, while 301 bytes leave 8 bits over.
bool windowMakesLines1(const std::vector<uint8_t>& data) {
  constexpr size_t kHead = 8, kDescriptor = 71;
  if (data.size() < kHead + kDescriptor) return false;
  const uint8_t* d = data.data() + kHead;
  const uint64_t line = be(d + 45, 2) | uint64_t(d[59]) << 16;
  const uint64_t pixelBits = uint64_t(d[26]) * (d[25] == 5 ? 3 : 1);
  // A byte holds several pixels of fewer than 8 bits.
  return line && pixelBits && line * 8 % pixelBits == 0;
}

// An open length gives SIZE_MAX, so that the sheet alone limits the page. Otherwise a duplex line
// count covers both sides unless sideLineCount is set: 200 lines become 100 a side, or 50 rows
// when a row holds two lines.
size_t pageRows1(const Window& w, bool sideLineCount) {
  if (w.openLength()) return SIZE_MAX;
  const uint32_t lines = w.scanMethod == 4 && !sideLineCount ? w.lineNum / 2 : w.lineNum;
  return (lines + w.rowLines - 1) / w.rowLines;
}

// The same seed gives the same bytes, so a test can rebuild what it expects to receive.
SheetSide SheetSide::noise(size_t bytes, uint32_t seed) {
  SheetSide s;
  s.samples.resize(bytes);
  uint32_t state = seed;
  for (uint8_t& b : s.samples) b = uint8_t(nextRandom(state));
  return s;
}

// A smooth gradient with a different slope in each channel, wrapping at 256.
SheetSide SheetSide::picture(uint32_t pixels, uint32_t lines, unsigned channels, uint32_t seed) {
  SheetSide s;
  s.samples.resize(size_t(pixels) * lines * channels);
  uint8_t* p = s.samples.data();
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < pixels; ++x)
      for (unsigned c = 0; c < channels; ++c)
        *p++ = uint8_t(seed + (x * (c + 1) * 2 + y * (3 - c)) / 3);
  return s;
}

Sheet Sheet::noise(size_t bytes, uint32_t seed) { return {SheetSide::noise(bytes, seed), SheetSide::noise(bytes, seed + 1)}; }

// --- throttle ---

void Throttle::set(double bytesPerSecond, std::chrono::microseconds latency) {
  rate_ = bytesPerSecond;
  latency_ = latency;
  started_ = false;
}

// A command that comes less than slack after the line fell free is timed from that moment, so
// small host delays do not add up. After a longer pause, timing starts at now; while the line is
// still busy, the work queues behind it.
Throttle::Clock::time_point Throttle::start(Clock::time_point now) const {
  if (!started_ || (now > free_ && now - free_ >= slack)) return now;
  return free_;
}

Throttle::Clock::time_point Throttle::command(Clock::time_point now) {
  free_ = start(now) + latency_;
  started_ = true;
  return free_;
}

Throttle::Clock::time_point Throttle::data(Clock::time_point now, size_t bytes) {
  Clock::time_point t = start(now);
  // At 1,000,000 bytes a second, 500,000 bytes take half a second; a rate of 0 adds no time.
  if (rate_ > 0)
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / rate_));
  free_ = t;
  started_ = true;
  return t;
}

// --- sheets ---

void ScanPersonality::load(std::vector<Sheet> sheets) {
  engaged_ = true;
  sheets_.assign(sheets.begin(), sheets.end());
  // What was made of samples nobody else holds any longer goes.
  prepared_.erase(std::remove_if(prepared_.begin(), prepared_.end(),
                                 [](const Prepared& p) { return p.samples.use_count() == 1; }),
                  prepared_.end());
  // Runs after the pruning of prepared_, whose entries also hold the coded sides and would keep
  // these use counts above 1.
  merged_.erase(std::remove_if(merged_.begin(), merged_.end(),
                               [](const PreparedMerge& m) {
                                 return m.front.use_count() == 1 || m.rear.use_count() == 1;
                               }),
                merged_.end());
  // A sheet built ahead goes as well, so the next page comes from the new load.
  active_.reset();
  next_.reset();
}

ScanPersonality::Stream ScanPersonality::side(SheetSide s, int index, const Window& w,
                                              const std::map<uint16_t, std::vector<uint8_t>>& sent) const {
  // Corrections work on a private copy. Dropping the shared pointer leaves the samples of other
  // holders unchanged and keeps the corrected result out of the cache.
  if (setup.applyCorrections && corrections) {
    if (s.shared) s.samples = *s.shared;
    s.shared.reset();
    corrections(CorrectionInput{index, w, sent}, s.samples);
  }
  Stream st;
  st.end = s.end;
  st.skew = s.skewAngle;
  st.width = w.pixelNum;
  // read() looks only at the front event, so they must be in order of offset.
  std::sort(s.events.begin(), s.events.end(),
            [](const ScanEvent& a, const ScanEvent& b) { return a.offset < b.offset; });
  st.events.assign(s.events.begin(), s.events.end());
  const std::vector<uint8_t>& samples = s.shared ? *s.shared : s.samples;
  const uint32_t bpl = w.bytesPerLine;
  const uint32_t lines = bpl ? uint32_t(samples.size() / bpl) : 0;
  st.height = lines;
  if (!w.deviceJpeg() || !bpl || !w.pixelNum) {
    // Shared samples are passed on without a copy; only privately held ones are moved into a new
    // buffer.
    st.bytes = s.shared ? s.shared : std::make_shared<const std::vector<uint8_t>>(std::move(s.samples));
    return st;
  }
  const Geometry g = geometryOf(w);
  if (size_t(w.pixelNum) * g.channels > bpl) return st;  // no picture in that geometry
  const std::vector<uint8_t> tables = jpegTables(sent);
  const uint8_t* t = tables.data() + 4;
  const bool strips = setup.jpegForm == JpegForm::Strips;
  // Rounded up to whole MCU rows and never below one: 20 lines with 16-line MCUs make strips of
  // 32.
  const uint32_t strip = std::max(g.mcuHeight(), (setup.stripLines + g.mcuHeight() - 1) / g.mcuHeight() * g.mcuHeight());
  if (strips) st.dri = mcusOf(g, w.pixelNum, strip);
  // Whatever shapes the coded stream besides samples and window belongs in this key, or a changed
  // setup would be served an old stream.
  std::vector<uint8_t> key = tables;
  key.push_back(uint8_t(setup.jpegForm));
  for (int shift = 0; shift < 32; shift += 8) key.push_back(uint8_t(strip >> shift));
  // Samples match by pointer, not by content; the cache entry holds that pointer, so its address
  // cannot be reused meanwhile. Streams about to be damaged are neither looked up nor stored.
  if (s.shared && !s.damageJpeg) {
    for (const Prepared& p : prepared_)
      if (p.samples == s.shared && p.window == w.bytes && p.tables == key) {
        st.bytes = p.bytes;
        return st;
      }
  }
  std::vector<uint8_t> coded;
  if (!strips) {
    coded = encode(samples.data(), bpl, w.pixelNum, lines, g, t, 0);
  } else {
    for (uint32_t y = 0; y < lines; y += strip) {
      const uint32_t n = std::min(strip, lines - y);
      // Each strip is a complete JPEG whose restart interval is its own MCU count, so a shorter
      // last strip gets a smaller one. The interval is a 16-bit field, and a larger count is left
      // out.
      const uint32_t restart = mcusOf(g, w.pixelNum, n);
      std::vector<uint8_t> part =
          encode(samples.data() + size_t(y) * bpl, bpl, w.pixelNum, n, g, t, restart <= 0xFFFF ? restart : 0);
      coded.insert(coded.end(), part.begin(), part.end());
    }
  }
  if (s.damageJpeg) s.damageJpeg(coded);
  st.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(coded));
  if (s.shared && !s.damageJpeg) prepared_.push_back(Prepared{s.shared, st.bytes, w.bytes, std::move(key)});
  return st;
}

// Cuts or composes the part of a side that the window covers, in whole rows. The result is private
// to this sheet, so the shared samples stay as they were.
void ScanPersonality::rows1(SheetSide& s, int index, const Window& w) const {
  const size_t rowBytes = w.rowBytes(), want = pageRows1(w, setup.sideLineCount);
  if (!rowBytes) return;
  const std::vector<uint8_t>& samples = s.shared ? *s.shared : s.samples;
  std::vector<uint8_t> page;
  if (!s.width) {
    // The sheet's next bytes a row, up to its end.
    if (want >= (samples.size() + rowBytes - 1) / rowBytes) return;
    // Reached only when the page is shorter than the sheet, which also keeps an open length's
    // SIZE_MAX out of this product. With 100-byte rows and 1050 bytes, 10 rows keep 1000 bytes,
    // while 11 rows leave the side alone.
    page.assign(samples.begin(), samples.begin() + long(want * rowBytes));
  } else {
    // Whole rows: past the sheet's last bytes, zeros.
    const size_t bits = w.pixelBits, planeBytes = w.planeBytes(), sheetPlane = (size_t(s.width) * bits + 7) / 8,
                 sheetRow = w.planes * sheetPlane, rows = std::min(want, (samples.size() + sheetRow - 1) / sheetRow);
    // The plate's bytes repeat over the page; the sheet's pixels cover them.
    std::vector<uint8_t> plate = backing ? backing(index) : std::vector<uint8_t>{};
    // Without a backing the background is 0; the one byte also keeps the modulo below from
    // dividing by zero.
    if (plate.empty()) plate.push_back(0);
    page.resize(rows * rowBytes);
    for (size_t i = 0; i < page.size(); ++i) page[i] = plate[i % plate.size()];
    // For a sheet 1000 pixels wide and a 900-pixel window starting at 200, 800 pixels come from
    // the sheet and the plate shows in the last 100.
    const size_t pixels = s.width > w.firstPixel ? std::min<size_t>(w.pixelNum, s.width - w.firstPixel) : 0;
    for (size_t r = 0; r < rows; ++r)
      for (unsigned k = 0; k < w.planes; ++k)
        copyBits(samples, (r * sheetRow + k * sheetPlane) * 8 + size_t(w.firstPixel) * bits, page,
                 (r * rowBytes + k * planeBytes) * 8, pixels * bits);
  }
  s.samples = std::move(page);
  // side() prefers the shared samples, so leaving them set would hide the new page.
  s.shared.reset();
}

// Makes one stream for a single side, one merged stream for duplex modes 1 to 3, and two streams
// for the other duplex modes. Rows are cut before side() runs, because JPEG coding must see the
// finished page.
std::unique_ptr<ScanPersonality::Active> ScanPersonality::build(
    Sheet sheet, const Window& w, const std::map<uint16_t, std::vector<uint8_t>>& sent) const {
  auto a = std::make_unique<Active>();
  const bool rear = w.scanMethod == 5 || w.scanMethod == 12, duplex = w.scanMethod == 4;
  if (w.rows) {
    if (rear || duplex) rows1(sheet.rear, 1, w);
    if (!rear) rows1(sheet.front, 0, w);
  }
  if (rear) {
    a->streams.push_back(side(std::move(sheet.rear), 1, w, sent));
    return a;
  }
  if (!duplex) {
    a->streams.push_back(side(std::move(sheet.front), 0, w, sent));
    return a;
  }
  // Must be worked out before the sides are moved away. Sides that rows1() replaced are no longer
  // shared, so their merge is not cached.
  const bool shared = sheet.front.shared && sheet.rear.shared && !sheet.front.damageJpeg && !sheet.rear.damageJpeg &&
                      !(setup.applyCorrections && corrections);
  Stream f = side(std::move(sheet.front), 0, w, sent), r = side(std::move(sheet.rear), 1, w, sent);
  const uint8_t mode = setup.duplexMode;
  if (mode >= 1 && mode <= 3) {
    // One stream of alternating blocks of the unit; mode 3 pads the last front
    // block to a whole unit. The device scans whole lines: a side's last part
    // line is filled with zeros.
    const std::vector<uint8_t>& front = *f.bytes;
    const std::vector<uint8_t>& rear = *r.bytes;
    // The front's size sets the share of both sides: a longer rear is cut to it and a shorter one
    // ends in zeros.
    size_t total = front.size();
    if (w.bytesPerLine && !w.deviceJpeg()) total = (total + w.bytesPerLine - 1) / w.bytesPerLine * w.bytesPerLine;
    // Without an interleave the unit is the whole side, at least 1 so that the divisions below
    // hold for an empty page.
    const size_t unit = setup.interleaveLines && w.bytesPerLine ? size_t(setup.interleaveLines) * w.bytesPerLine
                                                               : std::max<size_t>(total, 1);
    Stream m;
    // The sheet's end: the rear page's, or the front's when only it differs.
    m.end = r.end != kEndOfPage ? r.end : f.end;
    m.width = f.width;
    m.height = f.height;
    // Moves an event from its side's offset to the merged one. With a unit of 100 and 250 bytes a
    // side, rear offset 210 is 10 bytes into block 2: it becomes 400 + 50 + 10 = 460, or 510 in
    // mode 3, where the front block is padded to 100.
    auto place = [&](std::deque<ScanEvent>& events, size_t isFront) {
      for (ScanEvent e : events) {
        const size_t block = e.offset / unit, in = e.offset % unit;
        const size_t c = std::min(unit, total - std::min(total, block * unit));
        const size_t before = block * 2 * unit + (isFront ? 0 : (mode == 3 ? unit : c));
        e.offset = uint32_t(before + in);
        m.events.push_back(e);
      }
    };
    place(f.events, 1);
    place(r.events, 0);
    std::sort(m.events.begin(), m.events.end(),
              [](const ScanEvent& x, const ScanEvent& y) { return x.offset < y.offset; });
    const bool reuse = shared && m.events.empty();
    if (reuse)
      for (const PreparedMerge& p : merged_)
        if (p.front == f.bytes && p.rear == r.bytes && p.mode == mode && p.unit == unit && p.total == total) {
          m.bytes = p.bytes;
          a->streams.push_back(std::move(m));
          return a;
        }
    // Built in one buffer of its final size: a sheet's stream is tens of MB
    // and is made while RESERVE UNIT is answered.
    const size_t blocks = (total + unit - 1) / unit;
    // In the same example this is 500 bytes, or 550 in mode 3; only the front's last block is
    // padded.
    std::vector<uint8_t> merged(2 * total + (mode == 3 ? blocks * unit - total : 0), 0);
    uint8_t* to = merged.data();
    // Bytes past a side's end stay zero.
    auto put = [&](const std::vector<uint8_t>& from, size_t off, size_t c) {
      if (off < from.size()) std::copy_n(from.begin() + long(off), std::min(c, from.size() - off), to);
      to += c;
    };
    for (size_t off = 0; off < total; off += unit) {
      const size_t c = std::min(unit, total - off);
      put(front, off, c);
      if (mode == 3) to += unit - c;
      put(rear, off, c);
    }
    m.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(merged));
    if (reuse) merged_.push_back(PreparedMerge{f.bytes, r.bytes, m.bytes, mode, unit, total});
    a->streams.push_back(std::move(m));
    return a;
  }
  if (mode == 6) f.end = kEndOfFeedCode;
  // Parallel sides are read in turn; otherwise the second stream follows once the first has ended.
  a->parallel = mode == 0;
  // Both sides of a sheet are scanned at once: a side loaded empty is a blank
  // one of the front's size.
  if (a->parallel && r.bytes->empty() && !w.deviceJpeg())
    r.bytes = std::make_shared<const std::vector<uint8_t>>(f.bytes->size(), uint8_t(0));
  if (mode == 7 && setup.rearFirst) std::swap(f, r);
  a->streams.push_back(std::move(f));
  a->streams.push_back(std::move(r));
  return a;
}

bool ScanPersonality::finished() const {
  if (!active_) return true;
  for (const Stream& s : active_->streams)
    if (!s.ended) return false;
  return true;
}

// A sheet that nextPage() built ahead comes first, because read() may already have sent its
// opening bytes.
bool ScanPersonality::startNext(const Window& w, const std::map<uint16_t, std::vector<uint8_t>>& sent) {
  if (next_) {
    active_ = std::move(next_);
    return true;
  }
  if (sheets_.empty()) return false;
  active_ = build(std::move(sheets_.front()), w, sent);
  sheets_.pop_front();
  return true;
}

// Finds where the bytes after the current page come from: the second pass of the same sheet, or
// else the next sheet, which is built now and kept in next_. With parallel sides the same side of
// that sheet is chosen. Null means there is nothing left to carry.
ScanPersonality::Stream* ScanPersonality::nextPage(size_t index, const Window& w,
                                                   const std::map<uint16_t, std::vector<uint8_t>>& sent) {
  Active& a = *active_;
  if (!a.parallel && index + 1 < a.streams.size()) return &a.streams[index + 1];
  if (!next_) {
    if (sheets_.empty()) return nullptr;
    next_ = build(std::move(sheets_.front()), w, sent);
    sheets_.pop_front();
  }
  if (next_->streams.empty()) return nullptr;
  return &next_->streams[a.parallel ? std::min(index, next_->streams.size() - 1) : 0];
}

bool ScanPersonality::reserve(uint8_t unit, const Window& w, const std::map<uint16_t, std::vector<uint8_t>>& sent,
                              Sense* sense) {
  if (unit == 2) return true;  // the job's hold on the device
  // A sheet still in the paper path (its host went away mid-page, or between
  // the two passes of a two-pass sheet, whose rear pass takes no reserve) is
  // ejected, and the page starts anew on the next sheet.
  active_.reset();
  if (startNext(w, sent)) return true;
  *sense = Sense{0x70, 0, kNoPaper};
  return false;
}

// Needs an active sheet, which release() checks first. Once a carry has taken bytes from the rear
// page, its position is no longer 0 and this is false.
bool ScanPersonality::betweenPasses() const {
  const Active& a = *active_;
  return !a.parallel && a.current > 0 && a.current < a.streams.size() && a.streams[a.current - 1].ended &&
         a.streams[a.current].pos == 0;
}

void ScanPersonality::release(uint8_t unit) {
  if (unit == 2 || !active_) return;
  // Between the passes of a two-pass sheet the rear page stays.
  if (betweenPasses()) return;
  active_.reset();
}

// Returns true while the page has more bytes and false whenever sense data is set, which includes
// the read that delivers the last bytes. The buffer always has the requested length, with padByte
// where no data came.
bool ScanPersonality::read(uint32_t length, uint8_t padByte, const Window& w,
                           const std::map<uint16_t, std::vector<uint8_t>>& sent, std::vector<uint8_t>* out,
                           Sense* sense) {
  out->assign(length, padByte);
  if ((!active_ || finished()) && !(w.continuous() && startNext(w, sent)) && !active_) {
    *sense = Sense{0x70, 0, kNoPaper};
    return false;
  }
  Active& a = *active_;
  // Parallel reads alternate between the sides by counting calls, so the host has to keep the turn
  // even after one side has ended.
  const size_t index = a.parallel ? a.reads++ % a.streams.size() : std::min(a.current, a.streams.size() - 1);
  Stream& s = a.streams[index];
  Sense done;
  done.ascq = s.end;
  done.width = s.width;
  done.height = s.height;
  done.size = uint32_t(s.bytes->size());
  done.jpegDri = uint16_t(s.dri);
  done.bytesPerLine = w.bytesPerLine;
  done.scanMode = w.imageFormat;
  if (s.ended) {  // read past the end: the end again, nothing valid
    *sense = done;
    return false;
  }
  const size_t n = std::min<size_t>(length, s.bytes->size() - s.pos);
  std::copy_n(s.bytes->begin() + long(s.pos), n, out->begin());
  const size_t from = s.pos;
  s.pos += n;
  // The read delivers its bytes along with the event, so they are not sent again. One event is
  // raised per read; a second one in the same range waits for the next call.
  if (!s.events.empty() && s.events.front().offset < from + length) {
    const ScanEvent e = s.events.front();
    s.events.pop_front();
    *sense = Sense{0x70, e.key, e.ascq, e.jam ? uint32_t(e.jam) << 24 : uint32_t(n)};
    // The closing 0 marks the end of the list for nextPosition().
    if (!e.positions.empty()) {
      positions_.assign(e.positions.begin(), e.positions.end());
      positions_.push_back(0);
    }
    return false;
  }
  // A page of exactly two read lengths ends on the second read, not on an empty third one.
  if (s.pos < s.bytes->size()) return true;
  s.ended = true;
  skew_ = s.skew;
  if (!a.parallel && a.current + 1 < a.streams.size()) ++a.current;
  const bool carry = (w.continuous() && !setup.padContinuousPage) || (w.scanMethod == 4 && setup.duplexMode == 2) ||
                     setup.carryNextPage;
  if (carry && n < length) {
    // With 30 bytes left of a 100-byte read, up to 70 come from the next page, whose position
    // advances so that they are not repeated. The info field below still counts only the 30.
    if (Stream* next = nextPage(index, w, sent)) {
      const size_t m = std::min<size_t>(length - n, next->bytes->size() - next->pos);
      std::copy_n(next->bytes->begin() + long(next->pos), m, out->begin() + long(n));
      next->pos += m;
    }
  }
  done.info = uint32_t(n);
  *sense = done;
  return false;
}

std::vector<uint8_t> ScanPersonality::duplexInformation() const {
  return {0, 0, 1, 7, setup.duplexMode, uint8_t(setup.interleaveLines >> 8), uint8_t(setup.interleaveLines)};
}

std::vector<uint8_t> ScanPersonality::jpegTables(const std::map<uint16_t, std::vector<uint8_t>>& sent) const {
  std::vector<uint8_t> t(132, 0);
  t[2] = 1;
  t[3] = 0x84;
  // Generation 2 sends a 4-byte head before the tables, generation 1 none.
  auto it = sent.find(kJpegTables);
  const size_t size = it == sent.end() ? 0 : it->second.size();
  // A 132-byte block has its head skipped and a 128-byte one is used whole; any other size falls
  // back to the Annex K tables.
  const uint8_t* own = size >= 132 ? it->second.data() + 4 : size == 128 ? it->second.data() : nullptr;
  std::copy_n(own ? own : kAnnexK, 128, t.data() + 4);
  return t;
}

// An empty queue also answers 0, so reading past the closing 0 does no harm.
uint32_t ScanPersonality::nextPosition() {
  if (positions_.empty()) return 0;
  const uint32_t v = positions_.front();
  positions_.pop_front();
  return v;
}

}  // namespace scansim
