// Raw-data control exchange, flash-RAM information and ultrasonic raw data.
#include <cstring>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "RawDataControl.h"
#include "QxExport.h"

namespace {

// Reads two bytes in host byte order. Going through memcpy means `at` may be an odd address, which
// a cast to uint16_t* would not allow.
uint16_t Word(const uint8_t* at)
{
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

void PutWord(uint8_t* at, uint16_t v)
{
    std::memcpy(at, &v, 2);
}

// SEND 0x93 of the request, READ 0x99 of the answer into `answer`.
long ControlExchange(CScannerManagerScannerItem* item, const uint8_t* request, uint8_t* answer)
{
    // A request whose first word is 200 is also kept in the item. Other requests are still sent,
    // just not remembered.
    if (Word(request) == 200)
        std::memcpy(item->ControlRequest, request, 20);
    // The caller's first four bytes stay behind: this fixed header takes their place, and the 16
    // bytes from offset 4 follow it.
    uint8_t block[20] = {0, 0, 1, 20};
    std::memcpy(block + 4, request + 4, 16);
    // The first word after the header goes out high byte first whatever the host order, so 0x0102
    // is sent as 01 02. The bytes after it are passed on as they stand.
    const uint16_t first = Word(request + 4);
    block[4] = static_cast<uint8_t>(first >> 8);
    block[5] = static_cast<uint8_t>(first);
    IoObject* io = item->pIoObject;
    uint8_t reply[36] = {};
    long ret = 0;
    // One lock spans the send and the read, so the answer read belongs to this request. The first
    // step that fails skips the rest, and the failure status is taken before the lock is released.
    if (!io->IoLockStart() || !io->Send(block, sizeof block, 0x93) || !io->Read(reply, sizeof reply, 0x99))
        ret = TransportFailure(item);
    io->IoLockEnd();
    if (ret)
        return ret;
    // Reached only on success, so a failed exchange leaves `answer` as it was.
    PutWord(answer, 200);
    PutWord(answer + 2, 20);
    // Turns five big-endian words at offsets 4 to 12 into host order: reply bytes 01 2C become
    // 300. Bytes 14 to 19 of `answer` are not written.
    for (unsigned at = 4; at <= 12; at += 2)
        PutWord(answer + at, static_cast<uint16_t>(reply[at] << 8 | reply[at + 1]));
    return 0;
}

// Raw calibration data (READ 0x9A) read as image data; a page end before
// `length` bytes gives its status, the bytes before it delivered.
long ReadRawData(CScannerManagerScannerItem* item, uint8_t* buffer, unsigned long length)
{
    IoObject* io = item->pIoObject;
    unsigned got = 0;
    long ret = 0;
    if (!io->IoLockStart() || !io->ReadImage(nullptr, buffer, nullptr, static_cast<unsigned>(length), 0x9A, &got))
        ret = TransportFailure(item);
    io->IoLockEnd();
    return ret;
}

}  // namespace

// Sends nothing to the device. The record is stored in the item, where QXShadingCalibration and
// QXReadFlashRAMInfo pick it up, so it has to be set before them.
QXAPI long QXSendRawDataControl(uint32_t /*context*/, uint32_t* handle, void* record)
{
    return RunDeviceExport("QXSendRawDataControl", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!record)
            return QX_PARAMETER_ERROR;
        const uint16_t version = Word(static_cast<const uint8_t*>(record));
        if (version != 200) {
            DbgPrintf(1, "Not support version = %d", version);
            return QX_PARAMETER_ERROR;
        }
        // Copies the full size of the item's field, so the caller's record must be at least that
        // long.
        std::memcpy(item->RawDataControl, record, sizeof item->RawDataControl);
        return 0;
    });
}

