// The device model alone, driven at command and transfer level.
#include "scanner_sim.h"

#include <gtest/gtest.h>

#include <string>

using namespace scansim;

namespace {

// Runs a simulated scanner in process and checks its answers for both command sets. Small builders
// lay out 12-byte generation 2 blocks, which carry kCtrl, or 10-byte generation 1 blocks. doIo
// takes a block through command, data and status and returns the status byte or a kIo code;
// transfer moves one piece over one pipe, for tests that look at phase boundaries. After status 2
// the cause is fetched with a sense command, and the transcript shows what the device took in.
// Every test builds its own Device, so no state passes between tests.
constexpr uint16_t kCtrl = 0x1234;

// Builds a zeroed 12-byte block with the control id big-endian in bytes 1 and 2, then applies the
// (index, value) pairs in order, so a pair may overwrite the opcode or the id. Indices are not
// checked and must lie in 0..11.
std::vector<uint8_t> g2(uint8_t op, std::initializer_list<std::pair<int, uint8_t>> bytes = {}) {
  std::vector<uint8_t> b(12, 0);
  b[0] = op;
  b[1] = kCtrl >> 8;
  b[2] = kCtrl & 0xFF;
  for (auto [i, v] : bytes) b[i] = v;
  return b;
}

// The type goes big-endian into bytes 3 and 4, the length into bytes 7 to 10: type 0x104 with
// length 263 gives 01 04 and 00 00 01 07.
std::vector<uint8_t> g2Read(uint16_t type, uint32_t len) {
  return g2(0xA8, {{3, uint8_t(type >> 8)}, {4, uint8_t(type)}, {7, uint8_t(len >> 24)},
                   {8, uint8_t(len >> 16)}, {9, uint8_t(len >> 8)}, {10, uint8_t(len)}});
}

// SEND shares READ's layout, so only the opcode is replaced.
std::vector<uint8_t> g2Send(uint16_t type, uint32_t len) {
  auto b = g2Read(type, len);
  b[0] = 0xAA;
  return b;
}

// Reads n bytes, highest first: 01 09 gives 265. With n above 4 the leading bytes are shifted out
// of the 32-bit result.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  while (n--) v = v << 8 | *p++;
  return v;
}

// Fetches the 44-byte generation 2 sense record, which also uses up a one-time condition, so keep
// the result when several fields are needed. The check is an EXPECT because gtest's ASSERT macros
// return without a value and do not compile in a function that returns one.
std::vector<uint8_t> sense(Device& d) {
  std::vector<uint8_t> s(44);
  // The temporary block lives until the end of the full expression, so its data() pointer stays
  // valid throughout doIo.
  EXPECT_EQ(d.doIo(g2(0xE3, {{10, 44}}).data(), Direction::In, s.data(), 44), 0);
  return s;
}

TEST(ScannerSim, InquiryInTwoStepsWithLowLengthByte) {
  Device d(Generation::Two);
  std::vector<uint8_t> buf(512, 0xEE);
  // A 5-byte read is enough to learn the record's size, which sits big-endian in bytes 3 and 4.
  ASSERT_EQ(d.doIo(g2(0xE2, {{10, 5}}).data(), Direction::In, buf.data(), 5), 0);
  const uint32_t full = be(&buf[3], 2);
  ASSERT_EQ(full, 265u);
  // 265 is 0x109, so the cast leaves 9 in the block while the host still asks for 265 bytes. The
  // device has to deliver the whole record, not 9 bytes.
  ASSERT_EQ(d.doIo(g2(0xE2, {{10, uint8_t(full)}}).data(), Direction::In, buf.data(), full), 0);
  EXPECT_EQ(buf[2], 2);
  EXPECT_EQ(buf[89] & 0x1E, 0x1E);
  EXPECT_EQ(buf[265], 0xEE);  // nothing past the record
  auto t = d.transcript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].block[10], 9);
  EXPECT_EQ(t[1].dataIn.size(), 265u);
  EXPECT_EQ(t[1].status, 0);
  // Told not to keep delivered data, the transcript keeps the command only.
  d.keepDataIn(false);
  ASSERT_EQ(d.doIo(g2(0xE2, {{10, uint8_t(full)}}).data(), Direction::In, buf.data(), full), 0);
  EXPECT_EQ(buf[2], 2);
  // t is a copy taken earlier and does not grow with the device's log, so it is fetched again
  // after the third command.
  t = d.transcript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[2].block[10], 9);
  EXPECT_TRUE(t[2].dataIn.empty());
  EXPECT_EQ(t[2].status, 0);
}

TEST(ScannerSim, ReadDataCarryControlIdExceptImageAndRawTypes) {
  Device d(Generation::Two);
  d.loadPaper({Page::solid(64, 0x77)});
  struct Case { uint16_t type; bool carriesId; } cases[] = {
      {0x69, true}, {0xA0, true}, {0x43, true}, {0x00, false}, {0x9A, false}, {0x9B, false}};
  for (auto c : cases) {
    // The 0xEE fill keeps a buffer the device left alone from looking like one that starts with
    // the control id 0x1234.
    std::vector<uint8_t> buf(5, 0xEE);
    int st = d.doIo(g2Read(c.type, 5).data(), Direction::In, buf.data(), 5);
    // Type 0 draws on the loaded page and may end with another status; the other types must
    // succeed.
    EXPECT_TRUE(st == 0 || c.type == 0) << c.type;
    EXPECT_EQ(be(buf.data(), 2) == kCtrl, c.carriesId) << std::hex << c.type;
  }
}

