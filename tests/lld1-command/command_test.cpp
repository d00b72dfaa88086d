// Generation-1 command layer against the emulated scanner through SimIo:
// command blocks and data phases, the state kept across commands, sense
// decoding, the page read of both sides and the reopen bracket.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Scanner.h"
#include "DbgPrint.h"
#include "DriverLog.h"
#include "DriverExports.h"
#include "sim_io.h"

using bench::DriverLog;
using scansim::Device;
using scansim::Fault;
using scansim::Generation;
using scansim::Match;
using scansim::Page;
using scansim::Record;
using scansim::Sense;

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh emulated scanner, transport and log mark, so flags such as
// bFirstReadPending and bScanStarted begin from their constructed values. Tests plan a fault on
// the device, call io and then compare the status, the transcript and the log.
class Command : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DriverLog::Prepare()) << "run through private-mounts.sh";
        TerminateDbg();
        InitializeDbg();
        log.Mark();
    }
    // pScanner may point to a CScanner that was local to the test body and is gone by now, so it
    // is cleared together with bEndorserStatus before the next test can use them.
    void TearDown() override
    {
        pScanner = nullptr;
        bEndorserStatus = 0;
        TerminateDbg();
        DriverLog::Remove();
    }
    // Copies the transcript records whose block starts with this opcode, in the order they were
    // sent. Tests use it to count commands, including the REQUEST SENSE the driver sends by
    // itself.
    std::vector<Record> Commands(uint8_t opcode) const
    {
        std::vector<Record> out;
        for (const Record& r : device.transcript())
            if (r.block[0] == opcode)
                out.push_back(r);
        return out;
    }
    // A window of 79 bytes: lines of 8 pixels of 8 bits (bytes 34 and 53-54)
    // of open length (55-56 and 68), JPEG compression at byte 40, multi-feed
    // go-on at byte 65.
    static Bytes Window(uint8_t compression, bool goOnAfterMultiFeed)
    {
        Bytes w(79, 0);
        // 71 is the 79 bytes of the window less the 8 bytes up to and including this one.
        w[7] = 71;
        w[34] = 8;
        w[54] = 8;
        w[55] = w[68] = 0xFF;
        w[56] = 0xFE;
        w[40] = compression;
        w[65] = goOnAfterMultiFeed ? 0x40 : 0;
        return w;
    }
    // Sense for a planned check condition. With the end-of-page code 0x8004, info comes back as
    // dwEndOfPageSize; the JPEG fields keep the defaults of Sense unless a test sets them.
    static Sense Check(uint16_t ascq, uint8_t key = 3, uint32_t info = 0)
    {
        Sense s;
        s.key = key;
        s.ascq = ascq;
        s.info = info;
        return s;
    }

    // Declared before io, which is built on it. Members are destroyed in reverse order, so the
    // transport goes before the device it refers to.
    Device device{Generation::One};
    scansim::SimIo io{device};
    DriverLog log;
};

