#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "DriverStatus.h"
#include "Imprinter.h"
#include "MemoryManager.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Status bytes 14-33 distinct by position.
scansim::ImprinterSetup FixtureSetup(bool present = true)
{
    scansim::ImprinterSetup setup;
    setup.present = present;
    for (size_t i = 0; i < setup.status.size(); ++i)
        setup.status[i] = static_cast<uint8_t>(0x4E + i);
    return setup;
}

class Imprinter : public bench::Fixture {
protected:
    scansim::Device& Start(bool imprinter = true, bool present = true)
    {
        scansim::Device& d = Plug();
        d.setInquiry(scansim::InquiryRecord());
        if (imprinter)
            d.addImprinter(FixtureSetup(present));
        EXPECT_EQ(QXInitializeDriver(1), 0);
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        d.clearTranscript();
        return d;
    }
    CImprinter* Object() { return pManager->GetTargetScannerItem(handle)->pImprinter; }
    uint32_t handle = 0;
};

Bytes AbilityGolden()
{
    Bytes r(121, 0);
    const uint16_t version = 200, size = 121;
    std::memcpy(&r[0], &version, 2);
    std::memcpy(&r[2], &size, 2);
    for (int i = 0; i < 16; ++i)
        r[5 + i] = static_cast<uint8_t>(0x4E + 4 + i);  // status bytes 18-33
    for (int i = 0; i < 4; ++i)
        r[37 + i] = static_cast<uint8_t>(0x4E + i);  // status bytes 14-17
    const uint32_t values[] = {100000, 8, 120, 240};  // the fixture's information values
    std::memcpy(&r[45], values, sizeof values);
    return r;
}

TEST_F(Imprinter, AbilityIntoRegistryBlockAndCallersBlock)
{
    scansim::Device& d = Start();
    void* block = nullptr;
    ASSERT_EQ(QXGetImprinterAbility(0, &handle, &block), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pMemManager->SizeOf(block), 121u);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + 121), AbilityGolden());
    EXPECT_EQ(QXMemFree(nullptr, block), 0);
    // The status is not read again.
    EXPECT_EQ(Commands(d.transcript()), (Strings{"READ 0x201"}));

    Bytes own(121, 0xEE);
    void* mine = own.data();
    ASSERT_EQ(QXGetImprinterAbility(0, &handle, &mine), 0);
    EXPECT_EQ(mine, own.data());
    EXPECT_EQ(own, AbilityGolden());
}

TEST_F(Imprinter, AbilityReadFailureReturnsItsStatusAndTakesNoBlock)
{
    scansim::Device& d = Start();
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4401;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xA8, 0x201)));
    void* block = nullptr;
    const long status = QXGetImprinterAbility(0, &handle, &block);
    EXPECT_LT(status, 0);
    EXPECT_EQ(status, pManager->GetTargetScannerItem(handle)->lLastStatus);
    EXPECT_EQ(block, nullptr);

    d.addFault(scansim::Fault::zeroLength(scansim::Match(0xA8, 0x201)));
    Bytes own(121, 0xEE);
    void* mine = own.data();
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, &mine), -2023);
    EXPECT_EQ(own, Bytes(121, 0xEE));
}

TEST_F(Imprinter, AbilityWithoutImprinterOrPointer)
{
    scansim::Device& d = Start(false);
    void* block = nullptr;
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, &block), QX_NO_SCANNER);
    EXPECT_EQ(block, nullptr);
    uint32_t unknown = handle + 77;
    EXPECT_EQ(QXGetImprinterAbility(0, &unknown, &block), QX_NO_SCANNER);
    QXTerminateDriver();
    bench::Slots().clear();
    Start();
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, nullptr), QX_PARAMETER_ERROR);
    (void)d;
}

}  // namespace

