// Maintenance and profile services, and the names that do no device work.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "DeviceService.h"
#include "QxExport.h"

namespace {

// SendBlock sends this many bytes whatever the service, so a command without a value still carries
// a full block of zeros.
constexpr unsigned kBlockSize = 8;
constexpr unsigned kLedAnswerSize = 16;
constexpr unsigned kLedAnswerNumber = 6;
constexpr unsigned kProfileInfoWords = 3;
// These qualifiers share kTypeProfiles with qualifier 0, which ReadScanProfileListInfo uses. The
// qualifier alone decides whether a command concerns the info words, the list or the reset.
enum : uint16_t {
    kProfileListReset = 2,
    kProfileList = 1,
};

// Passes its four arguments through and fixes the last one of pIo->Read at 0.
bool Read(uint8_t* buffer, uint32_t size, uint8_t type, uint16_t qualifier)
{
    return pIo->Read(buffer, size, type, qualifier, 0);
}

// Swaps the big-endian u32 at `at`, wherever it lies.
void SwapDword(uint8_t* at)
{
    // The copy through a local allows an unaligned address. In the kind 14 records the fields
    // start at odd offsets such as 39, where access through a uint32_t pointer would not be valid.
    uint32_t v;
    std::memcpy(&v, at, 4);
    DeviceToHostDWORDPtr(&v);
    std::memcpy(at, &v, 4);
}

// The number fields of a network value: u32 at fixed places by kind; kind 14
// is a list of 51-byte records with three of them each.
constexpr uint32_t kAddressRecord = 51;
const unsigned kAddressFields[] = {39, 43, 47};

// Bytes the fields of `kind` need.
uint32_t NetworkFieldBytes(uint16_t kind)
{
    // Kinds 6 to 8 and 10 to 13 have one dword and kind 15 has four. The rest get 0, and so does
    // 14, whose length depends on its record count, so CheckNetworkValue sets no minimum for it.
    if ((kind >= 6 && kind <= 8) || (kind >= 10 && kind <= 13))
        return 4;
    return kind == 15 ? 16 : 0;
}

// Works in place and serves both directions: WriteNetworkValue calls it before the transfer,
// ReadNetworkValue after it.
void SwapNetworkValue(uint16_t kind, uint8_t* buffer, uint32_t size)
{
    if (kind == 14) {
        // The subtraction cannot wrap, since `at` advances by 51 only when at least 51 bytes were
        // left. With size 110 the records at 0 and 51 are swapped and the last 8 bytes stay as
        // they are.
        for (uint32_t at = 0; size - at >= kAddressRecord; at += kAddressRecord)
            for (unsigned field : kAddressFields)
                SwapDword(buffer + at + field);
        return;
    }
    // The bound comes from the kind and not from size, so CheckNetworkValue must have run first.
    // Kind 15 swaps at 0, 4, 8 and 12; a kind without fields swaps nothing.
    for (uint32_t at = 0; at < NetworkFieldBytes(kind); at += 4)
        SwapDword(buffer + at);
}

// The caller's buffer covers its kind's fields.
void CheckNetworkValue(uint16_t kind, uint32_t size, const uint8_t* buffer)
{
    DbgPrintf(1, "  Type %x, Legnth %d", kind, size);
    CheckExportArgument(buffer, size);
    // Only a short buffer fails. For kind 15 a size of 12 is refused, while 16 or more passes.
    if (size < NetworkFieldBytes(kind))
        FailExport(151, kLongParameterError);
}

// Sends one block whose first byte is `first`; the initializer sets the other seven to 0. The
// lambdas capture by value, and the block itself lives inside the inner one, so it exists for the
// whole Send.
uint8_t SendBlock(const char* name, uint8_t type, uint16_t qualifier, uint8_t first = 0)
{
    return RunService(name, [=] {
        return DeviceCommands([=] {
            uint8_t block[kBlockSize] = {first};
            return pIo->Send(block, sizeof block, type, qualifier);
        });
    });
}

}  // namespace

QXAPI uint8_t WriteFlashRAMData(uint8_t* data, uint32_t size, uint8_t qualifier)
{
    return RunService("WriteFlashRAMData", [=] {
        CheckExportArgument(data, size);
        return DeviceCommands([=] {
            // Sends the data in order, in pieces of at most kFlashPiece bytes. No piece carries
            // its offset, and all use the same qualifier, so the order must stay. The first failed
            // Send ends the loop, with the earlier pieces already sent. A size of 0 sends nothing
            // and counts as success.
            for (uint32_t at = 0; at < size;) {
                const uint32_t piece = std::min(size - at, kFlashPiece);
                if (!pIo->Send(data + at, piece, kTypeFlashWrite, qualifier))
                    return false;
                at += piece;
            }
            return true;
        });
    });
}

