// The IO thread of a scan job: the set-up sent to the device, then the
// sheets read page by page into the IO pipes until the job ends.
#include "IOThread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Background.h"
#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "ExtPipe.h"
#include "IoObject.h"
#include "Calibration.h"
#include "ScanInitial.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

// Runs one scan job on its own thread: it sets up the device, reads image data into pIOBuffer and
// passes it on as packets through pIOPipe, with rear bytes in pIOPipeRear when one read fills both
// sides. IOJob::Run calls Start, the set-up, PageLoop and ThreadEnd in that order. PageLoop starts
// a sheet, reads until LoopEnds says stop, then EndPage releases the sheet and decides whether the
// job goes on. A step that cannot continue throws, and Run turns this into closing packets for the
// readers. The cancel flag is shared with other threads and used under csScanningStatus.
uint8_t bIOThreadADFStatus;
// The pending message pair: SetMessage fills it for an event the job tolerates, and the next data
// or release packet takes it along and clears it.
uint32_t dwIoThreadMessage;
uint32_t dwIoThreadMessageLong;

namespace {

// The block is an 8-byte head followed by the window descriptor; a static_assert in
// SendWindowBlock ties the sum to kWindowBlockSize.
constexpr unsigned kWindowHead = 8, kWindowSize = kWindowBlockSize;
constexpr unsigned kTableSize = 128;
// With this compression argument the driver sends its own tables; with another value it reads the
// device's.
constexpr uint8_t kJpegTablesSent = 0x80;
constexpr uint16_t kJpegTablesQualifier = 0x0D0A;
constexpr uint16_t kUltrasonicBit = 0x0010;

enum : uint8_t {
    kTuneLength = 0x95,
    kTuneDirection = 0x96,
    kJpegTables = 0x8B,
    kStripColour = 0x97,
    kConvolution = 0xC3,
    kUltrasonicArea = 0x8C,
    kImprinterFont = 0x43,
    kImprinterValue = 0x44,
    kImprinterEnable = 0x45,
    kImprinterPrintOut = 0x47,
};

enum : Device_Features {
    kFeatureSeparateBackgroundScan = 14,
    kFeatureWindowEveryPage = 16,
    kFeatureColourMatrix = 17,
    kFeatureNoCalibration = 43,
};

bool Bit(uint8_t byte, unsigned bit) { return (byte >> bit) & 1; }

// IOJob::Start works out `feeder_` from the same three methods, so the two places must change
// together.
bool IsFeederMethod(uint8_t method) { return method == 1 || method == 4 || method == 5; }

// Sends the four bytes as they lie in memory, so the value must already be big-endian, as
// BuildImprinterSettings leaves it.
bool ImprinterSend4(uint16_t qualifier, uint32_t* value)
{
    return pIo->ImprinterSend(kImprinterValue, qualifier, 4, reinterpret_cast<uint8_t*>(value));
}

// The caller's imprinter settings, by the enable record's bytes 1 to 4;
// results ignored.
void SendImprinterSettings()
{
    const uint8_t* enable = DriverParameterImprinter_Enable;
    pIo->ImprinterSend(kImprinterEnable, sizeof DriverParameterImprinter_Enable, DriverParameterImprinter_Enable);
    if (enable[1]) {
        ImprinterSend4(0, &dwImprinterCountInitialValue);
        ImprinterSend4(1, &dwImprinterCountLength);
        ImprinterSend4(2, &dwImprinterCountYPosition);
    }
    if (enable[3]) {
        // The symbols are optional; when none are stored only the position goes out.
        if (dwImprinterSendDateTimeSymbolSize)
            pIo->ImprinterSend(kImprinterFont, 1, dwImprinterSendDateTimeSymbolSize,
                               pDriverParameterImprinter_SendDateTimeSymbolData);
        ImprinterSend4(4, &dwImprinterDateTimeYPosition);
    }
    // The counter and the date-time share the digit font, so it is sent once when either is on.
    if (enable[1] || enable[3])
        pIo->ImprinterSend(kImprinterFont, dwImprinterSendDigitFontSize, pDriverParameterImprinter_SendDigitFont);
    if (enable[2]) {
        pIo->ImprinterSend(kImprinterPrintOut, dwImprinterPrintOutDataSize, pImprinterPrintOutDataBuffer);
        ImprinterSend4(3, &dwImprinterPrintOutYPosition);
    }
    if (enable[4] && pDriverParameterImprinter_PageSettingParameter && wDriverParameterImprinter_PageSettingparameter_Num)
        pIo->ImprinterSend(kImprinterValue, 6, wDriverParameterImprinter_PageSettingparameter_Num,
                           pDriverParameterImprinter_PageSettingParameter);
}

// Leaves out the window when the last one sent had the same parameters, bit 1 of inquiry byte 50
// is set and the model does not want a window for every page. `window` then stays unfilled;
// SendPerSheet reuses it only for models with kFeatureWindowEveryPage, for which the window is
// sent here.
bool SendWindow(const tagScanParameter& p, uint8_t* window)
{
    const bool same = blHadSendScanParameter && std::memcmp(&gFirmwareScanParameter, &p, sizeof p) == 0;
    if (same && Bit(InquiryData[50], 1) && !pScanner->GetFeature(kFeatureWindowEveryPage))
        return true;
    QX_WindowDescription d;
    pScanner->GetWindowDescriptor(&d);
    if (!SendWindowBlock(d, window, "IOThread:Set Window"))
        return false;
    // Recorded only after the device took the window, so a failed send is not mistaken for the
    // current state.
    gFirmwareScanParameter = p;
    // A new window makes the set-up send the gamma tables again further on.
    blHadSendGammaTable = 0;
    blHadSendScanParameter = 1;
    return true;
}

bool SendScanLengthTuning()
{
    const bool both = Bit(InquiryData[128], 4);
    for (unsigned i = 0; i < 2; ++i) {
        uint8_t record[4];
        // Portion i is paired with portion 3 - i: the first record holds lengths 0 and 3, the
        // second 1 and 2. A device without bit 4 of inquiry byte 128 gets only the first two
        // bytes.
        PutBe(record, wTuneScanLength[i], 2);
        PutBe(record + 2, wTuneScanLength[3 - i], 2);
        uint16_t qualifier = wTuneScanDirection[i] & 1;
        // Bit 0 is the direction of portion i, and bit 1 says that its partner's direction
        // differs. Directions 1 and 0 give 3; 1 and 1 give 1.
        if (both)
            qualifier |= ((wTuneScanDirection[3 - i] ^ wTuneScanDirection[i]) & 1) << 1;
        if (!pIo->Send(record, both ? 4 : 2, i == 0 ? kTuneLength : kTuneDirection, qualifier))
            return false;
    }
    return true;
}

bool SendUltrasonicAreas()
{
    for (unsigned i = 0; i < bUltraSonicSensorCount; ++i) {
        // A sensor without a stored record still gets one, with its index and a count of 0, so
        // each sensor is told its state.
        uint8_t* record = ppUltraSonicConcernAreaParameterArray ? ppUltraSonicConcernAreaParameterArray[i] : nullptr;
        uint8_t none[4];
        PutBe(none, i, 2);
        PutBe(none + 2, 0, 2);
        // Must match the size SendUltraSonicConcernArea allocated: 4 bytes and 8 for each item.
        // The record is already big-endian and goes out unchanged.
        const uint32_t length = record ? 4 + 8 * Be(record + 2, 2) : 4;
        if (!pIo->Send(record ? record : none, length, kUltrasonicArea, 0))
            return false;
    }
    return true;
}

}  // namespace

