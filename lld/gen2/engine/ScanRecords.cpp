// Conversion and logging of the caller's scan records.
#include "ScanRecords.h"

#include <cstring>

#include "DbgPrint.h"

namespace {

// Copies a caller's versioned record into a union and writes such records to the log field by
// field. Conversion first checks the version at the front of the record, then copies the whole
// union. Logging dumps the raw bytes and then walks a constant table whose rows give each field's
// name, offset, width and display form. FieldValue turns a row into a 32-bit number and LogField
// prints it in the form the row asks for.
enum class Shown : uint8_t { Unsigned, Signed, Hex, CtrlBits, Margin };

// One named field of a record and how its log line shows it.
struct RecordField {
    const char* name;
    // One byte is enough for these unions. An offset above 255 would be a narrowing conversion in
    // the table's braces and would not compile.
    uint8_t offset;
    // FieldValue knows widths 1 and 2 and reads four bytes for any other value.
    uint8_t width;
    Shown shown;
};

// The member name serves as log label, offset and size at once, so a row follows the union when
// its layout changes.
#define SP_FIELD(name, shown) {#name, offsetof(SCANPARAMETER_UNION, name), sizeof(SCANPARAMETER_UNION::name), shown}
// Rows are logged in this order. A member without a row still shows up in the raw dump, but gets
// no line of its own.
const RecordField kScanParameterFields[] = {
    SP_FIELD(Version, Shown::Unsigned),
    SP_FIELD(Size, Shown::Unsigned),
    SP_FIELD(BaseRes, Shown::Unsigned),
    SP_FIELD(Left, Shown::Unsigned),
    SP_FIELD(Top, Shown::Unsigned),
    SP_FIELD(Width, Shown::Unsigned),
    SP_FIELD(Length, Shown::Signed),
    SP_FIELD(XRes, Shown::Unsigned),
    SP_FIELD(YRes, Shown::Unsigned),
    SP_FIELD(PixelNum, Shown::Unsigned),
    SP_FIELD(LineNum, Shown::Unsigned),
    SP_FIELD(BytesPerLine, Shown::Unsigned),
    SP_FIELD(ScanMode, Shown::Hex),
    SP_FIELD(ScanMethod, Shown::Unsigned),
    SP_FIELD(Compression, Shown::Unsigned),
    SP_FIELD(BitsPerPixel, Shown::Unsigned),
    SP_FIELD(SpeedMode, Shown::Unsigned),
    SP_FIELD(Contrast, Shown::Unsigned),
    SP_FIELD(Brightness, Shown::Unsigned),
    SP_FIELD(DitherIndex, Shown::Unsigned),
    SP_FIELD(Highlight, Shown::Unsigned),
    SP_FIELD(Shadow, Shown::Unsigned),
    SP_FIELD(ColorFilter, Shown::Unsigned),
    SP_FIELD(Invert, Shown::Unsigned),
    SP_FIELD(CtrlMode, Shown::CtrlBits),
    SP_FIELD(CacheMode, Shown::Unsigned),
    SP_FIELD(CacheSize, Shown::Unsigned),
    SP_FIELD(JobPages, Shown::Unsigned),
    SP_FIELD(DetectFeedLength, Shown::Signed),
    SP_FIELD(byBackgroundLines, Shown::Unsigned),
    SP_FIELD(Threshold, Shown::Unsigned),
    SP_FIELD(TuneScanLengthBottom, Shown::Unsigned),
    SP_FIELD(TuneScanLengthTop, Shown::Unsigned),
    SP_FIELD(TuneScanLengthLeft, Shown::Unsigned),
    SP_FIELD(TuneScanLengthRight, Shown::Unsigned),
    SP_FIELD(ExtParam0, Shown::Hex),
    SP_FIELD(ExtParam1, Shown::Hex),
    SP_FIELD(ExtParam2, Shown::Hex),
    SP_FIELD(ExtParam3, Shown::Hex),
    SP_FIELD(ExtParam4, Shown::Hex),
};
#undef SP_FIELD

#define HW_FIELD(name, shown) \
    {#name, offsetof(HWIMAGEPROCPARAMETER_UNION, name), sizeof(HWIMAGEPROCPARAMETER_UNION::name), shown}
const RecordField kHWImageProcFields[] = {
    HW_FIELD(Version, Shown::Unsigned),
    HW_FIELD(Size, Shown::Unsigned),
    HW_FIELD(AutoColor, Shown::Unsigned),
    HW_FIELD(BlurLevel, Shown::Unsigned),
    HW_FIELD(SharpenLevel, Shown::Unsigned),
    HW_FIELD(RemoveBG, Shown::Unsigned),
    HW_FIELD(BlankDetect, Shown::Unsigned),
    HW_FIELD(Hori_MagSwitch, Shown::Unsigned),
    HW_FIELD(Ver_MagSwitch, Shown::Unsigned),
    HW_FIELD(WatermarkSwitch, Shown::Unsigned),
    HW_FIELD(ImageMode, Shown::Unsigned),
    HW_FIELD(AutoOrientation, Shown::Unsigned),
    HW_FIELD(CropDeskew, Shown::Unsigned),
    HW_FIELD(CropDeskewMarginBottom, Shown::Margin),
    HW_FIELD(CropDeskewMarginRight, Shown::Margin),
    HW_FIELD(CropDeskewMarginTop, Shown::Margin),
    HW_FIELD(CropDeskewMarginLeft, Shown::Margin),
    HW_FIELD(Rotate, Shown::Unsigned),
    HW_FIELD(ImageWidthResize, Shown::Unsigned),
    HW_FIELD(ImageHeightResize, Shown::Unsigned),
    HW_FIELD(CropBgPaddingR, Shown::Unsigned),
    HW_FIELD(CropBgPaddingG, Shown::Unsigned),
    HW_FIELD(CropBgPaddingB, Shown::Unsigned),
    HW_FIELD(EraseVerticalLine, Shown::Unsigned),
    HW_FIELD(Descreen, Shown::Unsigned),
    HW_FIELD(ColorMatrix, Shown::Unsigned),
};
#undef HW_FIELD

// Widens the field to 32 bits without sign extension: a two-byte 0xFFFF comes back as 65535.
// Shown::Signed therefore suits only four-byte fields, and two-byte margins have a form of their
// own. The memcpy calls allow fields at unaligned offsets.
uint32_t FieldValue(const void* record, const RecordField& field)
{
    const uint8_t* at = static_cast<const uint8_t*>(record) + field.offset;
    switch (field.width) {
    case 1:
        return *at;
    case 2: {
        uint16_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, at, sizeof v);
        return v;
    }
    }
}

// Field names padded to the next of the columns 8 and 13, longer ones by one blank.
int NameColumn(const char* name)
{
    // "Left" (4) gets column 8, "Contrast" (8) and "BytesPerLine" (12) get 13, and
    // "DetectFeedLength" (16) gets 17.
    const size_t n = std::strlen(name);
    return n < 8 ? 8 : n < 13 ? 13 : static_cast<int>(n) + 1;
}

// The column reaches printf through the star in %-*s. ctrlInHex matters only for a CtrlBits field.
void LogField(unsigned level, const char* prefix, int column, const RecordField& field, uint32_t value,
              bool ctrlInHex)
{
    switch (field.shown) {
    case Shown::Signed:
        DbgPrintf(level, "%s%-*s= %d", prefix, column, field.name, static_cast<int32_t>(value));
        break;
    case Shown::Hex:
        DbgPrintf(level, "%s%-*s= 0x%08x", prefix, column, field.name, value);
        break;
    case Shown::Margin:
        DbgPrintf(level, "%s%-*s= %d", prefix, column, field.name, MarginValue(static_cast<uint16_t>(value)));
        break;
    case Shown::CtrlBits:
        if (ctrlInHex) {
            DbgPrintf(level, "%s%-*s= 0x%04x", prefix, column, field.name, value);
            DbgPrintf(level, "\t\t\t// Bit 2 : 0-off , 1-continuous");
            DbgPrintf(level, "\t\t\t// Bit 1 : 0-to EOP , 1-fix");
            DbgPrintf(level, "\t\t\t// Bit 0 : 0-batch , 1-page");
            break;
        }
        // Without ctrlInHex the control bits are printed as a plain decimal number, with no bit
        // legend.
        [[fallthrough]];
    case Shown::Unsigned:
        DbgPrintf(level, "%s%-*s= %u", prefix, column, field.name, value);
        break;
    }
}

// Expects the version in the first two bytes of the record. A null record is refused silently,
// another version with a log line.
bool AcceptVersion(const void* record)
{
    if (!record)
        return false;
    uint16_t version;
    std::memcpy(&version, record, sizeof version);
    if (version != kRecordVersion) {
        DbgPrintf(1, "Not support version = %d", version);
        return false;
    }
    return true;
}

}  // namespace

