// A generation-1 scan job over the emulated scanner for the tests: the job
// parts of JobModel.h over the scan-job bench, the job's own steps and a
// check that a job left nothing behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IOThread.h"
#include "JobBench.h"
#include "JobModel.h"

namespace jobrig {

class JobRig : public bench::JobBench {
protected:
    void SetUp() override
    {
        JobBench::SetUp();
        device.loadPaper({scansim::Page::solid(16, 0), scansim::Page::solid(16, 0)});
        UseModel({}, ModelAnswers());
        IoStub::Get().steps.clear();
        IoStub::Get().filled = 0;
        IoStub::Get().afterFirstPacket = nullptr;
        gJobWorkerEntries = kRigWorkers;
        gScanJobSteps = kJobSteps;
        std::memset(&gBatchScanParameter, 0, sizeof gBatchScanParameter);
        record = Record();
        Keep(record);
    }
    void TearDown() override
    {
        if (blAPJobWorking)
            EndScanJob();
        ExpectNothingLeft();
        gJobWorkerEntries = {};
        dwMessageStatus = dwMessageStatusLong = 0;
        JobBench::TearDown();
    }
    // A model of `features` with `answers`; the inquiry data the device's.
    void UseModel(std::vector<Device_Features> features, const ModelAnswers& answers)
    {
        Use({});
        features.push_back(0);
        model = std::make_unique<TestModel>(features.data(), answers);
        pScanner = model.get();
    }
    // The job's own threads, the IO thread reading the sheets the test loads.
    void UseIoThread()
    {
        gJobWorkerEntries = {IOThread, DeDuplexThread, ImageProcesingThread, ImageProcess2Thread};
        device.keepDataIn(false);
        device.loadPaper({});
    }
    // Gray 8 from the feeder: 64 pixels, 100 lines.
    static tagScanParameter Record()
    {
        tagScanParameter p = GrayRecord();
        p.Width = p.PixelNum = 64;
        p.Length = p.LineNum = 100;
        return p;
    }
    static void Keep(const tagScanParameter& p)
    {
        gSaveScanParameter = p;
        blScanParameterAccepted = 1;
    }
    static void Script(std::vector<Step> steps) { IoStub::Get().steps = std::move(steps); }
    // One simplex page whose release reports the feeder state and the job's end.
    static std::vector<Step> Page(uint32_t size, uint8_t adf = 0, uint8_t finished = 1)
    {
        return {Data(size), Packet(kPacketEndOfPage), Release(adf, finished)};
    }
    static void ExpectNothingLeft()
    {
        EXPECT_EQ(pAllocBuffer, nullptr);
        for (CExtPipe* pipe : PipeCreated)
            EXPECT_EQ(pipe, nullptr);
        for (unsigned slot = 0; slot < kSlotCount; ++slot)
            EXPECT_EQ(PipeOfSlot(static_cast<JobPipeSlot>(slot)), nullptr) << slot;
        for (QxThread* t : {&threadIO, &threadDeMux, &threadImageProcess, &threadImageProcess2, &threadJPEGDec})
            EXPECT_FALSE(IsValidQxThread(t));
        EXPECT_EQ(pImageProcessObj, nullptr);
        EXPECT_EQ(pImageProcessRearObj, nullptr);
        EXPECT_EQ(ReadScanStatus.pReadPipe, nullptr);
        EXPECT_EQ(blThreadScanning, 0);
    }
    void ExpectStatus(uint32_t shortStatus, uint32_t longStatus) const { ExpectPair(shortStatus, longStatus); }

    tagScanParameter record = {};
};

}  // namespace jobrig
