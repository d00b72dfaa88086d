// Image-process threads fed by hand through real pipes: every variant, chains
// that keep, halve, cut and fail, cancel, two sides evened out, side after
// side, IR/UV page states and the rear output growing past its maximum.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "WorkerHarness.h"

using namespace harness;

namespace {

constexpr uint32_t kWidth = 40;  // gray pixels of a line
constexpr uint32_t kLines = 30;

// Takes the list by value because Initialize gets a non-const pointer to it. The check is EXPECT
// because a fatal assertion cannot be used in a function that returns a value. The job holds the
// chain as a raw pointer, so the caller must keep the result alive until the thread has ended.
std::unique_ptr<CImageProcess> Chain(std::vector<CImageProcess_InitializeParameter> list)
{
    auto chain = std::make_unique<CImageProcess>();
    EXPECT_TRUE(chain->Initialize(static_cast<unsigned>(list.size()), list.data()));
    return chain;
}

// The bytes the same chain gives run directly over the same blocks.
Bytes Direct(std::vector<CImageProcess_InitializeParameter> list, const Bytes& image, uint32_t piece)
{
    auto chain = Chain(list);
    Bytes all;
    // One chain takes all blocks in order, as in the thread. Callers pass the packet size they fed
    // to the thread as piece, so both runs see the same block borders; the last block may be
    // shorter.
    for (size_t at = 0; at < image.size(); at += piece) {
        Bytes block(image.begin() + at, image.begin() + std::min<size_t>(image.size(), at + piece));
        uint8_t* out = nullptr;
        uint32_t n = 0;
        EXPECT_TRUE(chain->Process(block.data(), static_cast<uint32_t>(block.size()), &out, &n));
        // Copied at once, while the local chain that gave the pointer is still alive.
        all.insert(all.end(), out, out + n);
    }
    return all;
}

void Gray(SCANPARAMETER_UNION& p, uint32_t width = kWidth)
{
    p.ScanMode = kScanGray;
    p.BitsPerPixel = 8;
    p.PixelNum = width;
    p.BytesPerLine = width;
    p.ScanMethod = 1;
}

// Base for the one-sided tests: gray 8-bit parameters for application and device, and a transfer
// size of 4 lines, 160 bytes. Tests change single fields after construction and before Run.
struct OneSide : Harness {
    OneSide()
    {
        in = Pipe({kSlotFrontImageIn});
        out = Pipe({kSlotFrontImageOut});
        Gray(job.application);
        Gray(job.device);
        job.transferSize = 4 * kWidth;
    }
    CExtPipe* in;
    CExtPipe* out;
};

TEST(ImageProcessThread, NoStagesForwardsEveryPacketUnchanged)
{
    // With blocks of 7 lines the 30-line page becomes packets of 7, 7, 7, 7 and 2 lines, then
    // information, end and release. The information packet is therefore output[5], and the second
    // page starts at output[8].
    OneSide t;
    auto chain = Chain({});
    t.job.frontChain = chain.get();
    const Bytes image = Pattern(kWidth * kLines, 1);
    auto input = Page(image, 7 * kWidth, kWidth, kWidth, false);
    auto second = Page(Pattern(kWidth * 5, 2), 7 * kWidth, kWidth, kWidth, true);
    input.insert(input.end(), second.begin(), second.end());
    Harness::Put(t.in, input);
    // Both pages count as waiting before the run; afterwards the input count must be back at 0 and
    // the output count at 2, so the page counts move along with the packets.
    EXPECT_EQ(t.in->PageCount(), 2u);
    t.Run(ImageProcesingThread);
    const auto output = Harness::Drain(t.out);
    ASSERT_EQ(output.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        EXPECT_EQ(output[i].h.type, input[i].h.type);
        EXPECT_EQ(output[i].h.dwSize, input[i].h.dwSize);
        if (input[i].h.type == kPacketImageData) {
            EXPECT_EQ(output[i].payload, input[i].payload);
        }
    }
    const auto info = InfoOf(output[5]);
    EXPECT_EQ(info.size, kWidth * kLines);
    EXPECT_EQ(info.height, kLines);
    EXPECT_EQ(info.mode, 0x10u);
    EXPECT_EQ(info.lastQuant1, 64);
    EXPECT_EQ(t.in->PageCount(), 0u);
    EXPECT_EQ(t.out->PageCount(), 2u);
}

TEST(ImageProcessThread, HalvingChainGivesChainSizesAndRewritesInformation)
{
    OneSide t;
    t.job.application.ScanMode = kScanColor;
    t.job.application.BitsPerPixel = 24;
    // The device delivers 3 bytes a pixel, 120 a line, and the application expects 2, 80 a line.
    // The information packet must follow the chain's output and not the device's numbers.
    t.job.application.BytesPerLine = 2 * kWidth;
    CImageProcess_Parameter_C24ToVoskeYCC ycc = {kWidth, 0.299, 0.587, 0.114};
    const std::vector<CImageProcess_InitializeParameter> list = {{kStageColor24ToVoskeYCC, &ycc}};
    auto chain = Chain(list);
    t.job.frontChain = chain.get();
    const Bytes image = Pattern(3 * kWidth * kLines, 3);
    Harness::Put(t.in, Page(image, 3 * kWidth * 8, kWidth, 3 * kWidth, true));
    t.Run(ImageProcesingThread);
    const auto output = Harness::Drain(t.out);
    unsigned packets = 0;
    const Bytes got = Joined(output, &packets);
    // 30 lines in blocks of 8 give 8, 8, 8 and 6: one output packet for each input packet, so the
    // information packet is output[4].
    EXPECT_EQ(packets, 4u);
    EXPECT_EQ(got, Direct(list, image, 3 * kWidth * 8));
    EXPECT_LT(got.size(), image.size());
    for (const Packet& p : output)
        if (p.h.type == kPacketImageData) {
            EXPECT_EQ(p.h.dwSize, p.payload.size());
        }
    const auto info = InfoOf(output[4]);
    EXPECT_EQ(info.size, got.size());
    // Height is the chain's byte count divided by the application's 80 bytes a line; 2400 bytes
    // would be 30 lines.
    EXPECT_EQ(info.height, got.size() / (2 * kWidth));
    EXPECT_EQ(info.mode, 0x80u);
}

TEST(ImageProcessThread, FailingChainSendsOneStatusAndDropsLaterData)
{
    OneSide t;
    CImageProcess_Parameter_HorizontalMirror m = {kWidth, 1};
    auto chain = Chain({{kStageHorizontalMirror, &m}});
    t.job.frontChain = chain.get();
    // The first block sizes the stage buffer; the larger second one must grow it.
    auto input = std::vector<Packet>{Data(Pattern(kWidth, 4)), Data(Pattern(8 * kWidth, 5), true)};
    auto tail = Page(Pattern(kWidth * 2, 6), kWidth, kWidth, kWidth, false);
    // Page gave two one-line data packets first; skipping them keeps just the end packets, which
    // close the page whose data was put together by hand above.
    input.insert(input.end(), tail.begin() + 2, tail.end());  // info, end, release
    auto next = Page(Pattern(kWidth * 3, 7), kWidth, kWidth, kWidth, true);
    input.insert(input.end(), next.begin(), next.end());
    Harness::Put(t.in, input);
    // Set after the chain is built, so that the count falls on the run: the 40-byte block takes
    // the first allocation, and the 320-byte block needs the second, which fails. It is set back
    // to 0 right after the run so that later tests allocate normally.
    ImageProcessFailAllocation(2);
    t.Run(ImageProcesingThread);
    ImageProcessFailAllocation(0);
    const auto output = Harness::Drain(t.out);
    // Types are 0 data, 6 information, 3 end of page and 4 release. The second 0 is the status
    // packet, which has no payload. The next page's three data packets are gone, but its 6, 3, 4
    // still come, so a reader can count pages and see the job finish.
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 0, 6, 3, 4, 6, 3, 4}));
    EXPECT_EQ(output[0].h.dwSize, kWidth);
    EXPECT_EQ(output[1].h.dwSize, 0u);
    EXPECT_EQ(output[1].h.lStatusLong, kImageProcessNoMemory);
    EXPECT_TRUE(output[7].h.blJobFinished);
    EXPECT_EQ(t.out->PageCount(), 2u);
}