TEST(ScannerSim, PagesEndWithSenseAndPadding) {
  Device d(Generation::Two);
  d.padByte = 0xAB;
  // ramp(1000, 3) counts up from 3 and wraps at 256: byte 599 is 602 mod 256 = 90.
  d.loadPaper({Page::ramp(1000, 3), Page::solid(10, 9)});
  std::vector<uint8_t> buf(4096);

  ASSERT_EQ(d.doIo(g2Read(0, 600).data(), Direction::In, buf.data(), 600), 0);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[599], uint8_t(3 + 599));

  // 400 of the page's 1000 bytes are left, so this READ meets the end of the page and returns
  // status 2. The next page's data is not used to fill up the buffer.
  ASSERT_EQ(d.doIo(g2Read(0, 4096).data(), Direction::In, buf.data(), 4096), 2);
  // The last real byte is page byte 999: 1002 mod 256 = 234.
  EXPECT_EQ(buf[399], uint8_t(3 + 999));
  EXPECT_EQ(buf[400], 0xAB);  // exactly the requested count, padded
  EXPECT_EQ(buf[4095], 0xAB);
  auto s = sense(d);
  EXPECT_EQ(s[4], 0x70);
  EXPECT_EQ(be(&s[7], 2), kEndOfPage);
  // The information field counts the valid bytes delivered, 400, not the 3696 that were missing.
  EXPECT_EQ(be(&s[9], 4), 400u);
  EXPECT_EQ(be(&sense(d)[7], 2), 0u);  // sense is reported once

  // The second page holds 10 bytes, so one READ of 100 both starts and ends it.
  ASSERT_EQ(d.doIo(g2Read(0, 100).data(), Direction::In, buf.data(), 100), 2);
  EXPECT_EQ(buf[9], 9);
  EXPECT_EQ(be(&sense(d)[9], 4), 10u);
  EXPECT_EQ(d.pagesLeft(), 0u);

  std::vector<uint8_t> media(5);
  ASSERT_EQ(d.doIo(g2(0xE8, {{10, 5}}).data(), Direction::In, media.data(), 5), 0);
  // Bit 0 of byte 4 is clear once the paper has run out; an image READ after that fails with
  // kNoPaper instead of an end of page.
  EXPECT_EQ(media[4] & 1, 0);
  ASSERT_EQ(d.doIo(g2Read(0, 100).data(), Direction::In, buf.data(), 100), 2);
  EXPECT_EQ(be(&sense(d)[7], 2), kNoPaper);
}

