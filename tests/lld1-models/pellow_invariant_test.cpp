// The invariant of the model harness on the thirteen Pellow classes: the
// whole grid with each class's default input types, then every colour input
// type at 300 and 600 dpi with NVM edges that cut and shift, and windows
// wider than the sensor.
#include "../lld-common/LogFixture.h"
#include "ModelHarness.h"
#include "PellowModels.h"

namespace {

const char* const kPellowClasses[] = {"CDruskelKa", "CFomarinKa", "CWerbalt",  "CBirquel",   "CRidmoor",
                                      "CNevrisk",   "CJelvard",   "CSarvint",  "CKormishta", "CLindrave",
                                      "CIstrova",   "CZRPellow",  "CZRTrevlinDremont"};

// A sensor of 2580 pixels at 300 dpi in whole colour and gray units (bi-level
// lines stay whole bytes); leading edges
// 60/600 inch apart and side edges that move the two sides apart.
GridOptions PellowOptions()
{
    GridOptions options;
    options.inquiry.pixelUnits(4, 4, 4, 8, 8, 8).maxWidth(2580);
    options.nvm.LeadingEgdeADFFrontPage = 10;
    options.nvm.LeadingEdgeADFRearPage = 70;
    options.nvm.SideEdgeADFFrontPage = 40;
    options.nvm.SideEdgeADFRearPage = -90;
    options.nvm.SideEdgeFletbed = -60;
    return options;
}

class PellowInvariant : public LogTest {};

TEST_F(PellowInvariant, EveryClassWithItsDefaultTypes)
{
    for (const char* name : kPellowClasses)
        EXPECT_TRUE(ClassKeepsInvariant(name, PellowOptions())) << name;
}

TEST_F(PellowInvariant, EveryInputTypeAndWindowsPastTheSensor)
{
    GridOptions options = PellowOptions();
    // The requests a colour input type changes, at 300 and 600 dpi, in
    // duplex (both sides, the top cut) and flatbed (the flatbed edge).
    options.cells = [](const GridCell& c) {
        const bool colourKind = c.mode != 6 && (c.mode != 1 || c.pattern == 3);
        const bool method = c.method == 4 || (c.method == 0 && c.res == 300);
        return colourKind && (c.res == 300 || c.res == 600) && method && c.quality == 0 && !c.open;
    };
    for (int type = 0; type <= 5; ++type) {
        // Type 0: no key. Types 2, 3 and 5 read the whole sensor, also for
        // a window wider than it.
        Conf(type ? "PellowColorTransferType " + std::to_string(type | type << 8) + "\n" : "DebugLevel 0\n");
        for (const uint16_t width : {300, 2700}) {
            if ((type == 0 && width == 300) || ((type == 1 || type == 4) && width == 2700))
                continue;
            options.width = width;
            for (const char* name : kPellowClasses)
                EXPECT_TRUE(ClassKeepsInvariant(name, options)) << name << ", type " << type << ", width " << width;
        }
    }
}

}  // namespace
