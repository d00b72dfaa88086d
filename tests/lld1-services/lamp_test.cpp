// Lamp, power, clock and calibration-data services against the emulated
// scanner: each export's command, its failure, the feature-gated skips and
// the calibration flags.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "ByteOrder.h"
#include "ServiceBench.h"
#include "lld1.h"

namespace {

using bench::Bytes;
using scansim::Fault;
using scansim::Match;
using scansim::Record;

// Feature numbers handed to Use(). SendDateTime goes out only with the first; ScanToTestCommand
// and ReadScanToTestData need the second. Without them these calls skip their command, so a table
// row that omits its feature would find an empty transcript.
constexpr Device_Features kDateTime = 59, kScanToTest = 60;

class LampServices : public bench::ServiceBench {
};

using bench::Length;
using bench::Qualifier;

// One row drives both the success test and the failure test. The name is also the text expected in
// the log lines, so it has to follow what the service logs and not the function the row calls.
struct CommandCase {
    const char* name;
    std::vector<Device_Features> features;
    std::function<uint8_t(uint8_t* out)> call;
    uint8_t opcode, type;
    uint16_t qualifier;
    uint32_t length;
    Bytes sent;  // SEND data; empty: not compared
};

// Kept at namespace scope so that the captureless lambda in the table can pass it on.
uint8_t gLearning[3] = {7, 8, 9};

// The three lamp rows share opcode and type and differ only in their data byte: 1, 0 or 5.
// Two-byte times travel high byte first, so 0x0102 is sent as {1, 2}. SetPowerSavingTime appears
// under the name SetPowerSaveTime because its log lines are expected to carry that name.
const CommandCase kCommands[] = {
    {"GetLightStatus", {}, [](uint8_t* out) { return GetLightStatus(out); }, 0x28, 0xA0, 0x0A0D, 1, {}},
    {"LampOn", {}, [](uint8_t*) { return LampOn(); }, 0x2A, 0xA0, 0, 1, {1}},
    {"LampOff", {}, [](uint8_t*) { return LampOff(); }, 0x2A, 0xA0, 0, 1, {0}},
    {"LampDim", {}, [](uint8_t*) { return LampDim(); }, 0x2A, 0xA0, 0, 1, {5}},
    {"SetPowerSaveTime", {}, [](uint8_t*) { return SetPowerSaveTime(0x0102); }, 0x2A, 0xA2, 0, 2, {1, 2}},
    {"SetPowerSaveTime", {}, [](uint8_t*) { return SetPowerSavingTime(0x0102); }, 0x2A, 0xA2, 0, 2, {1, 2}},
    {"SendDateTime", {kDateTime}, [](uint8_t*) { return SendDateTime(); }, 0x2A, 0xA8, 0, 9, {}},
    {"ScanToTestCommand", {kScanToTest}, [](uint8_t* out) { return ScanToTestCommand(out); }, 0x28, 0xA8, 0, 36, {}},
    {"ReadScanToTestData", {kScanToTest}, [](uint8_t* out) { return ReadScanToTestData(5, out); }, 0x28, 0xA9, 0, 5, {}},
    {"SendPowerOffTime", {}, [](uint8_t*) { return SendPowerOffTime(0x0304); }, 0x2A, 0xA9, 0, 2, {3, 4}},
    {"ReadLearningStatus", {}, [](uint8_t* out) { return ReadLearningStatus(6, out); }, 0x28, 0xAA, 0, 6, {}},
    {"SendLearningStatus", {}, [](uint8_t*) { return SendLearningStatus(3, gLearning); }, 0x2A, 0xAA, 0, 3, {7, 8, 9}},
    {"IsCalibrationDataFileExist", {}, [](uint8_t* out) { return IsCalibrationDataFileExist(out); }, 0x28, 0xAD,
     0x0A0D, 64, {}},
};

TEST_F(LampServices, EachExportSendsItsOneCommand)
{
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(c.name);
        Use(c.features);
        // The device and the log live through the whole loop. Clearing one and marking the other
        // limits the checks below to this row's call.
        device.clearTranscript();
        log.Mark();
        // Large enough for the longest answer in the table, 64 bytes.
        uint8_t out[64] = {};
        ASSERT_EQ(c.call(out), 1);
        const auto t = device.transcript();
        // Must stay an ASSERT, since the lines below index t[0].
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].block[0], c.opcode);
        EXPECT_EQ(t[0].block[2], c.type);
        EXPECT_EQ(t[0].block[3], 0) << "read type";
        EXPECT_EQ(Qualifier(t[0]), c.qualifier);
        EXPECT_EQ(Length(t[0]), c.length);
        // Reads have no data to compare, and the bytes of SendDateTime depend on the clock, so a
        // test of its own checks them.
        if (!c.sent.empty()) {
            EXPECT_EQ(t[0].dataOut, c.sent);
        }
        log.ExpectLines({std::string("=> ") + c.name, std::string("<= ") + c.name + " ret=1"});
    }
}

