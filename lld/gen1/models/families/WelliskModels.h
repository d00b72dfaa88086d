// The Wellisk scanners: duplex feeders whose rear sensor sits at an offset
// from the front one. A duplex scan is enlarged by the offsets kept in the
// device's NVM and each side's list cuts its share; a few fixed resolutions;
// line art and halftone made from gray 8; the line-difference models also
// realign the three colour lines of a duplex colour scan.
#pragma once

#include "ScannerModels.h"
#include "SideListScanner.h"

// What the eight classes do: their row of the family table drives it.
// lModelWord1 and lModelWord2 hold the leading- and side-edge differences
// between the rear and the front page (1/600 inch).
class CWelliskFamily : public CSideListScanner {
public:
    uint32_t GetLineBoundary() override;
    void InitializeNewScanParameter() override;
    void InitializeImageVariables() override;

    // Base of the duplex top offset, inches.
    static constexpr double fCutTopDefault = -0.5;
    // Distance of the sensor's colour lines, 1/300 inch (24 lines at 600 dpi).
    static constexpr uint32_t dwDefaultLineDifference600DPI = 12;

    CImageProcess_Parameter_LineDifference FrontLineDifference;
    CImageProcess_Parameter_LineDifference RearLineDifference;
    // Lines at the device YRes between two colour lines in a duplex scan of
    // a line-difference model; 0 otherwise.
    uint32_t dwLineDifference;

protected:
    explicit CWelliskFamily(const Device_Features* list);

private:
    void TakeEdgeOffsets(bool leadingEdgesOnly);
    void AddDuplexOffsets(bool lineDifference, bool reversedLines);
};

class CWellisk : public CWelliskFamily {
    LLD1_MODEL_MEMBERS(CWellisk)
};
class CWelliskRo : public CWellisk {
    LLD1_MODEL_MEMBERS(CWelliskRo)
};
class CKaltremBo : public CWellisk {
    LLD1_MODEL_MEMBERS(CKaltremBo)
};
class CHesdrinNu : public CWellisk {
    LLD1_MODEL_MEMBERS(CHesdrinNu)
};
class CTuvrenkDa : public CWellisk {
    LLD1_MODEL_MEMBERS(CTuvrenkDa)
};
class CZuvorel : public CWellisk {
    LLD1_MODEL_MEMBERS(CZuvorel)
};
class Ruvesk : public CWellisk {
    LLD1_MODEL_MEMBERS(Ruvesk)
};
// No CWellisk, but the same design.
class CTalbrin : public CWelliskFamily {
    LLD1_MODEL_MEMBERS(CTalbrin)
};
