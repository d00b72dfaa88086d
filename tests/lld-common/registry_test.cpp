// Caller-memory registry.
#include <gtest/gtest.h>

#include <vector>

#include "MemoryManager.h"

// Checks the block registry in CLLDMemoryManager: its slot count grows in steps of ten, earlier
// blocks stay usable while it grows, and a block can be given back once, by its own address. The
// last test goes through the exported QXMemFree, which works on the global pMemManager, so it
// creates that manager itself.
TEST(Registry, GrowsByTenAndKeepsEarlierBlocks)
{
    CLLDMemoryManager m;
    EXPECT_EQ(m.Capacity(), 0u);
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 11; ++i) {
        auto* b = static_cast<unsigned char*>(m.NewMem(16));
        ASSERT_NE(b, nullptr);
        // The tag in the last byte shows in the final loop if growth moved or overwrote a block.
        b[15] = static_cast<unsigned char>(i);
        blocks.push_back(b);
        // Blocks 0 to 9 fill the first ten slots; i = 10 needs the step to 20.
        EXPECT_EQ(m.Capacity(), i < 10 ? 10u : 20u);
    }
    EXPECT_EQ(m.Used(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(blocks[i][15], i) << "earlier blocks survive the growth";
}

TEST(Registry, FreeReuseForeignAndDoubleFree)
{
    CLLDMemoryManager m;
    void* a = m.NewMem(8);
    void* b = m.NewMem(8);
    void* c = m.NewMem(8);
    ASSERT_TRUE(a && b && c);

    EXPECT_TRUE(m.DeleteMem(b));
    EXPECT_EQ(m.Used(), 2u);
    EXPECT_FALSE(m.DeleteMem(b)) << "given back twice";
    int foreign = 0;
    EXPECT_FALSE(m.DeleteMem(&foreign));
    EXPECT_FALSE(m.DeleteMem(nullptr));
    EXPECT_EQ(m.Used(), 2u);

    // A block of no bytes is a distinct registered block.
    void* empty = m.NewMem(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(m.SizeOf(empty), 0u);
    EXPECT_TRUE(m.DeleteMem(empty));

    void* d = m.NewMem(8);
    EXPECT_EQ(m.Used(), 3u);
    EXPECT_EQ(m.Capacity(), 10u);
    m.DeleteMem(a);
    m.DeleteMem(c);
    m.DeleteMem(d);
    EXPECT_EQ(m.Used(), 0u);
    // The destructor frees whatever is left (checked by the leak sanitizer).
    m.NewMem(100);
}

#if LLD_GEN == 2
extern "C" long QXMemFree(void* context, void* block);

TEST(Registry, FreeExport)
{
    EXPECT_EQ(QXMemFree(nullptr, nullptr), 0) << "no driver started";
    pMemManager = new CLLDMemoryManager;
    void* block = pMemManager->NewMem(32);
    EXPECT_EQ(QXMemFree(nullptr, nullptr), 0);
    EXPECT_EQ(pMemManager->Used(), 1u);
    EXPECT_EQ(QXMemFree(nullptr, block), 0);
    EXPECT_EQ(pMemManager->Used(), 0u);
    delete pMemManager;
    // The export tells "no driver started" by the null pointer.
    pMemManager = nullptr;
}
#endif
