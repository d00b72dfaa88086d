// The NVM exports against the emulated scanner: whole-record reads and
// writes, the tags, the test, the fresh record, the serial check, the edges,
// the OEM record and the endorser's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "ByteOrder.h"
#include "ServiceBench.h"
#include "lld1.h"

namespace {

using bench::Bytes;
using bench::BytesOf;
using scansim::Fault;
using scansim::Match;
using scansim::Phase;
using scansim::Record;
using scansim::Sense;

// The bounds check of at() covers only the first byte written, so the caller must leave room for
// all width bytes from that offset on.
void PutBe(Bytes& b, size_t at, uint32_t value, unsigned width)
{
    ::PutBe(&b.at(at), value, static_cast<int>(width));
}

// A device record with a distinct value in every field.
Bytes Fixture()
{
    // The record starts as zeros, so text shorter than its field stays zero-filled up to the next
    // one. NVM tests compare all 128 bytes, and those zeros count in the comparison.
    Bytes b(128, 0);
    PutBe(b, 0, 1001, 4);
    PutBe(b, 4, 1002, 4);
    PutBe(b, 8, 1003, 4);
    PutBe(b, 12, 1004, 4);
    PutBe(b, 16, 11, 2);
    PutBe(b, 18, 0xFFF4, 2);  // -12
    PutBe(b, 20, 13, 2);
    PutBe(b, 22, 0xFFF2, 2);  // -14
    PutBe(b, 24, 15, 2);
    PutBe(b, 26, 16, 2);
    PutBe(b, 28, 3, 2);
    PutBe(b, 30, 14, 2);
    PutBe(b, 32, 2019, 2);
    PutBe(b, 34, 4, 2);
    PutBe(b, 36, 2, 2);
    PutBe(b, 38, 2020, 2);
    PutBe(b, 40, 1021, 2);
    PutBe(b, 42, 1022, 2);
    b[44] = 23;
    b[45] = 24;
    std::memcpy(&b[46], "SN-0000000025", 13);
    PutBe(b, 70, 26, 2);
    b[72] = 27;
    // Four different bytes at the odd offset 73, so a wrong byte order or a slip of one position
    // changes the value that is read back.
    PutBe(b, 73, 0x01020304, 4);
    PutBe(b, 77, 29, 4);
    PutBe(b, 81, 30, 4);
    b[85] = 31;
    std::memcpy(&b[86], "IDENT-32", 8);
    std::memcpy(&b[102], "FORMAL-33", 9);
    b[118] = 34;
    b[119] = 35;
    b[120] = 36;
    b[121] = 37;
    PutBe(b, 122, 240, 2);
    // These four bytes are copied in the order given, while the numbers above are stored high byte
    // first.
    b[124] = 0xA1, b[125] = 0xA2, b[126] = 0xA3, b[127] = 0xA4;
    return b;
}

// The host-order twin of Fixture(). A value changed here has to change in Fixture() and in
// kFieldLines too, because the read test compares all three with one another.
NVMDATA FixtureHost()
{
    // Zero initialization matters, since the whole structure is compared byte by byte and the
    // unused tails of SN, IdentifyInfo and FormalName must match the zeros in the device record.
    NVMDATA n = {};
    n.PadScanCount = 1001;
    n.ADFSingleModeScanCount = 1002;
    n.ADFDuplexModeScanCount = 1003;
    n.FlatbedScanCount = 1004;
    n.LeadingEdgeFletbed = 11;
    n.SideEdgeFletbed = -12;
    n.LeadingEgdeADFFrontPage = 13;
    n.SideEdgeADFFrontPage = -14;
    n.LeadingEdgeADFRearPage = 15;
    n.SideEdgeADFRearPage = 16;
    n.BornMonth = 3;
    n.BornDay = 14;
    n.BornYear = 2019;
    n.FirstScanMonth = 4;
    n.FirstScanDay = 2;
    n.FirstScanYear = 2020;
    n.VerticalMagnification = 1021;
    n.HorizontalMagnification = 1022;
    n.CCDType = 23;
    n.ScanSpeed = 24;
    std::memcpy(n.SN, "SN-0000000025", 13);
    n.PowerSavingTime = 26;
    n.AutoFeed = 27;
    // The log prints this in decimal: 1 * 16777216 + 2 * 65536 + 3 * 256 + 4 = 16909060.
    n.RollerCount = 0x01020304;
    n.MultifeedCount = 29;
    n.JamCount = 30;
    n.ReservedB = 31;
    std::memcpy(n.IdentifyInfo, "IDENT-32", 8);
    std::memcpy(n.FormalName, "FORMAL-33", 9);
    n.FunctionCode = 34;
    n.PreFeed = 35;
    n.PreFeedTime = 36;
    n.ButtonNumber = 37;
    n.PowerOffTime = 240;
    n.Reserved[0] = 0xA1, n.Reserved[1] = 0xA2, n.Reserved[2] = 0xA3, n.Reserved[3] = 0xA4;
    return n;
}

// In the driver's log order.
const char* const kFieldLines[] = {
    "PadScanCount = 1001", "ADFSingleModeScanCount = 1002", "ADFDuplexModeScanCount = 1003",
    "FlatbedScanCount = 1004", "LeadingEdgeFletbed = 11", "SideEdgeFletbed = -12", "LeadingEgdeADFFrontPage = 13",
    "SideEdgeADFFrontPage = -14", "LeadingEdgeADFRearPage = 15", "SideEdgeADFRearPage = 16", "BornMonth = 3",
    "BornDay = 14", "BornYear = 2019", "FirstScanMonth = 4", "FirstScanDay = 2", "FirstScanYear = 2020",
    "VerticalMagnification = 1021", "HorizontalMagnification = 1022", "PowerSavingTime = 26",
    "SN = SN-0000000025", "AutoFeed = 27", "CCDType = 23", "ScanSpeed = 24", "RollerCount = 16909060",
    "MultifeedCount = 29", "JamCount = 30", "IdentifyInfo = IDENT-32", "FormalName = FORMAL-33",
    "ReservedB = 31", "FunctionCode = 34", "PreFeed = 35", "PreFeedTime = 36", "ButtonNumber = 37",
    "PowerOffTime = 240",
};

// Starts each test with the fixture record in the emulated device. A test that runs several cases
// has to store the record again itself, since a case may leave it changed.
class NVM : public bench::ServiceBench {
protected:
    void SetUp() override
    {
        ServiceBench::SetUp();
        device.setNvm(Fixture());
    }
    // Selects the SEND commands with data type 0x85, which carry the scanner's own record and its
    // OEM record. Endorser writes use type 0xD1 and are looked up in io.exchanges instead.
    std::vector<Record> Writes() const { return Commands(0x2A, 0x85); }
    // The qualifier sits in bytes 4 and 5 of the command block, high byte first: BE EF gives
    // 0xBEEF.
    static uint16_t Qualifier(const Record& r) { return static_cast<uint16_t>(r.block[4] << 8 | r.block[5]); }
};

TEST_F(NVM, ReadConvertsAndLogsEveryField)
{
    NVMDATA n;
    // Filling the structure with 0xEE first means that any field the read leaves alone differs
    // from the expected record.
    std::memset(&n, 0xEE, sizeof n);
    ASSERT_EQ(ReadNVMData(&n), 1);
    EXPECT_EQ(BytesOf(n), BytesOf(FixtureHost()));
    // The unary plus makes a temporary copy of the value. EXPECT_EQ takes its arguments by
    // reference, and a reference to a misaligned member is not usable.
    EXPECT_EQ(+n.RollerCount, 0x01020304u) << "unaligned at 73";
    // The two entry lines come first, then the fields in the order of kFieldLines, then the
    // returns with the inner call ahead of the outer one.
    std::vector<std::string> lines = {"=> ReadNVMData", "=> ReadNVMDataInternal"};
    for (const char* field : kFieldLines)
        lines.push_back(std::string("NVMData.") + field);
    lines.push_back("<= ReadNVMDataInternal ret=1");
    lines.push_back("<= ReadNVMData ret=1");
    log.ExpectLines(lines);
    const auto reads = Commands(0x28, 0x69);
    ASSERT_EQ(reads.size(), 1u);
    // Bytes 4 and 5 hold the read's qualifier 0x0A0D, and bytes 6 to 8 hold the transfer length
    // 0x000080, which is 128.
    EXPECT_EQ(reads[0].block, Bytes({0x28, 0x00, 0x69, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x80, 0x00}));
}

TEST_F(NVM, WriteSendsDeviceOrderWithTheQualifier)
{
    NVMDATA n = FixtureHost();
    // This call sends the qualifier it is given. WriteQualifierPerOperation covers the calls that
    // choose one from the model's features.
    ASSERT_EQ(WriteNVMDataWithQualifier(&n, 0xBEEF), 1);
    auto writes = Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].block, Bytes({0x2A, 0x00, 0x85, 0x00, 0xBE, 0xEF, 0x00, 0x00, 0x80, 0x00}));
    EXPECT_EQ(writes[0].dataOut, Fixture());
    std::vector<std::string> lines = {"=> WriteNVMDataWithQualifier"};
    // rfind with start position 0 tests for a prefix, so the ScanSpeed line is dropped from the
    // expected list. A write sends that field but does not log it, which the search through the
    // whole log text confirms.
    for (const char* field : kFieldLines)
        if (std::string(field).rfind("ScanSpeed", 0) != 0)
            lines.push_back(std::string("NewNVMData.") + field);
    lines.push_back("<= WriteNVMDataInternal ret=1");
    log.ExpectLines(lines);
    EXPECT_EQ(log.Text().find("NewNVMData.ScanSpeed"), std::string::npos);

    device.clearTranscript();
    // 0x10000 is the first value that does not fit the two qualifier bytes; cut to 16 bits it
    // would become 0. It is refused before any command goes out, as the empty transcript below
    // shows for both bad calls.
    EXPECT_EQ(WriteNVMDataWithQualifier(&n, 0x10000), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(WriteNVMDataWithQualifier(nullptr, 2), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(device.transcript().size(), 0u);
}

TEST_F(NVM, NullRecordsAreRefusedWithoutIO)
{
    const std::pair<const char*, std::function<uint8_t()>> calls[] = {
        {"ReadNVMData", [] { return ReadNVMData(nullptr); }},
        {"WriteNVMData", [] { return WriteNVMData(nullptr); }},
        {"WriteNVMDataWithQualifier", [] { return WriteNVMDataWithQualifier(nullptr, 0); }},
        {"ReadZRNVMData", [] { return ReadZRNVMData(nullptr); }},
        {"WriteZRNVMData", [] { return WriteZRNVMData(nullptr); }},
        {"InitializeNVM", [] { return InitializeNVM(nullptr); }},
        {"CheckNVMData", [] { return CheckNVMData(nullptr); }},
        {"SendEdgeData", [] { return SendEdgeData(nullptr, 0); }},
        {"ReadEndorserNVMData", [] { return ReadEndorserNVMData(nullptr); }},
    };
    // With the OEM features and an endorser present, the calls have somewhere to send data. Empty
    // transcripts then mean that the null check ended the call, not that the model lacks the
    // record.
    Use({56, 65});
    bEndorserStatus = 1;
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Both status words are cleared before each call, so the expected pair cannot be left over
        // from the previous one.
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(call(), 0);
        ExpectPair(151, 2005);
    }
    // Scanner traffic shows up in the device transcript and endorser traffic in io.exchanges, so
    // both have to be empty.
    EXPECT_EQ(device.transcript().size(), 0u);
    EXPECT_TRUE(io.exchanges.empty());
}

