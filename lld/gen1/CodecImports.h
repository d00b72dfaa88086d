// The codec functions are named weakly: liblld1 loads where the codec
// library is absent. Only the codec wrapper calls them, after checking
// that they resolved.
#pragma once

#pragma weak InitializeLib
#pragma weak TerminateLib
#pragma weak SetDebugMode
#pragma weak JpegDecoder
#pragma weak JpegEncoder
#pragma weak JpegCrop
#pragma weak JpegCropCont
#pragma weak FreeMemory
