// The emulated scanner as the current device, with a device that accepts
// gray 8-bit feeder records, and job steps a test scripts.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ScanJob.h"
#include "ServiceBench.h"
#include "gen1_inquiry_record.h"

namespace bench {

// Job steps that note each call and give the results set here.
struct Script {
    // One instance shared by the whole process, because the steps capture nothing and reach their
    // settings and call list through here.
    static Script& Get()
    {
        static Script script;
        return script;
    }
    std::vector<std::string> calls;
    bool startJob = true, endPage = true, endJob = true;
    bool endPageEndsJob = true, endPageMessage = false;
    // Copied to the global status pair only when startJob is false.
    uint32_t startJobStatus[2] = {127, 2006};
    uint32_t endJobStatus[2] = {0, 0};

    static ScanJobSteps Steps()
    {
        return {[] {
                    Script& s = Get();
                    s.calls.push_back("start job");
                    // A scripted failure returns before the flag steps run, so the job flags stay
                    // as they were.
                    if (!s.startJob) {
                        dwStatus = s.startJobStatus[0];
                        dwStatusLong = s.startJobStatus[1];
                        return false;
                    }
                    return kJobFlagSteps.StartJob();
                },
                [] {
                    Get().calls.push_back("start page");
                    return kJobFlagSteps.StartPage();
                },
                [] {
                    Script& s = Get();
                    s.calls.push_back("end page");
                    // By default the end of a page also ends the job; a test clears endPageEndsJob
                    // to keep the job working for further pages.
                    if (s.endPageEndsJob)
                        blAPJobWorking = 0;
                    if (s.endPageMessage)
                        blStopScanHasMessage = 1;
                    return s.endPage;
                },
                [] {
                    Script& s = Get();
                    s.calls.push_back("end job");
                    kJobFlagSteps.EndJob();
                    // Only the second value decides: {5, 0} leaves the globals alone. The pair is
                    // stored after the flag steps, so it is what the caller finds.
                    if (s.endJobStatus[1]) {
                        dwStatus = s.endJobStatus[0];
                        dwStatusLong = s.endJobStatus[1];
                    }
                    return s.endJob;
                }};
    }
};

class JobBench : public ServiceBench {
protected:
    void SetUp() override
    {
        // Set before the base set-up, so the device already answers with this inquiry record when
        // that runs.
        device.setInquiry(GrayFeederInquiry());
        ServiceBench::SetUp();
        // The script outlives each test, so it returns to its defaults here, which also empties
        // the call list. Tests change it after SetUp.
        Script::Get() = Script();
        gScanJobSteps = Script::Steps();
        ResetJob();
    }
    void TearDown() override
    {
        // Puts the global job state, the step table and the accepted flag back before the base
        // class tears down, so nothing scripted reaches the next test.
        ResetJob();
        gScanJobSteps = kJobSteps;
        blScanParameterAccepted = 0;
        ServiceBench::TearDown();
    }
    static void ResetJob()
    {
        // These are globals that a finished or failed test would otherwise leave set.
        blAPJobWorking = blThreadScanning = blCancelFlag = blScanFromMemory = blStopScanHasMessage = 0;
        dwScanningPage = dwAPEndingPage = 0;
    }
    // A device that accepts gray 8-bit feeder records.
    static scansim::Gen1InquiryRecord GrayFeederInquiry()
    {
        scansim::Gen1InquiryRecord inquiry;
        inquiry.set(60, 0x40).set(61, 0xFE).scanMethods(0xFC).pixelUnits(4, 4, 4, 4, 4, 4);
        return inquiry;
    }
    static tagScanParameter GrayRecord()
    {
        tagScanParameter p = {};
        p.ScanMode = 2;
        p.BitPerPixel = 8;
        p.ScanMethod = 1;
        p.XRes = p.YRes = 300;
        // The pixel and line counts match a 300 by 300 window at 300 dpi. A test that changes the
        // resolution or window must adjust them too, as nothing here recomputes them.
        p.Width = p.Length = p.PixelNum = p.LineNum = 300;
        return p;
    }
    std::vector<std::string>& Calls() { return Script::Get().calls; }
    // Each command of the transcript; READ and SEND with data type and qualifier.
    std::vector<std::string> BenchCommands() const
    {
        std::vector<std::string> out;
        for (const scansim::Record& r : device.transcript()) {
            char text[32];
            // The qualifier is joined high byte first: bytes 0x01 and 0x02 print as 0x0102. Other
            // commands show only their operation code.
            if (r.block[0] == 0x28 || r.block[0] == 0x2A)
                std::snprintf(text, sizeof text, "%s 0x%X 0x%04X", r.block[0] == 0x28 ? "READ" : "SEND", r.block[2],
                              r.block[4] << 8 | r.block[5]);
            else
                std::snprintf(text, sizeof text, "0x%02X", r.block[0]);
            out.push_back(text);
        }
        return out;
    }
};

}  // namespace bench