TEST(ImageProcessThread, CancelSeenAtReleaseDropsLaterPagesKeepsTheirEnds)
{
    OneSide t;
    auto chain = Chain({});
    t.job.frontChain = chain.get();
    // Set before the thread starts, yet the first page still passes whole, because the flag takes
    // effect at a release. The second page loses its two data packets, and its information packet,
    // output[5], reports size 0.
    t.cancel = 1;
    auto input = Page(Pattern(kWidth * 4, 8), 2 * kWidth, kWidth, kWidth, false);
    auto next = Page(Pattern(kWidth * 4, 9), 2 * kWidth, kWidth, kWidth, true);
    input.insert(input.end(), next.begin(), next.end());
    Harness::Put(t.in, input);
    t.Run(ImageProcesingThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 0, 6, 3, 4, 6, 3, 4}));
    EXPECT_EQ(InfoOf(output[5]).size, 0u);
}

TEST(ImageProcessThread, FinishedReleaseWithoutDataEndsTheThread)
{
    // Variant 0 is one-sided, 1 has both sides together, 2 the sides one after the other, and 3 is
    // IR/UV. In none of them may the thread wait for rear data that never comes; nothing is put
    // into the rear pipe.
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        OneSide t;
        t.Pipe({kSlotRearImageIn});
        t.Pipe({kSlotRearImageOut});
        t.job.blIRUV = variant == 3;
        t.job.blTwoSided = variant == 1 || variant == 2;
        t.job.blEOFDuplex = variant == 2;
        Harness::Put(t.in, Mark(kPacketReleaseUnit, true));
        t.Run(ImageProcesingThread);
        const auto output = Harness::Drain(t.out);
        ASSERT_EQ(output.size(), 1u);
        EXPECT_TRUE(output[0].h.blJobFinished);
    }
}

