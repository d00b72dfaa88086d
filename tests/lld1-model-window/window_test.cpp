// The SET WINDOW descriptor: a table of changes to one base record with the
// bytes they must give, and two whole descriptors written out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "ModelFixture.h"

namespace {

// Line art at 300 dpi on the feeder front, 2550 x 3300 (1/300 inch).
tagScanParameter WindowRecord()
{
    // At one bit per pixel 2550 pixels make 318 bytes, 0x013E, as the 6 pixels left over from 2550
    // / 8 are dropped.
    tagScanParameter p = CallerRecord(0, 1, 300, 300, 2550, 3300, 1);
    p.byPagesThisJob = 1;
    return p;
}

// A run of consecutive bytes expected from the given offset of the descriptor. Bytes that no span
// of a row covers go unchecked.
struct Span {
    unsigned offset;
    std::vector<uint8_t> bytes;
};

struct WindowCase {
    const char* name;
    // Edits a fresh copy of the base record, so a row states just its differences from
    // single-sided line art.
    void (*change)(tagScanParameter&);
    // A feature can reverse what a record bit does: 52 stops the doubling of duplex lines, 51
    // keeps 0x0020 out of byte 63, and 54 makes byte 49 wait for 0x4000.
    std::vector<Device_Features> features;
    // Sets fields that the descriptor reads from the model and not from the record, such as
    // bQualityMode and blVoskeEOPStyle. The second counts only together with feature 24.
    void (*model)(CScanner&);  // null: as constructed
    // For class 8 the 0x10 of byte 49 follows bQualityMode: 0 clears it and 2 sets it. For class 0
    // it is set even in mode 0, unless feature 54 ties it to the request bit.
    uint8_t deviceClass;
    std::vector<Span> expect;
};

// The argument must be below 32, since a wider shift is undefined. The unsigned 1 keeps bit 31
// usable.
constexpr uint32_t Bit(unsigned n) { return 1u << n; }

// Bytes 25-33: composition, bits, pattern (2), padding, bit order (2),
// compression, argument.
Span ModeSpan(uint8_t composition, uint8_t bits, uint8_t compression, uint8_t argument)
{
    // Nine bytes starting at 25, so the 0x03 falls on byte 29, and compression and argument on 32
    // and 33. The fixed values suit rows without a halftone pattern or inversion.
    return {25, {composition, bits, 0, 0, 0x03, 0, 0, compression, argument}};
}

// The mode bytes and the bytes per line (45-46, 59) of the 2550-pixel window.
std::vector<Span> ModeRow(uint8_t composition, uint8_t bits, uint8_t compression, uint8_t argument, uint32_t line)
{
    // The line length is 24 bits wide, but its top byte is stored apart from the other two. 15300
    // is 0x003BC4: 0x3B and 0xC4 at 45 and 46, and 0 at 59. The casts are needed because braces do
    // not allow narrowing.
    return {ModeSpan(composition, bits, compression, argument),
            {45, {uint8_t(line >> 8), uint8_t(line)}},
            {59, {uint8_t(line >> 16)}}};
}

// Positions and sizes are sent in 1/1200 inch, so the 1/300 inch values are multiplied by 4: 2550
// gives 10200, 0x27D8, and 3300 gives 13200, 0x3390. Numbers are stored high byte first. In the
// mode rows the bits are per sample, so colour 24 is sent as 8 with 3 bytes a pixel, and grey 4 is
// widened to 8.
const WindowCase kWindowCases[] = {
    {"LineArtGeometry", [](tagScanParameter&) {}, {}, nullptr, 0,
     {{6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x27, 0xD8, 0, 0, 0x33, 0x90}}, {25, {0, 1}}, {45, {0x01, 0x3E}}, {59, {0}}}},
    {"Color48BytesPerLine", [](tagScanParameter& p) { Mode(p, 4, 48); }, {}, nullptr, 0,
     {{26, {16}}, {45, {0x3B, 0xC4}}, {59, {0}}}},
    {"BytesPerLineHighByte",
     [](tagScanParameter& p) {
         Mode(p, 4, 48);
         // 30000 pixels of 6 bytes make 180000, 0x02BF20, which needs the third byte at 59.
         p.PixelNum = 30000;
     },
     {}, nullptr, 0, {{45, {0xBF, 0x20}}, {59, {0x02}}}},
    // The mode table.
    {"Mode0", [](tagScanParameter& p) { Mode(p, 0, 1); }, {}, nullptr, 0, ModeRow(0, 1, 0, 0, 318)},
    {"Mode1", [](tagScanParameter& p) { Mode(p, 1, 1); }, {}, nullptr, 0, ModeRow(1, 1, 0, 0, 318)},
    {"Gray8", [](tagScanParameter& p) { Mode(p, 2, 8); }, {}, nullptr, 0, ModeRow(2, 8, 0, 0, 2550)},
    {"Gray16", [](tagScanParameter& p) { Mode(p, 2, 16); }, {}, nullptr, 0, ModeRow(2, 16, 0, 0, 5100)},
    {"Gray4", [](tagScanParameter& p) { Mode(p, 2, 4); }, {}, nullptr, 0, ModeRow(2, 8, 0, 0, 2550)},
    {"Color24", [](tagScanParameter& p) { Mode(p, 4, 24); }, {}, nullptr, 0, ModeRow(5, 8, 0, 0, 7650)},
    {"Color48", [](tagScanParameter& p) { Mode(p, 4, 48); }, {}, nullptr, 0, ModeRow(5, 16, 0, 0, 15300)},
    {"YCC420", [](tagScanParameter& p) { Mode(p, 6, 12); }, {}, nullptr, 0, ModeRow(5, 8, 1, 0, 7650)},
    {"Jpeg7", [](tagScanParameter& p) { Mode(p, 7, 24); }, {}, nullptr, 0, ModeRow(5, 8, 2, 1, 7650)},
    {"Jpeg8", [](tagScanParameter& p) { Mode(p, 8, 24); }, {}, nullptr, 0, ModeRow(5, 8, 2, 2, 7650)},
    {"Jpeg9", [](tagScanParameter& p) { Mode(p, 9, 24); }, {}, nullptr, 0, ModeRow(5, 8, 2, 3, 7650)},
    {"Jpeg10Alt",
     [](tagScanParameter& p) {
         Mode(p, 10, 24);
         // This bit changes the compression from 2 to 3. The argument 4 stays what mode 10 gives
         // it.
         p.ExtScanParam = 0x0001;
     },
     {}, nullptr, 0, ModeRow(5, 8, 3, 4, 7650)},
    {"GrayJpeg", [](tagScanParameter& p) { Mode(p, 11, 8); }, {}, nullptr, 0, ModeRow(2, 8, 2, 4, 2550)},
    {"GrayJpegAlt",
     [](tagScanParameter& p) {
         Mode(p, 11, 8);
         // The same bit acts on grey JPEG, again 2 to 3, while composition and bits remain those
         // of grey.
         p.ExtScanParam = 0x0001;
     },
     {}, nullptr, 0, ModeRow(2, 8, 3, 4, 2550)},
    {"YCC422", [](tagScanParameter& p) { Mode(p, 12, 16); }, {}, nullptr, 0, ModeRow(5, 8, 4, 1, 7650)},
    {"Mode3", [](tagScanParameter& p) { Mode(p, 3, 24); }, {}, nullptr, 0, ModeRow(0, 24, 0, 0, 7650)},
    // Mode 3's 24 bits are the whole pixel: 2480 pixels make 7440 bytes, and
    // byte 42 still names colour.
    {"Mode3Line",
     [](tagScanParameter& p) {
         Mode(p, 3, 24);
         p.PixelNum = 2480;
         // A filter of 2 would give 0xD0 in a grey mode, so 0xE0 shows that the filter is ignored
         // here as well.
         p.ColorFilter = 2;
     },
     {}, nullptr, 0, {{45, {0x1D, 0x10}}, {59, {0}}, {42, {0xE0}}}},
    {"Mode5", [](tagScanParameter& p) { Mode(p, 5, 8); }, {}, nullptr, 0, ModeRow(0, 8, 0, 0, 2550)},
    {"Mode13", [](tagScanParameter& p) { Mode(p, 13, 16); }, {}, nullptr, 0, ModeRow(0, 16, 0, 0, 5100)},
    // JPEG argument only in modes 7 to 11.
    {"JpegArgument",
     [](tagScanParameter& p) {
         Mode(p, 7, 24);
         // The caller's argument goes to byte 65. Byte 33 is separate and holds the number derived
         // from the mode, 1 for mode 7.
         p.CompressionArgument = 50;
     },
     {}, nullptr, 0, {{65, {50}}}},
    {"GrayJpegArgument",
     [](tagScanParameter& p) {
         Mode(p, 11, 8);
         p.CompressionArgument = 50;
     },
     {}, nullptr, 0, {{65, {50}}}},
    {"NoJpegArgument",
     [](tagScanParameter& p) {
         Mode(p, 4, 24);
         // Colour 24 is sent uncompressed, so the 50 in the record must not reach the descriptor.
         p.CompressionArgument = 50;
     },
     {}, nullptr, 0, {{65, {0}}}},
    // Colour codes by filter, and colour modes.
    {"Filter0", [](tagScanParameter& p) { Mode(p, 2, 8); }, {}, nullptr, 0, {{42, {0xF0}}}},
    {"Filter1",
     [](tagScanParameter& p) {
         Mode(p, 2, 8);
         // Byte 42 is put together from 0x80 for the feeder, 0x40, and a colour code shifted left
         // by three. Code 1 gives 0x80 + 0x40 + 0x08 = 0xC8.
         p.ColorFilter = 1;
     },
     {}, nullptr, 0, {{42, {0xC8}}}},
    {"Filter2",
     [](tagScanParameter& p) {
         Mode(p, 2, 8);
         // Code 2 adds 0x10 to the 0xC0 the feeder rows share.
         p.ColorFilter = 2;
     },
     {}, nullptr, 0, {{42, {0xD0}}}},
    {"Filter3",
     [](tagScanParameter& p) {
         Mode(p, 2, 8);
         p.ColorFilter = 3;
     },
     {}, nullptr, 0, {{42, {0xD8}}}},
    {"Filter4",
     [](tagScanParameter& p) {
         Mode(p, 2, 8);
         // Gives the same code 6 as no filter at all.
         p.ColorFilter = 4;
     },
     {}, nullptr, 0, {{42, {0xF0}}}},
    {"Filter5",
     [](tagScanParameter& p) {
         Mode(p, 2, 8);
         // Code 0, so just the 0xC0 is left.
         p.ColorFilter = 5;
     },
     {}, nullptr, 0, {{42, {0xC0}}}},
    {"ColorModeIgnoresFilter",
     [](tagScanParameter& p) {
         Mode(p, 4, 24);
         // Colour modes use code 4, 0x20, whatever filter the record holds.
         p.ColorFilter = 2;
     },
     {}, nullptr, 0, {{42, {0xE0}}}},
    {"FlatbedSource", [](tagScanParameter& p) { p.ScanMethod = 0; }, {}, nullptr, 0, {{42, {0x70}}}},
    {"DerivedFeederSource", [](tagScanParameter& p) { p.ScanMethod = 12; }, {}, nullptr, 0, {{42, {0xF0}}}},
    // Bytes 38, 39 and 70.
    {"Ext2Bit18", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(18); }, {}, nullptr, 0, {{38, {0x80, 0}}}},
    {"Ext2Bits23_22_19", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(23) | Bit(22) | Bit(19); }, {}, nullptr, 0,
     {{38, {0, 0x19}}, {70, {0}}}},
    {"Ext2Bit26Alone", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(26); }, {}, nullptr, 0, {{39, {0}}, {70, {0}}}},
    {"Ext2Bit26With29", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(26) | Bit(29); }, {}, nullptr, 0,
     {{39, {0x80}}, {70, {0x40}}}},
    {"Ext2Bit26With29And27", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(26) | Bit(29) | Bit(27); }, {}, nullptr,
     0, {{39, {0}}, {70, {0xC0}}}},
    {"Ext2Bit27Alone", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(27); }, {}, nullptr, 0, {{70, {0}}}},
    {"Ext2Bit28", [](tagScanParameter& p) { p.ExtScanParam2 = Bit(28); }, {}, nullptr, 0, {{70, {0x20}}}},
    {"MultiFeedStyle", [](tagScanParameter& p) { p.IntelligentMultiFeedStyle = 7; }, {}, nullptr, 0, {{70, {0x03}}}},
    // Byte 49 and bytes 51-56.
    {"QualityClass8Speed", [](tagScanParameter&) {}, {}, [](CScanner& m) { m.bQualityMode = 0; }, 8, {{49, {0}}}},
    {"QualityClass8Quality", [](tagScanParameter&) {}, {54}, [](CScanner& m) { m.bQualityMode = 2; }, 8,
     {{49, {0x10}}}},
    {"QualityByRequestOn", [](tagScanParameter& p) { p.ExtScanParam = 0x4000; }, {54},
     [](CScanner& m) { m.bQualityMode = 0; }, 0, {{49, {0x10}}}},
    {"QualityByRequestOff", [](tagScanParameter&) {}, {54}, nullptr, 0, {{49, {0}}}},
    {"QualityAlways", [](tagScanParameter&) {}, {}, [](CScanner& m) { m.bQualityMode = 0; }, 0, {{49, {0x10}}}},
    {"Method2", [](tagScanParameter& p) { p.ScanMethod = 2; }, {}, nullptr, 0,
     {{49, {0x90, 0, 0, 100, 0, 100, 0, 100}}}},
    {"Method3", [](tagScanParameter& p) { p.ScanMethod = 3; }, {}, nullptr, 0,
     {{49, {0x90, 0, 0, 100, 0, 200, 0x01, 0x90}}}},
    // Byte 57.
    {"Duplex57", [](tagScanParameter& p) { p.ScanMethod = 4; }, {}, nullptr, 0, {{57, {0x10}}}},
    {"Method13_57", [](tagScanParameter& p) { p.ScanMethod = 13; }, {}, nullptr, 0, {{57, {0x10}}}},
    {"Rear57", [](tagScanParameter& p) { p.ScanMethod = 5; }, {}, nullptr, 0, {{57, {0x08}}}},
    {"Method12_57", [](tagScanParameter& p) { p.ScanMethod = 12; }, {}, nullptr, 0, {{57, {0x08}}}},
    {"Ext0080", [](tagScanParameter& p) { p.ExtScanParam = 0x0080; }, {}, nullptr, 0, {{57, {0x02}}}},
    {"Ext0100", [](tagScanParameter& p) { p.ExtScanParam = 0x0100; }, {}, nullptr, 0, {{57, {0x01}}}},
    {"Ext0400", [](tagScanParameter& p) { p.ExtScanParam = 0x0400 | 0x0008; }, {}, nullptr, 0,
     {{57, {0x40}}, {63, {0}}}},
    {"BatchOnFeeder", [](tagScanParameter& p) { p.EnableBatchScan = 1; }, {}, nullptr, 0, {{57, {0x80}}, {63, {0}}}},
    {"BatchOnFlatbed",
     [](tagScanParameter& p) {
         // On the flatbed neither the batch request nor 0x2000 below reaches byte 57.
         p.ScanMethod = 0;
         p.EnableBatchScan = 1;
         p.ExtScanParam = 0x2000;
     },
     {}, nullptr, 0, {{57, {0}}}},
    {"DeviceContinuousBatch",
     [](tagScanParameter& p) {
         p.EnableBatchScan = 1;
         // Adds 0x04 to the 0x80 of a plain batch, giving 0x84.
         p.ExtScanParam = 0x2000;
     },
     {}, nullptr, 0, {{57, {0x84}}, {63, {0}}}},
    {"SimulatedContinuousBatch",
     [](tagScanParameter& p) {
         p.EnableBatchScan = 1;
         // With feature 12 the same request loses its 0x04, and feature 53 then adds nothing to
         // byte 63 either.
         p.ExtScanParam = 0x2000;
     },
     {12, 53}, nullptr, 0, {{57, {0x80}}, {63, {0}}}},
    {"ContinuousBatchBit63",
     [](tagScanParameter& p) {
         p.EnableBatchScan = 1;
         // Feature 53 without 12 keeps the 0x04 and also reports the request in byte 63 as 0x20.
         p.ExtScanParam = 0x2000;
     },
     {53}, nullptr, 0, {{57, {0x84}}, {63, {0x20}}}},
    {"VoskeBatchWithFlag", [](tagScanParameter& p) { p.EnableBatchScan = 1; }, {24},
     [](CScanner& m) { m.blVoskeEOPStyle = 1; }, 0, {{57, {0x84}}}},
    {"VoskeBatchWithoutFlag", [](tagScanParameter& p) { p.EnableBatchScan = 1; }, {24}, nullptr, 0, {{57, {0x80}}}},
    {"VoskeFlagWithoutFeature", [](tagScanParameter& p) { p.EnableBatchScan = 1; }, {},
     [](CScanner& m) { m.blVoskeEOPStyle = 1; }, 0, {{57, {0x80}}}},
    // Byte 63.
    {"Method11_63", [](tagScanParameter& p) { p.ScanMethod = 11; }, {}, nullptr, 0, {{63, {0x40}}}},
    {"Ext0020", [](tagScanParameter& p) { p.ExtScanParam = 0x0020; }, {}, nullptr, 0, {{63, {0x20}}}},
    {"Ext0020WithFeature51", [](tagScanParameter& p) { p.ExtScanParam = 0x0020; }, {51}, nullptr, 0, {{63, {0}}}},
    {"Ext0008", [](tagScanParameter& p) { p.ExtScanParam = 0x0008; }, {}, nullptr, 0, {{63, {0x08}}}},
    {"Ext0010", [](tagScanParameter& p) { p.ExtScanParam = 0x0010; }, {}, nullptr, 0, {{63, {0x10}}}},
    {"Ext0004", [](tagScanParameter& p) { p.ExtScanParam = 0x0004; }, {}, nullptr, 0, {{63, {0x04}}}},
    {"Ext0002", [](tagScanParameter& p) { p.ExtScanParam = 0x0002; }, {}, nullptr, 0, {{63, {0x02}}, {57, {0}}}},
    // Pages.
    {"SimplexPages",
     [](tagScanParameter& p) { p.byPagesThisJob = 5; }, {}, nullptr, 0, {{62, {5}}}},
    {"DuplexPages",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         // Pages are counted in sheets for duplex, rounded up: (5 + 1) / 2 = 3.
         p.byPagesThisJob = 5;
     },
     {}, nullptr, 0, {{62, {3}}}},
    {"Duplex255Pages",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         // The largest count a byte holds. 255 + 1 no longer fits in 8 bits, so the rounding has
         // to be done in a wider type to reach 128 and not 0.
         p.byPagesThisJob = 255;
     },
     {}, nullptr, 0, {{62, {128}}}},
    {"Method13Pages",
     [](tagScanParameter& p) {
         // Method 13 halves the count as method 4 does. An even count shows that the rounding adds
         // nothing: 4 gives 2.
         p.ScanMethod = 13;
         p.byPagesThisJob = 4;
     },
     {}, nullptr, 0, {{62, {2}}}},
    // Halving with 0x0040.
    {"HalfUnits",
     [](tagScanParameter& p) {
         // With this bit positions and sizes are halved where they are otherwise multiplied by 4.
         // 301 gives 150 and 101 gives 50, the remainder dropped; 2550 gives 1275, 0x04FB, and
         // 3300 gives 1650, 0x0672.
         p.ExtScanParam = 0x0040;
         p.Left = 301;
         p.Top = 101;
     },
     {}, nullptr, 0, {{6, {0, 0, 0, 150, 0, 0, 0, 50, 0, 0, 0x04, 0xFB, 0, 0, 0x06, 0x72}}}},
    {"LengthHighWord",
     [](tagScanParameter& p) {
         p.Length = 0x0010;
         // The two halves join to 0x00010010 before the multiplication by 4, which gives
         // 0x00040040. Multiplying the low half alone would lose the 0x04 in byte 19.
         p.HiWordLength = 1;
     },
     {}, nullptr, 0, {{18, {0, 0x04, 0, 0x40}}}},
    // Line counts.
    {"DuplexLinesDoubled",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         // Both sides are counted: 2 x 4000 = 8000, 0x1F40.
         p.LineNum = 4000;
     },
     {}, nullptr, 0, {{47, {0x1F, 0x40}}, {60, {0}}}},
    {"DuplexLinesOnce",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         // The same record with feature 52 sends the lines of one side, 4000, 0x0FA0.
         p.LineNum = 4000;
     },
     {52}, nullptr, 0, {{47, {0x0F, 0xA0}}, {60, {0}}}},
    {"DuplexOpenLength",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         // The open-length mark is sent as 0xFFFFFF and not doubled, which would end it in 0xFE.
         // The window length is still multiplied by 4, and in 32 bits that leaves 0xFFFFFFFC.
         OpenLength(p);
     },
     {}, nullptr, 0, {{47, {0xFF, 0xFF}}, {60, {0xFF}}, {18, {0xFF, 0xFF, 0xFF, 0xFC}}}},
    {"DuplexDoubledHighByte",
     [](tagScanParameter& p) {
         p.ScanMethod = 13;
         // 2 x 40000 = 80000, 0x013880. The 1 goes to byte 60, away from the low two bytes.
         p.LineNum = 40000;
     },
     {}, nullptr, 0, {{47, {0x38, 0x80}}, {60, {0x01}}}},
    {"DuplexTooManyLines",
     [](tagScanParameter& p) {
         p.ScanMethod = 4;
         p.LineNum = 0xFFFF;
         // Joined with the low word this makes 0x7FFFFFFF lines. Doubled it is 0xFFFFFFFE, still
         // within 32 bits, and its low 24 bits are what the descriptor holds.
         p.HiWordLineNum = 0x7FFF;
     },
     {}, nullptr, 0, {{47, {0xFF, 0xFE}}, {60, {0xFF}}}},
    {"SimplexLinesHighByte",
     [](tagScanParameter& p) {
         p.LineNum = 0x1170;
         // Single-sided, so 0x011170 goes out undoubled. Its high word is what sets byte 60.
         p.HiWordLineNum = 1;
     },
     {}, nullptr, 0, {{47, {0x11, 0x70}}, {60, {0x01}}}},
    // Pattern, padding byte and the copied bytes.
    {"HalftonePattern0", [](tagScanParameter& p) { Mode(p, 1, 1); }, {}, nullptr, 0, {{27, {0, 0}}}},
    {"HalftonePattern3",
     [](tagScanParameter& p) {
         Mode(p, 1, 1);
         // Sent counted from zero, so 3 becomes 2. Pattern 0 also stays 0, and line art sends 0
         // whatever the record holds.
         p.HTPatternNo = 3;
     },
     {}, nullptr, 0, {{27, {0, 2}}}},
    {"LineArtIgnoresPattern", [](tagScanParameter& p) { p.HTPatternNo = 3; }, {}, nullptr, 0, {{27, {0, 0}}}},
    {"Invert", [](tagScanParameter& p) { p.Invert = 1; }, {}, nullptr, 0, {{29, {0x83}}}},
    {"InvertOtherValue", [](tagScanParameter& p) { p.Invert = 2; }, {}, nullptr, 0, {{29, {0x03}}}},
    {"CopiedBytes",
     [](tagScanParameter& p) {
         // Copied without the factor of 4 that the window's own length gets: 4200 is 0x1068.
         p.wPaperLength = 4200;
         p.byBackgroundLines = 7;
         p.UltraSonicIntension = 9;
     },
     {}, nullptr, 0, {{34, {0x10, 0x68}}, {61, {7}}, {64, {9}}}},
};

class WindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTest, Bytes)
{
    const WindowCase& c = GetParam();
    // The device class reaches the descriptor through the inquiry data, so it has to be loaded
    // before the descriptor is built.
    LoadInquiry(scansim::Gen1InquiryRecord().deviceClass(c.deviceClass));
    std::vector<Device_Features> features(c.features);
    features.push_back(kFeatureListEnd);
    CScanner model(features.data());
    if (c.model)
        c.model(model);
    tagScanParameter p = WindowRecord();
    c.change(p);
    QX_WindowDescription w;
    // The fill makes an unwritten byte visible: it would read 0xAA where a row expects 0.
    std::memset(&w, 0xAA, sizeof w);
    CScanner::GetWindowDescriptor(&w, &p, &model);
    for (const Span& span : c.expect)
        EXPECT_EQ(std::vector<uint8_t>(w.bData + span.offset, w.bData + span.offset + span.bytes.size()), span.bytes)
            << "at byte " << span.offset;
}

// The table's names become test names, so a new row needs one that is not yet taken.
INSTANTIATE_TEST_SUITE_P(Window, WindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Copies the whole array into a vector, so that one comparison covers the length as well as the
// contents and a failure prints the bytes.
std::vector<uint8_t> Bytes(const QX_WindowDescription& w) { return {w.bData, w.bData + sizeof w.bData}; }

TEST(WindowGolden, SimplexLineArt)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    tagScanParameter p = WindowRecord();
    // Equal to the window's length but sent unscaled, so 0x0CE4 appears at 34 and 0x3390 at 20.
    p.wPaperLength = 3300;
    CScanner model;
    // Not filled beforehand, so the comparison below holds only if the call writes the full array.
    QX_WindowDescription w;
    CScanner::GetWindowDescriptor(&w, &p, &model);
    const std::vector<uint8_t> golden = {
        0x00, 0x00, 0x01, 0x2C, 0x01, 0x2C,                          // 0-5: id, reserved, 300, 300 dpi
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // 6-13: left, top
        0x00, 0x00, 0x27, 0xD8, 0x00, 0x00, 0x33, 0x90,              // 14-21: 2550 x 4, 3300 x 4
        0x80, 0x80, 0x80, 0x00, 0x01, 0x00, 0x00, 0x03,              // 22-29
        0x00, 0x00, 0x00, 0x00, 0x0C, 0xE4, 0x00, 0x00,              // 30-37: paper length 3300
        0x00, 0x00, 0xFF, 0x1D, 0xF0, 0xFF, 0x00, 0x01, 0x3E,        // 38-46: feeder, code 6; 318 bytes
        0x0C, 0xE4, 0x10, 0x00, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64,  // 47-56: 3300 lines, quality
        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,        // 57-65: one page
        0x00, 0x00, 0x00, 0x00, 0x00,                                // 66-70
    };
    EXPECT_EQ(Bytes(w), golden);
}

