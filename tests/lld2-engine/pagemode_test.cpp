// Page-mode handshake between scan calls and a waiting I/O thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PageMode.h"
#include "ScannerManager.h"
#include "WaitFor.h"

namespace {

// The tests drive a bare item without scanner or pipes; the page-mode mutex, the condition and the
// cancel section are what they need.
class PageMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        CreateQxMutex(&item.PageModeMutex);
        CreateQxCondition(&item.PageModeCondition);
        CreateQxCriticalSection(&item.CancelSection);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp. Each test joins its thread first, so nobody
        // can still be using them.
        DestroyQxCriticalSection(&item.CancelSection);
        DestroyQxCondition(&item.PageModeCondition);
        DestroyQxMutex(&item.PageModeMutex);
    }
    bool Waiting()
    {
        // The I/O thread changes the flag while the test looks at it, so it is copied under the
        // mutex and returned after the unlock.
        LockQxMutex(&item.PageModeMutex);
        const bool waiting = item.blPageModeWaiting;
        UnlockQxMutex(&item.PageModeMutex);
        return waiting;
    }
    // Makes sure that the thread has reached its wait, so that the next release wakes a waiting
    // thread.
    void UntilWaiting()
    {
        EXPECT_TRUE(waitfor::Until([this] { return Waiting(); })) << "waited for the I/O thread's page-mode wait";
    }

    CScannerManagerScannerItem item;
};

// Releases are counted, not merged: two of them raise the count to 2 and each wait takes one.
// Everything runs on one thread, so a lost release would hang the test.
TEST_F(PageMode, ReleaseBeforeTheWaitIsKept)
{
    PageModeRelease(&item);
    PageModeRelease(&item);
    PageModeWait(&item);
    PageModeWait(&item);  // neither blocks
    EXPECT_EQ(item.dwPageModeReleases, 0u);
    EXPECT_TRUE(item.blPageModeWoken);
    EXPECT_FALSE(item.blPageModeWaiting);
}

TEST_F(PageMode, WaitEndsOnTheRelease)
{
    std::atomic<bool> woke{false};
    std::thread io([&] {
        PageModeWait(&item);
        woke = true;
    });
    UntilWaiting();
    // The thread is known to be inside the wait, and woke is set only after it returns, so true
    // here would mean a wait that ended without a release.
    EXPECT_FALSE(woke);
    PageModeRelease(&item);
    io.join();
    EXPECT_TRUE(woke);
}

// One release per page, in any order against the waits.
TEST_F(PageMode, OneReleasePerPage)
{
    constexpr unsigned kPages = 50;
    for (unsigned round = 0; round < 20; ++round) {
        std::atomic<unsigned> pages{1};
        std::thread io([&] {
            PageModeFirstPage(&item);
            // The first page needs no release, so 50 pages take 49 waits, matched by the 49
            // releases of the loop below.
            for (unsigned p = 1; p < kPages; ++p) {
                PageModeWait(&item);
                ++pages;
            }
            PageModeFinished(&item);
        });
        for (unsigned p = 1; p < kPages; ++p) {
            // Not a wait: a stress of the release against the waits, the
            // yield only shifting which comes first.
            if (p % 3 == round % 3)
                std::this_thread::yield();
            PageModeRelease(&item);
        }
        io.join();
        EXPECT_EQ(pages, kPages);
        EXPECT_EQ(item.dwPageModeReleases, 0u);
        PageModeRelease(&item);  // after the end: dropped, no spin
        EXPECT_EQ(item.dwPageModeReleases, 0u);
        // The item is used again in the next round, whose releases must be counted and not dropped
        // as they are after the end.
        item.blPageModeFinished = 0;
    }
}

// A cancel releases the waiting thread, which sees the flag and ends.
TEST_F(PageMode, CancelWhileWaiting)
{
    std::atomic<bool> sawCancel{false};
    std::thread io([&] {
        PageModeFirstPage(&item);
        for (;;) {
            PageModeWait(&item);
            // The guard lasts for one pass of the loop, so the thread does not hold the section
            // while it waits and the test can set the flag.
            QxSectionGuard guard(&item.CancelSection);
            if (item.blCancel) {
                sawCancel = true;
                break;
            }
        }
        PageModeFinished(&item);
    });
    // A plain release comes first, so the loop can go round once before the cancel.
    PageModeRelease(&item);
    UntilWaiting();
    {
        // The flag is set and the section left before the release, so the woken thread finds the
        // cancel and does not wait again.
        QxSectionGuard guard(&item.CancelSection);
        item.blCancel = 1;
    }
    PageModeRelease(&item);
    io.join();
    EXPECT_TRUE(sawCancel);
    EXPECT_TRUE(item.blPageModeFinished);
}

}  // namespace
