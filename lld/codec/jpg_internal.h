// Internal structures and entry points of the JPEG codec engine.
#ifndef LLD_CODEC_JPG_INTERNAL_H
#define LLD_CODEC_JPG_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "lumetra.h"

// Engine results.
enum : int32_t {
  JPGMsg_Ok = 1,
  JPGMsg_BadArg = -2,
  JPGMsg_Unsupported = -4,
  JPGMsg_NoImage = -6,
  JPGMsg_Busy = -8,
  JPGMsg_NoMemory = -9,
  JPGMsg_BadData = -301,
  JPGMsg_NoMarker = -302,
};

constexpr int kMaxSlots = 64;
constexpr uint32_t kEncInitSize = 0x200000;
constexpr uint32_t kGrowSize = 0x100000;
constexpr uint32_t kEncReserveMax = 0x4000000;  // the encoder's first stream block at most
// Zeroed bytes behind every node's data: the bit reader loads 8 bytes at a time and may stand up to 4 bytes past the end.
constexpr uint32_t kNodeSlack = 16;

struct JPGBlockArea {
  int32_t lCoef[256];
  int32_t lBlockCount;
};

constexpr int kFastBits = 10;

// One segment of entropy-coded data. A decoder node and its bytes are one allocation
// (pData points behind the node); the encoder's node grows its data apart.
struct JPGECSNode {
  uint8_t* pData;
  uint32_t ulSize;
  uint32_t ulPos;
  int32_t lBitPos;
  int32_t lMCUCount;
  int32_t lDCPred[4];
  int64_t lSegment;  // decoder: restart segment number, placed by its RST marker
  JPGECSNode* pNext;
};

struct JPGQuantTable {
  uint8_t byQuant[64];
  int32_t lFactor[64];
  // Decoder: multipliers with 8 more fraction bits, (q * AAN + 8) >> 4, for
  // (coef * m + 128) >> 8. lFine is 1 when some lFactor is far off
  // (jpgFactorAccurate): the table then dequantises with these, every entry (small
  // quantisers come together, and errors of 2 % in their large coefficients add up
  // to several levels at text edges); a table of accurate factors keeps lFactor.
  int32_t lFineFactor[64];
  int32_t lFine;
};

// True when a factor built with shift `shift` lies within 2 % of its exact value,
// q * AAN / 2^shift (q * AAN is `scaled`). Far-off factors come from small quantisers,
// mostly at high frequencies; the tables that hold them go finer.
inline bool jpgFactorAccurate(int32_t factor, int32_t scaled, int shift) {
  const int64_t diff = (int64_t(factor) << shift) - scaled;
  return (diff < 0 ? -diff : diff) * 50 <= scaled;
}

struct JPGHuffTable {
  int32_t lCount;
  uint8_t byBits[16];
  uint8_t byValues[256];
  uint16_t wCodes[256];
  uint8_t byLengths[256];
  uint8_t byIndexOfValue[256];
  // Encoder, by symbol with s = symbol & 15 extra bits: (code << s) << 8 | (length + s).
  uint64_t ullSymbolBits[256];
  uint8_t byFirstByOnes[17];
  int32_t lShortCount;
  uint8_t byLookup8[256];
  // Decoder helpers for codes longer than 8 bits (canonical order by length).
  int32_t lMaxCode[18];
  int32_t lValOffset[18];
  // (length << 8) | symbol of the code the next kFastBits bits begin with; 0: longer code.
  uint16_t wFast[1 << 10];
  // Whole AC codes whose code and extra bits fit in kFastBits bits:
  // (value << 16) | (positions to move on << 8) | total length; 0: a longer code.
  // Zero runs move on by their run and write a zero, end of block by 64.
  int32_t lFastCoef[1 << 10];
};