TEST_F(Command, BlocksAndDataPhases)
{
    // block is the full ten bytes expected on the wire; in and out are the sizes of the data
    // phases as the device saw them, from the host's side.
    struct Case {
        const char* name;
        std::function<bool(IoObject&, uint8_t*)> call;
        Bytes block;
        size_t in, out;
    };
    // Multi-byte fields go out high byte first. In the first READ row the type 0x8B lands in byte
    // 2, the 2 in byte 3, 0x1234 in bytes 4 and 5, and the length 0x10203 in bytes 6 to 8 as 01 02
    // 03. In the 0x6B row the caller gives no value for bytes 4 and 5, yet 0x0A 0x0D is expected
    // there.
    const Case cases[] = {
        {"TEST UNIT READY", [](IoObject& o, uint8_t*) { return o.TestUnit(); }, {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"TEST UNIT READY value", [](IoObject& o, uint8_t*) { return o.TestUnit(7); },
         {0x00, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 0, 0},
        {"MEDIA CHECK", [](IoObject& o, uint8_t* b) { return o.MediaCheck(3, 1, b); },
         {0x08, 0, 0, 3, 1, 0, 0, 0, 0, 0}, 1, 0},
        {"INQUIRY", [](IoObject& o, uint8_t* b) { return o.Inquiry(b, 96); },
         Bytes(IoObject::bInquiryCommand, IoObject::bInquiryCommand + 10), 96, 0},
        {"INQUIRY unit 5", [](IoObject& o, uint8_t* b) { return o.Inquiry(b, 40, 5); },
         {0x12, 0xA0, 0, 0, 40, 0, 0, 0, 0, 0}, 40, 0},
        {"RESERVE UNIT", [](IoObject& o, uint8_t*) { return o.ReserveUnit(); }, {0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"RELEASE UNIT", [](IoObject& o, uint8_t*) { return o.ReleaseUnit(9); }, {0x17, 0, 0, 0, 0, 9, 0, 0, 0, 0}, 0, 0},
        {"SCAN first", [](IoObject& o, uint8_t*) { return o.StartScan(true, false); },
         {0x1B, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, 0, 0},
        {"SCAN second", [](IoObject& o, uint8_t*) { return o.StartScan(false, true); },
         {0x1B, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}, 0, 0},
        {"SCAN both", [](IoObject& o, uint8_t*) { return o.StartScan(true, true); },
         {0x1B, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0}, 0, 0},
        {"SET WINDOW",
         [](IoObject& o, uint8_t*) {
             Bytes w = Window(0, false);
             return o.SetWindow(w.data(), 79);
         },
         {0x24, 0, 0, 0, 0, 0, 0, 0, 79, 0}, 0, 79},
        {"READ", [](IoObject& o, uint8_t* b) { return o.Read(b, 0x10203, 0x8B, 0x1234, 2); },
         {0x28, 0, 0x8B, 2, 0x12, 0x34, 0x01, 0x02, 0x03, 0}, 0x10203, 0},
        {"READ four arguments", [](IoObject& o, uint8_t* b) { return o.Read(b, 128, 0x69, 0); },
         Bytes(IoObject::bReadNVMCommand, IoObject::bReadNVMCommand + 10), 128, 0},
        {"READ read type", [](IoObject& o, uint8_t* b) { return o.Read(b, 40, 0x6B, 3); },
         {0x28, 0, 0x6B, 3, 0x0A, 0x0D, 0, 0, 40, 0}, 40, 0},
        {"SEND", [](IoObject& o, uint8_t* b) { return o.Send(b, 18, 0x83, 0x0102); },
         {0x2A, 0, 0x83, 0, 0x01, 0x02, 0, 0, 18, 0}, 0, 18},
        {"OBJECT POSITION", [](IoObject& o, uint8_t*) { return o.ObjectPosition(0xFD); },
         {0x31, 5, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    Bytes inquiry(165, 0);
    // Byte 4 counts the bytes after the first five, so 160 announces 165 in total, and the 96 and
    // 40 bytes asked for above are not cut short.
    inquiry[4] = 160;
    device.setInquiry(inquiry);
    device.setUnitInquiry(5, inquiry);
    // Sized for the longest transfer in the table, the READ of 0x10203 bytes.
    Bytes buffer(0x10203, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.clearTranscript();
        EXPECT_TRUE(c.call(io, buffer.data()));
        const std::vector<Record> t = device.transcript();
        ASSERT_FALSE(t.empty());
        // Looks at the last record only, because an INQUIRY first sends a command for its
        // five-byte head and then the one described in the table.
        EXPECT_EQ(t.back().block, c.block);
        EXPECT_EQ(t.back().dataIn.size(), c.in);
        EXPECT_EQ(t.back().dataOut.size(), c.out);
        EXPECT_EQ(t.back().status, 0);
    }
}

TEST_F(Command, ConstructionAndFixedAnswers)
{
    EXPECT_STREQ(io.szBus, "Unknown");
    EXPECT_STREQ(io.szPort, "Unknown");
    EXPECT_EQ(io.dwTimeoutIn, 0u);
    EXPECT_EQ(io.dwTimeoutOut, 0u);
    io.SetTimeout(5, 6);
    EXPECT_EQ(io.dwTimeoutIn, 5u);
    EXPECT_EQ(io.dwTimeoutOut, 6u);
    // Starts at byte 1: the first byte of a block is left out of the check, and the rest has to be
    // zero on a new object.
    for (unsigned i = 0; i < IoObject::kBlockCount; ++i)
        for (unsigned b = 1; b < IoObject::kBlockSize; ++b)
            EXPECT_EQ(io.bCommand[i][b], 0) << i << " " << b;

    // No endorser, MICR or imprinter: each says none, moves nothing and succeeds.
    Bytes data(96, 0xEE);
    uint8_t block[10] = {0x28};
    EXPECT_FALSE(io.GetEndorserStatus());
    EXPECT_FALSE(io.IsEndorserError());
    EXPECT_FALSE(io.IsMicrOK());
    EXPECT_FALSE(io.GetMicrStatus());
    EXPECT_FALSE(io.IsMicrReady());
    EXPECT_FALSE(io.GetImprinterStatus());
    EXPECT_TRUE(io.ProcessEndoserData());
    EXPECT_TRUE(io.SetImprinterParameter(nullptr, nullptr, nullptr));
    EXPECT_TRUE(io.EndorserInquiry(data.data(), 96));
    EXPECT_EQ(data, Bytes(96, 0));
    data.assign(96, 0xEE);
    EXPECT_TRUE(io.EndoserDoIo(block, data.data(), 40, 0));
    // 40 bytes were asked for, so 40 are zeroed, and the 0xEE in the 41st shows that the call
    // stops there.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 41), [] { Bytes b(40, 0); b.push_back(0xEE); return b; }());
    data.assign(96, 0xEE);
    EXPECT_TRUE(io.ImprinterDoIo(block, data.data(), 8, 0));
    EXPECT_EQ(data[7], 0);
    EXPECT_EQ(data[8], 0xEE);
    uint8_t micr[32];
    std::memset(micr, 0xEE, sizeof micr);
    EXPECT_TRUE(io.GetMicrData(reinterpret_cast<T_MICR_DATA*>(micr)));
    // The buffer is larger than the 24 bytes that get cleared, so the byte behind them reveals a
    // write that is too long.
    EXPECT_EQ(Bytes(micr, micr + 25), [] { Bytes b(24, 0); b.push_back(0xEE); return b; }());
    // The imprinter SEND fills the SEND block and goes nowhere.
    EXPECT_TRUE(io.ImprinterSend(0x44, 6, 4, data.data()));
    EXPECT_EQ(Bytes(io.bCommand[IoObject::kBlockSend], io.bCommand[IoObject::kBlockSend] + 10),
              (Bytes{0x2A, 0, 0x44, 0, 0, 6, 0, 0, 4, 0}));
    // The form without the second number has to put 0 into byte 5, where the call before left a 6;
    // blocks are reused, so a stale value would otherwise go along.
    EXPECT_TRUE(io.ImprinterSend(0x45, 32, data.data()));
    EXPECT_EQ(io.bCommand[IoObject::kBlockSend][5], 0);
    // Covers the whole run of calls above: not one of them may have reached the device.
    EXPECT_EQ(device.commandCount(), 0u);

    char name[64];
    // Only the letters and digits of the given name are kept: "Ab-c 9_/z" becomes "Abc9z" behind
    // the fixed prefix.
    io.GetLockName("Ab-c 9_/z", name, sizeof name);
    EXPECT_STREQ(name, "Global\\QXDrv2006ACCESSAbc9z");
    // The prefix takes 22 characters, so a buffer of 24 has room for one character of the name and
    // the terminator.
    io.GetLockName("xyz", name, 24);
    EXPECT_STREQ(name, "Global\\QXDrv2006ACCESSx");
    // No terminator within the four bytes, so the string is wiped entirely rather than cut.
    char text[4] = {'a', 'b', 'c', 'd'};
    IoObject::CheckAndFixString(text, 4);
    EXPECT_EQ(Bytes(text, text + 4), Bytes(4, 0));
    // A terminator inside the length means the buffer is left alone, including the bytes behind
    // the end.
    char ended[4] = {'a', 0, 'c', 'd'};
    IoObject::CheckAndFixString(ended, 4);
    EXPECT_EQ(ended[2], 'c');
    IoObject::CheckAndFixString(ended, 0);
}

// The driver asks for 32 bytes of sense only when the last window set compression at byte 40 and a
// scan is started, since bytes 22 to 31 carry the JPEG values. In the other states it asks for 22.
TEST_F(Command, SenseLengthFollowsTheWindowAndTheScan)
{
    Bytes jpeg = Window(2, false), plain = Window(0, false);
    // Makes TEST UNIT READY fail, which causes the driver to fetch sense, and returns the
    // allocation length in byte 4 of that REQUEST SENSE. The transcript is cleared first so that
    // exactly one is found.
    auto senseLength = [&] {
        device.clearTranscript();
        device.addFault(Fault::checkCondition(Check(0x2000, 5), Match(0x00)));
        EXPECT_FALSE(io.TestUnit());
        EXPECT_EQ(io.GetLongStatus(), 2005u);
        const std::vector<Record> sense = Commands(IoObject::kRequestSense);
        EXPECT_EQ(sense.size(), 1u);
        EXPECT_EQ(sense.at(0).dataIn.size(), sense.at(0).block[4]);
        return sense.at(0).block[4];
    };
    EXPECT_EQ(senseLength(), 22);
    ASSERT_TRUE(io.SetWindow(jpeg.data(), 79));
    EXPECT_EQ(senseLength(), 22);  // no scan yet
    ASSERT_TRUE(io.StartScan(false, true));
    EXPECT_EQ(senseLength(), 32);
    // Releasing ends the scan but keeps the window: the next SCAN alone brings back the 32 bytes.
    ASSERT_TRUE(io.ReleaseUnit(0));
    EXPECT_EQ(senseLength(), 22);
    ASSERT_TRUE(io.StartScan(false, true));
    EXPECT_EQ(senseLength(), 32);
    jpeg[40] = 3;
    ASSERT_TRUE(io.SetWindow(jpeg.data(), 79));
    // A new window does not end the scan, so another compressing window, here with 3 instead of 2,
    // keeps the long sense.
    EXPECT_EQ(senseLength(), 32);
    ASSERT_TRUE(io.SetWindow(plain.data(), 79));
    EXPECT_EQ(senseLength(), 22);
    // A failed SCAN counts as no scan.
    ASSERT_TRUE(io.SetWindow(jpeg.data(), 79));
    // The SCAN from before is still in force here and the window compresses, so without the
    // failure the length would be 32. The failed SCAN has to clear the flag, not just leave it as
    // it was.
    device.addFault(Fault::status(1, Match(IoObject::kScan)));
    EXPECT_FALSE(io.StartScan(true, true));
    EXPECT_EQ(senseLength(), 22);
}

// A short REQUEST SENSE after a long one leaves no JPEG values behind.
TEST_F(Command, ShortSenseAfterLongSenseCarriesNoJpegValues)
{
    Bytes jpeg = Window(2, false);
    ASSERT_TRUE(io.SetWindow(jpeg.data(), 79));
    ASSERT_TRUE(io.StartScan(false, false));
    Sense eop = Check(0x8004, 3, 100);
    eop.width = 0x010203;
    eop.height = 0x040506;
    eop.size = 0x0708090A;
    device.addFault(Fault::checkCondition(eop, Match(0x00)));
    EXPECT_FALSE(io.TestUnit());
    EXPECT_EQ(io.dwJpegWidth, 0x010203u);
    EXPECT_EQ(io.dwJpegHeight, 0x040506u);
    EXPECT_EQ(io.dwJpegSize, 0x0708090Au);
    // From here on the driver asks for 22 bytes only. The device would report the same JPEG
    // values, but they lie beyond the reply, so they must read as 0 and not as those of the first
    // sense.
    ASSERT_TRUE(io.ReleaseUnit(0));
    device.addFault(Fault::checkCondition(eop, Match(0x00)));
    EXPECT_FALSE(io.TestUnit());
    EXPECT_EQ(io.GetLongStatus(), 2022u);
    // The end-of-page size sits in bytes 3 to 6 and so survives the short sense.
    EXPECT_EQ(io.dwEndOfPageSize, 100u);
    EXPECT_EQ(io.dwJpegWidth, 0u);
    EXPECT_EQ(io.dwJpegHeight, 0u);
    EXPECT_EQ(io.dwJpegSize, 0u);
}

// The first step reads five bytes to learn how much the device has; the second reads the smaller
// of that total and the length asked for.
TEST_F(Command, InquiryInTwoSteps)
{
    Bytes inquiry(165);
    for (size_t i = 0; i < inquiry.size(); ++i)
        inquiry[i] = uint8_t(i + 1);
    inquiry[4] = 160;
    device.setInquiry(inquiry);
    device.setUnitInquiry(7, inquiry);
    struct Case {
        uint32_t asked;
        uint8_t unit;
        bool ok;
        size_t second;  // bytes of the second step, 0 = no command
    };
    // 0 and 256 are refused because the length has to fit one byte and not be empty, and unit 8
    // because the unit goes into the top three bits of byte 1. With 166 or 255 asked, the
    // announced 160 + 5 = 165 sets the limit.
    const Case cases[] = {
        {0, 0, false, 0}, {256, 0, false, 0}, {96, 8, false, 0}, {166, 0, true, 165},
        {255, 7, true, 165}, {96, 0, true, 96}, {3, 0, true, 3}, {1, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " unit " + std::to_string(c.unit));
        device.clearTranscript();
        io.SetLongStatus(0);
        // One guard byte past the asked length. For lengths 3 and 1 it also shows that the
        // five-byte head is not read straight into the caller's smaller buffer.
        Bytes buffer(c.asked + 1, 0xEE);
        EXPECT_EQ(io.Inquiry(buffer.data(), c.asked, c.unit), c.ok);
        const std::vector<Record> t = device.transcript();
        if (!c.ok) {
            EXPECT_EQ(io.GetLongStatus(), 2005u);
            EXPECT_TRUE(t.empty());
            continue;
        }
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].block[4], 5);
        EXPECT_EQ(t[0].dataIn.size(), 5u);
        EXPECT_EQ(t[1].block[1], c.unit << 5);
        EXPECT_EQ(t[1].block[4], c.second);
        EXPECT_EQ(t[1].dataIn.size(), c.second);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.second), Bytes(inquiry.begin(), inquiry.begin() + c.second));
        // Nothing is written past the asked length.
        EXPECT_EQ(buffer[c.asked], 0xEE);
    }
    // A unit the device does not have: its head already fails.
    device.clearTranscript();
    Bytes buffer(96);
    // Unit 3 was given no inquiry data. The first step fails, so the second is not sent and only
    // the command with length 5 is in the transcript.
    EXPECT_FALSE(io.Inquiry(buffer.data(), 96, 3));
    EXPECT_EQ(io.GetLongStatus(), 2999u);
    ASSERT_EQ(Commands(IoObject::kInquiry).size(), 1u);
    EXPECT_EQ(Commands(IoObject::kInquiry)[0].block[4], 5);
}

// The flag marks that no image data has been read since the last window or release. SetWindow and
// ReleaseUnit set it and a READ of type 0 clears it; other types, such as 0x64, leave it alone.
// The multi-feed handling depends on it.
TEST_F(Command, FirstImageReadPending)
{
    Bytes data(64);
    device.loadPaper({Page::ramp(1 << 16)});
    EXPECT_EQ(io.bFirstReadPending, 0);
    ASSERT_TRUE(io.ReleaseUnit(0));
    EXPECT_EQ(io.bFirstReadPending, 1);
    EXPECT_TRUE(io.Read(data.data(), 8, 0x64, 0));
    EXPECT_EQ(io.bFirstReadPending, 1);
    EXPECT_TRUE(io.Read(data.data(), 64, 0, 0));
    EXPECT_EQ(io.bFirstReadPending, 0);
    Bytes window = Window(0, false);
    ASSERT_TRUE(io.SetWindow(window.data(), 79));
    EXPECT_EQ(io.bFirstReadPending, 1);
    // Cleared before the exchange, whatever its result.
    device.addFault(Fault::checkCondition(Check(0x6200, 4), Match(IoObject::kRead, 0)));
    EXPECT_FALSE(io.Read(data.data(), 64, 0, 0));
    EXPECT_EQ(io.bFirstReadPending, 0);
    // RELEASE UNIT clears the scan and sets the pending read even when it fails.
    ASSERT_TRUE(io.StartScan(false, false));
    // The status has to report the failure, while the state still changes as if the unit had been
    // released, so a later sense is not decoded for a scan given up.
    device.addFault(Fault::status(1, Match(IoObject::kReleaseUnit)));
    EXPECT_FALSE(io.ReleaseUnit(0));
    EXPECT_EQ(io.GetLongStatus(), 2023u);
    EXPECT_EQ(io.bFirstReadPending, 1);
    EXPECT_EQ(io.bScanStarted, 0);
}

// A multi-feed reported before the first image read is held back if the window allows going on,
// then reported by that read. This takes both bMultiFeedWindow and bFirstReadPending.
TEST_F(Command, StoredMultiFeedReachesTheFirstImageRead)
{
    Bytes data(64);
    device.loadPaper({Page::ramp(1 << 16)});
    bool handled = false;
    // Without the window's go-on flag the report stays.
    Bytes window = Window(0, false);
    ASSERT_TRUE(io.SetWindow(window.data(), 79));
    // Sets the status and calls the filter directly, to act out a command that has just ended with
    // a multi-feed.
    io.SetLongStatus(3101);
    io.FilterAfterIo(io.bCommand[IoObject::kBlockWindow], nullptr, 0, 0, &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(io.GetLongStatus(), 3101u);
    EXPECT_EQ(io.bStoredMultiFeed, 0);

    window = Window(0, true);
    ASSERT_TRUE(io.SetWindow(window.data(), 79));
    EXPECT_EQ(io.bMultiFeedWindow, 1);
    io.SetLongStatus(3101);
    io.FilterAfterIo(io.bCommand[IoObject::kBlockWindow], nullptr, 0, 0, &handled);
    // handled tells the caller that the error was taken over; the status is reset so that the
    // command counts as good.
    EXPECT_TRUE(handled);
    EXPECT_EQ(io.GetLongStatus(), 0u);
    EXPECT_EQ(io.bStoredMultiFeed, 1);
    log.ExpectLines({" IoObject::FilterAfterIo() ==> Multifeed before 1st read image, store multifeed event and "
                     "reset error"});
    // Another data type does not take it; the first image read does, with its data.
    EXPECT_TRUE(io.Read(data.data(), 8, 0x64, 0));
    // Returns false although the data has arrived: byte 5 of the ramp page is 5. A caller must not
    // throw the buffer away on 3101.
    EXPECT_FALSE(io.Read(data.data(), 64, 0, 0));
    EXPECT_EQ(io.GetLongStatus(), 3101u);
    EXPECT_EQ(data[5], 5);
    EXPECT_EQ(io.bStoredMultiFeed, 0);
    // The stored event is delivered once; the next read succeeds again.
    EXPECT_TRUE(io.Read(data.data(), 64, 0, 0));
    // After the first image read nothing is held back.
    handled = false;
    io.SetLongStatus(3101);
    // The window still allows going on, but the first image read is over, so the error has to stay
    // visible at once.
    io.FilterAfterIo(io.bCommand[IoObject::kBlockRead], nullptr, 0, 0, &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(io.bStoredMultiFeed, 0);
}

// Lengths the three block bytes cannot carry are refused before anything is sent.
TEST_F(Command, OversizedLengthsRefused)
{
    Bytes data(16);
    // One more than the 0xFFFFFF that three length bytes can hold. Cut to three bytes it would be
    // sent as 0. MEDIA CHECK has a single length byte, so 256 is already too much there.
    const uint32_t huge = 0x1000000;
    const std::function<bool()> calls[] = {
        [&] { return io.Read(data.data(), huge, 0x6B, 0); },
        [&] { return io.Read(data.data(), huge, 0, 0); },
        [&] { return io.Send(data.data(), huge, 0x86, 0); },
        [&] { return io.SetWindow(data.data(), huge); },
        [&] { return io.MediaCheck(0, 256, data.data()); },
    };
    // The second call is an image read, which would clear this flag. That it is still 1 at the end
    // proves that the length is checked before any state changes.
    io.bFirstReadPending = 1;
    for (const auto& call : calls) {
        io.SetLongStatus(0);
        EXPECT_FALSE(call());
        EXPECT_EQ(io.GetLongStatus(), 2005u);
    }
    EXPECT_EQ(device.commandCount(), 0u);
    EXPECT_EQ(io.bFirstReadPending, 1);
}

TEST_F(Command, ProcessSenseTable)
{
    // byte3 is used only with code 0x8001, where byte 3 of the sense chooses the status: 0 gives
    // 2013 and 5 gives 3305.
    struct Case {
        uint8_t response, key;
        uint16_t ascq;
        uint8_t byte3;
        uint32_t status;
    };
    // With code 0 the sense key decides; with another code the code table does, and a code not in
    // it gives 2999. Only responses 0x70 and 0x7F are decoded, bit 7 being ignored, so 0xF0 works
    // like 0x70. Other responses become the status themselves, as 0x71 does, and 0x00 therefore
    // counts as success.
    std::vector<Case> cases = {
        {0x70, 0, 0x0000, 0, 2999}, {0x70, 1, 0x0000, 0, 0},    {0x70, 2, 0x0000, 0, 2009},
        {0x70, 3, 0x0000, 0, 2004}, {0x70, 4, 0x0000, 0, 2004}, {0x70, 5, 0x0000, 0, 2005},
        {0x70, 6, 0x0000, 0, 2004}, {0x70, 7, 0x0000, 0, 0},    {0x70, 8, 0x0000, 0, 0},
        {0x70, 9, 0x0000, 0, 2004}, {0x70, 10, 0x0000, 0, 0},   {0x70, 11, 0x0000, 0, 2010},
        {0x70, 12, 0x0000, 0, 0},   {0x70, 13, 0x0000, 0, 0},   {0x70, 14, 0x0000, 0, 0},
        {0x70, 15, 0x0000, 0, 0},   {0x70, 0xF1, 0x0000, 0, 0},  // only bits 0-3 are the key
        {0x70, 3, 0x8001, 0, 2013}, {0x70, 3, 0x8001, 5, 3305}, {0x70, 0, 0x3D00, 0, 2999},
        {0x70, 1, 0x3D00, 0, 2999}, {0x7F, 3, 0x8004, 0, 2022}, {0xF0, 3, 0x8004, 0, 2022},
        {0xFF, 1, 0x0000, 0, 0},    {0x71, 3, 0x8004, 0, 0x71}, {0x00, 3, 0x8004, 0, 0},
        {0x7E, 1, 0x0000, 0, 0x7E},
    };
    const std::pair<uint16_t, uint32_t> codes[] = {
        {0x1502, 3001}, {0x1503, 3002}, {0x1504, 2008}, {0x1505, 2036}, {0x1A00, 2005}, {0x2000, 2005},
        {0x2600, 2005}, {0x2601, 2005}, {0x2602, 2005}, {0x2C02, 2005}, {0x4401, 3003}, {0x4402, 3004},
        {0x4403, 2024}, {0x6000, 2007}, {0x6001, 3005}, {0x6002, 3006}, {0x6003, 3010}, {0x6200, 2021},
        {0x8002, 2014}, {0x8003, 2015}, {0x8004, 2022}, {0x8005, 3101}, {0x8007, 196},  {0x8009, 2013},
        {0x800A, 64001}, {0x800B, 64002}, {0x800C, 64003}, {0x800D, 3201}, {0x800E, 3202}, {0x800F, 3203},
        {0x8010, 3204}, {0x8011, 3205}, {0x8012, 3206}, {0x8013, 3207}, {0x8015, 2027}, {0x8016, 3500},
        {0x8017, 3501}, {0x8018, 3502}, {0x8019, 3503}, {0x801A, 3504}, {0x801C, 2033}, {0x801D, 3211},
        {0x801F, 3212}, {0x8023, 2040}, {0x9000, 2001}, {0xA001, 2001}, {0x9001, 3012},
        // Neighbours of rows that are not rows.
        {0x8006, 2999}, {0x8014, 2999}, {0x801B, 2999}, {0x8020, 2999}, {0x0001, 2999}, {0xFFFF, 2999},
    };
    // Key 1 with code 0 means success, so a nonzero status in these rows can only come from the
    // code.
    for (const auto& c : codes)
        cases.push_back({0x70, 1, c.first, 0, c.second});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.response) + " key " + std::to_string(c.key) + " ascq " +
                     std::to_string(c.ascq));
        log.Mark();
        std::memset(io.bSenseData, 0, sizeof io.bSenseData);
        uint8_t* s = io.bSenseData;
        s[0] = c.response;
        s[2] = c.key;
        // Outside 0x8001, bytes 3 to 6 read 01 02 03 04, which must come out as the end-of-page
        // size 0x01020304.
        s[3] = c.ascq == 0x8001 ? c.byte3 : 0x01;
        s[4] = 0x02;
        s[5] = 0x03;
        s[6] = 0x04;
        s[12] = uint8_t(c.ascq >> 8);
        s[13] = uint8_t(c.ascq);
        // Each byte holds its own index, so the expected values show where they were read: width
        // from bytes 22 to 24 (0x161718), height from 25 to 27 and size from 28 to 31.
        for (int i = 22; i < 32; ++i)
            s[i] = uint8_t(i);
        // Old values that must not survive: a failure replaces them from the sense, a success sets
        // them to 0. The 1234 below plays the same part for the status.
        io.dwEndOfPageSize = io.dwJpegWidth = io.dwJpegHeight = io.dwJpegSize = 77;
        io.SetLongStatus(1234);
        const bool ok = io.ProcessSense();
        EXPECT_EQ(ok, c.status == 0);
        EXPECT_EQ(io.GetLongStatus(), c.status);
        // For a response that is not decoded the log line shows 0 as the code, although bytes 12
        // and 13 hold one.
        const bool decoded = (c.response & 0x7F) == 0x70 || (c.response & 0x7F) == 0x7F;
        char line[128];
        std::snprintf(line, sizeof line, "Sense data -- ASC & ASCQ=%x sense errorcode=%d long-error=%d",
                      decoded ? c.ascq : 0, c.response, c.status);
        EXPECT_EQ(log.Count(line), 1u) << line;
        // Success clears the four sizes even though the sense bytes are filled; a failure takes
        // them over, also when the response was not decoded.
        if (ok) {
            EXPECT_EQ(io.dwEndOfPageSize, 0u);
            EXPECT_EQ(io.dwJpegWidth, 0u);
            EXPECT_EQ(io.dwJpegHeight, 0u);
            EXPECT_EQ(io.dwJpegSize, 0u);
        } else {
            EXPECT_EQ(io.dwEndOfPageSize, uint32_t(s[3]) << 24 | 0x020304u);
            EXPECT_EQ(io.dwJpegWidth, 0x161718u);
            EXPECT_EQ(io.dwJpegHeight, 0x191A1Bu);
            EXPECT_EQ(io.dwJpegSize, 0x1C1D1E1Fu);
        }
    }
}

// The page read of one or both sides against the device's answers.
TEST_F(Command, ReadImageFolding)
{
    // Feature lists end with 0. Feature 47, together with bEndorserStatus, lets the rear side
    // still be read after an abort on the front.
    const Device_Features endorserModel[] = {47, 0};
    CScanner scanner(endorserModel);
    const uint32_t length = 0x1000;
    // Outcome of one side's READ: 0 = read whole, else the sense.
    struct Side {
        const char* name;
        uint16_t ascq;
        uint8_t key;
        uint32_t info;
    };
    // The names give the status the side's sense leads to. eopBig reports 0x5000 = 20480 bytes,
    // more than the 4096 of the transfer, so the read has to cut it to 4096.
    const Side ok{"success", 0, 0, 0}, eop{"2022", 0x8004, 3, 0x300}, sop{"64001", 0x800A, 3, 0x200},
        eopBig{"2022 over", 0x8004, 3, 0x5000}, eopMf{"2027", 0x8015, 3, 0x100}, mf{"3101", 0x8005, 3, 0},
        many{"64002", 0x800B, 3, 0}, eops{"64003", 0x800C, 3, 0}, abort{"2010", 0, 11, 0},
        other{"other", 0, 4, 0};
    // window is the go-on flag for multi-feeds and rearRead tells whether the rear READ may be
    // sent at all. size is what the call hands back, 0 where the error is fatal.
    struct Case {
        Side front;
        Side rear;  // name null: front only
        bool window;
        bool endorser;
        bool result;
        uint32_t size;
        uint32_t status;  // checked when the result is 0
        bool rearRead;
        const char* line;  // a log line the read must write, or null
    };
    const Side none{nullptr, 0, 0, 0};
    // A fatal front status stops before the rear READ and gives size 0. Otherwise the front's size
    // counts: eop with sop gives 0x300, ok with eop the full length. End of page outranks 64002
    // and 64003, and between those two the front's wins. With the go-on window, a multi-feed on
    // one side and an end of page on the other fold into 2027, while a rear 2027 behind a good
    // front becomes 2022. An abort is let through on the front only, and only with an endorser.
    const Case cases[] = {
        {ok, ok, false, false, true, length, 0, true, nullptr},
        {ok, none, false, false, true, length, 0, false, nullptr},
        {eop, none, false, false, false, 0x300, 2022, false, nullptr},
        {eopBig, none, false, false, false, length, 2022,  false,
         "IoObject::ReadImage() detect error : Front EOP size=20480 exceed transfer size, change to 4096"},
        {sop, none, false, false, false, 0x200, 2022, false, nullptr},
        {eop, ok, false, false, false, 0x300, 2022, true,
         "IoObject::ReadImage() detect error : Front EOP=1 RearEOP=0, not both page have EOP"},
        {ok, eop, false, false, false, length, 2022, true,
         "IoObject::ReadImage() detect error : Front EOP=0 RearEOP=1, not both page have EOP"},
        {eop, sop, false, false, false, 0x300, 2022, true,
         "IoObject::ReadImage() detect error : Front EOP size=768 RearEOP size=512, both page does different EOP "
         "size"},
        {eop, eopBig, false, false, false, 0x300, 2022, true,
         "IoObject::ReadImage() detect error : Rear EOP size=20480 exceed transfer size, change to 4096"},
        {eopMf, none, false, false, false, 0, 2027, false, "IoObject::ReadImage() Error Code Front=2027, Rear=0"},
        {eopMf, eop, true, false, false, 0x100, 2027, true, nullptr},
        {eopMf, none, true, false, false, 0x100, 2027, false, nullptr},
        {ok, eopMf, false, false, false, 0, 2027, true, "IoObject::ReadImage() Error Code Front=0, Rear=2027"},
        {ok, eopMf, true, false, false, length, 2022, true, nullptr},
        {mf, ok, false, false, false, 0, 3101, false, "IoObject::ReadImage() Error Code Front=3101, Rear=0"},
        {mf, ok, true, false, false, length, 3101, true, nullptr},
        {mf, eop, true, false, false, length, 2027, true, nullptr},
        {ok, mf, false, false, false, 0, 3101, true, nullptr},
        {ok, mf, true, false, false, length, 3101, true, nullptr},
        {many, ok, false, false, false, length, 64002, true, "IoObject::ReadImage() Error Code Front=64002, Rear=0"},
        {ok, eops, false, false, false, length, 64003, true, "IoObject::ReadImage() Error Code Front=0, Rear=64003"},
        {many, eops, false, false, false, length, 64002, true, nullptr},
        {eops, eop, false, false, false, length, 2022, true, nullptr},
        {abort, ok, false, true, false, length, 2010, true, nullptr},
        {abort, ok, false, false, false, 0, 2010, false, "IoObject::ReadImage() Error Code Front=2010, Rear=0"},
        {abort, eop, true, true, false, length, 2022, true, nullptr},
        {ok, abort, false, true, false, 0, 2010, true, "IoObject::ReadImage() Error Code Front=0, Rear=2010"},
        {other, ok, true, false, false, 0, 2004, false, "IoObject::ReadImage() Error Code Front=2004, Rear=0"},
        {ok, other, true, false, false, 0, 2004, true, "IoObject::ReadImage() Error Code Front=0, Rear=2004"},
        {eop, other, false, false, false, 0, 2004, true, nullptr},
        {none, eop, false, false, false, 0x300, 2022, true, nullptr},
        {none, mf, true, false, false, length, 3101, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.front.name ? c.front.name : "-") + " / " + (c.rear.name ? c.rear.name : "-") +
                     (c.window ? " window" : "") + (c.endorser ? " endorser" : ""));
        // Where the front fails fatally the rear READ is not sent and its planned fault stays
        // unused; left in place, it would hit the next case.
        device.clearFaults();
        device.loadPaper({Page::ramp(1 << 20)});
        Bytes window = Window(0, c.window);
        ASSERT_TRUE(io.SetWindow(window.data(), 79));
        pScanner = c.endorser ? &scanner : nullptr;
        bEndorserStatus = c.endorser ? 1 : 0;
        // Number of image READs to let pass before the fault strikes: 1 for the rear when both
        // sides are read, 0 when the rear is read alone.
        unsigned skip = 0;
        for (const Side* s : {&c.front, &c.rear}) {
            if (!s->name)
                continue;
            if (s->ascq || s->key)
                device.addFault(Fault::checkCondition(Check(s->ascq, s->key, s->info), Match(IoObject::kRead, 0, skip)));
            ++skip;
        }
        device.clearTranscript();
        log.Mark();
        Bytes front(length), rear(length);
        // A value no case expects, so the size has to be written on every path, the fatal ones
        // included.
        uint32_t size = 12345;
        io.SetLongStatus(0);
        const bool result = io.ReadImage(c.front.name ? front.data() : nullptr, c.rear.name ? rear.data() : nullptr,
                                         length, 0, &size);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(size, c.size);
        if (!c.result) {
            EXPECT_EQ(io.GetLongStatus(), c.status);
        }
        const size_t reads = Commands(IoObject::kRead).size();
        // A null buffer means that side is not read, so the front adds one READ only when it was
        // asked for.
        EXPECT_EQ(reads, (c.front.name ? 1u : 0u) + (c.rearRead ? 1u : 0u));
        if (c.line) {
            EXPECT_EQ(log.Count(c.line), 1u) << c.line;
        }
    }
}

// With bEndorserStatus clear, or no model, a read abort stays fatal.
TEST_F(Command, EndorserTestNeedsStatusAndFeature)
{
    const Device_Features plainModel[] = {1, 0};
    const Device_Features endorserModel[] = {47, 0};
    CScanner plain(plainModel), endorsing(endorserModel);
    struct Case {
        uint8_t status;
        CScanner* model;
        bool rearRead;
    };
    // One condition fails in each of the first three rows: no model, a model without feature 47,
    // and the status byte at 0. Only the last row meets both, and there the rear READ follows the
    // aborted front.
    const Case cases[] = {{1, nullptr, false}, {1, &plain, false}, {0, &endorsing, false}, {1, &endorsing, true}};
    for (const Case& c : cases) {
        device.clearFaults();
        device.loadPaper({Page::ramp(1 << 16)});
        device.addFault(Fault::checkCondition(Check(0, 11), Match(IoObject::kRead, 0)));
        bEndorserStatus = c.status;
        pScanner = c.model;
        device.clearTranscript();
        Bytes front(64), rear(64);
        uint32_t size = 0;
        EXPECT_FALSE(io.ReadImage(front.data(), rear.data(), 64, 0, &size));
        // Reading on does not hide the abort: the call fails with 2010 in all four rows.
        EXPECT_EQ(io.GetLongStatus(), 2010u);
        EXPECT_EQ(Commands(IoObject::kRead).size(), c.rearRead ? 2u : 1u);
    }
}

// A transport whose device check fails a given number of times and whose
// reopen may fail.
class CheckedIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    // Passes once the count exceeds failingChecks: with 1 the first check fails and the second
    // passes, with 1000 neither of the two made here does.
    bool CheckDevice() override
    {
        ++checks;
        return checks > failingChecks;
    }
    // Counts the attempt before it may fail, so opens includes reopens that did not work.
    bool InitializeDevice(QxDrvDeviceInformation* record) override
    {
        ++opens;
        if (!reopenWorks) {
            SetLongStatus(2019);
            return false;
        }
        return IoObject::InitializeDevice(record);
    }
    bool TerminateDevice() override
    {
        ++closes;
        return IoObject::TerminateDevice();
    }
    unsigned failingChecks = 0, checks = 0, opens = 0, closes = 0;
    bool reopenWorks = true;
};

