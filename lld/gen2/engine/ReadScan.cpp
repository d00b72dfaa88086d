// Status lists, end-of-page padding and image kinds of the read-out side.
#include "ReadScan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "ExtPipe.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

// Expands codes into the caller's list in the order given. Add does not test for room itself, so
// its caller has to stop once Full returns true, or a plain code would be written past llCodes.
struct StatusListBuilder {
    STATUSLIST* list;
    unsigned count = 0;

    bool Full() const { return count >= kStatusListCodes; }

    void Add(long code)
    {
        // Codes above this bound stand for one condition and are stored as they are. The rest are
        // looked up in MultipleErrorTable and replaced by their members; one with no row there
        // adds nothing.
        if (code > QX_EOP_MULTI_FEED) {
            list->llCodes[count++] = code;
            return;
        }
        for (const MultipleErrorEntry* row = MultipleErrorTable; row->llCode != 0; ++row) {
            if (row->llCode != code)
                continue;
            const unsigned members = static_cast<unsigned>(row->llCount);
            // Members that do not fit take the last slots.
            unsigned at = count;
            // The expansion stays whole at the cost of codes added earlier. With room for N codes,
            // N-1 of them taken and 2 members to add, the members go to slots N-2 and N-1,
            // overwriting the last code stored. No row may have more than kStatusListCodes
            // members, as the subtraction is unsigned.
            if (at + members > kStatusListCodes)
                at = kStatusListCodes - members;
            for (unsigned i = 0; i < members; ++i)
                list->llCodes[at + i] = row->llMembers[i];
            count = at + members;
            return;
        }
    }
};

// How one pixel is laid out for end-of-page padding. The product of sampleBytes and channels must
// not exceed 6, the size of the pattern buffer in EOPPaddingFor.
struct PaddingForm {
    uint32_t scanMode;
    uint8_t bits;
    uint8_t sampleBytes;
    uint8_t channels;
};

const PaddingForm kPaddingForms[] = {
    {kScanGray, 8, 1, 1},
    {kScanGray, 16, 2, 1},
    {kScanColor, 24, 1, 3},
    {kScanColor, 48, 2, 3},
};

// Maps an image kind and depth to a flag bit. Tables are searched from the top and the first match
// wins.
struct ModeFlag {
    uint32_t kind;
    uint8_t bits;  // 0: any depth
    uint32_t flag;
};

const ModeFlag kModeFlags[] = {
    {kScanLineart, 0, 0x1},        {kScanLineartDynamic, 0, 0x1}, {kScanHalftone, 0, 0x2},
    {kScanErrorDiffusion, 0, 0x4}, {kScanGray, 4, 0x8},           {kScanGray, 8, 0x10},
    {kScanGray, 16, 0x20},         {kScanColor, 8, 0x40},         {kScanColor, 24, 0x80},
    {kScanColor, 32, 0x100},       {kScanColor, 48, 0x200},
};

const ModeFlag kPageEndFlags[] = {
    {kScanGray, 0, 0x10},
    {kScanColor, 0, 0x80},
    {kScanIR, 0, 0x400},
    {kScanUV, 0, 0x800},
};

}  // namespace

// Builds the list in order of weight: status, message, end of stack, end of feed, end of page.
// Zero codes take no slot, and unused slots stay 0 from the memset. When the list fills up the
// loop ends, so the end-of-page code is the first to be lost.
void AnalyzeStatusToList(long status, long message, int blEOP, int blEOF, int blEOS, STATUSLIST* list)
{
    std::memset(list, 0, sizeof(*list));
    list->wVersion = 200;
    list->wSize = sizeof(STATUSLIST);
    StatusListBuilder b{list};
    const long codes[] = {status, message, blEOS ? QX_END_OF_STACK : 0, blEOF ? QX_END_OF_FEED : 0,
                          blEOP ? QX_END_OF_PAGE : 0};
    for (long code : codes) {
        if (code == 0)
            continue;
        b.Add(code);
        if (b.Full())
            return;
    }
}

// Repeats one pixel of the padding colour over the buffer. The pattern starts at buffer[0], so the
// caller must pass an address on a pixel boundary to keep the channels in step. For 24-bit colour
// with values 10, 20, 30 and size 7 the bytes are 10 20 30 10 20 30 10.
void EOPPaddingFor(uint32_t scanMode, unsigned bitsPerPixel, uint8_t* buffer, uint32_t size, const uint8_t* colour)
{
    // A mode and depth not in the table is padded with the single byte colour[0], so only the
    // colour forms read colour[1] and colour[2].
    PaddingForm form = {scanMode, static_cast<uint8_t>(bitsPerPixel), 1, 1};
    for (const PaddingForm& f : kPaddingForms)
        if (f.scanMode == scanMode && f.bits == bitsPerPixel)
            form = f;
    uint8_t pattern[6];
    const unsigned unit = form.sampleBytes * form.channels;
    for (unsigned c = 0; c < form.channels; ++c) {
        const uint16_t sample = colour[c];
        if (form.sampleBytes == 2)
            std::memcpy(pattern + 2 * c, &sample, 2);
        else
            pattern[c] = colour[c];
    }
    // A tail shorter than one unit carries the start of the pattern.
    for (uint32_t i = 0; i < size; ++i)
        buffer[i] = pattern[i % unit];
}

