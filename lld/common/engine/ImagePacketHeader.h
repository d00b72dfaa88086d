// Header that leads every packet in a scan job's pipes; written and read as
// one block in host byte order (the pipes never leave the process).
#pragma once

#include <cstdint>

#include <cstddef>

#if LLD_GEN == 1

enum ImagePacketType : uint32_t {
    kPacketImageData = 0,  // image bytes; with dwSize 0 a status only
    kPacketEndOfPage = 1,
    kPacketReleaseUnit = 2,  // the sheet is out; blJobFinished ends the job
    kPacketJpegInformation = 4,
    kPacketMicrData = 5,
};

struct ImagePacketHeader {
    uint32_t type;
    uint8_t bADFStatus;  // bit 0: paper still in the feeder
    uint8_t bReserved[3];
    uint32_t dwSize;           // payload bytes that follow
    uint32_t dwEffectiveSize;  // image bytes of the payload
    uint32_t dwStatus;         // failure pair, 0 none
    uint32_t dwStatusLong;
    uint32_t dwMessageStatus;  // tolerated event (multi-feed, skew), 0 none
    uint32_t dwMessageStatusLong;
    uint8_t blJobFinished;      // on a release unit: the job ends with this page
    uint8_t blLastImagePacket;  // last data packet of a page
    uint8_t bReserved2[2];
};
static_assert(sizeof(ImagePacketHeader) == 36, "generation-1 packet header size");
static_assert(offsetof(ImagePacketHeader, bADFStatus) == 4, "bADFStatus offset");
static_assert(offsetof(ImagePacketHeader, dwSize) == 8, "dwSize offset");
static_assert(offsetof(ImagePacketHeader, dwEffectiveSize) == 12, "dwEffectiveSize offset");
static_assert(offsetof(ImagePacketHeader, dwStatus) == 16, "dwStatus offset");
static_assert(offsetof(ImagePacketHeader, dwStatusLong) == 20, "dwStatusLong offset");
static_assert(offsetof(ImagePacketHeader, dwMessageStatus) == 24, "dwMessageStatus offset");
static_assert(offsetof(ImagePacketHeader, dwMessageStatusLong) == 28, "dwMessageStatusLong offset");
static_assert(offsetof(ImagePacketHeader, blJobFinished) == 32, "blJobFinished offset");
static_assert(offsetof(ImagePacketHeader, blLastImagePacket) == 33, "blLastImagePacket offset");

// Payload of a JPEG-information packet: the page's device JPEG sizes from the
// end-of-page sense data and the two quantisation tables of the job.
struct JpegInformationPayload {
    uint32_t dwImageWidth;
    uint32_t dwImageHeight;
    uint32_t dwImageSize;
    uint8_t bQuantTable0[64];  // luminance
    uint8_t bQuantTable1[64];  // chrominance
};
static_assert(sizeof(JpegInformationPayload) == 140, "JPEG information payload size");
static_assert(offsetof(JpegInformationPayload, bQuantTable0) == 12, "luminance table offset");
static_assert(offsetof(JpegInformationPayload, bQuantTable1) == 76, "chrominance table offset");

// Payload of a MICR packet: the 24-byte MICR record, then its 80 characters.
// The record's pointer field means nothing inside the pipe.
struct MicrDataPayload {
    int64_t RecordNo;
    uint32_t FontType;
    uint8_t bReserved[4];
    uint64_t qwPointer;
    uint8_t bMicrData[80];
};
static_assert(sizeof(MicrDataPayload) == 104, "MICR payload size");
static_assert(offsetof(MicrDataPayload, FontType) == 8, "FontType offset");
static_assert(offsetof(MicrDataPayload, bMicrData) == 24, "MICR characters offset");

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
