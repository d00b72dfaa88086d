// Driver start and end, the status queries and the export frame, with the
// log at level 1 in its fixed folder (private mount namespace) and a real
// transport against an emulated scanner on umockdev's bus.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "DriverLog.h"
#include "ExportFrame.h"
#include "JpegAnnexK.h"
#include "MockedUsb.h"
#include "UsbIO.h"
#include "DriverExports.h"

using bench::DriverLog;

namespace {

const uint16_t kVid = LLD_TEST_VENDOR_ID, kPid = LLD_TEST_PRODUCT_ID;

// True only when each entry equals its own index. The bound is sizeof, so the check relies on
// one-byte entries, where size in bytes and entry count are the same.
bool IdentityGamma()
{
    for (const auto& table : bGammaTable) {
        for (unsigned i = 0; i < sizeof table; ++i) {
            if (table[i] != i)
                return false;
        }
    }
    return true;
}

// T is deduced from a reference, so an array arrives with its full size and is checked to its last
// byte. A pointer passed here would have only its own bytes compared.
template <class T>
bool AllBytes(const T& object, uint8_t value)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&object);
    for (size_t i = 0; i < sizeof object; ++i) {
        if (p[i] != value)
            return false;
    }
    return true;
}

// Each of the driver's three objects takes a lock and a signal.
void UseSyncObjects()
{
    // Each lock is released again, so the helper can run repeatedly. The tests call it after
    // loading, after InitializeDriver and after TerminateDriver, because the objects have to stay
    // usable in all three states.
    EXPECT_EQ(EnterQxCriticalSection(&csScanningStatus), 0);
    EXPECT_EQ(LeaveQxCriticalSection(&csScanningStatus), 0);
    EXPECT_EQ(LockQxMutex(&mutexBackgroundVars), 0);
    EXPECT_EQ(SignalQxCondition(&condBackgroundComplete), 0);
    EXPECT_EQ(UnlockQxMutex(&mutexBackgroundVars), 0);
}

// Messages of the log's lines (the text after the time stamp), from the first
// line holding `from` on.
std::vector<std::string> Messages(const std::string& from)
{
    DriverLog log;
    const std::string text = log.Text();
    std::vector<std::string> out;
    size_t start = 0, end;
    bool on = false;
    // Only text ended by CR LF counts as a line; an unfinished tail is dropped. The first " : "
    // splits off the time stamp, so a later one inside the message survives, and a line without a
    // separator is kept whole.
    while ((end = text.find("\r\n", start)) != std::string::npos) {
        const std::string line = text.substr(start, end - start);
        start = end + 2;
        const size_t at = line.find(" : ");
        const std::string message = at == std::string::npos ? line : line.substr(at + 3);
        // Once set, the flag stays on, so everything after the first match is returned. The
        // comparison is for equality: `from` must be the complete message, including a trailing
        // space such as the one in "=> InitializeDriver ".
        on = on || message == from;
        if (on)
            out.push_back(message);
    }
    return out;
}

class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DriverLog::Prepare()) << "run through private-mounts.sh";
        TerminateDbg();
    }
    void TearDown() override
    {
        // The tests put addresses with no object behind them into these globals, so they are
        // nulled and never deleted. The step pointers go back to the real functions because a
        // test's replacements refer to a vector that dies with that test.
        pIo = nullptr;
        pScanner = nullptr;
        pEndScanJobStep = EndScanJob;
        pDeleteManagerStep = DeleteDeviceManager;
        pClearBackgroundStep = nullptr;
        dwScanningPage = 0;
        blAPJobWorking = 0;
        TerminateDbg();
        DriverLog::Remove();
    }
    // The first two values are the failure pair (short code, long code), the last two the message
    // pair. ExpectPairs takes them in the same order.
    static void SetPairs(uint32_t s, uint32_t l, uint32_t ms, uint32_t ml)
    {
        dwStatus = s;
        dwStatusLong = l;
        dwMessageStatus = ms;
        dwMessageStatusLong = ml;
    }
    static void ExpectPairs(uint32_t s, uint32_t l, uint32_t ms, uint32_t ml)
    {
        EXPECT_EQ(dwStatus, s);
        EXPECT_EQ(dwStatusLong, l);
        EXPECT_EQ(dwMessageStatus, ms);
        EXPECT_EQ(dwMessageStatusLong, ml);
    }
};

