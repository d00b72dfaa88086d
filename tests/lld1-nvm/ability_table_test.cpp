// The ability records from inquiry bytes, features and the accessory,
// endorser and sensor state, without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AbilityGoldens.h"
#include "Scanner.h"
#include "ScannerAbility.h"
#include "gen1_inquiry_record.h"

namespace {

// Builds the zero-terminated list that the CScanner constructor takes. Callers keep the vector in
// a named variable for as long as they use the model.
std::vector<Device_Features> Features(std::initializer_list<Device_Features> numbers)
{
    std::vector<Device_Features> list(numbers);
    list.push_back(0);
    return list;
}

// Lays the bytes at the start of a zeroed inquiry record. They must fit in bData, since the copy
// takes its length from the vector; bytes past its end stay zero.
QX_InquiryData Inquiry(const std::vector<uint8_t>& bytes)
{
    QX_InquiryData q = {};
    std::memcpy(q.bData, bytes.data(), bytes.size());
    return q;
}

// The emulated scanner's default record.
QX_InquiryData DefaultInquiry()
{
    std::vector<uint8_t> d = scansim::Gen1InquiryRecord().bytes();
    // The 28 characters cover three adjacent fields: vendor in bytes 8-15, product in 16-31 and
    // revision in 32-35. The text does not respect the borders, so the product is "SIMULATED
    // SCANNE" and the revision "R 1.", as the goldens show.
    std::memcpy(&d[8], "SIMSCAN SIMULATED SCANNER 1.", 28);
    return Inquiry(d);
}

// A zeroed endorser inquiry block for the sources whose endorser status is 0.
uint8_t kNoEndorser[96] = {};

// Fills the source in member order: model, accessory state, endorser status, endorser inquiry
// bytes, ultrasonic sensor count. It holds a pointer to the model, so the model must outlive it.
AbilitySource Source(CScanner& model, uint8_t accessory = 0)
{
    return {&model, accessory, 0, kNoEndorser, 0};
}

// Gives the record's raw memory, so that a comparison also covers reserved bytes and the byte
// order of the words.
template <class Record>
std::vector<uint8_t> RecordBytes(const Record& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

TEST(Ability, RegisteredModelGoldens)
{
    // The list is written out here, so the goldens are checked without the model registry; the
    // export test takes its list from FindModelFeatures.
    const auto features = Features({9, 10, 11, 13, 16, 17, 20, 37, 38, 50});
    CScanner model(features.data());
    const QX_InquiryData q = DefaultInquiry();
    tagScannerAbility a = {};
    InquiryToScannerAbility(&q, &a, Source(model));
    EXPECT_EQ(RecordBytes(a), std::vector<uint8_t>(kGoldenAbility, kGoldenAbility + 44));
    SCANNERABILITYEX x = {};
    InquiryToScannerAbilityEx(&q, &x, Source(model));
    // The inquiry conversion does not supply the bus and port texts. This separate step must run
    // before the comparison, because the golden holds "USB" in both fields.
    ApplyInterfaceTexts(&x, model, "USB", "USB");
    EXPECT_EQ(RecordBytes(x), std::vector<uint8_t>(kGoldenAbilityEx, kGoldenAbilityEx + 142));
}

// The fields the Ex rules write, for an all-zero inquiry record and no features.
struct ExFields {
    // The number in each name is the field's byte offset in the record. The starting values are
    // not zero because some flags stand for an inquiry bit being clear. Byte 50 bit 3, for
    // instance, takes 0x4C0000 out of w68 and turns 0x037D8005 into 0x03318005.
    uint32_t w68 = 0x037D8005, w72 = 0x83418BF7, w98 = 0x80, w100 = 0, w114 = 0x80000, w118 = 0x80800,
             w133 = 0x08040000, b131 = 0, b137 = 0, b138 = 0;
};

// Gathers the rule-driven fields under their offsets. Source and record numbers can differ:
// inquiry byte 129 lands in record byte 131.
ExFields Read(const SCANNERABILITYEX& a)
{
    ExFields f;
    f.w68 = a.dwFlags68;
    f.w72 = a.dwFlags72;
    f.w98 = a.wImageKinds;
    f.w100 = a.wADFFlags;
    f.w114 = a.dwFlags114;
    f.w118 = a.dwFlags118;
    f.w133 = a.dwFlags133;
    f.b131 = a.bInquiry129;
    f.b137 = a.bCounts;
    f.b138 = a.bFlags138;
    return f;
}

// These values index the pointer array in ExpectFields, so both must keep the same order.
enum Which { W68, W72, W98, W100, W114, W118, W133, B131, B137, B138 };

// One row of the rule table. The values in expect are whole field values, not masks, so a row
// repeats the bits of the starting value: feature 14 adds 0x40000 to w114 and is listed as
// 0xC0000. The endorser members come last with defaults, so that rows without an endorser can omit
// them.
struct ExCase {
    const char* name;
    std::map<unsigned, uint8_t> bytes;  // inquiry bytes
    std::vector<Device_Features> features;
    std::map<Which, uint32_t> expect;   // fields that differ from the all-zero record's
    uint8_t endorserStatus = 0;
    uint8_t endorser42 = 0;
};

// Starts from the all-zero record's values, replaces the fields the row lists and compares the
// full set. A rule that also changes a field its row does not mention therefore fails. The hex
// output can be matched directly against the table.
void ExpectFields(const ExFields& got, const ExCase& c)
{
    ExFields want;
    // Same order as Which; a new field needs an entry at the same place in both.
    uint32_t* w[] = {&want.w68, &want.w72, &want.w98, &want.w100, &want.w114,
                     &want.w118, &want.w133, &want.b131, &want.b137, &want.b138};
    for (const auto& [which, value] : c.expect)
        *w[which] = value;
    EXPECT_EQ(got.w68, want.w68) << std::hex << got.w68;
    EXPECT_EQ(got.w72, want.w72) << std::hex << got.w72;
    EXPECT_EQ(got.w98, want.w98) << std::hex << got.w98;
    EXPECT_EQ(got.w100, want.w100) << std::hex << got.w100;
    EXPECT_EQ(got.w114, want.w114) << std::hex << got.w114;
    EXPECT_EQ(got.w118, want.w118) << std::hex << got.w118;
    EXPECT_EQ(got.w133, want.w133) << std::hex << got.w133;
    EXPECT_EQ(got.b131, want.b131) << std::hex << got.b131;
    EXPECT_EQ(got.b137, want.b137) << std::hex << got.b137;
    EXPECT_EQ(got.b138, want.b138) << std::hex << got.b138;
}

// Applies the rows one by one to an otherwise zero inquiry record, so that a wrong flag points to
// a single source. Several sources share a flag: features 3 and 7 and byte 128 bit 6 each add 0x10
// to w98, 0x800000 to w114 and 0x80 to b131.
TEST(Ability, ExRulesOneAtATime)
{
    // Byte 153 packs two counts, each with its own enable bit. 0xD0 has bit 7 set and 5 in bits
    // 4-6, which is stored as (5 + 1) << 3 = 0x30; 0x0B has bit 3 set and 3 in bits 0-2, stored as
    // 3 + 1 = 4. 0x88 enables both with 0, giving 8 | 1 = 9, and 0x77 enables neither. Byte 154
    // works by halves too: a field of 0 or 1 gives 1 or 2 in its nibble, so 0x98 gives 0x21, while
    // 2 in the upper half gives nothing.
    const ExCase cases[] = {
        {"all zero", {}, {}, {}},
        {"colour class 0x10", {{36, 0x10}}, {}, {{W98, 0xC0}}},
        {"colour class 0x20", {{36, 0x20}}, {}, {{W98, 0xA0}}},
        {"colour class 0x50", {{36, 0x50}}, {}, {{W98, 0xA0}}},
        {"colour class 0x30", {{36, 0x30}}, {}, {}},
        {"feature 7", {}, {7}, {{W98, 0x90}, {W114, 0x880000}, {B131, 0x80}}},
        {"feature 3", {}, {3}, {{W98, 0x90}, {W114, 0x880000}, {B131, 0x80}}},
        {"byte 128 bit 6", {{128, 0x40}}, {}, {{W98, 0x90}, {W114, 0x880000}, {B131, 0x80}}},
        {"byte 39 bit 7", {{39, 0x80}}, {}, {{W68, 0x037D8000}, {W72, 0x82418BF7}}},
        {"byte 39 bit 6", {{39, 0x40}}, {}, {{W68, 0x036D8005}}},
        {"byte 39 bit 4", {{39, 0x10}}, {}, {{W114, 0x80002}}},
        {"byte 39 bit 0", {{39, 0x01}}, {}, {{W114, 0x80200}}},
        {"byte 39 bit 1", {{39, 0x02}}, {}, {{W114, 0x80200}}},
        {"byte 50 bit 7", {{50, 0x80}}, {}, {{W68, 0x137D8005}, {W72, 0x83718BF7}}},
        {"byte 50 bit 6", {{50, 0x40}}, {}, {{W68, 0x03FD8005}, {W72, 0xFB418BF7}}},
        {"byte 50 bit 4", {{50, 0x10}}, {}, {{W114, 0x80002}, {W72, 0x8341ABF7}}},
        {"byte 50 bit 3", {{50, 0x08}}, {}, {{W68, 0x03318005}}},
        {"byte 50 bit 0", {{50, 0x01}}, {}, {{W68, 0x077D8005}}},
        {"byte 51 bit 7", {{51, 0x80}}, {}, {{W68, 0x037D8007}}},
        {"byte 51 bit 6", {{51, 0x40}}, {}, {{W68, 0x037D8205}}},
        {"byte 51 bit 5", {{51, 0x20}}, {}, {{W68, 0x037D8105}}},
        {"byte 51 bit 4", {{51, 0x10}}, {}, {{W68, 0x237D8005}}},
        {"byte 51 bit 3", {{51, 0x08}}, {}, {{W68, 0x037D800D}}},
        {"byte 51 bit 1", {{51, 0x02}}, {}, {{W114, 0x80800}, {W118, 0x81800}}},
        {"byte 51 bit 0", {{51, 0x01}}, {}, {{W114, 0x80008}}},
        {"byte 52 bit 7", {{52, 0x80}}, {}, {{W68, 0x037D8015}}},
        {"byte 52 bit 6", {{52, 0x40}}, {}, {{W68, 0x037D8085}}},
        {"byte 52 bit 3", {{52, 0x08}}, {}, {{W68, 0x037DA005}}},
        {"byte 52 bit 4", {{52, 0x10}}, {}, {{W68, 0x037D9005}, {W118, 0x80801}}},
        {"byte 93 bit 3", {{93, 0x08}}, {}, {{W114, 0x80020}}},
        {"byte 52 bit 1", {{52, 0x02}}, {}, {{W68, 0x037DC005}, {W118, 0x80080800}}},
        {"byte 52 bit 0", {{52, 0x01}}, {}, {{W118, 0x80804}, {W114, 0x80080}}},
        {"byte 93 bit 7", {{93, 0x80}}, {}, {{W114, 0x80020}, {W118, 0x80808}}},
        {"byte 93 bit 5", {{93, 0x20}}, {}, {{W68, 0x037D8015}}},
        {"byte 156 bits 2 and 3", {{156, 0x0C}}, {}, {{W114, 0x40080000}, {W118, 0x80830}}},
        {"byte 156 bit 2 alone", {{156, 0x04}}, {}, {}},
        {"byte 93 bit 2", {{93, 0x04}}, {}, {{W114, 0x80100}}},
        {"byte 93 bit 0", {{93, 0x01}}, {}, {{W114, 0x81000}}},
        {"byte 94 bit 6", {{94, 0x40}}, {}, {{W114, 0x80010}}},
        {"byte 94 bit 5", {{94, 0x20}}, {}, {{W114, 0x82000}}},
        {"byte 94 bit 4", {{94, 0x10}}, {}, {{W114, 0x84000}}},
        {"byte 94 bit 3", {{94, 0x08}}, {}, {{W114, 0x88000}}},
        {"byte 94 bit 2", {{94, 0x04}}, {}, {{W118, 0x80880}}},
        {"byte 157 bit 3", {{157, 0x08}}, {}, {{W118, 0x90800}}},
        {"byte 94 bit 1", {{94, 0x02}}, {}, {{W118, 0x80900}}},
        {"byte 95 bit 6", {{95, 0x40}}, {}, {{W118, 0x84800}}},
        {"byte 95 bit 5", {{95, 0x20}}, {}, {{W114, 0xA0000}}},
        {"byte 95 bit 2", {{95, 0x04}}, {}, {{W114, 0xC0000}}},
        {"feature 14", {}, {14}, {{W114, 0xC0000}}},
        {"byte 128 bit 7", {{128, 0x80}}, {}, {{W114, 0x1080000}}},
        {"feature 12", {}, {12}, {{W114, 0x1080000}}},
        {"byte 129 copied", {{129, 0x2B}}, {}, {{B131, 0x2B}}},
        {"feature 66, byte 129 bit 3", {{129, 0x2B}}, {66}, {{B131, 0x20}}},
        {"feature 66, byte 129 bit 3 clear", {{129, 0x23}}, {66}, {{B131, 0x23}}},
        {"byte 128 bit 5", {{128, 0x20}}, {}, {{W114, 0x2080000}}},
        {"byte 128 bit 4", {{128, 0x10}}, {}, {{W114, 0x480000}}},
        {"byte 128 bit 0", {{128, 0x01}}, {}, {{W114, 0x4080000}}},
        {"byte 133 bit 7", {{133, 0x80}}, {}, {{W114, 0x8080000}}},
        {"byte 133 bit 6", {{133, 0x40}}, {}, {{W114, 0x10080000}}},
        {"byte 133 bit 5", {{133, 0x20}}, {}, {{W114, 0x20080000}}},
        {"byte 133 bit 2", {{133, 0x04}}, {}, {{W133, 0x08040001}}},
        {"byte 133 bit 1", {{133, 0x02}}, {}, {{W133, 0x08040002}}},
        {"byte 133 bit 0", {{133, 0x01}}, {}, {{W133, 0x08040008}}},
        {"byte 149 bit 7", {{149, 0x80}}, {}, {{W133, 0x08040010}}},
        {"byte 149 bit 6", {{149, 0x40}}, {}, {{W114, 0x180000}}},
        {"byte 149 bit 5", {{149, 0x20}}, {}, {{W114, 0x280000}}},
        {"byte 149 bit 4", {{149, 0x10}}, {}, {{W133, 0x08040040}}},
        {"byte 149 bit 3", {{149, 0x08}}, {}, {{W133, 0x08040080}}},
        {"byte 149 bit 2", {{149, 0x04}}, {}, {{W133, 0x08040200}}},
        {"byte 149 bit 1", {{149, 0x02}}, {}, {{W133, 0x08040400}}},
        {"byte 149 bit 0", {{149, 0x01}}, {}, {{W133, 0x08040800}}},
        {"endorser byte 42 bit 4", {}, {}, {{W133, 0x08040200}}, 1, 0x10},
        {"endorser byte 42 bit 5", {}, {}, {{W133, 0x08040800}}, 1, 0x20},
        {"endorser bits without an endorser", {}, {}, {}, 0, 0x30},
        {"byte 153 bit 7, bits 4-6 = 5", {{153, 0xD0}}, {}, {{B137, 0x30}}},
        {"byte 153 bit 3, bits 0-2 = 3", {{153, 0x0B}}, {}, {{B137, 4}}},
        {"byte 153 both counts", {{153, 0x88}}, {}, {{B137, 9}}},
        {"byte 153 counts without their bits", {{153, 0x77}}, {}, {}},
        {"byte 148 bit 7", {{148, 0x80}}, {}, {{W133, 0x08040004}}},
        {"byte 154 bit 7, 0", {{154, 0x80}}, {}, {{B138, 0x10}}},
        {"byte 154 bit 7, 1", {{154, 0x90}}, {}, {{B138, 0x20}}},
        {"byte 154 bit 7, 2", {{154, 0xA0}}, {}, {}},
        {"byte 154 bit 3, 0", {{154, 0x08}}, {}, {{B138, 1}}},
        {"byte 154 bit 3, 1", {{154, 0x09}}, {}, {{B138, 2}}},
        {"byte 154 both", {{154, 0x98}}, {}, {{B138, 0x21}}},
        {"byte 155 bit 1", {{155, 0x02}}, {}, {{W100, 0x100}}},
        {"byte 155 bit 0", {{155, 0x01}}, {}, {{W100, 0x200}}},
        {"byte 157 bit 0", {{157, 0x01}}, {}, {{W114, 0x80080000}}},
        {"byte 159 bit 7", {{159, 0x80}}, {}, {{W133, 0x08060000}}},
        {"byte 159 bit 6", {{159, 0x40}}, {}, {{W133, 0x08000000}}},
        {"byte 159 bit 4", {{159, 0x10}}, {}, {{W133, 0x08140000}}},
        {"byte 159 bit 2", {{159, 0x04}}, {}, {{W133, 0x08240000}}},
        {"byte 159 bit 1", {{159, 0x02}}, {}, {{W133, 0x08440000}}},
        {"byte 159 bit 0", {{159, 0x01}}, {}, {{W133, 0x08840000}}},
        {"byte 160 bit 4", {{160, 0x10}}, {}, {{W133, 0x00040000}}},
        {"byte 164 bit 6", {{164, 0x40}}, {}, {{W133, 0x08040020}}},
        {"byte 62 bit 2", {{62, 0x04}}, {}, {{W72, 0x83418BFF}, {W100, 0x04}}},
        {"byte 62 bit 5", {{62, 0x20}}, {}, {{W72, 0x83418BFF}, {W100, 0x20}}},
        {"byte 62 bit 6", {{62, 0x40}}, {}, {{W72, 0x83418BFF}, {W100, 0x40}}},
        {"byte 62 bit 3", {{62, 0x08}}, {}, {{W100, 0x08}}},
        {"word 87 unlimited", {{87, 0xFF}, {88, 0xFF}}, {}, {{W68, 0x037D8405}}},
        {"word 87 not quite", {{87, 0xFF}, {88, 0xFE}}, {}, {}},
        {"feature 49, byte 96 bit 0", {{96, 0x01}}, {49}, {{W114, 0x180000}}},
        {"feature 49, byte 96 bit 1", {{96, 0x02}}, {49}, {{W114, 0x280000}}},
        {"byte 96 without feature 49", {{96, 0x03}}, {}, {}},
    };
    for (const ExCase& c : cases) {
        SCOPED_TRACE(c.name);
        QX_InquiryData q = {};
        // The keys are inquiry byte numbers, counted from the start of the record.
        for (const auto& [at, value] : c.bytes)
            q[at] = value;
        std::vector<Device_Features> list = c.features;
        list.push_back(0);
        // Built from the local copy because the row's list has no terminating zero.
        CScanner model(list.data());
        uint8_t endorser[96] = {};
        // Endorser byte 42 counts only with a nonzero endorser status. Bit 4 then sets the same
        // w133 flag as inquiry byte 149 bit 2, and bit 5 the same as byte 149 bit 0. The row with
        // both bits and status 0 expects no change.
        endorser[42] = c.endorser42;
        const AbilitySource source{&model, 0, c.endorserStatus, endorser, 0};
        SCANNERABILITYEX a = {};
        InquiryToScannerAbilityEx(&q, &a, source);
        ExpectFields(Read(a), c);
    }
}

// Checks the fields that are copied or replaced as a whole, and which feature wins when several
// apply. The inquiry bytes hold distinct values, so the result shows where each output byte came
// from.
TEST(Ability, ExCopiesAndLists)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        uint8_t byte91;
        std::vector<uint8_t> units, patterns;  // bytes 108-113, bytes 60-67
        uint8_t b106, b107;
    };
    // Inquiry bytes 54-59 = 54..59, 63 = 3, 64 = 4, 65-72 = 65..72.
    const std::vector<uint8_t> own = {65, 66, 67, 68, 69, 70, 71, 72};
    // The fixed list has five entries and zero filler; record byte 106 is then 5 instead of
    // inquiry byte 63.
    const std::vector<uint8_t> fixed = {1, 2, 3, 4, 5, 0, 0, 0};
    // The combined rows fix the precedence. Feature 29 decides the pixel units even beside 31,
    // while 31 still supplies the pattern list. Feature 31 wins over 57, and 57 over 58. For
    // record byte 107, feature 39 gives 1 even when byte 91 is 8, which alone would give 0; beside
    // feature 58 it stays 0, yet 39 still sets the fifth pixel unit to 8.
    const Case cases[] = {
        {"from the inquiry", {}, 0, {57, 55, 54, 58, 59, 56}, own, 3, 4},
        {"feature 29", {29}, 0, {8, 1, 1, 8, 8, 2}, own, 3, 4},
        {"feature 31", {31}, 0, {57, 55, 54, 8, 8, 56}, fixed, 5, 1},
        {"features 29 and 31", {29, 31}, 0, {8, 1, 1, 8, 8, 2}, fixed, 5, 1},
        {"feature 39", {39}, 0, {57, 55, 54, 58, 8, 56}, own, 3, 1},
        {"features 31 and 57", {31, 57}, 0, {57, 55, 54, 8, 8, 56}, fixed, 5, 1},
        {"feature 57", {57}, 0, {57, 55, 54, 58, 59, 56}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
        {"features 57 and 58", {57, 58}, 0, {57, 55, 54, 58, 59, 56}, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
        {"feature 58", {58}, 0, {57, 55, 54, 58, 59, 56}, fixed, 5, 0},
        {"features 58 and 39", {58, 39}, 0, {57, 55, 54, 58, 8, 56}, fixed, 5, 0},
        {"byte 91 = 7", {}, 7, {57, 55, 54, 58, 59, 56}, own, 3, 0},
        {"byte 91 = 8", {}, 8, {57, 55, 54, 58, 59, 56}, own, 3, 0},
        {"byte 91 = 8 with feature 39", {39}, 8, {57, 55, 54, 58, 8, 56}, own, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_InquiryData q = {};
        // Each byte holds its own number, so expected units of 57, 55, 54, 58, 59, 56 read
        // directly as source positions. The lines after the loop override the bytes that need
        // other values.
        for (unsigned i = 54; i <= 72; ++i)
            q[i] = static_cast<uint8_t>(i);
        q[60] = 0x60;
        q[61] = 0x61;
        // Byte 62 selects the ADF sources; left at 62, which is 0x3E, it would switch on ADF flags
        // that have no part in this test.
        q[62] = 0;
        q[63] = 3;
        q[64] = 4;
        q[91] = c.byte91;
        q[92] = 0x92;
        // Inquiry words have their high byte first, so 0x12, 0x34 must read as 0x1234. Four
        // different nibbles make a swapped byte order visible.
        q.bData[75] = 0x12, q.bData[76] = 0x34;
        q.bData[77] = 0x56, q.bData[78] = 0x78;
        q.bData[79] = 0x9A, q.bData[80] = 0xBC;
        std::vector<Device_Features> list = c.features;
        list.push_back(0);
        CScanner model(list.data());
        SCANNERABILITYEX a = {};
        // The final 3 is the sensor count, which comes from the source and not from the inquiry
        // record.
        AbilitySource source{&model, 0, 0, kNoEndorser, 3};
        InquiryToScannerAbilityEx(&q, &a, source);
        EXPECT_EQ(std::vector<uint8_t>(a.bPixelUnits, a.bPixelUnits + 6), c.units);
        EXPECT_EQ(std::vector<uint8_t>(a.bPatternList, a.bPatternList + 8), c.patterns);
        // Two fields with nearly the same name: bHalftonePatterns is record byte 106, from inquiry
        // byte 63, and bHalftonePattern is byte 107, from inquiry byte 64.
        EXPECT_EQ(+a.bHalftonePatterns, c.b106);
        EXPECT_EQ(+a.bHalftonePattern, c.b107);
        EXPECT_EQ(+a.bInquiry60, 0x60);
        EXPECT_EQ(+a.bInquiry61, 0x61);
        EXPECT_EQ(+a.wValue75, 0x1234);
        EXPECT_EQ(+a.wValue77, 0x5678);
        EXPECT_EQ(+a.wValue79, 0x9ABC);
        EXPECT_EQ(+a.bInquiry92, 0x92);
        EXPECT_EQ(+a.bUltraSonicSensorCount, 3);
    }
}

// Compares the whole 44-byte record for each row, so that a rule writing outside its own bytes
// fails as well.
TEST(Ability, ShortRecordFields)
{
    struct Case {
        const char* name;
        std::map<unsigned, uint8_t> bytes;
        std::vector<Device_Features> features;
        // Keyed by offset in the output record, unlike bytes, which is keyed by offset in the
        // inquiry record.
        std::map<unsigned, uint8_t> expect;  // record bytes that differ from the all-zero record's
    };
    // Words change byte order on the way: inquiry bytes 81 and 82 = 1, 2 become record bytes 22
    // and 23 = 2, 1. Byte 38 = 6 gives 600, or 0x0258, for both resolutions. Bytes 44-47 replace
    // it only when byte 39 bit 5 is set: 0x012C then gives 300 for the first and 0x0258 gives 600
    // for the second. The image kinds add up, so class 0x10 with byte 128 bit 6 gives 0x80 | 0x40
    // | 0x10 = 0xD0.
    const Case cases[] = {
        {"all zero", {}, {}, {}},
        {"byte 60 bit 6", {{60, 0x40}}, {}, {{18, 0x89}}},
        {"byte 60 other bits", {{60, 0xBF}}, {}, {}},
        {"colour class 0x10", {{36, 0x10}}, {}, {{20, 0xC0}}},
        {"colour class 0x20", {{36, 0x20}}, {}, {{20, 0xA0}}},
        {"colour class 0x50", {{36, 0x50}}, {}, {{20, 0xA0}}},
        {"feature 4", {}, {4}, {{20, 0x90}}},
        {"byte 128 bit 6 and class 0x10", {{128, 0x40}, {36, 0x10}}, {}, {{20, 0xD0}}},
        {"byte 50 bit 3", {{50, 0x08}}, {}, {{32, 0}, {33, 0}}},
        {"byte 38 without the words", {{38, 6}, {44, 1}, {46, 2}}, {}, {{14, 0x58}, {15, 2}, {16, 0x58}, {17, 2}}},
        {"the words", {{38, 6}, {39, 0x20}, {44, 0x01}, {45, 0x2C}, {46, 0x02}, {47, 0x58}}, {},
         {{14, 0x2C}, {15, 1}, {16, 0x58}, {17, 2}}},
        {"sizes and values", {{81, 1}, {82, 2}, {83, 3}, {84, 4}, {85, 5}, {86, 6}, {87, 7}, {88, 8}, {89, 9},
                              {90, 10}, {77, 0x11}, {78, 0x12}, {79, 0x13}, {80, 0x14}, {63, 0x63}, {62, 0x04}},
         {},
         {{22, 2}, {23, 1}, {24, 4}, {25, 3}, {26, 6}, {27, 5}, {28, 8}, {29, 7}, {12, 10}, {13, 9},
          {34, 0x12}, {35, 0x11}, {36, 0x14}, {37, 0x13}, {31, 0x63}, {21, 0x04}}},
    };
    // What an all-zero inquiry record yields. The options, level and image kinds have fixed
    // starting bits, and the two flags at 32 and 33 are 1 while byte 50 bit 3 is clear.
    tagScannerAbility zero = {};
    zero.bOptions = 0x88;
    zero.bLevel = 1;
    zero.bImageKinds = 0x80;
    zero.bFlags32 = zero.bFlags33 = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_InquiryData q = {};
        for (const auto& [at, value] : c.bytes)
            q[at] = value;
        std::vector<Device_Features> list = c.features;
        list.push_back(0);
        CScanner model(list.data());
        tagScannerAbility a;
        // Starts from zero so that reserved bytes compare equal to the expected record.
        std::memset(&a, 0, sizeof a);
        InquiryToScannerAbility(&q, &a, Source(model));
        std::vector<uint8_t> want = RecordBytes(zero);
        for (const auto& [at, value] : c.expect)
            want[at] = value;
        EXPECT_EQ(RecordBytes(a), want);
    }
}

// The ADF rule on both records. Inquiry words 85 and 87: 2550 and `length`.
TEST(Ability, ADFRule)
{
    // The rule applies only with feature 46, byte 93 bit 7 set and the accessory detached; if one
    // of the three is missing, the flags and sizes pass through as the device reports them.
    struct Case {
        const char* name;
        bool feature46, byte93, attached;
        uint8_t byte62;
        uint16_t length;
        uint16_t flags, width, height;  // ADF flags and size pair of both records
        bool word72Bit, word68Bit;      // Ex: 0x08 of word 72, 0x400 of word 68
    };
    // When the rule applies, bit 5 of byte 62 turns into bit 7 and the sizes become 0: 0xA8 gives
    // 0x88, and 0x20 gives 0x80. Bit 6 survives and keeps the sizes. The Ex bits follow the
    // result, not the inquiry: word 72 gets 0x08 for bit 5 or 6 in the final flags, and word 68
    // gets 0x400 only if the final length is 0xFFFF. So 0x80 with an unlimited length sets 0x400
    // when attached but not when detached.
    const Case cases[] = {
        {"detached: kind only", true, true, false, 0xA8, 4200, 0x88, 0, 0, false, false},
        {"attached", true, true, true, 0xA8, 4200, 0xA8, 2550, 4200, true, false},
        {"without feature 46", false, true, false, 0xA8, 4200, 0xA8, 2550, 4200, true, false},
        {"without byte 93 bit 7", true, false, false, 0xA8, 4200, 0xA8, 2550, 4200, true, false},
        {"detached, bit 5", true, true, false, 0x20, 4200, 0x80, 0, 0, false, false},
        {"detached, bit 3", true, true, false, 0x08, 4200, 0x08, 0, 0, false, false},
        {"detached, nothing", true, true, false, 0x00, 4200, 0, 0, 0, false, false},
        {"detached, bit 6 restores", true, true, false, 0x40, 4200, 0x40, 2550, 4200, true, false},
        {"detached, bit 6, unlimited", true, true, false, 0x40, 0xFFFF, 0x40, 2550, 0xFFFF, true, true},
        {"detached, bit 7, unlimited", true, true, false, 0x80, 0xFFFF, 0x80, 0, 0, false, false},
        {"attached, unlimited", true, true, true, 0x80, 0xFFFF, 0x80, 2550, 0xFFFF, false, true},
        {"no rule, no source", false, false, false, 0x00, 4200, 0, 2550, 4200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scansim::Gen1InquiryRecord r;
        r.scanMethods(c.byte62).maxLength(c.length).accessoryState(c.byte93);
        const QX_InquiryData q = Inquiry(r.bytes());
        const auto list = c.feature46 ? Features({46}) : Features({});
        CScanner model(list.data());
        tagScannerAbility a = {};
        // Only bit 0 of the accessory state means attached. 0xFE has each of the other bits set
        // and must still count as detached.
        InquiryToScannerAbility(&q, &a, Source(model, c.attached ? 0x01 : 0xFE));
        EXPECT_EQ(+a.bADFFlags, c.flags);
        EXPECT_EQ(+a.wADFWidth, c.width);
        EXPECT_EQ(+a.wADFLength, c.height);
        SCANNERABILITYEX x = {};
        InquiryToScannerAbilityEx(&q, &x, Source(model, c.attached ? 0x01 : 0xFE));
        // The Ex field is wider because byte 155 can add 0x100 and 0x200; here it adds nothing, so
        // both records share one expected value.
        EXPECT_EQ(+x.wADFFlags, c.flags);
        EXPECT_EQ(+x.wADFWidth, c.width);
        EXPECT_EQ(+x.wADFLength, c.height);
        EXPECT_EQ((x.dwFlags72 & 0x08) != 0, c.word72Bit);
        EXPECT_EQ((x.dwFlags68 & 0x400) != 0, c.word68Bit);
    }
}

// Checks trimming and field limits. Trailing spaces become zeros, and so does a field of spaces
// only. The Ex vendor and the two short-record texts keep room for a closing zero, while the Ex
// product takes 16 characters and the Ex revision can use its full 4.
TEST(Ability, Texts)
{
    const auto none = Features({});
    CScanner model(none.data());
    QX_InquiryData q = {};
    // 8 spaces, 7 letters with 9 spaces, and 4 characters add up to the 28 bytes of the vendor,
    // product and revision fields.
    const std::string texts = std::string(8, ' ') + "PRODUCT" + std::string(9, ' ') + "1.0 ";
    std::memcpy(&q.bData[8], texts.data(), 28);
    SCANNERABILITYEX x = {};
    InquiryToScannerAbilityEx(&q, &x, Source(model));
    EXPECT_EQ(std::vector<uint8_t>(x.szVendor, x.szVendor + 8), std::vector<uint8_t>(8, 0)) << "spaces only";
    EXPECT_EQ(std::string(x.szProduct, 20), std::string("PRODUCT") + std::string(13, '\0'));
    EXPECT_EQ(std::string(x.szRevision, 4), std::string("1.0\0", 4));

    // Only the vendor changes, and it now fills its 8 bytes; the eighth letter gives way to the
    // zero.
    std::memcpy(&q.bData[8], "VENDORXY", 8);
    InquiryToScannerAbilityEx(&q, &x, Source(model));
    EXPECT_EQ(std::string(x.szVendor, 8), std::string("VENDORX\0", 8)) << "7 characters and a zero";
    tagScannerAbility a = {};
    // Full fields without spaces show the short record's limits: 7 of 16 product characters and 3
    // of 4 revision characters, each followed by a zero.
    std::memcpy(&q.bData[16], "ABCDEFGHIJKLMNOP", 16);
    std::memcpy(&q.bData[32], "WXYZ", 4);
    InquiryToScannerAbility(&q, &a, Source(model));
    EXPECT_EQ(std::string(a.szProduct, 8), std::string("ABCDEFG\0", 8));
    EXPECT_EQ(std::string(a.szRevision, 4), std::string("WXY\0", 4));
}

// A stored formal name replaces the whole product field, so nothing of the old text remains behind
// a shorter name. An empty name or feature 40 leaves the product from the inquiry.
TEST(Ability, FormalName)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        std::string formal;              // up to 16 bytes
        std::string product, productEx;  // the whole fields
    };
    const std::string ex16 = "ABCDEFGHIJKLMNOP";
    // The short record cuts a 16-character name to 8 without a closing zero, unlike an inquiry
    // product, which is cut to 7 and a zero. The Ex field has 20 bytes and holds the full name
    // with four zeros after it.
    const Case cases[] = {
        {"three letters", {}, "ABC", std::string("ABC\0\0\0\0\0", 8), std::string("ABC") + std::string(17, '\0')},
        {"empty name keeps the product", {}, "", std::string("PRODUCT\0", 8),
         std::string("PRODUCT-NAME-16C") + std::string(4, '\0')},
        {"feature 40 keeps the product", {40}, "ABC", std::string("PRODUCT\0", 8),
         std::string("PRODUCT-NAME-16C") + std::string(4, '\0')},
        {"a full name stays in its 16 bytes", {}, ex16, "ABCDEFGH", ex16 + std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Device_Features> list = c.features;
        list.push_back(0);
        CScanner model(list.data());
        NVMDATA nvm = {};
        // Copied without a terminator. A shorter name ends at the zeros of the cleared structure,
        // but a 16-character name has no zero of its own, so the reader must stop by length.
        std::memcpy(nvm.FormalName, c.formal.data(), c.formal.size());
        nvm.FunctionCode = 0x46;  // the bytes after the name must not show
        nvm.PreFeed = 0x47;
        nvm.PreFeedTime = 0x48;
        nvm.ButtonNumber = 0x49;
        QX_InquiryData q = {};
        std::memcpy(&q.bData[16], "PRODUCT-NAME-16C", 16);
        tagScannerAbility a = {};
        // The conversion must come first: it writes the inquiry product into the field and would
        // overwrite a name applied earlier.
        InquiryToScannerAbility(&q, &a, Source(model));
        ApplyFormalName(&a, model, nvm);
        EXPECT_EQ(std::string(a.szProduct, 8), c.product);
        SCANNERABILITYEX x = {};
        InquiryToScannerAbilityEx(&q, &x, Source(model));
        ApplyFormalName(&x, model, nvm);
        EXPECT_EQ(std::string(x.szProduct, 20), c.productEx);
    }
}

// Covers the choice between the transport's own texts and the fixed "USB", and the handling of the
// 8-byte fields.
TEST(Ability, InterfaceTexts)
{
    struct Case {
        const char* name;
        bool feature36;
        const char* bus;
        const char* port;
        std::string interface, portText;  // 8 bytes each
    };
    // Feature 36 looks at the bus text only, without regard to case, and "usb2" matches too. On a
    // match both fields become "USB", even with the port "Unknown"; otherwise both texts are
    // passed on unchanged.
    const Case cases[] = {
        {"feature 36 on usb", true, "usb2", "port 1", std::string("USB\0\0\0\0\0", 8), std::string("USB\0\0\0\0\0", 8)},
        {"feature 36 on USB", true, "USB", "Unknown", std::string("USB\0\0\0\0\0", 8), std::string("USB\0\0\0\0\0", 8)},
        {"feature 36 off the bus", true, "Unknown", "Unknown", std::string("Unknown\0", 8),
         std::string("Unknown\0", 8)},
        {"without feature 36", false, "usb", "Unknown", std::string("usb\0\0\0\0\0", 8),
         std::string("Unknown\0", 8)},
        {"long texts are cut to 8", false, "USB Unlink", "0123456789", "USB Unli", "01234567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = c.feature36 ? Features({36}) : Features({});
        CScanner model(list.data());
        SCANNERABILITYEX x;
        // The fill has two uses: the bytes after a short text must be overwritten with zeros, and
        // the reserved bytes between the fields must keep 0xEE.
        std::memset(&x, 0xEE, sizeof x);
        ApplyInterfaceTexts(&x, model, c.bus, c.port);
        // Read by length and not as C strings, because a text cut to 8 characters, such as
        // "01234567", leaves no room for a zero.
        EXPECT_EQ(std::string(x.szInterface, 8), c.interface);
        EXPECT_EQ(std::string(x.szPort, 8), c.portText);
        EXPECT_EQ(+x.bReserved48[0], 0xEE) << "nothing between the texts written";
    }
}

}  // namespace
