// Emulated document scanner for tests: plays the device side of both USB
// command framings, independent of any USB stack.
//
// Generation 2: a 12-byte command block arrives as a vendor control transfer
// (0x40, request 4), data move on the bulk pipes, and a 3-byte status (control
// id high byte first, then the status byte) is read from bulk IN.
// Generation 1: a 10-byte command block arrives on bulk OUT, data move on the
// bulk pipes, and a 1-byte status is read from bulk IN.
// After status 2 the host asks REQUEST SENSE for the pending sense data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "gen1_inquiry_record.h"
#include "imprinter_sim.h"
#include "inquiry_record.h"
#include "read_mode_sim.h"
#include "scan_personality.h"
#include "scanner_sim_calib.h"

namespace scansim {

enum class Generation { One, Two };

// Logical pipes of the device; the USB adapter maps endpoint addresses to them.
enum class Pipe { Control, BulkOut, BulkIn, InterruptIn };

// Result of one transfer on a pipe.
enum class Outcome {
  Ok,        // completed; *actual bytes moved (may be 0 for a zero-length packet)
  Pending,   // nothing to deliver yet (the host keeps the transfer queued)
  Stall,     // the endpoint answered STALL (halted until cleared, except on Control)
  NoDevice,  // the device is unplugged
};

// Phase of one command, used to place faults.
enum class Phase { Command, Data, Status };

// ASC/ASCQ words the model reports on its own.
constexpr uint16_t kEndOfPage = 0x8004;
constexpr uint16_t kEndOfFeed = 0x8022;
constexpr uint16_t kEndOfStack = 0x8026;
constexpr uint16_t kNoPaper = 0x8003;
constexpr uint16_t kInvalidCommand = 0x2000;
constexpr uint16_t kInvalidUnit = 0x2500;
constexpr uint16_t kInvalidParameterField = 0x2600;  // invalid field in parameter list

// Generation 1: the qualifier of READ and SEND blocks (bytes 4-5) that the
// driver's four-argument READ uses, and the one of the OEM record.
constexpr uint16_t kDefaultQualifier = 0x0A0D;
constexpr uint16_t kOemQualifier = 0xF0;
constexpr int kAny = -1;
// wMaxPacketSize of the bulk endpoints (high speed): a transfer whose length
// is not a multiple of it ends in a short packet.
constexpr size_t kBulkPacketSize = 512;

struct Sense {
  uint8_t responseCode = 0x70;
  uint8_t key = 0;
  uint16_t ascq = 0;      // ASC in the high byte, ASCQ in the low byte
  uint32_t info = 0;      // valid bytes of an image transfer that ended early
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;
  uint16_t jpegDri = 0;   // generation 2 only
  uint32_t scanMode = 0;  // generation 2 only
  uint32_t bytesPerLine = 0;  // generation 2 only
};

// One page image: its bytes, and the condition the device reports when they
// run out (end of page by default; end of feed, end of stack or any other).
struct Page {
  std::vector<uint8_t> data;
  uint16_t end = kEndOfPage;

  static Page ramp(size_t bytes, uint8_t seed = 0);  // byte i = seed + i (mod 256)
  static Page solid(size_t bytes, uint8_t value);
};

// Which commands a fault applies to: the operation code and READ/SEND data
// type (-1 = any), how many matching commands pass first, and how many
// matching commands it then hits (0 = every one from then on).
struct Match {
  Match(int op = -1, int type = -1, unsigned skipFirst = 0, unsigned hits = 1)
      : opcode(op), dataType(type), skip(skipFirst), times(hits) {}
  int opcode;
  int dataType;
  unsigned skip;
  unsigned times;
};

struct Fault {
  enum class Kind {
    CheckCondition,     // status 2; the next REQUEST SENSE returns `sense`
    StatusByte,         // status `statusByte` (any value)
    WrongCtrlIdStatus,  // generation 2: status carries another control id
    WrongCtrlIdData,    // generation 2: READ data start with another control id
    ShortTransfers,     // bulk IN data delivered in transfers of at most `chunk` bytes
    ZeroLength,         // the first bulk IN data transfer completes with no bytes
    Stall,              // the pipe of `phase` stalls
    Unplug,             // the device disappears at `phase`
    Silent,             // the data phase delivers nothing: bulk IN stays pending
  };
  Kind kind = Kind::CheckCondition;
  Match when;
  Phase phase = Phase::Data;
  Sense sense;
  uint8_t statusByte = 1;
  uint32_t chunk = 1;

