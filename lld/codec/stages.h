// Table of the codec's vectorised stages, chosen once by CPU features.
#ifndef LLD_CODEC_STAGES_H
#define LLD_CODEC_STAGES_H

#include <cstddef>
#include <cstdint>

struct JPGBlockArea;

enum class JPGSimd { Portable, SSE2, AVX2 };

struct JPGStages {
  JPGSimd level;
  // Forward DCT of a level-shifted block (natural order) and
  // truncating quantisation by the reciprocals; coefficients out in zig-zag order.
  void (*fdct_quant)(int32_t* block, const uint64_t* recip, int32_t* out_zz);
  // One MCU of 3-channel pixels into the blocks of its three components (colour
  // tables from jpgCreateRGBToYCbCr).
  void (*sampling_c3)(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                      const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                      const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                      const uint8_t* vrep);
};

// The table in use: the best level the CPU has, or the portable one when
// LUMETRA_SIMD=none. Filled on first use; safe from any thread.
const JPGStages& jpgStages();
// The table of one level, or null when the CPU lacks it.
const JPGStages* jpgStagesFor(JPGSimd level);

// Portable entries.
void jpgForwardDCTQuant(int32_t* block, const uint64_t* recip, int32_t* out_zz);
void jpgSampling_C3(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                    const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                    const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                    const uint8_t* vrep);
// Vector entries, one file per stage and instruction set.
void jpgForwardDCTQuant_AVX2(int32_t* block, const uint64_t* recip, int32_t* out_zz);
void jpgSampling_C3_AVX2(int no_transform, const uint8_t* pixel, JPGBlockArea* area, int bpp,
                         const int32_t* positions, size_t stride, int mcu_w, int mcu_h,
                         const int32_t (*tables)[256], int shift, const uint8_t* hrep,
                         const uint8_t* vrep);

#endif
