// The scan-parameter check and the lamp check that SetScanParameter and the
// job start run.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "Scanner.h"
#include "lld1.h"

typedef std::bitset<kLastFeature + 1> ScanFeatureSet;

// Why the device (inquiry data, model features, the model's duplex mode for
// this record) refuses `p`, or null when it accepts it. A reason with values
// is written into `text`.
const char* ScanParameterFault(const tagScanParameter& p, const uint8_t* inquiry, const ScanFeatureSet& features,
                               uint32_t duplexMode, char* text, size_t textSize);

// Checks gSaveScanParameter against the current device and logs the reason
// of a refusal.
bool CheckScanParameter();

// Reads the lamp state; a lamp that is off is switched on. False unless the
// lamp is ready, with the failure pair stored: (164, 2009) while it warms, the
// transport's when it cannot be read.
bool DoLightCheck();
