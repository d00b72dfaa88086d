// Device commands of the general operation: the device reset of tag 16404.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "GeneralData.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "Scanner.h"

// Sends one block between IoLockStart and IoLockEnd. If taking the lock or the transfer fails,
// TransportFailure is called on the item, so callers such as GeneralSendReset only pass the false
// on.
bool SendIOCommand(CScannerManagerScannerItem* item, uint8_t* buffer, unsigned size, uint16_t dataType)
{
    IoObject* io = item->pIoObject;
    bool ok = io->IoLockStart() && io->Send(buffer, size, dataType);
    if (!ok)
        TransportFailure(item);
    io->IoLockEnd();
    return ok;
}

// Runs three steps in order: stop the job, terminate the scanner, initialize it again. The first
// one to fail ends the sequence and the caller then sends no reset.
bool RestartDevice(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item)
{
    if (QXStopJob(context, handle) != 0) {
        // A status that is already set is kept; QX_UNKNOWN_ERROR only fills a zero one, so that
        // the false result does not go with a status of 0.
        if (!item->lLastStatus)
            item->lLastStatus = QX_UNKNOWN_ERROR;
        return false;
    }
    return InternalTerminateScanner(item) && InternalInitializeScanner(item);
}

// Reads 8 bytes from data without a check of its own; GeneralSend refuses shorter input first. The
// first of them selects the mode.
bool GeneralSendReset(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, const uint8_t* data)
{
    // Byte 3 is the length of the whole block: 4 leading bytes plus the 8 of data make 12.
    uint8_t payload[12] = {0, 0, 1, 12};
    std::memcpy(payload + 4, data, 8);
    switch (data[0]) {
    case 0:
        // The block goes out only once the restart has succeeded, because && skips the send
        // otherwise.
        return RestartDevice(context, handle, item) && SendIOCommand(item, payload, sizeof payload, 0xFF);
    case 1: {
        QX_InquiryData_UNION inquiry;
        item->pScanner->GetInquiryData(&inquiry);
        // Mode 1 depends on bit 0 of inquiry byte 120 and sends the block without a restart.
        if (!(inquiry.Data[120] & 1)) {
            DbgPrintf(1, "not support this function");
            item->lLastStatus = QX_PARAMETER_ERROR;
            return false;
        }
        return SendIOCommand(item, payload, sizeof payload, 0xFF);
    }
    // Other modes count as success although nothing is sent.
    default:
        return true;
    }
}

