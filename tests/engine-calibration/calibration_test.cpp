// Lamp check, shading calibration, colour matrix, gamma sending and the gamma
// store against the emulated scanner.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "Calibration.h"
#include "DriverStatus.h"
#include "Rig.h"
#include "calibration_reference.h"

namespace {

using rig::Bytes;
using rig::Params;
using rig::Rig;
using Cmds = std::vector<std::string>;

// Status left by an off lamp, even when the check has just switched it on; a refused switch-on
// gives QX_SYSTEM_ERROR instead.
constexpr int32_t kLampOff = -2041;

// A base model object with exactly these features.
CScanner* WithFeatures(std::vector<Device_Features> features)
{
    // The list arrives by value, so the caller's stays without the terminator; an empty list makes
    // a model with no features.
    features.push_back(kFeatureListEnd);
    return new CScanner(features.data());
}

// ---- lamp ----

struct LampCase {
    const char* name;
    scansim::Lamp lamp;
    bool switchBit;  // inquiry byte 88 bit 5
    bool failRead, failSend;
    bool ok;
    int32_t status;
    Cmds commands;
};

TEST(Lamp, StatesAndSwitchOn)
{
    const LampCase cases[] = {
        {"ready", scansim::Lamp::Ready, false, false, false, true, 0, {"READ 0xA0"}},
        {"off", scansim::Lamp::Off, false, false, false, false, kLampOff, {"READ 0xA0"}},
        {"off, switched on", scansim::Lamp::Off, true, false, false, false, kLampOff, {"READ 0xA0", "SEND 0xA0"}},
        {"off, switch-on refused", scansim::Lamp::Off, true, false, true, false, QX_SYSTEM_ERROR,
         {"READ 0xA0", "SEND 0xA0"}},
        {"warming", scansim::Lamp::Warming, true, false, false, false, QX_WARM_UP, {"READ 0xA0"}},
        {"failed read", scansim::Lamp::Ready, false, true, false, false, QX_SYSTEM_ERROR, {"READ 0xA0"}},
    };
    for (const LampCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(Rig::Model("CKestrune"), 256, scansim::InquiryRecord().bit(88, 5, c.switchBit));
        // The 2 is the number of checks for which the lamp reports warming once it is on; the next
        // test counts them.
        r.dev.calibration().setLamp(c.lamp, 2);
        if (c.failRead)
            r.dev.addFault(scansim::Fault::status(1, scansim::Match(0xA8, 0xA0)));
        if (c.failSend)
            r.dev.addFault(scansim::Fault::status(1, scansim::Match(0xAA, 0xA0)));
        EXPECT_EQ(DoLightCheck(&r.item), c.ok);
        EXPECT_EQ(r.item.lLastStatus, c.status);
        EXPECT_EQ(r.Commands(), c.commands);
        // Two commands mean that a switch-on was sent. It takes an off lamp and the inquiry bit
        // together: a warming lamp is left alone, and without the bit an off lamp is only
        // reported.
        if (c.commands.size() == 2) {
            EXPECT_EQ(r.dev.lastSent(0xA0), (Bytes{0, 0, 1, 5, 1}));
        }
    }
}

TEST(Lamp, SwitchedOnLampWarmsUpThenIsReady)
{
    Rig r(Rig::Model("CKestrune"), 256, scansim::InquiryRecord().bit(88, 5));
    r.dev.calibration().setLamp(scansim::Lamp::Off, 2);
    // The check that switches the lamp on still reports it as off. Two checks then find it
    // warming, and the fourth finds it ready.
    EXPECT_FALSE(DoLightCheck(&r.item));
    EXPECT_EQ(r.item.lLastStatus, kLampOff);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(DoLightCheck(&r.item));
        EXPECT_EQ(r.item.lLastStatus, QX_WARM_UP);
    }
    // Zeroed by hand, so the 0 below shows that a ready lamp sets no error, not that it clears an
    // old one.
    r.item.lLastStatus = 0;
    EXPECT_TRUE(DoLightCheck(&r.item));
    EXPECT_EQ(r.item.lLastStatus, 0);
}

// ---- calibration ----

// The shading table the driver should send for the samples the sim gave.
std::vector<uint16_t> Reference(const Bytes& data, unsigned w, unsigned l, unsigned bytes, bool color,
                                const unsigned targets[3], unsigned filter)
{
    // Used for one-channel data only: filter 1 takes the first target, 3 the third, and 0 or 2 the
    // middle one. Colour data uses each channel's own target.
    const unsigned gray = filter == 1 ? targets[0] : filter == 3 ? targets[2] : targets[1];
    // The samples start after the 5 head bytes of the READ answer.
    return scansim::reference::Gains(data.data() + 5, w, l, bytes, color, targets, gray);
}