// IoLockStart checks the device and, if that fails, closes it, opens it again and checks once
// more. There is no second reopen, so a dead device costs at most two checks and one open.
TEST_F(Command, IoLockStartReopensOnce)
{
    struct Case {
        const char* name;
        unsigned failingChecks;
        bool reopenWorks;
        bool ok;
        uint32_t status;
        unsigned checks, opens;
    };
    // A failed reopen ends the bracket without a second check, hence 1 check and 1 open in the
    // last row. Both failing rows end with 2019.
    const Case cases[] = {
        {"check passes", 0, true, true, 0, 1, 0},
        {"fails once", 1, true, true, 0, 2, 1},
        {"fails always", 1000, true, false, 2019, 2, 1},
        {"reopen fails", 1000, false, false, 2019, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckedIo checked(device);
        // A mark in the device record, to show below that closing and reopening keeps the record
        // the device was opened with.
        checked.DeviceInformation.dwKind = 7;
        checked.failingChecks = c.failingChecks;
        checked.reopenWorks = c.reopenWorks;
        // An old error that success has to clear to 0, even when the first check passes and
        // nothing is reopened.
        checked.SetLongStatus(2999);
        EXPECT_EQ(checked.IoLockStart(), c.ok);
        EXPECT_EQ(checked.GetLongStatus(), c.status);
        EXPECT_EQ(checked.checks, c.checks);
        EXPECT_EQ(checked.opens, c.opens);
        // One close for each attempt to open, also when the open fails; a check that passes closes
        // nothing.
        EXPECT_EQ(checked.closes, c.opens);
        EXPECT_EQ(checked.DeviceInformation.dwKind, 7u);
    }
}

}  // namespace
