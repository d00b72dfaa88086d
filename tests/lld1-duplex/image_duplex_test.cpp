// The two-sided image-process thread between its pipes: each side's chain
// over the packet's bytes, rear first; both sides evened with zeros at the
// page's last data packet or, without one, at its end; a failing chain's one
// status; a cancel latched at a release unit; the rear output's growth with
// an open page length; the stage dumps of the page.
#include <gtest/gtest.h>

#include <cstring>

#include "ChainAllocations.h"
#include "FileSizeLimit.h"
#include "LogCapture.h"
#include "ThreadPipes.h"

namespace {

using namespace thread1;

constexpr uint32_t kPixels = 4;

Bytes Colour(size_t lines, uint8_t seed) { return Pattern(lines * 3 * kPixels, seed); }
Bytes Red(const Bytes& colour)
{
    Bytes gray;
    for (size_t i = 0; i < colour.size(); i += 3)
        gray.push_back(colour[i]);
    return gray;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// A data packet with its rear bytes.
struct Sheet {
    Packet p;
    Bytes rear;
};
Sheet DR(const Bytes& front, const Bytes& rear, bool last = false) { return {D(front, last), rear}; }
Sheet Mark(const Packet& p) { return {p, {}}; }

enum Chains { kNone = 0, kFront = 1, kRear = 2 };

class TwoSided1 : public ChainAllocationsTest {
protected:
    void SetUp() override
    {
        ChainAllocationsTest::SetUp();
        in_ = MemoryPipe();
        out_ = MemoryPipe();
        rearIn_ = MemoryPipe();
        rearOut_ = MemoryPipe();
        blDuplex = 1;
        blUnlimitScanLength = 0;
        dwScanBufferSize = 8;  // zeros in pieces of this size
        SetCancel(0);
    }
    void TearDown() override
    {
        pImageInputPipe = pImageOutputPipe = pImageInputPipeRear = pImageOutputPipeRear = nullptr;
        pImageProcessObj = pImageProcessRearObj = nullptr;
        front_.reset();
        rear_.reset();
        blDuplex = 0;
        blUnlimitScanLength = 0;
        dwScanBufferSize = 0;
        SetCancel(0);
        ChainAllocationsTest::TearDown();
    }
    // Colour to its red samples on the chosen sides; the others pass.
    void UseChains(int chains)
    {
        front_.reset();
        rear_.reset();
        if (chains & kFront) {
            front_ = std::make_unique<CImageProcess>();
            ASSERT_TRUE(front_->Initialize(1, &step_));
        }
        if (chains & kRear) {
            rear_ = std::make_unique<CImageProcess>();
            ASSERT_TRUE(rear_->Initialize(1, &step_));
        }
        pImageProcessObj = front_.get();
        pImageProcessRearObj = rear_.get();
    }
    // The sheets through the thread: the front packets and the rear bytes.
    std::vector<Packet> Run(const std::vector<Sheet>& sheets, Bytes* rear)
    {
        pImageInputPipe = in_.get();
        pImageOutputPipe = out_.get();
        pImageInputPipeRear = rearIn_.get();
        pImageOutputPipeRear = rearOut_.get();
        for (const Sheet& s : sheets) {
            Put(in_.get(), {s.p});
            if (!s.rear.empty())
                rearIn_->Write(uint32_t(s.rear.size()), s.rear.data());
        }
        ImageProcesingThread(nullptr);
        EXPECT_EQ(in_->DataSize(), 0);
        EXPECT_EQ(rearIn_->DataSize(), 0);
        std::vector<Packet> out = Drain(out_.get());
        *rear = DrainBytes(rearOut_.get());
        return out;
    }
    static Bytes FrontBytes(const std::vector<Packet>& out) { return Joined(out); }

    CImageProcess_Parameter_ColorToGray red_ = {kPixels, 0.3, 0.6, 0.1, 1};
    CImageProcess_InitializeParameter step_ = {kStageColor24ToGray8, &red_};
    std::unique_ptr<CImageProcess> front_, rear_;
    std::unique_ptr<TestPipe> in_, out_, rearIn_, rearOut_;
};

// Pages whose sides come out of their chains in different lengths: the
// shorter side is filled with zeros at the last data packet (the front in its
// own packet's payload, the rear in the rear pipe), or at the end of a page
// that had no last data packet (the front by a data packet of zeros).
TEST_F(TwoSided1, SidesEvenedAtThePageEnd)
{
    const Bytes f1 = Colour(2, 1), f2 = Colour(1, 30), r1 = Colour(2, 60), r2 = Colour(1, 90);
    struct Row {
        const char* name;
        int chains;
        bool last;
        std::vector<uint32_t> types;
        Bytes front, rear;
    };
    const Row rows[] = {
        {"front shorter", kFront, true, {0, 0, 1, 2}, Cat(Cat(Red(f1), Red(f2)), Zeros(24)), Cat(r1, r2)},
        {"rear shorter", kRear, true, {0, 0, 1, 2}, Cat(f1, f2), Cat(Cat(Red(r1), Red(r2)), Zeros(24))},
        {"both chains", kFront | kRear, true, {0, 0, 1, 2}, Cat(Red(f1), Red(f2)), Cat(Red(r1), Red(r2))},
        {"front shorter, no last packet", kFront, false, {0, 0, 0, 1, 2}, Cat(Cat(Red(f1), Red(f2)), Zeros(24)),
         Cat(r1, r2)},
        {"rear shorter, no last packet", kRear, false, {0, 0, 1, 2}, Cat(f1, f2),
         Cat(Cat(Red(r1), Red(r2)), Zeros(24))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        UseChains(row.chains);
        Bytes rear;
        const std::vector<Packet> out =
            Run({DR(f1, r1), DR(f2, r2, row.last), Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit, 1))}, &rear);
        EXPECT_EQ(Types(out), row.types);
        EXPECT_EQ(FrontBytes(out), row.front);
        EXPECT_EQ(rear, row.rear);
        if (row.types.size() == 5) {
            EXPECT_EQ(out[2].h.dwSize, 24u);
            EXPECT_EQ(out[2].h.blLastImagePacket, 1);
        } else if (row.chains == kFront && row.last) {
            EXPECT_EQ(out[1].h.dwSize, Red(f2).size() + 24);
            EXPECT_EQ(out[1].h.dwEffectiveSize, f2.size());  // as it came
        }
        TearDown();
    }
}

// A failing chain sends one status-only packet and the job's later data are
// dropped; the packet's other side is consumed either way, and a rear result
// already sent is evened by zeros on the front at the page's end.
TEST_F(TwoSided1, FailingChainSendsOneStatus)
{
    const Bytes f = Colour(2, 1), r = Colour(2, 50);
    struct Row {
        const char* name;
        unsigned failingAllocation;  // 1: the rear chain's first; 2: the front chain's first
        std::vector<uint32_t> types;
        Bytes front, rear;
    };
    const Row rows[] = {
        {"rear chain", 1, {0, 1, 2, 1, 2}, {}, {}},
        {"front chain after the rear result", 2, {0, 0, 1, 2, 1, 2}, Zeros(Red(r).size()), Red(r)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        UseChains(kFront | kRear);
        ImageProcessFailAllocation(row.failingAllocation);
        Bytes rear;
        const std::vector<Packet> out =
            Run({DR(f, r), DR(f, r, true), Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit)), DR(f, r, true),
                 Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit, 1))},
                &rear);
        EXPECT_EQ(Types(out), row.types);
        EXPECT_EQ(out[0].h.dwSize, 0u);
        EXPECT_EQ(out[0].h.dwStatus, 152u);
        EXPECT_EQ(out[0].h.dwStatusLong, 2006u);
        EXPECT_EQ(FrontBytes(out), row.front);
        EXPECT_EQ(rear, row.rear);
        TearDown();
    }
}

