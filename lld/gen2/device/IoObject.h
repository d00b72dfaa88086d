// Command layer: 12-byte command blocks with the control id, data phases and
// sense decoding over a transport that implements DoIo.
#pragma once

#include <cstdint>
#include <mutex>

#include "DeviceRecord.h"
#include "QXObj.h"

// Control id that transport objects take at construction.
uint16_t GetCurrentCtrlID();
void SetCurrentCtrlID(uint16_t ctrlId);

// A transport derives from this class and must supply DoIo and GetButtonStatus; the other virtual
// methods have defaults. The object owns its command blocks and sense buffer, which is why it
// cannot be copied.
class IoObject : public QXObj {
public:
    enum : uint8_t {
        kInquiry = 0xE2,
        kRequestSense = 0xE3,
        kSetWindow = 0xE4,
        kReserveUnit = 0xE6,
        kReleaseUnit = 0xE7,
        kMediaCheck = 0xE8,
        kRead = 0xA8,
        kSend = 0xAA,
    };
    static constexpr unsigned kBlockSize = 12;
    static constexpr unsigned kSenseSize = 44;
    // INQUIRY template; the driver start writes the control id into bytes 1 and 2.
    static uint8_t bInquiryCommand[kBlockSize];

    IoObject();
    virtual ~IoObject();
    IoObject(const IoObject&) = delete;
    IoObject& operator=(const IoObject&) = delete;

    virtual bool InitializeDevice(QxDrvDeviceInformation* record);
    virtual bool TerminateDevice();
    virtual bool CheckDevice();
    virtual bool RequestSense(uint8_t argument);
    // Decodes bSenseData into Status and the sense fields below; returns true only when no
    // condition is present.
    virtual bool ProcessSense();
    virtual bool MediaCheck(uint8_t* buffer, unsigned length, uint8_t direction);
    virtual bool Inquiry(uint8_t* buffer, unsigned length);
    virtual bool Inquiry(uint8_t* buffer, unsigned length, uint8_t page);
    virtual bool ReserveUnit(uint8_t unit);
    virtual bool ReleaseUnit(uint8_t unit);
    virtual bool SetWindow(uint8_t* window, unsigned length);
    virtual bool Read(uint8_t* buffer, unsigned length, uint16_t dataType);
    virtual bool ReadWithControlLink(uint8_t* buffer, unsigned length, uint16_t dataType, uint8_t link);
    virtual bool ReadImage(void* context, uint8_t* front, uint8_t* rear, unsigned length, uint16_t dataType,
                           unsigned* readLength);
    virtual bool Send(uint8_t* buffer, unsigned length, uint16_t dataType);
    // Receives inLength bytes into the buffer or sends outLength bytes from it. The commands of
    // this class set at most one of the two, and RESERVE and RELEASE pass a null buffer with both
    // 0. On failure Status must hold the reason, since ReadImage chooses its outcome by it.
    virtual bool DoIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength) = 0;
    virtual bool DoIoPass(unsigned kind, uint8_t* buffer, unsigned length, unsigned* transferred,
                          unsigned argument);
    virtual void FilterBeforeIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength);
    virtual void FilterAfterIo(uint8_t* block, uint8_t* buffer, unsigned inLength, unsigned outLength,
                               bool* handled);
    virtual bool GetButtonStatus(uint8_t* out) = 0;
    virtual bool PrepareReadImage();
    virtual bool FinishReadImage();
    virtual bool IoLockStart();
    virtual bool IoLockEnd();

    bool GetCtrlID(uint16_t* ctrlId) const;
    void SetIOTimeout(unsigned timeout);

    QxDrvDeviceInformation DeviceInformation;
    // Recomputed by each SetWindow from the window data; decides whether ReadImage treats a
    // multi-feed as an event or as an error.
    uint8_t bReportMultiFeed = 0;
    // One parked event, not a count: several early multi-feeds are reported once.
    uint8_t bStoredMultiFeed = 0;
    uint8_t bFirstReadPending = 0;
    uint32_t dwIOTimeout = 0;
    uint8_t bSenseData[kSenseSize] = {};
    // ReadImage takes this as the number of valid bytes when a page, feed or stack ends early.
    // ProcessSense sets it to 0 when there is no condition.
    uint32_t dwSenseInfo = 0;
    uint32_t dwImageWidth = 0;
    uint32_t dwImageHeight = 0;
    uint32_t dwImageSize = 0;
    uint32_t dwReserved = 0;
    uint32_t dwImageScanMode = 0;
    uint16_t wImageJPEGDRI = 0;
    char szInterface[16];
    char szInterface2[17];
    // Copied into the blocks at construction, so changing this field later does not change the
    // commands sent.
    uint16_t wCtrlID;

protected:
    // One command at a time: block, data, status and the automatic REQUEST SENSE.
    std::recursive_mutex ioLock;
    // The order must match kBlockOpcodes in the implementation, because the constructor pairs the
    // two by index.
    enum Block { kBlockSense, kBlockMedia, kBlockInquiry, kBlockReserve, kBlockRelease, kBlockWindow,
                 kBlockRead, kBlockSend, kBlockCount };
    uint8_t bCommand[kBlockCount][kBlockSize];

private:
    bool ReadBlock(uint8_t* block, uint8_t* buffer, unsigned length, uint16_t dataType);
};
