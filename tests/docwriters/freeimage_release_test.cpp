// The FreeImage bitmap workaround under a FreeImage release other than the
// one its header layout was checked against (FreeImage_GetVersion is
// replaced here): nothing is written into the header, and bitmaps are freed
// as FreeImage frees them.
#include "FailingAllocation.h"
#include "freeimage_workaround.h"

#include <gtest/gtest.h>

#if defined(SCAN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <dlfcn.h>

extern "C" const char* FreeImage_GetVersion() { return "3.17.0"; }

namespace {
int gUnloads = 0;
} // namespace

extern "C" void FreeImage_Unload(FIBITMAP* dib)
{
    using Fn = void (*)(FIBITMAP*);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "FreeImage_Unload"));
    ++gUnloads;
    real(dib);
}

namespace {

// Where the checked release keeps a bitmap's metadata map.
void* const& metadataSlot(FIBITMAP* dib)
{
    return *reinterpret_cast<void* const*>(reinterpret_cast<const char*>(FreeImage_GetICCProfile(dib))
                                           + sizeof(FIICCPROFILE));
}

TEST(FreeImageWorkaround, AnotherReleaseLeavesTheHeaderAndFreesBitmapsAsFreeImageDoes)
{
    // Made while FreeImage's next allocation, its metadata map, fails.
    gFailed = false;
    gFailFreeImage = true;
    FIBITMAP* withoutMap = FreeImage_Allocate(8, 8, 24);
    gFailFreeImage = false;
    ASSERT_TRUE(withoutMap);
    ASSERT_TRUE(gFailed);
    ASSERT_EQ(metadataSlot(withoutMap), nullptr);
    EXPECT_TRUE(docwriter::mendBitmap(withoutMap));
    EXPECT_EQ(metadataSlot(withoutMap), nullptr);
    // Freeing it would crash inside FreeImage, as without the workaround.
#if defined(SCAN_ASAN)
    __lsan_ignore_object(withoutMap);
#endif

    // A whole bitmap is freed, once.
    FIBITMAP* whole = FreeImage_Allocate(8, 8, 24);
    ASSERT_TRUE(whole);
    gUnloads = 0;
    docwriter::releaseBitmap(whole);
    EXPECT_EQ(gUnloads, 1);
}

} // namespace
