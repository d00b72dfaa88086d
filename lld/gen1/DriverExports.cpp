// Driver-wide state, the export frame, driver start and end and the status
// queries.
#include "DriverExports.h"

#include <cstring>
#include <new>

#include "Background.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QxExport.h"

uint32_t dwStatus;
uint32_t dwStatusLong;
uint32_t dwMessageStatus;
uint32_t dwMessageStatusLong;

CScannerManager* pManager;
IoObject* pIo;
CScanner* pScanner;
char szTargetDeviceName[256];
QX_InquiryData InquiryData;
NVMDATA NvmScanner;
uint8_t bAccessoriyState[8];
uint8_t bImprinterStatus;
uint8_t bEndorserStatus;
uint8_t EndorserInquiryData[96];
uint8_t NvmEndorser[128];
uint16_t wImprinterVersion;
uint8_t** ppUltraSonicConcernAreaParameterArray;
uint8_t bUltraSonicSensorCount;

uint8_t blHadSendScanParameter;
uint8_t blHadSendGammaTable;
tagScanParameter gFirmwareScanParameter;
tagScanParameter gSaveScanParameter;
uint8_t blScanParameterAccepted;
uint8_t bGammaTable[8][256];
double fYCCComponents[3] = {0.299, 0.587, 0.114};
uint8_t blGammaTableChanged = 1;
uint16_t wStripColor;
uint16_t wTuneScanLength[4];
uint16_t wTuneScanDirection[4];
BatchScanParameter gBatchScanParameter;
uint8_t DriverParameterImprinter_Enable[32];
uint8_t* pDriverParameterImprinter_SendDigitFont;
uint32_t dwImprinterSendDigitFontSize;
uint8_t* pDriverParameterImprinter_SendDateTimeSymbolData;
uint32_t dwImprinterSendDateTimeSymbolSize;
uint8_t* pImprinterPrintOutDataBuffer;
uint32_t dwImprinterPrintOutDataSize;
uint8_t* pDriverParameterImprinter_PageSettingParameter;
uint16_t wDriverParameterImprinter_PageSettingparameter_Num;
uint32_t dwImprinterCountInitialValue;
uint32_t dwImprinterCountLength;
uint32_t dwImprinterCountYPosition;
uint32_t dwImprinterPrintOutYPosition;
uint32_t dwImprinterDateTimeYPosition;
uint8_t bMicrDataBuffer[80];
uint8_t bTamrikASICSend2DConvolutionData[13];
uint8_t gblCalibration_AlreadySendCmdToFW;
uint8_t gblCalibration_Success;
uint8_t bDQT_Y[64];
uint8_t bDQT_C[64];

uint8_t blAPJobWorking;
uint8_t blThreadScanning;
uint32_t dwScanningPage;
uint32_t dwAPEndingPage;
uint8_t blCancelFlag;
uint8_t blScanFromMemory;
uint8_t blStopScanHasMessage;
uint8_t bSkewAngle[200];
uint8_t bLastADFStatus;
READSCANSTATUS ReadScanStatus;
GETBUFFERSTATUS GetBufferStatus;
char szAPRawFileNameFront[256];
char szAPRawFileNameRear[256];

QxCriticalSection csScanningStatus;
QxMutex mutexBackgroundVars;
QxCondition condBackgroundComplete;

uint8_t (*pEndScanJobStep)() = EndScanJob;
void (*pDeleteManagerStep)() = DeleteDeviceManager;
// The lambda gives the call the plain void() form the pointer needs.
void (*pClearBackgroundStep)() = [] { DoClearBackground(); };

