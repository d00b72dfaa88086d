/*
 * Simulates a USB scanner of either of two protocol generations in memory. A host calls transfer()
 * pipe by pipe, or doIo() for a whole command, and the device walks each command through its data
 * and status phases. startCommand() picks the matching faults and lets prepare() compute the full
 * answer up front; the later transfers then hand out or collect bytes until the status has been
 * read. Failures reach the host as a check status plus a pending sense that a REQUEST SENSE
 * fetches. One mutex guards all state, and the hooks and the pacing sleep run after it is
 * released.
 */
#include "scanner_sim.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace scansim {
namespace {

// Operation codes.
constexpr uint8_t kG2Inquiry = 0xE2, kG2RequestSense = 0xE3, kG2SetWindow = 0xE4,
                  kG2Reserve = 0xE6, kG2Release = 0xE7, kG2MediaCheck = 0xE8, kG2Read = 0xA8,
                  kG2Send = 0xAA;
constexpr uint8_t kG1TestUnit = 0x00, kG1RequestSense = 0x03, kG1MediaCheck = 0x08,
                  kG1Inquiry = 0x12, kG1Reserve = 0x16, kG1Release = 0x17, kG1Scan = 0x1B,
                  kG1SetWindow = 0x24, kG1Read = 0x28, kG1Send = 0x2A, kG1ObjectPosition = 0x31;

constexpr uint16_t kDuplexInformation = 0xB2, kJpegTables = 0x8B;
constexpr uint16_t kNvmRecord = 0x69, kNvmWrite = 0x85, kFirstTag = 0x100, kLastTag = 0x10F;
constexpr uint16_t kShadingAnswer = 0x99, kUltrasonic = 0x9C, kLamp = 0xA0;
constexpr uint16_t kEopPositions = 0x42, kSkewAngle = 0xAD, kSkewQualifier = 4;

// Reads a big-endian number of up to four bytes: 02 0B with bytes = 2 gives 0x20B. The caller must
// make sure that many bytes exist.
uint32_t be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Writes the low bytes of v, last byte first, and drops what does not fit: 0x12345 in two bytes is
// stored as 23 45. Negative 16-bit values are passed in two's complement.
void putBe(uint8_t* p, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Opcode and READ/SEND data type of a block, -1 when the command has none.
int dataTypeOf(Generation g, const std::vector<uint8_t>& b) {
  if (g == Generation::Two) return (b[0] == kG2Read || b[0] == kG2Send) ? int(be(&b[3], 2)) : -1;
  return (b[0] == kG1Read || b[0] == kG1Send) ? b[2] : -1;
}

// Gives an answer exactly the length the host asked for: a longer one is cut, a shorter one is
// filled with zeros. Nearly every fixed answer goes through here, so the data phase matches the
// length in the command block.
std::vector<uint8_t> fitted(std::vector<uint8_t> v, size_t n) {
  v.resize(n, 0);
  return v;
}

std::vector<uint8_t> defaultInquiry(Generation g) {
  if (g == Generation::One) {
    std::vector<uint8_t> d = Gen1InquiryRecord().bytes();
    d[2] = 2;
    std::memcpy(&d[8], "SIMSCAN SIMULATED SCANNER 1.0 ", 28);
    return d;
  }
  return InquiryRecord().bytes();
}

// Builds the record a fresh device starts with. The generations share neither layout nor size: 128
// bytes for generation 1, 261 for generation 2.
std::vector<uint8_t> defaultNvm(Generation g) {
  if (g == Generation::One) {
    // Big-endian counters, edge offsets and dates of a used scanner.
    std::vector<uint8_t> r(128, 0);
    putBe(&r[0], 1200, 4);   // pad scans
    putBe(&r[4], 5400, 4);   // feeder simplex scans
    putBe(&r[8], 2100, 4);   // feeder duplex scans
    putBe(&r[12], 300, 4);   // flatbed scans
    putBe(&r[16], 12, 2);    // leading edge, flatbed
    putBe(&r[18], 0xFFFA, 2);  // side edge, flatbed (-6)
    putBe(&r[20], 8, 2);
    putBe(&r[22], 4, 2);
    putBe(&r[24], 10, 2);
    putBe(&r[26], 0xFFFE, 2);
    putBe(&r[28], 3, 2);     // born month, day, year
    putBe(&r[30], 14, 2);
    putBe(&r[32], 2019, 2);
    putBe(&r[34], 4, 2);     // first scan month, day, year
    putBe(&r[36], 2, 2);
    putBe(&r[38], 2019, 2);
    return r;
  }
  std::vector<uint8_t> r(261, 0);
  r[2] = 2;
  // The record carries its own length, so this value and the vector size above must change
  // together.
  putBe(&r[3], 261, 2);
  putBe(&r[5], 1234, 4);  // PadScanCount
  // Copies the ten characters without the terminating zero.
  std::memcpy(&r[51], "SIMNVM0001", 10);
  return r;
}

// Built-in answer of READ 0x99: the shading answer, 2,552 pixels a line in
// the word at 4, then 1, 2, 3 and 4.
std::vector<uint8_t> shadingAnswer(uint32_t length) {
  // Bytes 0 and 1 stay zero here because answerRead writes the control ID of the command over
  // them.
  std::vector<uint8_t> a(36, 0);
  a[2] = 1;
  a[3] = 36;
  const uint16_t words[5] = {2552, 1, 2, 3, 4};
  for (int i = 0; i < 5; ++i) putBe(&a[4 + 2 * i], words[i], 2);
  return fitted(a, length);
}

// Built-in answer of READ 0x9C: an ultrasonic sensor trace, byte i = 3i + 1.
std::vector<uint8_t> ultrasonicTrace(uint32_t length) {
  std::vector<uint8_t> t(length);
  // The value wraps at 256: byte 2 is 7, byte 84 is 253 and byte 85 is 0. A host sees the pattern
  // from byte 2 on, since answerRead puts the control ID in the first two.
  for (uint32_t i = 0; i < length; ++i) t[i] = static_cast<uint8_t>(3 * i + 1);
  return t;
}

}  // namespace

Page Page::ramp(size_t bytes, uint8_t seed) {
  Page p;
  p.data.resize(bytes);
  // Counts up from the seed and wraps: seed 250 gives 250 to 255, then 0, 1 and so on. A lost or
  // shifted block therefore shows up in a comparison, except for shifts by a multiple of 256.
  for (size_t i = 0; i < bytes; ++i) p.data[i] = static_cast<uint8_t>(seed + i);
  return p;
}

Page Page::solid(size_t bytes, uint8_t value) {
  Page p;
  p.data.assign(bytes, value);
  return p;
}

namespace {
// Common part of the factories below. Each of them then fills in just the field that its kind
// reads in startCommand.
Fault make(Fault::Kind kind, const Match& when) {
  Fault f;
  f.kind = kind;
  f.when = when;
  return f;
}
}  // namespace

Fault Fault::checkCondition(const Sense& sense, Match when) {
  Fault f = make(Kind::CheckCondition, when);
  f.sense = sense;
  return f;
}
Fault Fault::status(uint8_t statusByte, Match when) {
  Fault f = make(Kind::StatusByte, when);
  f.statusByte = statusByte;
  return f;
}
Fault Fault::wrongCtrlIdInStatus(Match when) { return make(Kind::WrongCtrlIdStatus, when); }
Fault Fault::wrongCtrlIdInData(Match when) { return make(Kind::WrongCtrlIdData, when); }
Fault Fault::shortTransfers(uint32_t chunk, Match when) {
  Fault f = make(Kind::ShortTransfers, when);
  f.chunk = chunk;
  return f;
}
Fault Fault::zeroLength(Match when) { return make(Kind::ZeroLength, when); }
Fault Fault::silent(Match when) { return make(Kind::Silent, when); }
Fault Fault::stall(Phase phase, Match when) {
  Fault f = make(Kind::Stall, when);
  f.phase = phase;
  return f;
}
Fault Fault::unplug(Phase phase, Match when) {
  Fault f = make(Kind::Unplug, when);
  f.phase = phase;
  return f;
}

Device::Device(Generation generation)
    : generation_(generation), inquiry_(defaultInquiry(generation)), nvm_(defaultNvm(generation)) {
  // The callback captures this and reads calibration_ without locking, so it must be called while
  // mutex_ is held, as it is not itself a locked entry point.
  scan_.backing = [this](int side) { return calibration_.backingOf(side); };
}

void Device::loadPaper(std::vector<Page> pages) {
  std::lock_guard<std::mutex> l(mutex_);
  // Replaces whatever paper was left. The offset must go back to 0 with it, or the first READ
  // would start in the middle of the new first page.
  paper_.assign(pages.begin(), pages.end());
  pageOffset_ = 0;
}

size_t Device::pagesLeft() const {
  std::lock_guard<std::mutex> l(mutex_);
  return paper_.size();
}

// Sets pages that READs of this data type deliver one after the other, with an end-of-page check
// as for paper. An empty list lets the queued and fixed answers through again.
void Device::loadStream(uint16_t dataType, std::vector<Page> pages) {
  std::lock_guard<std::mutex> l(mutex_);
  Stream& s = streams_[dataType];
  s.pages.assign(pages.begin(), pages.end());
  s.offset = 0;
}

void Device::addFault(const Fault& fault) {
  std::lock_guard<std::mutex> l(mutex_);
  faults_.push_back(fault);
  // faultSeen_ runs parallel to faults_, index by index, and counts the matching commands of each
  // fault. Both must grow and be cleared together.
  faultSeen_.push_back(0);
}

void Device::clearFaults() {
  std::lock_guard<std::mutex> l(mutex_);
  faults_.clear();
  faultSeen_.clear();
}

void Device::setReadAnswer(uint16_t dataType, std::vector<uint8_t> answer) {
  std::lock_guard<std::mutex> l(mutex_);
  readAnswers_[dataType] = std::move(answer);
}

// Each READ takes the next answer and the last one stays: a queue of A, B yields A, B, B, B. While
// the queue holds something it also overwrites the answer set by setReadAnswer; queueing an empty
// list ends that.
void Device::queueReadAnswers(uint16_t dataType, std::vector<std::vector<uint8_t>> answers) {
  std::lock_guard<std::mutex> l(mutex_);
  answerQueues_[dataType].assign(answers.begin(), answers.end());
}

void Device::setStandingCondition(const Sense& sense) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Makes the condition the one REQUEST SENSE falls back to. It is also put in pendingSense_, so
  // the very next REQUEST SENSE reports it, replacing a sense not yet fetched. The status bytes of
  // other commands do not change.
  standing_ = sense;
  pendingSense_ = sense;
}

