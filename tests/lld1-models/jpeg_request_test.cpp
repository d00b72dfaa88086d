// A device-JPEG request (modes 7 to 11) whose derivation plans an image stage
// is refused: a stage reads lines of pixels, the device sends JPEG streams.
// One row per rule that scales or cuts in those modes, each beside a request
// of the same class that plans no stage; and the refusal through the exports,
// before the job sends the device anything.
#include <cstring>
#include <string>
#include <vector>

#include "ImageProcess.h"
#include "ModelFixture.h"
#include "lld1.h"
#include "DriverExports.h"
#include "NVMRecord.h"
#include "sim_io.h"

namespace {

using Inquiry = scansim::Gen1InquiryRecord;

// A device that makes JPEG, of 8 bits a channel, on the feeder; the device
// maxima words (byte 39 bit 5) of 300 dpi for the classes that read them.
Inquiry JpegDevice()
{
    Inquiry r;
    r.deviceJPEG().scanMethods(0xFC).set(60, 0x40).set(61, 0xFE);
    r.resolutionWords(300, 300, 300, 300);
    return r;
}

std::string FirstStage(CScanner& m)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(0, &count, &steps);
    return count ? ImageProcessListText(1, steps) : "";
}

// The emulated scanner as the exports' device while it lives.
struct ExportDevice {
    scansim::Device device{scansim::Generation::One};
    scansim::SimIo io{device};
    ExportDevice() { pIo = &io; }
    ~ExportDevice() { pIo = nullptr; }
    // Each command sent: its operation code and data type.
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const scansim::Record& r : device.transcript())
            sent.push_back(std::to_string(r.block[0]) + " " + std::to_string(r.block[2]));
        return sent;
    }
};

struct JpegCase {
    const char* rule;
    const char* className;
    uint8_t mode;
    uint16_t res;        // refused: the rule plans a stage at it
    uint16_t plainRes;   // accepted: no rule applies
};

const JpegCase kCases[] = {
    {"75-dpi floor, every mode", "CHesdrin", 7, 50, 300},
    {"75-dpi floor and the width it aligns, gray JPEG", "CHesdrin", 11, 60, 150},
    {"201-300 dpi band", "CLurvantRi", 7, 300, 200},
    {"201-300 dpi band", "CHesdrinRi", 9, 250, 150},
    {"75-dpi floor up to mode 12", "CJorvest_600WITH300", 8, 50, 300},
    {"300-dpi ceiling in every mode", "CJorvest_600WITH300", 7, 600, 300},
    {"75-dpi floor from gray up", "CNolvert", 10, 60, 300},
    {"75-dpi floor from gray up", "CObrisk", 11, 50, 200},
    {"75-dpi floor with the device-JPEG modes", "CLurvantTamrikTiro", 7, 50, 300},
    {"device maxima, floor from mode 2", "COrvanth", 8, 50, 300},
    {"device maxima, ceiling from mode 2", "CSelvoth", 9, 600, 300},
    {"cap in every device mode", "CGilvast", 7, 600, 300},
    {"resolution step in every scan mode", "CWellisk", 7, 250, 300},
    {"resolution step in every scan mode", "CTalbrin", 11, 100, 150},
};

TEST(JpegRequest, StagePlannedOverDeviceJpegIsRefused)
{
    for (const JpegCase& c : kCases) {
        SCOPED_TRACE(std::string(c.className) + ", " + c.rule);
        ModelUnderTest m(c.className, JpegDevice());
        ASSERT_NE(m.model, nullptr);
        const uint8_t bits = c.mode == 11 ? 8 : 24;
        const tagScanParameter asked = CallerRecord(c.mode, bits, c.res, c.res);
        EXPECT_FALSE(m->SetScanParameter(&asked));
        EXPECT_EQ(m->NewScanParameter.ScanMode, c.mode) << "the device still sends JPEG";
        EXPECT_NE(FirstStage(*m.model), "") << "the refusal is the planned stage's";

        const tagScanParameter plain = CallerRecord(c.mode, bits, c.plainRes, c.plainRes);
        EXPECT_TRUE(m->SetScanParameter(&plain));
        EXPECT_EQ(FirstStage(*m.model), "");
    }
}

// CGilvast caps colour JPEG by the maxima of the modes other than 3 and 4
// (inquiry bytes 40 and 42), not by the colour maxima of bytes 44 and 46.
TEST(JpegRequest, GilvastCapsColourJpegByTheOtherModesMaxima)
{
    Inquiry inquiry = JpegDevice();
    inquiry.resolutionWords(300, 300, 600, 600);
    ModelUnderTest m("CGilvast", inquiry);
    ASSERT_NE(m.model, nullptr);
    const tagScanParameter jpeg = CallerRecord(7, 24, 600, 600);
    EXPECT_FALSE(m->SetScanParameter(&jpeg));
    EXPECT_EQ(+m->NewScanParameter.XRes, 300);
    // Raw colour is capped by bytes 44 and 46 (and scanned as device JPEG).
    const tagScanParameter colour = CallerRecord(4, 24, 600, 600);
    EXPECT_TRUE(m->SetScanParameter(&colour));
    EXPECT_EQ(+m->NewScanParameter.XRes, 600);
}