// Takes mode and depth from the caller's parameters, not the device's, because the padding
// continues an image in the caller's format. Without a scanner there is no format to go by and the
// first colour byte fills everything.
void EOPPadding(CScannerManagerScannerItem* item, uint8_t* buffer, uint32_t size, const uint8_t* colour)
{
    if (!item->pScanner) {
        std::memset(buffer, colour[0], size);
        return;
    }
    const SCANPARAMETER_UNION& ap = item->pScanner->APScanParameter;
    EOPPaddingFor(ap.ScanMode, ap.BitsPerPixel, buffer, size, colour);
}

// After this the next ZeroBuffer clears its whole range, which costs time but is always correct.
void ForgetZeroRun(CScannerManagerScannerItem* item) { item->pZeroRunFrom = item->pZeroRunTo = nullptr; }

// The item remembers one half-open range of the caller's buffer that is known to hold zeros, so
// that ZeroBuffer can skip it. Each write of image or padding bytes has to be reported here;
// otherwise a later ZeroBuffer would leave those bytes standing. With the run 100..200, a write to
// 120..150 leaves 150..200, and a write to 150..250 leaves 100..150.
void NoteBufferWritten(CScannerManagerScannerItem* item, const uint8_t* from, const uint8_t* to)
{
    uint8_t*& runFrom = item->pZeroRunFrom;
    uint8_t*& runTo = item->pZeroRunTo;
    // No run is held as two null pointers, and the last test then returns for it as well.
    if (from >= to || to <= runFrom || from >= runTo)
        return;
    // Keep the zeros after the write, else those before it.
    if (to < runTo)
        runFrom = runFrom + (to - runFrom);
    else
        runTo = runFrom + std::max<ptrdiff_t>(from - runFrom, 0);
    // A write over the whole run leaves it empty; both ends go back to null so that the other
    // functions see no run.
    if (runFrom >= runTo)
        ForgetZeroRun(item);
}

// Replaces the remembered run without touching memory, so the range must hold zeros already. An
// empty range clears the run.
void NoteBufferZero(CScannerManagerScannerItem* item, uint8_t* from, uint8_t* to)
{
    item->pZeroRunFrom = from < to ? from : nullptr;
    item->pZeroRunTo = from < to ? to : nullptr;
}

// Clears the range and remembers it, skipping what is known to be zero. With the run 100..200, a
// request for 50..150 clears only 50..100 and the run becomes 50..200.
void ZeroBuffer(CScannerManagerScannerItem* item, uint8_t* from, uint8_t* to)
{
    if (from >= to)
        return;
    uint8_t*& runFrom = item->pZeroRunFrom;
    uint8_t*& runTo = item->pZeroRunTo;
    if (runFrom <= from && to <= runTo)
        return;
    // A fill reaching into the run from below stops where the run starts.
    uint8_t* end = to;
    if (runFrom && from <= runFrom && to > runFrom && to <= runTo)
        end = runFrom;
    std::memset(from, 0, static_cast<size_t>(end - from));
    // Ranges that overlap or just touch are joined. A separate range replaces the old run, since
    // only one can be kept; forgetting zeros merely means clearing them again later.
    if (runFrom && from <= runTo && to >= runFrom) {
        runFrom = std::min(runFrom, from);
        runTo = std::max(runTo, to);
    } else {
        runFrom = from;
        runTo = to;
    }
}

// Compares the kind that ScanKind derives from the mode, whereas PageEndModeFlags compares the
// mode as it is. A pair without a row gives 0.
uint32_t ModeFlagsOf(uint32_t scanMode, unsigned bitsPerPixel)
{
    const uint32_t kind = ScanKind(scanMode);
    for (const ModeFlag& m : kModeFlags)
        if (m.kind == kind && (m.bits == 0 || m.bits == bitsPerPixel))
            return m.flag;
    return 0;
}

// Goes by mode alone, whatever the depth: gray gives 0x10 and colour 0x80. A mode not in the table
// keeps the flags passed in.
uint32_t PageEndModeFlags(uint32_t scanMode, uint32_t flags)
{
    for (const ModeFlag& m : kPageEndFlags)
        if (m.kind == scanMode)
            return m.flag;
    return flags;
}