void Device::setInquiry(std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> l(mutex_);
  inquiry_ = std::move(data);
}

// Takes no lock here, because the overload it calls does and a std::mutex must not be locked twice
// by one thread.
void Device::setInquiry(const InquiryRecord& record) { setInquiry(record.bytes()); }
void Device::setInquiry(const Gen1InquiryRecord& record) { setInquiry(record.bytes()); }

// Unit 0 is the device itself and shares the record of setInquiry. For another unit, empty data
// removes it, after which an INQUIRY to it gets zeros and a check for an invalid unit.
void Device::setUnitInquiry(uint8_t unit, std::vector<uint8_t> data) {
  std::lock_guard<std::mutex> l(mutex_);
  if (unit == 0)
    inquiry_ = std::move(data);
  else if (data.empty())
    unitInquiry_.erase(unit);
  else
    unitInquiry_[unit] = std::move(data);
}

void Device::setReadAnswer(uint16_t dataType, int qualifier, int readType, std::vector<uint8_t> answer) {
  // A queue of one keeps its last entry, so a single answer stands until it is replaced.
  queueReadAnswers(dataType, qualifier, readType, {std::move(answer)});
}

void Device::queueReadAnswers(uint16_t dataType, int qualifier, int readType,
                              std::vector<std::vector<uint8_t>> answers) {
  std::lock_guard<std::mutex> l(mutex_);
  qualifiedAnswers_[AnswerKey{dataType, qualifier, readType}].assign(answers.begin(), answers.end());
}

void Device::setOemRecord(std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> l(mutex_);
  oem_ = std::move(record);
}

std::vector<uint8_t> Device::oemRecord() const {
  std::lock_guard<std::mutex> l(mutex_);
  return oem_;
}

std::vector<uint8_t> Device::lastSent(uint16_t dataType, uint16_t qualifier) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = sentQualified_.find({dataType, qualifier});
  return it == sentQualified_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<uint8_t> Device::inquiry() const {
  std::lock_guard<std::mutex> l(mutex_);
  return inquiry_;
}

