// The four job steps the scan-job exports run, through one table: the job
// start at the first page, the page start, the page end and the job end.
#pragma once

#include <cstdint>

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

// Stand-ins that move only the job flags until the engine's steps exist.
extern const ScanJobSteps kJobFlagSteps;
extern ScanJobSteps gScanJobSteps;