namespace {

// The data of each SEND of `type`, in order.
std::vector<Bytes> Sent(const std::vector<scansim::Record>& transcript, uint16_t type)
{
    std::vector<Bytes> out;
    for (const scansim::Record& r : transcript)
        if (r.block[0] == 0xAA && (r.block[3] << 8 | r.block[4]) == type)
            out.push_back(r.dataOut);
    return out;
}

Bytes Switch(uint8_t value) { return {0, 0, 1, 0, 0, 0, 8, value}; }

TEST_F(Imprinter, MotorStartsAndStopsOnceWithItsMode)
{
    struct Case {
        bool prefire, check;
        uint8_t start, stop;
    };
    const Case cases[] = {{true, true, 1, 2}, {false, false, 5, 0}, {true, false, 1, 0}, {false, true, 5, 2}};
    scansim::Device& d = Start();
    CImprinter* imprinter = pManager->GetTargetScannerItem(handle)->pImprinter;
    ASSERT_NE(imprinter, nullptr);
    for (const Case& c : cases) {
        d.clearTranscript();
        EXPECT_TRUE(imprinter->StopImprinterMotor(c.check));  // stopped: nothing sent
        EXPECT_TRUE(imprinter->StartImprinterMotor(c.prefire));
        EXPECT_TRUE(imprinter->StartImprinterMotor(!c.prefire));  // running: nothing sent
        EXPECT_TRUE(imprinter->blMotorRunning);
        EXPECT_TRUE(imprinter->StopImprinterMotor(c.check));
        EXPECT_TRUE(imprinter->StopImprinterMotor(!c.check));
        EXPECT_FALSE(imprinter->blMotorRunning);
        EXPECT_EQ(Sent(d.transcript(), 0x20D), (std::vector<Bytes>{Switch(c.start), Switch(c.stop)}));
        EXPECT_EQ(d.transcript().size(), 2u);
    }
}

TEST_F(Imprinter, HeadSwitchesAndFailedSwitches)
{
    scansim::Device& d = Start();
    CImprinter* imprinter = pManager->GetTargetScannerItem(handle)->pImprinter;
    EXPECT_TRUE(imprinter->EnableImprinterHead());
    EXPECT_TRUE(imprinter->DisableImprinterHead());
    EXPECT_EQ(Sent(d.transcript(), 0x20C), (std::vector<Bytes>{Switch(1), Switch(0)}));

    // A refused start leaves the motor stopped; a refused stop still counts it stopped.
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4401;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20D)));
    EXPECT_FALSE(imprinter->StartImprinterMotor(true));
    EXPECT_FALSE(imprinter->blMotorRunning);
    EXPECT_NE(imprinter->Status.GetStatus(), 0);
    ASSERT_TRUE(imprinter->StartImprinterMotor(true));
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20D)));
    EXPECT_FALSE(imprinter->StopImprinterMotor(false));
    EXPECT_FALSE(imprinter->blMotorRunning);
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20C)));
    EXPECT_FALSE(imprinter->EnableImprinterHead());
}

}  // namespace

namespace {

using Setting = std::pair<uint16_t, Bytes>;
using Settings = std::vector<Setting>;

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Head(uint32_t length) { return Cat({{0, 0, 1}, Be32(length)}); }
Bytes Flags(uint8_t flags) { return {0, 0, 1, 0, 0, 0, 1, flags}; }
const Setting kPrintNothing{0x203, Flags(0)};

Bytes Ramp(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i);
    return b;
}

// Caller data: 40 glyph columns, a 10-byte image, 6 symbol columns.
const Bytes kGlyphs = Ramp(80, 0x10), kImage = Ramp(10, 0x80), kSymbols = Ramp(12, 0xC0);

QX_ImprinterParameter Record()
{
    QX_ImprinterParameter p;
    std::memset(&p, 0, sizeof p);
    for (int i = 0; i < 10; ++i) {
        p.DigitBytes[i] = static_cast<uint8_t>('0' + i);
        p.DigitColumns[i] = 4;
    }
    p.DigitNumberDirection = 2;
    const uint8_t symbols[6] = {'/', '/', ' ', ':', ':', ' '}, columns[6] = {1, 2, 0, 0, 0, 3};
    std::memcpy(p.SymbolBytes, symbols, 6);
    std::memcpy(p.SymbolColumns, columns, 6);
    p.DateTimeSeparateSymbolDirection = 1;
    return p;
}

void Counter(QX_ImprinterParameter& p)
{
    p.EnableCounter = 1;
    p.CounterLength = 6;
    p.dwCounterStartValue = 0x01020304;
    p.dwCounterYPosition = 300;
}

