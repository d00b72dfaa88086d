// Device-model base class: feature sets, the model classes' feature lists and
// the base answers of the virtual operations.
#include <set>
#include <string>

#include "ModelFixture.h"

namespace {

// One row pairs the list handed to the constructor with two views of the expected result: what
// GetFeature answers and the raw bytes behind it. Checking both catches a set that is stored
// wrongly but read back with the same mistake.
struct FeatureSetCase {
    const char* name;
    std::vector<Device_Features> list;
    std::set<Device_Features> set;  // every number 0-80 not here tests false
    // Number n sits in byte n / 8 at bit n % 8. For 50 that is byte 6, bit 2, so 0x04. Nine bytes
    // hold 0 to 71, which is why 72 and 200 leave no trace.
    std::vector<uint8_t> bytes;     // the 9 bytes of the set
};

TEST(FeatureSet, ListsBecomeBits)
{
    const FeatureSetCase cases[] = {
        {"only the end", Features({}), {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1 and 7 in byte 0", Features({1, 7}), {1, 7}, {0x82, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"8 is byte 1 bit 0", Features({8}), {8}, {0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"64 is byte 8 bit 0", Features({64}), {64}, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"71 is byte 8 bit 7", Features({71}), {71}, {0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {"72 and 200 ignored", Features({72, 9, 200}), {9}, {0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"numbers after the end unread", {9, 0, 10}, {9}, {0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"a number twice", Features({50, 50}), {50}, {0, 0, 0, 0, 0, 0, 0x04, 0, 0}},
    };
    for (const FeatureSetCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor gets a bare pointer without a length, so the 0 that ends the list is its
        // only bound. The row {9, 0, 10} shows that reading stops there: 10 would have set bit 2
        // of byte 1, giving 6 instead of 2.
        CScanner model(c.list.data());
        // An empty list still creates a set, unlike a null one. This must be an ASSERT because the
        // next line reads nine bytes through the pointer.
        ASSERT_NE(model.pFeatures, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(model.pFeatures.get(), model.pFeatures.get() + 9), c.bytes);
        // The loop runs past 71 on purpose: 72 to 80 have no byte in the set and must answer false
        // rather than read beyond it. Number 0 must also be false, since it ends a list and cannot
        // be stored.
        for (Device_Features n = 0; n <= 80; ++n)
            EXPECT_EQ(model.GetFeature(n), c.set.count(n) == 1) << n;
        // The largest 32-bit number would index byte 0x1FFFFFFF, so the range has to be checked
        // before the byte is fetched.
        EXPECT_FALSE(model.GetFeature(0xFFFFFFFF));
    }
}

TEST(FeatureSet, DefaultConstructorHasNoSet)
{
    CScanner model;
    EXPECT_EQ(model.pFeatures, nullptr);
    // Without a set, GetFeature has to answer false before it touches pFeatures, which is null
    // here.
    for (Device_Features n = 0; n <= 72; ++n)
        EXPECT_FALSE(model.GetFeature(n)) << n;
    const auto list = Features({9, 10});
    // InitObject can be called again on a live object and replaces the set: first null to a list,
    // then the list back to null.
    model.InitObject(list.data());
    EXPECT_TRUE(model.GetFeature(9));
    model.InitObject(nullptr);
    EXPECT_EQ(model.pFeatures, nullptr) << "a null list frees the set";
    EXPECT_FALSE(model.GetFeature(9));
}

TEST(FeatureSet, VoskeEndOfPageStyle)
{
    // Feature 23 alone turns the style on, whatever the flag. Feature 24 makes it follow
    // blVoskeEOPStyle, and with neither feature the flag has no effect. With both, 23 wins, so
    // flag 0 still gives true.
    struct Case {
        std::vector<Device_Features> list;
        uint8_t flag;
        bool style;
    };
    const Case cases[] = {
        {Features({23}), 0, true},  {Features({24}), 0, false}, {Features({24}), 1, true},
        {Features({}), 1, false},   {Features({23, 24}), 0, true},
    };
    for (const Case& c : cases) {
        CScanner model(c.list.data());
        model.blVoskeEOPStyle = c.flag;
        EXPECT_EQ(model.IsVoskeEOPStyle(), c.style) << c.list[0] << " flag " << int(c.flag);
    }
}

// The number of lists holding each feature, and whether the registered
// model's list holds it.
struct ListCount {
    Device_Features feature;
    unsigned lists;
    bool registered;
};
// Any edit to a model's feature list has to be matched here. A row such as {9, 58, true} means 58
// of the 62 lists hold feature 9 and the list of CHesdrinTamrik is among them.
const ListCount kListCounts[] = {
    {1, 5, false},   {2, 5, false},   {3, 5, false},   {4, 5, false},   {5, 0, false},   {6, 5, false},
    {7, 4, false},   {8, 10, false},  {9, 58, true},   {10, 62, true},  {11, 55, true},  {12, 0, false},
    {13, 62, true},  {14, 7, false},  {15, 7, false},  {16, 43, true},  {17, 55, true},  {18, 8, false},
    {19, 1, false},  {20, 47, true},  {21, 0, false},  {22, 0, false},  {23, 2, false},  {24, 5, false},
    {25, 2, false},  {26, 11, false}, {27, 2, false},  {28, 0, false},  {29, 11, false}, {30, 31, false},
    {31, 21, false}, {32, 0, false},  {33, 5, false},  {34, 0, false},  {35, 0, false},  {36, 9, false},
    {37, 33, true},  {38, 33, true},  {39, 5, false},  {40, 20, false}, {41, 0, false},  {42, 4, false},
    {43, 4, false},  {44, 5, false},  {45, 4, false},  {46, 4, false},  {47, 3, false},  {48, 2, false},
    {49, 7, false},  {50, 19, true},  {51, 10, false}, {52, 1, false},  {53, 9, false},  {54, 4, false},
    {55, 1, false},  {56, 2, false},  {57, 2, false},  {58, 0, false},  {59, 2, false},  {60, 2, false},
    {61, 13, false}, {62, 0, false},  {63, 2, false},  {64, 1, false},  {65, 1, false},  {66, 3, false},
    {67, 0, false},  {68, 0, false},  {69, 0, false},  {70, 1, false},
};

// Going through a set drops order and repeats, so a number written twice in a list counts once.
// The list must not be null and must be ended, because the loop reads the first entry before
// testing anything else.
std::set<Device_Features> Numbers(const Device_Features* list)
{
    std::set<Device_Features> numbers;
    for (; *list != kFeatureListEnd; ++list)
        numbers.insert(*list);
    return numbers;
}

TEST(FeatureLists, EachFeatureInAsManyListsAsTheModelsGive)
{
    ASSERT_EQ(ModelFeatureListCount, 62u) << "one list per model class";
    std::set<std::string> classes;
    for (unsigned i = 0; i < ModelFeatureListCount; ++i) {
        const ModelFeatureList& row = ModelFeatureLists[i];
        // insert reports false in second when the name is already there, so two rows with the same
        // class name fail. A lookup by name could not tell them apart.
        EXPECT_TRUE(classes.insert(row.szClass).second) << row.szClass;
        for (Device_Features n : Numbers(row.pList))
            EXPECT_TRUE(n >= 1 && n <= 70 && n != 68) << row.szClass << " " << n;
    }
    const std::set<Device_Features> registered = Numbers(FindModelFeatures("CHesdrinTamrik"));
    for (const ListCount& c : kListCounts) {
        unsigned lists = 0;
        // count on a set is 0 or 1, so the sum is the number of lists holding the feature, not the
        // number of times it is written.
        for (unsigned i = 0; i < ModelFeatureListCount; ++i)
            lists += Numbers(ModelFeatureLists[i].pList).count(c.feature);
        EXPECT_EQ(lists, c.lists) << "feature " << c.feature;
        EXPECT_EQ(registered.count(c.feature) == 1, c.registered) << "feature " << c.feature;
    }
}

TEST(FeatureLists, FoundByClassName)
{
    EXPECT_EQ(Numbers(FindModelFeatures("CHesdrinTamrik")),
              (std::set<Device_Features>{9, 10, 11, 13, 16, 17, 20, 37, 38, 50}));
    EXPECT_EQ(Numbers(FindModelFeatures("CObrisk")),
              (std::set<Device_Features>{9, 10, 11, 13, 16, 17, 20, 37, 38, 50, 51, 52}));
    // This compares pointers, not contents: both names must lead to the very same array, and an
    // equal copy would fail.
    EXPECT_EQ(FindModelFeatures("CHesdrinRi"), FindModelFeatures("CHesdrinKa")) << "a list given as another's";
    EXPECT_EQ(FindModelFeatures("CScanner"), nullptr);
    EXPECT_EQ(FindModelFeatures(nullptr), nullptr);
    // Joins the lookup to the constructor. Feature 64 is the first bit of the last byte, and its
    // neighbour 65 must stay clear.
    CScanner model(FindModelFeatures("CZRPellow"));
    EXPECT_TRUE(model.GetFeature(64));
    EXPECT_FALSE(model.GetFeature(65));
}

TEST(BaseAnswers, FixedValuesAndMemberAccess)
{
    const auto list = Features({9});
    CScanner model(list.data());
    EXPECT_EQ(model.dwTransferSize, 0x10000u);
    EXPECT_EQ(model.GetQualityMode(), 1);
    model.SetQualityMode(false);
    EXPECT_EQ(model.GetQualityMode(), 0);
    EXPECT_EQ(model.GetDuplexMultiFeedStyle(), 0u);
    model.dwDuplexMultiFeedStyle = 2;
    EXPECT_EQ(model.GetDuplexMultiFeedStyle(), 2u);

    // Both start at 9 so that the zeros below prove the call wrote them.
    uint8_t interleaved = 9;
    uint32_t unit = 9;
    model.GetDeMuxDuplexInformation(&interleaved, &unit);
    EXPECT_EQ(interleaved, 0);
    EXPECT_EQ(unit, 0u);
    EXPECT_EQ(model.GetFlashRAMCCDType(), 0u);
    EXPECT_EQ(model.GetEndorserErrorCancelLevel(), 1u);

    tagScanParameter duplex = CallerRecord(4, 24, 300, 300, 2480, 3508, 4);
    // The member differs from the record's method 4, so the answer 3 can only come from the
    // member. The null call then confirms that the record is not dereferenced.
    model.dwDuplexMode = 3;
    EXPECT_EQ(model.GetDuplexMode(&duplex), 3u);
    EXPECT_EQ(model.GetDuplexMode(nullptr), 3u) << "the record is not read";

    uint8_t table[256];
    // A falling ramp differs from the identity table, so a base that refilled the table with 0 to
    // 255 would be noticed as well as one that changed single entries.
    for (unsigned i = 0; i < 256; ++i)
        table[i] = static_cast<uint8_t>(255 - i);
    uint8_t before[256];
    std::memcpy(before, table, sizeof table);
    model.AdjustSendingGammaTable(table, 1, &duplex);
    EXPECT_EQ(std::memcmp(table, before, sizeof table), 0);

    NVMDATA nvm;
    // The step 7 is odd, so the 128 bytes all differ and a shifted, swapped or shortened copy
    // cannot compare equal.
    for (unsigned i = 0; i < sizeof nvm; ++i)
        reinterpret_cast<uint8_t*>(&nvm)[i] = static_cast<uint8_t>(i * 7 + 1);
    model.SetNvmData(&nvm);
    EXPECT_EQ(std::memcmp(&model.NvmData, &nvm, sizeof nvm), 0);
    static_assert(sizeof(NVMDATA) == 128, "NVM record size");
}

TEST(BaseAnswers, StageListsBySide)
{
    CScanner model;
    // The two counts differ so that a mix-up of the image and background lists shows in the count
    // as well as in the pointer.
    model.dwImageStepCount = 2;
    model.dwBackgroundStepCount = 3;
    struct Case {
        unsigned side;
        unsigned count;
        CImageProcess_InitializeParameter* steps;
    };
    const Case cases[] = {
        {0, 2, model.ImageSteps},      {1, 2, model.ImageSteps}, {2, 3, model.BackgroundSteps},
        {3, 3, model.BackgroundSteps}, {4, 0, nullptr},          {0xFFFFFFFF, 0, nullptr},
    };
    for (const Case& c : cases) {
        // Neither start value is an expected answer, so for a side above 3 the call must actively
        // store 0 and null instead of leaving the outputs alone.
        unsigned count = 99;
        CImageProcess_InitializeParameter* steps = model.ImageSteps + 1;
        model.GetImageProcessVariable(c.side, &count, &steps);
        EXPECT_EQ(count, c.count) << c.side;
        EXPECT_EQ(steps, c.steps) << c.side;
    }
}

TEST(BaseAnswers, InitObjectResetsTheDefaults)
{
    const auto list = Features({24});
    CScanner model(list.data());
    model.dwTransferSize = 5;
    model.bQualityMode = 0;
    model.blVoskeEOPStyle = 1;
    model.dwDuplexMode = model.dwDuplexMultiFeedStyle = 2;
    model.blNoWindowQualityBit = 1;
    model.dwImageStepCount = model.dwPaddingLines = 4;
    model.dwCutLeft = model.dwCutRight = model.dwCutTop = 6;
    model.SaveScanParameter.XRes = model.NewScanParameter.XRes = 300;
    // The same list is passed again, so the members must return to their defaults while feature 24
    // is still there afterwards.
    model.InitObject(list.data());
    EXPECT_EQ(model.dwTransferSize, 0x10000u);
    EXPECT_EQ(model.bQualityMode, 1);
    EXPECT_EQ(model.blVoskeEOPStyle, 0);
    // These members were set to small positive values, so a sum of 0 means that each of them was
    // cleared: one left at 2 would already fail.
    EXPECT_EQ(model.dwDuplexMode + model.dwDuplexMultiFeedStyle, 0u);
    EXPECT_EQ(model.blNoWindowQualityBit, 0);
    EXPECT_EQ(model.dwImageStepCount + model.dwPaddingLines, 0u);
    EXPECT_EQ(model.dwCutLeft + model.dwCutRight + model.dwCutTop, 0u);
    EXPECT_EQ(model.SaveScanParameter.XRes + model.NewScanParameter.XRes, 0);
    EXPECT_TRUE(model.GetFeature(24));
}

TEST(BaseAnswers, ModelsAreDeletedThroughTheBase)
{
    struct OwnMember : CScanner {
        std::vector<uint8_t> buffer = std::vector<uint8_t>(4096, 1);
    };
    // The pointer has the base type, so delete reaches the vector's destructor only by virtual
    // dispatch.
    CScanner* model = new OwnMember();
    delete model;  // the sanitizer build finds the buffer leaked without a virtual destructor
}

}  // namespace
