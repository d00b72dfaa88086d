// The model harness's invariant on the eleven classes: the Wellisk classes
// with NVM edge values of zero, in range and out of range, the Kestrune
// classes also on a device that makes JPEG (the lists take that data as
// colour 24 and gray 8).
#include "EdgeRecords.h"
#include "ModelHarness.h"

namespace {

class FamilyInvariant : public ::testing::TestWithParam<const char*> {};

bool IsKestrune(const std::string& name) { return name == "CKestrune" || name == "CFendrow" || name == "CGilvast"; }

// The Kestrune classes read no NVM; a device that makes JPEG changes their lists.
TEST_P(FamilyInvariant, OverTheGrid)
{
    const std::string name = GetParam();
    const NVMDATA records[] = {{}, Edges(-120, 8, 260, -14), Edges(0, 610, 0, 0)};
    for (const NVMDATA& nvm : records) {
        GridOptions options;
        options.nvm = nvm;
        EXPECT_TRUE(ClassKeepsInvariant(name, options)) << "leading edge " << nvm.LeadingEgdeADFFrontPage;
        if (IsKestrune(name))
            break;
    }
    if (IsKestrune(name)) {
        GridOptions jpeg;
        jpeg.inquiry.deviceJPEG();
        EXPECT_TRUE(ClassKeepsInvariant(name, jpeg)) << "device JPEG";
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, FamilyInvariant,
                         ::testing::Values("CKestrune", "CFendrow", "CGilvast", "CWellisk", "CWelliskRo", "CKaltremBo",
                                           "CHesdrinNu", "CTuvrenkDa", "CZuvorel", "Ruvesk", "CTalbrin"));

}  // namespace
