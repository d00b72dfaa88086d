// The emulated scanner's scan side, driven with generation-2 command blocks:
// sheets, duplex transfer modes, page ends, events, device JPEG and the throttle.
#include "scanner_sim.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <string>

#include "DriverStatus.h"
#include "sim_io.h"

using namespace scansim;

namespace {

constexpr uint16_t kCtrl = 0x0A0B;

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  while (n--) v = v << 8 | *p++;
  return v;
}

void put(std::vector<uint8_t>& d, size_t at, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) d[at + size_t(i)] = uint8_t(v);
}

struct Reply {
  int status = -1;
  std::vector<uint8_t> data;
  std::vector<uint8_t> sense;  // after status 2
  uint16_t ascq() const { return sense.size() > 8 ? uint16_t(be(&sense[7], 2)) : 0; }
  uint32_t info() const { return sense.size() > 12 ? be(&sense[9], 4) : 0; }
  // Bytes of the page in this READ: all of them, or the valid count after a condition.
  std::vector<uint8_t> valid() const {
    return status == 2 ? std::vector<uint8_t>(data.begin(), data.begin() + std::min<size_t>(info(), data.size()))
                       : data;
  }
};

// The host side of the command set, as the driver's command layer sends it.
struct Host {
  Device& dev;
  Reply run(std::vector<uint8_t> block, Direction dir, std::vector<uint8_t> data = {}, uint32_t length = 0) {
    block[1] = kCtrl >> 8;
    block[2] = kCtrl & 0xFF;
    Reply r;
    if (dir == Direction::In) data.assign(length, 0xEE);
    r.status = dev.doIo(block.data(), dir, data.data(), uint32_t(data.size()));
    r.data = data;
    if (r.status == 2) {
      std::vector<uint8_t> b(12, 0);
      b[0] = 0xE3;
      b[10] = 44;
      r.sense = run(b, Direction::In, {}, 44).data;
    }
    return r;
  }
  static std::vector<uint8_t> typed(uint8_t op, uint16_t type, uint32_t length) {
    std::vector<uint8_t> b(12, 0);
    b[0] = op;
    put(b, 3, type, 2);
    put(b, 7, length, 4);
    return b;
  }
  Reply read(uint32_t length, uint16_t type = 0) { return run(typed(0xA8, type, length), Direction::In, {}, length); }
  Reply send(uint16_t type, std::vector<uint8_t> data) {
    return run(typed(0xAA, type, uint32_t(data.size())), Direction::Out, data);
  }
  Reply unit(uint8_t op, uint8_t unit) {
    std::vector<uint8_t> b(12, 0);
    b[0] = op;
    b[11] = unit;
    return run(b, Direction::None);
  }
  Reply reserve(uint8_t u = 0) { return unit(0xE6, u); }
  Reply release(uint8_t u = 0) { return unit(0xE7, u); }
  Reply setWindow(const std::vector<uint8_t>& w) {
    std::vector<uint8_t> b(12, 0);
    b[0] = 0xE4;
    put(b, 8, uint32_t(w.size()), 3);
    return run(b, Direction::Out, w);
  }
  bool paper() { return run({0xE8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, Direction::In, {}, 5).data[4] & 1; }
};

struct WindowSpec {
  uint32_t pixels = 10, lines = 6, bytesPerLine = 10;
  uint32_t format = 0x10;  // gray 8
  uint16_t method = 1;
  uint8_t kind = 0, sampling = 0, compression = 0;
  bool continuous = false;
};

std::vector<uint8_t> windowOf(const WindowSpec& s) {
  std::vector<uint8_t> w(96, 0);
  put(w, 0, kCtrl, 2);
  w[2] = 2;
  put(w, 3, 96, 2);
  put(w, 5, 300, 2);
  put(w, 23, 200, 2);
  put(w, 25, 150, 2);
  put(w, 27, s.pixels, 4);
  put(w, 31, s.lines, 4);
  put(w, 35, s.bytesPerLine, 4);
  put(w, 39, s.format, 4);
  put(w, 43, s.method, 2);
  w[45] = s.kind;
  w[46] = s.sampling;
  w[47] = s.compression;
  w[62] = s.continuous ? 1 : 0;
  w[63] = 0x04;
  return w;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Alternating blocks of `unit` bytes; mode 3 pads the last front block.
std::vector<uint8_t> interleaved(const std::vector<uint8_t>& f, const std::vector<uint8_t>& r, size_t unit, int mode) {
  std::vector<uint8_t> out;
  for (size_t off = 0; off < f.size(); off += unit) {
    const size_t c = std::min(unit, f.size() - off);
    out.insert(out.end(), f.begin() + long(off), f.begin() + long(off + c));
    if (mode == 3) out.resize(out.size() + unit - c, 0);
    out.insert(out.end(), r.begin() + long(off), r.begin() + long(off + c));
  }
  return out;
}

TEST(ScanSim, SetWindowIsDecoded) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec s;
  s.pixels = 2480;
  s.lines = 3508;
  s.bytesPerLine = 7440;
  s.format = 0x80;
  s.method = 4;
  s.kind = 3;
  s.sampling = 2;
  s.compression = 0x84;
  s.continuous = true;
  ASSERT_EQ(h.setWindow(windowOf(s)).status, 0);
  const Window w = d.scanWindow();
  ASSERT_TRUE(w.valid);
  EXPECT_EQ(w.ctrlId, kCtrl);
  EXPECT_EQ(w.baseResolution, 300);
  EXPECT_EQ(w.xRes, 200);
  EXPECT_EQ(w.yRes, 150);
  EXPECT_EQ(w.pixelNum, 2480u);
  EXPECT_EQ(w.lineNum, 3508u);
  EXPECT_EQ(w.bytesPerLine, 7440u);
  EXPECT_EQ(w.imageFormat, 0x80u);
  EXPECT_EQ(w.scanMethod, 4);
  EXPECT_TRUE(w.deviceJpeg());
  EXPECT_EQ(w.sampling, 2);
  EXPECT_EQ(w.compression, 0x84);
  EXPECT_TRUE(w.continuous());
  EXPECT_EQ(w.channels(), 3u);
  EXPECT_EQ(w.bytes, windowOf(s));
  WindowSpec gray16;
  gray16.bytesPerLine = 2 * gray16.pixels;
  gray16.format = 0x20;
  EXPECT_EQ(decodeWindow(windowOf(gray16)).channels(), 1u);
  EXPECT_FALSE(decodeWindow(std::vector<uint8_t>(62, 0)).valid);
}

TEST(ScanSim, DuplexInformationAndJpegTables) {
  Device d(Generation::Two);
  Host h{d};
  ScanSetup setup;
  setup.duplexMode = 3;
  setup.interleaveLines = 0x0123;
  d.setScanSetup(setup);
  Reply info = h.read(7, 0xB2);
  ASSERT_EQ(info.status, 0);
  EXPECT_EQ(be(&info.data[0], 2), kCtrl);
  EXPECT_EQ(info.data[4], 3);
  EXPECT_EQ(be(&info.data[5], 2), 0x0123u);

  // The device's own tables, then the ones sent.
  Reply own = h.read(132, 0x8B);
  ASSERT_EQ(own.status, 0);
  EXPECT_EQ(be(&own.data[0], 2), kCtrl);
  EXPECT_EQ(own.data[4], 16);   // luminance DC quantiser of the standard table
  EXPECT_EQ(own.data[68], 17);  // chrominance
  std::vector<uint8_t> tables(132, 0);
  tables[2] = 1;
  tables[3] = 0x84;
  for (int i = 4; i < 132; ++i) tables[size_t(i)] = uint8_t(i);
  ASSERT_EQ(h.send(0x8B, tables).status, 0);
  Reply back = h.read(132, 0x8B);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin() + 4, back.data.end()),
            std::vector<uint8_t>(tables.begin() + 4, tables.end()));
}

