// Device-table entries and device-id strings.
#pragma once

#include <cstdint>

#include "DeviceRecord.h"

class CScanner;
typedef CScanner* (*ScannerFactory)();

enum : uint32_t {
    kDeviceNone = 0,
    kDeviceUsb = 1,
    kDeviceScsi = 2,
    kDeviceFirewire = 3,
    kDeviceDualUsb = 0x101,
    kDeviceTcpip = 0x201,
    kDeviceVirtual = 0xF01,
};

class CDeviceDescription {
public:
    CDeviceDescription();
    CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create, uint16_t vendorId,
                       uint16_t productId);
    CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create, uint16_t vendorId,
                       uint16_t productId, uint16_t vendorId2, uint16_t productId2);
    CDeviceDescription(uint32_t kind, const char* name, ScannerFactory create, const char* text1,
                       const char* text2);
#if LLD_GEN == 1
    // Parses a device name string such as "usb:0x3216:0xD010:SERIAL".
    explicit CDeviceDescription(const char* deviceName);
#endif

    bool CheckMatch(const QxDrvDeviceInformation* record) const;
    // Writes the device-id string into the first 256 bytes of the record.
    static void FillDeviceName(LldNamedRecord* record);

    char szName[64];
    DeviceIdArea Id;
    char szSerial[128];
    uint32_t dwKind;
    ScannerFactory pCreate;

private:
    void SetName(const char* name);
};

// The build's device table, ended by an entry of kind 0.
extern const CDeviceDescription DeviceConfigurationArray[];

// True when an entry of `table` before its end entry accepts the record.
bool MatchDeviceArray(const CDeviceDescription* table, const QxDrvDeviceInformation* record);
bool MatchDefaultDeviceArray(const QxDrvDeviceInformation* record);
