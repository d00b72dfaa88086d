// Maintenance and profile services, the names with a fixed result and the
// argument checks of every service, against the emulated scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

class MaintenanceServices : public bench::ServiceBench {
};

using bench::Length;
using bench::Qualifier;

// Lower case without prefix or padding, as the network log line prints its kind: 10 becomes "a".
std::string ToHex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// Values wrap after 255, so with seed 1 the byte at index 255 is 0. Distinct neighbours make a
// swapped or shifted byte visible.
Bytes Ramp(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// Each row is run twice, first to succeed and then with a fault on the same command, so the second
// half relies on the state the first half left.
TEST_F(MaintenanceServices, EachBlockGoesOutAsItsCommand)
{
    struct Case {
        const char* name;
        std::function<uint8_t()> call;
        uint8_t opcode, type;
        uint16_t qualifier;
        uint32_t length;
        // Compared for opcode 0x2A only; the 0x28 rows leave it empty.
        Bytes sent;
    };
    Bytes profiles = Ramp(5);
    // Shared by the reading rows through reference captures. ReadScanProfileListInfo fills 12 of
    // the bytes, as three 32-bit words.
    uint8_t buffer[16];
    // SetLEDNumber puts its number in the first of eight bytes and leaves the rest zero. The scan
    // profile commands share type 0xA6 and are told apart by qualifier: 0 for the info, 1 for the
    // list, 2 to initialize. The last argument of WriteFlashRAMData becomes the qualifier, here
    // 0x44.
    const Case cases[] = {
        {"EraseIRBaseValue", [] { return EraseIRBaseValue(); }, 0x2A, 0xA3, 0, 8, Bytes(8, 0)},
        {"SetLEDNumber", [] { return SetLEDNumber(3); }, 0x2A, 0xA4, 0, 8, {3, 0, 0, 0, 0, 0, 0, 0}},
        {"InitializeScanProfileList", [] { return InitializeScanProfileList(); }, 0x2A, 0xA6, 2, 8, Bytes(8, 0)},
        {"WriteScanProfileList", [&] { return WriteScanProfileList(profiles.data(), 5); }, 0x2A, 0xA6, 1, 5, Ramp(5)},
        {"ReadScanProfileList", [&] { return ReadScanProfileList(buffer, 7); }, 0x28, 0xA6, 1, 7, {}},
        {"ReadScanProfileListInfo", [&] { return ReadScanProfileListInfo(reinterpret_cast<uint32_t*>(buffer)); },
         0x28, 0xA6, 0, 12, {}},
        {"ReadLEDNumber", [&] { return ReadLEDNumber(buffer); }, 0x28, 0xA1, 0x0A0D, 16, {}},
        {"ReadUltraSonicRawData", [&] { return ReadUltraSonicRawData(buffer, 9); }, 0x28, 0x9C, 0x0A0D, 9, {}},
        {"WriteFlashRAMData", [&] { return WriteFlashRAMData(profiles.data(), 5, 0x44); }, 0x2A, 0x86, 0x44, 5,
         Ramp(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.clearTranscript();
        // Drops the fault the previous row added, which could otherwise fail this row's first
        // call: the 0xA6 rows share their type.
        device.clearFaults();
        log.Mark();
        ASSERT_EQ(c.call(), 1);
        const auto t = device.transcript();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].block[0], c.opcode);
        EXPECT_EQ(t[0].block[2], c.type);
        EXPECT_EQ(t[0].block[3], 0);
        EXPECT_EQ(Qualifier(t[0]), c.qualifier);
        EXPECT_EQ(Length(t[0]), c.length);
        if (c.opcode == 0x2A) {
            EXPECT_EQ(t[0].dataOut, c.sent);
        }
        log.ExpectLines({std::string("=> ") + c.name, std::string("<= ") + c.name + " ret=1"});

        device.addFault(Fault::status(1, Match(c.opcode, c.type)));
        // Cleared so that the pair checked below must come from this failure.
        dwStatus = dwStatusLong = 0;
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(c.call(), 0);
        ExpectPair(250, 2023);
        log.ExpectLines({std::string("<= ") + c.name + " ret=0"});
        // The LED number is copied out only after a good read. ReadUltraSonicRawData could not
        // pass the same check, because it zeroes the caller's buffer before reading.
        if (std::string(c.name) == "ReadLEDNumber") {
            EXPECT_EQ(buffer[0], 0xEE);
        }
    }
}

TEST_F(MaintenanceServices, AnswersReachTheCaller)
{
    Bytes led(16, 0x11);
    // Only byte 6 of the 16 differs from the filler, so the 7 expected below can come from no
    // other position.
    led[6] = 7;
    device.setReadAnswer(0xA1, 0x0A0D, 0, led);
    // Three words, high byte first: 0, 0, 1, 0 is 0x100. The qualifier, 0 here and 1 on the next
    // line, keeps the info answer apart from the list answer of the same type.
    device.setReadAnswer(0xA6, 0, 0, {0, 0, 0, 1, 0, 0, 1, 0, 0x01, 0x02, 0x03, 0x04});
    device.setReadAnswer(0xA6, 1, 0, Ramp(6, 0x30));
    device.setReadAnswer(0x9C, 0x0A0D, 0, Ramp(4, 0x50));
    uint8_t number = 0;
    ASSERT_EQ(ReadLEDNumber(&number), 1);
    EXPECT_EQ(number, 7);
    uint32_t info[3] = {};
    ASSERT_EQ(ReadScanProfileListInfo(info), 1);
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[1], 0x100u);
    EXPECT_EQ(info[2], 0x01020304u);
    uint8_t list[6] = {};
    ASSERT_EQ(ReadScanProfileList(list, 6), 1);
    EXPECT_EQ(Bytes(list, list + 6), Ramp(6, 0x30));
    // Twice as long as the prepared answer. The last four bytes turn from 0xEE to 0, which shows
    // the fill reaches the whole requested size and not just the part received.
    Bytes sonic(8, 0xEE);
    ASSERT_EQ(ReadUltraSonicRawData(sonic.data(), 8), 1);
    EXPECT_EQ(sonic, (Bytes{0x50, 0x51, 0x52, 0x53, 0, 0, 0, 0})) << "zero-filled, then read";
}