TEST(ScanSim, ReserveStartsASheetAndReleaseEndsIt) {
  Device d(Generation::Two);
  Host h{d};
  ASSERT_EQ(h.setWindow(windowOf({})).status, 0);
  d.loadSheets({Sheet::noise(60, 1)});
  EXPECT_TRUE(h.paper());
  EXPECT_EQ(h.reserve(2).status, 0);  // the job's hold takes no sheet
  EXPECT_EQ(d.sheetsLeft(), 1u);
  ASSERT_EQ(h.reserve().status, 0);
  EXPECT_EQ(d.sheetsLeft(), 0u);
  EXPECT_FALSE(h.paper());
  Reply r = h.read(40);
  EXPECT_EQ(r.status, 0);
  // A release in the middle of the page withdraws the sheet.
  EXPECT_EQ(h.release().status, 0);
  Reply none = h.reserve();
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.ascq(), kNoPaper);
  EXPECT_EQ(h.read(40).ascq(), kNoPaper);

  // A reserve while a sheet is half read (its host went away mid-page)
  // ejects it: the new page is the next sheet's, from its first byte.
  const Sheet second = Sheet::noise(60, 3);
  d.loadSheets({Sheet::noise(60, 2), second});
  ASSERT_EQ(h.reserve().status, 0);
  EXPECT_EQ(h.read(40).status, 0);
  ASSERT_EQ(h.reserve().status, 0);
  EXPECT_EQ(d.sheetsLeft(), 0u);
  Reply page = h.read(60);
  EXPECT_EQ(page.ascq(), kEndOfPage);
  EXPECT_EQ(page.valid(), second.front.samples);
}

// Reads sheets as the driver's I/O thread does and splits the data into pages
// at the conditions; READs of mode 0 alternate between a front and a rear page.
struct Page2 {
  std::vector<uint8_t> bytes;
  uint16_t end = 0;
};

