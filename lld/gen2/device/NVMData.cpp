// Whole-record read of the device's non-volatile memory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "Imprinter.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "Scanner.h"

namespace {

constexpr uint16_t kNVMDataType = 0x69;
constexpr unsigned kNVMBufferSize = 512;
// Indexed by record version. Version 1 stores its size in one byte and version 2 in two, so the
// fields begin at byte 4 or 5.
constexpr unsigned kNVMHeadSize[3] = {0, 4, 5};

// In kNVMFields this is the type of a field; in kNVMTags it selects only how the value is
// byte-swapped.
enum FieldKind : uint8_t { U8, U16, S16, U32, Text };

// Named fields in record order; offset in version 1 and 2 (0xFF: none).
struct NVMField {
    const char* name;
    uint8_t kind;
    uint8_t offset[2];
    uint8_t length;  // texts
};

// Drives swapping, logging and lookup by name, so a field added here takes part in all three.
// Fields without a version 1 offset must stay at the end, because LogFields stops at the first one
// it meets.
const NVMField kNVMFields[] = {
    {"PadScanCount", U32, {4, 5}, 0},
    {"ADFSingleModeScanCount", U32, {8, 9}, 0},
    {"ADFDuplexModeScanCount", U32, {12, 13}, 0},
    {"FlatbedScanCount", U32, {16, 17}, 0},
    {"LeadingEdgeFletbed", S16, {20, 21}, 0},
    {"SideEdgeFletbed", S16, {22, 23}, 0},
    {"LeadingEgdeADFFrontPage", S16, {24, 25}, 0},
    {"SideEdgeADFFrontPage", S16, {26, 27}, 0},
    {"LeadingEdgeADFRearPage", S16, {28, 29}, 0},
    {"SideEdgeADFRearPage", S16, {30, 31}, 0},
    {"BornMonth", U16, {32, 33}, 0},
    {"BornDay", U16, {34, 35}, 0},
    {"BornYear", U16, {36, 37}, 0},
    {"FirstScanMonth", U16, {38, 39}, 0},
    {"FirstScanDay", U16, {40, 41}, 0},
    {"FirstScanYear", U16, {42, 43}, 0},
    {"VerticalMagnification", U16, {44, 45}, 0},
    {"HorizontalMagnification", U16, {46, 47}, 0},
    {"CCDType", U8, {48, 49}, 0},
    {"ScanSpeed", U8, {49, 50}, 0},
    {"SN", Text, {50, 51}, 24},
    {"PowerSavingTime", U16, {74, 75}, 0},
    {"RollerCount", U32, {77, 78}, 0},
    {"MultifeedCount", U32, {81, 82}, 0},
    {"JamCount", U32, {85, 86}, 0},
    {"IdentifyInfo", Text, {90, 91}, 16},
    {"FormalName", Text, {106, 107}, 16},
    {nullptr, U8, {122, 123}, 0},  // logged as byte122 or byte123
    {"PreFeed", U8, {123, 124}, 0},
    {"PreFeedTime", U8, {124, 125}, 0},
    {"FunctionIndex", U8, {125, 126}, 0},
    {"PowerOffTime", U16, {126, 127}, 0},
    {"PowerOnTime", U32, {128, 129}, 0},
    {"ReverseRollerCount", U32, {0xFF, 133}, 0},
    {"PickupRollerCount", U32, {0xFF, 137}, 0},
    {"PadLife", U32, {0xFF, 141}, 0},
    {"ReverseRollerLife", U32, {0xFF, 145}, 0},
    {"PickupRollerLife", U32, {0xFF, 149}, 0},
    {"ERPSettingTime", U16, {0xFF, 153}, 0},
};

// Copies through a local variable because fields may be unaligned: BornMonth is at byte 33 in
// version 2. Reading and writing use the same function, as swapping twice restores the value.
void SwapWord(uint8_t* at)
{
    uint16_t v;
    std::memcpy(&v, at, 2);
    v = DeviceToHostWORD(v);
    std::memcpy(at, &v, 2);
}

void SwapDWord(uint8_t* at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    v = DeviceToHostDWORD(v);
    std::memcpy(at, &v, 4);
}

// Swaps the record's multi-byte fields between device and host order.
void SwapFields(uint8_t* record, unsigned version)
{
    SwapWord(record);
    // The two-byte size exists only in version 2. Version 1 has a single byte there, which needs
    // no swap.
    if (version == 2)
        SwapWord(record + 3);
    for (const NVMField& field : kNVMFields) {
        const unsigned at = field.offset[version - 1];
        if (at == 0xFF)
            continue;
        if (field.kind == U16 || field.kind == S16)
            SwapWord(record + at);
        else if (field.kind == U32)
            SwapDWord(record + at);
    }
}

// Logs the named fields of a host-order record up to and including `last`.
void LogFields(const uint8_t* record, unsigned version, const char* last)
{
    for (const NVMField& field : kNVMFields) {
        const unsigned at = field.offset[version - 1];
        if (at == 0xFF)
            break;
        const uint8_t* p = record + at;
        int value = 0;
        if (field.kind == Text) {
            // The longest text, SN, has 24 bytes and need not end in a zero; the extra byte
            // terminates it for printing.
            char text[25] = {};
            std::memcpy(text, p, field.length);
            DbgPrintf(1, "NVMData.%s = %s", field.name, text);
        } else {
            if (field.kind == U8) {
                value = *p;
            } else if (field.kind == U32) {
                uint32_t d;
                std::memcpy(&d, p, 4);
                value = static_cast<int>(d);
            } else {
                uint16_t w;
                std::memcpy(&w, p, 2);
                // The bytes of 0xFFFE are logged as -2 for a signed field and as 65534 for an
                // unsigned one.
                value = field.kind == S16 ? static_cast<int16_t>(w) : w;
            }
            if (field.name)
                DbgPrintf(1, "NVMData.%s = %i", field.name, value);
            else
                DbgPrintf(1, "NVMData.byte%u = %i", at, value);
        }
        if (field.name && std::strcmp(field.name, last) == 0)
            break;
    }
}

// Anything but 1 counts as version 2, so callers must have checked the version first.
unsigned RecordSize(unsigned version)
{
    return version == 1 ? kNVMData100Size : kNVMData200Size;
}

}  // namespace

