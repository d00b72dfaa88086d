// The scan job's I/O thread: set-up, then one sheet loop for simplex, every
// duplex transfer mode, IR/UV double passes and continuous scanning.
#include "IOThread.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "Background.h"
#include "Calibration.h"
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IOThreadSides.h"
#include "IoObject.h"
#include "JobWorkers.h"
#include "PageMode.h"
#include "ScannerManager.h"
#include "SendImage.h"

namespace {

constexpr long long kNeverReached = 1234567;
// Pages a batch-mode Front I/O pipe holds ahead of the caller (the upper end
// of the batch page range).
constexpr unsigned kBatchPagesAhead = 4;

struct IOThreadStage {
    int stage;
};

struct PageState {
    long long remaining = 0;
    long long bytes = 0;  // the page's bytes read so far
    bool eop = false, eos = false, eof = false, blank = false;
    bool multiFeed = false, skew = false, cancelled = false, readError = false, hwCancel = false;
    bool endWritten = false;  // an end-of-page packet went out
    bool sideEndRead = false;  // modes 6 and 7: one read past a side's count for its end
};

class IOJob {
public:
    explicit IOJob(CScannerManagerScannerItem* item)
        : item_(item), io_(item->pIoObject), model_(item->pScanner), front_(item->pPipeSlots[kSlotFrontIO])
    {
    }
    void Run();

private:
    bool Feature(Device_Features f) { return model_->GetFeature(f); }
    bool CancelFlag()
    {
        QxSectionGuard guard(&item_->CancelSection);
        return item_->blCancel != 0;
    }
    int32_t TakeMessage()
    {
        const int32_t m = item_->lPendingMessage;
        item_->lPendingMessage = 0;
        item_->lPendingStatus = 0;
        return m;
    }
    // Two-pass duplex (modes 4 and 5): the even pages are the rear passes.
    bool SecondPass(unsigned page) const { return twoPass_ && page % 2 == 0; }
    // The scan pass that delivers the caller's page v (counted from 1): two
    // sides a pass in two-sided modes, two or three planes in IR/UV modes.
    unsigned PassOfPage(unsigned v) const
    {
        if (twoSided_)
            v = (v + 1) / 2;
        if (iruv_)
            v = format_ == 10 ? (v + 2) / 3 : (v + 1) / 2;
        return v;
    }
    bool WaitToFeed();
    void WriteFinalRelease();
    // Whether the page's byte count bounds the next read.
    bool Counted() const { return bounded_ && (!sides_ || sides_->Bounded()); }
    void Setup();
    void SendTuneScanLengths();
    void Sheet();
    bool ReadLoop();
    bool HandleReadFailure(unsigned* received);
    void WriteData(uint32_t size, uint32_t effective, bool last, int32_t message);
    void WriteSidePacket(const ImagePacketHeader& h, const uint8_t* payload = nullptr);
    void WriteClosing(const ImagePacketHeader& h);
    void WritePageInformation();
    void WriteInformation(const ImageInformationPayload& info);
    void FetchReadInformation();
    unsigned WholeLines(unsigned received, uint32_t maxKind) const;
    unsigned LastPairPadding(unsigned received) const;
    void EndOfFile(unsigned received);
    bool EndOfPage(unsigned received, uint32_t n);
    bool ContinuousPageEnd(unsigned received, uint32_t n);
    void WriteKept();
    bool EndSheet();
    void Failure(int stage);
    void WriteJobEnd(int32_t status);
    void StartDumps();
    void Dump(bool rearFile, const uint8_t* data, uint32_t size);
    void RenameDump(bool rearSide, unsigned number);