// A quantisation table's divisors d (natural order) for truncating division: the exact
// reciprocals floor(2^32 / d) + 1 (for |v| < 2^17 and d < 2^12). For 16-bit lanes, with
// c = ceil(log2 d): mul = ceil(2^(15 + c) / d) and scale = 2^(16 - c), so that
// |v| / d = ((2|v| * mul) >> 16) * scale >> 16 for every |v| < 2^15 (the error of
// mul, below d, times |v| stays below 2^(15 + c)); d = 1 has mul 0 and one = 0xFFFF,
// which passes |v| through; d >= 2^15 has all three 0. A divisor far from its exact
// value is replaced by that value (jpgQuantDivisors): the same 16-bit form with one
// added to the quotient, and recip the multiplier that gives the same quotients.
struct JPGDivisors {
  uint64_t recip[64];
  uint16_t mul[64];
  uint16_t scale[64];
  uint16_t one[64];
};

// One quantised block ready for Huffman coding.
struct JPGCodedBlock {
  uint64_t nz;  // zig-zag positions 1 to 63 holding a non-zero coefficient, as bits
  // By zig-zag position: the quantised DC coefficient, then the AC coefficients
  // clamped to -1023..1023.
  int16_t coef[64];
};

struct JPGContext {
  uint8_t* pJFIF;
  uint32_t ulJFIFSize;
  uint32_t ulJFIFBlock;  // encoder: bytes the finished stream's block holds
  int32_t lKeepStream;   // encoder: the stream's block is the thread's working block
  int32_t lNoReserve;    // encoder: the stream's block is taken as it is (no reserve)
  int32_t lCompactMode;
  JPGECSNode* pFirstNode;
  JPGECSNode* pCurrentNode;
  int32_t lStripCount;
  int32_t lNextNode;
  int32_t lStripMCUCount;
  int32_t lBytesPerPixel;
  int32_t lChannelSeq;
  int32_t lComponents;
  int32_t lPrecision;
  int32_t lWidth;
  int32_t lHeight;
  int32_t lXResolution;
  int32_t lYResolution;
  int32_t lNoColorTransform;
  int32_t lSOFMarker;
  uint8_t byHSampling[4];
  uint8_t byVSampling[4];
  uint8_t byHRepeat[4];
  uint8_t byVRepeat[4];
  int32_t lMCUWidth;
  int32_t lMCUHeight;
  uint8_t byQuantSelect[4];
  JPGQuantTable* pQuantTable[4];
  uint8_t byDCSelect[4];
  JPGHuffTable* pDCTable[4];
  uint8_t byACSelect[4];
  JPGHuffTable* pACTable[4];
  uint8_t* pZeroPosition;
  // Decoder: damaged data met in a stream without restart intervals; nothing after it
  // can be placed, so every later MCU comes out flat.
  int32_t lDamaged;
  // Encoder: one MCU row of pixels padded to whole MCUs, and one of plain coded bytes
  // (stuffed into the stream row by row).
  uint8_t* pRowScratch;
  uint32_t ulRowScratchSize;
  // Encoder: the quantisation divisors.
  JPGDivisors divisors[4];
  // Encoder: the component blocks of the MCU being coded.
  JPGBlockArea lBlocks[4];
};

// Zig-zag order: entry k is the natural index of the k-th coefficient.
extern const uint8_t pZz2Org[64];
// AAN scale factors, 16384 * a(r) * a(c).
extern const int32_t kAANScale[64];