// Reads the 5-byte head to learn version and size, then the whole record from its start. The
// buffer must hold kNVMBufferSize bytes. On success it is in host order, and size is the device's
// own figure. On failure version and size are not written, though the buffer may already have been
// changed.
long InternalReadNVMData_Full(CScannerManagerScannerItem* item, unsigned char* buffer, unsigned char* version,
                              unsigned short* size)
{
    DbgPrintf(1, "=> InternalReadNVMData_Full");
    IoObject* io = item->pIoObject;
    long ret = 0;
    unsigned deviceVersion = 0, length = 0;
    if (!io->Read(buffer, 5, kNVMDataType)) {
        ret = TransportFailure(item);
    } else {
        deviceVersion = buffer[2];
        // The size is taken from the raw big-endian bytes before any swapping. In version 2, bytes
        // 01 07 mean 263.
        if (deviceVersion == 1)
            length = buffer[3];
        else if (deviceVersion == 2)
            length = buffer[3] << 8 | buffer[4];
        // Must come before kNVMHeadSize is indexed, since that array has entries up to version 2
        // only.
        if (deviceVersion != 1 && deviceVersion != 2) {
            DbgPrintf(1, "FW return unknowed version.");
            ret = item->lLastStatus = QX_UNKNOWN_ERROR;
        } else {
            DbgPrintf(1, "FW NVM version = %d , size = %d", deviceVersion, length);
            // The record must fit the buffer and hold at least its head.
            if (length > kNVMBufferSize || length < kNVMHeadSize[deviceVersion])
                ret = item->lLastStatus = QX_UNKNOWN_ERROR;
            else if (!io->Read(buffer, length, kNVMDataType))
                ret = TransportFailure(item);
        }
    }
    if (ret == 0) {
        SwapFields(buffer, deviceVersion);
        LogFields(buffer, deviceVersion, deviceVersion == 1 ? "PowerOnTime" : "ERPSettingTime");
        // Callers see the version as 100 or 200, the form CheckSendUserNVMData expects back. The
        // write path puts the plain 1 or 2 into its frame again.
        buffer[2] = static_cast<uint8_t>(deviceVersion * 100);
        *version = static_cast<uint8_t>(deviceVersion * 100);
        *size = static_cast<unsigned short>(length);
    }
    DbgPrintf(1, "<= InternalReadNVMData_Full ret=%d", static_cast<int>(ret));
    return ret;
}

