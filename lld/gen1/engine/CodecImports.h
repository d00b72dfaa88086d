// The codec functions are named weakly and imported with default visibility:
// liblld1 loads where the codec library is absent. Only the codec wrapper
// calls them, after checking that they resolved.
#pragma once

#define LUMETRA_SHARED __attribute__((visibility("default")))
#include "lumetra.h"

#pragma weak InitializeLib
#pragma weak TerminateLib
#pragma weak SetDebugMode
#pragma weak JpegDecoder
#pragma weak JpegEncoder
#pragma weak JpegCrop
#pragma weak JpegCropCont
#pragma weak FreeMemory
