// libFuzzer target: the BMP page check over arbitrary bytes.
#include "docfile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    docwriter::bmpComplete(data, size);
    return 0;
}
