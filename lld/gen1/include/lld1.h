/* Exports of liblld1 and the records that cross its interface. Records are
   packed; numbers in host order unless a field says otherwise. Every export
   returns 1 for success and 0 for failure; GetScannerStatus and
   GetScannerStatusEx then tell the status. */
#ifndef LLD1_H
#define LLD1_H

#include <stddef.h>
#include <stdint.h>

#include "DeviceIdArea.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* Scan parameters. Lengths and positions in 1/300 inch; the window length is
   HiWordLength * 65536 + Length, the line count HiWordLineNum * 65536 + LineNum. */
typedef struct tagScanParameter {
    uint16_t Left;
    uint16_t Top;
    uint16_t Width;
    uint16_t Length;
    uint16_t PixelNum;
    uint16_t LineNum;
    uint8_t ScanMode;   /* 0 line art, 1 halftone, 2 gray, 3 and 4 colour, 6 YCC 4:2:0,
                           7-10 colour JPEG, 11 gray JPEG, 12 YCC 4:2:2 (derived only) */
    uint8_t ScanMethod; /* 0 flatbed, 1 feeder front, 2 and 3 further sources,
                           4 feeder duplex, 5 feeder rear; 11-13 derived only */
    uint8_t BitPerPixel;
    uint8_t ScanSpeed;
    uint8_t Contrast;
    uint8_t Brightness;
    uint8_t HTPatternNo;
    uint8_t Highlight;
    uint8_t Shadow;
    uint8_t ColorFilter; /* 0 none, 1 red, 2 green, 3 blue */
    uint8_t Invert;
    uint8_t IntelligentMultiFeedStyle;
    uint16_t ExtScanParam;
    uint16_t RExposure;
    uint16_t GExposure;
    uint16_t BExposure;
    uint16_t XRes;
    uint16_t YRes;
    uint16_t RGain;
    uint16_t GGain;
    uint16_t BGain;
    int16_t lensPosition;
    uint8_t byBackgroundLines;
    uint8_t byPagesThisJob;
    uint8_t CompressionArgument;
    uint16_t HiWordLength;
    uint16_t HiWordLineNum;
    uint8_t UltraSonicIntension;
    uint32_t ExtScanParam2;
    uint8_t Reserved[6];
    uint8_t EnableBatchScan;
    uint16_t wPaperLength;
    uint16_t ExtIndex;
    uint16_t ExtSize;
} tagScanParameter;

/* The device's non-volatile memory; big-endian on the device, host order here. */
typedef struct NVMDATA {
    uint32_t PadScanCount;
    uint32_t ADFSingleModeScanCount;
    uint32_t ADFDuplexModeScanCount;
    uint32_t FlatbedScanCount;
    int16_t LeadingEdgeFletbed;
    int16_t SideEdgeFletbed;
    int16_t LeadingEgdeADFFrontPage;
    int16_t SideEdgeADFFrontPage;
    int16_t LeadingEdgeADFRearPage;
    int16_t SideEdgeADFRearPage;
    uint16_t BornMonth;
    uint16_t BornDay;
    uint16_t BornYear;
    uint16_t FirstScanMonth;
    uint16_t FirstScanDay;
    uint16_t FirstScanYear;
    uint16_t VerticalMagnification;
    uint16_t HorizontalMagnification;
    uint8_t CCDType;
    uint8_t ScanSpeed;
    char SN[24];
    uint16_t PowerSavingTime;
    uint8_t AutoFeed;
    uint32_t RollerCount;
    uint32_t MultifeedCount;
    uint32_t JamCount;
    uint8_t ReservedB;
    char IdentifyInfo[16];
    char FormalName[16];
    uint8_t FunctionCode;
    uint8_t PreFeed;
    uint8_t PreFeedTime;
    uint8_t ButtonNumber;
    uint16_t PowerOffTime;
    uint8_t Reserved[4]; /* carried unchanged */
} NVMDATA;

/* Batch scanning and the IO pipe's cache limits. */
typedef struct BatchScanParameter {
    uint32_t dwReferencePageCount;
    uint32_t dwMaximumCachePage;
    uint32_t dwMaximumCacheSize;
    uint32_t dwMaximumCacheSizeHighDWORD;
    uint8_t Reserved[16];
} BatchScanParameter;

/* Ultrasonic concern areas of one sensor: a start and an end position per
   area, 2 * ItemCount values. */
typedef struct UltraSonicConcernArea {
    uint16_t Index;
    uint16_t ItemCount;
    uint32_t AreaPosition[2];
} UltraSonicConcernArea;

/* Imprinter settings; min(dwSize, 64) bytes are read, the rest counts as 0.
   A glyph of width w is 2 * w bytes of the font or symbol data. */
