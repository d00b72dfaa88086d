// Pass-through, device-check bracket and calibration-data exports against the
// emulated scanner, with the driver log at level 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ExportFrame.h"
#include "DriverLog.h"
#include "DriverStatus.h"
#include "SimBench.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CmdList = std::vector<std::string>;

// A transport whose device is reported lost once `lost` is set and that
// cannot open it again.
bool gLost = false;

class LostIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    bool CheckDevice() override { return !gLost; }
    bool InitializeDevice(QxDrvDeviceInformation* record) override
    {
        if (gLost) {
            SetStatus(QX_HANDSHAKE_TIMEOUT);
            return false;
        }
        return SimIo::InitializeDevice(record);
    }
};

IoObject* CreateLost(QxDrvDeviceInformation* record, OpenFailure*)
{
    auto* io = new LostIo(*bench::Slots().at(bench::SlotIndex(record)).device);
    io->DeviceInformation = *record;
    return io;
}

const IoObjectEntry kLostTransport[] = {{bench::List, CreateLost}, {nullptr, nullptr}};

class Services : public bench::Fixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
        gLost = false;
    }
    void TearDown() override
    {
        bench::Fixture::TearDown();
        gLost = false;
        bench::DriverLog::Remove();
    }
    void Start()
    {
        dev = &Plug();
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        dev->clearTranscript();
        log.Mark();
    }
    // Log text written since Start.
    std::string Log() const { return log.Text(); }
    void ExpectLines(const std::vector<std::string>& lines) { log.ExpectLines(lines); }
    // READ and SEND commands, without the REQUEST SENSE after a fault.
    CmdList Sent() const
    {
        CmdList out = Commands(dev->transcript());
        out.erase(std::remove(out.begin(), out.end(), "0xE3"), out.end());
        return out;
    }

    scansim::Device* dev = nullptr;
    uint32_t handle = 0;
    bench::DriverLog log;
};

TEST_F(Services, UnknownHandleOnEveryExport)
{
    Start();
    uint32_t unknown = handle + 7;
    uint8_t data[4] = {};
    QX_SCSI_PASS_THROUGH scsi = {};
    QX_USB_BYPASS usb = {};
    unsigned times = 0;
    EXPECT_EQ(QXSCSICommand(0, &unknown, &scsi), QX_NO_SCANNER);
    EXPECT_EQ(QXUSBBypass(0, &unknown, &usb, data), QX_NO_SCANNER);
    EXPECT_EQ(QXResetCalibrationData(0, &unknown, &times), QX_NO_SCANNER);
    EXPECT_EQ(QXDoCalibrationData(0, &unknown), QX_NO_SCANNER);
    EXPECT_EQ(QXIOLock(0, &unknown), QX_NO_SCANNER);
    EXPECT_EQ(QXIOUnlock(0, &unknown), QX_NO_SCANNER);
    EXPECT_TRUE(dev->transcript().empty());
}

TEST_F(Services, LockAndUnlock)
{
    Start();
    EXPECT_EQ(QXIOLock(0, &handle), 0);
    EXPECT_EQ(QXIOUnlock(0, &handle), 0);
    EXPECT_TRUE(dev->transcript().empty());
    ExpectLines({"=> QXIOLock -------> HDevice = " + std::to_string(handle), "<= QXIOLock ret=0",
                 "=> QXIOUnlock -------> HDevice = " + std::to_string(handle), "<= QXIOUnlock ret=0"});
}