void Device::setNvm(std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> l(mutex_);
  nvm_ = std::move(record);
}

std::vector<uint8_t> Device::nvm() const {
  std::lock_guard<std::mutex> l(mutex_);
  return nvm_;
}

void Device::queueButtons(const std::array<uint8_t, 8>& report) {
  std::lock_guard<std::mutex> l(mutex_);
  buttons_.push_back(report);
}

void Device::keepDataIn(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Affects the bytes delivered from now on. While this is off, the transcript records hold block,
  // OUT data and status but no IN data.
  keepDataIn_ = keep;
}

std::vector<Record> Device::transcript() const {
  std::lock_guard<std::mutex> l(mutex_);
  return transcript_;
}

void Device::clearTranscript() {
  std::lock_guard<std::mutex> l(mutex_);
  transcript_.clear();
  // Detaches the command in progress: its remaining data and status fail the bounds test on the
  // record index and are not logged.
  cmd_.record = SIZE_MAX;
}

unsigned Device::commandCount() const {
  std::lock_guard<std::mutex> l(mutex_);
  return commands_;
}

std::vector<uint8_t> Device::lastSent(uint16_t dataType) const {
  std::lock_guard<std::mutex> l(mutex_);
  auto it = sent_.find(dataType);
  return it == sent_.end() ? std::vector<uint8_t>{} : it->second;
}

void Device::loadSheets(std::vector<Sheet> sheets) {
  std::lock_guard<std::mutex> l(mutex_);
  scan_.load(std::move(sheets));
}

size_t Device::sheetsLeft() const {
  std::lock_guard<std::mutex> l(mutex_);
  return scan_.sheetsLeft();
}

void Device::setScanSetup(const ScanSetup& setup) {
  std::lock_guard<std::mutex> l(mutex_);
  scan_.setup = setup;
  // The throttle holds its own copy of the rate and latency, so both must be set here whenever the
  // setup changes.
  scan_.throttle.set(setup.bytesPerSecond, setup.latency);
}

void Device::setCorrections(Corrections corrections) {
  std::lock_guard<std::mutex> l(mutex_);
  scan_.corrections = std::move(corrections);
}

Window Device::scanWindow() const {
  std::lock_guard<std::mutex> l(mutex_);
  return windowLocked();
}

// For callers that already hold mutex_, such as the whole command path. Calling scanWindow() from
// there would lock the mutex a second time. The window is kept as raw bytes and decoded on each
// use, by the rules of the generation.
Window Device::windowLocked() const {
  return generation_ == Generation::One ? decodeWindow1(window_) : decodeWindow(window_);
}

std::vector<uint8_t> Device::window() const {
  std::lock_guard<std::mutex> l(mutex_);
  return window_;
}

bool Device::present() const {
  std::lock_guard<std::mutex> l(mutex_);
  return present_;
}

// Takes the device away between transfers. The onUnplug hook does not run here; it belongs to an
// unplug caused by a fault. A command in progress is lost.
void Device::unplug() {
  std::lock_guard<std::mutex> l(mutex_);
  present_ = false;
  state_ = State::Idle;
}

// Brings the device back with its pipes running and no command in progress. Paper, window, faults
// and pending sense survive.
void Device::replug() {
  std::lock_guard<std::mutex> l(mutex_);
  present_ = true;
  halted_.clear();
  state_ = State::Idle;
}

void Device::onCommand(std::function<void(const std::vector<uint8_t>&)> hook) {
  std::lock_guard<std::mutex> l(mutex_);
  commandHook_ = std::move(hook);
}

void Device::onUnplug(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mutex_);
  unplugHook_ = std::move(hook);
}

void Device::clearHalt(Pipe pipe) {
  std::lock_guard<std::mutex> l(mutex_);
  // Just the halt is lifted. The command that stalled was dropped at the stall, so the host goes
  // on with a new command and not with the old data phase.
  halted_[pipe] = false;
}

void Device::usbReset() {
  std::lock_guard<std::mutex> l(mutex_);
  halted_.clear();
  state_ = State::Idle;
}

// The one entry point for USB traffic. transferLocked does the work under the mutex; what has to
// happen outside it, namely the hooks and the delay, is collected in local variables first.
Outcome Device::transfer(Pipe pipe, uint8_t* buffer, size_t length, size_t* actual) {
  bool unplugged = false;
  Outcome o;
  std::function<void()> hook;
  std::function<void(const std::vector<uint8_t>&)> commandHook;
  std::vector<uint8_t> block;
  Throttle::Clock::time_point due{};
  {
    std::lock_guard<std::mutex> l(mutex_);
    *actual = 0;
    // The state is noted before the transfer because the last data transfer already moves it on to
    // Status; testing it afterwards would leave that transfer unpaced.
    const State before = state_;
    const unsigned commandsBefore = commands_;
    o = transferLocked(pipe, buffer, length, actual, &unplugged);
    if (unplugged) hook = unplugHook_;
    // A changed counter means that this transfer was accepted as a command block, even if it then
    // stalled or unplugged the device. The block is copied because cmd_ may belong to another
    // command once the lock is gone.
    if (commands_ != commandsBefore && commandHook_) {
      commandHook = commandHook_;
      block = cmd_.block;
    }
    // Commands and data transfers are paced, status reads and button reports are not. For those,
    // due keeps its default value and the sleep below is skipped.
    if (o == Outcome::Ok && scan_.throttle.active()) {
      const auto now = Throttle::Clock::now();
      if (commands_ != commandsBefore)
        due = scan_.throttle.command(now);
      else if ((before == State::DataIn && pipe == Pipe::BulkIn) || (before == State::DataOut && pipe == Pipe::BulkOut))
        due = scan_.throttle.data(now, *actual);
    }
  }
  // Called without the lock, so a hook may use the public methods of the device. An unplug hook
  // runs before the command hook if one transfer causes both.
  if (hook) hook();
  if (commandHook) commandHook(block);
  if (due != Throttle::Clock::time_point{}) std::this_thread::sleep_until(due);
  return o;
}

Pipe Device::pipeOfData() const { return cmd_.outLength ? Pipe::BulkOut : Pipe::BulkIn; }

