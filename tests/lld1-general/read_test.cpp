// GeneralOperation's reads against the emulated scanner: every read tag with
// its inquiry gate open and closed, the driver's tables, the device tags, and
// the calls that carry no data or do nothing.
#include <gtest/gtest.h>

#include <functional>

#include "GeneralBench.h"
#include "JpegAnnexK.h"

namespace {

using bench::Bytes;
using bench::Concat;
using bench::Hex;
using bench::Ramp;
using bench::ReadCommand;
using bench::Zeros;
using scansim::Fault;
using scansim::Match;
using scansim::Phase;
using scansim::Sense;

// Checks what GeneralOperation puts into the caller's array for a read, and which READ commands it
// sends to get it. Most tests are tables of cases: a setup prepares inquiry bytes, device answers
// or faults, and Run compares the result, the whole array, the commands and the status pair.
// Expected numbers are in little-endian host order, while inquiry data and device answers are
// big-endian. The last tests cover a lost device, calls without data, and the log.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ReadTags : public bench::GeneralBench {
protected:
    // The fields are filled by position in the tables below. The result comes last with a default
    // of 1, so just the cases that expect a failure have to name it.
    struct Case {
        const char* name;
        uint16_t tag;
        DDS_DATA_TYPE type;
        uint16_t count;
        std::function<void()> setup;
        Bytes expected;  // the caller's whole array
        std::vector<ReadCommand> reads;
        uint8_t result = 1;
    };

    void Run(const std::vector<Case>& cases)
    {
        ForEachCase(cases, [this](const Case& c) {
            Bytes out;
            // The array is made as long as the expected bytes, which may be more than count
            // elements. The comparison then also covers what the driver did beyond its data: zeros
            // where it cleared, 0xEE where it wrote nothing.
            EXPECT_EQ(Read(c.tag, c.type, c.count, &out, c.expected.size()), c.result);
            EXPECT_EQ(out, c.expected);
            EXPECT_EQ(Reads(), c.reads);
            // The pair must be (0, 0) for cases with result 0 too, so those refusals set no
            // status.
            ExpectPair(0, 0);
        });
    }
    void Answer(uint8_t dataType, uint16_t qualifier, Bytes answer)
    {
        device.setReadAnswer(dataType, qualifier, 0, std::move(answer));
    }
    void Endorser(size_t at, const Bytes& bytes) { std::memcpy(EndorserInquiryData + at, bytes.data(), bytes.size()); }
};

