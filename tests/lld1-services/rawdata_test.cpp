// Buttons, raw-data and flash-RAM services against the emulated scanner.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <string>

#include "ByteOrder.h"
#include "DeviceService.h"
#include "ScannerModels.h"
#include "ServiceBench.h"
#include "lld1.h"

namespace {

using bench::Bytes;
using scansim::Fault;
using scansim::Match;
using scansim::Page;
using scansim::Record;

// With this feature in the list given to Use, SendRawDataControl sets blUsePRNU to 1, and without
// it to 0. That flag picks which of two paths the calibration and flash-RAM calls below take.
constexpr Device_Features kPRNU = 37;

// The services under test pass data to each other through the driver's global state.
// SendRawDataControl fills SavedRawDataControl and blUsePRNU, which ShadingCalibration works from;
// SendControlRawData fills struControlRawData and struRawDataFormat, which ReadRawData consults.
// TearDown therefore resets these globals, or one test's record would steer the next.
class RawDataServices : public bench::ServiceBench {
protected:
    void TearDown() override
    {
        // The resting value is 1, not 0: PrnuFlashDataIsRawData asserts 1 without a
        // SendRawDataControl of its own.
        blUsePRNU = 1;
        blAPJobWorking = 0;
        std::memset(SavedRawDataControl, 0, sizeof SavedRawDataControl);
        std::memset(struControlRawData, 0, sizeof struControlRawData);
        std::memset(struRawDataFormat, 0, sizeof struRawDataFormat);
        std::memset(PrnuRawDataFormat, 0, sizeof PrnuRawDataFormat);
        ServiceBench::TearDown();
    }
    // A control record: first word, bytes 2-7, offset, kind and option.
    static Bytes Control(uint16_t first, int32_t offset, uint8_t kind, uint8_t option)
    {
        Bytes r(32, 0);
        // The first word and the offset go in with the host's byte order, while the tests expect
        // big-endian bytes on the wire, so a lost conversion shows up.
        std::memcpy(&r[0], &first, 2);
        // Bytes 2-7 become 0x12 to 0x17, all different, so a shifted or swapped byte fails the
        // comparison.
        for (uint8_t i = 2; i < 8; ++i)
            r[i] = static_cast<uint8_t>(0x10 + i);
        std::memcpy(&r[8], &offset, 4);
        r[16] = kind;
        r[17] = option;
        return r;
    }
    // A format answer in device order with `pixels` in its first word.
    static Bytes Format(uint16_t pixels)
    {
        Bytes f(32);
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = static_cast<uint8_t>(0x40 + i);
        // Written after the fill, so the pixel count replaces 0x40 and 0x41 while bytes 2-31 keep
        // their running values.
        PutBe(&f[0], pixels, 2);
        return f;
    }
    uint16_t Word(const uint8_t* at) const
    {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    // Copies the bytes instead of casting the pointer, because fields such as the one at info + 6
    // need not be aligned for a 32-bit read. The value is taken in host order.
    uint32_t Dword(const uint8_t* at) const
    {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v;
    }
};

using bench::Length;
using bench::Qualifier;

TEST_F(RawDataServices, InitialButtonReadsTheButtonsFromTheInquiry)
{
    struct Case {
        uint8_t byte50;
        uint8_t count;
        Bytes record;
    };
    // 0x40 sets bit 6 alone and 0xBF sets all the other bits, so the pair proves that this one bit
    // decides. When it is set, the count from inquiry byte 92 lands in record byte 4; when it is
    // clear, the record is all zeros.
    const Case cases[] = {
        {0x40, 4, {3, 0, 0, 0, 4, 0}},
        {0xBF, 4, {}},  // bit 6 clear
    };
    for (const Case& c : cases) {
        Bytes inquiry = device.inquiry();
        inquiry.resize(166);
        inquiry[50] = c.byte50;
        inquiry[92] = c.count;
        device.setInquiry(inquiry);
        uint8_t record[24];
        // The 0xEE fill tells bytes the service clears from bytes it leaves alone. Here all 24
        // must have been written.
        std::memset(record, 0xEE, sizeof record);
        ASSERT_EQ(InitialButton(record), 1);
        Bytes expected = c.record;
        expected.resize(24, 0);
        EXPECT_EQ(Bytes(record, record + 24), expected);
        const auto t = Commands(0x12);
        ASSERT_FALSE(t.empty());
        // Byte 4 of the INQUIRY command is its allocation length.
        EXPECT_EQ(t.back().block[4], 165);
    }
    device.addFault(Fault::status(1, Match(0x12)));
    uint8_t record[24];
    EXPECT_EQ(InitialButton(record), 0);
    ExpectPair(250, 2023);
}

TEST_F(RawDataServices, ReadPushButtonGivesSevenBytesOfTheReport)
{
    uint8_t record[16];
    std::memset(record, 0xEE, sizeof record);
    device.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(ReadPushButton(record), 1);
    // The seven report bytes go to 0-6 and bytes 8-15 are cleared, but byte 7 keeps the caller's
    // value. The report's eighth byte, 8, is dropped.
    EXPECT_EQ(Bytes(record, record + 16), (Bytes{1, 2, 3, 4, 5, 6, 7, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0}));

    // No report within the poll: an empty one.
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(ReadPushButton(record), 1);
    EXPECT_EQ(Bytes(record, record + 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0}));
    log.ExpectLines({"=> ReadPushButton", "<= ReadPushButton ret=1"});

