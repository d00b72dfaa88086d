// Whether the opened device can scan the caller's scan parameters.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "ScanRecords.h"
#include "Scanner.h"

struct CScannerManagerScannerItem;

// Features of a model, indexed by feature number.
typedef std::bitset<kLastFeature + 1> ScanFeatureSet;

// Reason text of the first rule the parameters break, or null when they pass.
// `inquiry` is the device's 265-byte inquiry record; `text` receives reasons
// that carry a value.
const char* ScanParameterFault(const SCANPARAMETER_UNION& parameters, const uint8_t* inquiry,
                               const ScanFeatureSet& features, char* text, size_t textSize);

// Checks the application-side parameters of the item's model against its
// inquiry record and features; a refusal is logged and gives false.
bool CheckScanParameter(CScannerManagerScannerItem* item);