TEST_F(MaintenanceServices, FlashDataGoesOutInPieces)
{
    // Two full pieces of 32768 bytes and a rest of 100, so both the repeated and the short piece
    // are covered.
    const uint32_t size = 65536 + 100;
    const Bytes data = Ramp(size);
    Bytes copy = data;
    ASSERT_EQ(WriteFlashRAMData(copy.data(), size, 9), 1);
    auto t = Commands(0x2A, 0x86);
    ASSERT_EQ(t.size(), 3u);
    const uint32_t pieces[] = {32768, 32768, 100};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Length(t[i]), pieces[i]);
        // Each piece carries the caller's qualifier unchanged; it doesn't advance with the data.
        EXPECT_EQ(Qualifier(t[i]), 9);
        joined.insert(joined.end(), t[i].dataOut.begin(), t[i].dataOut.end());
    }
    EXPECT_EQ(joined, data);

    device.clearTranscript();
    // A null pointer is accepted when the size is 0. With a size of 4 the argument checks further
    // down expect it to be refused.
    ASSERT_EQ(WriteFlashRAMData(nullptr, 0, 9), 1);
    EXPECT_TRUE(device.transcript().empty()) << "0 bytes: nothing sent";

    // The third Match argument lets one matching command pass, so the second piece is the one that
    // fails.
    device.addFault(Fault::status(1, Match(0x2A, 0x86, 1)));
    EXPECT_EQ(WriteFlashRAMData(copy.data(), size, 9), 0);
    ExpectPair(250, 2023);
    t = Commands(0x2A, 0x86);
    ASSERT_EQ(t.size(), 2u) << "the loop ends at the failed piece";
    // The first piece has already reached the device when the call returns 0; a failed write may
    // therefore be partly done.
    EXPECT_EQ(t[0].dataOut, Bytes(data.begin(), data.begin() + 32768));
}