Bytes Block(unsigned channel, const uint16_t* values, unsigned w)
{
    // The length counts the 7 head bytes and stands high byte first, while the values follow low
    // byte first. For 6 pixels it is 2 x 6 + 7 = 19.
    Bytes b = {0, 0, 0, uint8_t((2 * w + 7) >> 8), uint8_t(2 * w + 7), 0, uint8_t(channel)};
    for (unsigned p = 0; p < w; ++p) {
        b.push_back(uint8_t(values[p]));
        b.push_back(uint8_t(values[p] >> 8));
    }
    return b;
}

using scansim::reference::Strip;

// `color` decides between READ 0x62 and READ 0x61, `blocks` how many SEND 0x82 follow. The two are
// separate: colour samples may end in a single block.
struct CalibrationCase {
    const char* name;
    std::vector<Device_Features> features;
    uint32_t mode;
    uint8_t filter;
    uint8_t flags;
    unsigned bytes;
    bool color;
    unsigned blocks;
    std::initializer_list<uint16_t> targets;
};

TEST(Calibration, ChannelsBlocksAndValuesByteExact)
{
    const CalibrationCase cases[] = {
        {"gray f0 uses T1", {}, kScanGray, 0, 0, 1, false, 1, {100, 150, 200}},
        {"gray f1 uses T0", {}, kScanGray, 1, 0, 2, false, 1, {100, 150, 200}},
        {"gray f2 uses T1", {}, kScanGray, 2, 0, 1, false, 1, {100, 150, 200}},
        {"gray f3 uses T2", {}, kScanGray, 3, 0, 2, false, 1, {100, 150, 200}},
        {"colour mode, three blocks", {}, kScanColor, 0, 0x01, 2, true, 3, {180, 200, 220}},
        {"colour mode, one block", {}, kScanColor, 0, 0x00, 1, true, 1, {180, 200, 220}},
        {"feature 26, filter 0", {26}, kScanGray, 0, 0x01, 1, true, 3, {180, 200, 220}},
        {"feature 26, filter 2", {26}, kScanGray, 2, 0x01, 1, false, 1, {180, 200, 220}},
        {"feature 25 and flag bit 3", {25}, kScanGray, 0, 0x09, 2, true, 3, {180, 200, 220}},
        {"feature 25 without flag bit 3", {25}, kScanGray, 0, 0x01, 2, false, 1, {180, 200, 220}},
        {"feature 25 ignored beside 26", {25, 26}, kScanGray, 1, 0x09, 2, false, 1, {180, 200, 220}},
        // No table is defined for these flags; it is made and sent all the same.
        {"flag bit 4 without bit 0", {}, kScanColor, 0, 0x10, 1, true, 1, {180, 200, 220}},
        // Each channel its own target; 0 gives 0x4000.
        {"colour with T0 = 0", {}, kScanColor, 0, 0x01, 2, true, 3, {0, 200, 220}},
        // T x 2^22 above 32 bits.
        {"target 1100", {}, kScanGray, 0, 0, 2, false, 1, {0, 1100, 0}},
    };
    for (const CalibrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(WithFeatures(c.features));
        // The data has the same size for gray and colour, so in colour the nine lines are shared
        // by three channels; the line count is therefore a multiple of 3.
        const unsigned w = 6, l = 9;
        r.dev.calibration().setup(Strip(w, l, c.bytes, c.flags, c.targets));
        r.Job(Params(c.mode, c.mode == kScanColor ? 24 : 8, 64, kMethodFeederFront, c.filter));
        ASSERT_TRUE(DoCalibration(&r.item, nullptr));
        const uint16_t data = c.color ? 0x62 : 0x61;
        // The whole exchange in order: the setup, the samples, then the tables. Comparing the full
        // list also catches an extra command.
        Cmds expected = {"READ 0x60", c.color ? "READ 0x62" : "READ 0x61"};
        expected.insert(expected.end(), c.blocks, "SEND 0x82");
        ASSERT_EQ(r.Commands(), expected);
        const Bytes samples = r.Data(0xA8, data).at(0);
        // 6 x 1 x 9 + 5 = 59 bytes for one-byte samples, 113 for two-byte ones.
        ASSERT_EQ(samples.size(), w * c.bytes * l + 5);
        const unsigned targets[3] = {c.targets.begin()[0], c.targets.begin()[1], c.targets.begin()[2]};
        const std::vector<uint16_t> table = Reference(samples, w, l, c.bytes, c.color, targets, c.filter);
        const std::vector<Bytes> sent = r.Data(0xAA, 0x82);
        // Three blocks are numbered 0 to 2, each with its own row of the table. A single block
        // always carries channel number 2 and the first row, also when the samples were colour.
        for (unsigned b = 0; b < c.blocks; ++b)
            EXPECT_EQ(sent.at(b), Block(c.blocks == 3 ? b : 2, table.data() + b * w, w)) << "block " << b;
        // A target of 0 makes the quotient 0, which the lower clamp lifts to 0x4000. The samples
        // then no longer matter, so the block can be written down directly.
        if (c.targets.begin()[0] == 0 && c.color) {
            EXPECT_EQ(sent[0], Block(0, std::vector<uint16_t>(w, 0x4000).data(), w));
        }
        // 1,100 x 2^22 is 4,613,734,400. Divided by even the largest two-byte mean it gives about
        // 70,400, above 0xFFFF. Cut to 32 bits the product would be 318,767,104 and the values
        // would fall to the lower clamp.
        if (c.targets.begin()[1] == 1100) {
            EXPECT_EQ(sent[0], Block(2, std::vector<uint16_t>(w, 0xFFFF).data(), w));
        }
    }
}

