// The model table: one row per model class; the classes' code lives in one
// unit per family beside it.
#include "ScannerModels.h"

// name, factory, transfer size, quality mode, Voske EOP style, duplex mode,
// multi-feed style 2 with feature 62, CCD type, endorser cancel level,
// derivation steps, BrisollTransferSize.
const ModelTraits ModelTraitsTable[] = {
    {"CLurvantTamrik", &CLurvantTamrik::Create, 0x40000, 0, 0, 3, false, 3, 1, nullptr, false},
    {"CHesdrinTamrik", &CHesdrinTamrik::Create, 0x40000, 1, 0, 3, true, 3, 1, nullptr, false},
    {"CHesdrin", &CHesdrin::Create, 0x40000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CHesdrinRo_Vey", &CHesdrinRo_Vey::Create, 0x80000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CHesdrinRoTiro", &CHesdrinRoTiro::Create, 0x80000, 1, 0, 0, false, 0, 3, nullptr, false},
    {"CHesdrinNoBatch", &CHesdrinNoBatch::Create, 0x40000, 1, 0, 0, false, 0, 1, &kOneSheetPerJobDerivation, false},
    {"CHesdrinKa", &CHesdrinKa::Create, 0x80000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CHesdrinRi", &CHesdrinRi::Create, 0x80000, 1, 0, 0, false, 0, 1, &kHesdrinRiDerivation, false},
    {"CLurvant", &CLurvant::Create, 0x40000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CLurvantKa", &CLurvantKa::Create, 0x200000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CLurvantRi", &CLurvantRi::Create, 0x80000, 1, 0, 0, false, 0, 1, &kLurvantRiDerivation, false},
    {"CKostermLo", &CKostermLo::Create, 0x1000000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"Gorvathzu", &Gorvathzu::Create, 0x80000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"Hambrel", &Hambrel::Create, 0x200000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CWelliskRoVe", &CWelliskRoVe::Create, 0x10000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CFarmund", &CFarmund::Create, 0x10000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CWistrum", &CWistrum::Create, 0x10000, 1, 0, 0, false, 0, 1, &kWistrumDerivation, true},
    {"CLomvert", &CLomvert::Create, 0x10000, 1, 0, 0, false, 0, 1, &kLomvertDerivation, true},
    {"CMendral", &CMendral::Create, 0x200000, 1, 0, 0, false, 0, 1, &kMendralDerivation, true},
    {"CPradmoor", &CPradmoor::Create, 0x10000, 1, 0, 0, false, 0, 1, nullptr, true},
    {"CKestrune", &CKestrune::Create, 0x40000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CFendrow", &CFendrow::Create, 0x40000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CGilvast", &CGilvast::Create, 0x40000, 1, 0, 0, false, 0, 1, nullptr, false},
    {"CWellisk", &CWellisk::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CWelliskRo", &CWelliskRo::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CKaltremBo", &CKaltremBo::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CHesdrinNu", &CHesdrinNu::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CTuvrenkDa", &CTuvrenkDa::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CZuvorel", &CZuvorel::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"Ruvesk", &Ruvesk::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
    {"CTalbrin", &CTalbrin::Create, 0x10000, 1, 0, 1, false, 0, 1, nullptr, false},
};
// The array takes its bound from its rows, so the count follows when a row is added or removed;
// the 31 rows above give 31. No end row closes the table, so a search has to stop at this count.
// The rows are filled by position: a new column in the middle of ModelTraits means a new value in
// each row, and two neighbouring numbers, such as quality mode and EOP style, can be swapped
// without an error from the compiler.
const unsigned ModelTraitsCount = sizeof ModelTraitsTable / sizeof ModelTraitsTable[0];
