// Background reading, its stage chains and the padding colours against the
// emulated scanner's backing plate.
#include <algorithm>

#include "Background.h"
#include "Calibration.h"
#include "DriverStatus.h"
#include "Rig.h"

namespace {

using rig::Bytes;
using rig::Params;
using rig::Rig;

// A model object without background stages.
class NoStages : public CScanner {
public:
    // The list is a member because InitObject gets a pointer into it. The terminator goes in
    // first: a later push_back could move the elements and leave that pointer dangling.
    explicit NoStages(std::vector<Device_Features> features = {}) : features_(std::move(features))
    {
        features_.push_back(kFeatureListEnd);
        InitObject(features_.data());
    }
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** list) override
    {
        // The base fills in its stages for every side, then sides 2 and up, the background chains,
        // are set to none. A null count is passed over.
        CScanner::GetImageProcessVariable(side, count, list);
        if (side >= 2 && count)
            *count = 0;
    }

private:
    std::vector<Device_Features> features_;
};

// The device scans both sides for a client that wants the rear only.
class RearByDuplex : public NoStages {
public:
    using NoStages::NoStages;
    void InitializeNewScanParameter() override
    {
        // Runs after the base has derived the device parameters, so the client's own rear-only
        // method stays as it was; the two methods then differ, which the padding test below relies
        // on.
        CScanner::InitializeNewScanParameter();
        if (NewScanParameter.ScanMethod == kMethodFeederRear)
            NewScanParameter.ScanMethod = kMethodFeederDuplex;
    }
};

// `pattern` repeated to `n` bytes.
Bytes Repeat(const Bytes& pattern, size_t n)
{
    Bytes out(n);
    // The pattern runs on across line ends: {1, 2, 3, 4, 5} over lines of 64 starts the second
    // line with 5, as 64 % 5 is 4. An empty pattern would divide by zero.
    for (size_t i = 0; i < n; ++i)
        out[i] = pattern[i % pattern.size()];
    return out;
}

// One length serves both sides: 64 gray pixels x 2 lines make 128 bytes for each of them. The
// pointer must not be null, so Rear() is for jobs that scan the rear.
Bytes Front(Rig& r) { return Bytes(r.item.pBackgroundImage, r.item.pBackgroundImage + r.item.dwBackgroundLength); }
Bytes Rear(Rig& r) { return Bytes(r.item.pRearBackground, r.item.pRearBackground + r.item.dwBackgroundLength); }

size_t Reads(const Rig& r)
{
    const std::vector<std::string> c = r.Commands();
    return size_t(std::count(c.begin(), c.end(), "READ 0x9B"));
}

// Byte counts of the READ 0x9B commands.
std::vector<unsigned> ReadSizes(const Rig& r)
{
    std::vector<unsigned> out;
    for (const Bytes& d : r.Data(0xA8, 0x9B))
        out.push_back(unsigned(d.size()));
    return out;
}

// Three channels of the front, then three of the rear.
Bytes Padding(const Rig& r) { return Bytes(r.item.bPaddingValues, r.item.bPaddingValues + 6); }

