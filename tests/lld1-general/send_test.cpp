// GeneralOperation's writes against the emulated scanner: the SEND of every
// send tag, its refusals and failures, the driver's tables read back, the
// endorser's pass-through and the device tags.
#include <gtest/gtest.h>

#include <functional>

#include "GeneralBench.h"

namespace {

using bench::Bytes;
using bench::Concat;
using bench::Hex;
using bench::Ramp;
using bench::SendCommand;
using bench::Zeros;
using scansim::Fault;
using scansim::Match;
using scansim::Sense;

// Fixture for table-driven writes: a test lists Case rows and hands them to Run, which performs
// each write and compares three outcomes, namely the return value, the SEND commands the emulated
// scanner received and the status pair. The three are independent. A closed gate can return 1 with
// nothing sent, and a failed send still leaves its command in the list.
class SendTags : public bench::GeneralBench {
protected:
    // One write and its expected outcome. The trailing defaults describe success, so a row that
    // stops after its sends expects a return of 1 and a pair of 0, 0. An empty sends list means
    // that nothing may reach the scanner.
    struct Case {
        const char* name;
        uint16_t tag;
        DDS_DATA_TYPE type;
        Bytes data;
        std::function<void()> setup;
        std::vector<SendCommand> sends;
        uint8_t result = 1;
        uint32_t shortStatus = 0, longStatus = 0;
        int count = -1;  // the element count; -1: the data's
    };

    void Run(const std::vector<Case>& cases)
    {
        ForEachCase(cases, [this](const Case& c) {
            // A copy, because the row is const and some tags convert the passed array in place, as
            // 0x401B does.
            Bytes data = c.data;
            const unsigned size = DataTypeSize(c.type);
            // The count is in elements, not bytes: 6 bytes of type 3 make 3 elements. The test of
            // size avoids a division by zero for a type without a size, and a count set in the row
            // overrides the derived one.
            const uint16_t count = static_cast<uint16_t>(c.count >= 0 ? c.count : size ? data.size() / size : 0);
            EXPECT_EQ(GeneralOperation(2, c.tag, c.type, count, data.empty() ? nullptr : data.data()), c.result);
            EXPECT_EQ(Sends(), c.sends);
            ExpectPair(c.shortStatus, c.longStatus);
        });
    }
    auto Inquiry(size_t at, uint8_t value)
    {
        // Captures the fixture pointer and both values, so the inquiry byte changes when the setup
        // is called, not while the case table is being built.
        return [=] { SetInquiry(at, value); };
    }
};

// Record k of the tag-39 list: its number, a host-order word and three bytes.
Bytes ListRecord(uint8_t number, uint16_t word, const Bytes& three)
{
    // 33 bytes in total: 1 + 2 + 3 + 27, with the word's low byte first.
    return Concat({{number, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)}, three, Zeros(27)});
}

