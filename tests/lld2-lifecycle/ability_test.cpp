#include <gtest/gtest.h>

#include "DriverStatus.h"
#include "MemoryManager.h"
#include "Scanner.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

class Ability : public bench::Fixture {
protected:
    QX_DeviceAbility200* Read(const scansim::InquiryRecord& inquiry)
    {
        Plug().setInquiry(inquiry);
        EXPECT_EQ(QXInitializeDriver(1), 0);
        uint32_t handle = 0;
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        void* record = nullptr;
        EXPECT_EQ(QXGetDeviceAbility(0, &handle, &record), 0);
        return static_cast<QX_DeviceAbility200*>(record);
    }
};

TEST_F(Ability, TextsValuesAndCountedTexts)
{
    scansim::InquiryRecord q;
    q.text(1, 200, "Model Text").text(2, 220, "").word(12, 0x200);
    q.countedText(1, 230, "ABCDEFGHIJKL").word(68, 263).set(263, 5).set(264, 'Z');
    q.word(36, 0x1234).value24(18, 0x010203).set(93, 7).word(121, 0xBEEF);
    QX_DeviceAbility200* a = Read(q);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(+a->wVersion, 200);
    EXPECT_EQ(+a->wSize, 242);
    EXPECT_STREQ(+a->pszText[0], "Model Text");
    EXPECT_EQ(pMemManager->SizeOf(+a->pszText[0]), 11u);
    EXPECT_STREQ(+a->pszText[1], "");
    EXPECT_EQ(pMemManager->SizeOf(+a->pszText[1]), 1u);
    EXPECT_STREQ(+a->pszText[2], "");  // its offset lies past the inquiry data
    EXPECT_STREQ(+a->pszInterface, "USB");
    EXPECT_STREQ(+a->pszInterface2, "USB");
    EXPECT_EQ(+a->bCountedLength1, 8);
    EXPECT_EQ(std::string(+a->szCounted1, 8), "ABCDEFGH");
    EXPECT_EQ(+a->bCountedLength2, 1);  // cut at the end of the inquiry data
    EXPECT_EQ(+a->szCounted2[0], 'Z');
    EXPECT_EQ(+a->wWords36[0], 0x1234);
    EXPECT_EQ(+a->dwValue24[0], 0x010203u);
    EXPECT_EQ(+a->bByte93, 7);
    EXPECT_EQ(+a->wWord121, 0xBEEF);
}

