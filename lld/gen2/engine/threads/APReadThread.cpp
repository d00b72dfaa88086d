// Read-out thread of a scan call: fills the caller's buffer block by block
// from the job's final pipes and hands each block to the caller's callback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "ExtPipe.h"
#include "QxThread.h"
#include "ReadScan.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

// Reads one page, or the rest of one, for a scan call on a thread of its own. APReadThread builds
// an APRead; Start works out how many bytes the page still owes, and Run repeats Pass until they
// are delivered or an end, an error or a stop comes. Pass reads one block into pAPBuffer,
// FixedLength or OpenLength settles its counts and end flags, and DeliverRaw or DeliverJFIF calls
// the caller back. A page cut by an end of file goes on in the next call through blEOFPending and
// dwEOFOffsetLines. StopAPReadThread ends the thread through blAPStop and the pipes.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

// The item whose read-out runs on this thread.
thread_local CScannerManagerScannerItem* tlsReadOutItem = nullptr;

struct PageKind {
    SCANPARAMETER_UNION ap;  // caller-side copy, changed for IR and UV pages
    uint32_t format;         // scan-mode high byte of the job
    bool compressed;
    bool deviceJPEG;
    bool deform;
    bool wrap;  // device JPEG goes out as a JFIF stream
};

// Forgets the lines earlier calls delivered, so the next Start treats its page as a new one.
void ClearContinuation(CScannerManagerScannerItem* item)
{
    item->blEOFPending = 0;
    item->dwEOFOffsetLines = 0;
    item->dwEOFLastLines = 0;
}

// The callback is called from here alone. Its return value lands in result_, where Run takes 1 as
// stop and 2 as cancel.
long Deliver(CScannerManagerScannerItem* item, uint8_t* data, uint32_t size, long lines, long pixels,
             STATUSLIST* list)
{
    // The caller may write into what it is given.
    if (data && size != kUnknownSize)
        NoteBufferWritten(item, data, data + size);
    return item->CallBack(item->dwCallBackContext, item->pCallBackHandle, data, size, lines, pixels, list);
}

// An error delivery: null buffer, size 0xFFFFFFFF, lines and pixels unknown.
long DeliverError(CScannerManagerScannerItem* item, long status)
{
    AnalyzeStatusToList(status, 0, 0, 0, 0, &item->StatusList);
    DbgPrintf(1, " *** CallBack --> dwReceivedSize=-1, lReceivedLines=-1, lReceivedPixels=-1");
    DbgPrintf(1, " *** CallBack --> lStatus=%d, lMessage=0, blEOP=0, blEOF=0, blEOS=0", static_cast<int>(status));
    return Deliver(item, nullptr, kUnknownSize, -1, -1, &item->StatusList);
}

// Settles what this call delivers. The scan parameters are a copy, so the changes for IR and UV
// pages do not reach the scanner object.
PageKind TakePageKind(CScannerManagerScannerItem* item)
{
    CScanner* scanner = item->pScanner;
    PageKind k;
    scanner->GetAPScanParameter(&k.ap);
    QX_InquiryData_UNION inquiry;
    scanner->GetInquiryData(&inquiry);
    k.format = ScanFormat(k.ap.ScanMode);
    k.compressed = k.format >= 1 && k.format <= 7;
    k.deviceJPEG = k.format >= 3 && k.format <= 7;
    k.deform = scanner->blImageMayDeform != 0;
    k.wrap = true;
    if (!scanner->GetFeature(68) && (inquiry.Data[96] & 3) == 1 && item->blJpegDecodeForStages)
        k.wrap = !item->blJpegReencode;

    // IR and UV planes come as pages of their own.
    enum { kNormal, kIR, kUV } plane = kNormal;
    // The page number counts from 1 and picks the plane. In format 10 pages 1, 2 and 3 are normal,
    // IR and UV and page 4 is normal again; in formats 8 and 9 the even pages are IR or UV.
    const uint32_t started = item->dwPagesStarted;
    if (k.format == 10)
        plane = started % 3 == 1 ? kNormal : started % 3 == 2 ? kIR : kUV;
    else if (k.format == 8 || k.format == 9)
        plane = started % 2 ? kNormal : k.format == 8 ? kIR : kUV;
    if (k.format >= 8 && k.format <= 10) {
        if (plane == kNormal) {
            k.ap.ScanMode = ScanKind(k.ap.ScanMode);
        } else {
            k.ap.ScanMode = plane == kIR ? kScanIR : kScanUV;
            // An IR or UV page has one byte per pixel: 2480 pixels give 2480 bytes per line,
            // whatever the main image uses. Start derives the page's byte count from this value.
            k.ap.BytesPerLine = k.ap.PixelNum;
            k.ap.BitsPerPixel = 8;
        }
    }
    return k;
}

