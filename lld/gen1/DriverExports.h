// Driver-wide state of the generation-1 library: the one scanner's objects
// and records, the status words, the job state and the driver's locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QxThread.h"
#include "lld1.h"

class CScannerManager;
class CScanner;
class IoObject;

// Inquiry record of the current device, read by offset; multi-byte fields
// are big-endian. 165 bytes are defined, the first INQUIRY asks for 166.
struct QX_InquiryData {
    uint8_t bData[166];

    uint8_t& operator[](size_t at) { return bData[at]; }
    uint8_t operator[](size_t at) const { return bData[at]; }
    // The big-endian word at bytes `at` and `at` + 1.
    uint16_t Word(size_t at) const { return static_cast<uint16_t>(bData[at] << 8 | bData[at + 1]); }
};
static_assert(sizeof(QX_InquiryData) == 166, "inquiry area size");

// Status words: the failure pair and the pending message pair.
extern uint32_t dwStatus;
extern uint32_t dwStatusLong;
extern uint32_t dwMessageStatus;
extern uint32_t dwMessageStatusLong;

// The device and its records.
extern CScannerManager* pManager;
extern IoObject* pIo;
extern CScanner* pScanner;
extern char szTargetDeviceName[256];
extern QX_InquiryData InquiryData;
extern NVMDATA NvmScanner;
extern uint8_t bAccessoriyState[8];
extern uint8_t bImprinterStatus;
extern uint8_t bEndorserStatus;
extern uint8_t EndorserInquiryData[96];
extern uint8_t NvmEndorser[128];
extern uint16_t wImprinterVersion;
extern uint8_t** ppUltraSonicConcernAreaParameterArray;
extern uint8_t bUltraSonicSensorCount;

// Scan parameters and what the job sends.
extern uint8_t blHadSendScanParameter;
extern uint8_t blHadSendGammaTable;
extern tagScanParameter gFirmwareScanParameter;
extern tagScanParameter gSaveScanParameter;
// gSaveScanParameter passed the check: no job starts on a refused or
// never-set record. Cleared by InitializeDriver, a device initialisation and
// a refusal.
extern uint8_t blScanParameterAccepted;
extern uint8_t bGammaTable[8][256];
// Luminance weights of the YCC data: red, green, blue.
extern double fYCCComponents[3];
extern uint8_t blGammaTableChanged;
extern uint16_t wStripColor;
// Scan-length correction per portion 0-3: line and direction.
extern uint16_t wTuneScanLength[4];
extern uint16_t wTuneScanDirection[4];
extern BatchScanParameter gBatchScanParameter;
extern uint8_t DriverParameterImprinter_Enable[32];
extern uint8_t* pDriverParameterImprinter_SendDigitFont;
extern uint32_t dwImprinterSendDigitFontSize;
extern uint8_t* pDriverParameterImprinter_SendDateTimeSymbolData;
extern uint32_t dwImprinterSendDateTimeSymbolSize;
extern uint8_t* pImprinterPrintOutDataBuffer;
extern uint32_t dwImprinterPrintOutDataSize;
extern uint8_t* pDriverParameterImprinter_PageSettingParameter;
extern uint16_t wDriverParameterImprinter_PageSettingparameter_Num;
// Imprinter counter and positions, big-endian.
extern uint32_t dwImprinterCountInitialValue;
extern uint32_t dwImprinterCountLength;
extern uint32_t dwImprinterCountYPosition;
extern uint32_t dwImprinterPrintOutYPosition;
extern uint32_t dwImprinterDateTimeYPosition;
extern uint8_t bMicrDataBuffer[80];
extern uint8_t bTamrikASICSend2DConvolutionData[13];
extern uint8_t gblCalibration_AlreadySendCmdToFW;
extern uint8_t gblCalibration_Success;
// Device JPEG quantisation tables, natural order, and Huffman tables: 16
// counts per code length and a value area of which the counts' sum is used.
// All start as the example tables of ITU-T T.81 Annex K.
extern uint8_t bDQT_Y[64];
extern uint8_t bDQT_C[64];
extern uint8_t bDHT_Y_DC_L[16];
extern uint8_t bDHT_Y_AC_L[16];
extern uint8_t bDHT_C_DC_L[16];
extern uint8_t bDHT_C_AC_L[16];
extern uint8_t bDHT_Y_DC_V[256];
extern uint8_t bDHT_Y_AC_V[256];
extern uint8_t bDHT_C_DC_V[256];
extern uint8_t bDHT_C_AC_V[256];
// The caller's MICR switch.
extern uint8_t bEnableMicr;