TEST_F(ReadTags, InquiryAndDriverStateTags)
{
    // Each helper returns a closure that owns copies of its arguments, so it can run later, after
    // Fresh. Setting the inquiry bytes while the table is being built would be undone by the reset
    // before the first case.
    auto inq = [this](size_t at, uint8_t v) { return [=] { SetInquiry(at, v); }; };
    auto word = [this](size_t at, uint16_t v) { return [=] { SetWord(at, v); }; };
    // The text is held as a std::string with its length, so a zero byte inside it, as in the
    // AB\0CD case, reaches the inquiry data.
    auto text = [](size_t at, const std::string& t) {
        return [=] { std::memcpy(InquiryData.bData + at, t.data(), t.size()); };
    };
    // 600 at inquiry byte 138 is 0x0258, so tag 1 gives 58 02 as a word and 58 alone in a single
    // byte. Without that word the tag gives 120 if bit 0x04 of byte 94 is set, else 0. Closed
    // gates use the inverse mask, here 0xFB, so that testing a wrong bit fails. Tag 2 gives 120
    // even with 600 present, which shows that it does not use the word.
    const std::vector<Case> cases = {
        {"1 into one byte", 1, 2, 1, word(138, 600), {0x58}, {}},
        {"1 word", 1, 3, 2, word(138, 600), {0x58, 0x02, 0, 0}, {}},
        {"1 without word, gate open", 1, 3, 1, inq(94, 0x04), {120, 0}, {}},
        {"1 without word, gate closed", 1, 3, 1, inq(94, 0xFB), {0, 0}, {}},
        {"2 gate open", 2, 3, 1, [=] { SetInquiry(94, 0x04), SetWord(138, 600); }, {120, 0}, {}},
        {"2 gate closed", 2, 3, 1, word(138, 600), {0, 0}, {}},
        {"3 word", 3, 3, 1, word(134, 300), {0x2C, 0x01}, {}},
        {"3 without word, gate open", 3, 3, 1, inq(94, 0x04), {120, 0}, {}},
        {"4 gate open", 4, 3, 1, inq(94, 0x04), {120, 0}, {}},
        {"4 gate closed", 4, 3, 1, nullptr, {0, 0}, {}},
        {"5 word", 5, 3, 1, word(140, 200), {0xC8, 0}, {}},
        {"5 without word, gate open", 5, 3, 1, inq(128, 0x10), {120, 0}, {}},
        {"6 gate open", 6, 3, 1, inq(128, 0x10), {120, 0}, {}},
        {"6 gate closed", 6, 3, 1, inq(128, 0xEF), {0, 0}, {}},
        {"7 word", 7, 3, 1, word(136, 400), {0x90, 0x01}, {}},
        {"7 without word, gate closed", 7, 3, 1, nullptr, {0, 0}, {}},
        {"8 gate open", 8, 3, 1, inq(128, 0x10), {120, 0}, {}},
        {"10 ABC and blanks", 10, 2, 16, text(16, "ABC             "), Concat({Text("ABC"), Zeros(13)}), {}},
        {"10 sixteen letters", 10, 2, 20, text(16, "ABCDEFGHIJKLMNOP"), Concat({Text("ABCDEFGHIJKLMNO"), Zeros(5)}),
         {}},
        {"10 ended by a zero byte", 10, 2, 8, text(16, std::string("AB\0CD", 5)), Concat({Text("AB"), Zeros(6)}), {}},
        {"10 blanks only", 10, 2, 4, text(16, "                "), Zeros(4), {}},
        {"11 the longest page", 11, 4, 1, [=] { SetWord(87, 4200), SetInquiry(130, 1), SetWord(131, 0); },
         {0, 0, 1, 0}, {}},
        {"11 unlimited: a device tag without bit 3", 11, 4, 1,
         [=] { SetWord(87, 0xFFFF), SetInquiry(130, 1); }, Zeros(4), {}},
        {"11 beyond the limit: a device tag", 11, 4, 1,
         [=] { SetWord(87, 4200), SetWord(131, 100), SetInquiry(128, 0x08), Answer(0xD2, 11, Hex("01020304")); },
         Hex("04030201"), {{0xD2, 11, 4}}},
        {"12 no MICR", 12, 2, 2, nullptr, {0, 0}, {}},
        {"12 MICR ready", 12, 2, 1, [=] { io.micrOk = true; }, {1}, {}},
        {"12 MICR status", 12, 2, 1, [=] { io.micrOk = io.micrStatus = true; }, {2}, {}},
        {"13", 13, 3, 1, word(144, 0x1234), {0x34, 0x12}, {}},
        {"14", 14, 2, 1, inq(146, 0x5A), {0x5A}, {}},
        {"15", 15, 2, 2, [] { bEndorserStatus = 1; }, {1, 0}, {}},
        {"16 endorser product", 16, 2, 20, [=] { Endorser(16, Text("ENDO            ")); },
         Concat({Text("ENDO"), Zeros(16)}), {}},
        {"16 sixteen letters", 16, 2, 18, [=] { Endorser(16, Text("ABCDEFGHIJKLMNOP")); },
         Concat({Text("ABCDEFGHIJKLMNOP"), Zeros(2)}), {}},
        {"17 endorser revision", 17, 2, 8, [=] { Endorser(32, Text("1.2 ")); }, Concat({Text("1.2"), Zeros(5)}), {}},
        {"18", 18, 2, 1, [] { bImprinterStatus = 1; }, {1}, {}},
        {"19", 19, 3, 1, word(151, 0x0102), {0x02, 0x01}, {}},
        {"21", 21, 2, 1, inq(156, 0x7F), {3}, {}},
        {"22", 22, 2, 1, [=] { Endorser(42, {0xFF}); }, {1}, {}},
        {"23", 23, 3, 1, [=] { Endorser(50, {0x12, 0x34}); }, {0x34, 0x12}, {}},
        {"24", 24, 2, 1, inq(155, 0xBC), {0x0F}, {}},
        {"25", 25, 2, 2, [=] { Answer(0xAC, 0x0A0D, {0x77}); }, {0x77, 0}, {{0xAC, 0x0A0D, 1}}},
        {"26", 26, 2, 1, inq(155, 0x80), {1}, {}},
        {"27", 27, 2, 10, [=] { Answer(0xAD, 0x0A0D, Ramp(64, 0)); }, Concat({Ramp(8, 17), Zeros(2)}),
         {{0xAD, 0x0A0D, 64}}},
        {"30", 30, 2, 1, inq(157, 0x20), {1}, {}},
        {"37", 37, 2, 1, inq(157, 0x08), {1}, {}},
        {"38", 38, 2, 1, inq(157, 0xFD), {0}, {}},
        {"40", 40, 2, 1, inq(158, 0x80), {1}, {}},
        {"66", 66, 3, 1, [=] { Endorser(36, {0xAB, 0xCD}); }, {0xCD, 0xAB}, {}},
        {"86", 86, 2, 1, inq(164, 0x20), {1}, {}},
        {"88 endorser attached", 88, 2, 2,
         [=] { bEndorserStatus = 1, Endorser(42, {0x40}), io.record[0] = 0x5C; }, {0x5C, 0}, {}},
        {"88 endorser without the bit", 88, 2, 1, [=] { bEndorserStatus = 1, io.record[0] = 0x5C; }, {0}, {}},
        {"88 no endorser", 88, 2, 1, [=] { Endorser(42, {0x40}), io.record[0] = 0x5C; }, {0}, {}},
        {"89 endorser attached", 89, 2, 1, [=] { bEndorserStatus = 1, Endorser(42, {0x40}); }, {1}, {}},
        {"89 no endorser", 89, 2, 1, [=] { Endorser(42, {0x40}); }, {0}, {}},
        {"94", 94, 2, 1, inq(164, 0x08), {1}, {}},
    };
    // Some rows fix limits: tag 10 returns at most fifteen letters, while tag 16 returns all
    // sixteen. Tag 11 joins inquiry bytes 130 to 132, so 01 00 00 becomes 65536, stored as 00 00
    // 01 00. Tag 27 reads 64 bytes and hands over eight of them from offset 17, hence the ramp
    // that starts at 17. Tag 88 lists no READ here because its exchange is recorded elsewhere.
    Run(cases);
}

