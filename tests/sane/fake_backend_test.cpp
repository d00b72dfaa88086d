// The fake backend through libsane's own dll backend, as the program sees it.
#include "sane_env.h"

#include <gtest/gtest.h>
#include <sane/sane.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The lambda runs on the first call only, so every later call returns the same directory. mkdtemp
// replaces the XXXXXX inside templ's own buffer, which is why the string is not const.
std::string scratch() {
  static std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "fakesane-XXXXXX").string();
    return std::string(mkdtemp(templ.data()));
  }();
  return dir;
}
std::string logPath() { return scratch() + "/calls.log"; }

// Reads the whole file afresh on each call, which is what lets the tests poll it in a loop. A log
// that does not exist yet gives an empty string, so polling may start right after the file was
// removed.
std::string log() {
  std::ifstream in(logPath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FakeBackend : public ::testing::Test {
protected:
  // One sane_init serves the whole suite, so the configuration folder and FAKESANE_LOG have to be
  // in place before it.
  static void SetUpTestSuite() {
    sanetest::writeConfig(scratch() + "/sane", {"fakescan"});
    sanetest::useConfig(scratch() + "/sane");
    setenv("FAKESANE_LOG", logPath().c_str(), 1);
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  static void TearDownTestSuite() {
    sane_exit();
    std::filesystem::remove_all(scratch());
  }
  // Environment variables outlive a test, so each test starts with the script variables cleared.
  // FAKESANE_LOG stays set, and the log itself is not emptied: a test that waits for a line
  // removes the file first.
  void SetUp() override {
    for (const char *v : {"FAKESANE_DEVICES", "FAKESANE_OPEN_STATUS", "FAKESANE_START",
                          "FAKESANE_PAGE", "FAKESANE_GATE", "FAKESANE_TERM_RESET",
                          "FAKESANE_TERM_RESET_IN", "FAKESANE_READ_HANG", "FAKESANE_READ_PACE",
                          "FAKESANE_CANCEL_HOLD", "FAKESANE_CANCEL_EOF", "FAKESANE_PAGE_END"})
      unsetenv(v);
  }
};

TEST_F(FakeBackend, ListsScriptedDevicesAndFailsOpenOnRequest) {
  setenv("FAKESANE_DEVICES", "a,VendorA,ModelA;b,VendorB,ModelB", 1);
  const SANE_Device **list = nullptr;
  ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_TRUE(list[0] && list[1]);
  EXPECT_EQ(list[2], nullptr);
  // The name carries the "fakescan:" prefix that the dll backend adds and strips again on open, so
  // the log below shows plain "b".
  EXPECT_STREQ(list[0]->name, "fakescan:a");
  EXPECT_STREQ(list[0]->vendor, "VendorA");
  EXPECT_STREQ(list[1]->model, "ModelB");

  SANE_Handle h = nullptr;
  setenv("FAKESANE_OPEN_STATUS", "11", 1);  // SANE_STATUS_ACCESS_DENIED
  EXPECT_EQ(sane_open("fakescan:b", &h), SANE_STATUS_ACCESS_DENIED);
  unsetenv("FAKESANE_OPEN_STATUS");
  ASSERT_EQ(sane_open("fakescan:b", &h), SANE_STATUS_GOOD);
  sane_close(h);
  // One search over three joined lines also checks that they directly follow each other: the
  // refused open, the good one, the close.
  EXPECT_NE(log().find("sane_open b -> 11\nsane_open b -> 0\nsane_close b\n"), std::string::npos);
}

TEST_F(FakeBackend, StartFollowsScriptAndPagesReadToEof) {
  setenv("FAKESANE_DEVICES", "a,V,M", 1);
  setenv("FAKESANE_START", "0,6", 1);  // good, then jammed
  // Ten pixels of 1 bit round up to 2 bytes per line, and 3 lines make the 6 bytes expected below.
  setenv("FAKESANE_PAGE", "10,3,1", 1);
  const SANE_Device **list;
  ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  SANE_Handle h;
  ASSERT_EQ(sane_open("fakescan:a", &h), SANE_STATUS_GOOD);

  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  SANE_Parameters p;
  ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  EXPECT_EQ(p.depth, 1);
  EXPECT_EQ(p.pixels_per_line, 10);
  EXPECT_EQ(p.lines, 3);
  EXPECT_EQ(p.bytes_per_line, 2);
  // Smaller than the 6-byte page, so the loop needs more than one read to reach EOF.
  SANE_Byte buf[4];
  SANE_Int n = 0, total = 0;
  SANE_Status s;
  while ((s = sane_read(h, buf, sizeof buf, &n)) == SANE_STATUS_GOOD) total += n;
  EXPECT_EQ(s, SANE_STATUS_EOF);
  EXPECT_EQ(total, 6);
  sane_cancel(h);

  EXPECT_EQ(sane_start(h), SANE_STATUS_JAMMED);
  // The script has two entries, so the third start finds it used up and reports an empty feeder.
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  sane_close(h);
}

// Does nothing: the test only compares its address with the installed handler.
extern "C" void ignoreSignal(int) {}

// The scripted start's thread sets SIGTERM to its default after that call has
// returned, before the next one returns; with FAKESANE_TERM_RESET_IN, before
// the start returns.
TEST_F(FakeBackend, StartResetsSigtermFromAThreadOfItsOwn) {
  setenv("FAKESANE_DEVICES", "a,V,M", 1);
  setenv("FAKESANE_START", "0,0,0", 1);
  // Counts starts: the second one resets SIGTERM through its thread, and the third, named by the
  // next variable, before it returns.
  setenv("FAKESANE_TERM_RESET", "2", 1);
  setenv("FAKESANE_TERM_RESET_IN", "3", 1);
  struct sigaction mine = {}, before, now;
  mine.sa_handler = ignoreSignal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &mine, &before), 0);
  const SANE_Device **list;
  ASSERT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  SANE_Handle h;
  ASSERT_EQ(sane_open("fakescan:a", &h), SANE_STATUS_GOOD);
  // With a null new action, sigaction only reports the current one and changes nothing.
  auto handling = [&] {
    sigaction(SIGTERM, nullptr, &now);
    return now.sa_handler;
  };
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  sane_cancel(h);
  EXPECT_EQ(handling(), &ignoreSignal);  // not the scripted start
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(handling(), &ignoreSignal);  // its thread waits for the next call
  sane_cancel(h);
  EXPECT_EQ(handling(), SIG_DFL);
  EXPECT_NE(log().find("sane_start -> 0\nSIGTERM reset\ncancel by "), std::string::npos);
  // The second start left SIG_DFL behind. Without installing the handler again, the check after
  // the third start would pass even if that start did nothing.
  sigaction(SIGTERM, &mine, nullptr);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(handling(), SIG_DFL);
  sane_close(h);
  // Signal dispositions belong to the process, so the one found at the start is put back for later
  // tests.
  sigaction(SIGTERM, &before, nullptr);
}

// A held read ends at a cancel from another thread, which is recorded as such;
// one whose file appears reads on, and the reader's own cancel after it is
// recorded with no read running.
TEST_F(FakeBackend, AHeldReadEndsAtACancelOrItsFileAndEachCancelIsRecorded) {
  const std::string release = scratch() + "/release";
  setenv("FAKESANE_DEVICES", "a,V,M", 1);
  setenv("FAKESANE_START", "0,0", 1);
  // A "sane_read hangs" line left from earlier would end the polling below before the read is
  // really held.
  std::remove(logPath().c_str());
  SANE_Handle h;
  ASSERT_EQ(sane_open("fakescan:a", &h), SANE_STATUS_GOOD);
  SANE_Byte buf[256];
  SANE_Int n = 0;
  setenv("FAKESANE_READ_HANG", "1", 1);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  // The read blocks, so it runs on its own thread while this one waits for its log line. Only then
  // is the cancel sure to meet a running read.
  std::thread reader([&] { EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_CANCELLED); });
  while (log().find("sane_read hangs") == std::string::npos) usleep(1000);
  sane_cancel(h);
  reader.join();
  EXPECT_NE(log().find("sane_read hangs\ncancel by another thread with a read running at "), std::string::npos);

  std::remove(logPath().c_str());
  setenv("FAKESANE_READ_HANG", ("2,1," + release).c_str(), 1);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  std::thread reader2([&] {
    EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_GOOD);
    // Called on the reading thread after its read returned, which gives the "by the reader with no
    // read running" line.
    sane_cancel(h);
  });
  while (log().find("sane_read hangs") == std::string::npos) usleep(1000);
  // Creating the file is what releases the held read.
  std::ofstream(release).put('\n');
  reader2.join();
  EXPECT_EQ(n, 256);
  EXPECT_NE(log().find("sane_read hangs\ncancel by the reader with no read running at "), std::string::npos);
  sane_close(h);
  unsetenv("FAKESANE_READ_HANG");
}

