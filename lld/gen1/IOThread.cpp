// The IO thread: the job's set-up sent to the device.
#include "IOThread.h"

#include <cstring>

#include "Background.h"
#include "ByteOrder.h"
#include "CScanner.h"
#include "DbgPrint.h"
#include "IoObject.h"
#include "ScanCalibration.h"
#include "ScanInitial.h"
#include "qxapi.h"

uint8_t bIOThreadADFStatus;
uint32_t dwIoThreadMessage;
uint32_t dwIoThreadMessageLong;

namespace {

constexpr unsigned kWindowHead = 8, kWindowSize = kWindowHead + sizeof(QX_WindowDescription::bData);
// Two quantisation tables of 64 bytes each, luminance first when the driver sends them.
constexpr unsigned kTableSize = 128;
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

bool IsFeederMethod(uint8_t method) { return method == 1 || method == 4 || method == 5; }

// The value goes out as it lies in memory, with no byte swap, because the imprinter globals are
// already big-endian.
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
        if (dwImprinterSendDateTimeSymbolSize)
            pIo->ImprinterSend(kImprinterFont, 1, dwImprinterSendDateTimeSymbolSize,
                               pDriverParameterImprinter_SendDateTimeSymbolData);
        ImprinterSend4(4, &dwImprinterDateTimeYPosition);
    }
    // The counter and the date/time both need the digit font, so it is sent once when either is
    // on.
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

bool SendWindow(const tagScanParameter& p, uint8_t* window)
{
    // The window is skipped only when the last one sent came from an identical record, the device
    // sets bit 1 of inquiry byte 50 and the model does not ask for a window each time. The
    // comparison covers the whole structure, so any differing byte costs no more than an extra
    // send.
    const bool same = blHadSendScanParameter && std::memcmp(&gFirmwareScanParameter, &p, sizeof p) == 0;
    if (same && Bit(InquiryData[50], 1) && !pScanner->GetFeature(kFeatureWindowEveryPage))
        return true;
    QX_WindowDescription d;
    pScanner->GetWindowDescriptor(&d);
    std::memset(window, 0, kWindowHead);
    // The last two bytes of the 8-byte head hold the descriptor's length, head not counted.
    PutBe(window + 6, sizeof d.bData, 2);
    std::memcpy(window + kWindowHead, d.bData, sizeof d.bData);
    DbgPrintf(1, "Dump Window Descriptor");
    DbgDump(1, window, kWindowSize);
    DbgPrintf(1, "IOThread:Set Window");
    if (!pIo->SetWindow(window, kWindowSize))
        return false;
    // Noted only after the device took the window, so a failed send is repeated next time. A new
    // window also makes the gamma table due again.
    gFirmwareScanParameter = p;
    blHadSendGammaTable = 0;
    blHadSendScanParameter = 1;
    return true;
}

bool SendScanLengthTuning()
{
    // Portions travel in pairs: the first record carries 0 and 3, the second 1 and 2. Qualifier
    // bit 0 is the first portion's direction and bit 1 is set when its partner's differs:
    // directions 1 and 0 give 3, 1 and 1 give 1. Without the inquiry bit only the first portion's
    // two bytes are sent.
    const bool both = Bit(InquiryData[128], 4);
    for (unsigned i = 0; i < 2; ++i) {
        uint8_t record[4];
        PutBe(record, wTuneScanLength[i], 2);
        PutBe(record + 2, wTuneScanLength[3 - i], 2);
        uint16_t qualifier = wTuneScanDirection[i] & 1;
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
        uint8_t* record = ppUltraSonicConcernAreaParameterArray ? ppUltraSonicConcernAreaParameterArray[i] : nullptr;
        uint8_t none[4];
        PutBe(none, i, 2);
        PutBe(none + 2, 0, 2);
        // The big-endian word at byte 2 counts entries of 8 bytes, so 3 entries give 28 bytes. A
        // sensor without a record still gets a 4-byte one with its index and a count of 0.
        const uint32_t length = record ? 4 + 8 * Be(record + 2, 2) : 4;
        if (!pIo->Send(record ? record : none, length, kUltrasonicArea, 0))
            return false;
    }
    return true;
}

}  // namespace

// Runs the steps in a fixed order and stops at the first that fails, apart from the imprinter
// settings. `window` must hold kWindowSize bytes and `tables` kTableSize. SendWindow has to
// precede the gamma step, because it clears the flag that step tests.
bool IOThreadJobSetUp(const tagScanParameter& p, uint8_t* window, uint8_t* tables)
{
    CScanner* model = pScanner;
    const bool feeder = IsFeederMethod(p.ScanMethod);
    // Models with this feature scan the background before the window is set; the others read it
    // near the end. Zero background lines skip both.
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
    if (p.ScanMode >= 7 && p.ScanMode <= 11) {
        bool ok;
        // Either way `tables` ends up with the tables in use: the driver's own are copied there
        // and sent, or the device's are read into it.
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
    // Calibration takes a pointer to a writable record, so it gets a copy; the later steps go on
    // using `p`.
    tagScanParameter record = p;
    if (!model->GetFeature(kFeatureNoCalibration) && !DoCalibration(&record))
        return false;
    if ((p.ScanMode == 6 || model->GetFeature(kFeatureColourMatrix)) && !DoSendYCCMatrix())
        return false;
    // The table is left out only if it was sent since the last window, is not marked as changed
    // and the device sets bit 2 of inquiry byte 50. A device without that bit gets it for every
    // job.
    if (!(blHadSendGammaTable && blGammaTableChanged != 1 && Bit(InquiryData[50], 2))) {
        DbgPrintf(1, "IOThread:Send Gamma");
        if (!DoSendGammaTable())
            return false;
        blHadSendGammaTable = 1;
    }
    if (feeder && Bit(InquiryData[94], 1)) {
        // The colour travels in the qualifier; the single data byte is just a zero payload.
        uint8_t strip = 0;
        if (!pIo->Send(&strip, 1, kStripColour, wStripColor))
            return false;
    }
    // Byte 0 is the switch and is not sent; the 12 bytes after it are.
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
        // Placed after both forms of background reading, and done for feeder jobs without
        // background lines too.
        DbgPrintf(1, "IOThread: Counting Padding Values");
        CountingPaddingValues();
        // Swaps the front and rear colours: 10 20 30 40 50 60 becomes 40 50 60 10 20 30. It must
        // run once per calculation, as a second swap would undo the first.
        if (Bit(InquiryData[158], 0) && p.ScanMethod == 4) {
            uint8_t front[3];
            std::memcpy(front, bPaddingValues, 3);
            std::memcpy(bPaddingValues, bPaddingValues + 3, 3);
            std::memcpy(bPaddingValues + 3, front, 3);
        }
    }
    return true;
}
