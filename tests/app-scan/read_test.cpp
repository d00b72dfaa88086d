// The scan thread's read loop against SANE's test backend; every page is
// compared with what scanimage reads with the same options.
#include "cscan.h"
#include "sane_env.h"
#include "sane_options.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

using scantest::Options;

namespace {

// The static's lambda runs on the first call only, so one folder serves the whole process and each
// later call returns the same path.
std::string scratch() {
  static std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "scanread-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, which is why it gets the string's
    // own writable buffer.
    return std::string(mkdtemp(templ.data()));
  }();
  return dir;
}

// The test backend keeps option values from one sane_open to the next: every
// case starts from these.
const Options kPicture = {{"test-picture", "Color pattern"}, {"resolution", "50"},
                          {"mode", "Color"},                {"three-pass", "no"},
                          {"hand-scanner", "no"},           {"ppl-loss", "0"},
                          {"read-limit", "no"},             {"read-return-value", "Default"}};

// The case's options go after the defaults, and setOptions applies them in order: with {"mode",
// "Gray"}, the mode is first set to Color, then to Gray, which stands.
Options withPicture(const Options &options) {
  Options all = kPicture;
  all.insert(all.end(), options.begin(), options.end());
  return all;
}

// scanimage's PNM of one page: sizes and data, 16-bit samples as their high byte.
struct Pnm {
  // Both stay 0 when the output could not be read as PNM, so a caller tells failure by a height of
  // 0.
  int width = 0, height = 0;
  std::string data;
};

// scanimage over the test backend now and then never returns (its reader
// thread deadlocks on glibc's arena lock, or its sane_exit on the loader's
// lock): a run that does not end within its bound is killed and run again.
std::string scanimageOutput(const Options &options) {
  // timeout ends a hung run with SIGKILL after 20 seconds; scanimage's messages are dropped, since
  // only the image on its standard output matters here.
  const std::string command =
      "timeout -s KILL 20 scanimage -d test --format=pnm" + scantest::scanimageArgs(options) + " 2>/dev/null";
  // Each attempt collects into a fresh string, so bytes from a killed run never mix with those of
  // the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = pclose(pipe);
    // 137, which is 128 plus SIGKILL's 9, marks a killed run and leads to another attempt. Any
    // other end, even scanimage's own error, returns what was read without a retry.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) return out;
  }
  // After three killed runs the result is empty, which scanimage() turns into a page of height 0.
  return {};
}

Pnm scanimage(const Options &options) {
  const std::string out = scanimageOutput(options);

  Pnm pnm;
  // The header's numbers start after the two bytes of the magic, such as "P5".
  size_t pos = 2;
  // Reads the next header number, first skipping white space and "#" comment lines. It leaves pos
  // on the white space right after the number, which the step to the pixel data relies on.
  auto token = [&]() {
    for (;;) {
      while (pos < out.size() && isspace(static_cast<unsigned char>(out[pos]))) ++pos;
      if (pos < out.size() && out[pos] == '#') {
        pos = out.find('\n', pos);
        continue;
      }
      break;
    }
    size_t start = pos;
    while (pos < out.size() && !isspace(static_cast<unsigned char>(out[pos]))) ++pos;
    return std::atoi(out.substr(start, pos - start).c_str());
  };
  if (out.size() < 2 || out[0] != 'P') return pnm;
  pnm.width = token();
  pnm.height = token();
  // P4, the one-bit format, has no maximum value in its header; asking for a token there would eat
  // pixel data.
  int maxval = out[1] == '4' ? 1 : token();
  // Exactly one white-space byte separates header and pixels. Skipping more would lose pixels
  // whose value happens to be a space or newline.
  pnm.data = out.substr(pos + 1);
  // A maximum above 255 means two bytes per sample, high byte first: 0x12 0x34 becomes 0x12, the
  // 8-bit form readPage is expected to hand over.
  if (maxval > 255) {
    std::string high;
    for (size_t i = 0; i < pnm.data.size(); i += 2) high += pnm.data[i];  // big-endian
    pnm.data = high;
  }
  return pnm;
}

