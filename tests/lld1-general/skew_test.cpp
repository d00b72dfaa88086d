// Tag 50: the skew queue read oldest first while another thread fills it as
// the IO thread does, under csScanningStatus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Scanner.h"
#include "IoObject.h"
#include "lld1.h"
#include "DriverExports.h"
#include "WaitFor.h"

namespace {

// Tag 50 talks to no device; the export only needs one to be current.
class NoDevice : public IoObject {
public:
    bool DoIo(uint8_t*, uint8_t*, uint32_t, uint32_t) override { return false; }
    bool GetButtonStatus(uint8_t*) override { return false; }
};

constexpr unsigned kEntries = sizeof bSkewAngle / 2;

class SkewQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        pIo = &io;
        pScanner = &model;
        std::memset(bSkewAngle, 0xFF, sizeof bSkewAngle);
    }
    void TearDown() override
    {
        pIo = nullptr;
        pScanner = nullptr;
    }
    static uint16_t Take()
    {
        uint16_t value = 0;
        EXPECT_EQ(GeneralOperation(1, 50, 3, 1, &value), 1);
        return value;
    }
    // As the IO thread stores an angle: into the first free entry, if any.
    static bool Store(uint16_t value)
    {
        EnterQxCriticalSection(&csScanningStatus);
        bool stored = false;
        for (unsigned i = 0; i < kEntries && !stored; ++i) {
            if (bSkewAngle[2 * i] == 0xFF) {
                std::memcpy(bSkewAngle + 2 * i, &value, 2);
                stored = true;
            }
        }
        LeaveQxCriticalSection(&csScanningStatus);
        return stored;
    }

    NoDevice io;
    const Device_Features features[1] = {0};
    CScanner model{features};
};

TEST_F(SkewQueue, OldestFirstThenFree)
{
    for (unsigned i = 0; i < kEntries; ++i)
        ASSERT_TRUE(Store(static_cast<uint16_t>(0x0100 + i)));
    EXPECT_FALSE(Store(0x0001)) << "the queue holds 100";
    EXPECT_EQ(Take(), 0x0100);
    uint16_t last;
    std::memcpy(&last, bSkewAngle + sizeof bSkewAngle - 2, 2);
    EXPECT_EQ(last, 0xFFFF);
    uint16_t first;
    std::memcpy(&first, bSkewAngle, 2);
    EXPECT_EQ(first, 0x0101);
    for (unsigned i = 1; i < kEntries; ++i)
        EXPECT_EQ(Take(), 0x0100 + i);
    EXPECT_EQ(Take(), 0xFFFF);
    EXPECT_EQ(std::vector<uint8_t>(bSkewAngle, bSkewAngle + sizeof bSkewAngle),
              std::vector<uint8_t>(sizeof bSkewAngle, 0xFF));
}

TEST_F(SkewQueue, ReadWhileAnotherThreadFills)
{
    constexpr unsigned kAngles = 3000;
    auto angle = [](unsigned i) { return static_cast<uint16_t>((i % 200) | (i / 200) << 8); };
    // A full or empty queue is looked at again after a short sleep: the two
    // threads share nothing but the queue and its lock, for ThreadSanitizer.
    std::atomic<bool> stop{false};
    std::thread filler([&] {
        for (unsigned i = 0; i < kAngles && !stop.load(); ++i)
            if (!waitfor::Until([&] { return stop.load() || Store(angle(i)); })) {
                ADD_FAILURE() << "waited for room in the queue for angle " << i;
                break;
            }
    });
    unsigned taken = 0;
    while (taken < kAngles) {
        uint16_t value = 0xFFFF;
        if (!waitfor::Until([&] { return (value = Take()) != 0xFFFF; })) {
            ADD_FAILURE() << "waited for angle " << taken;
            break;
        }
        if (value == angle(taken)) {
            ++taken;
        } else {
            ADD_FAILURE() << "angle " << taken << " read as " << value;
            break;
        }
    }
    stop = true;
    filler.join();
    EXPECT_EQ(Take(), 0xFFFF);
}

}  // namespace
