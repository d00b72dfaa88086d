// The generation-1 de-interleave thread between its pipes: each data packet
// split into the front packet and the rear bytes, the short last block of
// modes 2 and 3, the exchanged sides, a cancel latched at a release unit,
// every other packet forwarded, and the rear pipe's growth with an open
// page length.
#include <gtest/gtest.h>

#include <cstring>

#include "FileSizeLimit.h"
#include "Interleaved.h"
#include "ThreadPipes.h"

namespace {

using namespace thread1;

constexpr uint32_t kUnit = 4096;

using interleaved::Interleave;
using interleaved::Slice;

class DeMux1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        in_ = MemoryPipe();
        front_ = MemoryPipe();
        rear_ = MemoryPipe();
        saved_ = InquiryData[158];
        Use(kUnit, 1, false);
        SetCancel(0);
    }
    void TearDown() override
    {
        pIOPipe = pDeDuplexOutputPipe = pDeDuplexOutputPipeRear = nullptr;
        InquiryData[158] = saved_;
        gNewScanParameter = {};
        SetCancel(0);
    }
    void Use(uint32_t unit, uint32_t mode, bool exchange, bool openLength = false)
    {
        dwDeDuplexInterlaceSize = unit;
        DuplexModeThisJob = mode;
        InquiryData[158] = exchange ? 1 : 0;
        gNewScanParameter = {};
        gNewScanParameter.LineNum = gNewScanParameter.HiWordLineNum = openLength ? 0xFFFF : 100;
    }
    // The packets through the thread: the front packets and the rear bytes.
    std::vector<Packet> Run(const std::vector<Packet>& packets, Bytes* rear)
    {
        pIOPipe = in_.get();
        pDeDuplexOutputPipe = front_.get();
        pDeDuplexOutputPipeRear = rear_.get();
        Put(in_.get(), packets);
        DeDuplexThread(nullptr);
        EXPECT_EQ(in_->DataSize(), 0);
        std::vector<Packet> out = Drain(front_.get());
        *rear = DrainBytes(rear_.get());
        return out;
    }

    std::unique_ptr<TestPipe> in_, front_, rear_;
    uint8_t saved_ = 0;
};

// Pages through the split: the last block of modes 2 and 3 (1,000 bytes of
// each side left with a unit of 4,096), a pair cut across two packets, the
// sides exchanged, an odd effective size.
TEST_F(DeMux1, PagesSplitIntoTheirSides)
{
    struct Row {
        const char* name;
        uint32_t mode;
        bool exchange;
        size_t side;                 // bytes of each side
        std::vector<size_t> cuts;    // packet starts after the first
        uint32_t odd;                // extra bytes in the last packet past both sides
    };
    const Row rows[] = {
        {"mode 3, 1,000 bytes left", 3, false, kUnit + 1000, {}, 0},
        {"mode 2, 1,000 bytes left", 2, false, kUnit + 1000, {}, 0},
        {"mode 1, a pair across packets", 1, false, 3 * kUnit, {kUnit + 100, 3 * kUnit}, 0},
        {"exchanged sides", 1, true, 2 * kUnit, {2 * kUnit}, 0},
        {"mode 3 exchanged, cut", 3, true, 2 * kUnit + 10, {kUnit / 2}, 0},
        {"an odd effective size", 1, false, kUnit, {}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Use(kUnit, row.mode, row.exchange);
        const Bytes a = Pattern(row.side, 1), b = Pattern(row.side, 100);
        Bytes stream = Interleave(a, b, kUnit, row.mode);
        const uint32_t padding = uint32_t(stream.size() - 2 * row.side);
        stream.insert(stream.end(), row.odd, 0x77);
        std::vector<Packet> in;
        std::vector<size_t> starts = {0};
        starts.insert(starts.end(), row.cuts.begin(), row.cuts.end());
        for (size_t k = 0; k < starts.size(); ++k) {
            const bool last = k + 1 == starts.size();
            const size_t end = last ? stream.size() : starts[k + 1];
            const Bytes part = Slice(stream, starts[k], end - starts[k]);
            in.push_back(D(part, last, last ? uint32_t(part.size() - padding) : 0));
        }
        in.push_back(P(kPacketEndOfPage));
        in.push_back(P(kPacketReleaseUnit, 1));
        Bytes rear;
        const std::vector<Packet> out = Run(in, &rear);
        EXPECT_EQ(Joined(out), row.exchange ? b : a);
        EXPECT_EQ(rear, row.exchange ? a : b);
        for (const Packet& p : out) {
            if (p.h.type == kPacketImageData) {
                EXPECT_EQ(p.h.dwEffectiveSize, p.h.dwSize);
            }
        }
        EXPECT_TRUE(out[out.size() - 3].h.blLastImagePacket);
        TearDown();
    }
}

// In mode 3 the last block's B part starts a whole unit after its A part; in
// mode 2 right after it.
TEST_F(DeMux1, LastBlockOffsets)
{
    for (uint32_t mode : {2u, 3u}) {
        SCOPED_TRACE(mode);
        SetUp();
        Use(kUnit, mode, false);
        Bytes payload = Pattern(2 * kUnit, 9);
        const size_t bAt = mode == 3 ? kUnit : 1000;
        payload.resize(bAt + 1000);
        Bytes rear;
        const std::vector<Packet> out = Run({D(payload, true, 2000), P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)}, &rear);
        ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(out[0].h.dwSize, 1000u);
        EXPECT_EQ(out[0].payload, Slice(payload, 0, 1000));
        EXPECT_EQ(rear, Slice(payload, bAt, 1000));
        TearDown();
    }
}

