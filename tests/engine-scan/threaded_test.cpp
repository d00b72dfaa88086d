// The read-out thread on a thread of its own while a worker feeds the final
// pipe, and a stop request from a second thread.
#include "ReadOutFixture.h"

#include <atomic>
#include <thread>

#include "DriverStatus.h"
#include "QxThread.h"
#include "WaitFor.h"

namespace {

using Codes = std::vector<int64_t>;

// Packets of odd sizes written while the read-out runs: whole-page requests
// read headers without waiting after the first and deliver what is there;
// block requests wait. Either way the caller gets the page once, in order.
TEST_F(ReadOut, FedWhileReading)
{
    Page(kScanGray, 8, 64, 40);
    const auto page = Bytes(PageBytes());
    for (uint32_t block : {0u, 7u, 64u * 3}) {
        SCOPED_TRACE(block);
        got.clear();
        Start(block);
        ++item.dwPagesStarted;
        QxThread reader;
        InitialInvalidQxThread(&reader);
        ASSERT_TRUE(CreateQxThread(&reader, APReadThread, &item, nullptr));
        size_t at = 0;
        for (size_t piece = 1; at < page.size(); piece = piece * 3 % 997 + 1) {
            const size_t n = std::min(piece, page.size() - at);
            Put(front, kPacketImageData, std::vector<uint8_t>(page.begin() + at, page.begin() + at + n));
            at += n;
            // Not a wait: only a chance for the reader to come between two packets.
            std::this_thread::yield();
        }
        Put(front, kPacketEndOfPage);
        ASSERT_TRUE(WaitQxThread(&reader));
        DestroyQxThread(&reader);
        std::vector<uint8_t> all = Joined();
        all.resize(std::min(all.size(), page.size()));
        EXPECT_EQ(all, page);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().codes, Codes{QX_END_OF_PAGE});
        EXPECT_EQ(item.Height, 40u);
        Drain();
    }
}

// The page's last byte ends a request and its end packet comes later: the
// last delivery waits for it and carries its codes; a release unit that comes
// instead stays in the pipe for the page end.
TEST_F(ReadOut, EndPacketAfterTheLastByte)
{
    const struct {
        const char* name;
        bool openLength;
        uint32_t type;
        int32_t status, message;
        Codes last;
    } cases[] = {
        {"end of stack", false, kPacketEndOfStack, 0, 0, {QX_END_OF_STACK, QX_END_OF_PAGE}},
        {"end of stack with a status", false, kPacketEndOfStack, QX_PAPER_JAM, 0,
         {QX_PAPER_JAM, QX_END_OF_STACK, QX_END_OF_PAGE}},
        {"end of page with a message", false, kPacketEndOfPage, 0, QX_MULTI_FEED, {QX_MULTI_FEED, QX_END_OF_PAGE}},
        {"open length, end of stack", true, kPacketEndOfStack, 0, 0, {QX_END_OF_STACK}},
        {"release unit", false, kPacketReleaseUnit, 0, 0, {QX_END_OF_PAGE}},
    };
    Page(kScanGray, 8, 64, 40);
    const auto page = Bytes(PageBytes());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t block : {PageBytes(), PageBytes() / 4})
            for (int rep = 0; rep < 50; ++rep) {
                got.clear();
                Start(block);
                item.blAPOpenLength = c.openLength;
                item.lLastStatus = item.lLastMessageStatus = 0;
                ++item.dwPagesStarted;
                QxThread reader;
                InitialInvalidQxThread(&reader);
                ASSERT_TRUE(CreateQxThread(&reader, APReadThread, &item, nullptr));
                Put(front, kPacketImageData, page);
                ASSERT_TRUE(waitfor::Until([this] { return front.DataSize() == 0; }))
                    << "waited for the reader to take the page's bytes";
                Put(front, c.type, {}, c.status, c.message);
                ASSERT_TRUE(WaitQxThread(&reader));
                DestroyQxThread(&reader);
                EXPECT_EQ(Joined(), page);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(got.back().codes, c.last);
                EXPECT_EQ(item.Height, 40u);
                EXPECT_EQ(front.DataSize(), c.type == kPacketReleaseUnit ? long(sizeof(ImagePacketHeader)) : 0);
                Drain();
                if (HasFailure())
                    return;
            }
    }
}

TEST_F(ReadOut, StopFromAnotherThread)
{
    // The delivery is held until the stop is asked for.
    static waitfor::Signal signal;
    static int phase;  // guarded by signal
    signal.Notify([] { phase = 0; });
    onDelivery = [](ReadOut*) {
        signal.Notify([] { phase = 1; });
        EXPECT_TRUE(signal.Until([] { return phase == 2; })) << "waited for the stop";
    };
    Start(Bpl());
    Put(front, kPacketImageData, Bytes(PageBytes()));
    Put(front, kPacketEndOfPage);
    ++item.dwPagesStarted;
    QxThread reader;
    InitialInvalidQxThread(&reader);
    ASSERT_TRUE(CreateQxThread(&reader, APReadThread, &item, nullptr));
    EXPECT_TRUE(signal.Until([] { return phase == 1; })) << "waited for the first delivery";
    item.blAPStop = 1;
    signal.Notify([] { phase = 2; });
    ASSERT_TRUE(WaitQxThread(&reader));
    DestroyQxThread(&reader);
    EXPECT_EQ(got.size(), 1u);
}