// State of one scan call. It is built anew for each call, so what must outlive the call, such as
// the lines already delivered, is kept in the item.
class APRead {
public:
    explicit APRead(CScannerManagerScannerItem* item) : item_(item) {}
    void Run();

private:
    bool Start();
    void Pass();
    void FixedLength();
    void OpenLength();
    void DeliverRaw();
    void DeliverJFIF();
    void DumpDelivered(const uint8_t* data, uint32_t size, bool pageEnd);
    void JFIFFailed(int ret);
    void EndOfFeed(long lines);
    void CompletePage();
    void CountLines(uint64_t m);

    CScannerManagerScannerItem* item_;
    PageKind k_{};
    uint32_t bpl_ = 0;
    // Bytes of the page still due. Unsigned, so whatever is subtracted must first be limited to
    // it.
    uint64_t remaining_ = 0;
    uint64_t totalBytes_ = 0;
    uint32_t block_ = 0;
    bool continuation_ = false;
    // The page ended before its length was reached. From then on FixedLength counts full requests,
    // so the padding is delivered like image data.
    bool earlyEOP_ = false;
    bool earlyEOS_ = false;  // the early end was the stack's
    bool wholePage_ = false;  // no block size: whole-page requests
    // The last pass carried an end flag. Pages of open length need it, as their byte count alone
    // does not tell when they are over.
    bool endReported_ = false;
    bool jfifFailed_ = false;
    bool exit_ = false;
    long result_ = 0;
    // Pass resets rp_ for each block, so a message met in the middle of a JPEG page is kept here
    // until the finished stream is delivered.
    long keptMessage_ = 0;
    READSCAN_PARAM rp_{};
    // n_ is what the request yielded, m_ what is reported to the caller; m_ is smaller when a
    // block reaches past the end of the page.
    uint32_t n_ = 0, m_ = 0;
    long lines_ = 0, pixels_ = 0;
};