namespace {

// Tags 1 to 16: READ length, value length and how the value is converted.
struct NVMTag {
    // In each entry used, this is the value's length plus the 4 bytes that precede it in the
    // device's answer.
    uint8_t readLength;
    uint8_t valueLength;
    uint8_t kind;  // U8: none, U16: each word, U32: one 32-bit value
};
// Entry 0 is a filler so that a tag can be used directly as the index; tag 0 means the whole
// record and is handled elsewhere.
const NVMTag kNVMTags[17] = {
    {0, 0, U8},   {20, 16, U8}, {20, 16, U8}, {10, 6, U16}, {8, 4, U32}, {8, 4, U32}, {6, 2, U16},
    {6, 2, U16},  {5, 1, U8},   {5, 1, U8},   {8, 4, U32},  {8, 4, U32}, {8, 4, U32}, {8, 4, U32},
    {8, 4, U32},  {8, 4, U32},  {6, 2, U16},
};

}  // namespace

// The tag must be 1 to 16, which the exported function has already ensured. It maps to data type
// 0xFF + tag, so tag 1 reads type 0x100 and tag 16 type 0x10F. Tags above 10 are refused when the
// model has version 1.
long InternalReadNVMData_Tag(CScannerManagerScannerItem* item, long tag, unsigned char* buffer,
                             unsigned short* length)
{
    DbgPrintf(1, "=> InternalReadNVMData_Tag");
    long ret = 0;
    const NVMTag& t = kNVMTags[tag];
    if (tag > 10 && item->pScanner->bNVMVersion == 1) {
        DbgPrintf(1, "Not support version 2 tag.");
        ret = item->lLastStatus = QX_PARAMETER_ERROR;
    } else if (!item->pIoObject->Read(buffer, t.readLength, static_cast<uint16_t>(0xFF + tag))) {
        ret = TransportFailure(item);
    } else {
        // Drops the 4-byte head. Source and destination overlap for 16-byte values, so memcpy
        // would not be allowed here.
        std::memmove(buffer, buffer + 4, t.valueLength);
        // Tag 3 has 6 bytes of kind U16 and is swapped as three words at 0, 2 and 4. U8 values
        // skip the loop.
        for (unsigned at = 0; t.kind != U8 && at < t.valueLength; at += t.kind == U16 ? 2 : 4) {
            if (t.kind == U16)
                SwapWord(buffer + at);
            else
                SwapDWord(buffer + at);
        }
        *length = t.valueLength;
    }
    DbgPrintf(1, "<= InternalReadNVMData_Tag ret=%d", static_cast<int>(ret));
    return ret;
}

