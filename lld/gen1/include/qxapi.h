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
extern uint8_t bGammaTable[8][256];
// Luminance weights of the YCC data: red, green, blue.
extern double fYCCComponents[3];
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
extern uint8_t bMicrDataBuffer[80];
extern uint8_t bTamrikASICSend2DConvolutionData[13];
extern uint8_t gblCalibration_AlreadySendCmdToFW;
extern uint8_t gblCalibration_Success;
// Device JPEG quantisation tables, natural order.
extern uint8_t bDQT_Y[64];
extern uint8_t bDQT_C[64];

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
