// Device-model classes. What sets one model apart is a row of the traits
// table, which the shared code of CScanner reads.
#pragma once

#include "Scanner.h"

typedef CScanner* (*ScannerFactory)();

// How InitializeNewScanParameter turns the caller's parameters into the device's.
enum class ModelKind : uint8_t {
    Base,       // CScanner's own steps
    Kestrune,   // resolution rule, software halftone, device JPEG, recompute
    IRUV,       // resolution rule, IR/UV mapping, unit of the caller's mode; own stage lists
    BelvornMa,  // resolution rule, software halftone, recompute
};

// Device resolution chosen for a requested XRes other than 300 and 600.
enum class ResolutionRule : uint8_t {
    Kestrune,    // 200 stays; below 200 -> 200 x 200; up to 300 -> 300 x 300; above -> 600 x 600
    Dpi300x200,  // up to 200 -> 300 x 200; up to 300 -> 300 x 300; above -> 600 x 600
    GilvastGor,  // up to 200 -> 200 x 200; up to 300 -> 300 x 300; above -> 600 x 600
    Snap300,     // up to 300 -> 300 x 300; above -> 600 x 600
};

// Where the pixels added by the alignment of the device width are cut.
enum class CutSide : uint8_t {
    Right,
    Left,
    LeftFromFeeder,  // left unless the scan method is flatbed; scaled widths cut too
};

enum class PixelRounding : uint8_t { Up, Down };

enum class GammaAdjust : uint8_t { None, OstwickColorDrop, Farmundzu };

struct ModelTraits {
    const char* szName;
    ScannerFactory pCreate;
    const Device_Features* pFeatures;
    unsigned dwJPEGSizeBoundary;
    unsigned dwFlashRAMCCDType;
    uint32_t dwDuplexMode;
    ModelKind kind;
    ResolutionRule resolution;
    CutSide cutSide;
    PixelRounding rounding;
    GammaAdjust gamma;
    bool blNoDeviceJPEG;  // SetInquiryData clears both device-JPEG capability bits
};

// Every model class, one row each, in class-tree order.
extern const ModelTraits ModelTraitsTable[];
extern const unsigned ModelTraitsCount;
// The row of a class name, or null.
const ModelTraits* FindModelTraits(const char* name);

#define LLD2_MODEL_MEMBERS(Class)                  \
public:                                            \
    Class();                                       \
    explicit Class(Device_Features* features);     \
    static CScanner* Create();                     \
                                                   \
protected:                                         \
    const ModelTraits* Traits() const override;

class CTorbesk : public CScanner {
    LLD2_MODEL_MEMBERS(CTorbesk)
};
class CGraventh : public CTorbesk {
    LLD2_MODEL_MEMBERS(CGraventh)
};
class CYastrel : public CTorbesk {
    LLD2_MODEL_MEMBERS(CYastrel)
};
class CTorbesk_OstwickColorDrop : public CTorbesk {
    LLD2_MODEL_MEMBERS(CTorbesk_OstwickColorDrop)
public:
    static void MakeSpecialGamma(unsigned char* src, unsigned char* dst, double gamma, int offset, int margin,
                                 int white, int black);
};

class CKestrune : public CScanner {
    LLD2_MODEL_MEMBERS(CKestrune)
};
class CKestrune_DPI200with300X200 : public CKestrune {
    LLD2_MODEL_MEMBERS(CKestrune_DPI200with300X200)
};
class CZandrel : public CKestrune_DPI200with300X200 {
    LLD2_MODEL_MEMBERS(CZandrel)
};
class CMorquilFen : public CKestrune {
    LLD2_MODEL_MEMBERS(CMorquilFen)
};
class CGilvastGor : public CKestrune {
    LLD2_MODEL_MEMBERS(CGilvastGor)
};
class CPindrelJas : public CKestrune {
    LLD2_MODEL_MEMBERS(CPindrelJas)
};
class CFarmundzu : public CKestrune {
    LLD2_MODEL_MEMBERS(CFarmundzu)
public:
    static void MakeSpecialGamma(unsigned char* src, unsigned char* dst, double gamma, int offset, int margin,
                                 int white, int black);
};

class CVorhelm : public CScanner {
    LLD2_MODEL_MEMBERS(CVorhelm)
};

class CWendral : public CScanner {
    LLD2_MODEL_MEMBERS(CWendral)
};

class CYorvesk : public CScanner {
    LLD2_MODEL_MEMBERS(CYorvesk)
};
class CBelvorn : public CYorvesk {
    LLD2_MODEL_MEMBERS(CBelvorn)
};

class CBelvornMa : public CScanner {
    LLD2_MODEL_MEMBERS(CBelvornMa)
};
class CZimbrow : public CBelvornMa {
    LLD2_MODEL_MEMBERS(CZimbrow)
};

#undef LLD2_MODEL_MEMBERS