TEST(Calibration, NotNeededReadsOnce)
{
    Rig r(Rig::Model("CKestrune"));
    scansim::CalibrationSetup s = Strip(4, 3, 1, 0, {200, 200, 200});
    // In this state DoCalibration is done after the first read. Its result is the same true as
    // after a full calibration, so only the command list tells the two apart.
    s.state = 3;
    r.dev.calibration().setup(s);
    r.Job(Params(kScanColor, 24, 64));
    EXPECT_TRUE(DoCalibration(&r.item, nullptr));
    EXPECT_EQ(r.Commands(), (Cmds{"READ 0x60"}));
}

TEST(Calibration, ColumnMeansAtTheClamps)
{
    // Two-byte samples: 51,200 gives 0x4000 at T = 200, 100 gives 0xFFFF, and
    // 0 counts as a mean of 1.
    Rig r(WithFeatures({}));
    scansim::CalibrationSetup s = Strip(3, 4, 2, 0, {0, 200, 0});
    s.white = {51200, 100, 0};
    // Without noise each column's mean is exactly its white value. Then 200 x 2^22 = 838,860,800
    // divided by 51,200 is 16,384, and by 100 it is far above the top. Counting a mean of 0 as 1
    // avoids a division by zero.
    s.noise = 0;
    r.dev.calibration().setup(s);
    r.Job(Params(kScanGray, 8, 64));
    ASSERT_TRUE(DoCalibration(&r.item, nullptr));
    const uint16_t values[3] = {0x4000, 0xFFFF, 0xFFFF};
    EXPECT_EQ(r.Data(0xAA, 0x82).at(0), Block(2, values, 3));
}

TEST(Calibration, UnusableSampleSizeSendsNothing)
{
    for (unsigned bytes : {0u, 3u}) {
        Rig r(WithFeatures({}));
        r.dev.calibration().setup(Strip(4, 3, bytes, 0, {200, 200, 200}));
        r.Job(Params(kScanGray, 8, 64));
        // The sample size is known once READ 0x60 is answered, and 0 or 3 bytes ends the work
        // there: no samples are fetched. The error appears both in the item and in the io object.
        EXPECT_FALSE(DoCalibration(&r.item, nullptr)) << bytes;
        EXPECT_EQ(r.item.lLastStatus, QX_UNKNOWN_ERROR);
        EXPECT_EQ(r.io.GetStatus(), QX_UNKNOWN_ERROR);
        EXPECT_EQ(r.Commands(), (Cmds{"READ 0x60"}));
    }
}

TEST(Calibration, FailedReadOrSendStops)
{
    struct Case {
        int opcode, dataType;
        // Matching commands let through before the fault strikes: with 1 the first table is
        // accepted and the second fails.
        unsigned skip;
        Cmds commands;
    };
    const Case cases[] = {
        {0xA8, 0x60, 0, {"READ 0x60"}},
        {0xA8, 0x62, 0, {"READ 0x60", "READ 0x62"}},
        {0xAA, 0x82, 0, {"READ 0x60", "READ 0x62", "SEND 0x82"}},
        {0xAA, 0x82, 1, {"READ 0x60", "READ 0x62", "SEND 0x82", "SEND 0x82"}},
    };
    for (const Case& c : cases) {
        Rig r(WithFeatures({}));
        r.dev.calibration().setup(Strip(4, 3, 1, 0x01, {200, 200, 200}));
        // Set before Job, but matched by opcode and data type, so the window that Job sends is not
        // hit.
        r.dev.addFault(scansim::Fault::status(1, scansim::Match(c.opcode, c.dataType, c.skip)));
        r.Job(Params(kScanColor, 24, 64));
        EXPECT_FALSE(DoCalibration(&r.item, nullptr));
        EXPECT_EQ(r.io.GetStatus(), QX_SYSTEM_ERROR);
        // Three blocks were due in this setup; the list ends with the command that failed, so
        // nothing is sent after a failure.
        EXPECT_EQ(r.Commands(), c.commands);
    }
}

