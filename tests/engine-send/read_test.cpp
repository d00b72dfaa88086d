// Read jobs over the emulated scanner: the device hands back the image it was
// sent, every byte inverted, and reports its description with READ 0x43.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "ColourPage.h"
#include "DriverStatus.h"
#include "ImagePacketHeader.h"
#include "JobStart.h"
#include "JobWorkers.h"
#include "SendFixture.h"
#include "read_mode_sim.h"

namespace {

using namespace sendtest;
using Seq = std::vector<std::string>;

// The page the job expects, and the image as described to the device (the same
// bytes in other lines: the device reports the description back, which tells
// its values from the read-out's).
constexpr uint32_t kWidth = 40, kHeight = 30;
constexpr uint32_t kSentWidth = 60, kSentHeight = 20;

// Gray at 300 dpi from the flatbed, as large as the image.
SCANPARAMETER_UNION GrayFlatbed(uint32_t width, uint32_t height)
{
    SCANPARAMETER_UNION p = ColourFeederPage();
    p.Width = p.PixelNum = p.BytesPerLine = width;
    p.Length = p.LineNum = height;
    p.ScanMode = kScanGray;
    p.BitsPerPixel = 8;
    p.ScanMethod = kMethodFlatbed;
    return p;
}

class Read : public Send {
protected:
    void SetUp() override
    {
        Send::SetUp();
        SCANPARAMETER_UNION p = GrayFlatbed(kWidth, kHeight);
        ASSERT_EQ(QXSetParameter(0, &handle, &p), 0);
        ASSERT_EQ(Describe(Info(2, kSentWidth, kSentHeight, 8)), 0);
        ASSERT_EQ(Hand(image), 0);
        device->clearTranscript();
    }
    // The job's packets of the front read pipe up to the finishing release:
    // "D" a run of data, "S<status>", "I" image information, "E<type>",
    // "R<status>/<message>", "F" when it finishes the job.
    Seq Packets()
    {
        Seq out;
        Bytes payload;
        CExtPipe* pipe = item->pFrontReadPipe;
        for (;;) {
            ImagePacketHeader h;
            workerpacket::ReadHeader(pipe, &h);
            const uint8_t* data = workerpacket::ReadPayload(pipe, h.dwSize, payload);
            std::string s;
            if (h.type == kPacketImageData && h.lStatusLong) {
                s = "S" + std::to_string(h.lStatusLong);
            } else if (h.type == kPacketImageData) {
                page.insert(page.end(), data, data + h.dwEffectiveSize);
                s = "D";
            } else if (h.type == kPacketImageInformation) {
                s = "I";
            } else if (h.type == kPacketReleaseUnit) {
                s = "R" + std::to_string(h.lStatusLong) + "/" + std::to_string(h.lMessageStatusLong);
            } else {
                s = "E" + std::to_string(h.type);
            }
            if (h.blJobFinished)
                s += "F";
            if (s != "D" || out.empty() || out.back() != "D")
                out.push_back(s);
            if (h.type == kPacketReleaseUnit && h.blJobFinished)
                break;
        }
        // Another last packet for a job end that reads the pipe to it.
        ImagePacketHeader end = {};
        end.type = kPacketReleaseUnit;
        end.blJobFinished = 1;
        workerpacket::Write(pipe, end);
        return out;
    }
    // SEND and READ with their data types (runs of READ 0x0 as one), RESERVE
    // and RELEASE with their links.
    Seq Transcript() const
    {
        Seq out;
        for (const scansim::Record& r : device->transcript()) {
            const uint8_t op = r.block[0];
            const unsigned type = r.block[3] << 8 | r.block[4];
            std::string c;
            if (op == 0xE6 || op == 0xE7)
                c = std::string(op == 0xE6 ? "RESERVE " : "RELEASE ") + std::to_string(r.block[11]);
            else if ((op == 0xAA && (type == 0 || type == 0x9A)) || (op == 0xA8 && (type == 0 || type == 0x43)))
                c = Commands({r}).front();
            if (!c.empty() && !(c == "READ 0x0" && !out.empty() && out.back() == c))
                out.push_back(c);
        }
        return out;
    }
    // The item's image information is the device's description of the image.
    void ExpectDescription() const
    {
        EXPECT_EQ(item->Width, kSentWidth);
        EXPECT_EQ(item->Height, kSentHeight);
        EXPECT_EQ(item->ImageSize, kSentWidth * kSentHeight);
        EXPECT_EQ(item->BytesPerLine, kSentWidth);
        EXPECT_EQ(item->dwModeFlags, 0x10u);
    }

    const Bytes image = Pattern(kWidth * kHeight, 21);
    Bytes page;
};

// The I/O thread of a read: reserve and release with link 3, the page is the
// processed image, and the device's description fetched after the release
// waits in the item for the read's stop.
TEST_F(Read, IOThreadReadsTheProcessedImage)
{
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    item->blReadMode = 1;
    ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
    EXPECT_EQ(Packets(), (Seq{"D", "I", "E3", "R0/0F"}));
    EXPECT_EQ(page, scansim::processedImage(image));
    EXPECT_TRUE(EndJob(item));
    ASSERT_TRUE(item->blReadInformation);
    StoreReadInformation(item);
    ExpectDescription();
    EXPECT_FALSE(item->blReadInformation);
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "SEND 0x9A", "SEND 0x0", "RESERVE 3", "READ 0x0", "RELEASE 3",
                                 "READ 0x43", "RELEASE 2"}));
    EXPECT_EQ(Held(), Bytes());
}

// Without a callback the sheet ends at once: release with link 3, the
// description, the job's end.
TEST_F(Read, IOThreadWithoutCallBackOnlyFetchesTheDescription)
{
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    item->blReadMode = item->blReadNoCallBack = 1;
    ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
    EXPECT_EQ(Packets(), (Seq{"D", "E3", "R0/0F"}));
    EXPECT_EQ(page, Bytes());
    EXPECT_TRUE(EndJob(item));
    StoreReadInformation(item);
    ExpectDescription();
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "SEND 0x9A", "SEND 0x0", "RELEASE 3", "READ 0x43", "RELEASE 2"}));
}

// A failed READ 0x43 leaves the image information as it was; a failed
// reserve takes the failure path, which fetches the description too.
TEST_F(Read, IOThreadDescriptionAfterFailures)
{
    const scansim::Sense refused{0x70, 4, 0x4403};
    struct Case {
        const char* name;
        scansim::Match match;
        Seq packets;
        bool described;
    } cases[] = {
        {"READ 0x43", scansim::Match(0xA8, 0x43), {"D", "I", "E3", "R0/0F"}, false},
        {"RESERVE 3", scansim::Match(0xE6, -1, 1), {"S" + std::to_string(QX_NVRAM_WRITE), "E3", "R0/0F"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.clear();
        item->Width = 7;
        if (Held().empty()) {
            ASSERT_EQ(Hand(image), 0);
        }
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        item->blReadMode = 1;
        device->addFault(scansim::Fault::checkCondition(refused, c.match));
        ASSERT_TRUE(StartJob(item)) << item->lLastStatus;
        EXPECT_EQ(Packets(), c.packets);
        EndJob(item);
        EXPECT_EQ(item->blReadInformation, c.described);
        StoreReadInformation(item);
        if (c.described)
            ExpectDescription();
        else
            EXPECT_EQ(item->Width, 7u);
    }
}

}  // namespace