TEST(WindowGolden, DuplexColor)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    // Pixels and lines follow the resolution: 2400 and 3000 in 1/300 inch are 1600 x 2000 at 200
    // dpi. A line is 1600 x 3 = 4800 bytes, 0x12C0, and the two sides make 4000 lines. The window
    // itself stays in 1/1200 inch.
    tagScanParameter p = CallerRecord(4, 24, 200, 200, 2400, 3000, 4);
    p.Left = 150;
    p.Top = 75;
    p.byPagesThisJob = 3;
    p.byBackgroundLines = 2;
    p.wPaperLength = 3000;
    // Joins the duplex bit in byte 57: 0x80 + 0x10 = 0x90. The 0x0020 set next goes to byte 63
    // instead.
    p.EnableBatchScan = 1;
    p.ExtScanParam = 0x0020;
    p.IntelligentMultiFeedStyle = 1;
    // Adds 0x40 to the style in byte 70, giving 0x41. The style itself keeps its low two bits, so
    // MultiFeedStyle's 7 is sent as 3.
    p.ExtScanParam2 = Bit(29);
    p.UltraSonicIntension = 5;
    CScanner model;
    QX_WindowDescription w;
    CScanner::GetWindowDescriptor(&w, &p, &model);
    const std::vector<uint8_t> golden = {
        0x00, 0x00, 0x00, 0xC8, 0x00, 0xC8,                          // 0-5: 200 x 200 dpi
        0x00, 0x00, 0x02, 0x58, 0x00, 0x00, 0x01, 0x2C,              // 6-13: 150 x 4, 75 x 4
        0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x2E, 0xE0,              // 14-21: 2400 x 4, 3000 x 4
        0x80, 0x80, 0x80, 0x05, 0x08, 0x00, 0x00, 0x03,              // 22-29: colour, 8 bits
        0x00, 0x00, 0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00,              // 30-37: paper length 3000
        0x00, 0x00, 0xFF, 0x1D, 0xE0, 0xFF, 0x00, 0x12, 0xC0,        // 38-46: feeder, code 4; 4800 bytes
        0x0F, 0xA0, 0x10, 0x00, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64,  // 47-56: 2 x 2000 lines
        0x90, 0x00, 0x00, 0x00, 0x02, 0x02, 0x20, 0x05, 0x00,        // 57-65: duplex batch, 3 pages as 2
        0x00, 0x00, 0x00, 0x00, 0x41,                                // 66-70: style 1, bit 29
    };
    EXPECT_EQ(Bytes(w), golden);
}