TEST(Background, ReadOnceUntilSomethingChanges)
{
    Rig r(Rig::Model("CTorbesk"));
    r.dev.calibration().setBacking({50}, {60});
    const SCANPARAMETER_UNION gray = Params(kScanGray, 8, 64);
    r.Job(gray);
    // 64 pixels x 2 lines x 1 byte are read as one block of 128. The values that decide whether
    // this background may be used again are kept in lBackgroundId, checked below.
    EXPECT_EQ(GetBackgroundToBuffer(&r.item), 1);
    EXPECT_EQ(ReadSizes(r), (std::vector<unsigned>{128}));
    EXPECT_EQ(Front(r), Bytes(128, 50));
    EXPECT_EQ(r.item.pRearBackground, nullptr);
    EXPECT_EQ(r.item.lBackgroundId[0], 300);
    EXPECT_EQ(r.item.lBackgroundId[1], int32_t(kScanGray));
    EXPECT_EQ(r.item.lBackgroundId[2], kMethodFeederFront);
    EXPECT_EQ(r.item.lBackgroundId[3], 2);

    // Same client parameters: nothing read.
    r.Job(gray);
    GetBackgroundToBuffer(&r.item);
    EXPECT_EQ(Reads(r), 0u);

    // Another key: pixel count, resolution, lines, method.
    SCANPARAMETER_UNION changed[4] = {Params(kScanGray, 8, 72), Params(kScanGray, 8, 64, 1, 0, 2, 200),
                                      Params(kScanGray, 8, 64, 1, 0, 3), Params(kScanGray, 8, 64, 5)};
    // Each row also differs from the row before it, whose key is the one held by then, so each
    // costs exactly one read.
    for (const SCANPARAMETER_UNION& p : changed) {
        r.Job(p);
        GetBackgroundToBuffer(&r.item);
        EXPECT_EQ(Reads(r), 1u);
    }

    // A changed gamma table outside a job.
    r.Job(gray);
    // Brings back the gray background after the last changed row. The Job that follows empties the
    // transcript, so the one read counted below can only come from the new gamma table.
    GetBackgroundToBuffer(&r.item);
    r.Job(gray);
    Bytes table(256, 7);
    ASSERT_EQ(IntenalSetGamma(&r.item, table.data(), 256, 8, 0, 0), 0);
    GetBackgroundToBuffer(&r.item);
    EXPECT_EQ(Reads(r), 1u);
    EXPECT_EQ(r.item.blBackgroundInvalid, 0);

    // A failed read leaves zeros and reads again next time.
    r.Job(gray);
    r.dev.addFault(scansim::Fault::status(1, scansim::Match(0xA8, 0x9B)));
    // The new table is needed to reach the fault at all: with the same key and a valid background
    // nothing would be read.
    IntenalSetGamma(&r.item, Bytes(256, 8).data(), 256, 8, 0, 0);
    // A failed read is not visible in the result, which stays 1; dwBackgroundFailed tells it. The
    // count of 2 below is the failed read plus the repeat, since no Job lies between them.
    EXPECT_EQ(GetBackgroundToBuffer(&r.item), 1);
    EXPECT_EQ(Front(r), Bytes(128, 0));
    EXPECT_EQ(r.item.dwBackgroundFailed, 1u);
    GetBackgroundToBuffer(&r.item);
    EXPECT_EQ(Reads(r), 2u);
    EXPECT_EQ(Front(r), Bytes(128, 50));
    EXPECT_EQ(r.item.dwBackgroundFailed, 0u);

    // Cleared: read again.
    DoClearBackground(&r.item);
    EXPECT_EQ(r.item.pBackgroundImage, nullptr);
    EXPECT_EQ(r.item.dwBackgroundLength, 0u);
    EXPECT_EQ(r.item.lBackgroundId[0], -1);
    EXPECT_EQ(r.item.blBackgroundInvalid, 1);
    r.Job(gray);
    GetBackgroundToBuffer(&r.item);
    EXPECT_EQ(Reads(r), 1u);
    EXPECT_EQ(ScanBackgroundToBuffer(&r.item), 1);
}

TEST(Background, BiLevelReadsNothingAndPadsFromGamma)
{
    // With no background held, the padding comes from the gamma table. The first byte of each side
    // is 255 through the inversion; without feature 59 the same identity gamma gives 0, as the
    // gamma padding test shows.
    for (uint32_t mode : {kScanLineart, kScanHalftone, kScanLineartDynamic, kScanErrorDiffusion}) {
        // CTorbesk inverts the bi-level padding (feature 59).
        Rig r(Rig::Model("CTorbesk"));
        r.Job(Params(mode, 1, 64));
        EXPECT_EQ(GetBackgroundToBuffer(&r.item), 1);
        EXPECT_TRUE(r.Commands().empty());
        EXPECT_EQ(r.item.pBackgroundImage, nullptr);
        CountingPaddingValues(&r.item);
        EXPECT_EQ(Padding(r), (Bytes{255, 220, 220, 255, 220, 220})) << mode;
    }
}