  static Fault checkCondition(const Sense& sense, Match when = {});
  static Fault status(uint8_t statusByte, Match when = {});
  static Fault wrongCtrlIdInStatus(Match when = {});
  static Fault wrongCtrlIdInData(Match when = {});
  static Fault shortTransfers(uint32_t chunk, Match when = {});
  static Fault zeroLength(Match when = {});
  static Fault stall(Phase phase, Match when = {});
  static Fault unplug(Phase phase, Match when = {});
  // The device stops answering in the data phase of a hit command: its bulk
  // IN transfers stay pending until the host sends the next command block.
  static Fault silent(Match when = {});
};

// One command as the device saw it.
struct Record {
  std::vector<uint8_t> block;
  std::vector<uint8_t> dataIn;   // bytes delivered to the host
  std::vector<uint8_t> dataOut;  // bytes received from the host
  int status = -1;               // status byte sent, -1 when the status phase was not reached
};

// Transport errors of Device::doIo.
constexpr int kIoStall = -1;
constexpr int kIoNoDevice = -2;
constexpr int kIoZeroLength = -3;
constexpr int kIoCtrlIdMismatch = -4;
constexpr int kIoPending = -5;

enum class Direction { None, In, Out };

class Device {
 public:
  explicit Device(Generation generation);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Generation generation() const { return generation_; }

  // --- set-up (any thread) ---
  void loadPaper(std::vector<Page> pages);
  size_t pagesLeft() const;
  void addFault(const Fault& fault);
  void clearFaults();
  // Answer of READ `dataType` (generation 2: its first two bytes are replaced by
  // the control id of the command); shorter answers are padded with zeros.
  void setReadAnswer(uint16_t dataType, std::vector<uint8_t> answer);
  // Answers of READ `dataType` given in turn; the last one then repeats.
  void queueReadAnswers(uint16_t dataType, std::vector<std::vector<uint8_t>> answers);
  // Generation 1: answers only for READs whose qualifier (bytes 4-5) and read
  // type (byte 3) match (kAny matches all); they come before the answers of
  // the two forms above, the closest match first.
  void setReadAnswer(uint16_t dataType, int qualifier, int readType, std::vector<uint8_t> answer);
  void queueReadAnswers(uint16_t dataType, int qualifier, int readType,
                        std::vector<std::vector<uint8_t>> answers);
  // Pages READ `dataType` (not 0) delivers as it delivers image data: each
  // READ exactly its count, padByte after a page's end, the draining READ
  // ending with the page's condition and the valid count; no control id.
  // With the pages used up, READ answers as set or built in.
  void loadStream(uint16_t dataType, std::vector<Page> pages);
  // A condition every REQUEST SENSE reports (after any sense pending);
  // Sense{} ends it.
  void setStandingCondition(const Sense& sense);
  // An imprinter: inquiry byte 97 bit 2, READ 0x200 status (byte 7: bit 0
  // present, bit 1 head ready) and READ 0x201 information (imprinter_sim.h);
  // answers set by setReadAnswer take precedence.
  void addImprinter(bool headReady = true);
  void addImprinter(const ImprinterSetup& setup);
  ImprinterState imprinterState() const;
  void setInquiry(std::vector<uint8_t> data);
  void setInquiry(const InquiryRecord& record);
  void setInquiry(const Gen1InquiryRecord& record);
  std::vector<uint8_t> inquiry() const;
  // Generation 1: the record of logical unit `unit` (block byte 1 bits 5-7);
  // unit 0 is the one above. An empty record removes the unit: its INQUIRY
  // then reports an invalid unit (key 5, 0x2500).
  void setUnitInquiry(uint8_t unit, std::vector<uint8_t> data);
  void setNvm(std::vector<uint8_t> record);
  std::vector<uint8_t> nvm() const;
  void queueButtons(const std::array<uint8_t, 8>& report);
  uint8_t padByte = 0;  // fills image transfers after the end of a page
  // Scanning by sheets (scan_personality.h): once sheets are loaded, RESERVE
  // UNIT starts a sheet and image READs follow the window, the duplex mode and
  // the set-up; the paper stack above is then unused, but for a generation-1
  // flatbed window (no sheet taken, the READs deliver the loaded paper).
  void loadSheets(std::vector<Sheet> sheets);
  size_t sheetsLeft() const;
  void setScanSetup(const ScanSetup& setup);
  void setCorrections(Corrections corrections);
  Window scanWindow() const;  // last SET WINDOW, decoded
  bool nvmWriteProtected = false;  // SEND 0x85 accepted, record unchanged
  // Generation 1: the OEM record (160 or 176 bytes) of READ and SEND 0x85
  // with qualifier 0xF0; every other qualifier of SEND 0x85 replaces the NVM
  // record, and READ 0x69 answers it with qualifier 0x0A0D.
  void setOemRecord(std::vector<uint8_t> record);
  std::vector<uint8_t> oemRecord() const;
  // Lamp, calibration, correction tables and backing plate.
  Calibration& calibration() { return calibration_; }

  // --- observation ---
  std::vector<Record> transcript() const;
  // Whether the transcript keeps the data delivered to the host (it does
  // unless told otherwise; long runs would hold every page).
  void keepDataIn(bool keep);
  void clearTranscript();
  unsigned commandCount() const;
  // Last data sent by SEND (or generation-1 SEND) of `dataType`, empty if none.
  std::vector<uint8_t> lastSent(uint16_t dataType) const;
  // Generation 1: last data of SEND `dataType` with `qualifier`.
  std::vector<uint8_t> lastSent(uint16_t dataType, uint16_t qualifier) const;
  std::vector<uint8_t> window() const;  // last SET WINDOW data

