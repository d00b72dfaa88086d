// JPEG decode thread fed by hand: device JFIF pages joined by the driver's
// writer and decoded in strips, compared with libjpeg-turbo's decode of the
// same stream; strip sizes, padding, cuts, failures, multi-feed and two sides.
#include <gtest/gtest.h>

#include <cstddef>

#include "DriverStatus.h"
#include "QXJFIFWriter.h"
#include "CodecFixture.h"
#include "WorkerHarness.h"
#include "codec_peer.h"

using namespace harness;

namespace {

constexpr uint32_t kDecodeWidth = 64;

Bytes DevicePage(uint32_t lines, uint32_t seed)
{
    peer::EncodeOptions opt;
    opt.quality = 80;
    return peer::LibEncode(peer::DocumentPage(kDecodeWidth, static_cast<int>(lines), 1, seed), opt);
}

// A device page: the stream in pieces, then information, end and release.
std::vector<Packet> JpegPage(const Bytes& stream, uint32_t lines, bool finished, uint32_t bytesPerLine = kDecodeWidth,
                             int32_t releaseStatus = 0)
{
    std::vector<Packet> page;
    for (size_t at = 0; at < stream.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, stream.size() - at);
        page.push_back(Data(Bytes(stream.begin() + at, stream.begin() + at + n), at + n == stream.size()));
    }
    page.push_back(Info(kDecodeWidth, lines, bytesPerLine, 0x10));
    // The tables the device coded with.
    std::vector<std::vector<uint16_t>> quant;
    try {
        quant = peer::LibCoefficients(stream).quant;
    } catch (const std::exception&) {
        // a stream made corrupt on purpose keeps the default tables
    }
    if (!quant.empty()) {
        for (int i = 0; i < 64; ++i) {
            page.back().payload[offsetof(ImageInformationPayload, bQuantTable0) + i] = static_cast<uint8_t>(quant[0][i]);
            page.back().payload[offsetof(ImageInformationPayload, bQuantTable1) + i] = static_cast<uint8_t>(quant[0][i]);
        }
    }
    page.push_back(Mark(kPacketEndOfPage));
    page.push_back(Mark(kPacketReleaseUnit, finished, releaseStatus));
    return page;
}

struct Decode : Harness {
    explicit Decode(uint32_t lineNum = 100)
    {
        in = Pipe({kSlotFrontIO});
        out = Pipe({kSlotFrontJpegDecodeOut});
        SCANPARAMETER_UNION& d = job.device;
        d.ScanMode = kScanGrayJPEG;
        d.BitsPerPixel = 8;
        d.PixelNum = kDecodeWidth;
        d.BytesPerLine = kDecodeWidth;
        d.LineNum = lineNum;
        d.XRes = d.YRes = 300;
        d.ScanMethod = 1;
        job.feature68 = 1;
        job.readBlock = 40 * kDecodeWidth;
        for (unsigned i = 0; i < 9; ++i)
            job.inquiry.Data[103 + i] = static_cast<uint8_t>(90 + 10 * i);
    }
    Codec codec;
    CExtPipe* in;
    CExtPipe* out;
};

std::vector<uint32_t> StripLines(const std::vector<Packet>& output)
{
    std::vector<uint32_t> lines;
    for (const Packet& p : output)
        if (p.h.type == kPacketImageData)
            lines.push_back(p.h.dwSize / kDecodeWidth);
    return lines;
}