// Returns false when there is nothing to read. For a wrong offset or a page with no bytes left,
// the callback has then already been made.
bool APRead::Start()
{
    CScannerManagerScannerItem* item = item_;
    k_ = TakePageKind(item);
    SCANPARAMETER_UNION device;
    item->pScanner->GetNewScanParameter(&device);
    if (!item->pScanner->blHWImageProcessOn)
        item->dwModeFlags = ModeFlagsOf(k_.ap.ScanMode, k_.ap.BitsPerPixel);
    if (k_.deviceJPEG && k_.wrap) {
        QXJFIFFree(&item->JFIF);
        item->JFIF.nWidth = static_cast<int>(k_.ap.PixelNum);
        // JPEG stores the height in 16 bits, so an unknown or very large line count is held at
        // 65535 until DeliverJFIF sets the real height.
        item->JFIF.nHeight = static_cast<int>(std::min<uint32_t>(k_.ap.LineNum, 65535));
    }
    bpl_ = k_.ap.BytesPerLine;
    const uint32_t lineNum = k_.ap.LineNum;
    continuation_ = item->blEOFPending != 0;
    if (continuation_) {
        if (item->dwEOFOffsetLines > device.LineNum) {
            DbgPrintf(1, " *** EOF Wrong remain lines, EOF offset line = %d", static_cast<int>(item->dwEOFOffsetLines));
            result_ = DeliverError(item, QX_UNKNOWN_ERROR);
            DbgPrintf(1, " *** AP return --> lAPRet=%ld", result_);
            return false;
        }
        // A page of 3000 lines with 1200 already delivered has 1800 left. An offset at or past the
        // page length gives 0 instead of wrapping around.
        const uint32_t left = item->dwEOFOffsetLines < lineNum ? lineNum - item->dwEOFOffsetLines : 0;
        remaining_ = static_cast<uint64_t>(left) * bpl_;
    } else {
        remaining_ = static_cast<uint64_t>(lineNum) * bpl_;
    }
    // This happens when the earlier calls already delivered every line. The page is closed with an
    // end-of-page callback without touching the pipes, since a read would take bytes that follow
    // the page.
    if (remaining_ == 0) {
        if (k_.compressed || k_.deform) {
            item->Height = item->ImageSize = 0;
        } else {
            item->Width = k_.ap.PixelNum;
            item->Height = item->ImageSize = 0;
            item->BytesPerLine = bpl_;
        }
        ClearContinuation(item);
        DbgPrintf(1, " *** EOF remain lines = 0, set EOP!");
        AnalyzeStatusToList(QX_END_OF_PAGE, 0, 0, 0, 0, &item->StatusList);
        DbgPrintf(1, " *** CallBack --> dwReceivedSize=0, lReceivedLines=0, lReceivedPixels=%d",
                  static_cast<int>(item->Width));
        DbgPrintf(1, " *** CallBack --> lStatus=%d, lMessage=0, blEOP=0, blEOF=0", QX_END_OF_PAGE);
        result_ = Deliver(item, nullptr, 0, 0, item->Width, &item->StatusList);
        return false;
    }
    // A request never passes the buffer; a page of unknown length without a
    // block size goes in buffer-sized blocks.
    const uint32_t blockSize = item->dwAPBlockSize;
    const uint64_t block = blockSize ? blockSize : remaining_;
    wholePage_ = blockSize == 0;
    // The minimum is taken in 64 bits before the cast, so a page above 4 GiB cannot be cut to a
    // small block. Later code relies on block_ not being 0, as the piece loop in DeliverJFIF would
    // not end.
    block_ = static_cast<uint32_t>(std::min<uint64_t>(block, item->dwAPBufferSize));
    return block_ > 0;
}

// m must not exceed remaining_. lines_ is rounded down per block: with 1000 bytes per line, two
// blocks of 2500 bytes report 2 lines each, while totalBytes_ reaches 5000 and CompletePage finds
// 5 lines.
void APRead::CountLines(uint64_t m)
{
    m_ = static_cast<uint32_t>(m);
    lines_ = bpl_ ? static_cast<long>(m / bpl_) : 0;
    pixels_ = k_.ap.PixelNum;
    totalBytes_ += m;
    remaining_ -= m;
}

void APRead::CompletePage()
{
    CScannerManagerScannerItem* item = item_;
    item->Width = k_.ap.PixelNum;
    // Whole lines of the page, also when blocks cut lines.
    item->Height = static_cast<uint32_t>(bpl_ ? totalBytes_ / bpl_ : 0);
    item->ImageSize = static_cast<uint32_t>(totalBytes_);
    item->BytesPerLine = bpl_;
    item->dwModeFlags = PageEndModeFlags(k_.ap.ScanMode, item->dwModeFlags);
    ClearContinuation(item);
}

// `lines`: what this scan call delivered of the page.
void APRead::EndOfFeed(long lines)
{
    // The offset adds up over the calls: feeds of 1200 and 500 lines leave it at 1700, and the
    // next Start goes on from there. Clearing remaining_ lets Run leave its loop after this block.
    item_->blEOFPending = 1;
    item_->dwEOFOffsetLines += static_cast<uint32_t>(lines);
    item_->dwEOFLastLines = static_cast<uint32_t>(lines);
    remaining_ = 0;
}

