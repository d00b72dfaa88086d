// Read-out side of a scan job: the status list handed to the caller, the
// end-of-page padding, and the image kinds of the page information.
#pragma once

#include <cstdint>

#include "QXDriver.h"

struct CScannerManagerScannerItem;

constexpr unsigned kStatusListCodes = 6;  // codes ever filled in a list

// Clears the list and adds the status, the message (combined codes as their
// members) and the end-of-stack, end-of-feed and end-of-page codes, six at most.
void AnalyzeStatusToList(long status, long message, int blEOP, int blEOF, int blEOS, STATUSLIST* list);

// Fills `size` bytes with the padding colour in the form of the caller's scan
// mode and depth: 16-bit samples as host-order words, colour as R, G, B.
void EOPPaddingFor(uint32_t scanMode, unsigned bitsPerPixel, uint8_t* buffer, uint32_t size, const uint8_t* colour);
// The same by the item's caller-side scan parameters.
void EOPPadding(CScannerManagerScannerItem* item, uint8_t* buffer, uint32_t size, const uint8_t* colour);

// Image-kind bit of a scan mode and depth (dwModeFlags); 0 for none.
uint32_t ModeFlagsOf(uint32_t scanMode, unsigned bitsPerPixel);
// The kind bits a completed page keeps.
uint32_t PageEndModeFlags(uint32_t scanMode, uint32_t flags);