TEST_F(NVM, TransportFailures)
{
    struct Case {
        const char* name;
        Fault fault;
        uint32_t shortStatus, longStatus;
    };
    Sense nvramError;
    nvramError.key = 4;
    // The additional sense code and its qualifier are held in one word: 0x44 and 0x03 make 0x4403.
    nvramError.ascq = 0x4403;
    const Case cases[] = {
        {"check condition 0x4403 on SEND 0x85", Fault::checkCondition(nvramError, Match(0x2A, 0x85)), 109, 2024},
        {"unplug", Fault::unplug(Phase::Command, Match(0x2A, 0x85)), 250, 2023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replugging and clearing the faults before each case keeps the cases independent of their
        // order, since an unplug would otherwise last into the next one.
        device.replug();
        device.clearFaults();
        device.addFault(c.fault);
        NVMDATA n = FixtureHost();
        EXPECT_EQ(WriteNVMData(&n), 0);
        ExpectPair(c.shortStatus, c.longStatus);
    }
}

// Every write of each operation carries the qualifier of the model's features.
TEST_F(NVM, WriteQualifierPerOperation)
{
    using Call = std::function<uint8_t()>;
    struct Operation {
        const char* name;
        Call call;
        uint16_t plain;  // without features 8 and 19
        uint16_t with19;
    };
    // Static storage lets the lambdas below use these objects without a capture. Their contents
    // are set anew underneath, because statics keep their values if the test runs repeatedly in
    // one process.
    static NVMDATA record;
    static NVMInitialValues initial;
    static EdgeData edges;
    static uint8_t name[3] = {'A', 'B', 'C'};
    record = FixtureHost();
    initial = {};
    // The size word decides how many of the initial values count, so it has to be set before
    // InitializeNVM gets the structure.
    initial.dwSize = sizeof initial;
    edges = {};
    // The two numbers after each call are its qualifiers on a model without features 8 and 19 and
    // on a model with feature 19 alone.
    const Operation operations[] = {
        {"WriteNVMData", [] { return WriteNVMData(&record); }, 0, 0},
        {"TestNVM", [] { return TestNVM(); }, 20, 0},
        {"InitializeNVM", [] { return InitializeNVM(&initial); }, 20, 0},
        {"SendEdgeData", [] { return SendEdgeData(&edges, 0); }, 20, 0},
        {"SetNVRAMValue tag 0", [] { return SetNVRAMValue(nullptr, 0, 0); }, 20, 0},
        {"SetNVRAMValue tag 1", [] { return SetNVRAMValue(name, 3, 1); }, 19, 0},
        {"SetNVRAMValue tag 3", [] { return SetNVRAMValue(&record, 128, 3); }, 17, 0},
        {"SetNVRAMValue tag 4", [] { return SetNVRAMValue(&record, 128, 4); }, 18, 0},
        {"SetNVRAMValue tag 7", [] { return SetNVRAMValue(name, 2, 7); }, 18, 0},
        {"SetNVRAMValue tag 16", [] { return SetNVRAMValue(name, 2, 16); }, 18, 0},
    };
    struct Features {
        std::vector<Device_Features> list;
        int qualifier;  // -1: the operation's own, -2: its value with feature 19
    };
    // Feature 8 outranks feature 19: with 8 present the qualifier is 2 whether or not 19 is there,
    // and 19 alone gives 0.
    const Features models[] = {{{}, -1}, {{8}, 2}, {{19}, -2}, {{8, 19}, 2}};
    for (const Features& m : models) {
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " with " + std::to_string(m.list.size()) + " features, first " +
                         (m.list.empty() ? "none" : std::to_string(m.list[0])));
            Use(m.list);
            // Several operations change the stored record, tag 0 even clears it, so it is put back
            // before each one.
            device.setNvm(Fixture());
            device.clearTranscript();
            ASSERT_EQ(op.call(), 1);
            // For TestNVM the four models give 20, 2, 0 and 2; for WriteNVMData, whose own value
            // is 0, they give 0, 2, 0 and 2.
            const uint16_t want = m.qualifier == -1 ? op.plain : m.qualifier == -2 ? op.with19 : m.qualifier;
            const auto writes = Writes();
            // Without this check an operation that sent nothing would pass, because the loop below
            // would have no records to compare.
            ASSERT_FALSE(writes.empty());
            for (const Record& r : writes)
                EXPECT_EQ(Qualifier(r), want);
        }
    }
}