TEST(ScannerSim, FaultScript) {
  Sense jam;
  jam.key = 3;
  jam.ascq = 0x8001;
  jam.info = 77;
  struct Case {
    const char* name;
    Fault fault;
    int result;          // doIo result of the hit command
    bool dataIdBroken;   // READ data start with another control id
  } cases[] = {
      {"check condition", Fault::checkCondition(jam), 2, false},
      {"status 1", Fault::status(1), 1, false},
      {"status 0x81", Fault::status(0x81), 0x81, false},
      {"wrong id in status", Fault::wrongCtrlIdInStatus(), kIoCtrlIdMismatch, false},
      {"wrong id in data", Fault::wrongCtrlIdInData(), 0, true},
      {"short transfers", Fault::shortTransfers(3), 0, false},
      {"zero length", Fault::zeroLength(), kIoZeroLength, false},
      {"stall data", Fault::stall(Phase::Data), kIoStall, false},
      {"stall status", Fault::stall(Phase::Status), kIoStall, false},
      {"stall command", Fault::stall(Phase::Command), kIoStall, false},
      {"unplug data", Fault::unplug(Phase::Data), kIoNoDevice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(Generation::Two);
    // The table entry is const, so the match conditions are set on a copy.
    Fault f = c.fault;
    // Tying the fault to READ keeps other commands, such as the sense fetch below, from triggering
    // it.
    f.when.opcode = 0xA8;
    f.when.skip = 1;  // the first READ passes
    d.addFault(f);
    std::vector<uint8_t> buf(36);
    ASSERT_EQ(d.doIo(g2Read(0x43, 36).data(), Direction::In, buf.data(), 36), 0);
    EXPECT_EQ(d.doIo(g2Read(0x43, 36).data(), Direction::In, buf.data(), 36), c.result);
    // Results from 0 up are status bytes, so the command ran to its end and the data can be
    // checked; for the other failures the buffer's content is not examined.
    if (c.result >= 0) {
      EXPECT_EQ(be(buf.data(), 2) != kCtrl, c.dataIdBroken);
    }
    if (c.result == 2) {
      auto s = sense(d);
      EXPECT_EQ(s[5], 3);
      EXPECT_EQ(be(&s[7], 2), 0x8001u);
      EXPECT_EQ(be(&s[9], 4), 77u);
    }
    // Recovery depends on the failure: an unplugged device must be replugged, and a halted bulk IN
    // pipe must be cleared. A stall in the command phase leaves no bulk IN halt, as the command
    // goes over the control pipe.
    if (c.result == kIoNoDevice) {
      EXPECT_FALSE(d.present());
      d.replug();
    } else if (c.result == kIoStall && c.fault.phase != Phase::Command) {
      // The halt stays until cleared; the next command's data or status stalls.
      EXPECT_EQ(d.doIo(g2Read(0x43, 36).data(), Direction::In, buf.data(), 36), kIoStall);
      // For a READ both data and status arrive on bulk IN, so clearing this one pipe covers both
      // stall cases.
      d.clearHalt(Pipe::BulkIn);
    }
    // Faults hit once; the device then works.
    EXPECT_EQ(d.doIo(g2Read(0x43, 36).data(), Direction::In, buf.data(), 36), 0);
    EXPECT_EQ(be(buf.data(), 2), kCtrl);
  }
}

TEST(ScannerSim, ShortTransfersSplitTheDataPhase) {
  Device d(Generation::Two);
  // The limit of 4 splits 10 bytes into transfers of 4, 4 and 2, hence the three transfers counted
  // below.
  d.addFault(Fault::shortTransfers(4, Match(0xA8)));
  size_t got = 0, total = 0;
  ASSERT_EQ(d.transfer(Pipe::Control, g2Read(0x43, 10).data(), 12, &got), Outcome::Ok);
  uint8_t buf[16];
  int transfers = 0;
  // A failed ASSERT returns from the test, so an error or a pending transfer cannot keep this loop
  // going.
  while (total < 10) {
    ASSERT_EQ(d.transfer(Pipe::BulkIn, buf, sizeof buf, &got), Outcome::Ok);
    EXPECT_LE(got, 4u);
    total += got;
    ++transfers;
  }
  EXPECT_EQ(transfers, 3);
  // The status comes as a transfer of its own and is never joined to the last data bytes, though
  // the 16-byte buffer has room for both.
  ASSERT_EQ(d.transfer(Pipe::BulkIn, buf, sizeof buf, &got), Outcome::Ok);
  EXPECT_EQ(got, 3u);  // the status phase ends the transfer
  // With the status taken the command is over, and bulk IN has nothing more to give.
  EXPECT_EQ(d.transfer(Pipe::BulkIn, buf, sizeof buf, &got), Outcome::Pending);
}

TEST(ScannerSim, UnplugAfterCommandsAndReplug) {
  Device d(Generation::Two);
  int hooks = 0;
  d.onUnplug([&] { ++hooks; });
  // The two -1 values match any opcode and any type, and 2 is the number of matching commands to
  // let through: the third one unplugs the device.
  d.addFault(Fault::unplug(Phase::Command, Match(-1, -1, 2)));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(d.doIo(g2(0xE6).data(), Direction::None, nullptr, 0), 0);
  EXPECT_EQ(d.doIo(g2(0xE6).data(), Direction::None, nullptr, 0), kIoNoDevice);
  EXPECT_EQ(hooks, 1);
  size_t got;
  uint8_t b[8];
  // The loss affects the whole device, so even the interrupt pipe, which took no part in the
  // failed command, reports it.
  EXPECT_EQ(d.transfer(Pipe::InterruptIn, b, 8, &got), Outcome::NoDevice);
  d.replug();
  EXPECT_EQ(d.doIo(g2(0xE6).data(), Direction::None, nullptr, 0), 0);
}

TEST(ScannerSim, SendDataLandInTranscriptAndNvm) {
  Device d(Generation::Two);
  std::vector<uint8_t> win(96, 0x11);
  ASSERT_EQ(d.doIo(g2(0xE4, {{10, 96}}).data(), Direction::Out, win.data(), 96), 0);
  EXPECT_EQ(d.window(), win);

  // Whole-record write, version 2 frame: record bytes 5..248 from frame byte 7.
  std::vector<uint8_t> frame(263, 0);
  frame[2] = 2;
  // 263 is 0x107, stored as 01 07 in bytes 3 and 4.
  frame[3] = 263 >> 8;
  frame[4] = 263 & 0xFF;
  frame[6] = 20;
  // Record byte 33 lies 28 bytes after record byte 5, the first one carried, so it travels in
  // frame byte 7 + 28 = 35.
  frame[7 + 28] = 0x42;  // record byte 33: BornMonth high byte
  ASSERT_EQ(d.doIo(g2Send(0x85, 263).data(), Direction::Out, frame.data(), 263), 0);
  std::vector<uint8_t> rec(261);
  ASSERT_EQ(d.doIo(g2Read(0x69, 261).data(), Direction::In, rec.data(), 261), 0);
  // Finding the value at 33 and not at 35 shows that the device unpacked the frame instead of
  // storing it as it came.
  EXPECT_EQ(rec[33], 0x42);
  EXPECT_EQ(be(&rec[0], 2), kCtrl);
  EXPECT_EQ(be(&rec[3], 2), 261u);

  // A tag written is read back behind its 4-byte head.
  std::vector<uint8_t> tag = {0, 0, 1, 4, 0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(d.doIo(g2Send(0x104, 8).data(), Direction::Out, tag.data(), 8), 0);
  std::vector<uint8_t> back(8);
  ASSERT_EQ(d.doIo(g2Read(0x104, 8).data(), Direction::In, back.data(), 8), 0);
  EXPECT_EQ(be(&back[4], 4), 0xDEADBEEFu);
  EXPECT_EQ(back[3], 4);

  auto t = d.transcript();
  // The window, two SENDs and two READs make five commands; entry 1 is the record write and entry
  // 3 the tag write.
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[1].dataOut, frame);
  EXPECT_EQ(t[3].block[0], 0xAA);
  EXPECT_EQ(d.lastSent(0x104), tag);
}

TEST(ScannerSim, Generation1FramingAndSense) {
  Device d(Generation::One);
  d.loadPaper({Page::ramp(50)});
  // Generation 1 INQUIRY and REQUEST SENSE carry their length in byte 4, while READ below has its
  // qualifier in bytes 4 and 5 and its length in bytes 6 to 8.
  uint8_t inquiry[10] = {0x12, 0, 0, 0, 96};
  std::vector<uint8_t> buf(128);
  ASSERT_EQ(d.doIo(inquiry, Direction::In, buf.data(), 96), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[8]), 7), "SIMSCAN");

  uint8_t read[10] = {0x28, 0, 0, 0, 0x0A, 0x0D, 0, 0, 80};
  // The page has 50 bytes and 80 are asked for, so the READ ends with status 2 and the sense
  // reports 50 valid bytes.
  ASSERT_EQ(d.doIo(read, Direction::In, buf.data(), 80), 2);
  EXPECT_EQ(buf[49], 49);
  uint8_t requestSense[10] = {0x03, 0, 0, 0, 22};
  std::vector<uint8_t> s(22);
  ASSERT_EQ(d.doIo(requestSense, Direction::In, s.data(), 22), 0);
  EXPECT_EQ(s[0], 0x70);
  // The fields sit elsewhere than in generation 2: the information is at byte 3 instead of 9 and
  // the condition code at byte 12 instead of 7.
  EXPECT_EQ(be(&s[3], 4), 50u);
  EXPECT_EQ(be(&s[12], 2), kEndOfPage);

  // A command block on bulk OUT, a 1-byte status on bulk IN.
  size_t got;
  uint8_t tur[10] = {};
  ASSERT_EQ(d.transfer(Pipe::BulkOut, tur, 10, &got), Outcome::Ok);
  uint8_t st[4];
  ASSERT_EQ(d.transfer(Pipe::BulkIn, st, 4, &got), Outcome::Ok);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(st[0], 0);
  // Generation 1 takes its commands on bulk OUT only; the control pipe, which carries them in
  // generation 2, stalls.
  EXPECT_EQ(d.transfer(Pipe::Control, tur, 10, &got), Outcome::Stall);
}

