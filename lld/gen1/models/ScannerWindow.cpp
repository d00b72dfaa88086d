// The SET WINDOW descriptor: bytes 0-33 as the SCSI-2 scanner window, bytes
// 34-70 the device's own.
#include <cstring>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "DriverExports.h"

namespace {

enum : Device_Features {
    kFeatureNoExtBatchBit = 51,
    kFeatureDuplexLinesOnce = 52,
    kFeatureContinuousBatchBit = 53,
    kFeatureQualityByRequest = 54,
};

enum : uint16_t {
    kExtHalfUnits = 0x0040,
    kExtCompressionAlt = 0x0001,
    kExtContinuous = 0x2000,
    kExtQuality = 0x4000,
};

constexpr unsigned kInqDeviceClass = 91;

// Bytes 25, 26, 32 and 33 of one scan mode.
struct ModeBytes {
    uint8_t composition;
    uint8_t bits;  // 0: the record's BitPerPixel
    uint8_t compression;
    uint8_t argument;
};

// Modes without a case of their own, such as 3, pass the record's whole BitPerPixel through, where
// the colour cases give the depth per channel: a 48-bit mode 4 record sends 16.
ModeBytes ModeBytesOf(const tagScanParameter& p)
{
    const uint8_t jpeg = (p.ExtScanParam & kExtCompressionAlt) ? 3 : 2;
    switch (p.ScanMode) {
    case 0:
        return {0, 1, 0, 0};
    case 1:
        return {1, 1, 0, 0};
    case 2:
        return {2, uint8_t(p.BitPerPixel == 16 ? 16 : 8), 0, 0};
    case 4:
        return {5, uint8_t(p.BitPerPixel == 48 ? 16 : 8), 0, 0};
    case 6:
        return {5, 8, 1, 0};
    case 7:
    case 8:
    case 9:
    case 10:
        // Modes 7 to 10 map to arguments 1 to 4, so mode 9 sends 3.
        return {5, 8, jpeg, uint8_t(p.ScanMode - 6)};
    case 11:
        return {2, 8, jpeg, 4};
    case 12:
        return {5, 8, 4, 1};
    default:
        return {0, p.BitPerPixel, 0, 0};
    }
}

bool IsColorMode(uint8_t mode) { return mode == 3 || mode == 4 || (mode >= 7 && mode <= 10) || mode == 12; }

// A colour mode overrides the filter; otherwise ColorFilter indexes the table, and a value past 4
// gives 0. Mode 6 is not a colour mode here, so its filter still counts.
uint8_t ColorCode(const tagScanParameter& p)
{
    if (IsColorMode(p.ScanMode))
        return 4;
    static const uint8_t kByFilter[] = {6, 1, 2, 3, 6};
    return p.ColorFilter < sizeof kByFilter ? kByFilter[p.ColorFilter] : 0;
}

bool IsDuplex(uint8_t method) { return method == 4 || method == 13; }

bool Bit(uint32_t word, unsigned n) { return (word >> n) & 1; }

uint8_t If(bool set, unsigned bit) { return set ? uint8_t(1u << bit) : 0; }

}  // namespace

// Lengths come in as 1/300 inch and normally go out times four, so a width of 2550 becomes 10200.
// With kExtHalfUnits set the value is halved instead, and an odd one loses its remainder.
uint32_t CScanner::WindowUnits(const tagScanParameter& parameter, uint32_t value)
{
    return parameter.ExtScanParam & kExtHalfUnits ? value / 2 : value * 4;
}

