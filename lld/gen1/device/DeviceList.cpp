// Device list, device selection, scanner initialisation and the resolution
// of warm-up and calibration codes.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "ByteOrder.h"
#include "Scanner.h"
#include "ScannerManager.h"
#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QxExport.h"
#include "DriverExports.h"

namespace {

constexpr uint32_t kBusyShort = 150, kBusyLong = 2000;
constexpr uint32_t kParameterShort = 151, kParameterLong = 2005;
constexpr uint32_t kNoMemoryShort = 152, kNoMemoryLong = 2006;
constexpr uint32_t kNoScannerShort = 129, kNoScannerLong = 2019;
constexpr uint32_t kScannerBusyShort = 162, kScannerBusyLong = 2001;
constexpr uint32_t kConnectFailedShort = 155, kConnectFailedLong = 2004;
// These two have no short code here because they are never set as failures in this unit;
// GetLastStatusCode compares against them to decide whether to ask the scanner for its present
// state.
constexpr uint32_t kWarmUpLong = 2009;
constexpr uint32_t kCalibrationLong = 3011;

// Features the initialisation tests.
enum : Device_Features {
    kFeatureNoNVM = 40,
    kFeatureShortInquiryRetry = 42,
    kFeatureAccessoryState = 46,
    kFeatureClock = 59,
};

enum : uint8_t {
    kTypeAccessoryState = 0x64,
    kTypeNVM = 0x69,
    kTypeCalibrationStart = 0x60,
    kTypeCalibrationRunning = 0x6D,
    kTypeLamp = 0xA0,
    kTypeDateTime = 0xA8,
};

constexpr uint32_t kInquiryLength = 166;
// Counts the terminating zero, so the longest name that fits is one character shorter.
constexpr size_t kNameSize = sizeof szTargetDeviceName;

// Just stores the pair and returns, so the caller must still leave with a result that keeps it,
// such as kExportKeepStatus.
void SetFailure(uint32_t shortStatus, uint32_t longStatus)
{
    dwStatus = shortStatus;
    dwStatusLong = longStatus;
}

// The pair of a scanner that is attached but would not open: busy only when
// another opener holds it. The table has no pair for a device node the user
// may not open: that connection failed.
struct UnopenedPair {
    OpenFailure why;
    uint32_t shortStatus, longStatus;
};
const UnopenedPair kUnopenedPairs[] = {
    {OpenFailure::Gone, kNoScannerShort, kNoScannerLong},
    {OpenFailure::Held, kScannerBusyShort, kScannerBusyLong},
    {OpenFailure::Access, kConnectFailedShort, kConnectFailedLong},
    {OpenFailure::Memory, kNoMemoryShort, kNoMemoryLong},
    {OpenFailure::Other, kConnectFailedShort, kConnectFailedLong},
};

// The pair a failed look-up reports: why its scanner would not open, or none.
void SetLookupFailure(CScannerManager::Lookup lookup, OpenFailure why)
{
    // The default stays in place for a name that was not found, and also for a reason without a
    // row in kUnopenedPairs. An unopened scanner with reason Held ends with 162 and 2001 instead.
    SetFailure(kNoScannerShort, kNoScannerLong);
    if (lookup != CScannerManager::Lookup::Unopened)
        return;
    for (const UnopenedPair& pair : kUnopenedPairs)
        if (pair.why == why)
            SetFailure(pair.shortStatus, pair.longStatus);
}

// The device objects of a running job must not change under its threads.
void RefuseDuringJob()
{
    if (blAPJobWorking)
        FailExport(kBusyShort, kBusyLong);
}

}  // namespace