TEST_F(ReadTags, EndorserReadGoesThroughItsChannel)
{
    bEndorserStatus = 1;
    EndorserInquiryData[42] = 0x40;
    Bytes out;
    ASSERT_EQ(Read(88, 2, 1, &out, 1), 1);
    // The next line indexes the list, so exactly one exchange must exist first.
    ASSERT_EQ(io.exchanges.size(), 1u);
    // Byte 2 is the data type 0x50, and bytes 6 to 8 hold the transfer length 1.
    EXPECT_EQ(io.exchanges[0].block, Hex("28005000000000000100"));
}

TEST_F(ReadTags, DeviceTables)
{
    // Returns a closure, so a row can use it as its whole setup, or call it at once with a second
    // pair of parentheses when it also needs an answer.
    auto open = [this](uint8_t mask) { return [=] { SetInquiry(159, mask); }; };
    // Word 0, then the byte-count / 2 words from 6 whatever byte 2 holds.
    const Bytes record = Concat({Hex("000700040A0B11223344"), Ramp(250, 0x40)});
    // Traced from the record above: word 0 turns from 00 07 into 07 00, and bytes 2 to 5 stay. The
    // byte count is 4, so two words from offset 6 are swapped, 11 22 to 22 11 and 33 44 to 44 33.
    // The 250 ramp bytes after them stay in device order.
    const Bytes recordHost = Concat({Hex("070000040A0B22114433"), Ramp(250, 0x40)});
    const Bytes recordHost2 = Concat({Hex("0800"), Bytes(recordHost.begin() + 2, recordHost.end())});
    // The second record differs in the low byte of word 0 alone, so a driver that returned the
    // first record twice would be caught.
    Bytes record2 = record;
    record2[1] = 0x08;
    // Tag 51 swaps one four-byte number and one word and leaves the remaining ten bytes. In tag 55
    // the pair 0C 0D keeps its order between swapped words, so those are two single bytes. Tag 57
    // with count 8 of a two-byte type fetches eight bytes and zeros the other eight of the array.
    const std::vector<Case> cases = {
        {"51 gate open", 51, 2, 18, [=] { open(0x10)(), Answer(0x6E, 0, Ramp(16)); },
         Concat({Hex("04030201"), Hex("0605"), Ramp(10, 7), Zeros(2)}), {{0x6E, 0, 16}}},
        {"51 gate closed", 51, 2, 16, open(0xEF), Zeros(16), {}},
        {"52 gate open", 52, 2, 260, [=] { open(0x10)(), Answer(0x6E, 1, record); }, recordHost, {{0x6E, 1, 260}}},
        {"52 gate closed", 52, 2, 4, open(0xEF), Zeros(4), {}},
        {"53 two records", 53, 2, 520, [=] { open(0x10)(), Answer(0x6E, 2, Concat({record, record2})); },
         Concat({recordHost, recordHost2}), {{0x6E, 2, 520}}},
        {"53 gate closed", 53, 2, 260, open(0xEF), Zeros(260), {}, 0},
        {"53 not whole records", 53, 3, 150, open(0x10), Zeros(300), {}, 0},
        {"54 gate open", 54, 3, 1, [=] { open(0x02)(), Answer(0x51, 0, {0x12, 0x34}); }, {0x34, 0x12},
         {{0x51, 0, 2}}},
        {"54 gate closed", 54, 3, 1, open(0xFD), {0, 0}, {}},
        {"55 gate open", 55, 2, 20, [=] { open(0x02)(), Answer(0x51, 1, Ramp(20, 0)); },
         Concat({Hex("01000302050407060908"), Hex("0B0A0C0D0F0E"), Hex("11101312")}), {{0x51, 1, 20}}},
        {"55 gate closed", 55, 2, 16, open(0xFD), Zeros(16), {}},
        {"56 gate open", 56, 3, 1, [=] { open(0x02)(), Answer(0x50, 0, {0x12, 0x34}); }, {0x34, 0x12},
         {{0x50, 0, 2}}},
        {"56 gate closed", 56, 3, 1, open(0xFD), {0, 0}, {}},
        // Count bytes, not the caller's.
        {"57 gate open", 57, 3, 8, [=] { open(0x02)(), Answer(0x50, 1, Ramp(16, 0)); },
         Concat({Hex("0100030205040706"), Zeros(8)}), {{0x50, 1, 8}}},
        {"57 gate closed", 57, 2, 16, open(0xFD), Zeros(16), {}},
        {"87 gate open", 87, 3, 1, [=] { SetInquiry(164, 0x20), Answer(0xAD, 5, {0x01, 0x02}); }, {0x02, 0x01},
         {{0xAD, 5, 2}}},
        {"87 gate closed", 87, 3, 1, [=] { SetInquiry(164, 0xDF); }, {0, 0}, {}},
    };
    // Tag 53 takes whole records of 260 bytes: 520 bytes read two, while 150 words make 300 bytes
    // and are refused without a command. With its gate closed it returns 0, whereas the other
    // closed gates here return 1 with zeros.
    Run(cases);
}

