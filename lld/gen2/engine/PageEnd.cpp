// Page start and page end of a scan job.
#include "PageEnd.h"

#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "JobWorkers.h"
#include "ReadScan.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

constexpr uint32_t kStyleForward = 1;  // multi-feed moves to the rear page, the front clears it

bool Cancelled(CScannerManagerScannerItem* item)
{
    QxSectionGuard guard(&item->CancelSection);
    return item->blCancel != 0;
}

// A header of the page's rest, logged; false when the pipe failed.
bool ReadEndHeader(CExtPipe* pipe, const char* side, ImagePacketHeader* h)
{
    if (!pipe || !workerpacket::ReadHeader(pipe, h))
        return false;
    LogPacketHeader(side, *h);
    DbgPrintf(2, "%s Get Packet blJobFinished=%d ", side, h->blJobFinished);
    return true;
}

// What a failing pipe leaves: the job is over with an error.
ImagePacketHeader PipeFailure()
{
    ImagePacketHeader h = {};
    h.type = kPacketReleaseUnit;
    h.lStatusLong = QX_UNKNOWN_ERROR;
    h.blJobFinished = 1;
    return h;
}

// Codes of what a page end reads.
struct PageCodes {
    bool ok = true;       // no status was stored
    int32_t message = 0;  // the page's message
    // The caller has had the page's end: the abort of a cancel met now is the
    // cut of a sheet fed after it, not this page's status.
    bool whole = false;
};

// The read-out's last list to the caller (joined before a page end) ended
// the page: end of page, feed or stack.
bool PageEndDelivered(const CScannerManagerScannerItem* item)
{
    for (int64_t code : item->StatusList.llCodes)
        if (code == QX_END_OF_PAGE || code == QX_END_OF_FEED || code == QX_END_OF_STACK)
            return true;
    return false;
}

// A cancel's abort status met after the page's end.
bool LaterSheetAbort(const PageCodes& codes, int32_t status)
{
    if (!codes.whole || status != QX_READ_ABORT)
        return false;
    DbgPrintf(1, "  EndPage: abort of a sheet after the page, not the page's status.");
    return true;
}

// A packet before the release: MICR record, or a data packet's status or
// message; its payload is skipped, in `rear` too for image data.
void TakePacket(CScannerManagerScannerItem* item, CExtPipe* pipe, const ImagePacketHeader& h, CExtPipe* rear,
                bool countFront, PageCodes* codes)
{
    uint32_t skip = h.dwSize;
    if (h.type == kPacketMicrData) {
        ReadMicrRecord(item, pipe);
        skip = h.dwSize > sizeof item->MICRRecord ? h.dwSize - static_cast<uint32_t>(sizeof item->MICRRecord) : 0;
    } else if (h.type == kPacketImageData) {
        if (LaterSheetAbort(*codes, h.lStatusLong)) {
        } else if (h.lStatusLong) {
            item->lLastStatus = h.lStatusLong;
            DbgPrintf(1, "  EndPage ImagePacket before ReleaseUnit packet get status %d.", static_cast<int>(h.lStatusLong));
            codes->ok = false;
        } else if (h.lMessageStatusLong) {
            item->lLastMessageStatus = h.lMessageStatusLong;
            codes->message = h.lMessageStatusLong;
            DbgPrintf(1, "  EndPage: ImagePacket before ReleaseUnit packet get message %d.",
                      static_cast<int>(h.lMessageStatusLong));
        }
        if (countFront)
            item->dwFrontBytes += h.dwSize;
        if (rear)
            workerpacket::Skip(rear, h.dwSize);
    }
    workerpacket::Skip(pipe, skip);
}

// The release-unit packet's codes; whether the job's threads live on.
void TakeRelease(CScannerManagerScannerItem* item, const ImagePacketHeader& rel, PageCodes* codes)
{
    if (LaterSheetAbort(*codes, rel.lStatusLong)) {
    } else if (rel.lStatusLong) {
        item->lLastStatus = rel.lStatusLong;
        DbgPrintf(1, "  EndPage release unit packet get status %d.", static_cast<int>(rel.lStatusLong));
        codes->ok = false;
    } else if (rel.lMessageStatusLong) {
        item->lLastMessageStatus = rel.lMessageStatusLong;
        codes->message = rel.lMessageStatusLong;
        DbgPrintf(1, "  EndPage release unit packet get message %d.", static_cast<int>(rel.lMessageStatusLong));
    }
}