// Carries out an unplug fault planned for this phase. The flag tells transfer to run the hook
// later; calling it from here would happen under the mutex.
bool Device::unplugAt(Phase phase, bool* unplugged) {
  if (std::find(cmd_.unplugAt.begin(), cmd_.unplugAt.end(), phase) == cmd_.unplugAt.end())
    return false;
  present_ = false;
  state_ = State::Idle;
  *unplugged = true;
  return true;
}

Outcome Device::transferLocked(Pipe pipe, uint8_t* buffer, size_t length, size_t* actual,
                               bool* unplugged) {
  if (!present_) return Outcome::NoDevice;
  if (pipe == Pipe::Control) {
    // Only generation 2 takes its command blocks on the control pipe. Generation 1 gets them on
    // bulk OUT.
    if (generation_ != Generation::Two) return Outcome::Stall;
    Outcome o = startCommand(buffer, length, unplugged);
    if (o == Outcome::Ok) *actual = length;
    return o;
  }
  if (halted_[pipe]) return Outcome::Stall;

  if (pipe == Pipe::InterruptIn) {
    if (buttons_.empty()) return Outcome::Pending;
    *actual = std::min(length, buttons_.front().size());
    // One report is used up by each read. If the buffer is shorter than the report, the rest is
    // dropped and not kept for the next read.
    std::memcpy(buffer, buttons_.front().data(), *actual);
    buttons_.pop_front();
    return Outcome::Ok;
  }

  // Carries out a stall fault planned for this phase: the pipe stays halted until clearHalt,
  // usbReset or replug. Going to Idle drops the rest of the command, including its status.
  auto stallHere = [&](Phase phase, Pipe halt) {
    if (std::find(cmd_.stallAt.begin(), cmd_.stallAt.end(), phase) == cmd_.stallAt.end())
      return false;
    halted_[halt] = true;
    state_ = State::Idle;
    return true;
  };

  if (pipe == Pipe::BulkOut) {
    // Generation 1: a transfer that ends in a short packet before the data
    // phase has its bytes is no part of that data. The host gave the command
    // up (its process went away between block and data), and this transfer
    // is its next command block.
    const size_t awaited = cmd_.outLength - cmd_.out.size();
    // All conditions are needed: a transfer that brings the awaited bytes, or one made of whole
    // packets, may be regular data and must stay in the data phase.
    if (generation_ == Generation::One && state_ == State::DataOut && length < awaited &&
        length % kBulkPacketSize != 0)
      state_ = State::Idle;
    if (state_ != State::DataOut) {
      if (generation_ == Generation::Two) return Outcome::Stall;  // data nobody asked for
      // Outside the data phase, generation 1 takes OUT bytes as a command block. This also holds
      // while an earlier command still has data or status unread; startCommand discards those.
      Outcome o = startCommand(buffer, length, unplugged);
      if (o == Outcome::Ok) *actual = length;
      return o;
    }
    // Data-phase faults strike before the first byte is taken, so a command hit by one has no OUT
    // data in the transcript.
    if (cmd_.out.empty()) {
      if (unplugAt(Phase::Data, unplugged)) return Outcome::NoDevice;
      if (stallHere(Phase::Data, Pipe::BulkOut)) return Outcome::Stall;
    }
    // Bytes beyond the announced length are not taken, and the actual count tells the host so.
    // This keeps cmd_.out from outgrowing cmd_.outLength, on which the unsigned subtractions rely.
    size_t n = std::min<size_t>(length, cmd_.outLength - cmd_.out.size());
    cmd_.out.insert(cmd_.out.end(), buffer, buffer + n);
    *actual = n;
    if (cmd_.record < transcript_.size())
      transcript_[cmd_.record].dataOut.insert(transcript_[cmd_.record].dataOut.end(), buffer,
                                              buffer + n);
    if (cmd_.out.size() == cmd_.outLength) {
      // Must run before the status can be read, since the received data may still turn the status
      // into a check.
      finishDataOut(cmd_);
      state_ = State::Status;
    }
    return Outcome::Ok;
  }

  // Bulk IN.
  if (state_ == State::DataIn) {
    // The state stays DataIn, so each further read is pending too, until a new command, reset or
    // unplug ends it.
    if (std::find(cmd_.active.begin(), cmd_.active.end(), Fault::Kind::Silent) != cmd_.active.end())
      return Outcome::Pending;
    if (cmd_.inPos == 0 && !cmd_.zeroLengthDone) {
      if (unplugAt(Phase::Data, unplugged)) return Outcome::NoDevice;
      if (stallHere(Phase::Data, Pipe::BulkIn)) return Outcome::Stall;
      if (std::find(cmd_.active.begin(), cmd_.active.end(), Fault::Kind::ZeroLength) !=
          cmd_.active.end()) {
        // The empty transfer is sent once. The flag also keeps the phase checks from running
        // again, and the next read delivers the data from its start.
        cmd_.zeroLengthDone = true;
        return Outcome::Ok;
      }
    }
    size_t n = std::min(length, cmd_.in.size() - cmd_.inPos);
    // Example: with 300 bytes left, a chunk of 64 and a large buffer, the host gets four transfers
    // of 64 bytes and one of 44. A chunk of 0 means no limit.
    if (cmd_.chunk) n = std::min<size_t>(n, cmd_.chunk);
    std::memcpy(buffer, cmd_.in.data() + cmd_.inPos, n);
    if (keepDataIn_ && cmd_.record < transcript_.size())
      transcript_[cmd_.record].dataIn.insert(transcript_[cmd_.record].dataIn.end(),
                                             cmd_.in.begin() + cmd_.inPos,
                                             cmd_.in.begin() + cmd_.inPos + n);
    cmd_.inPos += n;
    *actual = n;
    if (cmd_.inPos == cmd_.in.size()) state_ = State::Status;
    return Outcome::Ok;
  }
  if (state_ == State::Status) {
    if (cmd_.statusPos == 0) {
      if (unplugAt(Phase::Status, unplugged)) return Outcome::NoDevice;
      if (stallHere(Phase::Status, Pipe::BulkIn)) return Outcome::Stall;
    }
    // Status may be fetched in pieces, so the bytes are built anew on each read and statusPos
    // marks where to go on.
    std::vector<uint8_t> s = statusBytes(cmd_);
    size_t n = std::min(length, s.size() - cmd_.statusPos);
    std::memcpy(buffer, s.data() + cmd_.statusPos, n);
    cmd_.statusPos += n;
    *actual = n;
    if (cmd_.statusPos == s.size()) {
      // The record gets its status once the last byte is read; until then it keeps -1, which marks
      // a command the host did not finish.
      if (cmd_.record < transcript_.size()) transcript_[cmd_.record].status = s.back();
      state_ = State::Idle;
    }
    return Outcome::Ok;
  }
  return Outcome::Pending;  // idle or waiting for OUT data: the device NAKs
}

