// Background lines of a feeder job: taken once per set of client parameters,
// kept per side in the client's format, handed to the caller, and the
// padding colours of each side derived from them or from the gamma tables.
#pragma once

#include <cstdint>

// The stored background: one allocation holding the front side, then the
// rear side when the client scans both; its client keys (0xFFFFFFFF: none).
extern uint8_t* pBackgroundFront;
extern uint8_t* pBackgroundRear;
extern uint32_t dwBackgroundSizeOneSide;  // bytes of one side the last step asked for
extern uint32_t dwBackgroundPixels;
extern uint32_t dwBackgroundResolution;
extern uint32_t dwBackgroundMode;
extern uint32_t dwBackgroundMethod;
extern uint32_t dwBackgroundLines;
// Bytes of one side the allocation holds: a step that keeps an earlier
// buffer may ask for another size, and nothing reads past this.
extern uint32_t dwBackgroundHeldSizeOneSide;
// The last step failed and left zero-filled sides: the next one takes the
// background again.
extern uint8_t blBackgroundHaveError;

// Guarded by mutexBackgroundVars: the job's background step has ended; a
// caller waits for it.
extern uint8_t blIsBackgroundComplete;
extern uint8_t blAPWaitingBackground;

// The background step by a separate scan with its own window, and from the
// job's own scan. Failures leave zero-filled sides and
// blBackgroundHaveError; each ends with the completion hand-over. True.
bool ScanBackgroundToBuffer();
bool GetBackgroundToBuffer();
// bPaddingValues (DriverExports.h) from the stored background or, for other modes or
// without one, from the gamma tables' entries for level 220. True.
bool CountingPaddingValues();
// Frees the stored background and forgets its keys; the next step takes it
// again. True.
bool DoClearBackground();
// Sets blIsBackgroundComplete and wakes a caller that waits for it.
void CompleteBackground();
// Clears both completion flags; the job start calls it before its workers run.
void ResetBackgroundEvent();