TEST_F(SendTags, DeviceTables)
{
    const Bytes block16 = Ramp(16);
    // Just the leading four-byte word is reversed; the other 12 bytes go out unchanged.
    const Bytes block16Device = Concat({Hex("04030201"), Ramp(12, 5)});
    const Bytes record = Concat({Hex("0700010422331100443366"), Ramp(249, 0x40)});
    // The words at offsets 0, 6 and 8 are swapped: 07 00 becomes 00 07, 11 00 becomes 00 11 and 44
    // 33 becomes 33 44. The bytes between them keep their places.
    const Bytes recordDevice = Concat({Hex("0007010422330011334466"), Ramp(249, 0x40)});
    Bytes recordNoWords = record;
    // Byte 2 decides whether the words at 6 and 8 are converted. With it zero, the word at 0 is
    // still swapped, which is why the expected block below exchanges bytes 0 and 1 alone.
    recordNoWords[2] = 0;
    Bytes recordNoWordsDevice = recordNoWords;
    std::swap(recordNoWordsDevice[0], recordNoWordsDevice[1]);
    const Bytes table = Concat({Hex("0100"), Hex("0201040306050807"), Hex("0A09AAAA0C0B"), Hex("0E0D")});
    // The leading word, 1, counts the records. In the record after it, the words at offsets 2 to
    // 9, 10 and 14 are swapped; bytes 12 and 13 and the two after the record stay as they are.
    const Bytes tableDevice = Concat({Hex("0001"), Hex("0102030405060708"), Hex("090AAAAA0B0C"), Hex("0E0D")});
    // Short input is treated in two ways. Where a word or record is incomplete, its bytes are sent
    // unconverted: 0x4019 cut to 9 bytes swaps the word at 6 but leaves the lone byte 8. Where the
    // tag's first value does not fit, the write is refused with 151, 2005. A closed gate returns 1
    // for 0x4017 to 0x4019 but 0 for 0x401B, with the pair left at 0, 0. The gate values are
    // complements, such as 0x10 and 0xEF, so the result hangs on that one bit.
    const std::vector<Case> cases = {
        {"0x400D", 0x400D, 2, {0x42}, nullptr, {{0xAC, 0, {0x42}}}},
        {"0x400D without data", 0x400D, 2, {}, nullptr, {}, 0, 151, 2005},
        {"0x4017", 0x4017, 2, block16, Inquiry(159, 0x10), {{0x6E, 0, block16Device}}},
        {"0x4017 of 6 bytes", 0x4017, 3, Ramp(6), Inquiry(159, 0x10), {{0x6E, 0, Hex("040302010506")}}},
        {"0x4017 of 3 bytes", 0x4017, 2, Ramp(3), Inquiry(159, 0x10), {{0x6E, 0, Hex("010203")}}},
        {"0x4017 of 20 bytes", 0x4017, 4, Ramp(20), Inquiry(159, 0x10), {{0x6E, 0, block16Device}}},
        {"0x4017 gate closed", 0x4017, 2, block16, Inquiry(159, 0xEF), {}},
        {"0x4018", 0x4018, 3, Hex("3412"), Inquiry(159, 0x10), {{0x6E, 1, Hex("1234")}}},
        {"0x4018 of 1 byte", 0x4018, 2, {0x34}, Inquiry(159, 0x10), {}, 0, 151, 2005},
        {"0x4018 gate closed", 0x4018, 3, Hex("3412"), Inquiry(159, 0xEF), {}},
        {"0x4019", 0x4019, 2, record, Inquiry(159, 0x10), {{0x6E, 2, recordDevice}}},
        {"0x4019 flag clear", 0x4019, 2, recordNoWords, Inquiry(159, 0x10), {{0x6E, 2, recordNoWordsDevice}}},
        {"0x4019 of 9 bytes", 0x4019, 2, Bytes(record.begin(), record.begin() + 9), Inquiry(159, 0x10),
         {{0x6E, 2, Hex("000701042233001144")}}},
        {"0x4019 gate closed", 0x4019, 2, record, Inquiry(159, 0xEF), {}},
        {"0x401B", 0x401B, 2, table, Inquiry(159, 0x02), {{0x50, 0, tableDevice}}},
        {"0x401B record beyond the data", 0x401B, 2, Bytes(table.begin(), table.begin() + 15), Inquiry(159, 0x02),
         {{0x50, 0, Concat({Hex("0001"), Bytes(table.begin() + 2, table.begin() + 15)})}}},
        {"0x401B gate closed", 0x401B, 2, table, Inquiry(159, 0xFD), {}, 0},
        {"0x401B of 1 byte", 0x401B, 2, {1}, Inquiry(159, 0x02), {}, 0, 151, 2005},
        {"0x401B count beyond the data", 0x401B, 16, table, Inquiry(159, 0x02), {}, 0, 151, 2005, 16},
    };
    Run(cases);
}

TEST_F(SendTags, TableIsConvertedInTheCallersArray)
{
    SetInquiry(159, 0x02);
    Bytes table = Concat({Hex("0100"), Ramp(14)});
    ASSERT_EQ(GeneralOperation(2, 0x401B, 2, 16, table.data()), 1);
    // The array now holds the device's byte order, so a caller that writes the same table again
    // must rebuild it first.
    EXPECT_EQ(table, device.lastSent(0x50, 0));
    EXPECT_EQ(table, Concat({Hex("0001"), Hex("02010403060508070A090B0C0E0D")}));
}

