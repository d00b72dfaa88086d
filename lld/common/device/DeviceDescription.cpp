/*
 * Matches device records against device descriptions and converts between descriptions and device
 * name strings. A description holds a kind, identifiers, an optional serial and a model factory;
 * MatchDeviceArray walks a table of them and asks CheckMatch about each until one accepts the
 * record. FillDeviceName builds the name string from a record, and in generation 1 the string
 * constructor reads that format back, so the two must change together. Id is a union, so the kind
 * decides which of its members may be read.
 */
#include "DeviceDescription.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies at most `size - 1` bytes of `src` and terminates the copy.
void CopyText(char* dst, size_t size, const char* src)
{
    // A null source gives an empty copy, and size must be at least 1.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Compares two fixed fields that may lack their terminating zero.
bool SameTextNoCase(const char* a, size_t aSize, const char* b, size_t bSize)
{
    size_t an = strnlen(a, aSize), bn = strnlen(b, bSize);
    // Lengths are compared first, so a mere prefix does not match, while two empty fields do.
    return an == bn && strncasecmp(a, b, an) == 0;
}

// The second id pair counts only when both is set, as it is for dual USB devices.
bool SameIds(const DeviceIdArea& a, const DeviceIdArea& b, bool both)
{
    if (a.usb.wVendorId != b.usb.wVendorId || a.usb.wProductId != b.usb.wProductId)
        return false;
    return !both || (a.usb.wVendorId2 == b.usb.wVendorId2 && a.usb.wProductId2 == b.usb.wProductId2);
}

bool VendorTextsMatch(const DeviceIdArea& a, const DeviceIdArea& b)
{
    return SameTextNoCase(a.text.szVendor, sizeof a.text.szVendor, b.text.szVendor, sizeof b.text.szVendor);
}

bool ProductTextsMatch(const DeviceIdArea& a, const DeviceIdArea& b)
{
    return SameTextNoCase(a.text.szProduct, sizeof a.text.szProduct, b.text.szProduct,
                          sizeof b.text.szProduct);
}

}  // namespace

void CDeviceDescription::SetName(const char* name) { CopyText(szName, sizeof szName, name ? name : "?"); }

// The kind kDeviceNone makes a default entry usable as the end of a table.
CDeviceDescription::CDeviceDescription() : Id{}, szSerial{}, dwKind(kDeviceNone), pCreate(nullptr)
{
    SetName(nullptr);
}

CDeviceDescription::CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create,
                                       uint16_t vendorId, uint16_t productId)
    : Id{}, szSerial{}, dwKind(kind), pCreate(create)
{
    Id.usb.wVendorId = vendorId;
    Id.usb.wProductId = productId;
    SetName(name);
}

CDeviceDescription::CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create,
                                       uint16_t vendorId, uint16_t productId, uint16_t vendorId2,
                                       uint16_t productId2)
    : Id{}, szSerial{}, dwKind(kind), pCreate(create)
{
    Id.usb.wVendorId = vendorId;
    Id.usb.wProductId = productId;
    Id.usb.wVendorId2 = vendorId2;
    Id.usb.wProductId2 = productId2;
    SetName(name);
}

// The texts are cut to 7 and 119 characters to fit their fields with a terminating zero.
CDeviceDescription::CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create,
                                       const char* text1, const char* text2)
    : Id{}, szSerial{}, dwKind(kind), pCreate(create)
{
    CopyText(Id.text.szVendor, sizeof Id.text.szVendor, text1);
    CopyText(Id.text.szProduct, sizeof Id.text.szProduct, text2);
    SetName(name);
}

#if LLD_GEN == 1
namespace {

// A device name's kind text and how many fields it takes, its own included;
// the serial is whatever follows them.
struct NameForm {
    const char* text;
    uint32_t kind;
    int fields;
};
// FireWire has no form of its own because FillDeviceName writes those devices as "scsi".
const NameForm kNameForms[] = {
    {"usb", kDeviceUsb, 3},     {"scsi", kDeviceScsi, 3},       {"dualusb", kDeviceDualUsb, 5},
    {"tcpip", kDeviceTcpip, 5}, {"virtual", kDeviceVirtual, 4},
};
// Sizes the field array of the parser, so it must not be less than the largest field count above.
constexpr int kMostNameFields = 5;

const NameForm* FindNameForm(const char* text)
{
    for (const NameForm& form : kNameForms)
        if (strcasecmp(text, form.text) == 0)
            return &form;
    return nullptr;
}

}  // namespace