// Tag 0 returns the whole record, tags 1 to 16 a single value. If *record is null, a block of the
// exact size is allocated and handed to the caller; otherwise the caller's block is filled. The
// data are gathered in a local buffer first, so a failed read leaves the caller's block as it was.
QXAPI long QXReadNVMData(uint32_t /*context*/, uint32_t* handle, void** record, unsigned long tag)
{
    return RunDeviceExport("QXReadNVMData", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Tag=%d", static_cast<int>(tag));
        // The tag is unsigned, so this one comparison keeps the later index within the 17 entries
        // of kNVMTags.
        if (tag > 16) {
            DbgPrintf(1, "Unknow Tag.");
            return QX_PARAMETER_ERROR;
        }
        if (!record || !pMemManager)
            return QX_PARAMETER_ERROR;
        QX_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        unsigned char buffer[kNVMBufferSize] = {};
        unsigned short length = 0;
        long ret;
        if (tag == 0) {
            // Inquiry byte 89 tells what the device supports: 0x10 whole read, 0x08 read by tag,
            // 0x04 whole write, 0x02 write by tag. The bit is tested before any memory command is
            // sent.
            if (!(inquiry.Data[89] & 0x10)) {
                DbgPrintf(1, " Not support read whole NVRAM.");
                return QX_PARAMETER_ERROR;
            }
            unsigned char version = 0;
            ret = InternalReadNVMData_Full(item, buffer, &version, &length);
            // At most the record of its version, whatever the device's Size.
            if (ret == 0)
                length = static_cast<unsigned short>(std::min<unsigned>(length, RecordSize(version / 100)));
        } else {
            if (!(inquiry.Data[89] & 0x08)) {
                DbgPrintf(1, " Not support read specific tag NVRAM.");
                return QX_PARAMETER_ERROR;
            }
            ret = InternalReadNVMData_Tag(item, static_cast<long>(tag), buffer, &length);
        }
        if (ret)
            return ret;
        if (!*record) {
            *record = pMemManager->NewMem(length);
            if (!*record) {
                DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
                return QX_NO_MEMORY;
            }
        } else {
            // A registry block must hold the result; a caller's own block is trusted.
            const unsigned held = pMemManager->SizeOf(*record);
            if (held && held < length)
                return QX_PARAMETER_ERROR;
        }
        std::memcpy(*record, buffer, length);
        return 0;
    });
}

// Builds a 4-byte head followed by the value and sends it under the same data type as the tag's
// read. Tag 4 with type 3 sends 8 bytes, 00 00 01 04 and then the swapped 32-bit value, as data
// type 0x103. The value must have as many readable bytes as its type says.
long InternalWriteNVMData_Tag(CScannerManagerScannerItem* item, long tag, long type, void* value, bool)
{
    // Bytes per type: type 4 is a 16-byte value, type 5 has 24 bytes and type 6 has 6. Entry 0 is
    // unused because types start at 1.
    static const uint8_t kTypeLength[7] = {0, 1, 2, 4, 16, 24, 6};
    if (tag > 10 && item->pScanner->bNVMVersion == 1) {
        DbgPrintf(1, "Not support version 2 tag.");
        return item->lLastStatus = QX_PARAMETER_ERROR;
    }
    if (type < 1 || type > 6) {
        DbgPrintf(1, "Unknow Type.");
        return item->lLastStatus = QX_PARAMETER_ERROR;
    }
    const unsigned length = kTypeLength[type];
    // Large enough for the 4-byte head and the longest value of 24 bytes.
    uint8_t frame[32] = {};
    std::memcpy(frame + 4, value, length);
    // The conversion follows the tag; the type only gives the length.
    const NVMTag& t = kNVMTags[tag];
    const unsigned step = t.kind == U16 ? 2 : 4;
    // Limited by both the tag's length and the given length, and only whole units are swapped. Tag
    // 3 written with type 2 has 2 bytes, so one word is swapped instead of three.
    for (unsigned at = 0; t.kind != U8 && at + step <= std::min<unsigned>(t.valueLength, length); at += step) {
        if (t.kind == U16)
            SwapWord(frame + 4 + at);
        else
            SwapDWord(frame + 4 + at);
    }
    frame[2] = 1;
    frame[3] = static_cast<uint8_t>(length);
    if (!item->pIoObject->Send(frame, length + 4, static_cast<uint16_t>(0xFF + tag)))
        return TransportFailure(item);
    return 0;
}

