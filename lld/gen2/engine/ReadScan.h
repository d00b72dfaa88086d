// Read-out side of a scan job: the status list handed to the caller, the
// end-of-page padding, and the image kinds of the page information.
#pragma once

#include <cstdint>
#include <string>

#include "ImagePacketHeader.h"
#include "QXDriver.h"

class CExtPipe;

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

// Zeroes [from, to) of a read buffer, skipping bytes an earlier fill left
// zero there (the item's known zero run). Every other write into a buffer
// that may hold that run, the caller's included, goes to NoteBufferWritten.
void ZeroBuffer(CScannerManagerScannerItem* item, uint8_t* from, uint8_t* to);
// [from, to) holds zeros already (a zeroed allocation): the run.
void NoteBufferZero(CScannerManagerScannerItem* item, uint8_t* from, uint8_t* to);
void NoteBufferWritten(CScannerManagerScannerItem* item, const uint8_t* from, const uint8_t* to);
// The buffer holding the run was freed or replaced.
void ForgetZeroRun(CScannerManagerScannerItem* item);

// One read request of the read-out thread.
struct READSCAN_PARAM {
    uint8_t* pBuffer;      // front bytes
    uint8_t* pBufferRear;  // rear bytes when both sides come in one call; null drops them
    uint32_t dwBufferSize;
    uint32_t dwEffectiveSize;  // out: image bytes placed, padding not counted
    uint32_t blEOP;
    uint32_t blEOF;  // the page goes on in the next scan call
    uint32_t blEOS;
    int64_t lStatusLong;  // left 0: a status is reported through the item
    int64_t lMessageLong;
};

// Fills one request from the final pipes and pads at the end of a page: 1
// while data keep coming, 0 when a status or a message stopped the request.
// The effective size is stored and the unfilled rest zeroed on every return.
// `pageEnds`: the request holds the page's last bytes; when they end a data
// packet, the end packet after them is waited for and taken with the request.
uint32_t ReadScanInternal(CScannerManagerScannerItem* item, READSCAN_PARAM* request, bool pageEnds = false);
// Take the next packet header into the read state: 1 go on, 0 a status was
// stored in the item (or, page reader, no header was there without waiting).
uint32_t GetImageToBufferContinuousScan(CScannerManagerScannerItem* item);
uint32_t GetImageToBufferPageScan(CScannerManagerScannerItem* item);
// The five header lines of a packet read, `side` before each (" (Front)").
void LogPacketHeader(const char* side, const ImagePacketHeader& header);
// Reads a MICR packet's 24-byte head and 80 characters into the item's record.
void ReadMicrRecord(CScannerManagerScannerItem* item, CExtPipe* pipe);
// Drops the unread rest of the current packet.
void ReadScanWithdrawBuffer(CScannerManagerScannerItem* item);

// Name of the read-out's raw dump of a page: "<device>-APRaw<side><page>" with
// ".jpg" for device JPEG, ".raw" otherwise.
std::string APRawName(const char* device, const char* side, uint32_t page, bool jpeg);

// Read-out thread of one scan call; the argument is the item.
void* APReadThread(void* item);
// Starts the scan call's read-out: 0, -2000 while the last call's read-out
// has not been stopped (a second reader on the pipes), -2023 when no thread
// can be made.
long StartAPReadThread(CScannerManagerScannerItem* item);
// Ends the read-out after its current callback and joins it. Called on the
// read-out thread itself (an export called from the callback), it only asks
// the delivery to end.
void StopAPReadThread(CScannerManagerScannerItem* item);
// True on the thread that delivers the item's data, i.e. inside its callback.
bool IsAPReadThread(CScannerManagerScannerItem* item);
// Holds the item's job lock, which serialises the job exports of one device;
// takes nothing when not asked to or on the item's read-out thread.
class ItemJobLock {
public:
    ItemJobLock(CScannerManagerScannerItem* item, bool take);
    ~ItemJobLock();
    ItemJobLock(const ItemJobLock&) = delete;
    ItemJobLock& operator=(const ItemJobLock&) = delete;

private:
    CScannerManagerScannerItem* item_;
};
// Stores the caller's block size, making the read-out buffer hold at least
// one block: 0, or -2006 when it cannot grow.
long SetAPBlockSize(CScannerManagerScannerItem* item, uint32_t blockSize);

// Raises the cancel request of the job's current page.
void DoCancel(CScannerManagerScannerItem* item);
// Whether image reads on the USB transport end at once: set by a cancel that
// cuts the page (feature 61), cleared with the cancel.
void AbortImageReads(CScannerManagerScannerItem* item, bool on);
