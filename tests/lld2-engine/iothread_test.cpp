// The I/O thread against the emulated scanner: the packet sequences of the
// Front (and Rear) I/O pipes for page ends, events, errors, cancel and page mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "DriverStatus.h"
#include "ExtPipe.h"
#include "IOJobRig.h"
#include "IOThread.h"
#include "JobWorkers.h"
#include "PageMode.h"
#include "Rig.h"

namespace {

using rig::Rig;
using scansim::Sheet;
using scansim::SheetSide;

using iojob::kPixels;
using iojob::kTransfer;

SheetSide Side(size_t bytes, uint16_t end = 0x8004, std::vector<scansim::ScanEvent> events = {})
{
    SheetSide s = SheetSide::noise(bytes, static_cast<uint32_t>(bytes));
    s.end = end;
    s.events = std::move(events);
    return s;
}

Sheet Simplex(size_t bytes, uint16_t end = 0x8004, std::vector<scansim::ScanEvent> events = {})
{
    Sheet s;
    s.front = Side(bytes, end, std::move(events));
    return s;
}

struct Job : iojob::JobRig {
    explicit Job(std::vector<Device_Features> features, uint32_t lines, uint16_t method = kMethodFeederFront,
                 uint32_t jobPages = 0, uint16_t ctrl = 0,
                 const scansim::InquiryRecord& inquiry = scansim::InquiryRecord(),
                 const SCANPARAMETER_UNION* base = nullptr)
        : JobRig(std::move(features), lines, method, jobPages, ctrl, inquiry, base)
    {
    }
    // Reads the Front pipe up to the finishing packet (iojob::ReadPipe), or
    // up to the first release; the thread is joined after the finishing one.
    std::vector<std::string> Packets(bool toRelease = false)
    {
        const iojob::PipeLog log = iojob::ReadPipe(front, toRelease);
        bytes.insert(bytes.end(), log.bytes.begin(), log.bytes.end());
        if (!log.info.empty()) {
            info = log.info;
            infoPaper = log.infoPaper;
        }
        if (toRelease && log.packets.back().back() != 'F')
            return log.packets;
        thread.join();
        EXPECT_TRUE(item().blPageModeFinished);
        return log.packets;
    }
    // Whole packet sequence with data packets folded: "D" for any run.
    std::vector<std::string> Folded(bool toRelease = false)
    {
        iojob::PipeLog log;
        log.packets = Packets(toRelease);
        return log.Folded();
    }