    // A running job owns the device: the report stays queued.
    device.queueButtons({9, 9, 9, 9, 9, 9, 9, 9});
    blAPJobWorking = 1;
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(ReadPushButton(record), 1);
    // Byte 7 is zero here, unlike after the two polls above: while a job runs, the whole 16-byte
    // record is cleared.
    EXPECT_EQ(Bytes(record, record + 16), Bytes(16, 0));
    blAPJobWorking = 0;
    ASSERT_EQ(ReadPushButton(record), 1);
    EXPECT_EQ(record[0], 9);
}

TEST_F(RawDataServices, SendRawDataControlTakesTheModeFromTheModel)
{
    const Bytes record = Control(0x1234, 1, 2, 0);
    for (bool prnu : {false, true}) {
        Use(prnu ? std::vector<Device_Features>{kPRNU} : std::vector<Device_Features>{});
        // Starts the flag at the opposite of the expected value, so a call that left it alone
        // would fail in both rounds.
        blUsePRNU = !prnu;
        Bytes copy = record;
        ASSERT_EQ(SendRawDataControl(copy.data()), 1);
        EXPECT_EQ(blUsePRNU, prnu ? 1 : 0);
        EXPECT_EQ(Bytes(SavedRawDataControl, SavedRawDataControl + 32), record);
    }
    // The call just stores the record; the device sees it when ShadingCalibration runs.
    EXPECT_TRUE(device.transcript().empty());
    log.ExpectLines({"=> SendRawDataControl", "<= SendRawDataControl"});
}

TEST_F(RawDataServices, ShadingCalibrationSendsTheControlAndOffsetBlocks)
{
    struct Case {
        int32_t offset;
        uint8_t option;
        Bytes offsetBytes;  // bytes 2-4 of the offset block
        uint8_t sentOption;
    };
    // The offset goes out as sign and magnitude in 24 bits, not two's complement: -300 has
    // magnitude 0x00012C, and the sign bit 0x80 in the top byte gives 80 01 2C. For INT32_MIN the
    // low 24 bits of the magnitude are zero, which leaves the sign alone. Options 0, 1 and 5 are
    // sent as they are, while 2, 3 and 9 become 1.
    const Case cases[] = {
        {-300, 3, {0x80, 0x01, 0x2C}, 1},
        {300, 5, {0x00, 0x01, 0x2C}, 5},
        {0x123456, 0, {0x12, 0x34, 0x56}, 0},
        {1, 1, {0x00, 0x00, 0x01}, 1},
        {INT32_MIN, 2, {0x80, 0x00, 0x00}, 1},
        {-0x7FFFFF, 9, {0xFF, 0xFF, 0xFF}, 1},
    };
    Use({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes record = Control(0x1234, c.offset, 2, c.option);
        ASSERT_EQ(SendRawDataControl(record.data()), 1);
        ASSERT_EQ(blUsePRNU, 0);
        device.clearTranscript();
        ASSERT_EQ(ShadingCalibration(0x77), 1);
        const auto t = device.transcript();
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].block[2], 0x93);
        EXPECT_EQ(Qualifier(t[0]), 0);
        // The saved 0x1234 leaves as 12 34, bytes 2-7 follow unchanged, then the kind 2, the
        // call's argument 0x77, a 1 and the adjusted option.
        EXPECT_EQ(t[0].dataOut, (Bytes{0x12, 0x34, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 2, 0x77, 1, c.sentOption, 0, 0, 0, 0}));
        EXPECT_EQ(t[1].block[2], 0x88);
        Bytes offset = {0, 0};
        offset.insert(offset.end(), c.offsetBytes.begin(), c.offsetBytes.end());
        offset.resize(8, 0);
        EXPECT_EQ(t[1].dataOut, offset);
    }
    device.clearTranscript();
    // The record saved by the last table row is still in place, so the fault is what makes this
    // call fail.
    device.addFault(Fault::status(1, Match(0x2A, 0x93)));
    EXPECT_EQ(ShadingCalibration(1), 0);
    ExpectPair(250, 2023);
    EXPECT_TRUE(Commands(0x2A, 0x88).empty()) << "no offset block after a failed control block";
}