QXAPI uint8_t EraseIRBaseValue() { return SendBlock("EraseIRBaseValue", kTypeIRErase, 0); }

QXAPI uint8_t ReadUltraSonicRawData(uint8_t* buffer, uint32_t size)
{
    return RunService("ReadUltraSonicRawData", [=] {
        CheckExportArgument(buffer, size);
        // Clears the buffer before the device is asked, so old contents do not survive a read that
        // fails.
        if (size)
            std::memset(buffer, 0, size);
        return DeviceCommands([=] { return Read(buffer, size, kTypeUltraSonicRaw, IoObject::kDefaultQualifier); });
    });
}

QXAPI uint8_t SetLEDNumber(uint8_t number) { return SendBlock("SetLEDNumber", kTypeLedNumber, 0, number); }

QXAPI uint8_t ReadLEDNumber(uint8_t* number)
{
    // The answer goes to a local block, and only byte 6 reaches the caller. `*number` keeps its
    // old value when the read fails.
    return RunService("ReadLEDNumber", [number] {
        CheckExportArgument(number);
        uint8_t answer[kLedAnswerSize] = {};
        if (!DeviceCommands([&] { return Read(answer, sizeof answer, kTypeLedAnswer, IoObject::kDefaultQualifier); }))
            return uint8_t{0};
        *number = answer[kLedAnswerNumber];
        return uint8_t{1};
    });
}

QXAPI uint8_t InitializeScanProfileList() { return SendBlock("InitializeScanProfileList", kTypeProfiles, kProfileListReset); }

QXAPI uint8_t ReadScanProfileListInfo(uint32_t* info)
{
    // The caller must supply room for three words, 12 bytes, as no size is passed in.
    return RunService("ReadScanProfileListInfo", [info] {
        CheckExportArgument(info);
        if (!DeviceCommands([info] {
                return Read(reinterpret_cast<uint8_t*>(info), kProfileInfoWords * 4, kTypeProfiles, 0);
            }))
            return uint8_t{0};
        // The words arrive in device order and are converted in place, only after a successful
        // read.
        for (unsigned i = 0; i < kProfileInfoWords; ++i)
            info[i] = DeviceToHostDWORD(info[i]);
        return uint8_t{1};
    });
}

QXAPI uint8_t ReadScanProfileList(uint8_t* buffer, uint32_t size)
{
    // The list is passed on as raw bytes. Neither this nor WriteScanProfileList changes byte
    // order, so a list that was read can be written back as it is.
    return RunService("ReadScanProfileList", [=] {
        CheckExportArgument(buffer, size);
        return DeviceCommands([=] { return Read(buffer, size, kTypeProfiles, kProfileList); });
    });
}

QXAPI uint8_t WriteScanProfileList(uint8_t* buffer, uint32_t size)
{
    return RunService("WriteScanProfileList", [=] {
        CheckExportArgument(buffer, size);
        return DeviceCommands([=] { return pIo->Send(buffer, size, kTypeProfiles, kProfileList); });
    });
}

// The buffer stays in device order, also when the SEND fails.
QXAPI uint8_t WriteNetworkValue(uint16_t kind, uint32_t size, uint8_t* buffer)
{
    return RunService("WriteNetworkValue", [=] {
        CheckNetworkValue(kind, size, buffer);
        return DeviceCommands([=] {
            // The swap is done in the caller's own buffer. A caller that wants to send the same
            // values again must fill the number fields anew, because a second call would swap them
            // back to host order.
            SwapNetworkValue(kind, buffer, size);
            return pIo->Send(buffer, size, kTypeNetworkValue, kind);
        });
    });
}

QXAPI uint8_t ReadNetworkValue(uint16_t kind, uint32_t size, uint8_t* buffer)
{
    return RunService("ReadNetworkValue", [=] {
        CheckNetworkValue(kind, size, buffer);
        if (!DeviceCommands([=] { return Read(buffer, size, kTypeNetworkValue, kind); }))
            return uint8_t{0};
        // A failed read returns before this swap, so the number fields are in host order only when
        // the result is 1.
        SwapNetworkValue(kind, buffer, size);
        return uint8_t{1};
    });
}