namespace {

const char* const kNoSide = "";

// NotThere comes only from a read that does not wait. Stopped means a wait ended because the
// reader is being shut down, which callers treat as a short read; Failed becomes an error status
// in the page and continuous readers.
enum class HeaderRead { Taken, NotThere, Stopped, Failed };

// The next packet header, left in the pipe. A reader that is being stopped
// does not wait for a packet that may never come.
HeaderRead PeekHeader(CScannerManagerScannerItem* item, CExtPipe* pipe, ImagePacketHeader* h, bool wait)
{
    if (!pipe)
        return HeaderRead::Failed;
    if (!wait && pipe->DataSize() < static_cast<long long>(sizeof *h))
        return HeaderRead::NotThere;
    if (wait && !pipe->WaitData(sizeof *h)) {
        // A wait that ends without data is a broken pipe unless the stop flag is set. Noting the
        // stop in blReadStopped keeps it from being reported as a pipe error.
        if (!item->blAPStop)
            return HeaderRead::Failed;
        item->blReadStopped = 1;
        return HeaderRead::Stopped;
    }
    return pipe->Peek(sizeof *h, reinterpret_cast<unsigned char*>(h)) ? HeaderRead::Taken : HeaderRead::Failed;
}

HeaderRead ReadHeader(CScannerManagerScannerItem* item, CExtPipe* pipe, ImagePacketHeader* h, bool wait)
{
    const HeaderRead read = PeekHeader(item, pipe, h, wait);
    if (read != HeaderRead::Taken)
        return read;
    // The header was copied by the peek, so this read only drops it from the pipe.
    return pipe->Read(sizeof *h, nullptr) ? HeaderRead::Taken : HeaderRead::Failed;
}

// The image information payload of a type-6 packet.
void ReadImageInformation(CScannerManagerScannerItem* item, CExtPipe* pipe)
{
    ImageInformationPayload info;
    if (!pipe->Read(sizeof info, reinterpret_cast<unsigned char*>(&info)))
        return;
    // These fields change only when the whole payload arrived; after a failed read the item keeps
    // the earlier values and no status is set.
    item->Width = info.dwImageWidth;
    item->Height = info.dwImageHeight;
    item->ImageSize = info.dwImageSize;
    item->JPEGDRI = info.wImageJPEGDRI;
    item->BytesPerLine = info.dwBytesPerLine;
    item->dwModeFlags = info.dwImageScanMode;
    std::memcpy(item->bJobLumaQuantTable, info.bQuantTable0, 64);
    std::memcpy(item->bJobChromaQuantTable, info.bQuantTable1, 64);
}

// A status that fails the request; the message is kept for the caller.
uint32_t TakeCodes(CScannerManagerScannerItem* item, const ImagePacketHeader& h)
{
    // The message is taken before the status is tested, so a header carrying both loses neither.
    // Only the status makes the result 0; ReadScanInternal hands the message on at the end of the
    // request.
    if (h.lMessageStatusLong) {
        item->lMessage = h.lMessageStatusLong;
        item->blHasMessage = 1;
    }
    if (h.lStatusLong) {
        item->lLastStatus = h.lStatusLong;
        return 0;
    }
    return 1;
}

uint32_t PipeFailed(CScannerManagerScannerItem* item)
{
    DbgPrintf(1, "ReadScanInternal : no packet header from the read pipe");
    item->lLastStatus = QX_UNKNOWN_ERROR;
    return 0;
}

// The two sides of a sheet go out in separate scan calls. This depends on the device's parameters,
// not the caller's, and is the condition for counting front bytes and for handing a multi-feed on
// to the rear.
bool DuplexSeparately(CScannerManagerScannerItem* item)
{
    return item->pScanner && item->pScanner->NewScanParameter.ScanMethod == kMethodFeederDuplex &&
           !item->blBothSidesInOneCall;
}

DeviceDuplexMultiFeedStyle MultiFeedStyle(CScannerManagerScannerItem* item)
{
    return item->pScanner ? item->pScanner->GetDuplexMultiFeedStyle() : kMultiFeedGoesOn;
}

// Has to equal kStyleForward in PageEnd.cpp: the read-out and the page end both act on this style
// and must agree on which side reports the multi-feed.
constexpr uint32_t kMultiFeedForwardAndClear = 1;

// Runs before the packet is added to dwFrontBytes, so the packet's own size is added here. With
// 1000 front bytes counted and a packet of 200, the offset is 1200: the rear side raises the code
// after the same number of bytes as the front met it.
void Forward(CScannerManagerScannerItem* item, int32_t code, bool isMessage, const ImagePacketHeader& h)
{
    item->blForwardPending = 1;
    item->blForwardIsMessage = isMessage;
    item->lForwardCode = code;
    item->dwForwardOffset = item->dwFrontBytes + h.dwSize;
}

// Codes and payload of a page-reader header; `front` forwards a multi-feed.
uint32_t TakePageHeader(CScannerManagerScannerItem* item, const ImagePacketHeader& h, CExtPipe* pipe, bool front)
{
    uint32_t ret = 1;
    const bool separately = DuplexSeparately(item);
    const uint32_t style = MultiFeedStyle(item);
    if (h.lMessageStatusLong) {
        item->lMessage = h.lMessageStatusLong;
        item->blHasMessage = 1;
        // A multi-feed message is handed on under two styles. The style that marks both sides
        // leaves it on the front too, while forward-and-clear takes it off the front, so only the
        // rear reports it.
        if (front && separately && h.lMessageStatusLong == QX_MULTI_FEED &&
            (style == kMultiFeedStopsMarksBoth || style == kMultiFeedForwardAndClear)) {
            DbgPrintf(1, " Get Multi Feed Message: Forward multi feed message to rear");
            Forward(item, h.lMessageStatusLong, true, h);
            if (style == kMultiFeedForwardAndClear) {
                DbgPrintf(1, " Get Multi Feed Message: Reset front message");
                item->lMessage = 0;
                item->blHasMessage = 0;
            }
        }
    }
    if (h.lStatusLong) {
        // A forwarded status leaves ret at 1 and lLastStatus untouched, so the front side is read
        // to its end as if nothing had happened. Any other status fails the request here.
        if (front && separately && h.lStatusLong == QX_MULTI_FEED && style == kMultiFeedForwardAndClear) {
            DbgPrintf(1, " Get Multi Feed error : Forward multi feed error to rear");
            Forward(item, h.lStatusLong, false, h);
        } else {
            item->lLastStatus = h.lStatusLong;
            ret = 0;
        }
    }
    // Returns before the packet types shift, so image information between the data and the end
    // packet does not hide the step from data to end that ReadScanInternal looks for. The payload
    // is read here, hence nothing remains to copy.
    if (h.type == kPacketImageInformation) {
        item->dwPacketRemain = 0;
        item->bADFStatus = h.bADFStatus;
        ReadImageInformation(item, pipe);
        return ret;
    }
    // In flows where the rear pipe holds bare data without headers, this count is the only measure
    // of how many bytes the rear side has.
    if (separately && front)
        item->dwFrontBytes += h.dwSize;
    item->dwPrevPacketType = item->dwPacketType;
    item->dwPacketType = h.type;
    item->dwPacketRemain = h.dwSize;
    item->bADFStatus = h.bADFStatus;
    return ret;
}

// The page reader's next header from pReadPipeFront, waiting for the first of
// a request or when blocks are asked for; false with the result in `ret`.
bool PageHeader(CScannerManagerScannerItem* item, const char* side, ImagePacketHeader* h, uint32_t* ret)
{
    // The first header of a request is always waited for. Later ones are waited for only when the
    // caller set a block size; otherwise a request returns with what has arrived so far.
    const bool wait = item->dwAPBlockSize != 0 || item->blFirstHeader;
    switch (PeekHeader(item, item->pReadPipeFront, h, wait)) {
    case HeaderRead::NotThere:
    case HeaderRead::Stopped:
        item->blNotEnoughData = 1;
        *ret = 0;
        return false;
    case HeaderRead::Failed:
        *ret = PipeFailed(item);
        return false;
    case HeaderRead::Taken:
        break;
    }
    item->blFirstHeader = 0;
    LogPacketHeader(side, *h);
    // The header has only been peeked at this point. Were it consumed, EndPage would wait for a
    // release packet that had already gone.
    if (h->type == kPacketReleaseUnit && h->blJobFinished) {
        // The job ended before this page's sheet was fed (a cancel between
        // sheets): the release stays for the page end, which ends the job.
        bool cancelled;
        {
            // Cancel sets blCancel under this section, so it is read under it as well.
            QxSectionGuard guard(&item->CancelSection);
            cancelled = item->blCancel != 0;
        }
        DbgPrintf(1, "ReadScanInternal : the job ended before the page's sheet");
        item->lLastStatus = cancelled ? QX_READ_ABORT : QX_NO_PAPER;
        *ret = 0;
        return false;
    }
    if (!item->pReadPipeFront->Read(sizeof *h, nullptr)) {
        *ret = PipeFailed(item);
        return false;
    }
    return true;
}

// Whether the header the next reader call takes is an end packet (types 1-3),
// waiting for it. Anything else, the release unit above all, stays for the
// next request or the page end.
constexpr uint32_t kImageInformationSize = sizeof(ImageInformationPayload);

// Lets a request whose buffer is exactly full still report the page end, instead of leaving it for
// one more request that would carry no image data.
bool EndPacketNext(CScannerManagerScannerItem* item)
{
    if (item->blEOPPadding || item->dwPacketRemain || item->dwPacketType != kPacketImageData)
        return false;
    // Only these stages read a header on the next reader call. In the others the call just moves
    // the state on, so there is no packet to look at.
    const bool reads = item->dwReadStage == 0 ||
                       (item->dwReadStage == 4 && !item->blContinuous && !item->blForwardPending &&
                        (item->blEOFDuplex || item->blHarluneDuplex));
    // The rear stage switches to the rear read pipe before its header.
    CExtPipe* pipe = item->dwReadStage == 4 ? item->pRearReadPipe : item->pReadPipeFront;
    ImagePacketHeader h;
    if (!reads || PeekHeader(item, pipe, &h, true) != HeaderRead::Taken)
        return false;
    if (h.type == kPacketImageInformation && h.dwSize <= kImageInformationSize) {
        // The page's image information comes just before its end (which may
        // carry the blank-page message): look past it. An end of file there
        // stays for the next request.
        unsigned char ahead[2 * sizeof h + kImageInformationSize];
        // Covers this header, its payload and the header behind it. The size test above keeps the
        // peek within the array, and a peek that fails leaves the end for the next request.
        const unsigned size = static_cast<unsigned>(2 * sizeof h + h.dwSize);
        if (!pipe->Peek(size, ahead))
            return false;
        std::memcpy(&h, ahead + sizeof h + h.dwSize, sizeof h);
        return h.type == kPacketEndOfStack || h.type == kPacketEndOfPage;
    }
    return h.type >= kPacketEndOfFile && h.type <= kPacketEndOfPage;
}

// Sets the state an end-of-page packet after image data would have left, without reading one, and
// turns padding on for what remains of the request. `next` is the stage in which reading goes on.
void EndOfSide(CScannerManagerScannerItem* item, uint32_t next)
{
    item->dwPacketRemain = 0;
    item->dwPrevPacketType = kPacketImageData;
    item->dwPacketType = kPacketEndOfPage;
    item->blEOPPadding = 1;
    item->dwReadStage = next;
}

// Bare rear data of a two-sided sheet: `size` bytes follow as one data packet.
void RearData(CScannerManagerScannerItem* item, uint32_t size)
{
    item->dwPrevPacketType = kPacketImageData;
    item->dwPacketType = kPacketImageData;
    item->dwPacketRemain = size;
}

}  // namespace

