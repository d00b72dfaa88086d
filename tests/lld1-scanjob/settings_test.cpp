// The job settings: stored values and the in-job rule, and the commands to
// the emulated scanner.
#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>

#include "FailingAllocation.h"
#include "JobBench.h"
#include "ByteOrder.h"
#include "ScanSettings.h"

namespace bench {
namespace {

using Strings = std::vector<std::string>;
using scansim::Record;

// Exercises the exports that set up a job before it starts. Most of the settings land in driver
// globals, which the tests read back directly; the rest become commands, which the emulated
// scanner records. A rule shared by the stored settings runs through the tests: while
// blAPJobWorking is set, a different value is reported in the log, the call still returns 1 and
// the stored value stays. Since the globals outlive a test, TearDown puts them back.
class Settings : public JobBench {
protected:
    void TearDown() override
    {
        // Comes first so that a test that stopped with a failing size still set does not disturb
        // the calls that follow.
        gFailSize = 0;
        InitializeDriver();
        std::memset(wTuneScanLength, 0, sizeof wTuneScanLength);
        std::memset(wTuneScanDirection, 0, sizeof wTuneScanDirection);
        wStripColor = 0;
        blGammaTableChanged = 0;
        bLastADFStatus = 0;
        // Releases the sensor buffers that the ConcernAreas tests leave in the driver.
        FreeUltraSonicAreas();
        TerminateDriver();
        InitializeDbg();
        JobBench::TearDown();
    }
    // Tables that differ from the identity and from each other.
    static std::vector<uint8_t> Table(uint8_t seed)
    {
        std::vector<uint8_t> t(256);
        for (unsigned i = 0; i < 256; ++i)
            t[i] = static_cast<uint8_t>(seed ^ i);
        // Seed 0 gives the identity, and two different seeds differ in all 256 entries, so a table
        // stored in the wrong place cannot pass for the right one.
        return t;
    }
    static bool Is(unsigned index, const std::vector<uint8_t>& t)
    {
        return std::memcmp(bGammaTable[index], t.data(), 256) == 0;
    }
};

// Colours 1 to 3 write the front table of that number and the rear one four places up, so 2
// changes tables 2 and 6. Colours 17 to 19 write only the rear table, and 0 and 16 stand for all
// three colours. An illegal colour is logged but still returns 1 and changes nothing.
TEST_F(Settings, GammaColours)
{
    const std::vector<uint8_t> identity = Table(0);
    struct Case {
        const char* what;
        uint8_t colour;
        std::vector<unsigned> changed;
    } cases[] = {
        {"front red, green, blue", 0, {1, 2, 3, 5, 6, 7}},
        {"front green and its rear", 2, {2, 6}},
        {"front red", 1, {1, 5}},
        {"front blue", 3, {3, 7}},
        {"rear three", 16, {5, 6, 7}},
        {"rear red", 17, {5}},
        {"rear green only", 18, {6}},
        {"rear blue", 19, {7}},
        {"colour 4", 4, {}},
        {"colour 20", 20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings the tables back to the identity, so what one row changed does not count for the
        // next.
        InitializeDriver();
        InitializeDbg();
        blGammaTableChanged = 0;
        const std::vector<uint8_t> t = Table(0x5A);
        EXPECT_EQ(SetGammaTable(t.data(), c.colour, 0), 1);
        for (unsigned i = 0; i < 8; ++i) {
            const bool changed = std::count(c.changed.begin(), c.changed.end(), i) != 0;
            EXPECT_TRUE(Is(i, changed ? t : identity)) << i;
        }
        EXPECT_EQ(blGammaTableChanged, !c.changed.empty());
    }
    EXPECT_EQ(log.Count("Illegal color =0x4"), 1u);
    EXPECT_EQ(log.Count("Illegal color =0x14"), 1u);
}

// A front table equal to the stored one is no change, so it must not be copied over the rear
// table, which was set on its own by colour 18.
TEST_F(Settings, EqualFrontTableLeavesItsRear)
{
    const std::vector<uint8_t> rear = Table(0x33);
    ASSERT_EQ(SetGammaTable(rear.data(), 18, 0), 1);
    // The first call raised the flag; it is cleared to show that the second does not raise it.
    blGammaTableChanged = 0;
    ASSERT_EQ(SetGammaTable(Table(0).data(), 2, 0), 1);
    EXPECT_TRUE(Is(6, rear));
    EXPECT_EQ(blGammaTableChanged, 0);
}

TEST_F(Settings, GammaInAJobOnlyWarns)
{
    blGammaTableChanged = 0;
    blAPJobWorking = 1;
    ASSERT_EQ(SetGammaTable(Table(0x21).data(), 1, 0), 1);
    // This table equals the stored one, so it adds no warning and the count below stays at 1.
    ASSERT_EQ(SetGammaTable(Table(0).data(), 2, 0), 1);
    EXPECT_TRUE(Is(1, Table(0)));
    EXPECT_EQ(blGammaTableChanged, 0);
    EXPECT_EQ(log.Count("WARNING: GammaTable set different value in job"), 1u);
}

TEST_F(Settings, SixteenBitTablesGiveTheirHighBytes)
{
    // The low byte holds i and the high byte 255 - i, so taking the wrong half would show. For i =
    // 1 the entry is 0xFE01 and 254 must be stored.
    uint16_t table[256];
    for (unsigned i = 0; i < 256; ++i)
        table[i] = static_cast<uint16_t>((255 - i) << 8 | i);
    ASSERT_EQ(SetGamma16BitTable(table, 3), 1);
    for (unsigned i = 0; i < 256; ++i) {
        ASSERT_EQ(bGammaTable[3][i], 255 - i);
        ASSERT_EQ(bGammaTable[7][i], 255 - i);
    }
    EXPECT_EQ(SetGamma16BitTable(nullptr, 3), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(SetGammaTable(nullptr, 3, 0), 0);
    log.ExpectLines({"<= SetGamma16BitTable ret=1"});
}

TEST_F(Settings, StripSpeedAndLengthTuning)
{
    EXPECT_EQ(SwitchStrip(3), 1);
    EXPECT_EQ(wStripColor, 3);
    EXPECT_EQ(TuneScanLength(1, 40, 2), 1);
    EXPECT_EQ(wTuneScanLength[2], 40);
    EXPECT_EQ(wTuneScanDirection[2], 1);
    EXPECT_EQ(TuneScanLength(1, 50, 4), 1);
    EXPECT_EQ(wTuneScanLength[0] | wTuneScanLength[1] | wTuneScanLength[3], 0);
    EXPECT_EQ(SetSpeedMode(1), 1);
    EXPECT_EQ(model->GetQualityMode(), 1);
    EXPECT_EQ(SetSpeedMode(0), 1);
    EXPECT_EQ(model->GetQualityMode(), 0);

    blAPJobWorking = 1;
    EXPECT_EQ(SwitchStrip(2), 1);
    EXPECT_EQ(TuneScanLength(1, 41, 2), 1);  // only the line differs
    // Both calls in the job return 1 and leave the length at 40; together they give one warning.
    EXPECT_EQ(TuneScanLength(0, 41, 2), 1);
    EXPECT_EQ(wStripColor, 3);
    EXPECT_EQ(wTuneScanLength[2], 40);
    EXPECT_EQ(log.Count("WARNING: AP set different switch Color"), 1u);
    EXPECT_EQ(log.Count("WARNING: AP set different value in job processing"), 1u);
}

// The limits are 32 reference pages and a cache of 536870912 bytes (0x20000000). The requested
// size is above that through its high word as well, so the low word is capped and the high word
// must become 0. Fields within their limits and the reserved ones are copied as given.
TEST_F(Settings, BatchLimitsAreCapped)
{
    BatchScanParameter b = {};
    b.dwReferencePageCount = 100;
    b.dwMaximumCachePage = 7;
    b.dwMaximumCacheSize = 0x40000000;
    b.dwMaximumCacheSizeHighDWORD = 5;
    b.Reserved[3] = 9;
    EXPECT_EQ(SetBatchScanParameter(&b), 1);
    // The capping is done on the driver's copy; the caller's record stays as it was.
    EXPECT_EQ(b.dwReferencePageCount, 100u);
    EXPECT_EQ(gBatchScanParameter.dwReferencePageCount, 32u);
    EXPECT_EQ(gBatchScanParameter.dwMaximumCachePage, 7u);
    EXPECT_EQ(gBatchScanParameter.dwMaximumCacheSize, 536870912u);
    EXPECT_EQ(gBatchScanParameter.dwMaximumCacheSizeHighDWORD, 0u);
    EXPECT_EQ(gBatchScanParameter.Reserved[3], 9);
    log.ExpectLines({"=>SetBatchScanParameter", " User.dwReferencePageCount=100", " Driver.dwReferencePageCount=32",
                     " Driver.dwMaximumCacheSize=536870912", "<=SetBatchScanParameter out = 1"});
    // A null record is valid here and clears the stored limits.
    EXPECT_EQ(SetBatchScanParameter(nullptr), 1);
    const BatchScanParameter zero = {};
    EXPECT_EQ(std::memcmp(&gBatchScanParameter, &zero, sizeof zero), 0);
}

// The low three bits of each coefficient are packed two to a byte, the first in the high half,
// behind a leading 1. Coefficients 2 and 3 are 2 and 11 here; 11 loses its bit 3 and becomes 3,
// which gives 0x23. So 24 coefficients fill 12 bytes, 13 with the leading one.
TEST_F(Settings, ConvolutionFilterPacking)
{
    uint8_t c[24];
    for (unsigned i = 0; i < 24; ++i)
        c[i] = static_cast<uint8_t>(i + 8 * (i & 1));  // high bits dropped
    EXPECT_EQ(Send2DConvolutionFilter(1, c), 1);
    const uint8_t packed[13] = {1, 0x01, 0x23, 0x45, 0x67, 0x01, 0x23, 0x45, 0x67, 0x01, 0x23, 0x45, 0x67};
    EXPECT_EQ(std::memcmp(bTamrikASICSend2DConvolutionData, packed, 13), 0);
    // The value 2 leaves the stored filter alone and needs no coefficients, 1 needs them, and 0
    // clears the filter.
    EXPECT_EQ(Send2DConvolutionFilter(2, nullptr), 1);
    EXPECT_EQ(std::memcmp(bTamrikASICSend2DConvolutionData, packed, 13), 0);
    EXPECT_EQ(Send2DConvolutionFilter(1, nullptr), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(Send2DConvolutionFilter(0, nullptr), 1);
    const uint8_t zero[13] = {};
    EXPECT_EQ(std::memcmp(bTamrikASICSend2DConvolutionData, zero, 13), 0);
}

// Gives the driver what SendUltraSonicConcernArea asks for: both inquiry bits and a table with one
// slot for each of two sensors.
class ConcernAreas : public Settings {
protected:
    void SetUp() override
    {
        Settings::SetUp();
        InquiryData[128] |= 0x01;
        InquiryData[133] |= 0x04;
        bUltraSonicSensorCount = 2;
        // The empty parentheses set both slots to null, which the driver takes as no earlier
        // buffer; its log shows the old size as 0.
        ppUltraSonicConcernAreaParameterArray = new uint8_t*[2]();
    }
    static std::vector<uint8_t> Record(uint16_t index, uint16_t count)
    {
        // Two 16-bit header fields, then two 32-bit positions for each item, and eight spare bytes
        // at the end. With 200 items the header and positions take 4 + 8 * 200 = 1604 bytes.
        std::vector<uint8_t> r(4 + 8u * count + 8);
        // memcpy avoids writing wider integers through a byte pointer. The record is in the host's
        // byte order, while the driver's buffer must be big-endian.
        std::memcpy(&r[0], &index, 2);
        std::memcpy(&r[2], &count, 2);
        for (uint32_t i = 0; i < 2u * count; ++i) {
            const uint32_t position = 1000 + i;
            std::memcpy(&r[4 + 4 * i], &position, 4);
        }
        return r;
    }
    static UltraSonicConcernArea* Area(std::vector<uint8_t>& r)
    {
        return reinterpret_cast<UltraSonicConcernArea*>(r.data());
    }
};

TEST_F(ConcernAreas, BuffersInTheDevicesOrder)
{
    // 200 items do not fit in one byte, so the count also checks the order of its two bytes, and
    // the 400 positions run from 1000 to 1399.
    std::vector<uint8_t> r = Record(1, 200);
    ASSERT_EQ(SendUltraSonicConcernArea(Area(r)), 1);
    const uint8_t* b = ppUltraSonicConcernAreaParameterArray[1];
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0] << 8 | b[1], 1);
    EXPECT_EQ(b[2] << 8 | b[3], 200);
    for (unsigned i = 0; i < 400; ++i)
        ASSERT_EQ(Be(b + 4 + 4 * i, 4), 1000u + i) << i;
    log.ExpectLines({" NewBufferSize=1604 OldBufferSize=0", " Index=1", " ItemCount=200", " AreaPosition[399]=1399"});

    // A record without items removes the sensor's buffer and leaves the slot null.
    std::vector<uint8_t> none = Record(1, 0);
    EXPECT_EQ(SendUltraSonicConcernArea(Area(none)), 1);
    EXPECT_EQ(ppUltraSonicConcernAreaParameterArray[1], nullptr);
    log.ExpectLines({" NewBufferSize=0 OldBufferSize=1604"});
}

TEST_F(ConcernAreas, Refusals)
{
    // With two sensors the valid indexes are 0 and 1.
    std::vector<uint8_t> out = Record(2, 1);
    EXPECT_EQ(SendUltraSonicConcernArea(Area(out)), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(SendUltraSonicConcernArea(nullptr), 0);
    std::vector<uint8_t> r = Record(0, 1);
    // The two inquiry bits are cleared one at a time, which shows that each is needed by itself.
    InquiryData[133] &= ~0x04;
    EXPECT_EQ(SendUltraSonicConcernArea(Area(r)), 0);
    InquiryData[133] |= 0x04;
    InquiryData[128] &= ~0x01;
    EXPECT_EQ(SendUltraSonicConcernArea(Area(r)), 0);
    ExpectPair(151, 2005);
    EXPECT_EQ(ppUltraSonicConcernAreaParameterArray[0], nullptr);
}

TEST_F(ConcernAreas, NoMemoryAndTheInJobRule)
{
    std::vector<uint8_t> r = Record(0, 200);
    // Only an allocation of this size fails: 1604 bytes, the buffer for 200 items.
    gFailSize = 1604;
    EXPECT_EQ(SendUltraSonicConcernArea(Area(r)), 0);
    gFailSize = 0;
    ExpectPair(152, 2006);
    EXPECT_EQ(ppUltraSonicConcernAreaParameterArray[0], nullptr);

    // The IO thread sends the buffers during a job.
    std::vector<uint8_t> one = Record(0, 1);
    ASSERT_EQ(SendUltraSonicConcernArea(Area(one)), 1);
    const uint8_t* kept = ppUltraSonicConcernAreaParameterArray[0];
    blAPJobWorking = 1;
    EXPECT_EQ(SendUltraSonicConcernArea(Area(r)), 1);
    // The pointer must stay the same, not just the contents, because another thread may be reading
    // the buffer.
    EXPECT_EQ(ppUltraSonicConcernAreaParameterArray[0], kept);
    EXPECT_EQ(Be(kept + 2, 2), 1u);
    EXPECT_EQ(log.Count("WARNING: AP set different value in job processing"), 1u);
}

// Where the answer comes from depends on the state: in a job the last known status, for a detached
// feeder 0, and otherwise the device through command 0x08. The expected commands show that the
// first two cases send nothing.
TEST_F(Settings, FeederStatus)
{
    struct Case {
        const char* what;
        bool inJob, detachable, paper;
        uint8_t status;
        Strings commands;
    } cases[] = {
        {"no paper", false, false, false, 0, {"0x08"}},
        {"paper", false, false, true, 1, {"0x08"}},
        {"in a job: the last status", true, false, false, 1, {}},
        {"detached feeder", false, true, true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Use(c.detachable ? std::vector<Device_Features>{46} : std::vector<Device_Features>{});
        if (c.detachable)
            InquiryData[93] |= 0x80;
        bAccessoriyState[0] = 0;
        if (c.paper)
            device.loadPaper({scansim::Page{std::vector<uint8_t>(16, 0), 0}});
        blAPJobWorking = c.inJob;
        // Outside a job, 0x55 is a value that no row expects, so returning the remembered status
        // instead of asking would fail.
        bLastADFStatus = c.inJob ? 1 : 0x55;
        device.clearTranscript();
        // Starts at a value that no row expects, so a call that does not write its result is
        // noticed.
        uint8_t status = 0xEE;
        EXPECT_EQ(GetADFStatus(&status), 1);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(BenchCommands(), c.commands);
        device.loadPaper({});
    }
    blAPJobWorking = 0;
    Use({});
    // The job flag is cleared above because a call inside a job would not reach the device and so
    // would not meet this fault.
    device.addFault(scansim::Fault::status(1, scansim::Match(0x08)));
    uint8_t status;
    EXPECT_EQ(GetADFStatus(&status), 0);
    ExpectPair(250, 2023);
    EXPECT_EQ(GetADFStatus(nullptr), 0);
    ExpectPair(151, 2005);
    pIo = nullptr;
    EXPECT_EQ(GetADFStatus(&status), 0);
    ExpectPair(129, 2019);
}

TEST_F(Settings, ImprinterStatus)
{
    uint8_t status = 9;
    EXPECT_EQ(GetImprinterStatus(&status), 1);
    EXPECT_EQ(status, 0);
    // Without an imprinter the answer is 0, given without a command.
    EXPECT_TRUE(device.transcript().empty());

    // A transport that reports an imprinter.
    struct ImprinterIo : scansim::SimIo {
        using SimIo::SimIo;
        bool GetEndorserStatus() override { return true; }
        // Stands in for the transport: it keeps the command block and the requested length for the
        // test, answers with one chosen byte, and on failure records the long status as a real
        // transfer would.
        bool ImprinterDoIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t) override
        {
            block.assign(command, command + kBlockSize);
            data[0] = answer;
            length = inLength;
            if (!ok)
                SetLongStatus(2023);
            return ok;
        }
        Bytes block;
        uint8_t answer = 0x80;
        uint32_t length = 0;
        bool ok = true;
    } imprinter(device);
    pIo = &imprinter;
    EXPECT_EQ(GetImprinterStatus(&status), 1);
    EXPECT_EQ(status, 1);
    // A ten-byte read command for data type 0x46, whose length field asks for 43 bytes, the same
    // as the length passed beside it.
    EXPECT_EQ(imprinter.block, Bytes({0x28, 0, 0x46, 0, 0, 0, 0, 0, 43, 0}));
    EXPECT_EQ(imprinter.length, 43u);
    // 0x80 gave 1 and 0x7F gives 0, so only the top bit of the first byte decides.
    imprinter.answer = 0x7F;
    EXPECT_EQ(GetImprinterStatus(&status), 1);
    EXPECT_EQ(status, 0);
    imprinter.ok = false;
    EXPECT_EQ(GetImprinterStatus(&status), 0);
    ExpectPair(250, 2023);
    // The imprinter object is local to this test, so the global must not keep pointing at it.
    pIo = &io;
}

TEST_F(Settings, DeviceCallsNeedADevice)
{
    pIo = nullptr;
    pScanner = nullptr;
    uint8_t status;
    uint32_t buffer = 0;
    const std::function<uint8_t()> calls[] = {
        [&] { return GetADFStatus(&status); },
        [&] { return GetImprinterStatus(&status); },
        [] { return ResetIntelligentMultiFeedData(); },
        [&] { return ManageIntelligentMultiFeedData(0, 4, &buffer); },
        [] { return SaveIntelligentMultiFeedState(); },
        [] { return DoEjectPaperAfterScan(1); },
    };
    for (const auto& call : calls) {
        // Cleared before each call, so an error pair left by the call before cannot satisfy the
        // check.
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(call(), 0);
        ExpectPair(129, 2019);
    }
    // The speed mode can be set without a device, unlike the calls above.
    EXPECT_EQ(SetSpeedMode(1), 1);
}

TEST_F(Settings, IntelligentMultiFeedData)
{
    EXPECT_EQ(ResetIntelligentMultiFeedData(), 1);
    EXPECT_EQ(SaveIntelligentMultiFeedState(), 1);
    EXPECT_EQ(BenchCommands(), Strings({"SEND 0xA5 0x0000", "SEND 0xAB 0x0001"}));
    EXPECT_EQ(device.lastSent(0xA5, 0), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(device.lastSent(0xAB, 1), std::vector<uint8_t>(8, 0));

    struct Case {
        uint8_t count;
        uint32_t kept;
    } reads[] = {{0x10, 0x10}, {5, 5}, {4, 0}, {0, 0}};
    // The device sends the count as four bytes, high byte first, and it is turned into the host's
    // order. A count of 4 or less is taken as no data and becomes 0: 5 stays 5, 4 gives 0.
    for (const Case& c : reads) {
        device.setReadAnswer(0x8D, {0, 0, 0, c.count, 0xAA, 0xBB});
        // Filled with ones so that the upper half of buffer[1] shows that the bytes beyond the six
        // answered come back as 0.
        uint32_t buffer[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        ASSERT_EQ(ManageIntelligentMultiFeedData(0, 8, buffer), 1);
        EXPECT_EQ(buffer[0], c.kept);
        EXPECT_EQ(buffer[1], 0x0000BBAAu);
    }
    device.clearTranscript();
    uint32_t data[2] = {0x10, 0x04030201};
    // Operation 1 sends the buffer. The count is turned round in place, so 0x10 goes out as 0, 0,
    // 0, 0x10, while the bytes after it go out as they lie in memory.
    ASSERT_EQ(ManageIntelligentMultiFeedData(1, 8, data), 1);
    EXPECT_EQ(device.lastSent(0x8D, 0), std::vector<uint8_t>({0, 0, 0, 0x10, 1, 2, 3, 4}));
    EXPECT_EQ(data[0], 0x10000000u);  // the caller's buffer keeps the device's order
    // Operation 2 is neither a read nor a write; it returns 1 and adds no command to the list.
    ASSERT_EQ(ManageIntelligentMultiFeedData(2, 8, data), 1);
    EXPECT_EQ(BenchCommands(), Strings({"SEND 0x8D 0x0000"}));
    EXPECT_EQ(ManageIntelligentMultiFeedData(0, 4, nullptr), 0);
    ExpectPair(151, 2005);
    // A null buffer is refused only when there is a length to transfer.
    EXPECT_EQ(ManageIntelligentMultiFeedData(0, 0, nullptr), 1);
    device.addFault(scansim::Fault::status(1, scansim::Match(0x2A, 0xA5)));
    EXPECT_EQ(ResetIntelligentMultiFeedData(), 0);
    ExpectPair(250, 2023);
}

// The low four bits go into the first byte and bit 4 into the second: 0x15 gives 5 and 1. Bits 5
// to 7 are dropped, so 0xE2 gives 2 and 0.
TEST_F(Settings, EjectSplitsItsByte)
{
    EXPECT_EQ(DoEjectPaperAfterScan(0x15), 1);
    EXPECT_EQ(BenchCommands(), Strings({"SEND 0x99 0x0000"}));
    EXPECT_EQ(device.lastSent(0x99, 0), std::vector<uint8_t>({5, 1, 0, 0}));
    EXPECT_EQ(DoEjectPaperAfterScan(0xE2), 1);
    EXPECT_EQ(device.lastSent(0x99, 0), std::vector<uint8_t>({2, 0, 0, 0}));
}

// The block is the header byte, a 0, a code and width pair for each character, and then two glyph
// bytes for each unit of width. Widths 1, 0 and 2 add up to 3, so six glyph bytes are taken and
// the last two, 7 and 8, are left out.
TEST(ImprinterBlocks, GlyphBlock)
{
    const uint8_t codes[3] = {'0', '1', '2'}, widths[3] = {1, 0, 2};
    const uint8_t glyphs[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ImprinterGlyphBlock(0x7F, codes, widths, 3, glyphs),
              std::vector<uint8_t>({0x7F, 0, '0', 1, '1', 0, '2', 2, 1, 2, 3, 4, 5, 6}));
}

TEST(ImprinterBlocks, KindsAndFormats)
{
    // One string for each kind, with one character for each date-time format from 0 to 6. Format 0
    // fits no kind and format 6 fits all eight.
    const char* fits[] = {"0101101", "0011011", "0001001", "0000101", "0000011", "0000001", "0111111", "0111111"};
    for (unsigned kind = 0; kind < 8; ++kind)
        for (unsigned format = 0; format < 7; ++format)
            EXPECT_EQ(ImprinterKindFits(kind, static_cast<uint8_t>(format)), fits[kind][format] == '1')
                << kind << " " << format;
    EXPECT_FALSE(ImprinterKindFits(8, 6));
}

class Imprinter : public Settings {
protected:
    // A counter record with ten digits of width 1. Its font block is 2 + 10 * 2 + 10 * 2 = 42
    // bytes long, and the glyph part uses the whole 20-byte font array.
    static ImprinterParameter Counter()
    {
        ImprinterParameter p = {};
        p.dwSize = sizeof p;
        p.blCounter = 1;
        p.bCounterLength = 6;
        p.bDigitFontHeader = 0x40;
        for (unsigned i = 0; i < 10; ++i) {
            p.bDigitCode[i] = static_cast<uint8_t>('0' + i);
            p.bDigitWidth[i] = 1;
        }
        // Four different bytes make the byte order of the stored value visible.
        p.dwCounterInitialValue = 0x01020304;
        p.dwCounterYPosition = 20;
        return p;
    }
    void PageSettings(std::vector<uint8_t> bytes)
    {
        // The driver's pointer owns the array, so the earlier one is freed before it is replaced,
        // and the count must be updated with it.
        delete[] pDriverParameterImprinter_PageSettingParameter;
        pDriverParameterImprinter_PageSettingParameter = new uint8_t[bytes.size()];
        std::memcpy(pDriverParameterImprinter_PageSettingParameter, bytes.data(), bytes.size());
        wDriverParameterImprinter_PageSettingparameter_Num = static_cast<uint16_t>(bytes.size());
    }
    uint8_t font[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    uint8_t printOut[5] = {'A', 'B', 'C', 'D', 'E'};
    uint8_t symbols[12] = {};
};

TEST_F(Imprinter, CounterBuildsTheFontBlock)
{
    ImprinterParameter p = Counter();
    ASSERT_EQ(SetImprinterParameter(&p, font, nullptr, nullptr), 1);
    EXPECT_EQ(DriverParameterImprinter_Enable[0], 1);
    EXPECT_EQ(DriverParameterImprinter_Enable[1], 1);
    EXPECT_EQ(DriverParameterImprinter_Enable[2], 0);
    ASSERT_EQ(dwImprinterSendDigitFontSize, 42u);
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont[0], 0x40);
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont[2], '0');
    // The last byte of the block is the last font byte, which shows that the glyphs were copied to
    // the end.
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont[41], 20);
    // Looks at the value as it lies in memory. The counter's start value and length must be stored
    // high byte first, so length 6 reads 0, 0, 0, 6.
    const auto bytes = [](uint32_t v) { return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    EXPECT_EQ(bytes(dwImprinterCountInitialValue), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(bytes(dwImprinterCountLength), std::vector<uint8_t>({0, 0, 0, 6}));
    EXPECT_EQ(pImprinterPrintOutDataBuffer, nullptr);
}

TEST_F(Imprinter, PrintOutDateTimeAndPageSettings)
{
    ImprinterParameter p = {};
    p.dwSize = sizeof p;
    p.blPrintOut = 1;
    p.dwPrintOutDataSize = sizeof printOut;
    p.bDateTimeFormat = 6;
    p.bDateTimeSymbolWidth[0] = 2;
    p.blPageSetting = 1;
    // The high half of the last two bytes names the date-time kind, here 2 and 5, and both fit
    // format 6.
    PageSettings({0x01, 0x28, 0x58});
    ASSERT_EQ(SetImprinterParameter(&p, font, printOut, symbols), 1);
    EXPECT_EQ(std::vector<uint8_t>(DriverParameterImprinter_Enable, DriverParameterImprinter_Enable + 5),
              std::vector<uint8_t>({1, 0, 1, 6, 1}));
    // The digit widths are 0, so the block has no glyphs: 2 + 10 * 2 = 22 bytes. The symbol block
    // has six pairs and one width of 2, which gives 2 + 12 + 4 = 18.
    EXPECT_EQ(dwImprinterSendDigitFontSize, 22u);
    EXPECT_EQ(dwImprinterSendDateTimeSymbolSize, 18u);
    ASSERT_EQ(dwImprinterPrintOutDataSize, 5u);
    EXPECT_EQ(std::memcmp(pImprinterPrintOutDataBuffer, printOut, 5), 0);

    // A short record: fields beyond dwSize count as 0.
    p.dwSize = 6;
    // With dwSize at 6 the print-out flag still counts, but its data size lies beyond the end and
    // is taken as 0. That is why null data is accepted here, although the same flag with a size of
    // 5 needs data.
    ASSERT_EQ(SetImprinterParameter(&p, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(DriverParameterImprinter_Enable[2], 1);
    EXPECT_EQ(dwImprinterPrintOutDataSize, 0u);
    EXPECT_EQ(dwImprinterSendDigitFontSize, 0u);

    ImprinterParameter off = {};
    off.dwSize = sizeof off;
    // With nothing switched on, the buffers of the earlier call are dropped, even though data is
    // passed in.
    ASSERT_EQ(SetImprinterParameter(&off, font, printOut, symbols), 1);
    EXPECT_EQ(DriverParameterImprinter_Enable[0], 0);
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont, nullptr);
    EXPECT_EQ(pImprinterPrintOutDataBuffer, nullptr);
}

// A refused call must leave the 32 enable bytes at 0, so no part of the record takes effect. The
// last three rows fail on their page settings: kind 1 does not fit format 1, a page asks for a
// counter that is off, and kind 8 does not exist.
TEST_F(Imprinter, Refusals)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> pageSettings;
        bool font, printOut;
        uint8_t format;
    } cases[] = {
        {"no font data", {}, false, true, 1},
        {"no print-out data", {}, true, false, 1},
        {"kind 1 with format 1", {0x18}, true, true, 1},
        {"counter not on", {0x02}, true, true, 1},
        {"kind 8", {0x88}, true, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImprinterParameter p = {};
        p.dwSize = sizeof p;
        p.blPrintOut = 1;
        p.dwPrintOutDataSize = sizeof printOut;
        p.bDateTimeFormat = c.format;
        p.blPageSetting = 1;
        // Rows without page settings of their own get a single 0 byte, which asks for nothing, so
        // they fail for the missing data alone.
        PageSettings(c.pageSettings.empty() ? std::vector<uint8_t>{0} : c.pageSettings);
        EXPECT_EQ(SetImprinterParameter(&p, c.font ? font : nullptr, c.printOut ? printOut : nullptr, nullptr), 0);
        ExpectPair(151, 2005);
        const uint8_t zero[32] = {};
        EXPECT_EQ(std::memcmp(DriverParameterImprinter_Enable, zero, 32), 0);
    }
    // Three, because only the rows with page settings fail for that reason; the two with missing
    // data do not log this line.
    EXPECT_EQ(log.Count("The datetime setting is out of the scope of the SetImprinterParameter defined."), 3u);
    EXPECT_EQ(SetImprinterParameter(nullptr, font, printOut, symbols), 0);
    ExpectPair(151, 2005);
}

TEST_F(Imprinter, NoMemoryAndTheInJobRule)
{
    ImprinterParameter p = Counter();
    ASSERT_EQ(SetImprinterParameter(&p, font, nullptr, nullptr), 1);
    uint8_t* kept = pDriverParameterImprinter_SendDigitFont;
    blAPJobWorking = 1;
    // Changes one byte of the font block, enough to count as a different value inside the job.
    p.bDigitFontHeader = 0x41;
    EXPECT_EQ(SetImprinterParameter(&p, font, nullptr, nullptr), 1);
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont, kept);
    EXPECT_EQ(kept[0], 0x40);
    EXPECT_EQ(log.Count("WARNING: AP set different value in job processing"), 1u);
    blAPJobWorking = 0;

    p.blPrintOut = 1;
    // 777 bytes differs from the 42 of the font block, so only the copy of the print-out data
    // fails.
    uint8_t big[777] = {};
    p.dwPrintOutDataSize = sizeof big;
    gFailSize = sizeof big;
    EXPECT_EQ(SetImprinterParameter(&p, font, big, nullptr), 0);
    gFailSize = 0;
    ExpectPair(152, 2006);
    // After the failure the imprinter is off and the font block of the earlier successful call is
    // gone too, so no mixture of old and new settings remains.
    EXPECT_EQ(pDriverParameterImprinter_SendDigitFont, nullptr);
    EXPECT_EQ(DriverParameterImprinter_Enable[0], 0);
}

}  // namespace
}  // namespace bench
