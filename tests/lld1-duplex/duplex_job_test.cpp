// Two-sided generation-1 jobs over the scripted IO thread: the device's
// interleaved stream through the de-interleave thread to the pull read, each
// side read as its own page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Interleaved.h"
#include "JobRig.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEffective = 0x10000000u;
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
        std::memset(&s, 0, sizeof s);
        s.dwSize = sizeof s;
        s.dwFlags = kEffective;
        s.pBuffer = b.data();
        s.dwBufferSize = kSide;
        EXPECT_EQ(ReadScanEx2(&s), 1);
        EXPECT_EQ(s.dwReturnsize, kSide);
        *event = s.bStatus[0];
        return b;
    }

    uint8_t saved_ = 0;
};

// Each duplex mode's stream, cut into packets anywhere, with and without the
// sides exchanged: the front page, then the rear page.
TEST_F(Duplex1, InterleavedSheetsReadSideBySide)
{
    struct Row {
        const char* name;
        uint32_t mode;
        uint32_t unitLines;
        bool exchange;
    };
    const Row rows[] = {
        {"mode 1", 1, 2, false},
        {"mode 2, short last block", 2, 3, false},
        {"mode 3, short last block", 3, 3, false},
        {"mode 3, sides exchanged", 3, 3, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModelAnswers a;
        a.duplexMode = row.mode;
        a.unit = row.unitLines;
        UseModel({}, a);
        InquiryData[158] = row.exchange;
        gJobWorkerEntries.deMux = DeDuplexThread;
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

}  // namespace
}  // namespace jobrig
