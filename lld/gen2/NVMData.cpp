// Whole-record read of the device's non-volatile memory.
#include <cerrno>
#include <cstring>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "DeviceExport.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "Scanner.h"

namespace {

constexpr uint16_t kNVMDataType = 0x69;
constexpr unsigned kNVMBufferSize = 512;
constexpr unsigned kNVMHeadSize[3] = {0, 4, 5};

enum FieldKind : uint8_t { U8, U16, S16, U32, Text };

// Named fields in record order; offset in version 1 and 2 (0xFF: none).
struct NVMField {
    const char* name;
    uint8_t kind;
    uint8_t offset[2];
    uint8_t length;  // texts
};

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

// Converts the record to host order and logs its named fields.
void ConvertAndLog(uint8_t* record, unsigned version)
{
    SwapWord(record);
    if (version == 2)
        SwapWord(record + 3);
    for (const NVMField& field : kNVMFields) {
        const unsigned at = field.offset[version - 1];
        if (at == 0xFF)
            continue;
        uint8_t* p = record + at;
        int value = 0;
        switch (field.kind) {
        case U8:
            value = *p;
            break;
        case U16:
        case S16: {
            SwapWord(p);
            uint16_t w;
            std::memcpy(&w, p, 2);
            value = field.kind == S16 ? static_cast<int16_t>(w) : w;
            break;
        }
        case U32: {
            SwapDWord(p);
            uint32_t d;
            std::memcpy(&d, p, 4);
            value = static_cast<int>(d);
            break;
        }
        case Text: {
            char text[25] = {};
            std::memcpy(text, p, field.length);
            DbgPrintf(1, "NVMData.%s = %s", field.name, text);
            continue;
        }
        }
        if (field.name)
            DbgPrintf(1, "NVMData.%s = %i", field.name, value);
        else
            DbgPrintf(1, "NVMData.byte%u = %i", at, value);
    }
}

}  // namespace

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
        if (deviceVersion == 1)
            length = buffer[3];
        else if (deviceVersion == 2)
            length = buffer[3] << 8 | buffer[4];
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
        ConvertAndLog(buffer, deviceVersion);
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
    uint8_t readLength;
    uint8_t valueLength;
    uint8_t kind;  // U8: none, U16: each word, U32: one 32-bit value
};
const NVMTag kNVMTags[17] = {
    {0, 0, U8},   {20, 16, U8}, {20, 16, U8}, {10, 6, U16}, {8, 4, U32}, {8, 4, U32}, {6, 2, U16},
    {6, 2, U16},  {5, 1, U8},   {5, 1, U8},   {8, 4, U32},  {8, 4, U32}, {8, 4, U32}, {8, 4, U32},
    {8, 4, U32},  {8, 4, U32},  {6, 2, U16},
};

}  // namespace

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
        std::memmove(buffer, buffer + 4, t.valueLength);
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

QXAPI long QXReadNVMData(uint32_t /*context*/, uint32_t* handle, void** record, unsigned long tag)
{
    return RunDeviceExport("QXReadNVMData", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, " Tag=%d", static_cast<int>(tag));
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
            if (!(inquiry.Data[89] & 0x10)) {
                DbgPrintf(1, " Not support read whole NVRAM.");
                return QX_PARAMETER_ERROR;
            }
            unsigned char version = 0;
            ret = InternalReadNVMData_Full(item, buffer, &version, &length);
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
        }
        std::memcpy(*record, buffer, length);
        return 0;
    });
}
