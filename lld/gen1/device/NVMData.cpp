// Non-volatile memory services.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <iterator>
#include <vector>

#include "ByteOrder.h"
#include "Scanner.h"
#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "NVMRecord.h"
#include "NVMTables.h"
#include "QxExport.h"
#include "DriverExports.h"

namespace {

constexpr uint8_t kTypeNVM = 0x69;

}  // namespace

QXAPI uint8_t ReadNVMDataInternal(NVMDATA* record)
{
    // Takes no I/O lock itself; ReadNVMData holds it around this call.
    return RunExport("=> ReadNVMDataInternal", "<= ReadNVMDataInternal ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        // The caller's record changes only with a whole answer.
        NVMDATA read;
        if (!pIo->Read(reinterpret_cast<uint8_t*>(&read), sizeof read, kTypeNVM, 0))
            return uint8_t{0};
        // The swap comes before the copy and the log, so both the caller and LogNVMData get
        // host-order values.
        SwapNVMData(&read);
        std::memcpy(record, &read, sizeof read);
        LogNVMData(record, "NVMData.");
        return uint8_t{1};
    });
}

namespace {

constexpr uint8_t kTypeNVMWrite = 0x85;
// NVMWriteQualifier receives this together with the scanner and gives the qualifier that is really
// sent, so do not pass the constant straight to a write.
constexpr uint16_t kOwnQualifier = 20;
constexpr uint16_t kZRQualifier = 0xF0;
constexpr unsigned kNVMSize = sizeof(NVMDATA);
constexpr uint32_t kEndorserRecordSize = 128;
constexpr uint32_t kMaxEndorserWrite = 56;
constexpr unsigned kInitialValuesSize = sizeof(NVMInitialValues);
constexpr unsigned kSerialSize = sizeof(NVMDATA::SN);

// The endorser record's number fields.
const RecordField kEndorserFields[] = {
    {10, 4, RecordFieldKind::Unsigned, " Roller Count"},
    {14, 4, RecordFieldKind::Unsigned, " Inkjet Count"},
    {18, 4, RecordFieldKind::Unsigned, " Ink Cartidge capacity"},
    {22, 2, RecordFieldKind::Unsigned, " Power Off Time (minute)"},
    {42, 2, RecordFieldKind::Unsigned, " 1st month"},
    {44, 2, RecordFieldKind::Unsigned, " 1st day"},
    {46, 2, RecordFieldKind::Unsigned, " 1st year"},
    {48, 2, RecordFieldKind::Unsigned, nullptr},
    {50, 2, RecordFieldKind::Unsigned, nullptr},
    {52, 2, RecordFieldKind::Unsigned, nullptr},
    {104, 2, RecordFieldKind::Unsigned, " Born month"},
    {106, 2, RecordFieldKind::Unsigned, " Born day"},
    {108, 2, RecordFieldKind::Unsigned, " Born year"},
};
constexpr unsigned kEndorserSerial = 80;

// Byte 8, 0x80, equals kEndorserRecordSize (128). The two have to change together.
const uint8_t kReadEndorserNVMCommand[IoObject::kBlockSize] = {0x28, 0x00, 0x69, 0x00, 0x00,
                                                                0x00, 0x00, 0x00, 0x80, 0x00};

// Leaves the record in device order and takes no lock. ReadNVMData and ReadEndorserNVMData hold
// the lock around it, and only the latter swaps the fields afterwards.
bool ReadEndorserRecord(uint8_t* record)
{
    uint8_t command[IoObject::kBlockSize];
    std::memcpy(command, kReadEndorserNVMCommand, sizeof command);
    return pIo->EndoserDoIo(command, record, kEndorserRecordSize, 0);
}

// The endorser reports its own power-off time.
bool EndorserHasPowerOffTime() { return bEndorserStatus == 1 && (EndorserInquiryData[42] & 0x10); }

// The failure pair a nested export left; `Run` ends with the first one.
struct FirstFailure {
    bool failed = false;
    uint32_t shortStatus = 0, longStatus = 0;

