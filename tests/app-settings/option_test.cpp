// Setting SANE options by name against the fake backend and SANE's test backend.
#include "saneoption.h"
#include "sane_env.h"

#include <gtest/gtest.h>

#include <sane/sane.h>
#include <sane/saneopts.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string g_dir;
std::string logPath() { return g_dir + "/fakesane.log"; }

class SaneEnvironment : public testing::Environment {
public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "saneoption-XXXXXX").string();
    g_dir = mkdtemp(pattern.data());
    sanetest::writeConfig(g_dir + "/sane", {"test", "fakescan"});
    sanetest::useConfig(g_dir + "/sane");
    setenv("FAKESANE_DEVICES", "fk1,Quelmar,QM-100", 1);
    setenv("FAKESANE_LOG", logPath().c_str(), 1);
    SANE_Int version;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  }
  void TearDown() override {
    sane_exit();
    std::filesystem::remove_all(g_dir);
  }
};
testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new SaneEnvironment);

std::vector<std::string> setLines() {
  std::vector<std::string> out;
  std::ifstream in(logPath());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("set ", 0) == 0) out.push_back(line);
  return out;
}

// A fake device with the given options, open for the scope of one case.
struct FakeDevice {
  explicit FakeDevice(const char *options) {
    setenv("FAKESANE_OPTIONS", options, 1);
    std::filesystem::remove(logPath());
    EXPECT_EQ(sane_open("fakescan:fk1", &handle), SANE_STATUS_GOOD);
  }
  ~FakeDevice() { sane_close(handle); }
  SANE_Handle handle = nullptr;
};

const char *const kOptions =
    "Scan mode,group;res,f,range,1|1200|1;count,i,range,0|100|1;flag,b,none;"
    "name,s:64,none;long,s:200,none;words,i,words,75|150|300;fwords,f,words,1.5|2.5;"
    "arr,i:8,none;go,button,none";

TEST(SetOptionTest, ConvertsTheTextByTheOptionsType) {
  const std::string seventy(70, 'x');
  struct Case {
    const char *option;
    std::string text;
    SANE_Status status;
    std::string sent;  // the log line of the set, "" when nothing is sent
  } cases[] = {
      {"res", "12.5", SANE_STATUS_GOOD, "set res 819200"},
      {"res", "-100", SANE_STATUS_GOOD, "set res -6553600"},
      {"res", "0.00001", SANE_STATUS_GOOD, "set res 0"},
      {"res", "-0.00001", SANE_STATUS_GOOD, "set res 0"},
      {"res", "1e20", SANE_STATUS_GOOD, "set res 2147483647"},
      {"RES", "2", SANE_STATUS_GOOD, "set res 131072"},
      {"count", "  42abc", SANE_STATUS_GOOD, "set count 42"},
      {"count", "abc", SANE_STATUS_GOOD, "set count 0"},
      {"count", "-99999999999", SANE_STATUS_GOOD, "set count -2147483648"},
      {"flag", "1", SANE_STATUS_GOOD, "set flag 1"},
      {"name", seventy, SANE_STATUS_GOOD, "set name " + seventy.substr(0, 63)},
      {"long", seventy, SANE_STATUS_GOOD, "set long " + seventy},
      {"words", "200", SANE_STATUS_GOOD, "set words 150"},
      {"words", "1000", SANE_STATUS_GOOD, "set words 300"},
      {"fwords", "2.4", SANE_STATUS_GOOD, "set fwords 163840"},
      {"arr", "5", SANE_STATUS_INVAL, ""},
      {"nope", "5", SANE_STATUS_INVAL, ""},
      {"Scan mode", "1", SANE_STATUS_INVAL, ""},
      {"go", "1", SANE_STATUS_GOOD, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " <- " + c.text);
    FakeDevice dev(kOptions);
    EXPECT_EQ(saneoption::setByName(dev.handle, c.option, c.text.c_str()), c.status);
    std::vector<std::string> expected;
    if (!c.sent.empty()) expected.push_back(c.sent);
    EXPECT_EQ(setLines(), expected);
  }
}