// Handles pages whose byte count is known beforehand. The flags from the pipes are rewritten so
// that the caller sees the end of page only with the last byte due.
void APRead::FixedLength()
{
    CScannerManagerScannerItem* item = item_;
    // In duplex mode 6 an end of file is how a side ends, also a short one:
    // the next bytes in the pipes are the other side's.
    if (rp_.blEOF && item->blEOFDuplex) {
        rp_.blEOF = 0;
        rp_.blEOP = 1;
    }
    // A status ends the request with the bytes read so far.
    if (rp_.blEOF || rp_.lStatusLong)
        n_ = rp_.dwEffectiveSize;
    else if (item->dwAPBlockSize || earlyEOP_)
        n_ = rp_.dwBufferSize;
    else
        n_ = rp_.dwEffectiveSize;
    // A page that ends early, at an end of page or of stack, is padded to its
    // length with the padding colour.
    if (rp_.blEOS && remaining_ > n_) {
        // The end of stack is turned into an end of page so that the padding below runs, and is
        // remembered so that it can be reported with the last block.
        earlyEOS_ = true;
        rp_.blEOS = 0;
        rp_.blEOP = 1;
    }
    const bool early = rp_.blEOP && remaining_ > n_;
    if (early) {
        if (!item->dwAPBlockSize) {
            // Pad the rest of the page (as far as the buffer holds it).
            const uint32_t whole = static_cast<uint32_t>(std::min<uint64_t>(remaining_, item->dwAPBufferSize));
            DbgPrintf(1, "vvvvvvvvvvvvvvvvvvv Padding raw data...size = %d", static_cast<int>(whole - n_));
            READSCAN_PARAM pad = {item->pAPBuffer + n_, nullptr, whole - n_, 0, 0, 0, 0, 0, 0};
            ReadScanInternal(item, &pad);
            n_ = whole;
        }
        earlyEOP_ = true;
        // The end is held back while padding is due. With 100000 bytes due, blocks of 40000 and an
        // end after 30000, the caller gets 40000, 40000 and 20000 bytes, and the end of page comes
        // with the last.
        rp_.blEOP = 0;
    }
    CountLines(std::min<uint64_t>(n_, remaining_));
    if (rp_.blEOF) {
        // bpl_ cannot be 0 here, because Start has already returned for a page without bytes.
        EndOfFeed(static_cast<long>(totalBytes_ / bpl_));
    } else if (remaining_ == 0) {
        CompletePage();
        rp_.blEOP = 1;
        if (earlyEOS_)
            rp_.blEOS = 1;
    }
}