// Duplex mode 2 ends a sheet's last READ with the next sheet's first bytes:
// `carry` takes them to the next sheet.
std::vector<Page2> scanSheet(Host& h, int mode, uint32_t transfer, size_t pages, std::vector<uint8_t>* carry = nullptr) {
  std::vector<Page2> out;
  Page2 side[2];
  if (carry) side[0].bytes = *carry;
  unsigned reads = 0;
  EXPECT_EQ(h.reserve().status, 0);
  while (out.size() < pages) {
    Reply r = h.read(transfer);
    const unsigned s = mode == 0 ? reads++ % 2 : 0;
    side[s].bytes = cat(side[s].bytes, r.valid());
    if (r.status == 0) continue;
    EXPECT_EQ(r.status, 2);
    side[s].end = r.ascq();
    if (carry) carry->assign(r.data.begin() + long(std::min<size_t>(r.info(), r.data.size())), r.data.end());
    out.push_back(side[s]);
    side[s] = {};
    if (mode == 4 && out.size() < pages) {
      EXPECT_EQ(h.release().status, 0);
    }
  }
  EXPECT_EQ(h.release().status, 0);
  return out;
}

// Duplex mode 4: a job that ends between the two passes leaves its sheet
// parked; the next job's reserve ejects it, and its pages are the next
// sheet's front, then rear.
TEST(ScanSim, AReserveBetweenTheTwoPassesEjectsTheParkedSheet) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec w;
  w.method = 4;
  ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
  ScanSetup setup;
  setup.duplexMode = 4;
  d.setScanSetup(setup);
  const Sheet parked = Sheet::noise(60, 30), next = Sheet::noise(60, 40);
  d.loadSheets({parked, next});
  ASSERT_EQ(h.reserve().status, 0);
  Reply front = h.read(60);
  ASSERT_EQ(front.ascq(), kEndOfPage);
  EXPECT_EQ(front.valid(), parked.front.samples);
  ASSERT_EQ(h.release().status, 0);  // the rear page stays for the second pass

  const std::vector<Page2> got = scanSheet(h, 4, 16, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, next.front.samples);
  EXPECT_EQ(got[1].bytes, next.rear.samples);
  EXPECT_EQ(h.reserve().ascq(), kNoPaper);
}

TEST(ScanSim, DuplexModes) {
  constexpr size_t kSide = 60, kUnitLines = 2, kBpl = 10;
  struct Case {
    int mode;
    bool rearFirst;
    // Pages as (side 0 front / 1 rear / 2 interleaved, end code).
    std::vector<std::pair<int, uint16_t>> pages;
  } cases[] = {
      {0, false, {{0, kEndOfPage}, {1, kEndOfPage}}},
      {1, false, {{2, kEndOfPage}}},
      {2, false, {{2, kEndOfPage}}},
      {3, false, {{2, kEndOfPage}}},
      {4, false, {{0, kEndOfPage}, {1, kEndOfPage}}},
      {5, false, {{0, kEndOfPage}, {1, kEndOfPage}}},
      {6, false, {{0, kEndOfFeed}, {1, kEndOfPage}}},
      {7, false, {{0, kEndOfPage}, {1, kEndOfPage}}},
      {7, true, {{1, kEndOfPage}, {0, kEndOfPage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.rearFirst ? " rear first" : ""));
    Device d(Generation::Two);
    Host h{d};
    WindowSpec w;
    w.method = 4;
    ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
    ScanSetup setup;
    setup.duplexMode = uint8_t(c.mode);
    setup.interleaveLines = kUnitLines;
    setup.rearFirst = c.rearFirst;
    d.setScanSetup(setup);
    // 60 bytes a side: blocks of 20, so the interleaved stream ends on a whole
    // block; the second sheet's 55 bytes end on a short one, and in a part
    // line that the interleaved modes fill with zeros (the device scans whole
    // lines).
    std::vector<Sheet> sheets = {Sheet::noise(kSide, 10), Sheet::noise(kSide - 5, 20)};
    d.loadSheets(sheets);
    EXPECT_EQ(h.read(7, 0xB2).data[4], c.mode);
    std::vector<uint8_t> carry;
    for (const Sheet& sheet : sheets) {
      const std::vector<Page2> got = scanSheet(h, c.mode, 16, c.pages.size(), c.mode == 2 ? &carry : nullptr);
      ASSERT_EQ(got.size(), c.pages.size());
      for (size_t i = 0; i < got.size(); ++i) {
        const int which = c.pages[i].first;
        auto lines = [&](std::vector<uint8_t> side) {
          side.resize((side.size() + kBpl - 1) / kBpl * kBpl, 0);
          return side;
        };
        const std::vector<uint8_t> want =
            which == 0 ? sheet.front.samples
            : which == 1 ? sheet.rear.samples
                         : interleaved(lines(sheet.front.samples), lines(sheet.rear.samples), kUnitLines * kBpl, c.mode);
        EXPECT_EQ(got[i].bytes, want) << "page " << i;
        EXPECT_EQ(got[i].end, c.pages[i].second) << "page " << i;
      }
    }
    EXPECT_EQ(h.reserve().ascq(), kNoPaper);
  }
}

// Both sides of a sheet are read at once in mode 0: a rear side loaded empty
// comes as a blank page of the front's size.
TEST(ScanSim, ModeZeroReadsAnEmptyRearAsBlank) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec w;
  w.method = 4;
  ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
  d.setScanSetup({});
  const Sheet sheet{SheetSide::noise(60, 5), {}};
  d.loadSheets({sheet});
  const std::vector<Page2> got = scanSheet(h, 0, 16, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, sheet.front.samples);
  EXPECT_EQ(got[1].bytes, std::vector<uint8_t>(60, 0));
  EXPECT_EQ(got[1].end, kEndOfPage);
}