// Generation 1: a SEND whose host went away before its data. The next
// command block (a short transfer, not the 512 bytes awaited) is a command of
// its own; data of whole packets are still the data.
TEST(ScannerSim, Generation1CommandBlockEndsADataPhaseTheHostGaveUp) {
  Device d(Generation::One);
  size_t got = 0;
  // Bytes 6 to 8 hold the length: 00 04 00 is 1024.
  uint8_t send[10] = {0x2A, 0, 0x81, 0, 0, 0, 0, 0x04, 0};  // 1,024 bytes of gamma
  ASSERT_EQ(d.transfer(Pipe::BulkOut, send, 10, &got), Outcome::Ok);
  std::vector<uint8_t> data(1024, 7);
  ASSERT_EQ(d.transfer(Pipe::BulkOut, data.data(), 512, &got), Outcome::Ok);  // one whole packet
  EXPECT_EQ(got, 512u);
  uint8_t inquiry[10] = {0x12, 0, 0, 0, 96};
  std::vector<uint8_t> buf(96);
  // 512 bytes of the SEND are still due when this 10-byte block arrives on the same bulk OUT pipe.
  ASSERT_EQ(d.doIo(inquiry, Direction::In, buf.data(), 96), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[8]), 7), "SIMSCAN");
  const std::vector<Record> t = d.transcript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].dataOut.size(), 512u);
  // -1 marks a command that never reached its status; the 512 bytes received before that stay in
  // its record.
  EXPECT_EQ(t[0].status, -1);
  EXPECT_EQ(t[1].block[0], 0x12);
  EXPECT_EQ(t[1].status, 0);
  // A SEND whose data come whole.
  ASSERT_EQ(d.doIo(send, Direction::Out, data.data(), 1024), 0);
  EXPECT_EQ(d.lastSent(0x81, 0).size(), 1024u);
}

