// The I/O thread against the emulated scanner in the duplex transfer modes
// 4 to 7, IR/UV double passes, continuous scanning, the Voske mark and the raw
// dumps: the packet sequences of the Front and Rear I/O pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DriverStatus.h"
#include "ExtPipe.h"
#include "IOJobRig.h"
#include "IOThread.h"
#include "JobWorkers.h"
#include "Rig.h"

namespace {

using rig::Bytes;
using rig::Rig;
using scansim::Sheet;
using scansim::SheetSide;
using iojob::kPixels;
using iojob::kTransfer;
using iojob::PipeLog;
using iojob::ReadPipe;
using iojob::Seq;

SheetSide Side(size_t bytes, uint32_t seed, uint16_t end = 0x8004, std::vector<scansim::ScanEvent> events = {})
{
    SheetSide s = SheetSide::noise(bytes, seed);
    s.end = end;
    s.events = std::move(events);
    return s;
}

std::vector<Sheet> Sheets(unsigned count, size_t front, size_t rear)
{
    std::vector<Sheet> out;
    for (unsigned i = 0; i < count; ++i)
        out.push_back(Sheet{Side(front, 10 * i + 1), Side(rear, 10 * i + 2)});
    return out;
}

Bytes Joined(const std::vector<Sheet>& sheets, bool front, bool rear)
{
    Bytes out;
    for (const Sheet& s : sheets) {
        if (front)
            out.insert(out.end(), s.front.samples.begin(), s.front.samples.end());
        if (rear)
            out.insert(out.end(), s.rear.samples.begin(), s.rear.samples.end());
    }
    return out;
}

Seq Repeat(const Seq& part, unsigned times)
{
    Seq out;
    for (unsigned i = 0; i < times; ++i)
        out.insert(out.end(), part.begin(), part.end());
    out.back() += "F";
    return out;
}

struct Job : iojob::JobRig {
    // duplexMode < 0: not a duplex scan.
    Job(std::vector<Device_Features> features, uint32_t lines, int duplexMode, uint32_t jobPages = 0,
        uint16_t ctrl = 0, const SCANPARAMETER_UNION* base = nullptr, long long rearPipe = 1LL << 20)
        : JobRig(std::move(features), lines, duplexMode >= 0 ? kMethodFeederDuplex : kMethodFeederFront, jobPages,
                 ctrl, scansim::InquiryRecord(), base, rearPipe),
          mode(duplexMode)
    {
        if (duplexMode >= 0) {
            r.scanner->SetDuplexMode(static_cast<DeviceDuplexMode>(duplexMode));
            setup.duplexMode = static_cast<uint8_t>(duplexMode);
        }
    }
    void Load(const std::vector<Sheet>& sheets)
    {
        r.dev.setScanSetup(setup);
        r.dev.loadSheets(sheets);
    }
    // Reads both pipes of modes 6 and 7 at once (or the Front pipe first, then
    // the Rear pipe) to the end of the job.
    void Run(bool parallel = true, const std::function<void(const std::string&)>& frontSeen = nullptr)
    {
        Start();
        const bool sides = mode == 6 || mode == 7;
        std::thread rearReader;
        if (sides && parallel)
            rearReader = std::thread([this] { rearLog = ReadPipe(rear); });
        frontLog = ReadPipe(front, false, frontSeen);
        thread.join();
        if (rearReader.joinable())
            rearReader.join();
        else if (sides)
            rearLog = ReadPipe(rear);
        EXPECT_TRUE(item().blPageModeFinished);
    }