// Handles pages whose real length shows only when their end arrives. For compressed and deformed
// images, lines and pixels come from item->Height and item->Width, as their byte count says
// nothing reliable about lines.
void APRead::OpenLength()
{
    CScannerManagerScannerItem* item = item_;
    n_ = rp_.dwEffectiveSize;
    const uint32_t lineNum = k_.ap.LineNum;
    // With 3000 lines in the page, 2000 delivered before and 1200 now, the page is full, so the
    // end of file becomes an end of page and no continuation is left behind. The sum is 64 bits
    // wide so it cannot wrap.
    if (rp_.blEOF && static_cast<uint64_t>(item->Height) + item->dwEOFOffsetLines > lineNum) {
        rp_.blEOF = 0;
        rp_.blEOP = 1;
    }
    if (rp_.blEOF && continuation_ && (k_.compressed || k_.deform) && remaining_ <= n_) {
        rp_.blEOF = 0;
        rp_.blEOP = 1;
    }
    // In duplex mode 6 an end of file is how a side ends: it ends a raw page,
    // also a short one (the next bytes in the pipes are the other side's).
    if (rp_.blEOF && item->blEOFDuplex && !k_.compressed && !k_.deform) {
        rp_.blEOF = 0;
        rp_.blEOP = 1;
    }
    if (rp_.blEOF) {
        pixels_ = item->Width;
        m_ = n_;
        if (k_.compressed) {
            lines_ = item->Height;
        } else if (k_.deform) {
            lines_ = item->Width ? n_ / item->Width : 0;
        } else {
            CountLines(std::min<uint64_t>(n_, remaining_));
            pixels_ = item->Width;
            EndOfFeed(static_cast<long>(totalBytes_ / bpl_));
            return;
        }
        EndOfFeed(lines_);
        return;
    }
    if (rp_.blEOP || rp_.blEOS) {
        if (k_.compressed) {
            // Only the lines not delivered by earlier calls may be reported: with 3000 lines and
            // an offset of 2000, a height of 1040 is cut to 1000.
            const uint32_t cap = item->dwEOFOffsetLines < lineNum ? lineNum - item->dwEOFOffsetLines : 0;
            if ((k_.ap.CtrlMode & kCtrlFixedLength) && !k_.deform)
                item->Height = cap;
            else
                item->Height = std::min(item->Height, cap);
            lines_ = item->Height;
            pixels_ = item->Width;
            m_ = n_;
        } else if (k_.deform) {
            lines_ = item->Height;
            pixels_ = item->Width;
            m_ = n_;
        } else {
            // The totals include this last block.
            CountLines(std::min<uint64_t>(n_, remaining_));
            CompletePage();
        }
        // CompletePage has done this for raw pages; compressed and deformed ones do not pass
        // through it.
        ClearContinuation(item);
        rp_.blEOF = 0;
        remaining_ = 0;
        return;
    }
    if (k_.compressed || k_.deform) {
        // Inside such a page the line count is not yet known, so -1 is reported. remaining_ stops
        // at 0 and is no end here: Run goes on until an end flag arrives.
        lines_ = -1;
        pixels_ = -1;
        m_ = n_;
        remaining_ -= std::min<uint64_t>(n_, remaining_);
        return;
    }
    CountLines(std::min<uint64_t>(n_, remaining_));
    if (remaining_ == 0) {
        CompletePage();
        rp_.blEOP = 1;
    }
}

// Above debug level 2 the delivered bytes go to the page's dump; in
// continuous mode a page end counts the page and starts the next dump.
void APRead::DumpDelivered(const uint8_t* data, uint32_t size, bool pageEnd)
{
    CScannerManagerScannerItem* item = item_;
    const bool dumps = gdwDebugLevel > 2;
    if (dumps && size)
        AppendDebugRawFile(item->szAPRawFront.c_str(), data, size);
    if (!item->blContinuous || !pageEnd)
        return;
    // TakePageKind reads this count in the next call, so moving it on also moves on to the next
    // plane.
    ++item->dwPagesStarted;
    if (dumps) {
        item->szAPRawFront =
            APRawName(item->DeviceInformation.szDeviceName, "Front", item->dwPagesStarted, k_.deviceJPEG);
        DeleteDebugRawFile(item->szAPRawFront.c_str());
    }
}

void APRead::DeliverRaw()
{
    CScannerManagerScannerItem* item = item_;
    DumpDelivered(item->pAPBuffer, m_, k_.deviceJPEG || rp_.blEOP || rp_.blEOS);
    DbgPrintf(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=%ld, lReceivedPixels=%ld",
              static_cast<int>(m_), lines_, pixels_);
    DbgPrintf(1, " *** CallBack --> lStatus=%d, lMessage=%ld, blEOP=%d, blEOF=%d, blEOS=%d",
              static_cast<int>(rp_.lStatusLong), static_cast<long>(rp_.lMessageLong), static_cast<int>(rp_.blEOP),
              static_cast<int>(rp_.blEOF), static_cast<int>(rp_.blEOS));
    result_ = Deliver(item, item->pAPBuffer, m_, lines_, pixels_, &item->StatusList);
    DbgPrintf(1, " *** AP return --> lAPRet=%ld", result_);
}

void APRead::JFIFFailed(int ret)
{
    rp_.lStatusLong = AnalyzeQXJFIFWriterErr(ret);
    DbgPrintf(1, " ****** QXJFIFRet has error = %d", ret);
    result_ = DeliverError(item_, static_cast<long>(rp_.lStatusLong));
    jfifFailed_ = true;
}

