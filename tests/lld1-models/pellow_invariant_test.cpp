// The invariant of the model harness on the thirteen Pellow classes: the
// whole grid with each class's default input types, then every colour input
// type at 300 and 600 dpi with NVM edges that cut and shift, and windows
// wider than the sensor, on one class of each design.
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
    // The quality mode changes no Pellow derivation: quality 0 only.
    GridOptions options = PellowOptions();
    options.cells = [](const GridCell& c) { return c.quality == 0; };
    for (const char* name : kPellowClasses)
        EXPECT_TRUE(ClassKeepsInvariant(name, options)) << name;
}

TEST_F(PellowInvariant, EveryInputTypeAndWindowsPastTheSensor)
{
    GridOptions options = PellowOptions();
    // The requests a colour input type changes, at 300 and 600 dpi, in
    // duplex (both sides, the top cut) and flatbed (the flatbed edge).
    options.cells = [](const GridCell& c) {
        const bool colourKind = c.mode != 6 && c.mode != 1;
        const bool method = c.method == 4 || (c.method == 0 && c.res == 300);
        return colourKind && (c.res == 300 || c.res == 600) && method && c.quality == 0 && !c.open;
    };
    // One class of each derivation and list design; the others share their
    // root's row (ClassesTreeFeaturesAndAnswers).
    const char* const designs[] = {"CDruskelKa", "CFomarinKa", "CWerbalt", "CRidmoor",
                                   "CSarvint",   "CIstrova",   "CZRPellow"};
    struct Fixture {
        int type;  // at both resolutions
        uint16_t width;
    } fixtures[] = {{1, 300}, {2, 300}, {4, 300}, {5, 300}, {2, 2700}, {3, 2700}, {5, 2700}};
    for (const Fixture& f : fixtures) {
        Conf("PellowColorTransferType " + std::to_string(f.type | f.type << 8) + "\n");
        options.width = f.width;
        for (const char* name : designs)
            EXPECT_TRUE(ClassKeepsInvariant(name, options)) << name << ", type " << f.type << ", width " << f.width;
    }
}

}  // namespace
