// Header that leads every packet in a scan job's pipes; written and read as
// one block in host byte order (the pipes never leave the process).
#pragma once

#include <cstdint>

#if LLD_GEN == 1

struct ImagePacketHeader {
    uint32_t type;
    uint8_t bADFStatus;  // bit 0: paper still in the feeder
    uint8_t bReserved[3];
    uint32_t dwSize;           // payload bytes that follow
    uint32_t dwEffectiveSize;  // image bytes of the payload
    uint32_t dwStatus;
    uint32_t dwStatusLong;
    uint32_t dwMessageStatus;
    uint32_t dwMessageStatusLong;
    uint8_t blJobFinished;
    uint8_t blLastImagePacket;
    uint8_t bReserved2[2];
};
static_assert(sizeof(ImagePacketHeader) == 36, "generation-1 packet header size");

#else

enum ImagePacketType : uint32_t {
    kPacketImageData = 0,
    kPacketEndOfFile = 1,
    kPacketEndOfStack = 2,
    kPacketEndOfPage = 3,
    kPacketReleaseUnit = 4,
    kPacketImageInformation = 6,
    kPacketMicrData = 7,
};

struct ImagePacketHeader {
    uint32_t type;
    uint8_t bADFStatus;  // bit 0: another sheet follows in the feeder
    uint8_t bReserved[3];
    uint32_t dwSize;           // payload bytes that follow
    uint32_t dwEffectiveSize;  // image bytes of the payload
    int32_t lStatusLong;       // error carried to the reader, 0 none
    int32_t lMessageStatusLong;
    uint8_t blJobFinished;      // the reader ends after this packet
    uint8_t blLastImagePacket;  // last image packet of a page
    uint8_t bReserved2[2];
};
static_assert(sizeof(ImagePacketHeader) == 28, "packet header size");

// Payload of an image-information packet: 150 bytes, packed.
#pragma pack(push, 1)
struct ImageInformationPayload {
    uint32_t dwImageWidth;
    uint32_t dwImageHeight;
    uint32_t dwImageSize;
    uint16_t wImageJPEGDRI;
    uint32_t dwBytesPerLine;
    uint32_t dwImageScanMode;
    uint8_t bQuantTable0[64];
    uint8_t bQuantTable1[64];
};
#pragma pack(pop)
static_assert(sizeof(ImageInformationPayload) == 150, "image information payload size");

#endif
