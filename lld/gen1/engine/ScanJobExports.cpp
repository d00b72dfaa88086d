// Scan parameters and the scan-job exports: parameter record, job and page
// start and end, cancel and the end-of-page query.
#include <cstring>

#include "Scanner.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "QxExport.h"
#include "ScanInitial.h"
#include "ScanJob.h"
#include "ScanModes.h"
#include "ScanParameterCheck.h"
#include "DriverExports.h"

namespace {

// The four Flags steps stand in for a real job by moving only the shared flags, so the exports can
// run without pipes or workers. The page count and the cancel flag change under csScanningStatus,
// the section DoCancel takes before it looks at them.
bool FlagsStartJob()
{
    QxSectionGuard guard(&csScanningStatus);
    dwScanningPage = 0;
    dwAPEndingPage = 0;
    blAPJobWorking = 1;
    blThreadScanning = 1;
    return true;
}

// Drops a cancel left from an earlier page, which would otherwise reach the new one. While
// blScanFromMemory is set, a pending cancel survives the page start.
bool FlagsStartPage()
{
    if (!blScanFromMemory) {
        QxSectionGuard guard(&csScanningStatus);
        blCancelFlag = 0;
    }
    return true;
}

// Clearing blAPJobWorking here makes each flag-only job one page long: StopScan sees the flag down
// right after this step and runs FlagsEndJob.
bool FlagsEndPage()
{
    {
        QxSectionGuard guard(&csScanningStatus);
        dwAPEndingPage = dwScanningPage;
    }
    blThreadScanning = 0;
    blAPJobWorking = 0;
    return true;
}

// With the page count back at 0, a later DoCancel has no effect until StartScan counts a page
// again.
bool FlagsEndJob()
{
    QxSectionGuard guard(&csScanningStatus);
    blScanFromMemory = 0;
    dwScanningPage = 0;
    blCancelFlag = 0;
    return true;
}

void SetScanningPage(uint32_t page)
{
    QxSectionGuard guard(&csScanningStatus);
    dwScanningPage = page;
}

// Maps a failed step to kExportKeepStatus rather than 0, for failures whose status pair has
// already been recorded.
constexpr uint8_t Keep(bool ok) { return ok ? uint8_t{1} : kExportKeepStatus; }

}  // namespace

void LogScanParameter(const char* side, const tagScanParameter& p, bool extScanParam2)
{
    struct Field {
        const char* name;
        unsigned value;
    };
    // The log order is fixed, so the fields are split into three tables around ExtScanParam, which
    // is printed in hex, and lensPosition.
    const Field first[] = {
        {"Left", p.Left},
        {"Top", p.Top},
        {"Width", p.Width},
        {"Length", p.Length},
        {"PixelNum", p.PixelNum},
        {"LineNum", p.LineNum},
        {"ScanMode", p.ScanMode},
        {"ScanMethod", p.ScanMethod},
        {"BitPerPixel", p.BitPerPixel},
        {"ScanSpeed", p.ScanSpeed},
        {"Contrast", p.Contrast},
        {"Brightness", p.Brightness},
        {"HTPatternNo", p.HTPatternNo},
        {"Highlight", p.Highlight},
        {"Shadow", p.Shadow},
        {"ColorFilter", p.ColorFilter},
        {"Invert", p.Invert},
        {"IntelligentMultiFeedStyle", p.IntelligentMultiFeedStyle},
    };
    const Field second[] = {
        {"RExposure", p.RExposure}, {"GExposure", p.GExposure}, {"BExposure", p.BExposure},
        {"XRes", p.XRes},           {"YRes", p.YRes},           {"RGain", p.RGain},
        {"GGain", p.GGain},         {"BGain", p.BGain},
    };
    const Field third[] = {
        {"byBackgroundLines", p.byBackgroundLines},
        {"byPagesThisJob", p.byPagesThisJob},
        {"EnableBatchScan", p.EnableBatchScan},
        {"wPaperLength", p.wPaperLength},
        {"ExtIndex", p.ExtIndex},
        {"ExtSize", p.ExtSize},
        {"MaxPaperScan", p.byPagesThisJob},
        {"UltraSonicIntension", p.UltraSonicIntension},
        {"CompressionArgument", p.CompressionArgument},
        {"HiWordLength", p.HiWordLength},
        {"HiWordLineNum", p.HiWordLineNum},
    };
    for (const Field& f : first)
        DbgPrintf(1, "%s.ScanParameter.%s = %i", side, f.name, static_cast<int>(f.value));
    DbgPrintf(1, "%s.ScanParameter.ExtScanParam = 0x%X", side, static_cast<unsigned>(p.ExtScanParam));
    for (const Field& f : second)
        DbgPrintf(1, "%s.ScanParameter.%s = %i", side, f.name, static_cast<int>(f.value));
    DbgPrintf(1, "%s.ScanParameter.lensPosition = %i", side, static_cast<int>(p.lensPosition));
    for (const Field& f : third)
        DbgPrintf(1, "%s.ScanParameter.%s = %i", side, f.name, static_cast<int>(f.value));
    if (extScanParam2)
        DbgPrintf(1, "%s.ScanParameter.ExtScanParam2 = 0x%0X", side, static_cast<unsigned>(p.ExtScanParam2));
}

