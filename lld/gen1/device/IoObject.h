// Generation-1 command layer: one prebuilt 10-byte block per command, the
// state kept across commands, sense decoding and the page read of both sides,
// over a transport that implements DoIo.
#pragma once

#include <cstdint>
#include <mutex>

#include "DeviceRecord.h"
#include "QXObj.h"

struct ImprinterParameter;
struct T_MICR_DATA;

enum : uint32_t {
    kLongParameterError = 2005,
    kLongReadAbort = 2010,
    kLongNoScanner = 2019,
    kLongEndOfPage = 2022,
    kLongSystemError = 2023,
    kLongEopMultiFeed = 2027,
    kLongUnknownError = 2999,
    kLongMultiFeed = 3101,
    kLongStartOfPage = 64001,
    kLongMultipleSopEop = 64002,
    kLongMultipleEop = 64003,
};

class IoObject : public QXObj {
public:
    enum : uint8_t {
        kTestUnitReady = 0x00,
        kRequestSense = 0x03,
        kMediaCheck = 0x08,
        kInquiry = 0x12,
        kReserveUnit = 0x16,
        kReleaseUnit = 0x17,
        kScan = 0x1B,
        kSetWindow = 0x24,
        kRead = 0x28,
        kSend = 0x2A,
        kObjectPosition = 0x31,
    };
    static constexpr unsigned kBlockSize = 10;
    static constexpr unsigned kSenseSize = 32;
    static constexpr unsigned kShortSenseSize = 22;
    static constexpr uint16_t kDefaultQualifier = 0x0A0D;
    // Largest length the three length bytes of a block carry.
    static constexpr uint32_t kMaxBlockLength = 0xFFFFFF;
    static constexpr unsigned kMicrRecordSize = 24;
    // Feature of the models whose read abort is an endorser error.
    static constexpr uint32_t kEndorserFeature = 47;
    static const uint8_t bReadNVMCommand[kBlockSize];
    static const uint8_t bInquiryCommand[kBlockSize];

    IoObject();
    virtual ~IoObject();
    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    virtual bool InitializeDevice(QxDrvDeviceInformation* record);
    virtual bool TerminateDevice();
    virtual bool CheckDevice();
    virtual bool TestUnit();
    virtual bool TestUnit(uint8_t value);
    virtual bool Inquiry(uint8_t* buffer, uint32_t length);
    virtual bool Inquiry(uint8_t* buffer, uint32_t length, uint8_t unit);
    virtual bool RequestSense();
    virtual bool MediaCheck(uint8_t value, uint32_t length, uint8_t* buffer);
    virtual bool ReleaseUnit(uint8_t value);
    virtual bool ReserveUnit();
    virtual bool StartScan(bool first, bool second);
    virtual bool SetWindow(uint8_t* data, uint32_t length);
    virtual bool Read(uint8_t* buffer, uint32_t dwSize, uint8_t bDataType, uint16_t wDTQ, uint8_t bReadType);
    virtual bool Read(uint8_t* buffer, uint32_t dwSize, uint8_t bDataType, uint8_t bReadType);
    virtual bool ReadImage(uint8_t* front, uint8_t* rear, uint32_t length, uint8_t type, uint32_t* size);
    virtual bool Send(uint8_t* data, uint32_t length, uint8_t type, uint16_t qualifier);
    virtual bool ObjectPosition(uint8_t value);
    virtual bool ProcessSense();
    virtual bool ProcessEndoserData();
    virtual bool EndorserInquiry(uint8_t* buffer, uint32_t length);
    virtual bool GetEndorserStatus();
    virtual bool EndoserDoIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength);
    virtual bool IsEndorserError();
    virtual bool IsMicrOK();
    virtual bool GetMicrStatus();
    virtual bool IsMicrReady();
    virtual bool GetMicrData(T_MICR_DATA* record);
    virtual bool GetImprinterStatus();
    virtual bool SetImprinterParameter(ImprinterParameter* parameter, void* font, void* data);
    virtual bool ImprinterDoIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength);
    virtual bool ImprinterSend(uint8_t type, uint32_t length, uint8_t* data);
    virtual bool ImprinterSend(uint8_t type, uint16_t qualifier, uint32_t length, uint8_t* data);
    virtual bool DoIo(uint8_t* block, uint8_t* data, uint32_t inLength, uint32_t outLength) = 0;
    virtual bool FilterBeforeIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength);
    virtual bool FilterAfterIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength,
                               bool* handled);
    virtual bool GetButtonStatus(uint8_t* out) = 0;
    virtual bool PrepareReadImage();
    virtual bool FinishReadImage();
    virtual bool IoLockStart();
    virtual bool IoLockEnd();

    void SetTimeout(uint32_t in, uint32_t out);
    // "Global\QXDrv2006ACCESS" and the letters and digits of `name`; `out`
    // holds at least `size` bytes.
    void GetLockName(const char* name, char* out, size_t size);
    // Zeroes `size` bytes of `text` when none of them ends the text.
    static void CheckAndFixString(char* text, int size);

    uint32_t dwTimeoutIn = 0;
    uint32_t dwTimeoutOut = 0;
    QxDrvDeviceInformation DeviceInformation;
    uint8_t bMultiFeedWindow = 0;   // the window continues after a multi-feed
    uint8_t bStoredMultiFeed = 0;   // multi-feed held back until the first image read
    uint8_t bFirstReadPending = 0;  // set by SET WINDOW and RELEASE UNIT
    uint8_t bSenseData[kSenseSize] = {};
    uint32_t dwEndOfPageSize = 0;
    uint32_t dwJpegWidth = 0;
    uint32_t dwJpegHeight = 0;
    uint32_t dwJpegSize = 0;
    uint8_t bLongSense = 0;  // the window asks for JPEG values in the sense data
    uint8_t bScanStarted = 0;
    char szBus[16];
    char szPort[16];

    enum Block { kBlockTestUnit, kBlockSense, kBlockMedia, kBlockInquiry, kBlockReserve, kBlockRelease,
                 kBlockScan, kBlockWindow, kBlockRead, kBlockSend, kBlockObjectPosition, kBlockCount };
    uint8_t bCommand[kBlockCount][kBlockSize];

protected:
    // One command at a time: block, data, status and the automatic REQUEST SENSE.
    std::recursive_mutex ioLock;

private:
    // Fills the three length bytes 6 to 8; a length they cannot carry is
    // refused with 2005 and nothing is sent.
    bool PutLength(uint8_t* block, uint32_t length);
};

// How one side of a page read ended: its long status (0 = read whole) and the
// bytes its sense data reported.
struct ReadImageSide {
    bool given = false;
    uint32_t status = 0;
    uint32_t senseSize = 0;
};

struct ReadImageOutcome {
    bool ok = false;
    uint32_t size = 0;
    uint32_t status = 0;  // long status to set; 0 keeps the failing read's
    bool readRear = false;
};

// The page read's fold of both sides. `rear` is only consulted when the
// front outcome lets the rear be read; `endorser` tells whether a read abort
// is an endorser error. Writes its log lines.
// Whether the rear is read after this front outcome.
bool ReadImageReadsRear(const ReadImageSide& front, bool multiFeedWindow, bool endorser);
ReadImageOutcome FoldReadImage(const ReadImageSide& front, const ReadImageSide& rear, uint32_t length,
                               bool multiFeedWindow, bool endorser);
