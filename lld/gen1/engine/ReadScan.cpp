// The pull read: the caller's buffers filled from the read pipes, the page's
// events, end-of-page padding, pending messages and failures, and the MICR
// record of the latest MICR packet.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "Scanner.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "ExtPipe.h"
#include "IoObject.h"
#include "QxExport.h"
#include "ScanInitial.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

// Fills the caller's buffers from the read pipes. ReadScan and ReadScanEx build an IOStatus2 and
// call ReadScanEx2, whose loop repeats ReadStep until the buffer is full or a step fails. A step
// pads, zero-fills or copies bytes of the current packet; with nothing left to copy it fetches the
// next header, by one of two stage machines for page and continuous scans, and Transition turns
// the change of packet type into page events. Position and pending messages live in ReadScanStatus
// and GetBufferStatus between calls, so a job start or page start must have reset them before the
// first read.
uint32_t dwJPEGWidth;
uint32_t dwJPEGHeight;
uint32_t dwJPEGSize;
// Bytes 0 to 2 are the front's padding colour and bytes 3 to 5 the rear's; EOPPadding is handed a
// pointer to one of the halves. The start value 0xDC is level 220.
uint8_t bPaddingValues[6] = {0xDC, 0xDC, 0xDC, 0xDC, 0xDC, 0xDC};

