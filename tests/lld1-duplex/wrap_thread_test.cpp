// The generation-1 JFIF wrapping thread between its pipes: a page's device
// JPEG data held until its end, then the JFIF stream in pieces of whole lines
// within one device read, the JPEG information and the end of page; a writer
// failure (157, 2010); a status passed on; a cancel latched at a release
// unit; the stream's dump. libjpeg-turbo encodes the device data and decodes
// the result.
#include <gtest/gtest.h>

#include <cstring>

#include "JobModel.h"
#include "LogCapture.h"
#include "ThreadPipes.h"
#include "codec_peer.h"

namespace {

using namespace thread1;

constexpr int kWidth = 48, kHeight = 32;

Packet Information(uint32_t width, uint32_t height, uint32_t size)
{
    JpegInformationPayload info = {};
    info.dwImageWidth = width;
    info.dwImageHeight = height;
    info.dwImageSize = size;
    for (unsigned i = 0; i < 64; ++i) {
        info.bQuantTable0[i] = uint8_t(8 + i);
        info.bQuantTable1[i] = uint8_t(9 + i);
    }
    Bytes payload(sizeof info);
    std::memcpy(payload.data(), &info, sizeof info);
    Packet p = P(kPacketJpegInformation, 0, payload);
    p.h.dwEffectiveSize = sizeof info;
    return p;
}

class Wrap1 : public ::testing::Test {
protected:
    void SetUp() override
    {
        in_ = MemoryPipe();
        out_ = MemoryPipe();
        const Device_Features features[] = {67, 0};
        model_ = std::make_unique<jobrig::TestModel>(features, jobrig::ModelAnswers());
        pScanner = model_.get();
        blScanJpegModes = 1;
        blDuplex = 0;
        gNewScanParameter = {};
        gNewScanParameter.PixelNum = kWidth;
        gNewScanParameter.BitPerPixel = 24;
        gNewScanParameter.ScanMode = 7;
        gNewScanParameter.XRes = gNewScanParameter.YRes = 300;
        dwDefaultIOSize = 1000;
        SetCancel(0);
        peer::EncodeOptions options;
        options.h_samp = options.v_samp = 2;
        page_ = peer::PhotoPage(kWidth, kHeight, 3);
        stream_ = peer::LibEncode(page_, options);
    }
    void TearDown() override
    {
        pImage2InputPipe = pImage2OutputPipe = nullptr;
        pScanner = nullptr;
        blScanJpegModes = 0;
        gNewScanParameter = {};
        dwDefaultIOSize = 0;
        SetCancel(0);
    }
    std::vector<Packet> Run(const std::vector<Packet>& packets)
    {
        pImage2InputPipe = in_.get();
        pImage2OutputPipe = out_.get();
        Put(in_.get(), packets);
        ImageProcess2Thread(nullptr);
        EXPECT_EQ(in_->DataSize(), 0);
        return Drain(out_.get());
    }
    // The device's stream of a page in two data packets, the second its last.
    std::vector<Packet> Page() const
    {
        const size_t cut = stream_.size() / 3;
        return {D(Bytes(stream_.begin(), stream_.begin() + long(cut))), D(Bytes(stream_.begin() + long(cut), stream_.end()), true),
                Information(kWidth, kHeight, uint32_t(stream_.size()))};
    }
    static std::vector<Packet> With(std::vector<Packet> a, const std::vector<Packet>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::unique_ptr<TestPipe> in_, out_;
    std::unique_ptr<jobrig::TestModel> model_;
    peer::Image page_;
    Bytes stream_;
};

// Nothing until the page's end; then the JFIF stream, which libjpeg-turbo
// decodes without a warning to the device's image, in pieces of whole lines
// within one device read (or of one read when a line is wider than a read or
// has no width), the last shorter piece marked; then the information and the
// end of page.
TEST_F(Wrap1, StreamThenInformationThenEndOfPage)
{
    struct Row {
        const char* name;
        uint16_t pixels;
        uint32_t piece;
    };
    const Row rows[] = {
        {"whole lines", kWidth, 1000 / kWidth * kWidth},
        {"no line width", 0, 1000},
        {"a line wider than a read", 2000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        gNewScanParameter.PixelNum = row.pixels;
        const std::vector<Packet> in = With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)});
        const std::vector<Packet> out = Run(in);
        ASSERT_GE(out.size(), 4u);
        const size_t pieces = out.size() - 3;
        std::vector<uint32_t> types(pieces, kPacketImageData);
        types.insert(types.end(), {kPacketJpegInformation, kPacketEndOfPage, kPacketReleaseUnit});
        EXPECT_EQ(Types(out), types);
        const Bytes jfif = Joined(out);
        for (size_t i = 0; i < pieces; ++i) {
            SCOPED_TRACE(i);
            const bool last = i + 1 == pieces;
            EXPECT_EQ(out[i].h.dwSize, last ? jfif.size() - i * row.piece : row.piece);
            EXPECT_EQ(out[i].h.dwEffectiveSize, out[i].h.dwSize);
            EXPECT_EQ(out[i].h.blLastImagePacket, last && jfif.size() % row.piece != 0);
        }
        EXPECT_EQ(pieces, (jfif.size() + row.piece - 1) / row.piece);
        EXPECT_EQ(out[pieces].payload, in[2].payload);
        ASSERT_GE(jfif.size(), 20u);
        EXPECT_EQ(jfif[2], 0xFF);
        EXPECT_EQ(jfif[3], 0xE0);  // APP0 after SOI
        EXPECT_EQ(jfif[14] << 8 | jfif[15], 300);  // its density
        const peer::Decoded ours = peer::LibDecode(jfif), theirs = peer::LibDecode(stream_);
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_EQ(ours.image.width, kWidth);
        EXPECT_EQ(ours.image.height, kHeight);
        EXPECT_EQ(ours.image.pixels, theirs.image.pixels);
        TearDown();
    }
}