bool SendWindowBlock(const QX_WindowDescription& d, uint8_t* block, const char* setLog)
{
    static_assert(kWindowHead + sizeof d.bData == kWindowBlockSize, "window block");
    std::memset(block, 0, kWindowHead);
    // Bytes 6 and 7 carry the descriptor's length, big-endian; the rest of the head stays zero.
    // `block` must have room for kWindowBlockSize bytes.
    PutBe(block + 6, sizeof d.bData, 2);
    std::memcpy(block + kWindowHead, d.bData, sizeof d.bData);
    DbgPrintf(1, "Dump Window Descriptor");
    DbgDump(1, block, kWindowSize);
    DbgPrintf(1, "%s", setLog);
    return pIo->SetWindow(block, kWindowSize);
}

// Sends the job's set-up and stops at the first step that fails, leaving the transport's status
// for IOJob::Run to report. `window` and `tables` belong to the caller, because later sheets and
// JPEG pages use them again.
bool IOThreadJobSetUp(const tagScanParameter& p, uint8_t* window, uint8_t* tables)
{
    CScanner* model = pScanner;
    const bool feeder = IsFeederMethod(p.ScanMethod);
    // A model that scans its background separately does so before the window is sent; other models
    // read the background after the set-up, further down. The feature decides between the two, so
    // a job does only one of them.
    if (feeder && model->GetFeature(kFeatureSeparateBackgroundScan) && p.byBackgroundLines) {
        DbgPrintf(1, "IOThread: ScanBackground");
        if (!ScanBackgroundToBuffer())
            return false;
    }
    if (pIo->GetImprinterStatus() && DriverParameterImprinter_Enable[0])
        SendImprinterSettings();
    if (!SendWindow(p, window))
        return false;
    if (feeder && Bit(InquiryData[94], 2) && !SendScanLengthTuning())
        return false;
    // The same range as IOJob::JpegMode. Sent or read, the tables end up in `tables`, from where
    // each JPEG information packet copies them.
    if (p.ScanMode >= 7 && p.ScanMode <= 11) {
        bool ok;
        if (p.CompressionArgument == kJpegTablesSent) {
            std::memcpy(tables, bDQT_Y, sizeof bDQT_Y);
            std::memcpy(tables + sizeof bDQT_Y, bDQT_C, sizeof bDQT_C);
            ok = pIo->Send(tables, kTableSize, kJpegTables, kJpegTablesQualifier);
        } else {
            ok = pIo->Read(tables, kTableSize, kJpegTables, 0);
        }
        if (!ok)
            return false;
    }
    // Calibration gets a copy through its non-const pointer, so `p` stays as the window was sent
    // for the steps below.
    tagScanParameter record = p;
    if (!model->GetFeature(kFeatureNoCalibration) && !DoCalibration(&record))
        return false;
    if ((p.ScanMode == 6 || model->GetFeature(kFeatureColourMatrix)) && !DoSendYCCMatrix())
        return false;
    // The tables are left out only if they were sent since the last window, none has changed and
    // bit 2 of inquiry byte 50 is set.
    if (!(blHadSendGammaTable && blGammaTableChanged != 1 && Bit(InquiryData[50], 2))) {
        DbgPrintf(1, "IOThread:Send Gamma");
        if (!DoSendGammaTable())
            return false;
        blHadSendGammaTable = 1;
    }
    if (feeder && Bit(InquiryData[94], 1)) {
        // The colour travels in the qualifier; the data is one zero byte.
        uint8_t strip = 0;
        if (!pIo->Send(&strip, 1, kStripColour, wStripColor))
            return false;
    }
    if (bTamrikASICSend2DConvolutionData[0] &&
        !pIo->Send(bTamrikASICSend2DConvolutionData + 1, sizeof bTamrikASICSend2DConvolutionData - 1, kConvolution, 0))
        return false;
    if (feeder && (gNewScanParameter.ExtScanParam & kUltrasonicBit) && Bit(InquiryData[133], 2) &&
        !SendUltrasonicAreas())
        return false;
    if (feeder) {
        if (!model->GetFeature(kFeatureSeparateBackgroundScan) && p.byBackgroundLines) {
            DbgPrintf(1, "IOThread: ReadBackground");
            if (!GetBackgroundToBuffer())
                return false;
        }
        DbgPrintf(1, "IOThread: Counting Padding Values");
        CountingPaddingValues();
        // The same inquiry bit makes DeDuplexThread exchange the sides, so for method 4 the
        // padding values must change places too: 1 2 3 4 5 6 becomes 4 5 6 1 2 3.
        if (Bit(InquiryData[158], 0) && p.ScanMethod == 4) {
            uint8_t front[3];
            std::memcpy(front, bPaddingValues, 3);
            std::memcpy(bPaddingValues, bPaddingValues + 3, 3);
            std::memcpy(bPaddingValues + 3, front, 3);
        }
    }
    return true;
}

char szRawFileNameFront[64];
char szRawFileNameRear[64];

namespace {

// Thrown to leave a stage of the thread; also its current stage for the log.
enum IOThreadStage : int {
    kStageSetUp = 0,
    kStagePageStart = 1,
    kStageReading = 2,
    kStagePageEnd = 3,
};
// A failing step that is not a command, with the pair its page gets.
struct IOThreadFailure {
    uint32_t status, statusLong;
};

// The remaining size given to JPEG pages, whose length is not known beforehand. JPEG reads are not
// counted down, so it only has to differ from 0, which would end the page.
constexpr int64_t kOpenPageSize = 1234567;
// An entry of the end-of-page list that reports a multi-feed instead of a position.
constexpr uint32_t kListMultiFeed = 0xFF008005;
constexpr unsigned kListEntriesMax = 256;
constexpr unsigned kSkewAngles = sizeof bSkewAngle / 2;
constexpr uint16_t kPreviewBit = 0x4000;

enum : uint8_t {
    kEndOfPageList = 0x42,
    kSkewAngleData = 0xAD,
};
constexpr uint16_t kSkewAngleQualifier = 4;

enum : Device_Features {
    kFeatureCalibrateEveryPage = 11,
    kFeatureRestartContinuous = 12,
    kFeatureRestartContinuous2 = 21,
    kFeatureAlwaysMediaCheck = 22,
    kFeatureStartFlag = 25,
    kFeatureForwardMultiFeed = 35,
    kFeatureDropAfterEop = 38,
    kFeatureReleaseZero = 41,
    kFeatureEndorserFullPage = 47,
    kFeatureEndorserCancel = 48,
};

enum : uint32_t {
    kShortMultiFeed = 187,
    kShortSkew = 253,
    kLongSkew = 2033,
    kShortReadAbort = 159,
    kShortMemory = 127,
    kLongMemory = 2006,
};

// Which buffers a read fills.
enum class ReadForm : uint8_t { Front, FrontAndRear, RearOnly };

// What a duplex mode changes in the job, so that the page loop asks these flags and not the mode
// number. Start picks a row, or adjusts kOtherDuplexMode for methods that do not depend on a
// duplex mode.
struct DuplexPlan {
    ReadForm form;
    bool twoPipes;       // rear bytes go to the rear IO pipe
    bool countsSheets;   // page limit and the caller's ending page count sheets
    bool doubled;        // a page expects both sides' bytes
    bool eopWholeRead;   // a page's last packet carries the whole read
    bool alternate;      // front and rear come as pages of their own
    bool sideAlternation;  // the release also follows the front page
    bool keepAfterEop;   // continuous: bytes after a page's end start the next
    bool padsLastUnit;   // the last front block is padded to a whole unit
};

// By duplex mode 0 to 5.
static const DuplexPlan kDuplexPlans[] = {
    {ReadForm::FrontAndRear, true, true, false, false, false, false, true, false},
    {ReadForm::Front, false, true, true, false, false, false, true, false},
    {ReadForm::Front, false, true, true, true, false, false, false, false},
    {ReadForm::Front, false, true, true, true, false, false, false, true},
    {ReadForm::Front, false, false, false, false, true, true, true, false},
    {ReadForm::Front, false, false, false, false, true, false, true, false},
};
static const DuplexPlan kOtherDuplexMode = {ReadForm::Front, false, false, false, false, false, false, true, false};

bool Cancelled()
{
    QxSectionGuard guard(&csScanningStatus);
    return blCancelFlag != 0;
}

// The state of one job, used for a single Run. The buffers, the transport and the model are
// borrowed from globals and not freed here. Failures take two ways: `failed_` with its pair is
// settled by EndPage, which still releases the sheet and closes the page, while an exception
// leaves the page loop for Run's handlers.
class IOJob {
public:
    void Run();

private:
    bool Feature(Device_Features f) { return model_->GetFeature(f); }
    bool JpegMode() const { return p_.ScanMode >= 7 && p_.ScanMode <= 11; }
    void Start();
    void PageLoop();
    bool StartSheet();
    void SendPerSheet(bool restart);
    void KeepLeftover();
    void ReadLoop();
    void WholeRead(uint32_t size);
    uint32_t LastUnitPadding(int64_t total) const;
    void ReadFailure(uint32_t size, uint32_t got);
    void MultipleEndOfPage(uint32_t size, uint32_t code);
    void EndOfPageInDevice(uint32_t size, uint32_t got);
    void ContinuousPageChange(uint32_t size, uint32_t got);
    bool LoopEnds();
    bool EndPage();
    bool PageEndEvent(uint32_t code, const char* multiFeedLog, const char* skewLog);
    void EndCancelledBeforeSheet();
    void TolerateOrFail(uint32_t code, const char* multiFeedLog, const char* skewLog);
    void Failure(IOThreadStage stage, uint32_t status, uint32_t statusLong);
    void ThreadEnd();