namespace {

// Request bits in IOStatus2.dwFlags: call status_func with the running total after a step that
// filled bytes, zero-fill the rest of the buffer after a page's end or before a page's start in a
// continuous scan, and return the offset and size of the image bytes.
constexpr uint32_t kFlagProgress = 0x80000000u;
constexpr uint32_t kFlagBreakAfterEnd = 0x40000000u;
constexpr uint32_t kFlagBreakBeforeStart = 0x20000000u;
constexpr uint32_t kFlagEffective = 0x10000000u;

constexpr uint8_t kEvent = 0x80, kPageStart = 0x04, kPageEnd = 0x02, kMore = 0x01;

constexpr Device_Features kFeatureShortContinuousStart = 13;
constexpr Device_Features kFeatureReadOnInMultiFeed = 62;
constexpr Device_Features kFeatureJfifWrap = 67;
constexpr uint32_t kForwardShort = 187;

unsigned Low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// True when the rear side reaches the caller as a page of its own after the front: the front's
// packet sizes are then summed, because the rear pipe carries bytes without headers.
bool RearFollowsFront() { return gNewScanParameter.ScanMethod == 4 && !blTransferDuplexTwoSide; }

// Must run before the packet's size is added to dwFrontSize, as the position is the end of this
// packet: with 60000 front bytes counted and a packet of 20000 it is 80000, and the rear read
// raises the multi-feed after that many bytes.
void ForwardMultiFeed(bool message, uint32_t size)
{
    GetBufferStatus.blForward = 1;
    GetBufferStatus.blForwardMessage = message;
    GetBufferStatus.dwForwardStatus = kForwardShort;
    GetBufferStatus.dwForwardStatusLong = kLongMultiFeed;
    GetBufferStatus.dwForwardPosition = GetBufferStatus.dwFrontSize + size;
}

// A payload shorter than the record leaves the missing fields zero; a longer one has its excess
// skipped, so that the pipe stands at the next header. The height later becomes dwJPEGResultLength
// at the page's end.
void TakeJpegInformation(uint32_t size)
{
    JpegInformationPayload info = {};
    const uint32_t kept = std::min<uint32_t>(size, sizeof info);
    pReadPipe->Read(kept, reinterpret_cast<unsigned char*>(&info));
    if (size > kept)
        workerpacket::Skip(pReadPipe, size - kept);
    dwJPEGWidth = info.dwImageWidth;
    dwJPEGHeight = info.dwImageHeight;
    dwJPEGSize = info.dwImageSize;
    std::memcpy(bDQT_Y, info.bQuantTable0, sizeof bDQT_Y);
    std::memcpy(bDQT_C, info.bQuantTable1, sizeof bDQT_C);
}

void TakePair(const ImagePacketHeader& h, bool* ok)
{
    if (h.dwMessageStatus) {
        ReadScanStatus.blMessage = 1;
        ReadScanStatus.dwMessageStatus = h.dwMessageStatus;
        ReadScanStatus.dwMessageStatusLong = h.dwMessageStatusLong;
    }
    if (h.dwStatus) {
        dwStatus = h.dwStatus;
        dwStatusLong = h.dwStatusLong;
        *ok = false;
    }
}

// A side's page ends in the reader itself: its end-of-page packet did not
// follow a data packet, or the rear side's bytes are all out.
void EndSide(uint32_t nextStage)
{
    ReadScanStatus.dwBytesLeft = 0;
    // The previous type is forced to image data because Transition raises the page-end event only
    // on a change from data to end of page.
    ReadScanStatus.dwPreviousPacketType = kPacketImageData;
    ReadScanStatus.dwPacketType = kPacketEndOfPage;
    ReadScanStatus.blEndOfPage = 1;
    GetBufferStatus.dwStage = nextStage;
}

// The header of the next packet; an end of page lowers the pipe's page count.
bool ReadHeader(ImagePacketHeader* h)
{
    if (!workerpacket::ReadHeader(pReadPipe, h))
        return false;
    GetBufferStatus.dwPacketSize = h->dwSize;
    LogPacketHeader(*h);
    return true;
}

bool TakePagePacket()
{
    ImagePacketHeader h;
    if (!ReadHeader(&h))
        return false;
    bool ok = true;
    const bool duplexFront = RearFollowsFront();
    const uint32_t style = duplexFront ? pScanner->GetDuplexMultiFeedStyle() : 0;
    if (h.dwMessageStatus) {
        ReadScanStatus.blMessage = 1;
        ReadScanStatus.dwMessageStatus = h.dwMessageStatus;
        ReadScanStatus.dwMessageStatusLong = h.dwMessageStatusLong;
        if (duplexFront && h.dwMessageStatusLong == kLongMultiFeed && (style == 1 || style == 2)) {
            ForwardMultiFeed(true, h.dwSize);
            DbgPrintf(1, " Get Multi Feed Message: Forward multi feed message to rear");
            // Style 1 drops the front's message and leaves it to the rear alone, while style 2
            // reports it on both sides.
            if (style == 1) {
                ReadScanStatus.blMessage = 0;
                ReadScanStatus.dwMessageStatus = ReadScanStatus.dwMessageStatusLong = 0;
                DbgPrintf(1, " Get Multi Feed Message: Reset front message");
            }
        }
    }
    if (h.dwStatus) {
        // A forwarded failure leaves ok and dwStatus untouched here, so the front's remaining
        // bytes can still be read.
        if (duplexFront && h.dwStatusLong == kLongMultiFeed && (style == 1 || style == 2)) {
            ForwardMultiFeed(false, h.dwSize);
            DbgPrintf(1, " Get Multi Feed error : Forward multi feed error to rear");
        } else {
            dwStatus = h.dwStatus;
            dwStatusLong = h.dwStatusLong;
            ok = false;
        }
    }
    // dwPacketType is left as it was: after an end of page the next data packet is still seen as a
    // page start. The payload is consumed here, so no bytes are left to copy.
    if (h.type == kPacketJpegInformation) {
        ReadScanStatus.bADFStatus = h.bADFStatus;
        ReadScanStatus.dwBytesLeft = 0;
        TakeJpegInformation(h.dwSize);
        return ok;
    }
    if (duplexFront)
        GetBufferStatus.dwFrontSize += h.dwSize;
    ReadScanStatus.dwPacketType = h.type;
    ReadScanStatus.dwBytesLeft = h.dwSize;
    ReadScanStatus.bADFStatus = h.bADFStatus;
    if (h.type == kPacketEndOfPage)
        GetBufferStatus.dwStage = 1;
    return ok;
}

// The rear side of a sheet read after its front: its bytes wait in the rear
// read pipe, as many as the front's packets carried.
bool TakeRearSide()
{
    // The rear pipe takes the front's place and the rear pointer is emptied, so ReadStep copies
    // from it once, into the caller's main buffer.
    ReadScanStatus.pReadPipe = pReadPipeRear;
    ReadScanStatus.pReadPipeRear = nullptr;
    GETBUFFERSTATUS& g = GetBufferStatus;
    if (!g.blForward) {
        ReadScanStatus.dwBytesLeft = g.dwFrontSize;
        g.dwFrontSize = 0;
        g.dwStage = 5;
        return true;
    }
    // A held multi-feed splits the rear into two parts. With 100000 front bytes and position
    // 80000, this call releases 80000, the next one 20000 together with the message or failure;
    // after a message a further call finds blForward clear, sets zero bytes and stage 5, and the
    // side then ends.
    if (g.dwRaiseCount == 0) {
        ReadScanStatus.dwBytesLeft = g.dwForwardPosition;
        g.dwFrontSize -= g.dwForwardPosition;
        g.dwRaiseCount = 1;
        DbgPrintf(1, " Raise Forwarded message/status (1st time) : Not send error");
        return true;
    }
    bool ok = true;
    ReadScanStatus.dwBytesLeft = g.dwFrontSize;
    if (g.blForwardMessage) {
        DbgPrintf(1, " Raise forwarded message (2nd time) : set message");
        ReadScanStatus.blMessage = 1;
        ReadScanStatus.dwMessageStatus = g.dwForwardStatus;
        ReadScanStatus.dwMessageStatusLong = g.dwForwardStatusLong;
    } else {
        DbgPrintf(1, " Raise forwarded status (2nd time) : set status");
        dwStatus = g.dwForwardStatus;
        dwStatusLong = g.dwForwardStatusLong;
        ok = false;
    }
    g.blForward = 0;
    g.dwFrontSize = 0;
    ++g.dwRaiseCount;
    return ok;
}

// Stage 0 takes packets, 1 ends the front, 4 hands out the rear bytes and 5 ends the rear. EndSide
// after a front that has a rear to follow leaves stage 4, which StartPage also sets for the rear.
bool GetImageToBufferPageScan()
{
    DbgPrintf(1, "=>GetImageToBufferPageScan");
    ReadScanStatus.dwPreviousPacketType = ReadScanStatus.dwPacketType;
    bool ok = true;
    switch (GetBufferStatus.dwStage) {
    case 1:
        EndSide(RearFollowsFront() ? 4 : 0);
        break;
    case 4:
        ok = TakeRearSide();
        break;
    case 5:
        EndSide(0);
        break;
    default:
        ok = TakePagePacket();
        break;
    }
    DbgPrintf(1, "<=GetImageToBufferPageScan Ret=%d", ok ? 1 : 0);
    return ok;
}

// Takes one packet of a continuous scan. Its bytes are passed on whatever the stage is; the stage
// follows the packets after a page's end and decides whether an unexpected type is logged.
bool GetImageToBufferContinuousScan()
{
    DbgPrintf(1, "=>GetImageToBufferContinuousScan");
    ReadScanStatus.dwPreviousPacketType = ReadScanStatus.dwPacketType;
    uint32_t& stage = GetBufferStatus.dwStage;
    DbgPrintf(1, "  Continous mode, entry stage=%d", static_cast<int>(stage));
    ImagePacketHeader h;
    if (!ReadHeader(&h)) {
        DbgPrintf(1, "<=GetImageToBufferContinuousScan Ret=%d", 0);
        return false;
    }
    bool ok = true;
    TakePair(h, &ok);
    // JPEG information and MICR records do not count as a change of type, so an end of page
    // followed by one of them and then data still gives a page start.
    if (h.type != kPacketJpegInformation && h.type != kPacketMicrData)
        ReadScanStatus.dwPacketType = h.type;
    // Kept clear in a continuous scan: a set flag would make ReadStep pad the buffer instead of
    // going on to the next page.
    ReadScanStatus.blEndOfPage = 0;
    ReadScanStatus.dwBytesLeft = h.dwSize;
    ReadScanStatus.bADFStatus = h.bADFStatus;
    // The steps after a page start see data packets only; a page's end,
    // JPEG information or MICR record is taken wherever it comes.
    const bool taken = h.type == kPacketEndOfPage || h.type == kPacketJpegInformation || h.type == kPacketMicrData;
    if (stage == 0 || taken) {
        switch (h.type) {
        case kPacketImageData:
            break;
        case kPacketJpegInformation:
            ReadScanStatus.dwBytesLeft = 0;
            TakeJpegInformation(h.dwSize);
            break;
        case kPacketEndOfPage:
            stage = 1;
            bLastADFStatus = h.bADFStatus;
            break;
        case kPacketMicrData:
            ReadScanStatus.dwBytesLeft = 0;
            TakeMicrPacket(pReadPipe, h.dwSize);
            break;
        default:
            DbgPrintf(1, "  [Error] Continous image to %d Packet Type", static_cast<int>(h.type));
            break;
        }
    } else if (stage == 1) {
        // With feature 13 the stages after a page's end run 1, 3, 0, otherwise 1, 2, 3, 0, so two
        // or three data packets bring the stage back to 0.
        stage = pScanner->GetFeature(kFeatureShortContinuousStart) ? 3 : 2;
    } else if (stage == 2) {
        stage = h.type == kPacketImageData ? 3 : 0;
    } else {
        stage = 0;
    }
    DbgPrintf(1, "  Continous mode, exit stage=%d", static_cast<int>(stage));
    DbgPrintf(1, "<=GetImageToBufferContinuousScan Ret=%d", ok ? 1 : 0);
    return ok;
}

struct PaddingForm {
    uint8_t mode;
    uint8_t bits;  // 0: any depth
    uint8_t unit;  // bytes of one pixel or group
    uint8_t sampleBytes;
    uint8_t colourOf[6];  // colour byte of each sample
};

// The first row that matches mode and depth is taken. The six-byte group of mode 6 repeats the
// first colour four times and then has one byte of each of the other two.
const PaddingForm kPaddingForms[] = {
    {2, 16, 2, 2, {0}},
    {3, 24, 3, 1, {0, 1, 2}},
    {4, 24, 3, 1, {0, 1, 2}},
    {3, 48, 6, 2, {0, 1, 2}},
    {4, 48, 6, 2, {0, 1, 2}},
    {6, 0, 6, 1, {0, 0, 0, 0, 1, 2}},
};

// Everything the loop of one read call works with.
struct ReadCall {
    IOStatus2* s;
    uint8_t* front;  // null: front bytes are dropped
    uint8_t* rear;   // null: no rear destination
    // total counts filled bytes and is the write position, useless the zero filler that the return
    // size leaves out, effective the copied image bytes since the latest page start, and offset
    // the place of that start in the buffer.
    uint32_t total = 0, useless = 0, effective = 0, offset = 0;
    bool uselessMode = false;

