// The ability exports against the emulated scanner: the kept inquiry data
// for unit 0, the device's for units 1 to 7, the formal name and the texts.
#include <gtest/gtest.h>

#include "AbilityGoldens.h"
#include "ServiceBench.h"
#include "lld1.h"

namespace {

using bench::Bytes;
using bench::BytesOf;
using scansim::Fault;
using scansim::Match;

// Runs the exports on the registered model's feature list, which the goldens need, instead of the
// empty list the base fixture starts with.
class Abilities : public bench::ServiceBench {
protected:
    void SetUp() override
    {
        // The base goes first because it prepares the log and the driver state. The second Use
        // then replaces the featureless model and loads the inquiry data again.
        ServiceBench::SetUp();
        Use(Registered());
    }
    static std::vector<Device_Features> Registered()
    {
        std::vector<Device_Features> list;
        // Stops at the terminating zero and leaves it out, because Use appends one itself.
        for (const Device_Features* f = FindModelFeatures(LLD_TEST_MODEL_CLASS); *f; ++f)
            list.push_back(*f);
        return list;
    }
};

TEST_F(Abilities, UnitZeroGoldensWithoutDeviceAccess)
{
    tagScannerAbility a;
    // The 0xEE fill makes any byte the export leaves alone fail the whole-record comparison,
    // reserved bytes included.
    std::memset(&a, 0xEE, sizeof a);
    ASSERT_EQ(GetScannerAbility(&a), 1);
    EXPECT_EQ(BytesOf(a), Bytes(kGoldenAbility, kGoldenAbility + 44));
    SCANNERABILITYEX x;
    std::memset(&x, 0xEE, sizeof x);
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    EXPECT_EQ(BytesOf(x), Bytes(kGoldenAbilityEx, kGoldenAbilityEx + 142));
    // Unit 0 is answered from the InquiryData that Use filled, so no command may reach the device.
    EXPECT_EQ(device.transcript().size(), 0u);
    log.ExpectLines({"=> GetLogicalScannerAbility", "<= GetLogicalScannerAbility ret=1",
                     "=> GetLogicalScannerAbilityEx", "<= GetLogicalScannerAbilityEx ret=1"});
}

TEST_F(Abilities, UnitThreeAsksTheDevice)
{
    // These values differ from the kept record: byte 38 = 3 gives 300 dpi where unit 0 gives 600,
    // so an answer taken from InquiryData would fail.
    scansim::Gen1InquiryRecord unit;
    unit.resolutionHundreds(3).scanMethods(0x04).set(63, 7);
    device.setUnitInquiry(3, unit.bytes());
    tagScannerAbility a = {};
    ASSERT_EQ(GetLogicalScannerAbility(&a, 3), 1);
    EXPECT_EQ(+a.wXResolution, 300);
    EXPECT_EQ(+a.bADFFlags, 0x04);
    EXPECT_EQ(+a.bHalftonePatterns, 7);
    SCANNERABILITYEX x = {};
    ASSERT_EQ(GetLogicalScannerAbilityEx(&x, 3), 1);
    EXPECT_EQ(+x.wResolution[0], 300);
    EXPECT_EQ(+x.wADFFlags, 0x04);
    const auto inquiries = Commands(0x12);
    ASSERT_FALSE(inquiries.empty());
    // The unit number fills the top three bits of byte 1, so unit 3 gives 0x60.
    for (const scansim::Record& r : inquiries)
        EXPECT_EQ(r.block[1], 3 << 5) << "unit 3 in byte 1";
    EXPECT_EQ(inquiries.back().dataIn.size(), 165u);
}

TEST_F(Abilities, Refusals)
{
    struct Case {
        const char* name;
        bool record;
        uint8_t unit;
        bool fault;
        uint32_t shortStatus, longStatus;
    };
    const Case cases[] = {
        {"no record", false, 0, false, 151, 2005},
        {"no record, unit 3", false, 3, false, 151, 2005},
        {"unit 8", true, 8, false, 151, 2005},
        {"unit 255", true, 255, false, 151, 2005},
        {"failing unit inquiry", true, 2, true, 250, 2023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.clearFaults();
        device.clearTranscript();
        if (c.fault)
            device.addFault(Fault::status(1, Match(0x12, -1, 0, 0)));
        tagScannerAbility a;
        // The refused call must still clear a record it was given, which the zeros expected below
        // prove against this fill.
        std::memset(&a, 0xEE, sizeof a);
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(GetLogicalScannerAbility(c.record ? &a : nullptr, c.unit), 0);
        ExpectPair(c.shortStatus, c.longStatus);
        if (c.record) {
            EXPECT_EQ(BytesOf(a), Bytes(44, 0)) << "the record stays zeroed";
        }
        SCANNERABILITYEX x;
        std::memset(&x, 0xEE, sizeof x);
        // Reset again, so that the pair left by the first export cannot satisfy the check on the
        // second.
        dwStatus = dwStatusLong = 0;
        EXPECT_EQ(GetLogicalScannerAbilityEx(c.record ? &x : nullptr, c.unit), 0);
        ExpectPair(c.shortStatus, c.longStatus);
        if (c.record) {
            EXPECT_EQ(BytesOf(x), Bytes(142, 0));
        }
        // Bad arguments are refused before any command is sent; only the fault row gets as far as
        // the device.
        if (!c.fault) {
            EXPECT_EQ(device.transcript().size(), 0u);
        }
    }
    // Without a transport even unit 0 is refused, although it would send no command.
    pIo = nullptr;
    tagScannerAbility a;
    EXPECT_EQ(GetScannerAbility(&a), 0);
    ExpectPair(129, 2019);
}

TEST_F(Abilities, FormalNameAndInterfaceTexts)
{
    std::memcpy(NvmScanner.FormalName, "ABC", 3);
    tagScannerAbility a = {};
    ASSERT_EQ(GetScannerAbility(&a), 1);
    EXPECT_EQ(std::string(a.szProduct, 8), std::string("ABC\0\0\0\0\0", 8));
    SCANNERABILITYEX x = {};
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    EXPECT_EQ(std::string(x.szProduct, 20), std::string("ABC") + std::string(17, '\0'));

    // Feature 36 turns a usb bus into "USB" twice; without it the texts are the transport's.
    std::strcpy(io.szBus, "usb");
    std::strcpy(io.szPort, "Unknown");
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    EXPECT_STREQ(x.szInterface, "usb");
    EXPECT_STREQ(x.szPort, "Unknown");
    // Use installs a model with feature 36 alone and sets both transport texts back to "USB", so
    // the test's own texts must be written after it.
    Use({36});
    std::strcpy(io.szBus, "usb");
    std::strcpy(io.szPort, "Unknown");
    ASSERT_EQ(GetScannerAbilityEx(&x), 1);
    EXPECT_STREQ(x.szInterface, "USB");
    EXPECT_STREQ(x.szPort, "USB");
}

}  // namespace
