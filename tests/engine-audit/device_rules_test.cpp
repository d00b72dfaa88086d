// What a job sends and cuts by what the device says of itself: the window
// and gamma tables again before each further sheet by inquiry byte 88, page
// ends by the byte count and whole lines unless hardware processing may
// change the image size; and the imprinter a stopped job leaves switched off.
#include <algorithm>

#include "FaultRig.h"
#include "Imprinter.h"
#include "ScanRecords.h"

namespace {

constexpr uint8_t kSetWindow = 0xE4, kReserve = 0xE6, kSend = 0xAA;
constexpr uint16_t kGammaBlock = 0x81;

class DeviceRules : public Faults {
protected:
    // The driver started again on the device as `record` describes it.
    void Reopen(const scansim::InquiryRecord& record)
    {
        QXTerminateDriver();
        dev->setInquiry(record);
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        item = pManager->GetTargetScannerItem(handle);
        ASSERT_NE(item, nullptr);
    }
    // Commands between the first and the second sheet's RESERVE UNIT (link 0).
    std::vector<scansim::Record> BeforeSecondSheet() const
    {
        std::vector<scansim::Record> between;
        unsigned reserves = 0;
        for (const scansim::Record& r : dev->transcript()) {
            if (r.block[0] == kReserve && r.block[11] == 0 && ++reserves == 2)
                break;
            if (reserves == 1)
                between.push_back(r);
        }
        return between;
    }
    static unsigned Count(const std::vector<scansim::Record>& records, uint8_t opcode, int dataType = -1)
    {
        unsigned n = 0;
        for (const scansim::Record& r : records)
            n += r.block[0] == opcode && (dataType < 0 || (r.block[3] << 8 | r.block[4]) == dataType);
        return n;
    }
    // Scans `sheets` to the end of the stack; the bytes of each page.
    std::vector<std::vector<uint8_t>> Job(unsigned sheets)
    {
        std::vector<std::vector<uint8_t>> pages;
        for (unsigned i = 0; i < sheets; ++i) {
            calls.clear();
            bytes.clear();
            EXPECT_EQ(ScanPage(0), 0);
            pages.push_back(bytes);
            if (!item->dwInJob)
                break;
        }
        ExpectJobEnded();
        EXPECT_EQ(QXStopJob(0, &handle), 0);
        return pages;
    }
};

// Inquiry byte 88: bit 3 set keeps the window (and the recalibration) from
// going again before a further sheet, bit 4 set the gamma tables.
TEST_F(DeviceRules, TablesAgainBeforeFurtherSheets)
{
    struct Case {
        uint8_t byte88;
        bool window, gamma;
    };
    const Case cases[] = {
        {0x04, true, true},
        {0x0C, false, true},
        {0x14, true, false},
        {0x1C, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("inquiry byte 88 = " + std::to_string(c.byte88));
        Reopen(EngineDevice().capabilities(0x0003BF).set(88, c.byte88));
        dev->loadSheets(Sheets(2));
        SetParameter(Gray());
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        dev->clearTranscript();
        Job(2);
        const std::vector<scansim::Record> between = BeforeSecondSheet();
        EXPECT_EQ(Count(between, kSetWindow) > 0, c.window);
        EXPECT_EQ(Count(between, kSend, kGammaBlock) > 0, c.gamma);
    }
}

// A device page that ends in the middle of a line. Without size-changing
// processing the page is counted and cut to whole lines; a device that
// processes images itself cuts nothing while its processing may change the
// size, and counts as usual while it may not.
TEST_F(DeviceRules, PageEndsByDeformingProcessing)
{
    constexpr size_t kShort = kPage - 100;  // 199 lines and 220 bytes
    constexpr size_t kWhole = kShort / kPixels * kPixels;
    struct Case {
        const char* name;
        bool asic;             // the device processes images itself
        uint8_t autoColor;     // hardware record: may change the size
        uint8_t sharpen;       // hardware record: keeps the size
        bool fixedLength;      // the caller asks for whole pages
        size_t delivered;
        size_t kept;  // the device's bytes among them
    };
    const Case cases[] = {
        {"no hardware processing", false, 0, 0, false, kWhole, kWhole},
        {"hardware processing that keeps the size", true, 0, 3, false, kWhole, kWhole},
        {"hardware processing that may change the size", true, 1, 0, false, kShort, kShort},
        {"no hardware processing, whole pages", false, 0, 0, true, kPage, kWhole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scansim::InquiryRecord record = EngineDevice().capabilities(0x0003BF);
        if (c.asic)
            record.asicImageProcess(1, 0, 0, 0);
        Reopen(record);
        scansim::Sheet sheet;
        sheet.front = scansim::SheetSide::noise(kShort, 100);
        dev->loadSheets({sheet});
        SCANPARAMETER_UNION p = Gray();
        if (!c.fixedLength)
            p.CtrlMode &= static_cast<uint8_t>(~kCtrlFixedLength);
        SetParameter(p);
        ASSERT_EQ(QXStartJob(0, &handle), 0);
        if (c.asic) {
            HWIMAGEPROCPARAMETER_UNION hw = {};
            hw.Version = 200;
            hw.Size = sizeof hw;
            hw.AutoColor = c.autoColor;
            hw.SharpenLevel = c.sharpen;
            ASSERT_EQ(QXSetHWProcess(0, &handle, &hw, 0), 0);
        }
        const auto pages = Job(1);
        ASSERT_EQ(pages.size(), 1u);
        ASSERT_EQ(pages[0].size(), c.delivered);
        const std::vector<uint8_t> samples = sheet.front.samples;
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + c.kept, pages[0].begin()));
        // A whole page is filled up after the device's last whole line.
        EXPECT_TRUE(std::all_of(pages[0].begin() + c.kept, pages[0].end(), [](uint8_t b) { return b == 0 || b == 0xFF; }));
    }
}

// QXStopJob switches the imprinter off and clears its print flag, so that
// the next job's sheets are not printed on.
TEST_F(DeviceRules, StopJobClearsPrinting)
{
    QXTerminateDriver();
    dev->addImprinter();
    dev->setInquiry(EngineDevice().capabilities(0x0003BF).imprinter());
    ASSERT_EQ(QXInitializeDriver(1), 0);
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    item = pManager->GetTargetScannerItem(handle);
    ASSERT_NE(item, nullptr);
    CImprinter* imprinter = item->pImprinter;
    ASSERT_TRUE(imprinter && imprinter->blImprinterFound);
    SetParameter(Gray());
    ASSERT_TRUE(imprinter->StartImprinterMotor(true));
    imprinter->blPrintEnabled = 1;
    EXPECT_EQ(QXStopJob(0, &handle), 0);
    EXPECT_EQ(imprinter->blPrintEnabled, 0);
    EXPECT_FALSE(imprinter->blMotorRunning);
    EXPECT_FALSE(dev->imprinterState().motorRunning);
    EXPECT_FALSE(dev->imprinterState().headEnabled);
}

}  // namespace
