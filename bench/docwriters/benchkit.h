// What the document benchmarks share: a scan-like page, and runs of a
// command in a child process timed with their peak RSS.
#pragma once

#include <string>
#include <vector>

namespace benchkit {

// A scan-like A4 page (2480 x 3508 pixels, 300 dpi, JPEG): paper grain with
// lines of dark "words". Exits when it can't be written.
void makePage(const std::string& path);

struct Result {
    double seconds = 0;   // median over the repetitions
    long peakKiB = 0;     // largest over the repetitions
};

// Runs a command with its output discarded; wall time and peak RSS.
bool runDirect(char** argv, double& seconds, long& peakKiB);

// The same through a fresh copy of this program, whose main must hand
// "--launch COMMAND..." to launchMain first.
bool runOnce(const std::vector<std::string>& argv, double& seconds, long& peakKiB);

// For main: runs "--launch COMMAND..." and returns true with the exit status
// in `status`; false for any other command line.
bool launchMain(int argc, char** argv, int& status);

} // namespace benchkit