TEST_F(RawDataServices, PrnuShadingCalibrationExchangesTheControlBlock)
{
    Use({kPRNU});
    Bytes record = Control(0x0102, -300, 4, 5);
    ASSERT_EQ(SendRawDataControl(record.data()), 1);
    ASSERT_EQ(blUsePRNU, 1);
    // In this mode the control block is followed by a 32-byte format read instead of the offset
    // block, even though the record holds an offset of -300.
    device.setReadAnswer(0x99, scansim::kAny, 0, Format(2592));
    ASSERT_EQ(ShadingCalibration(3), 1);
    const auto t = device.transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].dataOut, (Bytes{0x01, 0x02, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 4, 3, 1, 5, 0, 0, 0, 0}));
    EXPECT_EQ(t[1].block[0], 0x28);
    EXPECT_EQ(t[1].block[2], 0x99);
    EXPECT_EQ(Qualifier(t[1]), 0x0A0D);
    EXPECT_EQ(Length(t[1]), 32u);
    // The device sent 2592 high byte first; the kept format holds it in host order, ready for the
    // size calculation below.
    EXPECT_EQ(Word(PrnuRawDataFormat), 2592);
    EXPECT_TRUE(Commands(0x2A, 0x88).empty());

    // The information record from the kept format, without the device.
    uint8_t info[40];
    std::memset(info, 0xEE, sizeof info);
    info[1] = 0x01;
    ASSERT_EQ(ReadFlashRAMInfo(info), 1);
    EXPECT_EQ(info[0], 1);
    // The caller's 0x01 survives and 0x04 is added to it.
    EXPECT_EQ(info[1], 0x05);
    EXPECT_EQ(Dword(info + 6), 0x00AABBCCu);
    // Kind 4 counts three colours: 2592 * 3 = 7776.
    EXPECT_EQ(Dword(info + 10), 7776u);
    EXPECT_EQ(Bytes(info + 14, info + 40), Bytes(26, 0xEE));
    EXPECT_EQ(device.transcript().size(), 2u);
}