TEST(BubbleSortTest, TrimmedMeans)
{
    unsigned short column[4] = {51200, 51200, 51200, 0};
    // One 51,200 is dropped and the 0 stays: (51,200 + 51,200 + 0) / 3 = 34,133. With so few
    // values a single dark line still pulls the mean down.
    EXPECT_EQ(BubbleSort(column, 4), 34133);
    unsigned short one[1] = {777};
    EXPECT_EQ(BubbleSort(one, 1), 777);
    EXPECT_EQ(BubbleSort(nullptr, 0), 0);
    // n = 7: s = 2, h = 1: the smallest and the largest of the first six go.
    unsigned short seven[7] = {50, 10, 90, 30, 70, 20, 1000};
    // 10 and 90 go, and the sum 1,170 / 5 gives 234. The 1,000 lies outside the trimmed group and
    // stays, although it is the largest, so the order of the lines matters.
    EXPECT_EQ(BubbleSort(seven, 7), (50 + 30 + 70 + 20 + 1000) / 5);
    // 255 two-byte maxima do not overflow the sum.
    std::vector<unsigned short> full(255, 0xFFFF);
    EXPECT_EQ(BubbleSort(full.data(), 255), 0xFFFF);
}

class CalibrationDumps : public rig::LogTest {};

TEST_F(CalibrationDumps, LevelsOneAndTwo)
{
    for (unsigned level : {1u, 2u}) {
        // Each level starts with an empty directory and a new log, so the counts of 1 and the
        // absent files at level 1 hold for this pass alone.
        rig::StartLog(level);
        Rig r(WithFeatures({}));
        r.dev.calibration().setup(Strip(4, 3, 2, 0x01, {200, 210, 220}));
        r.Job(Params(kScanColor, 24, 64));
        ASSERT_TRUE(DoCalibration(&r.item, nullptr));
        EXPECT_EQ(Count("=>DoCalibration"), 1u);
        EXPECT_EQ(Count("<=DoCalibration ret=1"), 1u);
        EXPECT_EQ(Count("Calibration data"), 1u);
        EXPECT_EQ(Count("Calibration send"), 1u);
        const std::vector<Bytes> sent = r.Data(0xAA, 0x82);
        ASSERT_EQ(sent.size(), 3u);
        // One file per channel, holding the values of its block without the 7 head bytes.
        const char* channel[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(rig::ReadFile(std::string("/tmp/DrvLog/") + channel[c]),
                      std::string(sent[c].begin() + 7, sent[c].end()));
        const std::string f = rig::ReadFile("/tmp/DrvLog/CaliF.Raw");
        // A head of 44 bytes, then 4 pixels x 3 channels x 2 bytes.
        ASSERT_EQ(f.size(), 44u + 24);
        EXPECT_EQ(f.substr(0, 4), "CALI");
        // Of these words the fourth and the sixth follow the width: 4 and 8 here, 2 and 4 in the
        // one-channel test. The comparison is in the host's byte order.
        const uint16_t head[6] = {3, 16, 1, 4, 12, 8};
        EXPECT_EQ(std::memcmp(f.data() + 4, head, sizeof head), 0);
        // The first 8 bytes are red's four values in a row.
        EXPECT_EQ(f.substr(44, 8), std::string(sent[0].begin() + 7, sent[0].end()));
        EXPECT_EQ(rig::Exists("/tmp/DrvLog/CaliRaw.txt"), level >= 2);
        EXPECT_EQ(rig::Exists("/tmp/DrvLog/CaliH.Raw"), level >= 2);
        if (level >= 2) {
            EXPECT_EQ(rig::ReadFile("/tmp/DrvLog/CaliRaw.txt"),
                      "CaliRaw\nbyte per pixel = 2\nWidth = 4\nLength = 3\n");
            const Bytes samples = r.Data(0xA8, 0x62).at(0);
            EXPECT_EQ(rig::ReadFile("/tmp/DrvLog/Cali.Raw"), std::string(samples.begin() + 5, samples.end()));
            const std::string h = rig::ReadFile("/tmp/DrvLog/CaliH.Raw");
            // The 24 bytes are the samples themselves: 4 pixels x 2 bytes x 3 lines, with all
            // channels within the three lines.
            ASSERT_EQ(h.size(), 44u + 24);
            const uint16_t hh[6] = {3, 16, 1, 4, 12, 8};
            EXPECT_EQ(std::memcmp(h.data() + 4, hh, sizeof hh), 0);
            uint32_t flags = 0;
            std::memcpy(&flags, h.data() + 20, 4);
            // The same 1 stands here in the one-channel test, whose setup flags are 0, so this
            // word is not a copy of the setup's flags.
            EXPECT_EQ(flags, 1u);
        }
    }
}

TEST_F(CalibrationDumps, OneChannelDumpsThreeTimesEach)
{
    rig::StartLog(2);
    Rig r(WithFeatures({}));
    r.dev.calibration().setup(Strip(2, 3, 1, 0, {200, 210, 220}));
    r.Job(Params(kScanGray, 8, 64));
    ASSERT_TRUE(DoCalibration(&r.item, nullptr));
    const Bytes samples = r.Data(0xA8, 0x61).at(0);
    // A gray sample is written three times in a row, which gives the dump three channels like that
    // of a colour calibration.
    std::string tripled;
    for (size_t i = 5; i < samples.size(); ++i)
        tripled += std::string(3, char(samples[i]));
    const std::string h = rig::ReadFile("/tmp/DrvLog/CaliH.Raw");
    EXPECT_EQ(h.substr(44), tripled);
    uint32_t flags = 0;
    std::memcpy(&flags, h.data() + 20, 4);
    EXPECT_EQ(flags, 1u);
    const Bytes block = r.Data(0xAA, 0x82).at(0);
    const std::string values(block.begin() + 7, block.end());
    // The single block goes to the R file even though its channel number is 2, and no G file is
    // made.
    EXPECT_EQ(rig::ReadFile("/tmp/DrvLog/CaliR.Raw"), values);
    EXPECT_FALSE(rig::Exists("/tmp/DrvLog/CaliG.Raw"));
    const std::string f = rig::ReadFile("/tmp/DrvLog/CaliF.Raw");
    const uint16_t head[6] = {3, 16, 1, 2, 12, 4};
    EXPECT_EQ(std::memcmp(f.data() + 4, head, sizeof head), 0);
    // Here each value stands three times side by side, like the samples in CaliH.Raw.
    EXPECT_EQ(f.substr(44, 6), values.substr(0, 2) + values.substr(0, 2) + values.substr(0, 2));
}

// A white page scanned after the calibration comes out flat: every sample
// within one level of its channel's target.
TEST(Calibration, CalibratedWhitePageIsFlat)
{
    struct Case {
        uint32_t mode;
        uint8_t bits;
        std::initializer_list<uint16_t> targets;
    };
    for (const Case& c : {Case{kScanGray, 8, {0, 230, 0}}, Case{kScanColor, 24, {200, 230, 245}}}) {
        Rig r(WithFeatures({}));
        const unsigned w = 64, lines = 4, pixelBytes = c.bits / 8;
        scansim::CalibrationSetup s = Strip(w, 12, 2, 0x01, c.targets);
        // Noise makes the lines differ, so the means have to even it out over the 12 lines.
        s.noise = 150;
        r.dev.calibration().setup(s);
        scansim::ScanSetup setup;
        setup.applyCorrections = true;
        r.dev.setScanSetup(setup);
        // Linked before the calibration, when no table has been sent; the second scan is expected
        // to follow the tables that DoCalibration sends in between.
        r.dev.setCorrections(r.dev.calibration().corrections());
        r.Job(Params(c.mode, c.bits, w));
        scansim::Sheet white;
        // Twice the bytes that one scan reads: 512 for the gray page of 256. Two such sheets are
        // loaded because each scan uses up one.
        white.front.samples.assign(w * pixelBytes * 2 * lines, 255);
        r.dev.loadSheets({white, white});
        Bytes page(w * pixelBytes * lines);
        // One reserve, read and release per sheet. A failed ASSERT leaves the lambda, not the
        // test, so the checks after it still run on whatever the page buffer holds.
        auto scan = [&] {
            ASSERT_TRUE(r.io.ReserveUnit(0));
            ASSERT_TRUE(r.io.Read(page.data(), unsigned(page.size()), 0));
            ASSERT_TRUE(r.io.ReleaseUnit(0));
        };
        // Before calibration the page follows the white profile.
        scan();
        // Shows that there is something to correct; on a page that was flat from the start the
        // second check would prove nothing.
        EXPECT_GT(*std::max_element(page.begin(), page.end()) - *std::min_element(page.begin(), page.end()), 30);
        ASSERT_TRUE(DoCalibration(&r.item, nullptr));
        scan();
        for (size_t i = 0; i < page.size(); ++i) {
            // Colour bytes lie pixel by pixel, so i % 3 is the channel; gray with filter 0 uses
            // the middle target.
            const unsigned target = pixelBytes == 3 ? c.targets.begin()[i % 3] : c.targets.begin()[1];
            ASSERT_LE(std::abs(int(page[i]) - int(target)), 1) << "byte " << i;
        }
    }
}

// ---- colour matrix ----

TEST(ColorMatrix, Words)
{
    // A word is a sign bit 0x1000, the whole part times 0x400 and the fraction in thousandths:
    // -1.5 is 0x1000 + 0x400 + 500 = 0x15F4. It lies in memory high byte first, which is why bytes
    // are compared and not numbers.
    const uint16_t minus15 = ConvertDoubleToColorMatrixWord(-1.5);
    EXPECT_EQ(std::memcmp(&minus15, "\x15\xF4", 2), 0);
    const uint16_t one = ConvertDoubleToColorMatrixWord(1.0), half = ConvertDoubleToColorMatrixWord(-0.5);
    EXPECT_EQ(std::memcmp(&one, "\x04\x00", 2), 0);
    EXPECT_EQ(std::memcmp(&half, "\x11\xF4", 2), 0);

    struct Case {
        uint32_t mode;
        uint8_t filter;
        std::vector<uint16_t> words;
    };
    // In thousandths the first row is 299, 587, 114, the usual luma weights, which add up to 1.
    // The second is 500, -418, -81.
    const std::vector<uint16_t> ycc = {0x012B, 0x024B, 0x0072, 0x01F4, 0x11A2, 0x1051, 0x10A8, 0x114B, 0x01F4};
    const std::vector<uint16_t> identity = {0x0400, 0, 0, 0, 0x0400, 0, 0, 0, 0x0400};
    // Gray without a filter repeats the luma row, so all three outputs carry the same gray. With a
    // filter the channels stay apart, hence the identity for filter 2.
    const std::vector<uint16_t> luma = {0x012B, 0x024B, 0x0072, 0x012B, 0x024B, 0x0072, 0x012B, 0x024B, 0x0072};
    const Case cases[] = {
        {kScanColorYCC422, 0, ycc}, {kScanColorYCC420, 0, ycc}, {kScanColor, 0, identity},
        {kScanGray, 2, identity},   {kScanGray, 0, luma},
    };
    for (const Case& c : cases) {
        Rig r(WithFeatures({}));
        r.Job(Params(c.mode, c.mode == kScanGray ? 8 : 24, 64, kMethodFeederFront, c.filter));
        ASSERT_TRUE(DoSendYCCMatrix(&r.item));
        Bytes expected;
        // These words are plain numbers, so they are split high byte first to give the 18 bytes on
        // the wire.
        for (uint16_t w : c.words) {
            expected.push_back(uint8_t(w >> 8));
            expected.push_back(uint8_t(w));
        }
        EXPECT_EQ(r.dev.lastSent(0x83), expected) << std::hex << c.mode;
    }
}

// ---- gamma ----

// Slot k of the store holds byte (i + 37k) & 0xFF at i.
void FillSlots(Rig& r)
{
    const unsigned n = r.item.wGammaRearOffset / 4;
    // The steps of 37 start the slots at 0, 37, 74, 111, 148, 185, 222 and 3, so no two tables are
    // alike and a block made from the wrong slot is noticed.
    for (unsigned k = 0; k < 8; ++k) {
        for (unsigned i = 0; i < n; ++i)
            r.item.pGammaTable[k * n + i] = uint8_t(i + 37 * k);
    }
}

Bytes GammaBlock(Rig& r, unsigned slot, unsigned channel, bool invert)
{
    const unsigned n = r.item.wGammaRearOffset / 4;
    // The length counts the 8 head bytes, high byte first: 256 + 8 = 264 is 0x01 0x08.
    Bytes b = {0, 0, 1, uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, uint8_t(channel), 8};
    Bytes table(r.item.pGammaTable + slot * n, r.item.pGammaTable + (slot + 1) * n);
    SCANPARAMETER_UNION p = r.Device();
    // The model's adjustment works on a copy, so the store keeps the client's values. Inversion
    // comes after it; in the other order the adjustment would see inverted values.
    r.scanner->AdjustSendingGammaTable(table.data(), uint8_t(slot), n, &p);
    for (uint8_t v : table)
        b.push_back(invert ? uint8_t(~v) : v);
    return b;
}

TEST(Gamma, RowsOfTheTable)
{
    struct Case {
        const char* name;
        std::vector<Device_Features> features;
        uint32_t mode;
        uint8_t filter;
        std::vector<std::pair<unsigned, unsigned>> blocks;  // slot, channel
    };
    // Colour modes ignore the filter and send slots 1-3 to their own channels, as gray does with
    // filter 0. Otherwise filter f sends slot f to channel f - 1, or to all three with feature 27.
    // Feature 43, and feature 6 for YCC, take slot 4 instead.
    const Case cases[] = {
        {"device YCC with feature 6", {6}, kScanColorYCC422, 0, {{4, 0}, {4, 1}, {4, 2}}},
        {"feature 43, colour", {43}, kScanColor, 0, {{4, 0}, {4, 1}, {4, 2}}},
        {"feature 43, gray filter 0", {43}, kScanGray, 0, {{4, 0}, {4, 1}, {4, 2}}},
        {"feature 43, filter 2", {43}, kScanGray, 2, {{4, 1}}},
        {"gray filter 0", {}, kScanGray, 0, {{1, 0}, {2, 1}, {3, 2}}},
        {"device JPEG colour", {}, kScanColorJPEG2, 2, {{1, 0}, {2, 1}, {3, 2}}},
        {"device YCC without feature 6", {}, kScanColorYCC420, 3, {{1, 0}, {2, 1}, {3, 2}}},
        {"feature 27, filter 2", {27}, kScanGray, 2, {{2, 0}, {2, 1}, {2, 2}}},
        {"filter 2", {}, kScanGray, 2, {{2, 1}}},
        {"lineart filter 3", {}, kScanLineart, 3, {{3, 2}}},
        {"feature 33 inverts", {33}, kScanGray, 0, {{1, 0}, {2, 1}, {3, 2}}},
    };
    for (unsigned entries : {256u, 512u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Rig r(WithFeatures(c.features), entries);
            FillSlots(r);
            r.Job(Params(c.mode, c.mode == kScanGray ? 8 : c.mode == kScanLineart ? 1 : 24, 64, kMethodFeederFront,
                         c.filter));
            ASSERT_TRUE(DoSendGammaTable(&r.item));
            const std::vector<Bytes> sent = r.Data(0xAA, 0x81);
            ASSERT_EQ(sent.size(), c.blocks.size());
            // Feature 33 changes the bytes and not the choice of slots, so its row lists the same
            // blocks as plain gray.
            const bool invert = std::find(c.features.begin(), c.features.end(), 33u) != c.features.end();
            for (size_t b = 0; b < sent.size(); ++b)
                EXPECT_EQ(sent[b], GammaBlock(r, c.blocks[b].first, c.blocks[b].second, invert)) << b;
        }
    }
}

TEST(Gamma, ModelAdjustsTheSentTable)
{
    // A colour drop-out model (feature 27) with its own adjustment.
    Rig r(Rig::Model("CTorbesk_OstwickColorDrop"));
    FillSlots(r);
    r.Job(Params(kScanGray, 8, 64, kMethodFeederFront, 2));
    ASSERT_TRUE(DoSendGammaTable(&r.item));
    const std::vector<Bytes> sent = r.Data(0xAA, 0x81);
    ASSERT_EQ(sent.size(), 3u);
    const Bytes plain(r.item.pGammaTable + 2 * 256, r.item.pGammaTable + 3 * 256);
    // Two checks are needed: the block differs from the stored slot, so an adjustment took place,
    // and it equals what the model's own function makes of that slot.
    EXPECT_NE(Bytes(sent[0].begin() + 8, sent[0].end()), plain);
    EXPECT_EQ(sent[0], GammaBlock(r, 2, 0, false));
}

TEST(Gamma, FilterOutsideTheStoreAndFailedSend)
{
    for (const std::vector<Device_Features>& features : {std::vector<Device_Features>{}, {27}}) {
        Rig r(WithFeatures(features));
        // Filter 4 would point past the three colour slots. It is refused before anything is sent,
        // with or without feature 27.
        r.Job(Params(kScanGray, 8, 64, kMethodFeederFront, 4));
        EXPECT_FALSE(DoSendGammaTable(&r.item));
        EXPECT_EQ(r.io.GetStatus(), QX_PARAMETER_ERROR);
        EXPECT_TRUE(r.Commands().empty());
    }
    Rig r(WithFeatures({}));
    r.dev.addFault(scansim::Fault::status(1, scansim::Match(0xAA, 0x81)));
    r.Job(Params(kScanColor, 24, 64));
    EXPECT_FALSE(DoSendGammaTable(&r.item));
    EXPECT_EQ(r.io.GetStatus(), QX_SYSTEM_ERROR);
    // The first of three blocks fails and the other two are not tried.
    EXPECT_EQ(r.Commands(), (Cmds{"SEND 0x81"}));
}

// ---- gamma store ----

class GammaStore : public rig::LogTest {};

TEST_F(GammaStore, Destinations)
{
    struct Case {
        int head, filter;
        std::vector<unsigned> slots;
    };
    // Filter f picks slot f for head 1, slot 4 + f for head 2 and both for head 0. Filter 0 means
    // slot 0 or 4 for a single head, but with head 0 it sets the six colour slots and leaves 0 and
    // 4 alone.
    const Case cases[] = {
        {0, 0, {1, 2, 3, 5, 6, 7}}, {0, 2, {2, 6}}, {1, 0, {0}}, {1, 3, {3}}, {2, 0, {4}}, {2, 1, {5}},
    };
    for (unsigned entries : {256u, 512u}) {
        for (const Case& c : cases) {
            Rig r(WithFeatures({}), entries);
            const unsigned n = entries;
            const Bytes before(r.item.pGammaTable, r.item.pGammaTable + 8 * n);
            Bytes table(n, 0x5A);
            // Cleared first, so the 1 checked below must come from the call.
            r.item.blBackgroundInvalid = 0;
            EXPECT_EQ(IntenalSetGamma(&r.item, table.data(), int(n), 8, c.filter, c.head), 0);
            for (unsigned k = 0; k < 8; ++k) {
                const bool set = std::find(c.slots.begin(), c.slots.end(), k) != c.slots.end();
                const Bytes now(r.item.pGammaTable + k * n, r.item.pGammaTable + (k + 1) * n);
                EXPECT_EQ(now, set ? table : Bytes(before.begin() + k * n, before.begin() + (k + 1) * n))
                    << "head " << c.head << " filter " << c.filter << " slot " << k;
            }
            EXPECT_EQ(r.item.blBackgroundInvalid, 1);
        }
    }
    // Two store sizes times six rows; all of them write to the one log begun in SetUp.
    EXPECT_GE(Count("=> IntenalSetGamma"), 12u);
    EXPECT_GE(Count(" Size=256   bits=8   Filter=2   head=0"), 1u);
    EXPECT_GE(Count("<= IntenalSetGamma"), 12u);
}

TEST_F(GammaStore, RefusalsChangeNothing)
{
    struct Case {
        int size, filter, head;
        bool nullTable;
        const char* line;
    };
    // The size must equal the store's 256 entries: half and double are both refused. Rows with a
    // null line are checked for the refusal alone, not for a log entry.
    const Case cases[] = {
        {256, 0, 3, false, "Illegal head =3"},   {256, 0, -1, false, "Illegal head =-1"},
        {256, 4, 1, false, "Illegal Filter =4"}, {256, 4, 0, false, "Illegal Filter =4"},
        {128, 1, 1, false, nullptr},             {512, 0, 0, false, nullptr},
        {256, 1, 1, true, nullptr},
    };
    for (const Case& c : cases) {
        Rig r(WithFeatures({}));
        const Bytes before(r.item.pGammaTable, r.item.pGammaTable + 2048);
        // As long as the largest size passed, so even a call accepted by mistake would read inside
        // the buffer.
        Bytes table(512, 0x33);
        r.item.blBackgroundInvalid = 0;
        EXPECT_EQ(IntenalSetGamma(&r.item, c.nullTable ? nullptr : table.data(), c.size, 8, c.filter, c.head),
                  QX_PARAMETER_ERROR);
        EXPECT_EQ(Bytes(r.item.pGammaTable, r.item.pGammaTable + 2048), before);
        EXPECT_EQ(r.item.blBackgroundInvalid, 0);
        if (c.line) {
            EXPECT_GE(Count(c.line), 1u) << c.line;
        }
    }
}

TEST_F(GammaStore, InJobOnlyWarns)
{
    Rig r(WithFeatures({}));
    r.item.dwInJob = 1;
    r.item.blBackgroundInvalid = 0;
    // A copy of slot 1, the one that head 1 with filter 1 writes to.
    Bytes same(r.item.pGammaTable + 256, r.item.pGammaTable + 512);
    EXPECT_EQ(IntenalSetGamma(&r.item, same.data(), 256, 8, 1, 1), 0);
    EXPECT_EQ(Count("WARNING: GammaTable set different value in job"), 0u);
    Bytes other(256, 9);
    // A different table in a job is reported as a success but not stored: slot 1 keeps its values
    // and the background stays valid. The 0 returned does not tell the caller this; the log line
    // does.
    EXPECT_EQ(IntenalSetGamma(&r.item, other.data(), 256, 8, 1, 1), 0);
    EXPECT_EQ(Count("WARNING: GammaTable set different value in job"), 1u);
    EXPECT_EQ(Bytes(r.item.pGammaTable + 256, r.item.pGammaTable + 512), same);
    EXPECT_EQ(r.item.blBackgroundInvalid, 0);
    // An equal table outside a job keeps the background valid.
    r.item.dwInJob = 0;
    EXPECT_EQ(IntenalSetGamma(&r.item, same.data(), 256, 8, 1, 1), 0);
    EXPECT_EQ(r.item.blBackgroundInvalid, 0);
}

}  // namespace