// A paced page comes in pieces, a later one whole; a cancel that comes while
// another is held is recorded as two at once, one after the other is not.
TEST_F(FakeBackend, PacedReadsComeInPiecesAndOverlappingCancelsAreRecorded) {
  setenv("FAKESANE_DEVICES", "a,V,M", 1);
  setenv("FAKESANE_START", "0,0,0", 1);
  setenv("FAKESANE_PAGE", "16,4,8", 1);
  // The first page comes in 16-byte pieces, so its 64 bytes (16 pixels of 8 bits by 4 lines) take
  // 4 reads. The second is not paced and fits the 256-byte buffer in one.
  setenv("FAKESANE_READ_PACE", "1,16,5", 1);
  std::remove(logPath().c_str());
  SANE_Handle h;
  ASSERT_EQ(sane_open("fakescan:a", &h), SANE_STATUS_GOOD);
  SANE_Byte buf[256];
  for (int pieces : {4, 1}) {
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    SANE_Int n = 0, total = 0;
    int reads = 0;
    while (sane_read(h, buf, sizeof buf, &n) == SANE_STATUS_GOOD) {
      total += n;
      ++reads;
    }
    EXPECT_EQ(total, 64);
    EXPECT_EQ(reads, pieces);
    sane_cancel(h);
  }
  EXPECT_EQ(log().find("two cancels at once"), std::string::npos);

  setenv("FAKESANE_CANCEL_HOLD", "1000", 1);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  // The loop below compares last positions because the log already holds cancels of the first two
  // pages. Once the newest sane_cancel lies after the newest sane_start, the held cancel has begun
  // and the second one overlaps it.
  std::thread first([&] { sane_cancel(h); });
  while (log().rfind("sane_cancel") < log().rfind("sane_start")) usleep(1000);
  sane_cancel(h);
  first.join();
  EXPECT_NE(log().find("two cancels at once"), std::string::npos);
  sane_close(h);
}