TEST_F(RawDataServices, PrnuDataSizeFollowsTheKind)
{
    Use({kPRNU});
    // With 2592 pixels, kinds 0 and 1 take one bit per pixel (2592 / 8 = 324), kinds 3 and 4 take
    // three bytes (7776), and kind 2 as well as the unlisted 9 take one byte (2592).
    const std::pair<uint8_t, uint32_t> kinds[] = {{0, 324}, {1, 324}, {2, 2592}, {3, 7776}, {4, 7776}, {9, 2592}};
    for (const auto& [kind, size] : kinds) {
        Bytes record = Control(1, 0, kind, 0);
        ASSERT_EQ(SendRawDataControl(record.data()), 1);
        PutBe(PrnuRawDataFormat, 0, 2);
        const uint16_t pixels = 2592;
        std::memcpy(PrnuRawDataFormat, &pixels, 2);
        uint8_t info[40] = {};
        ASSERT_EQ(ReadFlashRAMInfo(info), 1);
        EXPECT_EQ(Dword(info + 10), size) << int(kind);
    }
}

TEST_F(RawDataServices, SendControlRawDataConvertsBlockAndFormat)
{
    Use({});
    device.setReadAnswer(0x99, Format(0x0A0B));
    uint8_t block[16];
    for (uint8_t i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(0x20 + i);
    const uint16_t first = 0x0102;
    std::memcpy(block, &first, 2);
    uint8_t format[32] = {};
    ASSERT_EQ(SendControlRawData(block, format), 1);
    const auto t = device.transcript();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].block[2], 0x93);
    EXPECT_EQ(Length(t[0]), 16u);
    Bytes sent(block, block + 16);
    sent[0] = 0x01, sent[1] = 0x02;
    EXPECT_EQ(t[0].dataOut, sent);
    // The kept control block stays in device order, whereas the kept format below is in host
    // order.
    EXPECT_EQ(Bytes(struControlRawData, struControlRawData + 16), sent);
    EXPECT_EQ(Qualifier(t[1]), 0x0A0D);
    Bytes expected = Format(0x0A0B);
    // The first five words, at offsets 0 to 8, are swapped to host order; bytes 10-31 pass through
    // as read.
    for (unsigned at = 0; at <= 8; at += 2)
        std::swap(expected[at], expected[at + 1]);
    EXPECT_EQ(Bytes(format, format + 32), expected);
    EXPECT_EQ(Bytes(struRawDataFormat, struRawDataFormat + 32), expected);

    // The control block still goes out and the format read after it fails, so the caller's format
    // must keep its 0xEE bytes.
    device.addFault(Fault::status(1, Match(0x28, 0x99)));
    std::memset(format, 0xEE, sizeof format);
    EXPECT_EQ(SendControlRawData(block, format), 0);
    ExpectPair(250, 2023);
    EXPECT_EQ(Bytes(format, format + 32), Bytes(32, 0xEE));
}

TEST_F(RawDataServices, ReadFlashRAMInfoFromTheDevice)
{
    Use({});
    blUsePRNU = 0;
    Bytes answer(40);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(0x60 + i);
    answer[1] = 0x01;
    PutBe(&answer[6], 0x00100000, 4);
    device.setReadAnswer(0x6A, 0x0A0D, 0, answer);
    Bytes format(32, 0);
    PutBe(&format[0], 2592, 2);
    PutBe(&format[2], 2, 2);
    device.setReadAnswer(0x70, 0x0A0D, 0, format);
    uint8_t info[40];
    ASSERT_EQ(ReadFlashRAMInfo(info), 1);
    EXPECT_EQ(info[0], 2);
    EXPECT_EQ(info[1], 0x05);
    EXPECT_EQ(Dword(info + 6), 0x00100000u);
    // 2592 pixels * 2 bytes per channel * 3 colours = 15552, both factors coming from the format
    // read with 0x70.
    EXPECT_EQ(Dword(info + 10), 15552u);
    EXPECT_EQ(Bytes(info + 2, info + 6), Bytes(answer.begin() + 2, answer.begin() + 6));
    EXPECT_EQ(Bytes(info + 14, info + 40), Bytes(answer.begin() + 14, answer.end()));
    EXPECT_EQ(log.Count("flash size[1]=1048576 [2]=1048576"), 1u);
    EXPECT_EQ(log.Count("califormat pixelPerline=2592 byteperchannel=2"), 1u);

    // The fault hits the second read, after 0x6A has succeeded. The caller's record must stay
    // untouched, so it may be written only once both reads are good.
    device.addFault(Fault::status(1, Match(0x28, 0x70)));
    std::memset(info, 0xEE, sizeof info);
    EXPECT_EQ(ReadFlashRAMInfo(info), 0);
    ExpectPair(250, 2023);
    EXPECT_EQ(Bytes(info, info + 40), Bytes(40, 0xEE));
}