TEST_F(SendTags, RecordList)
{
    // The list opens with its length in bytes, low byte first: 0x42 is 66, two records of 33. Each
    // record becomes its own SEND of 32 bytes, without the number and with the word's high byte
    // first; the qualifier counts from 0 while the numbers count from 1.
    const Bytes two = Concat({Hex("42000000"), ListRecord(1, 0x1234, Hex("A1A2A3")), ListRecord(2, 0x5678, Hex("B1B2B3"))});
    const SendCommand first{0xB3, 0, Concat({Hex("1234A1A2A3"), Zeros(27)})};
    const SendCommand second{0xB3, 1, Concat({Hex("5678B1B2B3"), Zeros(27)})};
    Bytes misnumbered = two;
    // Offset 37 is the second record's number, after the length and one record. Numbers are
    // checked as the records go out, so the first has already been sent when the write is refused.
    misnumbered[4 + 33] = 3;
    Bytes odd = two;
    // 67 is not a multiple of 33. Inquiry byte 92 decides whether that is refused or the two whole
    // records are sent.
    odd[0] = 67;
    const std::vector<Case> cases = {
        {"two records", 0x4012, 2, two, nullptr, {first, second}},
        {"the second numbered 3", 0x4012, 2, misnumbered, nullptr, {first}, 0, 151, 2005},
        {"67 bytes, inquiry byte 92 is 1", 0x4012, 2, odd, [=] { SetInquiry(92, 1); }, {}, 0, 151, 2005},
        {"67 bytes, inquiry byte 92 is 2", 0x4012, 2, odd, [=] { SetInquiry(92, 2); }, {first, second}},
        {"records beyond the data", 0x4012, 2, Bytes(two.begin(), two.begin() + 60), nullptr, {first}},
        {"no records", 0x4012, 4, {0, 0, 0, 0}, nullptr, {}},
        {"no length", 0x4012, 2, {66, 0, 0}, nullptr, {}, 0, 151, 2005},
    };
    Run(cases);
}

TEST_F(SendTags, FailedSendsKeepTheTransportsPair)
{
    const Sense refused{0x70, 5, 0x2400};
    // The failed command is still expected among the sends, since the scanner received it. For
    // 0x4012 the fault matches qualifier 1, so the first record succeeds before the second fails.
    // 0x401B returns 0 as well but leaves the pair at 0, 0.
    const std::vector<Case> cases = {
        {"0x4017, status byte 1", 0x4017, 2, Ramp(16),
         [=] { SetInquiry(159, 0x10), device.addFault(Fault::status(1, Match(0x2A, 0x6E))); },
         {{0x6E, 0, Concat({Hex("04030201"), Ramp(12, 5)})}}, 0, 250, 2023},
        {"0x400D, status byte 1", 0x400D, 2, {1}, [=] { device.addFault(Fault::status(1, Match(0x2A, 0xAC))); },
         {{0xAC, 0, {1}}}, 0, 250, 2023},
        {"0x4012, second record fails", 0x4012, 2,
         Concat({Hex("42000000"), ListRecord(1, 1, Hex("000000")), ListRecord(2, 2, Hex("000000"))}),
         [=] { device.addFault(Fault::status(1, Match(0x2A, 0xB3, 1))); },
         {{0xB3, 0, Concat({Hex("0001"), Zeros(30)})}, {0xB3, 1, Concat({Hex("0002"), Zeros(30)})}}, 0, 250, 2023},
        {"0x401B, status not kept", 0x401B, 2, Hex("0000"),
         [=] { SetInquiry(159, 0x02), device.addFault(Fault::status(1, Match(0x2A, 0x50))); }, {{0x50, 0, Hex("0000")}},
         0},
        {"device tag, status byte 1", 0x2345, 3, Hex("0102"),
         [=] { device.addFault(Fault::status(1, Match(0x2A, 0xD2))); }, {{0xD2, 0x2345, Hex("0201")}}, 0, 250, 2023},
    };
    Run(cases);

    // A refusal: the pair the sense data gave the transport.
    Fresh();
    device.addFault(Fault::checkCondition(refused, Match(0x2A, 0xD2)));
    Bytes data = Hex("0102");
    EXPECT_EQ(GeneralOperation(2, 0x2345, 2, 2, data.data()), 0);
    // Without this check the comparison below would also pass if both pairs were zero.
    EXPECT_NE(dwStatusLong, 0u);
    ExpectPair(io.GetStatus(), io.GetLongStatus());
}

