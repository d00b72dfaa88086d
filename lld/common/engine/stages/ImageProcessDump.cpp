// Stage lists as log text: a name line per step, then the fields of its
// parameter record as the field table of its stage id describes them.
#include <cstdio>
#include <cstring>

#include "DbgPrint.h"
#include "ImageProcess.h"

namespace {

// Turns a stage list into readable text without code for each stage kind. Constant tables give,
// for a stage id, the name, byte offset and kind of the fields to print, and one walker finds the
// row for each step and reads the record's raw bytes through it. The two public functions share
// that walker and differ only in where a finished line goes: the debug log or a string. A step's
// record therefore has to be of the type that its stage id implies, since nothing here can check
// it.
enum class Kind : uint8_t { U32, U8, Double, Fraction };

// The kind has to match the member's real type: U32 on a one-byte member would compile and print
// its neighbours' bytes as well.
struct FieldLine {
    const char* name;
    uint16_t offset;
    Kind kind;
};

// The member's own name becomes the printed label, so renaming a member in the header also changes
// the log text.
#define U32(record, field) {#field, offsetof(record, field), Kind::U32}
#define U8(record, field) {#field, offsetof(record, field), Kind::U8}
#define F64(record, field) {#field, offsetof(record, field), Kind::Double}
// The index must be a plain literal, because it is also pasted into the label. For dwSkipLines,
// which starts at offset 4, index 1 gives the label dwSkipLines[1] and offset 4 + 1 * 4 = 8.
#define ELEMENT(record, field, i, kind) {#field "[" #i "]", offsetof(record, field) + i * sizeof(record::field[0]), kind}

typedef CImageProcess_Parameter_Pixel PixelRecord;
const FieldLine kPixelLines[] = {U32(PixelRecord, Pixel)};

typedef CImageProcess_Parameter_ColorToGray GrayRecord;
const FieldLine kColorToGrayLines[] = {U32(GrayRecord, Pixel), F64(GrayRecord, CofficientR),
                                       F64(GrayRecord, CofficientG), F64(GrayRecord, CofficientB),
                                       U8(GrayRecord, ColorFilter)};

typedef CImageProcess_Parameter_GrayToLineart LineartRecord;
const FieldLine kLineartLines[] = {U32(LineartRecord, Pixel), U8(LineartRecord, bThreshold)};

typedef CImageProcess_Parameter_GrayToHalftone HalftoneRecord;
// The 64 bytes of the custom table are left out; only the flag and the index are printed.
const FieldLine kHalftoneLines[] = {U32(HalftoneRecord, Pixel), U8(HalftoneRecord, blCustomHalftoneTable),
                                    U8(HalftoneRecord, bTableIndex)};

typedef CImageProcess_Parameter_YCCToC24 YCCRecord;
const FieldLine kYCCToC24Lines[] = {U32(YCCRecord, Pixel), F64(YCCRecord, fYCCRPart), F64(YCCRecord, fYCCGPart),
                                    F64(YCCRecord, fYCCBPart), U8(YCCRecord, blApplyGamma)};

typedef CImageProcess_Parameter_C24ToVoskeYCC ToYCCRecord;
const FieldLine kC24ToYCCLines[] = {U32(ToYCCRecord, Pixel), F64(ToYCCRecord, fYCCRPart),
                                    F64(ToYCCRecord, fYCCGPart), F64(ToYCCRecord, fYCCBPart)};

typedef CImageProcess_Parameter_Scale ScaleRecord;
// Both halves of the rate share one Fraction line. Labels are written out by hand where they
// differ from the member name.
const FieldLine kScaleLines[] = {
    U32(ScaleRecord, dwSrcWidth),
    U32(ScaleRecord, dwSrcLength),
    U32(ScaleRecord, dwDestWidth),
    U32(ScaleRecord, dwDestLength),
    {"dwYRateFraction", offsetof(ScaleRecord, dwYRateFraction), Kind::Fraction},
#if LLD_GEN == 1
    {"blLineart", offsetof(ScaleRecord, blBiLevel), Kind::U8},
    U8(ScaleRecord, blColor),
    {"blYByRate", offsetof(ScaleRecord, blUseYRateFraction), Kind::U8},
#else
    U32(ScaleRecord, dwBitsPerPixel),
#endif
};

typedef CImageProcess_Parameter_CutImage CutRecord;
// Lines print in table order, not record order: Pixel comes first here although blColor is at
// offset 0.
const FieldLine kCutLines[] = {U32(CutRecord, Pixel),     U8(CutRecord, blColor),    U8(CutRecord, blDelayCutTop),
                               U32(CutRecord, dwCutLeft), U32(CutRecord, dwCutRight), U32(CutRecord, dwCutTop)};

typedef CImageProcess_Parameter_LineDifference LineDifferenceRecord;
const FieldLine kLineDifferenceLines[] = {U32(LineDifferenceRecord, Pixel),
                                          ELEMENT(LineDifferenceRecord, dwSkipLines, 0, Kind::U32),
                                          ELEMENT(LineDifferenceRecord, dwSkipLines, 1, Kind::U32),
                                          ELEMENT(LineDifferenceRecord, dwSkipLines, 2, Kind::U32)};

typedef CImageProcess_Parameter_PixelColor PixelColorRecord;
const FieldLine kPixelColorLines[] = {U32(PixelColorRecord, Pixel), U8(PixelColorRecord, blColor)};

typedef CImageProcess_Parameter_YCC422ToTrueGray TrueGrayRecord;
const FieldLine kTrueGrayLines[] = {U32(TrueGrayRecord, Pixel), U8(TrueGrayRecord, blApplyGamma)};

typedef CImageProcess_Parameter_PellowCisPack PellowRecord;
const FieldLine kPellowCisLines[] = {U32(PellowRecord, dwLeft), U32(PellowRecord, dwPixels),
                                     U32(PellowRecord, dwPixelSize), U32(PellowRecord, dwResolution),
                                     U8(PellowRecord, blReverse)};

typedef CImageProcess_Parameter_HoldremRGBCisPack HoldremRecord;
const FieldLine kHoldremCisLines[] = {
    U32(HoldremRecord, dwPixelsPerSection),
    U32(HoldremRecord, dwBytesPerPixel),
    U32(HoldremRecord, dwLeft),
    U32(HoldremRecord, dwPixels),
    U8(HoldremRecord, blReverse),
    U8(HoldremRecord, blNotReorderSection),
    U8(HoldremRecord, blNotCutUnUsedPixels),
    ELEMENT(HoldremRecord, bSectionOrder, 0, Kind::U8),
    ELEMENT(HoldremRecord, bSectionOrder, 1, Kind::U8),
    ELEMENT(HoldremRecord, bSectionOrder, 2, Kind::U8),
    ELEMENT(HoldremRecord, bSectionOrder, 3, Kind::U8),
    U8(HoldremRecord, bCutSection0Left),
    U8(HoldremRecord, bCutSection0Right),
    U8(HoldremRecord, bCutSection1Left),
    U8(HoldremRecord, bCutSection1Right),
    U8(HoldremRecord, bCutSection2Left),
    U8(HoldremRecord, bCutSection2Right),
    U8(HoldremRecord, bCutSection3Left),
    U8(HoldremRecord, bCutSection3Right),
};

typedef CImageProcess_Parameter_HorizontalMirror MirrorRecord;
const FieldLine kMirrorLines[] = {U32(MirrorRecord, dwPixelPerLine), U32(MirrorRecord, dwBytePerPixel)};

typedef CImageProcess_Parameter_LeftRightPadding PaddingRecord;
const FieldLine kPaddingLines[] = {U32(PaddingRecord, dwSourceBytesPerLine), U32(PaddingRecord, dwLeftPaddingBytes),
                                   U32(PaddingRecord, dwRightPaddingBytes), U8(PaddingRecord, bPaddingValue)};

#if LLD_GEN != 1
typedef CImageProcess_Parameter_ModifyWidth WidthRecord;
const FieldLine kModifyWidthLines[] = {U32(WidthRecord, dwSrcBytesPerLine), U32(WidthRecord, dwDstBytesPerLine),
                                       U8(WidthRecord, bPaddingValue)};
#endif

#undef U32
#undef U8
#undef F64
#undef ELEMENT

// The count is stored because the pointer no longer carries the array's length.
struct StageLines {
    uint32_t stage;
    const FieldLine* lines;
    size_t count;
};

// Pass the array itself, not a pointer to it, or the division gives a wrong count; kLineartLines
// yields 2.
#define ROW(stage, lines) {stage, lines, sizeof lines / sizeof lines[0]}
// Rows are grouped by record type and searched from the top, so their order is free, but a second
// row for the same id would never be reached. An id without a row still gets its name line.
const StageLines kStageLines[] = {
    ROW(1, kPixelLines),           ROW(4, kPixelLines),           ROW(7, kPixelLines),
    ROW(8, kPixelLines),           ROW(9, kPixelLines),           ROW(10, kPixelLines),
    ROW(11, kPixelLines),          ROW(12, kPixelLines),          ROW(15, kPixelLines),
    ROW(18, kPixelLines),          ROW(26, kPixelLines),          ROW(0xFFFE, kPixelLines),
    ROW(2, kColorToGrayLines),     ROW(3, kColorToGrayLines),     ROW(5, kColorToGrayLines),
    ROW(6, kColorToGrayLines),     ROW(13, kLineartLines),        ROW(14, kHalftoneLines),
    ROW(16, kYCCToC24Lines),       ROW(29, kYCCToC24Lines),       ROW(17, kC24ToYCCLines),
    ROW(19, kScaleLines),          ROW(20, kScaleLines),          ROW(21, kScaleLines),
    ROW(22, kCutLines),            ROW(23, kLineDifferenceLines), ROW(24, kPixelColorLines),
    ROW(25, kPixelColorLines),     ROW(27, kPixelColorLines),     ROW(30, kTrueGrayLines),
    ROW(31, kPellowCisLines),      ROW(32, kHoldremCisLines),     ROW(33, kMirrorLines),
    ROW(34, kPaddingLines),
#if LLD_GEN != 1
    ROW(35, kModifyWidthLines),
#endif
};
#undef ROW

// Copying the bytes avoids alignment and aliasing trouble when reading a typed value from a byte
// pointer. T has to be trivially copyable.
template <typename T>
T Read(const uint8_t* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Output longer than the buffer is cut and still terminated. A new Kind needs a case here; without
// one the buffer keeps its old text and the caller emits the previous line again.
void FormatField(char* out, size_t size, const FieldLine& field, const uint8_t* record)
{
    switch (field.kind) {
    case Kind::U32:
        std::snprintf(out, size, " -> %s : %u", field.name, Read<uint32_t>(record, field.offset));
        break;
    case Kind::U8:
        std::snprintf(out, size, " -> %s : %u", field.name, unsigned(record[field.offset]));
        break;
    case Kind::Double:
        std::snprintf(out, size, " -> %s : %.3f", field.name, Read<double>(record, field.offset));
        break;
    case Kind::Fraction:
        // The denominator is the uint32_t right after the numerator, hence the 4. The pair {3, 2}
        // prints as 3/2; nothing is divided, so a zero denominator is harmless.
        std::snprintf(out, size, " -> %s : %u/%u", field.name, Read<uint32_t>(record, field.offset),
                      Read<uint32_t>(record, field.offset + 4));
        break;
    }
}

// Calls line(text) for each line of the list.
template <typename LineSink>
void ListLines(unsigned count, const CImageProcess_InitializeParameter* list, LineSink line)
{
    // One buffer serves every line, so a sink must use or copy the text before it returns.
    char text[160];
    for (unsigned i = 0; i < count; ++i) {
        const char* name = ImageProcessStageNameOf(list[i].dwStage);
        // The number is the step's position in the list, counted from 0, not its stage id. The
        // question mark stands in for a null name, which %s must not receive.
        std::snprintf(text, sizeof text, "ImageProcess Stage %u : %s", i, name ? name : "?");
        line(text);
        const uint8_t* record = static_cast<const uint8_t*>(list[i].pParameter);
        // A step without a record is legal and leaves just its name line.
        if (!record)
            continue;
        for (const StageLines& row : kStageLines) {
            if (row.stage != list[i].dwStage)
                continue;
            for (size_t f = 0; f < row.count; ++f) {
                FormatField(text, sizeof text, row.lines[f], record);
                line(text);
            }
            break;
        }
    }
}

}  // namespace

void DumpImageProcessVariables(unsigned level, unsigned count, const CImageProcess_InitializeParameter* list)
{
    // Checked first so that a suppressed dump costs no formatting.
    if (level > gdwDebugLevel)
        return;
    // The line goes through %s so that a percent sign in it is not taken as a format.
    ListLines(count, list, [level](const char* text) { DbgPrintf(level, "%s", text); });
}

std::string ImageProcessListText(unsigned count, const CImageProcess_InitializeParameter* list)
{
    std::string text;
    // Appending copies each line before the buffer is reused. A stage 13 step with Pixel 2480 and
    // bThreshold 128 adds its name line, then " -> Pixel : 2480" and " -> bThreshold : 128"; a
    // count of 0 returns an empty string without touching the list.
    ListLines(count, list, [&text](const char* line) {
        text += line;
        text += '\n';
    });
    return text;
}
