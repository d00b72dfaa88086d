// The FreeImage bitmap workaround under a FreeImage release other than the
// one its header layout was checked against (FreeImage_GetVersion is
// replaced here): nothing is written into the header, and no bitmap is
// freed.
#include "FailingAllocation.h"
#include "freeimage_workaround.h"

#include <gtest/gtest.h>

#if defined(SCAN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

extern "C" const char* FreeImage_GetVersion() { return "3.17.0"; }

namespace {

// Where the checked release keeps a bitmap's metadata map.
void* const& metadataSlot(FIBITMAP* dib)
{
    return *reinterpret_cast<void* const*>(reinterpret_cast<const char*>(FreeImage_GetICCProfile(dib))
                                           + sizeof(FIICCPROFILE));
}

TEST(FreeImageWorkaround, AnotherReleaseLeavesTheHeaderAndTheBitmap)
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
    docwriter::releaseBitmap(withoutMap);
    // Lost, as the workaround leaves it.
#if defined(SCAN_ASAN)
    __lsan_ignore_object(withoutMap);
#endif

    // A whole bitmap is not freed either: freeing it here is its one free.
    FIBITMAP* whole = FreeImage_Allocate(8, 8, 24);
    ASSERT_TRUE(whole);
    docwriter::releaseBitmap(whole);
    FreeImage_Unload(whole);
}

} // namespace