// Holds at most one open device and one page at a time. Opening closes what came before, and
// TearDown closes whatever a failed assertion left open.
class ReadPage : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The configuration must be in place before sane_init, as SANE looks there for the backends to
    // load.
    sanetest::writeConfig(scratch() + "/sane", {"test"});
    sanetest::useConfig(scratch() + "/sane");
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  // No sane_exit: the test backend stays loaded, so leak reports can name it.
  static void TearDownTestSuite() { std::filesystem::remove_all(scratch()); }
  void TearDown() override { close(); }

  // Failures are recorded but do not stop the test, because gtest's fatal assertions cannot be
  // used in a function that returns a value.
  SANE_Handle open(const Options &options) {
    close();
    EXPECT_EQ(sane_open("test:0", &handle), SANE_STATUS_GOOD);
    EXPECT_TRUE(scantest::setOptions(handle, options));
    return handle;
  }
  // May be called repeatedly: the page is reset after its data is freed and the handle is cleared,
  // so a second call finds nothing to do. The cancel before sane_close ends a scan that sane_start
  // began and the test left unfinished.
  void close() {
    std::free(page.data);
    page = ScannedPage{};
    if (handle) {
      sane_cancel(handle);
      sane_close(handle);
      handle = nullptr;
    }
  }

  SANE_Handle handle = nullptr;
  ScannedPage page;
};

