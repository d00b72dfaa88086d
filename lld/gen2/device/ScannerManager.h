// Device manager and the device item it keeps for every opened device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceRecord.h"
#include "DeviceRefresh.h"
#include "QXDriver.h"
#include "QXJFIFWriter.h"
#include "QxThread.h"
#include "ThreadPlan.h"

class IoObject;
class CScanner;
class CImprinter;
class CExtPipe;
class CImageProcess;
struct JobWorkerContext;
struct DEVLIST;

struct JPEGHuffmanTable {
    uint8_t bCounts[16];
    uint8_t bValues[256];
};

// State of the current scan job; QXStartJob and the first device
// initialisation clear it.
struct ScanJobState {
    uint32_t dwPagesRead;
    uint32_t dwPagesDelivered;
    uint32_t dwFlags;
    int32_t lJobStatus;
};

// Device side of the item; the scan engine's job fields follow these.
struct CScannerManagerScannerItem {
    IoObject* pIoObject = nullptr;  // owned
    CScanner* pScanner = nullptr;   // owned
    CScannerManagerScannerItem* pNext = nullptr;
    QxDrvDeviceInformation DeviceInformation = {};
    uint8_t blInitialized = 0;
    uint8_t* pGammaTable = nullptr;
    uint16_t wGammaRearOffset = 0;
    // End-of-page padding colour: front R, G, B, then rear R, G, B.
    uint8_t bPaddingValues[6] = {220, 220, 220, 0, 0, 0};
    double dLumaCoefficients[3] = {0.299, 0.587, 0.114};  // R, G, B
    // Default JPEG tables: quantisation in natural order, then the luminance
    // AC and DC and the chrominance AC and DC Huffman tables.
    uint8_t bLumaQuantTable[64] = {};
    uint8_t bChromaQuantTable[64] = {};
    JPEGHuffmanTable HuffmanTables[4] = {};
    uint8_t blASICImageProcess = 0;
    // Read by other threads during a job.
    std::atomic<uint32_t> dwPagesStarted{0};
    std::atomic<uint32_t> dwInJob{0};
    CImprinter* pImprinter = nullptr;
    std::atomic<int32_t> lLastStatus{0};
    int32_t lLastMessageStatus = 0;
    // Raw-data services: the control record, the last control request, the
    // last answer record and the answer of the last shading calibration.
    uint8_t RawDataControl[36] = {};
    uint8_t ControlRequest[20] = {};
    uint8_t ControlAnswer[36] = {};
    uint8_t ShadingAnswer[36] = {};

    // Scan engine.
    uint8_t blJobAlive = 0;  // worker threads of a job exist
    ScanJobState JobState = {};
    // Background: the client XRes, ScanMode, ScanMethod and background lines
    // it was read for (-1: none), then its PixelNum; the front side, followed
    // by the rear side for a duplex client, dwBackgroundLength bytes each.
    int32_t lBackgroundId[4] = {-1, -1, -1, -1};
    uint32_t dwBackgroundPixelNum = 0;
    uint8_t* pBackgroundImage = nullptr;
    uint8_t* pRearBackground = nullptr;
    uint32_t dwBackgroundLength = 0;
    uint8_t blBackgroundInvalid = 0;  // read again before use
    uint32_t dwBackgroundFailed = 0;  // the last read failed; the buffer holds zeros
    // Guards the background, its key and flags, and the padding values.
    std::mutex BackgroundMutex;

    // Serialises the device exports on this item (QXStopJob, QXStopScan and
    // the job threads never take it). Lock order: manager list, service,
    // cancel, transport, log print, log ring.
    std::recursive_mutex ServiceLock;
    QxMutex JobMutex;
    QxCondition JobCondition;
    QxCriticalSection CancelSection;
    QxMutex PageModeMutex;
    QxCondition PageModeCondition;
    // Batch feed gate: the I/O thread waits here before feeding a sheet no
    // started page needs and the pipes cannot hold ahead (PageMode.h).
    std::mutex FeedMutex;
    std::condition_variable FeedCondition;