namespace {

// Selects how ReadDeviceTag changes the bytes it has read, in place, before it copies them to the
// result.
enum class ReadForm : uint8_t {
    Value16,    // result bytes 0-1 from the read's big-endian word
    Bytes,      // read bytes as they are
    E0,         // a 32-bit and a 16-bit value at the start
    Record,     // one record
    Records,    // n / 260 records, READ n + 7
    DataSize,   // 32-bit size minus 7
    DataSet,    // count bytes, READ count + 7
    Words,      // 16-bit values throughout
};

// Read tags answered by a READ of a device data type.
struct ReadTag {
    uint8_t tag;
    uint8_t byte, mask;    // enabling inquiry bit
    uint8_t byte2, mask2;  // a second one, or mask2 0
    bool required;         // a clear bit fails with -2005, else gives clearSize zeros
    uint8_t clearSize;
    uint16_t dataType;
    uint16_t readLength;  // 0: from the request
    uint8_t from;         // first read byte of the result
    uint16_t size;        // result size (0: from the request)
    ReadForm form;
};

// In rows with a fixed readLength, from + size must not exceed it, since ReadDeviceTag copies size
// bytes starting at from. Tag 26 uses it up exactly: 5 + 260 = 265.
const ReadTag kReadTags[] = {
    {22, 96, 0x40, 0, 0, false, 2, 0x9D, 7, 4, 2, ReadForm::Value16},
    {24, 96, 0x20, 0, 0, false, 1, 0x9D, 7, 6, 1, ReadForm::Bytes},
    {25, 96, 0x10, 0, 0, false, 0, 0xE0, 20, 4, 16, ReadForm::E0},
    {26, 96, 0x10, 0, 0, false, 0, 0xE1, 265, 5, kRecordSize, ReadForm::Record},
    {27, 96, 0x10, 0, 0, false, 0, 0xE2, 0, 7, 0, ReadForm::Records},
    {29, 97, 0x08, 120, 0x04, true, 0, 0xF0, 7, 3, 4, ReadForm::DataSize},
    {30, 97, 0x08, 120, 0x04, true, 0, 0xF0, 0, 7, 0, ReadForm::DataSet},
    {31, 120, 0x08, 0, 0, true, 0, 0xD5, 32, 4, 28, ReadForm::Words},
};

// Smallest result buffer in GeneralRead. It lets the fixed-size forms, up to one record of 260
// bytes, be written in full even when the caller asks for fewer bytes.
constexpr unsigned kReadResultSize = 512;
// Keeps a DataSet result within the buffer of kReadResultSize bytes, as that form is sized by
// count and not by the caller's byte size.
constexpr unsigned kMaxDataSet = 128;

// The READ counterpart of SendIOCommand, with the same locking and failure path.
bool ReadIOCommand(CScannerManagerScannerItem* item, uint8_t* buffer, unsigned size, uint16_t dataType)
{
    IoObject* io = item->pIoObject;
    bool ok = io->IoLockStart() && io->Read(buffer, size, dataType);
    if (!ok)
        TransportFailure(item);
    io->IoLockEnd();
    return ok;
}

bool Refuse(CScannerManagerScannerItem* item)
{
    item->lLastStatus = QX_PARAMETER_ERROR;
    return false;
}

// Result of a READ tag into `out` (sized by the caller); sets *size.
bool ReadDeviceTag(CScannerManagerScannerItem* item, const ReadTag& t, const uint8_t* inquiry, unsigned n,
                   unsigned count, std::vector<uint8_t>& out, unsigned* size)
{
    // With two bits given, both must be set; a mask2 of 0 drops the second test.
    const bool enabled = (inquiry[t.byte] & t.mask) && (!t.mask2 || (inquiry[t.byte2] & t.mask2));
    if (!enabled) {
        if (t.required)
            return Refuse(item);
        *size = t.clearSize;
        return true;
    }
    unsigned length = t.readLength;
    unsigned resultSize = t.size;
    if (t.form == ReadForm::Records) {
        // A size that is not a whole number of records is no error: *size stays at the caller's 0
        // and the destination keeps its zeros. With n = 520 the READ asks for 527 bytes and
        // returns two records.
        if (n == 0 || n % kRecordSize)
            return true;
        length = n + 7;
        resultSize = n;
    } else if (t.form == ReadForm::DataSet) {
        if (count > kMaxDataSet)
            return Refuse(item);
        length = count + 7;
        resultSize = count;
    }
    std::vector<uint8_t> read(length, 0);
    if (!ReadIOCommand(item, read.data(), length, t.dataType))
        return false;
    // Skips the leading bytes; the offsets in the conversions below count from here.
    uint8_t* r = read.data() + t.from;
    switch (t.form) {
    case ReadForm::Value16:
    case ReadForm::Words:
        // Converts pairs in place: one for Value16, 14 for the 28 bytes of Words.
        for (unsigned i = 0; i + 2 <= resultSize; i += 2)
            ToNative(r + i, 2);
        break;
    case ReadForm::E0:
        ToNative(r, 4);
        ToNative(r + 4, 2);
        break;
    case ReadForm::Record:
        ConvertRecord(r, ToNative);
        break;
    case ReadForm::Records:
        for (unsigned at = 0; at < resultSize; at += kRecordSize)
            ConvertRecord(r + at, ToNative);
        break;
    case ReadForm::DataSize: {
        // The device's size includes the 7 leading bytes, so a reported 135 becomes 128. The
        // result is stored in native order.
        uint32_t v = Be(r, 4) - 7;
        std::memcpy(r, &v, 4);
        break;
    }
    case ReadForm::DataSet:
        // Only values lying wholly inside the data set are converted.
        for (unsigned at : {1u, 5u})
            if (at + 4 <= resultSize)
                ToNative(r + at, 4);
        // From byte 9 on, a 16-bit value is followed by one byte left as it is. With 12 bytes only
        // the value at 9 is converted; the next would start at 12 and end past the data.
        for (unsigned at = 9; at + 2 <= resultSize; at += 3)
            ToNative(r + at, 2);
        break;
    case ReadForm::Bytes:
        break;
    }
    std::memcpy(out.data(), r, resultSize);
    *size = resultSize;
    return true;
}

// Tags 1 to 8: a source word scaled by the inquiry's multiplier and divisor.
uint16_t ScaledValue(const uint8_t* inquiry, unsigned tag)
{
    // Tags 1 to 4 depend on bit 0 of inquiry byte 91, tags 5 to 8 on bit 1.
    const uint8_t bit = tag <= 4 ? 0x01 : 0x02;
    if (!(inquiry[91] & bit))
        return 0;
    // Two neighbouring tags share a word: 1 and 2 use the one at 80, 3 and 4 the one at 82, and so
    // on up to 86.
    const uint32_t w = Be(inquiry + 80 + 2 * ((tag - 1) / 2), 2);
    const uint32_t top = w >> 14;
    // The top two bits say which tag of the pair may use the word: 0 admits the odd tag alone, 1
    // admits both, 2 and 3 admit neither.
    if (top > 1 || (tag % 2 == 0 && top != 1))
        return 0;
    const uint32_t divisor = Be(inquiry + 16, 2);
    // The low 14 bits are scaled: a word of 0x4064 holds 100, which with multiplier 300 and
    // divisor 1200 gives 25. A zero divisor gives 0, and the product of 14 and 16 bits fits in 32.
    return divisor ? static_cast<uint16_t>((w & 0x3FFF) * Be(inquiry + 58, 2) / divisor) : 0;
}

}  // namespace

