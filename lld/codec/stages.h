// Table of the codec's vectorised stages, chosen once by CPU features.
#ifndef LLD_CODEC_STAGES_H
#define LLD_CODEC_STAGES_H

#include <cstddef>
#include <cstdint>

struct JPGBlockArea;
struct JPGDivisors;
struct JPGCodedBlock;
struct JPGBitWriter;
struct JPGHuffTable;

enum class JPGSimd { Portable, SSE2, AVX2 };

struct JPGStages {
  JPGSimd level;
  // Forward DCT of `count` level-shifted blocks (natural order, samples -128..127),
  // each with its own divisors, truncating quantisation and zig-zag order.
  void (*fdct_quant)(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                     int count, JPGCodedBlock* out);
  // One MCU of 3-channel pixels into the blocks of its three components (colour
  // tables from jpgCreateRGBToYCbCr).
  void (*sampling_c3)(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                      const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                      const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                      const uint8_t* vrep);
  // Dequantisation (coefficients in natural order times mult), inverse DCT and
  // range limit of one block into 8 lines of 8 samples. Bit c of `columns` is set
  // when column c may hold a non-zero coefficient.
  void (*idct)(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
               size_t stride);
  // The same with multipliers of 8 more fraction bits: each coefficient (within
  // +-2047) dequantised as (coef * mult + 128) >> 8 (JPGQuantTable::lFineFactor).
  void (*idct_fine)(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                    size_t stride);
  // Full-rate luma and both chroma components every hrep[1] pixels and vrep[1] lines
  // (other samplings too) into pixels of `step` bytes, red, green and blue at pos[0..2].
  void (*ycc_rgb)(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                  const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                  int step, const int32_t* pos);
  // Huffman codes of `count` quantised blocks as plain bytes at bw->out (room for
  // kMaxBlockBytes a block and 8 more behind them), block i with the DC difference
  // diffs[i] and the tables dc[i] and ac[i].
  void (*huff_code)(JPGBitWriter* bw, const JPGCodedBlock* blocks, const int32_t* diffs,
                    const JPGHuffTable* const* dc, const JPGHuffTable* const* ac, int count);
};

// The table in use: the best level the CPU has, or the portable one when
// LUMETRA_SIMD=none. Filled on first use; safe from any thread.
const JPGStages& jpgStages();
// The table of one level, or null when the CPU lacks it.
const JPGStages* jpgStagesFor(JPGSimd level);

// Portable entries.
void jpgForwardDCTQuant(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                        int count, JPGCodedBlock* out);
void jpgSampling_C3(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                    const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                    const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                    const uint8_t* vrep);
void jpgInverseDCT(const int16_t* coef, const int32_t* mult, unsigned columns, uint8_t* samples,
                   size_t stride);
void jpgInverseDCTFine(const int16_t* coef, const int32_t* mult, unsigned columns,
                       uint8_t* samples, size_t stride);
void jpgYCbCrToRGB(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                   const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                   int step, const int32_t* pos);
void jpgHuffCode(JPGBitWriter* bw, const JPGCodedBlock* blocks, const int32_t* diffs,
                 const JPGHuffTable* const* dc, const JPGHuffTable* const* ac, int count);
// True when the vector colour stages take this layout: full-rate luma, both chroma
// components alike every 1 or 2 pixels and lines, 3 or 4 bytes a pixel with each
// channel in its own byte; slot_of[j] is then the channel of byte j (3: none).
bool jpgVectorLayout(const uint8_t* hrep, const uint8_t* vrep, int step, const int32_t* pos,
                     int* slot_of);
// Vector entries, one file per stage and instruction set.
void jpgForwardDCTQuant_SSE2(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                        int count, JPGCodedBlock* out);
void jpgSampling_C3_SSE2(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                         const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                         const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                         const uint8_t* vrep);
void jpgInverseDCT_SSE2(const int16_t* coef, const int32_t* mult, unsigned columns,
                        uint8_t* samples, size_t stride);
void jpgInverseDCTFine_SSE2(const int16_t* coef, const int32_t* mult, unsigned columns,
                            uint8_t* samples, size_t stride);
void jpgYCbCrToRGB_SSE2(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                        const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                        int step, const int32_t* pos);
void jpgForwardDCTQuant_AVX2(const int32_t* const* blocks, const JPGDivisors* const* divisors,
                        int count, JPGCodedBlock* out);
void jpgSampling_C3_AVX2(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                         const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                         const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                         const uint8_t* vrep);

void jpgInverseDCT_AVX2(const int16_t* coef, const int32_t* mult, unsigned columns,
                        uint8_t* samples, size_t stride);
void jpgInverseDCTFine_AVX2(const int16_t* coef, const int32_t* mult, unsigned columns,
                            uint8_t* samples, size_t stride);
void jpgYCbCrToRGB_AVX2(const uint8_t* const* planes, const size_t* strides, const uint8_t* hrep,
                        const uint8_t* vrep, int width, int lines, uint8_t* dst, size_t dst_stride,
                        int step, const int32_t* pos);
void jpgHuffCode_AVX2(JPGBitWriter* bw, const JPGCodedBlock* blocks, const int32_t* diffs,
                      const JPGHuffTable* const* dc, const JPGHuffTable* const* ac, int count);

#endif
