// The emulated generation-1 scanner's scan side through the generation-1
// command layer: the decoded SET WINDOW, sheets by duplex mode, RESERVE /
// SCAN / RELEASE UNIT, the flatbed, page ends and events with their sense
// data, device JPEG decoded by libjpeg-turbo, and the scan-side READs.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstring>
#include <string>
#include <vector>

#include "Scanner.h"
#include "sim_io.h"

namespace {

using Bytes = std::vector<uint8_t>;
using scansim::Device;
using scansim::Generation;
using scansim::ScanEvent;
using scansim::Sheet;
using scansim::SheetSide;

tagScanParameter Record(uint8_t mode, uint8_t method, uint16_t pixels, uint16_t lines, uint8_t bits = 8)
{
    tagScanParameter p{};
    p.ScanMode = mode;
    p.ScanMethod = method;
    p.BitPerPixel = bits;
    p.PixelNum = pixels;
    p.LineNum = lines;
    p.XRes = p.YRes = 300;
    p.Width = pixels;
    p.Length = lines;
    return p;
}

tagScanParameter With(tagScanParameter p, uint16_t resolution)
{
    p.XRes = p.YRes = resolution;
    return p;
}

SheetSide Side(size_t bytes, uint8_t seed)
{
    SheetSide s;
    for (size_t i = 0; i < bytes; ++i)
        s.samples.push_back(uint8_t(seed + i));
    return s;
}

class Gen1Scan : public ::testing::Test {
protected:
    // SET WINDOW with the descriptor the driver's model builds.
    bool Window(const tagScanParameter& p)
    {
        QX_WindowDescription d;
        CScanner::GetWindowDescriptor(&d, &p, &model);
        Bytes data(8, 0);
        data[7] = sizeof d.bData;
        data.insert(data.end(), d.bData, d.bData + sizeof d.bData);
        return io.SetWindow(data.data(), uint32_t(data.size()));
    }
    // ReadImage pieces of `piece` bytes until the device ends the page; the
    // long status of the last read.
    uint32_t ReadPage(uint32_t piece, Bytes* front, Bytes* rear = nullptr)
    {
        for (int guard = 0; guard < 1000; ++guard) {
            Bytes f(piece), r(piece);
            uint32_t got = 0;
            io.SetLongStatus(0);
            const bool ok = io.ReadImage(f.data(), rear ? r.data() : nullptr, piece, 0, &got);
            front->insert(front->end(), f.begin(), f.begin() + got);
            if (rear)
                rear->insert(rear->end(), r.begin(), r.begin() + got);
            if (!ok)
                return io.GetLongStatus();
        }
        return 0;
    }
    // One device-JPEG page of 48 x 32 pixels in a window `width` wide.
    void DeviceJpeg(uint16_t width);
    uint32_t Read4(uint8_t type, uint16_t qualifier = 0x0A0D)
    {
        uint8_t b[4] = {};
        EXPECT_TRUE(io.Read(b, 4, type, qualifier, 0));
        return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    }