// Collects the page in item->JFIF and calls back only at its end or on an error, because the
// header needs the final width and height.
void APRead::DeliverJFIF()
{
    CScannerManagerScannerItem* item = item_;
    _JFIF* jfif = &item->JFIF;
    const bool end = rp_.blEOP || rp_.blEOF || rp_.blEOS;
    if (!end) {
        if (rp_.lStatusLong) {
            DbgPrintf(1, " *** CallBack --> Has error lStatus=%ld", static_cast<long>(rp_.lStatusLong));
            result_ = Deliver(item, nullptr, 0, 0, 0, &item->StatusList);
            return;
        }
        DbgPrintf(1, " *** Write to QXJFIF size=%d", static_cast<int>(n_));
        const int ret = QXJFIFWrite(jfif, item->pAPBuffer, static_cast<int>(n_), 0);
        DbgPrintf(1, " *** QXJFIFRet=%d", ret);
        if (ret < 0)
            JFIFFailed(ret);
        return;
    }
    int ret = QXJFIF_OK;
    // The end may come without data; the stream must still be finished below.
    if (n_ > 0) {
        DbgPrintf(1, " *** Write to QXJFIF size=%d", static_cast<int>(n_));
        ret = QXJFIFWrite(jfif, item->pAPBuffer, static_cast<int>(n_), 0);
        DbgPrintf(1, " *** QXJFIFRet=%d", ret);
    }
    if (ret >= 0) {
        jfif->nBitPerPixel = k_.ap.BitsPerPixel;
        jfif->nWidth = static_cast<int>(item->Width);
        jfif->nHeight = static_cast<int>(item->Height);
        jfif->nResolutionX = k_.ap.XRes;
        jfif->nResolutionY = k_.ap.YRes;
        switch (k_.ap.ScanMode) {
        case kScanColorJPEG1:
            jfif->nSampling = 3;
            break;
        case kScanColorJPEG2:
            jfif->nSampling = 1;
            break;
        case kScanColorJPEG3:
        case kScanGrayJPEG:
            jfif->nSampling = 0;
            break;
        default:
            break;
        }
        jfif->pLumaTable = item->bJobLumaQuantTable;
        jfif->pChromaTable = item->bJobChromaQuantTable;
        // The closing write takes no data. It has to follow the assignments above, which supply
        // the size, resolution and tables for the stream.
        ret = QXJFIFWrite(jfif, nullptr, 0, 1);
        DbgPrintf(1, " *** QXJFIFRet=%d", ret);
    }
    if (ret < 0) {
        JFIFFailed(ret);
        return;
    }
    DumpDelivered(jfif->pJFIF, static_cast<uint32_t>(jfif->nJFIFSize), true);
    // The status list was built from the last pass alone, so it is built again with the message
    // kept from an earlier one.
    if (keptMessage_) {
        rp_.lMessageLong = keptMessage_;
        AnalyzeStatusToList(static_cast<long>(rp_.lStatusLong), keptMessage_, rp_.blEOP, rp_.blEOF, rp_.blEOS,
                            &item->StatusList);
    }
    item->ImageSize = static_cast<uint32_t>(jfif->nJFIFSize);
    uint8_t* data = jfif->pJFIF;
    uint32_t left = item->ImageSize;
    // Pieces of one block before the last carry no lines and an empty list.
    while (left > block_) {
        STATUSLIST empty;
        AnalyzeStatusToList(0, 0, 0, 0, 0, &empty);
        DbgPrintf(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=-1, lReceivedPixels=-1",
                  static_cast<int>(block_));
        DbgPrintf(1, " *** CallBack --> lStatus=0, lMessage=0, blEOP=0, blEOF=0, blEOS=0");
        result_ = Deliver(item, data, block_, -1, -1, &empty);
        DbgPrintf(1, " *** AP return --> lAPRet=%ld", result_);
        data += block_;
        left -= block_;
        // Any answer but 0 ends the pieces; Run then decides what it means.
        if (static_cast<int32_t>(result_) != 0 || item->blAPStop)
            return;
    }
    DbgPrintf(1, " *** CallBack --> dwReceivedSize=%d, lReceivedLines=%ld, lReceivedPixels=%ld",
              static_cast<int>(left), lines_, pixels_);
    DbgPrintf(1, " *** CallBack --> lStatus=%d, lMessage=%ld, blEOP=%d, blEOF=%d, blEOS=%d",
              static_cast<int>(rp_.lStatusLong), static_cast<long>(rp_.lMessageLong), static_cast<int>(rp_.blEOP),
              static_cast<int>(rp_.blEOF), static_cast<int>(rp_.blEOS));
    result_ = Deliver(item, data, left, lines_, pixels_, &item->StatusList);
    DbgPrintf(1, " *** AP return --> lAPRet=%ld", result_);
}

