// The invariant of the model harness over the contact-image-sensor models:
// small sensors on the whole grid, the default sensors at 300 and 600 dpi,
// with side edges that move the window.
#include "../lld-common/LogFixture.h"
#include "../lld1-models/ModelHarness.h"

namespace {

const char* const kClasses[] = {"CUmbrisk", "CValdrin", "CTervisk", "CHoldrem", "CRothmel"};

GridOptions SensorOptions()
{
    GridOptions options;
    options.nvm.SideEdgeADFFrontPage = 40;
    options.nvm.SideEdgeADFRearPage = -90;
    options.nvm.SideEdgeFletbed = 30;
    return options;
}

class CisInvariant : public LogTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(CisInvariant, SmallSensorsEveryCell)
{
    GridOptions options = SensorOptions();
    options.inquiry.cisPixels(512, 1024);
    EXPECT_TRUE(ClassKeepsInvariant(GetParam(), options));
}

TEST_P(CisInvariant, DefaultSensorsAt300And600)
{
    GridOptions options = SensorOptions();
    options.cells = [](const GridCell& c) { return (c.res == 300 || c.res == 600) && c.quality && !c.open; };
    EXPECT_TRUE(ClassKeepsInvariant(GetParam(), options));
}

INSTANTIATE_TEST_SUITE_P(CisModels, CisInvariant, ::testing::ValuesIn(kClasses),
    [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
