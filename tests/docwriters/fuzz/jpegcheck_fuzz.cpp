// libFuzzer target: the JPEG page check over arbitrary bytes.
#include "page.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    docwriter::JpegInfo info;
    std::string error;
    const bool ok = docwriter::probeJpeg(data, size, info, error);
    // A refusal says why; a page taken has a size.
    if (ok != error.empty() || (ok && (info.width <= 0 || info.height <= 0)))
        __builtin_trap();
    return 0;
}