void Image(QX_ImprinterParameter& p)
{
    p.EnablePrintImage = 1;
    p.dwPrintImageSize = 10;
    p.dwPrintImageYPosition = 500;
}

void DateTime(QX_ImprinterParameter& p, uint8_t type)
{
    p.DateTimeType = type;
    p.dwDateTimeYPosition = 0x0A0B0C0D;
}

// The blocks the record above gives.
const Bytes kGlyphBlock = Cat({Head(109), {2, 0, '0', 4, '1', 4, '2', 4, '3', 4, '4', 4, '5', 4, '6', 4, '7', 4, '8', 4,
                                           '9', 4},
                               kGlyphs});
const Bytes kSymbolBlock = Cat({Head(33), {1, 0, '/', 1, '/', 2, ' ', 0, ':', 0, ':', 0, ' ', 3}, kSymbols});
const Bytes kImageBlock = Cat({Head(17), kImage});

Bytes Parameters(bool counter, bool image, bool dateTime)
{
    return Cat({Head(39), counter ? Cat({Be32(0x01020304), Be32(6), Be32(300)}) : Bytes(12, 0),
                image ? Be32(500) : Bytes(4, 0), dateTime ? Be32(0x0A0B0C0D) : Bytes(4, 0), Bytes(12, 0)});
}

Bytes ClockBlock(std::time_t t)
{
    std::tm local = {};
    localtime_r(&t, &local);
    const int year = local.tm_year + 1900;
    return Cat({Head(14), {uint8_t(year >> 8), uint8_t(year), uint8_t(local.tm_mon + 1), uint8_t(local.tm_mday),
                           uint8_t(local.tm_hour), uint8_t(local.tm_min), uint8_t(local.tm_sec)}});
}

class ImprinterSettings : public Imprinter {
protected:
    // The settings sent by one call, the clock block checked and dropped.
    long Set(scansim::Device& d, QX_ImprinterParameter* p, Settings* sent, const void* glyphs = kGlyphs.data(),
             const void* image = kImage.data(), const void* symbols = nullptr, const void* multi = nullptr)
    {
        const size_t before = d.imprinterState().settings.size();
        const std::time_t from = std::time(nullptr);
        const long ret = QXSetImprinterParameter(0, &handle, p, const_cast<void*>(glyphs), const_cast<void*>(image),
                                                 const_cast<void*>(symbols), const_cast<void*>(multi));
        const std::time_t to = std::time(nullptr);
        Settings all = d.imprinterState().settings;
        sent->assign(all.begin() + static_cast<long>(before), all.end());
        if (!sent->empty() && sent->front().first == 0x207) {
            const Bytes clock = sent->front().second;
            EXPECT_TRUE(clock == ClockBlock(from) || clock == ClockBlock(to));
            sent->front().second.clear();
        }
        return ret;
    }
};

const Setting kClock{0x207, {}};