void LogPacketHeader(const char* side, const ImagePacketHeader& h)
{
    DbgPrintf(2, "%s Get Packet type=%d ", side, static_cast<int>(h.type));
    DbgPrintf(2, "%s Get Packet dwSize=%d ", side, static_cast<int>(h.dwSize));
    DbgPrintf(2, "%s Get Packet bADFStatus=%d ", side, h.bADFStatus);
    DbgPrintf(2, "%s Get Packet lStatusLong=%d ", side, static_cast<int>(h.lStatusLong));
    DbgPrintf(2, "%s Get Packet lMessageStatusLong=%d ", side, static_cast<int>(h.lMessageStatusLong));
}

// Reads a fixed record of 24 bytes of fields and 80 bytes of text. The caller must not count these
// bytes as image data: the continuous reader sets the remainder to 0, and TakePacket in
// PageEnd.cpp skips only what exceeds the record.
void ReadMicrRecord(CScannerManagerScannerItem* item, CExtPipe* pipe)
{
    uint8_t* record = item->MICRRecord;
    if (!pipe->Read(24, record) || !pipe->Read(80, record + 24))
        return;
    uint32_t number, font;
    std::memcpy(&number, record, 4);
    std::memcpy(&font, record + 8, 4);
    DbgPrintf(1, "AP get micr data ");
    DbgPrintf(1, "RecordNo=%d", static_cast<int>(number));
    DbgPrintf(1, "FontType=%d", static_cast<int>(font));
    if (!gdwDebugLevel)
        return;
    DbgPrintf(1, "Dump micr data");
    for (unsigned row = 0; row < 5; ++row) {
        // One dump row is 16 times three characters of hex, 16 characters of text and the
        // terminator, 65 in all. Five rows of 16 cover the 80 text bytes.
        char line[16 * 3 + 16 + 1];
        char* at = line;
        for (unsigned i = 0; i < 16; ++i)
            at += std::snprintf(at, 4, "%02X ", record[24 + row * 16 + i]);
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned char c = record[24 + row * 16 + i];
            *at++ = std::isalnum(c) ? static_cast<char>(c) : '.';
        }
        *at = 0;
        DbgPrintf(1, "%s", line);
    }
}