typedef struct ImprinterParameter {
    uint32_t dwSize;
    uint8_t blCounter;
    uint8_t blPrintOut;
    uint8_t bCounterLength;
    uint8_t bDigitFontHeader;
    uint8_t bDigitCode[10];
    uint8_t bDigitWidth[10];
    uint32_t dwCounterInitialValue;
    uint32_t dwCounterYPosition;
    uint32_t dwPrintOutYPosition;
    uint32_t dwPrintOutDataSize;
    uint8_t bDateTimeFormat; /* 0 none, 1 to 6 */
    uint8_t bDateTimeFontHeader;
    uint8_t bDateTimeSymbolCode[6];
    uint8_t bDateTimeSymbolWidth[6];
    uint32_t dwDateTimeYPosition;
    uint8_t blPageSetting;
    uint8_t bReserved63;
} ImprinterParameter;

/* Short scanner abilities. Resolutions in dpi, sizes in 1/300 inch. */
typedef struct tagScannerAbility {
    char szProduct[8];        /* product identification, or the NVM formal name */
    char szRevision[4];
    uint16_t wBaseResolution;
    uint16_t wXResolution;
    uint16_t wYResolution;
    uint8_t bOptions;         /* 0x88; bit 0 from inquiry byte 60 bit 6 */
    uint8_t bLevel;           /* 1 */
    uint8_t bImageKinds;      /* 0x80, 0x40 or 0x20 by colour class, 0x10 YCC */
    uint8_t bADFFlags;
    uint16_t wMainWidth;
    uint16_t wMainLength;
    uint16_t wADFWidth;
    uint16_t wADFLength;
    uint8_t bReserved30;
    uint8_t bHalftonePatterns;
    uint8_t bFlags32;
    uint8_t bFlags33;
    uint16_t wValue77;
    uint16_t wValue79;
    uint8_t bReserved38[6];
} tagScannerAbility;

/* Extended scanner abilities: texts zero-padded, then the capability words. */
typedef struct SCANNERABILITYEX {
    char szVendor[8];
    uint8_t bReserved8[4];
    char szProduct[20];
    char szRevision[4];
    uint8_t bReserved36[4];
    char szInterface[8];
    uint8_t bReserved48[4];
    char szPort[8];
    uint8_t bPatternList[8];
    uint32_t dwFlags68;
    uint32_t dwFlags72;
    uint8_t bReserved76[4];
    uint16_t wMainWidth;
    uint16_t wMainLength;
    uint16_t wADFWidth;
    uint16_t wADFLength;
    uint16_t wBaseResolution;
    uint16_t wResolution[4];
    uint16_t wImageKinds;
    uint16_t wADFFlags;
    uint8_t bReserved102[2];
    uint8_t bInquiry60;
    uint8_t bInquiry61;
    uint8_t bHalftonePatterns;
    uint8_t bHalftonePattern;
    uint8_t bPixelUnits[6];
    uint32_t dwFlags114;
    uint32_t dwFlags118;
    uint16_t wValue77;
    uint16_t wValue79;
    uint16_t wValue75;
    uint8_t bInquiry92;
    uint8_t bReserved129[2];
    uint8_t bInquiry129;
    uint8_t bUltraSonicSensorCount;
    uint32_t dwFlags133;
    uint8_t bCounts;
    uint8_t bFlags138;
    uint8_t bReserved139[3];
} SCANNERABILITYEX;

/* Initial values of InitializeNVM and CheckNVMData; at most dwSize bytes
   (and 55) are read. */
typedef struct NVMInitialValues {
    uint32_t dwSize;
    char SN[24];
    uint8_t bReserved28[19];
    uint8_t CCDType;
    uint8_t bReserved48[6];
    uint8_t FunctionCode;
} NVMInitialValues;

/* Paper-edge offsets of SendEdgeData. */
typedef struct EdgeData {
    int16_t ADFFlatbedLeading;
    int16_t ADFFlatbedSide;
    int16_t ADFLeading;
    int16_t ADFReverseLeading;
    int16_t ADFSide;
    int16_t ADFReverseSide;
} EdgeData;
/* An enumerated device. Texts are zero-terminated; the device name string is
   "usb:0x3216:0xD010" for a USB device, followed by ":" and the serial when
   the device has one. Unused bytes are 0. */
typedef struct DeviceInformation {
    char szDeviceName[256];
    char szVendorName[64];
    char szModelName[64];
    char szSerialNumber[128];
    DeviceIdArea Id; /* USB: vendor and product id */
    uint32_t dwKind; /* 1 USB, 2 SCSI, 3 firewire, 257 dual USB, 513 TCP/IP, 3841 virtual */
    uint8_t bReserved[380];
} DeviceInformation;

