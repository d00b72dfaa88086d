// Exported C interface of the JPEG codec library.
#ifndef LLD_CODEC_LUMETRA_H
#define LLD_CODEC_LUMETRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The eight functions the drivers name bind inside the library; a library
// that only names them imports them with default visibility instead.
#ifndef LUMETRA_SHARED
#define LUMETRA_SHARED __attribute__((visibility("protected")))
#endif
#define LUMETRA_EXPORT __attribute__((visibility("default")))

#pragma pack(push, 1)

// Image description shared with the caller (269 bytes, little-endian fields).
// Bytes the codec does not use are carried unchanged.
typedef struct NIDATA {
  uint8_t Reserved0[28];
  struct {
    uint8_t ScanType;        // 28: page side of a crop call
    uint8_t ScanMode;        // 29: pixel kind (low 7 bits); bit 7 JPEG crop input
    uint8_t BitsPerPixel;    // 30
    uint8_t SamplePerPixel;  // 31
    uint16_t XOffset;        // 32
    uint16_t YOffset;        // 34
    uint32_t Pixel;          // 36
    uint32_t Line;           // 40
    uint16_t CurPages;       // 44
    uint8_t Reserved1[2];
    uint16_t XRes;           // 48
    uint16_t YRes;           // 50
    uint32_t BytesPerLine;   // 52
    uint8_t Reserved2[8];
  } InImage;
  union {
    struct {
      uint16_t OutMode;  // 64
      uint8_t Reserved3[45];
      struct {
        uint8_t Compression;  // 111
        uint8_t Reserved[9];
        uint8_t JPEGQuality;  // 121
      } Gray;
      uint8_t Reserved4[55];
      struct {
        uint8_t Compression;  // 177
        uint8_t JPEGQuality;  // 178
      } Color;
      uint8_t Reserved5[4];
      uint8_t CropOption;      // 183
      uint8_t EdgeOption;      // 184
      uint32_t ImageWidth;     // 185
      uint32_t ImageHeight;    // 189
      uint8_t Reserved6[11];   // holds LMJPGImageId at 200
      uint8_t CleanupOption;   // 204
      uint8_t Reserved7[28];
    } OutImage;
    struct {
      uint8_t Reserved8[136];
      uint8_t LMJPGImageId;  // 200: slot held between calls
    };
  };
  struct {
    uint16_t JPEGDecodePosY;   // 233
    uint16_t JPEGDecodeLines;  // 235
  } Jpeg;
  uint8_t Reserved9[32];
} NIDATA;

// Two NUL-terminated texts: TIFF tag 0x0131, then tag 0x013B.
typedef struct EXIFImageInfo {
  char szText1[256];
  char szText2[256];
} EXIFImageInfo;

typedef struct DeskewCropResult {
  int32_t lResult;
  uint8_t Reserved[256];
} DeskewCropResult;

#pragma pack(pop)

LUMETRA_SHARED int InitializeLib(void* reserved);
LUMETRA_EXPORT int InitializeLibEx(void* reserved, int32_t* capabilities);
LUMETRA_SHARED int TerminateLib(void);
LUMETRA_SHARED int SetDebugMode(int32_t level, const char* folder);
LUMETRA_EXPORT int64_t GetLumetraVersion(int64_t len, char* buf);
LUMETRA_SHARED int64_t JpegEncoder(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                   uint64_t* pulJFIFSize, int64_t* pStatus);
LUMETRA_EXPORT int64_t JpegEncoderEXIF(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                       EXIFImageInfo* pInfo, uint64_t* pulJFIFSize,
                                       int64_t* pStatus);
LUMETRA_SHARED int64_t JpegDecoder(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                   uint64_t* pulJpegSize, int64_t* pStatus);
LUMETRA_EXPORT int64_t JpegDecoderEXIF(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                       EXIFImageInfo* pInfo, uint64_t* pulJpegSize,
                                       int64_t* pStatus);
LUMETRA_EXPORT int64_t JpegCropEx(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                  DeskewCropResult* pResult, uint64_t* pulDesJFIFSize,
                                  int64_t* pStatus, uint64_t ulSrcSize,
                                  int64_t* plDesStripHeight);
LUMETRA_SHARED int64_t JpegCrop(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                uint64_t* pulDesJFIFSize, int64_t* pStatus, uint64_t ulSrcSize,
                                int64_t* plDesStripHeight);
LUMETRA_EXPORT int64_t JpegCropContEx(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                      DeskewCropResult* pResult, uint64_t* pulDesJFIFSize,
                                      int64_t* pStatus, uint64_t ulSrcSize,
                                      uint8_t* pSrcRequest, uint64_t ulSrcRequestSize,
                                      int64_t lSrcRequestLines, int64_t* plDesStripHeight);
LUMETRA_SHARED int64_t JpegCropCont(uint8_t* pSrc, uint8_t** pDes, NIDATA* pNi,
                                    uint64_t* pulDesJFIFSize, int64_t* pStatus,
                                    uint64_t ulSrcSize, uint8_t* pSrcRequest,
                                    uint64_t ulSrcRequestSize, int64_t lSrcRequestLines,
                                    int64_t* plDesStripHeight);
LUMETRA_SHARED int FreeMemory(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
