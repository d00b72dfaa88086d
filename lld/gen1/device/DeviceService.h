// The frame of the small device services: the lines "=> NAME" and
// "<= NAME ret=%d", the lock bracket around their commands and the failure
// pair from the transport.
#pragma once

#include <cstdint>
#include <string>

#include "ExportFrame.h"
#include "IoObject.h"
#include "DriverExports.h"

// Runs `body` for the current device between the entry and exit lines of
// `name`. The body checks its arguments (FailExport) and returns
// DeviceCommands(...), 1, or kExportKeepStatus.
template <class F>
uint8_t RunService(const char* name, F body, unsigned flags = kExportDevice)
{
    const std::string entry = std::string("=> ") + name, exit = std::string("<= ") + name + " ret=%d";
    return RunExport(entry.c_str(), exit.c_str(), flags, body);
}

// IoLockStart, `commands`, IoLockEnd whatever happened: 1, or 0 when the lock
// start or a command failed, whose pair the export then takes from pIo.
template <class F>
uint8_t DeviceCommands(F commands)
{
    struct End {
        ~End() { pIo->IoLockEnd(); }
    } end;
    return pIo->IoLockStart() && commands() ? 1 : 0;
}

// Data types of the service commands.
enum : uint8_t {
    kTypeFlashWrite = 0x86,
    kTypeRawOffset = 0x88,
    kTypeRawControl = 0x93,
    kTypeRawFormat = 0x99,
    kTypeRawData = 0x9A,
    kTypeUltraSonicRaw = 0x9C,
    kTypeFlashInfo = 0x6A,
    kTypeFlashData = 0x6B,
    kTypeCalibrationFormat = 0x70,
    kTypeLampState = 0xA0,
    kTypeLedAnswer = 0xA1,
    kTypePowerSave = 0xA2,
    kTypeIRErase = 0xA3,
    kTypeLedNumber = 0xA4,
    kTypeProfiles = 0xA6,
    kTypeNetworkValue = 0xA7,
    kTypeDateTime = 0xA8,
    kTypeScanToTest = 0xA8,
    kTypePowerOffTime = 0xA9,
    kTypeScanToTestData = 0xA9,
    kTypeLearningStatus = 0xAA,
    kTypeCalibrationFile = 0xAD,
};

// Largest piece of a flash-memory transfer.
constexpr uint32_t kFlashPiece = 0x8000;

// The raw-data state: the mode (1 at load; SendRawDataControl sets it from
// the model's PRNU feature), the caller's control record, the last control
// block sent (device order) with its format answer (host order), and the
// format ShadingCalibration obtained in PRNU mode.
extern uint8_t blUsePRNU;
extern uint8_t SavedRawDataControl[32];
extern uint8_t struControlRawData[16];
extern uint8_t struRawDataFormat[32];
extern uint8_t PrnuRawDataFormat[32];