// `reads` lists the byte counts expected in order: two reads of one side each, or a single read
// that carries both sides and is split by the driver.
struct LayoutCase {
    unsigned mode, unit;
    std::vector<unsigned> reads;
};

TEST(Background, DuplexLayouts)
{
    // D = 64 pixels x 2 lines; unit 1 is one line.
    const LayoutCase cases[] = {
        {0, 0, {128, 128}}, {4, 0, {128, 128}}, {7, 0, {128, 128}}, {6, 0, {128, 128}},
        {1, 1, {256}},      {1, 2, {256}},      {2, 0, {256}},      {3, 0, {256}},
        {5, 0, {256}},      {1, 3, {256}},  // a unit longer than a side
    };
    // Neither pattern length divides the line of 64, so the two lines of a side differ, and no
    // value occurs on both sides. A swapped side or a line put in the wrong place therefore shows.
    const Bytes front = {1, 2, 3, 4, 5}, rear = {101, 102, 103};
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.mode);
        Rig r(Rig::Model("CTorbesk"));
        // The model and the emulated device are told the same layout. If they disagreed, the
        // driver would split the data in another way than the device had joined it.
        r.scanner->SetDuplexMode(DeviceDuplexMode(c.mode));
        r.scanner->SetDeMuxDuplex(uint16_t(c.unit));
        scansim::ScanSetup setup;
        setup.duplexMode = uint8_t(c.mode);
        setup.interleaveLines = uint16_t(c.unit);
        r.dev.setScanSetup(setup);
        r.dev.calibration().setBacking(front, rear);
        r.Job(Params(kScanGray, 8, 64, kMethodFeederDuplex));
        ASSERT_EQ(GetBackgroundToBuffer(&r.item), 1);
        EXPECT_EQ(ReadSizes(r), c.reads);
        EXPECT_EQ(r.item.dwBackgroundFailed, 0u);
        EXPECT_EQ(Front(r), Repeat(front, 128));
        EXPECT_EQ(Rear(r), Repeat(rear, 128));
    }
}

TEST(Background, InterleaveUnitZeroIsAReadFailure)
{
    Rig r(Rig::Model("CTorbesk"));
    r.scanner->SetDuplexMode(DeviceDuplexMode(1));
    r.scanner->SetDeMuxDuplex(0);
    r.dev.calibration().setBacking({9}, {9});
    r.Job(Params(kScanGray, 8, 64, kMethodFeederDuplex));
    // A unit of 0 lines cannot be split, so no command goes out. Both sides still get their 128
    // bytes, zeroed, and the call still returns 1; the backing of 9 shows that the zeros are not
    // data.
    EXPECT_EQ(GetBackgroundToBuffer(&r.item), 1);
    EXPECT_EQ(Reads(r), 0u);
    EXPECT_EQ(r.item.dwBackgroundFailed, 1u);
    EXPECT_EQ(Front(r), Bytes(128, 0));
    EXPECT_EQ(Rear(r), Bytes(128, 0));
}