TEST(ScanSim, PageEndsCarrySenseAndPadding) {
  for (uint16_t end : {kEndOfPage, kEndOfFeed, kEndOfStack, uint16_t(0x8021), uint16_t(0x8016)}) {
    SCOPED_TRACE(std::to_string(end));
    Device d(Generation::Two);
    d.padByte = 0x5A;
    Host h{d};
    WindowSpec w;
    w.pixels = 8;
    w.bytesPerLine = 24;
    w.format = 0x80;
    ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
    Sheet sheet = Sheet::noise(24 * 5, 3);
    sheet.front.end = end;
    d.loadSheets({sheet});
    ASSERT_EQ(h.reserve().status, 0);
    const Reply first = h.read(100);
    ASSERT_EQ(first.status, 0);
    Reply r = h.read(100);
    ASSERT_EQ(r.status, 2);
    EXPECT_EQ(r.ascq(), end);
    EXPECT_EQ(r.sense[5], 0);
    EXPECT_EQ(r.info(), 20u);
    EXPECT_EQ(be(&r.sense[19], 4), 8u);     // width
    EXPECT_EQ(be(&r.sense[23], 4), 5u);     // height
    EXPECT_EQ(be(&r.sense[27], 4), 120u);   // size
    EXPECT_EQ(be(&r.sense[31], 2), 0u);     // no restart interval
    EXPECT_EQ(be(&r.sense[33], 4), 24u);    // bytes per line
    EXPECT_EQ(be(&r.sense[37], 4), 0x80u);  // mode bits
    EXPECT_EQ(cat(first.data, r.valid()), sheet.front.samples);
    EXPECT_EQ(r.data[20], 0x5A);
    EXPECT_EQ(r.data[99], 0x5A);
  }
}

// The READ meeting the end is filled with the next page's first bytes in a
// continuous window and in duplex mode 2; the next page then goes on after them.
TEST(ScanSim, EndOfPageCarriesTheNextPageStart) {
  struct Case {
    const char* name;
    bool continuous;
    int mode;  // -1 simplex
    bool carries;
  } cases[] = {
      {"simplex", false, -1, false},
      {"continuous", true, -1, true},
      {"duplex mode 1", false, 1, false},
      {"duplex mode 2", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(Generation::Two);
    Host h{d};
    WindowSpec w;
    w.continuous = c.continuous;
    w.method = c.mode < 0 ? 1 : 4;
    ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
    ScanSetup setup;
    setup.duplexMode = uint8_t(std::max(c.mode, 0));
    setup.interleaveLines = 1;
    d.setScanSetup(setup);
    std::vector<Sheet> sheets = {Sheet::noise(60, 1), Sheet::noise(60, 5)};
    d.loadSheets(sheets);
    auto stream = [&](const Sheet& s) {
      return c.mode < 0 ? s.front.samples : interleaved(s.front.samples, s.rear.samples, 10, c.mode);
    };
    const std::vector<uint8_t> first = stream(sheets[0]), second = stream(sheets[1]);
    ASSERT_EQ(h.reserve().status, 0);
    ASSERT_EQ(h.read(uint32_t(first.size()) - 10).status, 0);
    Reply end = h.read(50);
    ASSERT_EQ(end.status, 2);
    EXPECT_EQ(end.info(), 10u);
    const std::vector<uint8_t> tail(end.data.begin() + 10, end.data.end());
    const std::vector<uint8_t> want =
        c.carries ? std::vector<uint8_t>(second.begin(), second.begin() + 40) : std::vector<uint8_t>(40, 0);
    EXPECT_EQ(tail, want);
    EXPECT_TRUE(h.paper());
    if (!c.continuous) {
      ASSERT_EQ(h.release().status, 0);
      ASSERT_EQ(h.reserve().status, 0);
    }
    Reply rest = h.read(uint32_t(second.size()));
    EXPECT_EQ(rest.status, 2);
    const size_t skip = c.carries ? 40 : 0;
    EXPECT_EQ(rest.valid(), std::vector<uint8_t>(second.begin() + long(skip), second.end()));
  }
}

TEST(ScanSim, EventsAtByteOffsets) {
  struct Case {
    uint16_t ascq;
    uint8_t key;
  } cases[] = {{0x8005, 0}, {0x801C, 0}, {0x8001, 3}, {0, 11}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ascq) + "/" + std::to_string(c.key));
    Device d(Generation::Two);
    Host h{d};
    ASSERT_EQ(h.setWindow(windowOf({})).status, 0);
    Sheet sheet = Sheet::noise(300, 9);
    sheet.front.events = {{100, c.ascq, c.key}};
    d.loadSheets({sheet});
    ASSERT_EQ(h.reserve().status, 0);
    std::vector<uint8_t> all;
    Reply r = h.read(64);
    ASSERT_EQ(r.status, 0);
    all = cat(all, r.data);
    r = h.read(64);  // bytes 64-127 reach offset 100
    ASSERT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[5], c.key);
    EXPECT_EQ(r.ascq(), c.ascq);
    EXPECT_EQ(r.info(), 64u);
    all = cat(all, r.valid());
    while ((r = h.read(64)).status == 0) all = cat(all, r.data);
    EXPECT_EQ(r.ascq(), kEndOfPage);
    all = cat(all, r.valid());
    EXPECT_EQ(all, sheet.front.samples);
  }
}