TEST_F(LampServices, AFailingCommandGivesTheTransportPairAndLeavesTheCallerAlone)
{
    for (const CommandCase& c : kCommands) {
        SCOPED_TRACE(c.name);
        Use(c.features);
        // Several rows share an opcode and type, so an earlier row's fault would match again if it
        // were kept.
        device.clearFaults();
        device.addFault(Fault::status(1, Match(c.opcode, c.type)));
        uint8_t out[64];
        // 0xEE is a marker that neither a zero fill nor a copied answer of zeros could imitate.
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(c.call(out), 0);
        ExpectPair(250, 2023);
        const std::string name = c.name;
        // Only these three exports are held to leaving the output alone on failure.
        // ReadScanToTestData and ReadLearningStatus also fill a buffer, but nothing here fixes its
        // content after an error. 36 bytes cover the longest output of the three, that of
        // ScanToTestCommand.
        if (name == "GetLightStatus" || name == "ScanToTestCommand" || name == "IsCalibrationDataFileExist") {
            EXPECT_EQ(Bytes(out, out + 36), Bytes(36, 0xEE)) << "the caller's bytes";
        }
    }
}

TEST_F(LampServices, AnswersReachTheCaller)
{
    Bytes calibration(64, 0);
    calibration[25] = 0x5A;
    // Nonzero neighbours make an index that is off by one return 1, which can't be confused with
    // 0x5A or with the zero background.
    calibration[24] = calibration[26] = 1;
    device.setReadAnswer(0xAD, calibration);
    device.setReadAnswer(0xA0, {2});
    Bytes test(36);
    for (size_t i = 0; i < test.size(); ++i)
        test[i] = static_cast<uint8_t>(i + 1);
    device.setReadAnswer(0xA8, test);
    device.setReadAnswer(0xAA, {4, 5, 6});
    Use({kScanToTest});

    // A single byte is enough although the calibration command reads 64: the service has to take
    // the answer into its own storage and hand over one byte. Copying the whole answer here would
    // overrun the variable.
    uint8_t byte = 0;
    ASSERT_EQ(IsCalibrationDataFileExist(&byte), 1);
    EXPECT_EQ(byte, 0x5A) << "exactly byte 25";
    ASSERT_EQ(GetLightStatus(&byte), 1);
    EXPECT_EQ(byte, 2);
    uint8_t record[36] = {};
    ASSERT_EQ(ScanToTestCommand(record), 1);
    // The device sends the word high byte first, so the received bytes 1, 2, 3, 4 must read as
    // 0x01020304 whatever the host's byte order. Only this word is converted; the other 32 bytes
    // stay in received order.
    uint32_t first;
    std::memcpy(&first, record, 4);
    EXPECT_EQ(first, 0x01020304u) << "the first word in host order";
    EXPECT_EQ(Bytes(record + 4, record + 36), Bytes(test.begin() + 4, test.end())) << "the rest as received";
    uint8_t learning[3] = {};
    ASSERT_EQ(ReadLearningStatus(3, learning), 1);
    EXPECT_EQ(Bytes(learning, learning + 3), (Bytes{4, 5, 6}));
}

TEST_F(LampServices, TheDateAndTimeComeFromTheLocalClock)
{
    Use({kDateTime});
    // The clock is sampled on both sides of the call because the second may change between the
    // sample and the service's own reading. A match with either sample passes.
    const time_t before = std::time(nullptr);
    ASSERT_EQ(SendDateTime(), 1);
    const time_t after = std::time(nullptr);
    const Bytes sent = device.lastSent(0xA8);
    ASSERT_EQ(sent.size(), 9u);
    bool matched = false;
    for (time_t at : {before, after}) {
        struct tm t = {};
        localtime_r(&at, &t);
        // Two zero bytes lead, then the year as 16 bits high byte first: 2024 is 0x07E8, sent as
        // 0x07, 0xE8. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        const Bytes expected = {0, 0, static_cast<uint8_t>((t.tm_year + 1900) >> 8), static_cast<uint8_t>(t.tm_year + 1900),
                                static_cast<uint8_t>(t.tm_mon + 1), static_cast<uint8_t>(t.tm_mday),
                                static_cast<uint8_t>(t.tm_hour), static_cast<uint8_t>(t.tm_min),
                                static_cast<uint8_t>(t.tm_sec)};
        matched = matched || sent == expected;
    }
    EXPECT_TRUE(matched);
}

