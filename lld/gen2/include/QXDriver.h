/* Driver and device exports of liblld2 and the records they hand to the caller.
   Records are packed; numbers in host order. Blocks handed out belong to the
   driver until QXMemFree. */
#ifndef QXDRIVER_H
#define QXDRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

typedef struct DEVLISTENTRY {
    char* DeviceName;   /* 256-byte block: the device-id string */
    char* VendorName;   /* 64 bytes */
    char* ModelName;    /* 64 bytes */
    char* SerialNumber; /* 128 bytes */
    char* Interface;    /* 10 bytes: "usb", "scsi", "dualusb", "tcpip", "virtual" or "???" */
    uint32_t VID;
    uint32_t PID;
    void* Address;      /* always null */
    struct DEVLISTENTRY* pNext;
} DEVLISTENTRY;

typedef struct DEVLIST {
    uint16_t wVersion; /* 200 */
    DEVLISTENTRY* pEntry;
} DEVLIST;

typedef struct QX_DeviceAbility200 {
    uint16_t wVersion; /* 200 */
    uint16_t wSize;    /* 242 */
    char* pszText[3];
    char* pszInterface;
    char* pszInterface2;
    uint16_t wWord16;
    uint32_t dwValue24[6]; /* 24-bit values at inquiry 18, 21, 24, 27, 30, 33 */
    uint16_t wWords36[6];  /* inquiry words 36 to 46 */
    uint16_t wReserved82;
    uint8_t bByteAtWord48;
    uint8_t bReserved85[3];
    uint32_t dwCapabilities;
    uint32_t dwWord54;
    uint32_t dwWord56;
    uint16_t wWords58[3];
    uint8_t bByteAtWord64;
    uint8_t bCountedLength1;
    char szCounted1[8];
    uint8_t bCountedLength2;
    char szCounted2[8];
    uint8_t bUnits[6];
    uint8_t bByte76;
    uint8_t bByte77;
    uint8_t bReserved133[2];
    uint8_t bByte93;
    uint16_t wWord94;
    uint8_t bBytes103[9];
    uint8_t bByte97Bit4;
    uint8_t bReserved148[10];
    uint32_t dwFlags[3];
    uint8_t bReserved170[8];
    uint16_t wWord121;
    uint8_t bReserved180[62];
} QX_DeviceAbility200;

/* Raw command in up to three phases; a phase runs when its size and pointer
   are non-zero. The IoType fields are QXUSBIOTYPE values. */
typedef struct QX_SCSI_PASS_THROUGH {
    uint8_t* pCommand;
    uint8_t bCommandSize;
    uint32_t dwCommandIoType;
    uint8_t* pData;
    uint32_t dwDataSize;
    uint32_t dwDataIoType;
    uint8_t* pStatus;
    uint32_t dwStatusSize;
    uint32_t dwStatusIoType;
} QX_SCSI_PASS_THROUGH;

/* Transfer kinds of a pass-through phase. */
enum QXUSBIOTYPE { QXUSBIO_CONTROL = 2, QXUSBIO_BULK_IN = 3, QXUSBIO_BULK_OUT = 4, QXUSBIO_INTERRUPT = 5 };

/* Raw USB pipe transfer: PipeType 0 control, 1 bulk, 2 interrupt. */
typedef struct QX_USB_BYPASS {
    uint8_t PipeType;
    union {
        struct {
            uint8_t SetupPacket[8];
            uint32_t dwDataSize;
            uint32_t dwTimeOut;
        } Control;
        struct {
            uint32_t Direct;
            uint32_t dwDataSize;
            uint32_t dwTimeOut;
            uint32_t dwUnused;
        } Pipe;
    } u;
} QX_USB_BYPASS;

// Print settings of the imprinter (QXSetImprinterParameter).
typedef struct QX_ImprinterParameter {
    uint8_t Reserved0[4];
    uint8_t EnableCounter;
    uint8_t EnablePrintImage;
    uint8_t CounterLength;
    uint8_t DigitNumberDirection;
    uint8_t DigitBytes[10];
    uint8_t DigitColumns[10];  // the glyph data hold 2 x (sum) bytes
    uint32_t dwCounterStartValue;
    uint32_t dwCounterYPosition;
    uint32_t dwPrintImageYPosition;
    uint32_t dwPrintImageSize;
    uint8_t DateTimeType;  // 0 none, 1 to 6
    uint8_t DateTimeSeparateSymbolDirection;
    uint8_t SymbolBytes[6];
    uint8_t SymbolColumns[6];  // the symbol data hold 2 x (sum) bytes
    uint32_t dwDateTimeYPosition;
    uint8_t EnableMultiPagesSetting;
    uint32_t dwMultiPagesSettingSize;
} QX_ImprinterParameter;

/* Status list of one delivery: codes in the order they arose, at most six. */
typedef struct STATUSLIST {
    uint16_t wVersion; /* 200 */
    uint16_t wSize;    /* 88 */
    uint8_t bReserved[4];
    int64_t llCodes[10];
} STATUSLIST;

/* Image information of the page delivered last (QXRequestImageInfo). */
typedef struct ImageInformation {
    uint16_t wVersion; /* 200 */
    uint16_t Size;     /* 64 */
    uint32_t Width;
    uint32_t Height;
    uint32_t ImageSize;
    uint32_t BytesPerLine;
    uint32_t ScanMode;
    uint16_t JPEGDRI;
    uint8_t Reserved[38];
} ImageInformation;

#pragma pack(pop)

