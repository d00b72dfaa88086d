// JPEG encode thread fed by hand: raw pages become JPEG that libjpeg-turbo
// decodes without warnings, in transfer-size packets; empty pages; a codec
// error mid-page leaves the thread running to the job's last packet.
#include <gtest/gtest.h>

#include <cmath>

#include "DriverStatus.h"
#include "CodecFixture.h"
#include "WorkerHarness.h"
#include "codec_peer.h"

using namespace harness;

namespace {

constexpr uint32_t kEncodeWidth = 96;
constexpr uint32_t kEncodeLines = 64;

// Wires one input and one output pipe to the job and fills in its scan parameters. No line count
// is set here: each page's height arrives in its own info packet, after the page's data.
struct Encode : Harness {
    explicit Encode(uint32_t scanMode)
    {
        in = Pipe({kSlotFrontJpegDecodeOut});
        out = Pipe({kSlotFrontJpegEncodeOut});
        SCANPARAMETER_UNION& a = job.application;
        a.ScanMode = scanMode;
        // ScanKind folds the scan modes into colour or not, and the pixel layout follows from it:
        // 24 bits and 288 bytes a line for colour, 8 bits and 96 bytes otherwise.
        channels = ScanKind(scanMode) == kScanColor ? 3 : 1;
        a.BitsPerPixel = static_cast<uint8_t>(8 * channels);
        a.PixelNum = kEncodeWidth;
        a.BytesPerLine = kEncodeWidth * channels;
        a.XRes = a.YRes = 200;
        // 262144 bytes is more than a whole raw page (18432 in colour), so a page's JPEG fits one
        // packet unless a test lowers it.
        job.transferSize = 0x40000;
    }
    Codec codec;
    CExtPipe* in;
    CExtPipe* out;
    uint32_t channels;
};

// Peak signal-to-noise ratio in dB over 8-bit samples; b must hold at least as many samples as a.
// An error of 8 in every sample gives 10 * log10(65025 / 64), about 30.1. Equal inputs return 99,
// which avoids dividing by zero.
double Psnr(const Bytes& a, const Bytes& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

// The four scan modes: libjpeg-turbo decodes each page cleanly; the quality
// byte of each shows in its luminance table.
TEST(JpegEncodeThread, ScanModesGiveCleanJpeg)
{
    struct Case {
        uint32_t scanMode;
        double minPsnr;
    };
    // The first three entries must keep their order, because their quantisers are compared by
    // index after the loop.
    const Case cases[] = {{0x3000004, 30}, {0x4000004, 30}, {0x5000004, 30}, {0x6000002, 30}, {kScanGray, 30}};
    std::vector<uint16_t> firstQuant;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanMode);
        Encode t(c.scanMode);
        const peer::Image img = peer::PhotoPage(kEncodeWidth, kEncodeLines, static_cast<int>(t.channels), 5);
        Harness::Put(t.in,
                     Page(img.pixels, 16 * kEncodeWidth * t.channels, kEncodeWidth, kEncodeWidth * t.channels, true));
        t.Run(JpegEncodeThread);
        const auto output = Harness::Drain(t.out);
        // Data, page info, end of page, release unit. The info packet follows the data because it
        // carries the finished JPEG's size.
        EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 6, 3, 4}));
        const Bytes jpeg = Joined(output);
        const peer::Decoded d = peer::LibDecode(jpeg);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.warnings, 0);
        EXPECT_EQ(d.image.width, int(kEncodeWidth));
        EXPECT_EQ(d.image.height, int(kEncodeLines));
        EXPECT_EQ(d.image.channels, int(t.channels));
        EXPECT_GE(Psnr(d.image.pixels, img.pixels), c.minPsnr);
        const auto info = InfoOf(output[1]);
        EXPECT_EQ(info.size, jpeg.size());
        EXPECT_EQ(info.height, kEncodeLines);
        const auto quant = peer::LibCoefficients(jpeg).quant;
        ASSERT_FALSE(quant.empty());
        // The first entry of the first table stands for the whole table; a larger step means
        // coarser quantisation.
        firstQuant.push_back(quant[0][0]);
    }
    // Quality bytes 0x3A, 0x1A, 0x0A: a higher byte quantises no finer.
    EXPECT_GE(firstQuant[0], firstQuant[1]);
    EXPECT_GE(firstQuant[1], firstQuant[2]);
}

TEST(JpegEncodeThread, HeightZeroGivesAnEmptyPacket)
{
    Encode t(kScanGray);
    // No data packet precedes the info, yet the output must still open with one, of size 0. The
    // flag on the release unit marks the job's last packet, where the thread stops.
    Harness::Put(t.in, {Info(kEncodeWidth, 0, kEncodeWidth), Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
    t.Run(JpegEncodeThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 6, 3, 4}));
    EXPECT_EQ(output[0].h.dwSize, 0u);
    EXPECT_EQ(output[0].h.bADFStatus, 1);
    EXPECT_EQ(InfoOf(output[1]).size, 0u);
}

TEST(JpegEncodeThread, JpegLeavesInTransferSizePieces)
{
    Encode t(0x3000004);
    t.job.transferSize = 1000;
    const peer::Image img = peer::PhotoPage(kEncodeWidth, kEncodeLines, 3, 6);
    Harness::Put(t.in, Page(img.pixels, 8 * kEncodeWidth * 3, kEncodeWidth, kEncodeWidth * 3, true));
    t.Run(JpegEncodeThread);
    const auto output = Harness::Drain(t.out);
    unsigned packets = 0;
    const Bytes jpeg = Joined(output, &packets);
    // Rounds up: 2500 bytes would make 3 packets of 1000, 1000 and 500, so the loop below leaves
    // out the last one.
    EXPECT_EQ(packets, (jpeg.size() + 999) / 1000);
    for (size_t i = 0; i + 1 < packets; ++i)
        EXPECT_EQ(output[i].h.dwSize, 1000u);
    EXPECT_EQ(peer::LibDecode(jpeg).warnings, 0);
}

// A block the codec refuses (less than a line): one -2999 packet, no JPEG for
// this or later pages, every end still forwarded and the thread ends.
TEST(JpegEncodeThread, CodecErrorMidPageKeepsForwardingEnds)
{
    Encode t(kScanGray);
    // Four good lines, then 48 bytes, half a 96-byte line, which the codec refuses, then four more
    // good lines that must yield nothing. This release unit is unflagged, so the thread goes on to
    // the second page.
    std::vector<Packet> input = {Data(Pattern(4 * kEncodeWidth, 1)), Data(Pattern(kEncodeWidth / 2, 2)),
                                 Data(Pattern(4 * kEncodeWidth, 3), true), Info(kEncodeWidth, 8, kEncodeWidth),
                                 Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit)};
    auto next = Page(Pattern(8 * kEncodeWidth, 4), 4 * kEncodeWidth, kEncodeWidth, kEncodeWidth, true);
    input.insert(input.end(), next.begin(), next.end());
    Harness::Put(t.in, input);
    t.Run(JpegEncodeThread);
    const auto output = Harness::Drain(t.out);
    // The single data packet is the error report; the second page, though valid, adds only its
    // info and ends.
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 6, 3, 4, 6, 3, 4}));
    EXPECT_EQ(output[0].h.lStatusLong, QX_UNKNOWN_ERROR);
    EXPECT_EQ(output[0].h.dwSize, 0u);
    EXPECT_TRUE(output.back().h.blJobFinished);
    // Both pages count, although neither produced a JPEG.
    EXPECT_EQ(t.out->PageCount(), 2u);
}

}  // namespace