    uint32_t Remaining() const { return s->dwBufferSize - total; }
    void Zero(uint32_t from, uint32_t n) const
    {
        if (rear)
            std::memset(rear + from, 0, n);
        if (front)
            std::memset(front + from, 0, n);
    }
    void Progress() const
    {
        if (s->status_func && (s->dwFlags & kFlagProgress))
            s->status_func(total);
    }
};

// The events of the packet just taken.
void Transition(ReadCall& c)
{
    const uint32_t prev = ReadScanStatus.dwPreviousPacketType, cur = ReadScanStatus.dwPacketType;
    uint8_t& events = c.s->bStatus[0];
    if (prev == kPacketEndOfPage && cur == kPacketImageData) {
        events |= kEvent | kPageStart;
        if (bLastADFStatus & 1)
            events |= kMore;
        // A page that starts inside the buffer restarts the effective range, so with several pages
        // in one buffer it describes the last one begun.
        c.offset = c.total;
        c.effective = 0;
        // The break needs bytes already in the buffer; the new page's packet stays in dwBytesLeft
        // and is copied by the next read call.
        if (blContinuousScan && (c.s->dwFlags & kFlagBreakBeforeStart) && c.total)
            c.uselessMode = true;
    } else if (prev == kPacketImageData && cur == kPacketEndOfPage) {
        events |= kEvent | kPageEnd;
        // In a duplex page scan that hands over one side at a time, kMore at the front's end
        // announces the rear.
        if (!blContinuousScan && blDuplex == 1 && !blTransferDuplexTwoSide && !blScanFromMemory)
            events |= kMore;
        if (gSaveScanParameter.ScanMode >= 7 && gSaveScanParameter.ScanMode <= 11)
            c.s->dwJPEGResultLength = dwJPEGHeight;
        if (!blContinuousScan) {
            ReadScanStatus.blEndOfPage = 1;
        } else if (ReadScanStatus.bADFStatus & 1) {
            events |= kMore;
            c.uselessMode = (c.s->dwFlags & kFlagBreakAfterEnd) != 0;
        } else {
            events &= static_cast<uint8_t>(~kMore);
            c.uselessMode = true;
        }
    }
}

// One pass of the read loop; false when a fetch failed.
bool ReadStep(ReadCall& c)
{
    // The order of the tests matters: a finished page pads before anything else, filler comes
    // before bytes still waiting in the packet, which are then kept for a later call, and a header
    // is fetched only when the packet is used up.
    const uint32_t remaining = c.Remaining();
    if (ReadScanStatus.blEndOfPage) {
        DbgPrintf(1, "ReadScanEx2 : EOP padding to AP buffer size = %d", static_cast<int>(remaining));
        // Rear first: where both sides share the buffer the front's colour stays.
        if (c.rear)
            EOPPadding(c.rear + c.total, remaining, bPaddingValues + 3);
        if (c.front)
            EOPPadding(c.front + c.total, remaining, bPaddingValues + (blScanFromMemory ? 3 : 0));
        // Page padding counts in dwReturnsize but not in effective: 40000 image bytes and a page
        // end in a buffer of 65536 return 65536 with an effective size of 40000.
        c.total += remaining;
    } else if (c.uselessMode) {
        DbgPrintf(1, "ReadScanEx2 : Do useless data padding to AP buffer size = %d", static_cast<int>(remaining));
        c.Zero(c.total, remaining);
        c.total += remaining;
        c.useless += remaining;
    } else if (ReadScanStatus.dwBytesLeft) {
        const uint32_t n = std::min(ReadScanStatus.dwBytesLeft, remaining);
        DbgPrintf(1, "ReadScanEx2 : Copy from pipe to AP buffer size = %d", static_cast<int>(n));
        // The rear pipe is read by the same length, since the front packet's size covers both
        // sides. With one shared buffer the rear goes first and the front overwrites it; a front
        // without destination is skipped to keep its pipe at the packet borders.
        if (c.rear && ReadScanStatus.pReadPipeRear)
            ReadScanStatus.pReadPipeRear->Read(n, c.rear + c.total);
        if (c.front)
            ReadScanStatus.pReadPipe->Read(n, c.front + c.total);
        else
            workerpacket::Skip(ReadScanStatus.pReadPipe, n);
        ReadScanStatus.dwBytesLeft -= n;
        c.total += n;
        c.effective += n;
    } else {
        DbgPrintf(1, "=>GetImageToBuffer");
        const bool ok = blContinuousScan ? GetImageToBufferContinuousScan() : GetImageToBufferPageScan();
        DbgPrintf(1, "<=GetImageToBuffer Ret=%d", ok ? 1 : 0);
        Transition(c);
        return ok;
    }
    c.Progress();
    return true;
}

bool Reading()
{
    QxSectionGuard guard(&csScanningStatus);
    return blAPJobWorking && dwScanningPage;
}

uint8_t ReadScanBody(IOStatus2* s)
{
    CheckExportArgument(s);
    DbgPrintf(1, "ReadScanEx2: IOStatus2.dwSize=%d", static_cast<int>(s->dwSize));
    DbgPrintf(1, "ReadScanEx2: IOStatus2.dwFlags=%x", static_cast<unsigned>(s->dwFlags));
    DbgPrintf(1, "ReadScanEx2: IOStatus2.pBuffer=%x", Low32(s->pBuffer));
    DbgPrintf(1, "ReadScanEx2: IOStatus2.pBufferRear=%x", Low32(s->pBufferRear));
    DbgPrintf(1, "ReadScanEx2: IOStatus2.dwBufferSize=%d", static_cast<int>(s->dwBufferSize));
    DbgPrintf(1, "ReadScanEx2: IOStatus2.status_func=%x",
              Low32(reinterpret_cast<const void*>(s->status_func)));
    CheckExportArgument(s->pBuffer, s->dwBufferSize);
    // No job, or a job that has no page started (a background read), has no
    // read state.
    if (!Reading())
        FailExport(151, 2005);
    std::memset(s->bStatus, 0, sizeof s->bStatus);

    ReadCall c{s, s->pBuffer, nullptr};
    // With both sides transferred together, a caller who asked for the rear alone gets it in
    // pBuffer and the front is dropped; otherwise pBufferRear is used, or pBuffer for both when it
    // is null.
    if (blTransferDuplexTwoSide) {
        if (blScanRearByDuplex) {
            c.rear = s->pBuffer;
            c.front = nullptr;
        } else {
            c.rear = s->pBufferRear ? s->pBufferRear : s->pBuffer;
        }
    }
    const uint8_t method = gSaveScanParameter.ScanMethod;
    // For these methods a clear feeder bit turns the read into filler with return size 0, except
    // after a page's end, where ReadStep tests blEndOfPage first and keeps padding.
    c.uselessMode = (method == 1 || method == 4 || method == 5) && !(ReadScanStatus.bADFStatus & 1);

    bool ok = true;
    // A pending failure stops the read before its first step and leaves a zeroed buffer. The
    // exception is a multi-feed on a model with feature 62 and style 2, where reading goes on.
    const bool readOn = dwStatusLong == kLongMultiFeed && pScanner &&
                        pScanner->GetFeature(kFeatureReadOnInMultiFeed) && pScanner->GetDuplexMultiFeedStyle() == 2;
    if (dwStatusLong && !readOn) {
        ok = false;
    } else {
        while (c.total < s->dwBufferSize && ok)
            ok = ReadStep(c);
    }
    // Bytes missing after a failure are zeroed without raising total, so dwReturnsize holds just
    // what was delivered.
    if (c.total < s->dwBufferSize) {
        DbgPrintf(1, "ReadScanEx2 : Do useless data padding to AP buffer size = %d", static_cast<int>(c.Remaining()));
        c.Zero(c.total, c.Remaining());
    }
    s->dwReturnsize = c.total - c.useless;
    if ((s->dwFlags & kFlagEffective) && c.effective) {
        s->dwEffectiveOffset = c.offset;
        s->dwEffectiveSize = c.effective;
    }
    // A message is raised once, after the data is in the buffer: the sizes above are valid
    // although the call returns kExportKeepStatus instead of 1.
    if (ReadScanStatus.blMessage) {
        DbgPrintf(1, "ReadScanEx2 : Have Message = %d", static_cast<int>(ReadScanStatus.dwMessageStatus));
        dwMessageStatus = ReadScanStatus.dwMessageStatus;
        dwMessageStatusLong = ReadScanStatus.dwMessageStatusLong;
        ReadScanStatus.blMessage = 0;
        ok = false;
    }
    if (gdwDebugLevel > 2) {
        if (c.front)
            AppendDebugRawFile(szAPRawFileNameFront, c.front, s->dwReturnsize);
        if (c.rear)
            AppendDebugRawFile(szAPRawFileNameRear, c.rear, s->dwReturnsize);
    }
    // StartPage does nothing in a continuous scan, so the read that saw a page's end raises the
    // number, and the dump names move to the next page.
    if (blContinuousScan && (s->bStatus[0] & kPageEnd)) {
        uint32_t page;
        {
            QxSectionGuard guard(&csScanningStatus);
            page = ++dwScanningPage;
        }
        if (gdwDebugLevel > 2) {
            const char* kind = blScanJpegModes && pScanner->GetFeature(kFeatureJfifWrap) ? "jpg" : "raw";
            std::snprintf(szAPRawFileNameFront, sizeof szAPRawFileNameFront, "APRawFront%03u.%s", page, kind);
            std::snprintf(szAPRawFileNameRear, sizeof szAPRawFileNameRear, "APRawRear%03u.%s", page, kind);
            DeleteDebugRawFile(szAPRawFileNameFront);
            DeleteDebugRawFile(szAPRawFileNameRear);
        }
    }
    DbgPrintf(1, "ReadScanEx2 : pStatus->dwReturnsize = %d", static_cast<int>(s->dwReturnsize));
    DbgPrintf(1, "ReadScanEx2 : pStatus->dwEffectiveSize = %d", static_cast<int>(s->dwEffectiveSize));
    DbgPrintf(1, "ReadScanEx2 : pStatus->dwEffectiveOffset = %d", static_cast<int>(s->dwEffectiveOffset));
    DbgPrintf(1, "ReadScanEx2 : pStatus->bStatus[0] = %X", s->bStatus[0]);
    DbgPrintf(1, "ReadScanEx2 : pStatus->dwJPEGResultLength = %X", static_cast<unsigned>(s->dwJPEGResultLength));
    return ok ? uint8_t{1} : kExportKeepStatus;
}

// The record is zeroed first, so the older calls have no rear buffer and no callback; a two-sided
// transfer then puts both sides in one buffer.
IOStatus2 Request(uint8_t* buffer, uint32_t count, uint32_t flags)
{
    IOStatus2 s;
    std::memset(&s, 0, sizeof s);
    s.dwSize = sizeof s;
    s.dwFlags = flags;
    s.pBuffer = buffer;
    s.dwBufferSize = count;
    return s;
}

}  // namespace

