// Two-sided generation-1 jobs over the scripted IO thread: the device's
// interleaved stream through the de-interleave thread to the pull read, each
// side read as its own page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Interleaved.h"
#include "JobRig.h"
#include "PullRead.h"
#include "codec_peer.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSide = 64 * 100;  // the rig's record: 64 gray pixels, 100 lines

using interleaved::Pattern;

// A data packet of `payload`, of which `effective` bytes hold image data.
Step D(const Bytes& payload, bool last, uint32_t effective = 0)
{
    Step s = Data(static_cast<uint32_t>(payload.size()));
    s.payload = payload;
    s.h.dwEffectiveSize = effective ? effective : s.h.dwSize;
    s.h.blLastImagePacket = last;
    s.h.bADFStatus = 1;
    return s;
}

using interleaved::Interleave;

class Duplex1 : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        saved_ = InquiryData[158];
    }
    void TearDown() override
    {
        InquiryData[158] = saved_;
        JobRig::TearDown();
    }
    // One side's page read whole: its bytes and the call's event byte.
    static Bytes ReadSide(uint8_t* event)
    {
        Bytes b(kSide, 0xEE);
        IOStatus2 s;
        EXPECT_EQ(pullread::ReadOnce(s, b.data(), kSide), 1);
        EXPECT_EQ(s.dwReturnsize, kSide);
        *event = s.bStatus[0];
        return b;
    }

    uint8_t saved_ = 0;
};

// Each duplex mode's stream, cut into packets anywhere, with and without the
// sides exchanged, without stages or through each side's chain: the front
// page, then the rear page.
TEST_F(Duplex1, InterleavedSheetsReadSideBySide)
{
    struct Row {
        const char* name;
        uint32_t mode;
        uint32_t unitLines;
        bool exchange;
        bool stages;
    };
    const Row rows[] = {
        {"mode 1", 1, 2, false, false},
        {"mode 2, short last block", 2, 3, false, false},
        {"mode 3, short last block", 3, 3, false, false},
        {"mode 3, sides exchanged", 3, 3, true, false},
        {"mode 3 through both chains", 3, 3, false, true},
        {"mode 1 through both chains, sides exchanged", 1, 2, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelAnswers a;
        a.duplexMode = row.mode;
        a.unit = row.unitLines;
        a.frontStages = a.rearStages = row.stages;
        UseModel({}, a);
        InquiryData[158] = row.exchange;
        gJobWorkerEntries.deMux = DeDuplexThread;
        gJobWorkerEntries.imageProcess = ImageProcesingThread;
        tagScanParameter p = record;
        p.ScanMethod = 4;
        Keep(p);
        const Bytes front = Pattern(kSide, 1), rear = Pattern(kSide, 90);
        const Bytes stream = row.exchange ? Interleave(rear, front, 64 * row.unitLines, row.mode)
                                          : Interleave(front, rear, 64 * row.unitLines, row.mode);
        const uint32_t padding = static_cast<uint32_t>(stream.size() - 2 * kSide);
        const size_t cut = 1000;  // not on a block
        Script({D(Bytes(stream.begin(), stream.begin() + cut), false),
                D(Bytes(stream.begin() + cut, stream.end()), true, static_cast<uint32_t>(stream.size() - cut - padding)),
                Packet(kPacketEndOfPage), Release(0, 1)});
        ASSERT_EQ(StartScan(), 1);
        uint8_t event = 0;
        EXPECT_EQ(ReadSide(&event), front);
        EXPECT_EQ(StopScan(), 1);
        ASSERT_EQ(StartScan(), 1);
        EXPECT_EQ(ReadSide(&event), rear);
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(blAPJobWorking, 0);
        ExpectNothingLeft();
    }
}

// Device JPEG on a model that wraps it: the page's strips through the
// wrapping thread come out of the read as one JFIF stream that libjpeg-turbo
// decodes to the device's image, page after page.
TEST_F(Duplex1, DeviceJpegPagesReadAsJfif)
{
    constexpr int kWidth = 64, kHeight = 48;
    UseModel({67}, ModelAnswers());
    gJobWorkerEntries.imageProcess2 = ImageProcess2Thread;
    tagScanParameter p = record;
    p.ScanMode = 7;
    p.BitPerPixel = 24;
    p.PixelNum = p.Width = kWidth;
    p.LineNum = p.Length = kHeight;
    p.EnableBatchScan = 1;
    p.byPagesThisJob = 2;
    Keep(p);
    peer::EncodeOptions options;
    options.h_samp = options.v_samp = 2;
    std::vector<peer::Image> pages;
    std::vector<Step> steps;
    for (uint32_t seed : {1u, 2u}) {
        pages.push_back(peer::PhotoPage(kWidth, kHeight, 3, seed));
        const Bytes jpeg = peer::LibEncode(pages.back(), options);
        JpegInformationPayload info = {};
        info.dwImageWidth = kWidth;
        info.dwImageHeight = kHeight;
        info.dwImageSize = static_cast<uint32_t>(jpeg.size());
        Step information = Packet(kPacketJpegInformation, sizeof info);
        information.payload.resize(sizeof info);
        std::memcpy(information.payload.data(), &info, sizeof info);
        const size_t cut = jpeg.size() / 2;
        steps.insert(steps.end(), {D(Bytes(jpeg.begin(), jpeg.begin() + long(cut)), false),
                                   D(Bytes(jpeg.begin() + long(cut), jpeg.end()), true), information,
                                   Packet(kPacketEndOfPage), Release(seed == 1, seed == 2)});
    }
    Script(steps);
    for (const peer::Image& page : pages) {
        ASSERT_EQ(StartScan(), 1);
        Bytes jfif(1 << 20, 0xEE);
        IOStatus2 s;
        EXPECT_EQ(pullread::ReadOnce(s, jfif.data(), static_cast<uint32_t>(jfif.size()), nullptr, 0), 1);
        EXPECT_EQ(s.dwJPEGResultLength, uint32_t(kHeight));
        jfif.resize(s.dwReturnsize);
        const peer::Decoded decoded = peer::LibDecode(jfif);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.warnings, 0);
        EXPECT_EQ(decoded.image.width, kWidth);
        EXPECT_EQ(decoded.image.height, kHeight);
        EXPECT_EQ(decoded.image.pixels, peer::LibDecode(peer::LibEncode(page, options)).image.pixels);
        EXPECT_EQ(StopScan(), 1);
    }
    EXPECT_EQ(blAPJobWorking, 0);
}

}  // namespace
}  // namespace jobrig
