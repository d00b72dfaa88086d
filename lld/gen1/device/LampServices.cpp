// Lamp, power, clock and calibration-data services.
#include <cstring>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "DeviceService.h"
#include "QxExport.h"

namespace {

enum : Device_Features {
    kFeatureDateTime = 59,
    kFeatureScanToTest = 60,
};

enum : uint8_t {
    kLampOff = 0,
    kLampOn = 1,
    kLampDim = 5,
};

constexpr unsigned kScanToTestSize = 36;
constexpr unsigned kCalibrationFileSize = 64;
// Offset in the 64-byte answer of the byte that is handed to the caller.
constexpr unsigned kCalibrationHeld = 25;
// The endorser takes the power-off time itself.
constexpr uint8_t kEndorserPowerOffBit = 0x20;
constexpr unsigned kEndorserPowerOffFlags = 42;
constexpr uint32_t kCalibrationPendingShort = 254, kCalibrationPendingLong = 3011;

// These two shorthands send qualifier 0. Services that need the default qualifier call pIo
// directly.
bool Read(uint8_t* buffer, uint32_t size, uint8_t type) { return pIo->Read(buffer, size, type, 0, 0); }
bool Send(uint8_t* data, uint32_t size, uint8_t type) { return pIo->Send(data, size, type, 0); }

uint8_t SetLamp(const char* name, uint8_t value)
{
    return RunService(name, [value] {
        return DeviceCommands([value] {
            // The captured value is const inside the lambda, while Send takes a pointer to
            // writable bytes, hence the copy.
            uint8_t byte = value;
            return Send(&byte, 1, kTypeLampState);
        });
    });
}

// Sends the value as two bytes with the high byte first: 600 goes out as 02 58.
uint8_t SendWord(const char* name, uint8_t type, uint16_t value)
{
    return RunService(name, [=] {
        return DeviceCommands([=] {
            uint8_t data[2];
            PutBe(data, value, 2);
            return Send(data, sizeof data, type);
        });
    });
}

// Without `feature` the model skips the command and succeeds.
bool Skipped(Device_Features feature, const char* what)
{
    // Callers return 1 on a true result without touching their output, so a caller of the service
    // cannot tell a skipped command from one that was carried out.
    if (pScanner->GetFeature(feature))
        return false;
    DbgPrintf(1, "Current scanner can not receieve %s. Skip this command.", what);
    return true;
}

}  // namespace

QXAPI uint8_t GetLightStatus(uint8_t* state)
{
    return RunService("GetLightStatus", [state] {
        CheckExportArgument(state);
        // Read into a local so that *state changes only when the command succeeds.
        uint8_t lamp = 0;
        if (!DeviceCommands([&] { return pIo->Read(&lamp, 1, kTypeLampState, IoObject::kDefaultQualifier, 0); }))
            return uint8_t{0};
        *state = lamp;
        return uint8_t{1};
    });
}

QXAPI uint8_t LampOn() { return SetLamp("LampOn", kLampOn); }
QXAPI uint8_t LampOff() { return SetLamp("LampOff", kLampOff); }
QXAPI uint8_t LampDim() { return SetLamp("LampDim", kLampDim); }

// Ignores its argument and sends no command; it just reports success.
QXAPI uint8_t FlatbedTransLightSwitch(uint8_t)
{
    return RunService("FlatbedTransLightSwitch", [] { return uint8_t{1}; }, kExportPlain);
}

QXAPI uint8_t SetPowerSaveTime(uint16_t time) { return SendWord("SetPowerSaveTime", kTypePowerSave, time); }
// Second name for the same service, so its log lines carry the name SetPowerSaveTime.
QXAPI uint8_t SetPowerSavingTime(uint16_t time) { return SetPowerSaveTime(time); }

QXAPI uint8_t SendDateTime()
{
    // The clock is taken before the entry line.
    uint8_t data[9];
    // The returned size, not the size of the array, decides how many bytes are sent.
    const uint32_t size = PackLocalTime(data, 4);
    return RunService("SendDateTime", [&] {
        if (Skipped(kFeatureDateTime, "SendDateTime"))
            return uint8_t{1};
        return DeviceCommands([&] { return Send(data, size, kTypeDateTime); });
    });
}