    // Read-out of a scan call. QXStartScan sets the callback, the block and
    // the open-length flag; the job start the buffer, the final pipes, the
    // job flags and the device JPEG tables.
    CallBackFunc CallBack = nullptr;
    uint32_t dwCallBackContext = 0;
    uint32_t* pCallBackHandle = nullptr;
    uint32_t dwAPBlockSize = 0;  // bytes per callback, 0: the whole page
    uint8_t blAPOpenLength = 0;  // the page length is not known beforehand
    std::atomic<uint8_t> blAPStop{0};  // set by other threads: end after this callback
    uint8_t blAPBlockSizeFixed = 0;  // the job start chose the block itself
    uint8_t* pAPBuffer = nullptr;    // malloc'd, at least one block
    uint32_t dwAPBufferSize = 0;
    // Bytes of the read-out buffer a zero fill left zero, untouched since.
    uint8_t* pZeroRunFrom = nullptr;
    uint8_t* pZeroRunTo = nullptr;
    std::string szAPRawFront, szAPRawRear;  // the page's raw dumps (debug level above 2)
    CExtPipe* pFrontReadPipe = nullptr;
    CExtPipe* pRearReadPipe = nullptr;
    uint32_t blContinuous = 0;
    uint32_t blVoskeEOPStyle = 0;  // a page's last transfer holds the next page's start
    uint32_t blBothSidesInOneCall = 0;
    uint32_t blRearOnly = 0;
    uint32_t blEOFDuplex = 0;
    uint32_t blHarluneDuplex = 0;
    uint32_t blJpegDecodeForStages = 0;
    uint32_t blJpegReencode = 0;
    uint8_t bJobLumaQuantTable[64] = {};
    uint8_t bJobChromaQuantTable[64] = {};
    QxThread APReadThreadHandle = 0;
    // Continuation of a page that ended by an end of feed; lives across calls.
    uint32_t blEOFPending = 0;
    uint32_t dwEOFOffsetLines = 0;
    uint32_t dwEOFLastLines = 0;
    // Page state.
    uint8_t blCancel = 0;  // under CancelSection
    uint32_t blRearPageTurn = 0;
    std::atomic<uint8_t> bMediaStatus{0};
    // Image information of the last page (QXRequestImageInfo).
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t ImageSize = 0;
    uint32_t BytesPerLine = 0;
    uint32_t dwModeFlags = 0;
    uint16_t JPEGDRI = 0;
    // Read state of the page; the page start resets it.
    CExtPipe* pReadPipeFront = nullptr;
    CExtPipe* pReadPipeRear = nullptr;
    uint32_t dwReadStage = 0;
    uint32_t dwPacketType = 0;
    uint32_t dwPrevPacketType = 0;
    uint32_t dwPacketRemain = 0;
    uint32_t dwLastPacketSize = 0;
    uint8_t bADFStatus = 0;
    uint8_t blEOPPadding = 0;
    uint8_t blFirstHeader = 0;
    uint8_t blNotEnoughData = 0;
    uint8_t blReadStopped = 0;  // a stop ended the read-out's wait for a packet
    uint8_t blHasMessage = 0;
    int32_t lMessage = 0;
    // A multi-feed of the front page handed on to the rear page.
    uint32_t dwFrontBytes = 0;
    uint8_t blForwardPending = 0;
    uint8_t blForwardIsMessage = 0;
    int32_t lForwardCode = 0;
    uint32_t dwForwardOffset = 0;
    uint32_t dwForwardPhase = 0;
    alignas(8) STATUSLIST StatusList = {};
    _JFIF JFIF = {};
    uint8_t MICRRecord[104] = {};  // 24-byte head, then 80 characters

    // Limits of every pipe of the job.
    uint32_t PipeMemoryUsageDivider = 2;
    int64_t PipeDiskModeHardLimit = 0x8000000;