/* Request and result of ReadScanEx2. pBufferRear, when not null, takes the
   rear side where the two sides are transferred apart; dwBufferSize bytes go
   into each buffer. */
typedef uint32_t (*IOStatusProgress)(uint32_t placed);
typedef struct IOStatus2 {
    uint32_t dwSize; /* 87 */
    uint32_t dwFlags; /* 0x80000000 progress calls, 0x40000000 and 0x20000000
                         continuous page breaks, 0x10000000 effective size */
    uint8_t* pBuffer;
    uint8_t* pBufferRear;
    uint32_t dwBufferSize;
    uint32_t dwReturnsize;
    uint32_t dwEffectiveSize;
    uint32_t dwEffectiveOffset;
    IOStatusProgress status_func; /* bytes placed so far by the call */
    uint8_t bStatus[4]; /* [0]: 0x80 event, 0x04 page start, 0x02 page end,
                           0x01 paper in the feeder or a rear side follows */
    uint32_t dwJPEGResultLength;
    uint8_t bReserved[31];
} IOStatus2;

/* Request and result of ReadScanEx. */
typedef struct IOStatus {
    uint8_t* pBuffer;
    uint32_t dwCount;     /* in: the buffer's size */
    uint32_t dwLineCount; /* out: whole lines placed */
    uint32_t dwByteCount; /* out: bytes placed */
} IOStatus;

/* A MICR record; pMicrData names the caller's 80 bytes for the characters. */
typedef struct T_MICR_DATA {
    int64_t RecordNo;
    uint32_t FontType;
    uint8_t bReserved[4];
    uint8_t* pMicrData;
} T_MICR_DATA;

#pragma pack(pop)

/* Driver life cycle and status. The first three arguments of the status
   queries are not read. */
uint8_t InitializeDriver(void);
uint8_t TerminateDriver(void);
uint8_t GetScannerStatus(uint32_t, uint32_t, uint32_t, uint8_t* status);
uint8_t GetScannerStatusEx(uint32_t, uint32_t, uint32_t, uint64_t* status);

/* Abilities of logical unit `unit` (0 to 7; 0 reads no device). */
uint8_t GetLogicalScannerAbility(tagScannerAbility* ability, uint8_t unit);
uint8_t GetScannerAbility(tagScannerAbility* ability);
uint8_t GetLogicalScannerAbilityEx(SCANNERABILITYEX* ability, uint8_t unit);
uint8_t GetScannerAbilityEx(SCANNERABILITYEX* ability);

/* Device list and selection. GetDeviceList may be called at any time; mode 0
   lists the attached devices, mode 1 the devices this build supports. A list
   is given back with DestroyDeviceList and stays valid until then, also
   after TerminateDriver. */
uint8_t GetDeviceList(DeviceInformation** list, uint32_t* count, uint32_t mode);
uint8_t DestroyDeviceList(DeviceInformation* list);
/* Before InitializeScanner: the device InitializeScanner opens (empty: the
   first one). Afterwards: switches to the named device and initialises it. */
uint8_t SelectDevice(const char* name);
/* The current device's name string, cut to the buffer and zero-terminated. */
uint8_t GetOperatingDeviceName(char* buffer, uint32_t length);

/* Opens and initialises the selected device. */
uint8_t InitializeScanner(void);
/* TerminateDriver, InitializeDriver and InitializeScanner; the selected
   device stays selected. */
uint8_t ResetScanner(void);
/* The last long status code, with a warm-up (2009) or calibration (3011)
   code resolved by asking the device: 0 when it is over, -2000 while the lamp
   warms, -2002 while the device calibrates. The first argument is not read. */
uint8_t GetLastStatusCode(uint32_t, int64_t* status);
/* Lamp state (1 ready, 2 warming); on failure the status pair is stored
   through the two status pointers. */
uint8_t Internal_GetLightStatus(uint8_t* lamp, uint32_t* shortStatus, uint32_t* longStatus);
/* Whether calibration still runs (result non-zero), after the calibration
   start when `sendStart` is set. */
uint8_t Internal_DoCalibrationData(uint8_t* result, uint8_t sendStart, uint32_t* shortStatus,
                                   uint32_t* longStatus);

/* Non-volatile memory. The OEM record is 160 or 176 bytes, the endorser
   record 128. SetNVRAMValue writes one field or the whole record by tag
   (0 to 17; other tags write nothing and succeed); SendEdgeData takes the
   edges of scan method 0, 1 or 5. */