// Builds the answer in a local buffer, from the inquiry data, the item's tables or a READ, and
// copies at most n bytes of it to dst. A tag without an answer, such as 19, succeeds and leaves
// zeros.
bool GeneralRead(uint32_t /*context*/, uint32_t* /*handle*/, CScannerManagerScannerItem* item, unsigned tag,
                 unsigned type, unsigned count, uint8_t* dst)
{
    DbgPrintf(1, "GeneralRead:Tag %d,DataType %d, Count%d", static_cast<int>(tag), static_cast<int>(type),
              static_cast<int>(count));
    const unsigned n = count * DataTypeSize(type);
    if (n && !dst)
        return Refuse(item);
    // Cleared before anything can fail or return early, so the caller finds zeros instead of old
    // contents.
    if (n)
        std::memset(dst, 0, n);
    if (tag < 1 || tag > 31)
        return true;
    QX_InquiryData_UNION inquiryData;
    item->pScanner->GetInquiryData(&inquiryData);
    const uint8_t* inquiry = inquiryData.Data;

    std::vector<uint8_t> out(std::max<unsigned>(kReadResultSize, n), 0);
    unsigned size = 0;
    if (tag <= 8) {
        uint16_t v = ScaledValue(inquiry, tag);
        std::memcpy(out.data(), &v, 2);
        size = 2;
    } else if (tag <= 10) {
        std::memcpy(out.data(), tag == 9 ? item->bLumaQuantTable : item->bChromaQuantTable, 64);
        size = 64;
    } else if (tag <= 18) {
        // Tags go in pairs per table, odd for the counts and even for the values: 11 and 12 use
        // table 0, 17 and 18 table 3.
        const JPEGHuffmanTable& h = item->HuffmanTables[(tag - 11) / 2];
        if (tag % 2) {
            std::memcpy(out.data(), h.bCounts, 16);
            size = 16;
        } else {
            size = CountSum(h.bCounts);
            std::memcpy(out.data(), h.bValues, size);
        }
    } else if (tag >= 20 && tag <= 23 && tag != 22) {
        // Tags 21 and 23 report the same bits that enable the reads of tags 22 and 24 in
        // kReadTags.
        out[0] = (inquiry[96] >> (tag == 20 ? 7 : tag == 21 ? 6 : 5)) & 1;
        size = 1;
    } else if (tag == 28) {
        // A table of c entries of 6 bytes; it must lie inside the inquiry record.
        const unsigned at = Be(inquiry + 48, 2);
        // The offset comes from the device, so it is checked before the count byte there is read,
        // and the end of the table before the entries are copied.
        if (at >= kInquirySize)
            return true;
        const unsigned c = inquiry[at];
        if (at + 1 + 6 * c > kInquirySize)
            return true;
        size = 6 * c;
        std::memcpy(out.data(), inquiry + at + 1, size);
        for (unsigned e = 0; e < c; ++e)
            ToNative(out.data() + 6 * e + 2, 4);
    } else {
        for (const ReadTag& t : kReadTags)
            if (t.tag == tag && !ReadDeviceTag(item, t, inquiry, n, count, out, &size))
                return false;
    }
    // The shorter size wins: a quantization table has 64 bytes, but a request for 10 receives the
    // first 10.
    if (n)
        std::memcpy(dst, out.data(), std::min(size, n));
    return true;
}