// A device that refuses one of these reads does not make the call fail: the result stays 1 and the
// status pair stays (0, 0). The caller sees zeros and nothing else.
TEST_F(ReadTags, FailedFixedReadsGiveZeros)
{
    const Sense refused{0x70, 5, 0x2400};
    const std::vector<Case> cases = {
        {"refused", 25, 2, 1,
         [=] { Answer(0xAC, 0x0A0D, {0x77}), device.addFault(Fault::checkCondition(refused, Match(0x28, 0xAC))); },
         {0}, {{0xAC, 0x0A0D, 1}}},
        {"status byte 1", 52, 2, 8,
         [=] {
             // The answer is prepared although the command ends with status 1, so the zeros show
             // that data of a failed command is not handed over.
             SetInquiry(159, 0x10), Answer(0x6E, 1, Ramp(260));
             device.addFault(Fault::status(1, Match(0x28, 0x6E)));
         },
         Zeros(8), {{0x6E, 1, 260}}},
        {"record list, the second record refused", 39, 2, 80,
         [=] {
             // Inquiry byte 92 asks for two records. The result starts with a four-byte length,
             // 0x42 = 66 = 2 x 33, followed by entries of 33 bytes: a number from 1, the swapped
             // word (12 34 to 34 12), three bytes, then zeros. The FF in the answer is not passed
             // on.
             SetInquiry(92, 2), Answer(0xB3, 0, Hex("1234A1A2A3FF")), Answer(0xB3, 1, Hex("5678B1B2B3"));
             // The last argument limits the fault to qualifier 1, the second record. Its whole
             // entry stays zero, number included, while the length at the front still counts it.
             device.addFault(Fault::checkCondition(refused, Match(0x28, 0xB3, 1)));
         },
         Concat({Hex("42000000"), Hex("013412A1A2A3"), Zeros(27), Zeros(33), Zeros(10)}),
         {{0xB3, 0, 32}, {0xB3, 1, 32}}},
        {"record list of two", 39, 2, 70,
         [=] { SetInquiry(92, 2), Answer(0xB3, 0, Hex("1234A1A2A3FF")), Answer(0xB3, 1, Hex("5678B1B2B3")); },
         Concat({Hex("42000000"), Hex("013412A1A2A3"), Zeros(27), Hex("027856B1B2B3"), Zeros(27)}),
         {{0xB3, 0, 32}, {0xB3, 1, 32}}},
        {"record list into 4 bytes", 39, 4, 1, [=] { SetInquiry(92, 1); }, Hex("21000000"), {{0xB3, 0, 32}}},
    };
    // In the four-byte case the array has room for the length alone, 0x21 = 33 for one record, yet
    // the record is still read from the device.
    Run(cases);
}

