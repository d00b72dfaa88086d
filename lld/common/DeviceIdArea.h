// Identifiers of a device record and a device-table entry.
#pragma once

#include <cstdint>

// By connection kind.
union DeviceIdArea {
    struct {
        uint16_t wVendorId;
        uint16_t wProductId;
        uint16_t wVendorId2;
        uint16_t wProductId2;
    } usb;
    struct {
        char szVendor[8];
        char szProduct[120];
    } text;
    struct {
        uint8_t bAddress[4];
        uint16_t wPort;
    } tcpip;
    uint8_t bRaw[128];
};
static_assert(sizeof(DeviceIdArea) == 128, "id area size");