    Device dev{Generation::One};
    scansim::SimIo io{dev};
    const Device_Features none[1] = {0};
    CScanner model{none};
};

TEST_F(Gen1Scan, WindowDecodes)
{
    struct Case {
        const char* name;
        tagScanParameter p;
        uint32_t pixels, bytesPerLine, lines;
        uint16_t method;
        unsigned channels;
        uint8_t filter;
        bool jpeg, continuous;
    };
    tagScanParameter continuous = Record(2, 1, 100, 40);
    continuous.ExtScanParam = 0x2000;
    continuous.EnableBatchScan = 1;
    tagScanParameter blue = Record(2, 1, 100, 40);
    blue.ColorFilter = 3;
    tagScanParameter jpeg = Record(7, 1, 64, 32, 24);
    jpeg.CompressionArgument = 80;
    const Case cases[] = {
        {"gray feeder", Record(2, 1, 100, 40), 100, 100, 40, 1, 1, 0, false, false},
        {"blue filter", blue, 100, 100, 40, 1, 1, 3, false, false},
        {"colour duplex: lines of both sides", Record(4, 4, 100, 40, 24), 100, 300, 80, 4, 3, 0, false, false},
        {"rear side", Record(2, 5, 100, 40), 100, 100, 40, 5, 1, 0, false, false},
        {"flatbed", Record(2, 0, 100, 40), 100, 100, 40, 0, 1, 0, false, false},
        {"48-bit colour, 3 bytes of line size", Record(4, 1, 30000, 4, 48), 30000, 180000, 4, 1, 3, 0, false, false},
        {"line art", Record(0, 1, 800, 4, 1), 800, 100, 4, 1, 1, 0, false, false},
        {"colour JPEG", jpeg, 64, 192, 32, 1, 3, 0, true, false},
        {"continuous", continuous, 100, 100, 40, 1, 1, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Window(c.p));
        const scansim::Window w = dev.scanWindow();
        EXPECT_TRUE(w.valid);
        EXPECT_EQ(w.xRes, 300);
        EXPECT_EQ(w.width, c.p.Width * 4u);
        EXPECT_EQ(w.pixelNum, c.pixels);
        EXPECT_EQ(w.bytesPerLine, c.bytesPerLine);
        EXPECT_EQ(w.lineNum, c.lines);
        EXPECT_EQ(w.scanMethod, c.method);
        EXPECT_EQ(w.channels(), c.channels);
        EXPECT_EQ(w.filter, c.filter);
        EXPECT_EQ(w.deviceJpeg(), c.jpeg);
        EXPECT_EQ(w.continuous(), c.continuous);
    }
}

// The device makes lines of the P pixels of the descriptor's bytes per line
// N (45-46, 59), whatever its width, resolution or pixel units say. Only a
// window without a line of whole pixels is refused: CHECK CONDITION, ILLEGAL
// REQUEST, invalid field in parameter list; the window in force stays.
TEST_F(Gen1Scan, WindowRefusedOnlyWithoutWholePixels)
{
    struct Case {
        const char* name;
        tagScanParameter p;
        void (*change)(Bytes&);  // on the descriptor, after the header
        bool accepted;
    };
    const auto none = [](Bytes&) {};
    const auto noLine = [](Bytes& d) { d[45] = d[46] = d[59] = 0; };
    tagScanParameter narrow = Record(2, 1, 100, 40);
    narrow.PixelNum = 96;
    tagScanParameter at150 = Record(4, 1, 100, 40, 24);
    at150.XRes = 150;
    tagScanParameter halves = Record(2, 1, 100, 40);
    halves.ExtScanParam = 0x0040;
    halves.Left = 64;
    const Case cases[] = {
        {"gray", Record(2, 1, 100, 40), none, true},
        {"colour 24, three bytes a pixel", Record(4, 1, 100, 40, 24), none, true},
        {"mode 3, 24 bits a pixel", Record(3, 1, 100, 40, 24), none, true},
        {"mode 3 counted as three channels: 300 pixels", Record(3, 1, 100, 40, 24),
         [](Bytes& d) { d[45] = 0x03, d[46] = 0x84; }, true},
        {"gray a pixel more than the width", Record(2, 1, 100, 40), [](Bytes& d) { d[46] = 101; }, true},
        {"line size beyond 16 bits", Record(2, 1, 100, 40), [](Bytes& d) { d[59] = 1; }, true},
        {"fewer pixels than the width", narrow, none, true},
        {"width at another resolution", at150, none, true},
        {"48-bit colour, 3 bytes of line size", Record(4, 1, 30000, 4, 48), none, true},
        {"line art wider than the window", Record(0, 1, 800, 4, 1), [](Bytes& d) { d[46] = 101; }, true},
        {"geometry in half units (ExtScanParam 0x0040)", halves, none, true},
        {"YCC 4:2:0", Record(6, 1, 100, 40, 12), none, true},
        {"colour JPEG", Record(7, 1, 64, 32, 24), none, true},
        {"gray JPEG", Record(11, 1, 64, 32), none, true},
        {"gray without a line", Record(2, 1, 100, 40), noLine, false},
        {"colour a part pixel", Record(4, 1, 100, 40, 24), [](Bytes& d) { d[46] = 0x2B; }, false},
        {"48-bit colour a part pixel", Record(4, 1, 100, 40, 48), [](Bytes& d) { d[46] = 0x5B; }, false},
        {"no bits a pixel", Record(2, 1, 100, 40), [](Bytes& d) { d[26] = 0; }, false},
        {"YCC 4:2:0 a part pixel", Record(6, 1, 100, 40, 12), [](Bytes& d) { d[46] = 0x2D; }, false},
        {"colour JPEG without a line", Record(7, 1, 64, 32, 24), noLine, false},
        {"colour JPEG a part pixel", Record(7, 1, 64, 32, 24), [](Bytes& d) { d[46] = 0xC1; }, false},
        {"gray JPEG without a line", Record(11, 1, 64, 32), noLine, false},
    };
    // Pixel units 8: they decide nothing.
    dev.setInquiry(scansim::Gen1InquiryRecord());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Window(Record(2, 1, 16, 8)));
        const Bytes kept = dev.window();
        QX_WindowDescription d;
        CScanner::GetWindowDescriptor(&d, &c.p, &model);
        Bytes descriptor(d.bData, d.bData + sizeof d.bData);
        c.change(descriptor);
        Bytes data(8, 0);
        data[7] = sizeof d.bData;
        data.insert(data.end(), descriptor.begin(), descriptor.end());
        dev.clearTranscript();
        EXPECT_EQ(io.SetWindow(data.data(), uint32_t(data.size())), c.accepted);
        EXPECT_EQ(dev.window(), c.accepted ? data : kept);
        const std::vector<scansim::Record> t = dev.transcript();
        ASSERT_EQ(t.size(), c.accepted ? 1u : 2u);
        if (c.accepted)
            continue;
        EXPECT_EQ(t[0].status, 2);
        ASSERT_EQ(t[1].block[0], 0x03) << "REQUEST SENSE";
        ASSERT_GE(t[1].dataIn.size(), 14u);
        EXPECT_EQ(t[1].dataIn[2], 5) << "ILLEGAL REQUEST";
        EXPECT_EQ(t[1].dataIn[12] << 8 | t[1].dataIn[13], scansim::kInvalidParameterField);
    }
    Bytes shortWindow(40, 0);
    EXPECT_FALSE(io.SetWindow(shortWindow.data(), 40));
}