// One value for SetNVRAMValue and its expected effect on the device record. For numbers, value and
// changed hold the same bytes in opposite orders; for text and single bytes they are equal.
struct TagCase {
    const char* name;
    uint16_t tag;
    Bytes value;                  // host order, as the caller passes it
    size_t at;                    // first device byte that changes
    Bytes changed;                // the device bytes from `at`
    uint16_t qualifier;
};

TEST_F(NVM, SetNVRAMValueFieldTags)
{
    // Numbers are turned round on the way: tag 7 gets 9 as 09 00 and stores 00 09 at byte 34. Text
    // is limited by the end of the record and not by its field, so 26 bytes from 102 reach exactly
    // byte 127 and cover the fields after the name.
    const TagCase cases[] = {
        {"tag 1, five bytes", 1, Bytes{'A', 'B', 'C', 'D', 'E'}, 102, Bytes{'A', 'B', 'C', 'D', 'E'}, 19},
        {"tag 1 to the record's end", 1, Bytes(26, 'N'), 102, Bytes(26, 'N'), 19},
        {"tag 2", 2, Bytes{'I', 'D'}, 86, Bytes{'I', 'D'}, 19},
        {"tag 7, first scan month", 7, Bytes{9, 0}, 34, Bytes{0, 9}, 18},
        {"tag 8, pad count", 8, Bytes{4, 3, 2, 1}, 0, Bytes{1, 2, 3, 4}, 18},
        {"tag 9, roller count", 9, Bytes{0x0D, 0x0C, 0x0B, 0x0A}, 73, Bytes{0x0A, 0x0B, 0x0C, 0x0D}, 18},
        {"tag 10, power saving", 10, Bytes{30, 0}, 70, Bytes{0, 30}, 18},
        {"tag 14, pre-feed", 14, Bytes{0x5A}, 119, Bytes{0x5A}, 19},
        {"tag 15, pre-feed time", 15, Bytes{0x3C}, 120, Bytes{0x3C}, 19},
        {"tag 16 without an endorser", 16, Bytes{180, 0}, 122, Bytes{0, 180}, 18},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.name);
        device.setNvm(Fixture());
        device.clearTranscript();
        Bytes value = c.value;
        ASSERT_EQ(SetNVRAMValue(value.data(), static_cast<uint32_t>(value.size()), c.tag), 1);
        // The expected record is the fixture with just the changed bytes replaced, so the
        // comparison also proves that the rest of the record came through the read and the write
        // untouched.
        Bytes want = Fixture();
        std::copy(c.changed.begin(), c.changed.end(), want.begin() + c.at);
        EXPECT_EQ(device.nvm(), want);
        const auto writes = Writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(Qualifier(writes[0]), c.qualifier);
        EXPECT_EQ(Commands(0x28, 0x69).size(), 1u) << "the record is read first";
    }
}

