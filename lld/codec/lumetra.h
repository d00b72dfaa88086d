// Exported C interface of the JPEG codec library.
#ifndef LLD_CODEC_LUMETRA_H
#define LLD_CODEC_LUMETRA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The eight functions the drivers name bind inside the library.
#define LUMETRA_SHARED __attribute__((visibility("protected")))
#define LUMETRA_EXPORT __attribute__((visibility("default")))

LUMETRA_SHARED int FreeMemory(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