// The kind is set only once all fields are present. An unknown or short name keeps kDeviceNone,
// which CheckMatch accepts for no record. For "usb:0x3216:0xD010:SERIAL" the form asks for 3
// fields, and the rest, "SERIAL", becomes the serial.
CDeviceDescription::CDeviceDescription(const char* deviceName)
    : Id{}, szSerial{}, dwKind(kDeviceNone), pCreate(nullptr)
{
    SetName(nullptr);
    // Room for 256 characters and the terminating zero; the split below writes into this copy.
    char text[257];
    CopyText(text, sizeof text, deviceName ? deviceName : "");

    // The kind's fields are split at ':'; the serial is the whole rest after
    // them, ':' and all, as FillDeviceName writes it. Empty fields count.
    const char* field[kMostNameFields] = {};
    const char* serial = "";
    const NameForm* form = nullptr;
    int count = 0;
    for (char* p = text; p;) {
        char* colon = std::strchr(p, ':');
        if (colon)
            *colon = '\0';
        field[count++] = p;
        // Null after the last field, which ends the loop.
        p = colon ? colon + 1 : nullptr;
        // The form is looked up on the first pass, so its field count is known before the array
        // could overflow.
        if (!form && !(form = FindNameForm(field[0])))
            return;
        if (count == form->fields) {
            serial = p ? p : "";
            break;
        }
    }
    if (!form || count < form->fields)
        return;

    dwKind = form->kind;
    // Base 0 takes both 0x-prefixed hexadecimal and decimal; text that is no number gives 0.
    auto number = [&](int i) { return static_cast<uint16_t>(std::strtoul(field[i], nullptr, 0)); };
    auto texts = [&](int vendor) {
        CopyText(Id.text.szVendor, sizeof Id.text.szVendor, field[vendor]);
        CopyText(Id.text.szProduct, sizeof Id.text.szProduct, field[vendor + 1]);
    };
    switch (dwKind) {
    case kDeviceUsb:
    case kDeviceDualUsb:
        Id.usb.wVendorId = number(1);
        Id.usb.wProductId = number(2);
        if (dwKind == kDeviceDualUsb) {
            Id.usb.wVendorId2 = number(3);
            Id.usb.wProductId2 = number(4);
        }
        break;
    case kDeviceScsi:
        texts(1);
        break;
    case kDeviceTcpip:
        // Fields 1 and 2, the address and port, are skipped; only the two texts are kept for
        // matching.
        texts(3);
        break;
    case kDeviceVirtual:
        // Field 1 is skipped because FillDeviceName leaves it empty.
        texts(2);
        break;
    }
    CopyText(szSerial, sizeof szSerial, serial);
}
#endif

// The serial can only rule a record out; acceptance still depends on the kinds and identifiers
// below.
bool CDeviceDescription::CheckMatch(const QxDrvDeviceInformation* record) const
{
    const char* recordSerial = record->szSerialNumber;
    size_t recordSerialLen = strnlen(recordSerial, sizeof record->szSerialNumber);
    // A serial missing on either side places no restriction on the match.
    if (szSerial[0] && recordSerialLen) {
        // One byte longer than the field, since a full field has no terminating zero.
        char serial[sizeof record->szSerialNumber + 1];
        std::memcpy(serial, recordSerial, recordSerialLen);
        serial[recordSerialLen] = '\0';
#if LLD_GEN == 1
        // Here the record's serial need only occur somewhere in the description's: "XSN12" accepts
        // a record with "SN12", but not the reverse.
        if (!std::strstr(szSerial, serial))
            return false;
#else
        if (std::strcmp(szSerial, serial) != 0)
            return false;
#endif
    }

    switch (record->dwKind) {
#if LLD_GEN == 1
    case kDeviceUsb:
        return dwKind == kDeviceUsb && SameIds(Id, record->Id, false);
    case kDeviceVirtual:
        return dwKind == kDeviceVirtual && VendorTextsMatch(Id, record->Id);
#else
    case kDeviceUsb:
    case kDeviceVirtual:
        // Virtual devices carry USB ids in this build, so the two kinds may stand in for each
        // other.
        return (dwKind == kDeviceUsb || dwKind == kDeviceVirtual) && SameIds(Id, record->Id, false);
#endif
    case kDeviceScsi:
    case kDeviceFirewire:
        // One matching text is enough, vendor or product.
        return (dwKind == kDeviceScsi || dwKind == kDeviceFirewire) &&
               (VendorTextsMatch(Id, record->Id) || ProductTextsMatch(Id, record->Id));
    case kDeviceDualUsb:
        return dwKind == kDeviceDualUsb && SameIds(Id, record->Id, true);
    case kDeviceTcpip:
        if (dwKind != kDeviceTcpip && dwKind != kDeviceVirtual)
            return false;
        // An empty vendor text accepts any vendor. The record's name comes from szVendorName
        // because its id area holds the address and port.
        return Id.text.szVendor[0] == '\0' ||
               SameTextNoCase(Id.text.szVendor, sizeof Id.text.szVendor, record->szVendorName,
                              sizeof record->szVendorName);
    default:
        return false;
    }
}