// The device reads its full width without a stage to narrow it: the read
// goes into its own buffer and the background keeps its length.
TEST(Background, DeviceBytesAboveTheLength)
{
    // The width read is 2,550 x 300 / base, rounded down to a multiple of the gray unit: base 600
    // gives 1,275, then 1,272. A base of 0 acts like 300, and a unit of 0 rounds nothing, leaving
    // 2,550.
    struct Case {
        uint16_t base;
        uint8_t grayUnit;
        unsigned read;
    };
    // 2,550 pixels at 300 dpi, 2 lines.
    const Case cases[] = {{300, 8, 2 * 2544}, {0, 8, 2 * 2544}, {600, 8, 2 * 1272}, {300, 0, 2 * 2550}};
    // Each value is its own position, so finding 0 to 127 in Front shows that the first 128 bytes
    // of the read were kept.
    Bytes ramp(256);
    for (int i = 0; i < 256; ++i)
        ramp[i] = uint8_t(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        Rig r(new NoStages(), 256,
              scansim::InquiryRecord().baseResolution(c.base).pixelUnits(8, c.grayUnit, 8, 8, 8, 8));
        r.dev.calibration().setBacking(ramp, ramp);
        r.Job(Params(kScanGray, 8, 64));
        GetBackgroundToBuffer(&r.item);
        EXPECT_EQ(ReadSizes(r), (std::vector<unsigned>{c.read}));
        // The client's 64 x 2 bytes, though the read brought up to 5,100. Whoever uses the
        // background relies on this length.
        EXPECT_EQ(r.item.dwBackgroundLength, 128u);
        EXPECT_EQ(Front(r), Repeat(ramp, 128));
    }
}

class BackgroundChains : public rig::LogTest {};

// An IR model's gray client over colour device data: Color 24 to Gray 8 in
// the front and the rear chain.
TEST_F(BackgroundChains, FrontAndRearChainsOfTheModel)
{
    Rig r(Rig::Model("CMorquilFen"));
    scansim::ScanSetup setup;
    setup.duplexMode = 7;
    r.dev.setScanSetup(setup);
    r.dev.calibration().setBacking({90, 90, 90}, {40, 40, 40});
    r.Job(Params(kScanGrayIR, 8, 160, kMethodFeederDuplex));
    // The test depends on this step: with gray device data there would be no colour to convert and
    // both chains would stay empty.
    ASSERT_EQ(r.Device().ScanMode, kScanColorIR);
    GetBackgroundToBuffer(&r.item);
    // Each side is 160 pixels x 3 bytes x 2 lines = 960; the chain makes one gray byte of each
    // pixel, hence the 320 below.
    EXPECT_EQ(ReadSizes(r), (std::vector<unsigned>{960, 960}));
    EXPECT_EQ(r.item.dwBackgroundFailed, 0u);
    ASSERT_EQ(r.item.dwBackgroundLength, 320u);
    // One level of tolerance, because the weighted sum of three equal channels may round.
    for (uint8_t v : Front(r))
        ASSERT_NEAR(v, 90, 1);
    for (uint8_t v : Rear(r))
        ASSERT_NEAR(v, 40, 1);
    EXPECT_EQ(Count("Background Front Page Image Process Count = 1"), 1u);
    EXPECT_EQ(Count("Background Rear Page Image Process Count = 1"), 1u);
    EXPECT_GE(Count("Color 24 to Gray 8"), 2u);

    // Three channels of 160 bytes from sides of 320: the third lies past the
    // side and keeps its value.
    const uint8_t front = Front(r)[0], rear = Rear(r)[0];
    // The channels start at bytes 0, 160 and 320 of a side. The first two are its two gray lines
    // and average to the same value; 220 and 0 are what the front and the rear hold for a channel
    // left alone.
    CountingPaddingValues(&r.item);
    EXPECT_EQ(Padding(r), (Bytes{front, front, 220, rear, rear, 0}));
}