TEST_F(ImprinterSettings, RecordsGiveTheirBlocksInOrder)
{
    const Bytes multi = {1, 2, 3, 0};
    struct Case {
        const char* name;
        void (*set)(QX_ImprinterParameter&);
        bool symbols, multi;
        Settings expected;
    } cases[] = {
        {"counter", [](QX_ImprinterParameter& p) { Counter(p); }, false, false,
         {kClock, {0x203, Flags(6)}, {0x205, kGlyphBlock}, {0x202, Parameters(true, false, false)}}},
        {"image", [](QX_ImprinterParameter& p) { Image(p); }, false, false,
         {kClock, {0x203, Flags(1)}, {0x206, kImageBlock}, {0x202, Parameters(false, true, false)}}},
        {"date and time without symbols", [](QX_ImprinterParameter& p) { DateTime(p, 3); }, false, false,
         {kClock, {0x203, Flags(0x28)}, {0x205, kGlyphBlock}, {0x202, Parameters(false, false, true)}}},
        {"date and time with symbols", [](QX_ImprinterParameter& p) { DateTime(p, 3); }, true, false,
         {kClock, {0x203, Flags(0x28)}, {0x205, kGlyphBlock}, {0x204, kSymbolBlock},
          {0x202, Parameters(false, false, true)}}},
        {"everything", [](QX_ImprinterParameter& p) { Counter(p), Image(p), DateTime(p, 1); }, true, false,
         {kClock, {0x203, Flags(0x0F)}, {0x205, kGlyphBlock}, {0x206, kImageBlock}, {0x204, kSymbolBlock},
          {0x202, Parameters(true, true, true)}}},
        {"multi-page",
         [](QX_ImprinterParameter& p) {
             Counter(p), Image(p);
             p.EnableMultiPagesSetting = 1;
             p.dwMultiPagesSettingSize = 4;
         },
         false, true,
         {kClock, {0x203, Cat({Head(11), {1, 2, 3, 0}})}, {0x205, kGlyphBlock}, {0x206, kImageBlock},
          {0x202, Parameters(true, true, false)}}},
        {"nothing", [](QX_ImprinterParameter&) {}, false, false, {kPrintNothing}},
    };
    scansim::Device& d = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ImprinterParameter p = Record();
        c.set(p);
        d.clearTranscript();
        Settings sent;
        ASSERT_EQ(Set(d, &p, &sent, kGlyphs.data(), kImage.data(), c.symbols ? kSymbols.data() : nullptr,
                      c.multi ? multi.data() : nullptr),
                  0);
        EXPECT_EQ(sent, c.expected);
        EXPECT_EQ(d.transcript().size(), c.expected.size());  // nothing else
        EXPECT_EQ(Object()->blPrintEnabled, c.expected.size() > 1);
        // Sent again as they are (as at a job end).
        const size_t before = d.imprinterState().settings.size();
        ASSERT_TRUE(Object()->InternalSetImprinterParameter());
        Settings again = d.imprinterState().settings;
        again.erase(again.begin(), again.begin() + static_cast<long>(before));
        ASSERT_EQ(again.size(), c.expected.size());
        if (again.front().first == 0x207)
            again.front().second.clear();
        EXPECT_EQ(again, c.expected);
    }
    // The glyph block's length field for 40 columns.
    EXPECT_EQ(Bytes(kGlyphBlock.begin() + 3, kGlyphBlock.begin() + 7), (Bytes{0, 0, 0, 109}));
}

TEST_F(ImprinterSettings, MultiPageSettingsMustFitWhatIsEnabled)
{
    struct Case {
        uint8_t page;
        bool counter, image;
        uint8_t type;
        bool ok;
    };
    std::vector<Case> cases = {
        {0x08, false, false, 2, false}, {0x08, false, false, 1, true}, {0x02, false, true, 1, false},
        {0x02, true, false, 0, true},   {0x01, true, false, 1, false}, {0x01, false, true, 0, true},
        {0x08, true, true, 0, false},   {0x88, false, false, 6, false}, {0xF8, false, false, 6, false},
        {0x00, true, false, 0, true},
    };
    // Every field index against every type.
    const std::vector<std::vector<int>> allowed = {{1, 3, 4, 6}, {2, 3, 5, 6}, {3, 6}, {4, 6}, {5, 6},
                                                   {6},          {1, 2, 3, 4, 5, 6},   {1, 2, 3, 4, 5, 6}};
    for (int index = 0; index < 8; ++index)
        for (int type = 1; type <= 6; ++type)
            cases.push_back({uint8_t(index << 4 | 8), false, false, uint8_t(type),
                             std::count(allowed[index].begin(), allowed[index].end(), type) > 0});
    scansim::Device& d = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page 0x" << std::hex << int(c.page) << std::dec << " type " << int(c.type)
                                        << " counter " << c.counter << " image " << c.image);
        QX_ImprinterParameter p = Record();
        if (c.counter)
            Counter(p);
        if (c.image)
            Image(p);
        DateTime(p, c.type);
        p.EnableMultiPagesSetting = 1;
        p.dwMultiPagesSettingSize = 2;
        const Bytes pages = {0, c.page};
        Settings sent;
        const long ret = Set(d, &p, &sent, kGlyphs.data(), kImage.data(), nullptr, pages.data());
        ASSERT_FALSE(sent.empty());
        if (c.ok) {
            EXPECT_EQ(ret, 0);
            ASSERT_GE(sent.size(), 2u);
            EXPECT_EQ(sent[1], (Setting{0x203, Cat({Head(9), pages})}));
            EXPECT_EQ(Object()->blPrintEnabled, 1);
        } else {
            EXPECT_EQ(ret, QX_PARAMETER_ERROR);
            EXPECT_EQ(sent, Settings{kPrintNothing});
            EXPECT_EQ(Object()->blPrintEnabled, 0);
            EXPECT_EQ(Object()->Glyph.pData, nullptr);
        }
    }
}