// A cancel read at a release unit drops the later data packets of both sides;
// a status, the ends and the releases pass.
TEST_F(TwoSided1, CancelLatchedAtAReleaseUnit)
{
    UseChains(kFront | kRear);
    SetCancel(1);
    const Bytes f = Colour(1, 1), r = Colour(1, 2);
    Bytes rear;
    const std::vector<Packet> out = Run({DR(f, r, true), Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit)),
                                         DR(f, r, true), Mark(S(159, 2010)), Mark(P(kPacketEndOfPage)),
                                         Mark(P(kPacketReleaseUnit, 1))},
                                        &rear);
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(out[0].payload, Red(f));
    EXPECT_EQ(out[3].h.dwStatus, 159u);
    EXPECT_EQ(rear, Red(r));
}

// With dumps each side's stage results of the page under page number 0; a
// new page's first data packet starts the files again.
TEST_F(TwoSided1, StageDumpsHoldThePage)
{
    LogCapture log;
    UseChains(kFront | kRear);
    const Bytes f1 = Colour(1, 1), f2 = Colour(2, 9), r1 = Colour(1, 40), r2 = Colour(2, 70);
    Bytes rear;
    Run({DR(f1, r1, true), Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit)), DR(f2, r2, true),
         Mark(P(kPacketEndOfPage)), Mark(P(kPacketReleaseUnit, 1))},
        &rear);
    EXPECT_EQ(LogCapture::Files("IPRaw"), (std::vector<std::string>{"IPRawFront00-000.raw", "IPRawRear00-000.raw"}));
    EXPECT_EQ(LogCapture::File("IPRawFront00-000.raw"), Red(f2));
    EXPECT_EQ(LogCapture::File("IPRawRear00-000.raw"), Red(r2));
}

