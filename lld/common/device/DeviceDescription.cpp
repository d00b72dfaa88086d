#include "DeviceDescription.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Copies at most `size - 1` bytes of `src` and terminates the copy.
void CopyText(char* dst, size_t size, const char* src)
{
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Compares two fixed fields that may lack their terminating zero.
bool SameTextNoCase(const char* a, size_t aSize, const char* b, size_t bSize)
{
    size_t an = strnlen(a, aSize), bn = strnlen(b, bSize);
    return an == bn && strncasecmp(a, b, an) == 0;
}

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

CDeviceDescription::CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create,
                                       const char* text1, const char* text2)
    : Id{}, szSerial{}, dwKind(kind), pCreate(create)
{
    CopyText(Id.text.szVendor, sizeof Id.text.szVendor, text1);
    CopyText(Id.text.szProduct, sizeof Id.text.szProduct, text2);
    SetName(name);
}

#if LLD_GEN == 1
CDeviceDescription::CDeviceDescription(const char* deviceName)
    : Id{}, szSerial{}, dwKind(kDeviceNone), pCreate(nullptr)
{
    SetName(nullptr);
    char text[257];
    CopyText(text, sizeof text, deviceName ? deviceName : "");

    // Split at ':' into at most 16 fields; empty fields count.
    const char* field[16] = {};
    int count = 0;
    char* p = text;
    while (count < 16) {
        field[count++] = p;
        char* colon = std::strchr(p, ':');
        if (!colon)
            break;
        *colon = '\0';
        p = colon + 1;
    }
    auto number = [&](int i) { return static_cast<uint16_t>(std::strtoul(field[i], nullptr, 0)); };
    auto serialAt = [&](int i) {
        if (i < count)
            CopyText(szSerial, sizeof szSerial, field[i]);
    };

    if (strcasecmp(field[0], "usb") == 0 && count >= 3) {
        dwKind = kDeviceUsb;
        Id.usb.wVendorId = number(1);
        Id.usb.wProductId = number(2);
        serialAt(3);
    } else if (strcasecmp(field[0], "scsi") == 0 && count >= 3) {
        dwKind = kDeviceScsi;
        CopyText(Id.text.szVendor, sizeof Id.text.szVendor, field[1]);
        CopyText(Id.text.szProduct, sizeof Id.text.szProduct, field[2]);
        serialAt(3);
    } else if (strcasecmp(field[0], "dualusb") == 0 && count >= 5) {
        dwKind = kDeviceDualUsb;
        Id.usb.wVendorId = number(1);
        Id.usb.wProductId = number(2);
        Id.usb.wVendorId2 = number(3);
        Id.usb.wProductId2 = number(4);
        serialAt(5);
    } else if (strcasecmp(field[0], "tcpip") == 0 && count >= 5) {
        dwKind = kDeviceTcpip;
        CopyText(Id.text.szVendor, sizeof Id.text.szVendor, field[3]);
        CopyText(Id.text.szProduct, sizeof Id.text.szProduct, field[4]);
        serialAt(5);
    } else if (strcasecmp(field[0], "virtual") == 0 && count >= 4) {
        dwKind = kDeviceVirtual;
        CopyText(Id.text.szVendor, sizeof Id.text.szVendor, field[2]);
        CopyText(Id.text.szProduct, sizeof Id.text.szProduct, field[3]);
        serialAt(4);
    }
}
#endif

bool CDeviceDescription::CheckMatch(const QxDrvDeviceInformation* record) const
{
    const char* recordSerial = record->szSerialNumber;
    size_t recordSerialLen = strnlen(recordSerial, sizeof record->szSerialNumber);
    if (szSerial[0] && recordSerialLen) {
        char serial[sizeof record->szSerialNumber + 1];
        std::memcpy(serial, recordSerial, recordSerialLen);
        serial[recordSerialLen] = '\0';
#if LLD_GEN == 1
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
        return (dwKind == kDeviceUsb || dwKind == kDeviceVirtual) && SameIds(Id, record->Id, false);
#endif
    case kDeviceScsi:
    case kDeviceFirewire:
        return (dwKind == kDeviceScsi || dwKind == kDeviceFirewire) &&
               (VendorTextsMatch(Id, record->Id) || ProductTextsMatch(Id, record->Id));
    case kDeviceDualUsb:
        return dwKind == kDeviceDualUsb && SameIds(Id, record->Id, true);
    case kDeviceTcpip:
        if (dwKind != kDeviceTcpip && dwKind != kDeviceVirtual)
            return false;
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
        n = std::snprintf(out, size, "scsi:%.7s:%.119s", id.text.szVendor, id.text.szProduct);
        break;
    case kDeviceDualUsb:
        n = std::snprintf(out, size, "dualusb:0x%04X:0x%04X:0x%04X:0x%04X", id.usb.wVendorId,
                          id.usb.wProductId, id.usb.wVendorId2, id.usb.wProductId2);
        break;
    case kDeviceTcpip:
#if LLD_GEN == 1
        n = std::snprintf(out, size, "tcpip:%d.%d.%d.%d:%d:%.63s:%.63s", a[3], a[2], a[1], a[0],
                          id.tcpip.wPort, record->szVendorName, record->szModelName);
#else
        n = std::snprintf(out, size, "tcpip:%d.%d.%d.%d:%d:%.63s:%.63s", a[0], a[1], a[2], a[3],
                          id.tcpip.wPort, record->szVendorName, record->szModelName);
#endif
        break;
    case kDeviceVirtual:
#if LLD_GEN == 1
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
    if (known && serialLen && n >= 0 && static_cast<size_t>(n) < size - 1)
        std::snprintf(out + n, size - n, ":%.*s", static_cast<int>(serialLen), record->szSerialNumber);
}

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
