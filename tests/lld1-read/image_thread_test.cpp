// The one-sided image-process thread between two pipes: data packets through
// the chain, every other packet forwarded, a failing chain's single status
// packet, a cancel latched at a release unit, and the stage dumps per page.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ChainAllocations.h"
#include "LogCapture.h"
#include "ScanInitial.h"
#include "TestGeneration.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds hand-made packets to the image-process thread and checks what comes out at the other end.
// The thread function is called directly on the test's own thread: Run first writes the whole job
// into the input pipe, then lets the function work until the job's last release unit, then drains
// the output pipe. Pipes, chain and cancel flag reach it through globals that the fixture sets and
// clears. A null chain pointer means that packets pass unchanged.
constexpr uint64_t kThreadNoLimit = 1ULL << 40;
constexpr uint32_t kThreadPixels = 4;

struct Packet {
    ImagePacketHeader h;
    Bytes payload;
};

// Three bytes a pixel, 12 a line. Values step by 5 and wrap at 256, so neighbouring samples differ
// and a wrong channel or offset shows.
Bytes Colour(size_t lines, uint8_t seed)
{
    Bytes v(lines * 3 * kThreadPixels);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = uint8_t(seed + 5 * i);
    return v;
}
// Takes the first byte of each 3-byte pixel, which is what the chain in UseChain has to deliver:
// 24 bytes in, 8 out.
Bytes Red(const Bytes& colour)
{
    Bytes gray;
    for (size_t i = 0; i < colour.size(); i += 3)
        gray.push_back(colour[i]);
    return gray;
}

// Both size fields start equal; a chain later changes dwSize alone.
Packet D(const Bytes& payload)
{
    Packet p = {};
    p.h.type = kPacketImageData;
    p.h.dwSize = p.h.dwEffectiveSize = uint32_t(payload.size());
    p.h.bADFStatus = 1;
    p.payload = payload;
    return p;
}
// A packet without payload: dwSize stays 0, so Run reads no bytes after its header.
Packet P(uint32_t type, uint8_t finished = 0)
{
    Packet p = {};
    p.h.type = type;
    p.h.blJobFinished = finished;
    return p;
}

class ImageThread1 : public ChainAllocationsTest {
protected:
    void SetUp() override
    {
        ChainAllocationsTest::SetUp();
        in_ = std::make_unique<TestPipe>(2, kThreadNoLimit, 1 << 20, 4 << 20);
        out_ = std::make_unique<TestPipe>(2, kThreadNoLimit, 1 << 20, 4 << 20);
        pImageInputPipe = in_.get();
        pImageOutputPipe = out_.get();
        blDuplex = 0;
        SetCancel(0);
    }
    void TearDown() override
    {
        // The globals are cleared before the objects they point to go away, and the chain is freed
        // before the base class looks for blocks left over.
        pImageInputPipe = pImageOutputPipe = nullptr;
        pImageProcessObj = nullptr;
        chain_.reset();
        SetCancel(0);
        ChainAllocationsTest::TearDown();
    }
    static void SetCancel(uint8_t value)
    {
        // The flag is shared with the scanning code and is written under its lock.
        QxSectionGuard guard(&csScanningStatus);
        blCancelFlag = value;
    }
    // Mirror-free colour to its red samples: a third of the bytes.
    void UseChain()
    {
        chain_ = std::make_unique<CImageProcess>();
        ASSERT_TRUE(chain_->Initialize(1, &step_));
        pImageProcessObj = chain_.get();
    }
    // The packets through the thread, which ends after the job's last release.
    std::vector<Packet> Run(const std::vector<Packet>& packets)
    {
        for (const Packet& p : packets)
            workerpacket::Write(in_.get(), p.h, p.payload.data(), uint32_t(p.payload.size()));
        ImageProcesingThread(nullptr);
        std::vector<Packet> out;
        do {
            Packet p;
            EXPECT_TRUE(workerpacket::ReadHeader(out_.get(), &p.h));
            p.payload.resize(p.h.dwSize);
            if (p.h.dwSize)
                out_->Read(p.h.dwSize, p.payload.data());
            out.push_back(p);
        } while (!(out.back().h.type == kPacketReleaseUnit && out.back().h.blJobFinished));
        // Nothing may follow the last release unit.
        EXPECT_EQ(out_->DataSize(), 0);
        return out;
    }
    static std::vector<uint32_t> Types(const std::vector<Packet>& packets)
    {
        std::vector<uint32_t> types;
        for (const Packet& p : packets)
            types.push_back(p.h.type);
        return types;
    }

