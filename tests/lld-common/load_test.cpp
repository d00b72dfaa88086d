// liblld1 loads with immediate binding where no codec library is present.
#include <dlfcn.h>
#include <gtest/gtest.h>

TEST(Library, LoadsWithoutCodec)
{
    ASSERT_STREQ(std::getenv("LD_BIND_NOW"), "1");
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "JpegDecoder"), nullptr) << "no codec in this process";
    void* library = dlopen(LLD1_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_EQ(dlclose(library), 0);
}
