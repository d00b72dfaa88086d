// Scan-job settings: strip colour, speed, length tuning, gamma, batch limits,
// ultrasonic concern areas, the convolution filter, the imprinter, and the
// feeder, multi-feed and eject commands.
#include "ScanSettings.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "QxExport.h"
#include "DriverExports.h"

namespace {

// Takes scan settings through exported calls and either keeps them in the driver's globals, from
// which the job's IO thread later sends them, or talks to the device at once. Several setters ask
// StoresOutsideJob first, so that a running job keeps the values it started with. Device commands
// go through Locked, which holds the transport's lock for the exchange. The imprinter data and the
// ultrasonic areas are heap arrays owned by globals, kept in the device's byte order. An imprinter
// record is built completely in a local ImprinterSettings before the globals are compared or
// replaced.
constexpr uint32_t kCacheSizeLimit = 536870912;
constexpr uint32_t kReferencePageLimit = 32;
constexpr uint8_t kTypeMultiFeedReset = 0xA5;
constexpr uint8_t kTypeMultiFeedData = 0x8D;
constexpr uint8_t kTypeMultiFeedSave = 0xAB;
constexpr uint8_t kTypeEject = 0x99;
constexpr Device_Features kFeatureDetachableFeeder = 46;
constexpr char kInJobWarning[] = "WARNING: AP set different value in job processing";

// The setters' in-job rule: true outside a job, where the caller stores;
// inside a job a value that `differs` from the stored one is only logged.
bool StoresOutsideJob(bool differs, const char* warning = kInJobWarning)
{
    if (!blAPJobWorking)
        return true;
    // An equal value is not logged, but the result is false for it too, since there is then
    // nothing to store.
    if (differs)
        DbgPrintf(1, "%s", warning);
    return false;
}

// Runs `f` between the transport's lock start and end.
template <class F>
uint8_t Locked(F f)
{
    // Without the lock `f` does not run, and the caller gets 0, the same result as a command that
    // failed.
    if (!pIo->IoLockStart())
        return 0;
    uint8_t ok = 0;
    try {
        ok = f();
    } catch (...) {
        // The lock has to end before the exception moves on, or a throw from `f` would leave the
        // transport locked.
        pIo->IoLockEnd();
        throw;
    }
    pIo->IoLockEnd();
    return ok;
}

// Sends a command that is told apart by type and qualifier alone; its data is eight zero bytes.
// The multi-feed reset uses qualifier 0 and the save uses 1.
uint8_t SendZeros(uint8_t type, uint16_t qualifier)
{
    return Locked([=] {
        uint8_t zeros[8] = {};
        return uint8_t{pIo->Send(zeros, sizeof zeros, type, qualifier)};
    });
}

// Finds the slot of a colour number and stores the table there. Colours 1 to 3 take slots 1 to 3,
// and 17 to 19 take slots 5 to 7 (17 - 12 = 5). Another number is logged and dropped, and the
// caller is not told.
void StoreGammaTable(const uint8_t* table, unsigned colour)
{
    unsigned index;
    if (colour >= 1 && colour <= 3)
        index = colour;
    else if (colour >= 17 && colour <= 19)
        index = colour - 12;
    else {
        DbgPrintf(1, "Illegal color =0x%x", colour);
        return;
    }
    // The comparison comes before the store because both the in-job warning and the changed flag
    // depend on it.
    const bool differs = std::memcmp(bGammaTable[index], table, sizeof bGammaTable[index]) != 0;
    if (!StoresOutsideJob(differs, "WARNING: GammaTable set different value in job") || !differs)
        return;
    std::memcpy(bGammaTable[index], table, sizeof bGammaTable[index]);
    // A table for slots 1 to 3 also fills the slot four higher: colour 1 writes slots 1 and 5.
    // Tables for colours 17 to 19 therefore have to be set after those for 1 to 3, or they are
    // overwritten.
    if (index <= 3)
        std::memcpy(bGammaTable[index + 4], table, sizeof bGammaTable[index]);
    // While this is 1, the job's set-up sends the gamma tables again even if the device already
    // got some.
    blGammaTableChanged = 1;
}

// Colour 0 means colours 1 to 3 and colour 16 means 17 to 19, each getting the same table. Another
// number goes to StoreGammaTable as it is, which checks its range.
void SetGammaTables(const uint8_t* table, unsigned colour)
{
    if (colour == 0 || colour == 16) {
        for (unsigned c = colour + 1; c <= colour + 3; ++c)
            StoreGammaTable(table, c);
    } else {
        StoreGammaTable(table, colour);
    }
}

// The device's form of a sensor's areas: index, count and positions, big-endian.
std::vector<uint8_t> ConcernAreaBytes(const UltraSonicConcernArea* area)
{
    // An item is two 32-bit positions behind a 4-byte head, so 3 items take 4 + 24 = 28 bytes. No
    // items give an empty vector, which SendUltraSonicConcernArea takes as the removal of the
    // stored record.
    std::vector<uint8_t> bytes(area->ItemCount ? 4 + 8u * area->ItemCount : 0);
    if (bytes.empty())
        return bytes;
    PutBe(bytes.data(), area->Index, 2);
    PutBe(bytes.data() + 2, area->ItemCount, 2);
    for (unsigned i = 0; i < 2u * area->ItemCount; ++i) {
        uint32_t position;
        // Copying byte by byte keeps the read valid at any alignment of the caller's record.
        std::memcpy(&position, reinterpret_cast<const uint8_t*>(area->AreaPosition) + 4 * i, sizeof position);
        PutBe(bytes.data() + 4 + 4 * i, position, 4);
    }
    return bytes;
}

// Reads the values back from the device's form, so the log shows what is kept for sending. An
// empty record has no head to read and logs nothing.
void LogConcernArea(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return;
    DbgPrintf(1, " Index=%d", static_cast<int>(Be(bytes.data(), 2)));
    DbgPrintf(1, " ItemCount=%d", static_cast<int>(Be(bytes.data() + 2, 2)));
    for (size_t at = 4; at < bytes.size(); at += 4)
        DbgPrintf(1, " AreaPosition[%d]=%d", static_cast<int>((at - 4) / 4), static_cast<int>(Be(bytes.data() + at, 4)));
}

// No length is stored beside a slot's buffer; it is worked out from the big-endian count in bytes
// 2 and 3, so that count must match the allocation. A null slot has size 0, the size of an empty
// record.
unsigned ConcernAreaSize(const uint8_t* buffer) { return buffer ? 4 + 8u * Be(buffer + 2, 2) : 0; }

// The caller owns the array and frees it with delete[]. The size is written before the allocation,
// so after a bad_alloc it must be reset, as StoreImprinterSettings does through FreeImprinterData.
uint8_t* CopyOut(const std::vector<uint8_t>& bytes, uint32_t* size)
{
    *size = static_cast<uint32_t>(bytes.size());
    if (bytes.empty())
        return nullptr;
    uint8_t* copy = new uint8_t[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

// Resets each pointer together with its size, so a second call does no harm and no size is left
// without its data.
void FreeImprinterData()
{
    delete[] pDriverParameterImprinter_SendDigitFont;
    pDriverParameterImprinter_SendDigitFont = nullptr;
    dwImprinterSendDigitFontSize = 0;
    delete[] pDriverParameterImprinter_SendDateTimeSymbolData;
    pDriverParameterImprinter_SendDateTimeSymbolData = nullptr;
    dwImprinterSendDateTimeSymbolSize = 0;
    delete[] pImprinterPrintOutDataBuffer;
    pImprinterPrintOutDataBuffer = nullptr;
    dwImprinterPrintOutDataSize = 0;
}

// The sizes are compared first, which keeps memcmp inside both buffers. Two empty blocks are equal
// without the stored pointer, possibly null, being used.
bool SameData(const std::vector<uint8_t>& bytes, const uint8_t* stored, uint32_t size)
{
    return bytes.size() == size && (bytes.empty() || std::memcmp(bytes.data(), stored, size) == 0);
}

// Both sides already hold the numbers in the device's byte order, so plain comparison is enough.
bool SameAsStored(const ImprinterSettings& s)
{
    return std::memcmp(s.enable, DriverParameterImprinter_Enable, sizeof s.enable) == 0 &&
           SameData(s.font, pDriverParameterImprinter_SendDigitFont, dwImprinterSendDigitFontSize) &&
           SameData(s.symbols, pDriverParameterImprinter_SendDateTimeSymbolData, dwImprinterSendDateTimeSymbolSize) &&
           SameData(s.printOut, pImprinterPrintOutDataBuffer, dwImprinterPrintOutDataSize) &&
           s.countInitialValue == dwImprinterCountInitialValue && s.countLength == dwImprinterCountLength &&
           s.countYPosition == dwImprinterCountYPosition && s.printOutYPosition == dwImprinterPrintOutYPosition &&
           s.dateTimeYPosition == dwImprinterDateTimeYPosition;
}

// Replaces the stored settings as a whole. The enable record is cleared first and written only
// after the three copies exist, so a failed allocation leaves the imprinter off and without data.
void StoreImprinterSettings(const ImprinterSettings& s)
{
    FreeImprinterData();
    std::memset(DriverParameterImprinter_Enable, 0, sizeof DriverParameterImprinter_Enable);
    try {
        pDriverParameterImprinter_SendDigitFont = CopyOut(s.font, &dwImprinterSendDigitFontSize);
        pDriverParameterImprinter_SendDateTimeSymbolData = CopyOut(s.symbols, &dwImprinterSendDateTimeSymbolSize);
        pImprinterPrintOutDataBuffer = CopyOut(s.printOut, &dwImprinterPrintOutDataSize);
    } catch (const std::bad_alloc&) {
        // Frees the copies made before the one that failed and resets the sizes that CopyOut had
        // already written.
        FreeImprinterData();
        throw;
    }
    std::memcpy(DriverParameterImprinter_Enable, s.enable, sizeof s.enable);
    dwImprinterCountInitialValue = s.countInitialValue;
    dwImprinterCountLength = s.countLength;
    dwImprinterCountYPosition = s.countYPosition;
    dwImprinterPrintOutYPosition = s.printOutYPosition;
    dwImprinterDateTimeYPosition = s.dateTimeYPosition;
}

}  // namespace

// With two glyphs of widths 3 and 5 the sum is 8 and the block has 2 + 4 + 16 = 22 bytes. The
// caller must supply `count` codes and widths and 16 glyph bytes in that case; nothing here can
// check their length.
std::vector<uint8_t> ImprinterGlyphBlock(uint8_t header, const uint8_t* codes, const uint8_t* widths, unsigned count,
                                         const uint8_t* glyphs)
{
    unsigned widthSum = 0;
    for (unsigned i = 0; i < count; ++i)
        widthSum += widths[i];
    std::vector<uint8_t> block;
    block.reserve(2 + 2 * count + 2 * widthSum);
    block.push_back(header);
    block.push_back(0);
    for (unsigned i = 0; i < count; ++i) {
        block.push_back(codes[i]);
        block.push_back(widths[i]);
    }
    block.insert(block.end(), glyphs, glyphs + 2 * widthSum);
    return block;
}

bool ImprinterKindFits(unsigned kind, uint8_t format)
{
    // Bit f: format f prints that kind.
    static const uint8_t kFormats[8] = {0x5A, 0x6C, 0x48, 0x50, 0x60, 0x40, 0x7E, 0x7E};
    // The bounds are tested before the table is used: `kind` indexes its eight rows, and a row has
    // no bit for a format above 7.
    return kind < 8 && format < 8 && (kFormats[kind] >> format & 1);
}

ImprinterBuild BuildImprinterSettings(const ImprinterParameter* record, const void* font, const void* printOut,
                                      const void* symbols, const uint8_t* pageSettings, unsigned pageSettingCount,
                                      ImprinterSettings* out)
{
    *out = ImprinterSettings();
    ImprinterParameter p;
    std::memset(&p, 0, sizeof p);
    // A short record leaves the remaining fields zero, which switches those parts off; a longer
    // one is cut to the size of the struct.
    std::memcpy(&p, record, std::min<size_t>(record->dwSize, sizeof p));
    uint8_t* enable = out->enable;
    // Only the enable record is cleared. Its byte 0 is then 0, so the IO thread sends none of the
    // blocks that stay in `out`.
    const auto refuse = [enable] {
        std::memset(enable, 0, sizeof out->enable);
        return ImprinterBuild::Refused;
    };

    // A record that asks for nothing is accepted and gives empty settings, which is how a caller
    // switches the imprinter off.
    if (!p.blCounter && !p.blPrintOut && !p.bDateTimeFormat)
        return ImprinterBuild::Done;
    // Byte 0 is the overall switch that the IO thread tests before it sends any imprinter data;
    // bytes 1 to 4 switch the parts.
    enable[0] = 1;
    if (p.blCounter) {
        enable[1] = 1;
        out->countInitialValue = DeviceToHostDWORD(p.dwCounterInitialValue);
        out->countLength = DeviceToHostDWORD(p.bCounterLength);
        out->countYPosition = DeviceToHostDWORD(p.dwCounterYPosition);
    }
    // The counter and the date-time share the ten digit glyphs, so either of them needs the font.
    if (p.blCounter || p.bDateTimeFormat) {
        if (!font)
            return refuse();
        out->font = ImprinterGlyphBlock(p.bDigitFontHeader, p.bDigitCode, p.bDigitWidth, 10,
                                        static_cast<const uint8_t*>(font));
    }
    if (p.blPrintOut) {
        // A null source is accepted with size 0: the print-out is then enabled with an empty
        // block.
        if (!printOut && p.dwPrintOutDataSize)
            return refuse();
        enable[2] = 1;
        const auto* data = static_cast<const uint8_t*>(printOut);
        out->printOut.assign(data, data + (data ? p.dwPrintOutDataSize : 0));
        out->printOutYPosition = DeviceToHostDWORD(p.dwPrintOutYPosition);
    }
    if (p.bDateTimeFormat) {
        // Holds the format number itself, not just a flag.
        enable[3] = p.bDateTimeFormat;
        out->dateTimeYPosition = DeviceToHostDWORD(p.dwDateTimeYPosition);
        // The symbols are optional. Without them the block stays empty, and the IO thread leaves
        // out that transfer.
        if (symbols)
            out->symbols = ImprinterGlyphBlock(p.bDateTimeFontHeader, p.bDateTimeSymbolCode, p.bDateTimeSymbolWidth,
                                               6, static_cast<const uint8_t*>(symbols));
    }
    if (p.blPageSetting) {
        enable[4] = 1;
        // Gathers one bit per date-time kind used by the page settings. The byte 0x38 has bit 3
        // set and kind 0x38 >> 4 = 3, so it sets bit 3 here.
        uint8_t usedKinds = 0;
        bool fits = true;
        for (unsigned i = 0; i < pageSettingCount; ++i) {
            const uint8_t s = pageSettings[i];
            // Bits 0, 1 and 3 of a page-setting byte call for the print-out, the counter and the
            // date-time. Each must be switched on in this same record, or the whole record is
            // refused.
            if ((s & 0x01) && !p.blPrintOut)
                fits = false;
            if ((s & 0x02) && !p.blCounter)
                fits = false;
            if (s & 0x08) {
                // The kind is limited to 7 because `usedKinds` has eight bits; 0x88 would give
                // kind 8 and is refused.
                if (!p.bDateTimeFormat || s >> 4 > 7)
                    fits = false;
                else
                    usedKinds |= static_cast<uint8_t>(1u << (s >> 4));
            }
        }
        for (unsigned kind = 0; kind < 8; ++kind)
            if ((usedKinds >> kind & 1) && !ImprinterKindFits(kind, p.bDateTimeFormat))
                fits = false;
        if (!fits) {
            DbgPrintf(1, "The datetime setting is out of the scope of the SetImprinterParameter defined.");
            return refuse();
        }
    }
    return ImprinterBuild::Done;
}

QXAPI uint8_t SwitchStrip(uint16_t colour)
{
    return RunExport("=> SwitchStrip", "<= SwitchStrip ret=%d", kExportPlain, [colour] {
        DbgPrintf(1, " Color=%d", colour);
        // Inside a job a different colour is only logged, and the call still returns 1. The stored
        // colour goes to the device with the next job's set-up.
        if (StoresOutsideJob(colour != wStripColor, "WARNING: AP set different switch Color"))
            wStripColor = colour;
        return uint8_t{1};
    });
}

QXAPI uint8_t SetSpeedMode(uint8_t mode)
{
    DbgPrintf(1, "=> SetSpeedMode Mode=%d", mode);
    // Any nonzero mode counts as 1. Without a scanner nothing is kept, yet the call succeeds; the
    // IO thread reads the mode once, when a job starts.
    if (pScanner)
        pScanner->SetQualityMode(mode != 0);
    DbgPrintf(1, "<= SetSpeedMode");
    return 1;
}

QXAPI uint8_t TuneScanLength(uint16_t direction, uint16_t line, uint8_t portion)
{
    return RunExport("=> TuneScanLength", "<= TuneScanLength ret=%d", kExportPlain, [=] {
        DbgPrintf(1, "Portion=%d Direction=%d line=%d", portion, direction, line);
        // There are four portions, 0 to 3; a higher one changes nothing and still returns 1.
        if (portion > 3)
            return uint8_t{1};
        const bool differs = line != wTuneScanLength[portion] && direction != wTuneScanDirection[portion];
        if (StoresOutsideJob(differs)) {
            // Kept until the job's set-up, where portion 0 is sent together with 3, and 1 together
            // with 2.
            wTuneScanLength[portion] = line;
            wTuneScanDirection[portion] = direction;
        }
        return uint8_t{1};
    });
}

// The last argument is not used: the caller must supply as many bytes as one slot of bGammaTable
// holds.
QXAPI uint8_t SetGammaTable(const uint8_t* table, uint8_t colour, uint16_t)
{
    return RunExport("=> SetGammaTable", "<= SetGammaTable ret=%d", kExportPlain, [=] {
        CheckExportArgument(table);
        SetGammaTables(table, colour);
        return uint8_t{1};
    });
}

QXAPI uint8_t SetGamma16BitTable(const uint16_t* table, uint8_t colour)
{
    return RunExport("=> SetGamma16BitTable", "<= SetGamma16BitTable ret=%d", kExportPlain, [=] {
        CheckExportArgument(table);
        uint8_t high[256];
        // Keeps the high byte without rounding, so 0x12FF becomes 0x12. The caller must supply 256
        // entries.
        for (unsigned i = 0; i < sizeof high; ++i)
            high[i] = static_cast<uint8_t>(table[i] >> 8);
        SetGammaTables(high, colour);
        return uint8_t{1};
    });
}

QXAPI uint8_t GetADFStatus(uint8_t* status)
{
    return RunExport("=> GetADFStatus", "<= GetADFStatus ret=%d", kExportDevice, [status] {
        CheckExportArgument(status);
        // The IO thread uses the transport during a job, so the answer is the last known status
        // and no media check is sent.
        if (blAPJobWorking) {
            *status = bLastADFStatus;
            DbgPrintf(1, " Job is working, return last status= %x", bLastADFStatus);
            return uint8_t{1};
        }
        // A feeder that can be taken off and is not attached gives status 0 without a command.
        // bLastADFStatus keeps its earlier value on this path.
        if (pScanner->GetFeature(kFeatureDetachableFeeder) && (InquiryData[93] & 0x80) &&
            !(bAccessoriyState[0] & 1)) {
            *status = 0;
            DbgPrintf(1, " ADF not connected , return no paper");
            return uint8_t{1};
        }
        // Cleared first so that an old status does not outlive this check; the caller's byte is
        // written only when the check succeeds.
        bLastADFStatus = 0;
        return Locked([status] {
            if (!pIo->MediaCheck(0, 1, &bLastADFStatus))
                return uint8_t{0};
            *status = bLastADFStatus;
            DbgPrintf(1, " media check return status= %x", bLastADFStatus);
            return uint8_t{1};
        });
    });
}

QXAPI uint8_t GetImprinterStatus(uint8_t* status)
{
    return RunExport("=> GetImprinterStatus", "<= GetImprinterStatus ret=%d", kExportDevice, [status] {
        CheckExportArgument(status);
        *status = 0;
        // Without an endorser the call succeeds with status 0.
        if (!pIo->GetEndorserStatus())
            return uint8_t{1};
        return Locked([status] {
            uint8_t command[IoObject::kBlockSize] = {IoObject::kRead, 0, 0x46, 0, 0, 0, 0, 0, 43, 0};
            // This length must agree with the 43 in byte 8 of the command. Only the top bit of the
            // first byte is reported, so the status is 0 or 1.
            uint8_t answer[43] = {};
            if (!pIo->ImprinterDoIo(command, answer, sizeof answer, 0))
                return uint8_t{0};
            *status = answer[0] >> 7;
            DbgPrintf(1, " imprinter status return status= %x", *status);
            return uint8_t{1};
        });
    });
}

QXAPI uint8_t SetBatchScanParameter(BatchScanParameter* parameter)
{
    return RunExport("=>SetBatchScanParameter", "<=SetBatchScanParameter out = %i", kExportPlain, [parameter] {
        // A null pointer resets the limits to zero instead of failing.
        if (parameter) {
            DbgPrintf(1, " User.dwReferencePageCount=%d", static_cast<int>(parameter->dwReferencePageCount));
            DbgPrintf(1, " User.dwMaximumCachePage=%d", static_cast<int>(parameter->dwMaximumCachePage));
            DbgPrintf(1, " User.dwMaximumCacheSize=%d", static_cast<int>(parameter->dwMaximumCacheSize));
            DbgPrintf(1, " User.dwMaximumCacheSizeHighDWORD=%d",
                      static_cast<int>(parameter->dwMaximumCacheSizeHighDWORD));
            // The limits are applied to the copy, so the caller's record keeps what it asked for.
            gBatchScanParameter = *parameter;
            // A request for 1073741824 is kept as 536870912, while smaller values stay as they
            // are.
            gBatchScanParameter.dwMaximumCacheSize = std::min(gBatchScanParameter.dwMaximumCacheSize, kCacheSizeLimit);
            gBatchScanParameter.dwMaximumCacheSizeHighDWORD = 0;
            gBatchScanParameter.dwReferencePageCount =
                std::min(gBatchScanParameter.dwReferencePageCount, kReferencePageLimit);
        } else {
            std::memset(&gBatchScanParameter, 0, sizeof gBatchScanParameter);
        }
        // Logs what was kept after the limits, to set beside the caller's values above.
        const BatchScanParameter& kept = gBatchScanParameter;
        DbgPrintf(1, " Driver.dwReferencePageCount=%d", static_cast<int>(kept.dwReferencePageCount));
        DbgPrintf(1, " Driver.dwMaximumCachePage=%d", static_cast<int>(kept.dwMaximumCachePage));
        DbgPrintf(1, " Driver.dwMaximumCacheSize=%d", static_cast<int>(kept.dwMaximumCacheSize));
        DbgPrintf(1, " Driver.dwMaximumCacheSizeHighDWORD=%d", static_cast<int>(kept.dwMaximumCacheSizeHighDWORD));
        return uint8_t{1};
    });
}

QXAPI uint8_t SendUltraSonicConcernArea(UltraSonicConcernArea* area)
{
    return RunExport("=> SendUltraSonicConcernArea", "<= SendUltraSonicConcernArea ret=%d", kExportPlain, [area] {
        CheckExportArgument(area);
        // The index is used on the array right below without another test, so FailExport must not
        // return here.
        if (!(InquiryData[128] & 0x01) || !(InquiryData[133] & 0x04) || !ppUltraSonicConcernAreaParameterArray ||
            area->Index >= bUltraSonicSensorCount)
            FailExport(151, 2005);
        // A reference to the array's entry, so that the delete and the allocation below change the
        // entry itself.
        uint8_t*& slot = ppUltraSonicConcernAreaParameterArray[area->Index];
        const unsigned oldSize = ConcernAreaSize(slot);
        const std::vector<uint8_t> bytes = ConcernAreaBytes(area);
        DbgPrintf(1, " NewBufferSize=%d OldBufferSize=%d", static_cast<int>(bytes.size()), static_cast<int>(oldSize));
        LogConcernArea(bytes);
        // The IO thread sends the buffers while a job runs.
        if (!StoresOutsideJob(!SameData(bytes, slot, oldSize)))
            return uint8_t{1};
        // A buffer of the same size is used again. Otherwise the slot becomes null before the new
        // allocation, so a failure leaves no dangling pointer, and the IO thread sends this sensor
        // an area without items.
        if (bytes.size() != oldSize) {
            delete[] slot;
            slot = nullptr;
        }
        if (bytes.empty())
            return uint8_t{1};
        if (!slot)
            slot = new uint8_t[bytes.size()];
        std::memcpy(slot, bytes.data(), bytes.size());
        return uint8_t{1};
    });
}

QXAPI uint8_t Send2DConvolutionFilter(uint8_t enable, const uint8_t* coefficients)
{
    return RunExport("=> Send2DConvolutionFilter", "<= Send2DConvolutionFilter ret=%d", kExportPlain, [=] {
        // A value other than 0 and 1 leaves the stored filter as it is and returns 1.
        if (enable == 0) {
            std::memset(bTamrikASICSend2DConvolutionData, 0, sizeof bTamrikASICSend2DConvolutionData);
        } else if (enable == 1) {
            CheckExportArgument(coefficients);
            // Byte 0 is the driver's own switch: the IO thread tests it and sends only the bytes
            // after it.
            bTamrikASICSend2DConvolutionData[0] = 1;
            // Packs 24 coefficients two to a byte, three bits each: 5 and 3 become 0x53. Higher
            // bits of a coefficient are dropped.
            for (unsigned i = 0; i < 12; ++i)
                bTamrikASICSend2DConvolutionData[1 + i] =
                    static_cast<uint8_t>((coefficients[2 * i] & 7) << 4 | (coefficients[2 * i + 1] & 7));
        }
        return uint8_t{1};
    });
}

QXAPI uint8_t ResetIntelligentMultiFeedData()
{
    return RunExport("=> ResetIntelligentMultiFeedData", "<= ResetIntelligentMultiFeedData ret=%d", kExportDevice,
                     [] { return SendZeros(kTypeMultiFeedReset, 0); });
}

// Mode 0 reads the device's data into the buffer and mode 1 sends the buffer; another mode does
// nothing and returns 1. The first four bytes are a count, in host order for the caller and
// big-endian for the device.
QXAPI uint8_t ManageIntelligentMultiFeedData(uint8_t mode, uint32_t size, uint32_t* buffer)
{
    return RunExport("=> ManageIntelligentMultiFeedData", "<= ManageIntelligentMultiFeedData ret=%d", kExportDevice,
                     [=] {
                         DbgPrintf(1, "Mode = %d Size = %d", mode, static_cast<int>(size));
                         CheckExportArgument(buffer, size);
                         auto* bytes = reinterpret_cast<uint8_t*>(buffer);
                         return Locked([=] {
                             if (mode == 0) {
                                 if (size)
                                     std::memset(bytes, 0, size);
                                 if (!pIo->Read(bytes, size, kTypeMultiFeedData, 0))
                                     return uint8_t{0};
                                 if (size >= 4) {
                                     uint32_t count = Be(bytes, 4);
                                     // A count of 4 or less is given to the caller as 0; 5 and
                                     // above pass unchanged.
                                     if (count <= 4)
                                         count = 0;
                                     std::memcpy(bytes, &count, sizeof count);
                                     DbgPrintf(1, "Read Size = %d", static_cast<int>(count));
                                 }
                             } else if (mode == 1) {
                                 if (size >= 4) {
                                     uint32_t count;
                                     std::memcpy(&count, bytes, sizeof count);
                                     // Converted in the caller's own buffer, which keeps the
                                     // device's byte order after the call.
                                     PutBe(bytes, count, 4);
                                 }
                                 return uint8_t{pIo->Send(bytes, size, kTypeMultiFeedData, 0)};
                             }
                             return uint8_t{1};
                         });
                     });
}

QXAPI uint8_t SaveIntelligentMultiFeedState()
{
    return RunExport("=> SaveIntelligentMultiFeedState", "<= SaveIntelligentMultiFeedState ret=%d", kExportDevice,
                     [] { return SendZeros(kTypeMultiFeedSave, 1); });
}

QXAPI uint8_t DoEjectPaperAfterScan(uint8_t eject)
{
    return RunExport("=> DoEjectPaperAfterScan", "<= DoEjectPaperAfterScan ret=%d", kExportDevice, [eject] {
        // The low four bits go into byte 0 and bit 4 into byte 1: 0x13 sends 3 and 1. The upper
        // three bits are dropped.
        uint8_t data[4] = {static_cast<uint8_t>(eject & 0x0F), static_cast<uint8_t>(eject >> 4 & 1), 0, 0};
        return Locked([&data] { return uint8_t{pIo->Send(data, sizeof data, kTypeEject, 0)}; });
    });
}

QXAPI uint8_t SetImprinterParameter(ImprinterParameter* parameter, void* font, void* printOut, void* symbols)
{
    return RunExport("=> SetImprinterParameter", "<= SetImprinterParameter ret=%d", kExportPlain, [=] {
        const bool inJob = blAPJobWorking != 0;
        if (!parameter) {
            // A null record clears the stored settings outside a job, and the call fails all the
            // same.
            if (!inJob)
                StoreImprinterSettings(ImprinterSettings());
            FailExport(151, 2005);
        }
        ImprinterSettings settings;
        ImprinterBuild built;
        try {
            built = BuildImprinterSettings(parameter, font, printOut, symbols,
                                           pDriverParameterImprinter_PageSettingParameter,
                                           wDriverParameterImprinter_PageSettingparameter_Num, &settings);
        } catch (const std::bad_alloc&) {
            // The old settings are dropped as well, so no later job prints with them. Storing
            // empty settings allocates nothing, so it works when memory has run out.
            if (!inJob)
                StoreImprinterSettings(ImprinterSettings());
            throw;
        }
        // The IO thread sends the stored blocks while a job runs.
        if (!StoresOutsideJob(!SameAsStored(settings)))
            return built == ImprinterBuild::Done ? uint8_t{1} : (FailExport(151, 2005), uint8_t{0});
        // A refused build is stored too: its cleared enable record switches the imprinter off
        // before the call fails.
        StoreImprinterSettings(settings);
        if (built == ImprinterBuild::Refused)
            FailExport(151, 2005);
        return uint8_t{1};
    });
}