    std::vector<uint8_t> bytes;
    std::vector<uint8_t> info;  // payload of the last image information
    uint8_t infoPaper = 0;      // and the paper status of its header
};

using Seq = std::vector<std::string>;

TEST(IOThread, PageEnds)
{
    struct Case {
        const char* what;
        std::vector<Sheet> sheets;
        uint32_t lines;
        Seq expected;
    } cases[] = {
        // Count reached: no image information, a closing end of page.
        {"size reached", {Simplex(64 * 120)}, 100, {"D", "L2304", "E3", "R0/0F"}},
        {"end of page at the size", {Simplex(64 * 100)}, 100, {"D", "L2304", "I", "E3", "R0/0F"}},
        {"end of page", {Simplex(64 * 70)}, 100, {"D", "L384", "I", "E3", "R0/0F"}},
        {"end of page, two sheets", {Simplex(64 * 70), Simplex(64 * 70)}, 100,
         {"D", "L384", "I", "E3", "R0/0", "D", "L384", "I", "E3", "R0/0F"}},
        {"blank", {Simplex(64 * 70, 0x8021)}, 100, {"D", "L384", "I", "E3m-2039", "R0/0F"}},
        // No media check after the stack's end: the next sheet follows.
        {"end of stack", {Simplex(64 * 70, 0x8026), Simplex(64 * 70)}, 100,
         {"D", "L384", "I", "E2", "E3", "R0/0", "D", "L384", "I", "E3", "R0/0F"}},
        // An end of file does not end the page: the count does.
        {"end of file", {Simplex(64 * 70, 0x8022)}, 100, {"D", "I", "E1", "E3", "R0/0F"}},
        {"job pages", {Simplex(64 * 70), Simplex(64 * 70)}, 100, {"D", "L384", "I", "E3", "R0/0F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job j({}, c.lines, kMethodFeederFront, std::string(c.what) == "job pages" ? 1 : 0);
        j.r.dev.loadSheets(c.sheets);
        j.Start();
        EXPECT_EQ(j.Folded(), c.expected);
        // Mid-page, the information says more paper follows, as the data do.
        if (std::find(c.expected.begin(), c.expected.end(), "I") != c.expected.end()) {
            EXPECT_EQ(j.infoPaper, 1);
        }
    }
}

// Device events inside a page: messages that keep the job going, errors that end it.
TEST(IOThread, Events)
{
    const scansim::ScanEvent multiFeed{5000, 0x8005, 0};
    const scansim::ScanEvent skew{5000, 0x801C, 0};
    struct Case {
        const char* what;
        std::vector<Device_Features> features;
        uint8_t asMessage;  // multi-feed and skew as messages
        scansim::ScanEvent event;
        Seq expected;
        uint16_t end = 0x8004;
    } cases[] = {
        {"multi-feed message", {}, 1, multiFeed, {"D", "D4096m-3101", "L768", "I", "E3", "R0/0F"}},
        // Forwarded: the page goes on, the release carries the message.
        {"multi-feed forwarded", {34}, 1, multiFeed, {"D", "L768", "I", "E3", "R0/-3101F"}},
        {"multi-feed error", {}, 0, multiFeed, {"D", "S-3101", "E3", "R0/0F"}},
        {"multi-feed error forwarded", {34}, 0, multiFeed, {"D", "L0", "I", "E3", "R-3101/0F"}},
        {"skew message", {}, 1, skew, {"D", "D4096m-2033", "L768", "I", "E3", "R0/0F"}},
        {"skew error", {}, 0, skew, {"D", "S-2033", "E3", "R0/0F"}},
        // The page ends with a multi-feed.
        {"end with multi-feed message", {}, 1, {}, {"D", "L768m-3101", "I", "E3", "R0/0F"}, 0x8016},
        {"end with multi-feed forwarded", {34}, 1, {}, {"D", "L768", "I", "E3", "R0/-3101F"}, 0x8016},
        {"end with multi-feed error", {}, 0, {}, {"D", "S-3101", "E3", "R-3101/0F"}, 0x8016},
        {"end with multi-feed error forwarded", {34}, 0, {}, {"D", "L768", "I", "E3", "R-3101/0F"}, 0x8016},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job j(c.features, 200);
        j.item().blMultiFeedAsMessage = c.asMessage;
        j.item().blSkewAsMessage = c.asMessage;
        const Sheet sheet = c.end == 0x8004 ? Simplex(64 * 140, 0x8004, {c.event}) : Simplex(64 * 140, c.end);
        j.r.dev.loadSheets({sheet});
        j.Start();
        EXPECT_EQ(j.Folded(), c.expected);
        if (c.asMessage) {
            EXPECT_EQ(j.bytes, sheet.front.samples);
        }
    }
}

// A user cancel reads the page to its end, or with feature 61 cuts it and
// withdraws the paper with link 1.
TEST(IOThread, Cancel)
{
    struct Case {
        std::vector<Device_Features> features;
        Seq expected;
        std::vector<std::string> links;
    } cases[] = {
        {{}, {"D", "L384", "I", "E3", "S-2010F", "R0/0F"}, {"reserve 0", "release 0"}},
        {{61}, {"D", "S-2010F", "E3", "R0/0F"}, {"reserve 0", "release 1"}},
    };
    for (const Case& c : cases) {
        Job j(c.features, 200);
        j.r.dev.loadSheets({Simplex(64 * 70), Simplex(64 * 70)});
        j.Cancel();
        j.Start();
        EXPECT_EQ(j.Folded(), c.expected);
        EXPECT_EQ(j.Links(), c.links);
    }
}

// A failed transfer ends the job with its status; a hardware cancel as -2010.
TEST(IOThread, ReadError)
{
    struct Case {
        scansim::ScanEvent event;
        Seq expected;
        uint16_t end = 0x8004;
    } cases[] = {
        {{5000, 0x8001, 0}, {"D", "S-2013", "E3", "R0/0F"}},
        {{5000, 0, 11}, {"D", "S-2010", "E3", "R0/0F"}},
    };
    for (const Case& c : cases) {
        Job j({}, 200);
        j.r.dev.loadSheets({Simplex(64 * 140, 0x8004, {c.event}), Simplex(64 * 70)});
        j.Start();
        EXPECT_EQ(j.Folded(), c.expected);
    }
}

// A page of unknown length ends on the device's end, past 4 MiB too.
TEST(IOThread, UnknownLengthPastFourMiB)
{
    const size_t bytes = (4u << 20) + 64 * 1000;
    Job j({}, kUnknownLength);
    j.r.dev.loadSheets({Simplex(bytes)});
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "L" + std::to_string(bytes % kTransfer), "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.bytes.size(), bytes);
}

// Stop at page: the page end's request ends the job after that page.
TEST(IOThread, StopAtPage)
{
    Job j({}, 100);
    j.r.dev.loadSheets({Simplex(64 * 70), Simplex(64 * 70), Simplex(64 * 70)});
    j.item().dwStopAtPage = 1;
    j.Start();
    // The first page is cut after its first transfer; the job goes on.
    EXPECT_EQ(j.Folded(), (Seq{"D", "E3", "R0/0", "D", "L384", "I", "E3", "R0/0", "D", "L384", "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.item().dwStopAtPage, 0u);
}

// Duplex mode 0: headers and front data to the Front pipe, rear data to the
// Rear pipe, which grows while nobody reads it.
TEST(IOThread, DuplexFrontAndRearBuffers)
{
    const size_t side = 64 * 2000;  // twice the Rear pipe's size
    Job j({}, 3000, kMethodFeederDuplex);
    j.r.scanner->SetDuplexMode(static_cast<DeviceDuplexMode>(0));
    Sheet sheet = Simplex(side);
    sheet.rear = Side(side + 64);
    sheet.rear.samples.resize(side);
    j.r.dev.loadSheets({sheet});
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "L" + std::to_string(side % kTransfer), "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.bytes, sheet.front.samples);
    std::vector<uint8_t> rear(j.rear->DataSize());
    j.rear->Read(static_cast<unsigned>(rear.size()), rear.data());
    EXPECT_EQ(rear, sheet.rear.samples);
}

// Page mode: one sheet per release; a cancel while waiting ends the job with
// a finishing release of no status (no page was cut).
TEST(IOThread, PageMode)
{
    Job j({60}, 100, kMethodFeederFront, 0, kCtrlPage);
    j.r.dev.loadSheets({Simplex(64 * 70), Simplex(64 * 70), Simplex(64 * 70)});
    j.Start();
    const Seq sheet{"D", "L384", "I", "E3", "R0/0"};
    EXPECT_EQ(j.Folded(true), sheet);
    EXPECT_EQ(j.r.dev.sheetsLeft(), 2u);
    PageModeRelease(&j.item());
    EXPECT_EQ(j.Folded(true), sheet);
    j.Cancel();
    PageModeRelease(&j.item());
    EXPECT_EQ(j.Folded(), (Seq{"R0/0F"}));
    EXPECT_EQ(j.r.dev.sheetsLeft(), 1u);
    PageModeRelease(&j.item());  // after the end: nothing waits for it
}

// Tune-scan lengths go to the device at the start and with every later window.
TEST(IOThread, TuneScanLengths)
{
    scansim::InquiryRecord inquiry;
    inquiry.set(91, 3);
    SCANPARAMETER_UNION ap = rig::Params(kScanGray, 8, kPixels, kMethodFeederFront, 0, 0);
    ap.LineNum = 100;
    ap.TuneScanLengthBottom = 0x8123;
    ap.TuneScanLengthRight = 0x0045;
    ap.TuneScanLengthTop = 0x0010;
    ap.TuneScanLengthLeft = 0x0020;
    Job j({}, 100, kMethodFeederFront, 0, 0, inquiry, &ap);
    j.r.dev.loadSheets({Simplex(64 * 70), Simplex(64 * 70)});
    j.Start();
    j.Folded();
    const std::vector<rig::Bytes> bottom = j.r.Data(0xAA, 0x95);
    const std::vector<rig::Bytes> top = j.r.Data(0xAA, 0x96);
    ASSERT_EQ(bottom.size(), 2u);  // set-up and the second sheet's window
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(bottom[0], (rig::Bytes{0, 0, 1, 10, 0, 3, 0x01, 0x23, 0x00, 0x45}));
    EXPECT_EQ(top[0], (rig::Bytes{0, 0, 1, 10, 0, 0, 0x00, 0x10, 0x00, 0x20}));
    EXPECT_EQ(bottom[1], bottom[0]);
}

// A failed media check that shows no paper ends the job, and the release
// packet says why.
TEST(IOThread, FailedMediaCheckEndsWithItsStatus)
{
    Job j({}, 100);
    j.r.dev.loadSheets({Simplex(64 * 70)});
    scansim::Sense jam;
    jam.key = 3;
    jam.ascq = 0x8001;
    j.r.dev.addFault(scansim::Fault::checkCondition(jam, scansim::Match(0xE8)));
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "L384", "I", "E3", "R-2013/0F"}));
}

// A failed media check with paper left ends the job at the next sheet.
TEST(IOThread, FailedMediaCheckWithPaper)
{
    Job j({}, 100);
    j.r.dev.loadSheets({Simplex(64 * 70), Simplex(64 * 70)});
    scansim::Sense jam;
    jam.key = 3;
    jam.ascq = 0x8001;
    j.r.dev.addFault(scansim::Fault::checkCondition(jam, scansim::Match(0xE8)));
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "L384", "I", "E3", "R0/0", "S-2013", "E3", "R0/0F"}));
}

