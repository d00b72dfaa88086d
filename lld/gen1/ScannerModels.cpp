// The model table: one row per model class; the classes' code lives in one
// unit per family beside it.
#include "ScannerModels.h"

// name, factory, transfer size, quality mode, Voske EOP style, duplex mode,
// multi-feed style 2 with feature 62, CCD type, endorser cancel level.
const ModelTraits ModelTraitsTable[] = {
    {"CLurvantTamrik", &CLurvantTamrik::Create, 0x40000, 0, 0, 3, false, 3, 1},
    {"CHesdrinTamrik", &CHesdrinTamrik::Create, 0x40000, 1, 0, 3, true, 3, 1},
};
const unsigned ModelTraitsCount = sizeof ModelTraitsTable / sizeof ModelTraitsTable[0];
