/*
 * Drives the imprinter: it reads its status and information, switches its head and motor, and
 * loads what is to be printed. QXSetImprinterParameter checks the caller's settings, and
 * SetParameter turns them into flags and ready-made SEND blocks kept in CImprinter.
 * InternalSetImprinterParameter then sends these to the device, but only if FindImprinter has seen
 * an imprinter before. The flags decide which blocks go out, so they and the blocks must be
 * changed together; PrintNothing clears both and tells the device. Transport results are kept in
 * the imprinter's Status.
 */
#include "Imprinter.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "ScanRecords.h"
#include "Scanner.h"

namespace {

// Data types for IoObject: status and information are read, the others sent. kImprinterFlags
// carries either the flags block or the multi-page block in its place.
enum : uint16_t {
    kImprinterStatus = 0x200,
    kImprinterInformation = 0x201,
    kImprinterParameters = 0x202,
    kImprinterFlags = 0x203,
    kImprinterSymbols = 0x204,
    kImprinterGlyphs = 0x205,
    kImprinterImage = 0x206,
    kImprinterClock = 0x207,
    kImprinterHead = 0x20C,
    kImprinterMotor = 0x20D,
    kJobParameter = 0xB2,
};

// Big-endian fields of the information record.
constexpr unsigned kInfoDWords[] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
// These must not overlap the 32-bit fields, because GetImprinterInfo converts in place and a byte
// covered twice would be swapped twice.
constexpr unsigned kInfoWords[] = {23, 42, 44};

// Leading bytes of a SEND block (0, 0, 1 and the block's length).
constexpr unsigned kBlockHead = 7;

// The length counts the head itself: the 14-byte clock block starts 0, 0, 1, 0, 0, 0, 14. The
// block must have at least kBlockHead bytes.
void PutBlockHead(uint8_t* block, uint32_t length)
{
    block[0] = block[1] = 0;
    block[2] = 1;
    PutBe(block + 3, length, 4);
}

}  // namespace

CImprinter::CImprinter(IoObject* io) : pIoObject(io) {}

// May still send a command, so the IoObject has to outlive the imprinter.
CImprinter::~CImprinter() { PrintNothing(); }

// The flags are cleared first, so that InternalSetImprinterParameter takes its short path and
// sends just a flags block whose last byte is 0.
bool CImprinter::PrintNothing()
{
    blPrintSet = blCounterOn = blImageOn = blDateTimeOn = bDateTimeKind = blMultiPageOn = blPrintEnabled = 0;
    ClearAllData();
    return InternalSetImprinterParameter();
}

// Frees the four blocks and resets their records, so a later call does not delete the same memory
// again. It must run before NewBlock fills a record, as NewBlock overwrites the pointer without
// freeing it.
void CImprinter::ClearAllData()
{
    for (Block* block : {&MultiPage, &Glyph, &Image, &DateTimeSymbol}) {
        delete[] block->pData;
        *block = Block();
    }
}

// Refreshes the ImprinterStatus buffer that FindImprinter, CheckImprinterHead and
// QXGetImprinterAbility take their bytes from. Status is updated after a failed read too.
bool CImprinter::ReadStatus()
{
    bool ok = pIoObject->Read(ImprinterStatus, kImprinterStatusSize, kImprinterStatus);
    Status.SetStatus(pIoObject->GetStatus());
    return ok;
}

bool CImprinter::FindImprinter()
{
    DbgPrintf(1, "=>FindImprinter()");
    bool ok = ReadStatus();
    // Bit 0 of byte 7 reports the imprinter; a failed read counts as none found.
    blImprinterFound = ok ? (ImprinterStatus[7] & 1) : 0;
    DbgPrintf(1, "ImprinterStatus = %d", blImprinterFound);
    DbgPrintf(1, "<=FindImprinter ret=%d", ok);
    return ok;
}

bool CImprinter::CheckImprinterHead()
{
    DbgPrintf(1, "=>CheckImprinterHead()");
    bool ok = true;
    // Without an imprinter the head is not ready, and that is a successful answer with no read. If
    // the read fails, blHeadReady keeps its former value.
    if (!blImprinterFound)
        blHeadReady = 0;
    else if ((ok = ReadStatus()))
        blHeadReady = (ImprinterStatus[7] >> 1) & 1;
    DbgPrintf(1, "ImprinterHeadStatus = %i", blHeadReady);
    DbgPrintf(1, "<=CheckImprinterHead ret=%d", ok);
    return ok;
}