TEST_F(BackgroundChains, RawDumpsAboveLevelTwo)
{
    for (unsigned level : {2u, 3u}) {
        // Empties the directory too, so the absent file at level 2 and the files at level 3 belong
        // to this pass.
        rig::StartLog(level);
        Rig r(Rig::Model("CTorbesk"));
        r.scanner->SetDuplexMode(DeviceDuplexMode(2));
        scansim::ScanSetup setup;
        setup.duplexMode = 2;
        r.dev.setScanSetup(setup);
        r.dev.calibration().setBacking({5}, {6});
        r.Job(Params(kScanGray, 8, 64, kMethodFeederDuplex));
        GetBackgroundToBuffer(&r.item);
        const std::string dir = "/tmp/DrvLog/";
        EXPECT_EQ(rig::Exists(dir + "ReadBackground_Front.raw"), level > 2);
        if (level > 2) {
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackground.txt"), "64 x 2");
            // The first dump is the read as it came: one block with the front's 128 bytes, then
            // the rear's. The De file is taken after the split, the Out files after the stages.
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackground_Front.raw"), std::string(128, 5) + std::string(128, 6));
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackgroundDe_Rear.raw"), std::string(128, 6));
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackgroundOut_Front.raw"), std::string(128, 5));
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackgroundOut_Rear.raw"), std::string(128, 6));
            EXPECT_EQ(rig::ReadFile(dir + "ReadBackgroundOut.txt"), "64 x 2");
        }
    }
}