void SimplexMultiFeed(CScannerManagerScannerItem* item, const PageCodes& codes)
{
    if (codes.message == QX_MULTI_FEED && !item->blTwoSided) {
        item->blStopScanReportsMessage = 1;
        DbgPrintf(1, "  simplex multi-feed (message)");
    }
}

// Step of every page end that may go on: a cancel, a held status, or a job
// whose last packet has been read ends it.
void GoOnDecision(CScannerManagerScannerItem* item)
{
    if (Cancelled(item) || item->lLastStatus || !item->blJobAlive)
        item->dwInJob = 0;
}

void StopAtPage(CScannerManagerScannerItem* item, bool eofFlow)
{
    QxSectionGuard guard(&item->CancelSection);
    if (eofFlow) {
        DbgPrintf(1, "  In EOF flow ending page (%d)", static_cast<int>(item->dwSidesEnded));
        item->dwStopAtPage = item->dwSidesEnded;
    } else {
        item->dwStopAtPage = item->dwPagesStarted;
    }
}

// Rear pipe of the two-pipe duplex flows read up to a release; true when
// that release finished the job.
bool ClearRear(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "  EOF/Harlune duplex mode clear rear pipe data to prevent dead lock.");
    return SkipToRelease(item->pRearReadPipe, nullptr, " (Rear)", false).blJobFinished != 0;
}

// The front page's release packet in the two-pipe duplex flows: true when
// it ends the loop.
bool SidesFlowFrontRelease(CScannerManagerScannerItem* item, const ImagePacketHeader& h, bool cancelled)
{
    const int32_t status = h.lStatusLong ? h.lStatusLong : static_cast<int32_t>(item->lLastStatus);
    if (cancelled)
        DbgPrintf(1, "  Cancel in (front) Page.");
    if (!status)
        return !cancelled || ClearRear(item) || h.blJobFinished;
    DbgPrintf(1, "  Error in (front) Page.");
    const uint32_t style = item->pScanner->GetDuplexMultiFeedStyle();
    if (status == QX_MULTI_FEED && (style == kStyleForward || style == kMultiFeedStopsMarksBoth)) {
        DbgPrintf(1, "  EOF duplex mode + forward multi-feed to rear, don't clear rear pipe.");
        return !cancelled || h.blJobFinished;
    }
    return ClearRear(item) || !cancelled || h.blJobFinished;
}

// The rear page follows in the next scan call.
void RearFollows(CScannerManagerScannerItem* item, const ImagePacketHeader& rel)
{
    item->blRearPageTurn = 1;
    item->bRearMediaStatus = rel.bADFStatus;
}

void ForwardToRear(CScannerManagerScannerItem* item, const ImagePacketHeader& rel, bool forward, bool isMessage)
{
    RearFollows(item, rel);
    item->blRearForward = forward;
    item->blRearForwardIsMessage = isMessage;
    item->lRearForwardCode = QX_MULTI_FEED;
}

