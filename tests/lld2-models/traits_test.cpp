// Per-class traits, the inquiry and NVM stores, the hardware setters and the
// registered model.
#include <cstring>
#include <functional>
#include <set>

#include "DeviceDescription.h"
#include "ModelFixture.h"

namespace {

template <typename... Classes>
bool IsA(CScanner* s)
{
    return ((dynamic_cast<Classes*>(s) != nullptr) && ...);
}

// Exactly one of the six trees.
int Roots(CScanner* s)
{
    return IsA<CTorbesk>(s) + IsA<CKestrune>(s) + IsA<CVorhelm>(s) + IsA<CWendral>(s) + IsA<CYorvesk>(s) +
           IsA<CBelvornMa>(s);
}

const std::vector<unsigned> kTorbesk = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60};
const std::vector<unsigned> kKestrune = {9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 65, 28};
const std::vector<unsigned> kMorquil = {9, 8, 19, 38, 12, 60, 10, 25, 29, 61, 67, 28, 63, 15};
const std::vector<unsigned> kBelvornMa = {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 67, 68, 61};

struct ClassCase {
    const char* name;
    std::function<bool(CScanner*)> tree;
    std::vector<unsigned> features;
    unsigned jpegBoundary;
    unsigned ccdType;
    unsigned duplexMode;
};

const ClassCase kClasses[] = {
    {"CTorbesk", IsA<CTorbesk>, kTorbesk, 16, 3, 0},
    {"CGraventh", IsA<CGraventh, CTorbesk>, {8, 9, 10, 12, 19, 36, 37, 48, 59, 60, 61, 62}, 16, 3, 0},
    {"CYastrel", IsA<CYastrel, CTorbesk>, {8, 9, 10, 12, 19, 36, 37, 48, 60, 61}, 16, 3, 0},
    {"CTorbesk_OstwickColorDrop", IsA<CTorbesk_OstwickColorDrop, CTorbesk>,
     {8, 9, 10, 12, 19, 36, 37, 48, 27, 59, 60}, 16, 3, 0},
    {"CKestrune", IsA<CKestrune>, kKestrune, 32, 0, 7},
    {"CKestrune_DPI200with300X200", IsA<CKestrune_DPI200with300X200, CKestrune>, kKestrune, 32, 0, 7},
    {"CZandrel", IsA<CZandrel, CKestrune_DPI200with300X200, CKestrune>,
     {9, 8, 19, 12, 60, 10, 25, 29, 15, 61, 67, 64, 28}, 32, 0, 7},
    {"CMorquilFen", IsA<CMorquilFen, CKestrune>, kMorquil, 32, 0, 7},
    {"CGilvastGor", IsA<CGilvastGor, CKestrune>, {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 59, 67, 64, 65, 28}, 32,
     0, 7},
    {"CPindrelJas", IsA<CPindrelJas, CKestrune>, kMorquil, 32, 0, 7},
    {"CFarmundzu", IsA<CFarmundzu, CKestrune>, {9, 8, 19, 12, 60, 10, 25, 29, 15, 30, 61, 67, 64, 65, 28}, 32, 0, 7},
    {"CVorhelm", IsA<CVorhelm>, kKestrune, 32, 0, 7},
    {"CWendral", IsA<CWendral>, kKestrune, 32, 0, 7},
    {"CYorvesk", IsA<CYorvesk>, kKestrune, 32, 0, 7},
    {"CBelvorn", IsA<CBelvorn, CYorvesk>, kKestrune, 32, 0, 7},
    {"CBelvornMa", IsA<CBelvornMa>, kBelvornMa, 16, 3, 0},
    {"CZimbrow", IsA<CZimbrow, CBelvornMa>, kBelvornMa, 16, 3, 0},
};

}  // namespace

TEST(ModelClasses, TableHoldsEveryClassOnce)
{
    ASSERT_EQ(ModelTraitsCount, std::size(kClasses));
    std::set<std::string> names;
    for (unsigned i = 0; i < ModelTraitsCount; ++i)
        names.insert(ModelTraitsTable[i].szName);
    for (const ClassCase& c : kClasses)
        EXPECT_EQ(names.count(c.name), 1u) << c.name;
    EXPECT_EQ(FindModelTraits("CScanner"), nullptr);
    EXPECT_EQ(FindModelTraits(nullptr), nullptr);
}