    // Image handed over by the send exports: the device block describing it
    // (all zero until described) and the bytes held so far, which the job
    // start of a read sends. The buffer grows geometrically.
    uint8_t bSendImageInfo[36] = {};
    std::unique_ptr<uint8_t[]> pSendImageBuffer;
    uint32_t dwSendImageSize = 0;
    uint32_t dwSendImageCapacity = 0;
    uint8_t blReadMode = 0;        // a read, not a scan, is running
    uint8_t blReadNoCallBack = 0;  // the read was started without a callback
    // The device's description of a read's image (READ 0x43 after the
    // release): kept by the I/O thread under the cancel section until the
    // read's stop makes it the image information.
    uint8_t blReadInformation = 0;
    uint32_t dwReadWidth = 0, dwReadHeight = 0, dwReadImageSize = 0, dwReadBytesPerLine = 0, dwReadModeFlags = 0;
    uint16_t wReadJPEGDRI = 0;
    // Page-mode handshake with the I/O thread, under PageModeMutex.
    uint8_t blPageModeArmed = 0;
    uint8_t blPageModeWaiting = 0;
    uint8_t blPageModeWoken = 0;
    uint8_t blPageModeFinished = 0;
    uint32_t dwPageModeReleases = 0;  // releases the I/O thread has not taken yet
    // Pipes of the job by slot, and every pipe it made (deleted in this order).
    CExtPipe* pPipeSlots[kSlotCount] = {};
    CExtPipe* pOwnedPipes[kMaxPlanPipes + 1] = {};
    // What the I/O thread reads of the job; the job start sets it.
    uint32_t dwIOTransferSize = 0;       // T: bytes per device read
    int64_t qwPageSize = 0;              // bytes of one device page image
    uint8_t* pIOFrontBuffer = nullptr;   // at least T bytes each
    uint8_t* pIORearBuffer = nullptr;
    uint32_t blUnknownLength = 0;        // device LineNum is unknown
    uint32_t blDeviceJPEG = 0;
    uint32_t blMultiFeedAsMessage = 0;
    uint32_t blSkewAsMessage = 0;
    uint32_t dwDuplexTransferMode = 0;
    // Written by the I/O thread or for it.
    uint32_t blEOFSeen = 0;
    uint32_t dwStopAtPage = 0;     // under CancelSection
    int32_t lPendingMessage = 0;   // I/O thread only
    int32_t lPendingStatus = 0;
    // What the job start made beside the pipes; the job end frees it all.
    uint32_t dwIOReadUnit = 0;      // R
    uint32_t dwIOReadBlock = 0;     // B
    uint8_t* pIOBuffer = nullptr;   // 16 x T
    uint8_t* pIRUVBuffer = nullptr; // 3 x T
    uint8_t* pJpegBuffers[2] = {};  // T and 2T
    CImageProcess* pImageChains[3] = {};  // front, rear, IR/UV
    JobWorkerContext* pWorkerContext = nullptr;
    QxThread hJobThreads[kThreadCount] = {};
    uint8_t blJobThreadRunning[kThreadCount] = {};
    uint32_t dwSidesEnded = 0;
    uint8_t bRearMediaStatus = 0;
    // Page end: the sheet's rear page follows, what it must report of the
    // front page's multi-feed, and whether QXStopScan returns the message.
    uint32_t blTwoSided = 0;
    uint32_t blRearForward = 0;
    uint32_t blRearForwardIsMessage = 0;
    int32_t lRearForwardCode = 0;
    uint32_t blStopScanReportsMessage = 0;
    uint8_t blFinalPacketRead = 0;  // the front read pipe's job-finishing packet was read
    uint8_t blPageEndRun = 0;  // the page end of the last started page has run
    uint8_t blUnitReleased = 0;     // the page end released the unit and closed the bracket
};

// Copies the default JPEG tables (ITU-T T.81 Annex K) into the item.
void CopyDefaultJPEGTables(CScannerManagerScannerItem* item);
// Clears the background descriptors and frees the background image.
void DoClearBackground(CScannerManagerScannerItem* item);

// Handle-map node: one per listed device.
struct QxDrvDeviceHandleMapNode {
    char szDeviceName[256];
    char szDescription[256];
    uint32_t dwHandle;
    CScannerManagerScannerItem* pItem;
    QxDrvDeviceHandleMapNode* pNext;
};

class CScannerManager {
public:
    static constexpr unsigned kMaxHandle = 127;

    CScannerManager();
    ~CScannerManager();
    CScannerManager(const CScannerManager&) = delete;
    CScannerManager& operator=(const CScannerManager&) = delete;

    void RefreshItemList();
    bool AddItem(IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record);
    void DeleteAllItem();
    bool AddInDeviceHandleMap(const QxDrvDeviceHandleMapNode* node);
    CScannerManagerScannerItem* GetTargetScannerItem(uint32_t handle);
    bool FindDeviceHandle(const char* text, uint32_t* handle);
    void FillDeviceName(IoObject* io, CScanner* scanner, char* out);
    long GetDeviceInformationArray(DEVLIST** list, unsigned* count);
    // Stops the job of every device that has one and ends the device.
    void TerminateAllJobAndDevice();
    void LockListOperate() { listLock_.lock(); }
    void UnlockListOperate() { listLock_.unlock(); }
    static uint16_t GetCtrlID();

    static uint16_t CtrlID;

    unsigned Count() const { return count_; }
    QxDrvDeviceHandleMapNode* HandleMap() const { return mapHead_; }

private:
    void InternalInitializeItem(CScannerManagerScannerItem* item);
    void InternalDeleteItem(CScannerManagerScannerItem* item);
    void DeleteDeviceHandleMap();
    long RefillDeviceList(DEVLIST* list, unsigned* count);
    long NewDeviceList(DEVLIST** list, unsigned* count);

    std::recursive_mutex listLock_;
    unsigned count_ = 0;
    CScannerManagerScannerItem* head_ = nullptr;
    CScannerManagerScannerItem* tail_ = nullptr;
    QxDrvDeviceHandleMapNode* mapHead_ = nullptr;
    int32_t slots_[kMaxHandle + 1] = {};
};

extern CScannerManager* pManager;

// Last failure of a device operation: lLastStatus, else lLastMessageStatus.
bool GetLastStatusCode(CScannerManagerScannerItem* item, bool* isMessage, long* status);