// Runs first: the library loads in the state a driver start sets.
TEST_F(Frame, LoadedStateEqualsAStartedDriver)
{
    // No driver call comes before these checks, so they see the library's initial values. This
    // depends on gtest running a suite's tests in definition order: after another test's
    // InitializeDriver they would no longer prove anything about loading.
    EXPECT_TRUE(IdentityGamma());
    EXPECT_TRUE(AllBytes(gSaveScanParameter, 0));
    EXPECT_TRUE(AllBytes(gBatchScanParameter, 0));
    EXPECT_EQ(0, std::memcmp(bDQT_Y, kLumaBase, sizeof bDQT_Y));
    EXPECT_EQ(0, std::memcmp(bDQT_C, kChromaBase, sizeof bDQT_C));
    ExpectPairs(0, 0, 0, 0);
    UseSyncObjects();
}

TEST_F(Frame, InitializeDriverResetsTheDriverState)
{
    // The fill is neither zero nor an identity table, so each later check can pass only if
    // InitializeDriver really wrote the object. The four status values are nonzero for the same
    // reason.
    std::memset(&gSaveScanParameter, 0x5A, sizeof gSaveScanParameter);
    std::memset(bGammaTable, 0x5A, sizeof bGammaTable);
    std::memset(&gBatchScanParameter, 0x5A, sizeof gBatchScanParameter);
    std::memset(DriverParameterImprinter_Enable, 0x5A, sizeof DriverParameterImprinter_Enable);
    std::memset(bMicrDataBuffer, 0x5A, sizeof bMicrDataBuffer);
    std::memset(bTamrikASICSend2DConvolutionData, 0x5A, sizeof bTamrikASICSend2DConvolutionData);
    SetPairs(1, 2, 3, 4);
    gblCalibration_AlreadySendCmdToFW = gblCalibration_Success = 1;
    // What a driver start leaves alone.
    IoObject* const io = reinterpret_cast<IoObject*>(0x1000);
    // These addresses are only compared, never followed. They differ from each other so that a
    // mix-up of the two globals would show.
    CScanner* const scanner = reinterpret_cast<CScanner*>(0x2000);
    pIo = io;
    pScanner = scanner;
    std::strcpy(szTargetDeviceName, "usb:0x3216:0xD010");
    std::memset(&InquiryData, 0x33, sizeof InquiryData);
    std::memset(&NvmScanner, 0x44, sizeof NvmScanner);

    EXPECT_EQ(InitializeDriver(), 1);
    EXPECT_TRUE(AllBytes(gSaveScanParameter, 0));
    EXPECT_TRUE(IdentityGamma());
    EXPECT_TRUE(AllBytes(gBatchScanParameter, 0));
    EXPECT_TRUE(AllBytes(DriverParameterImprinter_Enable, 0));
    EXPECT_TRUE(AllBytes(bMicrDataBuffer, 0));
    EXPECT_TRUE(AllBytes(bTamrikASICSend2DConvolutionData, 0));
    ExpectPairs(0, 0, 0, 0);
    EXPECT_EQ(gblCalibration_AlreadySendCmdToFW, 0);
    EXPECT_EQ(gblCalibration_Success, 0);
    EXPECT_EQ(pIo, io);
    EXPECT_EQ(pScanner, scanner);
    EXPECT_STREQ(szTargetDeviceName, "usb:0x3216:0xD010");
    EXPECT_TRUE(AllBytes(InquiryData, 0x33));
    EXPECT_TRUE(AllBytes(NvmScanner, 0x44));
    EXPECT_EQ(blDebugInitialized, 1) << "the log is open";
    UseSyncObjects();

    // Taken back before TerminateDriver runs, since the real step functions are in place in this
    // test and must not meet pointers without objects.
    pIo = nullptr;
    pScanner = nullptr;
    EXPECT_EQ(TerminateDriver(), 1);
    // InitializeDriver leaves the name alone, as checked above, so without this it would carry
    // over into later tests.
    szTargetDeviceName[0] = '\0';
    // The list is compared whole, so an additional line between or after these four fails the test
    // too.
    EXPECT_EQ(Messages("=> InitializeDriver "),
              (std::vector<std::string>{"=> InitializeDriver ", "<= InitializeDriver ret=1", "=> TerminateDriver",
                                        "<= TerminateDriver ret=1"}));
}