long QXInitializeDriver(uint32_t control);
long QXTerminateDriver(void);
long QXGetDeviceList(uint32_t context, DEVLIST** list, unsigned* count);
long QXInitializeDevice(uint32_t context, const char* id, uint32_t* handle);
long QXTerminateDevice(uint32_t context, uint32_t* handle);
long QXGetDeviceAbility(uint32_t context, uint32_t* handle, void** record);
long QXDeviceStatus(uint32_t context, uint32_t* handle);
long QXReadNVMData(uint32_t context, uint32_t* handle, void** record, unsigned long tag);
long QXWriteNVMData(uint32_t context, uint32_t* handle, unsigned long tag, long type, void* value,
                    long WriteToDevice);
long QXTestNVM(uint32_t context, uint32_t* handle);
long QXInitializeNVM(uint32_t context, uint32_t* handle, void* info);
long QXReadPushButton(uint32_t context, uint32_t* handle, void** record);
long QXSendRawDataControl(uint32_t context, uint32_t* handle, void* record);
long QXShadingCalibration(uint32_t context, uint32_t* handle, int value);
long QXSendControlRawData(uint32_t context, uint32_t* handle, void* request, void* answer);
long QXReadFlashRAMInfo(uint32_t context, uint32_t* handle, void* info);
long QXReadUltraSonicRawData(uint32_t context, uint32_t* handle, void* buffer, unsigned long length);
long QXReadRawData(uint32_t context, uint32_t* handle, void* buffer, unsigned long length);
long QXReadFlashRAMData(uint32_t context, uint32_t* handle, void* buffer, unsigned long length);
long QXStopJob(uint32_t context, uint32_t* handle);
long QXGeneralOperation(uint32_t context, uint32_t* handle, uint8_t operation, unsigned long tag,
                        unsigned long type, unsigned long count, void* data);
long QXMemFree(void* context, void* block);
long QXGetImprinterAbility(uint32_t context, uint32_t* handle, void** ability);
long QXSetImprinterParameter(uint32_t context, uint32_t* handle, QX_ImprinterParameter* parameter, void* glyphs,
                             void* image, void* symbols, void* multiPages);
long QXSCSICommand(uint32_t context, uint32_t* handle, QX_SCSI_PASS_THROUGH* record);
long QXUSBBypass(uint32_t context, uint32_t* handle, QX_USB_BYPASS* record, void* data);
long QXResetCalibrationData(uint32_t context, uint32_t* handle, unsigned* times);
long QXDoCalibrationData(uint32_t context, uint32_t* handle);
long QXIOLock(uint32_t context, uint32_t* handle);
long QXIOUnlock(uint32_t context, uint32_t* handle);
long QXSetParameter(uint32_t context, uint32_t* handle, void* record);
long QXSetHWProcess(uint32_t context, uint32_t* handle, void* record, unsigned side);
long QXRequestImageInfo(uint32_t context, uint32_t* handle, ImageInformation** record);
long QXSensorStatus(uint32_t context, uint32_t* handle, long* sensor, unsigned char* status, unsigned itemType);
long QXReleasePaper(uint32_t context, uint32_t* handle, unsigned long dir, unsigned long pages,
                    unsigned extraSetting);
long QXStartJob(uint32_t context, uint32_t* handle);
long QXSetGamma(uint32_t context, uint32_t* handle, unsigned char* table, unsigned size, unsigned bits,
                unsigned filter, unsigned head);

/* Data callback of a scan call: buffer null with size 0xFFFFFFFF on an error;
   lines and pixels -1 when not known. 0 goes on, 1 ends the delivery, 2
   cancels the job, any other value ends the delivery. */
typedef long (*CallBackFunc)(uint32_t context, uint32_t* handle, uint8_t* buffer, uint32_t dwReceivedSize,
                             long lReceivedLines, long lReceivedPixels, STATUSLIST* list);
/* One page (or side) of the job to the callback, `blockSize` bytes a call (0:
   the whole page); the job starts with the first. QXStopScan ends the page
   (`ctrl` 1 cancels the job first) and, when it was the job's last, the job. */
long QXStartScan(uint32_t context, uint32_t* handle, CallBackFunc callback, unsigned blockSize);
long QXStopScan(uint32_t context, uint32_t* handle, unsigned long ctrl);

/* An image for the device to process: its description (a 36-byte version-200
   record), then its bytes in pieces; a read job sends it. */
long QXSendImageInfo(uint32_t context, uint32_t* handle, void* record);
long QXStartSend(uint32_t context, uint32_t* handle);
long QXSendImageData(uint32_t context, uint32_t* handle, const void* data, unsigned size);
long QXStopSend(uint32_t context, uint32_t* handle);
/* A scan call of a read job: the device hands back its version of the image
   sent. Without a callback nothing is delivered and only the image
   information is fetched (QXRequestImageInfo after QXStopRead). */
long QXStartRead(uint32_t context, uint32_t* handle, CallBackFunc callback, unsigned blockSize);
long QXStopRead(uint32_t context, uint32_t* handle);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(DEVLISTENTRY) == 64, "device list entry");
static_assert(sizeof(DEVLIST) == 10, "device list head");
static_assert(sizeof(QX_DeviceAbility200) == 242, "ability record");
static_assert(sizeof(void*) != 8 || sizeof(QX_SCSI_PASS_THROUGH) == 45, "pass-through record");
static_assert(sizeof(QX_USB_BYPASS) == 17, "USB pass-through record");
static_assert(sizeof(QX_ImprinterParameter) == 67, "imprinter parameter record");
static_assert(sizeof(STATUSLIST) == 88, "status list");
static_assert(sizeof(ImageInformation) == 64, "image information record");
#endif

#endif