    int mode;
    scansim::ScanSetup setup;
    PipeLog frontLog, rearLog;
};

// Three sheets of 70 front and 66 rear lines in pages of 100 lines: each side
// ends early with its status.
TEST(IOThreadModes, ThreeSheets)
{
    const std::vector<Sheet> sheets = Sheets(3, 64 * 70, 64 * 66);
    const Seq frontPage{"D", "L384", "I", "E3", "R0/0"};
    const Seq rearPage{"D", "L128", "I", "E3", "R0/0"};
    const Seq eofFront{"D", "L384", "I", "E1", "R0/0"};
    Seq twoPass = frontPage;
    twoPass.insert(twoPass.end(), rearPage.begin(), rearPage.end());
    const std::vector<std::string> reserveRelease{"reserve 0", "release 0"};
    struct Case {
        int mode;
        Seq front, rear;
        std::vector<std::string> sheetLinks;
    } cases[] = {
        // Two passes a sheet; mode 4 releases after each, mode 5 keeps the sheet between them.
        {4, Repeat(twoPass, 3), {}, {"reserve 0", "release 0", "release 0"}},
        {5, Repeat(twoPass, 3), {}, reserveRelease},
        // Each side into its pipe; the release reaches both.
        {6, Repeat(eofFront, 3), Repeat(rearPage, 3), reserveRelease},
        {7, Repeat(frontPage, 3), Repeat(rearPage, 3), reserveRelease},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Job j({}, 100, c.mode);
        j.Load(sheets);
        j.Run();
        EXPECT_EQ(j.frontLog.Folded(), c.front);
        EXPECT_EQ(j.frontLog.bytes, Joined(sheets, true, c.mode <= 5));
        if (c.mode >= 6) {
            EXPECT_EQ(j.rearLog.Folded(), c.rear);
            EXPECT_EQ(j.rearLog.bytes, Joined(sheets, false, true));
        }
        std::vector<std::string> links;
        for (int i = 0; i < 3; ++i)
            links.insert(links.end(), c.sheetLinks.begin(), c.sheetLinks.end());
        EXPECT_EQ(j.Links(), links);
    }
}

// JobPages counts sheets in the two-sided modes 6 and 7 and passes in modes 4
// and 5; mode 5 releases the sheet when the job ends after a first pass.
TEST(IOThreadModes, JobPagesThree)
{
    struct Case {
        int mode;
        std::vector<std::string> links;
    } cases[] = {
        {4, {"reserve 0", "release 0", "release 0", "reserve 0", "release 0"}},
        {5, {"reserve 0", "release 0", "reserve 0", "release 0"}},
        {6, {"reserve 0", "release 0", "reserve 0", "release 0"}},
        {7, {"reserve 0", "release 0", "reserve 0", "release 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        Job j({}, 100, c.mode, 3);
        j.Load(Sheets(3, 64 * 70, 64 * 66));
        j.Run();
        EXPECT_EQ(j.Links(), c.links);
        EXPECT_EQ(j.r.dev.sheetsLeft(), 1u);
        EXPECT_EQ(j.frontLog.packets.back(), "R0/0F");
    }
}

// Mode 5: a first pass that fails or is cancelled still releases the sheet,
// with link 1 after a cancel with feature 61.
TEST(IOThreadModes, Mode5ReleasesAfterAFailedFirstPass)
{
    {
        Job j({}, 100, 5);
        std::vector<Sheet> sheets = Sheets(2, 64 * 70, 64 * 66);
        sheets[0].front.events = {{1000, 0x8001, 3}};
        j.Load(sheets);
        j.Run();
        EXPECT_EQ(j.frontLog.Folded(), (Seq{"S-2013", "E3", "R0/0F"}));
        EXPECT_EQ(j.Links(), (std::vector<std::string>{"reserve 0", "release 0"}));
    }
    {
        Job j({61}, 100, 5);
        j.Load(Sheets(2, 64 * 70, 64 * 66));
        j.Cancel();
        j.Run();
        EXPECT_EQ(j.frontLog.Folded(), (Seq{"D", "S-2010F", "E3", "R0/0F"}));
        EXPECT_EQ(j.Links(), (std::vector<std::string>{"reserve 0", "release 1"}));
    }
}

// A cancel in every duplex mode ends the job in both pipes, with and without
// feature 61.
TEST(IOThreadModes, CancelInEveryMode)
{
    for (int mode = 0; mode <= 7; ++mode) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + (cut ? " with feature 61" : ""));
            Job j(cut ? std::vector<Device_Features>{61} : std::vector<Device_Features>{}, 100, mode);
            j.setup.interleaveLines = 4;
            j.Load(Sheets(2, 64 * 70, 64 * 70));
            j.Cancel();
            j.Run();
            const Seq& f = j.frontLog.packets;
            ASSERT_GE(f.size(), 2u);
            EXPECT_EQ(f.back(), "R0/0F");
            EXPECT_NE(std::find(f.begin(), f.end(), "S-2010F"), f.end());
            if (mode >= 6) {
                const Seq& r = j.rearLog.packets;
                ASSERT_GE(r.size(), 2u);
                EXPECT_EQ(r.back(), "R0/0F");
                EXPECT_NE(std::find(r.begin(), r.end(), "S-2010F"), r.end());
            }
            EXPECT_EQ(j.r.dev.sheetsLeft(), 1u);
        }
    }
}