    ImagePacketHeader Header(uint32_t type) const;
    void TakeMessage(ImagePacketHeader& h);
    void SetMessage(uint32_t status, uint32_t statusLong);
    void Write(const ImagePacketHeader& h, const uint8_t* payload = nullptr);
    void WriteData(uint32_t offset, uint32_t size, uint32_t effective, bool last);
    void WriteRear(const uint8_t* bytes, uint32_t size);
    void WriteStatus(uint32_t status, uint32_t statusLong, bool finished);
    void WriteEndOfPage(uint32_t message = 0, uint32_t messageLong = 0);
    void WriteJpegInformation();
    void WriteMicr();
    void FailRead();
    void FailRead(uint32_t status, uint32_t statusLong);
    bool ReadSkewAngle();
    void NameDumps();
    void Dump(const char* name, const uint8_t* bytes, uint32_t size);
    uint32_t RoundToLines(uint32_t got) const;

    IoObject* io_ = nullptr;
    CScanner* model_ = nullptr;
    tagScanParameter p_ = {};
    DuplexPlan plan_ = kOtherDuplexMode;
    uint8_t window_[kWindowSize] = {};
    uint8_t tables_[kTableSize] = {};
    uint8_t* front_ = nullptr;  // the read's arguments
    uint8_t* rear_ = nullptr;
    uint64_t bytesPerLine_ = 0;
    bool feeder_ = false, jpeg_ = false, preview_ = false, forwardMultiFeed_ = false;
    bool continuous_ = false, counted_ = false, dumps_ = false, growRear_ = false;
    uint8_t quality_ = 0;
    bool startFlag_ = false;
    // Counted in sheets when the plan says so. 0 means no limit, since `page_` starts at 1 and so
    // does not match it.
    uint32_t limit_ = 0;
    uint32_t gap_ = 0;  // padding before the last rear block of a counted page
    IOThreadStage stage_ = kStageSetUp;