// A page started after the I/O thread ended the job between sheets finds only
// the job's finishing release where its first header is due: the read-out
// ends with the cancel's status (no paper without a cancel) and leaves the
// release for the page end.
TEST_F(ReadOut, StartedPageFindsOnlyTheFinishingRelease)
{
    const struct {
        bool cancel;
        int64_t status;
    } cases[] = {{true, QX_READ_ABORT}, {false, QX_NO_PAPER}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cancel ? "cancelled" : "not cancelled");
        got.clear();
        item.lLastStatus = 0;
        item.blCancel = c.cancel;
        Start(Bpl());
        ImagePacketHeader release = {};
        release.type = kPacketReleaseUnit;
        release.blJobFinished = 1;
        ASSERT_TRUE(front.Write(sizeof release, reinterpret_cast<const unsigned char*>(&release)));
        std::atomic<bool> ended{false};
        std::thread reader([this, &ended] {
            Run();
            ended = true;
        });
        const bool returned = waitfor::Until([&] { return ended.load(); }, std::chrono::seconds(10));
        EXPECT_TRUE(returned) << "waited for the read-out to end";
        if (!returned) {
            // Let the reader go: the rest of a page it waits for.
            Put(front, kPacketImageData, Bytes(PageBytes()));
            Put(front, kPacketEndOfPage);
        }
        reader.join();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().codes, Codes{c.status});
        EXPECT_EQ(item.lLastStatus, c.status);
        EXPECT_EQ(front.DataSize(), long(sizeof release));
        Drain();
    }
    item.blCancel = 0;
}

// A stop joins a read-out that waits for a packet no worker will write, and
// nothing more is delivered.
TEST_F(ReadOut, StopJoinsAReaderWaitingForAPacket)
{
    static waitfor::Signal signal;
    static int deliveries;  // guarded by signal
    signal.Notify([] { deliveries = 0; });
    onDelivery = [](ReadOut*) { signal.Notify([] { ++deliveries; }); };
    Start(Bpl());
    Put(front, kPacketImageData, Bytes(Bpl()));
    ++item.dwPagesStarted;
    ASSERT_EQ(StartAPReadThread(&item), 0);
    EXPECT_TRUE(signal.Until([] { return deliveries == 1; })) << "waited for the first block";
    std::atomic<bool> stopped{false};
    std::thread stop([this, &stopped] {
        StopAPReadThread(&item);
        stopped = true;
    });
    const bool returned = waitfor::Until([&] { return stopped.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(returned) << "waited for the stop to join the read-out";
    if (!returned) {
        Put(front, kPacketImageData, Bytes(PageBytes() - Bpl()));
        Put(front, kPacketEndOfPage);
    }
    stop.join();
    if (returned) {
        EXPECT_EQ(got.size(), 1u);
    }
    EXPECT_FALSE(IsValidQxThread(&item.APReadThreadHandle));
    EXPECT_EQ(item.lLastStatus, 0);
    Drain();
}

}  // namespace

namespace {

// One read-out per scan call: a second start before the stop is refused and
// changes nothing; a stop asked for from the callback joins nothing.
TEST_F(ReadOut, OneReadOutPerCallAndNoSelfJoin)
{
    static std::atomic<int> calls;
    calls = 0;
    onDelivery = [](ReadOut* t) {
        ++calls;
        EXPECT_TRUE(IsAPReadThread(&t->item));
        StopAPReadThread(&t->item);  // returns at once on this thread
    };
    Start(Bpl());
    Put(front, kPacketImageData, Bytes(PageBytes()));
    Put(front, kPacketEndOfPage);
    ++item.dwPagesStarted;
    EXPECT_FALSE(IsAPReadThread(&item));
    ASSERT_EQ(StartAPReadThread(&item), 0);
    const QxThread first = item.APReadThreadHandle;
    EXPECT_EQ(StartAPReadThread(&item), QX_DRIVER_BUSY);
    EXPECT_TRUE(pthread_equal(item.APReadThreadHandle, first));
    StopAPReadThread(&item);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(IsValidQxThread(&item.APReadThreadHandle));
    EXPECT_EQ(item.blAPStop, 0);

    // The next call reads on.
    onDelivery = nullptr;
    got.clear();
    ASSERT_EQ(StartAPReadThread(&item), 0);
    StopAPReadThread(&item);
    EXPECT_FALSE(got.empty());
}

}  // namespace