// Job state. blCancelFlag, dwScanningPage and dwAPEndingPage are guarded by
// csScanningStatus.
extern uint8_t blAPJobWorking;
extern uint8_t blThreadScanning;
extern uint32_t dwScanningPage;
extern uint32_t dwAPEndingPage;
extern uint8_t blCancelFlag;
extern uint8_t blScanFromMemory;
extern uint8_t blStopScanHasMessage;
extern uint8_t bSkewAngle[200];  // per-page skew results, 0xFF = none
// Feeder status (bit 0: paper present) of the last media check or page.
extern uint8_t bLastADFStatus;

class CExtPipe;

// Read-path state of the current page.
struct READSCANSTATUS {
    uint32_t dwBytesLeft;        // of the current packet, or of the rear side
    CExtPipe* pReadPipe;         // the pipe image bytes come from
    CExtPipe* pReadPipeRear;     // the rear side's when the sides travel apart
    uint8_t bADFStatus;          // of the latest packet
    uint8_t blEndOfPage;         // the page has ended; reads only pad
    uint32_t dwPreviousPacketType;
    uint32_t dwPacketType;       // of the latest packet; 1 also for an ended page
    uint8_t blMessage;           // a message pair waits for the caller
    uint32_t dwMessageStatus;
    uint32_t dwMessageStatusLong;
};
struct GETBUFFERSTATUS {
    uint32_t dwStage;            // step of the packet reader
    uint32_t dwPacketSize;       // of the latest header
    uint32_t dwFrontSize;        // front-side bytes of a duplex sheet
    uint8_t blForward;           // a front-side multi-feed waits for the rear side
    uint8_t blForwardMessage;    // it is a message, else a failure
    uint32_t dwForwardPosition;
    uint32_t dwForwardStatus;
    uint32_t dwForwardStatusLong;
    uint32_t dwRaiseCount;
};
extern READSCANSTATUS ReadScanStatus;
extern GETBUFFERSTATUS GetBufferStatus;
// The latest JPEG-information packet's sizes; the padding colours of the
// front (bytes 0-2) and rear side (3-5).
extern uint32_t dwJPEGWidth;
extern uint32_t dwJPEGHeight;
extern uint32_t dwJPEGSize;
extern uint8_t bPaddingValues[6];
// Fills the whole pixels (or YCC groups) of `length` bytes with `colour` in
// the kept record's mode and depth; a shorter tail keeps its content.
void EOPPadding(uint8_t* buffer, uint32_t length, const uint8_t* colour);
// Raw dump files of the read path (log level above 2), named at each page start.
extern char szAPRawFileNameFront[256];
extern char szAPRawFileNameRear[256];

// Created when the library loads and destroyed when it unloads, so a cancel
// from another thread finds them at any time.
extern QxCriticalSection csScanningStatus;
extern QxMutex mutexBackgroundVars;
extern QxCondition condBackgroundComplete;

// Steps of the driver end that belong to the job, device-manager and
// background units; null until those exist. Tests replace them to watch the
// order of a driver end.
extern uint8_t (*pEndScanJobStep)();
extern void (*pDeleteManagerStep)();
extern void (*pClearBackgroundStep)();

// Deletes pManager with every device object it owns.
void DeleteDeviceManager();
// Frees the ultrasonic area array with its entries; the sensor count is 0.
void FreeUltraSonicAreas();
// Sets pIo and pScanner to the pair szTargetDeviceName names (the first pair
// when it is empty); none: (129, 2019) and 0.
uint8_t FindScanner();
// Reads the current device's inquiry data, accessory state and NVM, sends
// its clock and sets up the ultrasonic areas. On failure the failure pair is
// set and 0 returned.
uint8_t InternalInitializeScanner();
// The local date and time: the four-digit year big-endian in `yearBytes`
// bytes, then month (1 to 12), day, hour, minute and second; the length.
uint32_t PackLocalTime(uint8_t* out, int yearBytes);
