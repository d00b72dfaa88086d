// The stage table: one per instruction set level, the active one picked once.
#include "stages.h"

#include <cstdlib>
#include <cstring>

namespace {

const JPGStages kPortable = {JPGSimd::Portable, jpgForwardDCTQuant, jpgSampling_C3,
                             jpgInverseDCT, jpgInverseDCTFine, jpgYCbCrToRGB, jpgHuffCode};
#if defined(__x86_64__)
// x86-64 always has SSE2.
const JPGStages kSSE2 = {JPGSimd::SSE2, jpgForwardDCTQuant_SSE2, jpgSampling_C3_SSE2,
                         jpgInverseDCT_SSE2, jpgInverseDCTFine_SSE2, jpgYCbCrToRGB_SSE2, jpgHuffCode};
const JPGStages kAVX2 = {JPGSimd::AVX2, jpgForwardDCTQuant_AVX2, jpgSampling_C3_AVX2,
                         jpgInverseDCT_AVX2, jpgInverseDCTFine_AVX2, jpgYCbCrToRGB_AVX2, jpgHuffCode_AVX2};
#else
const JPGStages kSSE2 = {JPGSimd::SSE2, jpgForwardDCTQuant, jpgSampling_C3, jpgInverseDCT,
                         jpgInverseDCTFine, jpgYCbCrToRGB, jpgHuffCode};
const JPGStages kAVX2 = kSSE2;
#endif

bool HasAVX2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The AVX2 level's scalar code also uses BMI1 and BMI2.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

const JPGStages* Choose() {
  const char* env = getenv("LUMETRA_SIMD");
  if (env != nullptr) {
    if (strcmp(env, "none") == 0) return &kPortable;
    if (strcmp(env, "sse2") == 0) return &kSSE2;
  }
  return HasAVX2() ? &kAVX2 : &kSSE2;
}

}  // namespace

const JPGStages* jpgStagesFor(JPGSimd level) {
  switch (level) {
    case JPGSimd::Portable: return &kPortable;
    case JPGSimd::SSE2: return &kSSE2;
    case JPGSimd::AVX2: return HasAVX2() ? &kAVX2 : nullptr;
  }
  return nullptr;
}

const JPGStages& jpgStages() {
  static const JPGStages* const chosen = Choose();
  return *chosen;
}
