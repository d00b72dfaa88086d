// What a job sends the device before its first page: shading calibration,
// the YCC colour matrix and the gamma tables, all by the job's derived record
// gNewScanParameter.
#pragma once

#include "CalibrationMath.h"
#include "lld1.h"

// Calibrates when the device asks for it; `parameter` is the job's record
// (its ScanMethod decides the endorser step). No memory: (127, 2006).
bool DoCalibration(tagScanParameter* parameter);
bool DoSendYCCMatrix();
bool DoSendGammaTable();
