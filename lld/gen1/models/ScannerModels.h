// Device-model classes. What sets one class apart from its base is a row of
// the traits table: the values its constructor sets and the answers its
// family root and CScanner read; the family roots hold the logic.
#pragma once

#include <cstddef>
#include <cstring>

#include "Scanner.h"

typedef CScanner* (*ScannerFactory)();

struct ModelTraits {
    const char* szName;
    ScannerFactory pCreate;
    // Values the constructor sets over CScanner's defaults.
    uint32_t dwTransferSize;
    uint8_t bQualityMode;
    uint8_t blVoskeEOPStyle;
    uint32_t dwDuplexMode;
    bool blMultiFeedStyle2;  // multi-feed style 2 when the class's own set holds feature 62
    // Answers of GetFlashRAMCCDType and GetEndorserErrorCancelLevel.
    uint32_t dwFlashRAMCCDType;
    uint32_t dwEndorserErrorCancelLevel;
    // The changes to CScanner's derivation steps; null: its own steps.
    const DerivationSteps* pDerivation;
    // The constructor takes dwTransferSize from the Debug.conf key
    // BrisollTransferSize, and every read is that size.
    bool blBrisollTransferSize;
};

// Every model class, one row each, in class-tree order.
extern const ModelTraits ModelTraitsTable[];
extern const unsigned ModelTraitsCount;
// The row of a class name, or null.
const ModelTraits* FindModelTraits(const char* name);

// What every model class declares: the default constructor (the class's own
// feature list), the list constructor its descendants chain through, the
// factory, the constructor's values and its row.
#define LLD1_MODEL_MEMBERS(Class)                          \
public:                                                    \
    Class();                                               \
    explicit Class(const Device_Features* features);       \
    static CScanner* Create();                             \
    const ModelTraits* Traits() const override;            \
                                                           \
private:                                                   \
    void InitializeVariables();                            \
                                                           \
public:

// The definitions that go with LLD1_MODEL_MEMBERS, in the class's family unit;
// InitializeVariables hands the class's row to `Initialize`, a member of Base.
#define LLD1_MODEL_DEFINE_INIT(Class, Base, Initialize)                                          \
    Class::Class() : Class(FindModelFeatures(#Class)) {}                                         \
    Class::Class(const Device_Features* features) : Base(features) { InitializeVariables(); }   \
    CScanner* Class::Create() { return new Class(); }                                            \
    const ModelTraits* Class::Traits() const                                                     \
    {                                                                                            \
        static const ModelTraits* const row = FindModelTraits(#Class);                           \
        return row;                                                                              \
    }                                                                                            \
    void Class::InitializeVariables() { Initialize(Class::Traits()); }
#define LLD1_MODEL_DEFINE(Class, Base) LLD1_MODEL_DEFINE_INIT(Class, Base, ApplyModelTraits)

// The root of the Tamrik scanners: their line boundary, duplex interleave and
// mode, and the derivation's Tamrik steps.
class CLurvantTamrik : public CScanner {
    LLD1_MODEL_MEMBERS(CLurvantTamrik)
    uint32_t GetLineBoundary() override;
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override;
    uint32_t GetDuplexMode(tagScanParameter* parameter) override;
    void InitializeNewScanParameter() override;
};

// The model every build registers.
class CHesdrinTamrik : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CHesdrinTamrik)
};

// The Tamrik family on CLurvantTamrik: rows for the values, the endorser
// level and the step-4 rule and step 5 of the root's derivation.
class CJorvest : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CJorvest)
};
class CUlmbrec : public CJorvest {
    LLD1_MODEL_MEMBERS(CUlmbrec)
    ~CUlmbrec() override;
};
class CJorvest_600WITH300 : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CJorvest_600WITH300)
};
class CHesdrinTamrikTiro : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CHesdrinTamrikTiro)
};
class CMarbisk : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CMarbisk)
};
class COrvanth : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(COrvanth)
};
// COrvanth's derivation; front and rear lists of its own, each side with its
// own software gamma.
class CSelvoth : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CSelvoth)
    // side 0, 1: the front and rear image lists; 2, 3: the front and rear
    // background lists; any other side: none.
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override;
    void InitializeImageVariables() override;
    void InitializeBackgroundVariables() override;

    CImageProcess_Parameter_SoftwareGamma RearSWGammaParameter = {};
    CImageProcess_InitializeParameter RearImageSteps[kMaxStageSteps] = {};
    uint32_t dwRearImageStepCount = 0;
    CImageProcess_Parameter_SoftwareGamma BackgroundSWGammaParameter = {};
    CImageProcess_Parameter_SoftwareGamma RearBackgroundSWGammaParameter = {};
    CImageProcess_InitializeParameter RearBackgroundSteps[kMaxStageSteps] = {};
    uint32_t dwRearBackgroundStepCount = 0;
};
class CPravelt : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CPravelt)
};
class CBrankelLo : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CBrankelLo)
};
// CScanner's derivation whole, with the Tamrik line boundary.
class CKelbriskLo : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CKelbriskLo)
};

// The Tamrik twins: classes on CScanner with the Tamrik geometry and
// derivation of CScanner's Tamrik steps; the duplex mode outside the JPEG
// modes is the row's.
#define LLD1_TAMRIK_TWIN_MEMBERS(Class)                                              \
    LLD1_MODEL_MEMBERS(Class)                                                      \
    uint32_t GetLineBoundary() override { return TamrikLineBoundary(); }          \
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override \
    {                                                                              \
        InterleaveByDuplexLineUnit(interleaved, unit);                             \
    }                                                                              \
    uint32_t GetDuplexMode(tagScanParameter* parameter) override                  \
    {                                                                              \
        return DuplexModeByJpeg(parameter, Traits()->dwDuplexMode);                \
    }                                                                              \
    void InitializeNewScanParameter() override { RunTamrikDerivation(); }