// An event on the rear page of an interleaved sheet is reported where its
// byte lies in the stream.
TEST(ScanSim, EventOnTheRearOfAnInterleavedSheet) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec w;
  w.method = 4;
  ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
  ScanSetup setup;
  setup.duplexMode = 1;
  setup.interleaveLines = 1;
  d.setScanSetup(setup);
  Sheet sheet = Sheet::noise(60, 2);
  sheet.rear.events = {{25, 0x801C, 0}};  // rear block 2: stream bytes 50-59
  d.loadSheets({sheet});
  ASSERT_EQ(h.reserve().status, 0);
  EXPECT_EQ(h.read(50).status, 0);
  Reply r = h.read(10);
  EXPECT_EQ(r.ascq(), 0x801Cu);
  EXPECT_EQ(r.info(), 10u);
}

// --- device JPEG ---

struct Decoded {
  uint32_t width = 0, height = 0, channels = 0, restart = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> luma;  // DQT table 0 as stored (zig-zag order)
};

// Natural index of the k-th coefficient in zig-zag order.
constexpr int kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct PeerError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void peerError(j_common_ptr c) { std::longjmp(reinterpret_cast<PeerError*>(c->err)->jump, 1); }

bool decodeJpeg(const std::vector<uint8_t>& data, Decoded* out) {
  jpeg_decompress_struct c{};
  PeerError err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = peerError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  out->restart = c.restart_interval;
  out->luma.clear();
  if (c.quant_tbl_ptrs[0])
    for (int k = 0; k < 64; ++k) out->luma.push_back(uint8_t(c.quant_tbl_ptrs[0]->quantval[kZigZag[k]]));
  jpeg_start_decompress(&c);
  out->width = c.output_width;
  out->height = c.output_height;
  out->channels = uint32_t(c.output_components);
  out->pixels.resize(size_t(out->width) * out->height * out->channels);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out->pixels.data() + size_t(c.output_scanline) * out->width * out->channels;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

// Complete streams (SOI ... EOI) one after the other.
std::vector<std::vector<uint8_t>> splitStreams(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> out;
  size_t start = 0;
  for (size_t i = 0; i + 1 < d.size(); ++i)
    if (d[i] == 0xFF && d[i + 1] == 0xD9) {
      out.emplace_back(d.begin() + long(start), d.begin() + long(i + 2));
      start = i + 2;
    }
  return out;
}

TEST(ScanSim, DeviceJpegDecodesToThePage) {
  constexpr uint32_t kPixels = 50, kLines = 40;
  struct Case {
    const char* name;
    uint8_t sampling;
    JpegForm form;
    uint32_t mcuW, mcuH;
  } cases[] = {
      {"H2V2 stream", 1, JpegForm::Stream, 16, 16}, {"H2V1 stream", 2, JpegForm::Stream, 16, 8},
      {"1x1 stream", 3, JpegForm::Stream, 8, 8},    {"gray stream", 4, JpegForm::Stream, 8, 8},
      {"H2V2 strips", 1, JpegForm::Strips, 16, 16}, {"1x1 strips", 3, JpegForm::Strips, 8, 8},
      {"gray strips", 4, JpegForm::Strips, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned channels = c.sampling == 4 ? 1 : 3;
    Device d(Generation::Two);
    Host h{d};
    WindowSpec w;
    w.pixels = kPixels;
    w.lines = kLines;
    w.bytesPerLine = kPixels * channels;
    w.format = channels == 3 ? 0x80 : 0x10;
    w.kind = 3;
    w.sampling = c.sampling;
    w.compression = 0x84;
    ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
    ScanSetup setup;
    setup.jpegForm = c.form;
    setup.stripLines = 16;
    d.setScanSetup(setup);
    std::vector<uint8_t> tables(132, 0);
    for (size_t i = 4; i < 132; ++i) tables[i] = uint8_t(1 + i % 3);
    ASSERT_EQ(h.send(0x8B, tables).status, 0);
    Sheet sheet;
    sheet.front = SheetSide::picture(kPixels, kLines, channels, 40);
    d.loadSheets({sheet});
    ASSERT_EQ(h.reserve().status, 0);
    std::vector<uint8_t> data;
    Reply r;
    while ((r = h.read(300)).status == 0) data = cat(data, r.data);
    ASSERT_EQ(r.ascq(), kEndOfPage);
    data = cat(data, r.valid());
    EXPECT_EQ(be(&r.sense[27], 4), data.size());
    EXPECT_EQ(be(&r.sense[19], 4), kPixels);
    EXPECT_EQ(be(&r.sense[23], 4), kLines);

    const auto streams = c.form == JpegForm::Stream ? std::vector<std::vector<uint8_t>>{data} : splitStreams(data);
    const uint32_t stripMcus = ((kPixels + c.mcuW - 1) / c.mcuW) * (16 / c.mcuH);
    EXPECT_EQ(be(&r.sense[31], 2), c.form == JpegForm::Stream ? 0u : stripMcus);
    ASSERT_EQ(streams.size(), c.form == JpegForm::Stream ? 1u : (kLines + 15) / 16);
    std::vector<uint8_t> pixels;
    for (size_t i = 0; i < streams.size(); ++i) {
      Decoded dec;
      ASSERT_TRUE(decodeJpeg(streams[i], &dec)) << "strip " << i;
      EXPECT_EQ(dec.width, kPixels);
      EXPECT_EQ(dec.channels, channels);
      if (c.form == JpegForm::Strips) {
        const uint32_t lines = std::min<uint32_t>(16, kLines - uint32_t(i) * 16);
        EXPECT_EQ(dec.height, lines);
        EXPECT_EQ(dec.restart, ((kPixels + c.mcuW - 1) / c.mcuW) * ((lines + c.mcuH - 1) / c.mcuH));
      } else {
        EXPECT_EQ(dec.height, kLines);
        EXPECT_EQ(dec.restart, 0u);
      }
      // The luminance table is the one sent, in zig-zag order in the stream.
      ASSERT_EQ(dec.luma.size(), 64u);
      for (int k = 0; k < 64; ++k) EXPECT_EQ(dec.luma[size_t(k)], tables[4 + size_t(kZigZag[k])]) << k;
      pixels = cat(pixels, dec.pixels);
    }
    ASSERT_EQ(pixels.size(), sheet.front.samples.size());
    int worst = 0;
    for (size_t i = 0; i < pixels.size(); ++i) worst = std::max(worst, std::abs(pixels[i] - sheet.front.samples[i]));
    EXPECT_LE(worst, 6);
  }
}

// Without tables sent the device codes with its own, which READ 0x8B reports.
TEST(ScanSim, DeviceJpegUsesItsOwnTables) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec w;
  w.pixels = 16;
  w.lines = 16;
  w.bytesPerLine = 16;
  w.kind = 3;
  w.sampling = 4;
  ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
  Sheet sheet;
  sheet.front = SheetSide::picture(16, 16, 1, 0);
  d.loadSheets({sheet});
  const std::vector<uint8_t> tables = h.read(132, 0x8B).data;
  ASSERT_EQ(h.reserve().status, 0);
  Reply r = h.read(4096);
  ASSERT_EQ(r.status, 2);
  Decoded dec;
  ASSERT_TRUE(decodeJpeg(r.valid(), &dec));
  for (int k = 0; k < 64; ++k) EXPECT_EQ(dec.luma[size_t(k)], tables[4 + size_t(kZigZag[k])]) << k;
}

// Sheets sharing one side deliver what sheets with their own samples do, and
// device JPEG follows tables sent between sheets.
TEST(ScanSim, SharedSidesDeliverTheirOwnPage) {
  struct Case {
    const char* name;
    uint8_t kind;
    JpegForm form;
  } cases[] = {{"raw", 0, JpegForm::Stream}, {"JPEG stream", 3, JpegForm::Stream}, {"JPEG strips", 3, JpegForm::Strips}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(Generation::Two);
    Host h{d};
    WindowSpec w;
    w.pixels = 32;
    w.lines = 40;
    w.bytesPerLine = 32;
    w.kind = c.kind;
    w.sampling = c.kind ? 4 : 0;
    w.compression = c.kind ? 0x84 : 0;
    ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
    ScanSetup setup;
    setup.jpegForm = c.form;
    setup.stripLines = 16;
    d.setScanSetup(setup);
    Sheet own;
    own.front = SheetSide::picture(32, 40, 1, 3);
    Sheet shared;
    shared.front.shared = std::make_shared<const std::vector<uint8_t>>(own.front.samples);
    d.loadSheets({shared, own, shared, own});
    auto page = [&] {
      std::vector<uint8_t> data;
      EXPECT_EQ(h.reserve().status, 0);
      Reply r;
      while ((r = h.read(100)).status == 0) data = cat(data, r.data);
      EXPECT_EQ(r.ascq(), kEndOfPage);
      h.release();
      return cat(data, r.valid());
    };
    const std::vector<uint8_t> first = page();
    EXPECT_EQ(first, page());
    std::vector<uint8_t> tables(132, 0);
    for (size_t i = 4; i < 132; ++i) tables[i] = uint8_t(2 + i % 5);
    ASSERT_EQ(h.send(0x8B, tables).status, 0);
    const std::vector<uint8_t> second = page();
    EXPECT_EQ(second, page());
    if (c.kind)
      EXPECT_NE(first, second);
    else
      EXPECT_EQ(first, own.front.samples);
  }
}

// --- the driver's command layer on the sheets ---

// ReadImage with a front and a rear buffer on a mode-0 sheet: both pages end
// together, and the sense data reach the driver's image information.
TEST(ScanSim, DriverReadImageOnAlternatingReads) {
  Device d(Generation::Two);
  SimIo io(d);
  WindowSpec w;
  w.method = 4;
  w.pixels = 100;
  w.bytesPerLine = 100;
  std::vector<uint8_t> window = windowOf(w);
  ASSERT_TRUE(io.SetWindow(window.data(), 96));
  const Sheet sheet = Sheet::noise(100 * 25, 3);
  d.loadSheets({sheet});
  ASSERT_TRUE(io.ReserveUnit(0));
  std::vector<uint8_t> front, rear, fbuf(1024), rbuf(1024);
  unsigned got = 0;
  bool more = true;
  while (more) {
    more = io.ReadImage(nullptr, fbuf.data(), rbuf.data(), 1024, 0, &got);
    front.insert(front.end(), fbuf.begin(), fbuf.begin() + got);
    rear.insert(rear.end(), rbuf.begin(), rbuf.begin() + got);
  }
  EXPECT_EQ(io.GetStatus(), QX_END_OF_PAGE);
  EXPECT_EQ(front, sheet.front.samples);
  EXPECT_EQ(rear, sheet.rear.samples);
  EXPECT_EQ(io.dwImageWidth, 100u);
  EXPECT_EQ(io.dwImageHeight, 25u);
  EXPECT_EQ(io.dwImageSize, 2500u);
  EXPECT_EQ(io.dwReserved, 100u);  // bytes per line
  EXPECT_EQ(io.dwImageScanMode, 0x10u);
  io.ClearStatus();
  ASSERT_TRUE(io.ReleaseUnit(0));
  EXPECT_FALSE(io.ReserveUnit(0));
  EXPECT_EQ(io.GetStatus(), QX_NO_PAPER);
}

// The events as the driver's ReadImage sees them, and mode 6's end of feed
// between the front and the rear page.
TEST(ScanSim, DriverSeesEventsAndEndOfFeed) {
  struct Case {
    uint16_t ascq;
    uint8_t key;
    long status;
    unsigned length;  // bytes ReadImage reports for the READ with the event
  } cases[] = {{0x8005, 0, QX_MULTI_FEED, 512}, {0x801C, 0, QX_SKEW, 488}, {0x8001, 3, QX_PAPER_JAM, 0},
               {0, 11, QX_READ_ABORT, 0},         {0, 2, QX_WARM_UP, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    Device d(Generation::Two);
    SimIo io(d);
    WindowSpec w;
    w.method = 4;
    std::vector<uint8_t> window = windowOf(w);  // byte 62 bit 3 clear: multi-feeds are reported
    ASSERT_TRUE(io.SetWindow(window.data(), 96));
    ScanSetup setup;
    setup.duplexMode = 6;
    d.setScanSetup(setup);
    Sheet sheet = Sheet::noise(1000, 8);
    sheet.front.events = {{600, c.ascq, c.key}};
    d.loadSheets({sheet});
    ASSERT_TRUE(io.ReserveUnit(0));
    std::vector<uint8_t> buf(1024);
    unsigned got = 0;
    ASSERT_TRUE(io.ReadImage(nullptr, buf.data(), nullptr, 512, 0, &got));
    EXPECT_FALSE(io.ReadImage(nullptr, buf.data(), nullptr, 512, 0, &got));
    EXPECT_EQ(io.GetStatus(), c.status);
    EXPECT_EQ(got, c.length);
    io.ClearStatus();
    EXPECT_FALSE(io.ReadImage(nullptr, buf.data(), nullptr, 512, 0, &got));  // the front's last bytes
    EXPECT_EQ(io.GetStatus(), QX_END_OF_FEED);
    EXPECT_EQ(got, 0u);
    io.ClearStatus();
    EXPECT_FALSE(io.ReadImage(nullptr, buf.data(), nullptr, 1024, 0, &got));  // the whole rear page
    EXPECT_EQ(io.GetStatus(), QX_END_OF_PAGE);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512),
              std::vector<uint8_t>(sheet.rear.samples.begin(), sheet.rear.samples.begin() + 512));
  }
}