TEST(ScannerSim, ButtonReports) {
  Device d(Generation::Two);
  uint8_t b[8];
  size_t got = 0;
  EXPECT_EQ(d.transfer(Pipe::InterruptIn, b, 8, &got), Outcome::Pending);
  // One report answers one interrupt transfer; an empty queue gives Pending, not an error or a
  // report of zeros.
  d.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(d.transfer(Pipe::InterruptIn, b, 8, &got), Outcome::Ok);
  EXPECT_EQ(got, 8u);
  EXPECT_EQ(b[6], 7);
  EXPECT_EQ(d.transfer(Pipe::InterruptIn, b, 8, &got), Outcome::Pending);
}

TEST(ScannerSim, UnknownCommandIsInvalid) {
  Device d(Generation::Two);
  EXPECT_EQ(d.doIo(g2(0x55).data(), Direction::None, nullptr, 0), 2);
  auto s = sense(d);
  // Key 5 together with kInvalidCommand tells an unknown opcode from a paper or device condition.
  EXPECT_EQ(s[5], 5);
  EXPECT_EQ(be(&s[7], 2), kInvalidCommand);
}

}  // namespace

namespace {

TEST(ScannerSim, StandingConditionReportedByEveryRequestSense) {
  Device d(Generation::Two);
  Sense jam;
  jam.key = 3;
  jam.ascq = 0x8001;
  // Unlike an end of page, which one sense fetch uses up, this condition stays until another is
  // set; a default Sense takes it away.
  d.setStandingCondition(jam);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> s = sense(d);
    EXPECT_EQ(s[5], 3);
    EXPECT_EQ(be(&s[7], 2), 0x8001u) << i;
  }
  d.setStandingCondition(Sense{});
  EXPECT_EQ(sense(d)[5], 0);
}

TEST(ScannerSim, ImprinterFixture) {
  Device d(Generation::Two);
  d.addImprinter(false);
  EXPECT_EQ(d.inquiry()[97] & 0x04, 0x04);
  std::vector<uint8_t> status(71), info(74);
  ASSERT_EQ(d.doIo(g2Read(0x200, 71).data(), Direction::In, status.data(), 71), 0);
  // Bit 0 of byte 7 stands for presence and bit 1 for a ready head, so 1 here and 2 in the next
  // test cover the two flags apart.
  EXPECT_EQ(status[7], 1);  // present, head not ready
  ASSERT_EQ(d.doIo(g2Read(0x201, 74).data(), Direction::In, info.data(), 74), 0);
  EXPECT_EQ(be(&info[7], 4), 100000u);
}

TEST(ScannerSim, ImprinterPersonality) {
  Device d(Generation::Two);
  ImprinterSetup setup;
  setup.present = false;
  // Twenty status bytes land at offsets 14 to 33, so the last is 0xA0 + 19 = 0xB3. The zeros
  // checked at 13 and 34 show that the copy does not spill over at either end.
  for (size_t i = 0; i < setup.status.size(); ++i) setup.status[i] = uint8_t(0xA0 + i);
  // Values are answered as 4-byte big-endian words from byte 7 on; 0xFFFFFFFF makes sure that the
  // full 32 bits survive.
  setup.values = {0x01020304, 5, 0xFFFFFFFF, 0};
  d.addImprinter(setup);
  std::vector<uint8_t> status(71), info(74);
  ASSERT_EQ(d.doIo(g2Read(0x200, 71).data(), Direction::In, status.data(), 71), 0);
  EXPECT_EQ(status[7], 2);  // absent, head ready
  EXPECT_EQ(status[13], 0);
  EXPECT_EQ(status[14], 0xA0);
  EXPECT_EQ(status[33], 0xB3);
  EXPECT_EQ(status[34], 0);
  ASSERT_EQ(d.doIo(g2Read(0x201, 74).data(), Direction::In, info.data(), 74), 0);
  EXPECT_EQ(be(&info[7], 4), 0x01020304u);
  EXPECT_EQ(be(&info[11], 4), 5u);
  EXPECT_EQ(be(&info[15], 4), 0xFFFFFFFFu);
  // A set answer takes precedence.
  d.setReadAnswer(0x201, std::vector<uint8_t>(74, 0x11));
  ASSERT_EQ(d.doIo(g2Read(0x201, 74).data(), Direction::In, info.data(), 74), 0);
  EXPECT_EQ(info[7], 0x11);

  // Head and motor follow their switches; settings and 0xB2 are kept in order.
  auto send = [&](uint16_t type, std::vector<uint8_t> data) {
    ASSERT_EQ(d.doIo(g2Send(type, uint32_t(data.size())).data(), Direction::Out, data.data(),
                     uint32_t(data.size())), 0);
  };
  // The last byte is the switch: 1 turns the head on and 0 off, while 5 runs the motor and 2 stops
  // it.
  const std::vector<uint8_t> head{0, 0, 1, 0, 0, 0, 8, 1}, start{0, 0, 1, 0, 0, 0, 8, 5}, b2(9, 3);
  send(0x20C, head);
  send(0x20D, start);
  send(0x207, {7});
  send(0x20B, {1});
  send(0xB2, b2);
  send(0x202, {2});
  ImprinterState st = d.imprinterState();
  EXPECT_TRUE(st.headEnabled);
  EXPECT_TRUE(st.motorRunning);
  EXPECT_EQ(st.motorMode, 5);
  using Setting = std::pair<uint16_t, std::vector<uint8_t>>;
  // The head and motor commands appear as state and not in this list, and 0x20B is left out too;
  // the rest keep the order of sending.
  EXPECT_EQ(st.settings, (std::vector<Setting>{{0x207, {7}}, {0xB2, b2}, {0x202, {2}}}));
  send(0x20C, {0, 0, 1, 0, 0, 0, 8, 0});
  send(0x20D, {0, 0, 1, 0, 0, 0, 8, 2});
  st = d.imprinterState();
  EXPECT_FALSE(st.headEnabled);
  EXPECT_FALSE(st.motorRunning);
  // The mode keeps the last value sent, even one that stops the motor.
  EXPECT_EQ(st.motorMode, 2);
}