// A skip counts as success: the caller gets 1 and an untouched buffer, and only the log message
// tells it apart from a command that ran.
TEST_F(LampServices, ModelsWithoutTheFeatureSkipTheCommand)
{
    struct Skip {
        // Compared with the logged text as it stands, spelling included, so it must change
        // together with the service's message.
        const char* message;
        std::function<uint8_t()> call;
    };
    // Captured by reference, so the refill before each call is what the two reading exports see.
    uint8_t buffer[36];
    const Skip skips[] = {
        {"Current scanner can not receieve SendDateTime. Skip this command.", [] { return SendDateTime(); }},
        {"Current scanner can not receieve ScanToTest. Skip this command.", [&] { return ScanToTestCommand(buffer); }},
        {"Current scanner can not receieve ScanToTest. Skip this command.", [&] { return ReadScanToTestData(8, buffer); }},
    };
    Use({});
    for (const Skip& s : skips) {
        log.Mark();
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(s.call(), 1);
        EXPECT_EQ(log.Count(s.message), 1u) << s.message;
        EXPECT_EQ(Bytes(buffer, buffer + 36), Bytes(36, 0xEE));
    }
    EXPECT_TRUE(device.transcript().empty());
}

TEST_F(LampServices, TheEndorserTakesThePowerOffTimeWhenItSaysSo)
{
    Use({});
    // Two conditions send the time to the endorser: this flag and bit 5 (0x20) of inquiry byte 42.
    // The command then shows up in io.exchanges, and the scanner gets nothing.
    bEndorserStatus = 1;
    EndorserInquiryData[42] = 0x20;
    ASSERT_EQ(SendPowerOffTime(0x0A0B), 1);
    ASSERT_EQ(io.exchanges.size(), 1u);
    // The same command the scanner would get: type 0xA9 in byte 2 and the data length, 2, in byte
    // 8.
    EXPECT_EQ(io.exchanges[0].block, (Bytes{0x2A, 0x00, 0xA9, 0, 0, 0, 0, 0, 0x02, 0}));
    EXPECT_EQ(io.exchanges[0].data, (Bytes{0x0A, 0x0B}));
    EXPECT_TRUE(device.transcript().empty());

    EndorserInquiryData[42] = 0xDF;  // every bit but 5
    ASSERT_EQ(SendPowerOffTime(0x0A0B), 1);
    // Still the one exchange from the first call. The flag is unchanged, so clearing the bit alone
    // moves the command to the scanner.
    EXPECT_EQ(io.exchanges.size(), 1u);
    EXPECT_EQ(device.lastSent(0xA9), (Bytes{0x0A, 0x0B}));
}

TEST_F(LampServices, CalibrationDataReportTheLastCheck)
{
    Use({});
    uint16_t times = 0;
    // Resetting puts the calibration into its unfinished state; DoCalibrationData then answers 0
    // with the pair (254, 3011) until a status check reports the end.
    ASSERT_EQ(ResetCalibrationData(&times), 1);
    EXPECT_EQ(times, 1);
    EXPECT_EQ(log.Count("=> ResetCalibrationData"), 0u) << "no log lines";
    EXPECT_EQ(DoCalibrationData(nullptr), 0);
    ExpectPair(254, 3011);
    log.ExpectLines({"=> DoCalibrationData", "<= DoCalibrationData ret=0"});

    // The status check finds the calibration over.
    dwStatus = 254;
    dwStatusLong = 3011;
    // Four zero bytes are the answer that GetLastStatusCode turns into code 0, and that result
    // lets the next DoCalibrationData return 1.
    device.setReadAnswer(0x6D, {0, 0, 0, 0});
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int64_t code = -1;
    ASSERT_EQ(GetLastStatusCode(0, &code), 1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(DoCalibrationData(nullptr), 1);
    EXPECT_TRUE(device.transcript().size() >= 1u);
    // Taken after the status check, whose own command is in the transcript. The reset and the
    // query that follow must add none, since they work from stored state alone.
    const size_t commands = device.transcript().size();
    ASSERT_EQ(ResetCalibrationData(&times), 1);
    EXPECT_EQ(DoCalibrationData(nullptr), 0);
    EXPECT_EQ(device.transcript().size(), commands) << "no command";
    EXPECT_EQ(gblCalibration_AlreadySendCmdToFW, 0);
}

TEST_F(LampServices, TheLightSwitchOnlyLogs)
{
    Use({});
    EXPECT_EQ(FlatbedTransLightSwitch(1), 1);
    log.ExpectLines({"=> FlatbedTransLightSwitch", "<= FlatbedTransLightSwitch ret=1"});
    EXPECT_TRUE(device.transcript().empty());
}

}  // namespace