void CDeviceDescription::FillDeviceName(LldNamedRecord* record)
{
    char* out = record->szDeviceName;
    const size_t size = sizeof record->szDeviceName;
    const DeviceIdArea& id = record->Id;
    const uint8_t* a = id.tcpip.bAddress;
    bool known = true;
    int n;
    switch (record->dwKind) {
    case kDeviceUsb:
        n = std::snprintf(out, size, "usb:0x%04X:0x%04X", id.usb.wVendorId, id.usb.wProductId);
        break;
    case kDeviceScsi:
    case kDeviceFirewire:
        // The precisions also bound the reads, as these fields may lack a terminating zero.
        n = std::snprintf(out, size, "scsi:%.7s:%.119s", id.text.szVendor, id.text.szProduct);
        break;
    case kDeviceDualUsb:
        n = std::snprintf(out, size, "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", id.usb.wVendorId,
                          id.usb.wProductId, id.usb.wVendorId2, id.usb.wProductId2);
        break;
    case kDeviceTcpip:
#if LLD_GEN == 1
        // In this generation the address bytes are stored in reverse, so bAddress[3] is printed
        // first.
        n = std::snprintf(out, size, "tcpip:%d.%d.%d.%d:%d:%.63s:%.63s", a[3], a[2], a[1], a[0],
                          id.tcpip.wPort, record->szVendorName, record->szModelName);
#else
        n = std::snprintf(out, size, "tcpip:%d.%d.%d.%d:%d:%.63s:%.63s", a[0], a[1], a[2], a[3],
                          id.tcpip.wPort, record->szVendorName, record->szModelName);
#endif
        break;
    case kDeviceVirtual:
#if LLD_GEN == 1
        // The empty second field brings the count to the 4 that the parser expects for "virtual".
        n = std::snprintf(out, size, "virtual::%.7s:%.119s", id.text.szVendor, id.text.szProduct);
#else
        n = std::snprintf(out, size, "virtual:0x%04X:0x%04X", id.usb.wVendorId, id.usb.wProductId);
#endif
        break;
    default:
        n = std::snprintf(out, size, "???");
        known = false;
        break;
    }
#if LLD_GEN == 1
    known = true;
#endif
    size_t serialLen = strnlen(record->szSerialNumber, sizeof record->szSerialNumber);
    // snprintf returns the length it wanted, which can exceed the buffer, so n is checked before
    // it serves as an offset. A serial that does not fit is cut.
    if (known && serialLen && n >= 0 && static_cast<size_t>(n) < size - 1)
        std::snprintf(out + n, size - n, ":%.*s", static_cast<int>(serialLen), record->szSerialNumber);
}

// The table must end with a kDeviceNone entry, the only thing that stops the walk.
bool MatchDeviceArray(const CDeviceDescription* table, const QxDrvDeviceInformation* record)
{
    for (const CDeviceDescription* entry = table; entry->dwKind != kDeviceNone; ++entry)
        if (entry->CheckMatch(record))
            return true;
    return false;
}

bool MatchDefaultDeviceArray(const QxDrvDeviceInformation* record)
{
    return MatchDeviceArray(DeviceConfigurationArray, record);
}