void APRead::Pass()
{
    CScannerManagerScannerItem* item = item_;
    // Whole-page requests of a page of known length stop at its last byte:
    // the request then waits for the page's end packet (and its message)
    // instead of finding it not yet written.
    uint32_t size = block_;
    if (wholePage_ && (!item->blAPOpenLength || !(k_.compressed || k_.deform)) && remaining_ < size)
        size = static_cast<uint32_t>(remaining_);
    rp_ = {item->pAPBuffer, nullptr, size, 0, 0, 0, 0, 0, 0};
    // A page of known length ends with this request: its end packet goes with it.
    const bool pageEnds = remaining_ <= block_ && (!item->blAPOpenLength || !(k_.compressed || k_.deform));
    const uint32_t read = ReadScanInternal(item, &rp_, pageEnds);
    // A stop ended the wait for the next packet: nothing more is delivered.
    if (item->blReadStopped) {
        // result_ stays as it was. StopAPReadThread sets blAPStop before it stops the pipes, so
        // Run leaves right after this return.
        item->blReadStopped = 0;
        return;
    }
    if (!read) {
        bool isMessage = false;
        long code = 0;
        GetLastStatusCode(item, &isMessage, &code);
        // A message lets the read-out go on, while a status makes Run stop after this block has
        // been delivered.
        if (isMessage) {
            rp_.lMessageLong = code;
            rp_.lStatusLong = 0;
            if (k_.deviceJPEG)
                keptMessage_ = code;
        } else {
            rp_.lStatusLong = code;
        }
    }
    if (item->blAPOpenLength)
        OpenLength();
    else
        FixedLength();
    // Must follow the length handling, which may swap, hold back or add end flags. The status list
    // below needs the settled flags too.
    endReported_ = rp_.blEOP || rp_.blEOF || rp_.blEOS;
    AnalyzeStatusToList(static_cast<long>(rp_.lStatusLong), static_cast<long>(rp_.lMessageLong), rp_.blEOP,
                        rp_.blEOF, rp_.blEOS, &item->StatusList);
    if (k_.deviceJPEG && k_.wrap)
        DeliverJFIF();
    else
        DeliverRaw();
}

void APRead::Run()
{
    if (!Start())
        return;
    for (;;) {
        // For an open length, 0 bytes due is not enough: compressed data may be larger than the
        // raw size computed in Start.
        if (remaining_ == 0 && (!item_->blAPOpenLength || endReported_))
            break;
        // The error has already been handed to the caller, so the loop just ends.
        if (rp_.lStatusLong || jfifFailed_ || result_ != 0)
            break;
        Pass();
        const int32_t r = static_cast<int32_t>(result_);
        if (r == 1) {
            exit_ = true;
        } else if (r == 2) {
            DoCancel(item_);
            exit_ = true;
        }
        if (item_->blAPStop)
            exit_ = true;
        if (exit_) {
            DbgPrintf(1, " AP call exit!!");
            return;
        }
        // Only the low 32 bits of the answer count. Storing them back makes the test at the top of
        // the loop use the same value as the checks for 1 and 2.
        result_ = r;
    }
}

}  // namespace

// Device "X", side "Front", page 7 and jpeg give "X-APRawFront007.jpg". Longer page numbers are
// not cut, but the whole name ends at 319 characters.
std::string APRawName(const char* device, const char* side, uint32_t page, bool jpeg)
{
    char name[320];
    std::snprintf(name, sizeof name, "%s-APRaw%s%03u.%s", device, side, static_cast<unsigned>(page),
                  jpeg ? "jpg" : "raw");
    return name;
}

