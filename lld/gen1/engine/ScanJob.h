// The four job steps the scan-job exports run, through one table: the job
// start at the first page, the page start, the page end and the job end.
#pragma once

#include <cstdint>

#include "lld1.h"

struct ScanJobSteps {
    // Builds and starts the job; false leaves the failure pair.
    bool (*StartJob)();
    // Resets the read path for the next page; always true.
    bool (*StartPage)();
    // Ends the page; false on a failure status. Clears blAPJobWorking when
    // the job is over.
    bool (*EndPage)();
    // Releases everything the job start built.
    bool (*EndJob)();
};

// Steps that move only the job flags, for tests of the exports alone.
extern const ScanJobSteps kJobFlagSteps;
// The job's own steps (ScanInitial.h), and the steps the exports run: those
// unless replaced.
extern const ScanJobSteps kJobSteps;
extern ScanJobSteps gScanJobSteps;

// Logs every field of a scan-parameter record as "<side>.ScanParameter.<field>
// = <value>" in the driver's order; the ExtScanParam2 line only when asked.
void LogScanParameter(const char* side, const tagScanParameter& p, bool extScanParam2);
