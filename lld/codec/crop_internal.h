// Page-side crop pipeline: strip collection, side output and the band drivers.
#ifndef LLD_CODEC_CROP_INTERNAL_H
#define LLD_CODEC_CROP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "jpg_internal.h"

constexpr int kMaxSides = 8;

// Stores the status where there is room for it and returns the message code.
inline int64_t jpgCropDone(int64_t msg, int64_t status, int64_t* pStatus) {
  if (pStatus != nullptr) *pStatus = status;
  return msg;
}

// One image block of a side: one JFIF stream of merged strips, or raw lines.
struct JpgImage {
  int32_t nStripNum;
  int32_t nClosed;
  uint8_t* pMemory;
  size_t nMemorySize;  // usable bytes; every allocation has 1,024 more
  size_t nImageSize;
  int32_t nImageLines;
  int32_t nStripLines;
  size_t nSOFHeightPos;
  int32_t nMCUHeight;     // of the block's strips (JPEG blocks)
  uint64_t nHeaderHash;  // of the first strip's header, without its height and interval
  JpgImage* pNextImage;
};

// One page side.
struct JPGCrop {
  JpgImage* pFirst;
  int32_t nIsJpeg;
  int32_t nDoDirectJpegOut;
  int32_t nChannels;
  int32_t nDepth;
  int32_t nChannelSeq;
  int32_t nResolutionX, nResolutionY;
  int32_t nImageWidth;
  int32_t nImageHeight;
  size_t nImageWidthStep;
  int32_t nImageStripNum;
  int32_t nRangeTop, nRangeLeft, nRangeRight, nRangeBottom, nRangeWidth, nRangeHeight;
  size_t nRangeWidthStep;
  int32_t nNowPosOfImage;
  // Raw lines re-encoded as JPEG chunks of up to nRawCapacity lines: the chunks'
  // encoder (its form: quality byte and channel order) and the lines the open chunk
  // has coded, and the lines of a partial MCU row held until the row is whole (in the
  // caller's format).
  uint8_t* pRawBuffer;
  int32_t nRawLines, nRawCapacity;
  JPGContext* pRawEncoder;
  int32_t nRawForm;
  int32_t nRawChunkLines, nRawMCUHeight;
  int32_t nRawBits, nRawChannelType, nRawWidth, nRawXRes, nRawYRes;
  size_t nRawLineBytes;
};

// Test seam: called by a crop export whose call failed, after the side's slot went
// back and before the call returns (null: none).
extern void (*jpgCropFailedSeam)();

// ---- collection (JPGLMJpegCrop) ----
void jpgLMReset(uint8_t* pbyId, bool all);
int64_t jpgLMAssignedImageId(uint8_t* pbyId, int64_t* pStatus);
JpgImage* jpgLMCreateImage(int slot, size_t nImageSize, JpgImage* pImage);
int jpgLMDoJpegResize(JpgImage* pImage, size_t nAddSize);
int64_t jpgLMSetInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpeg, int32_t lDoDirectJpegOut,
                      int32_t lIsCompactMode, int32_t lIsJpegOut, uint8_t byJpegQuality,
                      const uint8_t* pSrc, uint64_t ulSrcJFIFSize, int32_t lBitsPerPixel,
                      int32_t lChannelType, int64_t lWidth, int64_t lHeight, int64_t lWidthStep,
                      int32_t lResolutionX, int32_t lResolutionY, int64_t* pStatus);
int64_t jpgLMFinishInput(uint8_t* pbyId, int32_t lIsRearSide, int32_t lIsJpegOut,
                         uint8_t byJpegQuality, int64_t* pStatus);
JPGCrop* jpgLMSide(int slot);
// Test seam: the in-use mark of side slot entry `slot` (0 to kMaxSides).
int32_t* jpgLMSlotMark(int slot);

// ---- side output (JPGLMJpegCrop) ----
int64_t jpgLMJpegCrop(int32_t lIsContScan, int32_t lDoDirectJpegOutput, uint8_t* pSrc,
                      uint64_t ulSrcJFIFSize, const uint8_t* pSrcRequest,
                      uint64_t ulSrcRequestJFIFSize, int64_t lSrcRequestLines, uint8_t** pDes,
                      uint64_t* pulDesJFIFSize, NIDATA* pNi, DeskewCropResult* pResult,
                      int64_t* pStatus);
int64_t jpgLMJpegCropStrip(int32_t lIsContScan, const uint8_t* pSrcRequest,
                           uint64_t ulSrcRequestJFIFSize, int64_t lSrcRequestLines, uint8_t** pDes,
                           uint64_t* pulDesJFIFSize, int64_t* plDesStripHeight, NIDATA* pNi,
                           DeskewCropResult* pResult, int64_t* pStatus);

// ---- band drivers (JPGJpegCrop) ----
// Hooks around every encode and decode of the crop path; they do nothing.
inline int jpgEncoderRun(int value) { return value; }
inline int jpgDecoderRun(int value) { return value; }
inline int jpgEncoderStop(int value) { return value; }
inline int jpgDecoderStop(int value) { return value; }
// Sampling code and band reserve of a quality byte; code 255 is refused.
struct JPGCropQuality {
  int sampling, reserve, quality;
};
JPGCropQuality jpgCropQuality(int32_t lDoOutputJpeg, int32_t quality_byte);
int64_t JPGQXJpegCrop(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg, uint8_t* pSrc,
                      uint64_t ulJpegSizeSrc, int32_t lBitsPerPixel, int32_t lChannelSeq,
                      int64_t lSrcWidth, int64_t lSrcHeight, int64_t lSrcBytesPerLine,
                      int32_t lXResolution, int32_t lYResolution, int32_t lDoOutputJpeg,
                      int32_t lQuality, uint8_t** pDes, uint64_t* pulJpegSizeDes,
                      int32_t lDesRGBChannelSeq, int64_t* plDesWidth, int64_t* plDesHeight,
                      int64_t* plDesBytesPerLine, int64_t* pStatus);
int64_t JPGQXJpegCropStrip(int32_t lNumThreads, int32_t lDoCrop, int32_t lDoInputJpeg,
                           JPGCrop* pJPGCrop, int32_t lDoOutputJpeg, int64_t lStripHeight,
                           int32_t lQuality, uint8_t** pDes, uint64_t* pulJpegSizeDes,
                           int32_t lDesRGBChannelSeq, int64_t* plDesStripHeight,
                           int64_t* plDesWidth, int64_t* plDesHeight, int64_t* plDesBytesPerLine,
                           int64_t* pStatus);

// Copies `width` pixels from src (its size and channel order) to dst (its size and
// order); with equal kinds or gray the bytes are copied as they are.
void jpgCropConvertLine(const uint8_t* src, int src_bpp, int src_order, uint8_t* dst, int dst_bpp,
                        int dst_order, int64_t width);

// ---- content range (JPGInfoSettings) ----
int jpgPositionHistogram(const uint8_t* band, int bits, int bpp, int order, int width, int height,
                         int64_t bpl, int xres, int yres, int start, int lines, int distance,
                         int32_t* columns, int32_t* rows, int32_t* reference);
int jpgGetPosition(const int32_t* count, int length, int half_window, int threshold, int min_span,
                   int* first, int* end);

#endif
