// The caller records byte by byte, and the NVM record's byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "NVMRecord.h"
#include "lld1.h"

namespace {

// Pins the packed layout of two records and the byte-order conversion of one of them. Two tests
// build a list of fields from the compiler's own offsets and pass it with a hand-written list to
// ExpectLayout, which walks both in step. The NVM test also sends the driver's run-time field
// table through the same check, so struct, table and documented rows must agree. The conversion
// test then fills a record from device-order bytes, swaps it, compares it as raw bytes and as
// field values, and swaps it back.
struct Field {
    const char* name;
    size_t offset, width;
};

// Expands to the three initialisers of a Field, so a name, its offset and its width cannot drift
// apart: AT(NVMDATA, SN) gives "SN", 46, 24. The caller supplies the braces around it.
#define AT(record, name) #name, offsetof(record, name), sizeof(record::name)

// Checks the two lists row by row while carrying the offset at which the next field must start.
// HiWordLength at 47 with width 2 moves that offset to 49, where HiWordLineNum has to begin.
void ExpectLayout(const std::vector<Field>& actual, const std::vector<Field>& documented, size_t size,
                  size_t recordSize)
{
    // The loop indexes both lists by the documented length, so a shorter actual list must stop
    // here. A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(actual.size(), documented.size());
    size_t next = 0;
    for (size_t i = 0; i < documented.size(); ++i) {
        SCOPED_TRACE(documented[i].name);
        EXPECT_STREQ(actual[i].name, documented[i].name);
        EXPECT_EQ(actual[i].offset, documented[i].offset);
        EXPECT_EQ(actual[i].width, documented[i].width);
        // This tests the documented list against itself. Together with the offset check above it
        // shows that the struct has no padding between fields.
        EXPECT_EQ(documented[i].offset, next) << "gap or overlap";
        next = documented[i].offset + documented[i].width;
    }
    // The last field must end at the stated size, as in 67 + 2 = 69. Padding after the last field
    // would show up in the sizeof comparison that follows.
    EXPECT_EQ(next, size);
    EXPECT_EQ(recordSize, size);
}

TEST(Records, ScanParameterLayout)
{
    const std::vector<Field> actual = {
        {AT(tagScanParameter, Left)}, {AT(tagScanParameter, Top)}, {AT(tagScanParameter, Width)},
        {AT(tagScanParameter, Length)}, {AT(tagScanParameter, PixelNum)}, {AT(tagScanParameter, LineNum)},
        {AT(tagScanParameter, ScanMode)}, {AT(tagScanParameter, ScanMethod)},
        {AT(tagScanParameter, BitPerPixel)}, {AT(tagScanParameter, ScanSpeed)},
        {AT(tagScanParameter, Contrast)}, {AT(tagScanParameter, Brightness)},
        {AT(tagScanParameter, HTPatternNo)}, {AT(tagScanParameter, Highlight)}, {AT(tagScanParameter, Shadow)},
        {AT(tagScanParameter, ColorFilter)}, {AT(tagScanParameter, Invert)},
        {AT(tagScanParameter, IntelligentMultiFeedStyle)}, {AT(tagScanParameter, ExtScanParam)},
        {AT(tagScanParameter, RExposure)}, {AT(tagScanParameter, GExposure)},
        {AT(tagScanParameter, BExposure)}, {AT(tagScanParameter, XRes)}, {AT(tagScanParameter, YRes)},
        {AT(tagScanParameter, RGain)}, {AT(tagScanParameter, GGain)}, {AT(tagScanParameter, BGain)},
        {AT(tagScanParameter, lensPosition)}, {AT(tagScanParameter, byBackgroundLines)},
        {AT(tagScanParameter, byPagesThisJob)}, {AT(tagScanParameter, CompressionArgument)},
        {AT(tagScanParameter, HiWordLength)}, {AT(tagScanParameter, HiWordLineNum)},
        {AT(tagScanParameter, UltraSonicIntension)}, {AT(tagScanParameter, ExtScanParam2)},
        {AT(tagScanParameter, Reserved)}, {AT(tagScanParameter, EnableBatchScan)},
        {AT(tagScanParameter, wPaperLength)}, {AT(tagScanParameter, ExtIndex)}, {AT(tagScanParameter, ExtSize)},
    };
    // Some two-byte fields sit at odd offsets, such as HiWordLength at 47 and wPaperLength at 63.
    // They hold these places only while the struct is packed; natural alignment would move them
    // and whatever follows.
    const std::vector<Field> documented = {
        {"Left", 0, 2}, {"Top", 2, 2}, {"Width", 4, 2}, {"Length", 6, 2}, {"PixelNum", 8, 2},
        {"LineNum", 10, 2}, {"ScanMode", 12, 1}, {"ScanMethod", 13, 1}, {"BitPerPixel", 14, 1},
        {"ScanSpeed", 15, 1}, {"Contrast", 16, 1}, {"Brightness", 17, 1}, {"HTPatternNo", 18, 1},
        {"Highlight", 19, 1}, {"Shadow", 20, 1}, {"ColorFilter", 21, 1}, {"Invert", 22, 1},
        {"IntelligentMultiFeedStyle", 23, 1}, {"ExtScanParam", 24, 2}, {"RExposure", 26, 2},
        {"GExposure", 28, 2}, {"BExposure", 30, 2}, {"XRes", 32, 2}, {"YRes", 34, 2}, {"RGain", 36, 2},
        {"GGain", 38, 2}, {"BGain", 40, 2}, {"lensPosition", 42, 2}, {"byBackgroundLines", 44, 1},
        {"byPagesThisJob", 45, 1}, {"CompressionArgument", 46, 1}, {"HiWordLength", 47, 2},
        {"HiWordLineNum", 49, 2}, {"UltraSonicIntension", 51, 1}, {"ExtScanParam2", 52, 4},
        {"Reserved", 56, 6}, {"EnableBatchScan", 62, 1}, {"wPaperLength", 63, 2}, {"ExtIndex", 65, 2},
        {"ExtSize", 67, 2},
    };
    // 69 is odd, so a struct aligned to two bytes would be rounded up to 70 and fail here.
    ExpectLayout(actual, documented, 69, sizeof(tagScanParameter));
    tagScanParameter p{};
    p.lensPosition = -1;
    // The braces make a copy, since the macro takes its operands by reference and a packed field
    // cannot be bound to one. They also make the conversion from an unsigned 16-bit field a
    // narrowing one, which list initialisation forbids; a cast would turn 65535 into -1 and hide
    // the change of type.
    EXPECT_LT(int16_t{p.lensPosition}, 0) << "lensPosition is signed";
}

// A Field plus the kind of value it holds. The kind cannot be had from offsetof or sizeof, so it
// is compared with the driver's field table and not with the struct.
struct NvmField {
    const char* name;
    size_t offset, width;
    RecordFieldKind kind;
};
constexpr RecordFieldKind U = RecordFieldKind::Unsigned, S = RecordFieldKind::Signed, T = RecordFieldKind::Text,
                          B = RecordFieldKind::Bytes;

// The rows must stay in offset order without gaps, because ExpectLayout adds up the widths. The
// single byte at 72 puts the three counters after it at the odd offsets 73, 77 and 81.
const NvmField kNvmDocumented[] = {
    {"PadScanCount", 0, 4, U}, {"ADFSingleModeScanCount", 4, 4, U}, {"ADFDuplexModeScanCount", 8, 4, U},
    {"FlatbedScanCount", 12, 4, U}, {"LeadingEdgeFletbed", 16, 2, S}, {"SideEdgeFletbed", 18, 2, S},
    {"LeadingEgdeADFFrontPage", 20, 2, S}, {"SideEdgeADFFrontPage", 22, 2, S},
    {"LeadingEdgeADFRearPage", 24, 2, S}, {"SideEdgeADFRearPage", 26, 2, S}, {"BornMonth", 28, 2, U},
    {"BornDay", 30, 2, U}, {"BornYear", 32, 2, U}, {"FirstScanMonth", 34, 2, U}, {"FirstScanDay", 36, 2, U},
    {"FirstScanYear", 38, 2, U}, {"VerticalMagnification", 40, 2, U}, {"HorizontalMagnification", 42, 2, U},
    {"CCDType", 44, 1, U}, {"ScanSpeed", 45, 1, U}, {"SN", 46, 24, T}, {"PowerSavingTime", 70, 2, U},
    {"AutoFeed", 72, 1, U}, {"RollerCount", 73, 4, U}, {"MultifeedCount", 77, 4, U}, {"JamCount", 81, 4, U},
    {"ReservedB", 85, 1, U}, {"IdentifyInfo", 86, 16, T}, {"FormalName", 102, 16, T}, {"FunctionCode", 118, 1, U},
    {"PreFeed", 119, 1, U}, {"PreFeedTime", 120, 1, U}, {"ButtonNumber", 121, 1, U}, {"PowerOffTime", 122, 2, U},
    {"Reserved", 124, 4, B},
};

TEST(Records, NvmLayoutAndFieldTable)
{
    const std::vector<Field> actual = {
        {AT(NVMDATA, PadScanCount)}, {AT(NVMDATA, ADFSingleModeScanCount)}, {AT(NVMDATA, ADFDuplexModeScanCount)},
        {AT(NVMDATA, FlatbedScanCount)}, {AT(NVMDATA, LeadingEdgeFletbed)}, {AT(NVMDATA, SideEdgeFletbed)},
        {AT(NVMDATA, LeadingEgdeADFFrontPage)}, {AT(NVMDATA, SideEdgeADFFrontPage)},
        {AT(NVMDATA, LeadingEdgeADFRearPage)}, {AT(NVMDATA, SideEdgeADFRearPage)}, {AT(NVMDATA, BornMonth)},
        {AT(NVMDATA, BornDay)}, {AT(NVMDATA, BornYear)}, {AT(NVMDATA, FirstScanMonth)},
        {AT(NVMDATA, FirstScanDay)}, {AT(NVMDATA, FirstScanYear)}, {AT(NVMDATA, VerticalMagnification)},
        {AT(NVMDATA, HorizontalMagnification)}, {AT(NVMDATA, CCDType)}, {AT(NVMDATA, ScanSpeed)},
        {AT(NVMDATA, SN)}, {AT(NVMDATA, PowerSavingTime)}, {AT(NVMDATA, AutoFeed)}, {AT(NVMDATA, RollerCount)},
        {AT(NVMDATA, MultifeedCount)}, {AT(NVMDATA, JamCount)}, {AT(NVMDATA, ReservedB)},
        {AT(NVMDATA, IdentifyInfo)}, {AT(NVMDATA, FormalName)}, {AT(NVMDATA, FunctionCode)},
        {AT(NVMDATA, PreFeed)}, {AT(NVMDATA, PreFeedTime)}, {AT(NVMDATA, ButtonNumber)},
        {AT(NVMDATA, PowerOffTime)}, {AT(NVMDATA, Reserved)},
    };
    // The kind is dropped here so that both tables fit ExpectLayout; the loop at the end of the
    // test compares the kinds.
    std::vector<Field> documented, table;
    for (const NvmField& f : kNvmDocumented)
        documented.push_back({f.name, f.offset, f.width});
    for (const RecordField& f : NVMDataFields)
        table.push_back({f.name, f.offset, f.width});
    ExpectLayout(actual, documented, 128, sizeof(NVMDATA));
    ExpectLayout(table, documented, 128, sizeof(NVMDATA));
    // The next loop runs to the driver's count and indexes kNvmDocumented with it. An ASSERT that
    // failed inside ExpectLayout would not have ended this test, so the count is checked again
    // here.
    ASSERT_EQ(kNVMDataFieldCount, sizeof kNvmDocumented / sizeof kNvmDocumented[0]);
    for (size_t i = 0; i < kNVMDataFieldCount; ++i)
        EXPECT_EQ(NVMDataFields[i].kind, kNvmDocumented[i].kind) << kNvmDocumented[i].name;
}

// A device-order record with a distinct value in every field.
std::vector<uint8_t> DeviceFixture()
{
    // The length must match sizeof(NVMDATA), since the conversion test copies that many bytes out
    // of this vector.
    std::vector<uint8_t> bytes(128);
    // The step 7 is odd, so the 128 values are all different modulo 256 and a swap of any span
    // changes the bytes. The first four are 0x11, 0x18, 0x1F and 0x26.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0x11 + i * 7);
    // The lengths count the terminating zero, 13 + 1 here, so that the field can later be compared
    // as a C string. The rest of each text field keeps its ramp values.
    std::memcpy(&bytes[46], "SN-0123456789", 14);
    std::memcpy(&bytes[86], "Identify", 9);
    std::memcpy(&bytes[102], "Formal Name", 12);
    return bytes;
}

TEST(Records, NvmConversionSwapsExactlyTheNumbers)
{
    const std::vector<uint8_t> device = DeviceFixture();
    // The swapped spans as documented: u32 at 0, 4, 8, 12, 73, 77, 81; u16 at
    // every even offset from 16 to 42, at 70 and at 122.
    std::vector<uint8_t> expected = device;
    // Reversing a span gives the host image on a little-endian machine, which this test assumes:
    // 11 18 1F 26 becomes 26 1F 18 11.
    for (size_t at : {0, 4, 8, 12, 73, 77, 81})
        std::reverse(expected.begin() + at, expected.begin() + at + 4);
    // The run takes in the signed edges as well as the dates and magnifications. It stops at 42
    // because 44 and 45 are single bytes.
    for (size_t at = 16; at <= 42; at += 2)
        std::reverse(expected.begin() + at, expected.begin() + at + 2);
    for (size_t at : {70, 122})
        std::reverse(expected.begin() + at, expected.begin() + at + 2);

    NVMDATA record;
    std::memcpy(&record, device.data(), sizeof record);
    SwapNVMData(&record);
    std::vector<uint8_t> host(sizeof record);
    std::memcpy(host.data(), &record, sizeof record);
    // Comparing the whole image also catches a swap that reaches into text, single-byte or
    // reserved fields, which a comparison of the numbers alone would miss.
    EXPECT_EQ(host, expected);

    // Field values in host order, the unaligned counters included (read by
    // value: the record is packed).
    const uint8_t* d = device.data();
    // The top byte is widened to uint32_t before the shift, because 0x80 or more shifted by 24
    // does not fit a signed int. The other shifts stay within int. be32(0) is 0x11181F26.
    auto be32 = [d](size_t at) { return uint32_t(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]; };
    auto be16 = [d](size_t at) { return uint16_t(d[at] << 8 | d[at + 1]); };
    EXPECT_EQ(uint32_t{record.PadScanCount}, be32(0));
    EXPECT_EQ(uint32_t{record.RollerCount}, be32(73));
    EXPECT_EQ(uint32_t{record.MultifeedCount}, be32(77));
    EXPECT_EQ(uint32_t{record.JamCount}, be32(81));
    // The ramp puts 0x81 and 0x88 at offset 16, so the value is 0x8188, or -32376 as a signed
    // number. A field wrongly made unsigned would not go unnoticed.
    EXPECT_EQ(int16_t{record.LeadingEdgeFletbed}, static_cast<int16_t>(be16(16)));
    EXPECT_EQ(uint16_t{record.PowerSavingTime}, be16(70));
    EXPECT_EQ(uint16_t{record.PowerOffTime}, be16(122));
    EXPECT_EQ(uint8_t{record.AutoFeed}, d[72]);
    EXPECT_STREQ(record.SN, "SN-0123456789");
    EXPECT_EQ(std::memcmp(record.Reserved, d + 124, 4), 0) << "bytes 124-127 untouched";
    // Reads the record again through the field table, so a wrong offset, width or kind in a row
    // shows up as a wrong value. Text and Bytes rows have no number and are skipped.
    for (const RecordField& f : NVMDataFields) {
        if (f.kind == RecordFieldKind::Unsigned || f.kind == RecordFieldKind::Signed) {
            // Two-byte fields are sign-extended when their kind is Signed: 0x8188 at offset 16
            // must come back as -32376, not 33160. The four-byte numbers and single bytes in the
            // documented table are unsigned, so they are widened without a sign.
            const int64_t want = f.width == 4 ? int64_t(be32(f.offset))
                                 : f.width == 2 ? (f.kind == RecordFieldKind::Signed ? int64_t(int16_t(be16(f.offset)))
                                                                                     : int64_t(be16(f.offset)))
                                                : int64_t(d[f.offset]);
            EXPECT_EQ(RecordFieldValue(&record, f), want) << f.name;
        }
    }

    // Reversing a span twice restores it, so the same function also converts host order back to
    // device order.
    SwapNVMData(&record);
    EXPECT_EQ(std::memcmp(&record, device.data(), sizeof record), 0) << "round trip";
}

}  // namespace