// Decision of a two-sided front page that the caller did not cancel.
bool TwoSidedFrontDecision(CScannerManagerScannerItem* item, const ImagePacketHeader& rel, const PageCodes& codes,
                           const SCANPARAMETER_UNION& dev, bool sidesFlow)
{
    const uint32_t style = item->pScanner->GetDuplexMultiFeedStyle();
    if (item->lLastStatus == QX_MULTI_FEED && style == kStyleForward) {
        DbgPrintf(1, "  duplex multi-feed: forward to rear page. (status)");
        ForwardToRear(item, rel, true, false);
        if (sidesFlow) {
            DbgPrintf(1, "  EOF/Harlune duplex mode, reset status.");
            item->lLastStatus = 0;
            item->lLastMessageStatus = QX_MULTI_FEED;
            item->blJobAlive = 1;
        }
        return true;
    }
    if (item->lLastStatus == QX_MULTI_FEED && style == kMultiFeedStopsMarksBoth) {
        DbgPrintf(1, "  duplex multi-feed: set both page. (status)");
        ForwardToRear(item, rel, true, false);
        DbgPrintf(1, "  set front page error as message. (status)");
        item->lLastStatus = 0;
        item->lLastMessageStatus = QX_MULTI_FEED;
        item->blStopScanReportsMessage = 1;
        item->blJobAlive = 1;
        if (((dev.ExtParam0 >> 4) & 3) == 1) {
            // Stop and eject: the unit goes now, not at the job end.
            item->pIoObject->ReleaseUnit(2);
            item->pIoObject->IoLockEnd();
            item->blUnitReleased = 1;
        }
        return true;
    }
    if (item->lLastStatus) {
        item->dwInJob = 0;
        return false;
    }
    if (codes.message == QX_MULTI_FEED) {
        ForwardToRear(item, rel, style != kMultiFeedGoesOn, true);
        item->blStopScanReportsMessage = style == kMultiFeedGoesOn || style == kMultiFeedStopsMarksBoth;
        if (style == kMultiFeedStopsMarksBoth)
            DbgPrintf(1, "  duplex multi-feed: forward to rear page. (message)");
        else if (style != kMultiFeedGoesOn)
            DbgPrintf(1, "  duplex multi-feed: forward to rear page. (message) Reset front page message.");
        return true;
    }
    RearFollows(item, rel);
    return true;
}

bool FrontPage(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION& dev, bool eofFlow, bool sidesFlow)
{
    PageCodes codes;
    // A page the caller ended before (a stop, then a stop of the job) is
    // over too.
    codes.whole = PageEndDelivered(item) || item->blPageEndRun;
    ImagePacketHeader rel = {};  // none read: no paper follows
    bool cancelled = Cancelled(item);
    if (item->blJobAlive) {
        DbgPrintf(1, "  EndPage withdraw image data in pipe.");
        ReadScanWithdrawBuffer(item);
        DbgPrintf(1, "  EndPage wait release unit packet.");
        StopAtPage(item, eofFlow);
        CExtPipe* front = item->pFrontReadPipe;
        // Outside the two-pipe flows the rear read pipe holds bare image data.
        CExtPipe* rear = item->blTwoSided && !sidesFlow ? item->pRearReadPipe : nullptr;
        const char* side = sidesFlow ? " (Front)" : "";
        for (;;) {
            ImagePacketHeader h;
            if (!ReadEndHeader(front, side, &h)) {
                rel = PipeFailure();
                break;
            }
            cancelled = Cancelled(item);
            const bool separately = item->blTwoSided && !item->blBothSidesInOneCall && !cancelled;
            TakePacket(item, front, h, (cancelled || item->blBothSidesInOneCall) ? rear : nullptr, separately, &codes);
            if (h.type != kPacketReleaseUnit)
                continue;
            rel = h;
            if (sidesFlow ? SidesFlowFrontRelease(item, h, cancelled) : (!cancelled || h.blJobFinished))
                break;
        }
        TakeRelease(item, rel, &codes);
        // A page the caller had only part of is cut short, whatever the
        // device still read of it.
        if (cancelled && !codes.whole && !item->lLastStatus) {
            DbgPrintf(1, "  EndPage: page cut short by the cancel.");
            item->lLastStatus = QX_READ_ABORT;
            codes.ok = false;
        }
        if (rel.blJobFinished)
            item->blFinalPacketRead = 1;
        if (!(item->blHarluneDuplex && !cancelled && !item->lLastStatus))
            item->blJobAlive = !rel.blJobFinished;
        SimplexMultiFeed(item, codes);
    }
    if (item->blTwoSided && !item->blBothSidesInOneCall && !cancelled) {
        // A multi-feed handed on to the rear page does not fail this one.
        codes.ok = TwoSidedFrontDecision(item, rel, codes, dev, sidesFlow);
    } else {
        // A status the read-out already took from the page's data fails it too.
        codes.ok = codes.ok && !item->lLastStatus;
        if (!(rel.bADFStatus & 1))
            item->dwInJob = 0;
        else
            GoOnDecision(item);
    }
    return codes.ok;
}

