// The Pellow family: colour document scanners whose contact image sensor
// reads 2580 pixels at 300 dpi and 5160 at 600 dpi. They can read the whole
// line and cut, shift and pad it in software, deliver colour as Pellow YCC
// 4:2:2, and correct the page edges by the unit's NVM values. One family class
// holds the design; the thirteen classes are shells told apart by their
// PellowRow.
#pragma once

#include "ScannerModels.h"

// How a class fits the device resolutions to the request.
enum class PellowFitting : uint8_t {
    Reference,  // 300 or 600 dpi; colour at most the sensor's width
    Werbalt,    // up to 200 dpi: 300 x 200
    FomarinKa,  // feeder scans up to 200 dpi: 300 x 200
    ZRPellow,   // above 300 dpi: 600 x 400 while YRes is at most 400
    Ridmoor,    // colour below 300 dpi at YRes 150, 200 or 300; bi-level always gray 8
    Sarvint,    // 600 dpi rescanned; JPEG modes keep their resolution and lose the edges
};

struct PellowRow {
    const char* szName;
    PellowFitting fitting;
    bool blFlatbedSideEdge;   // flatbed scans shift by the flatbed's own side edge
    bool blColorInputTypes;   // colour scans take their input type from Debug.conf
    // The input type of colour scans without one: at 300 dpi, at other
    // resolutions, and the same in quality mode.
    uint8_t bDefaultType[4];
    bool blTypeExtraLine;     // a colour scan reads one line more
    bool blSideEdgeMargin;    // 33/600 inch added to both side edges
    bool blTrueGray;          // gray and bi-level callers get the 4:2:2 luma
    bool blLineDifference;    // colour lines realigned by one red line
    bool blBackgroundCallerWidth;  // the type-3 background pack is the caller's width
    bool blReadsTransferKey;  // its InitializeVariables reads BrisollTransferSize
    uint32_t dwJpegTransferSize;   // JPEG reads of this size, the key ignored; 0: none
};

// The row of a class name, or null.
const PellowRow* FindPellowRow(const char* className);

// What one side's list uses.
struct PellowSideBlocks {
    CImageProcess_Parameter_PellowCisPack CisPack;
    CImageProcess_Parameter_YCCToC24 YCC422ToC24;
    CImageProcess_Parameter_YCC422ToTrueGray TrueGray;
    CImageProcess_Parameter_LineDifference LineDifference;
    CImageProcess_Parameter_CutImage Cut;
    CImageProcess_Parameter_LeftRightPadding Padding;
};

class CPellowScanner : public CScanner {
public:
    // side 0: the front list; 1: the rear list; 2, 3: the background list.
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override;
    uint32_t GetTransferSize() override;
    uint32_t GetLineBoundary() override;
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override;
    uint32_t GetDuplexMode(tagScanParameter* parameter) override;
    void InitializeNewScanParameter() override;
    void InitializeImageVariables() override;
    void InitializeBackgroundVariables() override;

    // Inches between the front and rear leading edges cut in duplex scans.
    double fCutTop;
    PellowSideBlocks FrontBlocks;
    PellowSideBlocks RearBlocks;
    CImageProcess_Parameter_Pixel RearNoProcessing;
    CImageProcess_Parameter_PellowCisPack BackgroundCisPack;
    uint32_t dwRearImageStepCount;
    CImageProcess_InitializeParameter RearImageSteps[kMaxStageSteps];
    // Pixels cut in software at each edge; pixels of padding where a cut went
    // negative (the list pads in bytes of the data it pads).
    int32_t iCutLeftFront, iCutRightFront, iCutLeftRear, iCutRightRear;
    int32_t iPadLeftFront, iPadRightFront, iPadLeftRear, iPadRightRear;
    // Side edges of the NVM in 1/600 inch, with the margin once applied.
    int32_t iSideEdgeFront, iSideEdgeRear, iSideEdgeFlatbed;
    uint32_t dwBrisollTransferSize;  // 0: none
    uint32_t dwJpegTransferSize;     // 0: none
    // Colour input types: in force, and configured for 300 dpi and others.
    int ColorInputDataType_Current;
    int ColorInputDataType_300DPI;
    int ColorInputDataType_600DPI;

protected:
    explicit CPellowScanner(const Device_Features* list);
    // A class's InitializeVariables: its row's values and, where the row says
    // so, the transfer-size key.
    void InitializePellowVariables(const ModelTraits* row);

private:
    // Derivation steps.
    void CheckNvmEdges();
    bool FitResolution();
    void RederivePixels();
    void CutTop();
    void ApplyColorInputType();
    void AlignSideEdges();
    void AddDeviceLines(uint32_t lines);
    // The sensor's width at the derived XRes.
    uint32_t SensorPixels() const;

    const PellowRow* pRow;
};

// The five roots and their descendants.
class CDruskelKa : public CPellowScanner {
    LLD1_MODEL_MEMBERS(CDruskelKa)
};
class CFomarinKa : public CDruskelKa {
    LLD1_MODEL_MEMBERS(CFomarinKa)
};
class CWerbalt : public CDruskelKa {
    LLD1_MODEL_MEMBERS(CWerbalt)
};
class CBirquel : public CFomarinKa {
    LLD1_MODEL_MEMBERS(CBirquel)
};
class CRidmoor : public CPellowScanner {
    LLD1_MODEL_MEMBERS(CRidmoor)
};
class CNevrisk : public CRidmoor {
    LLD1_MODEL_MEMBERS(CNevrisk)
};
class CJelvard : public CRidmoor {
    LLD1_MODEL_MEMBERS(CJelvard)
};
class CSarvint : public CPellowScanner {
    LLD1_MODEL_MEMBERS(CSarvint)
};
class CKormishta : public CSarvint {
    LLD1_MODEL_MEMBERS(CKormishta)
};
class CLindrave : public CSarvint {
    LLD1_MODEL_MEMBERS(CLindrave)
};
class CIstrova : public CPellowScanner {
    LLD1_MODEL_MEMBERS(CIstrova)
};
class CZRPellow : public CPellowScanner {
    LLD1_MODEL_MEMBERS(CZRPellow)
};
class CZRTrevlinDremont : public CZRPellow {
    LLD1_MODEL_MEMBERS(CZRTrevlinDremont)
};