// Takes one header from the front pipe and moves the stage on. Stage 0 reads a page's packets
// until its end, then one or more headers pass through stages 1 to 3 before stage 0 returns.
// Unlike the page reader it has no rear stage and clears the padding flag at each header, so the
// next page can follow within the job without StartPage.
uint32_t GetImageToBufferContinuousScan(CScannerManagerScannerItem* item)
{
    DbgPrintf(2, "=>GetImageToBufferContinuousScan");
    item->dwPrevPacketType = item->dwPacketType;
    ImagePacketHeader h;
    switch (ReadHeader(item, item->pReadPipeFront, &h, true)) {
    case HeaderRead::Taken:
        break;
    case HeaderRead::Stopped:
        item->blNotEnoughData = 1;
        return 1;
    default:
        return PipeFailed(item);
    }
    LogPacketHeader(kNoSide, h);
    uint32_t ret = TakeCodes(item, h);
    item->blEOPPadding = 0;
    item->dwPacketType = h.type;
    item->dwPacketRemain = h.dwSize;
    item->bADFStatus = h.bADFStatus;
    if (h.type == kPacketReleaseUnit && h.blJobFinished) {
        // The stack is done: no page follows, nothing more will come.
        item->blFinalPacketRead = 1;
        item->bMediaStatus = h.bADFStatus;
        // A status in the release packet already explains the end and is kept; only a plain end is
        // reported as no paper. The result is 0 either way, since nothing more can be read.
        if (ret) {
            DbgPrintf(1, "  Continous mode, the job ended without a further page");
            item->lLastStatus = QX_NO_PAPER;
        }
        return 0;
    }
    DbgPrintf(2, "  Continous mode, entry stage=%d", static_cast<int>(item->dwReadStage));
    switch (item->dwReadStage) {
    case 0:
        switch (h.type) {
        case kPacketImageData:
            break;
        case kPacketImageInformation:
            item->dwPacketRemain = 0;
            ReadImageInformation(item, item->pReadPipeFront);
            break;
        case kPacketEndOfStack:
        case kPacketEndOfPage:
            item->dwReadStage = 1;
            // EndPage looks at bit 0 of this value in continuous mode to decide whether the job
            // goes on.
            item->bMediaStatus = h.bADFStatus;
            item->pReadPipeFront->DecreasePageCount();
            break;
        case kPacketMicrData:
            item->dwPacketRemain = 0;
            ReadMicrRecord(item, item->pReadPipeFront);
            break;
        default:
            DbgPrintf(1, "  [Error] Continous image to %d Packet Type", static_cast<int>(h.type));
            break;
        }
        break;
    case 1:
        item->dwReadStage = item->pScanner && item->pScanner->GetFeature(12) ? 3 : 2;
        break;
    case 2:
        item->dwReadStage = h.type == kPacketImageData ? 3 : 0;
        break;
    default:
        item->dwReadStage = 0;
        break;
    }
    DbgPrintf(2, "  Continous mode, exit stage=%d", static_cast<int>(item->dwReadStage));
    DbgPrintf(2, "<=GetImageToBufferContinuousScan Ret=%d", static_cast<int>(ret));
    return ret;
}

