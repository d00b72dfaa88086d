// Calibration, colour matrix and gamma tables of a job against the emulated
// scanner behind DoIo: which commands go out, the gains against a reference
// made from the samples the device handed over, skips, failures and dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "FailingAllocation.h"
#include "ModelGamma.h"
#include "Calibration.h"
#include "ScannerModels.h"
#include "ScanInitial.h"
#include "ServiceBench.h"
#include "Transcript.h"
#include "calibration_reference.h"
#include "DriverExports.h"

namespace {

using bench::Bytes;
using Cmds = std::vector<std::string>;

// A model that records the gamma hook's calls.
class SetModel : public CScanner {
public:
    // Takes the feature list as a bare pointer and leaves its handling to CScanner.
    explicit SetModel(const Device_Features* list) : CScanner(list) {}
    // Notes the colour and the record's address and leaves the table as it came; with shape set,
    // entry 0 becomes a mark that a test can look for in the data sent.
    void AdjustSendingGammaTable(uint8_t* table, uint8_t colour, tagScanParameter* parameter) override
    {
        hookTables.push_back(colour);
        hookParameter = parameter;
        if (shape)
            table[0] = 0x5A;
    }
    std::vector<uint8_t> hookTables;
    tagScanParameter* hookParameter = nullptr;
    bool shape = false;
};

tagScanParameter Record(uint8_t mode, uint8_t filter, uint8_t method = 1, uint16_t ext = 0)
{
    // The value initialisation zeroes every field that is not set below, so two records differ
    // just in these four arguments.
    tagScanParameter p{};
    p.ScanMode = mode;
    p.ColorFilter = filter;
    p.ScanMethod = method;
    p.ExtScanParam = ext;
    return p;
}

class JobSetup : public bench::ServiceBench {
protected:
    // Replaces the fixture's model and puts the same record into both globals. Call it before the
    // driver function under test: it empties the transcript last, and the tests index commands
    // from that point.
    void Model(std::vector<Device_Features> features, const tagScanParameter& p)
    {
        // The constructor gets a pointer without a length, so the appended 0 closes the list: {27}
        // goes in as 27, 0.
        features.push_back(0);
        // model owns the object; set is a second pointer that reaches the hook's fields and holds
        // until the next Model call replaces the object.
        set = new SetModel(features.data());
        model.reset(set);
        pScanner = set;
        gNewScanParameter = p;
        gSaveScanParameter = p;
        device.clearTranscript();
    }
    Cmds Sent() const { return bench::Sent(device); }
    SetModel* set = nullptr;
};

// ---- calibration ----

Bytes LowFirst(const uint16_t* values, unsigned n)
{
    // Built with shifts, so the result does not depend on the host's byte order: 0x1234 gives 34
    // 12.
    Bytes b;
    for (unsigned i = 0; i < n; ++i) {
        b.push_back(uint8_t(values[i]));
        b.push_back(uint8_t(values[i] >> 8));
    }
    return b;
}

using scansim::reference::Strip;

struct GainCase {
    const char* name;
    std::vector<Device_Features> features;
    uint8_t mode, filter, flags;
    unsigned bytes;
    bool colour;
    unsigned sends;
    // The list refers to an array that lives as long as the row initialised in place. A copy of a
    // row must not outlive the original.
    std::initializer_list<uint16_t> targets;
    // In the gray rows filter 0 or 2 takes index 1, filter 1 index 0 and filter 3 index 2.
    unsigned grayTarget;  // index into the targets
};

TEST_F(JobSetup, GainsAgainstTheEmulatedSamples)
{
    // Colour is expected for modes 4 and 6, for feature 27 in gray without a filter, and for
    // feature 26 with flag bit 3. A colour job sends three planes only with flag bit 0 set. In the
    // last row 1100 x 4194304 is 4613734400, past the 32-bit limit of 4294967295, which a target
    // of 1023 would still meet.
    const GainCase cases[] = {
        {"gray, no filter: green target", {}, 2, 0, 0, 1, false, 1, {100, 150, 200}, 1},
        {"gray, red filter", {}, 2, 1, 0, 2, false, 1, {100, 150, 200}, 0},
        {"gray, green filter", {}, 2, 2, 0, 1, false, 1, {100, 150, 200}, 1},
        {"gray, blue filter", {}, 2, 3, 0, 2, false, 1, {100, 150, 200}, 2},
        {"colour mode, three planes", {}, 4, 0, 0x01, 2, true, 3, {180, 200, 220}, 0},
        {"colour mode, one plane", {}, 4, 0, 0x00, 1, true, 1, {180, 200, 220}, 0},
        {"YCC mode is colour", {}, 6, 0, 0x01, 1, true, 3, {180, 200, 220}, 0},
        {"feature 27, gray without filter", {27}, 2, 0, 0x01, 1, true, 3, {180, 200, 220}, 0},
        {"feature 27, gray with filter", {27}, 2, 2, 0x01, 1, false, 1, {180, 200, 220}, 1},
        {"feature 26 and flag bit 3", {26}, 0, 0, 0x09, 2, true, 3, {180, 200, 220}, 0},
        {"feature 26 without flag bit 3", {26}, 0, 0, 0x01, 2, false, 1, {180, 200, 220}, 1},
        // Bit 4 without bit 0: the gains are made and sent as one plane.
        {"flags 0x10", {}, 4, 0, 0x10, 1, true, 1, {180, 200, 220}, 0},
        // T x 2^22 above 32 bits.
        {"target 1100", {}, 2, 0, 0, 2, false, 1, {0, 1100, 0}, 1},
    };
    for (const GainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned w = 6, l = 9;
        device.calibration().setup(Strip(w, l, c.bytes, c.flags, c.targets));
        tagScanParameter p = Record(c.mode, c.filter);
        Model(c.features, p);
        ASSERT_TRUE(DoCalibration(&p));
        Cmds expected = {"READ 0x60 2573", c.colour ? "READ 0x62 2573" : "READ 0x61 2573"};
        // Three planes go out under qualifiers 0, 1 and 2; a single plane uses qualifier 2, in
        // colour as in gray.
        for (unsigned s = 0; s < c.sends; ++s)
            expected.push_back("SEND 0x82 " + std::to_string(c.sends == 3 ? s : 2));
        // Must stop the test on a mismatch, because the lines below index the transcript by
        // position: 0 the information, 1 the samples, from 2 on the gains.
        ASSERT_EQ(Sent(), expected);
        const std::vector<scansim::Record> t = device.transcript();
        EXPECT_EQ(bench::Length(t[0]), 32u);
        const Bytes samples = t[1].dataIn;
        // 54 bytes at one byte a sample and 108 at two; colour does not multiply the size by
        // three.
        ASSERT_EQ(samples.size(), w * c.bytes * l);
        // An initializer_list has no index operator, so the values are copied out; every row must
        // give three targets.
        const unsigned targets[3] = {c.targets.begin()[0], c.targets.begin()[1], c.targets.begin()[2]};
        const std::vector<uint16_t> gains = scansim::reference::Gains(samples.data(), w, l, c.bytes, c.colour,
                                                                      targets, targets[c.grayTarget]);
        // The reference holds the planes one after another, w words each: with w = 6, plane 2 is
        // words 12 to 17. For one-plane colour rows just the first w words are compared.
        for (unsigned s = 0; s < c.sends; ++s)
            EXPECT_EQ(t[2 + s].dataOut, LowFirst(gains.data() + s * w, w)) << "plane " << s;
        log.ExpectLines({"=>DoCalibration", "Calibration data", "Calibration send", "<=DoCalibration ret=1"});
    }
}

TEST_F(JobSetup, AllZeroColumnGetsTheHighestGain)
{
    // Gray without a filter uses the green target, here 200, so the result comes from the empty
    // columns and not from a zero target.
    scansim::CalibrationSetup s = Strip(4, 6, 1, 0, {0, 200, 0});
    // One white value per plane and column, 3 x 4. The noise goes to 0 as well, or the samples
    // could rise above zero.
    s.white.assign(3 * 4, 0);
    s.noise = 0;
    device.calibration().setup(s);
    tagScanParameter p = Record(2, 0);
    Model({}, p);
    ASSERT_TRUE(DoCalibration(&p));
    // Four columns of 0xFFFF: a zero column has no finite gain, so the largest word stands in for
    // it.
    EXPECT_EQ(device.lastSent(0x82, 2), LowFirst(std::vector<uint16_t>(4, 0xFFFF).data(), 4));
}

TEST_F(JobSetup, ColourWithoutRedTargetSendsNoLeftoverGains)
{
    // Only the red target is 0, yet all three planes must go out as zeros (4 words, 8 bytes each),
    // although green and blue have targets of their own.
    device.calibration().setup(Strip(4, 6, 1, 0x01, {0, 200, 220}));
    tagScanParameter p = Record(4, 0);
    Model({}, p);
    ASSERT_TRUE(DoCalibration(&p));
    for (uint16_t q = 0; q < 3; ++q)
        EXPECT_EQ(device.lastSent(0x82, q), Bytes(8, 0)) << "plane " << q;
}

struct SkipCase {
    bool preview;
    uint8_t state;
    bool runs;
};

TEST_F(JobSetup, CalibrationOnlyWhenTheDeviceAsks)
{
    // A scan calibrates in every listed state but 3, a preview in state 1 alone.
    const SkipCase cases[] = {{false, 0, true}, {false, 1, true}, {false, 3, false}, {false, 2, true},
                              {true, 1, true}, {true, 0, false}, {true, 3, false}, {true, 2, false}};
    for (const SkipCase& c : cases) {
        SCOPED_TRACE(std::string(c.preview ? "preview" : "scan") + ", state " + std::to_string(c.state));
        device.calibration().setup(Strip(4, 3, 1, 0, {0, 200, 0}, c.state));
        tagScanParameter p = Record(2, 0, 1, c.preview ? 0x4000 : 0);
        Model({}, p);
        // Limits the log check below to this row; the skip line of an earlier row would otherwise
        // satisfy it.
        log.Mark();
        ASSERT_TRUE(DoCalibration(&p));
        // The state comes with the information read, so a skipped calibration still sends that one
        // command; a gray run adds the sample read and one plane.
        EXPECT_EQ(Sent().size(), c.runs ? 3u : 1u);
        if (!c.runs)
            log.ExpectLines({"=>DoCalibration", "=>Calibration is not need", "<=DoCalibration ret=1"});
    }
}

TEST_F(JobSetup, FailuresStopTheCalibration)
{
    struct Case {
        const char* name;
        unsigned bytes;
        scansim::Match fault;
        // Commands sent up to and including the failing one. For the second plane that is two
        // reads and two sends, with the third plane never tried.
        size_t commands;
        uint32_t longStatus;
    };
    // The sample-size rows use a match on 0xFF, a command the calibration does not send, so the
    // size itself causes the failure. The 1 in the second-plane row lets the first matching send
    // pass.
    const Case cases[] = {
        {"information read", 1, scansim::Match(0x28, 0x60), 1, kLongSystemError},
        {"sample read", 1, scansim::Match(0x28, 0x62), 2, kLongSystemError},
        {"second plane", 1, scansim::Match(0x2A, 0x82, 1), 4, kLongSystemError},
        // The device's sample size decides where the columns are read.
        {"sample size 0", 0, scansim::Match(0xFF), 1, kLongUnknownError},
        {"sample size 3", 3, scansim::Match(0xFF), 1, kLongUnknownError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault that never fired, such as the one on 0xFF, would otherwise carry over into the
        // next row.
        device.clearFaults();
        device.addFault(scansim::Fault::status(1, c.fault));
        device.calibration().setup(Strip(4, 6, c.bytes, 0x01, {100, 200, 300}));
        tagScanParameter p = Record(4, 0);
        Model({}, p);
        // Cleared first, so the value checked below was set by this row's call.
        io.SetLongStatus(0);
        EXPECT_FALSE(DoCalibration(&p));
        EXPECT_EQ(Sent().size(), c.commands);
        EXPECT_EQ(io.GetLongStatus(), c.longStatus);
    }
}

TEST_F(JobSetup, NoMemoryForTheSamples)
{
    const unsigned w = 37, l = 9;  // 333 sample bytes, a size nothing else asks for
    device.calibration().setup(Strip(w, l, 1, 0, {0, 200, 0}));
    tagScanParameter p = Record(2, 0);
    Model({}, p);
    // Armed after the set-up, so that the failure lands inside DoCalibration. The check that
    // follows must be an EXPECT, because an ASSERT would leave the function with the failure still
    // armed.
    gFailSize = w * l;
    EXPECT_FALSE(DoCalibration(&p));
    gFailSize = 0;
    ExpectPair(127, 2006);
    // The buffer is requested after the information gives its size and before the samples are
    // read, so no second READ appears.
    EXPECT_EQ(Sent(), (Cmds{"READ 0x60 2573"}));
}

// The endorser step after a calibration, for feeder and flatbed methods up to 10.
class EndorserStepIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    bool ProcessEndoserData() override
    {
        // The count shows whether the step ran; the false result lets the test see that
        // DoCalibration hands the step's outcome on.
        ++calls;
        return result;
    }
    unsigned calls = 0;
    bool result = false;
};

TEST_F(JobSetup, EndorserStepUpToMethod10)
{
    struct Case {
        uint8_t method, state;
        bool ok;
        unsigned calls;
    };
    // Methods 0, 1 and 10 run the step, 11 and 13 do not. Method 0 with state 3 shows that it runs
    // even when the calibration itself is skipped.
    const Case cases[] = {{1, 0, false, 1}, {10, 0, false, 1}, {11, 0, true, 0}, {0, 3, false, 1}, {13, 3, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + " state " + std::to_string(c.state));
        EndorserStepIo endorser(device);
        pIo = &endorser;
        device.calibration().setup(Strip(4, 3, 1, 0, {0, 200, 0}, c.state));
        tagScanParameter p = Record(2, 0, c.method);
        Model({}, p);
        EXPECT_EQ(DoCalibration(&p), c.ok);
        EXPECT_EQ(endorser.calls, c.calls);
        // endorser ends with this pass of the loop, so the global must point back to the fixture's
        // transport before then.
        pIo = &io;
    }
}

TEST_F(JobSetup, DumpsInTheSavePath)
{
    (void)std::system("rm -f /tmp/DrvLog/Cali*");
    struct Case {
        uint32_t level;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {0, {}},
        {1, {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw", "CaliF.Raw"}},
        {2, {"CaliRaw.txt", "Cali.Raw", "CaliH.Raw", "CaliR.Raw", "CaliG.Raw", "CaliB.Raw", "CaliF.Raw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        (void)std::system("rm -f /tmp/DrvLog/Cali*");
        gdwDebugLevel = c.level;
        device.calibration().setup(Strip(4, 6, 2, 0x01, {100, 200, 300}));
        tagScanParameter p = Record(4, 0);
        Model({}, p);
        ASSERT_TRUE(DoCalibration(&p));
        // Goes through all seven names, not just the wanted ones, so a file written at too low a
        // level fails too.
        for (const char* name : {"CaliRaw.txt", "Cali.Raw", "CaliH.Raw", "CaliR.Raw", "CaliG.Raw", "CaliB.Raw",
                                 "CaliF.Raw"}) {
            struct stat st;
            const bool wanted = std::find(c.files.begin(), c.files.end(), name) != c.files.end();
            EXPECT_EQ(stat((std::string("/tmp/DrvLog/") + name).c_str(), &st) == 0, wanted) << name;
            if (wanted && std::string(name) == "CaliH.Raw") {
                // 4 columns x 6 lines x 2 bytes after the first 44 bytes, 92 in total.
                EXPECT_EQ(st.st_size, 44 + 4 * 6 * 2);
            }
            if (wanted && std::string(name) == "CaliF.Raw") {
                // Three planes of 4 two-byte gains after the first 44 bytes, 68 in total.
                EXPECT_EQ(st.st_size, 44 + 3 * 4 * 2);
            }
        }
    }
    gdwDebugLevel = 1;
    (void)std::system("rm -f /tmp/DrvLog/Cali*");
}

// ---- colour matrix ----

Bytes MatrixBytes(const double (&m)[9])
{
    Bytes b;
    for (double x : m) {
        // Brought to host order first, so that the shifts below give the high byte first on any
        // host; nine coefficients make 18 bytes.
        const uint16_t word = DeviceToHostWORD(ConvertDoubleToColorMatrixWord(x));
        b.push_back(uint8_t(word >> 8));
        b.push_back(uint8_t(word));
    }
    return b;
}

TEST_F(JobSetup, ColourMatrixByMode)
{
    const double y0 = 0.299, y1 = 0.587, y2 = 0.114;
    // Rows in the order Y, (R - Y) / 1.402, (B - Y) / 1.772. The last two each add up to 0, so
    // neutral gray has no colour: 0.701 - 0.587 - 0.114 = 0.
    const double ycc[9] = {y0, y1, y2, (1 - y0) / 1.402, -y1 / 1.402, -y2 / 1.402, -y0 / 1.772, -y1 / 1.772,
                           (1 - y2) / 1.772};
    const double gray[9] = {y0, y1, y2, y0, y1, y2, y0, y1, y2};
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    struct Case {
        uint8_t mode, filter;
        // A pointer to the whole array keeps the length 9 in the type, which MatrixBytes requires.
        const double (*m)[9];
    };
    const Case cases[] = {{6, 0, &ycc}, {0, 0, &gray}, {2, 0, &gray}, {2, 1, &identity}, {4, 0, &identity},
                          {7, 0, &identity}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.filter));
        Model({}, Record(c.mode, c.filter));
        ASSERT_TRUE(DoSendYCCMatrix());
        ASSERT_EQ(Sent(), (Cmds{"SEND 0x83 0"}));
        EXPECT_EQ(device.transcript()[0].dataOut, MatrixBytes(*c.m));
    }
    // MatrixBytes uses ConvertDoubleToColorMatrixWord itself, so this pins one value independently
    // of that function.
    EXPECT_EQ(MatrixBytes(identity)[0], 0x04) << "1.0 is 0x0400, high byte first";
}

// ---- gamma ----

// Table t of the store: entry v is v + 40 t (mod 256), so a sent table tells its source.
void FillGammaStore()
{
    // The offsets 0, 40, up to 240 and then 24 (280 mod 256) all differ. Entry 250 of table 3 is
    // 370 mod 256 = 114.
    for (unsigned t = 0; t < 8; ++t)
        for (unsigned v = 0; v < 256; ++v)
            bGammaTable[t][v] = uint8_t(v + 40 * t);
}

struct GammaCase {
    const char* name;
    std::vector<Device_Features> features;
    uint8_t mode, filter;
    std::vector<std::pair<uint8_t, uint16_t>> sends;  // source table (0 identity), qualifier
    bool inverted;
};

TEST_F(JobSetup, GammaChoiceByModeFilterAndFeatures)
{
    FillGammaStore();
    // Without a filter three tables go out; with one, just that colour's table under qualifier
    // filter - 1, unless feature 28 repeats it for all three. Modes 0 and 1 invert the values
    // unless feature 34 is set.
    const GammaCase cases[] = {
        {"colour", {}, 4, 0, {{1, 0}, {2, 1}, {3, 2}}, false},
        {"gray without filter", {}, 2, 0, {{1, 0}, {2, 1}, {3, 2}}, false},
        {"gray, blue filter", {}, 2, 3, {{3, 2}}, false},
        {"gray, red filter, feature 28", {28}, 2, 1, {{1, 0}, {1, 1}, {1, 2}}, false},
        {"line art, green filter", {}, 0, 2, {{2, 1}}, true},
        {"halftone without filter", {}, 1, 0, {{1, 0}, {2, 1}, {3, 2}}, true},
        {"line art, feature 34", {34}, 0, 2, {{2, 1}}, false},
        {"YCC, feature 6", {6}, 6, 0, {{0, 0}, {0, 1}, {0, 2}}, false},
        {"YCC without feature 6", {}, 6, 0, {{1, 0}, {2, 1}, {3, 2}}, false},
        {"colour, feature 44", {44}, 4, 0, {{0, 0}, {0, 1}, {0, 2}}, false},
        {"gray without filter, feature 44", {44}, 2, 0, {{0, 0}, {0, 1}, {0, 2}}, false},
        {"gray, green filter, feature 44", {44}, 2, 2, {{0, 1}}, false},
        {"line art, feature 44", {44}, 0, 1, {{1, 0}}, true},
        {"colour JPEG", {}, 8, 0, {{1, 0}, {2, 1}, {3, 2}}, false},
    };
    for (const GammaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Selects tables of 256 single bytes, the size that want is built for.
        InquiryData[91] = 0x80;
        Model(c.features, Record(c.mode, c.filter));
        ASSERT_TRUE(DoSendGammaTable());
        const std::vector<scansim::Record> t = device.transcript();
        ASSERT_EQ(t.size(), c.sends.size());
        for (size_t i = 0; i < t.size(); ++i) {
            EXPECT_EQ(t[i].block[2], 0x81);
            EXPECT_EQ(bench::Qualifier(t[i]), c.sends[i].second);
            Bytes want(256);
            for (unsigned v = 0; v < 256; ++v) {
                const uint8_t e = uint8_t(v + 40 * c.sends[i].first);
                // The operand is promoted to int, so the cast cuts the complement back to a byte:
                // 41 becomes 214.
                want[v] = c.inverted ? uint8_t(~e) : e;
            }
            EXPECT_EQ(t[i].dataOut, want) << "send " << i;
        }
    }
}

TEST_F(JobSetup, GammaTableSizeByInquiryByte91)
{
    FillGammaStore();
    struct Case {
        uint8_t byte91;
        uint8_t mode;
        size_t size;
        bool zeroHigh, inverted;
    };
    // With bit 7 set an entry is one byte. Otherwise it is two: value 8 makes the high byte zero,
    // value 0 repeats the entry in both.
    const Case cases[] = {{0x80, 2, 256, false, false}, {0x81, 2, 256, false, false}, {8, 2, 512, true, false},
                          {0, 2, 512, false, false}, {8, 0, 512, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte91));
        InquiryData[91] = c.byte91;
        // The red filter makes it a single send of table 1 under qualifier 0, hence the offset 40
        // below.
        Model({}, Record(c.mode, 1));
        ASSERT_TRUE(DoSendGammaTable());
        const Bytes sent = device.lastSent(0x81, 0);
        ASSERT_EQ(sent.size(), c.size);
        for (size_t v = 0; v < 256; ++v) {
            const uint8_t e = uint8_t(v + 40);
            const uint8_t want = c.inverted ? uint8_t(~e) : e;
            if (c.size == 256) {
                EXPECT_EQ(sent[v], want);
                continue;
            }
            const uint8_t high = c.zeroHigh ? 0 : e;
            // Inversion covers the high byte too. For v = 10 the entry is 0x32: byte 91 of 8 gives
            // 00 32, inverted FF CD, and 0 gives 32 32.
            EXPECT_EQ(sent[2 * v], c.inverted ? uint8_t(~high) : high) << v;
            EXPECT_EQ(sent[2 * v + 1], want) << v;
        }
    }
    // The inquiry data is shared with other tests.
    InquiryData[91] = 0;
}

TEST_F(JobSetup, GammaModelHookSeesEachTableAndTheCallersRecord)
{
    FillGammaStore();
    InquiryData[91] = 0x80;
    Model({}, Record(4, 0));
    set->shape = true;
    ASSERT_TRUE(DoSendGammaTable());
    EXPECT_EQ(set->hookTables, (std::vector<uint8_t>{1, 2, 3}));
    // Both global records hold equal values, so only the address tells which one was passed.
    EXPECT_EQ(set->hookParameter, &gSaveScanParameter);
    // Table 3 would start with 120; 0x5A is 90, so the mark cannot come from the store.
    EXPECT_EQ(device.lastSent(0x81, 2)[0], 0x5A) << "the shaped table goes out";
    EXPECT_EQ(device.lastSent(0x81, 2)[1], uint8_t(1 + 120));
}

TEST_F(JobSetup, GammaShapedByARegisteredModelClass)
{
    FillGammaStore();
    InquiryData[91] = 0x80;
    // Done by hand because Model always installs a SetModel; set stays null in this test.
    model.reset(FindModelTraits("CMarbisk")->pCreate());
    pScanner = model.get();
    gNewScanParameter = gSaveScanParameter = Record(2, 2);
    device.clearTranscript();
    ASSERT_TRUE(DoSendGammaTable());
    uint8_t want[256];
    // Shapes a copy, so the stored table stays as it was for the comparison at the end.
    std::memcpy(want, bGammaTable[2], sizeof want);
    ShapeSendingGammaTable(*FindModelGamma("CMarbisk"), want, gSaveScanParameter);
    EXPECT_EQ(device.lastSent(0x81, 1), Bytes(want, want + 256));
    EXPECT_NE(device.lastSent(0x81, 1), Bytes(bGammaTable[2], bGammaTable[2] + 256)) << "the curve changed it";
}

TEST_F(JobSetup, GammaStopsAtTheFirstFailedSend)
{
    FillGammaStore();
    InquiryData[91] = 0x80;
    // Lets the first gamma send pass and fails the second.
    device.addFault(scansim::Fault::status(1, scansim::Match(0x2A, 0x81, 1)));
    Model({}, Record(4, 0));
    EXPECT_FALSE(DoSendGammaTable());
    // The refused send is still recorded; table 3 is not attempted.
    EXPECT_EQ(Sent(), (Cmds{"SEND 0x81 0", "SEND 0x81 1"}));
}

}  // namespace
