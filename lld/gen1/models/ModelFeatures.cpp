// Feature lists of the model classes, zero-terminated; the order of the
// numbers has no meaning. Lists that the model classes share are one array.
#include "Scanner.h"

#include <cstring>

namespace {

// The arrays are handed out as bare pointers, which carry no length, so the closing 0 is the only
// mark of a list's end: new numbers go before it.
const Device_Features LurvantTamrikFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 0};
// The list above without 51 and 53. Several later lists extend one of these two, so a feature
// meant for the whole group has to be added to each array by hand.
const Device_Features HesdrinTamrikFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 0};
const Device_Features HesdrinFeatures[] = {8, 19, 10, 13, 9, 0};
const Device_Features HesdrinRo_VeyFeatures[] = {1, 2, 3, 4, 6, 8, 9, 10, 11, 13, 14, 16, 17, 18, 24, 33, 0};
// Compared with HesdrinKaFeatures this lacks 14 and has 20, 40, 47 and 48 besides.
const Device_Features HesdrinRoTiroFeatures[] = {1, 2, 3, 4, 6, 9, 10, 11, 13, 16, 17, 18, 40, 20, 47, 48, 24, 33, 0};
// Holds the same five numbers as LurvantFeatures in another order, so both classes answer feature
// queries alike.
const Device_Features HesdrinNoBatchFeatures[] = {7, 8, 10, 13, 9, 0};
const Device_Features HesdrinKaFeatures[] = {1, 2, 3, 4, 6, 9, 10, 11, 13, 14, 16, 17, 18, 24, 33, 0};
// A second name for the same array, not a copy: a number added to HesdrinKaFeatures reaches
// CHesdrinRi too. To give this class a feature of its own, turn the pointer into an array first.
const Device_Features* const HesdrinRiFeatures = HesdrinKaFeatures;
const Device_Features LurvantFeatures[] = {7, 8, 9, 10, 13, 0};
const Device_Features LurvantKaFeatures[] = {7, 9, 10, 11, 13, 14, 16, 17, 18, 0};
// Shares the array above, so CLurvantKa and CLurvantRi change together.
const Device_Features* const LurvantRiFeatures = LurvantKaFeatures;
const Device_Features KostermLoFeatures[] = {10, 11, 13, 17, 0};
// HesdrinRo_VeyFeatures with 36 and 39 added.
const Device_Features GorvathzuFeatures[] = {1, 2, 3, 4, 6, 8, 9, 10, 11, 13, 14, 16, 17, 18, 39, 24, 33, 36, 0};
// GorvathzuFeatures without 1, 2, 3, 4, 6, 24 and 33.
const Device_Features HambrelFeatures[] = {8, 9, 10, 11, 13, 14, 16, 17, 18, 39, 36, 0};
const Device_Features CWelliskRoVeFeatures[] = {9, 17, 10, 11, 13, 26, 30, 16, 20, 31, 0};
// Equal to CWelliskRoVeFeatures but a separate array, so an edit to one leaves the other as it
// was.
const Device_Features CFarmundFeatures[] = {9, 17, 10, 11, 13, 26, 30, 16, 20, 31, 0};
const Device_Features WistrumFeatures[] = {8, 10, 13, 42, 43, 40, 44, 45, 46, 54, 0};
// WistrumFeatures with 9, 59 and 60 added; the next list adds 59 and 60 but not 9.
const Device_Features LomvertFeatures[] = {8, 9, 10, 13, 42, 43, 40, 44, 45, 46, 54, 59, 60, 0};
const Device_Features MendralFeatures[] = {8, 10, 13, 42, 43, 40, 44, 45, 46, 54, 59, 60, 0};
// WistrumFeatures with 55 added, a number that no other list here holds.
const Device_Features PradmoorFeatures[] = {8, 10, 13, 42, 43, 40, 44, 45, 46, 54, 55, 0};
const Device_Features JorvestFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 40, 0};
const Device_Features UlmbrecFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 40, 61, 39, 0};
// The same numbers as LurvantTamrikFeatures, and JorvestFeatures without 40. It is an array of its
// own, so the three can differ.
const Device_Features Jorvest_600WITH300Features[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 0};
// Has both 47 and 48, whereas LurvantTamrikTiroFeatures has 47 only.
const Device_Features HesdrinTamrikTiroFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 47, 48, 0};
const Device_Features MarbiskFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 36, 0};
const Device_Features OrvanthFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 39, 36, 61, 0};
// Unlike MarbiskFeatures this has no 50; the two are otherwise equal.
const Device_Features PraveltFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 36, 0};
const Device_Features SelvothFeatures[] = {9, 10, 11, 13, 16, 17, 31, 20, 37, 38, 50, 51, 53, 44, 61, 0};
const Device_Features BrankelLoFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 49, 50, 0};
const Device_Features KelbriskLoFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 49, 50, 51, 53, 0};
const Device_Features UmbriskFeatures[] = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 61, 0};
// Equal to UmbriskFeatures; TerviskFeatures adds 39 to it, and HoldremFeatures and RothmelFeatures
// leave out 61.
const Device_Features ValdrinFeatures[] = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 61, 0};
const Device_Features TerviskFeatures[] = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 61, 39, 0};
const Device_Features HoldremFeatures[] = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 0};
const Device_Features RothmelFeatures[] = {9, 10, 11, 13, 16, 17, 30, 20, 37, 38, 49, 50, 0};
const Device_Features LurvantTamrikTiroFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 47, 51, 53, 0};
const Device_Features NolvertFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 53, 36, 0};
// The one list with 52, which stands where related lists have 53.
const Device_Features ObriskFeatures[] = {9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 52, 0};
// Six classes use this array: its own and the five whose names below are pointers to it. A change
// here reaches them all, so check each before adding or removing a number.
const Device_Features DruskelKaFeatures[] = {9, 10, 11, 13, 30, 17, 31, 20, 37, 38, 40, 0};
const Device_Features* const FomarinKaFeatures = DruskelKaFeatures;
const Device_Features* const WerbaltFeatures = DruskelKaFeatures;
const Device_Features* const BirquelFeatures = DruskelKaFeatures;
const Device_Features* const RidmoorFeatures = DruskelKaFeatures;
const Device_Features NevriskFeatures[] = {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61, 0};
const Device_Features JelvardFeatures[] = {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61, 0};
// Also DruskelKaFeatures, although the neighbouring lists are arrays of their own.
const Device_Features* const SarvintFeatures = DruskelKaFeatures;
// DruskelKaFeatures with 16 added; IstrovaFeatures adds 16 and 61.
const Device_Features KormishtaFeatures[] = {9, 10, 11, 13, 30, 16, 17, 31, 20, 37, 38, 40, 0};
// Equal to NevriskFeatures and JelvardFeatures, which are DruskelKaFeatures with 36 and 61; the
// three are separate copies and are edited one by one.
const Device_Features LindraveFeatures[] = {9, 10, 11, 13, 30, 17, 36, 31, 20, 37, 38, 40, 61, 0};
const Device_Features IstrovaFeatures[] = {9, 10, 11, 13, 30, 16, 17, 31, 20, 37, 38, 40, 61, 0};
const Device_Features ZRPellowFeatures[] = {9, 10, 11, 13, 30, 17, 57, 20, 37, 38, 40, 56, 63, 64, 0};
// Differs from ZRPellowFeatures in having 61 and 65 in place of 64.
const Device_Features ZRTrevlinDremontFeatures[] = {9, 10, 11, 13, 30, 17, 57, 20, 37, 38, 40, 56, 63, 61, 65, 0};
const Device_Features CKestruneFeatures[] = {9, 17, 10, 11, 13, 26, 30, 20, 29, 16, 66, 0};
const Device_Features CFendrowFeatures[] = {9, 17, 10, 11, 13, 26, 30, 16, 20, 29, 66, 61, 0};
// CFendrowFeatures with 70 added, and that in turn is CKestruneFeatures with 61 added.
const Device_Features CGilvastFeatures[] = {9, 17, 10, 11, 13, 26, 30, 16, 20, 29, 66, 70, 61, 0};
const Device_Features WelliskFeatures[] = {9, 17, 10, 11, 13, 23, 27, 29, 15, 30, 16, 20, 25, 31, 0};
const Device_Features WelliskRoFeatures[] = {9, 17, 10, 11, 13, 26, 29, 15, 30, 16, 20, 31, 0};
// Equal to WelliskRoFeatures, as are the HesdrinNu, Zuvorel and Talbrin lists. Each is its own
// array, so a change meant for all five is made five times.
const Device_Features KaltremBoFeatures[] = {9, 17, 10, 11, 13, 26, 29, 15, 30, 16, 20, 31, 0};
const Device_Features HesdrinNuFeatures[] = {9, 17, 10, 11, 13, 26, 29, 15, 30, 16, 20, 31, 0};
const Device_Features TuvrenkDaFeatures[] = {9, 17, 10, 11, 13, 26, 29, 30, 16, 20, 0};
const Device_Features ZuvorelFeatures[] = {9, 17, 10, 11, 13, 26, 29, 15, 30, 16, 20, 31, 0};
// Equal to WelliskFeatures, again as a separate array.
const Device_Features RuveskFeatures[] = {9, 17, 10, 11, 13, 23, 27, 29, 15, 30, 16, 20, 25, 31, 0};
const Device_Features TalbrinFeatures[] = {9, 17, 10, 11, 13, 26, 29, 15, 30, 16, 20, 31, 0};

}  // namespace