// The whole record, byte by byte, from an inquiry record whose fields all differ.
TEST_F(Ability, GoldenRecord)
{
    scansim::InquiryRecord q;
    for (int i = 14; i < 130; ++i)
        q.set(i, static_cast<uint8_t>(i * 7 + 3));
    for (int i = 88; i <= 102; ++i)
        if (i != 93 && i != 94 && i != 95)
            q.set(i, 0);
    q.nvm().set(120, 0x20).word(121, 0xA1B2);
    q.text(1, 200, "one").text(2, 205, "two!").text(3, 211, "");
    q.word(48, 230).set(230, 0x5A).word(64, 231).set(231, 0x6B);
    q.countedText(1, 240, "ABC").countedText(2, 250, "0123456789");
    QX_DeviceAbility200* a = Read(q);
    ASSERT_NE(a, nullptr);
    CScanner* model = pManager->GetTargetScannerItem(1)->pScanner;

    std::vector<uint8_t> e(242, 0);
    const auto& b = q.bytes();
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            e[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto word = [&](size_t at) { return uint32_t(b[at] << 8 | b[at + 1]); };
    auto v24 = [&](size_t at) { return uint32_t(b[at] << 16 | b[at + 1] << 8 | b[at + 2]); };
    put(0, 200, 2);
    put(2, 242, 2);
    put(44, word(16), 2);
    for (int i = 0; i < 6; ++i) {
        put(46 + 4 * i, v24(18 + 3 * i), 4);
        put(70 + 2 * i, word(36 + 2 * i), 2);
    }
    e[84] = 0x5A;
    put(88, v24(51) & (model->GetFeature(65) ? ~0x11000u : ~0u), 4);
    put(92, word(54), 4);
    put(96, word(56), 4);
    for (int i = 0; i < 3; ++i)
        put(100 + 2 * i, word(58 + 2 * i), 2);
    e[106] = model->GetFeature(67) ? 0 : 0x6B;
    e[107] = 3;
    std::memcpy(&e[108], "ABC", 3);
    e[116] = 8;
    std::memcpy(&e[117], "01234567", 8);
    const uint8_t fixed[6] = {8, 1, 1, 8, 8, 2};
    for (int i = 0; i < 6; ++i)
        e[125 + i] = model->GetFeature(28) ? fixed[i] : b[70 + i];
    e[131] = b[76];
    e[132] = b[77];
    e[135] = b[93];
    put(136, model->GetFeature(67) ? 75 : word(94), 2);
    for (int i = 0; i < 9; ++i)
        e[138 + i] = b[103 + i];
    put(162, 1u << 8, 4);  // b89.4
    put(178, 0xA1B2, 2);
    std::vector<uint8_t> got(242);
    std::memcpy(got.data(), a, 242);
    std::memset(&got[4], 0, 40);  // text pointers
    EXPECT_EQ(got, e);
    EXPECT_STREQ(+a->pszText[0], "one");
    EXPECT_STREQ(+a->pszText[1], "two!");
    EXPECT_STREQ(+a->pszText[2], "");
}

TEST_F(Ability, FlagBits)
{
    // Record bit `rec` of flag word `word` from bit `bit` of inquiry byte
    // `byte`; a pair also has a which bit choosing record bit rec + 1.
    struct Case {
        int word, rec, byte, bit, whichByte, whichBit;
    } cases[] = {
        {0, 0, 89, 0, -1, 0},    {0, 1, 90, 4, -1, 0},    {0, 2, 98, 6, 98, 7},    {0, 4, 98, 5, -1, 0},
        {0, 5, 98, 4, -1, 0},    {0, 6, 98, 3, 98, 2},    {0, 8, 98, 1, 98, 0},    {0, 10, 99, 7, 99, 6},
        {0, 12, 99, 5, 99, 4},   {0, 14, 99, 3, 99, 2},   {0, 16, 99, 1, 99, 0},   {0, 18, 100, 7, 100, 6},
        {0, 20, 100, 5, 100, 4}, {0, 22, 101, 7, 101, 6}, {0, 24, 100, 3, 100, 2}, {0, 26, 100, 1, 100, 0},
        {0, 28, 101, 5, 101, 4}, {0, 30, 101, 3, 101, 2},
        {1, 0, 88, 7, -1, 0},    {1, 1, 88, 6, -1, 0},    {1, 2, 88, 5, -1, 0},    {1, 3, 88, 2, -1, 0},
        {1, 4, 88, 1, -1, 0},    {1, 5, 89, 7, -1, 0},    {1, 6, 89, 6, -1, 0},    {1, 7, 89, 3, -1, 0},
        {1, 8, 89, 4, -1, 0},    {1, 9, 89, 1, -1, 0},    {1, 10, 89, 2, -1, 0},   {1, 11, 90, 5, -1, 0},
        {1, 12, 90, 3, -1, 0},   {1, 13, 96, 4, -1, 0},   {1, 15, 91, 6, -1, 0},   {1, 16, 91, 5, -1, 0},
        {1, 17, 96, 3, -1, 0},   {1, 18, 96, 2, -1, 0},   {1, 19, 91, 1, -1, 0},   {1, 20, 91, 0, -1, 0},
        {1, 21, 92, 7, -1, 0},   {1, 22, 92, 6, -1, 0},   {1, 23, 92, 0, -1, 0},   {1, 24, 92, 1, -1, 0},
        {1, 25, 92, 2, -1, 0},   {1, 26, 92, 3, -1, 0},   {1, 27, 92, 4, -1, 0},   {1, 28, 92, 5, -1, 0},
        {1, 29, 97, 7, -1, 0},   {1, 30, 97, 6, -1, 0},   {1, 31, 97, 5, -1, 0},
        {2, 0, 90, 0, -1, 0},    {2, 1, 90, 1, -1, 0},    {2, 2, 90, 2, -1, 0},    {2, 4, 91, 2, -1, 0},
        {2, 5, 91, 3, -1, 0},    {2, 6, 91, 4, -1, 0},    {2, 8, 102, 4, -1, 0},   {2, 9, 102, 5, -1, 0},
        {2, 10, 102, 6, -1, 0},  {2, 11, 102, 7, -1, 0},  {2, 12, 97, 3, -1, 0},   {2, 13, 97, 2, -1, 0},
        {2, 14, 97, 1, -1, 0},   {2, 15, 97, 0, -1, 0},   {2, 16, 120, 3, -1, 0},  {2, 17, 120, 2, -1, 0},
        {2, 18, 120, 0, -1, 0},  {2, 19, 101, 1, 100, 0}, {2, 21, 120, 1, -1, 0},  {2, 22, 102, 3, 102, 2},
        {2, 24, 102, 1, 102, 0},
    };
    auto clean = [] {
        scansim::InquiryRecord q;
        for (int b : {88, 89, 90, 91, 92, 96, 97, 98, 99, 100, 101, 102, 120})
            q.set(b, 0);
        return q;
    };
    for (const Case& c : cases) {
        for (bool which : {false, true}) {
            if (which && c.whichByte < 0)
                continue;
            SCOPED_TRACE(testing::Message() << "byte " << c.byte << " bit " << c.bit << " which " << which);
            scansim::InquiryRecord q = clean();
            q.bit(c.byte, c.bit);
            if (which)
                q.bit(c.whichByte, c.whichBit);
            QX_DeviceAbility200* a = Read(q);
            ASSERT_NE(a, nullptr);
            for (int w = 0; w < 3; ++w)
                EXPECT_EQ(+a->dwFlags[w], w == c.word ? 1u << (c.rec + which) : 0u) << "word " << w;
            QXTerminateDriver();
            bench::Slots().clear();
        }
    }
    // A which bit alone sets nothing.
    scansim::InquiryRecord q = clean();
    q.bit(98, 7).bit(100, 0);
    QX_DeviceAbility200* a = Read(q);
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(+a->dwFlags[w], 0u);
    QXTerminateDriver();
    bench::Slots().clear();

    // The which bit picks the higher record bit; b91.5 counts only without b91.6.
    q = clean();
    q.bit(98, 6).bit(98, 7).bit(91, 6).bit(91, 5);
    a = Read(q);
    EXPECT_EQ(+a->dwFlags[0], 1u << 3);
    EXPECT_EQ(+a->dwFlags[1], 1u << 15);
}

TEST_F(Ability, RefillReusesBlocksAndReplacesOutgrownText)
{
    scansim::Device& d = Plug();
    d.setInquiry(scansim::InquiryRecord().text(1, 200, "abc"));
    ASSERT_EQ(QXInitializeDriver(1), 0);
    uint32_t handle = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    void* record = nullptr;
    ASSERT_EQ(QXGetDeviceAbility(0, &handle, &record), 0);
    auto* a = static_cast<QX_DeviceAbility200*>(record);
    char* text = a->pszText[0];
    unsigned used = pMemManager->Used();
    void* again = record;
    ASSERT_EQ(QXGetDeviceAbility(0, &handle, &again), 0);
    EXPECT_EQ(again, record);
    EXPECT_EQ(+a->pszText[0], text);
    EXPECT_EQ(pMemManager->Used(), used);

    // The device now reports a longer text: it gets a new block of its size.
    d.setInquiry(scansim::InquiryRecord().text(1, 200, "a longer text"));
    pManager->GetTargetScannerItem(handle)->blInitialized = 0;
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    ASSERT_EQ(QXGetDeviceAbility(0, &handle, &again), 0);
    EXPECT_STREQ(+a->pszText[0], "a longer text");
    EXPECT_EQ(pMemManager->SizeOf(+a->pszText[0]), 14u);
    EXPECT_EQ(pMemManager->Used(), used);

    char foreign[242] = {};
    void* notOurs = foreign;
    EXPECT_EQ(QXGetDeviceAbility(0, &handle, &notOurs), QX_PARAMETER_ERROR);
}

}  // namespace