// Reads the record anew on each call, so the conversion below meets device byte order. A null out
// only refreshes ImprinterInfo, and a failed read leaves out untouched.
bool CImprinter::GetImprinterInfo(QX_Imprinter_Info_VER1* out)
{
    DbgPrintf(1, "=>GetImprinterInfo()");
    bool ok = pIoObject->Read(ImprinterInfo, kImprinterInfoSize, kImprinterInformation);
    Status.SetStatus(pIoObject->GetStatus());
    if (ok) {
        for (unsigned at : kInfoDWords) {
            uint32_t value;
            // Copied through a local value because the fields lie at odd offsets such as 3 and 7,
            // where direct 32-bit access would be misaligned.
            std::memcpy(&value, ImprinterInfo + at, 4);
            value = DeviceToHostDWORD(value);
            std::memcpy(ImprinterInfo + at, &value, 4);
        }
        for (unsigned at : kInfoWords) {
            uint16_t value;
            std::memcpy(&value, ImprinterInfo + at, 2);
            value = DeviceToHostWORD(value);
            std::memcpy(ImprinterInfo + at, &value, 2);
        }
        if (out)
            std::memcpy(out->Data, ImprinterInfo, kImprinterInfoSize);
    }
    DbgPrintf(1, "<=GetImprinterInfo ret=%d", ok);
    return ok;
}

// Sends the current settings in a fixed order: clock, flags or multi-page settings, glyphs, image,
// symbols, parameters. With no imprinter found it sends nothing and succeeds.
bool CImprinter::InternalSetImprinterParameter()
{
    DbgPrintf(1, "=>InternalSetImprinterParameter");
    int32_t failure = 0;
    // Remembers the first failure and lets the remaining blocks go out. SendBlock overwrites
    // Status each time, so the remembered value is put back at the end; it is 0 if the sends
    // succeeded.
    auto send = [&](uint8_t* block, unsigned size, uint16_t dataType) {
        if (!SendBlock(block, size, dataType) && !failure)
            failure = Status.GetStatus() ? Status.GetStatus() : QX_UNKNOWN_ERROR;
    };
    if (blImprinterFound) {
        uint8_t flags[8] = {0, 0, 1, 0, 0, 0, 1, 0};
        if (!blPrintSet) {
            send(flags, sizeof flags, kImprinterFlags);
        } else {
            uint8_t clock[14] = {};
            PutBlockHead(clock, sizeof clock);
            const std::time_t now = std::time(nullptr);
            std::tm local = {};
            localtime_r(&now, &local);
            // tm_year counts from 1900 and tm_mon from 0, hence the additions. The year takes two
            // bytes, and month, day, hour, minute and second one each.
            PutBe(clock + 7, static_cast<uint32_t>(local.tm_year + 1900), 2);
            const int fields[] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
            for (unsigned i = 0; i < 5; ++i)
                clock[9 + i] = static_cast<uint8_t>(fields[i]);
            send(clock, sizeof clock, kImprinterClock);

            if (blMultiPageOn && MultiPage.pData) {
                send(MultiPage.pData, MultiPage.dwSize, kImprinterFlags);
            } else {
                // Bit 0 stands for the image, bits 1 and 2 for the counter, bit 3 for date and
                // time with its kind in the upper half. Counter plus kind 2 gives 6 | (8 + 32) =
                // 46.
                flags[7] = static_cast<uint8_t>((blImageOn ? 1 : 0) | (blCounterOn ? 6 : 0) |
                                                (blDateTimeOn ? 8 + (bDateTimeKind << 4) : 0));
                send(flags, sizeof flags, kImprinterFlags);
            }
            // Date and time are printed with the same digit glyphs as the counter, so either one
            // needs this block.
            if ((blCounterOn || blDateTimeOn) && Glyph.pData)
                send(Glyph.pData, Glyph.dwSize, kImprinterGlyphs);
            if (blImageOn && Image.pData)
                send(Image.pData, Image.dwSize, kImprinterImage);
            if (blDateTimeOn && DateTimeSymbol.pData)
                send(DateTimeSymbol.pData, DateTimeSymbol.dwSize, kImprinterSymbols);

            // Fields of disabled features stay 0, so values left over in the imprinter from an
            // earlier call are not sent.
            uint8_t parameters[39] = {};
            PutBlockHead(parameters, sizeof parameters);
            if (blCounterOn) {
                PutBe(parameters + 7, dwCounterStartValue, 4);
                PutBe(parameters + 11, dwCounterLength, 4);
                PutBe(parameters + 15, dwCounterYPosition, 4);
            }
            if (blImageOn)
                PutBe(parameters + 19, dwPrintImageYPosition, 4);
            if (blDateTimeOn)
                PutBe(parameters + 23, dwDateTimeYPosition, 4);
            send(parameters, sizeof parameters, kImprinterParameters);
        }
        Status.SetStatus(failure);
    }
    DbgPrintf(1, "<=InternalSetImprinterParameter ret=%d", !failure);
    return !failure;
}