Outcome Device::startCommand(const uint8_t* block, size_t length, bool* unplugged) {
  size_t want = generation_ == Generation::Two ? 12 : 10;
  // A block of the wrong length is refused before anything changes: it is not counted, not
  // recorded, and does not halt the pipe.
  if (length != want) return Outcome::Stall;
  ++commands_;
  // A full reset drops data, status and faults left from the command before, so nothing of them
  // leaks into this one.
  cmd_ = Command{};
  cmd_.block.assign(block, block + length);
  transcript_.push_back(Record{cmd_.block, {}, {}, -1});
  cmd_.record = transcript_.size() - 1;

  const int opcode = block[0];
  const int dataType = dataTypeOf(generation_, cmd_.block);
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    // A negative opcode or data type in the match accepts any command. A command without a data
    // type has -1 and so does not match a fault that names one.
    if ((f.when.opcode >= 0 && f.when.opcode != opcode) ||
        (f.when.dataType >= 0 && f.when.dataType != dataType))
      continue;
    // The count goes up for each matching command, also when the fault does not strike. With skip
    // = 2 and times = 1 the third match alone is hit; times = 0 means every match from there on.
    unsigned seen = ++faultSeen_[i];
    if (seen <= f.when.skip || (f.when.times && seen > f.when.skip + f.when.times)) continue;
    cmd_.active.push_back(f.kind);
    switch (f.kind) {
      case Fault::Kind::CheckCondition: cmd_.forcedSense = f.sense; break;
      case Fault::Kind::StatusByte: cmd_.forcedStatus = f.statusByte; break;
      // A chunk of 0 is raised to 1, because 0 would switch the limit off.
      case Fault::Kind::ShortTransfers: cmd_.chunk = std::max<uint32_t>(1, f.chunk); break;
      case Fault::Kind::Stall: cmd_.stallAt.push_back(f.phase); break;
      case Fault::Kind::Unplug: cmd_.unplugAt.push_back(f.phase); break;
      default: break;
    }
  }

  state_ = State::Idle;
  if (unplugAt(Phase::Command, unplugged)) return Outcome::NoDevice;
  if (std::find(cmd_.stallAt.begin(), cmd_.stallAt.end(), Phase::Command) != cmd_.stallAt.end()) {
    // Generation 1 sends its commands over bulk OUT, so that pipe remains halted and the host has
    // to clear it before the next command.
    if (generation_ == Generation::One) halted_[Pipe::BulkOut] = true;
    return Outcome::Stall;  // a control pipe recovers at the next setup packet
  }
  // The order matters: prepare fills in the IN data or the OUT length, and the next line chooses
  // the phase from them. A command with neither, such as a READ of length 0, goes straight to
  // Status.
  prepare(cmd_);
  state_ = !cmd_.in.empty() ? State::DataIn : cmd_.outLength ? State::DataOut : State::Status;
  return Outcome::Ok;
}

// Status 2 tells the host to ask for the sense. The sense stays pending across later good
// commands, until a REQUEST SENSE or another check replaces it.
void Device::setCheck(Command& cmd, const Sense& sense) {
  cmd.status = 2;
  pendingSense_ = sense;
}

void Device::prepare(Command& cmd) {
  if (generation_ == Generation::Two)
    prepareGen2(cmd);
  else
    prepareGen1(cmd);
  auto has = [&](Fault::Kind k) {
    return std::find(cmd.active.begin(), cmd.active.end(), k) != cmd.active.end();
  };
  // Faults are laid over the finished answer, so the command has had its normal effect and, for a
  // READ, used up its page. The status fault comes after the check so that it wins when both are
  // active; the sense of the check remains pending.
  if (has(Fault::Kind::CheckCondition)) setCheck(cmd, cmd.forcedSense);
  if (has(Fault::Kind::StatusByte)) cmd.status = cmd.forcedStatus;
  if (has(Fault::Kind::WrongCtrlIdData) && cmd.in.size() >= 2)
    putBe(cmd.in.data(), uint16_t(cmd.ctrlId + 1), 2);
}

void Device::prepareGen2(Command& cmd) {
  const uint8_t* b = cmd.block.data();
  cmd.ctrlId = uint16_t(be(&b[1], 2));
  switch (b[0]) {
    case kG2Inquiry: {
      // The block carries only the low 8 bits of the length: the whole record
      // is meant when they match its length, else that many bytes.
      size_t n = b[10];
      // Example: a record of 261 bytes has the low byte 5, so a request for 5 returns all 261,
      // while a request for 36 returns the first 36.
      if (inquiry_.size() > 0xFF && (inquiry_.size() & 0xFF) == n) n = inquiry_.size();
      cmd.in = fitted(inquiry_, n);
      break;
    }
    case kG2RequestSense:
      cmd.in = senseBytes(b[10]);
      // Fetching the sense uses it up and leaves the standing condition, so that one is reported
      // again and again. The answer must be built before this line.
      pendingSense_ = standing_;
      break;
    case kG2SetWindow: cmd.outLength = be(&b[8], 3); break;
    case kG2Reserve:
      if (b[11] == kReadModeLink) {
        // Link mode scans no paper: the image last sent as data type 0 is processed and becomes a
        // page, which READs of type 0 deliver ahead of any paper. The page goes away when read to
        // its end or on RELEASE.
        processed_.assign(1, Page{processedImage(sent_[0]), kEndOfPage});
        processedOffset_ = 0;
        break;
      }
      if (scan_.engaged()) {
        Sense none;
        if (!scan_.reserve(b[11], windowLocked(), sent_, &none)) setCheck(cmd, none);
      }
      break;
    case kG2Release:
      if (b[11] == kReadModeLink) {
        processed_.clear();
        break;
      }
      if (scan_.engaged()) scan_.release(b[11]);
      break;
    case kG2MediaCheck:
      if (b[9] == 2) {
        // With 2 in byte 9 the host sends data, and byte 10 is the length to expect. Otherwise the
        // device answers with that many bytes.
        cmd.outLength = b[10];
      } else {
        cmd.in.assign(b[10], 0);
        // Paper counts from either source, loaded pages or sheets. An answer too short to hold
        // byte 4 leaves it out.
        if (cmd.in.size() > 4) cmd.in[4] = paper_.empty() && !scan_.paperPresent() ? 0 : 1;
      }
      break;
    case kG2Read: answerRead(cmd, uint16_t(be(&b[3], 2)), be(&b[7], 4)); break;
    case kG2Send: cmd.outLength = be(&b[7], 4); break;
    default: setCheck(cmd, Sense{0x70, 5, kInvalidCommand}); break;
  }
}

