#include <gtest/gtest.h>

#include "DriverStatus.h"
#include "MemoryManager.h"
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

TEST_F(Ability, FlagBits)
{
    struct Case {
        int byte, bit, word;
        uint32_t expect;
    } cases[] = {
        {89, 0, 0, 1u << 0},   {98, 6, 0, 1u << 2},  {98, 5, 0, 1u << 4},  {101, 3, 0, 1u << 30},
        {88, 7, 1, 1u << 0},   {91, 6, 1, 1u << 15}, {91, 5, 1, 1u << 16}, {92, 0, 1, 1u << 23},
        {97, 5, 1, 1u << 31},  {90, 2, 2, 1u << 2},  {102, 7, 2, 1u << 11}, {120, 0, 2, 1u << 18},
        {101, 1, 2, 1u << 19}, {102, 1, 2, 1u << 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.byte << " bit " << c.bit);
        scansim::InquiryRecord q;
        for (int b : {88, 89, 90, 91, 92, 96, 97, 98, 99, 100, 101, 102, 120})
            q.set(b, 0);
        q.nvm(false).bit(c.byte, c.bit);
        QX_DeviceAbility200* a = Read(q);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(+a->dwFlags[c.word], c.expect);
        QXTerminateDriver();
        bench::Slots().clear();
    }
    // The which bit picks the higher record bit; b91.5 counts only without b91.6.
    scansim::InquiryRecord q;
    for (int b : {88, 89, 90, 91, 92, 96, 97, 98, 99, 100, 101, 102, 120})
        q.set(b, 0);
    q.nvm(false).bit(98, 6).bit(98, 7).bit(91, 6).bit(91, 5);
    QX_DeviceAbility200* a = Read(q);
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