TEST_F(NVM, SetNVRAMValueWholeRecordTags)
{
    NVMDATA fresh = FixtureHost();
    fresh.JamCount = 77;
    Bytes want = Fixture();
    PutBe(want, 81, 77, 4);
    for (uint16_t tag : {3, 4, 5, 6}) {
        SCOPED_TRACE(tag);
        // The device is filled with 0x55 first. The stored record can then match only if all 128
        // bytes were replaced by the caller's.
        device.setNvm(Bytes(128, 0x55));
        device.clearTranscript();
        ASSERT_EQ(SetNVRAMValue(&fresh, sizeof fresh, tag), 1);
        EXPECT_EQ(device.nvm(), want);
        const auto writes = Writes();
        ASSERT_EQ(writes.size(), 1u);
        // Tags 3, 4, 5 and 6 map to qualifiers 17, 18, 19 and 20 on a model with no features in
        // use.
        EXPECT_EQ(Qualifier(writes[0]), 14 + tag);
    }
    device.clearTranscript();
    // Tag 0 takes neither data nor length. It clears the record, so there are no old contents to
    // preserve and no need for a read.
    ASSERT_EQ(SetNVRAMValue(nullptr, 0, 0), 1);
    EXPECT_EQ(device.nvm(), Bytes(128, 0));
    EXPECT_EQ(Commands(0x28).size(), 0u) << "tag 0 reads nothing";
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Qualifier(Writes()[0]), 20);
}

// Covers two outcomes that both send nothing. Some requests are ignored, with return value 1 and
// the status left alone; others are refused, with return value 0 and the parameter error.
TEST_F(NVM, SetNVRAMValueRefusals)
{
    struct Case {
        const char* name;
        uint16_t tag;
        bool data;
        uint32_t length;
        bool endorser;       // an endorser with its own power-off time
        uint8_t ret;
        uint32_t shortStatus, longStatus;  // 0: untouched
    };
    // The limit is the record's end: tag 1 starts at 102 and 102 + 27 = 129, tag 16 starts at 122
    // and 122 + 7 = 129, one more than 128 in both cases. Tag 0xFFFF returns 1 even without data,
    // so an unknown tag is dropped before the data pointer is looked at.
    const Case cases[] = {
        {"tag 18", 18, true, 4, false, 1, 0, 0},
        {"tag 0xFFFF", 0xFFFF, false, 4, false, 1, 0, 0},
        {"tag 11, three bytes", 11, true, 3, false, 1, 0, 0},
        {"tag 12, 23 bytes", 12, true, 23, false, 1, 0, 0},
        {"tag 17, four bytes", 17, true, 4, false, 1, 0, 0},
        {"no data", 1, false, 1, false, 0, 151, 2005},
        {"tag 1 past byte 127", 1, true, 27, false, 0, 151, 2005},
        {"tag 3 past byte 127", 3, true, 129, false, 0, 151, 2005},
        {"tag 16 past byte 127", 16, true, 7, false, 0, 151, 2005},
        {"tag 13, short", 13, true, 5, false, 0, 151, 2005},
        {"tag 16 to the endorser, short", 16, true, 1, true, 0, 151, 2005},
    };
    uint8_t data[200] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bEndorserStatus = c.endorser ? 1 : 0;
        // Bit 5 of byte 42, together with bEndorserStatus, sends tag 16 to the endorser. There the
        // value must have two bytes, so a single one is refused.
        EndorserInquiryData[42] = c.endorser ? 0x20 : 0;
        device.clearTranscript();
        io.exchanges.clear();
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(SetNVRAMValue(c.data ? data : nullptr, c.length, c.tag), c.ret);
        ExpectPair(c.shortStatus, c.longStatus);
        EXPECT_EQ(device.transcript().size(), 0u);
        EXPECT_TRUE(io.exchanges.empty());
    }
}

TEST_F(NVM, SetNVRAMValueAfterAFailedReadWritesNothing)
{
    // The read fails before the new name can be merged into the old contents. A write after that
    // would replace the stored record with bytes that never came from the device.
    device.addFault(Fault::status(1, Match(0x28, 0x69)));
    uint8_t name[3] = {'A', 'B', 'C'};
    EXPECT_EQ(SetNVRAMValue(name, 3, 1), 0);
    ExpectPair(250, 2023);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(device.nvm(), Fixture());
}

TEST_F(NVM, SetNVRAMValueEndorserTags)
{
    struct Case {
        const char* name;
        uint16_t tag;
        Bytes value;
        Bytes sent;  // offset, length, value as the endorser gets them
        uint16_t qualifier;
    };
    Bytes serial(24, 0);
    std::memcpy(serial.data(), "END-SERIAL", 10);
    // Each endorser write starts with eight bytes, the offset and then the value's length, both as
    // four bytes with the high byte first. Here they are 80 and 24.
    Bytes serialSent = {0, 0, 0, 80, 0, 0, 0, 24};
    serialSent.insert(serialSent.end(), serial.begin(), serial.end());
    // Tag 13 turns each of its three words round separately, so 01 00 02 00 03 00 becomes 00 01 00
    // 02 00 03. The serial of tag 12 goes out unchanged. Tags 16 and 17 both reach offset 22, and
    // 2C 01 is sent as 01 2C, which is 300.
    const Case cases[] = {
        {"tag 11, roller count", 11, Bytes{4, 3, 2, 1}, Bytes{0, 0, 0, 10, 0, 0, 0, 4, 1, 2, 3, 4}, 18},
        {"tag 12, serial", 12, serial, serialSent, 20},
        {"tag 13, three words", 13, Bytes{1, 0, 2, 0, 3, 0}, Bytes{0, 0, 0, 48, 0, 0, 0, 6, 0, 1, 0, 2, 0, 3}, 20},
        {"tag 16 to the endorser", 16, Bytes{0x2C, 1}, Bytes{0, 0, 0, 22, 0, 0, 0, 2, 1, 0x2C}, 18},
        {"tag 17", 17, Bytes{0x2C, 1}, Bytes{0, 0, 0, 22, 0, 0, 0, 2, 1, 0x2C}, 18},
    };
    bEndorserStatus = 1;
    EndorserInquiryData[42] = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        io.exchanges.clear();
        device.clearTranscript();
        Bytes value = c.value;
        ASSERT_EQ(SetNVRAMValue(value.data(), static_cast<uint32_t>(value.size()), c.tag), 1);
        ASSERT_EQ(io.exchanges.size(), 1u);
        EXPECT_EQ(io.exchanges[0].data, c.sent);
        // Byte 8 counts the header as well as the value: 8 + 4 = 12 for the roller count and 8 +
        // 24 = 32 for the serial.
        EXPECT_EQ(io.exchanges[0].block,
                  Bytes({0x2A, 0, 0xD1, 0, 0, static_cast<uint8_t>(c.qualifier), 0, 0,
                         static_cast<uint8_t>(c.sent.size()), 0}));
        EXPECT_EQ(device.transcript().size(), 0u) << "nothing for the scanner's own record";
    }
}