namespace {

// Block layouts built by GeneralSend; numbers are the leading bytes.
enum class SendForm : uint8_t {
    E0,        // 0, 0, 1, 20, a 32-bit value, 12 bytes
    Value16,   // 0, 0, 1, 6, a 16-bit value
    Record,    // 0, 0, 1, 265 (16 bits), one record
    Areas,     // 0, 0, 1, 0, 0, 0, 0, id, k, k areas of 8 bytes
    Bytes,     // 0, 0, 1, the data
    DataSet,   // 0, 0, 1, count + 7 (32 bits), the data with bytes 0 and 1 exchanged
    Counted,   // 0, 0, 1, low byte of count + 4, the data
};

struct SendTag {
    uint16_t tag;
    uint8_t byte, mask;  // enabling inquiry bit
    uint16_t dataType;
    uint16_t dataSize;  // required byte size, 0 for any
    SendForm form;
};

const SendTag kSendTags[] = {
    {16395, 96, 0x10, 0xE0, 16, SendForm::E0},
    {16396, 96, 0x10, 0xE1, 2, SendForm::Value16},
    {16397, 96, 0x10, 0xE2, kRecordSize, SendForm::Record},
    {16398, 97, 0x80, 0x8C, 0, SendForm::Areas},
    {16399, 96, 0x40, 0x9C, 9, SendForm::Bytes},
    {16400, 96, 0x20, 0x9D, 1, SendForm::Bytes},
    {16401, 97, 0x08, 0xF0, 0, SendForm::DataSet},
    {16402, 97, 0x01, 0x8E, 0, SendForm::Counted},
    {16403, 120, 0x08, 0xD5, 0, SendForm::Value16},
};

}  // namespace