void* APReadThread(void* argument)
{
    CScannerManagerScannerItem* item = static_cast<CScannerManagerScannerItem*>(argument);
    // Set before the callback can run, so that driver calls made from inside it are recognised by
    // IsAPReadThread.
    tlsReadOutItem = item;
    DbgPrintf(1, " *** AP thread start!");
    if (!item->CallBack) {
        DbgPrintf(1, " *** CallBackFunc is NULL!");
    } else {
        APRead(item).Run();
        // Run has several early exits, so the stream is released here for all of them.
        QXJFIFFree(&item->JFIF);
    }
    DbgPrintf(1, " *** AP thread end!");
    tlsReadOutItem = nullptr;
    return nullptr;
}

bool IsAPReadThread(CScannerManagerScannerItem* item) { return tlsReadOutItem == item; }

long StartAPReadThread(CScannerManagerScannerItem* item)
{
    if (IsValidQxThread(&item->APReadThreadHandle))
        return QX_DRIVER_BUSY;
    DbgPrintf(1, "Create AP read thread");
    // Both flags are cleared before the thread exists; clearing them later could wipe out a stop
    // meant for it.
    item->blAPStop = 0;
    item->blReadStopped = 0;
    if (!CreateQxThread(&item->APReadThreadHandle, APReadThread, item, nullptr)) {
        InitialInvalidQxThread(&item->APReadThreadHandle);
        return QX_SYSTEM_ERROR;
    }
    return 0;
}

void StopAPReadThread(CScannerManagerScannerItem* item)
{
    item->blAPStop = 1;
    // Called from inside the callback, the thread would wait for itself. blAPStop stays set, so
    // Run leaves once the callback returns; the handle stays valid until another thread joins it.
    if (IsAPReadThread(item))
        return;
    if (IsValidQxThread(&item->APReadThreadHandle)) {
        // The reader may wait for a packet no worker will write any more.
        CExtPipe* const pipes[] = {item->pFrontReadPipe, item->pRearReadPipe};
        for (CExtPipe* pipe : pipes)
            if (pipe)
                pipe->StopReader(true);
        WaitQxThread(&item->APReadThreadHandle);
        DestroyQxThread(&item->APReadThreadHandle);
        // The pipes are opened again only after the join, or the old reader could go back to
        // waiting.
        for (CExtPipe* pipe : pipes)
            if (pipe)
                pipe->StopReader(false);
    }
    item->blAPStop = 0;
}

// On the read-out thread no lock is taken: a thread that holds JobMutex while it waits for the
// read-out to end would otherwise deadlock with a driver call from the callback. item_ stays null
// then, and the destructor unlocks nothing.
ItemJobLock::ItemJobLock(CScannerManagerScannerItem* item, bool take)
    : item_(take && !IsAPReadThread(item) ? item : nullptr)
{
    if (item_)
        LockQxMutex(&item_->JobMutex);
}

ItemJobLock::~ItemJobLock()
{
    if (item_)
        UnlockQxMutex(&item_->JobMutex);
}

// The buffer only grows. A size of 0 is stored as it is and makes Start ask for whole pages.
long SetAPBlockSize(CScannerManagerScannerItem* item, uint32_t blockSize)
{
    if (item->blAPBlockSizeFixed)
        return 0;
    if (blockSize > item->dwAPBufferSize) {
        // The result goes to a separate pointer, so when memory runs out the old buffer and both
        // sizes remain valid.
        void* grown = std::realloc(item->pAPBuffer, blockSize);
        if (!grown)
            return QX_NO_MEMORY;
        item->pAPBuffer = static_cast<uint8_t*>(grown);
        item->dwAPBufferSize = blockSize;
        // realloc may move the buffer and leaves the added bytes undefined, so what was noted
        // about its contents no longer holds.
        ForgetZeroRun(item);
    }
    item->dwAPBlockSize = blockSize;
    return 0;
}