// Writes the year big-endian in yearBytes bytes, then month, day, hour, minute and second in one
// byte each, and returns the length. The buffer must hold yearBytes + 5 bytes: 9 for a four-byte
// year, 7 for a two-byte one. The year 2024 in two bytes is 07 E8.
uint32_t PackLocalTime(uint8_t* out, int yearBytes)
{
    const time_t now = std::time(nullptr);
    struct tm t = {};
    localtime_r(&now, &t);
    PutBe(out, static_cast<uint32_t>(t.tm_year + 1900), yearBytes);
    // tm_mon counts from 0, so January is sent as 1.
    const int rest[] = {t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    for (int i = 0; i < 5; ++i)
        out[yearBytes + i] = static_cast<uint8_t>(rest[i]);
    return static_cast<uint32_t>(yearBytes + 5);
}

namespace {

// SEND 0xA8: four-digit year (u32), month, day, hour, minute, second.
bool SendDateTime(IoObject* io)
{
    DbgPrintf(1, "=> Internal_SendDateTime");
    uint8_t data[9];
    // PackLocalTime runs while the arguments are evaluated, so data is filled before Send starts,
    // and its return value of 9 is the length sent.
    const bool ok = io->Send(data, PackLocalTime(data, 4), kTypeDateTime, 0);
    DbgPrintf(1, "<= Internal_SendDateTime ret=%d", ok);
    return ok;
}

// The endorser's inquiry and NVM, and the imprinter's version and clock.
bool InitializeEndorser(IoObject* io)
{
    if (!io->EndorserInquiry(EndorserInquiryData, sizeof EndorserInquiryData))
        return false;
    // Byte 2 selects the data type and byte 8 asks for 0x80, that is 128 bytes.
    uint8_t readNvm[IoObject::kBlockSize] = {0x28, 0x00, kTypeNVM, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00};
    if (!io->EndoserDoIo(readNvm, NvmEndorser, sizeof NvmEndorser, 0))
        return false;
    // Set by RunInitializationSteps just before this call. Without an imprinter there is no
    // version or clock to handle, and the endorser counts as ready.
    if (!bImprinterStatus)
        return true;
    const uint8_t* v = &EndorserInquiryData[32];
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    // Accepts just the form digit, point, digit, digit: "1.25" becomes 100 + 20 + 5 = 125. Other
    // text leaves wImprinterVersion as it was and is not an error.
    if (digit(v[0]) && v[1] == '.' && digit(v[2]) && digit(v[3]))
        wImprinterVersion = static_cast<uint16_t>((v[0] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0'));
    uint8_t data[7];
    // The 0x07 in byte 8 must agree with the 7 bytes that PackLocalTime returns for a two-byte
    // year.
    uint8_t sendClock[IoObject::kBlockSize] = {0x2A, 0x00, 0x48, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00};
    return io->EndoserDoIo(sendClock, data, 0, PackLocalTime(data, 2));
}

// One sensor count from the inquiry data, and the area array when the device
// takes areas. False when the array cannot be allocated.
bool SetUpUltraSonicAreas()
{
    // Done before bUltraSonicSensorCount changes, while the count still belongs to the old array.
    FreeUltraSonicAreas();
    if (!(InquiryData[128] & 0x01))
        return true;
    // A device that reports the sensor but gives a count of 0 is taken to have one.
    bUltraSonicSensorCount = InquiryData[147] ? InquiryData[147] : 1;
    if (InquiryData[133] & 0x04) {
        // The trailing parentheses set each entry to null, so a sensor without an area can be told
        // from one that has it.
        ppUltraSonicConcernAreaParameterArray = new (std::nothrow) uint8_t*[bUltraSonicSensorCount]();
        if (!ppUltraSonicConcernAreaParameterArray)
            return false;
    }
    return true;
}

// Transport takes its status from the transport object, while Memory uses the fixed out-of-memory
// pair.
enum class InitStep { Done, Transport, Memory };

// Loads the global state of a newly chosen scanner. The inquiry has to come first, since the later
// steps test its bytes to see what the device has. The first failing step ends the run, and
// globals filled up to then keep their new values.
InitStep RunInitializationSteps(IoObject* io, CScanner* model)
{
    // Asks for 166 bytes; a model with the retry feature gets a second try with 165 before the
    // step fails.
    if (!io->Inquiry(InquiryData.bData, kInquiryLength) &&
        !(model->GetFeature(kFeatureShortInquiryRetry) && io->Inquiry(InquiryData.bData, kInquiryLength - 1)))
        return InitStep::Transport;
    if (model->GetFeature(kFeatureClock) && (InquiryData[157] & 0x01) && !SendDateTime(io))
        return InitStep::Transport;
    if (model->GetFeature(kFeatureAccessoryState) && (InquiryData[93] & 0x80)) {
        if (!io->Read(bAccessoriyState, sizeof bAccessoriyState, kTypeAccessoryState, 0))
            return InitStep::Transport;
        // Bit 0 is forced on when the device reports it clear and none of the inquiry bits in 0xA8
        // is set.
        if (!(bAccessoriyState[0] & 0x01) && !(InquiryData[62] & 0xA8))
            bAccessoriyState[0] |= 0x01;
    }
    // The record is zeroed for such models so that values read from a previously selected scanner
    // do not remain.
    if (model->GetFeature(kFeatureNoNVM))
        std::memset(&NvmScanner, 0, sizeof NvmScanner);
    else if (!ReadNVMDataInternal(&NvmScanner))
        return InitStep::Transport;
    // Must be read before InitializeEndorser, which uses bImprinterStatus to decide whether to go
    // on to the version and clock.
    bImprinterStatus = io->GetImprinterStatus();
    bEndorserStatus = io->GetEndorserStatus();
    if (bEndorserStatus == 1 && !InitializeEndorser(io))
        return InitStep::Transport;
    if (!SetUpUltraSonicAreas())
        return InitStep::Memory;
    // From here on nothing counts as sent to this scanner, so what an earlier device was given is
    // not taken as valid for it.
    blHadSendScanParameter = 0;
    blHadSendGammaTable = 0;
    std::memset(&gFirmwareScanParameter, 0, sizeof gFirmwareScanParameter);
    return InitStep::Done;
}

// The name must be shorter than kNameSize, which SelectDevice checks; clearing the whole buffer
// first then supplies the terminating zero.
void StoreTargetName(const char* name)
{
    std::memset(szTargetDeviceName, 0, kNameSize);
    std::memcpy(szTargetDeviceName, name, std::strlen(name));
}

// Mode 1: one record per device-table entry, without a serial.
void ListDeviceTable(DeviceInformation** list, uint32_t* count)
{
    uint32_t entries = 0;
    while (DeviceConfigurationArray[entries].dwKind != kDeviceNone)
        ++entries;
    // Comes from pMemManager because DestroyDeviceList gives the list back through DeleteMem. When
    // it fails, the caller's null list and zero count stand.
    auto* array = static_cast<DeviceInformation*>(pMemManager->NewMem(entries * sizeof(DeviceInformation)));
    if (!array)
        return;
    for (uint32_t i = 0; i < entries; ++i) {
        DeviceInformation& record = array[i];
        std::memset(&record, 0, sizeof record);
        std::memcpy(&record.Id, &DeviceConfigurationArray[i].Id, sizeof record.Id);
        record.dwKind = DeviceConfigurationArray[i].dwKind;
        CDeviceDescription::FillDeviceName(&record);
    }
    *list = array;
    *count = entries;
}

// Mode 0: the driver's manager, else a manager for this call only.
void ListAttachedDevices(DeviceInformation** list, uint32_t* count)
{
    if (pManager) {
        pManager->GetDeviceInformationArray(list, count);
        return;
    }
    // Destroyed on return and never stored in pManager, so listing devices does not count as
    // initialising the scanner.
    const std::unique_ptr<CScannerManager> temporary(new (std::nothrow) CScannerManager);
    if (temporary)
        temporary->GetDeviceInformationArray(list, count);
}

}  // namespace

void DeleteDeviceManager()
{
    delete pManager;
    pManager = nullptr;
}

// Looks up szTargetDeviceName and sets pIo and pScanner together or not at all: if one of them is
// missing, both are cleared and the failure pair is stored. Without a manager the look-up counts
// as Absent, which gives 129 and 2019.
uint8_t FindScanner()
{
    DbgPrintf(1, "=>FindScanner");
    pIo = nullptr;
    pScanner = nullptr;
    OpenFailure why = OpenFailure::Gone;
    const CScannerManager::Lookup lookup = pManager
                                               ? pManager->GetScannerData(&pIo, &pScanner, szTargetDeviceName, &why)
                                               : CScannerManager::Lookup::Absent;
    const uint8_t ret = pIo && pScanner;
    if (!ret) {
        pIo = nullptr;
        pScanner = nullptr;
        SetLookupFailure(lookup, why);
    }
    DbgPrintf(1, "<=FindScanner ret=%d", ret);
    return ret;
}

uint8_t InternalInitializeScanner()
{
    IoObject* io = pIo;
    CScanner* model = pScanner;
    if (!io || !model) {
        SetFailure(kNoScannerShort, kNoScannerLong);
        return 0;
    }
    // A new device has not checked the kept scan parameters.
    blScanParameterAccepted = 0;
    // Starts as a transport failure so that a refused lock, which skips the steps, is reported
    // from the transport as well.
    InitStep step = InitStep::Transport;
    if (io->IoLockStart()) {
        // Exceptions are turned into a step result here so that control still reaches the status
        // handling and IoLockEnd below.
        try {
            step = RunInitializationSteps(io, model);
        } catch (const std::bad_alloc&) {
            step = InitStep::Memory;
        } catch (...) {
            step = InitStep::Transport;
        }
    }
    if (step == InitStep::Transport)
        SetStatusFromTransport();
    else if (step == InitStep::Memory)
        SetFailure(kNoMemoryShort, kNoMemoryLong);
    io->IoLockEnd();
    return step == InitStep::Done;
}

QXAPI uint8_t GetDeviceList(DeviceInformation** list, uint32_t* count, uint32_t mode)
{
    // Callable before InitializeDriver: the log is then open for this call only.
    const bool openedLog = !blDebugInitialized;
    // A log that cannot be opened must not stop the listing, so the exception is dropped.
    try {
        if (openedLog)
            InitializeDbg();
    } catch (...) {
    }
    const uint8_t ret = RunExport("=> GetDeviceList ", "<= GetDeviceList ret=%d", kExportPlain, [=] {
        CheckExportArgument(list);
        CheckExportArgument(count);
        *list = nullptr;
        *count = 0;
        // The result is 1 even when listing fails; callers tell by the count. A mode other than 0
        // or 1 also gives an empty list.
        try {
            if (mode == 0)
                ListAttachedDevices(list, count);
            else if (mode == 1)
                ListDeviceTable(list, count);
        } catch (...) {
            // Problems give an empty list.
            pMemManager->DeleteMem(*list);
            *list = nullptr;
            *count = 0;
        }
        return uint8_t{1};
    });
    // Closed after RunExport has returned, so that its closing line can still reach the log.
    if (openedLog)
        TerminateDbg();
    return ret;
}

QXAPI uint8_t DestroyDeviceList(DeviceInformation* list)
{
    if (!list)
        return 1;
    // A pointer that DeleteMem does not accept, or a call without a memory manager, is reported as
    // a parameter error.
    if (pMemManager && pMemManager->DeleteMem(list))
        return 1;
    SetFailure(kParameterShort, kParameterLong);
    return 0;
}

QXAPI uint8_t SelectDevice(const char* name)
{
    // Built before the name is checked, so snprintf has to cut an overlong name to the buffer.
    char entry[kNameSize + 32];
    std::snprintf(entry, sizeof entry, "=> SelectDevice  Name=%s", name ? name : "(null)");
    return RunExport(entry, "<= SelectDevice ret=%d", kExportPlain, [name] {
        if (!name || strnlen(name, kNameSize) >= kNameSize)
            FailExport(kParameterShort, kParameterLong);
        // Before InitializeScanner the name is merely remembered; FindScanner looks it up once a
        // manager exists.
        if (!pManager) {
            StoreTargetName(name);
            return uint8_t{1};
        }
        // Local pointers keep the current scanner selected when the look-up fails.
        IoObject* io = nullptr;
        CScanner* scanner = nullptr;
        OpenFailure why = OpenFailure::Gone;
        const CScannerManager::Lookup lookup = pManager->GetScannerData(&io, &scanner, name, &why);
        if (!io || !scanner) {
            SetLookupFailure(lookup, why);
            return kExportKeepStatus;
        }
        // Choosing the current scanner again does nothing, so it is allowed during a job and does
        // not repeat the initialisation.
        if (io == pIo && scanner == pScanner)
            return uint8_t{1};
        RefuseDuringJob();
        pIo = io;
        pScanner = scanner;
        StoreTargetName(name);
        // The new scanner stays selected even when its initialisation fails. The branches of the
        // lambda must agree on one return type, hence uint8_t{1} and not a plain 1.
        return InternalInitializeScanner() ? uint8_t{1} : kExportKeepStatus;
    });
}

QXAPI uint8_t GetOperatingDeviceName(char* buffer, uint32_t length)
{
    return RunExport("=> GetOperatingDeviceName", "<= GetOperatingDeviceName ret=%d", kExportPlain,
                     [buffer, length] {
                         // Tested before the buffer, so a null buffer with length 0 succeeds; it
                         // also keeps length - 1 below from wrapping.
                         if (!length)
                             return uint8_t{1};
                         CheckExportArgument(buffer);
                         char name[kNameSize] = {};
                         if (pManager)
                             pManager->FillDeviceName(pIo, pScanner, name);
                         std::memset(buffer, 0, length);
                         // A short buffer gets a cut name: with length 4, "ABCDE" is returned as
                         // "ABC" and the zero written by the next line.
                         std::memcpy(buffer, name, length < kNameSize ? length : kNameSize);
                         buffer[length - 1] = '\0';
                         DbgPrintf(1, "OperatingDeviceName ret=%s", name);
                         return uint8_t{1};
                     });
}

QXAPI uint8_t InitializeScanner()
{
    return RunExport("=> InitializeScanner", "<= InitializeScanner ret=%d", kExportPlain, [] {
        RefuseDuringJob();
        if (pManager) {
            // Cleared before the refresh so that no pointer from the earlier device data is kept;
            // FindScanner sets them anew.
            pIo = nullptr;
            pScanner = nullptr;
            pManager->RefreshData();
        } else {
            pManager = new (std::nothrow) CScannerManager;
            if (!pManager)
                FailExport(kNoMemoryShort, kNoMemoryLong);
        }
        // Whichever call fails has already stored its status, so the result just keeps it.
        if (!FindScanner() || !InternalInitializeScanner())
            return kExportKeepStatus;
        return uint8_t{1};
    });
}

QXAPI uint8_t ResetScanner()
{
    return RunExport("=> ResetScanner", "<= ResetScanner ret=%d", kExportPlain, [] {
        // The driver must be down before it is started again, and each call runs only if the one
        // before succeeded. A failing call's own status is kept.
        if (!TerminateDriver() || !InitializeDriver())
            return kExportKeepStatus;
        return InitializeScanner() ? uint8_t{1} : kExportKeepStatus;
    });
}

// Reports a failure through the two pointers and leaves dwStatus and dwStatusLong to the caller,
// as GetLastStatusCode needs.
QXAPI uint8_t Internal_GetLightStatus(uint8_t* lamp, uint32_t* shortStatus, uint32_t* longStatus)
{
    return RunExport("=> Internal_GetLightStatus", "<= Internal_GetLightStatus ret=%d", kExportPlain,
                     [=] {
                         if (!lamp || !shortStatus || !longStatus)
                             return kExportKeepStatus;
                         if (!pIo || !pScanner) {
                             *shortStatus = kNoScannerShort;
                             *longStatus = kNoScannerLong;
                             return kExportKeepStatus;
                         }
                         const bool ok = pIo->IoLockStart() && pIo->Read(lamp, 1, kTypeLamp, 0);
                         pIo->IoLockEnd();
                         if (ok)
                             return uint8_t{1};
                         *shortStatus = pIo->GetStatus();
                         *longStatus = pIo->GetLongStatus();
                         return kExportKeepStatus;
                     });
}

// Meant to be called repeatedly. The call with sendStart takes the lock and starts calibration;
// later calls with sendStart 0 just poll under that same lock. It is released when the answer is
// 0, meaning finished, or when a transfer fails.
QXAPI uint8_t Internal_DoCalibrationData(uint8_t* result, uint8_t sendStart, uint32_t* shortStatus,
                                         uint32_t* longStatus)
{
    try {
        if (!result || !shortStatus || !longStatus)
            return 0;
        if (!pIo || !pScanner) {
            *shortStatus = kNoScannerShort;
            *longStatus = kNoScannerLong;
            return 0;
        }
        bool ok = true;
        if (sendStart) {
            uint8_t start[4] = {};
            ok = pIo->IoLockStart() && pIo->Send(start, sizeof start, kTypeCalibrationStart, 0);
        }
        uint8_t answer[4] = {};
        ok = ok && pIo->Read(answer, sizeof answer, kTypeCalibrationRunning, 0);
        if (ok) {
            *result = answer[0];
            if (!answer[0])
                pIo->IoLockEnd();
            return 1;
        }
        *shortStatus = pIo->GetStatus();
        *longStatus = pIo->GetLongStatus();
        pIo->IoLockEnd();
    } catch (...) {
    }
    return 0;
}

QXAPI uint8_t GetLastStatusCode(uint32_t, int64_t* status)
{
    return RunExport("=> GetLastStatusCode", "<= GetLastStatusCode ", kExportPlain, [status] {
        if (!status)
            return kExportKeepStatus;
        // An error status takes precedence; the message status is used only when there is none.
        const uint32_t code = dwStatusLong ? dwStatusLong : dwMessageStatusLong;
        int64_t reported = code;
        uint32_t queryShort = 0, queryLong = 0;
        if (code == kWarmUpLong) {
            uint8_t lamp = 0;
            // The query's own failure replaces the warm-up status, yet the call returns 1 because
            // it did deliver a status.
            if (!Internal_GetLightStatus(&lamp, &queryShort, &queryLong)) {
                *status = queryLong;
                SetFailure(queryShort, queryLong);
                return uint8_t{1};
            }
            // Lamp 1 ends the warm-up and clears the stored status, 2 is reported as -2000, and
            // with other values 2009 is reported unchanged.
            if (lamp == 1) {
                reported = 0;
                SetFailure(0, 0);
            } else if (lamp == 2) {
                reported = -2000;
            }
        } else if (code == kCalibrationLong) {
            uint8_t running = 0;
            // The start command goes out on the first query only. The flag is set after success,
            // so a failed start is sent again by the next call that finds this status.
            if (!Internal_DoCalibrationData(&running, !gblCalibration_AlreadySendCmdToFW, &queryShort, &queryLong)) {
                *status = queryLong;
                SetFailure(queryShort, queryLong);
                return uint8_t{1};
            }
            gblCalibration_AlreadySendCmdToFW = 1;
            // While calibration runs the stored status stays, so the next call polls again; once
            // it has finished the status is cleared and 0 is reported.
            if (running) {
                reported = -2002;
            } else {
                reported = 0;
                SetFailure(0, 0);
                gblCalibration_Success = 1;
            }
        }
        *status = reported;
        DbgPrintf(1, "Status=%d", static_cast<int>(reported));
        return uint8_t{1};
    });
}