// Bare entropy-coded device data get a header of the writer's own, whose
// frame names the device's sampling of the scan mode: 4:2:0 in mode 7, 4:2:2
// in mode 8 (luma 0x22 and 0x21, chroma 0x11); libjpeg-turbo decodes it
// without a warning.
TEST_F(Wrap1, FrameSamplingByScanMode)
{
    struct Row {
        uint8_t mode;
        int h, v;
        uint8_t luma;
    };
    for (const Row& row : {Row{7, 2, 2, 0x22}, Row{8, 2, 1, 0x21}}) {
        SCOPED_TRACE(int(row.mode));
        SetUp();
        gNewScanParameter.ScanMode = row.mode;
        peer::EncodeOptions options;
        options.h_samp = row.h;
        options.v_samp = row.v;
        const Bytes full = peer::LibEncode(page_, options);
        // The entropy-coded data after the stream's SOS, with its end marker.
        size_t sos = 2;
        while (sos + 4 < full.size() && !(full[sos] == 0xFF && full[sos + 1] == 0xDA))
            sos += 2 + (full[sos + 2] << 8 | full[sos + 3]);
        ASSERT_LT(sos + 4, full.size());
        stream_.assign(full.begin() + long(sos + 2 + (full[sos + 2] << 8 | full[sos + 3])), full.end());
        const Bytes jfif = Joined(Run(With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)})));
        size_t sof = 0;
        while (sof + 18 < jfif.size() && !(jfif[sof] == 0xFF && jfif[sof + 1] == 0xC0))
            ++sof;
        ASSERT_LT(sof + 18, jfif.size());
        EXPECT_EQ(jfif[sof + 9], 3);  // components
        EXPECT_EQ(jfif[sof + 11], row.luma);
        EXPECT_EQ(jfif[sof + 14], 0x11);
        EXPECT_EQ(jfif[sof + 17], 0x11);
        const peer::Decoded ours = peer::LibDecode(jfif);
        ASSERT_TRUE(ours.ok) << ours.error;
        EXPECT_EQ(ours.warnings, 0);
        EXPECT_EQ(ours.image.width, kWidth);
        EXPECT_EQ(ours.image.height, kHeight);
        TearDown();
    }
}

// A header the writer refuses (a width past 65535 in the information) fails
// the page's end with (157, 2010) and sends no stream; the job's later data
// are dropped, its packets pass.
TEST_F(Wrap1, WriterFailureEndsThePage)
{
    std::vector<Packet> page = Page();
    page[2] = Information(70000, kHeight, uint32_t(stream_.size()));
    const std::vector<Packet> out =
        Run(With(With(page, {P(kPacketEndOfPage), P(kPacketReleaseUnit)}),
                 With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)})));
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{4, 1, 2, 4, 1, 2}));
    EXPECT_EQ(out[1].h.dwStatus, 157u);
    EXPECT_EQ(out[1].h.dwStatusLong, 2010u);
    EXPECT_EQ(out[4].h.dwStatus, 0u);
}

// A status-only data packet reaches the reader; a cancel read at a release
// unit drops the later pages' data.
TEST_F(Wrap1, StatusPassesAndCancelDropsData)
{
    SetCancel(1);
    const std::vector<Packet> out =
        Run(With(With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit)}),
                 With(Page(), {S(159, 2010), P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)})));
    const std::vector<uint32_t> types = Types(out);
    ASSERT_GE(types.size(), 8u);
    EXPECT_EQ(std::vector<uint32_t>(types.end() - 7, types.end()), (std::vector<uint32_t>{4, 1, 2, 0, 4, 1, 2}));
    const Packet& status = out[out.size() - 4];
    EXPECT_EQ(status.h.dwSize, 0u);
    EXPECT_EQ(status.h.dwStatus, 159u);
    EXPECT_EQ(status.h.dwStatusLong, 2010u);
}

// With dumps the page's stream goes to IP2RawFront<page>.jpg.
TEST_F(Wrap1, StreamDumpPerPage)
{
    LogCapture log;
    const std::vector<Packet> out =
        Run(With(With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit)}),
                 With(Page(), {P(kPacketEndOfPage), P(kPacketReleaseUnit, 1)})));
    EXPECT_EQ(LogCapture::Files("IP2Raw"), (std::vector<std::string>{"IP2RawFront001.jpg", "IP2RawFront002.jpg"}));
    std::vector<Packet> first(out.begin(), out.begin() + long(out.size() / 2));
    EXPECT_EQ(LogCapture::File("IP2RawFront001.jpg"), Joined(first));
}

}  // namespace