namespace {

// Each failure has a short code, which GetScannerStatus hands out, and a long one for
// GetScannerStatusEx.
constexpr uint32_t kUnknownShort = 123, kUnknownLong = 2999;
constexpr uint32_t kNoMemoryShort = 152, kNoMemoryLong = 2006;
constexpr uint32_t kNoScannerShort = 129, kNoScannerLong = 2019;

// What InitializeDriver resets; the library loads in the same state.
void ResetDriverState()
{
    std::memset(&gSaveScanParameter, 0, sizeof gSaveScanParameter);
    blScanParameterAccepted = 0;
    // Identity curves: entry 200 holds 200 in every table. The loop variable is a reference to a
    // whole row, so sizeof gives 256 and not a pointer's size.
    for (auto& table : bGammaTable) {
        for (unsigned i = 0; i < sizeof table; ++i)
            table[i] = static_cast<uint8_t>(i);
    }
    std::memset(&gBatchScanParameter, 0, sizeof gBatchScanParameter);
    std::memset(DriverParameterImprinter_Enable, 0, sizeof DriverParameterImprinter_Enable);
    std::memset(bMicrDataBuffer, 0, sizeof bMicrDataBuffer);
    std::memset(bTamrikASICSend2DConvolutionData, 0, sizeof bTamrikASICSend2DConvolutionData);
    dwStatus = dwStatusLong = dwMessageStatus = dwMessageStatusLong = 0;
    gblCalibration_AlreadySendCmdToFW = 0;
    gblCalibration_Success = 0;
}

// The driver's three synchronisation objects and the registry of the device
// lists handed out live as long as the library: a list outlives the driver.
struct LibraryState {
    // Runs while the library's static objects are set up. The object stands below the state it
    // touches, so everything defined above it in this file is already constructed; keep it there.
    LibraryState()
    {
        pMemManager = &deviceLists;
        ResetDriverState();
        InitialInvalidQxCondition(&condBackgroundComplete);
        CreateQxCondition(&condBackgroundComplete);
        InitialInvalidQxMutex(&mutexBackgroundVars);
        CreateQxMutex(&mutexBackgroundVars);
        InitialInvalidQxCriticalSection(&csScanningStatus);
        CreateQxCriticalSection(&csScanningStatus);
    }
    ~LibraryState()
    {
        // Reverse order of creation.
        DestroyQxCriticalSection(&csScanningStatus);
        DestroyQxMutex(&mutexBackgroundVars);
        DestroyQxCondition(&condBackgroundComplete);
        // The registry is a member and is destroyed after this body, so the global pointer is
        // cleared while its target still exists.
        pMemManager = nullptr;
    }
    CLLDMemoryManager deviceLists;
} gLibraryState;

void FreeBuffer(uint8_t** buffer)
{
    // Deleting null does nothing and the pointer ends up null, so a repeated call is harmless.
    delete[] *buffer;
    *buffer = nullptr;
}

void FreeImprinterBuffers()
{
    // Each size is cleared along with its buffer, because the job set-up passes the two together
    // to the device. Clearing the enable record makes the set-up skip the imprinter altogether, as
    // it tests byte 0 first.
    FreeBuffer(&pDriverParameterImprinter_SendDigitFont);
    dwImprinterSendDigitFontSize = 0;
    FreeBuffer(&pDriverParameterImprinter_SendDateTimeSymbolData);
    dwImprinterSendDateTimeSymbolSize = 0;
    std::memset(DriverParameterImprinter_Enable, 0, sizeof DriverParameterImprinter_Enable);
    FreeBuffer(&pImprinterPrintOutDataBuffer);
    dwImprinterPrintOutDataSize = 0;
    FreeBuffer(&pDriverParameterImprinter_PageSettingParameter);
    wDriverParameterImprinter_PageSettingparameter_Num = 0;
}

void SetFailure(uint32_t shortStatus, uint32_t longStatus)
{
    dwStatus = shortStatus;
    dwStatusLong = longStatus;
}

}  // namespace

void FreeUltraSonicAreas()
{
    if (ppUltraSonicConcernAreaParameterArray) {
        // The sensor count must still be the one the array was built with; it is therefore zeroed
        // last.
        for (unsigned i = 0; i < bUltraSonicSensorCount; ++i)
            delete[] ppUltraSonicConcernAreaParameterArray[i];
        delete[] ppUltraSonicConcernAreaParameterArray;
        ppUltraSonicConcernAreaParameterArray = nullptr;
    }
    bUltraSonicSensorCount = 0;
}

uint8_t SetStatusFromTransport()
{
    // The long status decides: a transport that holds a short code but a long status of 0 still
    // gives (123, 2999).
    if (pIo && pIo->GetLongStatus())
        SetFailure(pIo->GetStatus(), pIo->GetLongStatus());
    else
        SetFailure(kUnknownShort, kUnknownLong);
    return 0;
}