TEST(JpegDecodeThread, PagesInStripsEqualLibjpegDecode)
{
    struct Case {
        const char* name;
        uint32_t lines;        // coded
        uint32_t lineNum;      // device LineNum
        bool fixed;            // feature 64 and CtrlMode bit 1
        uint32_t bytesPerLine; // of the information packet
        std::vector<uint32_t> strips;
        uint32_t padding;  // lines after the coded ones
    };
    const Case cases[] = {
        {"100 lines in 40-line blocks", 100, 100, false, kDecodeWidth, {32, 32, 32, 4}, 0},
        {"fixed length 120", 100, 120, true, kDecodeWidth, {32, 32, 32, 24}, 20},
        {"fixed length 200", 40, 200, true, kDecodeWidth, {32, 32, 32, 32, 32, 32, 8}, 160},
        {"cut to LineNum", 100, 80, true, kDecodeWidth, {32, 32, 16}, 0},
        {"bytes per line 0", 100, 100, false, 0, {32, 32, 32, 4}, 0},
        {"unknown length", 100, kUnknownLength, false, kDecodeWidth, {32, 32, 32, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Decode t(c.lineNum);
        t.job.feature64 = c.fixed;
        t.job.device.CtrlMode = c.fixed ? 2 : 0;
        const Bytes stream = DevicePage(c.lines, 3);
        Harness::Put(t.in, JpegPage(stream, c.lines, true, c.bytesPerLine));
        t.Run(JpegDecodeThread);
        const auto output = Harness::Drain(t.out);
        EXPECT_EQ(StripLines(output), c.strips);
        const Bytes got = Joined(output);
        const peer::Decoded ref = peer::LibDecode(stream);
        ASSERT_TRUE(ref.ok);
        const uint32_t coded = std::min(c.lines, c.lineNum);
        ASSERT_EQ(got.size(), (coded + c.padding) * kDecodeWidth);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + coded * kDecodeWidth, ref.image.pixels.begin()));
        const uint8_t gray = (90 + 100 + 110) / 3;  // the front colour of a feeder page
        EXPECT_EQ(Bytes(got.begin() + coded * kDecodeWidth, got.end()), Bytes(c.padding * kDecodeWidth, gray));
        ASSERT_GE(output.size(), 3u);
        EXPECT_EQ(Types(output).back(), 4u);
        EXPECT_EQ(output[output.size() - 3].h.type, kPacketImageInformation);
        EXPECT_EQ(InfoOf(output[output.size() - 3]).height, c.fixed ? std::min(c.lines, c.lineNum) : c.lines);
        EXPECT_EQ(t.out->PageCount(), 1u);
        EXPECT_EQ(t.in->PageCount(), 0u);
    }
}

// libjpeg-turbo's lines of two streams, one after the other.
Bytes TwoPages(const Bytes& first, const Bytes& second)
{
    Bytes lines = peer::LibDecode(first).image.pixels;
    const Bytes rest = peer::LibDecode(second).image.pixels;
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

// Entropy-coded data of a stream: after the SOS segment up to the EOI.
Bytes Bare(const Bytes& s)
{
    size_t i = 2;
    while (i + 3 < s.size() && s[i] == 0xFF && s[i + 1] != 0xDA)
        i += 2 + (size_t(s[i + 2]) << 8 | s[i + 3]);
    i += 2 + (size_t(s[i + 2]) << 8 | s[i + 3]);
    return Bytes(s.begin() + static_cast<long>(i), s.end() - 2);
}

// The device's own JFIF page, then a page of bare strips that the writer
// wraps with the tables of the information packet.
TEST(JpegDecodeThread, DeviceJfifPageThenBareStrips)
{
    Decode t;
    const Bytes first = DevicePage(100, 10), second = DevicePage(100, 11);
    Harness::Put(t.in, JpegPage(first, 100, false));
    auto page = JpegPage(second, 100, true);
    const Bytes bare = Bare(second);
    page.erase(page.begin(), page.end() - 3);
    for (size_t at = bare.size(); at > 0;) {
        const size_t n = std::min<size_t>(700, at);
        at -= n;
        page.insert(page.begin(), Data(Bytes(bare.begin() + at, bare.begin() + at + n)));
    }
    Harness::Put(t.in, page);
    t.Run(JpegDecodeThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Joined(output), TwoPages(first, second));
}

// A strip the codec cannot decode: one -2999 packet; the later page gives
// only its end packets.
TEST(JpegDecodeThread, CorruptStripFailsTheRestOfTheJob)
{
    Decode t;
    Bytes bad = DevicePage(100, 4);
    for (size_t i = 0; i + 1 < bad.size(); ++i)
        if (bad[i] == 0xFF && bad[i + 1] == 0xC4) {
            bad[i + 5] = 0xFF;  // Huffman counts past 256 codes
            break;
        }
    Harness::Put(t.in, JpegPage(bad, 100, false));
    Harness::Put(t.in, JpegPage(DevicePage(100, 5), 100, true));
    t.Run(JpegDecodeThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 3, 4, 3, 4}));
    EXPECT_EQ(output[0].h.lStatusLong, QX_UNKNOWN_ERROR);
    EXPECT_EQ(output[0].h.dwSize, 0u);
    EXPECT_EQ(t.out->PageCount(), 2u);
}

