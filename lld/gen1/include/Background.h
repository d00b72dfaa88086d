// Background of a feeder job and the padding colours derived from it. The
// background lines themselves are not taken yet: both steps only complete.
#pragma once

#include <cstdint>

// Padding bytes: front triple 0-2, rear triple 3-5.
extern uint8_t bPaddingValues[6];
// Guarded by mutexBackgroundVars: the job's background step has ended; a
// caller waits for it.
extern uint8_t blIsBackgroundComplete;
extern uint8_t blAPWaitingBackground;

// The background step by a separate scan, and from the job's own scan; each
// ends with the completion hand-over. True.
bool ScanBackgroundToBuffer();
bool GetBackgroundToBuffer();
// bPaddingValues from the gamma tables' entries for level 220 by the
// caller's mode and filter. True.
bool CountingPaddingValues();
// Sets blIsBackgroundComplete and wakes a caller that waits for it.
void CompleteBackground();