// TestNVM reads the record, writes a test pattern, reads it back and writes the saved record
// again. Each case disturbs one of these steps and checks that the record is still put back
// wherever that is possible.
TEST_F(NVM, TestNVMRestoresTheRecord)
{
    struct Case {
        const char* name;
        bool writeProtected;
        std::vector<Fault> faults;
        uint8_t ret;
        uint32_t shortStatus, longStatus;
        unsigned sends;  // SEND 0x85 blocks
    };
    // The third argument of Match picks a later occurrence: 1 leaves the first matching command
    // alone and hits the second, which is the read-back or the restore. The restore is sent even
    // when the test write failed. Only a failed first read sends nothing, as there is no saved
    // record yet.
    const Case cases[] = {
        {"passing", false, {}, 1, 0, 0, 2},
        {"write-protected", true, {}, 0, 123, 2999, 2},
        {"failing read-back", false, {Fault::status(1, Match(0x28, 0x69, 1))}, 0, 250, 2023, 2},
        {"failing test write", false, {Fault::status(1, Match(0x2A, 0x85))}, 0, 250, 2023, 2},
        {"failing first read", false, {Fault::status(1, Match(0x28, 0x69))}, 0, 250, 2023, 0},
        {"failing restore", false, {Fault::status(1, Match(0x2A, 0x85, 1))}, 0, 250, 2023, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.setNvm(Fixture());
        device.clearFaults();
        device.clearTranscript();
        // With write protection both SENDs go through but the stored record does not change, so
        // the failure shows only in comparing the read-back: status 123 and 2999 instead of a
        // transport error.
        device.nvmWriteProtected = c.writeProtected;
        for (const Fault& f : c.faults)
            device.addFault(f);
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(TestNVM(), c.ret);
        ExpectPair(c.shortStatus, c.longStatus);
        const auto writes = Writes();
        ASSERT_EQ(writes.size(), c.sends);
        if (c.sends) {
            // The test pattern replaces just the six date words at bytes 28 to 39 with 1 to 6; the
            // other bytes keep their saved values.
            Bytes test = Fixture();
            for (unsigned i = 0; i < 6; ++i)
                PutBe(test, 28 + 2 * i, i + 1, 2);
            EXPECT_EQ(writes[0].dataOut, test);
            EXPECT_EQ(writes[1].dataOut, Fixture()) << "the saved record goes back";
        }
        // If the restoring write itself fails, the saved record cannot be expected in the device,
        // so that case is left out.
        if (std::string(c.name) != "failing restore") {
            EXPECT_EQ(device.nvm(), Fixture());
        }
    }
    device.nvmWriteProtected = false;
}

class InitializeNVMTest : public NVM {
protected:
    // The size is passed separately from the real structure size, so a test can claim a shorter
    // structure and see which values are then ignored.
    static NVMInitialValues Initial(uint32_t size)
    {
        NVMInitialValues v;
        std::memset(&v, 0, sizeof v);
        v.dwSize = size;
        // The text fills all 24 bytes of SN and leaves no terminating zero, so the code under test
        // has to go by the field's length.
        std::memcpy(v.SN, "NEW-SERIAL-0123456789ABC", 24);
        v.CCDType = 0x47;
        v.FunctionCode = 0x54;
        return v;
    }
    // Today's month, day and four-digit year, read before and after the call.
    static std::tm Today()
    {
        const std::time_t now = std::time(nullptr);
        std::tm t = {};
        localtime_r(&now, &t);
        return t;
    }
};

TEST_F(InitializeNVMTest, FreshRecord)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        bool byte149bit2;
        uint32_t size;
        uint16_t saving, off;
        std::string serial;
        uint8_t ccd, function;
    };
    const std::string full = "NEW-SERIAL-0123456789ABC";
    // The size word counts from the start of the structure, where it takes four bytes itself. A
    // size of 10 leaves six serial characters, NEW-SE; 47 covers the serial but not CCDType or
    // FunctionCode, which become 0. With feature 63 the times are 14 and 120 even though the
    // inquiry bit is set too.
    const Case cases[] = {
        {"plain", {}, false, 55, 0, 0, full, 0x47, 0x54},
        {"feature 63", {63}, true, 55, 14, 120, full, 0x47, 0x54},
        {"byte 149 bit 2", {}, true, 60, 15, 240, full, 0x47, 0x54},
        {"short size word", {}, false, 10, 0, 0, "NEW-SE", 0, 0},
        {"size word 47", {}, false, 47, 0, 0, full, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.features);
        InquiryData[149] = c.byte149bit2 ? 0x04 : 0;
        device.setNvm(Fixture());
        device.clearTranscript();
        NVMInitialValues v = Initial(c.size);
        const std::tm before = Today();
        ASSERT_EQ(InitializeNVM(&v), 1);
        const std::tm after = Today();
        Bytes want(128, 0);
        const Bytes old = Fixture();
        // Bytes 16 to 27 are the six edge values, the only part taken over from the old record.
        std::copy(old.begin() + 16, old.begin() + 28, want.begin() + 16);
        std::copy(c.serial.begin(), c.serial.end(), want.begin() + 46);
        want[44] = c.ccd;
        want[118] = c.function;
        PutBe(want, 70, c.saving, 2);
        PutBe(want, 122, c.off, 2);
        Bytes got = device.nvm();
        bool dated = false;
        // The call may run across midnight, so the record may carry the date from before or after
        // it. tm_mon counts from 0 and tm_year from 1900, hence the additions.
        for (const std::tm& t : {before, after}) {
            PutBe(want, 28, t.tm_mon + 1, 2);
            PutBe(want, 30, t.tm_mday, 2);
            PutBe(want, 32, t.tm_year + 1900, 2);
            dated = dated || got == want;
        }
        EXPECT_TRUE(dated) << "edges kept, counters 0, today's date";
        // A failed flag alone would not show what differs. This second comparison prints both
        // records, with the later date in the expected one.
        if (!dated) {
            EXPECT_EQ(got, want);
        }
        ASSERT_EQ(Writes().size(), 1u);
        EXPECT_EQ(Qualifier(Writes()[0]), 20);
    }
}