TEST_F(RawDataServices, ReadFlashRAMDataReadsPiecesWithTheModelsCcdType)
{
    model.reset(CHesdrinTamrik::Create());
    pScanner = model.get();
    blUsePRNU = 0;
    // Two full pieces of 32768 bytes and a remainder of 100.
    const uint32_t size = 65536 + 100;
    Bytes answer(size);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<uint8_t>(i * 7);
    device.setReadAnswer(0x6B, answer);
    Bytes buffer(size, 0xEE);
    ASSERT_EQ(ReadFlashRAMData(buffer.data(), size), 1);
    const auto t = Commands(0x28, 0x6B);
    ASSERT_EQ(t.size(), 3u);
    const uint32_t pieces[] = {32768, 32768, 100};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Length(t[i]), pieces[i]);
        EXPECT_EQ(t[i].block[3], pScanner->GetFlashRAMCCDType()) << "read type";
        EXPECT_EQ(Qualifier(t[i]), 0x0A0D);
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 100), Bytes(answer.begin(), answer.begin() + 100));
    EXPECT_EQ(log.Count("read 0x6b type 3 size=32768"), 2u);
    EXPECT_EQ(log.Count("read 0x6b type 3 size=100"), 1u);

    device.clearTranscript();
    // The first piece passes and the second fails, which leaves two commands instead of three.
    device.addFault(Fault::status(1, Match(0x28, 0x6B, 1)));
    EXPECT_EQ(ReadFlashRAMData(buffer.data(), size), 0);
    ExpectPair(250, 2023);
    EXPECT_EQ(Commands(0x28, 0x6B).size(), 2u) << "the loop ends at the failed piece";
}

// The colour planes of `lines` lines of `pixels`: red, green, blue each line.
Bytes Planes(uint32_t pixels, uint32_t lines)
{
    Bytes b;
    for (uint32_t y = 0; y < lines; ++y)
        for (uint8_t c = 0; c < 3; ++c)
            for (uint32_t x = 0; x < pixels; ++x)
                b.push_back(static_cast<uint8_t>(c * 0x40 + y * 0x10 + x));
    return b;
}

// The same values in pixel order: four pixels that Planes gives as 00 01 02 03 40 41 ... come out
// here as 00 40 80 01 41 81 ...
Bytes Packed(uint32_t pixels, uint32_t lines)
{
    Bytes b;
    for (uint32_t y = 0; y < lines; ++y)
        for (uint32_t x = 0; x < pixels; ++x)
            for (uint8_t c = 0; c < 3; ++c)
                b.push_back(static_cast<uint8_t>(c * 0x40 + y * 0x10 + x));
    return b;
}

