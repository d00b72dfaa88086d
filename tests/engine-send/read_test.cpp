// Read jobs over the emulated scanner: the device hands back the image it was
// sent, every byte inverted, and reports its description with READ 0x43.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

// What the callback of a read was handed; one collector is current at a time
// (the callback carries no pointer of ours).
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes data;
    std::vector<int64_t> codes;
    unsigned calls = 0;
    bool ended = false;  // an end of page or an error arrived

    static Delivered* current;
    static long Callback(uint32_t, uint32_t*, uint8_t* buffer, uint32_t size, long, long, STATUSLIST* list)
    {
        Delivered* d = current;
        std::lock_guard<std::mutex> lock(d->mutex);
        ++d->calls;
        if (buffer && size != 0xFFFFFFFF)
            d->data.insert(d->data.end(), buffer, buffer + size);
        for (int64_t code : list->llCodes) {
            if (code)
                d->codes.push_back(code);
            if (code == QX_END_OF_PAGE || code < 0)
                d->ended = true;
        }
        if (!buffer)
            d->ended = true;
        d->changed.notify_all();
        return 0;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return ended; });
    }
};
Delivered* Delivered::current = nullptr;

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

    // The image information QXRequestImageInfo reports.
    ImageInformation Reported()
    {
        ImageInformation info = {};
        ImageInformation* record = &info;
        EXPECT_EQ(QXRequestImageInfo(0, &handle, &record), 0);
        return info;
    }
    static void ExpectDescription(const ImageInformation& info)
    {
        EXPECT_EQ(info.Width, kSentWidth);
        EXPECT_EQ(info.Height, kSentHeight);
        EXPECT_EQ(info.ImageSize, kSentWidth * kSentHeight);
        EXPECT_EQ(info.BytesPerLine, kSentWidth);
        EXPECT_EQ(info.ScanMode, 2u);
    }
    // A whole read job; the result of QXStopRead.
    long ReadJob(CallBackFunc callback)
    {
        EXPECT_EQ(QXStartJob(0, &handle), 0);
        Delivered::current = &delivered;
        const long started = QXStartRead(0, &handle, callback, 0);
        EXPECT_EQ(started, 0);
        if (callback) {
            EXPECT_TRUE(delivered.Wait());
        }
        return QXStopRead(0, &handle);
    }

    const Bytes image = Pattern(kWidth * kHeight, 21);
    Delivered delivered;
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

// A read job through the exports: the image goes to the device at the job
// start, the device's version of it comes back through the callback, the
// device's description is what QXRequestImageInfo reports, and the job ends.
TEST_F(Read, ReadJob)
{
    EXPECT_EQ(ReadJob(&Delivered::Callback), 0);
    EXPECT_EQ(delivered.data, scansim::processedImage(image));
    EXPECT_EQ(delivered.codes, (std::vector<int64_t>{QX_END_OF_PAGE}));
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "SEND 0x9A", "SEND 0x0", "RESERVE 3", "READ 0x0", "RELEASE 3",
                                 "READ 0x43", "RELEASE 2"}));
    ExpectDescription(Reported());
    EXPECT_EQ(Held(), Bytes());
    EXPECT_FALSE(item->dwInJob);
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
}

// A page narrower than the device's lines runs through an image-process
// chain, which rewrites every image-information packet it passes: the
// device's description still reaches QXRequestImageInfo.
TEST_F(Read, ReadJobThroughStages)
{
    SCANPARAMETER_UNION p = GrayFlatbed(kWidth - 4, kHeight);
    ASSERT_EQ(QXSetParameter(0, &handle, &p), 0);
    EXPECT_EQ(ReadJob(&Delivered::Callback), 0);
    EXPECT_EQ(delivered.data.size(), (kWidth - 4) * kHeight);
    log.ExpectLines({" - Thread plan number = 1"});
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "SEND 0x9A", "SEND 0x0", "RESERVE 3", "READ 0x0", "RELEASE 3",
                                 "READ 0x43", "RELEASE 2"}));
    ExpectDescription(Reported());
}

// Without a callback nothing is delivered; the description is still reported
// and the job ends.
TEST_F(Read, ReadWithoutCallBack)
{
    Delivered::current = &delivered;
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    ASSERT_EQ(QXStartRead(0, &handle, nullptr, 0), 0);
    EXPECT_TRUE(item->blReadMode);
    EXPECT_TRUE(item->blReadNoCallBack);
    EXPECT_EQ(QXStopRead(0, &handle), 0);
    EXPECT_EQ(delivered.calls, 0u);
    ExpectDescription(Reported());
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "SEND 0x9A", "SEND 0x0", "RELEASE 3", "READ 0x43", "RELEASE 2"}));
    EXPECT_FALSE(item->dwInJob);
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
}

// A read without a held image sends nothing at its job start.
TEST_F(Read, NoImageNothingSent)
{
    ASSERT_EQ(QXStartSend(0, &handle), 0);
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    ASSERT_EQ(QXStartRead(0, &handle, nullptr, 0), 0);
    EXPECT_EQ(QXStopRead(0, &handle), 0);
    EXPECT_EQ(Transcript(), (Seq{"RESERVE 2", "RELEASE 3", "READ 0x43", "RELEASE 2"}));
}

// A failing SEND of the image fails the read with its status and leaves no
// read flag; the image stays held and the next read sends it.
TEST_F(Read, FailedImageSendAtJobStart)
{
    device->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 4, 0x4403}, scansim::Match(0xAA, 0)));
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    EXPECT_EQ(QXStartRead(0, &handle, &Delivered::Callback, 0), QX_NVRAM_WRITE);
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
    EXPECT_FALSE(item->dwInJob);
    EXPECT_EQ(Held(), image);

    device->clearTranscript();
    EXPECT_EQ(ReadJob(&Delivered::Callback), 0);
    EXPECT_EQ(delivered.data, scansim::processedImage(image));
    EXPECT_EQ(device->lastSent(0), image);
    EXPECT_EQ(Held(), Bytes());
}

// A read without a callback whose I/O thread fails: QXStopRead reports the
// status and still clears both read flags.
TEST_F(Read, StopAfterAFailureClearsTheFlags)
{
    device->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 4, 0x4403}, scansim::Match(0xAA, 0x81)));
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    ASSERT_EQ(QXStartRead(0, &handle, nullptr, 0), 0);
    EXPECT_EQ(QXStopRead(0, &handle), QX_NVRAM_WRITE);
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
    EXPECT_FALSE(item->dwInJob);
}

}  // namespace