// ---- allocator, accounting, log (Public, debug) ----
void* AllocateMemory(void* buffer, uint64_t size, uint16_t flags);
void* AllocateMemoryInternal(void* buffer, uint64_t size, uint16_t flags);
void FreeMemoryInternal(void* buffer);
// Working blocks kept between images, one of each kind a thread, so that their pages
// stay in place whatever the allocator's thresholds: an encoder's stream block, a page
// side's strip block and the block a whole-image stream went out in, given back by the
// caller (FreeMemory). A block above kWorkBlockMax is not kept.
enum : int { kWorkStream = 0, kWorkStrip = 1, kWorkGivenBack = 2, kWorkKinds = 3 };
constexpr size_t kWorkBlockMax = size_t(65) << 20;
// The calling thread's kept block of `kind` (an internal block holding *size bytes,
// the caller's from now on), or null when it keeps none.
void* jpgTakeWorkBlock(int kind, size_t* size);
// Keeps an internal block of `kind` for the calling thread: the larger of it and the
// one kept already stays, the other is freed.
void jpgKeepWorkBlock(int kind, void* block);
// Records `block`, an internal block a whole-image encode hands out, as the calling
// thread's: FreeMemory on this thread while the library is started keeps it as the
// thread's kWorkGivenBack block.
void jpgHandOut(void* block);
// Makes the calling thread's kWorkGivenBack block its kWorkStream block (the one kept
// there is freed); false where it keeps none or the caller's allocation functions are
// set.
bool jpgStreamFromGivenBack();
// Frees every thread's kept blocks (a thread's also go when it ends); true when there
// were any. A refused allocation and a change of the allocation functions give them
// back; TerminateLib drops them with the threads' records.
bool jpgReleaseWorkBlocks();
// Frees every thread's kept blocks and their records, and the thread key behind them
// (TerminateLib's last call).
void jpgDropWorkThreads();
// Bytes an internal block holds.
size_t jpgUsableSize(void* buffer);
// An internal block cut or grown to `size` bytes, or null when the allocator refuses;
// the block then stays as it was.
void* jpgFitMemory(void* buffer, uint64_t size);
// No caller's allocation functions are set: internal blocks may be handed out.
bool jpgDefaultAllocator();
// Test seam: the functions behind the internal blocks in place of the C run-time ones
// (all four, or none for those); they must also take the blocks made before them. The
// kept working blocks are freed first.
void jpgSetInternalAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                                  size_t (*sz)(void*));
int SetAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                      size_t (*sz)(void*));
void MemoryUsage_Add(void* old_buf, void* new_buf, uint32_t size);
void MemoryUsage_Sub(void* buffer);
void MemoryUsage_Reset();
uint32_t MemoryUsage_Current();
uint32_t MemoryUsage_Max();
void MDBG(uint32_t level, const char* name, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void MDBG_IMG(uint32_t level, const void* image, int width, int height, int bpl, int mode, int xres,
              int yres, const char* name);
void MDBG_RAWLv(uint32_t level, const void* data, uint32_t size, const char* name);
void DebugVarInitilize(uint32_t level, const char* folder);
uint32_t DebugLevel();
bool DebugEnabled(uint32_t level);
void SetDebugFolder(const char* folder);
extern int nLMInitializeCount;
int GetInitializeStatus();
constexpr uint16_t kAllocZero = 0x40;
constexpr uint32_t kAccountingBit = 0x20000000;

#define JLOG(level, unit, fmt, ...)                                                    \
  do {                                                                                 \
    if (DebugEnabled(level))                                                           \
      MDBG(level, "", "", "[%s:%d] %s " fmt, unit, __LINE__, __func__, ##__VA_ARGS__); \
  } while (0)

// ---- common (JPGCommon) ----
int jpgGetRGBChannelSequence(int channels, int order, int32_t* positions);
// True when the colour bytes of `order` lie inside a pixel of `bytes` bytes (1, 3 or 4);
// fills `positions` (may be null) as jpgGetRGBChannelSequence does.
bool jpgChannelsFitPixel(int bytes, int order, int32_t* positions = nullptr);
int jpgIsBigEndian();
void* jpgAllocateRetry(void* buffer, uint64_t size);
void* jpgAllocateRetryExt(void* buffer, uint64_t size);

// ---- node chain and table builders (JPGInfoSettings) ----
// The buffer of a node's coded data, *pulSize bytes of which ulUsed are written. It is
// kept as it is while its free room (*pulSize - ulUsed) is larger than ulGrowSize, and
// otherwise grows by ulGrowSize (none yet: ulInitSize); *pulSize follows. Contract: the
// caller writes at most ulGrowSize bytes behind ulUsed before it asks again, so a kept
// buffer always has room for them. Null, the old buffer as it was, when memory runs out.
uint8_t* jpgAllocateECSData(uint8_t* pData, uint32_t ulUsed, uint32_t* pulSize,
                            uint32_t ulInitSize, uint32_t ulGrowSize);
// The block of a node with data at a capacity of `size` bytes, at least its own (grown
// in place where the allocator can), or null with the block unchanged.
uint8_t* jpgGrowECSData(uint8_t* pData, uint32_t* pulSize, uint64_t size);
JPGECSNode* jpgAllocateFirstECS(int32_t* plCount, uint32_t ulInitSize, uint32_t ulGrowSize);
void jpgFreeECS(JPGECSNode* first);
void jpgResetJpeg(JPGContext* ctx);
int jpgBuildQuantTb(int nFlag, JPGQuantTable* table, int nShift);
int jpgBuildHuffTb(JPGHuffTable* table);
int jpgSortHuffTb(JPGHuffTable* table);
int jpgBuildZeroPositionTable(int nFlag, uint8_t* table);
// True when the BITS list fits the code space with the all-ones code left free.
bool jpgHuffTableValid(const JPGHuffTable* table);

// ---- encoder (JPGEncoder) ----
int jpgInitBaselineDCTQuantTb(JPGQuantTable* const* pair, int32_t lQuality);
int jpgInitBaselineDCTHuffmanTb(JPGHuffTable* const* dc_pair, JPGHuffTable* const* ac_pair);
void jpgCreateRGBToYCbCr(int32_t (*tables)[256], int shift);
const int32_t (*jpgEncoderColorTables())[256];
void jpgSetBuffer(const uint8_t* src, uint8_t* dst, int bits, int bpp, int width, int rows,
                  size_t src_stride, int padded_width, int padded_rows, size_t dst_stride);
void jpgSampling_C1(const uint8_t* pixel, JPGBlockArea* area, size_t stride, int mcu_w, int mcu_h);
void jpgSampling_C3(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                    const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                    const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                    const uint8_t* vrep);
void jpgQuantDivisors(const JPGQuantTable* table, JPGDivisors* divisors);

struct JPGBitWriter {
  uint8_t* out;      // next byte to write
  uint64_t acc;      // pending bits, right-aligned
  int nbits;         // number of pending bits
};
// Fills ullSymbolBits from the built codes.
void jpgBuildHuffCodes(JPGHuffTable* table);
// Codes `mcus` MCUs whose blocks lie side by side in `area`, each component's blocks
// in order (more than one MCU only where the area holds them: one block a component).
void jpgEncodeMCU(JPGBitWriter* bw, const JPGContext* ctx, JPGBlockArea* area, int32_t* dc_pred,
                  int mcus);
// Copies plain coded bytes to dst with a 0x00 inserted after every 0xFF (eight bytes
// at a time while they hold none); returns the bytes written (at most 2 * n).
size_t jpgStuffBytes(const uint8_t* src, size_t n, uint8_t* dst);
// The pending bits of a node's stream (its partial last byte); and back, the whole
// bytes stuffed, the partial byte behind them.
void jpgBitWriterLoad(JPGBitWriter* bw, JPGECSNode* node);
void jpgBitWriterStore(JPGBitWriter* bw, JPGECSNode* node);
// Writes the stream's segments from SOI to SOS at out (room for kMaxHeaderBytes).
int jpgWriteJFIFHeader(const JPGContext* ctx, uint8_t* out, size_t* length);
constexpr size_t kMaxHeaderBytes = 2 + 18 + 61 + 4 * 69 + 19 + 8 * (19 + 256) + 14;
int jpgWriteEXIFAPP1(const EXIFImageInfo* info, uint8_t* buffer, size_t* position);
void jpgPutWord_LittleEndian(uint32_t value, uint8_t* buffer, size_t* position);
void jpgPutDWord_LittleEndian(uint32_t value, uint8_t* buffer, size_t* position);
// Worst-case coded bytes of one block (DC and 63 AC codes with their bits), before
// stuffing (at most twice as many after it).
constexpr size_t kMaxBlockBytes = 256;

// ---- decoder (JPGDecoder) ----
int jpgReadJFIFInfo(JPGContext* ctx, const uint8_t* stream, uint32_t length, int nDoReadInfoOnly);
// Decodes `count` MCUs from one node; block j of component c goes to planes[c] +
// (j / H) * 8 lines + (j % H) * 8 samples, each plane with its own stride, and
// plane c moves on by advance[c] bytes per MCU. `coef` is 64 zeroed coefficients
// of scratch, handed back zeroed.
int jpgDecodeMCU(JPGECSNode* node, const JPGContext* ctx, uint8_t* const* planes,
                 const size_t* strides, const size_t* advance, int count, int16_t* coef);
// Turns component rows (component c sampled every hrep[c] pixels and vrep[c] lines)
// into the caller's pixels: bytes per pixel, channel order, optional colour transform.
// Writes `count` MCUs of mid-level samples (128), laid out as jpgDecodeMCU lays them:
// what a lost or damaged MCU shows.
void jpgFlatMCU(const JPGContext* ctx, uint8_t* const* planes, const size_t* strides,
                const size_t* advance, int count);
// Shares of Cb and Cr in red, green and blue with 12 fraction bits: 1.402, -0.34414,
// -0.71414 and 1.772, each as (int)(c * 4096 + 0.5).
constexpr int16_t kYccCrR = 5743, kYccCbG = -1409, kYccCrG = -2924, kYccCbB = 7258;
int jpgConvertYCbCrToRGB(int no_transform, const uint8_t* const* planes, const size_t* strides,
                         const uint8_t* hrep, const uint8_t* vrep, int components, int out_bpp,
                         int seq, int width, int lines, uint8_t* dst, size_t dst_stride);
int jpgReadJpegTagSize(const uint8_t* stream, size_t* position, uint32_t* seg_len, size_t length);
uint32_t jpgGetWord_LittleEndian(const uint8_t* buf, size_t* pos);
uint32_t jpgGetDWord_LittleEndian(const uint8_t* buf, size_t* pos);
uint32_t jpgGetWord_BigEndian(const uint8_t* buf, size_t* pos);
uint32_t jpgGetDWord_BigEndian(const uint8_t* buf, size_t* pos);

// ---- image-slot engine (JPGJpegLib) ----
int LMJPGResetJpeg(int32_t* id);
int jpgAssignImageId(int32_t* id);
int LMJPGJpegEncoder(int32_t* id, int32_t lCompactMode, int32_t lJpgSampling, int32_t lQuality,
                     int32_t bitsPerPixel, int32_t channelSeq, int32_t width, int32_t height,
                     int32_t xResolution, int32_t yResolution);
int LMJPGWriteStrip(int32_t* id, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                    int64_t lBytesPerLine, uint32_t* pulJFIFSize);
// An encoder outside the slots (LMJPGJpegEncoder's checks, compact mode off), or null
// with the result in *rc; freed with jpgFreeEncoder.
JPGContext* jpgNewEncoder(int32_t lJpgSampling, int32_t lQuality, int32_t bitsPerPixel,
                          int32_t channelSeq, int32_t width, int32_t height, int32_t xResolution,
                          int32_t yResolution, int* rc);
void jpgFreeEncoder(JPGContext* ctx);
// LMJPGWriteStrip for such an encoder, taking strips of whole MCU rows (any number);
// on failure the encoder is left to its owner.
int jpgWriteRows(JPGContext* ctx, const uint8_t* pBuffer, int32_t lPosY, int32_t lLinesNum,
                 int64_t lBytesPerLine, uint32_t* pulJFIFSize);
// Cuts the image of such an encoder to its first lLines lines (at most its height).
// With whole MCU rows coded the stream ends here; otherwise the rows from the last
// whole MCU row on follow through jpgWriteRows as the last strip.
int jpgEndEncoder(JPGContext* ctx, int32_t lLines, uint32_t* pulJFIFSize);
// Starts a new image of `height` lines, the same tables and form, on such an encoder
// whose stream is finished: that stream's block (its bytes read already) becomes the
// new stream's room.
int jpgRestartEncoder(JPGContext* ctx, int32_t height);
int LMJPGWriteImage(int32_t* id, const uint8_t* pBuffer, int64_t lBytesPerLine,
                    uint32_t* pulJFIFSize);
int LMJPGJpegEncoderImage(int32_t* id, const uint8_t* pBuffer, int32_t lCompactMode,
                          int32_t lJpgSampling, int32_t lQuality, int32_t bitsPerPixel,
                          int32_t channelSeq, int32_t width, int32_t height, int64_t lBytesPerLine,
                          int32_t xResolution, int32_t yResolution, uint32_t* pulJFIFSize);
int LMJPGReadJFIF(int32_t* id, uint8_t* pJFIF, uint32_t ulJFIFSize);
// The encoder in slot id takes its stream's block as it is: no reserve at its first
// row (a block the caller gave back holds an earlier stream and the room).
void jpgNoStreamReserve(int32_t id);
// The finished stream's own block of the encoder in slot id, cut or grown to its bytes
// and kOutputRoom, taken from the encoder (which then keeps no stream block); null where
// the caller's allocation functions are set or the allocator refuses.
uint8_t* jpgTakeJFIF(int32_t id);

struct JPGInfo {
  int32_t bitsPerPixel, width, height, xResolution, yResolution;
  int32_t lMCUCount, lStripCount, lStripMCUCount, lMCUWidth, lMCUHeight;
};
int LMJPGWriteJFIF(int32_t* id, const uint8_t* pJFIF, uint32_t ulJFIFSize, int nDoReadInfoOnly,
                   JPGInfo* info);
int LMJPGGetJFIFInfo(int32_t* id, JPGInfo* info);
int LMJPGJpegDecoderStrip(int32_t* id, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                          int32_t lImgChannelSeq, int32_t lPosY, int32_t lLinesNum,
                          int64_t lBytesPerLine);
int LMJPGJpegDecoder(int32_t* id, uint8_t* pBuffer, int32_t lImgBitsPerPixel,
                     int32_t lImgChannelSeq, int64_t lBytesPerLine);
int LMJPGWriteEXIFImageInfo(const EXIFImageInfo* info, const uint8_t* src, uint32_t src_size,
                            uint8_t* dst, uint32_t* dst_size);
int LMJPGReadEXIFImageInfo(EXIFImageInfo* info, const uint8_t* jfif, uint32_t size);
// ---- whole-image drivers (JPGJpeg) ----
constexpr uint64_t kOutputRoom = 4000000;  // room behind every stream for a later EXIF segment
int64_t jpgGetLMMessage(int code, int64_t* pStatus);
// Quality byte: sampling code of its index (bits 4 to 6; 255 for an invalid index)
// and the engine quality of its level (bits 0 to 3).
int jpgSamplingCode(int32_t quality_byte);
int32_t jpgEngineQuality(int32_t quality_byte);
int64_t jpgEncoder(const uint8_t* pImage, uint8_t** pJFIF, int32_t lCompactMode, int32_t lQuality,
                   int32_t lBitsPerPixel, int32_t lChannelSeq, int64_t lWidth, int64_t lHeight,
                   int64_t lBytesPerLine, int32_t lXResolution, int32_t lYResolution,
                   uint64_t* pulJFIFSize, int64_t* pStatus);
struct JPGImageInfo {
  int32_t bitsPerPixel, width, height, xResolution, yResolution;
  int64_t bytesPerLine;
};
int64_t jpgDecoder(uint8_t* pbyImageId, const uint8_t* pJFIF, uint8_t** pImage, uint64_t ulJFIFSize,
                   int32_t lPosY, int32_t lStripLines, int32_t lRGBChannelSeq, JPGImageInfo* out,
                   int64_t* pStatus);
int64_t jpgGetJFIFImageInfo(const uint8_t* pJFIF, uint64_t ulJFIFSize, JPGInfo* out,
                            int64_t* pStatus);
int64_t jpgWriteEXIFImageInfo(const uint8_t* pJFIFSrc, uint64_t ulJFIFSizeSrc, uint8_t** pJFIFDst,
                              uint64_t* pulJFIFSizeDst, const EXIFImageInfo* pInfo,
                              int64_t* pStatus);
int64_t jpgReadEXIFImageInfo(const uint8_t* pJFIF, uint64_t ulJFIFSize, EXIFImageInfo* pInfo,
                             int64_t* pStatus);
void jpgReset(uint8_t* pbyImageId, bool all);
int64_t jpgAssign(uint8_t* pbyImageId, int64_t* pStatus);

// Test hook: the context held by a slot, or null.
const JPGContext* jpgSlotContext(int32_t id);

#endif