// A page is the window's line count (bytes 47-48, 60) of lines of its P
// pixels in the mode's line (YCC 4:2:0 and 4:2:2 by pairs of lines), taken
// from the sheet's bytes; a sheet that runs out ends it there.
TEST_F(Gen1Scan, PageOfTheWindowsPixelsAndLines)
{
    struct Case {
        const char* name;
        tagScanParameter p;
        size_t sheet;  // bytes
        size_t page;   // bytes delivered
        uint8_t duplexMode = 0;
    };
    tagScanParameter open = Record(2, 1, 8, 0);
    open.LineNum = open.HiWordLineNum = 0xFFFF;
    // Two sides of 0x7FFFFFFF lines: above 0x7FFFFFFE, sent as 0xFFFFFE, an
    // open length too (not 0x7FFFFF lines a side).
    tagScanParameter longest = Record(2, 4, 1, 0xFFFF);
    longest.HiWordLineNum = 0x7FFF;
    const Case cases[] = {
        {"gray: 4 lines of 8", Record(2, 1, 8, 4), 80, 32},
        {"colour 24: 3 bytes a pixel", Record(4, 1, 8, 4, 24), 240, 96},
        {"48-bit colour", Record(4, 1, 8, 4, 48), 480, 192},
        {"mode 3, 24 bits a pixel", Record(3, 1, 8, 4, 24), 240, 96},
        {"line art, 16 pixels in 2 bytes", Record(0, 1, 16, 4, 1), 20, 8},
        {"YCC 4:2:0: 2 pairs of 24 bytes", Record(6, 1, 8, 4, 12), 240, 48},
        {"YCC 4:2:2: 2 pairs of 32 bytes", Record(12, 1, 8, 4, 16), 240, 64},
        {"rear side", Record(2, 5, 8, 4), 80, 32},
        {"the sheet runs out in its third line", Record(2, 1, 8, 4), 20, 20},
        {"open length: the whole sheet", open, 80, 80},
        {"two sides above 0x7FFFFFFE lines: the whole sheet", longest, 0x800002, 0x800002, 4},
        {"no lines", Record(2, 1, 8, 0), 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SheetSide side = Side(c.sheet, 3);
        dev.loadSheets({Sheet{side, side}});
        scansim::ScanSetup setup;
        setup.duplexMode = c.duplexMode;
        dev.setScanSetup(setup);
        ASSERT_TRUE(Window(c.p));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes page;
        EXPECT_EQ(ReadPage(c.sheet > 4096 ? 0x10000 : 7, &page), kLongEndOfPage);
        EXPECT_EQ(page, Bytes(side.samples.begin(), side.samples.begin() + long(c.page)));
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
}

// In the duplex methods the line count covers both sides, unless the device
// counts each side's (a model with feature 52, which sends it undoubled).
TEST_F(Gen1Scan, DuplexLineCountOfBothSidesOrEach)
{
    const SheetSide front = Side(80, 0), rear = Side(80, 100);
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "each side's count" : "both sides' count");
        const Device_Features once[] = {52, 0};
        CScanner feature52{once};
        dev.loadSheets({Sheet{front, rear}});
        scansim::ScanSetup setup;
        setup.duplexMode = 4;
        setup.sideLineCount = each;
        dev.setScanSetup(setup);
        QX_WindowDescription d;
        const tagScanParameter p = Record(2, 4, 8, 3);
        CScanner::GetWindowDescriptor(&d, &p, each ? &feature52 : &model);
        Bytes data(8, 0);
        data[7] = sizeof d.bData;
        data.insert(data.end(), d.bData, d.bData + sizeof d.bData);
        ASSERT_TRUE(io.SetWindow(data.data(), uint32_t(data.size())));
        EXPECT_EQ(dev.scanWindow().lineNum, each ? 3u : 6u);
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes f, r;
        EXPECT_EQ(ReadPage(16, &f), kLongEndOfPage);
        // The rear pass starts without a reserve.
        ASSERT_TRUE(io.ReleaseUnit(0));
        EXPECT_EQ(ReadPage(16, &r), kLongEndOfPage);
        EXPECT_EQ(f, Bytes(front.samples.begin(), front.samples.begin() + 24));
        EXPECT_EQ(r, Bytes(rear.samples.begin(), rear.samples.begin() + 24));
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
}

// A sheet with a width: a line starts at the window's upper-left X (bytes
// 6-9, 1/1200 inch, in that unit whatever ExtScanParam 0x0040 did to the
// driver's numbers) at its X resolution; pixels past the sheet's width are
// the backing plate's bytes, in the window's layout.
TEST_F(Gen1Scan, SheetWithAWidth)
{
    struct Case {
        const char* name;
        tagScanParameter p;
        uint32_t width;  // pixels of the sheet
        size_t sheetLine, first;  // sheet bytes a line; the first pixel scanned
        uint8_t seed;             // of the sheet's bytes
        Bytes plate;
        Bytes line0;  // the page's first line
    };
    auto at = [](tagScanParameter p, uint16_t left, uint16_t ext = 0) {
        p.Left = left;
        p.ExtScanParam = ext;
        return p;
    };
    const Case cases[] = {
        {"gray from pixel 4, 2 of the plate", at(Record(2, 1, 8, 2), 4), 10, 10, 4, 0, {7, 8},
         {4, 5, 6, 7, 8, 9, 7, 8}},
        {"gray in half units (0x0040)", at(Record(2, 1, 8, 2), 32, 0x0040), 10, 10, 4, 0, {7, 8},
         {4, 5, 6, 7, 8, 9, 7, 8}},
        {"gray at 600 dpi: pixel 4 at 2/300 inch", at(With(Record(2, 1, 8, 2), 600), 2), 10, 10, 4, 0, {7, 8},
         {4, 5, 6, 7, 8, 9, 7, 8}},
        {"colour from pixel 1", at(Record(4, 1, 3, 2, 24), 1), 3, 9, 1, 0, {0xA0, 0xB0, 0xC0},
         {3, 4, 5, 6, 7, 8, 0xA0, 0xB0, 0xC0}},
        {"the plate alone past the sheet", at(Record(2, 1, 4, 2), 20), 10, 10, 20, 0, {7, 8}, {7, 8, 7, 8}},
        // Sheet bits 1010 0101 1010 0110: pixels 4-11, then the plate's byte.
        {"line art from pixel 4: bit by bit", at(Record(0, 1, 16, 2, 1), 4), 12, 2, 4, 0xA5, {0x0F}, {0x5A, 0x0F}},
        {"line art from pixel 2, the plate from pixel 10", at(Record(0, 1, 16, 2, 1), 2), 12, 2, 2, 0xA5, {0xF0},
         {0x96, 0xB0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SheetSide side = Side(3 * c.sheetLine, c.seed);
        side.width = c.width;
        dev.calibration().setBacking(c.plate, {1});
        dev.loadSheets({Sheet{side, {}}});
        ASSERT_TRUE(Window(c.p));
        EXPECT_EQ(dev.scanWindow().firstPixel, c.first);
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes page;
        EXPECT_EQ(ReadPage(64, &page), kLongEndOfPage);
        const size_t line = c.line0.size();
        ASSERT_EQ(page.size(), 2 * line) << "the window's 2 lines";
        EXPECT_EQ(Bytes(page.begin(), page.begin() + long(line)), c.line0);
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
}

// A scan of the backing plate (byte 63 bit 6) obeys N and the line count as
// well: a READ of the page's size gets it, one past it the rest and the end of
// the page.
TEST_F(Gen1Scan, BackingPlateScanOfTheWindowsLines)
{
    dev.calibration().setBacking({7, 8}, {9});
    ASSERT_TRUE(Window(Record(2, 11, 4, 3)));
    ASSERT_TRUE(io.ReserveUnit());
    ASSERT_TRUE(io.StartScan(true, false));
    Bytes page(12);
    ASSERT_TRUE(io.Read(page.data(), 12, 0, 0));
    EXPECT_EQ(page, (Bytes{7, 8, 7, 8, 7, 8, 7, 8, 7, 8, 7, 8}));
    EXPECT_FALSE(io.Read(page.data(), 12, 0, 0));
    EXPECT_EQ(io.GetLongStatus(), kLongEndOfPage);
    EXPECT_EQ(io.dwEndOfPageSize, 0u);
    ASSERT_TRUE(io.ReleaseUnit(0));

    // Two sides in READs of their own (duplex mode 0): 3 lines each of the
    // doubled count, or of the count itself when the device counts each side's.
    for (const bool each : {false, true}) {
        scansim::ScanSetup setup;
        setup.sideLineCount = each;
        dev.setScanSetup(setup);
        ASSERT_TRUE(Window(Record(2, 13, 4, 3)));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes front(40), rear(40);
        uint32_t got = 0;
        EXPECT_FALSE(io.ReadImage(front.data(), rear.data(), 40, 0, &got));
        EXPECT_EQ(io.GetLongStatus(), kLongEndOfPage);
        EXPECT_EQ(got, each ? 24u : 12u);
        EXPECT_EQ(rear[0], 9);
        EXPECT_EQ(rear[got], 0) << "after the page";
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
}

// The backing plate of both sides, by duplex mode, the same in a READ 0x9B
// and in a scan of the plate: sides in READs of their own; one stream in
// blocks of the unit (mode 1), whose last pair holds what is left of each
// side; or one stream of the front, then the rear (modes 2, 3 and 5).
TEST_F(Gen1Scan, BackingPlateOfBothSidesByDuplexMode)
{
    // Sides of 5 lines of 4 bytes; units of 2 lines.
    const size_t line = 4, lines = 5, unit = 2 * line, side = line * lines;
    const Bytes front = {1, 2, 3}, rear = {101, 102, 103, 104, 105};
    auto plate = [](Bytes& out, const Bytes& p, size_t from, size_t n) {
        for (size_t i = 0; i < n; ++i)
            out.push_back(p[(from + i) % p.size()]);
    };
    for (uint8_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE(int(mode));
        std::vector<Bytes> streams(1);
        if (mode == 1) {
            for (size_t off = 0; off < side; off += unit) {
                const size_t n = std::min(unit, side - off);
                plate(streams[0], front, off, n);
                plate(streams[0], rear, off, n);
            }
        } else if (mode == 2 || mode == 3 || mode == 5) {
            plate(streams[0], front, 0, side);
            plate(streams[0], rear, 0, side);
        } else {
            streams.resize(2);
            plate(streams[0], front, 0, side);
            plate(streams[1], rear, 0, side);
        }
        scansim::ScanSetup setup;
        setup.duplexMode = mode;
        setup.interleaveLines = 2;
        dev.setScanSetup(setup);
        dev.calibration().setBacking(front, rear);

        tagScanParameter p = Record(2, 4, uint16_t(line), uint16_t(lines));
        p.byBackgroundLines = uint8_t(lines);
        ASSERT_TRUE(Window(p));
        for (const Bytes& stream : streams) {
            Bytes got(stream.size());
            ASSERT_TRUE(io.Read(got.data(), uint32_t(got.size()), 0x9B, 0));
            EXPECT_EQ(got, stream) << "READ 0x9B";
        }

        ASSERT_TRUE(Window(Record(2, 13, uint16_t(line), uint16_t(lines))));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        for (const Bytes& stream : streams) {
            Bytes got(stream.size());
            ASSERT_TRUE(io.Read(got.data(), uint32_t(got.size()), 0, 0));
            EXPECT_EQ(got, stream) << "scan of the plate";
        }
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
}

TEST_F(Gen1Scan, SheetsByDuplexMode)
{
    // Sides of 5 lines of 4 bytes; units of 2 lines.
    const size_t line = 4, lines = 5, unit = 2 * line, side = line * lines;
    const Sheet sheet{Side(side, 0), Side(side, 100)};
    const Bytes f = sheet.front.samples, r = sheet.rear.samples;
    auto blocks = [&](bool pad) {
        Bytes m;
        for (size_t off = 0; off < side; off += unit) {
            const size_t n = std::min(unit, side - off);
            m.insert(m.end(), f.begin() + long(off), f.begin() + long(off + n));
            if (pad)
                m.resize(m.size() + unit - n, 0);
            m.insert(m.end(), r.begin() + long(off), r.begin() + long(off + n));
        }
        return m;
    };
    for (uint8_t mode : {0, 1, 3, 4, 5}) {
        SCOPED_TRACE(int(mode));
        dev.loadSheets({sheet, sheet});
        scansim::ScanSetup setup;
        setup.duplexMode = mode;
        setup.interleaveLines = 2;
        dev.setScanSetup(setup);
        ASSERT_TRUE(Window(Record(2, 4, 4, 5)));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes front, rear;
        if (mode == 0) {
            EXPECT_EQ(ReadPage(6, &front, &rear), kLongEndOfPage);
            EXPECT_EQ(front, f);
            EXPECT_EQ(rear, r);
        } else if (mode <= 3) {
            EXPECT_EQ(ReadPage(6, &front), kLongEndOfPage);
            EXPECT_EQ(front, blocks(mode == 3));
        } else {
            EXPECT_EQ(ReadPage(6, &front), kLongEndOfPage);
            EXPECT_EQ(front, f);
            if (mode == 4) {
                // The release after the front keeps the sheet for its rear
                // page, which starts without a reserve.
                ASSERT_TRUE(io.ReleaseUnit(0));
            }
            EXPECT_EQ(ReadPage(6, &rear), kLongEndOfPage);
            EXPECT_EQ(rear, r);
        }
        ASSERT_TRUE(io.ReleaseUnit(0));
        EXPECT_EQ(dev.sheetsLeft(), 1u) << "the second sheet stays in the feeder";
    }
}

// Sheets sharing their sides' samples are interleaved once per unit, and
// again when the unit changes, across loads.
TEST_F(Gen1Scan, SharedSidesInterleavedPerUnit)
{
    const size_t line = 4, lines = 5, side = line * lines;
    Sheet sheet;
    sheet.front.shared = std::make_shared<const Bytes>(Side(side, 0).samples);
    sheet.rear.shared = std::make_shared<const Bytes>(Side(side, 100).samples);
    const Bytes& f = *sheet.front.shared;
    const Bytes& r = *sheet.rear.shared;
    for (uint8_t mode : {1, 3})
        for (uint16_t unitLines : {2, 3, 2}) {
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(unitLines));
            const size_t unit = unitLines * line;
            Bytes expected;
            for (size_t off = 0; off < side; off += unit) {
                const size_t n = std::min(unit, side - off);
                expected.insert(expected.end(), f.begin() + long(off), f.begin() + long(off + n));
                expected.resize(expected.size() + (mode == 3 ? unit - n : 0), 0);
                expected.insert(expected.end(), r.begin() + long(off), r.begin() + long(off + n));
            }
            dev.loadSheets({sheet, sheet});
            scansim::ScanSetup setup;
            setup.duplexMode = mode;
            setup.interleaveLines = unitLines;
            dev.setScanSetup(setup);
            ASSERT_TRUE(Window(Record(2, 4, 4, 5)));
            for (int n = 0; n < 2; ++n) {
                ASSERT_TRUE(io.ReserveUnit());
                ASSERT_TRUE(io.StartScan(true, false));
                Bytes stream;
                EXPECT_EQ(ReadPage(6, &stream), kLongEndOfPage);
                EXPECT_EQ(stream, expected) << "sheet " << n;
                ASSERT_TRUE(io.ReleaseUnit(0));
            }
        }
}

TEST_F(Gen1Scan, ReserveScanReleaseAndTheFeeder)
{
    dev.loadSheets({Sheet{Side(8, 1), {}}});
    ASSERT_TRUE(Window(Record(2, 1, 4, 2)));
    uint8_t feeder = 0;
    ASSERT_TRUE(io.MediaCheck(0, 1, &feeder));
    EXPECT_EQ(feeder, 1);
    ASSERT_TRUE(io.ReserveUnit());
    ASSERT_TRUE(io.StartScan(false, true));
    Bytes page;
    EXPECT_EQ(ReadPage(16, &page), kLongEndOfPage);
    EXPECT_EQ(io.dwEndOfPageSize, 8u) << "sense bytes 3-6: the bytes of the last piece";
    ASSERT_TRUE(io.ReleaseUnit(3));
    ASSERT_TRUE(io.MediaCheck(0, 1, &feeder));
    EXPECT_EQ(feeder, 0);
    EXPECT_FALSE(io.ReserveUnit()) << "no sheet left";
    EXPECT_EQ(io.GetLongStatus(), 2015u);
    const std::vector<scansim::Record> t = dev.transcript();
    const auto release = std::find_if(t.begin(), t.end(), [](const scansim::Record& x) { return x.block[0] == 0x17; });
    ASSERT_NE(release, t.end());
    EXPECT_EQ(release->block[5], 3) << "the control value";
    const auto scan = std::find_if(t.begin(), t.end(), [](const scansim::Record& x) { return x.block[0] == 0x1B; });
    ASSERT_NE(scan, t.end());
    EXPECT_EQ(scan->block[5], 0x40);
}

// A flatbed window takes no sheet: its page is the loaded paper, up to the
// window's line count.
TEST_F(Gen1Scan, FlatbedTakesNoSheet)
{
    dev.loadSheets({Sheet{Side(8, 1), {}}});
    dev.loadPaper({scansim::Page::ramp(10, 50), scansim::Page::ramp(10, 50)});
    for (const uint16_t lines : {2, 1}) {
        SCOPED_TRACE(lines);
        ASSERT_TRUE(Window(Record(2, 0, 5, lines)));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes page;
        EXPECT_EQ(ReadPage(4, &page), kLongEndOfPage);
        const Bytes paper = scansim::Page::ramp(10, 50).data;
        EXPECT_EQ(page, Bytes(paper.begin(), paper.begin() + 5 * lines));
        ASSERT_TRUE(io.ReleaseUnit(0));
    }
    EXPECT_EQ(dev.sheetsLeft(), 1u);
}

struct EventCase {
    const char* name;
    ScanEvent event;
    uint32_t status;
    std::vector<uint32_t> positions;
};

TEST_F(Gen1Scan, EventsAndTheirLongStatus)
{
    const EventCase cases[] = {
        {"multi-feed", {5, 0x8005}, kLongMultiFeed, {}},
        {"end of page with multi-feed", {5, 0x8015}, kLongEopMultiFeed, {}},
        {"skew", {5, 0x801C}, 2033, {}},
        {"jam 7", {5, 0x8001, 3, 7}, 3307, {}},
        {"jam without number", {5, 0x8001, 3}, 2013, {}},
        {"0x8002", {5, 0x8002}, 2014, {}},
        {"start of page", {5, 0x800A}, kLongStartOfPage, {}},
        {"device cancel", {5, 0, 11}, kLongReadAbort, {}},
        {"multiple start and end of page", {5, 0x800B, 0, 0, {3, 9}}, kLongMultipleSopEop, {3, 9, 0, 0}},
        {"multiple end of page", {5, 0x800C, 0, 0, {12}}, kLongMultipleEop, {12, 0}},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        SheetSide s = Side(64, 0);
        s.events.push_back(c.event);
        dev.loadSheets({Sheet{s, {}}});
        ASSERT_TRUE(Window(Record(2, 1, 8, 8)));
        ASSERT_TRUE(io.ReserveUnit());
        ASSERT_TRUE(io.StartScan(true, false));
        Bytes piece(16);
        EXPECT_FALSE(io.Read(piece.data(), 16, 0, 0));
        EXPECT_EQ(io.GetLongStatus(), c.status);
        EXPECT_EQ(io.dwEndOfPageSize, c.event.jam ? uint32_t(c.event.jam) << 24 : 16u) << "sense bytes 3-6";
        for (uint32_t position : c.positions)
            EXPECT_EQ(Read4(0x42), position);
        EXPECT_EQ(piece, Bytes(Side(16, 0).samples)) << "the read's bytes came";
        ASSERT_TRUE(io.ReleaseUnit(1));
    }
}

TEST_F(Gen1Scan, SkewAngleAfterThePage)
{
    SheetSide s = Side(8, 0);
    s.skewAngle = 0x0123;
    dev.loadSheets({Sheet{s, {}}});
    ASSERT_TRUE(Window(Record(2, 1, 4, 2)));
    ASSERT_TRUE(io.ReserveUnit());
    ASSERT_TRUE(io.StartScan(true, false));
    Bytes page;
    EXPECT_EQ(ReadPage(16, &page), kLongEndOfPage);
    uint8_t angle[2] = {};
    ASSERT_TRUE(io.Read(angle, 2, 0xAD, 4, 0));
    EXPECT_EQ(angle[0] << 8 | angle[1], 0x0123);
}

// Device JPEG: the sense data after the page carry the JPEG values, and the
// bytes are a JPEG that libjpeg-turbo decodes to the window's size, its line
// count of a longer sheet.
TEST_F(Gen1Scan, DeviceJpegWithItsSizesInTheSense)
{
    // The JPEG's pixels are the window's bytes per line N over 3, whatever
    // the window's width says.
    for (const uint16_t width : {48, 64, 32}) {
        SCOPED_TRACE(width);
        DeviceJpeg(width);
    }
}

void Gen1Scan::DeviceJpeg(uint16_t width)
{
    const uint32_t w = 48, h = 32;
    Sheet sheet{SheetSide::picture(w, h + 16, 3, 9), {}};
    dev.loadSheets({sheet});
    tagScanParameter p = Record(7, 1, uint16_t(w), uint16_t(h), 24);
    p.Width = width;
    p.CompressionArgument = 80;
    uint8_t tables[128];
    for (int i = 0; i < 128; ++i)
        tables[i] = uint8_t(2 + i % 7);
    ASSERT_TRUE(io.Send(tables, sizeof tables, 0x8B, 0x0D0A));
    ASSERT_TRUE(Window(p));
    uint8_t back[128] = {};
    ASSERT_TRUE(io.Read(back, sizeof back, 0x8B, 0));
    EXPECT_EQ(0, std::memcmp(back, tables, sizeof tables)) << "READ 0x8B gives the tables sent";
    ASSERT_TRUE(io.ReserveUnit());
    ASSERT_TRUE(io.StartScan(true, false));
    Bytes jpeg;
    EXPECT_EQ(ReadPage(1000, &jpeg), kLongEndOfPage);
    EXPECT_EQ(io.dwJpegWidth, w);
    EXPECT_EQ(io.dwJpegHeight, h);
    EXPECT_EQ(io.dwJpegSize, jpeg.size());
    ASSERT_FALSE(jpeg.empty());

    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
    EXPECT_EQ(d.image_width, w);
    EXPECT_EQ(d.image_height, h);
    EXPECT_EQ(d.num_components, 3);
    EXPECT_EQ(d.quant_tbl_ptrs[0]->quantval[0], tables[0]);
    jpeg_destroy_decompress(&d);
    ASSERT_TRUE(io.ReleaseUnit(0));
}

TEST_F(Gen1Scan, AnnexKTablesAndBackingPlate)
{
    ASSERT_TRUE(Window(Record(2, 1, 4, 2)));
    uint8_t tables[128] = {};
    ASSERT_TRUE(io.Read(tables, sizeof tables, 0x8B, 0));
    EXPECT_EQ(tables[0], 16);
    EXPECT_EQ(tables[64], 17);
    dev.calibration().setBacking({7, 8}, {9});
    uint8_t plate[6] = {};
    ASSERT_TRUE(io.Read(plate, sizeof plate, 0x9B, 0));
    EXPECT_EQ(Bytes(plate, plate + 6), (Bytes{7, 8, 7, 8, 7, 8}));
}

}  // namespace