// Open page length: the rear output grows rather than wait for a reader that
// takes the rear side after the whole front page; a rear output that cannot
// grow fails the job with a status-only (127, 2006) packet.
TEST_F(TwoSided1, OpenLengthGrowsTheRearOutput)
{
    for (bool canGrow : {true, false}) {
        SCOPED_TRACE(canGrow);
        SetUp();
        out_ = MemoryPipe(24 << 20, 24 << 20);
        in_ = MemoryPipe(24 << 20, 24 << 20);
        rearIn_ = MemoryPipe(24 << 20, 24 << 20);
        rearOut_ = canGrow ? std::make_unique<TestPipe>(2, kNoLimit, 1, 1) : std::make_unique<TestPipe>(2, 1, 1, 1);
        blUnlimitScanLength = 1;
        UseChains(kNone);
        const long long size = rearOut_->TotalBufferSize;
        const Bytes chunk = Pattern(size_t(size / 4), 3);
        std::vector<Sheet> sheets;
        for (int i = 0; i < 6; ++i)
            sheets.push_back(DR(chunk, chunk, i == 5));
        sheets.push_back(Mark(P(kPacketEndOfPage)));
        sheets.push_back(Mark(P(kPacketReleaseUnit, 1)));
        Bytes rear;
        std::vector<Packet> out;
        {
            FileSizeLimit limit(canGrow ? RLIM_INFINITY : size);
            ASSERT_TRUE(limit.ok);
            out = Run(sheets, &rear);
        }
        if (canGrow) {
            EXPECT_EQ(Types(out), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 1, 2}));
            EXPECT_EQ(rear.size(), 6 * chunk.size());
            EXPECT_GT(rearOut_->TotalBufferSize, size);
        } else {
            ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 0, 0, 0, 0, 1, 2}));
            EXPECT_EQ(out[4].h.dwStatus, 127u);
            EXPECT_EQ(out[4].h.dwStatusLong, 2006u);
            EXPECT_EQ(rear.size(), 4 * chunk.size());
            EXPECT_EQ(FrontBytes(out).size(), rear.size());
        }
        TearDown();
    }
}

}  // namespace