// A read started without a callback only fetches the image information.
TEST(IOThread, ReadWithoutCallBack)
{
    Job j({}, 100);
    j.item().blReadMode = 1;
    j.item().blReadNoCallBack = 1;
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "E3", "R0/0F"}));
    EXPECT_TRUE(j.item().blReadInformation);
    EXPECT_EQ(j.Links(), (std::vector<std::string>{"release 3"}));
    EXPECT_EQ(j.r.Commands().back(), "READ 0x43");
}

// Device JPEG: the device's tables are read at the start and come with the
// image information; the page runs to the device's end.
TEST(IOThread, DeviceJpegTables)
{
    SCANPARAMETER_UNION ap = rig::Params(kScanGrayJPEG, 8, kPixels, kMethodFeederFront, 0, 0);
    ap.LineNum = 64;
    Job j({}, 64, kMethodFeederFront, 0, 0, scansim::InquiryRecord(), &ap);
    j.r.dev.loadSheets({Sheet{SheetSide::picture(kPixels, 64, 1, 7), {}}});
    j.Start();
    const Seq packets = j.Folded();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(Seq(packets.end() - 3, packets.end()), (Seq{"I", "E3", "R0/0F"}));
    const std::vector<std::string> commands = j.r.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "READ 0x8B");
    const std::vector<rig::Bytes> tables = j.r.Data(0xA8, 0x8B);
    ASSERT_EQ(tables.size(), 1u);
    ASSERT_EQ(tables[0].size(), 132u);
    ASSERT_EQ(j.info.size(), sizeof(ImageInformationPayload));
    EXPECT_EQ(rig::Bytes(j.info.end() - 128, j.info.end()), rig::Bytes(tables[0].begin() + 4, tables[0].end()));
    // The stream reaches the pipe whole, not cut to lines.
    rig::Bytes delivered;
    for (const rig::Bytes& read : j.r.Data(0xA8, 0))
        delivered.insert(delivered.end(), read.begin(), read.end());
    ASSERT_GE(j.bytes.size(), 2u);
    ASSERT_LE(j.bytes.size(), delivered.size());
    EXPECT_EQ(rig::Bytes(j.bytes.end() - 2, j.bytes.end()), (rig::Bytes{0xFF, 0xD9}));
    EXPECT_EQ(j.bytes, rig::Bytes(delivered.begin(), delivered.begin() + static_cast<long>(j.bytes.size())));
}