// --- corrections and throttle ---

TEST(ScanSim, CorrectionsRunOnlyWhenSwitchedOn) {
  Device d(Generation::Two);
  Host h{d};
  WindowSpec w;
  w.method = 4;
  ASSERT_EQ(h.setWindow(windowOf(w)).status, 0);
  std::vector<int> sides;
  d.setCorrections([&](const CorrectionInput& in, std::vector<uint8_t>& samples) {
    sides.push_back(in.side);
    EXPECT_EQ(in.window.scanMethod, 4);
    EXPECT_EQ(in.sent.count(0x81), 1u);
    for (uint8_t& b : samples) b = uint8_t(~b);
  });
  ASSERT_EQ(h.send(0x81, std::vector<uint8_t>(8, 1)).status, 0);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    ScanSetup setup;
    setup.duplexMode = 7;
    setup.applyCorrections = on;
    d.setScanSetup(setup);
    Sheet sheet = Sheet::noise(60, 4);
    d.loadSheets({sheet});
    const std::vector<Page2> pages = scanSheet(h, 7, 64, 2);
    ASSERT_EQ(pages.size(), 2u);
    std::vector<uint8_t> want = sheet.front.samples;
    if (on)
      for (uint8_t& b : want) b = uint8_t(~b);
    EXPECT_EQ(pages[0].bytes, want);
  }
  EXPECT_EQ(sides, (std::vector<int>{0, 1}));
}

