// Debug dumps of the worker threads above debug level 2: per page files named
// from the device name and page number, holding what each thread took in or
// made; a stale file of the same page is replaced, and level 2 writes none.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "LogCapture.h"
#include "CodecFixture.h"
#include "WorkerHarness.h"
#include "codec_peer.h"

using namespace harness;

namespace {

// Serves as both pixels and bytes of a line, since the pages are 8-bit gray: 40 lines are 40 * 64
// = 2560 bytes.
constexpr uint32_t kDumpWidth = 64;

Bytes ReadDump(const std::string& name) { return LogCapture::File(name); }

// The tests compare this whole list, so a dump too many fails them as surely as a missing one.
std::vector<std::string> DumpFiles() { return LogCapture::Files("harness-"); }

// Leaves 29 bytes under the name a later dump will use. The temporary stream closes at the end of
// the statement, so the bytes are on disk before the thread runs; it creates no directory, so
// /tmp/DrvLog must already exist.
void Stale(const std::string& name) { std::ofstream("/tmp/DrvLog/" + name) << "stale bytes of an earlier job"; }

void Gray(SCANPARAMETER_UNION& p, uint32_t mode, uint32_t lines)
{
    p.ScanMode = mode;
    p.BitsPerPixel = 8;
    p.PixelNum = kDumpWidth;
    p.BytesPerLine = kDumpWidth;
    p.LineNum = lines;
    p.XRes = p.YRes = 300;
    p.ScanMethod = 1;
}

// Page 1 and 2 of a one-sided job through the stage chain: each stage's output
// per page.
TEST(ThreadDumps, ImageProcessStageOutputs)
{
    // The two levels sit on either side of the threshold: 3 must write dumps, 2 must not. Log,
    // harness and chain are built anew for each, so no state of the first pass reaches the second.
    for (unsigned level : {3u, 2u}) {
        SCOPED_TRACE(level);
        LogCapture log;
        gdwDebugLevel = level;
        Harness t;
        CExtPipe* in = t.Pipe({kSlotFrontImageIn});
        CExtPipe* out = t.Pipe({kSlotFrontImageOut});
        Gray(t.job.application, kScanGray, 0);
        Gray(t.job.device, kScanGray, 0);
        CImageProcess_Parameter_HorizontalMirror m = {kDumpWidth, 1};
        std::vector<CImageProcess_InitializeParameter> list = {{kStageHorizontalMirror, &m}};
        CImageProcess chain;
        ASSERT_TRUE(chain.Initialize(1, list.data()));
        t.job.frontChain = &chain;
        Stale("harness-IPRaw00-001.raw");
        // Different seeds and lengths, 1280 and 768 bytes, make swapped or merged pages show up in
        // the comparisons.
        const Bytes first = Pattern(kDumpWidth * 20, 1), second = Pattern(kDumpWidth * 12, 2);
        // Blocks of 8 lines cut the 20-line page into 8, 8 and 4, so its dump has to gather
        // several packets. The false leaves the job open; the second page's release finishes it.
        auto input = Page(first, 8 * kDumpWidth, kDumpWidth, kDumpWidth, false);
        const auto next = Page(second, 8 * kDumpWidth, kDumpWidth, kDumpWidth, true);
        input.insert(input.end(), next.begin(), next.end());
        Harness::Put(in, input);
        t.Run(ImageProcesingThread);
        const auto output = Harness::Drain(out);
        const Bytes mirrored = Joined(output);
        // Mirroring keeps the size, so the joined output can be split at first.size(). The check
        // must be fatal, because the iterator arithmetic below would otherwise run past the end.
        ASSERT_EQ(mirrored.size(), first.size() + second.size());
        if (level == 2) {
            EXPECT_EQ(DumpFiles(), std::vector<std::string>{"harness-IPRaw00-001.raw"});
            EXPECT_EQ(ReadDump("harness-IPRaw00-001.raw").size(), 29u);  // left alone
            continue;
        }
        EXPECT_EQ(DumpFiles(), (std::vector<std::string>{"harness-IPRaw00-001.raw", "harness-IPRaw00-002.raw"}));
        EXPECT_EQ(ReadDump("harness-IPRaw00-001.raw"), Bytes(mirrored.begin(), mirrored.begin() + first.size()));
        EXPECT_EQ(ReadDump("harness-IPRaw00-002.raw"), Bytes(mirrored.begin() + first.size(), mirrored.end()));
    }
}

// The decode thread dumps each page's joined stream: strips with their own
// headers give a stream libjpeg-turbo reads without a warning, equal to the
// lines the thread sent on.
TEST(ThreadDumps, JpegDecodeJoinedStreams)
{
    LogCapture log;
    Codec codec;
    Harness t;
    CExtPipe* in = t.Pipe({kSlotFrontIO});
    CExtPipe* out = t.Pipe({kSlotFrontJpegDecodeOut});
    Gray(t.job.device, kScanGrayJPEG, 100);
    t.job.feature68 = 1;
    // A read block of 40 lines, 2560 bytes, holds the whole first page.
    t.job.readBlock = 40 * kDumpWidth;
    Stale("harness-JpegDecodeSrc001.jpg");
    const peer::Image page = peer::DocumentPage(kDumpWidth, 40, 1, 21);
    std::vector<Packet> input;
    for (uint32_t y = 0; y < 40; y += 16) {
        const uint32_t n = std::min(16u, 40 - y);
        peer::Image strip{static_cast<int>(kDumpWidth), static_cast<int>(n), 1,
                          Bytes(page.pixels.begin() + y * kDumpWidth, page.pixels.begin() + (y + n) * kDumpWidth)};
        peer::EncodeOptions opt;
        // Two rows of 8-line blocks make 16 lines, so the restart interval spans a full strip.
        opt.restart_rows = 2;
        input.push_back(Data(peer::LibEncode(strip, opt), y + n == 40));
    }
    input.push_back(Info(kDumpWidth, 40, kDumpWidth, 0x10));
    input.push_back(Mark(kPacketEndOfPage));
    // Not marked finished, so the thread goes on to the second page, whose release ends the job.
    input.push_back(Mark(kPacketReleaseUnit));
    peer::EncodeOptions whole;
    const Bytes second = peer::LibEncode(peer::DocumentPage(kDumpWidth, 24, 1, 22), whole);
    input.push_back(Data(second, true));
    input.push_back(Info(kDumpWidth, 24, kDumpWidth, 0x10));
    input.push_back(Mark(kPacketEndOfPage));
    input.push_back(Mark(kPacketReleaseUnit, true));
    Harness::Put(in, input);
    t.Run(JpegDecodeThread);
    const Bytes lines = Joined(Harness::Drain(out));
    // The 64 here counts lines, 40 of the first page plus 24 of the second, and is not the width.
    ASSERT_EQ(lines.size(), 64u * kDumpWidth);
    EXPECT_EQ(DumpFiles(),
              (std::vector<std::string>{"harness-JpegDecodeSrc001.jpg", "harness-JpegDecodeSrc002.jpg"}));
    const peer::Decoded one = peer::LibDecode(ReadDump("harness-JpegDecodeSrc001.jpg"));
    const peer::Decoded two = peer::LibDecode(ReadDump("harness-JpegDecodeSrc002.jpg"));
    ASSERT_TRUE(one.ok) << one.error;
    ASSERT_TRUE(two.ok) << two.error;
    // libjpeg-turbo recovers from many stream errors with a mere warning, so ok alone would not
    // prove the strips were joined properly.
    EXPECT_EQ(one.warnings, 0);
    EXPECT_EQ(one.image.height, 40);
    EXPECT_EQ(one.image.pixels, Bytes(lines.begin(), lines.begin() + 40 * kDumpWidth));
    EXPECT_EQ(two.image.pixels, Bytes(lines.begin() + 40 * kDumpWidth, lines.end()));
}

// The encode thread dumps the raw lines of each page it compresses.
TEST(ThreadDumps, JpegEncodeRawInput)
{
    LogCapture log;
    Codec codec;
    Harness t;
    CExtPipe* in = t.Pipe({kSlotFrontJpegDecodeOut});
    CExtPipe* out = t.Pipe({kSlotFrontJpegEncodeOut});
    Gray(t.job.application, kScanGrayJPEG, 0);
    t.job.transferSize = 0x40000;
    Stale("harness-JpegEncodeSrc001.raw");
    const Bytes first = Pattern(kDumpWidth * 32, 3), second = Pattern(kDumpWidth * 16, 4);
    // Blocks of 16 lines give two packets for the first page and one for the second, so the first
    // dump has to join packets.
    auto input = Page(first, 16 * kDumpWidth, kDumpWidth, kDumpWidth, false);
    const auto next = Page(second, 16 * kDumpWidth, kDumpWidth, kDumpWidth, true);
    input.insert(input.end(), next.begin(), next.end());
    Harness::Put(in, input);
    t.Run(JpegEncodeThread);
    // The compressed output is not compared; the checks are on the dumps, which must equal the
    // input lines byte for byte.
    Harness::Drain(out);
    EXPECT_EQ(DumpFiles(),
              (std::vector<std::string>{"harness-JpegEncodeSrc001.raw", "harness-JpegEncodeSrc002.raw"}));
    EXPECT_EQ(ReadDump("harness-JpegEncodeSrc001.raw"), first);
    EXPECT_EQ(ReadDump("harness-JpegEncodeSrc002.raw"), second);
}

}  // namespace