TEST(ModelClasses, Traits)
{
    for (const ClassCase& c : kClasses) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CScanner> s = MakeModel(c.name);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(c.tree(s.get()));
        EXPECT_EQ(Roots(s.get()), 1);
        const std::set<unsigned> on(c.features.begin(), c.features.end());
        for (unsigned n = 0; n <= 80; ++n)
            EXPECT_EQ(s->GetFeature(n), n >= 1 && n <= 71 && on.count(n) == 1) << "feature " << n;
        EXPECT_EQ(s->dwTransferSize, 0x40000u);
        EXPECT_EQ(s->bQualityMode, 1);
        EXPECT_EQ(s->blEOPStyle, 0);
        EXPECT_EQ(s->GetJPEGSizeBoundary(), c.jpegBoundary);
        EXPECT_EQ(s->GetFlashRAMCCDType(), c.ccdType);
        EXPECT_EQ(unsigned(s->GetDuplexMode()), c.duplexMode);
        s->SetDeMuxDuplex(24);
        unsigned char interleaved = 9;
        unsigned unit = 9;
        s->GetDeMuxDuplexInformation(&interleaved, &unit);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(unit, 24u);
    }
}

TEST(ModelClasses, Constructors)
{
    // Without arguments: the class's own list; with a list: that list, as a
    // derived class passes its own up.
    CZandrel own;
    std::unique_ptr<CScanner> created = MakeModel("CZandrel");
    EXPECT_EQ(std::memcmp(own.pFeatureBits.get(), created->pFeatureBits.get(), 9), 0);
    EXPECT_EQ(own.dwTransferSize, 0x40000u);
    Device_Features list[] = {30, 0};
    CKestrune_DPI200with300X200 given(list);
    EXPECT_TRUE(given.GetFeature(30));
    EXPECT_FALSE(given.GetFeature(65));
    EXPECT_EQ(given.dwDuplexMode, 7u);
    CBelvornMa ma(list);
    EXPECT_EQ(ma.dwDuplexMode, 0u);
    EXPECT_EQ(ma.GetFlashRAMCCDType(), 3u);
}

TEST(ModelBase, Defaults)
{
    CScanner base;
    EXPECT_EQ(base.dwTransferSize, 0x10000u);
    EXPECT_EQ(base.GetJPEGSizeBoundary(), 16u);
    EXPECT_EQ(base.GetFlashRAMCCDType(), 0u);
    EXPECT_FALSE(base.GetFeature(8)) << "no feature set without a list";
    unsigned char interleaved = 9;
    unsigned unit = 9;
    base.SetDeMuxDuplex(24);
    base.GetDeMuxDuplexInformation(&interleaved, &unit);
    EXPECT_EQ(interleaved, 0);
    EXPECT_EQ(unit, 0u);
    unsigned count = 5;
    CImageProcess_InitializeParameter* list = base.ImageProcessSteps;
    base.GetImageProcessVariable(4, &count, &list);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, nullptr);
}

TEST(ModelBase, FeatureSetBits)
{
    Device_Features list[] = {9, 8, 19, 0};
    CScanner s(list);
    ASSERT_NE(s.pFeatureBits, nullptr);
    const uint8_t expected[9] = {0, 0x03, 0x08, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(s.pFeatureBits.get(), expected, 9), 0);
    EXPECT_TRUE(s.GetFeature(8));
    EXPECT_FALSE(s.GetFeature(7));
    EXPECT_FALSE(s.GetFeature(0));
    EXPECT_FALSE(s.GetFeature(72));
    EXPECT_FALSE(s.GetFeature(0xFFFFFFFF));
}

TEST(ModelBase, VoskeEOPStyle)
{
    Device_Features f22[] = {22, 0}, f23[] = {23, 0};
    CScanner a(f22), b(f23);
    EXPECT_TRUE(a.IsVoskeEOPStyle());
    EXPECT_FALSE(b.IsVoskeEOPStyle());
    b.blEOPStyle = 1;
    EXPECT_TRUE(b.IsVoskeEOPStyle());
}