    CScannerManagerScannerItem* item_;
    IoObject* io_;
    CScanner* model_;
    CExtPipe* front_;
    CExtPipe* rear_ = nullptr;  // duplex mode 0
    std::unique_ptr<DuplexSides> sides_;    // duplex modes 6 and 7
    std::unique_ptr<NextPageBytes> next_;   // trailing bytes, the Voske carry
    SCANPARAMETER_UNION dev_ = {};
    QX_InquiryData_UNION inquiry_ = {};
    uint32_t bytesPerLine_ = 0;
    bool feeder_ = false;
    bool twoSided_ = false;
    unsigned duplexMode_ = 0;
    bool bounded_ = true;  // the page size ends a page
    bool mayDeform_ = false;  // hardware processing may change the image size
    bool pageMode_ = false;
    bool forwardMultiFeed_ = false;
    bool twoPass_ = false;     // duplex modes 4 and 5
    bool iruv_ = false;        // IR/UV double pass
    bool continuous_ = false;
    bool voske_ = false;       // a page's last transfer holds the next page's start
    bool noTrailing_ = false;  // continuous: no trailing-data packet
    uint32_t padUnit_ = 0;     // mode 3: the interleave unit (the device pads a short last pair)
    uint32_t format_ = 0;      // ScanMode high byte
    bool dumps_ = false;       // raw dumps (debug level above 2)
    std::string rawFront_, rawRear_;
    unsigned eofs_ = 0;        // ends of file on this page (dump names)
    unsigned limit_ = 0;
    unsigned page_ = 1;
    unsigned sheetsFed_ = 0;
    uint8_t paper_ = 0;
    uint8_t tables_[132] = {};
    PageState p_;
    // A read (taken at the start: the read's stop clears the item's flags).
    bool readMode_ = false, readNoCallBack_ = false;
};

void IOJob::Setup()
{
    item_->lPendingMessage = 0;
    item_->lPendingStatus = 0;
    paper_ = item_->bMediaStatus;
    readMode_ = item_->blReadMode;
    readNoCallBack_ = item_->blReadNoCallBack;
    model_->GetInquiryData(&inquiry_);
    model_->GetNewScanParameter(&dev_);
    bytesPerLine_ = static_cast<uint32_t>(static_cast<uint64_t>(dev_.BitsPerPixel) * dev_.PixelNum / 8);
    feeder_ = dev_.ScanMethod == kMethodFeederFront || dev_.ScanMethod == kMethodFeederDuplex ||
              dev_.ScanMethod == kMethodFeederRear;
    if (dev_.ScanMethod == kMethodFeederDuplex) {
        duplexMode_ = static_cast<unsigned>(model_->GetDuplexMode());
        twoSided_ = duplexMode_ <= 3 || duplexMode_ == 6 || duplexMode_ == 7;
        if (duplexMode_ == 0)
            rear_ = item_->pPipeSlots[kSlotRearIO];
        twoPass_ = duplexMode_ == 4 || duplexMode_ == 5;
        noTrailing_ = duplexMode_ == 2 || duplexMode_ == 3;
        // Mode 3 pads the front block of a short last pair to a whole unit.
        if (duplexMode_ == 3 && item_->pWorkerContext)
            padUnit_ = item_->pWorkerContext->deMuxUnit;
    } else {
        noTrailing_ = Feature(37);
    }
    const uint32_t format = ScanFormat(dev_.ScanMode);
    format_ = format;
    const bool deviceJpeg = format >= 3 && format <= 7;
    iruv_ = format >= 8 && format <= 10;
    continuous_ = item_->blContinuous != 0;
    voske_ = item_->blVoskeEOPStyle != 0;
    dumps_ = gdwDebugLevel > 2;
    // A page of unknown length ends on the device's end, never on a count;
    // continuous scanning reads on past every page end. Hardware processing
    // that may change the image size leaves the count unknown too.
    mayDeform_ = model_->blImageMayDeform != 0;
    bounded_ = !deviceJpeg && !mayDeform_ && !item_->blUnknownLength &&
               dev_.LineNum != kUnknownLength && !continuous_;
    if (dev_.ScanMethod == kMethodFeederDuplex && (duplexMode_ == 6 || duplexMode_ == 7))
        sides_ = std::make_unique<DuplexSides>(duplexMode_, front_, item_->pPipeSlots[kSlotRearIO],
                                               item_->qwPageSize, !bounded_);
    next_ = std::make_unique<NextPageBytes>(front_, rear_, item_->pIOFrontBuffer, item_->pIORearBuffer);
    forwardMultiFeed_ = Feature(34) && !continuous_;
    limit_ = dev_.JobPages;
    if (twoSided_ && limit_)
        limit_ = (limit_ + 1) / 2;
    pageMode_ = (dev_.CtrlMode & kCtrlPage) && Feature(60);

    const bool skipBackground = Feature(65) && format >= 3 && format <= 6;
    if (feeder_ && Feature(13) && dev_.byBackgroundLines && !skipBackground) {
        DbgPrintf(1, "IOThread: ScanBackground");
        ScanBackgroundToBuffer(item_);  // the background calls always succeed (1)
    }
    SendTuneScanLengths();
    if (format >= 3 && format <= 6) {
        if (dev_.Compression == 0x84) {
            tables_[2] = 1;
            tables_[3] = 0x84;
            std::memcpy(tables_ + 4, item_->bJobLumaQuantTable, 64);
            std::memcpy(tables_ + 68, item_->bJobChromaQuantTable, 64);
            if (!io_->Send(tables_, sizeof tables_, 0x8B))
                throw IOThreadStage{0};
        } else if (!io_->Read(tables_, sizeof tables_, 0x8B)) {
            throw IOThreadStage{0};
        }
    }
    if (!Feature(42) && !DoCalibration(item_, nullptr))
        throw IOThreadStage{0};
    if (format == 1 || format == 2 || Feature(16)) {
        if (!DoSendYCCMatrix(item_))
            throw IOThreadStage{0};
    }
    DbgPrintf(1, "IOThread:Send Gamma");
    if (!DoSendGammaTable(item_))
        throw IOThreadStage{0};
    if (feeder_ && !Feature(13) && dev_.byBackgroundLines && !skipBackground) {
        DbgPrintf(1, "IOThread: ReadBackground");
        GetBackgroundToBuffer(item_);
        DbgPrintf(1, "IOThread: Counting Padding Values");
        CountingPaddingValues(item_);
    }
    if (dev_.CtrlMode & kCtrlPage)
        PageModeFirstPage(item_);
}

// Tune-scan lengths of a feeder scan, when the device takes them (inquiry
// byte 91 bits 0 and 1): 0x95 bottom and right, 0x96 top and left.
void IOJob::SendTuneScanLengths()
{
    const uint8_t caps = inquiry_.Data[91] & 3;
    if (!feeder_ || !caps)
        return;
    const uint16_t pairs[2][2] = {{dev_.TuneScanLengthBottom, dev_.TuneScanLengthRight},
                                  {dev_.TuneScanLengthTop, dev_.TuneScanLengthLeft}};
    for (int k = 0; k < 2; ++k) {
        const uint16_t first = pairs[k][0];
        const uint16_t second = pairs[k][1];
        uint8_t block[10] = {0, 0, 1, 10};
        uint16_t flags = 0;
        if (caps & 1) {
            block[6] = static_cast<uint8_t>((first & 0x7FFF) >> 8);
            block[7] = static_cast<uint8_t>(first);
            flags |= first >> 15;
        }
        if (caps & 2) {
            block[8] = static_cast<uint8_t>((second & 0x7FFF) >> 8);
            block[9] = static_cast<uint8_t>(second);
            if ((first ^ second) & 0x8000)
                flags |= 2;
        }
        block[4] = static_cast<uint8_t>(flags >> 8);
        block[5] = static_cast<uint8_t>(flags);
        if (!io_->Send(block, sizeof block, k == 0 ? 0x95 : 0x96))
            throw IOThreadStage{page_ > 1 ? 1 : 0};
    }
}

void IOJob::WriteData(uint32_t size, uint32_t effective, bool last, int32_t message)
{
    ImagePacketHeader h = {};
    h.type = kPacketImageData;
    h.bADFStatus = paper_;
    h.dwSize = size;
    h.dwEffectiveSize = effective;
    h.lMessageStatusLong = message;
    h.blLastImagePacket = last;
    p_.bytes += effective;
    if (sides_) {
        // Mode 6 dumps both sides into the front file, mode 7 each into its own.
        Dump(duplexMode_ == 7 && !sides_->FrontSide(), item_->pIOFrontBuffer, size);
        sides_->WriteData(h, item_->pIOFrontBuffer);
        return;
    }
    workerpacket::Write(front_, h, item_->pIOFrontBuffer, size);
    Dump(false, item_->pIOFrontBuffer, size);
    if (rear_ && size) {
        rear_->Write(size, item_->pIORearBuffer);
        Dump(true, item_->pIORearBuffer, size);
    }
}

// Image information and end packets: the current side's pipe in modes 6 and
// 7, else the Front pipe.
void IOJob::WriteSidePacket(const ImagePacketHeader& h, const uint8_t* payload)
{
    if (sides_)
        sides_->WriteSide(h, payload);
    else
        workerpacket::Write(front_, h, payload, h.dwSize);
}

// Release-unit, closing end-of-page and cancel packets: in modes 6 and 7 the
// Rear pipe gets a copy.
void IOJob::WriteClosing(const ImagePacketHeader& h)
{
    if (sides_)
        sides_->WriteBoth(h);
    else
        workerpacket::Write(front_, h);
}

// The page's image information: the device's values from its last sense data.
void IOJob::WritePageInformation()
{
    ImageInformationPayload info = {};
    info.dwImageWidth = io_->dwImageWidth;
    info.dwImageHeight = io_->dwImageHeight;
    info.dwImageSize = io_->dwImageSize;
    info.dwImageScanMode = io_->dwImageScanMode;
    info.dwBytesPerLine = bytesPerLine_;
    WriteInformation(info);
}

// An image-information packet with the job's tables.
void IOJob::WriteInformation(const ImageInformationPayload& info)
{
    ImageInformationPayload out = info;
    std::memcpy(out.bQuantTable0, tables_ + 4, 64);
    std::memcpy(out.bQuantTable1, tables_ + 68, 64);
    ImagePacketHeader h = {};
    h.type = kPacketImageInformation;
    h.dwSize = sizeof out;
    // The read-out takes the paper status of every header: 0 here would
    // read as "no further page" in the middle of this one.
    h.bADFStatus = paper_;
    WriteSidePacket(h, reinterpret_cast<const uint8_t*>(&out));
}

// READ 0x43 after a read's release. The values wait in the item, under the
// cancel section, until the read's stop has ended the page and makes them the
// image information: the read-out's page end, which writes the same fields,
// is over by then, and the workers between here and the read-out (which
// rewrite image-information packets) never see them.
void IOJob::FetchReadInformation()
{
    ImageInformationPayload info;
    if (!ReadProcessedImageInformation(io_, &info))
        return;
    QxSectionGuard guard(&item_->CancelSection);
    item_->dwReadWidth = info.dwImageWidth;
    item_->dwReadHeight = info.dwImageHeight;
    item_->dwReadImageSize = info.dwImageSize;
    item_->wReadJPEGDRI = info.wImageJPEGDRI;
    item_->dwReadBytesPerLine = info.dwBytesPerLine;
    item_->dwReadModeFlags = info.dwImageScanMode;
    item_->blReadInformation = 1;
}

// Mode 3: the padding in a page's last transfer of `received` bytes. The
// device sends 2 x side bytes, and a short last pair's front block padded to a
// whole unit: a stream that ends more than a unit past its last whole pair
// holds unit - (that excess - unit) bytes of padding.
unsigned IOJob::LastPairPadding(unsigned received) const
{
    if (!padUnit_)
        return 0;
    const uint64_t pair = 2 * uint64_t{padUnit_};
    const uint64_t excess = (static_cast<uint64_t>(p_.bytes) + received) % pair;
    const uint64_t padding = excess > padUnit_ ? pair - excess : 0;
    return static_cast<unsigned>(std::min<uint64_t>(padding, received));
}

// A page's last bytes cut so that the page holds whole lines (the transfers
// before need not end on a line), for plain scan modes up to maxKind without
// size-changing processing; YCC, device JPEG and IR/UV data (formats 1 to 10)
// are left as they came.
unsigned IOJob::WholeLines(unsigned received, uint32_t maxKind) const
{
    if (dev_.ScanMode <= maxKind && !mayDeform_ && bytesPerLine_)
        received -= static_cast<unsigned>(std::min<long long>(received, (p_.bytes + received) % bytesPerLine_));
    return received;
}

// End of file: the last data, the image information and a type 1 packet.
// The page goes on; in mode 6 with the other side of the sheet.
void IOJob::EndOfFile(unsigned received)
{
    const bool eofSides = sides_ && duplexMode_ == 6;
    const bool rearSide = eofSides && !sides_->FrontSide();
    DbgPrintf(1, rearSide ? "IOThread: Get EOF(R) size=%d" : "IOThread: Get EOF(F) size=%d", received);
    received = WholeLines(received, 4);
    // The interleaved sides of modes 1 to 3 end together: the last pair of
    // blocks is split at its end as at an end of page.
    const bool interleaved = dev_.ScanMethod == kMethodFeederDuplex && duplexMode_ >= 1 && duplexMode_ <= 3;
    WriteData(received, received, eofSides || interleaved, TakeMessage());
    WritePageInformation();
    ImagePacketHeader h = {};
    h.type = kPacketEndOfFile;
    h.bADFStatus = paper_;
    WriteSidePacket(h);
    if (eofSides) {
        const unsigned counter = sides_->SideCounter();
        RenameDump(rearSide, rearSide ? (counter + 1) / 2 : counter / 2 + 1);
        sides_->EndOfFile();
        // The rear side runs to its own end.
        p_.remaining = item_->qwPageSize;
    } else {
        RenameDump(false, eofs_++);
    }
}

// End of page or of stack: the last data, the image information and the end
// packet. False when reading goes on: the other side of modes 6 and 7, the
// next page of a continuous scan.
bool IOJob::EndOfPage(unsigned received, uint32_t n)
{
    DbgPrintf(1, "IOThread: Get EOP/EOS size=%d", received);
    received = WholeLines(received - LastPairPadding(received), 5);
    // Modes 2 and 3 hand on the whole transfer; mode 7's side is last only at its count.
    const uint32_t size = duplexMode_ == 2 || duplexMode_ == 3 ? n : received;
    const bool last = sides_ && duplexMode_ == 7 ? p_.remaining == 0 : true;
    WriteData(size, received, last, TakeMessage());
    if (continuous_)
        return ContinuousPageEnd(received, n);

    const bool rearSide = sides_ && !sides_->FrontSide();
    WritePageInformation();
    ImagePacketHeader h = {};
    h.type = p_.eos ? kPacketEndOfStack : kPacketEndOfPage;
    h.bADFStatus = paper_;
    h.lMessageStatusLong = p_.blank ? QX_BLANK_PAGE : 0;
    WriteSidePacket(h);
    if (sides_) {
        if (duplexMode_ == 6) {
            const unsigned counter = sides_->SideCounter();
            RenameDump(rearSide, rearSide ? (counter + 1) / 2 : counter / 2 + 1);
        }
        if (!sides_->EndOfPage(&p_.remaining)) {
            p_.eop = p_.eos = p_.blank = false;
            return false;
        }
    }
    p_.endWritten = !p_.eos;
    p_.remaining = 0;
    if (voske_)
        next_->Keep(n, received);
    return true;
}

// A page end of continuous scanning, after the last data packet: the release
// and media check of the models that want them, the end packets, the rest of
// the transfer as the next page's first data, then the next page's start.
// True when the read loop ends there (no paper left, or a cancel).
bool IOJob::ContinuousPageEnd(unsigned received, uint32_t n)
{
    const bool releases = Feature(11) || Feature(20);
    if (releases && !io_->ReleaseUnit(0))
        throw IOThreadStage{3};
    if (!p_.eos) {
        DbgPrintf(1, "IOThread: Continuous scan media check ");
        uint8_t media[5] = {};
        if (!io_->MediaCheck(media, sizeof media, 0)) {
            const int32_t status = io_->GetStatus();
            if (status == QX_MULTI_FEED && item_->blMultiFeedAsMessage) {
                DbgPrintf(1, "IOThread: Continuous scan get multi feed and continue");
            } else if (status == QX_SKEW && item_->blSkewAsMessage) {
                DbgPrintf(1, "IOThread: Continuous scan get skew error and continue");
            } else {
                throw IOThreadStage{1};
            }
            io_->SetStatus(0);
            item_->lPendingMessage = status;
        }
        paper_ = media[4];
    }
    WritePageInformation();
    ImagePacketHeader h = {};
    h.type = p_.eos ? kPacketEndOfStack : kPacketEndOfPage;
    h.bADFStatus = paper_;
    h.lMessageStatusLong = p_.blank ? QX_BLANK_PAGE : 0;
    workerpacket::Write(front_, h);
    p_.endWritten = true;
    // A cancel ends the scan at this page end: the next page is not begun.
    if (CancelFlag()) {
        p_.remaining = 0;
        return true;
    }
    // The rest of the transfer opens the next page; without paper it is only padding.
    uint32_t rest = 0;
    if (!noTrailing_ && received < n && (paper_ & 1)) {
        rest = n - received;
        if (rear_ && !workerpacket::GrowFor(rear_, rest)) {
            io_->SetStatus(QX_NO_MEMORY);
            throw IOThreadStage{1};
        }
        next_->WriteRest(n, 0, received, paper_, TakeMessage());
        Dump(false, item_->pIOFrontBuffer + received, rest);
        if (rear_)
            Dump(true, item_->pIORearBuffer + received, rest);
        p_.endWritten = false;
    } else if (noTrailing_ && voske_) {
        next_->Keep(n, received);
    }
    if (!(paper_ & 1)) {
        DbgPrintf(1, "IOThread: Continuous scan no paper");
        const bool written = p_.endWritten;
        p_ = PageState();
        p_.endWritten = written;
        return true;
    }
    DbgPrintf(1, "IOThread: Continuous scan in EOP/EOS Wait Pipe");
    if (front_->IsHighUsage())
        front_->WaitToLowUsage();
    ++page_;
    StartDumps();
    if (releases) {
        if (Feature(15)) {
            DbgPrintf(1, "IOThread: continuous scan simulate Set Window");
            QX_WindowDataSet_VER2 window;
            model_->GetWindowDescriptor(item_, &window);
            if (!io_->SetWindow(window.Data, kWindowSize))
                throw IOThreadStage{1};
            if (Feature(10) && !DoCalibration(item_, nullptr))
                throw IOThreadStage{1};
            if ((dev_.ScanMode == 6 || Feature(16)) && !DoSendYCCMatrix(item_))
                throw IOThreadStage{1};
        }
        DbgPrintf(1, "IOThread: Reserve Unit");
        if (!io_->ReserveUnit(0))
            throw IOThreadStage{1};
    }
    const bool written = p_.endWritten;
    p_ = PageState();
    p_.endWritten = written;
    p_.remaining = kNeverReached;
    p_.bytes = rest;
    eofs_ = 0;
    WriteKept();
    return false;
}

// The Voske carry: the next page's first bytes, kept from the last transfer
// of the page before.
void IOJob::WriteKept()
{
    const uint32_t shift = next_->Shift();
    const uint32_t carry = next_->Carry();
    if (!carry)
        return;
    next_->WriteKept(paper_, TakeMessage(), &p_.remaining, &p_.bytes);
    Dump(false, item_->pIOFrontBuffer + shift, carry);
    if (rear_)
        Dump(true, item_->pIORearBuffer + shift, carry);
}

// Raw dumps of a page: its file names; the old files go.
void IOJob::StartDumps()
{
    if (!dumps_)
        return;
    const char* device = item_->DeviceInformation.szDeviceName;
    const bool iruvPass = iruv_ && page_ % 2 == 0;
    rawFront_ = IORawName(device, "Front", page_, iruvPass);
    rawRear_ = IORawName(device, "Rear", page_, iruvPass);
    DeleteDebugRawFile(rawFront_.c_str());
    if (rear_ || (sides_ && duplexMode_ == 7))
        DeleteDebugRawFile(rawRear_.c_str());
}

void IOJob::Dump(bool rearFile, const uint8_t* data, uint32_t size)
{
    if (dumps_ && size)
        AppendDebugRawFile((rearFile ? rawRear_ : rawFront_).c_str(), data, size);
}

// At an end of file (and mode 6's ends of page) the front file takes the
// side's name.
void IOJob::RenameDump(bool rearSide, unsigned number)
{
    if (!dumps_)
        return;
    const std::string to =
        IORawEOFName(item_->DeviceInformation.szDeviceName, rearSide ? "Rear" : "Front", page_, number);
    RenameDebugRawFile(rawFront_.c_str(), to.c_str());
}

// Acts on a failed read; false when it is a read error.
bool IOJob::HandleReadFailure(unsigned* received)
{
    const int32_t status = io_->GetStatus();
    auto multiFeedMessage = [&] {
        if (forwardMultiFeed_) {
            DbgPrintf(1, "IOThread: Foward multifeed to release uit");
            p_.multiFeed = true;
        } else {
            item_->lPendingMessage = QX_MULTI_FEED;
            DbgPrintf(1, "IOThread: set multi feed message");
        }
    };
    switch (status) {
    case QX_END_OF_PAGE:
        DbgPrintf(1, "IOThread: Set EOP for get EOP");
        p_.eop = true;
        return true;
    case QX_BLANK_PAGE:
        DbgPrintf(1, "IOThread: Set BlankPaper as EOP");
        p_.eop = p_.blank = true;
        return true;
    case QX_END_OF_STACK:
        DbgPrintf(1, "IOThread: Set EOS for get EOS");
        p_.eos = true;
        return true;
    case QX_END_OF_FEED:
        // A feed that ends again without a byte has nothing more for the
        // page: the page ends there. Mode 6 ends its sides by end of file:
        // the rear side's ends the sheet as an end of page does.
        if (sides_ && duplexMode_ == 6 ? !sides_->FrontSide() : eofs_ > 0 && *received == 0) {
            DbgPrintf(1, "IOThread: Set EOP for get EOF at the page's end");
            p_.eop = true;
            return true;
        }
        DbgPrintf(1, "IOThread: Set EOF for get EOF");
        if (dev_.ScanMethod != kMethodFeederDuplex)
            item_->blEOFSeen = 1;
        p_.eof = true;
        return true;
    case QX_MULTI_FEED:
        DbgPrintf(1, "IOThread: Get multi feed in read image");
        if (item_->blMultiFeedAsMessage) {
            multiFeedMessage();
            return true;
        }
        if (forwardMultiFeed_) {
            *received = 0;
            DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            p_.multiFeed = p_.eop = true;
            return true;
        }
        return false;
    case QX_EOP_MULTI_FEED:
        DbgPrintf(1, "IOThread: Get EOP with multi feed in read image");
        if (item_->blMultiFeedAsMessage) {
            multiFeedMessage();
            p_.eop = true;
            return true;
        }
        p_.multiFeed = true;
        if (forwardMultiFeed_) {
            DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            p_.eop = true;
            return true;
        }
        return false;
    case QX_SKEW:
        DbgPrintf(1, "IOThread: Get skew error in read image");
        if (item_->blSkewAsMessage) {
            item_->lPendingMessage = QX_SKEW;
            DbgPrintf(1, "IOThread: set skew error message");
            // The transfer's bytes (as the read counted them) are part of
            // the page the job goes on with.
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Reads one page; true when the page's end came by a status or the count.
bool IOJob::ReadLoop()
{
    // The read block is the largest read that keeps lines and de-interleave
    // pairs whole; the transfer size only bounds it.
    const uint32_t transfer = item_->dwIOReadBlock ? item_->dwIOReadBlock : item_->dwIOTransferSize;
    while (p_.remaining > 0 || !Counted() || p_.sideEndRead) {
        uint32_t n = transfer;
        const bool sideEndRead = p_.sideEndRead;
        p_.sideEndRead = false;
        if (Counted() && !sideEndRead) {
            if (n > p_.remaining)
                n = static_cast<uint32_t>(p_.remaining);
            p_.remaining -= n;
        }
        DbgPrintf(2, "IOThread: Read image %d Bytes remain %lld bytes", n, p_.remaining);
        unsigned received = 0;
        const bool ok = io_->ReadImage(item_, item_->pIOFrontBuffer, rear_ ? item_->pIORearBuffer : nullptr, n, 0,
                                       &received);
        bool good = ok;
        if (!ok) {
            good = HandleReadFailure(&received);
            if (good)
                io_->SetStatus(0);
        }
        bool pageEnd = p_.eop || p_.eos;
        // A condition the read reported in place of the page's end.
        const bool conditionRead = !ok && good && !pageEnd && !p_.eof;
        // The Rear pipe is read only after the front page: it grows, never waits.
        if (good && rear_ && !workerpacket::GrowFor(rear_, received)) {
            io_->SetStatus(QX_NO_MEMORY);
            good = false;
        }
        if (good && p_.eof) {
            p_.eof = false;
            EndOfFile(received);
        } else if (good && pageEnd) {
            pageEnd = EndOfPage(received, n);
        } else if (good) {
            const bool last = Counted() && p_.remaining == 0;
            if (received)
                WriteData(received, received - (last ? LastPairPadding(received) : 0), last, TakeMessage());
            DbgPrintf(2, "IOThread: get image OK");
        } else {
            ImagePacketHeader h = {};
            h.bADFStatus = paper_;
            h.lStatusLong = p_.multiFeed ? QX_MULTI_FEED : io_->GetStatus();
            if (sides_)
                sides_->WriteData(h, nullptr);
            else
                workerpacket::Write(front_, h);
            p_.readError = true;
        }
        if (pageEnd)
            p_.remaining = 0;

        QxSectionGuard guard(&item_->CancelSection);
        if (item_->blCancel) {
            DbgPrintf(1, "IOThread: Remaining size=%lld *User Cancel", p_.remaining);
            p_.cancelled = true;
            if ((Counted() && p_.remaining == 0) || pageEnd || Feature(61))
                return pageEnd;
            if (p_.readError)
                return false;
        } else if (p_.readError) {
            if (io_->GetStatus() == QX_READ_ABORT) {
                DbgPrintf(1, "IOThread: *user press HW cancel");
                p_.hwCancel = true;
            } else {
                DbgPrintf(1, "IOThread: *IoErrorCancel");
            }
            DbgPrintf(1, "IOThread: Remaining size=%lld *IoErrorCancel", p_.remaining);
            p_.cancelled = true;
            return false;
        } else if (pageEnd || (Counted() && p_.remaining == 0)) {
            // In modes 6 and 7 a side ends at its end of file or page: when a
            // message took the place of that end on the side's last bytes, one
            // more read fetches it, or the other side would never be read.
            if (sides_ && conditionRead && !sideEndRead) {
                p_.sideEndRead = true;
                continue;
            }
            if (!pageEnd)
                DbgPrintf(1, "IOThread: Remaining size=0");
            return true;
        } else if (item_->dwStopAtPage) {
            const unsigned request = item_->dwStopAtPage;
            const unsigned stop = PassOfPage(request);
            item_->dwStopAtPage = 0;
            if (stop == page_ && (!sides_ || sides_->MayStop(request))) {
                DbgPrintf(1, "IOThread: AP end current scanning page (page %d)", page_);
                return true;
            }
        }
    }
    return true;
}

// After the read loop: release, media check and the sheet's closing packets.
// False when the job ends.
bool IOJob::EndSheet()
{
    const char* reason = nullptr;
    bool mediaCheck = false;
    // Between the passes of modes 4 and 5 the paper stays as it is.
    const bool firstPass = twoPass_ && !SecondPass(page_);
    if (p_.eos)
        DbgPrintf(1, "IOThread: EOS scan next without media check");
    else if (!feeder_)
        reason = "Not ADF mode";
    else if (p_.multiFeed && !item_->blMultiFeedAsMessage)
        reason = "Have Error (After Release)";
    else if (p_.readError)
        reason = "Read Error";
    else if (p_.cancelled)
        reason = "(User/IoError) Cancel";
    else if (limit_ && page_ == limit_)
        reason = "till max scan count";
    else if (item_->blContinuous)
        reason = "Continuous scan end job";
    else
        mediaCheck = !firstPass;

    bool failed = p_.multiFeed && !item_->blMultiFeedAsMessage;
    int32_t releaseStatus = 0;
    const bool cancel = CancelFlag();
    const uint8_t link = readMode_ ? 3 : (Feature(61) && (cancel || p_.hwCancel)) ? 1 : 0;
    // Mode 5 keeps the sheet between its passes, unless the job ends after the first.
    const bool release = !(duplexMode_ == 5 && firstPass && !reason);
    if (release)
        DbgPrintf(1, "IOThread: Release unit Control link = %d", link);
    if (release && !io_->ReleaseUnit(link)) {
        const int32_t status = io_->GetStatus();
        if (status == QX_MULTI_FEED) {
            DbgPrintf(1, "IOThread: Get multi feed in Release unit");
            if (item_->blMultiFeedAsMessage) {
                item_->lPendingMessage = QX_MULTI_FEED;
                DbgPrintf(1, "IOThread: set multi feed message");
            } else {
                DbgPrintf(1, "IOThread: treat multi feed as error");
                p_.multiFeed = failed = true;
            }
        } else if (status == QX_SKEW) {
            DbgPrintf(1, "IOThread: Get skew in Release unit");
            if (item_->blSkewAsMessage) {
                item_->lPendingMessage = QX_SKEW;
                DbgPrintf(1, "IOThread: set skew message");
            } else {
                DbgPrintf(1, "IOThread: treat skew as error");
                p_.skew = failed = true;
            }
        } else {
            failed = true;
            releaseStatus = status;
        }
    }
    if (readMode_)
        FetchReadInformation();
    if (!firstPass)
        paper_ = p_.eos ? 1 : 0;
    int32_t checkStatus = 0;
    if (!p_.eos && !firstPass && (Feature(21) || mediaCheck)) {
        uint8_t media[5] = {};
        if (!io_->MediaCheck(media, sizeof media, 0)) {
            checkStatus = io_->GetStatus();
            DbgPrintf(1, "IOThread: Get error in Media Check and push error to next page.");
        }
        paper_ = media[4];
    }
    if (failed) {
        reason = "Have Error (After Release)";
    } else if (!reason && !(paper_ & 1)) {
        reason = "No paper in ADF";
    }
    const bool ends = reason != nullptr;
    if (ends)
        DbgPrintf(1, "IOTHREAD: Do End Job , Reason=%s", reason);

    ImagePacketHeader h = {};
    if (p_.cancelled && !p_.readError) {
        h.lStatusLong = QX_READ_ABORT;
        h.blJobFinished = ends;
        WriteClosing(h);
    }
    if (!p_.endWritten) {
        h = {};
        h.type = kPacketEndOfPage;
        h.bADFStatus = paper_;
        WriteClosing(h);
    }
    h = {};
    h.type = kPacketReleaseUnit;
    h.bADFStatus = paper_;
    h.lMessageStatusLong = TakeMessage();
    h.blJobFinished = ends;
    if (!failed) {
        if (p_.multiFeed && item_->blMultiFeedAsMessage)
            h.lMessageStatusLong = QX_MULTI_FEED;
        // A failed check that ends the job for want of paper still tells why.
        if (ends && checkStatus) {
            if ((checkStatus == QX_MULTI_FEED && item_->blMultiFeedAsMessage) ||
                (checkStatus == QX_SKEW && item_->blSkewAsMessage))
                h.lMessageStatusLong = checkStatus;
            else
                h.lStatusLong = checkStatus;
        }
    } else {
        h.lStatusLong = p_.multiFeed ? QX_MULTI_FEED : p_.skew ? QX_SKEW : releaseStatus;
    }
    WriteClosing(h);
    // The next sheet starts by acting on a failed check.
    if (!ends)
        item_->lPendingStatus = checkStatus;
    return !ends;
}

void IOJob::Sheet()
{
    // A media check that failed after the last sheet.
    const int32_t check = item_->lPendingStatus;
    if (check) {
        item_->lPendingStatus = 0;
        DbgPrintf(1, "IOThread: Get error in Media Check");
        if (check == QX_MULTI_FEED && item_->blMultiFeedAsMessage) {
            DbgPrintf(1, "IOThread: set multi feed message");
            item_->lPendingMessage = QX_MULTI_FEED;
        } else if (check == QX_SKEW && item_->blSkewAsMessage) {
            DbgPrintf(1, "IOThread: Get skew in Media Check");
            DbgPrintf(1, "IOThread: set skew message");
            item_->lPendingMessage = QX_SKEW;
        } else {
            if (check == QX_MULTI_FEED) {
                DbgPrintf(1, "IOThread: treat multi feed as error");
            } else if (check == QX_SKEW) {
                DbgPrintf(1, "IOThread: Get skew in Media Check");
                DbgPrintf(1, "IOThread: treat skew as error");
            } else if (check == QX_READ_ABORT) {
                DbgPrintf(1, "IOThread: *user press HW cancel");
                p_.cancelled = true;
            } else {
                DbgPrintf(1, "IOThread: error = %ld", static_cast<long>(check));
            }
            io_->SetStatus(check);
            throw IOThreadStage{1};
        }
    }
    StartDumps();
    DbgPrintf(1, "IOThread: Wait Pipe");
    if (front_->IsHighUsage())
        front_->WaitToLowUsage();
    const bool secondPass = SecondPass(page_);
    if (page_ > 1 && !secondPass && !(inquiry_.Data[88] & 0x08)) {
        QX_WindowDataSet_VER2 window;
        model_->GetWindowDescriptor(item_, &window);
        DbgPrintf(1, "Dump Window Descriptor");
        DbgDump(1, window.Data, kWindowSize);
        if (iruv_ && Feature(63))
            SetIRUVPassWindow(window.Data, page_);
        DbgPrintf(1, "IOThread:Set Window");
        if (!io_->SetWindow(window.Data, kWindowSize))
            throw IOThreadStage{1};
        SendTuneScanLengths();
    }
    // The tone curve goes again unless the device keeps it (bit 4), whether
    // or not the window went again (bit 3).
    if (page_ > 1 && !secondPass && !(inquiry_.Data[88] & 0x10) && !DoSendGammaTable(item_))
        throw IOThreadStage{1};
    if (page_ > 1 && !secondPass && !(inquiry_.Data[88] & 0x08) && Feature(10) && !Feature(42) &&
        !DoCalibration(item_, nullptr))
        throw IOThreadStage{1};
    if (!secondPass) {
        const uint8_t unit = readMode_ ? 3 : 0;
        DbgPrintf(1, "IOThread: Reserve Unit(%d)", unit);
        if (readMode_ && readNoCallBack_)
            throw IOThreadStage{1};
        if (!io_->ReserveUnit(unit))
            throw IOThreadStage{1};
        ++sheetsFed_;
    }
    // The second pass expects what the first read.
    const long long firstPassBytes = p_.bytes;
    p_ = PageState();
    eofs_ = 0;
    if (!bounded_)
        p_.remaining = kNeverReached;
    else if (secondPass)
        p_.remaining = firstPassBytes;
    else
        p_.remaining = item_->qwPageSize * (duplexMode_ >= 1 && duplexMode_ <= 3 && twoSided_ ? 2 : 1) +
                       (padUnit_ ? (padUnit_ - item_->qwPageSize % padUnit_) % padUnit_ : 0);
    WriteKept();
    ReadLoop();
}

void IOJob::Failure(int stage)
{
    DbgPrintf(1, "IOTHREAD: Get Exception stage %d", stage);
    DbgPrintf(1, "IOTHREAD: Get Exception stage Scanning Withdraw paper");
    // A failure always reaches the caller as one; a read without a callback
    // ends here by design.
    const int32_t status = io_->GetStatus() || (readMode_ && readNoCallBack_)
                               ? io_->GetStatus()
                               : static_cast<int32_t>(QX_UNKNOWN_ERROR);
    if (readMode_) {
        io_->ReleaseUnit(3);
        FetchReadInformation();
    } else {
        io_->ReleaseUnit(0);
    }
    WriteJobEnd(p_.cancelled ? QX_READ_ABORT : status);
}

// A batch job feeds the next sheet only for a page the caller has started,
// or one of the pages the Front I/O pipe holds ahead: a stop then drops no
// more sheets than the job could have delivered. False on a cancel.
bool IOJob::WaitToFeed()
{
    if (pageMode_ || !feeder_ || continuous_ || readMode_ || SecondPass(page_ + 1))
        return true;
    SCANPARAMETER_UNION ap;
    model_->GetAPScanParameter(&ap);
    const unsigned ahead = ap.CacheMode == 1 && ap.CacheSize ? ap.CacheSize : kBatchPagesAhead;
    const unsigned next = page_ + 1;
    bool cancel = false;
    FeedGateWait(item_, [&] {
        cancel = CancelFlag();
        return cancel || PassOfPage(item_->dwPagesStarted) + ahead >= next;
    });
    return !cancel;
}

// A cancel between sheets: the sheets before have their releases, so one
// release that finishes the job ends it, with no status of its own.
void IOJob::WriteFinalRelease()
{
    ImagePacketHeader h = {};
    h.type = kPacketReleaseUnit;
    h.blJobFinished = 1;
    WriteClosing(h);
}

// The packets that end a job on a failure or a cancel: the status, the
// page's end and the finishing release.
void IOJob::WriteJobEnd(int32_t status)
{
    ImagePacketHeader h = {};
    h.lStatusLong = status;
    WriteClosing(h);
    h = {};
    h.type = kPacketEndOfPage;
    WriteClosing(h);
    h = {};
    h.type = kPacketReleaseUnit;
    h.blJobFinished = 1;
    WriteClosing(h);
}

void IOJob::Run()
{
    try {
        Setup();
        for (;; ++page_) {
            Sheet();
            if (!EndSheet())
                break;
            bool feeds = WaitToFeed();
            if (feeds && pageMode_ && feeder_ && !SecondPass(page_ + 1)) {
                PageModeWait(item_);
                if (pIOThreadPageModeWoken)
                    pIOThreadPageModeWoken(item_);
                feeds = !CancelFlag();
            }
            if (!feeds) {
                DbgPrintf(1, "IOTHREAD: Do End Job , Reason=(User/IoError) Cancel");
                WriteFinalRelease();
                break;
            }
        }
    } catch (const IOThreadStage& e) {
        Failure(e.stage);
    }
    // The sheets a stop leaves undelivered (fed for pages never started).
    const unsigned passes = PassOfPage(item_->dwPagesStarted);
    const unsigned asked = twoPass_ ? (passes + 1) / 2 : passes;
    DbgPrintf(1, "IOTHREAD: %u sheet(s) fed, %u fed but not delivered", sheetsFed_,
              sheetsFed_ > asked ? sheetsFed_ - asked : 0);
}

}  // namespace

void (*pIOThreadPageModeWoken)(CScannerManagerScannerItem* item) = nullptr;

void* IOThread(void* argument)
{
    auto* item = static_cast<CScannerManagerScannerItem*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    IOJob(item).Run();
    // Every way out: a later release or cancel must not wait for this thread.
    PageModeFinished(item);
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