uint8_t ReadNVMDataInternal(NVMDATA* record);
uint8_t ReadNVMData(NVMDATA* record);
uint8_t WriteNVMDataWithQualifier(NVMDATA* record, uint32_t qualifier);
uint8_t WriteNVMData(NVMDATA* record);
uint8_t ReadZRNVMData(void* record);
uint8_t WriteZRNVMData(void* record);
uint8_t TestNVM(void);
uint8_t InitializeNVM(NVMInitialValues* values);
uint8_t CheckNVMData(NVMInitialValues* values);
uint8_t SendEdgeData(EdgeData* edges, uint8_t method);
uint8_t SetNVRAMValue(void* value, uint32_t length, uint16_t tag);
uint8_t ReadEndorserNVMData(uint8_t* record);
uint8_t WriteEndorserNVRAMInternal(uint32_t offset, uint32_t length, uint8_t* data, uint16_t qualifier);

/* Scan parameters and scan jobs. Outside a job SetScanParameter keeps and
   checks the record; inside one it only compares. Per page: StartScan, the
   reads, StopScan; DoCancel may come from another thread. */
uint8_t SetScanParameter(tagScanParameter* parameter);
uint8_t StartScanJob(void);
uint8_t StartScan(void);
uint8_t StopScan(void);
void DoCancel(void);
uint8_t EndScanJob(void);
uint8_t GetEOPStatus(void);
/* Pull reads of the current page; the first argument of ReadScan is not
   read. GetMicrData copies the latest MICR record, its characters into the
   80 bytes pMicrData names. */
uint8_t ReadScan(void* unused, uint8_t* buffer, uint32_t count);
uint8_t ReadScanEx(IOStatus* status);
uint8_t ReadScanEx2(IOStatus2* status);
uint8_t GetMicrData(T_MICR_DATA* record);
/* The background lines of the current job, front then rear for a two-sided
   client: starts a job when none runs and waits for its background step;
   copies at most `size` bytes into `buffer`. */
uint8_t GetBackgroundRaster(uint8_t* buffer, uint32_t size);

/* Job settings. Outside a job they are stored; inside one a different value
   is only logged (batch limits and the convolution filter take effect at the
   next job start). Gamma colours: 0 front red, green and blue, 1-3 one front
   table, 16 the three rear ones, 17-19 one rear table; a front table also
   sets its rear one. */
uint8_t SwitchStrip(uint16_t colour);
uint8_t SetSpeedMode(uint8_t mode);
uint8_t TuneScanLength(uint16_t direction, uint16_t line, uint8_t portion);
uint8_t SetGammaTable(const uint8_t* table, uint8_t colour, uint16_t unused);
uint8_t SetGamma16BitTable(const uint16_t* table, uint8_t colour);
uint8_t GetADFStatus(uint8_t* status);
uint8_t GetImprinterStatus(uint8_t* status);
/* A null record clears the settings. */
uint8_t SetBatchScanParameter(BatchScanParameter* parameter);
uint8_t SendUltraSonicConcernArea(UltraSonicConcernArea* area);
/* enable 0 clears the filter, 1 sets its 24 coefficients (0 to 7). */
uint8_t Send2DConvolutionFilter(uint8_t enable, const uint8_t* coefficients);
uint8_t ResetIntelligentMultiFeedData(void);
/* mode 0 reads `size` bytes into `buffer`, 1 writes them; a leading count
   word is big-endian on the device. */
uint8_t ManageIntelligentMultiFeedData(uint8_t mode, uint32_t size, uint32_t* buffer);
uint8_t SaveIntelligentMultiFeedState(void);
uint8_t SetImprinterParameter(ImprinterParameter* parameter, void* font, void* printOut, void* symbols);
/* Low nibble: how the sheet is ejected; bit 4 a second setting. */
uint8_t DoEjectPaperAfterScan(uint8_t eject);

/* Lamp, power, clock and calibration data. Times are in the device's units;
   the scan-to-test record is 36 bytes, its first u32 in host order. The
   arguments of FlatbedTransLightSwitch and DoCalibrationData are not read. */
uint8_t GetLightStatus(uint8_t* state);
uint8_t LampOn(void);
uint8_t LampOff(void);
uint8_t LampDim(void);
uint8_t FlatbedTransLightSwitch(uint8_t on);
uint8_t SetPowerSaveTime(uint16_t time);
uint8_t SetPowerSavingTime(uint16_t time);
uint8_t SendDateTime(void);
uint8_t ScanToTestCommand(void* record);
uint8_t ReadScanToTestData(uint32_t size, uint8_t* buffer);
uint8_t SendPowerOffTime(uint16_t time);
uint8_t ReadLearningStatus(uint32_t size, uint8_t* buffer);
uint8_t SendLearningStatus(uint32_t size, uint8_t* buffer);
uint8_t IsCalibrationDataFileExist(uint8_t* exists);
uint8_t ResetCalibrationData(uint16_t* times);
uint8_t DoCalibrationData(void* unused);

