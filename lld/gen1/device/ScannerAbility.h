// Conversion of an inquiry record into the two ability records.
#pragma once

#include <cstdint>

#include "lld1.h"
#include "DriverExports.h"

// What the conversion reads besides the inquiry record.
struct AbilitySource {
    CScanner* model;                  // its features
    uint8_t accessory;                // bAccessoriyState[0]; bit 0: ADF attached
    uint8_t endorserStatus;           // bEndorserStatus
    const uint8_t* endorserInquiry;   // EndorserInquiryData (96 bytes)
    uint8_t sensorCount;              // bUltraSonicSensorCount
};

// The driver's current state as a source.
AbilitySource CurrentAbilitySource();

void InquiryToScannerAbility(const QX_InquiryData* inquiry, tagScannerAbility* ability, const AbilitySource& source);
void InquiryToScannerAbilityEx(const QX_InquiryData* inquiry, SCANNERABILITYEX* ability,
                               const AbilitySource& source);
void InquiryToScannerAbility(QX_InquiryData* inquiry, tagScannerAbility* ability);
void InquiryToScannerAbilityEx(QX_InquiryData* inquiry, SCANNERABILITYEX* ability);

// The NVM formal name as the product text, when the model lacks feature 40
// and the name is not empty: at most 8 bytes in the short record, at most
// the name's 16 in the extended one.
void ApplyFormalName(tagScannerAbility* ability, CScanner& model, const NVMDATA& nvm);
void ApplyFormalName(SCANNERABILITYEX* ability, CScanner& model, const NVMDATA& nvm);

// Interface and port texts of the extended record from the transport's bus
// and port texts; "USB" in both with feature 36 on a USB bus.
void ApplyInterfaceTexts(SCANNERABILITYEX* ability, CScanner& model, const char* bus, const char* port);