class CLurvantTamrikTiro : public CScanner {
    LLD1_TAMRIK_TWIN_MEMBERS(CLurvantTamrikTiro)
};
class CNolvert : public CScanner {
    LLD1_TAMRIK_TWIN_MEMBERS(CNolvert)
};
class CObrisk : public CScanner {
    LLD1_TAMRIK_TWIN_MEMBERS(CObrisk)
};
// CLurvantTamrik's steps.
extern const DerivationSteps kTamrikDerivation;
// The Tamrik rule with the 75-dpi floor in every mode from gray up; no step 5.
extern const DerivationSteps kLurvantTamrikTiroDerivation;
// kJorvest600With300Derivation without the ceiling.
extern const DerivationSteps kNolvertDerivation;

// The 300-dpi ceiling, the 100-dpi rule for line art and halftone, the 75-dpi
// floor from gray up, the halftone fallback on feature 31 alone; no step 5.
extern const DerivationSteps kJorvest600With300Derivation;
// The device maxima of inquiry bytes 38-47, line art and halftone as gray 8.
extern const DerivationSteps kOrvanthDerivation;

// The plain models: classes on CScanner that differ by their row alone (the
// values, the endorser level, the derivation steps; the gamma rows of
// Gorvathzu and Hambrel).
class CHesdrin : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrin)
};
class CHesdrinRo_Vey : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrinRo_Vey)
};
class CHesdrinRoTiro : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrinRoTiro)
};
class CHesdrinNoBatch : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrinNoBatch)
};
class CHesdrinKa : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrinKa)
};
class CHesdrinRi : public CScanner {
    LLD1_MODEL_MEMBERS(CHesdrinRi)
};
class CLurvant : public CScanner {
    LLD1_MODEL_MEMBERS(CLurvant)
};
class CLurvantKa : public CScanner {
    LLD1_MODEL_MEMBERS(CLurvantKa)
};
class CLurvantRi : public CScanner {
    LLD1_MODEL_MEMBERS(CLurvantRi)
};
class CKostermLo : public CScanner {
    LLD1_MODEL_MEMBERS(CKostermLo)
};
class Gorvathzu : public CScanner {
    LLD1_MODEL_MEMBERS(Gorvathzu)
};
class Hambrel : public CScanner {
    LLD1_MODEL_MEMBERS(Hambrel)
};

// CScanner's steps, then one sheet per job.
extern const DerivationSteps kOneSheetPerJobDerivation;
// Background lines in every feeder scan, the 200-dpi band, the 600-dpi feeder
// cap whatever feature 55.
extern const DerivationSteps kHesdrinRiDerivation;
// Background lines in every scan, the 200-dpi band or the floor, no software
// gamma, an equal width scaled, no 600-dpi feeder cap.
extern const DerivationSteps kLurvantRiDerivation;

// The WelliskRoVe models: sheet-fed scanners that deliver both sides
// interleaved line by line, scan at 200, 300 or 600 dpi and make line art and
// halftone in software. CFarmund adds its gamma row.
class CWelliskRoVe : public CScanner {
    LLD1_MODEL_MEMBERS(CWelliskRoVe)
    // Side 0 the front list, 1 the rear list, 2 and 3 the background list.
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override;
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override;
    uint32_t GetDuplexMode(tagScanParameter* parameter) override;
    void InitializeNewScanParameter() override;
    void InitializeImageVariables() override;

    // Step 4: the device's resolutions in modes 0 to 4, line art and halftone
    // as gray 8 without the window's quality bit.
    bool SnapToThreeResolutions(const DerivationSteps& steps);

    CImageProcess_Parameter_CutImage FrontCut = {};
    CImageProcess_Parameter_CutImage RearCut = {};
    uint32_t dwFrontStepCount = 0;
    CImageProcess_InitializeParameter FrontSteps[kMaxStageSteps] = {};
    uint32_t dwRearStepCount = 0;
    CImageProcess_InitializeParameter RearSteps[kMaxStageSteps] = {};
};

class CFarmund : public CWelliskRoVe {
    LLD1_MODEL_MEMBERS(CFarmund)
    ~CFarmund() override;
};

// The Wistrum family: scanners with few device resolutions, no NVM and a
// feeder accessory, whose transfer size Debug.conf may set. Each class is a
// row: CPradmoor keeps CScanner's derivation, the others snap to their device
// resolutions (kWistrumDerivation and its siblings).
class CWistrum : public CScanner {
    LLD1_MODEL_MEMBERS(CWistrum)
};
class CLomvert : public CScanner {
    LLD1_MODEL_MEMBERS(CLomvert)
};
class CMendral : public CScanner {
    LLD1_MODEL_MEMBERS(CMendral)
};
class CPradmoor : public CScanner {
    LLD1_MODEL_MEMBERS(CPradmoor)
};

// 300 and 600 dpi, line art and halftone as gray 8.
extern const DerivationSteps kWistrumDerivation;
// 300, 600 and 1200 dpi, line art, halftone and gray as colour 24.
extern const DerivationSteps kLomvertDerivation;
// 300, 600 and 1200 dpi, line art and halftone as gray 8.
extern const DerivationSteps kMendralDerivation;

// A family's row by class name; null when the class has none.
template <typename Row, size_t N>
const Row* FindRowByName(const Row (&rows)[N], const char* name)
{
    for (const Row& row : rows) {
        if (name && std::strcmp(row.szName, name) == 0)
            return &row;
    }
    return nullptr;
}

// The other families, one header each.
#include "CisModels.h"
#include "KestruneModels.h"
#include "PellowModels.h"
#include "WelliskModels.h"