TEST_F(MaintenanceServices, NetworkValuesSwapTheirKindsFields)
{
    struct Case {
        uint16_t kind;
        uint32_t size;
        std::vector<unsigned> fields;  // offsets of the swapped u32
    };
    // Kinds 6, 8, 10 and 13 swap one leading word, kind 15 swaps four, and kinds 3, 9 and 16 swap
    // none. The words of kind 14 lie at odd and unaligned offsets and are swapped at 110 bytes. At
    // 50 bytes none is, not even those at 39 and 43, which would fit: the size decides for the
    // whole set.
    const Case cases[] = {
        {6, 8, {0}},   {8, 4, {0}},  {10, 6, {0}}, {13, 4, {0}},           {15, 20, {0, 4, 8, 12}},
        {9, 20, {}},   {3, 20, {}},  {16, 20, {}}, {14, 110, {39, 43, 47, 90, 94, 98}},
        {14, 50, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // With this ramp the word at offset 0 is 1, 2, 3, 4 for the host and 4, 3, 2, 1 for the
        // device. Bytes outside the listed fields must be equal in both.
        const Bytes host = Ramp(c.size);
        Bytes device_order = host;
        for (unsigned at : c.fields)
            std::reverse(device_order.begin() + at, device_order.begin() + at + 4);

        // Written: the device gets its order, the caller keeps it too.
        Bytes buffer = host;
        device.clearTranscript();
        log.Mark();
        ASSERT_EQ(WriteNetworkValue(c.kind, c.size, buffer.data()), 1);
        const auto t = Commands(0x2A, 0xA7);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(Qualifier(t[0]), c.kind);
        EXPECT_EQ(t[0].dataOut, device_order);
        // The swap happens in the caller's own buffer and isn't undone after the send, so a caller
        // that still needs host order has to keep a copy.
        EXPECT_EQ(buffer, device_order);
        // The kind is logged in hex and the size in decimal: kind 10 with 6 bytes gives "Type a"
        // and 6. The wording, spelling included, has to equal the service's.
        log.ExpectLines({"=> WriteNetworkValue", "  Type " + ToHex(c.kind) + ", Legnth " + std::to_string(c.size),
                         "<= WriteNetworkValue ret=1"});

        // Read: the caller gets host order.
        device.setReadAnswer(0xA7, c.kind, 0, device_order);
        Bytes read(c.size, 0);
        ASSERT_EQ(ReadNetworkValue(c.kind, c.size, read.data()), 1);
        EXPECT_EQ(read, host);
        // The transcript still holds the write from above, so the reads are picked out by opcode.
        const auto r = Commands(0x28, 0xA7);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(Qualifier(r.back()), c.kind);
        EXPECT_EQ(r.back().block[3], 0);
    }
}

TEST_F(MaintenanceServices, AFailedNetworkSendLeavesTheBufferInDeviceOrder)
{
    device.addFault(Fault::status(1, Match(0x2A, 0xA7)));
    Bytes buffer = {1, 2, 3, 4, 5};
    EXPECT_EQ(WriteNetworkValue(7, 5, buffer.data()), 0);
    ExpectPair(250, 2023);
    // The first word was swapped before the send failed, while the fifth byte lies outside it.
    // Calling again with this buffer would swap the word back and send host order, so a retry
    // needs fresh data.
    EXPECT_EQ(buffer, (Bytes{4, 3, 2, 1, 5}));
    device.setReadAnswer(0xA7, 7, 0, {1, 2, 3, 4, 5});
    device.addFault(Fault::status(1, Match(0x28, 0xA7)));
    // Had the read swapped in spite of the failure, the buffer would be 4, 3, 2, 1, 5.
    buffer = {1, 2, 3, 4, 5};
    EXPECT_EQ(ReadNetworkValue(7, 5, buffer.data()), 0);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4, 5})) << "no swap after a failed read";
}

// Every check refuses before any command: (151, 2005), the caller's bytes
// as they were.
TEST_F(MaintenanceServices, ArgumentChecksRefuseWithoutACommand)
{
    // One byte short of the 16 that the four words of kind 15 need. The 0xEE fill shows whether a
    // refused call swapped or stored anything.
    Bytes small(15, 0xEE);
    struct Case {
        const char* what;
        std::function<uint8_t()> call;
    };
    // Kinds 6 and 13 need at least 4 bytes for their word, so 3 is refused for writing and reading
    // alike. 0x1000000 is the first size that doesn't fit a three-byte length; it is far beyond
    // the 15 bytes given, so the refusal must come before the buffer is used.
    const Case cases[] = {
        {"GetLightStatus", [] { return GetLightStatus(nullptr); }},
        {"ScanToTestCommand", [] { return ScanToTestCommand(nullptr); }},
        {"ReadLearningStatus", [] { return ReadLearningStatus(4, nullptr); }},
        {"SendLearningStatus", [] { return SendLearningStatus(4, nullptr); }},
        {"IsCalibrationDataFileExist", [] { return IsCalibrationDataFileExist(nullptr); }},
        {"ResetCalibrationData", [] { return ResetCalibrationData(nullptr); }},
        {"InitialButton", [] { return InitialButton(nullptr); }},
        {"ReadPushButton", [] { return ReadPushButton(nullptr); }},
        {"SendRawDataControl", [] { return SendRawDataControl(nullptr); }},
        {"ReadFlashRAMInfo", [] { return ReadFlashRAMInfo(nullptr); }},
        {"ReadFlashRAMData", [] { return ReadFlashRAMData(nullptr, 4); }},
        {"SendControlRawData", [&] { return SendControlRawData(small.data(), nullptr); }},
        {"ReadRawData", [] { return ReadRawData(nullptr, 4); }},
        {"WriteFlashRAMData", [] { return WriteFlashRAMData(nullptr, 4, 0); }},
        {"ReadUltraSonicRawData", [] { return ReadUltraSonicRawData(nullptr, 4); }},
        {"ReadLEDNumber", [] { return ReadLEDNumber(nullptr); }},
        {"ReadScanProfileListInfo", [] { return ReadScanProfileListInfo(nullptr); }},
        {"ReadScanProfileList", [] { return ReadScanProfileList(nullptr, 4); }},
        {"WriteScanProfileList", [] { return WriteScanProfileList(nullptr, 4); }},
        {"ReadNetworkValue null", [] { return ReadNetworkValue(9, 4, nullptr); }},
        {"WriteNetworkValue kind 6, 3 bytes", [&] { return WriteNetworkValue(6, 3, small.data()); }},
        {"ReadNetworkValue kind 13, 3 bytes", [&] { return ReadNetworkValue(13, 3, small.data()); }},
        {"WriteNetworkValue kind 15, 15 bytes", [&] { return WriteNetworkValue(15, 15, small.data()); }},
        {"ReadNetworkValue kind 15, 15 bytes", [&] { return ReadNetworkValue(15, 15, small.data()); }},
        {"a READ above the block's length", [&] { return ReadScanProfileList(small.data(), 0x1000000); }},
        {"a SEND above the block's length", [&] { return WriteScanProfileList(small.data(), 0x1000000); }},
    };
    // Turns on the feature ScanToTestCommand depends on. Without it the row could end in the skip,
    // which returns 1, and not in the argument check.
    Use({60});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per row, so a pair left by the row before can't satisfy the check.
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(c.call(), 0);
        ExpectPair(151, 2005);
        EXPECT_EQ(small, Bytes(15, 0xEE));
    }
    // Checked once after the loop, which covers all the rows together.
    EXPECT_TRUE(device.transcript().empty());
}