    // Reads the global pair, so it must directly follow the export whose result it gets. Another
    // export in between could leave a different pair there.
    void Note(uint8_t ok)
    {
        if (!ok && !failed) {
            failed = true;
            shortStatus = dwStatus;
            longStatus = dwStatusLong;
        }
    }
    // For a failure found by the caller itself, such as a wrong value read back, when the globals
    // hold nothing about it.
    void Note(uint32_t s, uint32_t l)
    {
        if (!failed) {
            failed = true;
            shortStatus = s;
            longStatus = l;
        }
    }
    uint8_t Result() const
    {
        if (failed)
            FailExport(shortStatus, longStatus);
        return 1;
    }
};

uint8_t* RecordBytes(NVMDATA* record) { return reinterpret_cast<uint8_t*>(record); }
// BornMonth, the first of the six date words.
constexpr unsigned kDatesOffset = offsetof(NVMDATA, BornMonth);

// A nested export failed: its pair stands.
constexpr uint8_t Keep(uint8_t ok) { return ok ? uint8_t{1} : kExportKeepStatus; }

// Turns a host value into big-endian bytes. On a little-endian host the width 2 bytes 2C 01 load
// as 0x012C and go out as 01 2C. Width may be at most 4, the size of the local.
void PutBeBytes(uint8_t* to, const uint8_t* hostValue, unsigned width)
{
    uint32_t v = 0;
    std::memcpy(&v, hostValue, width);
    PutBe(to, v, static_cast<int>(width));
}

// A copy of the caller's initial values: at most its size word's bytes, and 55.
NVMInitialValues TakeInitialValues(const NVMInitialValues* values)
{
    // Zeroed first, so members beyond the caller's size read as 0. With a size word of 40 the last
    // 15 of the 55 bytes stay 0.
    NVMInitialValues taken;
    std::memset(&taken, 0, sizeof taken);
    const unsigned size = std::min<uint32_t>(values->dwSize, kInitialValuesSize);
    std::memcpy(&taken, values, size);
    return taken;
}

}  // namespace

QXAPI uint8_t ReadNVMData(NVMDATA* record)
{
    return RunExport("=> ReadNVMData", "<= ReadNVMData ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        // The record is cleared before the lock is requested, so a caller sees zeros and no old
        // data when the lock or the main read fails.
        std::memset(record, 0, sizeof *record);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        // Keep turns a nested failure into kExportKeepStatus, so the pair set by
        // ReadNVMDataInternal survives this outer export.
        uint8_t ret = Keep(ReadNVMDataInternal(record));
        // With such an endorser, PowerOffTime is taken from bytes 22 and 23 of its record in place
        // of the scanner's own value. This second read is made under the same lock, and its
        // failure fails the whole call.
        if (ret == 1 && EndorserHasPowerOffTime()) {
            uint8_t endorser[kEndorserRecordSize] = {};
            if (ReadEndorserRecord(endorser))
                std::memcpy(&record->PowerOffTime, endorser + 22, 2);
            else
                ret = 0;
        }
        // Reached on success and on failure alike, so that the lock taken above is released. A
        // return placed before this line would keep it held.
        pIo->IoLockEnd();
        return ret;
    });
}