// Fills a page's rest with whole pixels or groups. At 24 bits in mode 4 a length of 10 gives a
// 9-byte fill, which grows from 3 to 6 to 9 bytes, and the tenth byte is left alone.
void EOPPadding(uint8_t* buffer, uint32_t length, const uint8_t* colour)
{
    const uint8_t mode = gSaveScanParameter.ScanMode;
    const uint8_t bits = gSaveScanParameter.BitPerPixel;
    PaddingForm form = {mode, bits, 1, 1, {0}};
    for (const PaddingForm& f : kPaddingForms)
        if (f.mode == mode && (f.bits == 0 || f.bits == bits)) {
            form = f;
            break;
        }
    uint8_t pattern[6];
    for (unsigned at = 0; at < form.unit; at += form.sampleBytes) {
        const uint16_t sample = colour[form.colourOf[at / form.sampleBytes]];
        if (form.sampleBytes == 2)
            std::memcpy(pattern + at, &sample, 2);
        else
            pattern[at] = static_cast<uint8_t>(sample);
    }
    // A tail shorter than one pixel or group keeps its content.
    const uint32_t whole = length / form.unit * form.unit;
    if (whole == 0)
        return;
    if (form.unit == 1) {
        std::memset(buffer, pattern[0], whole);
        return;
    }
    // One group, then the filled part doubled: a page's rest costs a copy.
    std::memcpy(buffer, pattern, form.unit);
    for (uint32_t done = form.unit; done < whole;) {
        const uint32_t n = std::min(done, whole - done);
        std::memcpy(buffer + done, buffer, n);
        done += n;
    }
}

