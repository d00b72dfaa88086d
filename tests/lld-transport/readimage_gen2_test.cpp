// How ReadImage folds the end conditions of both sides, on the device model
// behind a DoIo override.
#include <gtest/gtest.h>

#include <vector>

#include "DriverStatus.h"
#include "sim_io.h"

using scansim::Device;
using scansim::Fault;
using scansim::Match;
using scansim::Page;
using scansim::Sense;

namespace {

// Runs ReadImage for one or both sides against a simulated device and checks the single result it
// makes of them: return value, status and byte count. Each table row loads pages, adds faults to
// chosen image READs and sets the multi-feed reporting bit through SetWindow before the call. Two
// further tests cover a window too short to hold that bit and a multi-feed seen before the first
// image READ.
const unsigned kTransfer = 4096;

// Makes a page whose last READ ends with the given sense code instead of the one ramp sets. The
// rows use 0x8022 for end of feed, 0x8026 for end of stack and 0x8021 for a blank page.
Page EndingWith(size_t bytes, uint16_t end)
{
    Page p = Page::ramp(bytes);
    p.end = end;
    return p;
}

// Builds the sense data for a check condition. In the end-of-page rows info is the number of bytes
// delivered, and ReadImage limits it to the transfer size: 99999 comes back as 4096.
Sense Condition(uint16_t ascq, uint32_t info)
{
    Sense s;
    s.ascq = ascq;
    s.info = info;
    return s;
}

}  // namespace

TEST(ReadImage, FoldsBothSides)
{
    // One call and its expected outcome. ok is true only for the full transfer, as an end of page
    // also makes ReadImage return false, with the valid bytes in length. When a multi-feed is not
    // reported, length is 0 although the status still names it.
    struct Case {
        const char* what;
        bool front, rear;
        std::vector<Page> paper;
        std::vector<Fault> faults;  // on image READs, in order
        bool reportMultiFeed;
        bool ok;
        int32_t status;
        unsigned length;
        int reads = -1;  // READ commands the call sent (-1: not checked)
    } cases[] = {
        {"full transfer both sides", true, true, {Page::ramp(3 * kTransfer)}, {}, false, true, QX_OK, kTransfer},
        {"front end of page", true, false, {Page::ramp(1000)}, {}, false, false, QX_END_OF_PAGE, 1000},
        {"rear only", false, true, {Page::ramp(500)}, {}, false, false, QX_END_OF_PAGE, 500},
        {"both end of page", true, true, {Page::ramp(1000), Page::ramp(1000)}, {}, false, false, QX_END_OF_PAGE,
         1000},
        {"end of page sizes differ", true, true, {Page::ramp(1000), Page::ramp(700)}, {}, false, false,
         QX_END_OF_PAGE, 1000},
        {"front end of page, rear end of feed", true, true,
         {Page::ramp(1000), EndingWith(1000, 0x8022)}, {}, false, false, QX_END_OF_FEED, 1000},
        {"front end of stack", true, false, {EndingWith(800, 0x8026)}, {}, false, false, QX_END_OF_STACK, 800},
        {"rear end of stack: the front's bytes", true, true, {Page::ramp(1000), EndingWith(1000, 0x8026)}, {},
         false, false, QX_END_OF_STACK, 1000},
        {"both end of stack", true, true, {EndingWith(700, 0x8026), EndingWith(700, 0x8026)}, {}, false, false,
         QX_END_OF_STACK, 700},
        {"rear only, end of stack", false, true, {EndingWith(600, 0x8026)}, {}, false, false, QX_END_OF_STACK, 600},
        {"sense size beyond the transfer", true, false, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8004, 99999), Match(0xA8, 0))}, false, false, QX_END_OF_PAGE,
         kTransfer},
        {"multi-feed, not reported", true, true, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8005, 0), Match(0xA8, 0))}, false, false, QX_MULTI_FEED, 0},
        {"multi-feed, reported", true, true, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8005, 0), Match(0xA8, 0))}, true, false, QX_MULTI_FEED, kTransfer},
        {"end of page with multi-feed, reported", true, true, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8016, 300), Match(0xA8, 0)),
          Fault::checkCondition(Condition(0x8004, 300), Match(0xA8, 0, 1))},
         true, false, QX_EOP_MULTI_FEED, 300},
        {"end of page with multi-feed, not reported", true, true, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8016, 300), Match(0xA8, 0))}, false, false, QX_EOP_MULTI_FEED, 0},
        {"front blank page: its bytes, the rear read too", true, true, {EndingWith(1000, 0x8021), Page::ramp(1000)},
         {}, false, false, QX_BLANK_PAGE, 1000, 2},
        {"front skew: its bytes, the rear read too", true, true, {Page::ramp(3 * kTransfer), Page::ramp(kTransfer)},
         {Fault::checkCondition(Condition(0x801C, kTransfer), Match(0xA8, 0))}, false, false, QX_SKEW, kTransfer, 2},
        {"device error", true, true, {Page::ramp(3 * kTransfer)},
         {Fault::checkCondition(Condition(0x8001, 0), Match(0xA8, 0))}, false, false, QX_PAPER_JAM, 0},
    };
    for (const auto& c : cases) {
        Device device(scansim::Generation::Two);
        device.loadPaper(c.paper);
        for (const auto& f : c.faults)
            device.addFault(f);
        scansim::SimIo io(device);
        std::vector<uint8_t> window(80, 0);
        // The bit works in reverse: 0x08 in byte 62 turns multi-feed reporting off, and 0 turns it
        // on. SetWindow has to run before ReadImage because it sets bReportMultiFeed from this
        // byte.
        window[62] = c.reportMultiFeed ? 0 : 0x08;
        ASSERT_TRUE(io.SetWindow(window.data(), unsigned(window.size()))) << c.what;
        EXPECT_EQ(io.bReportMultiFeed, c.reportMultiFeed ? 1 : 0) << c.what;

        std::vector<uint8_t> front(kTransfer), rear(kTransfer);
        // A value no row expects, so the rows with length 0 prove that ReadImage writes the result
        // even when it fails.
        unsigned length = 12345;
        // A null buffer leaves that side out of the call.
        EXPECT_EQ(io.ReadImage(nullptr, c.front ? front.data() : nullptr, c.rear ? rear.data() : nullptr, kTransfer,
                               0, &length),
                  c.ok)
            << c.what;
        EXPECT_EQ(io.GetStatus(), c.status) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        if (c.reads >= 0) {
            int reads = 0;
            for (const auto& r : device.transcript())
                reads += r.block[0] == 0xA8;
            EXPECT_EQ(reads, c.reads) << c.what;
        }
    }
}