// A multi-feed on the rear side of modes 6 and 7: as message on the rear data,
// forwarded to the release in both pipes, or as error on the rear side.
TEST(IOThreadModes, RearMultiFeed)
{
    struct Case {
        const char* what;
        std::vector<Device_Features> features;
        uint8_t asMessage;
        Seq rear;
        std::string release;
    } cases[] = {
        {"message", {}, 1, {"D4096", "D4096m-3101", "L768", "I", "E3", "R0/0F"}, "R0/0F"},
        {"forwarded", {34}, 1, {"D4096", "D4096", "L768", "I", "E3", "R0/-3101F"}, "R0/-3101F"},
        {"error", {}, 0, {"D4096", "S-3101", "E3", "R0/0F"}, "R0/0F"},
    };
    for (int mode : {6, 7}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
            Job j(c.features, 200, mode);
            j.item().blMultiFeedAsMessage = c.asMessage;
            std::vector<Sheet> sheets = Sheets(1, 64 * 70, 64 * 140);
            sheets[0].rear.events = {{5000, 0x8005, 0}};
            j.Load(sheets);
            j.Run();
            // Mode 7 marks a side's last packet only when its count is reached.
            Seq rear = c.rear;
            for (std::string& p : rear)
                if (mode == 7 && p == "L768")
                    p = "D768";
            EXPECT_EQ(j.rearLog.packets, rear);
            EXPECT_EQ(j.frontLog.packets.back(), c.release);
        }
    }
}

// Open-length sides three times the Rear pipe, the Rear pipe read only after
// the whole Front pipe: it grows rather than waits; both sides whole.
TEST(IOThreadModes, OpenLengthRearSides)
{
    for (int mode : {6, 7}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Job j({}, kUnknownLength, mode, 0, 0, nullptr, 1LL << 16);
        const size_t side = 3 * static_cast<size_t>(j.rear->TotalBufferSize) + 64 * 5;
        const std::vector<Sheet> sheets = Sheets(2, 64 * 70, side);
        j.Load(sheets);
        j.Run(false);
        EXPECT_EQ(j.frontLog.bytes, Joined(sheets, true, false));
        EXPECT_EQ(j.rearLog.bytes, Joined(sheets, false, true));
        EXPECT_EQ(j.rearLog.packets.back(), "R0/0F");
    }
}

// Mode 7 stops at a requested page only when no rear side is under way.
TEST(IOThreadModes, Mode7StopAtPage)
{
    Job j({}, 100, 7);
    j.Load(Sheets(2, 64 * 70, 64 * 70));
    j.item().dwStopAtPage = 1;
    j.Run();
    // The front side is cut after its first transfer; the rear side is read whole.
    EXPECT_EQ(j.frontLog.Folded()[0], "D");
    EXPECT_EQ(j.rearLog.bytes.size() % (64 * 70), 0u);
    EXPECT_EQ(j.item().dwStopAtPage, 0u);
}

// Mode 6: the page end of a front page asks to stop at side 1 while the rear
// side is read; the rear side is read whole all the same.
TEST(IOThreadModes, Mode6FrontPageStopLeavesTheRearSide)
{
    Job j({}, 100, 6);
    j.setup.bytesPerSecond = 400000;
    const std::vector<Sheet> sheets = Sheets(1, 64 * 70, 64 * 1000);
    j.Load(sheets);
    j.Run(true, [&j](const std::string& packet) {
        if (packet == "E1") {
            QxSectionGuard guard(&j.item().CancelSection);
            j.item().dwStopAtPage = 1;
        }
    });
    EXPECT_EQ(j.rearLog.bytes, sheets[0].rear.samples);
    EXPECT_EQ(j.rearLog.Folded(), (Seq{"D", "L2560", "I", "E3", "R0/0F"}));
}

// Continuous scanning: one reserve for a stack of five sheets ended by no
// paper; the bytes past each page end open the next page, unless feature 37.
TEST(IOThreadModes, ContinuousStack)
{
    const std::vector<Sheet> sheets = Sheets(5, 64 * 70, 0);
    {
        Job j({}, 100, -1, 0, kCtrlContinuous);
        j.Load(sheets);
        j.Run();
        EXPECT_EQ(j.frontLog.Folded(), (Seq{"D", "L384", "I", "E3", "D", "L768", "I", "E3", "D", "L1152", "I", "E3",
                                            "D", "L1536", "I", "E3", "D", "L1920", "I", "E3", "R0/0F"}));
        EXPECT_EQ(j.frontLog.bytes, Joined(sheets, true, false));
        EXPECT_EQ(j.Links(), (std::vector<std::string>{"reserve 0", "release 0"}));
    }
    {
        Job j({37}, 100, -1, 0, kCtrlContinuous);
        j.Load(sheets);
        j.Run();
        EXPECT_EQ(j.frontLog.Folded(), (Seq{"D", "L384", "I", "E3", "L768", "I", "E3", "L1152", "I", "E3", "L1536",
                                            "I", "E3", "L1920", "I", "E3", "R0/0F"}));
    }
}