QXAPI uint8_t ReadScanEx2(IOStatus2* s)
{
    return RunExport("=> ReadScanEx2", "<= ReadScanEx2 ret=%d", kExportPlain, [s] { return ReadScanBody(s); });
}

QXAPI uint8_t ReadScan(void*, uint8_t* buffer, uint32_t count)
{
    DbgPrintf(1, "=> ReadScan");
    DbgPrintf(1, "ReadScan Count=%d,Ptr=%x", static_cast<int>(count), Low32(buffer));
    IOStatus2 s = Request(buffer, count, 0);
    const uint8_t ret = ReadScanEx2(&s);
    DbgPrintf(1, "<= ReadScan ret=%d", ret);
    return ret;
}

QXAPI uint8_t ReadScanEx(IOStatus* rec)
{
    return RunExport("=> ReadScanEx", "<= ReadScanEx ret=%d", kExportPlain, [rec] {
        CheckExportArgument(rec);
        DbgPrintf(1, "ReadScanEx Count=%d,Ptr=%x", static_cast<int>(rec->dwCount), Low32(rec->pBuffer));
        CheckExportArgument(rec->pBuffer, rec->dwCount);
        if (rec->dwCount)
            std::memset(rec->pBuffer, 0xAA, rec->dwCount);
        IOStatus2 s = Request(rec->pBuffer, rec->dwCount, blContinuousScan ? 0 : kFlagEffective);
        const uint8_t ret = ReadScanEx2(&s);
        // A page scan reports image bytes without padding, a continuous scan the full request. At
        // 2550 pixels and 24 bits a line is 7650 bytes, so 76500 bytes are 10 lines; a line size
        // of 0 gives 0 lines instead of a division by zero.
        const uint32_t bytes = blContinuousScan ? rec->dwCount : s.dwEffectiveSize;
        const uint32_t line = (gSaveScanParameter.PixelNum * gSaveScanParameter.BitPerPixel) >> 3;
        rec->dwByteCount = bytes;
        rec->dwLineCount = line ? bytes / line : 0;
        return ret ? uint8_t{1} : kExportKeepStatus;
    });
}

QXAPI uint8_t GetMicrData(T_MICR_DATA* rec)
{
    return RunExport("=> GetMicrData", "<= GetMicrData ret=%d", kExportPlain, [rec] {
        CheckExportArgument(rec);
        CheckExportArgument(rec->pMicrData);
        // Copied field by field because pMicrData in the caller's record is an input pointer and
        // must survive. It has to point at sizeof bMicrDataBuffer bytes at least; the length is
        // not passed.
        std::memcpy(&rec->RecordNo, PageMicrData, sizeof rec->RecordNo);
        std::memcpy(&rec->FontType, PageMicrData + offsetof(T_MICR_DATA, FontType), sizeof rec->FontType);
        std::memcpy(rec->bReserved, PageMicrData + offsetof(T_MICR_DATA, bReserved), sizeof rec->bReserved);
        std::memcpy(rec->pMicrData, bMicrDataBuffer, sizeof bMicrDataBuffer);
        DbgPrintf(1, "GetMicrData : T_MICR_DATA->RecordNo = %d", static_cast<int>(rec->RecordNo));
        DbgPrintf(1, "GetMicrData : T_MICR_DATA->FontType = %d", static_cast<int>(rec->FontType));
        return uint8_t{1};
    });
}
