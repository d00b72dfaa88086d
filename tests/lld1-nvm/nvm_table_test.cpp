// The NVM write qualifier and the OEM record's byte order and contents,
// without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Scanner.h"
#include "NVMTables.h"

namespace {

// Checks three functions on plain memory: the qualifier chosen from a model's feature list, the
// byte swap of the OEM record, and the building of that record. The tests share no state. The two
// record tests work out the expected bytes here and compare whole buffers, so a byte changed
// outside the listed fields fails as well.
TEST(NVMTables, WriteQualifier)
{
    struct Case {
        std::vector<Device_Features> features;
        uint16_t own, qualifier;
    };
    // With neither 8 nor 19 in the list the caller's own value comes back. 8 gives 2 whatever that
    // value is, 19 gives 0, and 8 wins when both are present.
    const Case cases[] = {
        {{}, 20, 20}, {{}, 17, 17}, {{8}, 20, 2}, {{8}, 0, 2}, {{19}, 20, 0},
        {{19}, 18, 0}, {{8, 19}, 20, 2}, {{9, 18, 20}, 19, 19},
    };
    for (const Case& c : cases) {
        std::vector<Device_Features> list = c.features;
        // The model takes a list that ends with 0, so the end mark is added to a copy of the row.
        list.push_back(0);
        CScanner model(list.data());
        EXPECT_EQ(NVMWriteQualifier(model, c.own), c.qualifier) << c.own << " with " << c.features.size();
    }
}

// Byte i = i; the listed fields reversed, every other byte where it was.
TEST(NVMTables, OemRecordByteOrder)
{
    struct Case {
        unsigned size;
        std::vector<unsigned> dwords, words;
    };
    const std::vector<unsigned> shortDwords = {0, 4, 8, 40, 44, 48, 64, 68, 72};
    const std::vector<unsigned> shortWords = {52, 54, 56, 80, 82, 84};
    std::vector<unsigned> longDwords = shortDwords, longWords = shortWords;
    longDwords.insert(longDwords.end(), {60, 168});
    longWords.insert(longWords.end(), {58, 96, 98, 100, 102, 128, 160, 162, 164, 166});
    const Case cases[] = {{kZRShortSize, shortDwords, shortWords}, {kZRLongSize, longDwords, longWords}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> record(c.size), want(c.size);
        // A dword listed at 4 turns bytes 4, 5, 6, 7 into 7, 6, 5, 4. No two listed fields
        // overlap, so the order of the reversals does not matter.
        for (unsigned i = 0; i < c.size; ++i)
            record[i] = want[i] = static_cast<uint8_t>(i);
        for (unsigned at : c.dwords)
            std::reverse(want.begin() + at, want.begin() + at + 4);
        for (unsigned at : c.words)
            std::reverse(want.begin() + at, want.begin() + at + 2);
        SwapZRRecord(record.data(), c.size);
        EXPECT_EQ(record, want);
        SwapZRRecord(record.data(), c.size);
        for (unsigned i = 0; i < c.size; ++i)
            ASSERT_EQ(record[i], static_cast<uint8_t>(i)) << "its own inverse";
    }
}

TEST(NVMTables, OemRecordContents)
{
    NVMDATA fresh = {};
    fresh.BornMonth = 11;
    fresh.BornDay = 30;
    fresh.BornYear = 2026;
    std::memcpy(fresh.SN, "SN-0123456789ABCDEF", 19);
    QX_InquiryData q = {};
    std::memcpy(&q.bData[16], "FI-SIM 7   ", 11);
    std::memset(&q.bData[27], ' ', 5);
    struct Case {
        unsigned size;
        bool usb;
    };
    for (const Case c : {Case{kZRShortSize, true}, Case{kZRLongSize, true}, Case{kZRLongSize, false}}) {
        SCOPED_TRACE(c.size);
        // Filled with 0xEE so that a byte the builder leaves unwritten differs from the expected
        // zero.
        std::vector<uint8_t> r(c.size, 0xEE);
        BuildZRRecord(r.data(), c.size, fresh, q, c.usb, 0x3216, 0xD010);
        std::vector<uint8_t> want(c.size, 0);
        want[12] = 11;
        want[13] = 30;
        want[14] = 26;
        // The record keeps the first 14 characters of the longer serial number.
        std::memcpy(&want[25], "SN-0123456789A", 14);
        if (c.usb) {
            want[96] = 0x16, want[97] = 0x32;
            want[98] = 0x10, want[99] = 0xD0;
            want[100] = 0x26, want[101] = 0x02;  // 0x3216 + 0xD010, 16 bits
        }
        want[102] = 15;
        std::memcpy(&want[104], "Zirrow-Calderon", 15);
        // The 16-byte product text loses its trailing spaces but keeps the inner one, which leaves
        // 8 characters.
        want[128] = 8;
        std::memcpy(&want[130], "FI-SIM 7", 8);
        unsigned sum = 0;
        // The last byte is the sum of the bytes before it, cut to 8 bits, so it is worked out
        // after the other fields are set.
        for (unsigned i = 0; i + 1 < c.size; ++i)
            sum += want[i];
        want[c.size - 1] = static_cast<uint8_t>(sum);
        EXPECT_EQ(r, want);
    }
    // A product text of spaces only is empty.
    std::memset(&q.bData[16], ' ', 16);
    std::vector<uint8_t> r(kZRShortSize);
    BuildZRRecord(r.data(), kZRShortSize, fresh, q, true, 1, 2);
    EXPECT_EQ(r[128], 0);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 130, r.begin() + 146), std::vector<uint8_t>(16, 0));
}

}  // namespace
