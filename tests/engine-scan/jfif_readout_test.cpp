// Device JPEG pages wrapped into JFIF streams by the read-out thread.
#include "ReadOutFixture.h"

#include "codec_peer.h"

#include "DriverStatus.h"

namespace {

using Codes = std::vector<int64_t>;

std::vector<uint8_t> DecodeGray(const std::vector<uint8_t>& jfif, unsigned* width, unsigned* height)
{
    const peer::Decoded d = peer::LibDecode(jfif);
    EXPECT_TRUE(d.ok) << d.error;
    *width = static_cast<unsigned>(d.image.width);
    *height = static_cast<unsigned>(d.image.height);
    return d.image.pixels;
}

class JFIFReadOut : public ReadOut {
protected:
    static constexpr unsigned kWidth = 32, kHeight = 24;

    void SetUp() override
    {
        ReadOut::SetUp();
        Page(kScanGrayJPEG, 8, kWidth, kHeight);
        item.blAPOpenLength = 1;
        peer::EncodeOptions options;
        stream = peer::LibEncode(peer::PhotoPage(kWidth, kHeight, 1), options);
        unsigned w = 0, h = 0;
        decoded = DecodeGray(stream, &w, &h);
    }
    std::vector<uint8_t> stream, decoded;
};

// A stream larger than a block goes in pieces: all but the last without lines
// and with an empty list; together they decode as the device's own stream.
TEST_F(JFIFReadOut, LargerThanABlockGoesInPieces)
{
    const uint32_t block = 100;
    Start(block);
    Put(front, kPacketImageData, std::vector<uint8_t>(stream.begin(), stream.end() - 150));
    Put(front, kPacketImageData, std::vector<uint8_t>(stream.end() - 150, stream.end()));
    PutInfo(front, kWidth, kHeight, static_cast<uint32_t>(stream.size()));
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_GE(got.size(), 2u);
    std::vector<uint8_t> jfif;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool last = i + 1 == got.size();
        EXPECT_FALSE(got[i].null);
        EXPECT_LE(got[i].size, block);
        EXPECT_EQ(got[i].lines, last ? static_cast<long>(kHeight) : -1) << i;
        EXPECT_EQ(got[i].pixels, last ? static_cast<long>(kWidth) : -1) << i;
        EXPECT_EQ(got[i].codes, last ? Codes{QX_END_OF_PAGE} : Codes{}) << i;
        jfif.insert(jfif.end(), got[i].data.begin(), got[i].data.end());
    }
    EXPECT_EQ(item.ImageSize, jfif.size());
    unsigned w = 0, h = 0;
    EXPECT_EQ(DecodeGray(jfif, &w, &h), decoded);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
}

TEST_F(JFIFReadOut, FitsOneBlock)
{
    Start(4096);
    Put(front, kPacketImageData, stream);
    PutInfo(front, kWidth, kHeight, static_cast<uint32_t>(stream.size()));
    Put(front, kPacketEndOfPage);
    Run();
    ASSERT_EQ(got.size(), 1u);
    unsigned w = 0, h = 0;
    EXPECT_EQ(DecodeGray(got[0].data, &w, &h), decoded);
    EXPECT_EQ(got[0].lines, static_cast<long>(kHeight));
}

// The writer refuses the page: a null buffer, size 0xFFFFFFFF and the
// writer's error as the status.
TEST_F(JFIFReadOut, WriterErrorIsDelivered)
{
    const struct {
        uint32_t width;
        bool data;
        int64_t status;
    } cases[] = {
        {70000, true, QX_PARAMETER_ERROR},   // wider than a JPEG frame
        {kWidth, false, QX_UNKNOWN_ERROR},   // no data before the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        got.clear();
        Start(4096);
        if (c.data)
            Put(front, kPacketImageData, stream);
        PutInfo(front, c.width, kHeight, static_cast<uint32_t>(stream.size()));
        Put(front, kPacketEndOfPage);
        Run();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].null);
        EXPECT_EQ(got[0].size, 0xFFFFFFFFu);
        EXPECT_EQ(got[0].lines, -1);
        EXPECT_EQ(got[0].codes, Codes{c.status});
        Drain();
    }
}

}  // namespace
