// Gamma shaping of the document-scanner series: the curve each model class
// gives the tables it sends for one-channel scans through a colour filter.
#pragma once

#include <cstdint>

#include "lld1.h"

// The arguments of MakeSpecialGamma for one mode and filter; without
// blShape the table is sent as it is.
struct GammaShape {
    bool blShape;
    double dGamma;
    int iOffset;
    int iMargin;
    int iWhite;
    int iBlack;
};

// One class's cells, by colour filter 1 to 3: line art and halftone, then gray.
struct ModelGammaRow {
    const char* szClass;
    GammaShape BiLevel[3];
    GammaShape Gray[3];
};

extern const ModelGammaRow ModelGammaRows[];
extern const unsigned ModelGammaRowCount;
// The row of a class name, or null.
const ModelGammaRow* FindModelGamma(const char* className);
// The cell of the parameter's ScanMode and ColorFilter, or null: other modes
// and filters send the table as it is.
const GammaShape* FindGammaShape(const ModelGammaRow& row, const tagScanParameter& parameter);
// Reshapes the 256-entry table in place by the row's cell for the parameter.
void ShapeSendingGammaTable(const ModelGammaRow& row, uint8_t* table, const tagScanParameter& parameter);