// The model may be null: each feature then reads as absent and device class 8 gets the quality
// bit. The descriptor and the record are dereferenced unchecked.
void CScanner::GetWindowDescriptor(QX_WindowDescription* w, const tagScanParameter* parameter, CScanner* model)
{
    uint8_t* d = w->bData;
    const tagScanParameter& p = *parameter;
    auto feature = [model](Device_Features n) { return model && model->GetFeature(n); };
    std::memset(d, 0, sizeof w->bData);
    DbgPrintf(1, "=>CScanner::GetWindowDescriptor");

    PutBe(d + 2, p.XRes, 2);
    PutBe(d + 4, p.YRes, 2);
    PutBe(d + 34, p.wPaperLength, 2);
    auto place = [&p](uint32_t v) { return WindowUnits(p, v); };
    PutBe(d + 6, place(p.Left), 4);
    PutBe(d + 10, place(p.Top), 4);
    PutBe(d + 14, place(p.Width), 4);
    PutBe(d + 18, place(p.Length + (uint32_t(p.HiWordLength) << 16)), 4);
    d[22] = d[23] = d[24] = 0x80;

    const ModeBytes mode = ModeBytesOf(p);
    d[25] = mode.composition;
    d[26] = mode.bits;
    d[32] = mode.compression;
    d[33] = mode.argument;
    // Pattern numbers count from 1 in the record and from 0 in the window, so pattern 1 sends the
    // same zero as no pattern.
    if (p.ScanMode == 1 && p.HTPatternNo)
        PutBe(d + 27, p.HTPatternNo - 1u, 2);
    d[29] = p.Invert == 1 ? 0x83 : 0x03;
    d[40] = 0xFF;
    d[41] = 0x1D;

    const uint8_t method = p.ScanMethod;
    const bool feeder = method == 1 || method == 4 || method == 5 || (method >= 11 && method <= 13);
    // The shift binds tighter than the ORs: a feeder scan in a colour mode gives 0x80 | 0x40 | 4
    // << 3 = 0xE0.
    d[42] = uint8_t(If(feeder, 7) | 0x40 | ColorCode(p) << 3);
    d[43] = 0xFF;

    // Mode 3's byte 26 is already the whole pixel.
    const uint32_t channels = (IsColorMode(p.ScanMode) && p.ScanMode != 3) || p.ScanMode == 6 ? 3 : 1;
    // The product needs 64 bits before the division, which drops a partial byte. 2550 pixels in
    // mode 4 at 8 bits make 7650 bytes; bits 16 to 23 of the result go to byte 59.
    const uint32_t bytesPerLine = uint32_t(uint64_t(p.PixelNum) * d[26] * channels / 8);
    PutBe(d + 45, bytesPerLine & 0xFFFF, 2);
    d[59] = uint8_t(bytesPerLine >> 16);
    uint32_t lines = p.LineNum + (uint32_t(p.HiWordLineNum) << 16);
    uint32_t lineWord = lines & 0xFFFF;
    uint8_t lineHigh = uint8_t(lines >> 16);
    // The record counts one side's lines, so duplex doubles them unless feature 52 is set; an open
    // length must stay unchanged to remain recognisable. 32768 lines become 65536: word 0, high
    // byte 1.
    if (IsDuplex(method) && !feature(kFeatureDuplexLinesOnce) && lines != kOpenLength) {
        if (lines > 0x7FFFFFFE) {
            lineWord = 0xFFFE;
            lineHigh = 0xFF;
        } else {
            lines *= 2;
            lineWord = lines & 0xFFFF;
            lineHigh = uint8_t(lines >> 16);
        }
    }
    PutBe(d + 47, lineWord, 2);
    d[60] = lineHigh;

    bool quality = true;
    // Device class 8 is tested first, so feature 54 and the request's quality flag have no effect
    // there.
    if (InquiryData[kInqDeviceClass] == 8)
        quality = model ? model->bQualityMode != 0 : true;
    else if (feature(kFeatureQualityByRequest))
        quality = p.ExtScanParam & kExtQuality;
    d[49] = uint8_t(If(method == 2 || method == 3, 7) | If(quality, 4));
    PutBe(d + 51, 100, 2);
    PutBe(d + 53, method == 3 ? 200 : 100, 2);
    PutBe(d + 55, method == 3 ? 400 : 100, 2);

    const uint16_t ext = p.ExtScanParam;
    // Narrower than `feeder`: methods 11 to 13 leave bits 2 and 7 of byte 57 clear even in a
    // batch.
    const bool f = method == 1 || method == 4 || method == 5;
    const bool batch = p.EnableBatchScan != 0;
    const bool deviceBatch = (ext & kExtContinuous) && batch && !feature(kFeatureSimulatedContinuous);
    const bool voskeBatch = batch && feature(kFeatureVoskeEOPOnRequest) && model && model->blVoskeEOPStyle;
    d[57] = uint8_t(If(method == 4 || method == 13, 4) | If(method == 5 || method == 12, 3) | If(ext & 0x0080, 1) |
                    If(ext & 0x0100, 0) | If(f && (deviceBatch || voskeBatch), 2) | If(f && batch, 7) |
                    If(ext & 0x0400, 6));
    const bool bit5 = (deviceBatch && feature(kFeatureContinuousBatchBit)) ||
                      ((ext & 0x0020) && !feature(kFeatureNoExtBatchBit));
    // Flag 0x0400 suppresses bit 3 here and sets bit 6 of byte 57 instead.
    d[63] = uint8_t(If(method >= 11 && method <= 13, 6) | If(bit5, 5) | If((ext & 0x0008) && !(ext & 0x0400), 3) |
                    If(ext & 0x0010, 4) | If(ext & 0x0004, 2) | If(ext & 0x0002, 1));

    d[61] = p.byBackgroundLines;
    // Duplex turns pages into sheets, rounding up: 5 pages send 3, and 0 stays 0.
    d[62] = IsDuplex(method) ? uint8_t((p.byPagesThisJob + 1u) / 2) : p.byPagesThisJob;
    d[64] = p.UltraSonicIntension;
    d[65] = p.ScanMode >= 7 && p.ScanMode <= 11 ? p.CompressionArgument : 0;
    const uint32_t ext2 = p.ExtScanParam2;
    d[70] = uint8_t((p.IntelligentMultiFeedStyle & 3) | If(Bit(ext2, 28), 5) | If(Bit(ext2, 29), 6) |
                    If(Bit(ext2, 29) && Bit(ext2, 27), 7));
    d[38] = If(Bit(ext2, 18), 7);
    // Bit 7 here needs bit 27 of ExtScanParam2 clear while bit 7 of byte 70 needs it set, so the
    // two are never set together.
    d[39] = uint8_t(If(Bit(ext2, 23), 4) | If(Bit(ext2, 22), 3) | If(Bit(ext2, 19), 0) |
                    If(Bit(ext2, 26) && Bit(ext2, 29) && !Bit(ext2, 27), 7));
    DbgPrintf(1, "<=CScanner::GetWindowDescriptor");
}

void CScanner::GetWindowDescriptor(QX_WindowDescription* w, const tagScanParameter* parameter)
{
    GetWindowDescriptor(w, parameter, pScanner);
}

void CScanner::GetWindowDescriptor(QX_WindowDescription* w)
{
    const tagScanParameter parameter = NewScanParameter;
    GetWindowDescriptor(w, &parameter, this);
    // Runs after the descriptor is filled, because it clears the quality bit whichever rule set
    // it.
    if (blNoWindowQualityBit)
        w->bData[49] &= ~0x10;
}
