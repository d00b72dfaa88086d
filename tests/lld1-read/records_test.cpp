// The read records as a caller lays them out: each field read back from the
// raw bytes at its place, and written where the caller looks for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ImagePacketHeader.h"
#include "IoObject.h"
#include "lld1.h"

// The transport's MICR record is the caller's.
static_assert(IoObject::kMicrRecordSize == sizeof(T_MICR_DATA), "MICR record size");

namespace {

using Bytes = std::vector<uint8_t>;

// A little-endian value of `width` bytes at `offset`.
void Put(Bytes& raw, size_t offset, uint64_t value, size_t width)
{
    // Stores the low byte first whatever the host's byte order: 0x01020304 with width 4 becomes 04
    // 03 02 01. The caller keeps offset + width within raw, and width at 8 or less, since a shift
    // by 64 is undefined.
    for (size_t i = 0; i < width; ++i)
        raw[offset + i] = uint8_t(value >> (8 * i));
}

// The size check pins the record's packed length, but it does not stop the copy. The raw bytes
// must therefore be at least as long as the record.
template <typename Record>
Record From(const Bytes& raw)
{
    Record r;
    EXPECT_EQ(raw.size(), sizeof r);
    std::memcpy(&r, raw.data(), sizeof r);
    return r;
}

// Undoes From, so a record read and written back must equal the raw bytes, including any that no
// field check looks at.
template <typename Record>
Bytes To(const Record& r)
{
    Bytes raw(sizeof r);
    std::memcpy(raw.data(), &r, sizeof r);
    return raw;
}

uint64_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A real function whose address can travel through the raw bytes and then be called from the
// record.
uint32_t Progress(uint32_t placed) { return placed; }

TEST(ReadRecords, IOStatus2FieldsAtTheirOffsets)
{
    uint8_t front[4], rear[4];
    // The fields end at 56 and 31 reserved bytes follow, making 87 with no padding. The 0xEE
    // filler stays only where no Put writes, which is how the reserved bytes are recognised.
    Bytes raw(87, 0xEE);
    Put(raw, 0, 87, 4);
    Put(raw, 4, 0x90000000u, 4);
    Put(raw, 8, Address(front), 8);
    Put(raw, 16, Address(rear), 8);
    Put(raw, 24, 0x01020304, 4);
    Put(raw, 28, 0x11121314, 4);
    Put(raw, 32, 0x21222324, 4);
    Put(raw, 36, 0x31323334, 4);
    Put(raw, 40, reinterpret_cast<uintptr_t>(&Progress), 8);
    Put(raw, 48, 0x84838281, 4);
    Put(raw, 52, 0x41424344, 4);
    const IOStatus2 s = From<IOStatus2>(raw);
    EXPECT_EQ(s.dwSize, 87u);
    EXPECT_EQ(s.dwFlags, 0x90000000u);
    EXPECT_EQ(s.pBuffer, front);
    EXPECT_EQ(s.pBufferRear, rear);
    EXPECT_EQ(s.dwBufferSize, 0x01020304u);
    EXPECT_EQ(s.dwReturnsize, 0x11121314u);
    EXPECT_EQ(s.dwEffectiveSize, 0x21222324u);
    EXPECT_EQ(s.dwEffectiveOffset, 0x31323334u);
    // Stops the test on a mismatch, because the next line calls through this pointer.
    ASSERT_EQ(s.status_func, &Progress);
    EXPECT_EQ(s.status_func(7), 7u);
    EXPECT_EQ(Bytes(s.bStatus, s.bStatus + 4), (Bytes{0x81, 0x82, 0x83, 0x84}));
    EXPECT_EQ(s.dwJPEGResultLength, 0x41424344u);
    EXPECT_EQ(Bytes(s.bReserved, s.bReserved + 31), Bytes(31, 0xEE));
    EXPECT_EQ(To(s), raw);
}

TEST(ReadRecords, IOStatusFieldsAtTheirOffsets)
{
    uint8_t buffer[4];
    // One 8-byte pointer and three 4-byte counts make 20; natural alignment would round the record
    // up to 24.
    Bytes raw(20);
    Put(raw, 0, Address(buffer), 8);
    Put(raw, 8, 0xA0A1A2A3, 4);
    Put(raw, 12, 0xB0B1B2B3, 4);
    Put(raw, 16, 0xC0C1C2C3, 4);
    const IOStatus s = From<IOStatus>(raw);
    EXPECT_EQ(s.pBuffer, buffer);
    EXPECT_EQ(s.dwCount, 0xA0A1A2A3u);
    EXPECT_EQ(s.dwLineCount, 0xB0B1B2B3u);
    EXPECT_EQ(s.dwByteCount, 0xC0C1C2C3u);
    EXPECT_EQ(To(s), raw);
}

// The record leads a MICR packet's payload: the pipe layout and the caller's agree.
TEST(ReadRecords, MicrRecordFieldsAtTheirOffsets)
{
    uint8_t characters[80];
    Bytes raw(24);
    // As 64 bits, -5 is FB followed by seven FF bytes, so reading it back needs the full signed
    // width.
    Put(raw, 0, uint64_t(-5), 8);
    Put(raw, 8, 0x0D0C0B0A, 4);
    Put(raw, 12, 0x04030201, 4);
    Put(raw, 16, Address(characters), 8);
    const T_MICR_DATA m = From<T_MICR_DATA>(raw);
    EXPECT_EQ(m.RecordNo, -5);
    EXPECT_EQ(m.FontType, 0x0D0C0B0Au);
    EXPECT_EQ(Bytes(m.bReserved, m.bReserved + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(m.pMicrData, characters);
    EXPECT_EQ(To(m), raw);
    MicrDataPayload payload;
    // Copies all 24 bytes, so the payload type must be at least that large.
    std::memcpy(&payload, raw.data(), raw.size());
    EXPECT_EQ(payload.RecordNo, m.RecordNo);
    EXPECT_EQ(payload.FontType, m.FontType);
}

}  // namespace