TEST_F(ReadTags, DriverTables)
{
    // Both tables are compared with the reference values in JpegAnnexK.h, 64 bytes each, so the
    // tests need no copy of the numbers.
    const Bytes luma(kLumaBase, kLumaBase + 64), chroma(kChromaBase, kChromaBase + 64);
    // The number of values differs by table, so it is taken from the spec; the counts in the next
    // helper are 16 bytes for each.
    auto values = [](int spec) { return Bytes(kHuffSpecs[spec].values, kHuffSpecs[spec].values + kHuffSpecs[spec].count); };
    auto counts = [](int spec) { return Bytes(kHuffSpecs[spec].bits, kHuffSpecs[spec].bits + 16); };
    // These tags are answered from the driver's memory, so no READ is expected. A larger array is
    // filled up with zeros: 200 bytes for 0x4004 are 162 values and 38 zeros. A smaller one is
    // cut: eight bytes of 0x4002 are the first eight of the table. The tags do not follow the
    // index of kHuffSpecs, since 0x4003 uses entry 1 and 0x4005 entry 0.
    const std::vector<Case> cases = {
        {"0x4001", 0x4001, 2, 66, nullptr, Concat({luma, Zeros(2)}), {}},
        {"0x4002 into 8", 0x4002, 2, 8, nullptr, Bytes(chroma.begin(), chroma.begin() + 8), {}},
        {"0x4003", 0x4003, 2, 16, nullptr, counts(1), {}},
        {"0x4004 into 200", 0x4004, 2, 200, nullptr, Concat({values(1), Zeros(38)}), {}},
        {"0x4005", 0x4005, 2, 16, nullptr, counts(0), {}},
        {"0x4006", 0x4006, 2, 16, nullptr, Concat({values(0), Zeros(4)}), {}},
        {"0x4007", 0x4007, 2, 16, nullptr, counts(3), {}},
        {"0x4008", 0x4008, 2, 162, nullptr, values(3), {}},
        {"0x4009", 0x4009, 2, 16, nullptr, counts(2), {}},
        {"0x400A", 0x400A, 2, 12, nullptr, values(2), {}},
        {"0x400B", 0x400B, 2, 2, nullptr, {0, 0}, {}},
    };
    Run(cases);
}

TEST_F(ReadTags, DeviceTags)
{
    // Sets bit 3 of inquiry byte 128, without which no READ is sent, and files the answer under
    // the tag number, which the driver passes as the qualifier.
    auto answer = [this](Bytes a) {
        return [=] { SetInquiry(128, 0x08), Answer(0xD2, 0x1234, a); };
    };
    // The data type decides how the same bytes are turned. 01 02 03 04 stays as it is for type 2,
    // becomes 02 01 04 03 for type 3 and 04 03 02 01 for type 4. Eight bytes are swapped as two
    // separate halves for type 5 but as one number for type 15. Type 11 moves two bytes, and the
    // EE bytes show that the rest of the array is left alone.
    const std::vector<Case> cases = {
        {"type 2", 0x1234, 2, 4, answer(Hex("01020304")), Hex("01020304"), {{0xD2, 0x1234, 4}}},
        {"type 3, two elements", 0x1234, 3, 2, answer(Hex("01020304")), Hex("02010403"), {{0xD2, 0x1234, 4}}},
        {"type 4", 0x1234, 4, 1, answer(Hex("01020304")), Hex("04030201"), {{0xD2, 0x1234, 4}}},
        {"type 5, two halves", 0x1234, 5, 1, answer(Hex("0102030405060708")), Hex("0403020108070605"),
         {{0xD2, 0x1234, 8}}},
        {"type 15, 64 bits", 0x1234, 15, 1, answer(Hex("0102030405060708")), Hex("0807060504030201"),
         {{0xD2, 0x1234, 8}}},
        {"type 11 into a larger array", 0x1234, 11, 1, answer(Hex("0102")), Hex("0201EEEE"), {{0xD2, 0x1234, 2}}},
        {"without inquiry byte 128 bit 3", 0x1234, 3, 2, [=] { Answer(0xD2, 0x1234, Hex("01020304")); }, Zeros(4),
         {}},
        {"refused", 0x1234, 3, 2,
         [=] {
             // The second pair of parentheses runs the setup now; without it the closure would be
             // built and dropped, and the gate would stay closed.
             answer(Hex("01020304"))();
             device.addFault(Fault::checkCondition(Sense{0x70, 5, 0x2400}, Match(0x28, 0xD2)));
         },
         Zeros(4), {{0xD2, 0x1234, 4}}},
    };
    Run(cases);
}

