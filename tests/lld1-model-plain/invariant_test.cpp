// The invariant of the model harness over the plain, WelliskRoVe and Wistrum classes.
#include "../lld1-models/ModelHarness.h"

namespace {

// Each string serves twice: ClassKeepsInvariant looks the class up by it, and the generator below
// makes it the test's suffix. An entry must therefore name a known class, occur once and hold only
// characters that GoogleTest accepts in a test name.
const char* const kFamily[] = {"CHesdrin",   "CHesdrinRo_Vey", "CHesdrinRoTiro", "CHesdrinNoBatch", "CHesdrinKa",
                                "CHesdrinRi", "CLurvant",       "CLurvantKa",     "CLurvantRi",      "CKostermLo",
                                "Gorvathzu",  "Hambrel",        "CWelliskRoVe",   "CFarmund",        "CWistrum",
                                "CLomvert",   "CMendral",       "CPradmoor"};

class Invariant : public ::testing::TestWithParam<const char*> {};

TEST_P(Invariant, EveryCell) { EXPECT_TRUE(ClassKeepsInvariant(GetParam())); }

INSTANTIATE_TEST_SUITE_P(PlainModels, Invariant, ::testing::ValuesIn(kFamily),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