    // The current page.
    uint32_t page_ = 0;
    // The bytes still to be asked for; 0 ends the page in LoopEnds. It is counted down only when
    // `counted_` is set.
    int64_t remaining_ = 0;
    // The bytes taken for this page so far, padding included, and the same sum for the page
    // before, which becomes the expected size of a rear page in alternate mode.
    int64_t pageBytes_ = 0, previousPageBytes_ = 0;
    // `shift_` is where the current page's unsent bytes begin in the IO buffer; `lastShift_` and
    // `leftover_` describe the bytes after an end mark that KeepLeftover gives to the next page.
    uint32_t shift_ = 0, leftover_ = 0, lastShift_ = 0;
    bool eopSeen_ = false, multiFeed_ = false, skew_ = false, micr_ = false;
    bool failed_ = false;  // outcome of the latest step
    uint32_t failStatus_ = 0, failStatusLong_ = 0;
    // The whole job.
    bool ioError_ = false, cancelled_ = false;
};

ImagePacketHeader IOJob::Header(uint32_t type) const
{
    ImagePacketHeader h = {};
    h.type = type;
    h.bADFStatus = bIOThreadADFStatus;
    return h;
}

void IOJob::TakeMessage(ImagePacketHeader& h)
{
    h.dwMessageStatus = dwIoThreadMessage;
    h.dwMessageStatusLong = dwIoThreadMessageLong;
    // Cleared as it is taken, so a message is reported by one packet only.
    dwIoThreadMessage = dwIoThreadMessageLong = 0;
}

void IOJob::SetMessage(uint32_t status, uint32_t statusLong)
{
    dwIoThreadMessage = status;
    dwIoThreadMessageLong = statusLong;
}

void IOJob::Write(const ImagePacketHeader& h, const uint8_t* payload)
{
    workerpacket::Write(pIOPipe, h, payload, h.dwSize);
}

// Rear bytes matching a front data packet. A rear pipe that no one reads
// before the front page is complete grows instead of waiting.
void IOJob::WriteRear(const uint8_t* bytes, uint32_t size)
{
    // Thrown as a pair of its own because this is no transport error, so the transport's status
    // could not name it.
    if (growRear_ && !workerpacket::GrowFor(pIOPipeRear, size))
        throw IOThreadFailure{kShortMemory, kLongMemory};
    pIOPipeRear->Write(size, bytes);
    Dump(szRawFileNameRear, bytes, size);
}

void IOJob::WriteData(uint32_t offset, uint32_t size, uint32_t effective, bool last)
{
    ImagePacketHeader h = Header(kPacketImageData);
    // The size is what the packet carries; the effective size is the part that counts as image.
    // They differ when padding or the rest of a read travels along.
    h.dwSize = size;
    h.dwEffectiveSize = effective;
    h.blLastImagePacket = last;
    TakeMessage(h);
    // The rear bytes go first, so they are already in their pipe when a reader takes the front
    // packet.
    if (plan_.twoPipes && pIOPipeRear && size)
        WriteRear(pIOBuffer[1] + offset, size);
    Write(h, pIOBuffer[0] + offset);
    Dump(szRawFileNameFront, pIOBuffer[0] + offset, size);
}

void IOJob::WriteStatus(uint32_t status, uint32_t statusLong, bool finished)
{
    // An image-data packet with size 0: DeDuplexThread forwards it as it is instead of splitting
    // it.
    ImagePacketHeader h = Header(kPacketImageData);
    h.dwStatus = status;
    h.dwStatusLong = statusLong;
    h.blJobFinished = finished;
    Write(h);
}

void IOJob::WriteEndOfPage(uint32_t message, uint32_t messageLong)
{
    ImagePacketHeader h = Header(kPacketEndOfPage);
    h.dwMessageStatus = message;
    h.dwMessageStatusLong = messageLong;
    Write(h);
}

void IOJob::WriteJpegInformation()
{
    JpegInformationPayload info = {};
    info.dwImageWidth = io_->dwJpegWidth;
    info.dwImageHeight = io_->dwJpegHeight;
    info.dwImageSize = io_->dwJpegSize;
    std::memcpy(info.bQuantTable0, tables_, sizeof info.bQuantTable0);
    std::memcpy(info.bQuantTable1, tables_ + sizeof info.bQuantTable0, sizeof info.bQuantTable1);
    ImagePacketHeader h = Header(kPacketJpegInformation);
    h.dwSize = h.dwEffectiveSize = sizeof info;
    Write(h, reinterpret_cast<const uint8_t*>(&info));
}

void IOJob::WriteMicr()
{
    uint8_t characters[sizeof MicrDataPayload::bMicrData] = {};
    T_MICR_DATA record = {};
    // The characters arrive in this local buffer and are copied into the payload before the method
    // returns; the buffer starts zeroed.
    record.pMicrData = characters;
    io_->GetMicrData(&record);
    MicrDataPayload m = {};
    m.RecordNo = record.RecordNo;
    m.FontType = record.FontType;
    if (record.pMicrData)
        std::memcpy(m.bMicrData, record.pMicrData, sizeof m.bMicrData);
    ImagePacketHeader h = Header(kPacketMicrData);
    h.dwSize = h.dwEffectiveSize = sizeof m;
    Write(h, reinterpret_cast<const uint8_t*>(&m));
}

// A failed read's status packet: a multi-feed's pair, else the transport's.
void IOJob::FailRead()
{
    if (multiFeed_)
        FailRead(kShortMultiFeed, kLongMultiFeed);
    else
        FailRead(io_->GetStatus(), io_->GetLongStatus());
}

void IOJob::FailRead(uint32_t status, uint32_t statusLong)
{
    // Goes out at once and does not end the job. The same pair is kept so that the release packet
    // can repeat it.
    WriteStatus(status, statusLong, false);
    DbgPrintf(1, "IOThread: get error %d (Endorser error=%d)", static_cast<int>(status),
              io_->IsEndorserError() ? 1 : 0);
    failed_ = true;
    failStatus_ = status;
    failStatusLong_ = statusLong;
}

void IOJob::NameDumps()
{
    if (!dumps_)
        return;
    std::snprintf(szRawFileNameFront, sizeof szRawFileNameFront, "IORawFront%03u.raw", page_);
    std::snprintf(szRawFileNameRear, sizeof szRawFileNameRear, "IORawRear%03u.raw", page_);
    // Dump appends, so a file of the same name from an earlier job has to go first.
    DeleteDebugRawFile(szRawFileNameFront);
    if (plan_.twoPipes)
        DeleteDebugRawFile(szRawFileNameRear);
}

void IOJob::Dump(const char* name, const uint8_t* bytes, uint32_t size)
{
    if (dumps_ && size)
        AppendDebugRawFile(name, bytes, size);
}

// Whole lines of the plain modes; two lines a group in modes 6 and 12.
uint32_t IOJob::RoundToLines(uint32_t got) const
{
    // With 300 bytes a line, 1000 bytes become 900 in mode 2 and 600 in mode 6, where the unit is
    // 600. For other modes, or a line of 0 bytes, the unit stays 0 and nothing is rounded.
    uint64_t unit = 0;
    if (p_.ScanMode == 6 || p_.ScanMode == 12)
        unit = 2 * bytesPerLine_;
    else if (p_.ScanMode <= 4)
        unit = bytesPerLine_;
    return unit ? static_cast<uint32_t>(got - got % unit) : got;
}

// The page's skew angle into the first free entry of the job's table; a
// full table keeps none. The device is asked outside csScanningStatus, so
// that a silent device holds no cancel or page end.
bool IOJob::ReadSkewAngle()
{
    uint8_t angle[2];
    if (!io_->Read(angle, 2, kSkewAngleData, kSkewAngleQualifier, 0))
        return false;
    QxSectionGuard guard(&csScanningStatus);
    // A first byte of 0xFF marks a free entry. Entries fill from the front, so they stay in the
    // order the angles were read.
    for (unsigned i = 0; i < kSkewAngles; ++i)
        if (bSkewAngle[2 * i] == 0xFF) {
            std::memcpy(bSkewAngle + 2 * i, angle, 2);
            break;
        }
    return true;
}

// Fixes what holds for the whole job: the parameters, the duplex plan, the read's buffers, the
// limits and the flags. It has to run first, since later methods use `io_`, `model_` and the
// buffers without checking them.
void IOJob::Start()
{
    dwIoThreadMessage = dwIoThreadMessageLong = 0;
    bIOThreadADFStatus = bLastADFStatus;
    io_ = pIo;
    model_ = pScanner;
    // A status left by an earlier job would name this job's failures.
    io_->SetLongStatus(0);
    model_->GetNewScanParameter(&p_);
    // The product is taken in 64 bits so that wide lines do not overflow: 2480 pixels of 24 bits
    // are 59520 bits, or 7440 bytes.
    bytesPerLine_ = (uint64_t{p_.PixelNum} * p_.BitPerPixel) >> 3;
    const uint8_t method = p_.ScanMethod;
    if (method == 4 || method == 13) {
        // Only methods 4 and 13 depend on the duplex mode; a mode beyond the table falls back to
        // the default plan.
        const uint32_t mode = model_->GetDuplexMode(&p_);
        plan_ = mode < sizeof kDuplexPlans / sizeof kDuplexPlans[0] ? kDuplexPlans[mode] : kOtherDuplexMode;
    } else {
        plan_ = kOtherDuplexMode;
        plan_.form = method == 5 || method == 12 ? ReadForm::RearOnly : ReadForm::Front;
        plan_.keepAfterEop = !Feature(kFeatureDropAfterEop);
    }
    switch (plan_.form) {
    case ReadForm::Front:
        front_ = pIOBuffer[0];
        break;
    case ReadForm::FrontAndRear:
        front_ = pIOBuffer[0];
        rear_ = pIOBuffer[1];
        break;
    case ReadForm::RearOnly:
        // The bytes go into buffer 0 even though they are passed as the rear argument, so
        // WriteData sends them as ordinary front packets.
        rear_ = pIOBuffer[0];
        break;
    }
    feeder_ = method == 1 || method == 4 || method == 5;
    jpeg_ = JpegMode();
    preview_ = (p_.ExtScanParam & kPreviewBit) != 0;
    continuous_ = blContinuousScan != 0;
    forwardMultiFeed_ = !continuous_ && Feature(kFeatureForwardMultiFeed);
    // Only these jobs know their page size. The others ask for full reads until the device reports
    // an end of page, a failure comes or the job is cancelled.
    counted_ = !continuous_ && !blUnlimitScanLength && !jpeg_;
    quality_ = model_->GetQualityMode();
    limit_ = p_.byPagesThisJob;
    // Two pages make a sheet and an odd count is rounded up: 5 pages become 3 sheets.
    if (plan_.countsSheets)
        limit_ = (limit_ + 1) >> 1;
    startFlag_ = preview_;
    // For models with this feature the flag is set too, unless it is a batch without a page limit.
    if (Feature(kFeatureStartFlag) && !(p_.EnableBatchScan && limit_ == 0))
        startFlag_ = true;
    dumps_ = gdwDebugLevel > 2;
    // Read only once the front page is complete: nothing may wait on it.
    growRear_ = plan_.twoPipes && pIOPipeRear && pIOPipeRear == pReadPipeRear;
    // A side that ends inside a unit: the device pads its last front block
    // to the unit, and the page carries those bytes too.
    const uint32_t unit = dwDeDuplexInterlaceSize;
    // With a unit of 1000 and a side of 4300 bytes, 300 bytes lie in the last unit and the gap is
    // 700.
    if (plan_.padsLastUnit && counted_ && unit && i64FullImageSize % unit)
        gap_ = unit - static_cast<uint32_t>(i64FullImageSize % unit);
}

// Window and calibration again before each sheet after the first (the job's
// set-up sent them for the first), the colour matrix before every sheet,
// where the model asks.
void IOJob::SendPerSheet(bool restart)
{
    if (Feature(kFeatureWindowEveryPage)) {
        if (restart || page_ > 1) {
            if (restart) {
                DbgPrintf(1, "IOThread: continuous scan simulate Set Window");
            } else {
                DbgPrintf(1, "Dump Window Descriptor");
                DbgDump(1, window_, kWindowSize);
                DbgPrintf(1, "IOThread:Set Window");
            }
            // Sends the block that the job's set-up filled; it is not built again for each sheet.
            if (!io_->SetWindow(window_, kWindowSize))
                throw kStagePageStart;
            // On a restart this feature alone decides; before an ordinary sheet
            // kFeatureNoCalibration still prevents the calibration.
            if (Feature(kFeatureCalibrateEveryPage) && (restart || !Feature(kFeatureNoCalibration))) {
                tagScanParameter record = p_;
                if (!DoCalibration(&record))
                    throw kStagePageStart;
            }
        }
        if ((p_.ScanMode == 6 || Feature(kFeatureColourMatrix)) && !DoSendYCCMatrix())
            throw kStagePageStart;
    }
    // Decided anew for each sheet, and read again at the page's end to know whether a MICR packet
    // is due.
    micr_ = io_->IsMicrReady() && bEnableMicr;
    DbgPrintf(1, "IOThread: Reserve Unit");
    // The unit is reserved before the scan starts. ReleaseUnit gives it back in EndPage, on a
    // continuous restart or in Failure.
    if (!io_->ReserveUnit())
        throw kStagePageStart;
    DbgPrintf(1, "IOThread: Start Scan");
    if (!io_->StartScan(quality_ != 0, startFlag_))
        throw kStagePageStart;
}

// False when the job was cancelled before the sheet was reserved.
bool IOJob::StartSheet()
{
    stage_ = kStagePageStart;
    // An optional hook, called before the cancel check, so a cancel made inside it still stops
    // this sheet.
    if (pIOThreadSheetStart)
        pIOThreadSheetStart(page_);
    if (Cancelled())
        return false;
    SendPerSheet(false);
    // With sides of 4300 bytes, both in one page and a gap of 700, the page asks for 8600 + 700 =
    // 9300 bytes.
    remaining_ = jpeg_ ? kOpenPageSize : i64FullImageSize * (plan_.doubled ? 2 : 1) + gap_;
    return true;
}

// The bytes after the previous page's end mark open this page.
void IOJob::KeepLeftover()
{
    pageBytes_ = 0;
    if (!leftover_ || !blVoskeEOPStyleEnabled)
        return;
    // These bytes are already here and need not be asked for again: 10000 less 1200 leaves 8800.
    // The result is held at 0 if more is left over than the page needs.
    remaining_ = std::max<int64_t>(remaining_ - leftover_, 0);
    pageBytes_ = leftover_;
    DbgPrintf(1, "IOThread: Voske EOP Mark=> put last result in first block , from shift %d size %d",
              static_cast<int>(lastShift_), static_cast<int>(leftover_));
    DbgPrintf(1, "IOThread: Remain %lld bytes", static_cast<long long>(remaining_));
    // The bytes still lie in the IO buffer from the last read, so they must be written before
    // ReadLoop fills it again.
    WriteData(lastShift_, leftover_, leftover_, false);
}

void IOJob::PageLoop()
{
    for (;;) {
        ++page_;
        NameDumps();
        DbgPrintf(1, "IOThread: Wait Pipe");
        // Waiting here, before the sheet starts, gives slow readers time without stopping the
        // device in the middle of a page.
        if (pIOPipe->IsHighUsage())
            pIOPipe->WaitToLowUsage();
        // An even page is the other side of a sheet already reserved, so no sheet is started; it
        // is expected to be as long as the side before it.
        if (plan_.alternate && page_ % 2 == 0) {
            remaining_ = jpeg_ ? kOpenPageSize : previousPageBytes_;
        } else if (!StartSheet()) {
            EndCancelledBeforeSheet();
            return;
        }
        KeepLeftover();
        stage_ = kStageReading;
        // Only reset after KeepLeftover has used the old values.
        shift_ = leftover_ = 0;
        multiFeed_ = skew_ = eopSeen_ = failed_ = false;
        ReadLoop();
        if (EndPage())
            return;
    }
}

// Reads until LoopEnds says stop. In a continuous job a single call covers many pages, because
// ContinuousPageChange moves to the next one from inside a read.
void IOJob::ReadLoop()
{
    for (;;) {
        uint32_t size = dwDefaultIOSize;
        if (counted_) {
            size = static_cast<uint32_t>(std::min<int64_t>(size, std::max<int64_t>(remaining_, 0)));
            // Counted down before the read, so WholeRead can tell the last read by a remainder of
            // 0. 100000 bytes at 65536 a read give 65536 and then 34464.
            remaining_ -= size;
        }
        DbgPrintf(1, "IOThread: Read image %d Bytes remain %lld bytes", static_cast<int>(size),
                  static_cast<long long>(remaining_));
        uint32_t got = 0;
        failed_ = false;
        if (io_->ReadImage(front_, rear_, size, 0, &got)) {
            WholeRead(size);
            DbgPrintf(1, "IOThread: get image OK");
        } else {
            ReadFailure(size, got);
        }
        if (LoopEnds())
            return;
    }
}

// Padding inside a page whose bytes end after `total`: a last unit of c
// bytes a side comes as c front bytes, the padding to the unit, c rear bytes.
uint32_t IOJob::LastUnitPadding(int64_t total) const
{
    const uint64_t unit = dwDeDuplexInterlaceSize;
    if (!plan_.padsLastUnit || !unit || total <= 0)
        return 0;
    // With a unit of 1000, a total of 9300 leaves 1300: 300 front bytes, 700 of padding, 300 rear
    // bytes, so the result is 700. A total of 8500 leaves 500, which does not pass the front part,
    // and gives 0.
    const uint64_t r = static_cast<uint64_t>(total) % (2 * unit);
    return r > unit ? static_cast<uint32_t>(2 * unit - r) : 0;
}

// A read that delivered all it asked for. The padding of a page's last unit
// is carried but not counted as image bytes.
void IOJob::WholeRead(uint32_t size)
{
    // Without counting, the remainder stays above 0 and the page's last packet comes from an end
    // of page instead.
    const bool last = remaining_ == 0;
    pageBytes_ += size;
    // If the last read has 2000 bytes and the padding is 700, the packet carries 2000 with an
    // effective size of 1300.
    WriteData(shift_, size, last ? size - std::min(size, LastUnitPadding(pageBytes_)) : size, last);
}

// Sorts a read that did not end normally by the transport's long code. A tolerated event counts as
// a whole read, an end of page goes to EndOfPageInDevice, and any other code fails the page.
void IOJob::ReadFailure(uint32_t size, uint32_t got)
{
    const bool tolerateMultiFeed = blContinueScanInMultiFeed != 0;
    const uint32_t code = io_->GetLongStatus();
    auto success = [&] { WholeRead(size); };
    switch (code) {
    case kLongMultiFeed:
        DbgPrintf(1, "IOThread: Get multi feed in read image");
        if (tolerateMultiFeed) {
            // The code is cleared because LoopEnds and Run read it later and would take a
            // tolerated event for the cause of a failure.
            io_->SetLongStatus(0);
            // A forwarded multi-feed waits in `multiFeed_` for the release packet; otherwise the
            // message goes with the next data packet.
            if (forwardMultiFeed_) {
                DbgPrintf(1, "IOThread: Foward multifeed to release uit");
                multiFeed_ = true;
            } else {
                SetMessage(kShortMultiFeed, kLongMultiFeed);
                DbgPrintf(1, "IOThread: set multi feed message");
            }
            success();
        } else if (forwardMultiFeed_) {
            DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            multiFeed_ = true;
            // Closes the page at once; a count of 0 means that no byte of this read counts as
            // image.
            EndOfPageInDevice(size, 0);
        } else {
            FailRead();
        }
        return;
    case kLongEopMultiFeed:
        DbgPrintf(1, "IOThread: Get EOP with multi feed in read image");
        if (tolerateMultiFeed) {
            io_->SetLongStatus(0);
            if (forwardMultiFeed_) {
                DbgPrintf(1, "IOThread: Foward multifeed to release uit");
                multiFeed_ = true;
            } else {
                SetMessage(kShortMultiFeed, kLongMultiFeed);
                DbgPrintf(1, "IOThread: set multi feed message");
            }
            EndOfPageInDevice(size, size);
        } else if (forwardMultiFeed_) {
            multiFeed_ = true;
            DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            EndOfPageInDevice(size, got);
        } else {
            multiFeed_ = true;
            FailRead();
        }
        return;
    case kLongSkew:
        DbgPrintf(1, "IOThread: Get skew error in read image");
        if (blContinueScanInSkewError) {
            io_->SetLongStatus(0);
            SetMessage(kShortSkew, kLongSkew);
            DbgPrintf(1, "IOThread: set skew error message");
            success();
        } else {
            FailRead();
        }
        return;
    case kLongEndOfPage:
        DbgPrintf(1, "IOThread: Set EOP for get EOP");
        io_->SetLongStatus(0);
        EndOfPageInDevice(size, got);
        return;
    // The start of another page also closes the current one, in the same way as its end.
    case kLongStartOfPage:
        DbgPrintf(1, "IOThread: Get SOP");
        io_->SetLongStatus(0);
        EndOfPageInDevice(size, got);
        return;
    case kLongMultipleSopEop:
    case kLongMultipleEop:
        MultipleEndOfPage(size, code);
        return;
    default:
        FailRead();
    }
}

// The device's list of page ends (and, for 64002, page starts) inside the
// read, as positions from the read's start. A list that goes back, passes
// the read or never ends fails the read.
void IOJob::MultipleEndOfPage(uint32_t size, uint32_t code)
{
    DbgPrintf(1, "IOThread: Get Multiple EOP");
    io_->SetLongStatus(0);
    // An end is held back until the next entry, since the last one has to go through
    // EndOfPageInDevice. With size 10000 and the entries 4000, 4100, 9000, 0 under the
    // start-and-end code, bytes 0 to 4000 become a page, 4100 moves `shift_`, and the closing 0
    // hands over 9000 - 4100 = 4900 bytes.
    bool pendingEnd = false, nextIsEnd = true, any = false;
    uint32_t end = 0, previous = shift_;
    // The bytes of the current page in this read: up to the held end, none after a page start, and
    // the whole rest while the list has given no position.
    const auto current = [&] { return (pendingEnd ? end : any ? shift_ : size) - shift_; };
    // Closes a page that lies entirely inside the read. A forwarded multi-feed goes with its
    // end-of-page packet and is then dropped, so it does not mark the next page.
    const auto closePage = [&](uint32_t at) {
        WriteData(shift_, at - shift_, at - shift_, true);
        if (multiFeed_ && blContinueScanInMultiFeed)
            WriteEndOfPage(kShortMultiFeed, kLongMultiFeed);
        else
            WriteEndOfPage();
        shift_ = at;
        multiFeed_ = false;
    };
    for (unsigned entries = 0;; ++entries) {
        uint8_t value[4] = {};
        if (entries == kListEntriesMax || !io_->Read(value, sizeof value, kEndOfPageList, 0)) {
            // The transport reported no error for a list that is too long, so a code is set for
            // FailRead to report.
            if (entries == kListEntriesMax)
                io_->SetLongStatus(kLongUnknownError);
            FailRead();
            return;
        }
        const uint32_t v = Be(value, 4);
        if (v == 0) {
            if (pendingEnd || !any) {
                EndOfPageInDevice(size, current());
            } else if (size > shift_) {
                // The list ended on a page start: the rest opens that page.
                WriteData(shift_, size - shift_, size - shift_, false);
                pageBytes_ += size - shift_;
            }
            return;
        }
        if (v == kListMultiFeed) {
            DbgPrintf(1, "IOThread: Multiple EOP Get multi feed in read image");
            if (blContinueScanInMultiFeed) {
                if (forwardMultiFeed_) {
                    DbgPrintf(1, "IOThread: Foward multifeed to release uit");
                    multiFeed_ = true;
                } else {
                    SetMessage(kShortMultiFeed, kLongMultiFeed);
                    DbgPrintf(1, "IOThread: set multi feed message");
                }
                // This entry holds no position, so the alternation of ends and starts stays where
                // it was.
                continue;
            }
            multiFeed_ = true;
            if (forwardMultiFeed_)
                DbgPrintf(1, "IOThread: Foward multifeed status and virtual set EOP");
            EndOfPageInDevice(size, forwardMultiFeed_ ? 0 : current());
            return;
        }
        // Checked before use, because a position below `shift_` would make the unsigned size in
        // closePage wrap round to a huge value.
        if (v < previous || v > size) {
            DbgPrintf(1, "IOThread: end-of-page position %u outside %u to %u", v, previous, size);
            io_->SetLongStatus(kLongUnknownError);
            FailRead();
            return;
        }
        previous = v;
        any = true;
        // With kLongMultipleEop each position is an end; with the other code ends and starts take
        // turns, beginning with an end.
        const bool isEnd = code == kLongMultipleEop || nextIsEnd;
        nextIsEnd = !nextIsEnd;
        if (pendingEnd)
            closePage(end);
        pendingEnd = isEnd;
        if (isEnd)
            end = v;
        else
            shift_ = v;
    }
}

void IOJob::EndOfPageInDevice(uint32_t size, uint32_t got)
{
    pageBytes_ += got;
    DbgPrintf(1, "IOThread: Get EOP size=%d", static_cast<int>(got));
    // Keeps the count inside what is left of this read, since entries of a list may have moved
    // `shift_` forward.
    got = std::min(got, size - shift_);
    // The padding comes off before the rounding, so that it does not count as image lines.
    got = RoundToLines(got - std::min(got, LastUnitPadding(pageBytes_)));
    // Where the plan asks for it, the packet carries the whole rest of the read, and the effective
    // size tells the reader how much of it is image.
    const uint32_t packet = plan_.eopWholeRead ? size - shift_ : got;
    WriteData(shift_, packet, got, true);
    if (!continuous_) {
        // The information packet goes between the page's last data and its end of page.
        if (jpeg_)
            WriteJpegInformation();
        WriteEndOfPage();
        // A remainder of 0 is what makes LoopEnds finish the page.
        remaining_ = 0;
        eopSeen_ = true;
        if (blVoskeEOPStyleEnabled) {
            // With a read of 10000 bytes and 6000 of them in this page, the next page starts at
            // 6000 and gets 4000 bytes from KeepLeftover.
            lastShift_ = shift_ + got;
            leftover_ = size - lastShift_;
            shift_ = lastShift_;
            DbgPrintf(1, "IOThread: Voske EOP Mark=> Shift from %d size %d", static_cast<int>(shift_),
                      static_cast<int>(leftover_));
        }
    } else {
        eopSeen_ = true;
        ContinuousPageChange(size, got);
    }
    failed_ = false;
}

// A multi-feed or skew that the job tolerates becomes the pending message.
void IOJob::TolerateOrFail(uint32_t code, const char* multiFeedLog, const char* skewLog)
{
    if (code == kLongMultiFeed && blContinueScanInMultiFeed) {
        DbgPrintf(1, "%s", multiFeedLog);
        io_->SetLongStatus(0);
        SetMessage(kShortMultiFeed, kLongMultiFeed);
    } else if (code == kLongSkew && blContinueScanInSkewError) {
        DbgPrintf(1, "%s", skewLog);
        io_->SetLongStatus(0);
        SetMessage(kShortSkew, kLongSkew);
    } else {
        // Leaves with the current stage; Run takes the status pair from the transport, whose code
        // is left in place for that.
        throw stage_;
    }
}

// One long read carries page after page: each device end of page closes a
// page here and, when the model asks, restarts the scan for the next sheet.
void IOJob::ContinuousPageChange(uint32_t size, uint32_t got)
{
    // Either feature makes the model need a release, and then a new reserve and start, between two
    // sheets.
    const bool restart = Feature(kFeatureRestartContinuous) || Feature(kFeatureRestartContinuous2);
    if (restart) {
        if (!io_->ReleaseUnit(0))
            throw kStagePageEnd;
        stage_ = kStagePageEnd;
    }
    DbgPrintf(1, "IOThread: Continuous scan media check ");
    // This status also decides below whether another page follows, so it must be read before the
    // page is closed.
    if (!io_->MediaCheck(0, 1, &bIOThreadADFStatus))
        TolerateOrFail(io_->GetLongStatus(), "IOThread: Continuous scan get multi feed and continue",
                       "IOThread: Continuous scan get skew error and continue");
    if (Bit(InquiryData[157], 3)) {
        DbgPrintf(1, "IOThread: Continuous scan Get skew angle");
        // A failed angle read ends the job here, while EndPage only logs it.
        if (!ReadSkewAngle())
            throw stage_;
    }
    if (jpeg_)
        WriteJpegInformation();
    if (micr_)
        WriteMicr();
    WriteEndOfPage();
    // After the last sheet the rest of the read is the device's padding, no
    // page: the page just closed is the job's last.
    if (!(bIOThreadADFStatus & 1)) {
        // `eopSeen_` stays set on this path, so EndPage writes no second end of page; LoopEnds
        // then stops because the feeder is empty.
        shift_ = 0;
        return;
    }
    // With 10000 bytes read, no shift and 6000 in the closed page, 4000 bytes are left and open
    // the next page. A plan that does not keep them drops them.
    const uint32_t rest = plan_.keepAfterEop ? size - shift_ - got : 0;
    if (rest)
        WriteData(shift_ + got, rest, rest, false);
    // The next page's bytes count from here, for its last unit's padding.
    pageBytes_ = rest;
    // Those bytes are out: the next reads start at the buffer's start.
    shift_ = 0;
    // The new page has no end yet; without this reset EndPage would leave out its end-of-page
    // packet.
    eopSeen_ = false;
    DbgPrintf(1, "IOThread: Continuous scan in EOP Wait Pipe");
    if (pIOPipe->IsHighUsage())
        pIOPipe->WaitToLowUsage();
    ++page_;
    NameDumps();
    if (!restart)
        return;
    stage_ = kStagePageStart;
    // Repeats the commands for a sheet, with the window even though this is not a new round of
    // PageLoop.
    SendPerSheet(true);
    stage_ = kStageReading;
}

// Decides after each read whether the page's reading is over. The tests run in order: empty
// feeder, cancel, nothing remaining, failure, then the page the caller chose to end on. The lock
// is held throughout, so the cancel flag cannot change in between.
bool IOJob::LoopEnds()
{
    QxSectionGuard guard(&csScanningStatus);
    if (continuous_ && !(bIOThreadADFStatus & 1)) {
        DbgPrintf(1, "IOThread: Continuous scan no paper");
        return true;
    }
    const bool endorser = Feature(kFeatureEndorserFullPage) && bEndorserStatus;
    if (blCancelFlag) {
        DbgPrintf(1, "IOThread: Remaining size=%lld *User Cancel", static_cast<long long>(remaining_));
        cancelled_ = true;
        // With an active endorser on such a model a cancelled page is still read to its end, and
        // the loop stops only when nothing remains.
        if (!endorser || remaining_ == 0)
            return true;
    }
    if (remaining_ == 0) {
        DbgPrintf(1, "IOThread: Remaining size=0");
        return true;
    }
    if (failed_) {
        if (io_->GetLongStatus() == kLongReadAbort && endorser) {
            DbgPrintf(1, "IOThread: *user press HW cancel and need read full image size");
            // The abort becomes a cancel request, so reading goes on and the next pass handles it
            // like a user's cancel.
            blCancelFlag = 1;
            io_->SetLongStatus(0);
            failed_ = false;
        } else {
            if (io_->GetLongStatus() == kLongReadAbort) {
                DbgPrintf(1, "IOThread: *user press HW cancel");
                // An abort at the device is a cancel and no error, so EndPage reports it as a read
                // abort.
                ioError_ = false;
            } else {
                DbgPrintf(1, "IOThread: *IoErrorCancel");
                ioError_ = true;
            }
            DbgPrintf(1, "IOThread: Remaining size=%lld *IoErrorCancel", static_cast<long long>(remaining_));
            cancelled_ = true;
            return true;
        }
    }
    if (dwAPEndingPage) {
        // The caller counts pages while `page_` counts sheets here, so page 5 becomes sheet 3.
        if (plan_.countsSheets)
            dwAPEndingPage = (dwAPEndingPage + 1) >> 1;
        const bool ends = page_ == dwAPEndingPage;
        if (ends)
            DbgPrintf(1, "IOThread: AP end current scanning page (page %d)", static_cast<int>(page_));
        // The request is looked at once and then cleared, whether or not it names this page.
        dwAPEndingPage = 0;
        return ends;
    }
    return false;
}

// A multi-feed or skew that the release or the media check reports: the
// pending message when the job tolerates it, else a failure. False for any
// other code.
bool IOJob::PageEndEvent(uint32_t code, const char* multiFeedLog, const char* skewLog)
{
    if (code == kLongMultiFeed) {
        if (multiFeedLog)
            DbgPrintf(1, "%s", multiFeedLog);
        if (blContinueScanInMultiFeed) {
            SetMessage(kShortMultiFeed, kLongMultiFeed);
            DbgPrintf(1, "IOThread: set multi feed message");
        } else {
            DbgPrintf(1, "IOThread: treat multi feed as error");
            // The flag beside `failed_` lets EndPage put the matching pair into the release
            // packet.
            multiFeed_ = failed_ = true;
        }
        return true;
    }
    if (code == kLongSkew) {
        DbgPrintf(1, "%s", skewLog);
        if (blContinueScanInSkewError) {
            SetMessage(kShortSkew, kLongSkew);
            DbgPrintf(1, "IOThread: set skew message");
        } else {
            DbgPrintf(1, "IOThread: treat skew as error");
            skew_ = failed_ = true;
        }
        return true;
    }
    return false;
}

// True when the job ends with this page.
bool IOJob::EndPage()
{
    char text[64];
    const char* reason = nullptr;
    const bool tolerateMultiFeed = blContinueScanInMultiFeed != 0;
    if (!feeder_) {
        reason = "Not ADF mode";
    } else if (multiFeed_ && !tolerateMultiFeed) {
        failed_ = true;
        failStatus_ = kShortMultiFeed;
        failStatusLong_ = kLongMultiFeed;
        reason = "Stop for Multi feed";
    } else if (failed_) {
        std::snprintf(text, sizeof text, "Have Error (Endorser error=%d)", io_->IsEndorserError() ? 1 : 0);
        reason = text;
    } else if (cancelled_) {
        reason = "(User/IoError) Cancel";
    } else if (!p_.EnableBatchScan && (!plan_.alternate || page_ == 2)) {
        // In alternate mode a single sheet is two pages, so the job ends after page 2.
        reason = "single page mode";
    } else if (preview_ && ((p_.ScanMethod != 4 && p_.ScanMethod != 13) || page_ % 2 == 0)) {
        reason = "preview mode";
    } else if (page_ == limit_) {
        reason = "till max scan count";
    } else if (continuous_) {
        reason = "Continuous scan end job";
    }
    bool ends = reason != nullptr;
    const bool frontOfSheet = plan_.alternate && page_ % 2 == 1;
    stage_ = kStagePageEnd;
    // Between the two sides of a sheet the unit stays reserved for the rear page, unless the plan
    // releases after each side or the job ends here.
    if (!(frontOfSheet && !plan_.sideAlternation && !ends)) {
        uint8_t control;
        if (Feature(kFeatureReleaseZero)) {
            control = 0;
        } else if (failed_ && io_->IsEndorserError()) {
            control = static_cast<uint8_t>(model_->GetEndorserErrorCancelLevel());
            DbgPrintf(1, "get endorser cancel level %d", control);
        } else {
            // A cancel releases with 1, or with 3 when the model and an active endorser call for
            // it. After an I/O error or a normal end the preview flag is passed.
            QxSectionGuard guard(&csScanningStatus);
            if (blCancelFlag && Feature(kFeatureEndorserCancel) && !ioError_ && bEndorserStatus)
                control = 3;
            else
                control = ioError_ ? preview_ : cancelled_ ? 1 : preview_;
        }
        DbgPrintf(1, "IOThread: Release unit Control link = %d", control);
        bool released = io_->ReleaseUnit(control);
        if (!released) {
            const uint32_t code = io_->GetLongStatus();
            // PageEndEvent takes a multi-feed or a skew by the job's tolerance; another code makes
            // the release itself a failure.
            if (!PageEndEvent(code, "IOThread: Get multi feed in Release unit", "IOThread: Get skew in Release unit")) {
                failed_ = true;
                failStatus_ = io_->GetStatus();
                failStatusLong_ = code;
            }
        }
        bool check;
        if (frontOfSheet) {
            check = Feature(kFeatureAlwaysMediaCheck);
        } else {
            // Cleared so that a feeder that is not checked counts as empty, which ends the job
            // below.
            bIOThreadADFStatus = 0;
            check = Feature(kFeatureAlwaysMediaCheck) || (!ends && released);
        }
        if (check && !io_->MediaCheck(0, 1, &bIOThreadADFStatus)) {
            DbgPrintf(1, "IOThread: Get error in Media Check");
            const uint32_t code = io_->GetLongStatus();
            const uint32_t shortCode = io_->GetStatus();
            if (!PageEndEvent(code, nullptr, "IOThread: Get skew in Media Check") &&
                (shortCode == 103 || shortCode == 104 || shortCode == 196)) {
                // A jam or an open cover is no empty feeder.
                failed_ = true;
                failStatus_ = shortCode;
                failStatusLong_ = code;
            }
        }
    }
    if (Bit(InquiryData[157], 3)) {
        DbgPrintf(1, "IOThread: Get skew angle");
        if (!ReadSkewAngle())
            DbgPrintf(1, "IOThread: read skew angle error");
    }
    // Looked at again because the release, the media check or their events may have failed since
    // the first reason was chosen.
    if (failed_)
        reason = "Have Error (After Release/MediaCheck)";
    else if (!reason && !(bIOThreadADFStatus & 1))
        reason = "No paper in ADF";
    if (reason) {
        DbgPrintf(1, "IOTHREAD: Do End Job , Reason=%s", reason);
        ends = true;
    }

    // A cancel gets its own status packet, ahead of the end of page. After an I/O error FailRead
    // has already sent one.
    if (cancelled_ && !ioError_)
        WriteStatus(kShortReadAbort, kLongReadAbort, ends);
    if (!eopSeen_)
        WriteEndOfPage();
    if (micr_ && !cancelled_ && !failed_)
        WriteMicr();
    // The release packet is the page's last one: DeDuplexThread leaves its loop when this packet
    // says that the job is finished.
    ImagePacketHeader h = Header(kPacketReleaseUnit);
    TakeMessage(h);
    h.blJobFinished = ends;
    const bool multiFeedNamed = multiFeed_ && tolerateMultiFeed;
    const bool skewNamed = skew_ && blContinueScanInSkewError;
    // A tolerated event goes into the message pair and a failure into the status pair, so a reader
    // can tell a warning from an end.
    if (!failed_) {
        if (multiFeedNamed) {
            h.dwMessageStatus = kShortMultiFeed;
            h.dwMessageStatusLong = kLongMultiFeed;
        } else if (skewNamed) {
            h.dwMessageStatus = kShortSkew;
            h.dwMessageStatusLong = kLongSkew;
        }
    } else if (multiFeed_ && !tolerateMultiFeed) {
        h.dwStatus = kShortMultiFeed;
        h.dwStatusLong = kLongMultiFeed;
    } else if (skew_ && !blContinueScanInSkewError) {
        h.dwStatus = kShortSkew;
        h.dwStatusLong = kLongSkew;
    } else {
        // The pair kept by FailRead or by the failed release or media check above.
        h.dwStatus = failStatus_;
        h.dwStatusLong = failStatusLong_;
    }
    Write(h);
    // In alternate mode the next page is the sheet's other side and expects this many bytes.
    previousPageBytes_ = pageBytes_;
    return ends;
}

// A cancel before the next sheet: no sheet is fed, the readers get the
// cancel, the page's end and the job's last release.
void IOJob::EndCancelledBeforeSheet()
{
    DbgPrintf(1, "IOTHREAD: Do End Job , Reason=%s", "(User/IoError) Cancel");
    // The release packet after it still has to come, since DeDuplexThread takes the end of the job
    // from that type only.
    WriteStatus(kShortReadAbort, kLongReadAbort, true);
    WriteEndOfPage();
    ImagePacketHeader h = Header(kPacketReleaseUnit);
    TakeMessage(h);
    h.blJobFinished = 1;
    Write(h);
}

// Closes the job after a thrown step: releases the unit, then writes the status, the end of page
// and the final release, so that the readers do not wait for more.
void IOJob::Failure(IOThreadStage stage, uint32_t status, uint32_t statusLong)
{
    DbgPrintf(1, "IOTHREAD: Get Exception stage %d", static_cast<int>(stage));
    DbgPrintf(1, "IOTHREAD: Get Exception stage Scanning Withdraw paper");
    io_->ReleaseUnit(1);
    // After a cancel the pair of the failed step is replaced, and the caller sees an abort and no
    // device error.
    if (cancelled_ || Cancelled()) {
        status = kShortReadAbort;
        statusLong = kLongReadAbort;
    }
    WriteStatus(status, statusLong, false);
    WriteEndOfPage();
    ImagePacketHeader h = Header(kPacketReleaseUnit);
    h.blJobFinished = 1;
    Write(h);
    CompleteBackground();
}

void IOJob::ThreadEnd()
{
    if (io_->GetImprinterStatus() && DriverParameterImprinter_Enable[0]) {
        // Switches the imprinter off in the device only; the stored settings stay for the next
        // job.
        uint8_t off[sizeof DriverParameterImprinter_Enable] = {};
        io_->ImprinterSend(kImprinterEnable, sizeof off, off);
    }
}

void IOJob::Run()
{
    Start();
    // The pair of a failing step: the transport's, else by what failed.
    const auto transportPair = [this](uint32_t status, uint32_t statusLong) {
        // The transport's own pair names the cause best; the given one is used when the long
        // status is 0. Start clears that status so that an earlier job's code is not found here.
        if (io_->GetLongStatus())
            return IOThreadFailure{io_->GetStatus(), io_->GetLongStatus()};
        return IOThreadFailure{status, statusLong};
    };
    IOThreadFailure pair = {};
    // Set to true beforehand, so that each handler only has to choose the pair.
    bool failed = true;
    try {
        stage_ = kStageSetUp;
        if (!IOThreadJobSetUp(p_, window_, tables_))
            throw kStageSetUp;
        PageLoop();
        failed = false;
    } catch (IOThreadStage) {
        pair = transportPair(QXObj::kUnknownShortStatus, kLongUnknownError);
    } catch (const IOThreadFailure& f) {
        pair = f;
    } catch (const std::bad_alloc&) {
        pair = transportPair(kShortMemory, kLongMemory);
    } catch (...) {
        pair = transportPair(QXObj::kUnknownShortStatus, kLongUnknownError);
    }
    if (failed) {
        // Writing these packets can throw as well; caught here so that the imprinter is still
        // switched off and the thread ends normally.
        try {
            Failure(stage_, pair.status, pair.statusLong);
        } catch (...) {
            DbgPrintf(1, "IOTHREAD: failure packets not written");
        }
    }
    ThreadEnd();
}

}  // namespace

// Null unless someone sets it; it gets the number of the page that opens the sheet.
void (*pIOThreadSheetStart)(unsigned page) = nullptr;

void* IOThread(void*)
{
    DbgNewThread(GetCurrentQxThreadId());
    {
        // The inner block destroys the job before the thread is taken off the debug log's list.
        IOJob job;
        job.Run();
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
