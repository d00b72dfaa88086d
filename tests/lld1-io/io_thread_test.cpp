// The IO thread in whole generation-1 jobs: sheets of the emulated scanner
// behind DoIo through StartScan, ReadScanEx2 and StopScan.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IOThread.h"
#include "JobRig.h"
#include "PullRead.h"
#include "ScannerModels.h"
#include "Transcript.h"
#include "WaitFor.h"

namespace jobrig {
namespace {

using Bytes = std::vector<uint8_t>;
using Cmds = std::vector<std::string>;

using pullread::PageRead;
using pullread::ReadPage;

// The emulated scanner's transport, noting each release's control value and
// calling a test's hook after it.
class HookIo : public bench::EndorserIo {
public:
    using EndorserIo::EndorserIo;
    bool ReleaseUnit(uint8_t value) override
    {
        releases.push_back(value);
        const bool ok = EndorserIo::ReleaseUnit(value);
        if (afterRelease)
            afterRelease();
        return ok;
    }
    bool ReadImage(uint8_t* front, uint8_t* rear, uint32_t length, uint8_t type, uint32_t* size) override
    {
        const bool ok = EndorserIo::ReadImage(front, rear, length, type, size);
        if (afterRead)
            afterRead(++reads);
        return ok;
    }
    std::vector<uint8_t> releases;
    std::function<void()> afterRelease;
    std::function<void(unsigned)> afterRead;
    unsigned reads = 0;
};

class IoThread : public JobRig {
protected:
    void SetUp() override
    {
        JobRig::SetUp();
        pIo = &hio;
        UseIoThread();
    }
    // Sheets of `bytes` pseudo-random bytes a side, seeds from `seed`.
    void Load(unsigned sheets, size_t bytes, uint32_t seed = 1)
    {
        std::vector<scansim::Sheet> s;
        for (unsigned i = 0; i < sheets; ++i)
            s.push_back(scansim::Sheet::noise(bytes, seed + 2 * i));
        device.loadSheets(std::move(s));
    }
    static Bytes Front(size_t bytes, uint32_t seed) { return scansim::SheetSide::noise(bytes, seed).samples; }
    Cmds Sent() const { return bench::Sent(device); }
    // A test model of `features` reading `transfer` bytes at a time over the hooked transport.
    void Model(std::vector<Device_Features> features, uint32_t transfer = 2048)
    {
        ModelAnswers a;
        a.transferSize = transfer;
        UseModel(std::move(features), a);
        pIo = &hio;
        hio.releases.clear();
        hio.afterRelease = nullptr;
        hio.afterRead = nullptr;
        hio.reads = 0;
    }
    // A model and device of duplex mode `mode` (10-line blocks in modes 1 to
    // 3), the de-interleave thread passing the IO thread's packets on as they are.
    void DuplexModel(uint32_t mode)
    {
        ModelAnswers a;
        a.transferSize = 2048;
        a.duplexMode = mode;
        a.unit = 10;
        UseModel({}, a);
        pIo = &hio;
        hio.releases.clear();
        hio.reads = 0;
        gJobWorkerEntries.deMux = ForwardDeMux;
        scansim::ScanSetup setup;
        setup.duplexMode = static_cast<uint8_t>(mode);
        setup.interleaveLines = 10;
        device.setScanSetup(setup);
    }
    // Starts a job of `p` over `sheets`.
    void Start(const tagScanParameter& p, std::vector<scansim::Sheet> sheets)
    {
        Keep(p);
        device.loadSheets(std::move(sheets));
        device.clearTranscript();
        log.Mark();
        ASSERT_EQ(StartScan(), 1);
    }
    HookIo hio{device};
    // The read pipe's packets up to the job's last release unit, one word
    // each: "D<size>[/<effective>][L]" data, "S<short>,<long>" a status
    // only, "E" end of page, "J" JPEG information, "M" MICR data,
    // "R[<short>,<long>][!]" a release (! ends the job); "m<long>" a message.
    // The image bytes of the data packets go to `bytes`.
    std::string Packets(Bytes* bytes = nullptr, Bytes* rearBytes = nullptr)
    {
        std::string out;
        Bytes payload;
        for (int guard = 0; guard < 10000; ++guard) {
            ImagePacketHeader h;
            if (!workerpacket::ReadHeader(pReadPipe, &h))
                return out + "?";
            const uint8_t* b = workerpacket::ReadPayload(pReadPipe, h.dwSize, payload);
            char w[64] = "";
            switch (h.type) {
            case kPacketImageData:
                if (h.dwStatus)
                    std::snprintf(w, sizeof w, "S%u,%u", h.dwStatus, h.dwStatusLong);
                else if (h.dwEffectiveSize != h.dwSize)
                    std::snprintf(w, sizeof w, "D%u/%u%s", h.dwSize, h.dwEffectiveSize, h.blLastImagePacket ? "L" : "");
                else
                    std::snprintf(w, sizeof w, "D%u%s", h.dwSize, h.blLastImagePacket ? "L" : "");
                if (bytes)
                    bytes->insert(bytes->end(), b, b + h.dwEffectiveSize);
                if (pReadPipeRear && h.dwSize) {
                    Bytes r(h.dwSize);
                    pReadPipeRear->Read(h.dwSize, r.data());
                    if (rearBytes)
                        rearBytes->insert(rearBytes->end(), r.begin(), r.begin() + h.dwEffectiveSize);
                }
                break;
            case kPacketEndOfPage:
                std::snprintf(w, sizeof w, "E");
                break;
            case kPacketJpegInformation:
                std::snprintf(w, sizeof w, "J");
                break;
            case kPacketMicrData:
                std::snprintf(w, sizeof w, "M");
                break;
            case kPacketReleaseUnit:
                if (h.dwStatus)
                    std::snprintf(w, sizeof w, "R%u,%u%s", h.dwStatus, h.dwStatusLong, h.blJobFinished ? "!" : "");
                else
                    std::snprintf(w, sizeof w, "R%s", h.blJobFinished ? "!" : "");
                break;
            default:
                std::snprintf(w, sizeof w, "?%u", h.type);
            }
            std::string word = w;
            if (h.dwMessageStatusLong)
                word += "m" + std::to_string(h.dwMessageStatusLong);
            out += (out.empty() ? "" : " ") + word;
            if (h.type == kPacketReleaseUnit && h.blJobFinished)
                break;
        }
        return out;
    }
    // The job after its last packet was read here.
    void Finish()
    {
        blThreadScanning = 0;
        EXPECT_EQ(EndScanJob(), 1);
        ExpectNothingLeft();
    }
};

scansim::Sheet Sheet(size_t bytes, uint32_t seed, std::vector<scansim::ScanEvent> events = {})
{
    scansim::Sheet s = scansim::Sheet::noise(bytes, seed);
    s.front.events = std::move(events);
    return s;
}

// One job: the model, the record, the sheets; the read pipe's packets and
// log lines in order.
struct PacketRow {
    const char* name;
    std::vector<Device_Features> features;
    std::function<void(tagScanParameter&)> record;
    std::vector<scansim::Sheet> sheets;
    std::string packets;
    std::vector<std::string> lines;
};

TEST_F(IoThread, RegisteredModelPage)
{
    std::unique_ptr<CScanner> m(CHesdrinTamrik::Create());
    pScanner = m.get();
    tagScanParameter p = Record();
    Keep(p);
    Load(1, 64 * 100);
    device.clearTranscript();
    ASSERT_EQ(StartScan(), 1);
    const PageRead page = ReadPage({4096});
    EXPECT_EQ(page.ret, 1);
    EXPECT_EQ(page.bytes, Front(64 * 100, 1));
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectStatus(0, 0);
    const Cmds sent = Sent();
    for (const char* c : {"0x24", "0x16", "0x1B", "0x17"})
        EXPECT_NE(std::find(sent.begin(), sent.end(), c), sent.end()) << c;
    pScanner = model.get();
}

// Bits [from, from + count) of a line, MSB first; bits at `end` and past it
// are 0.
Bytes LineBits(const uint8_t* line, size_t from, size_t count, size_t end)
{
    Bytes out((count + 7) / 8);
    for (size_t i = 0; i < count; ++i) {
        const size_t b = from + i;
        if (b < end && (line[b / 8] & (0x80 >> b % 8)))
            out[i / 8] |= uint8_t(0x80 >> i % 8);
    }
    return out;
}

// A page against the one expected; else their sizes and how many bytes differ.
::testing::AssertionResult SamePage(const Bytes& got, const Bytes& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t differ = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        differ += got[i] != want[i];
    return ::testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected; " << differ
                                         << " of the first " << std::min(got.size(), want.size()) << " differ";
}

// Whole jobs of model classes over a sheet with a width: the device makes
// lines of the window's bytes per line from its upper-left X, so a window of
// another line size or start shows in the page's bytes. The page is the
// caller's pixels of the sheet from its Left, after the model's cuts; with
// feature 33's side margins both sides of a two-sided job too.
TEST_F(IoThread, ModelJobsOverASheetWithAWidth)
{
    struct Case {
        const char* name;
        const char* className;
        uint8_t mode, bits;
        uint16_t left;   // 1/300 inch (1/2400 in half units), a pixel at 300 dpi
        uint32_t width;  // the sheet's pixels a line
        uint8_t unit;    // the line-art alignment unit (inquiry byte 57)
        uint16_t pixels = 64;
        uint32_t ext = 0;  // ExtScanParam: 0x0040 the window in half units
        bool duplex = true;
    };
    const Case cases[] = {
        {"mode 3: 24 bits a pixel", "CHesdrinTamrik", 3, 24, 0, 64, 8, 64, 0, false},
        // Feature 33: the window is an alignment unit (4) wider on each side
        // and starts one unit left; the stage list cuts both off.
        {"side margins of feature 33, gray", "CHesdrinRoTiro", 2, 8, 20, 100, 8},
        {"side margins of feature 33, gray at Left 0", "CHesdrinRoTiro", 2, 8, 0, 100, 8},
        // Line art: cuts of whole bytes, or of bits where a cut is not; at
        // Left 0 (or less than a unit) the window gains less on the left.
        {"feature 33 line art, unit 8, Left 8", "CHesdrinRoTiro", 0, 1, 8, 96, 8},
        {"feature 33 line art, unit 8, Left 0", "CHesdrinRoTiro", 0, 1, 0, 96, 8},
        {"feature 33 line art, unit 8, Left 3", "CHesdrinRoTiro", 0, 1, 3, 96, 8},
        {"feature 33 line art, unit 4, Left 16", "CHesdrinRoTiro", 0, 1, 16, 96, 4},
        {"feature 33 line art, unit 4, Left 0", "CHesdrinRoTiro", 0, 1, 0, 96, 4},
        {"feature 33 line art, unit 1, Left 16", "CHesdrinRoTiro", 0, 1, 16, 96, 1},
        {"feature 33 line art, unit 1, Left 0", "CHesdrinRoTiro", 0, 1, 0, 96, 1},
        // Line art of pixels that are no whole bytes (the unit allows them),
        // cut in bits: a line keeps the caller's whole bytes.
        {"feature 33 line art of 63 pixels, unit 1", "CHesdrinRoTiro", 0, 1, 16, 96, 1, 63},
        {"feature 33 line art of 62 pixels, unit 2", "CHesdrinRoTiro", 0, 1, 16, 96, 2, 62},
        {"feature 33 line art of 60 pixels, unit 4", "CHesdrinRoTiro", 0, 1, 16, 96, 4, 60},
        // The window in half units: its upper-left X is Left div 2, so the
        // margin moves the window's start by less than a unit.
        {"feature 33 gray in half units", "CHesdrinRoTiro", 2, 8, 160, 100, 8, 64, 0x0040},
        {"feature 33 line art in half units, unit 8", "CHesdrinRoTiro", 0, 1, 100, 96, 8, 64, 0x0040},
        {"feature 33 line art in half units, unit 1", "CHesdrinRoTiro", 0, 1, 37, 96, 1, 63, 0x0040},
    };
    const uint8_t lineArtUnit = InquiryData[57];
    for (const Case& c : cases)
        for (const bool duplex : {false, true}) {
            if (duplex && !c.duplex)
                continue;
            SCOPED_TRACE(std::string(c.name) + (duplex ? ", both sides" : ""));
            InquiryData[57] = c.unit;
            std::unique_ptr<CScanner> m(FindModelTraits(c.className)->pCreate());
            pScanner = m.get();
            tagScanParameter p = Record();
            p.ScanMode = c.mode;
            p.BitPerPixel = c.bits;
            p.Left = c.left;
            p.Width = p.PixelNum = c.pixels;
            p.ExtScanParam = c.ext;
            if (duplex)
                p.ScanMethod = 4;
            Keep(p);
            const size_t line = c.width * c.bits / 8;
            scansim::Sheet sheet;
            sheet.front = scansim::SheetSide::noise(line * p.LineNum, 5);
            sheet.front.width = c.width;
            sheet.rear = scansim::SheetSide::noise(line * p.LineNum, 6);
            sheet.rear.width = c.width;
            device.loadSheets({sheet});
            // The pixel a window's line starts at: its upper-left X (Left
            // times 4, or div 2 in half units) in 1/1200 inch.
            const auto windowPixel = [&c](uint32_t left) {
                return size_t(c.ext & 0x0040 ? left / 2 : left * 4) * 300 / 1200;
            };
            // A line-art window's bytes per line are its pixels div 8: with a
            // unit below 4 they may end before the caller's last pixel, which
            // is white.
            size_t end = c.width;
            if (c.bits == 1)
                end = std::min<size_t>(end, windowPixel(c.left > c.unit ? c.left - c.unit : 0) +
                                                (c.pixels + 2 * c.unit) / 8 * 8);
            const auto expected = [&](const scansim::SheetSide& side) {
                Bytes bytes;
                for (size_t y = 0; y < p.LineNum; ++y) {
                    const Bytes bits = LineBits(&side.samples[y * line], windowPixel(c.left) * c.bits,
                                                size_t(c.pixels) * c.bits / 8 * 8, end * c.bits);
                    bytes.insert(bytes.end(), bits.begin(), bits.end());
                }
                return bytes;
            };
            ASSERT_EQ(StartScan(), 1);
            const PageRead page = ReadPage({4096});
            EXPECT_EQ(page.ret, 1);
            EXPECT_TRUE(SamePage(page.bytes, expected(sheet.front)));
            EXPECT_EQ(StopScan(), 1);
            if (duplex) {
                ASSERT_EQ(StartScan(), 1);
                const PageRead rear = ReadPage({4096});
                EXPECT_EQ(rear.ret, 1);
                EXPECT_TRUE(SamePage(rear.bytes, expected(sheet.rear)));
                EXPECT_EQ(StopScan(), 1);
            }
            EXPECT_EQ(blAPJobWorking, 0);
            ExpectStatus(0, 0);
        }
    InquiryData[57] = lineArtUnit;
    pScanner = model.get();
}

TEST_F(IoThread, ThreeSheetsGray)
{
    record.EnableBatchScan = 1;
    Keep(record);
    Load(3, 64 * 100, 11);
    for (unsigned sheet = 0; sheet < 3; ++sheet) {
        SCOPED_TRACE(sheet);
        ASSERT_EQ(StartScan(), 1);
        const PageRead page = ReadPage({1000});
        EXPECT_EQ(page.ret, 1);
        EXPECT_EQ(page.bytes, Front(64 * 100, 11 + 2 * sheet));
        EXPECT_EQ(StopScan(), 1);
        EXPECT_EQ(blAPJobWorking, sheet < 2);
    }
    ExpectStatus(0, 0);
    EXPECT_EQ(device.sheetsLeft(), 0u);
}

TEST_F(IoThread, ReadsAndTheirOutcomes)
{
    const auto plain = [](tagScanParameter&) {};
    const auto batch = [](tagScanParameter& p) { p.EnableBatchScan = 1; };
    const auto multiFeedOk = [](tagScanParameter& p) { p.ExtScanParam |= 0x0400; };
    const auto skewOk = [](tagScanParameter& p) { p.ExtScanParam2 |= 0x08000000; };
    using E = scansim::ScanEvent;
    const PacketRow rows[] = {
        {"size reached", {}, plain, {Sheet(8000, 1)}, "D2048 D2048 D2048 D256L E R!",
         {"IOThread: Remaining size=0", "IOTHREAD: Do End Job , Reason=single page mode"}},
        {"device end, whole lines", {}, plain, {Sheet(5000, 1)}, "D2048 D2048 D896L E R!",
         {"IOThread: Set EOP for get EOP", "IOThread: Get EOP size=904"}},
        {"device end at the size", {}, plain, {Sheet(6400, 1)}, "D2048 D2048 D2048 D256L E R!",
         {"IOThread: Get EOP size=256"}},
        {"multi-feed", {}, plain, {Sheet(8000, 1, {E(3000, 0x8005)})}, "D2048 S187,3101 E R187,3101!",
         {"IOThread: Get multi feed in read image", "IOThread: *IoErrorCancel",
          "IOTHREAD: Do End Job , Reason=Have Error (After Release/MediaCheck)"}},
        {"multi-feed tolerated", {}, multiFeedOk, {Sheet(8000, 1, {E(3000, 0x8005)})},
         "D2048 D2048m3101 D2048 D256L E R!", {"IOThread: set multi feed message"}},
        {"multi-feed forwarded", {35}, multiFeedOk, {Sheet(8000, 1, {E(3000, 0x8005)})},
         "D2048 D2048 D2048 D256L E R!m3101", {"IOThread: Foward multifeed to release uit"}},
        {"multi-feed forwarded, not tolerated", {35}, plain, {Sheet(8000, 1, {E(3000, 0x8005)})},
         "D2048 D0L E R187,3101!",
         {"IOThread: Foward multifeed status and virtual set EOP", "Reason=Have Error (After Release/MediaCheck)"}},
        {"end of page with multi-feed", {}, plain, {Sheet(8000, 1, {E(3000, 0x8015)})},
         "D2048 S187,3101 E R187,3101!", {"IOThread: Get EOP with multi feed in read image"}},
        {"end of page with multi-feed tolerated", {}, multiFeedOk, {Sheet(8000, 1, {E(3000, 0x8015)})},
         "D2048 D2048Lm3101 E R!", {"IOThread: set multi feed message"}},
        {"end of page with multi-feed forwarded", {35}, multiFeedOk, {Sheet(8000, 1, {E(3000, 0x8015)})},
         "D2048 D2048L E R!m3101", {"IOThread: Foward multifeed to release uit"}},
        // The device's end comes with fewer bytes than the read asked: a
        // tolerated multi-feed still takes the whole read.
        {"end of page with multi-feed tolerated, short read", {}, multiFeedOk, {Sheet(6000, 1, {E(5900, 0x8015)})},
         "D2048 D2048 D2048Lm3101 E R!", {"IOThread: Get EOP size=2048"}},
        {"end of page with multi-feed forwarded, short read", {35}, multiFeedOk, {Sheet(6000, 1, {E(5900, 0x8015)})},
         "D2048 D2048 D2048L E R!m3101", {"IOThread: Get EOP size=2048"}},
        {"end of page with multi-feed forwarded, not tolerated", {35}, plain,
         {Sheet(8000, 1, {E(3000, 0x8015)})}, "D2048 D0L E R187,3101!",
         {"IOThread: Foward multifeed status and virtual set EOP"}},
        {"skew", {}, plain, {Sheet(8000, 1, {E(3000, 0x801C)})}, "D2048 S253,2033 E R253,2033!",
         {"IOThread: Get skew error in read image", "IOThread: get error 253 (Endorser error=0)"}},
        {"skew tolerated", {}, skewOk, {Sheet(8000, 1, {E(3000, 0x801C)})}, "D2048 D2048m2033 D2048 D256L E R!",
         {"IOThread: set skew error message"}},
        {"start of page (an end of page from the transport)", {}, plain, {Sheet(8000, 1, {E(3000, 0x800A)})},
         "D2048 D2048L E R!", {"IOThread: Get EOP size=2048"}},
        {"device cancel", {}, plain, {Sheet(8000, 1, {E(3000, 0, 11)})},
         "D2048 S159,2010 S159,2010 E R159,2010!",
         {"IOThread: *user press HW cancel", "IOThread: Release unit Control link = 1"}},
        {"paper jam", {}, plain, {Sheet(8000, 1, {E(3000, 0x8001, 0, 5)})}, "D2048 S103,3305 E R103,3305!",
         {"IOThread: *IoErrorCancel", "IOThread: Release unit Control link = 0"}},
        {"page ends listed", {}, plain, {Sheet(8000, 1, {E(3000, 0x800C, 0, 0, {1000, 1500})})},
         "D2048 D1000L E D448L E R!", {"IOThread: Get Multiple EOP"}},
        {"page ends and starts listed", {}, plain,
         {Sheet(8000, 1, {E(3000, 0x800B, 0, 0, {640, 1280, 1920})})}, "D2048 D640L E D640L E R!", {}},
        {"listed position going back", {}, plain, {Sheet(8000, 1, {E(3000, 0x800C, 0, 0, {1000, 500})})},
         "D2048 S123,2999 E R123,2999!", {"IOThread: end-of-page position 500 outside 1000 to 2048"}},
        {"listed position past the read", {}, plain, {Sheet(8000, 1, {E(3000, 0x800C, 0, 0, {2049})})},
         "D2048 S123,2999 E R123,2999!", {}},
        {"list without its end", {}, multiFeedOk,
         {Sheet(8000, 1, {E(3000, 0x800C, 0, 0, std::vector<uint32_t>(256, 0xFF008005))})},
         "D2048 S123,2999 E R123,2999!m3101", {}},
        {"feeder empty", {}, batch, {Sheet(6400, 1)}, "D2048 D2048 D2048 D256L E R!",
         {"IOTHREAD: Do End Job , Reason=No paper in ADF"}},
        {"page limit", {}, [](tagScanParameter& p) { p.EnableBatchScan = 1, p.byPagesThisJob = 2; },
         {Sheet(6400, 1), Sheet(6400, 3), Sheet(6400, 5)},
         "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!",
         {"IOTHREAD: Do End Job , Reason=till max scan count"}},
        {"preview", {}, [](tagScanParameter& p) { p.EnableBatchScan = 1, p.ExtScanParam |= 0x4000; },
         {Sheet(6400, 1), Sheet(6400, 3)}, "D2048 D2048 D2048 D256L E R!",
         {"IOThread: Release unit Control link = 1", "IOTHREAD: Do End Job , Reason=preview mode"}},
        {"release value 0", {41}, plain, {Sheet(8000, 1, {E(3000, 0, 11)})},
         "D2048 S159,2010 S159,2010 E R159,2010!", {"IOThread: Release unit Control link = 0"}},
    };
    for (const PacketRow& row : rows) {
        SCOPED_TRACE(row.name);
        Model(row.features);
        tagScanParameter p = Record();
        row.record(p);
        Start(p, row.sheets);
        EXPECT_EQ(Packets(), row.packets);
        log.ExpectLines(row.lines);
        if (HasFailure() && std::getenv("IO_LOG")) std::fprintf(stderr, "%s\n", log.Text().c_str());
        Finish();
    }
}

// A job whose device or caller steps in: the read pipe's packets, the
// release control values and the commands of one kind.
struct FailureRow {
    const char* name;
    std::function<void(tagScanParameter&)> record;
    unsigned sheets;
    std::function<void(scansim::Device&, HookIo&)> arrange;
    std::string packets;
    std::vector<uint8_t> releases;
    unsigned reserves;  // RESERVE UNIT commands
    std::vector<std::string> lines;
};

void SetCancel()
{
    QxSectionGuard guard(&csScanningStatus);
    blCancelFlag = 1;
}

TEST_F(IoThread, FailuresAndTheirPackets)
{
    const auto batch = [](tagScanParameter& p) { p.EnableBatchScan = 1; };
    const std::string page = "D2048 D2048 D2048 D256L E";
    const auto check = [](uint16_t ascq) {
        return [ascq](scansim::Device& d, HookIo&) {
            // The job start's own media check comes first.
            d.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, ascq}, scansim::Match(0x08, -1, 1)));
        };
    };
    const FailureRow rows[] = {
        {"set-up: the gamma tables refused", batch, 2,
         [](scansim::Device& d, HookIo&) {
             d.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8002}, scansim::Match(0x2A, 0x81)));
         },
         "S104,2014 E R!", {1}, 0,
         {"IOTHREAD: Get Exception stage 0", "IOTHREAD: Get Exception stage Scanning Withdraw paper"}},
        {"the third sheet's reservation", batch, 4,
         [](scansim::Device& d, HookIo&) {
             d.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0x16, -1, 2)));
         },
         page + " R " + page + " R S103,2013 E R!", {0, 0, 1}, 3, {"IOTHREAD: Get Exception stage 1"}},
        {"cancel while reading", batch, 2,
         [](scansim::Device&, HookIo& h) {
             h.afterRead = [](unsigned n) {
                 if (n == 2)
                     SetCancel();
             };
         },
         "D2048 D2048 S159,2010 E R!", {1}, 1,
         {"IOThread: Remaining size=2304 *User Cancel", "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel"}},
        {"cancel before the next sheet", batch, 3, [](scansim::Device&, HookIo& h) { h.afterRelease = SetCancel; },
         page + " R S159,2010 E R!", {0}, 1, {"IOTHREAD: Do End Job , Reason=(User/IoError) Cancel"}},
        {"jam at the last media check", batch, 2, check(0x8001), page + " R103,2013!", {0}, 1,
         {"IOThread: Get error in Media Check", "IOTHREAD: Do End Job , Reason=Have Error (After Release/MediaCheck)"}},
        {"feeder cover open at the last media check", batch, 2, check(0x8002), page + " R104,2014!", {0}, 1, {}},
        {"flatbed cover open at the last media check", batch, 2, check(0x8007), page + " R196,196!", {0}, 1, {}},
        {"multi-feed at the last media check", batch, 2, check(0x8005), page + " R187,3101!", {0}, 1,
         {"IOThread: treat multi feed as error"}},
        {"skew at the last media check, tolerated",
         [](tagScanParameter& p) { p.EnableBatchScan = 1, p.ExtScanParam2 |= 0x08000000; }, 2, check(0x801C),
         page + " Rm2033 " + page + " R!", {0, 0}, 2, {"IOThread: Get skew in Media Check", "IOThread: set skew message"}},
        {"multi-feed at the release, tolerated", [](tagScanParameter& p) { p.ExtScanParam |= 0x0400; }, 1,
         [](scansim::Device& d, HookIo&) {
             d.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8005}, scansim::Match(0x17)));
         },
         page + " R!m3101", {0}, 1, {"IOThread: Get multi feed in Release unit", "IOThread: set multi feed message"}},
        {"other failure at the release", [](tagScanParameter&) {}, 1,
         [](scansim::Device& d, HookIo&) {
             d.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0x17)));
         },
         page + " R103,2013!", {0}, 1, {}},
        // Last: the device's calibration answer stays.
        {"calibration with a sample size of 3", batch, 1,
         [](scansim::Device& d, HookIo&) {
             std::vector<uint8_t> info(32, 0);
             info[1] = 16, info[2] = 3, info[3] = 3, info[4] = 1;
             d.setReadAnswer(0x60, info);
         },
         "S123,2999 E R!", {1}, 0, {"Calibration: unsupported bytes per sample 3"}},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::getenv("IO_LOG")) std::fprintf(stderr, "ROW %s\n", row.name);
        Model({});
        device.clearFaults();
        row.arrange(device, hio);
        tagScanParameter p = Record();
        row.record(p);
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < row.sheets; ++i)
            sheets.push_back(Sheet(6400, 1 + 2 * i));
        Start(p, sheets);
        EXPECT_EQ(Packets(), row.packets);
        EXPECT_EQ(hio.releases, row.releases);
        const Cmds sent = Sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "0x16"), long(row.reserves));
        log.ExpectLines(row.lines);
        if (HasFailure() && std::getenv("IO_LOG")) std::fprintf(stderr, "%s\n", log.Text().c_str());
        Finish();
        hio.afterRelease = nullptr;
    }
}