void Device::prepareGen1(Command& cmd) {
  const uint8_t* b = cmd.block.data();
  switch (b[0]) {
    case kG1Inquiry: {
      // The unit number sits in the top three bits: 0x20 in byte 1 addresses unit 1.
      const uint8_t unit = b[1] >> 5;
      auto it = unitInquiry_.find(unit);
      if (unit == 0)
        cmd.in = fitted(inquiry_, b[4]);
      else if (it != unitInquiry_.end())
        cmd.in = fitted(it->second, b[4]);
      else {
        // The data phase still runs at the requested length, with zeros, so the host stays in step
        // and learns of the error from the status.
        cmd.in.assign(b[4], 0);
        setCheck(cmd, Sense{0x70, 5, kInvalidUnit});
      }
      break;
    }
    case kG1RequestSense:
      cmd.in = senseBytes(b[4]);
      pendingSense_ = standing_;
      break;
    case kG1MediaCheck:
      cmd.in.assign(b[4], 0);
      if (!cmd.in.empty()) cmd.in[0] = paper_.empty() && !scan_.paperPresent() ? 0 : 1;
      break;
    case kG1SetWindow: cmd.outLength = be(&b[6], 3); break;
    case kG1Read: answerRead(cmd, b[2], be(&b[6], 3)); break;
    case kG1Send: cmd.outLength = be(&b[6], 3); break;
    case kG1Reserve:
      // A flatbed scan takes no sheet: its READs deliver the loaded paper;
      // nor does a scan of the backing plate.
      if (windowLocked().backgroundScan()) calibration_.restartBackingScan();
      // RELEASE below and the sheet branch of answerRead use matching conditions. They have to
      // agree, or a READ could ask for a sheet that was not reserved.
      if (scan_.engaged() && windowLocked().scanMethod != 0 && !windowLocked().backgroundScan()) {
        Sense none;
        if (!scan_.reserve(0, windowLocked(), sent_, &none)) setCheck(cmd, none);
      }
      break;
    case kG1Release:
      // Byte 5, the control value, stays in the transcript.
      if (scan_.engaged() && windowLocked().scanMethod != 0 && !windowLocked().backgroundScan()) scan_.release(0);
      break;
    case kG1TestUnit:
    case kG1Scan:
    case kG1ObjectPosition: break;
    default: setCheck(cmd, Sense{0x70, 5, kInvalidCommand}); break;
  }
}

// Finds the answer by precedence: image data first, then what a test has set up, then the built-in
// answers, and zeros if nothing fits. Image data and streams return early, so the control ID
// written at the end does not touch their bytes.
void Device::answerRead(Command& cmd, uint16_t dataType, uint32_t length) {
  if (dataType == 0 && !processed_.empty()) {
    answerPage(cmd, length, processed_, processedOffset_);
    return;
  }
  if (dataType == 0 && generation_ == Generation::One && windowLocked().backgroundScan()) {
    uint32_t valid = 0;
    // When scanBacking returns false the READ ends in an end-of-page check whose information field
    // tells how many bytes are valid.
    if (!calibration_.scanBacking(length, windowLocked(), scan_.setup, cmd.in, &valid))
      setCheck(cmd, Sense{0x70, 0, kEndOfPage, valid});
    return;
  }
  if (dataType == 0 && scan_.engaged() && (generation_ == Generation::Two || windowLocked().scanMethod != 0)) {
    Sense end;
    if (!scan_.read(length, padByte, windowLocked(), sent_, &cmd.in, &end)) setCheck(cmd, end);
    return;
  }
  if (dataType == 0) {
    answerImage(cmd, length);
    return;
  }
  // Answers tied to a qualifier or read type outrank streams, queues and fixed answers of the same
  // data type.
  if (generation_ == Generation::One && answerQualified(cmd, dataType, length)) return;
  auto stream = streams_.find(dataType);
  if (stream != streams_.end() && !stream->second.pages.empty()) {
    answerPage(cmd, length, stream->second.pages, stream->second.offset);
    return;
  }
  auto queue = answerQueues_.find(dataType);
  if (queue != answerQueues_.end() && !queue->second.empty()) {
    // The queued answer is copied into the fixed one, which the lookup below then finds. The last
    // entry is not removed, so it repeats.
    readAnswers_[dataType] = queue->second.front();
    if (queue->second.size() > 1)
      queue->second.pop_front();
  }
  auto it = readAnswers_.find(dataType);
  if (it != readAnswers_.end()) {
    cmd.in = fitted(it->second, length);
  } else if (imprinter_ && imprinter_->answer(dataType, &cmd.in)) {
    cmd.in = fitted(cmd.in, length);
  } else if (generation_ == Generation::Two && dataType == kReadImageInformation) {
    cmd.in = fitted(readImageInformation(sent_[kImageDescription]), length);
  } else if (generation_ == Generation::Two && dataType == kDuplexInformation) {
    cmd.in = fitted(scan_.duplexInformation(), length);
  } else if (generation_ == Generation::Two && dataType == kJpegTables) {
    cmd.in = fitted(scan_.jpegTables(sent_), length);
  } else if (dataType == kNvmRecord && generation_ == Generation::One) {
    const uint16_t qualifier = uint16_t(be(&cmd.block[4], 2));
    // The qualifier selects the record: the OEM record, the default one, or zeros for any other
    // value.
    cmd.in = fitted(qualifier == kOemQualifier ? oem_ : qualifier == kDefaultQualifier ? nvm_
                                                                                       : std::vector<uint8_t>{},
                    length);
  } else if (generation_ == Generation::One && dataType == kLamp) {
    calibration_.readLamp1(length, cmd.in);
  } else if (generation_ == Generation::One && answerScan1(cmd, dataType, length)) {
  } else if (dataType == kNvmRecord) {
    // Reached by generation 2 alone, as generation 1 was handled with its qualifier above.
    cmd.in = fitted(nvm_, length);
  } else if (generation_ == Generation::Two && dataType >= kFirstTag && dataType <= kLastTag) {
    cmd.in.assign(length, 0);
    if (length >= 4) {
      cmd.in[2] = 1;
      // Byte 3 holds the number of bytes after the four-byte header: a READ of 20 gives 16 there,
      // followed by up to 16 tag bytes and zeros for the rest.
      cmd.in[3] = uint8_t(length - 4);
      const std::vector<uint8_t>& v = tags_[dataType];
      std::copy_n(v.begin(), std::min<size_t>(v.size(), length - 4), cmd.in.begin() + 4);
    }
  } else if (generation_ == Generation::Two && dataType == kShadingAnswer) {
    cmd.in = shadingAnswer(length);
  } else if (generation_ == Generation::Two && dataType == kUltrasonic) {
    cmd.in = ultrasonicTrace(length);
  } else if (generation_ != Generation::Two || !calibration_.answerRead(dataType, length, window_, scan_.setup, cmd.in)) {
    cmd.in.assign(length, 0);
  }
  // Generation 2 answers echo the control ID in their first two bytes, whichever branch above
  // built them. Types 0x9A and 0x9B keep the bytes they were given.
  if (generation_ == Generation::Two && dataType != 0x9A && dataType != 0x9B && length >= 2)
    putBe(cmd.in.data(), cmd.ctrlId, 2);
}