// The length copied is that of the union, not the record's own Size field, so the caller's memory
// must hold at least that many bytes. On refusal *out keeps its old content.
bool TransToUnionScanParameter(const void* record, SCANPARAMETER_UNION* out)
{
    if (!out || !AcceptVersion(record))
        return false;
    std::memcpy(out, record, sizeof *out);
    return true;
}

// Same contract as TransToUnionScanParameter, for the image processing record.
bool TransToUnionHWImageProcParm(const void* record, HWIMAGEPROCPARAMETER_UNION* out)
{
    if (!out || !AcceptVersion(record))
        return false;
    std::memcpy(out, record, sizeof *out);
    return true;
}

void LogScanParameter(unsigned level, const SCANPARAMETER_UNION& record, ScanParameterSide side)
{
    const bool application = side == ScanParameterSide::Application;
    const char* prefix = application ? "AP.ScanParameter." : "IO.ScanParameter.";
    DbgDump(level, &record, sizeof record);
    for (const RecordField& field : kScanParameterFields) {
        // The device side leaves Threshold out. The match is by text, so renaming the member means
        // changing this string too.
        if (!application && std::strcmp(field.name, "Threshold") == 0)
            continue;
        LogField(level, prefix, NameColumn(field.name), field, FieldValue(&record, field), application);
    }
}

void LogHWImageProcParam(unsigned level, const HWIMAGEPROCPARAMETER_UNION& record)
{
    DbgDump(level, &record, sizeof record);
    // The longest name in this table, CropDeskewMarginBottom, has 22 characters, so column 23
    // lines up the values with one blank to spare. The final false has no effect here because no
    // row uses CtrlBits.
    for (const RecordField& field : kHWImageProcFields)
        LogField(level, "AP.HWImageProcParam.", 23, field, FieldValue(&record, field), false);
}