// A page ends short where its script says, one of unknown height where its
// lines do; with FAKESANE_CANCEL_EOF a read a cancel ends returns EOF; a close
// while a held cancel runs is recorded and waits for it.
TEST_F(FakeBackend, ShortPagesEofAfterACancelAndACloseInsideACancel) {
  setenv("FAKESANE_DEVICES", "a,V,M", 1);
  setenv("FAKESANE_START", "0,0,0,0", 1);
  // Ends the first page after 40 bytes, so the read returns less than its 256-byte buffer and the
  // next one gives EOF.
  setenv("FAKESANE_PAGE_END", "1,40", 1);
  setenv("FAKESANE_CANCEL_EOF", "1", 1);
  std::remove(logPath().c_str());
  SANE_Handle h;
  ASSERT_EQ(sane_open("fakescan:a", &h), SANE_STATUS_GOOD);
  SANE_Byte buf[256];
  SANE_Int n = 0;
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_GOOD);
  EXPECT_EQ(n, 40);
  EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_EOF);
  sane_cancel(h);

  // A page of unknown height: lines -1, two lines read.
  setenv("FAKESANE_PAGE", "16,-2,8", 1);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  SANE_Parameters p;
  ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.lines, -1);
  EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_GOOD);
  // Two lines of 16 bytes. With lines at -1, only the EOF that follows tells the caller where the
  // page ends.
  EXPECT_EQ(n, 32);
  EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_EOF);
  sane_cancel(h);
  unsetenv("FAKESANE_PAGE");

  setenv("FAKESANE_READ_HANG", "3", 1);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  std::thread reader([&] { EXPECT_EQ(sane_read(h, buf, sizeof buf, &n), SANE_STATUS_EOF); });
  while (log().find("sane_read hangs") == std::string::npos) usleep(1000);
  sane_cancel(h);
  reader.join();
  EXPECT_EQ(n, 0);
  EXPECT_NE(log().find("sane_read -> eof after a cancel"), std::string::npos);

  setenv("FAKESANE_CANCEL_HOLD", "300", 1);
  // As the log holds older cancels, the loop waits for one logged after the EOF line. That is this
  // thread's cancel, still held when the close comes.
  std::thread canceller([&] { sane_cancel(h); });
  while (log().rfind("sane_cancel") < log().rfind("sane_read -> eof after a cancel")) usleep(1000);
  sane_close(h);
  canceller.join();
  EXPECT_NE(log().find("sane_close a\nsane_close while a cancel runs"), std::string::npos) << log();
}

TEST_F(FakeBackend, DeviceSearchWaitsForGate) {
  std::string gate = scratch() + "/gate";
  setenv("FAKESANE_GATE", gate.c_str(), 1);
  // Earlier tests logged the same search line, which would end the wait below too soon.
  std::remove(logPath().c_str());
  std::atomic<bool> returned{false};
  std::thread search([&] {
    const SANE_Device **list;
    EXPECT_EQ(sane_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
    returned = true;
  });
  while (log().find("sane_get_devices local_only=1") == std::string::npos) usleep(1000);
  // The log line shows that the search has entered the backend, and the flag that it has not come
  // back while the gate file is missing.
  EXPECT_FALSE(returned);
  std::ofstream(gate).put('\n');
  search.join();
  EXPECT_TRUE(returned);
}

}  // namespace