// Status follows each transfer, so it shows only the latest one.
bool CImprinter::SendBlock(uint8_t* block, unsigned size, uint16_t dataType)
{
    bool ok = pIoObject->Send(block, size, dataType);
    Status.SetStatus(pIoObject->GetStatus());
    return ok;
}

// Sends one value byte behind a 7-byte head, 8 bytes in total; used for both the head and the
// motor.
bool CImprinter::SendSwitch(uint16_t dataType, uint8_t value)
{
    uint8_t block[8] = {0, 0, 1, 0, 0, 0, 8, value};
    return SendBlock(block, sizeof block, dataType);
}

bool CImprinter::SwitchHead(bool enable)
{
    const char* name = enable ? "EnableImprinterHead" : "DisableImprinterHead";
    DbgPrintf(1, "=>%s", name);
    bool ok = SendSwitch(kImprinterHead, enable ? 1 : 0);
    if (!ok)
        DbgPrintf(1, "send %s imprinter head failure", enable ? "enable" : "disable");
    DbgPrintf(1, "<=%s ret=%d", name, ok);
    return ok;
}

bool CImprinter::EnableImprinterHead() { return SwitchHead(true); }

bool CImprinter::DisableImprinterHead() { return SwitchHead(false); }

// Does nothing if the motor is already marked as running. A failed start leaves the mark clear, so
// the next call tries again.
bool CImprinter::StartImprinterMotor(bool prefire)
{
    if (blMotorRunning)
        return true;
    DbgPrintf(1, "=>StartImprinterMotor -- Prefire = %d", prefire);
    bool ok = SendSwitch(kImprinterMotor, prefire ? 1 : 5);
    blMotorRunning = ok;
    if (!ok)
        DbgPrintf(1, "send start imprinter motor failure!!");
    DbgPrintf(1, "<=StartImprinterMotor ret=%d", ok);
    return ok;
}

// Sends nothing unless a start has succeeded before.
bool CImprinter::StopImprinterMotor(bool needCheck)
{
    if (!blMotorRunning)
        return true;
    DbgPrintf(1, "=>StopImprinterMotor -- NeedCheck = %d", needCheck);
    bool ok = SendSwitch(kImprinterMotor, needCheck ? 2 : 0);
    // Cleared even when the command fails, so a second stop sends nothing while a new start does
    // send.
    blMotorRunning = 0;
    if (!ok)
        DbgPrintf(1, "send stop imprinter motor failure");
    DbgPrintf(1, "<=StopImprinterMotor ret=%d", ok);
    return ok;
}

namespace {

constexpr unsigned kAbilitySize = 121;

}  // namespace