TEST_F(ImprinterSettings, MissingDataAndWrappingSizesFailBeforeAnyBlock)
{
    const Bytes small(4, 0x55);
    struct Case {
        const char* name;
        void (*set)(QX_ImprinterParameter&);
        bool glyphs, image, multi;
        long ret;
    } cases[] = {
        {"counter without glyphs", [](QX_ImprinterParameter& p) { Counter(p); }, false, true, true, -2005},
        {"date and time without glyphs", [](QX_ImprinterParameter& p) { DateTime(p, 1); }, false, true, true, -2005},
        {"no glyph columns, no glyphs",
         [](QX_ImprinterParameter& p) {
             Counter(p);
             std::memset(p.DigitColumns, 0, 10);
         },
         false, true, true, 0},
        {"image without data", [](QX_ImprinterParameter& p) { Image(p); }, true, false, true, -2005},
        {"empty image without data",
         [](QX_ImprinterParameter& p) {
             Image(p);
             p.dwPrintImageSize = 0;
         },
         true, false, true, 0},
        {"image size wraps",
         [](QX_ImprinterParameter& p) {
             Image(p);
             p.dwPrintImageSize = 0xFFFFFFF9;
         },
         true, true, true, -2005},
        {"largest image size",
         [](QX_ImprinterParameter& p) {
             Image(p);
             p.dwPrintImageSize = 0xFFFFFFFF;
         },
         true, true, true, -2005},
        {"pages without data",
         [](QX_ImprinterParameter& p) {
             p.EnableMultiPagesSetting = 1;
             p.dwMultiPagesSettingSize = 1;
         },
         true, true, false, -2005},
        {"page count wraps",
         [](QX_ImprinterParameter& p) {
             p.EnableMultiPagesSetting = 1;
             p.dwMultiPagesSettingSize = 0xFFFFFFFA;
         },
         true, true, true, -2005},
    };
    scansim::Device& d = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QX_ImprinterParameter p = Record();
        c.set(p);
        Settings sent;
        const long ret = Set(d, &p, &sent, c.glyphs ? kGlyphs.data() : nullptr, c.image ? small.data() : nullptr,
                             nullptr, c.multi ? small.data() : nullptr);
        EXPECT_EQ(ret, c.ret);
        if (ret) {
            EXPECT_EQ(sent, Settings{kPrintNothing});
            EXPECT_EQ(Object()->blPrintEnabled, 0);
        }
    }
    Settings sent;
    EXPECT_EQ(Set(d, nullptr, &sent), QX_PARAMETER_ERROR);
    EXPECT_EQ(sent, Settings{kPrintNothing});
}

TEST_F(ImprinterSettings, AbsentImprinterKeepsSettingsWithoutIo)
{
    scansim::Device& d = Start(true, false);
    QX_ImprinterParameter p = Record();
    Counter(p);
    Settings sent;
    EXPECT_EQ(Set(d, &p, &sent), 0);
    EXPECT_TRUE(d.transcript().empty());
    CImprinter* imprinter = Object();
    EXPECT_EQ(imprinter->blCounterOn, 1);
    EXPECT_EQ(imprinter->dwCounterStartValue, 0x01020304u);
    ASSERT_NE(imprinter->Glyph.pData, nullptr);
    EXPECT_EQ(Bytes(imprinter->Glyph.pData, imprinter->Glyph.pData + imprinter->Glyph.dwSize), kGlyphBlock);
}

TEST_F(ImprinterSettings, NoImprinterObjectOrUnknownHandle)
{
    scansim::Device& d = Start(false);
    QX_ImprinterParameter p = Record();
    Settings sent;
    EXPECT_EQ(Set(d, &p, &sent), QX_NO_SCANNER);
    uint32_t unknown = handle + 9;
    EXPECT_EQ(QXSetImprinterParameter(0, &unknown, &p, nullptr, nullptr, nullptr, nullptr), QX_NO_SCANNER);
    EXPECT_TRUE(d.transcript().empty());
}