TEST_F(SendTags, DeviceTags)
{
    // These tags travel as data type 0xD2 with the tag itself as the qualifier. The element type
    // sets the swap width: 2 bytes for type 3, 4 for types 13 and 14, 8 for type 15.
    const std::vector<Case> cases = {
        {"type 2", 0x2345, 2, Hex("01020304"), nullptr, {{0xD2, 0x2345, Hex("01020304")}}},
        {"type 3, two elements", 0x2345, 3, Hex("01020304"), nullptr, {{0xD2, 0x2345, Hex("02010403")}}},
        {"type 13, two halves", 0x2345, 13, Ramp(8), nullptr, {{0xD2, 0x2345, Hex("0403020108070605")}}},
        {"type 15, 64 bits", 0x2345, 15, Ramp(8), nullptr, {{0xD2, 0x2345, Hex("0807060504030201")}}},
        {"type 14", 0x0001, 14, Ramp(4), nullptr, {{0xD2, 0x0001, Hex("04030201")}}},
        {"tag 15 has no send rule", 15, 2, {1}, nullptr, {{0xD2, 15, {1}}}},
    };
    Run(cases);
    // The caller's array stays in host order.
    Bytes data = Hex("01020304");
    // Unlike 0x401B, the conversion must not show in the array that was passed in.
    ASSERT_EQ(GeneralOperation(2, 0x2345, 3, 2, data.data()), 1);
    EXPECT_EQ(data, Hex("01020304"));
}

TEST_F(SendTags, DriverTablesReadBack)
{
    ASSERT_EQ(Write(0x4001, 2, Ramp(64)), 1);
    EXPECT_EQ(ReadBack(0x4001, 64), Ramp(64));
    // Read before the partial write, so that the 54 bytes after the 10 new ones can be checked as
    // unchanged.
    const Bytes chroma = ReadBack(0x4002, 64);
    ASSERT_EQ(Write(0x4002, 2, Ramp(10, 100)), 1);
    EXPECT_EQ(ReadBack(0x4002, 64), Concat({Ramp(10, 100), Bytes(chroma.begin() + 10, chroma.end())}));
    // 300 counted values: the area keeps 256.
    const Bytes counts = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 45, 255};
    // The sum of the 16 counts, here 45 + 255 = 300, governs how many values 0x4004 takes, so the
    // counts must be written first.
    ASSERT_EQ(Write(0x4003, 2, counts), 1);
    EXPECT_EQ(ReadBack(0x4003, 16), counts);
    Bytes values(300);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(Write(0x4004, 2, values), 1);
    EXPECT_EQ(ReadBack(0x4004, 300), Concat({Bytes(values.begin(), values.begin() + 256), Zeros(44)}));
    // A smaller sum: only that many values go in and come out.
    ASSERT_EQ(Write(0x4009, 2, Concat({{3}, Zeros(15)})), 1);
    // Five values are offered but the counts add up to 3, so the last two are dropped and read
    // back as zeros.
    ASSERT_EQ(Write(0x400A, 2, Hex("0A0B0C0D0E")), 1);
    EXPECT_EQ(ReadBack(0x400A, 6), Hex("0A0B0C000000"));
    ASSERT_EQ(Write(0x400B, 2, {1}), 1);
    EXPECT_EQ(ReadBack(0x400B, 2), Hex("0100"));
    EXPECT_EQ(bEnableMicr, 1);
    EXPECT_EQ(log.Count("Send Enable Micr data=1"), 1u);
    EXPECT_TRUE(device.transcript().empty());
}

