// Backing-plate lines of feeder scanners and the padding colour of each side.
#pragma once

struct CScannerManagerScannerItem;

// Reads and processes the background unless the stored one still fits.
int GetBackgroundToBuffer(CScannerManagerScannerItem* item);
// For devices that scan the background themselves: nothing to do.
int ScanBackgroundToBuffer(CScannerManagerScannerItem* item);
// Padding colour of each side from the background, else from the gamma table.
int CountingPaddingValues(CScannerManagerScannerItem* item);
