/*
 * Defines the traits table of the scanner models and, through one macro, the constructors, factory
 * and row lookup of each model class. A row's pCreate leads to Create, which builds the object
 * with its feature list, runs InitializeVariables once more and returns it, or null when memory
 * runs out. Traits() looks its row up by the class name as text and keeps the result in a static,
 * so the name in the row and the class given to the macro have to agree. Models that differ only
 * in table values share all other code.
 */
#include "ScannerModels.h"

#include <new>

#include "SpecialGamma.h"

// Feature lists, ended by 0; the order of numbers has no meaning.
static Device_Features TorbeskFeatures[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 0};
// The Torbesk list plus 61 and 62.
static Device_Features GraventhFeatures[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62, 0};
// The Torbesk list without 59 and with 61.
static Device_Features YastrelFeatures[] = {8, 9, 10, 12, 19, 36, 37, 48, 60, 61, 0};
// The Torbesk list plus 27.
static Device_Features Torbesk_OstwickColorDropFeatures[] = {8, 9, 10, 12, 19, 36, 37, 48, 27, 59, 60, 0};
static Device_Features KestruneVeFeatures[] = {9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 65, 28, 0};
// A second name for the same array, not a copy: an edit of KestruneVeFeatures reaches CKestrune,
// this model, CVorhelm, CWendral, CYorvesk and CBelvorn. To let one of them differ, give it an
// array of its own. Being a pointer, the name also yields no length through sizeof, so a reader
// has to stop at the closing 0.
static Device_Features* const Kestrune_DPI200with300X200Features = KestruneVeFeatures;
// The KestruneVeFeatures list without 65.
static Device_Features ZandrelFeatures[] = {9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 28, 0};
// Against KestruneVeFeatures this adds 38 and 63 and lacks 64 and 65. CPindrelJas shares the
// array.
static Device_Features MorquilFenFeatures[] = {9, 8, 19, 38, 12, 60, 10, 25, 29, 61, 67, 28, 63, 15, 0};
// The KestruneVeFeatures list plus 30 and 59.
static Device_Features GilvastGorFeatures[] = {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 59, 67, 64, 65, 28, 0};
static Device_Features* const PindrelJasFeatures = MorquilFenFeatures;
// The KestruneVeFeatures list plus 30, so it differs from the GilvastGor one by 59 alone.
static Device_Features FarmundzuFeatures[] = {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 67, 64, 65, 28, 0};
static Device_Features* const VorhelmVeFeatures = KestruneVeFeatures;
static Device_Features* const WendralVeFeatures = KestruneVeFeatures;
static Device_Features* const YorveskVeFeatures = KestruneVeFeatures;
static Device_Features* const BelvornFeatures = KestruneVeFeatures;
// The Torbesk list plus 61, 67 and 68. CZimbrow shares the array, so its differences from
// CBelvornMa lie in the table row.
static Device_Features BelvornMaFeatures[] = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 67, 68, 61, 0};
static Device_Features* const ZimbrowFeatures = BelvornMaFeatures;

namespace {
using K = ModelKind;
using R = ResolutionRule;
using C = CutSide;
using G = GammaAdjust;
constexpr PixelRounding Up = PixelRounding::Up;
// Used by the CBelvornMa row alone. CZimbrow derives from that class yet has Up, because a row
// takes nothing from the row of a base class: every value has to be written out again.
constexpr PixelRounding Down = PixelRounding::Down;
}  // namespace

// name, factory, features, JPEG boundary, CCD type, duplex mode, kind,
// resolution rule, cut side, rounding, gamma, no device JPEG. Rows of kind
// Base (the CTorbesk tree) run CScanner's own steps and read no rule, cut side
// or rounding.
const ModelTraits ModelTraitsTable[] = {
    {"CTorbesk", &CTorbesk::Create, TorbeskFeatures, 16, 3, 0, K::Base, R::Kestrune, C::Right, Up, G::None, false},
    {"CGraventh", &CGraventh::Create, GraventhFeatures, 16, 3, 0, K::Base, R::Kestrune, C::Right, Up, G::None, false},
    {"CYastrel", &CYastrel::Create, YastrelFeatures, 16, 3, 0, K::Base, R::Kestrune, C::Right, Up, G::None, false},
    {"CTorbesk_OstwickColorDrop", &CTorbesk_OstwickColorDrop::Create, Torbesk_OstwickColorDropFeatures, 16, 3, 0,
     K::Base, R::Kestrune, C::Right, Up, G::OstwickColorDrop, false},
    {"CKestrune", &CKestrune::Create, KestruneVeFeatures, 32, 0, 7, K::Kestrune, R::Kestrune, C::Right, Up, G::None,
     false},
    {"CKestrune_DPI200with300X200", &CKestrune_DPI200with300X200::Create, Kestrune_DPI200with300X200Features, 32, 0,
     7, K::Kestrune, R::Dpi300x200, C::Right, Up, G::None, false},
    {"CZandrel", &CZandrel::Create, ZandrelFeatures, 32, 0, 7, K::Kestrune, R::Dpi300x200, C::Right, Up, G::None,
     false},
    {"CMorquilFen", &CMorquilFen::Create, MorquilFenFeatures, 32, 0, 7, K::IRUV, R::Snap300, C::Right, Up, G::None,
     false},
    {"CGilvastGor", &CGilvastGor::Create, GilvastGorFeatures, 32, 0, 7, K::Kestrune, R::GilvastGor, C::Right, Up,
     G::None, false},
    {"CPindrelJas", &CPindrelJas::Create, PindrelJasFeatures, 32, 0, 7, K::IRUV, R::Snap300, C::Right, Up, G::None,
     false},
    {"CFarmundzu", &CFarmundzu::Create, FarmundzuFeatures, 32, 0, 7, K::Kestrune, R::Kestrune, C::Right, Up,
     G::Farmundzu, false},
    {"CVorhelm", &CVorhelm::Create, VorhelmVeFeatures, 32, 0, 7, K::Kestrune, R::Kestrune, C::Right, Up, G::None,
     false},
    {"CWendral", &CWendral::Create, WendralVeFeatures, 32, 0, 7, K::Kestrune, R::Kestrune, C::Right, Up, G::None,
     false},
    {"CYorvesk", &CYorvesk::Create, YorveskVeFeatures, 32, 0, 7, K::Kestrune, R::Snap300, C::Left, Up, G::None, false},
    {"CBelvorn", &CBelvorn::Create, BelvornFeatures, 32, 0, 7, K::Kestrune, R::Dpi300x200, C::LeftFromFeeder, Up,
     G::None, false},
    {"CBelvornMa", &CBelvornMa::Create, BelvornMaFeatures, 16, 3, 0, K::BelvornMa, R::Snap300, C::Right, Down, G::None,
     false},
    {"CZimbrow", &CZimbrow::Create, ZimbrowFeatures, 16, 3, 0, K::BelvornMa, R::Snap300, C::Right, Up, G::None, true},
};
// Computed here because the header declares the array without a bound, so other sources can't
// apply sizeof to it. The header's extern declaration also gives both constants external linkage,
// which a const at namespace scope lacks by default.
const unsigned ModelTraitsCount = sizeof ModelTraitsTable / sizeof ModelTraitsTable[0];