TEST_F(InitializeNVMTest, FailingReadWritesNothing)
{
    // The edge values have to come from the old record, so without a successful read there is
    // nothing valid to write.
    device.addFault(Fault::status(1, Match(0x28, 0x69)));
    NVMInitialValues v = Initial(55);
    EXPECT_EQ(InitializeNVM(&v), 0);
    ExpectPair(250, 2023);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(InitializeNVM(nullptr), 0);
    ExpectPair(151, 2005);
}

TEST_F(InitializeNVMTest, EndorserRecordInOrder)
{
    bEndorserStatus = 1;
    // Bit 4 of byte 42 makes InitializeNVM read the endorser's record for the power-off time
    // before it writes.
    EndorserInquiryData[42] = 0x10;
    NVMInitialValues v = Initial(55);
    const std::tm t = Today();
    ASSERT_EQ(InitializeNVM(&v), 1);
    // After the read of the endorser's power-off time come its writes.
    ASSERT_FALSE(io.exchanges.empty());
    EXPECT_EQ(io.exchanges[0].block[0], 0x28);
    // With the read removed, entry i of io.exchanges lines up with entry i of the table below.
    io.exchanges.erase(io.exchanges.begin());
    struct Write {
        uint32_t offset;
        Bytes value;
        uint16_t qualifier;
    };
    Bytes serial(v.SN, v.SN + 24);
    auto be16 = [](unsigned x) { return Bytes{static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)}; };
    // The table is in sending order and is compared by index, so a reordered write fails. The
    // capacity at offset 18 is 0x044AA200, which is 72000000; the serial and the three date words
    // of today go to 80, 104, 106 and 108.
    const Write writes[] = {
        {10, Bytes(4, 0), 18}, {14, Bytes(4, 0), 18}, {18, Bytes{0x04, 0x4A, 0xA2, 0x00}, 18},
        {42, Bytes(2, 0), 20}, {44, Bytes(2, 0), 20}, {46, Bytes(2, 0), 20}, {80, serial, 20},
        {104, be16(t.tm_mon + 1), 20}, {106, be16(t.tm_mday), 20}, {108, be16(t.tm_year + 1900), 20},
        {22, Bytes{0xF0, 0x00}, 18},
    };
    ASSERT_EQ(io.exchanges.size(), std::size(writes));
    for (size_t i = 0; i < std::size(writes); ++i) {
        SCOPED_TRACE(i);
        const Write& w = writes[i];
        Bytes sent = {0, 0, 0, static_cast<uint8_t>(w.offset), 0, 0, 0, static_cast<uint8_t>(w.value.size())};
        sent.insert(sent.end(), w.value.begin(), w.value.end());
        EXPECT_EQ(io.exchanges[i].data, sent);
        EXPECT_EQ(io.exchanges[i].block, Bytes({0x2A, 0, 0xD1, 0, 0, static_cast<uint8_t>(w.qualifier), 0, 0,
                                                static_cast<uint8_t>(sent.size()), 0}));
    }
    // Without bit 4 the power-off time is 0.
    io.exchanges.clear();
    EndorserInquiryData[42] = 0;
    ASSERT_EQ(InitializeNVM(&v), 1);  // no power-off time to read
    // The count equals the number of writes exactly, which shows that the read is gone while all
    // the writes remain.
    ASSERT_EQ(io.exchanges.size(), std::size(writes));
    EXPECT_EQ(io.exchanges.back().data, Bytes({0, 0, 0, 22, 0, 0, 0, 2, 0, 0}));
}

TEST_F(InitializeNVMTest, OemRecord)
{
    struct Case {
        std::vector<Device_Features> features;
        unsigned size;  // 0: none sent
    };
    // Feature 56 has to be there along with 64 or 65: 64 selects 160 bytes, 65 selects 176, and 65
    // wins when both are set.
    const Case cases[] = {{{56, 65}, 176}, {{56, 64}, 160}, {{56, 64, 65}, 176}, {{56}, 0}, {{65}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Use(c.features);
        device.setNvm(Fixture());
        // The stored record is full of 0xEE, so old contents taken over by mistake would show up
        // among the expected zeros.
        device.setOemRecord(Bytes(c.size ? c.size : 160, 0xEE));
        device.clearTranscript();
        NVMInitialValues v = Initial(55);
        const std::tm t = Today();
        ASSERT_EQ(InitializeNVM(&v), 1);
        std::vector<Record> oem;
        // The scanner's own record goes out through the same command; qualifier 0xF0 tells the OEM
        // record apart.
        for (const Record& r : Writes())
            if (Qualifier(r) == 0xF0)
                oem.push_back(r);
        if (!c.size) {
            EXPECT_TRUE(oem.empty());
            continue;
        }
        ASSERT_EQ(oem.size(), 1u);
        const Bytes& r = oem[0].dataOut;
        ASSERT_EQ(r.size(), c.size);
        Bytes want(c.size, 0);
        want[12] = static_cast<uint8_t>(t.tm_mon + 1);
        want[13] = static_cast<uint8_t>(t.tm_mday);
        // The record has one byte for the year, without the century: 2026 is 126 in tm_year and
        // leaves 26.
        want[14] = static_cast<uint8_t>(t.tm_year % 100);
        // Only the first 14 of the 24 serial characters fit here, at bytes 25 to 38.
        std::memcpy(&want[25], "NEW-SERIAL-012", 14);
        const bool big = c.size == 176;  // the ids and lengths are numbers of the long form only
        // Writes a word high byte first in the long form and low byte first in the short one:
        // 0x3216 becomes 32 16 or 16 32.
        auto put16 = [&](size_t at, uint16_t x) {
            want[at + (big ? 0 : 1)] = static_cast<uint8_t>(x >> 8);
            want[at + (big ? 1 : 0)] = static_cast<uint8_t>(x);
        };
        put16(96, 0x3216);
        put16(98, 0xD010);
        put16(100, 0x0226);
        // Each of the two texts has its length in the word just before its first byte: 15 at 102
        // for the text at 104, and 16 at 128 for the text at 130.
        put16(102, 15);
        std::memcpy(&want[104], "Zirrow-Calderon", 15);
        put16(128, 16);
        std::memcpy(&want[130], "SIMULATED SCANNE", 16);
        // The last byte is the sum of all the bytes before it, cut to eight bits. It has to be
        // worked out last, after the date, the serial and the texts are in place.
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < c.size; ++i)
            sum += want[i];
        want[c.size - 1] = static_cast<uint8_t>(sum);
        EXPECT_EQ(r, want);
        EXPECT_EQ(oem[0].block[8], c.size);
    }
}