uint8_t RunExport(const char* entry, const char* exit, unsigned flags, ExportBody& body)
{
    uint8_t ret = 0;
    try {
        DbgPrintf(1, "%s", entry);
        if ((flags & kExportDevice) && (!pIo || !pScanner)) {
            SetFailure(kNoScannerShort, kNoScannerLong);
        } else {
            // Only 1 and kExportKeepStatus are special; any other result is replaced by 0 and the
            // transport's pair. A body that wants a pair of its own must throw ExportFailure,
            // since one it stored before returning 0 would be overwritten here. Success leaves the
            // status words untouched.
            ret = body.Run();
            if (ret == kExportKeepStatus)
                ret = 0;
            else if (ret != 1)
                ret = SetStatusFromTransport();
        }
    } catch (const ExportFailure& failure) {
        SetFailure(failure.dwStatus, failure.dwStatusLong);
        ret = 0;
    } catch (const std::bad_alloc&) {
        SetFailure(kNoMemoryShort, kNoMemoryLong);
        ret = 0;
    } catch (...) {
        ret = SetStatusFromTransport();
    }
    // The result is passed even to exit texts without a conversion, such as that of
    // GetScannerStatus; printf-style formatting ignores the surplus argument.
    DbgPrintf(1, exit, ret);
    return ret;
}

QXAPI uint8_t InitializeDriver()
{
    // The log is set up before RunExport, which writes its entry line at once. A failure here is
    // swallowed so that the driver starts without a log rather than not at all.
    try {
        InitializeDbg();
    } catch (...) {
    }
    return RunExport("=> InitializeDriver ", "<= InitializeDriver ret=%d", kExportPlain, [] {
        // Clears the status words too, so a status query right after a start reports 0. The device
        // pointers and imprinter buffers are not touched here; TerminateDriver releases those.
        ResetDriverState();
        return uint8_t{1};
    });
}

QXAPI uint8_t TerminateDriver()
{
    // The order matters: a working job is ended while pIo and pScanner still point to live
    // objects, and only then is the manager deleted. The job step's result is ignored, so a job
    // that fails to end does not stop the release.
    const uint8_t ret = RunExport("=> TerminateDriver", "<= TerminateDriver ret=%d", kExportPlain, [] {
        if (blAPJobWorking && pEndScanJobStep)
            pEndScanJobStep();
        FreeUltraSonicAreas();
        if (pManager && pDeleteManagerStep)
            pDeleteManagerStep();
        // The manager owned the device objects, so these pointers would dangle. With them null,
        // exports that need a device answer (129, 2019).
        pManager = nullptr;
        pIo = nullptr;
        pScanner = nullptr;
        if (pClearBackgroundStep)
            pClearBackgroundStep();
        FreeImprinterBuffers();
        return uint8_t{1};
    });
    // Comes after RunExport because the exit line still goes to the log, and runs whatever the
    // result was.
    TerminateDbg();
    return ret;
}

// A failure hides a waiting message: dwStatus 152 with dwMessageStatus 5 gives 152, and the
// message shows only while dwStatus is 0. Reading clears neither. A null pointer gives 0 but keeps
// both pairs, so the caller can ask again with a valid one.
QXAPI uint8_t GetScannerStatus(uint32_t, uint32_t, uint32_t, uint8_t* status)
{
    return RunExport("=> GetScannerStatus", "<= GetScannerStatus ", kExportPlain, [status] {
        if (!status)
            return kExportKeepStatus;
        *status = static_cast<uint8_t>(dwStatus ? dwStatus : dwMessageStatus);
        DbgPrintf(1, "ErrorCode=%d", *status);
        return uint8_t{1};
    });
}

// Same precedence as the short query, but decided by the long words alone.
QXAPI uint8_t GetScannerStatusEx(uint32_t, uint32_t, uint32_t, uint64_t* status)
{
    return RunExport("=> GetScannerStatusEx", "<= GetScannerStatusEx ", kExportPlain, [status] {
        if (!status)
            return kExportKeepStatus;
        *status = dwStatusLong ? dwStatusLong : dwMessageStatusLong;
        DbgPrintf(1, "ErrorCode=%d", static_cast<int>(*status));
        return uint8_t{1};
    });
}