TEST_F(MaintenanceServices, FixedResultNamesTouchNothing)
{
    struct Case {
        const char* name;
        std::function<uint8_t()> call;
        uint8_t result;
    };
    // The entries given by bare name take no arguments. Results differ between similar names:
    // SendAsicRegister gives 1, ReadAsicRegister and WriteAsicRegister give 0. The last two rows
    // also show that null pointers are accepted, even with a size of 10.
    const Case cases[] = {
        {"GetRawDataInfo", GetRawDataInfo, 0},          {"ReadCaliFormat", ReadCaliFormat, 0},
        {"ReadPRNURaw", ReadPRNURaw, 0},                {"DetectFirmwareStatus", DetectFirmwareStatus, 0},
        {"DownLoadFirmware", DownLoadFirmware, 0},      {"ReadAsicRegister", ReadAsicRegister, 0},
        {"SendAsicRegister", SendAsicRegister, 1},      {"WriteAsicRegister", WriteAsicRegister, 0},
        {"DoPaperFeed", DoPaperFeed, 0},                {"LeadingSideEdge", LeadingSideEdge, 0},
        {"SetConvolution", SetConvolution, 0},          {"SetLCD_String", SetLCD_String, 0},
        {"SaveFirmDebug", SaveFirmDebug, 0},            {"SendOpticalUnitControl", SendOpticalUnitControl, 0},
        {"DetectOtherAccessories", [] { return DetectOtherAccessories(nullptr, 10); }, 1},
        {"GetLCD_String", [] { return GetLCD_String(nullptr, nullptr); }, 1},
    };
    // No device is needed either.
    pIo = nullptr;
    pScanner = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arbitrary values that must survive the call. A result of 0 from these names therefore
        // sets no status, and a caller reading the pair sees whatever an earlier call left.
        dwStatus = 7;
        dwStatusLong = 8;
        log.Mark();
        EXPECT_EQ(c.call(), c.result);
        ExpectPair(7, 8);
        log.ExpectLines({std::string("=> ") + c.name, std::string("<= ") + c.name + " ret=" + std::to_string(c.result)});
    }
    EXPECT_TRUE(device.transcript().empty());

    // One byte longer than the size passed, so the last byte reveals a fill that runs too far.
    Bytes buffer(5001, 0xEE);
    EXPECT_EQ(DetectOtherAccessories(buffer.data(), 5000), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5000), Bytes(5000, 0));
    EXPECT_EQ(buffer[5000], 0xEE);
    buffer.assign(4, 0xEE);
    // With size 0 the buffer is left as it was; no terminating zero or minimum is written.
    EXPECT_EQ(DetectOtherAccessories(buffer.data(), 0), 1);
    EXPECT_EQ(buffer, Bytes(4, 0xEE));
    // Filled with text beforehand, so the empty strings expected below must come from the call.
    char first[4] = "abc", second[4] = "def";
    EXPECT_EQ(GetLCD_String(first, second), 1);
    EXPECT_STREQ(first, "");
    EXPECT_STREQ(second, "");
    EXPECT_EQ(second[1], 'e') << "only the terminating zero";
}

}  // namespace