// A lost device that cannot be reopened fails every service that checks it,
// with the transport's status and without a command.
TEST_F(Services, FailingDeviceCheck)
{
    IoObjects = kLostTransport;
    Start();
    gLost = true;
    uint8_t cmd[12] = {};
    QX_SCSI_PASS_THROUGH scsi = {};
    scsi.pCommand = cmd;
    scsi.bCommandSize = sizeof cmd;
    unsigned times = 77;
    EXPECT_EQ(QXIOLock(0, &handle), QX_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(QXSCSICommand(0, &handle, &scsi), QX_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(QXResetCalibrationData(0, &handle, &times), QX_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(times, 77u);
    EXPECT_EQ(QXDoCalibrationData(0, &handle), QX_HANDSHAKE_TIMEOUT);
    EXPECT_EQ(QXIOUnlock(0, &handle), 0);
    EXPECT_TRUE(dev->transcript().empty());
    ExpectLines({"<= QXIOLock ret=-2003", "<= QXSCSICommand ret=-2003"});
    EXPECT_EQ(Log().find("QXSCSICommand: Cmd"), std::string::npos);
}

TEST_F(Services, ScsiCommandPhases)
{
    Start();
    uint8_t cmd[12] = {0xE2, 1, 2}, data[36] = {}, status[3] = {};
    struct Case {
        unsigned cmdSize, dataSize, statusSize;
        bool nullStatus;
        std::vector<std::string> lines;  // phase lines in order
    };
    const Case cases[] = {
        {12, 36, 3, false,
         {"QXSCSICommand: Cmd, size=12 IOtype=4", "QXSCSICommand: Data, size=36 IOtype=3",
          "QXSCSICommand: Status, size=3 IOtype=3"}},
        {0, 0, 0, false, {}},
        {12, 0, 3, true, {"QXSCSICommand: Cmd, size=12 IOtype=4"}},
        {0, 36, 0, false, {"QXSCSICommand: Data, size=36 IOtype=3"}},
    };
    for (const Case& c : cases) {
        QX_SCSI_PASS_THROUGH r = {};
        r.pCommand = cmd;
        r.bCommandSize = static_cast<uint8_t>(c.cmdSize);
        r.dwCommandIoType = QXUSBIO_BULK_OUT;
        r.pData = data;
        r.dwDataSize = c.dataSize;
        r.dwDataIoType = QXUSBIO_BULK_IN;
        r.pStatus = c.nullStatus ? nullptr : status;
        r.dwStatusSize = c.statusSize;
        r.dwStatusIoType = QXUSBIO_BULK_IN;
        const size_t from = Log().size();
        EXPECT_EQ(QXSCSICommand(0, &handle, &r), 0);
        const std::string text = Log().substr(from);
        std::vector<std::string> lines;
        for (size_t at = text.find("QXSCSICommand: "); at != std::string::npos;
             at = text.find("QXSCSICommand: ", at + 1))
            lines.push_back(text.substr(at, text.find("\r\n", at) - at));
        EXPECT_EQ(lines, c.lines) << c.cmdSize << " " << c.dataSize << " " << c.statusSize;
        EXPECT_NE(text.find("<= QXSCSICommand ret=0"), std::string::npos);
    }
    // The command bytes are dumped to the log; the base transport sends nothing.
    EXPECT_TRUE(dev->transcript().empty());
    EXPECT_EQ(QXSCSICommand(0, &handle, nullptr), QX_PARAMETER_ERROR);
    EXPECT_TRUE(dev->transcript().empty());
}

TEST_F(Services, UsbBypassPipes)
{
    Start();
    uint8_t data[16] = {};
    struct Case {
        uint8_t pipe;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, {" PipeType = 0", " SetupPacket = 0xC0 0x04 0x00 0x00 0x00 0x00 0x10 0x00", " dwDataSize = 16",
             " dwTimeOut = 500", " dwBytesReturned = 0"}},
        {1, {" PipeType = 1", " Direct = 1", " dwDataSize = 16", " dwTimeOut = 500", " dwBytesReturned = 0"}},
        {2, {" PipeType = 2", " Direct = 1", " dwDataSize = 16", " dwTimeOut = 500", " dwBytesReturned = 0"}},
        {7, {" PipeType = 7", " dwBytesReturned = 0"}},
    };
    for (const Case& c : cases) {
        QX_USB_BYPASS r = {};
        r.PipeType = c.pipe;
        if (c.pipe == 0) {
            const uint8_t setup[8] = {0xC0, 4, 0, 0, 0, 0, 16, 0};
            std::memcpy(r.u.Control.SetupPacket, setup, 8);
            r.u.Control.dwDataSize = 16;
            r.u.Control.dwTimeOut = 500;
        } else {
            r.u.Pipe.Direct = 1;
            r.u.Pipe.dwDataSize = 16;
            r.u.Pipe.dwTimeOut = 500;
        }
        EXPECT_EQ(QXUSBBypass(0, &handle, &r, data), 0) << int(c.pipe);
        ExpectLines(c.lines);
        EXPECT_EQ(QXUSBBypass(0, &handle, &r, nullptr), QX_PARAMETER_ERROR) << int(c.pipe);
    }
    EXPECT_TRUE(dev->transcript().empty());
}

// Busy, busy, finished: the start goes once, the state is read each call;
// a reset asks the count and makes the next call start again.
TEST_F(Services, CalibrationHandshake)
{
    Start();
    dev->queueReadAnswers(0x6D, {{0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}});
    dev->setReadAnswer(0x6F, {0, 0, 0, 0, 0, 0, 0, 3});
    EXPECT_EQ(QXDoCalibrationData(0, &handle), 0);
    EXPECT_EQ(QXDoCalibrationData(0, &handle), 0);
    EXPECT_EQ(Sent(), (CmdList{"SEND 0x60", "READ 0x6D", "READ 0x6D"}));
    EXPECT_EQ(dev->lastSent(0x60), (Bytes{0, 0, 0, 8, 0, 0, 0, 0}));
    ExpectLines({"Calibration -- busy...", "<= QXDoCalibrationData ret=0", "Calibration -- busy..."});
    dev->clearTranscript();
    unsigned times = 0;
    EXPECT_EQ(QXResetCalibrationData(0, &handle, &times), 0);
    EXPECT_EQ(times, 3u);
    EXPECT_EQ(QXDoCalibrationData(0, &handle), 0);
    EXPECT_EQ(Sent(), (CmdList{"READ 0x6F", "SEND 0x60", "READ 0x6D"}));
    ExpectLines({"Need do times = 3", "Calibration -- finish", "<= QXDoCalibrationData ret=0"});
    dev->clearTranscript();
    EXPECT_EQ(QXResetCalibrationData(0, &handle, nullptr), QX_PARAMETER_ERROR);
    EXPECT_TRUE(dev->transcript().empty());
}

// A failing SEND 0x60 or READ 0x6D gives -2020 and clears the started mark;
// a failing READ 0x6F gives the transport's status.
TEST_F(Services, CalibrationFaults)
{
    Start();
    struct Case {
        int dataType;
        bool startFirst;  // one good call first, so the start is not resent
        CmdList failing;
    };
    const Case cases[] = {
        {0x60, false, {"SEND 0x60"}},
        {0x6D, false, {"SEND 0x60", "READ 0x6D"}},
        {0x6D, true, {"READ 0x6D"}},
    };
    for (auto kind : {scansim::Fault::Kind::CheckCondition, scansim::Fault::Kind::Unplug}) {
        for (const Case& c : cases) {
            dev->clearFaults();
            unsigned times = 0;
            ASSERT_EQ(QXResetCalibrationData(0, &handle, &times), 0);
            if (c.startFirst) {
                ASSERT_EQ(QXDoCalibrationData(0, &handle), 0);
            }
            scansim::Fault f;
            f.kind = kind;
            f.when = scansim::Match(c.dataType == 0x60 ? 0xAA : 0xA8, c.dataType);
            f.sense.key = 5;
            f.sense.ascq = 0x2400;
            dev->addFault(f);
            dev->clearTranscript();
            EXPECT_EQ(QXDoCalibrationData(0, &handle), QX_CALIBRATION_FAILED) << c.dataType;
            EXPECT_EQ(Sent(), c.failing) << c.dataType;
            if (kind == scansim::Fault::Kind::Unplug)
                dev->replug();
            dev->clearTranscript();
            EXPECT_EQ(QXDoCalibrationData(0, &handle), 0) << c.dataType;
            EXPECT_EQ(Sent(), (CmdList{"SEND 0x60", "READ 0x6D"})) << c.dataType;
        }
        dev->clearFaults();
        scansim::Fault f;
        f.kind = kind;
        f.when = scansim::Match(0xA8, 0x6F);
        f.sense.key = 5;
        f.sense.ascq = 0x2400;
        dev->addFault(f);
        unsigned times = 55;
        const long ret = QXResetCalibrationData(0, &handle, &times);
        EXPECT_LT(ret, 0);
        EXPECT_NE(ret, QX_CALIBRATION_FAILED);
        EXPECT_NE(ret, QX_PARAMETER_ERROR);
        EXPECT_EQ(times, 55u);
        if (kind == scansim::Fault::Kind::Unplug)
            dev->replug();
    }
}

bool gStopResult = true;
unsigned gStops = 0;

bool CountStop(CScannerManagerScannerItem* item)
{
    ++gStops;
    item->dwInJob = 0;
    if (!gStopResult)
        item->lLastStatus = QX_SCANNER_BUSY;
    return gStopResult;
}

// Tag 16404: operation 1 needs inquiry byte 120 bit 0; operation 0 stops the
// job, initialises the device again and then sends 0xFF; a failing stop or
// initialisation sends nothing more.
TEST_F(Services, ResetOperations)
{
    Start();
    uint8_t reset[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset), QX_PARAMETER_ERROR);
    EXPECT_TRUE(dev->transcript().empty());
    ExpectLines({"GeneralSend:Tag 16404,DataType 2, Count8", "not support this function",
                 "<= QXGeneralOperation ret=-2005"});

    auto saved = pInternalStopJob;
    pInternalStopJob = CountStop;
    CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
    reset[0] = 0;
    item->dwInJob = 1;
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset), 0);
    EXPECT_EQ(gStops, 1u);
    const CmdList sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "0xE2");  // inquiry of the new initialisation
    EXPECT_NE(std::find(sent.begin(), sent.end(), "READ 0x69"), sent.end());
    EXPECT_EQ(sent.back(), "SEND 0xFF");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SEND 0xFF"), 1);
    EXPECT_EQ(dev->lastSent(0xFF), (Bytes{0, 0, 1, 12, 0, 2, 3, 4, 5, 6, 7, 8}));
    ExpectLines({"=>QXStopJob -------> HDevice = " + std::to_string(handle), "<=QXStopJob out = 0",
                 "<= QXGeneralOperation ret=0"});

    gStopResult = false;
    item->dwInJob = 1;
    dev->clearTranscript();
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset), QX_SCANNER_BUSY);
    EXPECT_TRUE(dev->transcript().empty());
    gStopResult = true;

    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4400;
    dev->addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xE2)));
    EXPECT_LT(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset), 0);
    const CmdList failed = Sent();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), "SEND 0xFF"), 0);
    pInternalStopJob = saved;
    gStops = 0;
}

}  // namespace