// Takes a host-order record and version 1 or 2, and sends it in device order with dtq inserted
// between the head and the fields. The version and size in the frame are set here, not copied from
// the record.
long InternalWriteNVMData_Full_WithDTQ(CScannerManagerScannerItem* item, unsigned char* record,
                                       unsigned char version, unsigned short dtq)
{
    DbgPrintf(1, "=> WriteNVMDataInternal");
    // Swapping happens in a copy, so the caller's record stays in host order; QXTestNVM compares
    // its record after this call.
    uint8_t copy[kNVMBufferSize] = {};
    std::memcpy(copy, record, RecordSize(version));
    SwapFields(copy, version);
    uint8_t frame[kNVMData200Size + 2] = {};
    // For version 1 the size is 4 head bytes, 2 for dtq and 128 of fields, 134 in all. For version
    // 2 the parts end at byte 251, and the remaining 12 of the 263 bytes stay zero.
    const unsigned size = version == 1 ? 134 : 263;
    const unsigned head = version == 1 ? 4 : 5;
    const unsigned body = version == 1 ? 128 : 244;
    std::memcpy(frame, copy, 2);
    frame[2] = version;
    if (version == 1) {
        frame[3] = static_cast<uint8_t>(size);
    } else {
        frame[3] = static_cast<uint8_t>(size >> 8);
        frame[4] = static_cast<uint8_t>(size);
    }
    frame[head] = static_cast<uint8_t>(dtq >> 8);
    frame[head + 1] = static_cast<uint8_t>(dtq);
    std::memcpy(frame + head + 2, copy + head, body);
    long ret = 0;
    if (!item->pIoObject->Send(frame, size, 0x85))
        ret = TransportFailure(item);
    DbgPrintf(1, "<= WriteNVMDataInternal ret=%d", static_cast<int>(ret));
    return ret;
}

// Accepts a caller's record only if its version byte equals the model's version times 100, so 100
// goes with model version 1 and 200 with 2. The record must be in host order for the logged values
// to be right.
bool CheckSendUserNVMData(unsigned char* record, unsigned char modelVersion)
{
    DbgPrintf(1, "=> CheckSendUserNVMData");
    bool ret = false;
    if (record[2] != modelVersion * 100) {
        DbgPrintf(1, " Version not match!");
    } else if (record[2] == 100 || record[2] == 200) {
        LogFields(record, record[2] / 100, record[2] == 100 ? "PowerOffTime" : "PickupRollerLife");
        ret = true;
    } else {
        DbgPrintf(1, "Not support user version = %d", record[2]);
    }
    DbgPrintf(1, "<= CheckSendUserNVMData ret=%d", ret);
    return ret;
}

// Tag 0 writes a whole record and does not use type; the value must then point to a full record of
// the model's version. Other tags write one value whose length follows from type.
QXAPI long QXWriteNVMData(uint32_t /*context*/, uint32_t* handle, unsigned long tag, long type, void* value,
                          long WriteToDevice)
{
    return RunDeviceExport("QXWriteNVMData", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Tag=%ld Type=%d WriteToDevice=%d", static_cast<long>(tag), static_cast<int>(type),
                  static_cast<int>(WriteToDevice));
        if (tag > 16) {
            DbgPrintf(1, "Unknow Tag.");
            return QX_PARAMETER_ERROR;
        }
        if (!value)
            return QX_PARAMETER_ERROR;
        QX_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        if (tag) {
            if (!(inquiry.Data[89] & 0x02)) {
                DbgPrintf(1, " Not support write specific tag NVRAM.");
                return QX_PARAMETER_ERROR;
            }
            return InternalWriteNVMData_Tag(item, static_cast<long>(tag), type, value, WriteToDevice != 0);
        }
        if (!(inquiry.Data[89] & 0x04)) {
            DbgPrintf(1, " Not support write whole NVRAM.");
            return QX_PARAMETER_ERROR;
        }
        const uint8_t version = item->pScanner->bNVMVersion;
        // Passing this check also proves that version is 1 or 2, which the write below relies on
        // when it chooses sizes and offsets.
        if (!CheckSendUserNVMData(static_cast<unsigned char*>(value), version))
            return QX_PARAMETER_ERROR;
        return InternalWriteNVMData_Full_WithDTQ(item, static_cast<unsigned char*>(value), version, 20);
    });
}