// Generation-1 READs of the scan side: end-of-page positions, skew angle,
// JPEG tables, calibration and backing plate.
bool Device::answerScan1(Command& cmd, uint16_t dataType, uint32_t length) {
  const uint16_t qualifier = uint16_t(be(&cmd.block[4], 2));
  switch (dataType) {
    case kEopPositions:
      cmd.in.assign(length, 0);
      if (length >= 4) putBe(cmd.in.data(), scan_.nextPosition(), 4);
      return true;
    case kSkewAngle:
      // Returning false hands the READ back to answerRead, which goes on with the remaining
      // branches and ends with zeros.
      if (qualifier != kSkewQualifier) return false;
      cmd.in.assign(length, 0);
      if (length >= 2) putBe(cmd.in.data(), scan_.skewAngle(), 2);
      return true;
    case kJpegTables: {
      const std::vector<uint8_t> t = scan_.jpegTables(sent_);
      // Generation 1 gets the tables without the first four bytes, so jpegTables has to return at
      // least four here.
      cmd.in = fitted(std::vector<uint8_t>(t.begin() + 4, t.end()), length);
      return true;
    }
    default:
      return calibration_.answerRead1(dataType, length, windowLocked(), scan_.setup, cmd.in);
  }
}

// The closest generation-1 answer of this type, qualifier and read type.
bool Device::answerQualified(Command& cmd, uint16_t dataType, uint32_t length) {
  const int qualifier = int(be(&cmd.block[4], 2)), readType = cmd.block[3];
  // Tried from exact to loose, and the qualifier counts for more than the read type: if one answer
  // fits the qualifier and another just the read type, the first is used.
  for (const AnswerKey& key : {AnswerKey{dataType, qualifier, readType}, AnswerKey{dataType, qualifier, kAny},
                               AnswerKey{dataType, kAny, readType}}) {
    auto it = qualifiedAnswers_.find(key);
    if (it == qualifiedAnswers_.end() || it->second.empty()) continue;
    cmd.in = fitted(it->second.front(), length);
    if (it->second.size() > 1) it->second.pop_front();
    return true;
  }
  return false;
}

void Device::answerImage(Command& cmd, uint32_t length) {
  if (paper_.empty()) {
    // The host still receives the full length in pad bytes, and the check status then reports that
    // there is no paper.
    cmd.in.assign(length, padByte);
    setCheck(cmd, Sense{0x70, 0, kNoPaper});
    return;
  }
  const Window w = windowLocked();
  if (generation_ == Generation::One && w.valid && w.rowBytes()) {
    // The flatbed page ends after the window's line count.
    const size_t rows = pageRows1(w, scan_.setup.sideLineCount);
    std::vector<uint8_t>& page = paper_.front().data;
    // The test keeps rows times row bytes within the page size, so the product cannot overflow. A
    // page of 1000 bytes with 100 a row and 7 rows is cut to 700; with 20 rows it stays whole.
    // Bytes already delivered are not cut away, because answerPage subtracts the offset from the
    // size.
    if (rows < page.size() / w.rowBytes() + 1)
      page.resize(std::max(pageOffset_, std::min(page.size(), rows * w.rowBytes())));
  }
  answerPage(cmd, length, paper_, pageOffset_);
}

// Delivers the next piece of the front page; pages must not be empty. For a page of 1000 bytes and
// READs of 600, the first is good, and the second brings 400 bytes, 200 pad bytes and a check with
// 400 as information.
void Device::answerPage(Command& cmd, uint32_t length, std::deque<Page>& pages, size_t& offset) {
  cmd.in.assign(length, padByte);
  const Page& page = pages.front();
  size_t take = std::min<size_t>(length, page.data.size() - offset);
  std::copy_n(page.data.begin() + offset, take, cmd.in.begin());
  offset += take;
  // A READ that ends exactly on the last byte does not return here: it reports the end of the page
  // at once, and no extra empty READ follows.
  if (offset < page.data.size()) return;
  Sense s;
  s.ascq = page.end;
  s.info = uint32_t(take);
  setCheck(cmd, s);
  // The page reference is invalid after this, so its end code has to be read before.
  pages.pop_front();
  offset = 0;
}