  // --- wire level (the USB adapter) ---
  // One transfer on `pipe`. Control carries a generation-2 command block; on
  // BulkOut an idle generation-1 device takes a command block, otherwise data.
  // IN transfers deliver at most `length` bytes into `buffer`.
  Outcome transfer(Pipe pipe, uint8_t* buffer, size_t length, size_t* actual);
  void clearHalt(Pipe pipe);
  void usbReset();  // clears halts and any half-done command
  bool present() const;
  void unplug();
  void replug();  // back on the bus, idle, halts cleared; paper and fixtures kept
  // Called (outside the device lock) when the device unplugs itself by a fault.
  void onUnplug(std::function<void()> hook);
  // Runs on the host's thread as each command block arrives, before the
  // command goes on; a test may hold a command there.
  void onCommand(std::function<void(const std::vector<uint8_t>& block)> hook);

  // --- command level, without USB ---
  // Runs one command as the transport does: block, data phase (reads until
  // `length` bytes arrived for In, writes them for Out), status. Returns the
  // status byte, or a negative kIo* error. Generation 2 checks the control id
  // of the status; checking the control id of READ data is the caller's part.
  int doIo(const uint8_t* block, Direction direction, uint8_t* buffer, uint32_t length);

 private:
  enum class State { Idle, DataIn, DataOut, Status };
  struct Command;

  Outcome transferLocked(Pipe pipe, uint8_t* buffer, size_t length, size_t* actual, bool* unplugged);
  Outcome startCommand(const uint8_t* block, size_t length, bool* unplugged);
  void prepare(Command& cmd);
  void prepareGen2(Command& cmd);
  void prepareGen1(Command& cmd);
  void finishDataOut(Command& cmd);
  void answerRead(Command& cmd, uint16_t dataType, uint32_t length);
  void answerImage(Command& cmd, uint32_t length);
  void answerPage(Command& cmd, uint32_t length, std::deque<Page>& pages, size_t& offset);
  void setCheck(Command& cmd, const Sense& sense);
  std::vector<uint8_t> senseBytes(uint32_t length) const;
  std::vector<uint8_t> statusBytes(const Command& cmd) const;
  bool faultAt(Phase phase, Fault::Kind kind) const;
  bool unplugAt(Phase phase, bool* unplugged);
  Pipe pipeOfData() const;

  const Generation generation_;
  mutable std::mutex mutex_;
  bool present_ = true;
  std::map<Pipe, bool> halted_;
  State state_ = State::Idle;

  std::deque<Page> paper_;
  size_t pageOffset_ = 0;
  struct Stream {
    std::deque<Page> pages;
    size_t offset = 0;
  };
  std::map<uint16_t, Stream> streams_;
  std::vector<Fault> faults_;
  std::vector<unsigned> faultSeen_;  // matching commands seen per fault
  std::map<uint16_t, std::vector<uint8_t>> readAnswers_;
  std::map<uint16_t, std::deque<std::vector<uint8_t>>> answerQueues_;
  std::map<uint16_t, std::vector<uint8_t>> sent_;
  using AnswerKey = std::tuple<uint16_t, int, int>;  // data type, qualifier, read type
  std::map<AnswerKey, std::deque<std::vector<uint8_t>>> qualifiedAnswers_;
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> sentQualified_;
  std::map<uint8_t, std::vector<uint8_t>> unitInquiry_;
  std::vector<uint8_t> oem_;
  bool answerQualified(Command& cmd, uint16_t dataType, uint32_t length);
  bool answerScan1(Command& cmd, uint16_t dataType, uint32_t length);
  Window windowLocked() const;
  std::map<uint16_t, std::vector<uint8_t>> tags_;
  std::vector<uint8_t> inquiry_;
  std::vector<uint8_t> nvm_;
  std::vector<uint8_t> window_;
  std::deque<std::array<uint8_t, 8>> buttons_;
  Sense pendingSense_;
  Sense standing_;
  unsigned commands_ = 0;
  std::vector<Record> transcript_;
  bool keepDataIn_ = true;
  std::function<void()> unplugHook_;
  std::function<void(const std::vector<uint8_t>&)> commandHook_;
  std::unique_ptr<Imprinter> imprinter_;
  Calibration calibration_;

  struct Command {
    std::vector<uint8_t> block;
    uint16_t ctrlId = 0;
    uint8_t status = 0;
    std::vector<uint8_t> in;
    size_t inPos = 0;
    uint32_t outLength = 0;
    std::vector<uint8_t> out;
    std::vector<Fault::Kind> active;  // faults hitting this command
    std::vector<Phase> stallAt, unplugAt;
    Sense forcedSense;
    uint8_t forcedStatus = 0;
    bool zeroLengthDone = false;
    uint32_t chunk = 0;
    size_t statusPos = 0;
    size_t record = 0;  // index into transcript_
  };
  Command cmd_;
  ScanPersonality scan_;
  // Read mode: the page of the processed image between RESERVE and RELEASE UNIT link 3.
  std::deque<Page> processed_;
  size_t processedOffset_ = 0;
};

}  // namespace scansim