// Adds the rear pipes and switches the job to two sides. The OneSide constructor has already run,
// so the device's ScanMethod 4 replaces the 1 that Gray set.
struct TwoSides : OneSide {
    TwoSides()
    {
        rearIn = Pipe({kSlotRearImageIn});
        rearOut = Pipe({kSlotRearImageOut}, 1, 1);
        job.blTwoSided = 1;
        job.device.ScanMethod = 4;
    }
    CExtPipe* rearIn;
    CExtPipe* rearOut;
};

TEST(ImageProcessThread, TwoSidesTogetherEvenOutTheFrontCutMore)
{
    TwoSides t;
    // Cuts the first 5 lines of the front, as the comparison below shows. The front then has 25
    // lines against the rear's 30, and the thread must add 5 lines of zeros.
    CImageProcess_Parameter_CutImage cut = {0, 0, kWidth, 0, 0, 5};
    auto front = Chain({{kStageCutImage, &cut}});
    auto rear = Chain({});
    t.job.frontChain = front.get();
    t.job.rearChain = rear.get();
    const Bytes frontImage = Pattern(kWidth * kLines, 10);
    const Bytes rearImage = Pattern(kWidth * kLines, 11);
    auto page = Page(frontImage, 10 * kWidth, kWidth, kWidth, true);
    Harness::Put(t.in, page);
    // With both sides together the rear travels as plain bytes without packet headers, which is
    // why PutBytes and DrainBytes are used; the front's packets carry the page structure.
    Harness::PutBytes(t.rearIn, rearImage);
    t.Run(ImageProcesingThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 0, 0, 6, 3, 4}));
    const Bytes got = Joined(output);
    ASSERT_EQ(got.size(), rearImage.size());
    // The last front block holds 10 lines, and the 5 missing lines are added to that same packet,
    // giving 15 lines or 600 bytes. No extra data packet appears in the type list.
    EXPECT_EQ(output[2].h.dwSize, 10 * kWidth + 5 * kWidth);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 25 * kWidth), Bytes(frontImage.begin() + 5 * kWidth, frontImage.end()));
    EXPECT_EQ(Bytes(got.begin() + 25 * kWidth, got.end()), Bytes(5 * kWidth, 0));
    EXPECT_EQ(Harness::DrainBytes(t.rearOut), rearImage);
    const auto info = InfoOf(output[3]);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.height, 0u);
}

TEST(ImageProcessThread, TwoSidesTogetherEvenOutTheRear)
{
    TwoSides t;
    // Now the rear is the short side, 27 lines against 30, and must end with 3 lines of zeros.
    CImageProcess_Parameter_CutImage cut = {0, 0, kWidth, 0, 0, 3};
    auto front = Chain({});
    auto rear = Chain({{kStageCutImage, &cut}});
    t.job.frontChain = front.get();
    t.job.rearChain = rear.get();
    t.job.transferSize = kWidth;  // zeros go in pieces of one line
    const Bytes rearImage = Pattern(kWidth * kLines, 12);
    Harness::Put(t.in, Page(Pattern(kWidth * kLines, 13), 10 * kWidth, kWidth, kWidth, true));
    Harness::PutBytes(t.rearIn, rearImage);
    t.Run(ImageProcesingThread);
    EXPECT_EQ(Joined(Harness::Drain(t.out)).size(), rearImage.size());
    const Bytes rearGot = Harness::DrainBytes(t.rearOut);
    ASSERT_EQ(rearGot.size(), rearImage.size());
    EXPECT_EQ(Bytes(rearGot.end() - 3 * kWidth, rearGot.end()), Bytes(3 * kWidth, 0));
}

