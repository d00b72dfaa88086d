// The invariant of the model harness over the Tamrik family.
#include "../lld1-models/ModelHarness.h"

namespace {

// Runs ClassKeepsInvariant once for each listed class name, as a test of its own named after the
// class. A name must therefore be unique and usable as a gtest name.
const char* const kFamily[] = {"CJorvest", "CUlmbrec", "CJorvest_600WITH300", "CHesdrinTamrikTiro", "CMarbisk",
    "COrvanth", "CSelvoth", "CPravelt", "CBrankelLo", "CKelbriskLo", "CLurvantTamrikTiro", "CNolvert", "CObrisk"};

class Invariant : public ::testing::TestWithParam<const char*> { };

TEST_P(Invariant, EveryCell) { EXPECT_TRUE(ClassKeepsInvariant(GetParam())); }

INSTANTIATE_TEST_SUITE_P(TamrikModels, Invariant, ::testing::ValuesIn(kFamily),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