// Fills a 121-byte record from the information just read and the status bytes of the last
// ReadStatus, which this call does not repeat. A null *ability is replaced by a block from
// pMemManager.
QXAPI long QXGetImprinterAbility(uint32_t /*context*/, uint32_t* handle, void** ability)
{
    return RunDeviceExport("QXGetImprinterAbility", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        CImprinter* imprinter = item->pImprinter;
        if (!imprinter)
            return QX_NO_SCANNER;
        if (!ability || !pMemManager)
            return QX_PARAMETER_ERROR;
        QX_Imprinter_Info_VER1 info;
        // Read before a block is taken, so a failed read leaves nothing behind.
        if (!imprinter->GetImprinterInfo(&info))
            return TransportFailure(item);
        if (!*ability) {
            *ability = pMemManager->NewMem(kAbilitySize);
            if (!*ability) {
                DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
                return QX_NO_MEMORY;
            }
        } else {
            // A caller's block known to be shorter than the record is refused before anything is
            // written to it.
            const unsigned held = pMemManager->SizeOf(*ability);
            if (held && held < kAbilitySize)
                return QX_PARAMETER_ERROR;
        }
        // Built zeroed in a local buffer, so the gaps between the copied fields are 0. Version and
        // size are stored in native order.
        uint8_t record[kAbilitySize] = {};
        const uint16_t version = 200, size = kAbilitySize;
        std::memcpy(record, &version, 2);
        std::memcpy(record + 2, &size, 2);
        std::memcpy(record + 5, imprinter->ImprinterStatus + 18, 16);
        std::memcpy(record + 37, imprinter->ImprinterStatus + 14, 4);
        // These 16 bytes are four 32-bit fields that GetImprinterInfo has already converted.
        std::memcpy(record + 45, info.Data + 7, 16);
        std::memcpy(*ability, record, kAbilitySize);
        return 0;
    });
}

namespace {

// The caller's data pointers, only borrowed for the call; SetParameter copies what it needs into
// blocks.
struct PrintData {
    const uint8_t* glyphs;
    const uint8_t* image;
    const uint8_t* symbols;
    const uint8_t* multiPages;
};

// Types (bit n = DateTimeType n) that may print date-time field index 0 to 5;
// indexes 6 and 7 go with every type, higher ones with none.
constexpr uint8_t kFieldTypes[6] = {0x5A, 0x6C, 0x48, 0x50, 0x60, 0x40};

// The multi-page settings use only what is enabled.
bool MultiPagesFit(const CImprinter& imprinter, const uint8_t* settings, uint32_t count, unsigned dateTimeType)
{
    // A page byte has the layout of the flags byte: bit 0 image, bit 1 counter, bit 3 date and
    // time, upper half the field index. Without bit 3 the index is ignored.
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t page = settings[i];
        if (((page & 1) && !imprinter.blImageOn) || ((page & 2) && !imprinter.blCounterOn))
            return false;
        if (!(page & 8))
            continue;
        const unsigned field = page >> 4;
        // For page byte 0x18 the field is 1: type 2 passes, because 0x6C has bit 2 set, but type 1
        // does not. Types above 7 are stopped before the shift, as the masks have 8 bits.
        if (!imprinter.blDateTimeOn || field > 7 ||
            (field < 6 && (dateTimeType > 7 || !(kFieldTypes[field] >> dateTimeType & 1))))
            return false;
    }
    return true;
}

unsigned ColumnSum(const uint8_t* columns, unsigned count)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < count; ++i)
        sum += columns[i];
    return sum;
}

// A block of `size` bytes with its head; -2006 when it cannot be had.
long NewBlock(CImprinter::Block* block, uint32_t size)
{
    // The trailing parentheses zero the memory, so bytes not filled in later are sent as 0. With
    // nothrow a failure gives a null pointer and can be returned as a status.
    block->pData = new (std::nothrow) uint8_t[size]();
    if (!block->pData)
        return QX_NO_MEMORY;
    block->dwSize = size;
    PutBlockHead(block->pData, size);
    return 0;
}

// A block of a direction byte, `count` pairs (glyph or symbol byte, column
// count) and their data.
long NewPairBlock(CImprinter::Block* block, uint8_t direction, const uint8_t* bytes, const uint8_t* columns,
                  unsigned count, const uint8_t* data)
{
    // A column takes two data bytes. Ten digits of 8 columns give 160 bytes, which start at 7 + 2
    // + 20 = 29, for a block of 189.
    const unsigned dataSize = 2 * ColumnSum(columns, count), at = kBlockHead + 2 + 2 * count;
    if (long ret = NewBlock(block, at + dataSize))
        return ret;
    block->pData[7] = direction;
    for (unsigned i = 0; i < count; ++i) {
        block->pData[9 + 2 * i] = bytes[i];
        block->pData[10 + 2 * i] = columns[i];
    }
    // With no columns the data pointer may be null, so the copy is skipped.
    if (dataSize)
        std::memcpy(block->pData + at, data, dataSize);
    return 0;
}