namespace {

// Offset of BornMonth; the six date words follow it.
unsigned DateOffset(unsigned version)
{
    return version == 1 ? 32 : 33;
}

}  // namespace

// Checks the memory by writing the numbers 1 to 6 into the date words, reading the record back and
// comparing. The original record is then written back, also when the test write or the second read
// failed.
QXAPI long QXTestNVM(uint32_t /*context*/, uint32_t* handle)
{
    return RunDeviceExport("TestNVM", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        uint8_t first[kNVMBufferSize] = {}, changed[kNVMBufferSize] = {}, back[kNVMBufferSize] = {};
        unsigned char version = 0;
        unsigned short size = 0;
        long ret = InternalReadNVMData_Full(item, first, &version, &size);
        if (ret)
            return ret;
        // The size cannot exceed the buffers, as InternalReadNVMData_Full rejects records longer
        // than kNVMBufferSize.
        std::memcpy(changed, first, size);
        const unsigned dates = DateOffset(version / 100);
        for (uint16_t i = 0; i < 6; ++i) {
            const uint16_t word = static_cast<uint16_t>(i + 1);
            std::memcpy(changed + dates + 2 * i, &word, 2);
        }
        ret = InternalWriteNVMData_Full_WithDTQ(item, changed, version / 100, 20);
        if (ret == 0) {
            unsigned short backSize = 0;
            ret = InternalReadNVMData_Full(item, back, &version, &backSize);
        }
        // Both sides are in host order here. Only the 12 date bytes are compared, so a difference
        // in a counter does not fail the test.
        if (ret == 0 && std::memcmp(changed + dates, back + dates, 12) != 0)
            ret = QX_UNKNOWN_ERROR;
        // The version is still valid after a failed second read, because that function sets it
        // only on success. The outcome of this write does not change the result returned.
        InternalWriteNVMData_Full_WithDTQ(item, first, version / 100, 20);
        return ret;
    });
}

namespace {

constexpr uint16_t kImprinterRecord = 0x20B;
constexpr unsigned kImprinterRecordSize = 521;

// Writes big-endian straight into the imprinter record, which goes to the device without
// SwapFields. The value 112500000 in 4 bytes becomes 06 B4 9D 20.
void PutBe(uint8_t* at, uint32_t value, unsigned width)
{
    for (unsigned i = 0; i < width; ++i)
        at[i] = static_cast<uint8_t>(value >> 8 * (width - 1 - i));
}

// Host order is right for the main record, because the write function swaps its fields before
// sending. Using PutBe there would swap them twice on a little-endian host.
void PutHost16(uint8_t* at, uint16_t value)
{
    std::memcpy(at, &value, 2);
}

// Resets the imprinter's record to its factory state; transfer failures are
// not the caller's concern.
void InitializeImprinterRecord(CScannerManagerScannerItem* item, const uint8_t* serial, const std::tm& date)
{
    CImprinter* imprinter = item->pImprinter;
    if (!imprinter || !imprinter->blImprinterFound)
        return;
    QX_Imprinter_Info_VER1 info = {};
    if (!imprinter->GetImprinterInfo(&info))
        return;
    uint16_t word;
    std::memcpy(&word, info.Data + 23, 2);
    // The record's length is the info word plus 7. A word of 514 gives 521, the largest length
    // that fits the buffer.
    const unsigned length = word + 7u;
    if (length > kImprinterRecordSize) {
        DbgPrintf(1, "Imprinter record of %u bytes exceeds %u, not initialised.", length, kImprinterRecordSize);
        return;
    }
    uint8_t record[kImprinterRecordSize] = {};
    IoObject* io = item->pIoObject;
    // The record is read first so that bytes not set below go back to the device unchanged.
    if (!io->Read(record, length, kImprinterRecord))
        return;
    std::memset(record + 17, 0, 8);
    PutBe(record + 25, 112500000, 4);
    for (unsigned at : {55u, 57u, 59u})
        PutBe(record + at, 0, 2);
    // The serial fills bytes 89 to 112 without a terminator, and the month follows directly at
    // 113.
    std::memcpy(record + 89, serial, 24);
    PutBe(record + 113, static_cast<uint32_t>(date.tm_mon + 1), 2);
    PutBe(record + 115, static_cast<uint32_t>(date.tm_mday), 2);
    PutBe(record + 117, static_cast<uint32_t>(date.tm_year + 1900), 2);
    io->Send(record, length, kImprinterRecord);
}

}  // namespace

