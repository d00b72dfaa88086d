// The background steps against the emulated scanner behind DoIo: a model
// whose duplex answers a test sets, the job's records, and the backing
// plate's bytes as each side should hold them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Background.h"
#include "IOThread.h"
#include "ScanInitial.h"
#include "ScanJob.h"
#include "ServiceBench.h"
#include "Transcript.h"
#include "calibration_reference.h"
#include "DriverExports.h"

namespace bench {

// A model without stages whose derived record and duplex answers are set.
class PlanModel : public CScanner {
public:
    explicit PlanModel(const Device_Features* list) : CScanner(list) {}
    void InitializeNewScanParameter() override { NewScanParameter = device; }
    void InitializeImageVariables() override {}
    void InitializeBackgroundVariables() override {}
    void GetImageProcessVariable(unsigned, unsigned* count, CImageProcess_InitializeParameter** steps) override
    {
        *count = 0;
        *steps = nullptr;
    }
    uint32_t GetDuplexMode(tagScanParameter* p) override
    {
        askedMode = p->ScanMode;
        return duplexMode;
    }
    void GetDeMuxDuplexInformation(uint8_t* flag, uint32_t* u) override
    {
        *flag = interleaved;
        *u = unit;
    }
    tagScanParameter device{};
    uint32_t duplexMode = 0;
    uint8_t interleaved = 1;
    uint32_t unit = 1;
    uint8_t askedMode = 0xFF;
};

// `pattern` repeated over `size` bytes.
inline Bytes Repeat(const Bytes& pattern, size_t size)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = pattern[i % pattern.size()];
    return out;
}

inline Bytes Cut(Bytes b, size_t size)
{
    b.resize(size, 0);
    return b;
}

class BackgroundBench : public ServiceBench {
public:
    // The backing plate of each side, repeated over its lines.
    static const Bytes& FrontPlate()
    {
        static const Bytes b = {10, 11, 12, 13, 14, 15, 16};
        return b;
    }
    static const Bytes& RearPlate()
    {
        static const Bytes b = {100, 101, 102, 103, 104};
        return b;
    }

protected:
    void SetUp() override
    {
        ServiceBench::SetUp();
        Fresh();
        device.calibration().setBacking(FrontPlate(), RearPlate());
        device.calibration().setup(scansim::reference::Strip(4, 3, 1, 0, {0, 200, 0}, 3));
    }
    void TearDown() override
    {
        Fresh();
        gScanJobSteps = kJobSteps;
        pScanner = nullptr;
        ServiceBench::TearDown();
    }
    static void Fresh()
    {
        DoClearBackground();
        blGammaTableChanged = 0;
        blBackgroundHaveError = 0;
        dwBackgroundPixels = 0;
        blHadSendScanParameter = blHadSendGammaTable = 0;
        std::memset(&gFirmwareScanParameter, 0, sizeof gFirmwareScanParameter);
        std::memset(bPaddingValues, 0xDC, sizeof bPaddingValues);
        blScanFromMemory = 0;
        blAPJobWorking = 0;
        blIsBackgroundComplete = blAPWaitingBackground = 0;
        gdwDebugLevel = 1;
    }
    // A plan model with `features`; the device's pixel units 8 and its width
    // `width` pixels at 300 dpi.
    PlanModel& Plan(std::vector<Device_Features> features, uint16_t width = 32)
    {
        Use({});
        features.push_back(0);
        plan = std::make_unique<PlanModel>(features.data());
        pScanner = plan.get();
        for (unsigned at = 54; at <= 59; ++at)
            InquiryData[at] = 8;
        InquiryData[85] = uint8_t(width >> 8);
        InquiryData[86] = uint8_t(width);
        InquiryData[91] = 0x80;
        return *plan;
    }
    // Gray 8 at 300 dpi, `pixels` wide, `lines` background lines.
    static tagScanParameter Gray(uint8_t method, uint16_t pixels = 32, uint8_t lines = 2)
    {
        tagScanParameter p{};
        p.ScanMode = 2;
        p.ScanMethod = method;
        p.BitPerPixel = 8;
        p.PixelNum = p.Width = pixels;
        p.LineNum = p.Length = 8;
        p.XRes = p.YRes = 300;
        p.byBackgroundLines = lines;
        p.byPagesThisJob = 1;
        return p;
    }
    // The job's records as the job start leaves them.
    void Job(const tagScanParameter& client, const tagScanParameter& derived)
    {
        if (plan && pScanner == plan.get())
            plan->device = derived;
        pScanner->SetScanParameter(&client);
        gSaveScanParameter = client;
        gNewScanParameter = derived;
    }
    // The IO thread's set-up of that job, from a fresh transcript.
    bool SetUpJob(const tagScanParameter& client, const tagScanParameter& derived)
    {
        Job(client, derived);
        device.clearTranscript();
        return IOThreadJobSetUp(derived, window, tables);
    }
    void DuplexDevice(uint8_t mode, uint16_t interleaveLines = 0)
    {
        scansim::ScanSetup s;
        s.duplexMode = mode;
        s.interleaveLines = interleaveLines;
        device.setScanSetup(s);
    }
    // Lengths of the background READs (0x9B) and image READs since the mark.
    std::vector<uint32_t> Reads(uint8_t dataType) const
    {
        std::vector<uint32_t> out;
        for (const scansim::Record& r : Commands(0x28, dataType))
            out.push_back(Length(r));
        return out;
    }
    Bytes FrontSide() const
    {
        return pBackgroundFront ? Bytes(pBackgroundFront, pBackgroundFront + dwBackgroundSizeOneSide) : Bytes{};
    }
    Bytes RearSide() const
    {
        return pBackgroundRear ? Bytes(pBackgroundRear, pBackgroundRear + dwBackgroundSizeOneSide) : Bytes{};
    }

    std::unique_ptr<PlanModel> plan;
    uint8_t window[79] = {};
    uint8_t tables[128] = {};
};

}  // namespace bench