size_t Count(const std::string& packets, const std::string& word)
{
    size_t n = 0;
    for (size_t at = 0; (at = (" " + packets + " ").find(" " + word + " ", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

Bytes Fronts(unsigned sheets, size_t bytes, uint32_t seed)
{
    Bytes all;
    for (unsigned i = 0; i < sheets; ++i) {
        const Bytes b = scansim::SheetSide::noise(bytes, seed + 2 * i).samples;
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Features 16 (a window before each sheet), 11 (with calibration) and 17
// (the colour matrix): the commands of one kind before each sheet's RESERVE
// UNIT. The job's set-up sends the first sheet's window and calibration, so
// the page loop sends them only for the later sheets; the matrix comes with
// every sheet.
TEST_F(IoThread, PerSheetWindowCalibrationAndMatrix)
{
    using Counts = std::vector<long>;
    struct Row {
        const char* name;
        std::vector<Device_Features> features;
        Counts windows, calibrations, matrices;  // before sheets 1, 2 and 3
    } rows[] = {
        {"window", {16}, {1, 1, 1}, {1, 0, 0}, {0, 0, 0}},
        {"window and matrix", {16, 17}, {1, 1, 1}, {1, 0, 0}, {2, 1, 1}},
        {"window and calibration", {16, 11}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
        {"no calibration", {16, 11, 43}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
        {"no window", {11, 17}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Model(row.features);
        tagScanParameter p = Record();
        p.EnableBatchScan = 1;
        Start(p, {Sheet(6400, 1), Sheet(6400, 3), Sheet(6400, 5)});
        EXPECT_EQ(Packets(), "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!");
        Counts windows(3), calibrations(3), matrices(3);
        size_t sheet = 0;
        for (const std::string& c : Sent()) {
            if (c == "0x16" && ++sheet == 3)
                break;
            windows[sheet] += c == "0x24";
            calibrations[sheet] += c == "READ 0x60 2573";
            matrices[sheet] += c == "SEND 0x83 0";
        }
        EXPECT_EQ(windows, row.windows);
        EXPECT_EQ(calibrations, row.calibrations);
        EXPECT_EQ(matrices, row.matrices);
        Finish();
    }
}

// Five sheets in one read loop: each page's end in the device closes a page,
// the bytes after it open the next one; the model may restart the scan for
// each sheet (features 12, 21) or drop those bytes (feature 38).
TEST_F(IoThread, ContinuousPages)
{
    struct Row {
        const char* name;
        std::vector<Device_Features> features;
        unsigned reserves;
        std::vector<uint8_t> releases;
        bool keep;
    } rows[] = {
        {"device goes on", {}, 1, {0}, true},
        // This device starts each sheet anew: the bytes it sent past a
        // page's end are dropped (feature 38).
        {"restart by feature 12", {12, 38}, 5, {0, 0, 0, 0, 0, 0}, true},
        {"restart by feature 21", {21}, 5, {0, 0, 0, 0, 0, 0}, true},
        {"bytes after the end dropped", {38}, 1, {0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Model(row.features);
        tagScanParameter p = Record();
        p.EnableBatchScan = 1;
        p.ExtScanParam |= 0x2000;
        std::vector<scansim::Sheet> sheets;
        for (unsigned i = 0; i < 5; ++i)
            sheets.push_back(Sheet(6400, 21 + 2 * i));
        Start(p, sheets);
        Bytes bytes;
        const std::string packets = Packets(&bytes);
        EXPECT_EQ(Count(packets, "E"), 5u) << packets;
        EXPECT_EQ(Count(packets, "R!"), 1u) << packets;
        if (row.keep)
            EXPECT_TRUE(bytes == Fronts(5, 6400, 21)) << packets;
        else
            EXPECT_LT(bytes.size(), 5 * 6400u);
        const Cmds sent = Sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "0x16"), long(row.reserves));
        EXPECT_EQ(hio.releases, row.releases);
        log.ExpectLines({"IOThread: Continuous scan media check ", "IOThread: Continuous scan no paper",
                         "IOTHREAD: Do End Job , Reason=Continuous scan end job"});
        Finish();
    }
}

// A continuous page change whose media check fails leaves through the
// failure path: the sheet withdrawn, the failure, the end and the last release.
TEST_F(IoThread, FailureInsideTheReadLoop)
{
    Model({});
    tagScanParameter p = Record();
    p.EnableBatchScan = 1;
    p.ExtScanParam |= 0x2000;
    device.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8002}, scansim::Match(0x08, -1, 1)));
    Start(p, {Sheet(6400, 1), Sheet(6400, 3)});
    EXPECT_EQ(Packets(), "D2048 D2048 D2048 D256L S104,2014 E R!");
    EXPECT_EQ(hio.releases, Bytes{1});
    log.ExpectLines({"IOTHREAD: Get Exception stage 2"});
    Finish();
    device.clearFaults();
}

// dwMaximumCachePage 2: the thread scans two pages ahead of the caller,
// waits at the pipe's page and memory marks and goes on as the caller reads.
TEST_F(IoThread, ScanAheadWaitsForTheReader)
{
    // Pages of a megabyte: two of them fill the pipe past its low mark.
    constexpr uint32_t kPage = 1000 * 1000;
    Model({}, 0x40000);
    gBatchScanParameter.dwMaximumCachePage = 2;
    tagScanParameter p = Record();
    p.EnableBatchScan = 1;
    p.Width = p.PixelNum = p.Length = p.LineNum = 1000;
    Start(p, {Sheet(kPage, 1), Sheet(kPage, 3), Sheet(kPage, 5), Sheet(kPage, 7)});
    for (unsigned page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        if (page > 0) {
            ASSERT_EQ(StartScan(), 1);
        }
        if (page == 0) {
            // Two pages unread before the caller reads the first.
            ASSERT_TRUE(waitfor::Until([] { return pIOPipe->PageCount() >= 2; }))
                << "waited for two unread pages in the IO pipe";
        }
        const PageRead read = ReadPage({0x10000});
        EXPECT_TRUE(read.bytes == Front(kPage, 1 + 2 * page));
        EXPECT_EQ(StopScan(), 1);
    }
    EXPECT_EQ(blAPJobWorking, 0);
    ExpectStatus(0, 0);
}

// Device end of page in each duplex mode: the read form, the expected size,
// the pages of a sheet and their releases.
TEST_F(IoThread, DuplexModes)
{
    struct Row {
        uint32_t mode;
        std::string packets;
        std::vector<uint8_t> releases;
    } rows[] = {
        // Modes 1 to 3 read whole pairs of 10-line blocks, both sides a page.
        {0, "D2048 D2048 D2048 D256L E R!", {0}},
        {1, "D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!", {0}},
        {2, "D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!", {0}},
        {3, "D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!", {0}},
        {4, "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!", {0, 0}},
        {5, "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!", {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        DuplexModel(row.mode);
        tagScanParameter p = Record();
        p.ScanMethod = 4;
        const scansim::Sheet sheet = Sheet(6400, 31);
        Start(p, {sheet});
        Bytes front, rear;
        EXPECT_EQ(Packets(&front, &rear), row.packets);
        EXPECT_EQ(hio.releases, row.releases);
        if (row.mode == 0) {
            EXPECT_EQ(front, sheet.front.samples);
            EXPECT_EQ(rear, sheet.rear.samples);
        } else if (row.mode >= 4) {
            Bytes both = sheet.front.samples;
            both.insert(both.end(), sheet.rear.samples.begin(), sheet.rear.samples.end());
            EXPECT_EQ(front, both);
        }
        Finish();
    }
    device.setScanSetup({});
    gJobWorkerEntries.deMux = DeDuplexThread;
}

// The page limit of a two-sided job in the plans that count sheets (duplex
// modes 0 to 3) is the caller's pages rounded up to whole sheets.
TEST_F(IoThread, DuplexPageLimitInSheets)
{
    for (uint32_t mode = 0; mode <= 3; ++mode) {
        for (uint8_t pages : {1, 3}) {
            SCOPED_TRACE(std::to_string(mode) + ", pages " + std::to_string(pages));
            DuplexModel(mode);
            tagScanParameter p = Record();
            p.ScanMethod = 4;
            p.EnableBatchScan = 1;
            p.byPagesThisJob = pages;
            Start(p, {Sheet(6400, 1), Sheet(6400, 3), Sheet(6400, 5)});
            const std::string packets = Packets();
            const size_t sheets = (pages + 1) / 2;
            EXPECT_EQ(Count(packets, "E"), sheets) << packets;
            EXPECT_EQ(Count(packets, "R"), sheets - 1) << packets;
            EXPECT_EQ(Count(packets, "R!"), 1u) << packets;
            const Cmds sent = Sent();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "0x16"), long(sheets));
            log.ExpectLines({"IOTHREAD: Do End Job , Reason=till max scan count"});
            Finish();
        }
    }
    device.setScanSetup({});
    gJobWorkerEntries.deMux = DeDuplexThread;
}

// Device JPEG: the page is open-ended, and its end brings the JPEG
// information before the end of page.
TEST_F(IoThread, DeviceJpegPage)
{
    Model({});
    tagScanParameter p = Record();
    p.ScanMode = 7;
    p.BitPerPixel = 24;
    scansim::Sheet sheet;
    sheet.front = scansim::SheetSide::picture(64, 100, 3, 9);
    Start(p, {sheet});
    const std::string packets = Packets();
    EXPECT_EQ(Count(packets, "J"), 1u) << packets;
    EXPECT_EQ(packets.substr(packets.size() - 8), "L J E R!") << packets;
    Finish();
}

// The Voske end-of-page style: the bytes after a page's end mark open the
// next page, written right after its start.
TEST_F(IoThread, VoskeLeftoverOpensTheNextPage)
{
    ModelAnswers a;
    a.transferSize = 2048;
    a.voske = true;
    UseModel({}, a);
    pIo = &hio;
    scansim::ScanSetup setup;
    setup.carryNextPage = true;
    device.setScanSetup(setup);
    tagScanParameter p = Record();
    p.EnableBatchScan = 1;
    // 78 whole lines a sheet: the third read ends the first page at 896.
    const std::vector<scansim::Sheet> sheets = {Sheet(4992, 41), Sheet(4992, 43)};
    Start(p, sheets);
    Bytes bytes;
    EXPECT_EQ(Packets(&bytes), "D2048 D2048 D896L E R D1152 D2048 D1792L E R!");
    Bytes both = sheets[0].front.samples;
    both.insert(both.end(), sheets[1].front.samples.begin(), sheets[1].front.samples.end());
    EXPECT_EQ(bytes, both);
    log.ExpectLines({"IOThread: Voske EOP Mark=> Shift from 896 size 1152",
                     "IOThread: Voske EOP Mark=> put last result in first block , from shift 896 size 1152"});
    Finish();
    device.setScanSetup({});
}

// Duplex mode 0 with an open page length: the caller reads the whole front
// page before the rear one, so the rear pipe grows past its size.
TEST_F(IoThread, RearPipeGrowsWhileTheFrontIsRead)
{
    constexpr size_t kSide = 64 * 200000;
    Model({}, 0x40000);
    tagScanParameter p = Record();
    p.ScanMethod = 4;
    p.LineNum = p.HiWordLineNum = 0xFFFF;
    const scansim::Sheet sheet = Sheet(kSide, 51);
    Start(p, {sheet});
    ASSERT_EQ(pReadPipeRear, pIOPipeRear);
    ASSERT_LT(pIOPipeRear->MaximumAllocateSize, static_cast<long long>(kSide));
    Bytes front, payload;
    uint32_t rearBytes = 0;
    for (;;) {
        ImagePacketHeader h;
        ASSERT_TRUE(workerpacket::ReadHeader(pReadPipe, &h));
        const uint8_t* b = workerpacket::ReadPayload(pReadPipe, h.dwSize, payload);
        if (h.type == kPacketImageData) {
            front.insert(front.end(), b, b + h.dwEffectiveSize);
            rearBytes += h.dwSize;
        }
        if (h.type == kPacketReleaseUnit && h.blJobFinished)
            break;
    }
    Bytes rear(rearBytes);
    pReadPipeRear->Read(rearBytes, rear.data());
    EXPECT_EQ(front, sheet.front.samples);
    EXPECT_EQ(rear, sheet.rear.samples);
    Finish();
}

// The caller ends the page the thread is reading (its page number, in sheets
// where the plan counts sheets): the thread stops that page's reads there.
TEST_F(IoThread, CallerEndsThePageBeingRead)
{
    struct Row {
        const char* name;
        uint8_t method;
        uint32_t mode, ending;
        std::string packets;
    } rows[] = {
        {"simplex page 1", 1, 0, 1, "D2048 D2048 E R D2048 D2048 D2048 D256L E R!"},
        {"another page: ignored", 1, 0, 2, "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!"},
        {"two-sided, caller's page 2 on sheet 1", 4, 1, 2,
         "D1280 D1280 E R D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!"},
        {"two-sided, caller's page 1 on sheet 1", 4, 1, 1,
         "D1280 D1280 E R D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!"},
        {"two-sided, caller's page 3: sheet 2, ignored", 4, 1, 3,
         "D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R "
         "D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280 D1280L E R!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DuplexModel(row.mode);
        const uint32_t ending = row.ending;
        hio.afterRead = [ending](unsigned n) {
            if (n == 2) {
                QxSectionGuard guard(&csScanningStatus);
                dwAPEndingPage = ending;
            }
        };
        tagScanParameter p = Record();
        p.ScanMethod = row.method;
        p.EnableBatchScan = 1;
        Start(p, {Sheet(6400, 1), Sheet(6400, 3)});
        EXPECT_EQ(Packets(), row.packets);
        EXPECT_EQ(dwAPEndingPage, 0u);
        hio.afterRead = nullptr;
        Finish();
    }
    device.setScanSetup({});
    gJobWorkerEntries.deMux = DeDuplexThread;
}

// A flatbed page ends the job after its page.
TEST_F(IoThread, FlatbedPage)
{
    Model({});
    tagScanParameter p = Record();
    p.ScanMethod = 0;
    p.EnableBatchScan = 1;
    device.loadSheets({});
    device.loadPaper({scansim::Page::ramp(6400, 3)});
    Keep(p);
    log.Mark();
    ASSERT_EQ(StartScan(), 1);
    Bytes bytes;
    EXPECT_EQ(Packets(&bytes), "D2048 D2048 D2048 D256L E R!");
    EXPECT_EQ(bytes, scansim::Page::ramp(6400, 3).data);
    log.ExpectLines({"IOTHREAD: Do End Job , Reason=Not ADF mode"});
    Finish();
    device.loadPaper({});
}

// Inquiry byte 157 bit 3: each page's skew angle in the first free entry of
// the job's table, at the page end or, in a continuous job, at each page
// change (and once more at its end); a full table keeps no more.
TEST_F(IoThread, SkewAngles)
{
    struct Row {
        const char* name;
        uint16_t ext;
        unsigned free, reads;
        Bytes entries;  // the last three
    } rows[] = {
        {"page by page", 0, 3, 2, {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF}},
        {"continuous, the last angle finds the table full", 0x2000, 2, 3, {0, 0, 0x01, 0x02, 0x03, 0x04}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Model({});
        InquiryData[157] |= 0x08;
        std::memset(bSkewAngle, 0, sizeof bSkewAngle);
        std::memset(bSkewAngle + 200 - 2 * row.free, 0xFF, 2 * row.free);
        tagScanParameter p = Record();
        p.EnableBatchScan = 1;
        p.ExtScanParam |= row.ext;
        std::vector<scansim::Sheet> sheets = {Sheet(6400, 1), Sheet(6400, 3)};
        sheets[0].front.skewAngle = 0x0102;
        sheets[1].front.skewAngle = 0x0304;
        Start(p, sheets);
        Packets();
        EXPECT_EQ(Bytes(bSkewAngle + 194, bSkewAngle + 200), row.entries);
        EXPECT_EQ(std::count(bSkewAngle, bSkewAngle + 194, 0), 194);
        const Cmds sent = Sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "READ 0xAD 4"), long(row.reads));
        Finish();
    }
    std::memset(bSkewAngle, 0xFF, sizeof bSkewAngle);
}

// A skew angle READ that fails: after a page it is only logged and the job
// goes on; at a continuous page change it ends the job at the current stage.
TEST_F(IoThread, FailedSkewAngleRead)
{
    struct Row {
        const char* name;
        uint16_t ext;
        std::string packets;
        std::vector<std::string> lines;
    } rows[] = {
        {"page by page", 0, "D2048 D2048 D2048 D256L E R D2048 D2048 D2048 D256L E R!",
         {"IOThread: Get skew angle", "IOThread: read skew angle error"}},
        {"continuous", 0x2000, "D2048 D2048 D2048 D256L S103,2013 E R!",
         {"IOThread: Continuous scan Get skew angle", "IOTHREAD: Get Exception stage 2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Model({});
        InquiryData[157] |= 0x08;
        device.clearFaults();
        device.addFault(scansim::Fault::checkCondition(scansim::Sense{0x70, 2, 0x8001}, scansim::Match(0x28, 0xAD)));
        tagScanParameter p = Record();
        p.EnableBatchScan = 1;
        p.ExtScanParam |= row.ext;
        Start(p, {Sheet(6400, 1), Sheet(6400, 3)});
        EXPECT_EQ(Packets(), row.packets);
        log.ExpectLines(row.lines);
        Finish();
    }
    device.clearFaults();
    std::memset(bSkewAngle, 0xFF, sizeof bSkewAngle);
}

}  // namespace
}  // namespace jobrig