// Tells whether the head can be added without wrapping: 0xFFFFFFF8 + 7 just fits, while one more
// would give 0 and a far too small block.
bool SizeFits(uint32_t size) { return size <= UINT32_MAX - kBlockHead; }

// Takes the caller's settings into the imprinter and sends them; 0, a
// negative status, or kUseItemStatus.
long SetParameter(CScannerManagerScannerItem* item, CImprinter& imprinter, const QX_ImprinterParameter* record,
                  const PrintData& data)
{
    // Old settings go first, so that an early return does not leave them half mixed with new ones.
    imprinter.blPrintSet = imprinter.blCounterOn = imprinter.blImageOn = imprinter.blDateTimeOn = 0;
    imprinter.bDateTimeKind = imprinter.blMultiPageOn = 0;
    imprinter.ClearAllData();
    if (!record)
        return QX_PARAMETER_ERROR;
    QX_ImprinterParameter p;
    std::memcpy(&p, record, sizeof p);
    const struct {
        const char* name;
        uint32_t value;
    } fields[] = {
        {"EnableCounter", p.EnableCounter},
        {"EnablePrintImage", p.EnablePrintImage},
        {"CounterLength", p.CounterLength},
        {"DigitNumberDirection", p.DigitNumberDirection},
        {"dwCounterStartValue", p.dwCounterStartValue},
        {"dwCounterYPosition", p.dwCounterYPosition},
        {"dwPrintImageYPosition", p.dwPrintImageYPosition},
        {"dwPrintImageSize", p.dwPrintImageSize},
        {"DateTimeType", p.DateTimeType},
        {"DateTimeSeparateSymbolDirection", p.DateTimeSeparateSymbolDirection},
        {"dwDateTimeYPosition", p.dwDateTimeYPosition},
        {"EnableMultiPagesSetting", p.EnableMultiPagesSetting},
        {"dwMultiPagesSettingSize", p.dwMultiPagesSettingSize},
    };
    for (const auto& field : fields)
        DbgPrintf(1, " ImprinterParameter.%s = %d", field.name, static_cast<int>(field.value));

    const bool glyphs = p.EnableCounter || p.DateTimeType;
    // Sizes and pointers are checked before a block is allocated. A null pointer is accepted where
    // the matching size or column sum is 0.
    if ((glyphs && ColumnSum(p.DigitColumns, 10) && !data.glyphs) ||
        (p.EnablePrintImage && (!SizeFits(p.dwPrintImageSize) || (p.dwPrintImageSize && !data.image))) ||
        (p.EnableMultiPagesSetting &&
         (!SizeFits(p.dwMultiPagesSettingSize) || (p.dwMultiPagesSettingSize && !data.multiPages))))
        return QX_PARAMETER_ERROR;

    if (p.EnableCounter) {
        imprinter.dwCounterStartValue = p.dwCounterStartValue;
        imprinter.dwCounterLength = p.CounterLength;
        imprinter.dwCounterYPosition = p.dwCounterYPosition;
        imprinter.blPrintSet = imprinter.blCounterOn = 1;
    }
    // Also sets blPrintSet for date and time, which is why that branch below does not.
    if (glyphs) {
        imprinter.blPrintSet = 1;
        if (long ret = NewPairBlock(&imprinter.Glyph, p.DigitNumberDirection, p.DigitBytes, p.DigitColumns, 10,
                                    data.glyphs))
            return ret;
    }
    if (p.EnablePrintImage) {
        imprinter.blPrintSet = imprinter.blImageOn = 1;
        imprinter.dwPrintImageYPosition = p.dwPrintImageYPosition;
        if (long ret = NewBlock(&imprinter.Image, p.dwPrintImageSize + kBlockHead))
            return ret;
        if (p.dwPrintImageSize)
            std::memcpy(imprinter.Image.pData + kBlockHead, data.image, p.dwPrintImageSize);
    }
    if (p.DateTimeType) {
        imprinter.blDateTimeOn = 1;
        // Types count from 1 and kinds from 0, as 0 means that date and time are off: type 3 is
        // stored as 2 and adds 32 to the flags byte.
        imprinter.bDateTimeKind = static_cast<uint8_t>(p.DateTimeType - 1);
        imprinter.dwDateTimeYPosition = p.dwDateTimeYPosition;
        // Separator symbols are optional; without them there is no block and
        // InternalSetImprinterParameter skips that send.
        if (data.symbols) {
            if (long ret = NewPairBlock(&imprinter.DateTimeSymbol, p.DateTimeSeparateSymbolDirection, p.SymbolBytes,
                                        p.SymbolColumns, 6, data.symbols))
                return ret;
        }
    }
    if (p.EnableMultiPagesSetting) {
        imprinter.blMultiPageOn = 1;
        const uint32_t count = p.dwMultiPagesSettingSize;
        if (long ret = NewBlock(&imprinter.MultiPage, count + kBlockHead))
            return ret;
        if (count)
            std::memcpy(imprinter.MultiPage.pData + kBlockHead, data.multiPages, count);
        // Must come after the branches above, because the check reads the image, counter and
        // date-time flags they set.
        if (!MultiPagesFit(imprinter, imprinter.MultiPage.pData + kBlockHead, count, p.DateTimeType)) {
            DbgPrintf(1, "The datetime setting is out of the scope of the SetImprinterParameter defined.");
            return QX_PARAMETER_ERROR;
        }
    }
    // A call that enables nothing also ends printing at the next job start.
    imprinter.blPrintEnabled = imprinter.blPrintSet;
    if (!imprinter.InternalSetImprinterParameter()) {
        item->lLastStatus = imprinter.Status.GetStatus();
        return kUseItemStatus;
    }

    // Zeroed, so without a scanner object the 0x4000 bit is clear and the head sequence below is
    // skipped.
    SCANPARAMETER_UNION scan = {};
    if (item->pScanner)
        item->pScanner->GetAPScanParameter(&scan);
    const bool feeder = scan.ScanMethod == kMethodFeederFront || scan.ScanMethod == kMethodFeederDuplex ||
                        scan.ScanMethod == kMethodFeederRear;
    if (imprinter.blImprinterFound && (scan.ExtParam0 & 0x4000) && feeder) {
        uint8_t job[9] = {0, 0, 1, 0, 9, 0, 0, 0, 0};
        // The job block is sent while the head is enabled, and the motor is stopped last. The ||
        // chain ends at the first failure.
        if (!imprinter.EnableImprinterHead() || !item->pIoObject->Send(job, sizeof job, kJobParameter) ||
            !imprinter.DisableImprinterHead() || !imprinter.StopImprinterMotor(true))
            return TransportFailure(item);
    }
    return 0;
}

}  // namespace