TEST_F(ImprinterSettings, PrintingJobParameterSwitchesHeadAndStopsMotor)
{
    struct Case {
        uint16_t method;
        uint32_t ext;
        bool running;
        Strings after;
    } cases[] = {
        {1, 0x4000, false, {"SEND 0x20C", "SEND 0xB2", "SEND 0x20C"}},
        {4, 0x4000, true, {"SEND 0x20C", "SEND 0xB2", "SEND 0x20C", "SEND 0x20D"}},
        {5, 0xFFFF, false, {"SEND 0x20C", "SEND 0xB2", "SEND 0x20C"}},
        {0, 0x4000, true, {}},
        {1, 0xBFFF, false, {}},
    };
    scansim::Device& d = Start();
    CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << " running " << c.running);
        SCANPARAMETER_UNION scan = {};
        scan.ScanMethod = c.method;
        scan.ExtParam0 = c.ext;
        item->pScanner->SetAPScanParameter(&scan);
        if (c.running) {
            ASSERT_TRUE(Object()->StartImprinterMotor(false));
        }
        d.clearTranscript();
        QX_ImprinterParameter p = Record();
        Counter(p);
        Settings sent;
        ASSERT_EQ(Set(d, &p, &sent), 0);
        Strings commands = Commands(d.transcript());
        ASSERT_GE(commands.size(), 4u);
        EXPECT_EQ(Strings(commands.begin() + 4, commands.end()), c.after);
        if (!c.after.empty()) {
            EXPECT_EQ(sent.back(), (Setting{0xB2, {0, 0, 1, 0, 9, 0, 0, 0, 0}}));
            EXPECT_EQ(Sent(d.transcript(), 0x20C), (std::vector<Bytes>{Switch(1), Switch(0)}));
        }
        const scansim::ImprinterState state = d.imprinterState();
        EXPECT_FALSE(state.headEnabled);
        EXPECT_EQ(state.motorRunning, c.running && c.after.empty());
        EXPECT_EQ(Object()->blMotorRunning, state.motorRunning);
        if (Object()->blMotorRunning) {
            ASSERT_TRUE(Object()->StopImprinterMotor(false));
        }
    }
}

TEST_F(ImprinterSettings, FailedSendsFailTheCallAndPrintNothing)
{
    scansim::Device& d = Start();
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4402;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x205)));
    QX_ImprinterParameter p = Record();
    Counter(p);
    Image(p);
    Settings sent;
    EXPECT_EQ(Set(d, &p, &sent), -3004);
    EXPECT_EQ(sent, (Settings{kClock, {0x203, Flags(7)}, {0x205, kGlyphBlock}, {0x206, kImageBlock},
                              {0x202, Parameters(true, true, false)}, kPrintNothing}));
    EXPECT_EQ(Object()->blPrintEnabled, 0);
    EXPECT_EQ(Object()->Image.pData, nullptr);

    // A failing job parameter ends the call too.
    SCANPARAMETER_UNION scan = {};
    scan.ScanMethod = 1;
    scan.ExtParam0 = 0x4000;
    pManager->GetTargetScannerItem(handle)->pScanner->SetAPScanParameter(&scan);
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0xB2)));
    EXPECT_EQ(Set(d, &p, &sent), -3004);
    EXPECT_EQ(sent.back(), kPrintNothing);

    // Unplugged within the sequence.
    d.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xAA, 0x203)));
    EXPECT_EQ(Set(d, &p, &sent), QX_SYSTEM_ERROR);
    EXPECT_EQ(Object()->blPrintEnabled, 0);
    d.replug();
}

TEST_F(ImprinterSettings, DriverEndSwitchesPrintingOffFirst)
{
    scansim::Device& d = Start();
    QX_ImprinterParameter p = Record();
    Counter(p);
    Settings sent;
    ASSERT_EQ(Set(d, &p, &sent), 0);
    d.clearTranscript();
    QXTerminateDriver();
    const std::vector<scansim::Record> t = d.transcript();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(Commands(t), Strings{"SEND 0x203"});
    EXPECT_EQ(t.back().dataOut, Flags(0));
    EXPECT_EQ(t.back().status, 0);
}

}  // namespace