TEST(Background, PaddingFromTheBackground)
{
    struct Case {
        const char* name;
        // The Rig built for the row takes the model over and deletes it, so a row can be run once
        // only.
        CScanner* model;
        SCANPARAMETER_UNION ap;
        unsigned duplexMode;
        Bytes front, rear;
        Bytes padding;
    };
    // As three planes of 8 bytes, positions 2-5 of the first hold 3, 4, 5, 6: 18 / 4 rounds down
    // to 4. The other two planes give 12 and 20 in the same way.
    Bytes ramp24(24);
    for (int i = 0; i < 24; ++i)
        ramp24[i] = uint8_t(i + 1);
    // The rear's planes run downwards: 198, 197, 196, 195 average to 196, then 188 and 180. Sides
    // mixed up would thus show in the result.
    Bytes down24(24);
    for (int i = 0; i < 24; ++i)
        down24[i] = uint8_t(200 - i);
    const Case cases[] = {
        // Bytes 2-5 of 8: (30 + 40 + 50 + 60) / 4.
        {"gray, 8 pixels", Rig::Model("CTorbesk"), Params(kScanGray, 8, 8, 1, 0, 1), 0,
         {10, 20, 30, 40, 50, 60, 70, 80}, {0}, {45, 220, 220, 0, 0, 0}},
        // Ten pixels, all white: the middle six bytes average 255.
        {"gray, 10 pixels", Rig::Model("CTorbesk"), Params(kScanGray, 8, 10, 1, 0, 1), 0, {255}, {0},
         {255, 220, 220, 0, 0, 0}},
        {"colour planes", new NoStages({19}), Params(kScanColor, 24, 8, 1, 0, 1), 0, ramp24, {0},
         {4, 12, 20, 0, 0, 0}},
        // The model's own chain unpacks the backing to RGB pixels: R of pixels 2-5 is 7, 10, 13, 16.
        {"colour through the model's chain", Rig::Model("CTorbesk"), Params(kScanColor, 24, 8, 1, 0, 1), 0, ramp24,
         {0}, {11, 12, 13, 0, 0, 0}},
        {"colour duplex", new NoStages({19}), Params(kScanColor, 24, 8, kMethodFeederDuplex, 0, 1), 2, ramp24,
         down24, {4, 12, 20, 196, 188, 180}},
        {"rear only over duplex", new RearByDuplex({19}), Params(kScanColor, 24, 8, kMethodFeederRear, 0, 1), 2,
         ramp24, down24, {196, 188, 180, 196, 188, 180}},
        {"one byte", Rig::Model("CTorbesk"), Params(kScanGray, 8, 1, 1, 0, 1), 0, {99}, {0},
         {0, 220, 220, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A unit of 8 would round the widths of 10 and 1 down; a unit of 1 keeps them.
        Rig r(c.model, 256, scansim::InquiryRecord().pixelUnits(8, c.ap.PixelNum == 8 ? 8 : 1, 8, 8, 8, 8));
        r.scanner->SetDuplexMode(DeviceDuplexMode(c.duplexMode));
        scansim::ScanSetup setup;
        setup.duplexMode = uint8_t(c.duplexMode);
        r.dev.setScanSetup(setup);
        r.dev.calibration().setBacking(c.front, c.rear);
        r.Job(c.ap);
        GetBackgroundToBuffer(&r.item);
        // A failed read leaves zeros, which would pass for the expected 0 in the one-byte row.
        // There the middle part is empty, so the 99 of the backing is not used.
        ASSERT_EQ(r.item.dwBackgroundFailed, 0u);
        CountingPaddingValues(&r.item);
        EXPECT_EQ(Padding(r), c.padding);
    }
}

TEST(Background, PaddingFromTheGammaTable)
{
    struct Case {
        const char* name;
        bool invert;  // feature 59
        unsigned entries;
        uint32_t mode;
        uint8_t filter;
        uint16_t compression;
        Bytes padding;
    };
    // Head 1 tables 1-3 give 60, 120, 180 at 220 (and at 440 of 512-entry
    // tables 70, 130, 190): the weighted gray is (60 + 360 + 360) / 6 = 130.
    const Case cases[] = {
        {"lineart, white gamma", false, 256, kScanLineart, 0, 0, {0, 220, 220, 0, 220, 220}},
        {"lineart inverted", true, 256, kScanLineart, 0, 0, {255, 220, 220, 255, 220, 220}},
        {"lineart, filter 1", false, 256, kScanLineart, 1, 0, {255, 220, 220, 255, 220, 220}},
        {"gray", false, 256, kScanGray, 0, 0, {130, 220, 220, 130, 220, 220}},
        {"gray, filter 2", false, 256, kScanGray, 2, 0, {120, 220, 220, 120, 220, 220}},
        {"gray, filter 5 counts as 0", false, 256, kScanGray, 5, 0, {130, 220, 220, 130, 220, 220}},
        {"gray, compressed", false, 256, kScanGray, 0, 1, {130, 220, 220, 130, 220, 220}},
        {"colour", false, 256, kScanColor, 0, 0, {60, 120, 180, 60, 120, 180}},
        {"IR", false, 256, kScanIR, 0, 0, {130, 128, 128, 130, 128, 128}},
        {"UV", false, 256, kScanUV, 0, 0, {0, 0, 0, 0, 0, 0}},
        {"512 entries, gray filter 1", false, 512, kScanGray, 1, 0, {70, 220, 220, 70, 220, 220}},
        {"512 entries, colour at 220", false, 512, kScanColor, 0, 0, {60, 120, 180, 60, 120, 180}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(new NoStages(c.invert ? std::vector<Device_Features>{59} : std::vector<Device_Features>{}), c.entries);
        for (unsigned t = 1; t <= 3; ++t) {
            // Only the front's tables are changed; the rear's keep 220 at this entry. Expecting
            // equal padding on both sides shows that the rear takes its colour from the front's
            // tables as well.
            r.item.pGammaTable[t * c.entries + 220] = uint8_t(60 * t);
            // Entry 440 is 220 scaled to 512 entries. The gray row reads it and gets 70, while the
            // colour row still reads entry 220 and gets 60, 120, 180.
            if (c.entries == 512)
                r.item.pGammaTable[t * c.entries + 440] = uint8_t(60 * t + 10);
        }
        SCANPARAMETER_UNION ap = Params(c.mode, c.mode == kScanColor ? 24 : c.mode <= 1 ? 1 : 8, 64, 1, c.filter);
        ap.Compression = c.compression;
        r.Job(ap);
        if (c.compression) {
            // A compressed client pads from the gamma table even with a background.
            r.dev.calibration().setBacking({77}, {77});
            GetBackgroundToBuffer(&r.item);
            ASSERT_NE(r.item.pBackgroundImage, nullptr);
        }
        // The other rows never read a background, so the gamma table is their one source. In the
        // compressed row a 77 in the result would mean that the background had been used.
        CountingPaddingValues(&r.item);
        EXPECT_EQ(Padding(r), c.padding);
    }
}

}  // namespace