TEST(JpegDecodeThread, WriterErrorBecomesTheWritersStatus)
{
    Decode t;
    t.job.device.PixelNum = 70000;  // past what a JFIF frame holds
    Harness::Put(t.in, JpegPage(DevicePage(100, 6), 100, true));
    t.Run(JpegDecodeThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Types(output), (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_EQ(output[0].h.lStatusLong, AnalyzeQXJFIFWriterErr(QXJFIF_WRONG_PARAMETERS));
    EXPECT_NE(output[0].h.lStatusLong, 0);
}

// A multi-feed release decodes the page when multi-feed marks both sides.
TEST(JpegDecodeThread, MultiFeedRelease)
{
    for (uint32_t ext : {0x10u, 0x0u}) {
        SCOPED_TRACE(ext);
        Decode t;
        t.job.device.ExtParam0 = ext;
        Harness::Put(t.in, JpegPage(DevicePage(50, 7), 50, true, kDecodeWidth, QX_MULTI_FEED));
        t.Run(JpegDecodeThread);
        const auto output = Harness::Drain(t.out);
        EXPECT_EQ(Joined(output).size(), ext ? 50u * kDecodeWidth : 0u);
        EXPECT_EQ(output.back().h.lStatusLong, QX_MULTI_FEED);
    }
}

TEST(JpegDecodeThread, TwoSidesOneAfterTheOther)
{
    Decode t;
    CExtPipe* rearIn = t.Pipe({kSlotRearIO});
    CExtPipe* rearOut = t.Pipe({kSlotRearJpegDecodeOut});
    t.job.blTwoSided = 1;
    t.job.device.ScanMethod = 4;
    const Bytes front = DevicePage(60, 8), rear = DevicePage(70, 9);
    Harness::Put(t.in, JpegPage(front, 60, true));  // the rear side follows
    Harness::Put(rearIn, JpegPage(rear, 70, true));
    t.Run(JpegDecodeThread);
    EXPECT_EQ(Joined(Harness::Drain(t.out)), peer::LibDecode(front).image.pixels);
    EXPECT_EQ(Joined(Harness::Drain(rearOut)), peer::LibDecode(rear).image.pixels);
    EXPECT_EQ(rearIn->PageCount(), 0u);
    EXPECT_EQ(rearOut->PageCount(), 1u);
}

}  // namespace

namespace {

// Strips as a device codes them when each carries its own header: one stream
// per strip, its restart interval the whole strip.
struct Strips {
    std::vector<Bytes> streams;
    Bytes pixels;  // libjpeg-turbo's decode of each strip, joined
};

Strips DeviceStrips(uint32_t lines, uint32_t stripLines, int channels, int hSamp, int vSamp, uint32_t seed)
{
    const peer::Image page = peer::DocumentPage(kDecodeWidth, static_cast<int>(lines), channels, seed);
    const size_t line = size_t(kDecodeWidth) * static_cast<size_t>(channels);
    Strips s;
    for (uint32_t y = 0; y < lines; y += stripLines) {
        peer::Image strip;
        strip.width = kDecodeWidth;
        strip.height = static_cast<int>(std::min(stripLines, lines - y));
        strip.channels = channels;
        strip.pixels.assign(page.pixels.begin() + static_cast<long>(y * line),
                            page.pixels.begin() + static_cast<long>((y + static_cast<uint32_t>(strip.height)) * line));
        peer::EncodeOptions opt;
        opt.quality = 80;
        opt.h_samp = hSamp;
        opt.v_samp = vSamp;
        opt.restart_rows = static_cast<int>(stripLines / (8 * static_cast<uint32_t>(vSamp)));
        s.streams.push_back(peer::LibEncode(strip, opt));
        const peer::Decoded ref = peer::LibDecode(s.streams.back());
        EXPECT_TRUE(ref.ok);
        s.pixels.insert(s.pixels.end(), ref.image.pixels.begin(), ref.image.pixels.end());
    }
    return s;
}

// Strips with their own headers, in a packet each or cut across packets as
// the device's reads come; the writer joins them into one page.
TEST(JpegDecodeThread, StripsWithTheirOwnHeadersEqualLibjpegDecode)
{
    struct Case {
        const char* name;
        uint32_t scanMode, bits;
        int channels, hSamp, vSamp;
        uint32_t lines, stripLines;
        int bound;     // largest difference from libjpeg-turbo's pixels
        size_t piece;  // bytes a packet; 0 one strip a packet
    };
    const Case cases[] = {
        {"gray", kScanGrayJPEG, 8, 1, 1, 1, 100, 16, 0, 0},
        {"gray in reads of 1000", kScanGrayJPEG, 8, 1, 1, 1, 100, 16, 0, 1000},
        {"gray in reads of 3", kScanGrayJPEG, 8, 1, 1, 1, 100, 16, 0, 3},
        {"gray one strip", kScanGrayJPEG, 8, 1, 1, 1, 24, 32, 0, 0},
        {"colour 1x1", kScanColorJPEG3, 24, 3, 1, 1, 100, 16, 2, 0},
        {"colour 2x2 in reads of 700", kScanColorJPEG1, 24, 3, 2, 2, 96, 32, 2, 700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t bpl = kDecodeWidth * static_cast<uint32_t>(c.channels);
        Decode t(c.lines);
        t.job.device.ScanMode = c.scanMode;
        t.job.device.BitsPerPixel = c.bits;
        t.job.device.BytesPerLine = bpl;
        t.job.readBlock = 40 * bpl;
        const Strips s = DeviceStrips(c.lines, c.stripLines, c.channels, c.hSamp, c.vSamp, 12);
        auto page = JpegPage(s.streams.front(), c.lines, true, bpl);
        page.erase(page.begin(), page.end() - 3);
        // One strip a packet, or cut across strips as the device's reads come.
        std::vector<Packet> pieces;
        if (c.piece == 0) {
            for (const Bytes& strip : s.streams)
                pieces.push_back(Data(strip));
        } else {
            Bytes all;
            for (const Bytes& strip : s.streams)
                all.insert(all.end(), strip.begin(), strip.end());
            for (size_t at = 0; at < all.size(); at += c.piece)
                pieces.push_back(Data(Bytes(all.begin() + static_cast<long>(at),
                                            all.begin() + static_cast<long>(std::min(all.size(), at + c.piece)))));
        }
        if (!pieces.empty())
            pieces.back().h.blLastImagePacket = 1;
        page.insert(page.begin(), pieces.begin(), pieces.end());
        Harness::Put(t.in, page);
        t.Run(JpegDecodeThread);
        const auto output = Harness::Drain(t.out);
        const Bytes got = Joined(output);
        ASSERT_EQ(got.size(), s.pixels.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int(got[i]) - int(s.pixels[i])));
        EXPECT_LE(worst, c.bound);
        EXPECT_EQ(Types(output).back(), 4u);
        EXPECT_EQ(InfoOf(output[output.size() - 3]).height, c.lines);
    }
}

}  // namespace

namespace {

// Without wrapping the device sends whole JFIF pages; the multi-feed release
// is decoded without an information packet making the page ready.
TEST(JpegDecodeThread, WholePagesWithoutWrapping)
{
    Decode t;
    t.job.feature68 = 0;
    t.job.inquiry.Data[96] = 0x05;
    t.job.device.ExtParam0 = 0x10;
    const Bytes first = DevicePage(100, 13), second = DevicePage(60, 14);
    Harness::Put(t.in, JpegPage(first, 100, false));
    Harness::Put(t.in, JpegPage(second, 60, true, kDecodeWidth, QX_MULTI_FEED));
    t.Run(JpegDecodeThread);
    const auto output = Harness::Drain(t.out);
    EXPECT_EQ(Joined(output), TwoPages(first, second));
    EXPECT_EQ(StripLines(output), (std::vector<uint32_t>{32, 32, 32, 4, 32, 28}));
    EXPECT_EQ(output.back().h.lStatusLong, QX_MULTI_FEED);
    EXPECT_EQ(t.out->PageCount(), 2u);
}

}  // namespace