// The initialisers are positional and all four steps share one signature, so a swapped pair would
// still compile; keep the order of ScanJobSteps.
const ScanJobSteps kJobFlagSteps = {FlagsStartJob, FlagsStartPage, FlagsEndPage, FlagsEndJob};
const ScanJobSteps kJobSteps = {StartJob, StartPage, EndPage, EndJob};
// A modifiable copy, so replacing steps here leaves kJobSteps intact for restoring them.
ScanJobSteps gScanJobSteps = kJobSteps;

QXAPI uint8_t SetScanParameter(tagScanParameter* parameter)
{
    return RunExport("=> SetScanParameter", "<= SetScanParameter ret=%d", kExportDevice, [parameter] {
        CheckExportArgument(parameter);
        // Read once, so that taking the I/O lock and releasing it in Bracket rest on the same
        // answer even if the flag changes meanwhile.
        const bool inJob = blAPJobWorking != 0;
        if (!inJob && !pIo->IoLockStart())
            return uint8_t{0};
        // Releases the I/O lock on whichever return leaves the lambda. During a job no lock was
        // taken here, so io is null and the destructor does nothing.
        struct Bracket {
            IoObject* io;
            ~Bracket()
            {
                if (io)
                    io->IoLockEnd();
            }
        } bracket{inJob ? nullptr : pIo};

        if (!inJob && !DoLightCheck())
            return kExportKeepStatus;
        LogScanParameter("AP", *parameter, true);
        // A running job keeps its record. A differing one only logs a warning, and the call still
        // returns 1 without putting the new values into effect.
        if (inJob) {
            if (std::memcmp(parameter, &gSaveScanParameter, sizeof gSaveScanParameter))
                DbgPrintf(1, "WARNING: AP transfer different scan parameter, we afread it will make error in the "
                             "next steps.");
            else
                DbgPrintf(1, "AP transfer same scan parameter, we bypass it");
            return uint8_t{1};
        }
        // The copy comes before the check because CheckScanParameter reads gSaveScanParameter, not
        // the caller's record. A refused record therefore stays there, and blScanParameterAccepted
        // at 0 is what keeps StartScan from using it.
        std::memcpy(&gSaveScanParameter, parameter, sizeof gSaveScanParameter);
        blScanParameterAccepted = 0;
        if (!CheckScanParameter())
            FailExport(151, 2005);
        // A device-JPEG request is derived at once, with the device's NVM
        // edges as the job start reads them: a plan that runs stages over the
        // JPEG bytes is refused before the job sends any scan command.
        if (IsDeviceJpegMode(gSaveScanParameter.ScanMode)) {
            if (!LoadModelNvmData())
                return kExportKeepStatus;
            if (!pScanner->SetScanParameter(&gSaveScanParameter))
                FailExport(151, 2005);
        }
        blScanParameterAccepted = 1;
        return uint8_t{1};
    });
}

// Resets what the previous job left behind and builds nothing. Pipes and workers come with the
// first StartScan, which finds blAPJobWorking clear.
QXAPI uint8_t StartScanJob()
{
    return RunExport("=>StartScanJob", "<=StartScanJob out = %i", kExportPlain, [] {
        std::memset(bSkewAngle, 0xFF, sizeof bSkewAngle);
        std::memset(&gFirmwareScanParameter, 0, sizeof gFirmwareScanParameter);
        blHadSendScanParameter = 0;
        blHadSendGammaTable = 0;
        return uint8_t{1};
    });
}