// Builds a new main record from the caller's data, today's date and the edge values kept from the
// device, writes it and then resets the imprinter's record. The caller's block must reach at least
// byte 54, the last one read from it.
QXAPI long QXInitializeNVM(uint32_t /*context*/, uint32_t* handle, void* info)
{
    return RunDeviceExport("InitializeNVM", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        // Without version 200 the serial, CCD type and function index have no source.
        const uint8_t* init = static_cast<const uint8_t*>(info);
        uint16_t initVersion = 0;
        if (init)
            std::memcpy(&initVersion, init, 2);
        // A null info leaves initVersion at 0, so it is refused here before the pointer is used
        // any further.
        if (initVersion != 200)
            return QX_PARAMETER_ERROR;
        const uint8_t* serial = init + 4;
        const uint8_t ccdType = init[47], functionIndex = init[54];

        uint8_t device[kNVMBufferSize] = {};
        unsigned char version = 0;
        unsigned short size = 0;
        long ret = InternalReadNVMData_Full(item, device, &version, &size);
        if (ret)
            return ret;
        const std::time_t now = std::time(nullptr);
        std::tm date = {};
        localtime_r(&now, &date);

        const unsigned model = item->pScanner->bNVMVersion;
        // Other model versions get no main record, yet the imprinter step below still runs.
        if (model == 1 || model == 2) {
            const unsigned v = model - 1;
            auto at = [v](const char* name) {
                for (const NVMField& f : kNVMFields)
                    if (f.name && std::strcmp(f.name, name) == 0)
                        return static_cast<unsigned>(f.offset[v]);
                // An unknown name gives offset 0, the start of the record, so names passed to this
                // lookup must match kNVMFields exactly.
                return 0u;
            };
            // Starts from zeros, so counters and other fields not set below are reset by the
            // write.
            uint8_t fresh[kNVMBufferSize] = {};
            fresh[2] = static_cast<uint8_t>(model * 100);
            const unsigned edges = at("LeadingEdgeFletbed");
            // Keeps the six edge values, two bytes each, which lie next to each other from
            // LeadingEdgeFletbed to SideEdgeADFRearPage.
            std::memcpy(fresh + edges, device + edges, 12);
            PutHost16(fresh + at("BornMonth"), static_cast<uint16_t>(date.tm_mon + 1));
            PutHost16(fresh + at("BornDay"), static_cast<uint16_t>(date.tm_mday));
            PutHost16(fresh + at("BornYear"), static_cast<uint16_t>(date.tm_year + 1900));
            std::memcpy(fresh + at("SN"), serial, 24);
            fresh[at("CCDType")] = ccdType;
            fresh[at("FunctionIndex")] = functionIndex;
            PutHost16(fresh + at("PowerSavingTime"), 15);
            QX_InquiryData_UNION inquiry;
            item->pScanner->GetInquiryData(&inquiry);
            PutHost16(fresh + at("PowerOffTime"), (inquiry.Data[89] & 0x40) ? 240 : 0);
            ret = InternalWriteNVMData_Full_WithDTQ(item, fresh, static_cast<unsigned char>(model), 20);
            if (ret)
                return ret;
        }
        // Reached only if the main record was written or not needed. Its own failures are not
        // reported, so the result stays 0.
        InitializeImprinterRecord(item, serial, date);
        return 0;
    });
}