// Read mode: the sent image comes back inverted between RESERVE and RELEASE
// UNIT link 3, and READ 0x43 reports what the 0x9A block described.
TEST(ScannerSim, ReadModeHandsBackTheProcessedImage) {
  Device d(Generation::Two);
  d.padByte = 0xAB;
  d.loadPaper({Page::solid(8, 0x55)});
  auto send = [&](uint16_t type, std::vector<uint8_t> data) {
    ASSERT_EQ(d.doIo(g2Send(type, uint32_t(data.size())).data(), Direction::Out, data.data(),
                     uint32_t(data.size())), 0);
  };
  std::vector<uint8_t> description(36, 0);
  description[2] = 0x64;
  description[3] = 0x24;
  description[7] = 0x10;                       // gray 8
  description[11] = 30;                        // width
  description[15] = 20;                        // height
  // The size matches 30 by 20 at one byte a pixel; 600 is 0x258, stored as 02 58.
  description[18] = 600 >> 8, description[19] = 600 & 0xFF;  // size
  send(0x9A, description);
  std::vector<uint8_t> image(600);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
  send(0, image);

  std::vector<uint8_t> buf(512);
  // Byte 11 holds the link number. From this RESERVE on, image READs take the sent image instead
  // of the loaded paper.
  ASSERT_EQ(d.doIo(g2(0xE6, {{11, 3}}).data(), Direction::None, nullptr, 0), 0);
  ASSERT_EQ(d.doIo(g2Read(0, 512).data(), Direction::In, buf.data(), 512), 0);
  EXPECT_EQ(buf[0], 0xFF);
  // ~ promotes its operand to int, so the outer cast is needed to get a byte back: 511 * 7 mod 256
  // is 0xF9, inverted 0x06.
  EXPECT_EQ(buf[511], uint8_t(~uint8_t(511 * 7)));
  // The first READ took 512 of 600 bytes, which leaves 88: bytes 0 to 87 are image and the rest is
  // padding.
  ASSERT_EQ(d.doIo(g2Read(0, 512).data(), Direction::In, buf.data(), 512), 2);
  EXPECT_EQ(buf[87], uint8_t(~uint8_t(599 * 7)));
  EXPECT_EQ(buf[88], 0xAB);
  auto s = sense(d);
  EXPECT_EQ(be(&s[7], 2), kEndOfPage);
  EXPECT_EQ(be(&s[9], 4), 88u);
  ASSERT_EQ(d.doIo(g2(0xE7, {{11, 3}}).data(), Direction::None, nullptr, 0), 0);

  // The 0xEE fill proves that the device wrote the zero field at byte 16 itself.
  std::vector<uint8_t> info(36, 0xEE);
  ASSERT_EQ(d.doIo(g2Read(0x43, 36).data(), Direction::In, info.data(), 36), 0);
  EXPECT_EQ(be(&info[0], 2), kCtrl);
  EXPECT_EQ(be(&info[4], 4), 30u);
  EXPECT_EQ(be(&info[8], 4), 20u);
  EXPECT_EQ(be(&info[12], 4), 600u);
  EXPECT_EQ(be(&info[16], 2), 0u);
  EXPECT_EQ(be(&info[18], 4), 30u);
  EXPECT_EQ(be(&info[22], 4), 0x10u);

  // A release before the end drops the rest; image READs then go to the paper.
  ASSERT_EQ(d.doIo(g2(0xE6, {{11, 3}}).data(), Direction::None, nullptr, 0), 0);
  ASSERT_EQ(d.doIo(g2Read(0, 4).data(), Direction::In, buf.data(), 4), 0);
  ASSERT_EQ(d.doIo(g2(0xE7, {{11, 3}}).data(), Direction::None, nullptr, 0), 0);
  // This READ asks for just the page's 8 bytes and still gets status 2: taking the last byte
  // reports the end of the page even when nothing is padded.
  ASSERT_EQ(d.doIo(g2Read(0, 8).data(), Direction::In, buf.data(), 8), 2);
  EXPECT_EQ(buf[0], 0x55);
}

}  // namespace

