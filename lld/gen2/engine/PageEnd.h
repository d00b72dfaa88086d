// Page start and page end of a scan job: what a scan call's read-out starts
// from, and whether the job goes on after the caller has had its page.
#pragma once

#include "ImagePacketHeader.h"

struct CScannerManagerScannerItem;
class CExtPipe;

// Resets the read state for the page (or rear side) a scan call delivers.
bool StartPage(CScannerManagerScannerItem* item);
// Reads what is left of the page up to the device's release, keeps its status
// and message, hands a duplex multi-feed on to the rear page and decides
// whether the job goes on (dwInJob cleared when not). False when a status was
// stored in lLastStatus.
bool EndPage(CScannerManagerScannerItem* item);
// Reads `pipe` up to a release-unit packet (with `finishing`, one that
// finishes the job), skipping payloads, in `rear` too for image data; that
// packet, or a finishing one with -2999 when the pipe fails.
ImagePacketHeader SkipToRelease(CExtPipe* pipe, CExtPipe* rear, const char* side, bool finishing);