// Finds the tag's row, checks the request against it, builds the block in a local buffer and sends
// it. The caller's data is not changed, because byte order is converted in the copy.
bool GeneralSend(uint32_t context, uint32_t* handle, CScannerManagerScannerItem* item, unsigned tag, unsigned type,
                 unsigned count, const uint8_t* src)
{
    DbgPrintf(1, "GeneralSend:Tag %d,DataType %d, Count%d", static_cast<int>(tag), static_cast<int>(type),
              static_cast<int>(count));
    const unsigned n = count * DataTypeSize(type);
    if (tag == 16404) {
        // GeneralSendReset copies 8 bytes, so shorter data must be stopped here.
        if (!src || n < 8)
            return Refuse(item);
        return GeneralSendReset(context, handle, item, src);
    }
    const SendTag* t = nullptr;
    for (const SendTag& s : kSendTags)
        if (s.tag == tag)
            t = &s;
    // An unlisted tag succeeds without touching the device.
    if (!t)
        return true;
    QX_InquiryData_UNION inquiryData;
    item->pScanner->GetInquiryData(&inquiryData);
    if (!(inquiryData.Data[t->byte] & t->mask) || !src || (t->dataSize && n != t->dataSize))
        return Refuse(item);

    std::vector<uint8_t> payload;
    // Sizes and zeroes the block, then sets the 1 that the layouts share at byte 2. It must run
    // before the other bytes are filled in.
    auto start = [&](size_t size) {
        payload.assign(size, 0);
        payload[2] = 1;
    };
    switch (t->form) {
    case SendForm::E0:
        start(20);
        payload[3] = 20;
        std::memcpy(&payload[4], src, 16);
        FromNative(&payload[4], 4);
        break;
    case SendForm::Value16:
        start(6);
        payload[3] = 6;
        std::memcpy(&payload[4], src, 2);
        FromNative(&payload[4], 2);
        break;
    case SendForm::Record:
        start(5 + kRecordSize);
        // The length 265 takes two bytes here, stored as 1 and 9.
        PutBe(&payload[3], 5 + kRecordSize, 2);
        std::memcpy(&payload[5], src, kRecordSize);
        ConvertRecord(&payload[5], FromNative);
        break;
    case SendForm::Areas: {
        // The second source byte is the number of areas, and the data must really hold them: k = 2
        // needs 18 bytes and makes a block of 25.
        const unsigned k = n >= 2 ? src[1] : 0;
        if (n < 2 || n < 8 * k + 2)
            return Refuse(item);
        start(8 * k + 9);
        payload[7] = src[0];
        payload[8] = static_cast<uint8_t>(k);
        std::memcpy(&payload[9], src + 2, 8 * k);
        break;
    }
    case SendForm::Bytes:
        start(3 + n);
        std::memcpy(&payload[3], src, n);
        break;
    case SendForm::DataSet:
        // The exchange below needs two data bytes.
        if (count < 2)
            return Refuse(item);
        start(count + 7);
        PutBe(&payload[3], count + 7, 4);
        std::memcpy(&payload[7], src, count);
        std::swap(payload[7], payload[8]);
        break;
    case SendForm::Counted:
        start(count + 4);
        payload[3] = static_cast<uint8_t>(count + 4);
        if (count)
            std::memcpy(&payload[4], src, count);
        break;
    }
    return SendIOCommand(item, payload.data(), static_cast<unsigned>(payload.size()), t->dataType);
}

QXAPI long QXGeneralOperation(uint32_t context, uint32_t* handle, uint8_t operation, unsigned long tag,
                              unsigned long type, unsigned long count, void* data)
{
    return RunDeviceExport("QXGeneralOperation", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d",
                  operation == 1 ? "Read" : operation == 2 ? "Write" : "Unknow", static_cast<int>(tag),
                  static_cast<unsigned>(type), static_cast<int>(count));
        // Values are capped before narrowing, so a large one cannot wrap onto a valid tag: 0x10001
        // becomes 0xFFFF, which neither direction handles, and not 1.
        const unsigned t = tag > 0xFFFFu ? 0xFFFFu : static_cast<unsigned>(tag);
        const unsigned ty = type > 0xFFu ? 0xFFu : static_cast<unsigned>(type);
        const unsigned c = count > 0xFFFFFFu ? 0xFFFFFFu : static_cast<unsigned>(count);
        bool ok;
        if (operation == 1)
            ok = GeneralRead(context, handle, item, t, ty, c, static_cast<uint8_t*>(data));
        else if (operation == 2)
            ok = GeneralSend(context, handle, item, t, ty, c, static_cast<const uint8_t*>(data));
        else
            ok = Refuse(item);
        // The helpers leave the reason for a failure on the item, and kUseItemStatus stands for it
        // here.
        return ok ? 0 : kUseItemStatus;
    });
}