    // The last field, 1, makes the stage deliver the red sample instead of the weighted mix. step_
    // holds the address of this record, so the two have to live equally long.
    CImageProcess_Parameter_ColorToGray red_ = {kThreadPixels, 0.3, 0.6, 0.1, 1};
    CImageProcess_InitializeParameter step_ = {kStageColor24ToGray8, &red_};
    std::unique_ptr<CImageProcess> chain_;
    std::unique_ptr<TestPipe> in_, out_;
};

TEST_F(ImageThread1, WithoutStagesEveryPacketPasses)
{
    // A data packet that carries only a status pair. It sits between two data packets to show that
    // it neither stops nor changes what follows.
    Packet status = P(kPacketImageData);
    status.h.dwStatus = 159;
    status.h.dwStatusLong = 2010;
    const std::vector<Packet> in = {D(Colour(2, 1)), status, D(Colour(1, 9)), P(kPacketEndOfPage),
                                    P(kPacketReleaseUnit, 1)};
    const std::vector<Packet> out = Run(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&out[i].h, &in[i].h, sizeof in[i].h), 0);
        EXPECT_EQ(out[i].payload, in[i].payload);
    }
}

TEST_F(ImageThread1, ChainResultsReplaceThePayloads)
{
    UseChain();
    const Bytes a = Colour(2, 1), b = Colour(3, 40);
    const std::vector<Packet> out = Run({D(a), D(b), P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)});
    // Data packets are type 0, page ends 1 and release units 2.
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 0, 1, 2}));
    EXPECT_EQ(out[0].payload, Red(a));
    EXPECT_EQ(out[1].payload, Red(b));
    // Three lines of 12 bytes shrink to 3 * 4 = 12 bytes in dwSize, while dwEffectiveSize still
    // says 36.
    EXPECT_EQ(out[1].h.dwSize, 3 * kThreadPixels);
    EXPECT_EQ(out[1].h.dwEffectiveSize, b.size());  // as it came
    EXPECT_EQ(out_->PageCount(), 0u);
}

TEST_F(ImageThread1, FailingChainSendsOneStatusAndDropsLaterData)
{
    UseChain();
    // Armed after the chain is initialised, so the first allocation of Process fails.
    ImageProcessFailAllocation(1);
    const std::vector<Packet> out = Run({D(Colour(2, 1)), D(Colour(2, 7)), P(kPacketEndOfPage),
                                         P(kPacketReleaseUnit), D(Colour(1, 3)), P(kPacketEndOfPage),
                                         P(kPacketReleaseUnit, 1)});
    // Seven packets go in and five come out. The first data packet becomes the status, the second
    // is dropped, and so is the one after the release unit: the failure outlasts the page.
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{0, 1, 2, 1, 2}));
    EXPECT_EQ(out[0].h.dwSize, 0u);
    EXPECT_EQ(out[0].h.dwStatus, 152u);
    EXPECT_EQ(out[0].h.dwStatusLong, 2006u);
}

TEST_F(ImageThread1, CancelLatchedAtAReleaseUnit)
{
    UseChain();
    const Bytes a = Colour(1, 1);
    for (uint8_t cancel : {0, 1}) {
        SCOPED_TRACE(int(cancel));
        SetCancel(cancel);
        // The first page passes whatever the flag: it is read at a release unit.
        const std::vector<Packet> out = Run({D(a), P(kPacketEndOfPage), P(kPacketReleaseUnit), D(a),
                                             P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)});
        // With the flag set, the second page loses its data packet, but its end and release still
        // pass, so a reader can finish the job.
        EXPECT_EQ(Types(out), cancel ? (std::vector<uint32_t>{0, 1, 2, 1, 2})
                                     : (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
        EXPECT_EQ(out[0].payload, Red(a));
    }
}

TEST_F(ImageThread1, StageDumpsPerPageAtLevelThree)
{
    LogCapture log;
    UseChain();
    const Bytes a = Colour(2, 1), b = Colour(1, 50), c = Colour(1, 90);
    Run({D(a), D(b), P(kPacketEndOfPage), P(kPacketReleaseUnit), D(c), P(kPacketEndOfPage),
         P(kPacketReleaseUnit, 1)});
    EXPECT_EQ(LogCapture::Files("IPRaw"), (std::vector<std::string>{"IPRaw00-001.raw", "IPRaw00-002.raw"}));
    // The first page came in two data packets, and its dump holds both results one after the
    // other: 8 bytes, then 4.
    Bytes first = Red(a);
    const Bytes second = Red(b);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(LogCapture::File("IPRaw00-001.raw"), first);
    EXPECT_EQ(LogCapture::File("IPRaw00-002.raw"), Red(c));
}

}  // namespace