// Every other packet passes unchanged, payload and status included; the
// page counts move with each end of page, after data or after the JPEG
// information alike.
TEST_F(DeMux1, OtherPacketsForwarded)
{
    Use(16, 1, false);
    JpegInformationPayload info = {};
    info.dwImageWidth = 8;
    info.dwImageHeight = 2;
    info.bQuantTable1[63] = 99;
    Bytes infoBytes(sizeof info);
    std::memcpy(infoBytes.data(), &info, sizeof info);
    const Bytes micr = Pattern(sizeof(MicrDataPayload), 3);
    Packet release = P(kPacketReleaseUnit);
    release.h.dwMessageStatus = 187;
    release.h.dwMessageStatusLong = 3101;
    const std::vector<Packet> in = {S(159, 2010), P(kPacketJpegInformation, 0, infoBytes), P(kPacketEndOfPage),
                                    P(kPacketMicrData, 0, micr), release, D(Pattern(32, 5), true),
                                    P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)};
    Bytes rear;
    const std::vector<Packet> out = Run(in, &rear);
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 4, 1, 5, 2, 0, 1, 2}));
    for (size_t i : {0, 1, 2, 3, 4, 6, 7}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&out[i].h, &in[i].h, sizeof in[i].h), 0);
        EXPECT_EQ(out[i].payload, in[i].payload);
    }
    EXPECT_EQ(out[5].h.dwSize, 16u);
    EXPECT_EQ(rear.size(), 16u);
    EXPECT_EQ(in_->PageCount(), 0u);
}

// A cancel takes effect at the next release unit: the data packets after it
// vanish; a status, the ends and the releases pass.
TEST_F(DeMux1, CancelLatchedAtAReleaseUnit)
{
    Use(16, 1, false);
    SetCancel(1);
    const Bytes page = Pattern(64, 1);
    Bytes rear;
    const std::vector<Packet> out = Run({D(page, true), P(kPacketEndOfPage), P(kPacketReleaseUnit), D(page, true),
                                         S(159, 2010), P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)},
                                        &rear);
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(out[0].h.dwSize, 32u);
    EXPECT_EQ(out[3].h.dwSize, 0u);
    EXPECT_EQ(out[3].h.dwStatus, 159u);
    EXPECT_EQ(rear.size(), 32u);
}

// Open page length: the rear pipe grows past its maximum rather than wait for
// a reader that takes the rear side only after the front page.
TEST_F(DeMux1, OpenLengthGrowsTheRearPipe)
{
    rear_ = std::make_unique<TestPipe>(2, kNoLimit, 1, 1);
    const long long before = rear_->TotalBufferSize;
    Use(kUnit, 1, false, true);
    const Bytes a = Pattern(before + kUnit * 8, 1), b = Pattern(a.size(), 2);
    const Bytes stream = Interleave(a, b, kUnit, 1);
    std::vector<Packet> in;
    constexpr size_t kPacket = 64 * kUnit;
    for (size_t at = 0; at < stream.size(); at += kPacket) {
        const size_t n = std::min(kPacket, stream.size() - at);
        in.push_back(D(Slice(stream, at, n), at + n == stream.size()));
    }
    in.push_back(P(kPacketEndOfPage));
    in.push_back(P(kPacketReleaseUnit, 1));
    Bytes rear;
    const std::vector<Packet> out = Run(in, &rear);
    EXPECT_EQ(Joined(out), a);
    EXPECT_EQ(rear, b);
    EXPECT_GT(rear_->TotalBufferSize, before);
}

// A rear pipe that cannot grow: the packet goes out as a status only (127,
// 2006), later data packets of the job are dropped, the ends pass.
TEST_F(DeMux1, RearPipeThatCannotGrowFailsTheJob)
{
    front_ = MemoryPipe(32 << 20, 32 << 20);
    in_ = MemoryPipe(32 << 20, 32 << 20);
    rear_ = std::make_unique<TestPipe>(2, 1, 1, 1);
    ASSERT_TRUE(rear_->IsFileMode());
    const long long size = rear_->TotalBufferSize;
    Use(kUnit, 1, false, true);
    const Bytes chunk = Pattern(2 * size / 4, 3);  // a quarter of the rear pipe per packet
    std::vector<Packet> in;
    for (int i = 0; i < 6; ++i)
        in.push_back(D(chunk));
    in.push_back(P(kPacketEndOfPage));
    in.push_back(P(kPacketReleaseUnit));
    in.push_back(D(chunk, true));
    in.push_back(P(kPacketEndOfPage));
    in.push_back(P(kPacketReleaseUnit, 1));
    std::vector<Packet> out;
    Bytes rear;
    {
        FileSizeLimit limit(size);
        ASSERT_TRUE(limit.ok);
        out = Run(in, &rear);
    }
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 2, 1, 2}));
    EXPECT_EQ(out[4].h.dwSize, 0u);
    EXPECT_EQ(out[4].h.dwStatus, 127u);
    EXPECT_EQ(out[4].h.dwStatusLong, 2006u);
    EXPECT_EQ(rear.size(), 4 * chunk.size() / 2);
}

}  // namespace
