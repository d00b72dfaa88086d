// De-interleave and IR/UV separation threads fed by hand through real pipes:
// block splits of every interleaved mode, the latched cancel, open-length
// pages larger than the pipes that hold them, IR/UV pages cut into whole
// plane lines, and the raw dumps.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "DuplexHarness.h"
#include "DbgPrint.h"
#include "DriverStatus.h"

using namespace harness;

namespace {

// Fixture for DeDuplexThread: one interleaved input pipe and one output pipe per side, wired into
// the job by slot. The rear pipe is asked for with a size of 1, so tests that depend on its real
// size read TotalBufferSize instead of assuming a number.
struct DeMux : Harness {
    explicit DeMux(unsigned mode, uint32_t unit, long long frontMax = 0x1000000)
    {
        in = Pipe({kSlotFrontIO}, 1, 0x4000000);
        front = Pipe({kSlotFrontDeDuplexOut}, 1, frontMax);
        rear = Pipe({kSlotRearDeDuplexOut}, 1, 1);
        job.duplexMode = mode;
        job.deMuxUnit = unit;
        // A known page length by default; the tests of open-length pages overwrite it with
        // kUnknownLength before the thread runs.
        job.device.LineNum = 100;
    }
    CExtPipe* in;
    CExtPipe* front;
    CExtPipe* rear;
};

// Joins the parts in the order given, which lets an expected side be written as the list of its
// blocks.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Runs a thread entry while the packets are fed into its input.
void RunFed(Harness& t, void* (*entry)(void*), CExtPipe* in, const std::vector<Packet>& packets)
{
    QxThread thread;
    unsigned long id = 0;
    // The thread starts before the first packet is put, so reading and feeding overlap. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(CreateQxThread(&thread, entry, &t.job, &id));
    Harness::Put(in, packets);
    // The thread has ended when this returns, so the caller can drain the outputs and look at pipe
    // sizes without racing it.
    ASSERT_TRUE(WaitQxThread(&thread));
}

// One data packet and the runs of its payload expected on each side. In modes 2 and 3 a short last
// block differs by where the rear run starts: with unit 16 and 24 effective bytes, mode 2 packs
// the rear block directly after the front one at offset 12 (payload 24), while mode 3 keeps it at
// the full unit, offset 16 (payload 28).
struct SplitCase {
    const char* name;
    unsigned mode;
    uint32_t unit;
    uint32_t size;       // payload bytes
    uint32_t effective;  // both sides' image bytes
    bool last;
    std::vector<std::pair<size_t, size_t>> front, rear;  // (offset, length) runs
};

TEST(DeDuplexThread, SplitsBlocksOfEveryInterleavedMode)
{
    // In the mode 3 case of 60 bytes, the first 32 are a whole pair and the last 28 hold 12 front
    // bytes at 32 and 12 rear bytes at 48; bytes 44 to 47 go to neither side. In the last case
    // only 32 of the 40 bytes are effective, so the final 8 are dropped.
    const SplitCase cases[] = {
        {"8-byte blocks", 1, 8, 32, 32, false, {{0, 8}, {16, 8}}, {{8, 8}, {24, 8}}},
        {"mode 1 last", 1, 8, 32, 32, true, {{0, 8}, {16, 8}}, {{8, 8}, {24, 8}}},
        {"mode 3 last 12 of 16", 3, 16, 28, 24, true, {{0, 12}}, {{16, 12}}},
        {"mode 3 whole blocks then 12", 3, 16, 60, 56, true, {{0, 16}, {32, 12}}, {{16, 16}, {48, 12}}},
        {"mode 2 last 12 of 16", 2, 16, 24, 24, true, {{0, 12}}, {{12, 12}}},
        {"short effective size", 1, 8, 40, 32, true, {{0, 8}, {16, 8}}, {{8, 8}, {24, 8}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeMux t(c.mode, c.unit);
        const Bytes payload = Pattern(c.size, c.mode);
        Packet data = Data(payload, c.last);
        data.h.dwEffectiveSize = c.effective;
        // A message status on the input packet has to survive the split; it is checked on the
        // front packet below.
        data.h.lMessageStatusLong = QX_MULTI_FEED;
        Harness::Put(t.in, {data, Info(8, 2, 8), Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
        t.Run(DeDuplexThread);
        Bytes front, rear;
        for (auto r : c.front)
            front = Cat({front, Slice(payload, r.first, r.second)});
        for (auto r : c.rear)
            rear = Cat({rear, Slice(payload, r.first, r.second)});
        const auto out = Harness::Drain(t.front);
        // An ASSERT, because the checks below index out[0] and out[1].
        ASSERT_EQ(Types(out), (std::vector<uint32_t>{kPacketImageData, kPacketImageInformation, kPacketEndOfPage,
                                                     kPacketReleaseUnit}));
        // Each side gets half of the effective size, not of the payload: 56 effective bytes give
        // 28, the 16 + 12 of the front runs.
        EXPECT_EQ(out[0].h.dwSize, c.effective / 2);
        EXPECT_EQ(out[0].h.dwEffectiveSize, c.effective / 2);
        EXPECT_EQ(out[0].h.lMessageStatusLong, QX_MULTI_FEED);
        EXPECT_EQ(out[0].h.blLastImagePacket, c.last);
        EXPECT_EQ(out[0].payload, front);
        EXPECT_EQ(out[1].payload, Info(8, 2, 8).payload);
        EXPECT_EQ(Harness::DrainBytes(t.rear), rear);
        // The page has to be counted out of the input and into the front output exactly once.
        EXPECT_EQ(t.in->PageCount(), 0u);
        EXPECT_EQ(t.front->PageCount(), 1u);
    }
}

// Transfers that end inside a pair of blocks: the unfinished pair waits for
// the page's next packet; a packet without a whole pair writes nothing.
TEST(DeDuplexThread, UnalignedPacketsWaitForTheirPair)
{
    // Pairs are 16 bytes here. The first 20 bytes give one pair and leave 4; 6 more make 10, still
    // no pair, so nothing is written; the last 14 make 24, which is one pair plus a rest of 8 that
    // is split 4 and 4 because the page ends.
    DeMux t(1, 8);
    const Bytes page = Pattern(40, 4);
    Harness::Put(t.in, {Data(Slice(page, 0, 20)), Data(Slice(page, 20, 6)), Data(Slice(page, 26, 14), true),
                        Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
    t.Run(DeDuplexThread);
    const auto out = Harness::Drain(t.front);
    // Three data packets go in and two come out: the middle one completes no pair.
    ASSERT_EQ(Types(out), (std::vector<uint32_t>{kPacketImageData, kPacketImageData, kPacketEndOfPage,
                                                 kPacketReleaseUnit}));
    EXPECT_EQ(out[0].h.dwSize, 8u);
    EXPECT_EQ(out[1].h.blLastImagePacket, 1);
    EXPECT_EQ(Joined(out), Cat({Slice(page, 0, 8), Slice(page, 16, 8), Slice(page, 32, 4)}));
    EXPECT_EQ(Harness::DrainBytes(t.rear), Cat({Slice(page, 8, 8), Slice(page, 24, 8), Slice(page, 36, 4)}));
}

// Two pages of one mode-3 job: the short last block of the first does not
// shorten the blocks of the second.
TEST(DeDuplexThread, BlockSizeReturnsAfterTheLastPacket)
{
    // Page one is a whole packet of two pairs and a last packet with 12-byte blocks. If the 12
    // stayed in force, page two would be cut at 12 and 24 instead of 16 and 32.
    DeMux t(3, 16);
    const Bytes a = Pattern(64, 1), b = Pattern(28, 2), c = Pattern(64, 3);
    Packet last = Data(b, true);
    last.h.dwEffectiveSize = 24;
    Harness::Put(t.in, {Data(a), last, Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit), Data(c, true),
                        Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
    t.Run(DeDuplexThread);
    const auto out = Harness::Drain(t.front);
    EXPECT_EQ(Joined(out), Cat({Slice(a, 0, 16), Slice(a, 32, 16), Slice(b, 0, 12), Slice(c, 0, 16), Slice(c, 32, 16)}));
    EXPECT_EQ(Harness::DrainBytes(t.rear),
              Cat({Slice(a, 16, 16), Slice(a, 48, 16), Slice(b, 16, 12), Slice(c, 16, 16), Slice(c, 48, 16)}));
    EXPECT_EQ(t.front->PageCount(), 2u);
}

// Cancel is latched at a release unit: later image data are dropped, the
// page's end packets still reach the output.
TEST(DeDuplexThread, LatchedCancelDropsDataButNotEndPackets)
{
    DeMux t(1, 8);
    // The flag is set before the thread starts, yet the first page passes whole, since it is only
    // taken over at that page's release unit.
    t.cancel = 1;
    Harness::Put(t.in, {Data(Pattern(32, 1), true), Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit),
                        Data(Pattern(32, 2), true), Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
    t.Run(DeDuplexThread);
    const auto out = Harness::Drain(t.front);
    EXPECT_EQ(Types(out), (std::vector<uint32_t>{kPacketImageData, kPacketEndOfPage, kPacketReleaseUnit,
                                                 kPacketEndOfPage, kPacketReleaseUnit}));
    // Half of the first page's 32 bytes; the second page adds nothing.
    EXPECT_EQ(Harness::DrainBytes(t.rear).size(), 16u);
}

// An open-length page three times the rear pipe, its rear side unread until
// the thread has ended: the rear pipe grows instead of waiting.
TEST(DeDuplexThread, OpenLengthRearSideGrowsItsPipe)
{
    // The front pipe gets a larger limit because nobody reads it either until the thread has
    // ended, and it must hold its whole side.
    DeMux t(1, 4096, 0x4000000);
    t.job.device.LineNum = kUnknownLength;
    const long long rearSize = t.rear->TotalBufferSize;
    // Both sides are interleaved in the page, so six times the rear size puts three times its size
    // on the rear side.
    const Bytes page = Pattern(6 * rearSize, 5);
    const uint32_t piece = 0x40000;
    std::vector<Packet> input;
    // The last-packet flag is set only when a piece ends exactly at the page's end, so the page
    // length has to be a multiple of the piece.
    for (size_t at = 0; at < page.size(); at += piece)
        input.push_back(Data(Slice(page, at, piece), at + piece == page.size()));
    input.push_back(Mark(kPacketEndOfPage));
    input.push_back(Mark(kPacketReleaseUnit, true));
    RunFed(t, DeDuplexThread, t.in, input);
    Bytes front, rear;
    for (size_t at = 0; at < page.size(); at += 2 * 4096) {
        front.insert(front.end(), page.begin() + at, page.begin() + at + 4096);
        rear.insert(rear.end(), page.begin() + at + 4096, page.begin() + at + 2 * 4096);
    }
    EXPECT_EQ(Joined(Harness::Drain(t.front)), front);
    // Three times the old size lay in the pipe unread, so it must have grown past twice that size;
    // the comparison after it shows that growing kept the bytes and their order.
    EXPECT_GT(t.rear->TotalBufferSize, 2 * rearSize);
    EXPECT_EQ(Harness::DrainBytes(t.rear), rear);
}

// Growth fails on a file ring kept at its size: -2006 on the packet, no rear
// data from then on, the job still ends.
TEST(DeDuplexThread, RearPipeThatCannotGrowFailsThePage)
{
    DeMux t(1, 4096, 0x4000000);
    t.job.device.LineNum = kUnknownLength;
    CExtPipe fileRear(2u, 1, 1, 1);
    ASSERT_TRUE(fileRear.IsFileMode());
    // Replaces the fixture's rear pipe in the job; the front output stays a normal pipe.
    t.job.pipes[kSlotRearDeDuplexOut] = &fileRear;
    const long long size = fileRear.TotalBufferSize;
    // Each side is one and a half times the file ring, so the rear side cannot fit without growth.
    const Bytes page = Pattern(3 * size, 6);
    const uint32_t piece = 0x100000;
    for (size_t at = 0; at < page.size(); at += piece)
        Harness::Put(t.in, Data(Slice(page, at, piece), at + piece == page.size()));
    Harness::Put(t.in, {Mark(kPacketEndOfPage), Mark(kPacketReleaseUnit, true)});
    {
        // The limit covers only the run: the input is already queued, and the block ends before
        // the outputs are examined.
        FileSizeLimit limit(size);
        ASSERT_TRUE(limit.ok);
        t.Run(DeDuplexThread);
    }

    const auto out = Harness::Drain(t.front);
    unsigned failed = 0;
    for (const Packet& p : out)
        failed += p.h.lStatusLong == QX_NO_MEMORY;
    // The failure is reported on one packet, not repeated on those that follow, and the front side
    // still arrives whole.
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(Joined(out).size(), page.size() / 2);
    // A piece of 0x100000 bytes gives 0x80000 per side, so a remainder would mean that a packet
    // was written to the rear pipe in part.
    EXPECT_EQ(fileRear.DataSize() % 0x80000, 0);
    EXPECT_LE(fileRear.DataSize(), size);
    EXPECT_EQ(out.back().h.type, kPacketReleaseUnit);
}

// ---- IR/UV separation

constexpr uint32_t kPixels = 10;

// Fixture for DeIRUVThread. The two planes pass through the ir and uv pipes but come out as pages
// on the normal pipe, so the tests drain only that one. A small planeMax makes the plane pipes
// grow.
struct IRUV : Harness {
    explicit IRUV(uint32_t scanMode = kScanColorIRUV, long long planeMax = 0x1000000)
    {
        in = Pipe({kSlotFrontIO}, 1, 0x8000000);
        normal = Pipe({kSlotIRUVMainOut}, 1, 0x8000000);
        ir = Pipe({kSlotIROut}, 1, planeMax);
        uv = Pipe({kSlotUVOut}, 1, planeMax);
        job.device.ScanMode = scanMode;
        job.device.PixelNum = kPixels;
    }
    CExtPipe* in;
    CExtPipe* normal;
    CExtPipe* ir;
    CExtPipe* uv;
};

// Byte 1 and byte 2 of every pixel triple.
Bytes Plane(const Bytes& triples, unsigned which)
{
    Bytes plane;
    // The bound admits a byte only if its whole triple is present: with 8 bytes and which = 2 it
    // takes indexes 2 and 5 and stops at 8.
    for (size_t i = which; i + 3 - which <= triples.size(); i += 3)
        plane.push_back(triples[i]);
    return plane;
}

std::vector<Packet> Sheet(const Bytes& image, uint32_t piece, bool finished)
{
    auto page = Page(image, piece, kPixels, 3 * kPixels, finished);
    // The last packet, the page's release unit, tells whether more paper follows: 1 for an earlier
    // sheet, 0 for the final one.
    page[page.size() - 1].h.bADFStatus = finished ? 0 : 1;
    return page;
}

// Returns the packets from at up to and including the next release unit and moves at past them, so
// repeated calls walk through the pages. At the end of the list it returns an empty page.
std::vector<Packet> PageOf(const std::vector<Packet>& packets, size_t& at)
{
    std::vector<Packet> page;
    while (at < packets.size()) {
        page.push_back(packets[at++]);
        if (page.back().h.type == kPacketReleaseUnit)
            break;
    }
    return page;
}

TEST(DeIRUVThread, NormalPageThenIRPageThenUVPage)
{
    IRUV t;
    const Bytes normal = Pattern(3 * kPixels * 7, 1);
    const Bytes iruv = Pattern(3 * kPixels * 9, 2);
    auto input = Sheet(normal, 40, false);
    auto second = Sheet(iruv, 40, true);  // 40 is not a whole line: lines are cut at packet ends
    input.insert(input.end(), second.begin(), second.end());
    Harness::Put(t.in, input);
    t.Run(DeIRUVThread);
    const auto out = Harness::Drain(t.normal);
    size_t at = 0;
    // The three calls share at and rely on running left to right, as the declarators of one
    // declaration do.
    const auto first = PageOf(out, at), irPage = PageOf(out, at), uvPage = PageOf(out, at);
    EXPECT_EQ(at, out.size());
    // The normal page is passed on packet for packet, while the planes are regrouped into whole
    // lines.
    ASSERT_EQ(first.size(), Sheet(normal, 40, false).size());
    EXPECT_EQ(Joined(first), normal);
    EXPECT_EQ(Joined(irPage), Plane(iruv, 1));
    EXPECT_EQ(Joined(uvPage), Plane(iruv, 2));
    for (const auto* page : {&irPage, &uvPage}) {
        for (const Packet& p : *page)
            if (p.h.type == kPacketImageData) {
                // A 40-byte packet holds one 30-byte line of triples and a third of the next; the
                // rest must wait, so that a plane packet always holds whole 10-byte lines.
                EXPECT_EQ(p.h.dwSize % kPixels, 0u);
                EXPECT_EQ(p.h.dwSize, p.h.dwEffectiveSize);
                EXPECT_EQ(p.payload.size(), p.h.dwSize);
            }
        // Guards the unsigned size() - 3 below against wrapping around.
        ASSERT_GE(page->size(), 3u);
        const InfoFields info = InfoOf((*page)[page->size() - 3]);
        // Each plane describes itself as a page of its own: 90 of the 270 bytes, with 10 bytes a
        // line instead of 30.
        EXPECT_EQ(info.size, iruv.size() / 3);
        EXPECT_EQ(info.bytesPerLine, kPixels);
        EXPECT_EQ(info.lastQuant1, 64);
        EXPECT_EQ((*page)[page->size() - 2].h.type, kPacketEndOfPage);
    }
    EXPECT_EQ(InfoOf(irPage[irPage.size() - 3]).mode, 1024u);
    EXPECT_EQ(InfoOf(uvPage[uvPage.size() - 3]).mode, 2048u);
    // One input page becomes two output pages, so the IR page must announce that another follows;
    // the job's end and the empty feeder move to the UV page.
    EXPECT_EQ(irPage.back().h.bADFStatus, 1);
    EXPECT_EQ(irPage.back().h.blJobFinished, 0);
    EXPECT_EQ(uvPage.back().h.bADFStatus, 0);
    EXPECT_EQ(uvPage.back().h.blJobFinished, 1);
    EXPECT_EQ(t.in->PageCount(), 0u);
    EXPECT_EQ(t.normal->PageCount(), 3u);
    EXPECT_EQ(t.ir->DataSize() + t.uv->DataSize(), 0);
}

// A device that scans only IR/UV pages: every page is split, none alternates.
TEST(DeIRUVThread, IROnlyDeviceSplitsEveryPage)
{
    // With the other scan mode the first page would be passed on as a normal page; here it is
    // split as well, so two sheets give four pages.
    IRUV t(kScanIR);
    const Bytes a = Pattern(3 * kPixels * 4, 3), b = Pattern(3 * kPixels * 5, 4);
    auto input = Sheet(a, 3 * kPixels, false);
    auto second = Sheet(b, 3 * kPixels, true);
    input.insert(input.end(), second.begin(), second.end());
    Harness::Put(t.in, input);
    t.Run(DeIRUVThread);
    const auto out = Harness::Drain(t.normal);
    size_t at = 0;
    for (const Bytes* image : {&a, &b}) {
        EXPECT_EQ(Joined(PageOf(out, at)), Plane(*image, 1));
        EXPECT_EQ(Joined(PageOf(out, at)), Plane(*image, 2));
    }
    EXPECT_EQ(at, out.size());
}

// An open-length IR/UV page of three times the plane pipes' size: whole.
TEST(DeIRUVThread, PlanesLargerThanTheirPipesGrowThem)
{
    IRUV t(kScanColorIRUV, 1);
    const long long planeSize = t.ir->TotalBufferSize;
    // The added line puts each plane just above three times the pipe size, even after the division
    // has rounded down.
    const size_t lines = static_cast<size_t>(3 * planeSize / kPixels + 1);
    auto input = Sheet(Pattern(300, 7), 300, false);
    const Bytes iruv = Pattern(3 * kPixels * lines, 8);
    auto second = Sheet(iruv, 0x60000, true);
    input.insert(input.end(), second.begin(), second.end());
    RunFed(t, DeIRUVThread, t.in, input);
    const auto out = Harness::Drain(t.normal);
    size_t at = 0;
    // Skips the normal page, which is there only because pages alternate in this scan mode.
    PageOf(out, at);
    EXPECT_EQ(Joined(PageOf(out, at)), Plane(iruv, 1));
    EXPECT_EQ(Joined(PageOf(out, at)), Plane(iruv, 2));
    EXPECT_GT(t.ir->TotalBufferSize, 3 * planeSize);
}

TEST(DeIRUVThread, PlanePipeThatCannotGrowFailsThePage)
{
    // In this mode the first page is already split, so no normal page is needed ahead of it.
    IRUV t(kScanIR);
    CExtPipe fileIR(2u, 1, 1, 1);
    ASSERT_TRUE(fileIR.IsFileMode());
    t.job.pipes[kSlotIROut] = &fileIR;
    const long long size = fileIR.TotalBufferSize;
    // Each plane comes to about twice the size of the IR file ring.
    const Bytes iruv = Pattern(3 * kPixels * (2 * size / kPixels), 9);
    Harness::Put(t.in, Sheet(iruv, 0x60000, true));
    {
        FileSizeLimit limit(size);
        ASSERT_TRUE(limit.ok);
        t.Run(DeIRUVThread);
    }

    const auto out = Harness::Drain(t.normal);
    size_t at = 0;
    // Only the IR pipe was replaced, but both pages are cut short, carry the error once and still
    // end with a release unit.
    for (int plane = 1; plane <= 2; ++plane) {
        const auto page = PageOf(out, at);
        unsigned failed = 0;
        for (const Packet& p : page)
            failed += p.h.lStatusLong == QX_NO_MEMORY;
        EXPECT_EQ(failed, 1u);
        EXPECT_LT(Joined(page).size(), iruv.size() / 3);
        EXPECT_EQ(page.back().h.type, kPacketReleaseUnit);
    }
    EXPECT_EQ(at, out.size());
}

TEST(DeIRUVThread, CancelLatchedAtReleaseDropsData)
{
    IRUV t;
    t.cancel = 1;
    auto input = Sheet(Pattern(3 * kPixels * 2, 1), 3 * kPixels, false);
    auto second = Sheet(Pattern(3 * kPixels * 2, 2), 3 * kPixels, true);
    input.insert(input.end(), second.begin(), second.end());
    Harness::Put(t.in, input);
    t.Run(DeIRUVThread);
    const auto out = Harness::Drain(t.normal);
    // Only the two 30-byte packets of the normal page; the IR and UV pages that follow consist of
    // their information and end packets alone.
    EXPECT_EQ(Joined(out).size(), 3 * kPixels * 2);
    EXPECT_EQ(Types(out), (std::vector<uint32_t>{kPacketImageData, kPacketImageData, kPacketImageInformation,
                                                 kPacketEndOfPage, kPacketReleaseUnit, kPacketImageInformation,
                                                 kPacketEndOfPage, kPacketReleaseUnit, kPacketImageInformation,
                                                 kPacketEndOfPage, kPacketReleaseUnit}));
}

// A file that cannot be opened reads as empty, so a missing dump fails the comparison with its
// non-empty page.
Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    const std::string bytes = text.str();
    return Bytes(bytes.begin(), bytes.end());
}

// Raw dumps at debug level 3: the normal page and both planes of the IR/UV page.
TEST(DeIRUVThread, RawDumpsOfEveryPage)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/iruvdumpXXXXXX";
    // mkdtemp writes the unique name over the X characters in place, hence the writable buffer.
    ASSERT_NE(mkdtemp(&dir[0]), nullptr);
    // Debug level and save path are globals shared with the other tests. Both are put back below,
    // and only EXPECT checks stand in between, so a failed comparison cannot skip that.
    const uint32_t level = gdwDebugLevel;
    const std::string savePath = szSavePath;
    // The path needs its closing slash because the file name is appended to it directly.
    std::snprintf(szSavePath, sizeof szSavePath, "%s/", dir.c_str());
    gdwDebugLevel = 3;
    IRUV t;
    const Bytes normal = Pattern(3 * kPixels * 2, 1), iruv = Pattern(3 * kPixels * 3, 2);
    auto input = Sheet(normal, 25, false);
    auto second = Sheet(iruv, 25, true);
    input.insert(input.end(), second.begin(), second.end());
    Harness::Put(t.in, input);
    t.Run(DeIRUVThread);
    gdwDebugLevel = level;
    const std::string base = dir + "/harness-DeIRUVRaw";
    EXPECT_EQ(ReadFile(base + "001_Normal.raw"), normal);
    EXPECT_EQ(ReadFile(base + "002_IR.raw"), Plane(iruv, 1));
    EXPECT_EQ(ReadFile(base + "002_UV.raw"), Plane(iruv, 2));
    for (const char* name : {"001_Normal.raw", "002_IR.raw", "002_UV.raw"})
        std::remove((base + name).c_str());
    // rmdir succeeds only on an empty directory, so this also shows that no files beyond the three
    // were written.
    EXPECT_EQ(rmdir(dir.c_str()), 0);
    std::snprintf(szSavePath, sizeof szSavePath, "%s", savePath.c_str());
}

}  // namespace
