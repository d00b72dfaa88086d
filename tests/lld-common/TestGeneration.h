// What the shared engine tests need of the driver generation they are built
// against (LLD_GEN): building a pipe, the packet types a pipeline writes and
// reading a packet header, and building a scale record.
#pragma once

#include <cstdint>

#include "ExtPipe.h"
#include "ImagePacketHeader.h"
#include "ImageProcess.h"

#if LLD_GEN == 1

// Generation 1's pipe reads its memory divider and disk-mode hard limit from
// the globals, which are set first.
struct PipeLimits {
    PipeLimits(uint32_t divider, uint64_t hardLimit)
    {
        dwPipeMemoryUsageDivider = divider;
        i64PipeDiskModeHardLimit = static_cast<int64_t>(hardLimit);
    }
};

class TestPipe : private PipeLimits, public CExtPipe {
public:
    TestPipe(uint32_t divider, uint64_t hardLimit, long long minSize, long long maxSize)
        : PipeLimits(divider, hardLimit), CExtPipe(minSize, maxSize)
    {
    }
};

namespace test_packet {
constexpr uint32_t kData = kPacketImageData;
constexpr uint32_t kEndOfPage = kPacketEndOfPage;
constexpr uint32_t kReleaseUnit = kPacketReleaseUnit;
}  // namespace test_packet

// The reader's header read: generation 1 always waits.
inline bool ReadPacketHeader(CExtPipe& pipe, ImagePacketHeader* header)
{
    return pipe.Read(sizeof *header, reinterpret_cast<unsigned char*>(header)) == 1;
}

// A bi-level record given to the bilinear or high-quality scale: generation 1
// scales it as 8-bit samples.
constexpr int32_t kByteScaleBiLevelStatus = 0;

#else

class TestPipe : public CExtPipe {
public:
    TestPipe(uint32_t divider, uint64_t hardLimit, long long minSize, long long maxSize)
        : CExtPipe(divider, hardLimit, minSize, maxSize)
    {
    }
};

namespace test_packet {
constexpr uint32_t kData = kPacketImageData;
constexpr uint32_t kEndOfPage = kPacketEndOfPage;
constexpr uint32_t kReleaseUnit = kPacketReleaseUnit;
}  // namespace test_packet

// The reader's header read: without waiting, false while it is not all there
// (the page reader looks at the pipe's data size first).
inline bool ReadPacketHeader(CExtPipe& pipe, ImagePacketHeader* header)
{
    if (pipe.DataSize() < static_cast<long long>(sizeof *header))
        return false;
    return pipe.Read(sizeof *header, reinterpret_cast<unsigned char*>(header)) == 1;
}

// A bi-level record given to the bilinear or high-quality scale: refused.
constexpr int32_t kByteScaleBiLevelStatus = -2005;

#endif

// A scale record of `bits` bits per pixel (1, 8 or 24).
inline CImageProcess_Parameter_Scale ScaleRecord(uint32_t sw, uint32_t sl, uint32_t dw, uint32_t dl, uint32_t bits,
                                                 bool fraction = false, uint32_t num = 0, uint32_t den = 0)
{
    CImageProcess_Parameter_Scale p = {};
    p.dwSrcWidth = sw;
    p.dwSrcLength = sl;
    p.dwDestWidth = dw;
    p.dwDestLength = dl;
    p.dwYRateFraction[0] = num;
    p.dwYRateFraction[1] = den;
#if LLD_GEN == 1
    p.blBiLevel = bits == 1;
    p.blColor = bits == 24;
#else
    p.dwBitsPerPixel = bits;
#endif
    p.blUseYRateFraction = fraction;
    return p;
}