QXAPI long QXSendControlRawData(uint32_t /*context*/, uint32_t* handle, void* request, void* answer)
{
    return RunDeviceExport("SendControlRawData", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!request || !answer)
            return QX_PARAMETER_ERROR;
        // The answer is built in the item and copied out only on success, so the caller's buffer
        // keeps its contents when the exchange fails.
        const long ret = ControlExchange(item, static_cast<const uint8_t*>(request), item->ControlAnswer);
        if (ret == 0)
            std::memcpy(answer, item->ControlAnswer, sizeof item->ControlAnswer);
        return ret;
    });
}

// Builds a control request from the stored record and `value`. The answer is not handed to the
// caller but stays in ShadingAnswer, where QXReadFlashRAMInfo needs it.
QXAPI long QXShadingCalibration(uint32_t /*context*/, uint32_t* handle, int value)
{
    return RunDeviceExport("ShadingCalibration", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        const uint8_t* control = item->RawDataControl;
        uint8_t request[20] = {};
        // With 200 as its first word, this request also replaces the one ControlExchange keeps in
        // ControlRequest.
        PutWord(request, 200);
        PutWord(request + 2, 20);
        std::memcpy(request + 4, control + 4, 8);
        request[12] = control[20];
        request[13] = static_cast<uint8_t>(value);
        request[14] = 1;
        request[15] = RawDataOption(control[21]);
        return ControlExchange(item, request, item->ShadingAnswer);
    });
}

QXAPI long QXReadFlashRAMInfo(uint32_t /*context*/, uint32_t* handle, void* info)
{
    return RunDeviceExport("ReadFlashRAMInfo", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!info)
            return QX_PARAMETER_ERROR;
        // Computed without device traffic, from the last shading answer and the stored control
        // record. A new control record sent after the calibration therefore changes the result.
        const uint32_t n = RawDataBytes(Word(item->ShadingAnswer + 4), item->RawDataControl[20]);
        uint8_t record[44] = {};
        PutWord(record, 200);
        PutWord(record + 2, 44);
        record[4] = 1;
        record[5] = 4;
        const uint32_t mark = 0x00AABBCC;
        // Offsets 10 and 14 are not multiples of four, hence memcpy instead of a uint32_t store.
        std::memcpy(record + 10, &mark, 4);
        std::memcpy(record + 14, &n, 4);
        std::memcpy(info, record, sizeof record);
        return 0;
    });
}

QXAPI long QXReadUltraSonicRawData(uint32_t /*context*/, uint32_t* handle, void* buffer, unsigned long length)
{
    return RunDeviceExport("QXReadUltraSonicRawData", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!buffer && length)
            return QX_PARAMETER_ERROR;
        // Cleared first, so bytes the transfer does not fill read as zero. A null buffer is
        // accepted when `length` is 0, hence the guard.
        if (length)
            std::memset(buffer, 0, length);
        IoObject* io = item->pIoObject;
        long ret = 0;
        if (!io->IoLockStart() || !io->Read(static_cast<uint8_t*>(buffer), static_cast<unsigned>(length), 0x9C))
            ret = TransportFailure(item);
        io->IoLockEnd();
        return ret;
    });
}

QXAPI long QXReadRawData(uint32_t /*context*/, uint32_t* handle, void* buffer, unsigned long length)
{
    return RunDeviceExport("ReadRawData", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!buffer && length)
            return QX_PARAMETER_ERROR;
        // Unlike QXReadFlashRAMData, which makes the same transfer, this does not clear the buffer
        // first, so bytes that were not delivered keep their old contents.
        return ReadRawData(item, static_cast<uint8_t*>(buffer), length);
    });
}

QXAPI long QXReadFlashRAMData(uint32_t /*context*/, uint32_t* handle, void* buffer, unsigned long length)
{
    return RunDeviceExport("ReadFlashRAMData", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!buffer && length)
            return QX_PARAMETER_ERROR;
        if (length)
            std::memset(buffer, 0, length);
        return ReadRawData(item, static_cast<uint8_t*>(buffer), length);
    });
}
