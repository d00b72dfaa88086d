// Page mode: the I/O thread waits before each further sheet until a scan call
// (or a cancel) releases it. Releases are counted under the item's page-mode
// mutex, so none is lost when it comes before the wait, and no side polls.
#pragma once

#include <functional>

struct CScannerManagerScannerItem;

// Caller side: one release; nothing once the I/O thread has finished.
void PageModeRelease(CScannerManagerScannerItem* item);
// I/O thread: its first sheet in page mode is under way.
void PageModeFirstPage(CScannerManagerScannerItem* item);
// I/O thread: waits for a release and takes it.
void PageModeWait(CScannerManagerScannerItem* item);
// I/O thread, on every way out: later releases do nothing.
void PageModeFinished(CScannerManagerScannerItem* item);

// Batch mode: the I/O thread feeds the next sheet only once `mayFeed` holds
// (pages started, cancel); every change it depends on calls FeedGateOpen.
void FeedGateWait(CScannerManagerScannerItem* item, const std::function<bool()>& mayFeed);
void FeedGateOpen(CScannerManagerScannerItem* item);