// The read-out takes the whole front page before the rear: the rear output
// takes a side larger than its maximum while nobody reads it.
TEST(ImageProcessThread, RearOutputGrowsPastItsMaximum)
{
    TwoSides t;
    auto front = Chain({});
    t.job.frontChain = front.get();
    constexpr uint32_t kPiece = 0x100000;
    // Seven pieces of 1 MiB a side. The rear chain is left unset, and the rear bytes must still
    // come out unchanged.
    const Bytes rearImage = Pattern(7 * kPiece, 14);
    Harness::Put(t.in, Page(Pattern(7 * kPiece, 15), kPiece, kWidth, kWidth, true));
    Harness::PutBytes(t.rearIn, rearImage);
    // Taken before the run. Run returns before anything is drained, so the rear output has to grow
    // to hold the whole side; a pipe that blocked when full would stall the thread.
    const long long before = t.rearOut->TotalBufferSize;
    t.Run(ImageProcesingThread);
    EXPECT_GT(t.rearOut->TotalBufferSize, before);
    for (const Packet& p : Harness::Drain(t.out))
        EXPECT_EQ(p.h.lStatusLong, 0);
    EXPECT_EQ(Harness::DrainBytes(t.rearOut), rearImage);
}

// Modes 6 and 7 and decoded device JPEG deliver the sides one after the other.
TEST(ImageProcessThread, SideAfterSide)
{
    // Each pass sets exactly one of the three flags, and all three must give the same result.
    for (int flag = 0; flag < 3; ++flag) {
        SCOPED_TRACE(flag);
        TwoSides t;
        t.job.blEOFDuplex = flag == 0;
        t.job.blHarluneDuplex = flag == 1;
        t.job.blJpegDecodeForStages = flag == 2;
        CImageProcess_Parameter_HorizontalMirror m = {kWidth, 1};
        auto front = Chain({});
        auto rear = Chain({{kStageHorizontalMirror, &m}});
        t.job.frontChain = front.get();
        t.job.rearChain = rear.get();
        const Bytes frontImage = Pattern(kWidth * 6, 16);
        const Bytes rearImage = Pattern(kWidth * 6, 17);
        // Marked finished although the rear is still to come: the front's finished release must
        // not end the thread before it has handled the rear pipe.
        Harness::Put(t.in, Page(frontImage, 4 * kWidth, kWidth, kWidth, true));  // the rear follows
        Harness::Put(t.rearIn, Page(rearImage, 4 * kWidth, kWidth, kWidth, true));
        t.Run(ImageProcesingThread);
        const auto frontOut = Harness::Drain(t.out);
        const auto rearOut = Harness::Drain(t.rearOut);
        EXPECT_EQ(Joined(frontOut), frontImage);
        // The mirror sits in the rear chain alone, so mixed-up chains or sides would show here.
        // The rear has its own packets in this mode: 6 lines in blocks of 4 give two data packets,
        // then information, end and release.
        EXPECT_EQ(Joined(rearOut), Direct({{kStageHorizontalMirror, &m}}, rearImage, 4 * kWidth));
        EXPECT_EQ(Types(rearOut), (std::vector<uint32_t>{0, 0, 6, 3, 4}));
        EXPECT_EQ(InfoOf(rearOut[2]).size, rearImage.size());
        EXPECT_EQ(t.rearOut->PageCount(), 1u);
        EXPECT_EQ(t.rearIn->PageCount(), 0u);
    }
}

