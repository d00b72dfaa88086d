// Huffman coding of quantised blocks at the AVX2 level, whose CPUs all have BMI1 and
// BMI2: single-micro-op variable shifts and masks for the coder in huff_block.h.
#include "jpg_internal.h"
#include "stages.h"

#if defined(__x86_64__)
#define HUFF_FN __attribute__((target("bmi,bmi2")))
#define HUFF_NAME jpgHuffCode_AVX2
#include "huff_block.h"
#endif