TEST_F(ReadTags, DeviceTagOfAGoneDevice)
{
    SetInquiry(128, 0x08);
    device.setReadAnswer(0xD2, 0x1234, 0, Hex("01020304"));
    // The device disappears during the data phase of the read. Unlike a refusal, which gives
    // result 1 and (0, 0), this makes the call return 0 with (250, 2023), though the array is
    // cleared all the same.
    device.addFault(Fault::unplug(Phase::Data, Match(0x28, 0xD2)));
    Bytes out;
    EXPECT_EQ(Read(0x1234, 3, 2, &out, 4), 0);
    EXPECT_EQ(out, Zeros(4));
    ExpectPair(250, 2023);
}

TEST_F(ReadTags, CallsWithoutDataOrEffect)
{
    // The odd pair is set before the first call, so the later check for (7, 77) also shows that
    // the successful calls in between leave the status as it was.
    dwStatus = 7, dwStatusLong = 77;
    Bytes out;
    // Type 16 carries no data: nothing is copied, the tag's own reads still run.
    EXPECT_EQ(Read(1, 16, 4, &out, 4), 1);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    // A null array is accepted with type 16, for reads as for sends, because no bytes are moved.
    EXPECT_EQ(GeneralOperation(1, 0x4001, 16, 64, nullptr), 1);
    EXPECT_EQ(GeneralOperation(2, 0x4001, 16, 64, nullptr), 1);
    // Reading the table back shows that the send with type 16 did not change it.
    EXPECT_EQ(ReadBack(0x4001, 64), Bytes(kLumaBase, kLumaBase + 64));
    // Operation 3 does nothing and keeps the pairs.
    device.clearTranscript();
    // Tag 25 would send a READ if it were carried out, so the empty transcript below shows that
    // these operations stop before the device.
    for (uint8_t operation : {0, 3, 255})
        EXPECT_EQ(GeneralOperation(operation, 25, 2, 1, out.data()), 0);
    EXPECT_TRUE(device.transcript().empty());
    ExpectPair(7, 77);
    // No array for data.
    for (uint8_t operation : {1, 2})
        EXPECT_EQ(GeneralOperation(operation, 25, 2, 1, nullptr), 0);
    ExpectPair(151, 2005);
    EXPECT_TRUE(device.transcript().empty());
    // No device.
    pIo = nullptr;
    // Tag 13 is answered from inquiry data already in memory, yet the call still needs a device
    // object.
    EXPECT_EQ(GeneralOperation(1, 13, 3, 1, out.data()), 0);
    ExpectPair(129, 2019);
}

TEST_F(ReadTags, LogLines)
{
    Bytes out;
    ASSERT_EQ(Read(10, 2, 16, &out, 16), 1);
    // The texts are compared as the driver writes them, so their spelling and spacing must be
    // kept.
    log.ExpectLines({"=>GeneralOprtaion", "  Operation=1, Tag=10, DataType=2 , Data Count=16",
                     "GeneralRead:Tag 10,DataType 2, Count16", "<=GeneralOprtaion ret=1"});
    // Tag 0x400B appears as 16395. The eight bytes of type 15 count as one element, and the type
    // is logged as f in one line and as 15 in the next. The logged MICR value 1 matches the first
    // byte sent.
    ASSERT_EQ(Write(0x400B, 15, Hex("0102030405060708")), 1);
    log.ExpectLines({"  Operation=2, Tag=16395, DataType=f , Data Count=1", "GeneralSend:Tag 16395,DataType 15, Count1",
                     "Send Enable Micr data=1", "<=GeneralOprtaion ret=1"});
}

}  // namespace
