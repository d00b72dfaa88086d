// Per-job correction data a device is loaded with before it scans: lamp
// check, shading calibration, YCC colour matrix and gamma tables; and the
// item's gamma store.
#pragma once

#include <cstdint>

#include "CalibrationMath.h"
#include "ScanRecords.h"

struct CScannerManagerScannerItem;

// True when the lamp is ready; otherwise lLastStatus says why.
bool DoLightCheck(CScannerManagerScannerItem* item);
// Calibrates when the device asks for it; the record is not read.
bool DoCalibration(CScannerManagerScannerItem* item, SCANPARAMETER_UNION* unused);
bool DoSendYCCMatrix(CScannerManagerScannerItem* item);
bool DoSendGammaTable(CScannerManagerScannerItem* item);
// Stores a table of `size` bytes into the gamma store: 0 or -2005.
long IntenalSetGamma(CScannerManagerScannerItem* item, void* table, int size, int bits, int filter, int head);