// Puts the OUT data to use once all of it has arrived. A transfer broken off earlier does not get
// here and changes nothing.
void Device::finishDataOut(Command& cmd) {
  const uint8_t op = cmd.block[0];
  if (op == kG1SetWindow && !windowMakesLines1(cmd.out)) {
    // No line of whole pixels: the window stays as it was.
    setCheck(cmd, Sense{0x70, 5, kInvalidParameterField});
    return;
  }
  if (op == kG2SetWindow || op == kG1SetWindow) {
    window_ = cmd.out;
    // A new window starts the backing plate scan from its beginning.
    if (op == kG1SetWindow) calibration_.restartBackingScan();
    return;
  }
  const int dataType = dataTypeOf(generation_, cmd.block);
  // Data of a command without a data type, as in a media check, is accepted and not stored.
  if (dataType < 0) return;
  // Each SEND replaces the one before of the same type. Later READs and scans take their settings
  // from here, and lastSent shows them to a test.
  sent_[uint16_t(dataType)] = cmd.out;
  if (generation_ == Generation::One) {
    const uint16_t qualifier = uint16_t(be(&cmd.block[4], 2));
    sentQualified_[{uint16_t(dataType), qualifier}] = cmd.out;
    if (dataType == kLamp) calibration_.switchLamp1(cmd.out);
    // A protected record ignores the write without an error status. The data still appears in
    // lastSent, so a test can see the attempt.
    if (dataType == kNvmWrite && !nvmWriteProtected) (qualifier == kOemQualifier ? oem_ : nvm_) = cmd.out;
    return;
  }
  if (imprinter_) imprinter_->take(uint16_t(dataType), cmd.out);
  calibration_.received(uint16_t(dataType), cmd.out);
  if (dataType == 0x20B) readAnswers_[0x20B] = cmd.out;  // imprinter record, kept
  if (dataType >= kFirstTag && dataType <= kLastTag && cmd.out.size() >= 4) {
    // The four header bytes are dropped because answerRead writes a header of its own when the tag
    // is read back.
    tags_[uint16_t(dataType)].assign(cmd.out.begin() + 4, cmd.out.end());
  } else if (dataType == kNvmWrite && cmd.out.size() > 6 && !nvmWriteProtected) {
    // Whole-record frame: version 1 carries record bytes 4..131 from byte 6,
    // version 2 record bytes 5..248 from byte 7.
    const bool v2 = cmd.out[2] == 2;
    const size_t from = v2 ? 7 : 6, to = v2 ? 5 : 4, count = v2 ? 244 : 128;
    // Version 2 needs a frame of 251 bytes and a record of at least 249, version 1 needs 134 and
    // 132. Anything shorter is ignored, with good status.
    if (cmd.out.size() >= from + count && nvm_.size() >= to + count)
      std::copy_n(cmd.out.begin() + from, count, nvm_.begin() + to);
  }
}

// Lays out the pending sense by generation. The order and width of the fields differ, and
// generation 1 has no place for the JPEG interval, bytes per line and scan mode.
std::vector<uint8_t> Device::senseBytes(uint32_t length) const {
  const Sense& s = pendingSense_;
  std::vector<uint8_t> d;
  if (generation_ == Generation::Two) {
    d.assign(44, 0);
    d[4] = s.responseCode;
    d[5] = s.key;
    putBe(&d[7], s.ascq, 2);
    putBe(&d[9], s.info, 4);
    putBe(&d[19], s.width, 4);
    putBe(&d[23], s.height, 4);
    putBe(&d[27], s.size, 4);
    putBe(&d[31], s.jpegDri, 2);
    putBe(&d[33], s.bytesPerLine, 4);
    putBe(&d[37], s.scanMode, 4);
  } else {
    d.assign(32, 0);
    d[0] = s.responseCode;
    d[2] = s.key;
    putBe(&d[3], s.info, 4);
    putBe(&d[12], s.ascq, 2);
    // Width and height have three bytes here, so larger values lose their top byte.
    putBe(&d[22], s.width, 3);
    putBe(&d[25], s.height, 3);
    putBe(&d[28], s.size, 4);
  }
  // The host sets the length in its block: a short request cuts the record, a long one is filled
  // with zeros.
  d.resize(length, 0);
  return d;
}

std::vector<uint8_t> Device::statusBytes(const Command& cmd) const {
  if (generation_ == Generation::One) return {cmd.status};
  uint16_t id = cmd.ctrlId;
  if (std::find(cmd.active.begin(), cmd.active.end(), Fault::Kind::WrongCtrlIdStatus) !=
      cmd.active.end())
    id = uint16_t(id + 1);
  // Generation 2 puts the control ID before the status: ID 0x1234 and a good status give 12 34 00.
  // Generation 1 has the status byte alone.
  return {uint8_t(id >> 8), uint8_t(id), cmd.status};
}

// Runs a whole command as a host would: block, data, status. It returns the status byte or one of
// the kIo codes. The length has to match the one in the block: if it is larger, an IN loop reads
// on into the status bytes; if smaller, leftover data is taken for the status.
int Device::doIo(const uint8_t* block, Direction direction, uint8_t* buffer, uint32_t length) {
  auto error = [](Outcome o) {
    // Pending is reported at once and not retried, so a silent device ends the call instead of
    // blocking it.
    return o == Outcome::Stall ? kIoStall : o == Outcome::NoDevice ? kIoNoDevice : kIoPending;
  };
  const bool two = generation_ == Generation::Two;
  // Copied because transfer takes a pointer to writable memory while the block of the caller is
  // const.
  std::vector<uint8_t> cb(block, block + (two ? 12 : 10));
  size_t got = 0;
  Outcome o = transfer(two ? Pipe::Control : Pipe::BulkOut, cb.data(), cb.size(), &got);
  if (o != Outcome::Ok) return error(o);
  if (got != cb.size()) return kIoZeroLength;

  // Repeats until all bytes are through, so short transfers are joined up. An empty transfer ends
  // the call, since the loop could otherwise run without progress.
  for (uint32_t done = 0; direction != Direction::None && done < length; done += uint32_t(got)) {
    o = transfer(direction == Direction::In ? Pipe::BulkIn : Pipe::BulkOut, buffer + done,
                 length - done, &got);
    if (o != Outcome::Ok) return error(o);
    if (got == 0) return kIoZeroLength;
  }

  uint8_t status[3];
  const size_t need = two ? 3 : 1;
  for (size_t done = 0; done < need; done += got) {
    o = transfer(Pipe::BulkIn, status + done, need - done, &got);
    if (o != Outcome::Ok) return error(o);
    if (got == 0) return kIoZeroLength;
  }
  // The ID in the status must be the one from bytes 1 and 2 of the block; otherwise the status
  // belongs to some other command and its value is not returned.
  if (two && (status[0] != block[1] || status[1] != block[2])) return kIoCtrlIdMismatch;
  return status[need - 1];
}

}  // namespace scansim