TEST_F(ReadPage, EveryLayoutReadsAsScanimageReadsIt) {
  struct Case {
    const char *what;
    Options options;
    int depth;     // of the page handed over
    int channels;
    Options reference = {};  // scanimage's options, when they differ
  };
  const Case cases[] = {
      {"gray 8", {{"mode", "Gray"}, {"depth", "8"}}, 8, 1},
      {"lineart", {{"mode", "Gray"}, {"depth", "1"}}, 1, 1},
      {"gray 16", {{"mode", "Gray"}, {"depth", "16"}}, 8, 1},
      {"colour 8", {{"mode", "Color"}, {"depth", "8"}}, 8, 3},
      {"colour 16", {{"mode", "Color"}, {"depth", "16"}}, 8, 3},
      {"three-pass", {{"mode", "Color"}, {"depth", "8"}, {"three-pass", "yes"}}, 8, 3},
      {"three-pass 16 BGR",
       {{"mode", "Color"}, {"depth", "16"}, {"three-pass", "yes"}, {"three-pass-order", "BGR"}}, 8, 3,
       // scanimage takes only 8-bit frames: the single-pass page is the same picture
       {{"mode", "Color"}, {"depth", "16"}}},
      {"hand scanner", {{"mode", "Gray"}, {"depth", "8"}, {"hand-scanner", "yes"}}, 8, 1},
      {"hand scanner three-pass",
       {{"mode", "Color"}, {"depth", "8"}, {"hand-scanner", "yes"}, {"three-pass", "yes"}}, 8, 3},
      {"padded gray", {{"mode", "Gray"}, {"depth", "8"}, {"ppl-loss", "5"}}, 8, 1},
      {"padded colour", {{"mode", "Color"}, {"depth", "8"}, {"ppl-loss", "3"}}, 8, 3},
      {"padded lineart", {{"mode", "Gray"}, {"depth", "1"}, {"ppl-loss", "5"}}, 1, 1},
      {"small reads", {{"mode", "Gray"}, {"depth", "8"}, {"read-limit", "yes"}, {"read-limit-size", "7"}}, 8, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Options options = withPicture(c.options);
    Pnm expected = scanimage(c.reference.empty() ? options : withPicture(c.reference));
    // Stops here if scanimage gave no page, since there would be nothing to compare with.
    ASSERT_GT(expected.height, 0);
    open(options);
    ASSERT_EQ(sane_start(handle), SANE_STATUS_GOOD);
    ASSERT_EQ(readPage(handle, &page), SANE_STATUS_GOOD);
    const SANE_Parameters &p = page.params;
    EXPECT_EQ(p.format, c.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, expected.width);
    EXPECT_EQ(p.lines, expected.height);
    // A row must hold all its pixels' bits, rounded up to bytes: 121 lineart pixels need 16 bytes,
    // or 128 bits.
    EXPECT_GE(static_cast<long>(p.bytes_per_line) * 8, static_cast<long>(p.pixels_per_line) * c.depth * c.channels);
    ASSERT_EQ(page.size, static_cast<size_t>(p.lines) * p.bytes_per_line);
    // PNM rows carry no padding, so equal sizes also show that the padding the ppl-loss cases ask
    // for is gone from the page.
    ASSERT_EQ(page.size, expected.data.size());
    EXPECT_EQ(std::memcmp(page.data, expected.data.data(), page.size), 0);
    EXPECT_FALSE(page.overrun);
    close();
  }
}

TEST_F(ReadPage, ReadStatusEndsThePageWithNothingHeld) {
  const SANE_Status statuses[] = {
      SANE_STATUS_UNSUPPORTED, SANE_STATUS_CANCELLED, SANE_STATUS_DEVICE_BUSY, SANE_STATUS_INVAL,
      SANE_STATUS_EOF,         SANE_STATUS_JAMMED,    SANE_STATUS_NO_DOCS,     SANE_STATUS_COVER_OPEN,
      SANE_STATUS_IO_ERROR,    SANE_STATUS_NO_MEM,    SANE_STATUS_ACCESS_DENIED};
  // Entry by entry the same order as statuses: the name makes the backend's read return the status
  // that readPage must pass on.
  const char *const names[] = {
      "SANE_STATUS_UNSUPPORTED", "SANE_STATUS_CANCELLED", "SANE_STATUS_DEVICE_BUSY",
      "SANE_STATUS_INVAL",       "SANE_STATUS_EOF",       "SANE_STATUS_JAMMED",
      "SANE_STATUS_NO_DOCS",     "SANE_STATUS_COVER_OPEN", "SANE_STATUS_IO_ERROR",
      "SANE_STATUS_NO_MEM",      "SANE_STATUS_ACCESS_DENIED"};
  for (size_t i = 0; i < std::size(statuses); ++i) {
    SCOPED_TRACE(names[i]);
    open(withPicture({{"mode", "Gray"}, {"read-return-value", names[i]}}));
    ASSERT_EQ(sane_start(handle), SANE_STATUS_GOOD);
    EXPECT_EQ(readPage(handle, &page), statuses[i]);
    EXPECT_EQ(page.data, nullptr);
  }
}

// Resident memory of this process, in kB.
long residentKb() {
  // The second field of statm is the resident size in pages; with 4096-byte pages each counts as 4
  // kB. A file that cannot be read gives 0.
  long pages = 0, resident = 0;
  if (FILE *f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(PageBuffers, ReleasedBuffersAndRoomsLeaveTheProcess) {
#if defined(SCAN_ASAN) || defined(SCAN_TSAN)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
  CScan scan;
  // Drops buffers kept from earlier use, so that they do not blur the first measurement.
  pagebuffers::release();
  const size_t page = size_t(12) << 20, room = size_t(2) << 20;
  // Again after glibc has seen a page-sized block freed; both taken on
  // another thread, as the scan and saving threads take them.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long before = residentKb();
    std::thread([&] {
      size_t capacity = 0;
      unsigned char *bytes = pagebuffers::take(page, &capacity);
      ASSERT_NE(bytes, nullptr);
      // Writing to every byte makes the pages resident; memory merely allocated would not show in
      // residentKb. The resize below does the same for the room by zeroing it.
      std::memset(bytes, 1, page);
      pagebuffers::give(bytes, capacity);
      std::vector<unsigned char> kept = pagebuffers::takeRoom();
      kept.resize(room);
      pagebuffers::giveRoom(std::move(kept));
    }).join();
    // The page and room together are 14 MiB, so growth above 12 MiB shows that buffers given back
    // are still held for reuse.
    EXPECT_GT(residentKb(), before + 12 * 1024);
    pagebuffers::release();
    // Less than 1 MiB may remain, so even the 2 MiB room alone, if kept, would fail the test.
    EXPECT_LT(residentKb(), before + 1024);
  }
}

}  // namespace