TEST(ScanSim, ThrottleSchedule) {
  using namespace std::chrono;
  const Throttle::Clock::time_point t0 = Throttle::Clock::now();
  Throttle t;
  t.set(1e6, microseconds(0));
  EXPECT_EQ(t.data(t0, 500000), t0 + milliseconds(500));
  // Coming back a little late keeps the schedule ...
  EXPECT_EQ(t.data(t0 + milliseconds(505), 500000), t0 + milliseconds(1000));
  // ... coming back early waits for the device ...
  EXPECT_EQ(t.data(t0 + milliseconds(900), 1000), t0 + milliseconds(1001));
  // ... and after an idle spell the device starts afresh.
  EXPECT_EQ(t.data(t0 + seconds(3), 1000), t0 + seconds(3) + milliseconds(1));

  Throttle l;
  l.set(0, microseconds(2500));
  EXPECT_EQ(l.command(t0), t0 + microseconds(2500));
  EXPECT_EQ(l.data(t0 + microseconds(2600), 1 << 20), t0 + microseconds(2500));
  EXPECT_EQ(l.command(t0 + microseconds(2600)), t0 + microseconds(5000));
  EXPECT_FALSE(Throttle().active());
}

// The throttle's arithmetic is checked on a fixed clock above; this checks the
// device holds its data back on the wall clock, never faster than its rate, and
// waits each interval once (a doubled wait takes twice as long). The upper
// bound leaves room for a loaded host under the sanitizers (seen: +25 %).
TEST(ScanSim, ThrottledRate) {
  using namespace std::chrono;
  constexpr uint32_t kRead = 256 * 1024, kReads = 12;
  constexpr double kRate = 3.0 * 1024 * 1024;
  const microseconds kLatency(5000);
  // RESERVE, the READs and the REQUEST SENSE after the last one.
  const double expected = kReads * double(kRead) / kRate + (kReads + 2) * 0.005;
  double best = 1e9;
  for (int attempt = 0; attempt < 3 && best > expected * 1.5; ++attempt) {
    Device d(Generation::Two);
    Host h{d};
    ASSERT_EQ(h.setWindow(windowOf({})).status, 0);
    d.loadSheets({Sheet::noise(size_t(kRead) * kReads, 7)});
    ScanSetup setup;
    setup.bytesPerSecond = kRate;
    setup.latency = kLatency;
    d.setScanSetup(setup);
    const auto start = steady_clock::now();
    ASSERT_EQ(h.reserve().status, 0);
    for (uint32_t i = 0; i < kReads; ++i) ASSERT_LE(h.read(kRead).status, 2);
    const double took = duration<double>(steady_clock::now() - start).count();
    EXPECT_GE(took, expected);  // never faster than the device
    best = std::min(best, took);
  }
  EXPECT_LE(best, expected * 1.5);
}

}  // namespace