// The key is compared byte for byte, so the spelling must match the class name that callers pass.
// Three keys, Gorvathzu, Hambrel and Ruvesk, have no leading C. A list without a row here cannot
// be found by name.
const ModelFeatureList ModelFeatureLists[] = {
    {"CLurvantTamrik", LurvantTamrikFeatures},
    {"CHesdrinTamrik", HesdrinTamrikFeatures},
    {"CHesdrin", HesdrinFeatures},
    {"CHesdrinRo_Vey", HesdrinRo_VeyFeatures},
    {"CHesdrinRoTiro", HesdrinRoTiroFeatures},
    {"CHesdrinNoBatch", HesdrinNoBatchFeatures},
    {"CHesdrinKa", HesdrinKaFeatures},
    {"CHesdrinRi", HesdrinRiFeatures},
    {"CLurvant", LurvantFeatures},
    {"CLurvantKa", LurvantKaFeatures},
    {"CLurvantRi", LurvantRiFeatures},
    {"CKostermLo", KostermLoFeatures},
    {"Gorvathzu", GorvathzuFeatures},
    {"Hambrel", HambrelFeatures},
    {"CWelliskRoVe", CWelliskRoVeFeatures},
    {"CFarmund", CFarmundFeatures},
    {"CWistrum", WistrumFeatures},
    {"CLomvert", LomvertFeatures},
    {"CMendral", MendralFeatures},
    {"CPradmoor", PradmoorFeatures},
    {"CJorvest", JorvestFeatures},
    {"CUlmbrec", UlmbrecFeatures},
    {"CJorvest_600WITH300", Jorvest_600WITH300Features},
    {"CHesdrinTamrikTiro", HesdrinTamrikTiroFeatures},
    {"CMarbisk", MarbiskFeatures},
    {"COrvanth", OrvanthFeatures},
    {"CPravelt", PraveltFeatures},
    {"CSelvoth", SelvothFeatures},
    {"CBrankelLo", BrankelLoFeatures},
    {"CKelbriskLo", KelbriskLoFeatures},
    {"CUmbrisk", UmbriskFeatures},
    {"CValdrin", ValdrinFeatures},
    {"CTervisk", TerviskFeatures},
    {"CHoldrem", HoldremFeatures},
    {"CRothmel", RothmelFeatures},
    {"CLurvantTamrikTiro", LurvantTamrikTiroFeatures},
    {"CNolvert", NolvertFeatures},
    {"CObrisk", ObriskFeatures},
    {"CDruskelKa", DruskelKaFeatures},
    {"CFomarinKa", FomarinKaFeatures},
    {"CWerbalt", WerbaltFeatures},
    {"CBirquel", BirquelFeatures},
    {"CRidmoor", RidmoorFeatures},
    {"CNevrisk", NevriskFeatures},
    {"CJelvard", JelvardFeatures},
    {"CSarvint", SarvintFeatures},
    {"CKormishta", KormishtaFeatures},
    {"CLindrave", LindraveFeatures},
    {"CIstrova", IstrovaFeatures},
    {"CZRPellow", ZRPellowFeatures},
    {"CZRTrevlinDremont", ZRTrevlinDremontFeatures},
    {"CKestrune", CKestruneFeatures},
    {"CFendrow", CFendrowFeatures},
    {"CGilvast", CGilvastFeatures},
    {"CWellisk", WelliskFeatures},
    {"CWelliskRo", WelliskRoFeatures},
    {"CKaltremBo", KaltremBoFeatures},
    {"CHesdrinNu", HesdrinNuFeatures},
    {"CTuvrenkDa", TuvrenkDaFeatures},
    {"CZuvorel", ZuvorelFeatures},
    {"Ruvesk", RuveskFeatures},
    {"CTalbrin", TalbrinFeatures},
};
// Computed from the array, so a new row is counted without an edit here.
const unsigned ModelFeatureListCount = sizeof ModelFeatureLists / sizeof ModelFeatureLists[0];

// Searches the rows in order and returns the first match, so a second row with the same name would
// have no effect. The result points at one of the static arrays above: the caller must not free
// it, and classes that share an array get the same pointer.
const Device_Features* FindModelFeatures(const char* className)
{
    for (const ModelFeatureList& row : ModelFeatureLists) {
        // strcmp must not be given a null pointer, so a null name fails here on each row and ends
        // as not found.
        if (className && std::strcmp(row.szClass, className) == 0)
            return row.pList;
    }
    // Null means that the name has no row, which differs from a list that is found but empty.
    return nullptr;
}
