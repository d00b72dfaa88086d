// Device-model classes. What sets one class apart from its base is a row of
// the traits table: the values its constructor sets and the answers its
// family root and CScanner read; the family roots hold the logic.
#pragma once

#include "CScanner.h"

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

// The definitions that go with LLD1_MODEL_MEMBERS, in the class's family unit.
#define LLD1_MODEL_DEFINE(Class, Base)                                                           \
    Class::Class() : Class(FindModelFeatures(#Class)) {}                                         \
    Class::Class(const Device_Features* features) : Base(features) { InitializeVariables(); }   \
    CScanner* Class::Create() { return new Class(); }                                            \
    const ModelTraits* Class::Traits() const                                                     \
    {                                                                                            \
        static const ModelTraits* const row = FindModelTraits(#Class);                           \
        return row;                                                                              \
    }                                                                                            \
    void Class::InitializeVariables() { ApplyModelTraits(Class::Traits()); }

// The root of the Tamrik scanners: their line boundary, duplex interleave and
// mode, and the derivation's Tamrik steps.
class CLurvantTamrik : public CScanner {
    LLD1_MODEL_MEMBERS(CLurvantTamrik)
    uint32_t GetLineBoundary() override;
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override;
    uint32_t GetDuplexMode(tagScanParameter* parameter) override;
    void InitializeNewScanParameter() override;

protected:
    // Step 4 by the caller's mode; gives R.
    bool RaiseTamrikLowestResolution();
};

// The model every build registers.
class CHesdrinTamrik : public CLurvantTamrik {
    LLD1_MODEL_MEMBERS(CHesdrinTamrik)
};