QXAPI uint8_t StartScan()
{
    return RunExport("=> StartScan", "<= StartScan ret=%d", kExportDevice, [] {
        DbgPrintf(1, "Thread Scanning=%d APjobWorking=%d", blThreadScanning, blAPJobWorking);
        // Only the first page of a job builds it. Later calls find blAPJobWorking still set and go
        // straight to the page start.
        if (!blAPJobWorking) {
            // The job derives its device record from the kept one.
            if (!blScanParameterAccepted)
                FailExport(151, 2005);
            // StartJob may fail halfway, so EndJob has to free what was already built. The page
            // count goes to 0 so that DoCancel sees no page, and the failure pair from StartJob is
            // kept.
            if (!gScanJobSteps.StartJob()) {
                gScanJobSteps.EndJob();
                SetScanningPage(0);
                return kExportKeepStatus;
            }
        }
        const uint32_t started = gScanJobSteps.StartPage() ? 1 : 0;
        uint32_t page;
        {
            QxSectionGuard guard(&csScanningStatus);
            // Counts the page only if its start succeeded: the first page takes the count from 0
            // to 1. The copy lets the log line run outside the section.
            page = dwScanningPage += started;
        }
        DbgPrintf(1, " Start scan pge %d", static_cast<int>(page));
        return uint8_t{1};
    });
}

QXAPI uint8_t StopScan()
{
    return RunExport("=> StopScan", "<= StopScan ret=%d", kExportPlain, [] {
        blStopScanHasMessage = 0;
        bool ok = true;
        if (!blAPJobWorking) {
            DbgPrintf(1, " not in scanning state do nothing");
        } else {
            ok = gScanJobSteps.EndPage();
            DbgPrintf(1, "  %d page end", static_cast<int>(dwScanningPage));
            // Tested again because EndPage clears the flag when the job is over; otherwise the job
            // stays built for the next StartScan.
            if (!blAPJobWorking) {
                DbgPrintf(1, "Do End Job ");
                // EndJob runs before its result is combined with ok, since ok && EndJob() would
                // skip the release after a failed page.
                const bool job = gScanJobSteps.EndJob();
                ok = ok && job;
            }
        }
        // A message raised during the page end also counts as a failure, even when both steps
        // succeeded.
        return Keep(ok && !blStopScanHasMessage);
    });
}

QXAPI void DoCancel()
{
    DbgPrintf(1, "=> DoCancel");
    {
        QxSectionGuard guard(&csScanningStatus);
        // Without a started page there is nothing to cancel, and the flag is left as it was.
        if (dwScanningPage)
            blCancelFlag = 1;
    }
    DbgPrintf(1, "<= DoCancel ");
}

QXAPI uint8_t EndScanJob()
{
    return RunExport("=>EndScanJob", "<=EndScanJob out = %i", kExportPlain, [] {
        if (blAPJobWorking != 1)
            return uint8_t{1};
        DbgPrintf(1, "EndScanJob have job stop");
        uint32_t pages;
        {
            // The count is copied out so that the section is not held across DoCancel and
            // StopScan.
            QxSectionGuard guard(&csScanningStatus);
            pages = dwScanningPage;
        }
        bool ok = true;
        if (pages) {
            // Cancels only when no failure is recorded yet; with one, StopScan alone is left to
            // end the page.
            if (!dwStatusLong)
                DoCancel();
            ok = StopScan() == 1;
        }
        // A job without a page ignores the cancel, and a duplex job with a
        // recorded failure keeps going for its rear side: end either here,
        // keeping the pair already recorded.
        if (blAPJobWorking) {
            // EndJob may record a status of its own, so the earlier pair is saved first. It is put
            // back only if the long status was nonzero; otherwise whatever EndJob recorded stands.
            const uint32_t shortStatus = dwStatus, longStatus = dwStatusLong;
            blAPJobWorking = 0;
            const bool job = gScanJobSteps.EndJob();
            if (longStatus) {
                dwStatus = shortStatus;
                dwStatusLong = longStatus;
            }
            ok = ok && job;
        }
        return Keep(ok);
    });
}

// Only reads the flag, so a caller can poll it during a page without changing the status pair or
// the page count.
QXAPI uint8_t GetEOPStatus()
{
    DbgPrintf(1, "=> GetEOPStatus");
    const uint8_t end = ReadScanStatus.blEndOfPage;
    DbgPrintf(1, "<= GetEOPStatus ret=%d", end);
    return end;
}