namespace {

// A generation-1 READ or SEND block: type, read type, qualifier, length.
std::vector<uint8_t> g1Data(uint8_t op, uint8_t type, uint16_t qualifier, uint32_t len, uint8_t readType = 0) {
  // The length has three bytes here, so lengths from 0x1000000 up lose their top bits; 1024
  // becomes 00 04 00.
  return {op, 0, type, readType, uint8_t(qualifier >> 8), uint8_t(qualifier), uint8_t(len >> 16), uint8_t(len >> 8),
          uint8_t(len), 0};
}

// Returns the buffer even when the command fails; a caller that needs the outcome passes status.
std::vector<uint8_t> g1Read(Device& d, uint8_t type, uint16_t qualifier, uint32_t len, uint8_t readType = 0,
                            int* status = nullptr) {
  std::vector<uint8_t> out(len);
  const int s = d.doIo(g1Data(0x28, type, qualifier, len, readType).data(), Direction::In, out.data(), len);
  if (status) *status = s;
  return out;
}

// The block's length comes from the data's size, so the two cannot disagree; the result is that of
// doIo, 0 on success.
int g1Send(Device& d, uint8_t type, uint16_t qualifier, std::vector<uint8_t> data) {
  return d.doIo(g1Data(0x2A, type, qualifier, uint32_t(data.size())).data(), Direction::Out, data.data(),
                uint32_t(data.size()));
}

// Uses EXPECT for the same reason as sense(). The key is in byte 2 and the condition code in bytes
// 12 and 13.
std::vector<uint8_t> g1Sense(Device& d) {
  uint8_t block[10] = {0x03, 0, 0, 0, 22};
  std::vector<uint8_t> s(22);
  EXPECT_EQ(d.doIo(block, Direction::In, s.data(), 22), 0);
  return s;
}

}  // namespace

TEST(ScannerSim, Generation1InquiryPerUnit) {
  Device d(Generation::One);
  const std::vector<uint8_t> record = d.inquiry();
  ASSERT_EQ(record.size(), Gen1InquiryRecord::kSize);
  EXPECT_EQ(record[4], 160);
  const Gen1InquiryRecord built;
  // The first 36 bytes are left out of the comparison; from there on the device's default record
  // equals a freshly built one.
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 36, record.end()),
            std::vector<uint8_t>(built.bytes().begin() + 36, built.bytes().end()));
  d.setUnitInquiry(2, std::vector<uint8_t>(40, 0x22));
  struct Case {
    uint8_t unit;
    int status;
    uint8_t first;
  } cases[] = {{0, 0, 0x06}, {2, 0, 0x22}, {1, 2, 0}, {7, 2, 0}};
  for (const Case& c : cases) {
    // The unit number takes the top three bits of byte 1: unit 2 gives 0x40 and unit 7 gives 0xE0.
    uint8_t block[10] = {0x12, uint8_t(c.unit << 5), 0, 0, 20};
    std::vector<uint8_t> out(20, 0xEE);
    EXPECT_EQ(d.doIo(block, Direction::In, out.data(), 20), c.status) << int(c.unit);
    // For an unknown unit the expected 0 replaces the 0xEE fill, so the data phase delivers zeros
    // before status 2 reports the error.
    EXPECT_EQ(out[0], c.first) << int(c.unit);
    if (c.status == 2) {
      const std::vector<uint8_t> s = g1Sense(d);
      EXPECT_EQ(s[2], 5);
      EXPECT_EQ(be(&s[12], 2), kInvalidUnit);
    }
  }
  // An empty record removes the unit, so the same INQUIRY that worked above now fails.
  d.setUnitInquiry(2, {});
  uint8_t block[10] = {0x12, 0x40, 0, 0, 5};
  uint8_t out[5];
  EXPECT_EQ(d.doIo(block, Direction::In, out, 5), 2);
  d.setInquiry(Gen1InquiryRecord().clock().accessoryState().ultrasonic(0, true));
  const std::vector<uint8_t> set = d.inquiry();
  EXPECT_EQ(set[157] & 1, 1);
  EXPECT_EQ(set[93] & 0x80, 0x80);
  EXPECT_EQ(set[128] & 1, 1);
  EXPECT_EQ(set[133] & 4, 4);
}