// The leading :: is needed: without it the name would find this member first and the call would
// recurse without end.
void CTorbesk_OstwickColorDrop::MakeSpecialGamma(unsigned char* src, unsigned char* dst, double gamma, int offset,
                                                 int margin, int white, int black)
{
    ::MakeSpecialGamma(src, dst, gamma, offset, margin, white, black);
}

// Static like its counterpart above, so no virtual dispatch picks between the two. Both pass their
// arguments unchanged to one free function: a change there reaches both models, a change for one
// belongs in its wrapper.
void CFarmundzu::MakeSpecialGamma(unsigned char* src, unsigned char* dst, double gamma, int offset, int margin,
                                  int white, int black)
{
    ::MakeSpecialGamma(src, dst, gamma, offset, margin, white, black);
}

// Both constructors and the factory of a model class.
#define LLD2_MODEL_DEFINE(Class, Base, Features)                                         \
    Class::Class() : Class(Features) {}                                                  \
    Class::Class(Device_Features* features) : Base(features) { InitializeVariables(); } \
    CScanner* Class::Create()                                                            \
    {                                                                                    \
        try {                                                                            \
            CScanner* scanner = new Class();                                             \
            scanner->InitializeVariables();                                              \
            return scanner;                                                              \
        } catch (const std::bad_alloc&) {                                                \
            return nullptr;                                                              \
        }                                                                                \
    }                                                                                    \
    const ModelTraits* Class::Traits() const                                             \
    {                                                                                    \
        static const ModelTraits* const row = FindModelTraits(#Class);                   \
        return row;                                                                      \
    }

// The list named here also stands in the class's row, so a switch to another list goes in both
// places. A class hands its own list up through its bases: a CZandrel gives ZandrelFeatures to
// CScanner, and the default lists of the classes between go unused. Each constructor on the way
// runs InitializeVariables and Create repeats it, four calls for a CZandrel, so it has to bear
// repetition. During construction a virtual call such as Traits() resolves to the class whose
// constructor is running, not to the final one.
LLD2_MODEL_DEFINE(CTorbesk, CScanner, TorbeskFeatures)
LLD2_MODEL_DEFINE(CGraventh, CTorbesk, GraventhFeatures)
LLD2_MODEL_DEFINE(CYastrel, CTorbesk, YastrelFeatures)
LLD2_MODEL_DEFINE(CTorbesk_OstwickColorDrop, CTorbesk, Torbesk_OstwickColorDropFeatures)
LLD2_MODEL_DEFINE(CKestrune, CScanner, KestruneVeFeatures)
LLD2_MODEL_DEFINE(CKestrune_DPI200with300X200, CKestrune, Kestrune_DPI200with300X200Features)
LLD2_MODEL_DEFINE(CZandrel, CKestrune_DPI200with300X200, ZandrelFeatures)
LLD2_MODEL_DEFINE(CMorquilFen, CKestrune, MorquilFenFeatures)
LLD2_MODEL_DEFINE(CGilvastGor, CKestrune, GilvastGorFeatures)
LLD2_MODEL_DEFINE(CPindrelJas, CKestrune, PindrelJasFeatures)
LLD2_MODEL_DEFINE(CFarmundzu, CKestrune, FarmundzuFeatures)
LLD2_MODEL_DEFINE(CVorhelm, CScanner, VorhelmVeFeatures)
LLD2_MODEL_DEFINE(CWendral, CScanner, WendralVeFeatures)
LLD2_MODEL_DEFINE(CYorvesk, CScanner, YorveskVeFeatures)
LLD2_MODEL_DEFINE(CBelvorn, CYorvesk, BelvornFeatures)
LLD2_MODEL_DEFINE(CBelvornMa, CScanner, BelvornMaFeatures)
LLD2_MODEL_DEFINE(CZimbrow, CBelvornMa, ZimbrowFeatures)