// Runs SetParameter with the lock requested first, and undoes a failed call through PrintNothing
// while still returning the original error.
QXAPI long QXSetImprinterParameter(uint32_t /*context*/, uint32_t* handle, QX_ImprinterParameter* parameter,
                                   void* glyphs, void* image, void* symbols, void* multiPages)
{
    return RunDeviceExport("QXSetImprinterParameter", handle, kExportPlain, [&](CScannerManagerScannerItem* item) {
        CImprinter* imprinter = item->pImprinter;
        // The cast keeps the lambda's deduced return type the same as that of the long returned
        // below.
        if (!imprinter)
            return static_cast<long>(QX_NO_SCANNER);
        IoObject* io = item->pIoObject;
        long ret;
        if (!io->IoLockStart()) {
            ret = TransportFailure(item);
        } else {
            const PrintData data = {static_cast<const uint8_t*>(glyphs), static_cast<const uint8_t*>(image),
                                    static_cast<const uint8_t*>(symbols), static_cast<const uint8_t*>(multiPages)};
            ret = SetParameter(item, *imprinter, parameter, data);
            // Resolved before PrintNothing sends a further command, so the result belongs to the
            // call that failed.
            if (ret == kUseItemStatus)
                ret = ItemFailure(item);
        }
        // A failed call leaves the device printing nothing.
        if (ret)
            imprinter->PrintNothing();
        io->IoLockEnd();
        return ret;
    });
}