// Every byte of the page reaches the pipe: after the backing plate's lines
// are read, and when the transfers do not end on a line.
TEST(IOThread, PageBytesWhole)
{
    struct Case {
        const char* what;
        uint8_t backgroundLines;
        uint32_t transfer;
        Seq expected;
    } cases[] = {
        {"background lines", 2, kTransfer, {"D", "L384", "I", "E3", "R0/0F"}},
        {"transfers off the line", 0, 4000, {"D", "L480", "I", "E3", "R0/0F"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCANPARAMETER_UNION ap = rig::Params(kScanGray, 8, kPixels, kMethodFeederFront, 0, c.backgroundLines);
        ap.LineNum = 100;
        Job j({}, 100, kMethodFeederFront, 0, 0, scansim::InquiryRecord(), &ap);
        j.item().dwIOTransferSize = c.transfer;
        const Sheet sheet = Simplex(64 * 70);
        j.r.dev.loadSheets({sheet});
        j.Start();
        EXPECT_EQ(j.Folded(), c.expected);
        EXPECT_EQ(j.bytes, sheet.front.samples);
    }
}

// The device is read in read blocks (whole lines, whole de-interleave
// pairs), the transfer size only bounding them.
TEST(IOThread, ReadsTheReadBlock)
{
    Job j({}, 100);
    j.item().dwIOReadBlock = 64 * 50;
    const Sheet sheet = Simplex(64 * 70);
    j.r.dev.loadSheets({sheet});
    j.Start();
    EXPECT_EQ(j.Packets(), (Seq{"D3200", "L1280", "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.bytes, sheet.front.samples);
}

// Two-sided scanning counts sheets: JobPages 3 ends after two of them.
TEST(IOThread, TwoSidedJobPages)
{
    Job j({}, 100, kMethodFeederDuplex, 3);
    j.r.scanner->SetDuplexMode(static_cast<DeviceDuplexMode>(0));
    std::vector<Sheet> sheets(3, Simplex(64 * 70));
    for (Sheet& s : sheets)
        s.rear = Side(64 * 70);
    j.r.dev.loadSheets(sheets);
    j.Start();
    EXPECT_EQ(j.Folded(), (Seq{"D", "L384", "I", "E3", "R0/0", "D", "L384", "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.r.dev.sheetsLeft(), 1u);
}
}  // namespace