// A multi-feed the front page handed on; false when it fails this page.
bool ReportForward(CScannerManagerScannerItem* item)
{
    if (item->blRearForward && item->blRearForwardIsMessage) {
        DbgPrintf(1, "  forward message(%d) in rear Page.", static_cast<int>(item->lRearForwardCode));
        item->lLastMessageStatus = item->lRearForwardCode;
        item->blStopScanReportsMessage = 1;
    } else if (item->blRearForward) {
        DbgPrintf(1, "  forward status(%d) in rear Page.", static_cast<int>(item->lRearForwardCode));
        item->lLastStatus = item->lRearForwardCode;
        return false;
    }
    return true;
}

// The rear page in the two-pipe duplex flows reads its own pipe.
bool SidesFlowRearPage(CScannerManagerScannerItem* item)
{
    PageCodes codes;
    if (item->blJobAlive) {
        DbgPrintf(1, "  (EOF/Harlune duplex mode) EndPage wait release unit packet.");
        {
            QxSectionGuard guard(&item->CancelSection);
            DbgPrintf(1, "  (EOF/Harlune duplex mode) Ending page (%d)", static_cast<int>(item->dwSidesEnded));
        }
        StopAtPage(item, item->blEOFDuplex != 0);
        CExtPipe* rear = item->pRearReadPipe;
        ImagePacketHeader rel;
        for (;;) {
            if (!ReadEndHeader(rear, " (Rear)", &rel)) {
                rel = PipeFailure();
                break;
            }
            TakePacket(item, rear, rel, nullptr, false, &codes);
            if (rel.type != kPacketReleaseUnit)
                continue;
            if (!Cancelled(item) || (rel.blJobFinished && rel.bADFStatus == 0))
                break;
            if (rel.bADFStatus != 0) {
                DbgPrintf(1, "  Cancel in (rear) Page.");
                DbgPrintf(1, "  Has next Page.");
                DbgPrintf(1, "  Harlune duplex mode clear front pipe data to prevent dead lock.");
                if (SkipToRelease(item->pFrontReadPipe, nullptr, " (Front)", false).blJobFinished)
                    item->blFinalPacketRead = 1;
                if (rel.blJobFinished)
                    break;
            }
        }
        TakeRelease(item, rel, &codes);
        item->blJobAlive = !rel.blJobFinished;
        SimplexMultiFeed(item, codes);
    }
    // Both sides of a sheet the front found multi-fed are marked.
    if (codes.ok && !item->lLastStatus && !Cancelled(item))
        codes.ok = ReportForward(item);
    if (!(item->bMediaStatus & 1))
        item->dwInJob = 0;
    else
        GoOnDecision(item);
    return codes.ok;
}

bool RearPage(CScannerManagerScannerItem* item, bool sidesFlow)
{
    DbgPrintf(1, "  EndPage rear page.");
    DbgPrintf(1, "  EndPage withdraw rear image data in pipe.");
    ReadScanWithdrawBuffer(item);
    item->blRearPageTurn = 0;
    item->bMediaStatus = item->bRearMediaStatus;
    if (sidesFlow)
        return SidesFlowRearPage(item);
    bool ok = true;
    if (!Cancelled(item)) {
        ok = ReportForward(item);
        if (!(item->bMediaStatus & 1))
            item->dwInJob = 0;
        else
            GoOnDecision(item);
        return ok;
    }
    const bool forwardsStatus = item->blRearForward && !item->blRearForwardIsMessage;
    if ((item->bMediaStatus & 1) && !forwardsStatus) {
        DbgPrintf(1, "  Cancel in (rear) Page wait release unit.");
        if (!item->blFinalPacketRead) {
            SkipToRelease(item->pFrontReadPipe, item->pRearReadPipe, "", true);
            item->blFinalPacketRead = 1;
        }
        item->lLastStatus = 0;
        item->lLastMessageStatus = 0;
        item->blJobAlive = 0;
    }
    item->dwInJob = 0;
    return ok;
}

}  // namespace

ImagePacketHeader SkipToRelease(CExtPipe* pipe, CExtPipe* rear, const char* side, bool finishing)
{
    ImagePacketHeader h;
    for (;;) {
        if (!ReadEndHeader(pipe, side, &h))
            return PipeFailure();
        workerpacket::Skip(pipe, h.dwSize);
        if (rear && h.type == kPacketImageData)
            workerpacket::Skip(rear, h.dwSize);
        if (h.type == kPacketReleaseUnit && (h.blJobFinished || !finishing))
            return h;
    }
}