// The model's own form: its derived record, and the quality bit cleared
// when the model asks.
TEST(WindowOwnForm, DerivedRecordAndQualityBit)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    CScanner model;
    model.NewScanParameter = WindowRecord();
    // The two records differ in this field alone, so byte 3 tells which one was used: 600 ends in
    // 0x58, while the caller's 300 ends in 0x2C.
    model.NewScanParameter.XRes = 600;
    model.SaveScanParameter = WindowRecord();
    QX_WindowDescription w;
    model.GetWindowDescriptor(&w);
    EXPECT_EQ(w.bData[3], 0x58);  // 600 dpi
    EXPECT_EQ(w.bData[49], 0x10);
    // Read when the descriptor is built, so it takes effect on the next call without a new
    // derivation.
    model.blNoWindowQualityBit = 1;
    model.GetWindowDescriptor(&w);
    EXPECT_EQ(w.bData[49], 0x00);
    // Shows that clearing the quality bit leaves the rest of the derived record in use.
    EXPECT_EQ(w.bData[3], 0x58);
}

// The form without a model argument reads the selected device's model.
TEST(WindowOwnForm, SelectedModel)
{
    LoadInquiry(scansim::Gen1InquiryRecord());
    // Feature 52 makes the source of the features visible in the line count: 4000 if this list is
    // read, 8000 if not.
    const std::vector<Device_Features> list = Features({52});
    CScanner model(list.data());
    tagScanParameter p = WindowRecord();
    p.ScanMethod = 4;
    p.LineNum = 4000;
    // The selected device is global and shared with other tests, so it is put back at the end. The
    // checks in between are EXPECTs, which do not leave the function early.
    CScanner* const saved = pScanner;
    QX_WindowDescription w;
    pScanner = &model;
    CScanner::GetWindowDescriptor(&w, &p);
    EXPECT_EQ(w.bData[47] << 8 | w.bData[48], 4000);
    // With no device selected the call must still work, and it doubles the lines as for a model
    // without feature 52.
    pScanner = nullptr;
    CScanner::GetWindowDescriptor(&w, &p);
    EXPECT_EQ(w.bData[47] << 8 | w.bData[48], 8000);
    pScanner = saved;
}

}  // namespace
