// Per-job correction data a device is loaded with before it scans: lamp
// check, shading calibration, YCC colour matrix and gamma tables; and the
// item's gamma store.
#pragma once

#include <cstdint>

#include "ScanRecords.h"

struct CScannerManagerScannerItem;

// True when the lamp is ready; otherwise lLastStatus says why.
bool DoLightCheck(CScannerManagerScannerItem* item);
// Calibrates when the device asks for it; the record is not read.
bool DoCalibration(CScannerManagerScannerItem* item, SCANPARAMETER_UNION* unused);
// Trimmed mean of a column of samples; reorders `values`.
unsigned short BubbleSort(unsigned short* values, unsigned char count);
bool DoSendYCCMatrix(CScannerManagerScannerItem* item);
// The matrix word of x, in device (big-endian) byte order.
unsigned short ConvertDoubleToColorMatrixWord(double x);
bool DoSendGammaTable(CScannerManagerScannerItem* item);
// Stores a table of `size` bytes into the gamma store: 0 or -2005.
long IntenalSetGamma(CScannerManagerScannerItem* item, void* table, int size, int bits, int filter, int head);