namespace {

// Names without device work: what each zeroes and what it returns.
enum class Fill { Nothing, Buffer, Texts };
// One row per export below, looked up by name. A new export of this sort needs a row here as well
// as its one-line function.
struct FixedResultName {
    const char* name;
    uint8_t result;
    Fill fill;
};
const FixedResultName kFixedResults[] = {
    {"GetRawDataInfo", 0, Fill::Nothing},         {"ReadCaliFormat", 0, Fill::Nothing},
    {"ReadPRNURaw", 0, Fill::Nothing},            {"DetectFirmwareStatus", 0, Fill::Nothing},
    {"DownLoadFirmware", 0, Fill::Nothing},       {"ReadAsicRegister", 0, Fill::Nothing},
    {"SendAsicRegister", 1, Fill::Nothing},       {"WriteAsicRegister", 0, Fill::Nothing},
    {"DetectOtherAccessories", 1, Fill::Buffer},  {"DoPaperFeed", 0, Fill::Nothing},
    {"LeadingSideEdge", 0, Fill::Nothing},        {"SetConvolution", 0, Fill::Nothing},
    {"SetLCD_String", 0, Fill::Nothing},          {"GetLCD_String", 1, Fill::Texts},
    {"SaveFirmDebug", 0, Fill::Nothing},          {"SendOpticalUnitControl", 0, Fill::Nothing},
};

// Logs the entry and exit lines of `name` and fills what its row says; no
// status changes.
uint8_t FixedResult(const char* name, void* first = nullptr, void* second = nullptr, uint16_t size = 0)
{
    // The name must match a row exactly, letter case included, because the found row is used
    // without a test for the end of the table.
    const FixedResultName* row = std::find_if(std::begin(kFixedResults), std::end(kFixedResults),
                                              [name](const FixedResultName& r) { return std::strcmp(r.name, name) == 0; });
    return RunService(row->name, [=] {
        // Both pointers are optional, and a null one is skipped. Only DetectOtherAccessories has a
        // Buffer row, and it is also the one export that passes a size.
        if (row->fill == Fill::Buffer && first)
            std::memset(first, 0, size);
        if (row->fill == Fill::Texts) {
            // Only the first character is cleared, which is enough to make an empty string. Each
            // text needs room for at least one char.
            for (void* text : {first, second})
                if (text)
                    *static_cast<char*>(text) = '\0';
        }
        // A row result of 0 is returned as kExportKeepStatus and not as a plain 0, so the status
        // pair from before the call stands.
        return row->result ? uint8_t{1} : kExportKeepStatus;
    }, kExportPlain);
}

}  // namespace

QXAPI uint8_t GetRawDataInfo() { return FixedResult("GetRawDataInfo"); }
QXAPI uint8_t ReadCaliFormat() { return FixedResult("ReadCaliFormat"); }
QXAPI uint8_t ReadPRNURaw() { return FixedResult("ReadPRNURaw"); }
QXAPI uint8_t DetectFirmwareStatus() { return FixedResult("DetectFirmwareStatus"); }
QXAPI uint8_t DownLoadFirmware() { return FixedResult("DownLoadFirmware"); }
QXAPI uint8_t ReadAsicRegister() { return FixedResult("ReadAsicRegister"); }
QXAPI uint8_t SendAsicRegister() { return FixedResult("SendAsicRegister"); }
QXAPI uint8_t WriteAsicRegister() { return FixedResult("WriteAsicRegister"); }
QXAPI uint8_t DetectOtherAccessories(uint8_t* buffer, uint16_t size)
{
    return FixedResult("DetectOtherAccessories", buffer, nullptr, size);
}
QXAPI uint8_t DoPaperFeed() { return FixedResult("DoPaperFeed"); }
QXAPI uint8_t LeadingSideEdge() { return FixedResult("LeadingSideEdge"); }
QXAPI uint8_t SetConvolution() { return FixedResult("SetConvolution"); }
QXAPI uint8_t SetLCD_String() { return FixedResult("SetLCD_String"); }
QXAPI uint8_t GetLCD_String(char* first, char* second) { return FixedResult("GetLCD_String", first, second); }
QXAPI uint8_t SaveFirmDebug() { return FixedResult("SaveFirmDebug"); }
QXAPI uint8_t SendOpticalUnitControl() { return FixedResult("SendOpticalUnitControl"); }
