// The codec wrapper of generation 1 in a process without the codec: every
// call fails instead of calling through a null address.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "Lumetra.h"

// Calls the wrapper in its normal order, from Initialize through decode, encode and crop to free
// and Terminate, and expects an error from the calls that return a result.
TEST(CodecWrapper, WithoutTheCodecEveryCallFails)
{
    // The test means something only while the codec's entry point cannot be found, so that is
    // checked first.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "InitializeLib"), nullptr) << "no codec in this process";
    auto* lumetra = new CLumetra;
    EXPECT_FALSE(lumetra->Initialize());
    uint8_t source[16] = {0xFF, 0xD8};
    void* out = nullptr;
    NIDATA ni = {};
    unsigned long size = sizeof source;
    long status = 0, strip = 0;
    EXPECT_NE(lumetra->Lumetra_JpegDecoder(source, &out, &ni, &size, &status), 0);
    EXPECT_NE(lumetra->Lumetra_JpegEncoder(source, &out, &ni, &size, &status), 0);
    EXPECT_NE(lumetra->Lumetra_JpegCrop(source, &out, &ni, &size, &status, sizeof source, &strip), 0);
    EXPECT_NE(lumetra->Lumetra_JpegCropCont(source, &out, &ni, &size, &status, sizeof source, source, sizeof source, 1,
                                            &strip),
              0);
    EXPECT_EQ(out, nullptr);
    // This is a stack array, so without a codec the call must leave it alone.
    lumetra->Lumetra_JFreeMemory(source);
    lumetra->Terminate();
    delete lumetra;
    EXPECT_EQ(pLumetra, nullptr) << "nothing creates the driver's wrapper";
}
