// The contact-image-sensor models of the Tamrik family: the sensor is read
// out in four sections whose pixels the device interleaves, with surplus
// pixels at the section ends and the line mirrored by paper path. They scan at
// 300 or 600 dpi, gray and colour always the whole sensor line, and the
// HoldremRgbCisPack stage orders the sections, drops the surplus, mirrors the
// line and cuts out the caller's window. One root holds the design; the
// classes are shells told apart by their CisRow.
#pragma once

#include "ScannerModels.h"

struct CisRow {
    const char* szName;
    // CUmbrisk's design: mirror flags of the flatbed and both feeder sides,
    // the rear side edge and the tune shift; else CHoldrem's single flag.
    bool blFeederFlags;
    // A rear image list whose sensor stage has its own block.
    bool blRearList;
};

// The row of a class name, or null.
const CisRow* FindCisRow(const char* className);

class CCisScanner : public CLurvantTamrik {
public:
    // With a rear list: side 1 is the rear image list.
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override;
    void InitializeNewScanParameter() override;
    void InitializeImageVariables() override;

    CImageProcess_Parameter_HoldremRGBCisPack CisPackParameter;
    // The sensor's line in pixels at 300 and 600 dpi.
    uint16_t wCisPixels300, wCisPixels600;
    uint8_t blCisReverse;  // CHoldrem's design: mirror every scan
    uint8_t blCisReorderSection;
    uint8_t blCisCutSection;
    uint8_t blCisReverseFlatbed;
    uint8_t blCisReverseUADFUpward;
    uint8_t blCisReverseUADFDownward;
    // Side edges of the NVM record in 1/600 inch, and the current source's
    // and the rear side's in pixels at the scan resolution.
    int32_t lFlatbedSideEdge, lFrontSideEdge, lRearSideEdge;
    int32_t lFrontOffsetPixels, lRearOffsetPixels;
    int32_t lTuneShift2;  // signed tune length of portion 2
    CImageProcess_Parameter_HoldremRGBCisPack RearCisPackParameter;
    CImageProcess_InitializeParameter RearImageSteps[kMaxStageSteps];
    uint32_t dwRearImageStepCount;

protected:
    explicit CCisScanner(const Device_Features* list);
    // A class's InitializeVariables: its traits, its CisRow and the flags' defaults.
    void InitializeCisVariables(const ModelTraits* row);

private:
    void ReadSensorFlags();
    void TakeNvmEdges();
    bool FitSensorResolution();
    void TakeWholeSensorLine();
    void SetEdgeOffsets();
    void FillSensorBlocks();
    // Gray 8 and colour 24 go through the sensor stage.
    bool ScansSensorLine() const;

    const CisRow* pRow;
};

class CUmbrisk : public CCisScanner {
    LLD1_MODEL_MEMBERS(CUmbrisk)
};
class CValdrin : public CUmbrisk {
    LLD1_MODEL_MEMBERS(CValdrin)
};
class CTervisk : public CValdrin {
    LLD1_MODEL_MEMBERS(CTervisk)
};
class CHoldrem : public CCisScanner {
    LLD1_MODEL_MEMBERS(CHoldrem)
};
class CRothmel : public CHoldrem {
    LLD1_MODEL_MEMBERS(CRothmel)
};