TEST_F(Frame, TerminateDriverFreesWhatIsHeldAndClosesTheLogLast)
{
    std::vector<std::string> steps;
    // The step pointers take plain functions, and a lambda converts to one only without captures.
    // The static pointer lets the lambdas reach the local vector; it has to be set before any step
    // runs.
    static std::vector<std::string>* record;
    record = &steps;
    pEndScanJobStep = [] {
        record->push_back("end job");
        return uint8_t{1};
    };
    pDeleteManagerStep = [] { record->push_back("delete manager"); };
    pClearBackgroundStep = [] { record->push_back("clear background"); };

    struct Case {
        const char* what;
        uint32_t page;
        bool job;
        bool manager;
        // Expected calls in order. The job ends when a page number or the job flag is set, the
        // manager is deleted only if there is one, and the background step runs in every case.
        std::vector<std::string> steps;
    } cases[] = {
        {"nothing held", 0, false, false, {"clear background"}},
        {"a page in progress and a manager", 2, true, true, {"end job", "delete manager", "clear background"}},
        // A job started without a page (the background's) is ended too.
        {"a job without a page", 0, true, false, {"end job", "clear background"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        steps.clear();
        // The held state is set up after this call, because InitializeDriver itself clears some of
        // it, for example DriverParameterImprinter_Enable.
        ASSERT_EQ(InitializeDriver(), 1);
        dwScanningPage = c.page;
        blAPJobWorking = c.job;
        pManager = c.manager ? reinterpret_cast<CScannerManager*>(0x3000) : nullptr;
        pIo = reinterpret_cast<IoObject*>(0x1000);
        pScanner = reinterpret_cast<CScanner*>(0x2000);
        // Ownership of these buffers passes to the driver: the test never frees them and expects
        // TerminateDriver to null every pointer and zero its size. The sensor count must match the
        // outer array, here 2 rows of 12 and 20 bytes.
        if (c.manager) {
            bUltraSonicSensorCount = 2;
            ppUltraSonicConcernAreaParameterArray = new uint8_t*[2]{new uint8_t[12], new uint8_t[20]};
            pDriverParameterImprinter_SendDigitFont = new uint8_t[10];
            dwImprinterSendDigitFontSize = 10;
            pDriverParameterImprinter_SendDateTimeSymbolData = new uint8_t[6];
            dwImprinterSendDateTimeSymbolSize = 6;
            pImprinterPrintOutDataBuffer = new uint8_t[4];
            dwImprinterPrintOutDataSize = 4;
            pDriverParameterImprinter_PageSettingParameter = new uint8_t[8];
            wDriverParameterImprinter_PageSettingparameter_Num = 8;
            DriverParameterImprinter_Enable[0] = 1;
        }
        DriverLog log;
        log.Mark();
        EXPECT_EQ(TerminateDriver(), 1);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(pManager, nullptr);
        EXPECT_EQ(pIo, nullptr);
        EXPECT_EQ(pScanner, nullptr);
        EXPECT_EQ(ppUltraSonicConcernAreaParameterArray, nullptr);
        EXPECT_EQ(bUltraSonicSensorCount, 0);
        EXPECT_EQ(pDriverParameterImprinter_SendDigitFont, nullptr);
        EXPECT_EQ(pDriverParameterImprinter_SendDateTimeSymbolData, nullptr);
        EXPECT_EQ(pImprinterPrintOutDataBuffer, nullptr);
        EXPECT_EQ(pDriverParameterImprinter_PageSettingParameter, nullptr);
        // One sum covers three unsigned sizes: 10 + 6 + 4 before the call in the manager case, and
        // 0 only if all three were reset.
        EXPECT_EQ(dwImprinterSendDigitFontSize + dwImprinterSendDateTimeSymbolSize + dwImprinterPrintOutDataSize, 0u);
        EXPECT_EQ(wDriverParameterImprinter_PageSettingparameter_Num, 0);
        EXPECT_TRUE(AllBytes(DriverParameterImprinter_Enable, 0));
        EXPECT_EQ(blDebugInitialized, 0) << "the log is closed";
        EXPECT_EQ(log.Count("<= TerminateDriver ret=1"), 1u) << "the exit line reaches the log";
        UseSyncObjects();
    }
}

TEST_F(Frame, StatusQueries)
{
    // Short and long code are chosen independently: each takes the failure value if nonzero, else
    // the message value. In the last row the short failure is 0, so 5 comes from the message pair,
    // while 2999 still comes from the failure pair. The short code then keeps its low byte, 0x1FE
    // giving 0xFE.
    struct Case {
        const char* what;
        uint32_t s, l, ms, ml;
        uint8_t shortCode;
        uint64_t longCode;
    } cases[] = {
        {"none", 0, 0, 0, 0, 0, 0},
        {"failure only", 103, 2013, 0, 0, 103, 2013},
        {"message only", 0, 0, 187, 3101, 187, 3101},
        {"both: the failure wins", 250, 2023, 253, 2033, 250, 2023},
        {"long code above 255, short code's low byte", 0x1FE, 3350, 0, 0, 0xFE, 3350},
        {"zero extension of the top bit", 123, 0x80000000u, 0, 0, 123, 0x80000000u},
        {"long failure without short code", 0, 2999, 5, 3004, 5, 2999},
    };
    ASSERT_EQ(InitializeDriver(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPairs(c.s, c.l, c.ms, c.ml);
        // Prefilled so that a missing or partial write shows. With all 64 bits set beforehand,
        // 0x80000000 compares equal only if the query also clears the upper half.
        uint8_t shortCode = 0xAA;
        uint64_t longCode = ~uint64_t{0};
        DriverLog log;
        log.Mark();
        EXPECT_EQ(GetScannerStatus(1, 2, 3, &shortCode), 1);
        EXPECT_EQ(GetScannerStatusEx(1, 2, 3, &longCode), 1);
        EXPECT_EQ(shortCode, c.shortCode);
        EXPECT_EQ(longCode, c.longCode);
        ExpectPairs(c.s, c.l, c.ms, c.ml);
        // The log prints the long code as a signed int, so 0x80000000 is expected as -2147483648
        // although the caller receives the positive 64-bit value.
        log.ExpectLines({"=> GetScannerStatus", "ErrorCode=" + std::to_string(c.shortCode), "<= GetScannerStatus ",
                         "=> GetScannerStatusEx", "ErrorCode=" + std::to_string(static_cast<int>(c.longCode)),
                         "<= GetScannerStatusEx "});
    }

    // A null result pointer makes both queries return 0, and even this failure leaves the stored
    // pairs as they were.
    SetPairs(103, 2013, 187, 3101);
    EXPECT_EQ(GetScannerStatus(0, 0, 0, nullptr), 0);
    EXPECT_EQ(GetScannerStatusEx(0, 0, 0, nullptr), 0);
    ExpectPairs(103, 2013, 187, 3101);
    EXPECT_EQ(TerminateDriver(), 1);
}

// The export frame's outcomes, with pIo a real transport against an emulated
// scanner whose faults fail the command.
class ExportFrameTest : public Frame {
protected:
    void SetUp() override
    {
        Frame::SetUp();
        REQUIRE_MOCKED_USB();
        dwResetUSB = 0;
        bus = std::make_unique<scansim::UmockdevBus>();
        bus->add(device, {kVid, kPid, "G1-0001", "Quelmar", "Scanner"});
        // The ids and serial number repeat those given to the bus above, so that Create finds this
        // device. Change them together.
        QxDrvDeviceInformation r{};
        r.dwKind = kDeviceUsb;
        r.Id.usb.wVendorId = kVid;
        r.Id.usb.wProductId = kPid;
    std::strcpy(r.szSerialNumber, "G1-0001");
        io.reset(CUsbIO::Create(&r));
        ASSERT_TRUE(io);
        ASSERT_EQ(InitializeDriver(), 1);
    }
    void TearDown() override
    {
        // TerminateDriver nulls pIo, which only borrows the transport, before io destroys it. In
        // the other order the driver would end while holding a dangling pointer.
        TerminateDriver();
        io.reset();
        Frame::TearDown();
    }
    // One INQUIRY through the transport.
    uint8_t Inquiry()
    {
        // The fifth byte is the allocation length and has to agree with the size of the data
        // buffer, 96.
        uint8_t block[10] = {0x12, 0, 0, 0, 96, 0};
        uint8_t data[96];
        return io->DoIo(block, data, sizeof data, 0) ? 1 : 0;
    }

    // Members are destroyed in reverse order, so the transport goes before the bus and the bus
    // before the device it was given. Keep this order.
    scansim::Device device{scansim::Generation::One};
    std::unique_ptr<scansim::UmockdevBus> bus;
    std::unique_ptr<IoObject> io;
    CScanner* const scanner = reinterpret_cast<CScanner*>(0x2000);
};

TEST_F(ExportFrameTest, Outcomes)
{
    enum Step { Command, BadAlloc, Runtime, NullArgument, NullSized, NullEmpty, Refuse };
    struct Case {
        const char* what;
        Step step;
        std::optional<scansim::Fault> fault;
        bool device;     // pIo and pScanner set
        unsigned flags;
        uint8_t result;
        uint32_t s, l;   // pair afterwards; (7, 7) means unchanged
        bool bodyRuns;
    } cases[] = {
        {"success keeps the pairs", Command, std::nullopt, true, kExportDevice, 1, 7, 7, true},
        {"status byte 1 from the device", Command, scansim::Fault::status(1), true, kExportDevice, 0, 250, 2023,
         true},
        {"stalled data phase", Command, scansim::Fault::stall(scansim::Phase::Data), true, kExportDevice, 0, 250,
         2023, true},
        {"allocation failure", BadAlloc, std::nullopt, true, kExportDevice, 0, 152, 2006, true},
        {"another exception after a failed command", Runtime, scansim::Fault::status(1), true, kExportDevice, 0,
         250, 2023, true},
        {"another exception, transport clean", Runtime, std::nullopt, true, kExportDevice, 0, 123, 2999, true},
        {"another exception, no transport", Runtime, std::nullopt, false, kExportPlain, 0, 123, 2999, true},
        {"null argument", NullArgument, std::nullopt, true, kExportDevice, 0, 151, 2005, true},
        {"null argument with a size", NullSized, std::nullopt, true, kExportDevice, 0, 151, 2005, true},
        {"null argument of size 0", NullEmpty, std::nullopt, true, kExportDevice, 1, 7, 7, true},
        {"failure that keeps the pairs", Refuse, std::nullopt, true, kExportDevice, 0, 7, 7, true},
        {"no device", Command, std::nullopt, false, kExportDevice, 0, 129, 2019, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row left, such as a stalled pipe, its fault and its recorded
        // commands; the "no I/O" check needs an empty transcript to start from.
        device.usbReset();
        device.clearFaults();
        device.clearTranscript();
        if (c.fault) {
            scansim::Fault f = *c.fault;
            // Works on a copy because the table is const, and limits the fault to INQUIRY, the
            // command the body sends.
            f.when = scansim::Match(0x12);
            device.addFault(f);
        }
        // A leftover transport status would change the exception rows: after a failed command the
        // pair is (250, 2023), with no transport failure it is (123, 2999).
        io->SetLongStatus(0);
        pIo = c.device ? io.get() : nullptr;
        pScanner = c.device ? scanner : nullptr;
        // Nonzero starting values tell "left alone" from "cleared". The message pair has to stay
        // (8, 8) in every row.
        SetPairs(7, 7, 8, 8);
        bool ran = false;
        DriverLog log;
        log.Mark();
        // RunExport turns whatever the body does into a result and a pair, so exceptions thrown
        // here must not reach the test. With kExportDevice and no device it refuses before calling
        // the body, which `ran` detects; kExportPlain runs it regardless.
        const uint8_t result = RunExport("=> Probe", "<= Probe ret=%d", c.flags, [&]() -> uint8_t {
            ran = true;
            switch (c.step) {
            case Command:
                return Inquiry();
            case BadAlloc:
                throw std::bad_alloc();
            case Runtime:
                if (pIo)
                    Inquiry();
                throw std::runtime_error("step");
            case NullArgument:
                // The check leaves the body by itself for a null pointer, with or without a
                // nonzero size, so the INQUIRY after it is never sent. Only an explicit size of 0
                // lets null through.
                CheckExportArgument(nullptr);
                return Inquiry();
            case NullSized:
                CheckExportArgument(nullptr, 5);
                return Inquiry();
            case NullEmpty:
                CheckExportArgument(nullptr, 0);
                return 1;
            case Refuse:
                // The caller still gets 0, but the pair stays at (7, 7) instead of being replaced
                // by a general failure code.
                return kExportKeepStatus;
            }
            return 1;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ran, c.bodyRuns);
        ExpectPairs(c.s, c.l, 8, 8);
        if (!c.bodyRuns || c.s == 151) {
            EXPECT_TRUE(device.transcript().empty()) << "no I/O";
        }
        // Both lines are expected in every row, including the one whose body never runs.
        log.ExpectLines({"=> Probe", "<= Probe ret=" + std::to_string(c.result)});
    }
}

}  // namespace