// Advances the page by one step, a header or a change of state. The front runs through stages 0
// and 1; with the sides delivered separately the rear follows through 4 and 5, else the stage
// returns to 0. StartPage enters stage 4 directly for a rear page.
uint32_t GetImageToBufferPageScan(CScannerManagerScannerItem* item)
{
    DbgPrintf(2, "=>GetImageToBufferPageScan");
    uint32_t ret = 1;
    ImagePacketHeader h;
    switch (item->dwReadStage) {
    case 0: {
        if (!PageHeader(item, " (Front)", &h, &ret))
            break;
        ret = TakePageHeader(item, h, item->pReadPipeFront, true);
        if (h.type >= kPacketEndOfFile && h.type <= kPacketEndOfPage) {
            item->dwReadStage = 1;
            item->pReadPipeFront->DecreasePageCount();
        }
        break;
    }
    case 1:
        EndOfSide(item, DuplexSeparately(item) ? 4 : 0);
        break;
    case 4:
        // From here the copy loop takes rear data through the front pointer and needs no test of
        // the side. StartPage puts both pointers back for the next sheet.
        item->pReadPipeFront = item->pRearReadPipe;
        item->pReadPipeRear = nullptr;
        if (item->blForwardPending) {
            if (item->dwForwardPhase == 0) {
                DbgPrintf(1, " Raise Forwarded message/status (1st time) : Not send error");
                // The rear data is split where the front met the multi-feed. With an offset of
                // 1200 and 5000 front bytes, this pass gives out 1200 without a code and leaves
                // 3800, which the second pass gives out with the code. The minimum keeps the count
                // from going below zero.
                const uint32_t first = std::min(item->dwForwardOffset, item->dwFrontBytes);
                RearData(item, first);
                item->dwFrontBytes -= first;
                item->dwForwardPhase = 1;
                break;
            }
            RearData(item, item->dwFrontBytes);
            if (item->blForwardIsMessage) {
                DbgPrintf(1, " Raise forwarded message (2nd time) : set message");
                item->lMessage = item->lForwardCode;
                item->blHasMessage = 1;
            } else {
                DbgPrintf(1, " Raise forwarded status (2nd time) : set status");
                item->lLastStatus = item->lForwardCode;
                ret = 0;
            }
            ++item->dwForwardPhase;
            item->blForwardPending = 0;
            item->dwFrontBytes = 0;
            break;
        }
        // The rear pipe has no headers in this flow, so the whole side is treated as one packet as
        // long as the front was, and stage 5 ends it.
        if (!item->blEOFDuplex && !item->blHarluneDuplex) {
            RearData(item, item->dwFrontBytes);
            item->dwFrontBytes = 0;
            item->dwReadStage = 5;
            break;
        }
        if (!PageHeader(item, " (Rear)", &h, &ret))
            break;
        ret = TakePageHeader(item, h, item->pReadPipeFront, false);
        if (h.type == kPacketEndOfFile || h.type == kPacketEndOfPage) {
            item->dwReadStage = 5;
            item->pReadPipeFront->DecreasePageCount();
        }
        break;
    case 5:
        EndOfSide(item, 0);
        break;
    default:
        break;
    }
    DbgPrintf(2, "<=GetImageToBufferPageScan Ret=%d", static_cast<int>(ret));
    return ret;
}