// A raw request the model scans as device JPEG is decoded before its stages
// run: the model does not refuse it (the job start decides on its plan).
TEST(JpegRequest, RawRequestScannedAsJpegIsNotRefusedForItsStages)
{
    ModelUnderTest m("CKestrune", JpegDevice());
    ASSERT_NE(m.model, nullptr);
    const tagScanParameter gray = CallerRecord(2, 8, 150, 150);
    EXPECT_TRUE(m->SetScanParameter(&gray));
    EXPECT_EQ(m->NewScanParameter.ScanMode, 11);
    EXPECT_NE(FirstStage(*m.model), "");
}

// Through the exports: SetScanParameter refuses with (151, 2005) after its
// lamp check, and the scan that follows sends nothing.
TEST(JpegRequest, RefusedBeforeAnyCommandOfTheJob)
{
    ModelUnderTest m("CHesdrin", JpegDevice());
    ASSERT_NE(m.model, nullptr);
    ExportDevice d;
    const tagScanParameter asked = CallerRecord(7, 24, 50, 50);
    EXPECT_EQ(SetScanParameter(const_cast<tagScanParameter*>(&asked)), 0);
    EXPECT_EQ(dwStatus, 151u);
    EXPECT_EQ(dwStatusLong, 2005u);
    EXPECT_EQ(StartScan(), 0);
    EXPECT_EQ(dwStatus, 151u);
    EXPECT_EQ(dwStatusLong, 2005u);
    EXPECT_EQ(d.Sent(), (std::vector<std::string>{"40 160"})) << "the lamp read alone";

    // The same job at 300 dpi is accepted.
    const tagScanParameter plain = CallerRecord(7, 24, 300, 300);
    EXPECT_EQ(SetScanParameter(const_cast<tagScanParameter*>(&plain)), 1);
    dwStatus = dwStatusLong = 0;
}

// The Wellisk classes cut the top of a two-sided page by -0.5 inch less the
// NVM leading-edge difference, in whole 1/300 inch: only a rear edge about
// half an inch before the front's plans no cut.
TEST(JpegRequest, WelliskDuplexJpegCutsUnlessTheEdgesAreHalfAnInchApart)
{
    ModelUnderTest m("CWellisk", JpegDevice());
    ASSERT_NE(m.model, nullptr);
    tagScanParameter asked = CallerRecord(7, 24, 300, 300);
    asked.ScanMethod = 4;
    for (const int16_t rearLeading : {0, 300, -250, -300}) {
        SCOPED_TRACE(rearLeading);
        NVMDATA nvm = {};
        nvm.LeadingEdgeADFRearPage = rearLeading;
        m->SetNvmData(&nvm);
        EXPECT_EQ(m->SetScanParameter(&asked), rearLeading == -300);
    }
}

// A Pellow root outside the Sarvint branch cuts the top of a duplex page by
// the device's NVM leading edges: SetScanParameter reads them (one NVM READ,
// no scan command) and refuses the request whose edges plan that cut.
TEST(JpegRequest, DuplexPellowRequestDerivedWithTheDevicesNvm)
{
    ModelUnderTest m("CDruskelKa", JpegDevice());
    ASSERT_NE(m.model, nullptr);
    ExportDevice d;
    tagScanParameter asked = CallerRecord(7, 24, 300, 300);
    asked.ScanMethod = 4;
    for (const int16_t rearLeading : {10, 70}) {
        SCOPED_TRACE(rearLeading);
        NVMDATA nvm = {};
        nvm.LeadingEgdeADFFrontPage = 10;
        nvm.LeadingEdgeADFRearPage = rearLeading;
        SwapNVMData(&nvm);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&nvm);
        d.device.setNvm(std::vector<uint8_t>(bytes, bytes + sizeof nvm));
        d.device.clearTranscript();
        const bool cut = rearLeading != 10;
        EXPECT_EQ(SetScanParameter(&asked), cut ? 0 : 1);
        EXPECT_EQ(dwStatus, cut ? 151u : 0u);
        EXPECT_EQ(d.Sent(), (std::vector<std::string>{"40 160", "40 105"})) << "the lamp and the NVM read alone";
        dwStatus = dwStatusLong = 0;
    }
    // A failed NVM read refuses the request with the transport's pair.
    d.device.addFault(scansim::Fault::status(1, scansim::Match(0x28, 0x69)));
    EXPECT_EQ(SetScanParameter(&asked), 0);
    EXPECT_EQ(dwStatus, 250u);
    EXPECT_EQ(dwStatusLong, 2023u);
    EXPECT_EQ(blScanParameterAccepted, 0);
    dwStatus = dwStatusLong = 0;
}

}  // namespace