TEST(ScannerSim, Generation1AnswersByQualifierAndReadType) {
  Device d(Generation::One);
  // Four overlapping answers test the precedence: qualifier with read type, then qualifier alone,
  // then read type alone, then the answer for the type. Qualifier 5 with read type 7 therefore
  // gives 0x05, not 0x07.
  d.setReadAnswer(0xD2, {0xA0});
  d.setReadAnswer(0xD2, 0x0005, kAny, {0x05});
  d.setReadAnswer(0xD2, 0x0005, 3, {0x53});
  d.setReadAnswer(0xD2, kAny, 7, {0x07});
  // Queued answers are used in turn and the last one repeats, so the order of the table's final
  // three cases matters: 0x61, 0x62, 0x62.
  d.queueReadAnswers(0xD2, 0x0006, kAny, {{0x61}, {0x62}});
  struct Case {
    uint16_t qualifier;
    uint8_t readType;
    uint8_t answer;
  } cases[] = {{0x0005, 0, 0x05}, {0x0005, 3, 0x53}, {0x0009, 7, 0x07}, {0x0005, 7, 0x05}, {0x0009, 0, 0xA0},
               {0x0006, 0, 0x61}, {0x0006, 0, 0x62}, {0x0006, 0, 0x62}};
  for (const Case& c : cases)
    EXPECT_EQ(g1Read(d, 0xD2, c.qualifier, 4, c.readType)[0], c.answer) << c.qualifier << " " << int(c.readType);

  EXPECT_EQ(g1Send(d, 0xD2, 0x0003, {1, 2, 3}), 0);
  EXPECT_EQ(g1Send(d, 0xD2, 0x0004, {4}), 0);
  EXPECT_EQ(d.lastSent(0xD2, 0x0003), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(d.lastSent(0xD2, 0x0004), (std::vector<uint8_t>{4}));
  // Without a qualifier the latest SEND of the type counts, whichever qualifier it had.
  EXPECT_EQ(d.lastSent(0xD2), (std::vector<uint8_t>{4}));
  EXPECT_TRUE(d.lastSent(0xD2, 0x0005).empty());
}

TEST(ScannerSim, Generation1NvmAndOemRecord) {
  Device d(Generation::One);
  const std::vector<uint8_t> nvm = d.nvm();
  ASSERT_EQ(nvm.size(), 128u);
  EXPECT_EQ(be(&nvm[32], 2), 2019u);  // born year, big-endian
  EXPECT_EQ(g1Read(d, 0x69, kDefaultQualifier, 128), nvm);
  // Reading with qualifier 0 gives zeros instead of the record, although a write with qualifier 0
  // does reach it below.
  EXPECT_EQ(g1Read(d, 0x69, 0, 128), std::vector<uint8_t>(128, 0));

  std::vector<uint8_t> record(128);
  for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i * 7);
  for (uint16_t qualifier : {uint16_t(0), uint16_t(0x0A0D), uint16_t(0x1234)}) {
    // Byte 0 becomes 0x00, 0x0D and 0x34 in turn, so each write differs from the one before and a
    // dropped write would show.
    record[0] = uint8_t(qualifier);
    EXPECT_EQ(g1Send(d, 0x85, qualifier, record), 0);
    EXPECT_EQ(d.nvm(), record) << qualifier;
  }
  std::vector<uint8_t> oem(176, 0x4F);
  EXPECT_EQ(g1Send(d, 0x85, kOemQualifier, oem), 0);
  EXPECT_EQ(d.oemRecord(), oem);
  // The OEM record is stored apart: writing it leaves the NVM record alone.
  EXPECT_EQ(d.nvm(), record);
  EXPECT_EQ(g1Read(d, 0x69, kOemQualifier, 176), oem);
  d.setOemRecord(std::vector<uint8_t>(160, 0x16));
  EXPECT_EQ(g1Read(d, 0x69, kOemQualifier, 160), std::vector<uint8_t>(160, 0x16));

  d.nvmWriteProtected = true;
  // A protected device still answers 0, so a host learns only by reading back that nothing was
  // stored.
  EXPECT_EQ(g1Send(d, 0x85, 0x0A0D, std::vector<uint8_t>(128, 1)), 0);
  EXPECT_EQ(g1Send(d, 0x85, kOemQualifier, std::vector<uint8_t>(160, 1)), 0);
  EXPECT_EQ(d.nvm(), record);
  EXPECT_EQ(d.oemRecord(), std::vector<uint8_t>(160, 0x16));
}

TEST(ScannerSim, Generation1Lamp) {
  Device d(Generation::One);
  // The 2 is the number of reads that report warming up: after switching on, the lamp answers 2, 2
  // and then 1.
  d.calibration().setLamp(Lamp::Off, 2);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 0);
  EXPECT_EQ(g1Send(d, 0xA0, 0, {1}), 0);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 2);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 2);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 1);
  // Value 5 is reported at once, and so is the return from 5 to 1; only the start from off went
  // through the warm-up.
  EXPECT_EQ(g1Send(d, 0xA0, 0, {5}), 0);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 5);
  EXPECT_EQ(g1Send(d, 0xA0, 0, {1}), 0);
  EXPECT_EQ(g1Read(d, 0xA0, kDefaultQualifier, 1)[0], 1);
  EXPECT_EQ(g1Send(d, 0xA0, 0, {0}), 0);
  EXPECT_EQ(d.calibration().lamp(), Lamp::Off);
  // Counts the four writes above, 1, 5, 1 and 0; reads do not add to it.
  EXPECT_EQ(d.calibration().sends(0xA0), 4u);
  // Accessory state: zeros unless an answer is set.
  EXPECT_EQ(g1Read(d, 0x64, kDefaultQualifier, 8), std::vector<uint8_t>(8, 0));
  d.setReadAnswer(0x64, {0x81, 0, 0, 0, 0, 0, 0, 2});
  EXPECT_EQ(g1Read(d, 0x64, kDefaultQualifier, 8)[7], 2);
}