QXAPI uint8_t WriteNVMDataWithQualifier(NVMDATA* record, uint32_t qualifier)
{
    return RunExport("=> WriteNVMDataWithQualifier", "<= WriteNVMDataInternal ret=%d", kExportDevice, [&] {
        CheckExportArgument(record);
        // The qualifier has the block's two bytes.
        if (qualifier > 0xFFFF)
            FailExport(151, kLongParameterError);
        // Logs before the swap, while the record is still in host order, and leaves out the
        // ScanSpeed line.
        LogNVMData(record, "NewNVMData.", "ScanSpeed");
        // Only the copy is swapped. The caller's record stays in host order and can be used again.
        NVMDATA copy = *record;
        SwapNVMData(&copy);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        const bool ok = pIo->Send(reinterpret_cast<uint8_t*>(&copy), kNVMSize, kTypeNVMWrite,
                                  static_cast<uint16_t>(qualifier));
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

QXAPI uint8_t WriteNVMData(NVMDATA* record)
{
    return RunExport("=> WriteNVMData", "<= WriteNVMData ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        // Feature 8 selects qualifier 2, and a model without it gets 0. The lock is taken inside
        // the nested export, not here.
        return Keep(WriteNVMDataWithQualifier(record, pScanner->GetFeature(8) ? 2 : 0));
    });
}

namespace {

// Size of the model's OEM record, 0 without one.
unsigned ZRRecordSize()
{
    // Feature 56 must be present for any record. After that 65 wins over 64, so a model with both
    // gets the long size, and one with neither gets 0.
    if (!pScanner->GetFeature(56))
        return 0;
    if (pScanner->GetFeature(65))
        return kZRLongSize;
    return pScanner->GetFeature(64) ? kZRShortSize : 0;
}

}  // namespace

QXAPI uint8_t ReadZRNVMData(void* record)
{
    return RunExport("=> ReadZRNVMData", "<= ReadZRNVMData ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        bool ok = true;
        // A model without the record skips the transfer, leaves the caller's buffer untouched and
        // still succeeds. Otherwise the data is read straight into that buffer, which must hold
        // the size given by ZRRecordSize.
        if (const unsigned size = ZRRecordSize()) {
            uint8_t* bytes = static_cast<uint8_t*>(record);
            ok = pIo->Read(bytes, size, kTypeNVM, kZRQualifier, 0);
            if (ok)
                SwapZRRecord(bytes, size);
        }
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

QXAPI uint8_t WriteZRNVMData(void* record)
{
    return RunExport("=> WriteZRNVMData", "<= WriteZRNVMData ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        bool ok = true;
        if (const unsigned size = ZRRecordSize()) {
            // Sized for the longer form, so either size fits. The swap works on this copy and
            // leaves the caller's record in host order.
            uint8_t copy[kZRLongSize];
            std::memcpy(copy, record, size);
            SwapZRRecord(copy, size);
            ok = pIo->Send(copy, size, kTypeNVMWrite, kZRQualifier);
        }
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

QXAPI uint8_t TestNVM()
{
    return RunExport("=> TestNVM", "<= TestNVM ret=%d", kExportDevice, [] {
        const uint16_t qualifier = NVMWriteQualifier(*pScanner, kOwnQualifier);
        NVMDATA saved;
        // Nothing has been written yet, so a failed read can leave at once with no restore.
        if (!ReadNVMData(&saved))
            return kExportKeepStatus;
        // Whatever the test does, the saved record goes back.
        FirstFailure first;
        NVMDATA test = saved;
        static const uint16_t kTestDates[6] = {1, 2, 3, 4, 5, 6};
        // Overwrites the six date words with 1 to 6, so BornMonth becomes 1. The remaining fields
        // keep their saved values during the test.
        std::memcpy(RecordBytes(&test) + kDatesOffset, kTestDates, sizeof kTestDates);
        first.Note(WriteNVMDataWithQualifier(&test, qualifier));
        // The read-back runs only if the test write succeeded, and the comparison only if the read
        // did. A mismatch is recorded with 123, as no nested export failed.
        if (!first.failed) {
            NVMDATA back;
            first.Note(ReadNVMData(&back));
            if (!first.failed && std::memcmp(RecordBytes(&back) + kDatesOffset, kTestDates, sizeof kTestDates) != 0)
                first.Note(123, kLongUnknownError);
        }
        // Runs even after a failure above. If this write fails too, its pair is kept only when
        // nothing was noted before.
        first.Note(WriteNVMDataWithQualifier(&saved, qualifier));
        return first.Result();
    });
}

QXAPI uint8_t WriteEndorserNVRAMInternal(uint32_t offset, uint32_t length, uint8_t* data, uint16_t qualifier)
{
    return RunExport("=> WriteEndorserNVRAMInternal", "<= WriteEndorserNVRAMInternal ret=%d", kExportDevice, [&] {
        // The upper limit protects the fixed buffer below: 8 header bytes and 56 data bytes make
        // 64.
        if (!data || length > kMaxEndorserWrite)
            FailExport(151, kLongParameterError);
        uint8_t sent[8 + kMaxEndorserWrite];
        // The header is the offset and the length, both big-endian. Writing 24 bytes at offset 80
        // gives 00 00 00 50 00 00 00 18, and then the data.
        PutBe(sent, offset, 4);
        PutBe(sent + 4, length, 4);
        std::memcpy(sent + 8, data, length);
        uint8_t command[IoObject::kBlockSize] = {0x2A, 0x00, 0xD1, 0x00, 0, 0, 0x00, 0x00, 0, 0x00};
        // The qualifier fills bytes 4 and 5 in big-endian order. Byte 8 counts header and data, so
        // 24 data bytes give 32; the maximum of 64 fits in one byte.
        PutBe(command + 4, qualifier, 2);
        command[8] = static_cast<uint8_t>(length + 8);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        const bool ok = pIo->EndoserDoIo(command, sent, 0, length + 8);
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

QXAPI uint8_t ReadEndorserNVMData(uint8_t* record)
{
    return RunExport("=> ReadEndorserNVMData", "<= ReadEndorserNVMData ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        std::memset(record, 0, kEndorserRecordSize);
        if (!pIo->IoLockStart())
            return uint8_t{0};
        const bool ok = ReadEndorserRecord(record);
        if (ok) {
            // Must come before the log loop, which prints host values.
            SwapRecordFields(record, kEndorserFields, std::size(kEndorserFields));
            for (const RecordField& field : kEndorserFields) {
                if (field.name)
                    DbgPrintf(1, "%s = %d", field.name, static_cast<int>(RecordFieldValue(record, field)));
                // The serial is text and has no row in kEndorserFields, so its line is hooked to
                // the field at offset 46. strnlen limits the print when the text fills its place
                // without a terminator.
                if (field.offset == 46)
                    DbgPrintf(1, " SN = %.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(record) + kEndorserSerial, kSerialSize)),
                              reinterpret_cast<char*>(record) + kEndorserSerial);
            }
        }
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

namespace {

// One pending call of WriteEndorserNVRAMInternal. The value holds at most 24 bytes, already in
// device order; the serial is the longest one used.
struct EndorserWrite {
    uint32_t offset, length;
    uint8_t value[24];
    uint16_t qualifier;
};

// The endorser record of a fresh NVM: counters 0, full ink, dates and serial.
std::vector<EndorserWrite> FreshEndorserWrites(const char* serial, const std::tm& date)
{
    // The code below fills entries by index, so a moved row would get another field's value.
    // Entries that are not filled stay zero and clear their field.
    std::vector<EndorserWrite> w = {
        {10, 4, {}, 18}, {14, 4, {}, 18}, {18, 4, {}, 18}, {42, 2, {}, 20}, {44, 2, {}, 20}, {46, 2, {}, 20},
        {80, 24, {}, 20}, {104, 2, {}, 20}, {106, 2, {}, 20}, {108, 2, {}, 20}, {22, 2, {}, 18},
    };
    // Big-endian, so offset 18 receives 04 4A A2 00.
    PutBe(w[2].value, 72000000, 4);
    std::memcpy(w[6].value, serial, kSerialSize);
    // std::tm counts months from 0 and years from 1900. A tm_mon of 0 is stored as 1, and a
    // tm_year of 124 as 2024.
    PutBe(w[7].value, static_cast<uint32_t>(date.tm_mon + 1), 2);
    PutBe(w[8].value, static_cast<uint32_t>(date.tm_mday), 2);
    PutBe(w[9].value, static_cast<uint32_t>(date.tm_year + 1900), 2);
    // Without this bit the entry for offset 22 is still written, but as zero.
    if (EndorserInquiryData[42] & 0x10) {
        w[10].value[0] = 0xF0;
        w[10].value[1] = 0x00;
    }
    return w;
}

}  // namespace

QXAPI uint8_t InitializeNVM(NVMInitialValues* values)
{
    return RunExport("=> InitializeNVM", "<= InitializeNVM ret=%d", kExportDevice, [values] {
        CheckExportArgument(values);
        // From here on only the copy is used, so members past the caller's stated size are never
        // read from its memory.
        const NVMInitialValues initial = TakeInitialValues(values);
        NVMDATA current;
        // The old record is needed for its edge values, so a failed read stops before any write.
        if (!ReadNVMData(&current))
            return kExportKeepStatus;
        const std::time_t now = std::time(nullptr);
        std::tm date = {};
        localtime_r(&now, &date);

        NVMDATA fresh;
        std::memset(&fresh, 0, sizeof fresh);
        constexpr unsigned kEdges = offsetof(NVMDATA, LeadingEdgeFletbed), kEdgeBytes = 12;
        // Carries over the 12 bytes that start at LeadingEdgeFletbed. Whatever is not set below,
        // such as the scan counters, goes back to 0.
        std::memcpy(RecordBytes(&fresh) + kEdges, RecordBytes(&current) + kEdges, kEdgeBytes);
        fresh.BornMonth = static_cast<uint16_t>(date.tm_mon + 1);
        fresh.BornDay = static_cast<uint16_t>(date.tm_mday);
        fresh.BornYear = static_cast<uint16_t>(date.tm_year + 1900);
        std::memcpy(fresh.SN, initial.SN, kSerialSize);
        fresh.CCDType = initial.CCDType;
        fresh.FunctionCode = initial.FunctionCode;
        // Feature 63 is tested first, so its 14 and 120 win even when the inquiry bit is set too.
        // With neither, both times stay 0.
        if (pScanner->GetFeature(63)) {
            fresh.PowerSavingTime = 14;
            fresh.PowerOffTime = 120;
        } else if (InquiryData[149] & 0x04) {
            fresh.PowerSavingTime = 15;
            fresh.PowerOffTime = 240;
        }
        // The main record goes first. A later failure ends the call but does not undo the writes
        // already made.
        if (!WriteNVMDataWithQualifier(&fresh, NVMWriteQualifier(*pScanner, kOwnQualifier)))
            return kExportKeepStatus;
        if (bEndorserStatus == 1) {
            // The writes are separate exports, each taking the lock for itself, and the first
            // failure skips the rest.
            for (EndorserWrite& w : FreshEndorserWrites(initial.SN, date))
                if (!WriteEndorserNVRAMInternal(w.offset, w.length, w.value, w.qualifier))
                    return kExportKeepStatus;
        }
        if (const unsigned size = ZRRecordSize()) {
            uint8_t record[kZRLongSize];
            const QxDrvDeviceInformation& device = pIo->DeviceInformation;
            // Built from the fresh record and the inquiry data in host order, since WriteZRNVMData
            // does the swap on its own copy.
            BuildZRRecord(record, size, fresh, InquiryData, device.dwKind == kDeviceUsb, device.Id.usb.wVendorId,
                          device.Id.usb.wProductId);
            if (!WriteZRNVMData(record))
                return kExportKeepStatus;
        }
        return uint8_t{1};
    });
}

QXAPI uint8_t CheckNVMData(NVMInitialValues* values)
{
    return RunExport("=> CheckNVMData", "<= CheckNVMData ret=%d", kExportDevice, [values] {
        CheckExportArgument(values);
        const NVMInitialValues initial = TakeInitialValues(values);
        NVMDATA current;
        if (!ReadNVMData(&current))
            return kExportKeepStatus;
        // Compares up to the terminator, or the full field width if there is none. Bytes after the
        // terminator do not matter.
        if (std::strncmp(initial.SN, current.SN, kSerialSize) != 0)
            FailExport(123, kLongUnknownError);
        return uint8_t{1};
    });
}

QXAPI uint8_t SendEdgeData(EdgeData* edges, uint8_t method)
{
    return RunExport("=> SendEdgeData", "<= SendEdgeData ret=%d", kExportDevice, [&] {
        CheckExportArgument(edges);
        DbgPrintf(1, "SendEdgeData : ScanMethod = %i", method);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFLeading = %i", edges->ADFLeading);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFSide = %i", edges->ADFSide);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFReverseLeading = %i", edges->ADFReverseLeading);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFReverseSide = %i", edges->ADFReverseSide);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFFlatbedLeading = %i", edges->ADFFlatbedLeading);
        DbgPrintf(1, "SendEdgeData : EdgeData.ADFFlatbedSide = %i", edges->ADFFlatbedSide);
        // Only the three paper paths have edges.
        if (method != 0 && method != 1 && method != 5)
            return kExportKeepStatus;
        NVMDATA record;
        if (!ReadNVMData(&record))
            return kExportKeepStatus;
        // A method replaces just its own leading and side pair: 0 flatbed, 1 front page, 5 rear
        // page. The whole record was read first because the write sends all of it.
        if (method == 0) {
            record.LeadingEdgeFletbed = edges->ADFFlatbedLeading;
            record.SideEdgeFletbed = edges->ADFFlatbedSide;
        } else if (method == 1) {
            record.LeadingEgdeADFFrontPage = edges->ADFLeading;
            record.SideEdgeADFFrontPage = edges->ADFSide;
        } else {
            record.LeadingEdgeADFRearPage = edges->ADFReverseLeading;
            record.SideEdgeADFRearPage = edges->ADFReverseSide;
        }
        if (!WriteNVMDataWithQualifier(&record, NVMWriteQualifier(*pScanner, kOwnQualifier)))
            return kExportKeepStatus;
        // Models with feature 18 need a successful TestUnit(1) after the write. If it fails, the
        // call returns 0 although the edges are already stored.
        if (!pScanner->GetFeature(18))
            return uint8_t{1};
        if (!pIo->IoLockStart())
            return uint8_t{0};
        const bool ok = pIo->TestUnit(1);
        pIo->IoLockEnd();
        return uint8_t{ok};
    });
}

QXAPI uint8_t SetNVRAMValue(void* value, uint32_t length, uint16_t tag)
{
    return RunExport("=> SetNVRAMValue ", "<= SetNVRAMValue ret=%d", kExportDevice, [&] {
        DbgPrintf(1, " pBuffer=0x%x BufferSize=%d wTag=%04X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(value)), length, tag);
        // An unknown tag counts as success and writes nothing. This comes before the argument
        // check, so the buffer is not looked at.
        if (tag >= kNVMTagCount)
            return uint8_t{1};
        CheckExportArgument(value, length);
        const uint8_t* bytes = static_cast<const uint8_t*>(value);
        // A copy, because kind and offset may be changed below for this call only.
        NVMTag t = NVMTags[tag];
        // PowerOff has no storage of its own. It is settled here as an endorser write or a field
        // of the main record, so the tests below must come after it.
        if (t.kind == NVMTag::PowerOff)
            t.kind = bEndorserStatus == 1 && (EndorserInquiryData[42] & 0x20) ? NVMTag::Endorser : NVMTag::Field;
        if (t.kind == NVMTag::Field && tag == 16)
            t.offset = kPowerOffTimeOffset;
        if (t.kind == NVMTag::Endorser) {
            // For an exact tag a different length is ignored with success. For the others a short
            // buffer fails, and bytes beyond the tag's length are not used.
            if (t.exact && length != t.length)
                return uint8_t{1};
            if (length < t.length)
                FailExport(151, kLongParameterError);
            uint8_t sent[24];
            // A word size of 0 marks raw bytes, copied unchanged. Otherwise the value is converted
            // unit by unit: length 6 with 2-byte words converts at 0, 2 and 4. The length must not
            // exceed the 24 bytes of `sent`.
            if (t.words == 0)
                std::memcpy(sent, bytes, t.length);
            // The test of t.words also ends the loop for raw values, where a step of 0 would never
            // advance.
            for (unsigned at = 0; t.words && at < t.length; at += t.words)
                PutBeBytes(sent + at, bytes + at, t.words);
            return Keep(WriteEndorserNVRAMInternal(t.offset, t.length, sent, t.qualifier));
        }
        NVMDATA record;
        // A tag that is neither Endorser nor Field sends this zeroed record with its own
        // qualifier.
        std::memset(&record, 0, sizeof record);
        if (t.kind == NVMTag::Field) {
            // Added in 64 bits so that a huge length cannot wrap. In 32 bits, offset 10 plus
            // 0xFFFFFFFF would give 9 and pass.
            if (uint64_t{t.offset} + length > kNVMSize)
                FailExport(151, kLongParameterError);
            if (!ReadNVMData(&record))
                return kExportKeepStatus;
            // The caller's bytes go in unchanged, in host order, because WriteNVMDataWithQualifier
            // swaps the whole record later.
            std::memcpy(RecordBytes(&record) + t.offset, bytes, length);
        }
        return Keep(WriteNVMDataWithQualifier(&record, NVMWriteQualifier(*pScanner, t.qualifier)));
    });
}
