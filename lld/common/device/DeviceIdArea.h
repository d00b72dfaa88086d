/* Identifiers of a device record and a device-table entry. Plain C: the
   generation-1 interface hands the area to its caller. */
#ifndef LLD_DEVICE_ID_AREA_H
#define LLD_DEVICE_ID_AREA_H

#include <stdint.h>

/* By connection kind. */
typedef union DeviceIdArea {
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
} DeviceIdArea;

#ifdef __cplusplus
static_assert(sizeof(DeviceIdArea) == 128, "id area size");
#else
_Static_assert(sizeof(DeviceIdArea) == 128, "id area size");
#endif

#endif