TEST(ReadImage, ShortWindowLeavesMultiFeedReportOff)
{
    Device device(scansim::Generation::Two);
    scansim::SimIo io(device);
    // With 62 bytes the last index is 61, so byte 62 with the reporting bit is absent and the flag
    // has to stay 0.
    std::vector<uint8_t> window(62, 0);
    ASSERT_TRUE(io.SetWindow(window.data(), 62));
    EXPECT_EQ(io.bReportMultiFeed, 0);
    EXPECT_EQ(device.window().size(), 62u);
}

TEST(ReadImage, MultiFeedBeforeTheFirstReadIsHeldBack)
{
    Device device(scansim::Generation::Two);
    // Three transfers of paper keep the two reads below clear of the end of the page, so the
    // multi-feed is the only condition that can show.
    device.loadPaper({Page::ramp(3 * kTransfer)});
    scansim::SimIo io(device);
    std::vector<uint8_t> window(80, 0);
    ASSERT_TRUE(io.SetWindow(window.data(), 80));
    // Stands for a command that ended with a multi-feed before image reading began. FilterAfterIo
    // marks it handled and resets the status to QX_OK, but remembers it for the first image READ.
    io.SetStatus(QX_MULTI_FEED);
    bool handled = false;
    io.FilterAfterIo(nullptr, nullptr, 0, 0, &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(io.GetStatus(), QX_OK);
    std::vector<uint8_t> data(kTransfer);
    EXPECT_FALSE(io.Read(data.data(), kTransfer, 0)) << "reported with the first image read";
    EXPECT_EQ(io.GetStatus(), QX_MULTI_FEED);
    // The held condition is delivered once; after the status is cleared the next READ succeeds.
    io.ClearStatus();
    EXPECT_TRUE(io.Read(data.data(), kTransfer, 0));
}