TEST_F(RawDataServices, ReadRawDataPacksWholeLinesInsideTheSize)
{
    struct Case {
        const char* what;
        bool planes;       // inquiry byte 94 bit 6
        uint8_t kind;      // control block byte 8
        uint8_t factor;    // control block byte 10
        uint16_t pixels;
        uint32_t size;
        uint32_t packedLines;  // lines that come back packed
    };
    // Packing needs bit 6 of inquiry byte 94 and kind 4. It covers the smaller of the factor and
    // the whole lines in the size: with 4 pixels a line is 12 bytes, so 18 bytes hold one line
    // even at factor 2, and 40 pixels need 120 bytes, more than the 24 asked for.
    const Case cases[] = {
        {"no chain: the device's bytes", false, 4, 1, 4, 24, 0},
        {"kind 3: no chain", true, 3, 1, 4, 24, 0},
        {"one line packed", true, 4, 1, 4, 12, 1},
        {"the factor's lines packed", true, 4, 2, 4, 24, 2},
        {"only the factor's lines", true, 4, 1, 4, 24, 1},
        {"a line and a half: one line", true, 4, 2, 4, 18, 1},
        {"more pixels than the buffer", true, 4, 1, 40, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Use({});
        InquiryData[94] = c.planes ? 0x40 : 0;
        struControlRawData[8] = c.kind;
        struControlRawData[10] = c.factor;
        std::memcpy(struRawDataFormat, &c.pixels, 2);
        const Bytes raw = Planes(4, 2);
        Bytes page = raw;
        // The page is longer than the request, so the read doesn't run into the page end, which
        // would make it fail.
        page.resize(c.size + 16, 0x99);
        device.loadStream(0x9A, {Page{page}});
        // Eight spare bytes reveal a write past the requested size.
        Bytes buffer(c.size + 8, 0xEE);
        ASSERT_EQ(ReadRawData(buffer.data(), c.size), 1);
        Bytes expected = Packed(4, c.packedLines);
        // After the packed lines the device's bytes stand unchanged. With size 18 those are bytes
        // 12-17: the second line's four reds and its first two greens.
        expected.insert(expected.end(), page.begin() + expected.size(), page.begin() + c.size);
        expected.resize(c.size + 8, 0xEE);
        EXPECT_EQ(buffer, expected);
        const auto t = Commands(0x28, 0x9A);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(Length(t.back()), c.size);
    }
}

TEST_F(RawDataServices, ReadRawDataReportsThePageEnd)
{
    Use({});
    // The page holds 12 bytes and 24 are requested. The call returns 0, yet the 12 bytes that
    // arrived are already in the caller's buffer.
    device.loadStream(0x9A, {Page{Planes(4, 1)}});
    Bytes buffer(24, 0xEE);
    EXPECT_EQ(ReadRawData(buffer.data(), 24), 0);
    ExpectPair(184, 2022);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12), Planes(4, 1)) << "the bytes before the end";
}

TEST_F(RawDataServices, ReadRawDataRefusesAPackOfNoPixels)
{
    Use({});
    InquiryData[94] = 0x40;
    struControlRawData[8] = 4;
    struControlRawData[10] = 1;
    // Zero pixels make a line of zero bytes, which can't be counted into the size. The call fails
    // before a command goes out.
    std::memset(struRawDataFormat, 0, sizeof struRawDataFormat);
    uint8_t buffer[12];
    EXPECT_EQ(ReadRawData(buffer, sizeof buffer), 0);
    ExpectPair(151, 2005);
    EXPECT_TRUE(device.transcript().empty()) << "nothing read";
}

TEST_F(RawDataServices, PrnuFlashDataIsRawData)
{
    Use({kPRNU});
    ASSERT_EQ(blUsePRNU, 1);
    const Bytes page = Planes(4, 3);
    device.loadStream(0x9A, {Page{page}});
    Bytes buffer(24, 0xEE);
    // With blUsePRNU set, the flash data comes from the 0x9A stream that ReadRawData uses, not
    // from 0x6B.
    ASSERT_EQ(ReadFlashRAMData(buffer.data(), static_cast<uint32_t>(buffer.size())), 1);
    EXPECT_EQ(buffer, Bytes(page.begin(), page.begin() + 24));
    EXPECT_TRUE(Commands(0x28, 0x6B).empty());
    EXPECT_EQ(Commands(0x28, 0x9A).size(), 1u);
}

}  // namespace