// A transfer that holds 100 bytes of the next page after the end of page: the
// end packet is followed at once by a 100-byte data packet.
TEST(IOThreadModes, ContinuousHundredTrailingBytes)
{
    SCANPARAMETER_UNION ap = rig::Params(kScanGray, 8, 4, kMethodFeederFront, 0, 0);
    Job j({}, 2000, -1, 0, kCtrlContinuous, &ap);
    const std::vector<Sheet> sheets{Sheet{Side(kTransfer - 100, 1), {}}, Sheet{Side(400, 2), {}}};
    j.Load(sheets);
    j.Run();
    EXPECT_EQ(j.frontLog.packets, (Seq{"L3996", "I", "E3", "D100", "L300", "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.frontLog.bytes, Joined(sheets, true, false));
}

// Voske mark: the bytes of the next page in a page's last transfer are the
// next page's first data packet, before any new read, and count against its size.
TEST(IOThreadModes, VoskeCarry)
{
    Job j({}, 100, -1);
    j.item().blVoskeEOPStyle = 1;
    j.setup.carryNextPage = true;
    const std::vector<Sheet> sheets = Sheets(2, 64 * 70, 0);
    j.Load(sheets);
    j.Run();
    EXPECT_EQ(j.frontLog.packets, (Seq{"D4096", "L384", "I", "E3", "R0/0", "D1920", "L2560", "I", "E3", "R0/0F"}));
    EXPECT_EQ(j.frontLog.bytes, Joined(sheets, true, false));
}

// IR/UV double pass with feature 63: the window word at byte 39 of the later
// windows marks the IR/UV (even) and the normal (odd) passes.
TEST(IOThreadModes, IRUVPassWindows)
{
    SCANPARAMETER_UNION ap = rig::Params(kScanGrayIRUV, 8, kPixels, kMethodFeederFront, 0, 0);
    Job j({63}, 100, -1, 0, 0, &ap);
    j.Load(Sheets(4, 64 * 70, 0));
    j.Run();
    std::vector<uint32_t> words;
    for (const scansim::Record& rec : j.r.dev.transcript())
        if (rec.block[0] == 0xE4 && rec.dataOut.size() >= 43)
            words.push_back(static_cast<uint32_t>(rec.dataOut[39] << 24 | rec.dataOut[40] << 16 |
                                                  rec.dataOut[41] << 8 | rec.dataOut[42]));
    QX_WindowDataSet_VER2 window;
    j.r.scanner->GetWindowDescriptor(&j.item(), &window);
    const uint32_t odd = static_cast<uint32_t>(window.Data[39] << 24 | window.Data[40] << 16 | window.Data[41] << 8 |
                                               window.Data[42]) |
                         0x03000000u;
    EXPECT_EQ(words, (std::vector<uint32_t>{0x02000400u, odd, 0x02000400u}));
}

// An IR/UV job through the separation thread: a normal page, then an IR/UV
// pass of open length whose planes are three times their pipes; the Normal
// output carries the normal page, the whole IR page and the whole UV page.
TEST(IOThreadModes, IRUVJobThroughTheSeparation)
{
    SCANPARAMETER_UNION ap = rig::Params(kScanGrayIRUV, 8, kPixels, kMethodFeederFront, 0, 0);
    Job j({}, kUnknownLength, -1, 0, 0, &ap);
    CExtPipe main(2, 0x8000000, 1LL << 20, 64LL << 20);
    CExtPipe ir(2, 0x8000000, 1LL << 16, 1LL << 16);
    CExtPipe uv(2, 0x8000000, 1LL << 16, 1LL << 16);
    JobWorkerContext job;
    job.pipes[kSlotFrontIO] = j.front;
    job.pipes[kSlotIRUVMainOut] = &main;
    job.pipes[kSlotIROut] = &ir;
    job.pipes[kSlotUVOut] = &uv;
    job.device = j.r.Device();
    job.blIRUV = 1;
    job.cancel = &j.item().blCancel;
    job.cancelSection = &j.item().CancelSection;
    const size_t lines = 3 * static_cast<size_t>(ir.TotalBufferSize) / kPixels + 7;
    const std::vector<Sheet> sheets{Sheet{Side(64 * 70, 1), {}}, Sheet{Side(3 * kPixels * lines, 2), {}}};
    j.Load(sheets);
    std::thread separation([&job] { DeIRUVThread(&job); });
    j.Start();
    const PipeLog out = ReadPipe(&main);
    j.thread.join();
    separation.join();

    Bytes expected = sheets[0].front.samples;
    Bytes planes[2];
    for (size_t i = 0; i < sheets[1].front.samples.size(); i += 3) {
        planes[0].push_back(sheets[1].front.samples[i + 1]);
        planes[1].push_back(sheets[1].front.samples[i + 2]);
    }
    for (const Bytes& plane : planes)
        expected.insert(expected.end(), plane.begin(), plane.end());
    EXPECT_EQ(out.bytes.size(), expected.size());
    EXPECT_TRUE(out.bytes == expected);
    Seq ends;
    for (const std::string& s : out.packets)
        if (s[0] == 'E' || s[0] == 'R')
            ends.push_back(s);
    EXPECT_EQ(ends, (Seq{"E3", "R0/0", "E3", "R0/0", "E3", "R0/0F"}));
}

// Raw dumps above debug level 2: each page's bytes in its files, named by the
// page (IR/UV passes marked); an end of file renames the front file, in mode
// 6 with the sheet's side number.
class IODumps : public rig::LogTest {};

TEST_F(IODumps, FilesOfEveryMode)
{
    rig::StartLog(3);
    const std::vector<Sheet> sheets = Sheets(2, 64 * 70, 64 * 66);
    auto front = [&](int i) { return sheets[i].front.samples; };
    auto rear = [&](int i) { return sheets[i].rear.samples; };
    struct Case {
        const char* what;
        int mode;
        uint32_t scanMode;
        uint16_t end;
        std::vector<std::pair<std::string, Bytes>> files;
        std::vector<std::string> absent;
    } cases[] = {
        {"simplex", -1, kScanGray, 0x8004,
         {{"dev-IORawFront001.raw", front(0)}, {"dev-IORawFront002.raw", front(1)}}, {}},
        {"end of file", -1, kScanGray, 0x8022, {{"dev-IORawFront001_EOF000.raw", front(0)}},
         {"dev-IORawFront001.raw"}},
        {"IR/UV", -1, kScanGrayIRUV, 0x8004,
         {{"dev-IORawFront001.raw", front(0)}, {"dev-IORawFront002_IRUV.raw", front(1)}}, {}},
        {"mode 0", 0, kScanGray, 0x8004, {{"dev-IORawFront001.raw", front(0)}, {"dev-IORawRear001.raw", front(0)}},
         {}},
        {"mode 6", 6, kScanGray, 0x8004,
         {{"dev-IORawFront001_EOF001.raw", front(0)},
          {"dev-IORawRear001_EOF001.raw", rear(0)},
          {"dev-IORawFront002_EOF001.raw", front(1)},
          {"dev-IORawRear002_EOF001.raw", rear(1)}},
         {"dev-IORawFront001.raw", "dev-IORawRear001.raw"}},
        {"mode 7", 7, kScanGray, 0x8004,
         {{"dev-IORawFront001.raw", front(0)},
          {"dev-IORawRear001.raw", rear(0)},
          {"dev-IORawFront002.raw", front(1)},
          {"dev-IORawRear002.raw", rear(1)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(std::system("rm -f /tmp/DrvLog/*.raw"), 0);
        SCANPARAMETER_UNION ap = rig::Params(c.scanMode, 8, kPixels, kMethodFeederFront, 0, 0);
        Job j({}, 100, c.mode, 0, 0, &ap);
        std::vector<Sheet> load = sheets;
        for (Sheet& s : load)
            s.front.end = c.end;
        if (c.mode == 0)
            for (Sheet& s : load)
                s.rear = s.front;
        j.Load(load);
        j.Run();
        for (const auto& file : c.files) {
            SCOPED_TRACE(file.first);
            EXPECT_TRUE(rig::ReadFile("/tmp/DrvLog/" + file.first) == std::string(file.second.begin(), file.second.end()));
        }
        for (const std::string& name : c.absent)
            EXPECT_FALSE(rig::Exists("/tmp/DrvLog/" + name)) << name;
    }
}

}  // namespace