/* Buttons, raw data and flash RAM. InitialButton fills 24 bytes (u32 kind,
   u16 count), ReadPushButton 16 (bytes 0-6 the report, byte 7 untouched).
   The raw-data control record is 32 bytes, a control block 16 and a format
   32; the flash-RAM information record is 40 bytes. */
uint8_t InitialButton(void* record);
uint8_t CheckPushButton(void* unused);
uint8_t ReadPushButton(void* record);
uint8_t ResetPushButton(void* unused);
uint8_t SendRawDataControl(void* record);
uint8_t ShadingCalibration(uint8_t value);
uint8_t ReadFlashRAMInfo(void* record);
uint8_t ReadFlashRAMData(uint8_t* buffer, uint32_t size);
uint8_t SendControlRawData(void* block, void* format);
uint8_t ReadRawData(uint8_t* buffer, uint32_t size);

/* Maintenance and profiles. The network value's buffer must cover its
   kind's number fields (4 bytes for kinds 6-8 and 10-13, 16 for kind 15). */
uint8_t WriteFlashRAMData(uint8_t* data, uint32_t size, uint8_t qualifier);
uint8_t EraseIRBaseValue(void);
uint8_t ReadUltraSonicRawData(uint8_t* buffer, uint32_t size);
uint8_t SetLEDNumber(uint8_t number);
uint8_t ReadLEDNumber(uint8_t* number);
uint8_t InitializeScanProfileList(void);
uint8_t ReadScanProfileListInfo(uint32_t* info);
uint8_t ReadScanProfileList(uint8_t* buffer, uint32_t size);
uint8_t WriteScanProfileList(uint8_t* buffer, uint32_t size);
uint8_t WriteNetworkValue(uint16_t kind, uint32_t size, uint8_t* buffer);
uint8_t ReadNetworkValue(uint16_t kind, uint32_t size, uint8_t* buffer);

/* Names without device work: a fixed result. DetectOtherAccessories zeroes
   `size` bytes, GetLCD_String empties both texts. */
uint8_t GetRawDataInfo(void);
uint8_t ReadCaliFormat(void);
uint8_t ReadPRNURaw(void);
uint8_t DetectFirmwareStatus(void);
uint8_t DownLoadFirmware(void);
uint8_t ReadAsicRegister(void);
uint8_t SendAsicRegister(void);
uint8_t WriteAsicRegister(void);
uint8_t DetectOtherAccessories(uint8_t* buffer, uint16_t size);
uint8_t DoPaperFeed(void);
uint8_t LeadingSideEdge(void);
uint8_t SetConvolution(void);
uint8_t SetLCD_String(void);
uint8_t GetLCD_String(char* first, char* second);
uint8_t SaveFirmDebug(void);
uint8_t SendOpticalUnitControl(void);

/* Tag-addressed reads (operation 1) and writes (operation 2) of `count`
   elements of element type `type` (2 to 15, DDS_DATA_TYPE; other types
   carry no data). A read fills the caller's array, zeros where the tag gives
   less. Tags without a rule of their own go to the device. */