// Drops the unread rest of the current packet, so the next bytes in the pipe are a header again.
// EndPage depends on this before it reads headers itself. With both sides in one call the rear
// pipe is moved on by the same amount to stay in step.
void ReadScanWithdrawBuffer(CScannerManagerScannerItem* item)
{
    DbgPrintf(2, "=>ReadScanWithdrawBuffer");
    if (item->dwPacketRemain > 0) {
        DbgPrintf(2, "Skip pipe : Front=%p Rear=%p Size=%d", static_cast<void*>(item->pReadPipeFront),
                  static_cast<void*>(item->pReadPipeRear), static_cast<int>(item->dwPacketRemain));
        if (item->pReadPipeFront)
            item->pReadPipeFront->Read(item->dwPacketRemain, nullptr);
        if (item->blBothSidesInOneCall && item->pReadPipeRear)
            item->pReadPipeRear->Read(item->dwPacketRemain, nullptr);
        item->dwPacketRemain = 0;
    }
    DbgPrintf(2, "<=ReadScanWithdrawBuffer");
}

// Fills the caller's buffer by looping over padding, zeros, packet data or the next header,
// whichever the state calls for. The buffer is filled to its end in every case; dwEffectiveSize
// tells how much is image. With 1000 bytes asked and a page ending after 600, effective is 600 and
// the last 400 are fill. A status is left in item->lLastStatus, as p->lStatusLong stays 0 here.
uint32_t ReadScanInternal(CScannerManagerScannerItem* item, READSCAN_PARAM* p, bool pageEnds)
{
    DbgPrintf(2, "=> ReadScanInternal");
    DbgPrintf(2, "ReadScanInternal: ->pBuffer=%p", static_cast<void*>(p->pBuffer));
    DbgPrintf(2, "ReadScanInternal: ->pBufferRear=%p", static_cast<void*>(p->pBufferRear));
    DbgPrintf(2, "ReadScanInternal: ->dwBufferSize=%d", static_cast<int>(p->dwBufferSize));
    p->blEOP = p->blEOF = p->blEOS = 0;
    p->lStatusLong = p->lMessageLong = 0;
    item->blFirstHeader = 1;

    const bool rearRead = item->blBothSidesInOneCall;
    // When only the rear is wanted, front data is still read from its pipe but dropped, because
    // the front pipe carries the headers for both sides.
    const bool frontDelivered = !(rearRead && item->blRearOnly);
    uint8_t* const rear = p->pBufferRear ? p->pBufferRear : p->pBuffer;
    const uint32_t size = p->dwBufferSize;
    uint32_t filled = 0, effective = 0, ret = 1;

    auto fillRest = [&](bool padding) {
        const uint32_t rest = size - filled;
        if (padding) {
            // The first three values are the front's colour and the next three the rear's. On a
            // rear page turn pBuffer receives the rear side, so it takes the second set.
            const uint8_t* colours = item->bPaddingValues;
            if (rearRead) {
                EOPPadding(item, rear + filled, rest, colours + 3);
                NoteBufferWritten(item, rear + filled, rear + size);
            }
            if (frontDelivered) {
                EOPPadding(item, p->pBuffer + filled, rest, colours + (item->blRearPageTurn ? 3 : 0));
                NoteBufferWritten(item, p->pBuffer + filled, p->pBuffer + size);
            }
        } else {
            if (rearRead)
                ZeroBuffer(item, rear + filled, rear + size);
            if (frontDelivered)
                ZeroBuffer(item, p->pBuffer + filled, p->pBuffer + size);
        }
        filled = size;
    };

    uint16_t method = kMethodFlatbed;
    if (item->pScanner)
        method = item->pScanner->APScanParameter.ScanMethod;
    // Settled once per request, from the feeder status as it stands on entry. While it holds, the
    // request is answered with fill alone and no header is read.
    const bool zeroFill = (method == kMethodFeederFront || method == kMethodFeederDuplex ||
                           method == kMethodFeederRear) &&
                          !(item->bADFStatus & 1);
    if (item->lLastStatus) {
        fillRest(false);
        ret = 0;
    }
    // The first test ends the loop when the buffer is full. With pageEnds set, a full buffer still
    // takes the end packet right behind the data, which needs no room.
    while (ret && (filled < size || (pageEnds && !zeroFill && EndPacketNext(item)))) {
        const uint32_t rest = size - filled;
        if (item->blEOPPadding) {
            DbgPrintf(2, "ReadScanInternal : EOP padding to AP buffer size = %d", static_cast<int>(rest));
            fillRest(true);
        } else if (zeroFill) {
            DbgPrintf(2, "ReadScanInternal : Do useless data padding to AP buffer size = %d", static_cast<int>(rest));
            fillRest(false);
        } else if (item->dwPacketRemain > 0) {
            const uint32_t n = std::min(rest, item->dwPacketRemain);
            DbgPrintf(2, "ReadScanInternal : Copy from pipe to AP buffer size = %d", static_cast<int>(n));
            if (rearRead && item->pReadPipeRear) {
                item->pReadPipeRear->Read(n, rear + filled);
                NoteBufferWritten(item, rear + filled, rear + filled + n);
            }
            item->pReadPipeFront->Read(n, frontDelivered ? p->pBuffer + filled : nullptr);
            if (frontDelivered)
                NoteBufferWritten(item, p->pBuffer + filled, p->pBuffer + filled + n);
            item->dwPacketRemain -= n;
            filled += n;
            effective += n;
        } else {
            DbgPrintf(2, "=>GetImageToBuffer");
            // Saved so that a reader call that left both types alone can be told from one that
            // took a new packet.
            const uint32_t wasBefore = item->dwPrevPacketType, wasNow = item->dwPacketType;
            ret = item->blContinuous ? GetImageToBufferContinuousScan(item) : GetImageToBufferPageScan(item);
            DbgPrintf(2, "<=GetImageToBuffer Ret=%d", static_cast<int>(ret));
            if (item->blNotEnoughData)
                break;
            // Only a header that moved the packet types counts: an image
            // information leaves them, and must not restart a page whose
            // one data packet was already copied.
            const uint32_t before = item->dwPrevPacketType, now = item->dwPacketType;
            const bool moved = before != wasBefore || now != wasNow;
            // A new page's data follows the previous page's end, so the count starts over and
            // covers this page only.
            if (moved && before == kPacketEndOfPage && now == kPacketImageData)
                effective = 0;
            if (moved && before == kPacketImageData && now >= kPacketEndOfFile && now <= kPacketEndOfPage) {
                if (now == kPacketEndOfPage)
                    p->blEOP = 1;
                else if (now == kPacketEndOfFile)
                    p->blEOF = 1;
                else
                    p->blEOS = 1;
                // Continuous and open-length scans get zeros after the page's data. Otherwise the
                // padding flag is set; it outlasts this request, so further requests for the same
                // page are padded too until StartPage clears it.
                if (item->blContinuous || item->blAPOpenLength)
                    fillRest(false);
                else
                    item->blEOPPadding = 1;
            }
        }
    }
    // Running out of data is a short read and not a failure, so the result returns to 1 and the
    // gap is filled below.
    if (item->blNotEnoughData) {
        DbgPrintf(2, "Not enought data!!");
        item->blNotEnoughData = 0;
        ret = 1;
    }
    // Reached after a short read or a failed header. Clearing the rest keeps old buffer contents
    // from passing for image data.
    if (filled < size) {
        DbgPrintf(2, "ReadScanInternal : Do useless data padding to AP buffer size = %d",
                  static_cast<int>(size - filled));
        fillRest(false);
    }
    p->dwEffectiveSize = effective;
    // A message makes the result 0 even though the data is good, which draws the caller's
    // attention to lMessageLong. The flag is cleared so that the message is delivered once.
    if (item->blHasMessage) {
        DbgPrintf(2, "ReadScanInternal : Have Message = %d", static_cast<int>(item->lMessage));
        item->lLastMessageStatus = item->lMessage;
        p->lMessageLong = item->lMessage;
        item->blHasMessage = 0;
        ret = 0;
    }
    DbgPrintf(2, "ReadScanInternal : ->dwEffectiveSize = %d", static_cast<int>(p->dwEffectiveSize));
    DbgPrintf(2, "ReadScanInternal : ->blEOP = %d", static_cast<int>(p->blEOP));
    DbgPrintf(2, "ReadScanInternal : ->blEOF = %d", static_cast<int>(p->blEOF));
    DbgPrintf(2, "ReadScanInternal : ->blEOS = %d", static_cast<int>(p->blEOS));
    DbgPrintf(2, "ReadScanInternal : ->lStatusLong = %ld", static_cast<long>(p->lStatusLong));
    DbgPrintf(2, "ReadScanInternal : ->lMessageLong = %ld", static_cast<long>(p->lMessageLong));
    DbgPrintf(2, "<= ReadScanInternal ret=%d", static_cast<int>(ret));
    return ret;
}
