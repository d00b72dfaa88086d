// Background of a feeder job and the padding colours derived from it. The
// background lines themselves are not taken yet: both steps only complete.
#pragma once

#include <cstdint>

// Guarded by mutexBackgroundVars: the job's background step has ended; a
// caller waits for it.
extern uint8_t blIsBackgroundComplete;
extern uint8_t blAPWaitingBackground;

// The background step by a separate scan, and from the job's own scan; each
// ends with the completion hand-over. True.
bool ScanBackgroundToBuffer();
bool GetBackgroundToBuffer();
// bPaddingValues (qxapi.h) from the gamma tables' entries for level 220 by the
// caller's mode and filter. True.
bool CountingPaddingValues();
// Sets blIsBackgroundComplete and wakes a caller that waits for it.
void CompleteBackground();