typedef uint32_t DDS_DATA_TYPE;
uint8_t GeneralOperation(uint8_t operation, uint16_t tag, DDS_DATA_TYPE type, uint16_t count, void* data);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define LLD1_RECORD_ASSERT(cond, text) static_assert(cond, text)
#else
#define LLD1_RECORD_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#define LLD1_FIELD_AT(record, field, offset) \
    LLD1_RECORD_ASSERT(offsetof(record, field) == (offset), #record "." #field)

/* Every field where the interface puts it. */
LLD1_RECORD_ASSERT(sizeof(tagScanParameter) == 69, "tagScanParameter size");
LLD1_FIELD_AT(tagScanParameter, Left, 0);
LLD1_FIELD_AT(tagScanParameter, Top, 2);
LLD1_FIELD_AT(tagScanParameter, Width, 4);
LLD1_FIELD_AT(tagScanParameter, Length, 6);
LLD1_FIELD_AT(tagScanParameter, PixelNum, 8);
LLD1_FIELD_AT(tagScanParameter, LineNum, 10);
LLD1_FIELD_AT(tagScanParameter, ScanMode, 12);
LLD1_FIELD_AT(tagScanParameter, ScanMethod, 13);
LLD1_FIELD_AT(tagScanParameter, BitPerPixel, 14);
LLD1_FIELD_AT(tagScanParameter, ScanSpeed, 15);
LLD1_FIELD_AT(tagScanParameter, Contrast, 16);
LLD1_FIELD_AT(tagScanParameter, Brightness, 17);
LLD1_FIELD_AT(tagScanParameter, HTPatternNo, 18);
LLD1_FIELD_AT(tagScanParameter, Highlight, 19);
LLD1_FIELD_AT(tagScanParameter, Shadow, 20);
LLD1_FIELD_AT(tagScanParameter, ColorFilter, 21);
LLD1_FIELD_AT(tagScanParameter, Invert, 22);
LLD1_FIELD_AT(tagScanParameter, IntelligentMultiFeedStyle, 23);
LLD1_FIELD_AT(tagScanParameter, ExtScanParam, 24);
LLD1_FIELD_AT(tagScanParameter, RExposure, 26);
LLD1_FIELD_AT(tagScanParameter, GExposure, 28);
LLD1_FIELD_AT(tagScanParameter, BExposure, 30);
LLD1_FIELD_AT(tagScanParameter, XRes, 32);
LLD1_FIELD_AT(tagScanParameter, YRes, 34);
LLD1_FIELD_AT(tagScanParameter, RGain, 36);
LLD1_FIELD_AT(tagScanParameter, GGain, 38);
LLD1_FIELD_AT(tagScanParameter, BGain, 40);
LLD1_FIELD_AT(tagScanParameter, lensPosition, 42);
LLD1_FIELD_AT(tagScanParameter, byBackgroundLines, 44);
LLD1_FIELD_AT(tagScanParameter, byPagesThisJob, 45);
LLD1_FIELD_AT(tagScanParameter, CompressionArgument, 46);
LLD1_FIELD_AT(tagScanParameter, HiWordLength, 47);
LLD1_FIELD_AT(tagScanParameter, HiWordLineNum, 49);
LLD1_FIELD_AT(tagScanParameter, UltraSonicIntension, 51);
LLD1_FIELD_AT(tagScanParameter, ExtScanParam2, 52);
LLD1_FIELD_AT(tagScanParameter, Reserved, 56);
LLD1_FIELD_AT(tagScanParameter, EnableBatchScan, 62);
LLD1_FIELD_AT(tagScanParameter, wPaperLength, 63);
LLD1_FIELD_AT(tagScanParameter, ExtIndex, 65);
LLD1_FIELD_AT(tagScanParameter, ExtSize, 67);
LLD1_RECORD_ASSERT(sizeof(NVMDATA) == 128, "NVMDATA size");
LLD1_FIELD_AT(NVMDATA, PadScanCount, 0);
LLD1_FIELD_AT(NVMDATA, ADFSingleModeScanCount, 4);
LLD1_FIELD_AT(NVMDATA, ADFDuplexModeScanCount, 8);
LLD1_FIELD_AT(NVMDATA, FlatbedScanCount, 12);
LLD1_FIELD_AT(NVMDATA, LeadingEdgeFletbed, 16);
LLD1_FIELD_AT(NVMDATA, SideEdgeFletbed, 18);
LLD1_FIELD_AT(NVMDATA, LeadingEgdeADFFrontPage, 20);
LLD1_FIELD_AT(NVMDATA, SideEdgeADFFrontPage, 22);
LLD1_FIELD_AT(NVMDATA, LeadingEdgeADFRearPage, 24);
LLD1_FIELD_AT(NVMDATA, SideEdgeADFRearPage, 26);
LLD1_FIELD_AT(NVMDATA, BornMonth, 28);
LLD1_FIELD_AT(NVMDATA, BornDay, 30);
LLD1_FIELD_AT(NVMDATA, BornYear, 32);
LLD1_FIELD_AT(NVMDATA, FirstScanMonth, 34);
LLD1_FIELD_AT(NVMDATA, FirstScanDay, 36);
LLD1_FIELD_AT(NVMDATA, FirstScanYear, 38);
LLD1_FIELD_AT(NVMDATA, VerticalMagnification, 40);
LLD1_FIELD_AT(NVMDATA, HorizontalMagnification, 42);
LLD1_FIELD_AT(NVMDATA, CCDType, 44);
LLD1_FIELD_AT(NVMDATA, ScanSpeed, 45);
LLD1_FIELD_AT(NVMDATA, SN, 46);
LLD1_FIELD_AT(NVMDATA, PowerSavingTime, 70);
LLD1_FIELD_AT(NVMDATA, AutoFeed, 72);
LLD1_FIELD_AT(NVMDATA, RollerCount, 73);
LLD1_FIELD_AT(NVMDATA, MultifeedCount, 77);
LLD1_FIELD_AT(NVMDATA, JamCount, 81);
LLD1_FIELD_AT(NVMDATA, ReservedB, 85);
LLD1_FIELD_AT(NVMDATA, IdentifyInfo, 86);
LLD1_FIELD_AT(NVMDATA, FormalName, 102);
LLD1_FIELD_AT(NVMDATA, FunctionCode, 118);
LLD1_FIELD_AT(NVMDATA, PreFeed, 119);
LLD1_FIELD_AT(NVMDATA, PreFeedTime, 120);
LLD1_FIELD_AT(NVMDATA, ButtonNumber, 121);
LLD1_FIELD_AT(NVMDATA, PowerOffTime, 122);
LLD1_FIELD_AT(NVMDATA, Reserved, 124);
LLD1_RECORD_ASSERT(sizeof(DeviceInformation) == 1024, "DeviceInformation size");
LLD1_FIELD_AT(DeviceInformation, szVendorName, 256);
LLD1_FIELD_AT(DeviceInformation, szModelName, 320);
LLD1_FIELD_AT(DeviceInformation, szSerialNumber, 384);
LLD1_FIELD_AT(DeviceInformation, Id, 512);
LLD1_FIELD_AT(DeviceInformation, dwKind, 640);
LLD1_RECORD_ASSERT(sizeof(BatchScanParameter) == 32, "BatchScanParameter size");
LLD1_FIELD_AT(BatchScanParameter, dwMaximumCachePage, 4);
LLD1_FIELD_AT(BatchScanParameter, dwMaximumCacheSize, 8);
LLD1_FIELD_AT(BatchScanParameter, dwMaximumCacheSizeHighDWORD, 12);
LLD1_FIELD_AT(BatchScanParameter, Reserved, 16);
LLD1_RECORD_ASSERT(sizeof(ImprinterParameter) == 64, "ImprinterParameter size");
LLD1_FIELD_AT(ImprinterParameter, bDigitCode, 8);
LLD1_FIELD_AT(ImprinterParameter, bDigitWidth, 18);
LLD1_FIELD_AT(ImprinterParameter, dwCounterInitialValue, 28);
LLD1_FIELD_AT(ImprinterParameter, dwPrintOutDataSize, 40);
LLD1_FIELD_AT(ImprinterParameter, bDateTimeFormat, 44);
LLD1_FIELD_AT(ImprinterParameter, bDateTimeSymbolCode, 46);
LLD1_FIELD_AT(ImprinterParameter, bDateTimeSymbolWidth, 52);
LLD1_FIELD_AT(ImprinterParameter, dwDateTimeYPosition, 58);
LLD1_FIELD_AT(ImprinterParameter, blPageSetting, 62);
LLD1_FIELD_AT(UltraSonicConcernArea, AreaPosition, 4);
LLD1_RECORD_ASSERT(sizeof(tagScannerAbility) == 44, "tagScannerAbility size");
LLD1_FIELD_AT(tagScannerAbility, szRevision, 8);
LLD1_FIELD_AT(tagScannerAbility, wBaseResolution, 12);
LLD1_FIELD_AT(tagScannerAbility, wXResolution, 14);
LLD1_FIELD_AT(tagScannerAbility, wYResolution, 16);
LLD1_FIELD_AT(tagScannerAbility, bOptions, 18);
LLD1_FIELD_AT(tagScannerAbility, bLevel, 19);
LLD1_FIELD_AT(tagScannerAbility, bImageKinds, 20);
LLD1_FIELD_AT(tagScannerAbility, bADFFlags, 21);
LLD1_FIELD_AT(tagScannerAbility, wMainWidth, 22);
LLD1_FIELD_AT(tagScannerAbility, wMainLength, 24);
LLD1_FIELD_AT(tagScannerAbility, wADFWidth, 26);
LLD1_FIELD_AT(tagScannerAbility, wADFLength, 28);
LLD1_FIELD_AT(tagScannerAbility, bHalftonePatterns, 31);
LLD1_FIELD_AT(tagScannerAbility, bFlags32, 32);
LLD1_FIELD_AT(tagScannerAbility, bFlags33, 33);
LLD1_FIELD_AT(tagScannerAbility, wValue77, 34);
LLD1_FIELD_AT(tagScannerAbility, wValue79, 36);
LLD1_FIELD_AT(tagScannerAbility, bReserved38, 38);
LLD1_RECORD_ASSERT(sizeof(SCANNERABILITYEX) == 142, "SCANNERABILITYEX size");
LLD1_FIELD_AT(SCANNERABILITYEX, szProduct, 12);
LLD1_FIELD_AT(SCANNERABILITYEX, szRevision, 32);
LLD1_FIELD_AT(SCANNERABILITYEX, szInterface, 40);
LLD1_FIELD_AT(SCANNERABILITYEX, szPort, 52);
LLD1_FIELD_AT(SCANNERABILITYEX, bPatternList, 60);
LLD1_FIELD_AT(SCANNERABILITYEX, dwFlags68, 68);
LLD1_FIELD_AT(SCANNERABILITYEX, dwFlags72, 72);
LLD1_FIELD_AT(SCANNERABILITYEX, wMainWidth, 80);
LLD1_FIELD_AT(SCANNERABILITYEX, wADFWidth, 84);
LLD1_FIELD_AT(SCANNERABILITYEX, wADFLength, 86);
LLD1_FIELD_AT(SCANNERABILITYEX, wBaseResolution, 88);
LLD1_FIELD_AT(SCANNERABILITYEX, wResolution, 90);
LLD1_FIELD_AT(SCANNERABILITYEX, wImageKinds, 98);
LLD1_FIELD_AT(SCANNERABILITYEX, wADFFlags, 100);
LLD1_FIELD_AT(SCANNERABILITYEX, bInquiry60, 104);
LLD1_FIELD_AT(SCANNERABILITYEX, bHalftonePatterns, 106);
LLD1_FIELD_AT(SCANNERABILITYEX, bPixelUnits, 108);
LLD1_FIELD_AT(SCANNERABILITYEX, dwFlags114, 114);
LLD1_FIELD_AT(SCANNERABILITYEX, dwFlags118, 118);
LLD1_FIELD_AT(SCANNERABILITYEX, wValue77, 122);
LLD1_FIELD_AT(SCANNERABILITYEX, wValue75, 126);
LLD1_FIELD_AT(SCANNERABILITYEX, bInquiry92, 128);
LLD1_FIELD_AT(SCANNERABILITYEX, bInquiry129, 131);
LLD1_FIELD_AT(SCANNERABILITYEX, bUltraSonicSensorCount, 132);
LLD1_FIELD_AT(SCANNERABILITYEX, dwFlags133, 133);
LLD1_FIELD_AT(SCANNERABILITYEX, bCounts, 137);
LLD1_FIELD_AT(SCANNERABILITYEX, bFlags138, 138);
LLD1_RECORD_ASSERT(sizeof(NVMInitialValues) == 55, "NVMInitialValues size");
LLD1_FIELD_AT(NVMInitialValues, SN, 4);
LLD1_FIELD_AT(NVMInitialValues, CCDType, 47);
LLD1_FIELD_AT(NVMInitialValues, FunctionCode, 54);
LLD1_RECORD_ASSERT(sizeof(EdgeData) == 12, "EdgeData size");
LLD1_FIELD_AT(EdgeData, ADFLeading, 4);
LLD1_FIELD_AT(EdgeData, ADFReverseSide, 10);
LLD1_RECORD_ASSERT(sizeof(IOStatus2) == 87, "IOStatus2 size");
LLD1_FIELD_AT(IOStatus2, dwFlags, 4);
LLD1_FIELD_AT(IOStatus2, pBuffer, 8);
LLD1_FIELD_AT(IOStatus2, pBufferRear, 16);
LLD1_FIELD_AT(IOStatus2, dwBufferSize, 24);
LLD1_FIELD_AT(IOStatus2, dwReturnsize, 28);
LLD1_FIELD_AT(IOStatus2, dwEffectiveSize, 32);
LLD1_FIELD_AT(IOStatus2, dwEffectiveOffset, 36);
LLD1_FIELD_AT(IOStatus2, status_func, 40);
LLD1_FIELD_AT(IOStatus2, bStatus, 48);
LLD1_FIELD_AT(IOStatus2, dwJPEGResultLength, 52);
LLD1_FIELD_AT(IOStatus2, bReserved, 56);
LLD1_RECORD_ASSERT(sizeof(IOStatus) == 20, "IOStatus size");
LLD1_FIELD_AT(IOStatus, dwCount, 8);
LLD1_FIELD_AT(IOStatus, dwLineCount, 12);
LLD1_FIELD_AT(IOStatus, dwByteCount, 16);
LLD1_RECORD_ASSERT(sizeof(T_MICR_DATA) == 24, "T_MICR_DATA size");
LLD1_FIELD_AT(T_MICR_DATA, FontType, 8);
LLD1_FIELD_AT(T_MICR_DATA, bReserved, 12);
LLD1_FIELD_AT(T_MICR_DATA, pMicrData, 16);
#endif
