// Buttons, raw-data and flash-RAM services.
#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "DeviceService.h"
#include "ImageProcess.h"
#include "QxExport.h"
#include "RawDataControl.h"

// Chosen by SendRawDataControl and read by the calibration and flash services. It starts as 1, so
// those services take the PRNU path until a control record has been sent.
uint8_t blUsePRNU = 1;
// The caller's control record in host order, kept for the calibration and flash-information calls
// that follow.
uint8_t SavedRawDataControl[32];
// The last control block as sent, its first word big-endian. ReadRaw takes the kind and the factor
// from here.
uint8_t struControlRawData[16];
// The last format answer, its first five words in host order. ReadRaw takes the pixels per line
// from word 0.
uint8_t struRawDataFormat[32];
// The format answer of the last PRNU calibration, kept apart so that a SendControlRawData in
// between does not change the sizes ReadFlashRAMInfo reports.
uint8_t PrnuRawDataFormat[32];

namespace {

constexpr Device_Features kFeaturePRNU = 37;

constexpr unsigned kButtonRecordSize = 24;
constexpr unsigned kButtonReportSize = 16;
constexpr unsigned kInquirySize = 165;
constexpr unsigned kInqButtons = 50;
constexpr uint8_t kInqHasButtons = 0x40;
constexpr unsigned kInqButtonCount = 92;
constexpr uint32_t kPushButtons = 3;
constexpr unsigned kInqColorPlanes = 94;
constexpr uint8_t kInqPlanesPacked = 0x40;

// Raw-data control record and block.
enum : unsigned {
    // The kRecord offsets index the caller's 32-byte record, the kBlock offsets the 16-byte block
    // built from it.
    kRecordOffset = 8,
    kRecordKind = 16,
    kRecordOption = 17,
    kBlockKind = 8,
    kBlockValue = 9,
    kBlockFactor = 10,
    kBlockOption = 11,
};
constexpr unsigned kControlBlockSize = sizeof struControlRawData;
constexpr unsigned kFormatSize = sizeof struRawDataFormat;
constexpr unsigned kOffsetBlockSize = 8;
constexpr uint8_t kKindColorPlanes = 4;

// Flash-RAM information record.
constexpr unsigned kFlashInfoSize = 40;
constexpr unsigned kCaliFormatSize = 32;
enum : unsigned {
    kInfoBytesPerChannel = 0,
    kInfoFlags = 1,
    kInfoFlashSize = 6,
    kInfoDataSize = 10,
};
constexpr uint8_t kInfoFlagAlways = 0x04;
constexpr uint32_t kPrnuFlashSize = 0x00AABBCC;

uint16_t HostWord(const uint8_t* at)
{
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

void PutHost(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// The five words of a format answer to host order.
void FormatToHost(uint8_t* format)
{
    // Converts in place, so it must run once per answer; on a little-endian host a second pass
    // would swap the words back.
    for (unsigned at = 0; at <= 8; at += 2) {
        const uint16_t v = static_cast<uint16_t>(Be(format + at, 2));
        std::memcpy(format + at, &v, 2);
    }
}

// SEND 0x93 of a control block whose first word is in host order, READ 0x99
// of its format into `format`; the state keeps both.
bool ControlExchange(const uint8_t* block, uint8_t* format)
{
    // The first word is swapped in the kept copy only, so the caller's block stays in host order.
    // After a failed exchange the kept block is already the new one, while `format` is untouched.
    std::memcpy(struControlRawData, block, kControlBlockSize);
    PutBe(struControlRawData, HostWord(block), 2);
    if (!pIo->Send(struControlRawData, kControlBlockSize, kTypeRawControl, 0) ||
        !pIo->Read(struRawDataFormat, kFormatSize, kTypeRawFormat, IoObject::kDefaultQualifier, 0))
        return false;
    FormatToHost(struRawDataFormat);
    std::memcpy(format, struRawDataFormat, kFormatSize);
    return true;
}

// READ 0x9A into `buffer`; with the colour planes packed by the host, only
// whole lines within `size` run through the pack and at most `size` bytes
// come back.
bool ReadRaw(uint8_t* buffer, uint32_t size)
{
    // Depends on the state left by the last ControlExchange, so a control block has to go out
    // before raw data is read.
    const uint32_t pixels = HostWord(struRawDataFormat);
    const bool pack = (InquiryData[kInqColorPlanes] & kInqPlanesPacked) && struControlRawData[kBlockKind] == kKindColorPlanes;
    CImageProcess chain;
    if (pack) {
        CImageProcess_Parameter_Pixel parameter{pixels};
        const CImageProcess_InitializeParameter step{kStageBrisollColorPack, &parameter};
        // The pack step is set up before the read, so a setup failure is reported before any data
        // is fetched.
        if (!chain.Initialize(1, &step))
            FailExport(chain.dwStatus, chain.dwStatusLong);
    }
    uint32_t got = 0;
    if (!pIo->ReadImage(buffer, nullptr, size, kTypeRawData, &got))
        return false;
    if (!pack)
        return true;
    const uint64_t line = uint64_t(pixels) * 3;
    const uint64_t asked = line * struControlRawData[kBlockFactor];
    // Example: 100 pixels make a line of 300 bytes. With size 1000 three whole lines fit, 900
    // bytes, but a factor of 2 asks for 600, so 600 bytes are packed.
    const uint32_t in = static_cast<uint32_t>(std::min<uint64_t>(asked, size / line * line));
    // With less than one whole line of room, or a factor of 0, the data stays as it was read.
    if (in == 0)
        return true;
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    if (!chain.Process(buffer, in, &out, &outSize))
        FailExport(chain.dwStatus, chain.dwStatusLong);
    // The copy is capped at `size` so that a larger output cannot run past the caller's buffer.
    std::memmove(buffer, out, std::min(outSize, size));
    return true;
}

}  // namespace

QXAPI uint8_t InitialButton(void* record)
{
    return RunService("InitialButton", [record] {
        CheckExportArgument(record);
        // Cleared before the inquiry, so a failure leaves zeros. A device without buttons also
        // leaves zeros but still returns 1.
        std::memset(record, 0, kButtonRecordSize);
        uint8_t inquiry[kInquirySize] = {};
        if (!DeviceCommands([&] { return pIo->Inquiry(inquiry, sizeof inquiry); }))
            return uint8_t{0};
        if (inquiry[kInqButtons] & kInqHasButtons) {
            const uint16_t count = inquiry[kInqButtonCount];
            auto* out = static_cast<uint8_t*>(record);
            PutHost(out, kPushButtons);
            std::memcpy(out + 4, &count, 2);
        }
        return uint8_t{1};
    });
}

// Answers 1 without using the record or the device.
QXAPI uint8_t CheckPushButton(void*) { return RunService("CheckPushButton", [] { return uint8_t{1}; }, kExportPlain); }

QXAPI uint8_t ReadPushButton(void* record)
{
    return RunService("ReadPushButton", [record] {
        CheckExportArgument(record);
        auto* out = static_cast<uint8_t*>(record);
        // The device belongs to the running job.
        if (blAPJobWorking) {
            std::memset(out, 0, kButtonReportSize);
            return uint8_t{1};
        }
        // Bytes 0 to 7 are not cleared here, so after a failed query they may still hold what the
        // caller passed in.
        std::memset(out + 8, 0, kButtonReportSize - 8);
        return DeviceCommands([out] { return pIo->GetButtonStatus(out); });
    });
}

QXAPI uint8_t ResetPushButton(void*) { return RunService("ResetPushButton", [] { return uint8_t{1}; }, kExportPlain); }

QXAPI uint8_t SendRawDataControl(void* record)
{
    return RunExport("=> SendRawDataControl", "<= SendRawDataControl", kExportDevice, [record] {
        CheckExportArgument(record);
        // Nothing goes to the device here; the call only picks the path and keeps the record.
        // ShadingCalibration later builds the block from that copy.
        blUsePRNU = pScanner->GetFeature(kFeaturePRNU) ? 1 : 0;
        std::memcpy(SavedRawDataControl, record, sizeof SavedRawDataControl);
        return uint8_t{1};
    });
}

QXAPI uint8_t ShadingCalibration(uint8_t value)
{
    return RunService("ShadingCalibration", [value] {
        const uint8_t* record = SavedRawDataControl;
        uint8_t block[kControlBlockSize] = {};
        // The first 8 bytes go over unchanged; kind and option move from record bytes 16 and 17 to
        // block bytes 8 and 11. The offset at record byte 8 is sent separately, and only without
        // PRNU.
        std::memcpy(block, record, 8);
        block[kBlockKind] = record[kRecordKind];
        block[kBlockValue] = value;
        block[kBlockFactor] = 1;
        block[kBlockOption] = RawDataOption(record[kRecordOption]);
        return DeviceCommands([&] {
            // ControlExchange swaps the first word itself, so the block must still be in host
            // order at this point.
            if (blUsePRNU)
                return ControlExchange(block, PrnuRawDataFormat);
            // Read from the saved record, not from the block, so running these commands again
            // would send the same bytes.
            PutBe(block, HostWord(record), 2);
            int32_t offset;
            std::memcpy(&offset, record + kRecordOffset, 4);
            // The offset goes out as sign and magnitude: -300 has magnitude 0x12C and gives the
            // bytes 80 01 2C, +300 gives 00 01 2C. Subtracting as unsigned also works for the
            // smallest int32_t, whose negation would overflow. Magnitude bits above the 23rd are
            // dropped.
            const uint32_t magnitude = offset < 0 ? 0u - static_cast<uint32_t>(offset) : static_cast<uint32_t>(offset);
            uint8_t offsetBlock[kOffsetBlockSize] = {};
            offsetBlock[2] = static_cast<uint8_t>((offset < 0 ? 0x80 : 0) | (magnitude >> 16 & 0x7F));
            offsetBlock[3] = static_cast<uint8_t>(magnitude >> 8);
            offsetBlock[4] = static_cast<uint8_t>(magnitude);
            return pIo->Send(block, sizeof block, kTypeRawControl, 0) &&
                   pIo->Send(offsetBlock, sizeof offsetBlock, kTypeRawOffset, 0);
        });
    });
}

QXAPI uint8_t ReadFlashRAMInfo(void* record)
{
    return RunService("ReadFlashRAMInfo", [record] {
        CheckExportArgument(record);
        auto* info = static_cast<uint8_t*>(record);
        // Answered without the device from the last PRNU calibration, so ShadingCalibration has to
        // come first for a meaningful data size. Bytes not set here keep the caller's content.
        if (blUsePRNU) {
            info[kInfoBytesPerChannel] = 1;
            info[kInfoFlags] |= kInfoFlagAlways;
            PutHost(info + kInfoFlashSize, kPrnuFlashSize);
            PutHost(info + kInfoDataSize, RawDataBytes(HostWord(PrnuRawDataFormat), SavedRawDataControl[kRecordKind]));
            return uint8_t{1};
        }
        // Both reads go into local buffers, and the caller's record is written only after they
        // succeed.
        uint8_t read[kFlashInfoSize] = {}, format[kCaliFormatSize] = {};
        if (!DeviceCommands([&] {
                return pIo->Read(read, sizeof read, kTypeFlashInfo, IoObject::kDefaultQualifier, 0) &&
                       pIo->Read(format, sizeof format, kTypeCalibrationFormat, IoObject::kDefaultQualifier, 0);
            }))
            return uint8_t{0};
        const uint32_t flash = Be(read + kInfoFlashSize, 4);
        const uint32_t pixels = Be(format, 2), bytesPerChannel = Be(format + 2, 2);
        DbgPrintf(1, "flash size[1]=%d [2]=%d", flash, flash);
        DbgPrintf(1, "califormat pixelPerline=%d byteperchannel=%d", pixels, bytesPerChannel);
        PutHost(read + kInfoFlashSize, flash);
        read[kInfoBytesPerChannel] = static_cast<uint8_t>(bytesPerChannel);
        read[kInfoFlags] |= kInfoFlagAlways;
        // Three channels per pixel: 2 bytes per channel and 5000 pixels give 30000.
        PutHost(read + kInfoDataSize, bytesPerChannel * 3 * pixels);
        std::memcpy(info, read, sizeof read);
        return uint8_t{1};
    });
}

QXAPI uint8_t ReadFlashRAMData(uint8_t* buffer, uint32_t size)
{
    // Fetched before the service frame is entered, hence the null check of its own.
    const uint32_t ccd = pScanner ? pScanner->GetFlashRAMCCDType() : 0;
    return RunService("ReadFlashRAMData", [=] {
        CheckExportArgument(buffer, size);
        // Cleared first, so parts that are not read come back as zeros.
        if (size)
            std::memset(buffer, 0, size);
        return DeviceCommands([=] {
            if (blUsePRNU)
                return ReadRaw(buffer, size);
            if (!pIo->PrepareReadImage())
                return false;
            bool ok = true;
            for (uint32_t at = 0; ok && at < size;) {
                // The last piece is whatever remains; a size of 0 skips the loop.
                const uint32_t piece = std::min(size - at, kFlashPiece);
                DbgPrintf(1, "read 0x6b type %d size=%d", ccd, piece);
                ok = pIo->Read(buffer + at, piece, kTypeFlashData, IoObject::kDefaultQualifier, static_cast<uint8_t>(ccd));
                at += piece;
            }
            // FinishReadImage stands first so that it runs even after a failed piece; with `ok` in
            // front, the short circuit would skip it.
            return pIo->FinishReadImage() && ok;
        });
    });
}

// The first word of `block` is expected in host order. The exchange also sets the state that a
// later ReadRawData works from.
QXAPI uint8_t SendControlRawData(void* block, void* format)
{
    return RunService("SendControlRawData", [=] {
        CheckExportArgument(block);
        CheckExportArgument(format);
        return DeviceCommands([=] { return ControlExchange(static_cast<uint8_t*>(block), static_cast<uint8_t*>(format)); });
    });
}

QXAPI uint8_t ReadRawData(uint8_t* buffer, uint32_t size)
{
    return RunService("ReadRawData", [=] {
        CheckExportArgument(buffer, size);
        return DeviceCommands([=] { return ReadRaw(buffer, size); });
    });
}