// Which chain each of three pages runs through: the IR/UV chain mirrors.
TEST(ImageProcessThread, InfraredAndUltravioletPageStates)
{
    struct Case {
        uint32_t scanMode;
        // Tells for each of the four pages whether the IR/UV chain, the one that mirrors, is
        // expected to have handled it.
        bool mirrored[4];
    };
    // Pure IR and UV jobs use the IR/UV chain for all four pages. The mixed mode expects front,
    // IR/UV, IR/UV, front, so four pages are needed to see the order turn round.
    const Case cases[] = {
        {kScanIR, {true, true, true, true}},
        {kScanUV, {true, true, true, true}},
        {kScanColorIR, {false, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanMode);
        OneSide t;
        t.job.blIRUV = 1;
        t.job.application.ScanMode = c.scanMode;
        CImageProcess_Parameter_HorizontalMirror m = {kWidth, 1};
        auto front = Chain({});
        auto iruv = Chain({{kStageHorizontalMirror, &m}});
        t.job.frontChain = front.get();
        t.job.iruvChain = iruv.get();
        std::vector<Bytes> images;
        for (unsigned i = 0; i < 4; ++i) {
            images.push_back(Pattern(kWidth * 3, 20 + i));
            // Each page fits in one data packet and so takes four packets in all: data at 4 * i,
            // information at 4 * i + 1, then end and release. Four pages make the 16 packets
            // checked below.
            Harness::Put(t.in, Page(images.back(), kWidth * 3, kWidth, kWidth, i == 3));
        }
        t.Run(ImageProcesingThread);
        const auto output = Harness::Drain(t.out);
        ASSERT_EQ(output.size(), 16u);
        for (unsigned i = 0; i < 4; ++i) {
            const Bytes expect = c.mirrored[i] ? Direct({{kStageHorizontalMirror, &m}}, images[i], kWidth * 3) : images[i];
            EXPECT_EQ(output[4 * i].payload, expect) << "page " << i;
            const auto info = InfoOf(output[4 * i + 1]);
            if (c.mirrored[i]) {
                EXPECT_EQ(info.mode, 0x400u);
            }
            EXPECT_EQ(info.size, kWidth * 3);
            EXPECT_EQ(info.height, 3u);
        }
    }
}

}  // namespace

namespace {

// Feeder, thread and reader all at once, through pipes smaller than the job.
TEST(ImageProcessThread, StreamsThroughSmallPipesWhileFedAndRead)
{
    OneSide t;
    CImageProcess_Parameter_HorizontalMirror m = {kWidth, 1};
    const std::vector<CImageProcess_InitializeParameter> list = {{kStageHorizontalMirror, &m}};
    auto chain = Chain(list);
    t.job.frontChain = chain.get();
    constexpr unsigned kPages = 6;
    // 2048 lines make 81920 bytes a packet; five packets a page and six pages come to 2457600
    // bytes, which is why feeding, processing and reading have to overlap.
    const uint32_t piece = kWidth * 2048;
    std::vector<Bytes> images;
    for (unsigned i = 0; i < kPages; ++i)
        images.push_back(Pattern(piece * 5, 40 + i));
    QxThread worker;
    // Fatal, and placed before the reader is started: returning from the test with a std::thread
    // still joinable would terminate the program.
    ASSERT_TRUE(CreateQxThread(&worker, ImageProcesingThread, &t.job, nullptr));
    std::vector<Packet> output;
    // Started before feeding begins, since without a reader the output could fill, stop the worker
    // and in turn block the feeder. Until the join below, output belongs to this thread alone, so
    // it needs no lock.
    std::thread reader([&] {
        for (;;) {
            Packet p;
            t.out->Read(sizeof p.h, reinterpret_cast<unsigned char*>(&p.h));
            // The header tells how many bytes follow; end and status packets may have none, and
            // then no second read is made.
            p.payload.resize(p.h.dwSize);
            if (p.h.dwSize)
                t.out->Read(p.h.dwSize, p.payload.data());
            output.push_back(p);
            // Releases of earlier pages do not end the loop. After the finished one nothing more
            // is sent, and another Read would wait for data that never comes.
            if (p.h.type == kPacketReleaseUnit && p.h.blJobFinished)
                return;
        }
    });
    for (unsigned i = 0; i < kPages; ++i)
        Harness::Put(t.in, Page(images[i], piece, kWidth, kWidth, i + 1 == kPages));
    // Joined first, so that the output is complete and no longer being written when it is
    // compared.
    reader.join();
    ASSERT_TRUE(WaitQxThread(&worker));
    Bytes expect;
    for (const Bytes& image : images) {
        // Direct builds a new chain for each page, while the worker keeps one for the whole job;
        // equal bytes show that nothing carries over from page to page.
        const Bytes page = Direct(list, image, piece);
        expect.insert(expect.end(), page.begin(), page.end());
    }
    EXPECT_EQ(Joined(output), expect);
}

}  // namespace