bool StartPage(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "=>StartPage()");
    // Nothing of this page has gone to the caller yet.
    std::memset(item->StatusList.llCodes, 0, sizeof item->StatusList.llCodes);
    item->blPageEndRun = 0;
    if (item->blContinuous) {
        DbgPrintf(1, "Start Page Do nothing in continous mode");
    } else if (item->blRearPageTurn) {
        DbgPrintf(1, "StartPage rear page do nothing");
        item->dwLastPacketSize = 0;
        item->dwReadStage = 4;
        item->bADFStatus = item->bMediaStatus;
        item->blEOPPadding = item->blHasMessage = item->blNotEnoughData = 0;
        item->lMessage = 0;
    } else {
        DbgPrintf(1, " StartPage (1) Reset variable");
        // A page that goes on after an end of feed keeps its front count: the
        // rear page of the sheet has as many bytes in the Rear pipe.
        const uint32_t frontBytes = item->blEOFPending ? item->dwFrontBytes : 0;
        item->dwReadStage = item->dwLastPacketSize = item->dwForwardPhase = 0;
        item->dwFrontBytes = frontBytes;
        item->dwPacketRemain = 0;
        item->blForwardPending = item->blEOPPadding = item->blHasMessage = item->blNotEnoughData = 0;
        item->lMessage = 0;
        item->bADFStatus = item->bMediaStatus;
        item->dwPrevPacketType = kPacketEndOfPage;
        item->pReadPipeFront = item->pFrontReadPipe;
        item->pReadPipeRear = item->pRearReadPipe;
        item->blRearForward = 0;
        {
            QxSectionGuard guard(&item->CancelSection);
            item->blCancel = 0;
        }
        AbortImageReads(item, false);
    }
    if (gdwDebugLevel > 2) {
        SCANPARAMETER_UNION ap;
        item->pScanner->GetAPScanParameter(&ap);
        const uint32_t format = ScanFormat(ap.ScanMode);
        const bool jpeg = format >= 3 && format <= 6;
        const char* device = item->DeviceInformation.szDeviceName;
        item->szAPRawFront = APRawName(device, "Front", item->dwPagesStarted + 1, jpeg);
        item->szAPRawRear = APRawName(device, "Rear", item->dwPagesStarted + 1, jpeg);
        DeleteDebugRawFile(item->szAPRawFront.c_str());
        if (item->blBothSidesInOneCall)
            DeleteDebugRawFile(item->szAPRawRear.c_str());
    }
    DbgPrintf(1, "<=StartPage() ret=%d", 1);
    return true;
}

bool EndPage(CScannerManagerScannerItem* item)
{
    CScanner* model = item->pScanner;
    SCANPARAMETER_UNION ap, dev;
    model->GetAPScanParameter(&ap);
    model->GetNewScanParameter(&dev);
    DbgPrintf(1, "=>EndPage");
    const bool cancelled = Cancelled(item);
    if (item->blContinuous || (item->blEOFPending && !cancelled && !item->lLastStatus)) {
        // Nothing to read: the next scan call goes on from the pipes.
        if (!(item->bMediaStatus & 1) || cancelled || item->lLastStatus)
            item->dwInJob = 0;
        DbgPrintf(1, "<=EndPage Ret=%d", 1);
        return true;
    }
    const bool eofFlow = item->blEOFSeen || item->blEOFDuplex;
    const bool sidesFlow = item->blEOFDuplex || item->blHarluneDuplex;
    if (eofFlow)
        ++item->dwSidesEnded;
    const bool rear = item->blRearPageTurn;
    bool ok = rear ? RearPage(item, sidesFlow) : FrontPage(item, dev, eofFlow, sidesFlow);
    // A status the read-out already took from the rear page's data fails it too.
    if (rear && item->lLastStatus)
        ok = false;
    item->blPageEndRun = 1;
    const uint32_t count = eofFlow ? item->dwSidesEnded : static_cast<uint32_t>(item->dwPagesStarted);
    if ((ap.JobPages && count == ap.JobPages) || (dev.JobPages && count == dev.JobPages))
        item->dwInJob = 0;
    DbgPrintf(1, "<=EndPage Ret=%d", ok ? 1 : 0);
    return ok;
}
