// Generation 1's packets: the header and payload layouts as they travel in a
// pipe, and the page counts as packets are written, forwarded and taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "TestGeneration.h"
#include "WorkerPackets.h"

namespace {

constexpr long long MiB = 0x100000;
// At 2^40 bytes this is far above the few MiB the tests write, so the limit does not come into
// play.
constexpr uint64_t kNoLimit = 1ULL << 40;

TestPipe MakePipe() { return TestPipe(2, kNoLimit, 4 * MiB, 16 * MiB); }

// Builds the value from single bytes, lowest first, so the checks pin a little-endian layout and
// work at any alignment. The top byte is widened to uint32_t before its shift: a byte promotes to
// int, and 0x80 or more moved up 24 bits would not fit there.
uint32_t U32At(const uint8_t* bytes, size_t offset)
{
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// Fields are set by name and read back as raw bytes, so a field that is moved or resized shows up
// as a wrong value at a fixed offset.
TEST(Packets1, HeaderFieldsSitAtTheirOffsetsInThePipe)
{
    ImagePacketHeader h = {};
    h.type = kPacketJpegInformation;
    h.bADFStatus = 1;
    // A dwSize of 0 agrees with the write below, which passes no payload. The different
    // dwEffectiveSize keeps the two size fields from being mistaken for each other.
    h.dwSize = 0;
    h.dwEffectiveSize = 0x0C0C0C0C;
    h.dwStatus = 159;
    h.dwStatusLong = 2010;
    h.dwMessageStatus = 187;
    h.dwMessageStatusLong = 3101;
    h.blJobFinished = 1;
    h.blLastImagePacket = 1;
    TestPipe pipe = MakePipe();
    workerpacket::Write(&pipe, h);
    uint8_t raw[36];
    ASSERT_EQ(pipe.Read(sizeof raw, raw), 1);
    struct Field {
        size_t offset;
        uint32_t value;
    };
    for (const Field& f : {Field{0, 4}, Field{8, 0}, Field{12, 0x0C0C0C0C}, Field{16, 159}, Field{20, 2010},
                           Field{24, 187}, Field{28, 3101}}) {
        SCOPED_TRACE(f.offset);
        EXPECT_EQ(U32At(raw, f.offset), f.value);
    }
    // The ADF status and the two flags are single bytes, so they are compared alone; U32At would
    // pull in the three bytes after each.
    EXPECT_EQ(raw[4], 1);
    EXPECT_EQ(raw[32], 1);
    EXPECT_EQ(raw[33], 1);
}

TEST(Packets1, OnlyTheEndOfPageEndsAPage)
{
    for (uint32_t type = 0; type <= 6; ++type)
        EXPECT_EQ(workerpacket::IsEnd(type), type == kPacketEndOfPage) << type;
}

// The JPEG-information and MICR payloads keep their byte layout through a pipe.
TEST(Packets1, PayloadRecordsTravelWhole)
{
    JpegInformationPayload jpeg = {};
    jpeg.dwImageWidth = 2480;
    jpeg.dwImageHeight = 3508;
    jpeg.dwImageSize = 123456;
    // The ramps run from 1 up to 64 and from 200 down to 137, so the first and last byte of each
    // table show where it lies: bytes 12 to 75 and 76 to 139 of the 140-byte payload.
    for (int i = 0; i < 64; ++i) {
        jpeg.bQuantTable0[i] = static_cast<uint8_t>(i + 1);
        jpeg.bQuantTable1[i] = static_cast<uint8_t>(200 - i);
    }
    MicrDataPayload micr = {};
    micr.RecordNo = -7;
    micr.FontType = 2;
    micr.qwPointer = 0xDEADBEEF;
    std::memcpy(micr.bMicrData, "A123456789B", 11);

    TestPipe pipe = MakePipe();
    ImagePacketHeader h = {};
    h.type = kPacketJpegInformation;
    h.dwSize = h.dwEffectiveSize = sizeof jpeg;
    workerpacket::Write(&pipe, h, reinterpret_cast<const uint8_t*>(&jpeg), sizeof jpeg);
    // Clearing the header keeps the JPEG packet's sizes out of the MICR packet, which sets only
    // its type and dwSize.
    h = {};
    h.type = kPacketMicrData;
    h.dwSize = sizeof micr;
    workerpacket::Write(&pipe, h, reinterpret_cast<const uint8_t*>(&micr), sizeof micr);

    std::vector<uint8_t> buffer;
    ASSERT_TRUE(workerpacket::ReadHeader(&pipe, &h));
    ASSERT_EQ(h.dwSize, 140u);
    // The payload has to be taken before the next header can be read, as both travel in one byte
    // stream. Its bytes are checked before the buffer is handed to ReadPayload again.
    const uint8_t* got = workerpacket::ReadPayload(&pipe, h.dwSize, buffer);
    EXPECT_EQ(U32At(got, 0), 2480u);
    EXPECT_EQ(U32At(got, 4), 3508u);
    EXPECT_EQ(U32At(got, 8), 123456u);
    EXPECT_EQ(got[12], 1);
    EXPECT_EQ(got[75], 64);
    EXPECT_EQ(got[76], 200);
    EXPECT_EQ(got[139], 137);

    ASSERT_TRUE(workerpacket::ReadHeader(&pipe, &h));
    ASSERT_EQ(h.type, kPacketMicrData);
    ASSERT_EQ(h.dwSize, 104u);
    got = workerpacket::ReadPayload(&pipe, h.dwSize, buffer);
    int64_t record = 0;
    // Copied out rather than cast, because the payload pointer carries no promise of 8-byte
    // alignment.
    std::memcpy(&record, got, sizeof record);
    EXPECT_EQ(record, -7);
    EXPECT_EQ(U32At(got, 8), 2u);
    EXPECT_EQ(std::memcmp(got + 24, "A123456789B", 11), 0);
}

struct Packet {
    uint32_t type;
    uint32_t size;
};

// A page's packets in the IO pipe, forwarded by a worker and taken by a reader
// that skips data: every end-of-page packet moves one page count, whatever
// came before it, and no other packet moves any.
struct PageCase {
    const char* name;
    std::vector<Packet> packets;
};

// Each case holds exactly one end-of-page packet and closes with a release unit, so the expected
// page count equals the number of times the list is written.
const PageCase kPageCases[] = {
    {"data", {{kPacketImageData, 4096}, {kPacketEndOfPage, 0}, {kPacketReleaseUnit, 0}}},
    {"JPEG information",
     {{kPacketImageData, 4096}, {kPacketJpegInformation, 140}, {kPacketEndOfPage, 0}, {kPacketReleaseUnit, 0}}},
    {"MICR", {{kPacketImageData, 4096}, {kPacketMicrData, 104}, {kPacketEndOfPage, 0}, {kPacketReleaseUnit, 0}}},
    {"status only", {{kPacketImageData, 0}, {kPacketEndOfPage, 0}, {kPacketReleaseUnit, 0}}},
    {"status after the end of page",
     {{kPacketImageData, 4096}, {kPacketEndOfPage, 0}, {kPacketImageData, 0}, {kPacketReleaseUnit, 0}}},
    {"MICR after the end of page",
     {{kPacketImageData, 4096}, {kPacketEndOfPage, 0}, {kPacketMicrData, 104}, {kPacketReleaseUnit, 0}}},
};

TEST(Packets1, EveryEndOfPageMovesOnePageCount)
{
    for (const PageCase& c : kPageCases) {
        SCOPED_TRACE(c.name);
        TestPipe io = MakePipe();
        TestPipe read = MakePipe();
        // One buffer serves all packets, since the largest payload in the table is 4096 bytes.
        std::vector<uint8_t> bytes(8192, 0x5A);
        // Two pages, so that the count has to go through 2, 1 and 0 and a packet trailing one
        // page's end is followed by another page.
        for (int page = 0; page < 2; ++page)
            for (const Packet& p : c.packets) {
                ImagePacketHeader h = {};
                h.type = p.type;
                h.dwSize = p.size;
                workerpacket::Write(&io, h, bytes.data(), p.size);
            }
        EXPECT_EQ(io.PageCount(), 2u);

        std::vector<uint8_t> buffer;
        unsigned forwarded = 0;
        for (size_t i = 0; i < 2 * c.packets.size(); ++i) {
            ImagePacketHeader h;
            ASSERT_TRUE(workerpacket::ReadHeader(&io, &h));
            ASSERT_EQ(h.type, c.packets[i % c.packets.size()].type);
            const uint8_t* payload = workerpacket::ReadPayload(&io, h.dwSize, buffer);
            workerpacket::Write(&read, h, payload, h.dwSize);
            // The comparison adds 1 for an end of page and 0 otherwise. The counts are checked
            // after every packet, so a count that moves one packet early or late fails, even if
            // the totals agree at the end.
            forwarded += h.type == kPacketEndOfPage;
            EXPECT_EQ(io.PageCount(), 2 - forwarded);
            EXPECT_EQ(read.PageCount(), forwarded);
        }

        unsigned taken = 0;
        for (size_t i = 0; i < 2 * c.packets.size(); ++i) {
            ImagePacketHeader h;
            ASSERT_TRUE(workerpacket::ReadHeader(&read, &h));
            // Image data is dropped without being copied while the other payloads are read, so
            // both ways of consuming a packet are shown to leave the page count in step.
            if (h.type == kPacketImageData)
                workerpacket::Skip(&read, h.dwSize);
            else
                workerpacket::ReadPayload(&read, h.dwSize, buffer);
            taken += h.type == kPacketEndOfPage;
            EXPECT_EQ(read.PageCount(), 2 - taken);
        }
        // Nothing left over means that Skip and ReadPayload together consumed exactly the bytes
        // written; a size mismatch would already have upset the headers read above.
        EXPECT_EQ(read.DataSize(), 0);
    }
}

// A pipe no one reads until the page ends grows to take a packet larger than
// its free space, with room left for the page's end packets.
TEST(Packets1, GrowForMakesRoomPastTheMaximum)
{
    TestPipe pipe(2, kNoLimit, 1, 1);
    const uint32_t payload = 5 * MiB;
    // Shows that the packet does not fit beforehand; otherwise GrowFor could pass by doing
    // nothing.
    ASSERT_LT(pipe.FreeSize(), static_cast<long long>(payload));
    ASSERT_TRUE(workerpacket::GrowFor(&pipe, payload));
    EXPECT_GE(pipe.FreeSize(), static_cast<long long>(sizeof(ImagePacketHeader) + payload));
}

}  // namespace
