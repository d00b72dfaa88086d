// The model table: every row creates its class through the lookup, with the
// row's values and feature list; the build's device entry names the
// registered class with its factory.
#include <algorithm>
#include <string>

#include "DeviceDescription.h"
#include "ModelFixture.h"

namespace {

// Checks the model table against the classes it creates, and the device entry of the build against
// the table. A row found by name creates its object through pCreate, and the object's answers are
// compared with that row and with its feature list, walked up to kFeatureListEnd. The device entry
// has to lead to the same row and factory.
bool Listed(const Device_Features* list, Device_Features n)
{
    for (; *list != kFeatureListEnd; ++list)
        if (*list == n)
            return true;
    return false;
}

TEST(ModelTable, EveryRowCreatesItsClass)
{
    ASSERT_GT(ModelTraitsCount, 0u);
    for (unsigned i = 0; i < ModelTraitsCount; ++i) {
        const ModelTraits& row = ModelTraitsTable[i];
        SCOPED_TRACE(row.szName);
        // The lookup must return this very row, so two rows cannot share a name.
        EXPECT_EQ(FindModelTraits(row.szName), &row);
        const Device_Features* list = FindModelFeatures(row.szName);
        ASSERT_NE(list, nullptr);
        std::unique_ptr<CScanner> m(row.pCreate());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->Traits(), &row);
        // Feature 0 has to answer false whatever the list holds.
        for (Device_Features n = 0; n <= 80; ++n)
            EXPECT_EQ(m->GetFeature(n), n != 0 && Listed(list, n)) << "feature " << n;
        EXPECT_EQ(m->dwTransferSize, row.dwTransferSize);
        EXPECT_EQ(m->bQualityMode, row.bQualityMode);
        EXPECT_EQ(m->blVoskeEOPStyle, row.blVoskeEOPStyle);
        EXPECT_EQ(m->dwDuplexMode, row.dwDuplexMode);
        // The row's flag alone is not enough; the list must hold 62 as well.
        EXPECT_EQ(m->dwDuplexMultiFeedStyle, row.blMultiFeedStyle2 && Listed(list, 62) ? 2u : 0u);
        EXPECT_EQ(m->GetFlashRAMCCDType(), row.dwFlashRAMCCDType);
        EXPECT_EQ(m->GetEndorserErrorCancelLevel(), row.dwEndorserErrorCancelLevel);
    }
}

TEST(ModelTable, NamesOutsideTheTable)
{
    // Names are matched whole and by case; an empty or null name finds nothing.
    for (const char* name : {"CNope", "CScanner", "", "chesdrintamrik", "CHesdrinTamrikX"})
        EXPECT_EQ(FindModelTraits(name), nullptr) << name;
    EXPECT_EQ(FindModelTraits(nullptr), nullptr);
}

TEST(ModelTable, DeviceEntryOfTheBuild)
{
    const CDeviceDescription& entry = DeviceConfigurationArray[0];
    EXPECT_EQ(entry.dwKind, kDeviceUsb);
    EXPECT_STREQ(entry.szName, LLD_TEST_MODEL_CLASS);
    EXPECT_EQ(entry.Id.usb.wVendorId, LLD_TEST_VENDOR_ID);
    EXPECT_EQ(entry.Id.usb.wProductId, LLD_TEST_PRODUCT_ID);
    const ModelTraits* row = FindModelTraits(LLD_TEST_MODEL_CLASS);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(entry.pCreate, row->pCreate);
    if (std::string(LLD_TEST_MODEL_CLASS) == "CHesdrinTamrik") {
        EXPECT_EQ(entry.pCreate, &CHesdrinTamrik::Create);
    }
    std::unique_ptr<CScanner> m(entry.pCreate());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Traits(), row);
    // An entry of kind none, without a factory, follows the one device.
    EXPECT_EQ(DeviceConfigurationArray[1].dwKind, kDeviceNone);
    EXPECT_EQ(DeviceConfigurationArray[1].pCreate, nullptr);
}

}  // namespace