// Reads a 36-byte answer and copies it to `record`, which must have room for all of it. If the
// model lacks the feature the result is 1 and `record` stays as it was.
QXAPI uint8_t ScanToTestCommand(void* record)
{
    return RunService("ScanToTestCommand", [record] {
        CheckExportArgument(record);
        if (Skipped(kFeatureScanToTest, "ScanToTest"))
            return uint8_t{1};
        uint8_t answer[kScanToTestSize];
        if (!DeviceCommands([&] { return Read(answer, sizeof answer, kTypeScanToTest); }))
            return uint8_t{0};
        // Only the first four bytes are turned into a number in host order: 00 00 01 00 becomes
        // 256. The other 32 bytes are copied as received. Copying with memcpy puts no alignment
        // demand on either buffer.
        const uint32_t first = Be(answer, 4);
        std::memcpy(answer, &first, 4);
        std::memcpy(record, answer, sizeof answer);
        return uint8_t{1};
    });
}

// The caller chooses the size; IoObject::Read refuses more than 0xFFFFFF bytes with 2005.
QXAPI uint8_t ReadScanToTestData(uint32_t size, uint8_t* buffer)
{
    return RunService("ReadScanToTestData", [=] {
        CheckExportArgument(buffer, size);
        if (Skipped(kFeatureScanToTest, "ScanToTest"))
            return uint8_t{1};
        return DeviceCommands([=] { return Read(buffer, size, kTypeScanToTestData); });
    });
}

QXAPI uint8_t SendPowerOffTime(uint16_t time)
{
    return RunService("SendPowerOffTime", [time] {
        return DeviceCommands([time] {
            uint8_t data[2];
            PutBe(data, time, 2);
            // Both conditions are needed: the inquiry flags are consulted only when an endorser is
            // present, and without the flag the time goes to the scanner as an ordinary SEND.
            if (bEndorserStatus == 1 && (EndorserInquiryData[kEndorserPowerOffFlags] & kEndorserPowerOffBit)) {
                // Built by hand because EndoserDoIo takes a finished block. Byte 2 is the data
                // type, and the 2 in byte 8 is the low byte of the length, which must match the
                // two data bytes.
                uint8_t command[IoObject::kBlockSize] = {IoObject::kSend, 0x00, kTypePowerOffTime, 0, 0, 0, 0, 0, 0x02, 0};
                return pIo->EndoserDoIo(command, data, 0, sizeof data);
            }
            return Send(data, sizeof data, kTypePowerOffTime);
        });
    });
}

QXAPI uint8_t ReadLearningStatus(uint32_t size, uint8_t* buffer)
{
    return RunService("ReadLearningStatus", [=] {
        CheckExportArgument(buffer, size);
        return DeviceCommands([=] { return Read(buffer, size, kTypeLearningStatus); });
    });
}

QXAPI uint8_t SendLearningStatus(uint32_t size, uint8_t* buffer)
{
    return RunService("SendLearningStatus", [=] {
        CheckExportArgument(buffer, size);
        return DeviceCommands([=] { return Send(buffer, size, kTypeLearningStatus); });
    });
}

QXAPI uint8_t IsCalibrationDataFileExist(uint8_t* exists)
{
    return RunService("IsCalibrationDataFileExist", [exists] {
        CheckExportArgument(exists);
        // The byte at offset 25 is passed on unchanged, so callers should test it for nonzero
        // rather than for 1. On failure *exists is not written.
        uint8_t answer[kCalibrationFileSize] = {};
        if (!DeviceCommands([&] {
                return pIo->Read(answer, sizeof answer, kTypeCalibrationFile, IoObject::kDefaultQualifier, 0);
            }))
            return uint8_t{0};
        *exists = answer[kCalibrationHeld];
        return uint8_t{1};
    });
}

// No log lines: only the flags of the calibration check are cleared.
QXAPI uint8_t ResetCalibrationData(uint16_t* times)
{
    // This service does not go through RunService, so it checks the pointer and sets both status
    // values itself.
    if (!times) {
        dwStatus = 151;
        dwStatusLong = kLongParameterError;
        return 0;
    }
    *times = 1;
    // With the success flag cleared, DoCalibrationData takes its pending path until the flag is
    // set again.
    gblCalibration_AlreadySendCmdToFW = 0;
    gblCalibration_Success = 0;
    return 1;
}

QXAPI uint8_t DoCalibrationData(void*)
{
    // Sends nothing to the device and ignores its argument; it only looks at the success flag and
    // passes 254 and 3011 to FailExport while that flag is unset.
    return RunService("DoCalibrationData", [] {
        if (!gblCalibration_Success)
            FailExport(kCalibrationPendingShort, kCalibrationPendingLong);
        return uint8_t{1};
    }, kExportPlain);
}