TEST_F(NVM, CheckNVMData)
{
    struct Case {
        const char* name;
        std::string serial;
        uint32_t size;
        uint8_t ret;
    };
    // The serial starts at byte 4 of the structure, so a size word of 10 leaves only SN-000 to
    // compare, and 4 + 24 = 28 is the smallest size that covers it whole. Extra characters count
    // as a difference, as the longer case shows.
    const Case cases[] = {
        {"equal", "SN-0000000025", 55, 1},
        {"different", "SN-0000000026", 55, 0},
        {"longer", "SN-00000000250", 55, 0},
        {"size word cuts the serial", "SN-0000000025", 10, 0},
        {"size word 28 keeps it", "SN-0000000025", 28, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVMInitialValues v = {};
        v.dwSize = c.size;
        std::memcpy(v.SN, c.serial.data(), c.serial.size());
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(CheckNVMData(&v), c.ret);
        if (!c.ret)
            ExpectPair(123, 2999);
    }
    // Serials of all 24 bytes compare equal without a terminating zero.
    Bytes full = Fixture();
    std::memset(&full[46], 'S', 24);
    device.setNvm(full);
    NVMInitialValues v = {};
    v.dwSize = 55;
    std::memset(v.SN, 'S', 24);
    // This byte comes right after SN. A comparison that ran on to a terminating zero would take in
    // the X and report a difference.
    v.bReserved28[0] = 'X';
    EXPECT_EQ(CheckNVMData(&v), 1);
}

TEST_F(NVM, SendEdgeData)
{
    struct Case {
        const char* name;
        uint8_t method;
        bool feature18;
        size_t at;  // device bytes of the changed pair, 0: nothing changes
        uint8_t ret;
    };
    // Methods 0, 1 and 5 each replace one pair of words, the leading edge and then the side edge.
    // Offset 0 can stand for no change because no edge is stored there.
    const Case cases[] = {
        {"flatbed", 0, false, 16, 1},
        {"feeder front", 1, false, 20, 1},
        {"feeder rear", 5, false, 24, 1},
        {"flatbed, feature 18", 0, true, 16, 1},
        {"method 4", 4, false, 0, 0},
        {"method 2", 2, true, 0, 0},
    };
    EdgeData edges = {};
    edges.ADFFlatbedLeading = 101;
    edges.ADFFlatbedSide = -102;
    edges.ADFLeading = 103;
    edges.ADFReverseLeading = 104;
    edges.ADFSide = 105;
    edges.ADFReverseSide = 106;
    // Expected values by device offset. A negative edge is stored in two's complement: -102
    // becomes 0xFF9A.
    const std::map<size_t, std::pair<uint16_t, uint16_t>> pairs = {
        {16, {101, static_cast<uint16_t>(-102)}}, {20, {103, 105}}, {24, {104, 106}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.feature18 ? std::vector<Device_Features>{18} : std::vector<Device_Features>{});
        device.setNvm(Fixture());
        device.clearTranscript();
        // Values no call here would set. An unknown method returns 0 but leaves the status as it
        // was, so 7 and 7007 must still be there afterwards.
        dwStatus = 7;
        dwStatusLong = 7007;
        EXPECT_EQ(SendEdgeData(&edges, c.method), c.ret);
        Bytes want = Fixture();
        if (c.at) {
            PutBe(want, c.at, pairs.at(c.at).first, 2);
            PutBe(want, c.at + 2, pairs.at(c.at).second, 2);
            ASSERT_EQ(Writes().size(), 1u);
            EXPECT_EQ(Qualifier(Writes()[0]), 20);
        } else {
            EXPECT_EQ(device.transcript().size(), 0u);
            ExpectPair(7, 7007);
        }
        EXPECT_EQ(device.nvm(), want);
        // With feature 18 a successful edge write is followed by TEST UNIT READY. The refused
        // method 2 also runs with that feature and must not send it.
        const auto ready = Commands(0x00);
        if (c.feature18 && c.at) {
            ASSERT_EQ(ready.size(), 1u);
            EXPECT_EQ(ready[0].block[5], 1) << "TEST UNIT READY with value 1";
            EXPECT_EQ(device.transcript().back().block[0], 0x00) << "after the write";
        } else {
            EXPECT_TRUE(ready.empty());
        }
    }
    // All six edge values are logged, although method 0 writes only the flatbed pair.
    log.ExpectLines({"SendEdgeData : ScanMethod = 0", "SendEdgeData : EdgeData.ADFLeading = 103",
                     "SendEdgeData : EdgeData.ADFSide = 105", "SendEdgeData : EdgeData.ADFReverseLeading = 104",
                     "SendEdgeData : EdgeData.ADFReverseSide = 106",
                     "SendEdgeData : EdgeData.ADFFlatbedLeading = 101",
                     "SendEdgeData : EdgeData.ADFFlatbedSide = -102"});
}

TEST_F(NVM, OemRecordReadAndWrite)
{
    struct Case {
        std::vector<Device_Features> features;
        unsigned size;
        std::vector<unsigned> dwords, words;  // converted fields
    };
    // Byte offsets of the numbers in the 160-byte form. The bytes not listed must come through in
    // their stored order.
    const std::vector<unsigned> d160 = {0, 4, 8, 40, 44, 48, 64, 68, 72}, w160 = {52, 54, 56, 80, 82, 84};
    std::vector<unsigned> d176 = d160, w176 = w160;
    // The long form converts the same fields and these further ones, some of them below 160: the
    // words at 96 to 102 are numbers here but plain bytes in the short form.
    d176.insert(d176.end(), {60, 168});
    w176.insert(w176.end(), {58, 96, 98, 100, 102, 128, 160, 162, 164, 166});
    const Case cases[] = {{{56, 65}, 176, d176, w176}, {{56, 64}, 160, d160, w160}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Use(c.features);
        Bytes stored(c.size);
        // Since 7 is odd, i * 7 + 1 gives no byte value twice within 176 bytes, so a missing,
        // misplaced or extra swap always changes the record.
        for (unsigned i = 0; i < c.size; ++i)
            stored[i] = static_cast<uint8_t>(i * 7 + 1);
        device.setOemRecord(stored);
        device.clearTranscript();
        Bytes host(c.size, 0xEE);
        ASSERT_EQ(ReadZRNVMData(host.data()), 1);
        Bytes want = stored;
        // Turning the bytes round gives the host order on a little-endian machine: bytes 4 to 7
        // are stored as 29, 36, 43, 50 and read as 50, 43, 36, 29.
        for (unsigned at : c.dwords)
            std::reverse(want.begin() + at, want.begin() + at + 4);
        for (unsigned at : c.words)
            std::reverse(want.begin() + at, want.begin() + at + 2);
        EXPECT_EQ(host, want);
        const auto reads = Commands(0x28, 0x69);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].block[4] << 8 | reads[0].block[5], 0xF0);
        // The device is cleared between read and write, so that the stored bytes can only have
        // come from the write.
        device.setOemRecord(Bytes(c.size, 0));
        ASSERT_EQ(WriteZRNVMData(host.data()), 1);
        // The write does not recompute the last byte. In the long form it stays 202, while the sum
        // that InitializeNVM would put there is 254.
        EXPECT_EQ(device.oemRecord(), stored);
        EXPECT_EQ(host, want) << "the caller's record stays in host order";
    }
    // Without feature 56 both calls succeed and do nothing, even with 64 and 65 set. The null
    // pointer is refused all the same, so that check comes before the one for the feature.
    Use({64, 65});
    device.clearTranscript();
    uint8_t record[176] = {};
    EXPECT_EQ(ReadZRNVMData(record), 1);
    EXPECT_EQ(WriteZRNVMData(record), 1);
    EXPECT_EQ(device.transcript().size(), 0u) << "nothing without feature 56";
    EXPECT_EQ(ReadZRNVMData(nullptr), 0);
    ExpectPair(151, 2005);
}