TEST(ModelBase, SetInquiryData)
{
    CScanner s;
    QX_InquiryData_UNION out;

    std::vector<uint8_t> v1 = scansim::InquiryRecord().version(1).bytes();
    EXPECT_FALSE(s.SetInquiryData(v1.data()));
    s.GetInquiryData(&out);
    EXPECT_EQ(std::vector<uint8_t>(out.Data, out.Data + kInquirySize), std::vector<uint8_t>(kInquirySize, 0));

    // A record announcing 300 bytes stores its first 265.
    scansim::InquiryRecord big;
    big.resize(300).length(300).set(264, 0x5A).set(265, 0xA5);
    std::vector<uint8_t> b = big.bytes();
    ASSERT_TRUE(s.SetInquiryData(b.data()));
    s.GetInquiryData(&out);
    EXPECT_EQ(std::vector<uint8_t>(out.Data, out.Data + kInquirySize),
              std::vector<uint8_t>(b.begin(), b.begin() + kInquirySize));

    // A shorter record leaves nothing of the one before.
    scansim::InquiryRecord small;
    small.length(40);
    std::vector<uint8_t> c = small.bytes();
    ASSERT_TRUE(s.SetInquiryData(c.data()));
    s.GetInquiryData(&out);
    std::vector<uint8_t> expected(c.begin(), c.begin() + 40);
    expected.resize(kInquirySize, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.Data, out.Data + kInquirySize), expected);
}

TEST(ModelClasses, ZimbrowClearsDeviceJPEGBits)
{
    for (const char* name : {"CZimbrow", "CBelvornMa"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<CScanner> s = MakeModel(name);
        std::vector<uint8_t> r = scansim::InquiryRecord().set(51, 0xFF).set(52, 0xFF).bytes();
        ASSERT_TRUE(s->SetInquiryData(r.data()));
        const bool zimbrow = std::string(name) == "CZimbrow";
        EXPECT_EQ(s->InquiryData.Data[51], zimbrow ? 0xFE : 0xFF);
        EXPECT_EQ(s->InquiryData.Data[52], zimbrow ? 0xEF : 0xFF);
    }
}

TEST(ModelBase, SetNVMData)
{
    struct Case {
        unsigned char version;
        unsigned short size;
        bool ok;
        uint8_t stored;
        unsigned copied100, copied200;
    } cases[] = {
        {100, 132, true, 1, 132, 0}, {100, 500, true, 1, 132, 0}, {150, 10, true, 1, 10, 0},
        {200, 261, true, 2, 0, 261}, {200, 600, true, 2, 0, 261}, {0, 100, false, 0, 0, 0},
        {99, 100, false, 0, 0, 0},
    };
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        CScanner s;
        EXPECT_EQ(s.SetNVMData(data.data(), c.version, c.size), c.ok);
        EXPECT_EQ(s.bNVMVersion, c.stored);
        for (unsigned i = 0; i < kNVMData100Size; ++i)
            ASSERT_EQ(s.NVMData100[i], i < c.copied100 ? data[i] : 0) << i;
        for (unsigned i = 0; i < kNVMData200Size; ++i)
            ASSERT_EQ(s.NVMData200[i], i < c.copied200 ? data[i] : 0) << i;
    }
}

TEST(ModelBase, HardwareRecordSidesCountDifferently)
{
    CScanner s;
    HWIMAGEPROCPARAMETER_UNION front = {}, rear = {}, out = {};
    front.Version = rear.Version = 200;
    front.AutoColor = 1;
    rear.AutoColor = 2;

    ASSERT_TRUE(s.SetAPHWImageProcParm(&front, 0));  // both
    ASSERT_TRUE(s.GetAPHWImageProcParm(&out, 1));
    EXPECT_EQ(std::memcmp(&out, &front, sizeof out), 0);

    ASSERT_TRUE(s.SetAPHWImageProcParm(&rear, 2));  // rear only
    ASSERT_TRUE(s.GetAPHWImageProcParm(&out, 0));
    EXPECT_EQ(out.AutoColor, 1);
    ASSERT_TRUE(s.GetAPHWImageProcParm(&out, 1));
    EXPECT_EQ(out.AutoColor, 2);

    ASSERT_TRUE(s.SetAPHWImageProcParm(&rear, 1));  // front only
    ASSERT_TRUE(s.GetAPHWImageProcParm(&out, 0));
    EXPECT_EQ(out.AutoColor, 2);

    EXPECT_FALSE(s.SetAPHWImageProcParm(&front, 3));
    EXPECT_FALSE(s.GetAPHWImageProcParm(&out, 2));
}

TEST(RegisteredModel, FactoryCreatesTheConfiguredClass)
{
    const CDeviceDescription& entry = DeviceConfigurationArray[0];
    EXPECT_STREQ(entry.szName, LLD_TEST_MODEL_CLASS);
    ASSERT_NE(entry.pCreate, nullptr);
    const ModelTraits* row = FindModelTraits(LLD_TEST_MODEL_CLASS);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(entry.pCreate, row->pCreate);
    std::unique_ptr<CScanner> s(entry.pCreate());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->dwTransferSize, 0x40000u);
}
