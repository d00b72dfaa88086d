#include <gtest/gtest.h>

#include <cstring>

#include "DriverStatus.h"
#include "Imprinter.h"
#include "MemoryManager.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

// Status bytes distinct by position; byte 7: present and head ready.
Bytes StatusFixture()
{
    Bytes status(71);
    for (size_t i = 0; i < status.size(); ++i)
        status[i] = static_cast<uint8_t>(0x40 + i);
    status[7] = 3;
    return status;
}

class Imprinter : public bench::Fixture {
protected:
    scansim::Device& Start(bool imprinter = true)
    {
        scansim::Device& d = Plug();
        d.setInquiry(scansim::InquiryRecord());
        if (imprinter) {
            d.addImprinter();
            d.setReadAnswer(0x200, StatusFixture());
        }
        EXPECT_EQ(QXInitializeDriver(1), 0);
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        d.clearTranscript();
        return d;
    }
    uint32_t handle = 0;
};

Bytes AbilityGolden()
{
    Bytes r(121, 0);
    const uint16_t version = 200, size = 121;
    std::memcpy(&r[0], &version, 2);
    std::memcpy(&r[2], &size, 2);
    const Bytes status = StatusFixture();
    std::copy(status.begin() + 18, status.begin() + 34, r.begin() + 5);
    std::copy(status.begin() + 14, status.begin() + 18, r.begin() + 37);
    const uint32_t values[] = {100000, 8, 120, 240};  // the fixture's information values
    std::memcpy(&r[45], values, sizeof values);
    return r;
}

TEST_F(Imprinter, AbilityIntoRegistryBlockAndCallersBlock)
{
    scansim::Device& d = Start();
    void* block = nullptr;
    ASSERT_EQ(QXGetImprinterAbility(0, &handle, &block), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pMemManager->SizeOf(block), 121u);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + 121), AbilityGolden());
    EXPECT_EQ(QXMemFree(nullptr, block), 0);
    // The status is not read again.
    EXPECT_EQ(Commands(d.transcript()), (Strings{"READ 0x201"}));

    Bytes own(121, 0xEE);
    void* mine = own.data();
    ASSERT_EQ(QXGetImprinterAbility(0, &handle, &mine), 0);
    EXPECT_EQ(mine, own.data());
    EXPECT_EQ(own, AbilityGolden());
}

TEST_F(Imprinter, AbilityReadFailureReturnsItsStatusAndTakesNoBlock)
{
    scansim::Device& d = Start();
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4401;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xA8, 0x201)));
    void* block = nullptr;
    const long status = QXGetImprinterAbility(0, &handle, &block);
    EXPECT_LT(status, 0);
    EXPECT_EQ(status, pManager->GetTargetScannerItem(handle)->lLastStatus);
    EXPECT_EQ(block, nullptr);

    d.addFault(scansim::Fault::zeroLength(scansim::Match(0xA8, 0x201)));
    Bytes own(121, 0xEE);
    void* mine = own.data();
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, &mine), -2023);
    EXPECT_EQ(own, Bytes(121, 0xEE));
}

TEST_F(Imprinter, AbilityWithoutImprinterOrPointer)
{
    scansim::Device& d = Start(false);
    void* block = nullptr;
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, &block), QX_NO_SCANNER);
    EXPECT_EQ(block, nullptr);
    uint32_t unknown = handle + 77;
    EXPECT_EQ(QXGetImprinterAbility(0, &unknown, &block), QX_NO_SCANNER);
    QXTerminateDriver();
    bench::Slots().clear();
    Start();
    EXPECT_EQ(QXGetImprinterAbility(0, &handle, nullptr), QX_PARAMETER_ERROR);
    (void)d;
}

}  // namespace

namespace {

// The data of each SEND of `type`, in order.
std::vector<Bytes> Sent(const std::vector<scansim::Record>& transcript, uint16_t type)
{
    std::vector<Bytes> out;
    for (const scansim::Record& r : transcript)
        if (r.block[0] == 0xAA && (r.block[3] << 8 | r.block[4]) == type)
            out.push_back(r.dataOut);
    return out;
}

Bytes Switch(uint8_t value) { return {0, 0, 1, 0, 0, 0, 8, value}; }

TEST_F(Imprinter, MotorStartsAndStopsOnceWithItsMode)
{
    struct Case {
        bool prefire, check;
        uint8_t start, stop;
    };
    const Case cases[] = {{true, true, 1, 2}, {false, false, 5, 0}, {true, false, 1, 0}, {false, true, 5, 2}};
    scansim::Device& d = Start();
    CImprinter* imprinter = pManager->GetTargetScannerItem(handle)->pImprinter;
    ASSERT_NE(imprinter, nullptr);
    for (const Case& c : cases) {
        d.clearTranscript();
        EXPECT_TRUE(imprinter->StopImprinterMotor(c.check));  // stopped: nothing sent
        EXPECT_TRUE(imprinter->StartImprinterMotor(c.prefire));
        EXPECT_TRUE(imprinter->StartImprinterMotor(!c.prefire));  // running: nothing sent
        EXPECT_TRUE(imprinter->blMotorRunning);
        EXPECT_TRUE(imprinter->StopImprinterMotor(c.check));
        EXPECT_TRUE(imprinter->StopImprinterMotor(!c.check));
        EXPECT_FALSE(imprinter->blMotorRunning);
        EXPECT_EQ(Sent(d.transcript(), 0x20D), (std::vector<Bytes>{Switch(c.start), Switch(c.stop)}));
        EXPECT_EQ(d.transcript().size(), 2u);
    }
}

TEST_F(Imprinter, HeadSwitchesAndFailedSwitches)
{
    scansim::Device& d = Start();
    CImprinter* imprinter = pManager->GetTargetScannerItem(handle)->pImprinter;
    EXPECT_TRUE(imprinter->EnableImprinterHead());
    EXPECT_TRUE(imprinter->DisableImprinterHead());
    EXPECT_EQ(Sent(d.transcript(), 0x20C), (std::vector<Bytes>{Switch(1), Switch(0)}));

    // A refused start leaves the motor stopped; a refused stop still counts it stopped.
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4401;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20D)));
    EXPECT_FALSE(imprinter->StartImprinterMotor(true));
    EXPECT_FALSE(imprinter->blMotorRunning);
    EXPECT_NE(imprinter->Status.GetStatus(), 0);
    ASSERT_TRUE(imprinter->StartImprinterMotor(true));
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20D)));
    EXPECT_FALSE(imprinter->StopImprinterMotor(false));
    EXPECT_FALSE(imprinter->blMotorRunning);
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x20C)));
    EXPECT_FALSE(imprinter->EnableImprinterHead());
}

}  // namespace