TEST_F(NVM, EndorserRecord)
{
    // WriteEndorserNVRAMInternal's command block and data.
    uint8_t abc[3] = {'A', 'B', 'C'};
    ASSERT_EQ(WriteEndorserNVRAMInternal(80, 3, abc, 0x1234), 1);
    ASSERT_EQ(io.exchanges.size(), 1u);
    EXPECT_EQ(io.exchanges[0].block, Bytes({0x2A, 0x00, 0xD1, 0x00, 0x12, 0x34, 0x00, 0x00, 11, 0x00}));
    EXPECT_EQ(io.exchanges[0].data, Bytes({0, 0, 0, 80, 0, 0, 0, 3, 'A', 'B', 'C'}));
    uint8_t big[57] = {};
    // 56 bytes is the most one endorser write accepts, 64 with the eight-byte header. 57 is
    // refused and 56 goes through.
    EXPECT_EQ(WriteEndorserNVRAMInternal(0, 57, big, 18), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(WriteEndorserNVRAMInternal(0, 1, nullptr, 18), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(WriteEndorserNVRAMInternal(0, 56, big, 18), 1);
    EXPECT_EQ(device.transcript().size(), 0u);

    // The endorser's record in host order, and its power-off time in the NVM record.
    Bytes e(128, 0);
    PutBe(e, 10, 0x01020304, 4);
    PutBe(e, 18, 72000000, 4);
    e[22] = 0xF0;
    e[23] = 0x00;
    PutBe(e, 42, 5, 2);
    std::memcpy(&e[80], "ENDORSER-SN", 11);
    PutBe(e, 108, 2026, 2);
    io.record = e;
    io.exchanges.clear();
    uint8_t got[128];
    std::memset(got, 0xEE, sizeof got);
    ASSERT_EQ(ReadEndorserNVMData(got), 1);
    ASSERT_EQ(io.exchanges.size(), 1u);
    // The endorser's read has the same opcode, data type and length as the scanner's, but its
    // qualifier is 0 and not 0x0A0D.
    EXPECT_EQ(io.exchanges[0].block, Bytes({0x28, 0x00, 0x69, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}));
    uint32_t roller, ink;
    uint16_t powerOff, month, year;
    // The numbers are copied out because offsets 10 and 18 are not aligned for a 32-bit read.
    std::memcpy(&roller, got + 10, 4);
    std::memcpy(&ink, got + 18, 4);
    std::memcpy(&powerOff, got + 22, 2);
    std::memcpy(&month, got + 42, 2);
    std::memcpy(&year, got + 108, 2);
    EXPECT_EQ(roller, 0x01020304u);
    EXPECT_EQ(ink, 72000000u);
    EXPECT_EQ(powerOff, 0xF000);
    EXPECT_EQ(month, 5);
    EXPECT_EQ(year, 2026);
    // The string ends at the zero after the 11 characters, which the record has because its serial
    // field was not filled.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got) + 80), "ENDORSER-SN");
    log.ExpectLines({" Roller Count = 16909060", " Inkjet Count = 0", " Ink Cartidge capacity = 72000000",
                     " Power Off Time (minute) = 61440", " 1st month = 5", " 1st day = 0", " 1st year = 0",
                     " SN = ENDORSER-SN", " Born month = 0", " Born day = 0", " Born year = 2026"});

    // ReadNVMData takes the endorser's two bytes as they are.
    bEndorserStatus = 1;
    EndorserInquiryData[42] = 0x10;
    NVMDATA n;
    ASSERT_EQ(ReadNVMData(&n), 1);
    const uint8_t off[2] = {0xF0, 0x00};
    EXPECT_EQ(std::memcmp(&n.PowerOffTime, off, 2), 0);
    // With the bit cleared, PowerOffTime comes from the scanner's own record again: 00 F0 at byte
    // 122, converted to 240.
    EndorserInquiryData[42] = 0;
    ASSERT_EQ(ReadNVMData(&n), 1);
    EXPECT_EQ(+n.PowerOffTime, 240);
}

}  // namespace