TEST(SetOptionTest, WithoutOptionsOrDeviceNothingIsSent) {
  EXPECT_EQ(saneoption::setByName(nullptr, "res", "1"), SANE_STATUS_GOOD);
  for (const char *options : {"-", ""}) {
    SCOPED_TRACE(options);
    FakeDevice dev(options);
    SANE_Status status = SANE_STATUS_IO_ERROR;
    EXPECT_EQ(saneoption::count(dev.handle, &status), options[0] ? 0 : 1);
    EXPECT_EQ(status, SANE_STATUS_GOOD);
    EXPECT_EQ(saneoption::setByName(dev.handle, "res", "1"), options[0] ? SANE_STATUS_GOOD : SANE_STATUS_INVAL);
    EXPECT_TRUE(setLines().empty());
  }
}

TEST(SetOptionTest, WholeRangesOfRangesAndWordLists) {
  FakeDevice dev("a,f,range,-12.5|296.99|0.5;b,i,range,50|600|25;c,i,words,300|75|150;"
                 "d,f,words,-1.5|2.75;e,b,none;f,i:8,range,0|9|1;g,s,list,x");
  struct Case {
    const char *option;
    bool ok;
    int min, max, quant;
  } cases[] = {
      {"a", true, -12, 296, 0}, {"b", true, 50, 600, 25}, {"c", true, 75, 300, 1},
      {"d", true, -1, 2, 1},    {"e", false, 0, 0, 0},    {"f", false, 0, 0, 0},
      {"g", false, 0, 0, 0},
  };
  SANE_Status status;
  SANE_Int n = saneoption::count(dev.handle, &status);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    saneoption::Range r;
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(dev.handle, saneoption::find(dev.handle, n, c.option));
    ASSERT_TRUE(d);
    ASSERT_EQ(saneoption::wholeRange(d, &r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.min, c.min);
    EXPECT_EQ(r.max, c.max);
    EXPECT_EQ(r.quant, c.quant);
  }
}

// SANE's own test backend: its resolution and geometry are fixed-point.
TEST(SetOptionTest, TestBackendReceivesFixedPointValues) {
  SANE_Handle h;
  ASSERT_EQ(sane_open("test:0", &h), SANE_STATUS_GOOD);
  SANE_Status status;
  SANE_Int n = saneoption::count(h, &status);
  ASSERT_GT(n, 1);
  auto read = [&](const char *name) {
    SANE_Word w = 0;
    EXPECT_EQ(sane_control_option(h, saneoption::find(h, n, name), SANE_ACTION_GET_VALUE, &w, nullptr),
              SANE_STATUS_GOOD);
    return w;
  };
  EXPECT_EQ(saneoption::setByName(h, SANE_NAME_SCAN_RESOLUTION, "300"), SANE_STATUS_GOOD);
  EXPECT_EQ(read(SANE_NAME_SCAN_RESOLUTION), SANE_FIX(300));
  EXPECT_EQ(saneoption::setByName(h, SANE_NAME_SCAN_BR_X, "150"), SANE_STATUS_GOOD);
  EXPECT_EQ(read(SANE_NAME_SCAN_BR_X), SANE_FIX(150));
  EXPECT_EQ(saneoption::setByName(h, SANE_NAME_BIT_DEPTH, "9"), SANE_STATUS_GOOD);
  EXPECT_EQ(read(SANE_NAME_BIT_DEPTH), 8);  // snapped into the word list 1, 8, 16

  EXPECT_EQ(saneoption::setByName(h, SANE_NAME_SCAN_MODE, "Color"), SANE_STATUS_GOOD);
  char mode[64] = {};
  sane_control_option(h, saneoption::find(h, n, SANE_NAME_SCAN_MODE), SANE_ACTION_GET_VALUE, mode, nullptr);
  EXPECT_STREQ(mode, "Color");
  EXPECT_EQ(saneoption::setByName(h, "no-such-option", "1"), SANE_STATUS_INVAL);

  saneoption::Range r;
  ASSERT_TRUE(saneoption::wholeRange(sane_get_option_descriptor(h, saneoption::find(h, n, SANE_NAME_SCAN_RESOLUTION)), &r));
  EXPECT_EQ(r.min, 1);
  EXPECT_EQ(r.max, 1200);
  EXPECT_EQ(r.quant, 1);
  sane_close(h);
}

}  // namespace