TEST_F(SendTags, PageSettingsAreReplaced)
{
    ASSERT_EQ(Write(0x400C, 2, Hex("010203")), 1);
    ASSERT_EQ(wDriverParameterImprinter_PageSettingparameter_Num, 3);
    EXPECT_EQ(Bytes(pDriverParameterImprinter_PageSettingParameter, pDriverParameterImprinter_PageSettingParameter + 3),
              Hex("010203"));
    // One element of type 3, yet the stored number is 2: it counts bytes. The shorter write
    // replaces the earlier three settings instead of overlaying them.
    ASSERT_EQ(Write(0x400C, 3, Hex("0908")), 1);
    ASSERT_EQ(wDriverParameterImprinter_PageSettingparameter_Num, 2);
    EXPECT_EQ(Bytes(pDriverParameterImprinter_PageSettingParameter, pDriverParameterImprinter_PageSettingParameter + 2),
              Hex("0908"));
    EXPECT_EQ(log.Count("Send Endorser Page Setting Parameters Num=3"), 1u);
    EXPECT_EQ(log.Count("Send Endorser Page Setting Parameters Num=2"), 1u);
    // More than the 16-bit count holds: refused, the stored settings kept.
    Bytes many(0x10000);
    // 0x8000 elements of two bytes are 65536 bytes, one more than 16 bits can express; a truncated
    // count would be 0.
    EXPECT_EQ(GeneralOperation(2, 0x400C, 3, 0x8000, many.data()), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(wDriverParameterImprinter_PageSettingparameter_Num, 2);
    EXPECT_TRUE(device.transcript().empty());
}

TEST_F(SendTags, EndorserPassThrough)
{
    // An empty block means the write returns 1 without an exchange with the endorser.
    struct Row {
        const char* name;
        uint16_t tag;
        Bytes data;
        uint8_t status, bits;
        Bytes block, sent;
    };
    // Byte 2 of the block is the data type and byte 8 the length, 1 or 2. Both the status and the
    // tag's own bit must be set: 0x40 for 0x4028, 0x10 for 0x4029. The two-byte value goes out
    // high byte first.
    const Row rows[] = {
        {"0x4028", 0x4028, {0x33}, 1, 0x40, Hex("2A005000000000000100"), {0x33}},
        {"0x4028 without bit 6", 0x4028, {0x33}, 1, 0xBF, {}, {}},
        {"0x4028 no endorser", 0x4028, {0x33}, 0, 0x40, {}, {}},
        {"0x4029", 0x4029, Hex("3412"), 1, 0x10, Hex("2A00A900000000000200"), Hex("1234")},
        {"0x4029 without bit 4", 0x4029, Hex("3412"), 1, 0xEF, {}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one transport, so exchanges of the previous row would otherwise be
        // counted here.
        io.exchanges.clear();
        bEndorserStatus = r.status;
        EndorserInquiryData[42] = r.bits;
        Bytes data = r.data;
        EXPECT_EQ(GeneralOperation(2, r.tag, 2, static_cast<uint16_t>(data.size()), data.data()), 1);
        if (r.block.empty()) {
            EXPECT_TRUE(io.exchanges.empty());
        } else {
            // An assertion that ends the test, because the next lines index the first exchange.
            ASSERT_EQ(io.exchanges.size(), 1u);
            EXPECT_EQ(io.exchanges[0].block, r.block);
            EXPECT_EQ(io.exchanges[0].data, r.sent);
        }
    }
    // Too little data for the value: refused before the endorser sees it.
    io.exchanges.clear();
    bEndorserStatus = 1;
    // Status and bit both permit 0x4029 here, so the refusal can come only from the missing second
    // byte.
    EndorserInquiryData[42] = 0x10;
    uint8_t one = 1;
    EXPECT_EQ(GeneralOperation(2, 0x4029, 2, 1, &one), 0);
    ExpectPair(151, 2005);
    EXPECT_TRUE(io.exchanges.empty());
    EXPECT_TRUE(device.transcript().empty());
}

}  // namespace
