/*
 * Hands an image to the engine's send calls, runs the job start against a simulated scanner and
 * checks what is stored, logged and sent. A description becomes a 36-byte big-endian block, while
 * the image pieces are joined in one growing buffer of the item; neither step talks to the device.
 * SendImageAtJobStart then sends block and image, provided read mode is on and an image is held,
 * and drops the image once that succeeds. The tests share the fixture's handle, item, log and
 * device, so each sets up its own description, pieces and read flags before the job start.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "ImagePacketHeader.h"
#include "IoObject.h"
#include "SendFixture.h"

namespace {

using namespace sendtest;

TEST_F(Send, GrayDescriptionBecomesTheDeviceBlock)
{
    ASSERT_EQ(Describe(Info(2, 1000, 2000, 8)), 0);
    // The fields are big-endian: 0x10 at offset 4 is the flag for mode 2 at 8 bits, 0x3E8 and
    // 0x7D0 are the width 1000 and height 2000, and 0x1E8480 is the image size, 1000 x 2000 =
    // 2000000 bytes. The remaining 16 bytes stay zero.
    const Bytes want = {0, 0, 0x64, 0x24, 0, 0, 0, 0x10, 0, 0, 0x03, 0xE8, 0, 0, 0x07, 0xD0, 0x00, 0x1E, 0x84, 0x80,
                        0, 0, 0,    0,    0, 0, 0, 0,    0, 0, 0,    0,    0,    0,    0,    0};
    EXPECT_EQ(Block(), want);
    log.ExpectLines({"=> QXSendImageInfoHWProcess -------> HDevice = " + std::to_string(handle),
                     "======= User Send Image Info version = 200 =======", "======= Union version = 200 =======",
                     "AP.ImageInfo.Size         = 36", "AP.ImageInfo.ImageMode    = 2",
                     "AP.ImageInfo.ImageWidth   = 1000", "AP.ImageInfo.ImageHeight  = 2000",
                     "AP.ImageInfo.BitsPerPixel = 8", "<= QXSendImageInfoHWProcess ret=0"});
    EXPECT_TRUE(device->transcript().empty());
}

TEST_F(Send, ModeBitsOfEveryModeAndDepth)
{
    const struct {
        uint32_t mode;
        uint8_t bits;
        uint32_t flags;
    } cases[] = {
        {0, 1, 0x1},    {0, 8, 0x1},    {3, 1, 0x1},    {1, 1, 0x2},    {5, 1, 0x4},    {2, 4, 0x8},
        {2, 8, 0x10},   {2, 16, 0x20},  {2, 1, 0},      {2, 24, 0},     {4, 8, 0x40},   {4, 24, 0x80},
        {4, 32, 0x100}, {4, 48, 0x200}, {4, 16, 0},     {4, 1, 0},
    };
    // Modes 0 and 3 share one flag, and a depth that a mode has no flag for, such as mode 2 at 24
    // bits, is still accepted, with flags 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.bits));
        ASSERT_EQ(Describe(Info(c.mode, 16, 3, c.bits)), 0);
        const Bytes b = Block();
        EXPECT_EQ(Be(&b[4], 4), c.flags);
        // Width 16 makes every depth fill whole bytes: at 1 bit a line is 2 bytes and the image 6,
        // at 24 bits 48 and 144.
        EXPECT_EQ(Be(&b[16], 4), 16u * c.bits / 8 * 3);
    }
}

// A refused description keeps the block of the last accepted one.
TEST_F(Send, RefusedDescriptionsStoreNothing)
{
    ASSERT_EQ(Describe(Info(2, 1000, 2000, 8)), 0);
    const Bytes kept = Block();
    // Mode 6 is one past the highest mode accepted above, and version 199 one below the 200 that
    // Info fills in. Each record is wrong in one field, so each refusal has a single cause.
    SENDIMAGEINFORMATION_UNION wrongMode = Info(6, 10, 10, 8), wrongVersion = Info(2, 10, 10, 8);
    wrongVersion.Version = 199;
    EXPECT_EQ(Describe(wrongMode), QX_PARAMETER_ERROR);
    EXPECT_EQ(Describe(wrongVersion), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXSendImageInfo(0, &handle, nullptr), QX_PARAMETER_ERROR);
    EXPECT_EQ(Block(), kept);
    log.ExpectLines({" APParam.ImageMode 6 is not support.", "Not support version = 199"});
}

// The dump shows the 36 bytes of the record whatever its Size field says.
TEST_F(Send, DumpCoversTheRecordOnly)
{
    SENDIMAGEINFORMATION_UNION info = Info(2, 8, 8, 8);
    info.Size = 0xFFFF;
    // The copy sits in a heap block of exactly the record's size, so a dump that followed the Size
    // of 0xFFFF would run off its end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[sizeof info]);
    std::memcpy(exact.get(), &info, sizeof info);
    ASSERT_EQ(QXSendImageInfo(0, &handle, exact.get()), 0);
    // The dump is in memory order, so version 200 shows as c8 00 and the false Size as ff ff. Two
    // rows of 16 bytes and one of 4 make the 36.
    log.ExpectLines({"0000 : c8 00 ff ff 02 00 00 00 08 00 00 00 08 00 00 00 ",
                     "0010 : 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ", "0020 : 00 00 00 00 "});
    EXPECT_EQ(log.Text().find("0030 : "), std::string::npos);
}

TEST_F(Send, PiecesAreHeldInCallOrderUntilStartSend)
{
    const Bytes a = Pattern(100, 1), b = Pattern(50, 2);
    EXPECT_EQ(Hand(a), 0);
    // A null pointer is accepted when the size is 0: the call is logged but adds nothing between
    // the two pieces.
    EXPECT_EQ(QXSendImageData(0, &handle, nullptr, 0), 0);
    EXPECT_EQ(Hand(b), 0);
    EXPECT_EQ(QXStopSend(0, &handle), 0);
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(Held(), want);
    log.ExpectLines({"  size = 100", "  size = 0", "  size = 50"});

    // Stopping left the 150 bytes held; starting again discards them, so a new image can't be
    // appended to an old one.
    EXPECT_EQ(QXStartSend(0, &handle), 0);
    EXPECT_EQ(item->dwSendImageSize, 0u);
    EXPECT_EQ(item->pSendImageBuffer, nullptr);
    EXPECT_TRUE(device->transcript().empty());
}

// Many small pieces: the buffer grows by doubling, so the copies stay linear.
TEST_F(Send, ManySmallPiecesGrowGeometrically)
{
    // Static, so that the lambda can count without capturing; the reset below is needed because
    // the value outlives one run of the test.
    static unsigned allocations;
    allocations = 0;
    pSendImageAllocate = [](size_t n) -> uint8_t* {
        ++allocations;
        return new uint8_t[n];
    };
    const uint32_t level = gdwDebugLevel;
    gdwDebugLevel = 0;
    Bytes want;
    for (unsigned i = 0; i < 20000; ++i) {
        const Bytes piece = Pattern(3 + i % 5, i);
        ASSERT_EQ(Hand(piece), 0);
        want.insert(want.end(), piece.begin(), piece.end());
    }
    gdwDebugLevel = level;
    EXPECT_EQ(Held(), want);
    // The pieces are 3 to 7 bytes, 100000 in all. Doubling from a few bytes gets there in about 17
    // allocations, whereas growing to the exact size would take one per piece.
    EXPECT_LE(allocations, 20u);
}

TEST_F(Send, NullDataWithASizeIsRefused)
{
    ASSERT_EQ(Hand(Pattern(10, 3)), 0);
    // The null pointer that passes with size 0 is an error with size 5, and the ten bytes already
    // held must survive it.
    EXPECT_EQ(QXSendImageData(0, &handle, nullptr, 5), QX_PARAMETER_ERROR);
    EXPECT_EQ(Held(), Pattern(10, 3));
}

// A sum past 32 bits and a buffer that cannot be had: -2006, the held image as it was.
TEST_F(Send, TooLargeOrUnallocatedLeavesTheImage)
{
    const Bytes first = Pattern(100, 4);
    ASSERT_EQ(Hand(first), 0);
    const uint8_t* buffer = item->pSendImageBuffer.get();

    item->dwSendImageSize = 0xFFFFFFF0u;  // as if nearly 4 GiB were held
    // 0xFFFFFFF0 + 16 is 0x100000000, which wraps to 0 in 32 bits. The sum has to be checked
    // before it is used as a size, or a tiny buffer would be taken for a huge image.
    EXPECT_EQ(Hand(Pattern(16, 5)), QX_NO_MEMORY);
    EXPECT_EQ(item->dwSendImageSize, 0xFFFFFFF0u);
    EXPECT_EQ(item->pSendImageBuffer.get(), buffer);
    // Back to the number of bytes really in the buffer, which Held and the next appends depend on.
    item->dwSendImageSize = 100;

    pSendImageAllocate = [](size_t) -> uint8_t* { return nullptr; };
    EXPECT_EQ(Hand(Pattern(1, 6)), QX_NO_MEMORY);
    EXPECT_EQ(item->pSendImageBuffer.get(), buffer);
    EXPECT_EQ(Held(), first);

    // Without room for doubling, the exact size will do.
    pSendImageAllocate = [](size_t n) -> uint8_t* { return n > 150 ? nullptr : new uint8_t[n]; };
    // 100 + 50 needs 150 bytes. Doubling would ask for 200, which this allocator refuses, so the
    // append must try again with 150.
    const Bytes more = Pattern(50, 7);
    ASSERT_EQ(Hand(more), 0);
    Bytes want = first;
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(Held(), want);
}

// The job start of a read sends the description and the held image, then drops it.
TEST_F(Send, JobStartOfAReadSendsTheImage)
{
    ASSERT_EQ(Describe(Info(2, 30, 20, 8)), 0);
    // 30 x 20 pixels at 8 bits are 600 bytes, the size in the description. They arrive as 200 and
    // 400 but leave in a single SEND.
    const Bytes image = Pattern(600, 9);
    ASSERT_EQ(Hand(Bytes(image.begin(), image.begin() + 200)), 0);
    ASSERT_EQ(Hand(Bytes(image.begin() + 200, image.end())), 0);
    const Bytes block = Block();

    // Outside read mode nothing goes to the device.
    EXPECT_TRUE(SendImageAtJobStart(item));
    EXPECT_TRUE(device->transcript().empty());
    EXPECT_EQ(Held(), image);

    item->blReadMode = 1;
    ASSERT_TRUE(SendImageAtJobStart(item));
    // The description goes ahead of the image it describes.
    EXPECT_EQ(Commands(device->transcript()), (std::vector<std::string>{"SEND 0x9A", "SEND 0x0"}));
    EXPECT_EQ(device->lastSent(0x9A), block);
    EXPECT_EQ(device->lastSent(0), image);
    EXPECT_EQ(item->dwSendImageSize, 0u);
    EXPECT_EQ(item->pSendImageBuffer, nullptr);

    // No image held: nothing is sent.
    device->clearTranscript();
    // Read mode is still on here, so it is the empty buffer that keeps the description from being
    // sent as well.
    EXPECT_TRUE(SendImageAtJobStart(item));
    EXPECT_TRUE(device->transcript().empty());
}

// A failed SEND of the image fails with the transport's status and keeps the
// image for the next job start.
TEST_F(Send, FailedImageSendKeepsTheImage)
{
    ASSERT_EQ(Describe(Info(4, 10, 10, 24)), 0);
    const Bytes image = Pattern(300, 10);
    ASSERT_EQ(Hand(image), 0);
    item->blReadMode = 1;
    scansim::Sense refused;
    refused.key = 4;
    refused.ascq = 0x4403;
    // The fault is aimed at the image's SEND 0x0, not at the description's 0x9A.
    device->addFault(scansim::Fault::checkCondition(refused, scansim::Match(0xAA, 0)));
    EXPECT_FALSE(SendImageAtJobStart(item));
    EXPECT_EQ(item->lLastStatus, QX_NVRAM_WRITE);
    EXPECT_EQ(Held(), image);

    device->clearTranscript();
    item->lLastStatus = 0;
    ASSERT_TRUE(SendImageAtJobStart(item));
    // The retry repeats the description too, not just the SEND that failed.
    EXPECT_EQ(Commands(device->transcript()), (std::vector<std::string>{"SEND 0x9A", "SEND 0x0"}));
    EXPECT_EQ(device->lastSent(0), image);
    EXPECT_EQ(Held(), Bytes());
}

// READ 0x43 fills the description fields of an image-information payload.
TEST_F(Send, ProcessedImageInformationFromTheDevice)
{
    ASSERT_EQ(Describe(Info(4, 30, 20, 24)), 0);
    ASSERT_EQ(Hand(Pattern(1800, 11)), 0);
    item->blReadMode = 1;
    ASSERT_TRUE(SendImageAtJobStart(item));
    ImageInformationPayload info;
    // The 0x5A fill shows which fields the read writes: even the zero in wImageJPEGDRI must have
    // been stored.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_TRUE(ReadProcessedImageInformation(item->pIoObject, &info));
    EXPECT_EQ(uint32_t{info.dwImageWidth}, 30u);
    EXPECT_EQ(uint32_t{info.dwImageHeight}, 20u);
    EXPECT_EQ(uint32_t{info.dwImageSize}, 1800u);
    EXPECT_EQ(uint32_t{info.wImageJPEGDRI}, 0u);
    // 30 pixels of 3 bytes make 90 a line and, over 20 lines, the 1800 above; 0x80 is the flag for
    // mode 4 at 24 bits.
    EXPECT_EQ(uint32_t{info.dwBytesPerLine}, 90u);
    EXPECT_EQ(uint32_t{info.dwImageScanMode}, 0x80u);
    EXPECT_EQ(info.bQuantTable0[0], 0x5A);  // the tables are the caller's

    // A failed read leaves the payload as it was.
    device->addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 4, 0x4403}, scansim::Match(0xA8, 0x43)));
    // Taken after the good read, so the comparison of all bytes would also show a payload that was
    // partly overwritten.
    const ImageInformationPayload before = info;
    EXPECT_FALSE(ReadProcessedImageInformation(item->pIoObject, &info));
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

// Starting a job leaves no read flag of an earlier read behind; the held image stays.
TEST_F(Send, StartJobClearsTheReadFlags)
{
    ASSERT_EQ(Hand(Pattern(20, 13)), 0);
    item->blReadMode = item->blReadNoCallBack = 1;
    ASSERT_EQ(QXStartJob(0, &handle), 0);
    EXPECT_EQ(item->blReadMode, 0);
    EXPECT_EQ(item->blReadNoCallBack, 0);
    EXPECT_EQ(Held(), Pattern(20, 13));
}

TEST_F(Send, UnknownHandleOnEveryExport)
{
    ASSERT_EQ(Hand(Pattern(8, 8)), 0);
    uint32_t other = handle + 7;
    SENDIMAGEINFORMATION_UNION info = Info(2, 8, 8, 8);
    const uint8_t byte = 1;
    // The other arguments are mostly valid ones, which leaves the handle as the reason for the
    // refusal.
    const std::function<long()> calls[] = {
        [&] { return QXSendImageInfo(0, &other, &info); },
        [&] { return QXStartSend(0, &other); },
        [&] { return QXSendImageData(0, &other, &byte, 1); },
        [&] { return QXStopSend(0, &other); },
        [&] { return QXStartRead(0, &other, nullptr, 0); },
        [&] { return QXStopRead(0, &other); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(call(), QX_NO_SCANNER);
    // The open item must be untouched: same image, a block still all zero because no description
    // was accepted, and no read flag set by QXStartRead.
    EXPECT_EQ(Held(), Pattern(8, 8));
    EXPECT_EQ(Block(), Bytes(36, 0));
    EXPECT_FALSE(item->blReadMode);
    EXPECT_FALSE(item->blReadNoCallBack);
}

}  // namespace
