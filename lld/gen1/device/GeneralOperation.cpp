// Tag-addressed reads and writes: values from the inquiry data and the
// driver's state, the driver's JPEG tables, the device's own tables and the
// device tags.
#include "GeneralOperation.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "GeneralData.h"
#include "IoObject.h"
#include "JpegAnnexK.h"
#include "QxExport.h"
#include "QxThread.h"
#include "DriverExports.h"

uint8_t bDHT_Y_DC_L[16];
uint8_t bDHT_Y_AC_L[16];
uint8_t bDHT_C_DC_L[16];
uint8_t bDHT_C_AC_L[16];
uint8_t bDHT_Y_DC_V[256];
uint8_t bDHT_Y_AC_V[256];
uint8_t bDHT_C_DC_V[256];
uint8_t bDHT_C_AC_V[256];
uint8_t bEnableMicr;

namespace {

struct JpegTablesStart {
    JpegTablesStart()
    {
        std::memcpy(bDQT_Y, kLumaBase, sizeof bDQT_Y);
        std::memcpy(bDQT_C, kChromaBase, sizeof bDQT_C);
        struct Table {
            uint8_t* counts;
            uint8_t* values;
            const HuffSpec& spec;
        };
        const Table tables[] = {{bDHT_Y_DC_L, bDHT_Y_DC_V, kHuffSpecs[0]},
                                {bDHT_Y_AC_L, bDHT_Y_AC_V, kHuffSpecs[1]},
                                {bDHT_C_DC_L, bDHT_C_DC_V, kHuffSpecs[2]},
                                {bDHT_C_AC_L, bDHT_C_AC_V, kHuffSpecs[3]}};
        for (const Table& t : tables) {
            std::memcpy(t.counts, t.spec.bits, 16);
            std::memcpy(t.values, t.spec.values, static_cast<size_t>(t.spec.count));
        }
    }
} gJpegTablesStart;

constexpr uint8_t kTypeDeviceTag = 0xD2;
constexpr uint8_t kTypeRecordList = 0xB3;
constexpr unsigned kListRecordSize = 33;
constexpr unsigned kDeviceRecordSize = 32;

bool Fail(uint32_t shortStatus, uint32_t longStatus)
{
    dwStatus = shortStatus;
    dwStatusLong = longStatus;
    return false;
}

bool Refuse() { return Fail(151, kLongParameterError); }

using Bytes = std::vector<uint8_t>;

void Deliver(uint8_t* data, unsigned length, const uint8_t* value, unsigned width)
{
    if (length && width)
        std::memcpy(data, value, std::min(length, width));
}

Bytes HostWord(uint32_t value, unsigned width)
{
    Bytes out(width);
    if (width == 2) {
        const uint16_t w = static_cast<uint16_t>(value);
        std::memcpy(out.data(), &w, 2);
    } else {
        std::memcpy(out.data(), &value, 4);
    }
    return out;
}

// Every element from device to host order or back, by its type's unit.
void SwapUnits(uint8_t* data, unsigned length, DDS_DATA_TYPE type)
{
    const unsigned unit = DataTypeUnit(type);
    if (!unit)
        return;
    for (unsigned at = 0; at + unit <= length; at += unit)
        std::reverse(data + at, data + at + unit);
}

// The driver's tables, read and written whole: the counts' sum of a Huffman
// value area is in use.
struct Store {
    uint16_t tag;
    uint8_t* area;
    uint16_t size;
    const uint8_t* counts;

    unsigned Size() const { return counts ? CountSum(counts) : size; }
};

const Store kStores[] = {
    {0x4001, bDQT_Y, 64, nullptr},        {0x4002, bDQT_C, 64, nullptr},
    {0x4003, bDHT_Y_AC_L, 16, nullptr},   {0x4004, bDHT_Y_AC_V, 0, bDHT_Y_AC_L},
    {0x4005, bDHT_Y_DC_L, 16, nullptr},   {0x4006, bDHT_Y_DC_V, 0, bDHT_Y_DC_L},
    {0x4007, bDHT_C_AC_L, 16, nullptr},   {0x4008, bDHT_C_AC_V, 0, bDHT_C_AC_L},
    {0x4009, bDHT_C_DC_L, 16, nullptr},   {0x400A, bDHT_C_DC_V, 0, bDHT_C_DC_L},
    {0x400B, &bEnableMicr, 1, nullptr},
};
constexpr uint16_t kMicrSwitch = 0x400B;

template <class Row, size_t N>
const Row* Find(const Row (&rows)[N], uint16_t tag)
{
    for (const Row& r : rows)
        if (r.tag == tag)
            return &r;
    return nullptr;
}

enum class Source : uint8_t { Inquiry, Endorser, EndorserStatus, ImprinterStatus };

const uint8_t* SourceBytes(Source source)
{
    switch (source) {
    case Source::Endorser:
        return EndorserInquiryData;
    case Source::EndorserStatus:
        return &bEndorserStatus;
    case Source::ImprinterStatus:
        return &bImprinterStatus;
    case Source::Inquiry:
        break;
    }
    return InquiryData.bData;
}

// An inquiry or endorser inquiry bit that enables a tag; mask 0: none.
struct Gate {
    Source source;
    uint8_t byte, mask;

    bool Open() const { return !mask || (SourceBytes(source)[byte] & mask); }
};
constexpr Gate kNoGate{Source::Inquiry, 0, 0};
constexpr Gate Inquiry(uint8_t byte, uint8_t mask) { return {Source::Inquiry, byte, mask}; }
constexpr Gate EndorserBit(uint8_t mask) { return {Source::Endorser, 42, mask}; }

// How the words of a device answer (or of data for the device) are turned.
enum class Form : uint8_t {
    None,
    Word,       // the 16-bit value at 0
    Head,       // a 32-bit value at 0 and a 16-bit one at 4
    Record,     // a 260-byte table record
    Records,    // 260-byte table records throughout
    Records16,  // 16-byte records with 16-bit values at 0, 2, 4, 6, 8, 10 and 14
};

enum class Rule : uint8_t {
    Field,         // (source byte `at` >> shift) & mask, or the big-endian word at `at` (mask 0)
    WordOr120,     // the inquiry word at `at` when not 0 (`at` 0: none), else 120 when the gate is open
    Text,          // `size` source bytes from `at`, trimmed, at most `limit` characters, then a zero byte
    Read,          // a READ behind the gate, converted by `form`
    MaxLength,     // the device's longest page when it limits it, else a device tag
    Micr,          // 0 without MICR, else 1 when it reports status 0, else 2
    Skew,          // the oldest skew result, taken off the queue
    RecordList,    // the device's records of READ 0xB3, as many as inquiry byte 92 tells
    EndorserRead,  // one byte from the attached endorser when the gate is open
    EndorserFlag,  // the gate's bit of an attached endorser
};

// Sizes taken from the request.
constexpr uint16_t kLength = 0xFFFF;  // the caller's bytes
constexpr uint16_t kCount = 0xFFFE;   // the caller's element count

struct ReadTag {
    uint16_t tag;
    Rule rule;
    Source source;
    uint8_t at, shift, mask;
    Gate gate;
    bool gateFails;  // a closed gate gives 0, else nothing
    uint8_t dataType;
    uint16_t qualifier;
    uint16_t size;   // Read: bytes read; Text: source bytes
    uint8_t from;    // Read: first answer byte delivered
    uint16_t width;  // Read: bytes delivered; Text: characters at most
    Form form;
    bool zeroEnds;  // Text: a zero byte ends it
};

constexpr ReadTag Field(uint16_t tag, Source source, uint8_t at, uint8_t shift = 0, uint8_t mask = 0xFF)
{
    return {tag, Rule::Field, source, at, shift, mask, kNoGate, false, 0, 0, 0, 0, 0, Form::None, false};
}
constexpr ReadTag Bit(uint16_t tag, uint8_t at, uint8_t bit) { return Field(tag, Source::Inquiry, at, bit, 1); }
constexpr ReadTag Word(uint16_t tag, Source source, uint8_t at) { return Field(tag, source, at, 0, 0); }
constexpr ReadTag WordOr120(uint16_t tag, uint8_t at, Gate gate)
{
    return {tag, Rule::WordOr120, Source::Inquiry, at, 0, 0, gate, false, 0, 0, 0, 0, 0, Form::None, false};
}
constexpr ReadTag Text(uint16_t tag, Source source, uint8_t at, uint16_t size, uint16_t limit, bool zeroEnds)
{
    return {tag, Rule::Text, source, at, 0, 0, kNoGate, false, 0, 0, size, 0, limit, Form::None, zeroEnds};
}
constexpr ReadTag Read(uint16_t tag, Gate gate, uint8_t dataType, uint16_t qualifier, uint16_t size, uint8_t from,
                       uint16_t width, Form form, bool gateFails = false)
{
    return {tag, Rule::Read, Source::Inquiry, 0, 0, 0, gate, gateFails, dataType, qualifier, size, from, width, form,
            false};
}
constexpr ReadTag Special(uint16_t tag, Rule rule, Gate gate = kNoGate)
{
    return {tag, rule, Source::Inquiry, 0, 0, 0, gate, false, 0, 0, 0, 0, 0, Form::None, false};
}

const ReadTag kReadTags[] = {
    WordOr120(1, 138, Inquiry(94, 0x04)),
    WordOr120(2, 0, Inquiry(94, 0x04)),
    WordOr120(3, 134, Inquiry(94, 0x04)),
    WordOr120(4, 0, Inquiry(94, 0x04)),
    WordOr120(5, 140, Inquiry(128, 0x10)),
    WordOr120(6, 0, Inquiry(128, 0x10)),
    WordOr120(7, 136, Inquiry(128, 0x10)),
    WordOr120(8, 0, Inquiry(128, 0x10)),
    Text(10, Source::Inquiry, 16, 16, 15, true),
    Special(11, Rule::MaxLength),
    Special(12, Rule::Micr),
    Word(13, Source::Inquiry, 144),
    Field(14, Source::Inquiry, 146),
    Field(15, Source::EndorserStatus, 0),
    Text(16, Source::Endorser, 16, 16, 16, false),
    Text(17, Source::Endorser, 32, 4, 4, false),
    Field(18, Source::ImprinterStatus, 0),
    Word(19, Source::Inquiry, 151),
    Field(21, Source::Inquiry, 156, 5, 3),
    Field(22, Source::Endorser, 42, 0, 1),
    Word(23, Source::Endorser, 50),
    Field(24, Source::Inquiry, 155, 2, 0x0F),
    Read(25, kNoGate, 0xAC, IoObject::kDefaultQualifier, 1, 0, 1, Form::None),
    Bit(26, 155, 7),
    Read(27, kNoGate, 0xAD, IoObject::kDefaultQualifier, 64, 17, 8, Form::None),
    Bit(30, 157, 5),
    Bit(37, 157, 3),
    Bit(38, 157, 1),
    Special(39, Rule::RecordList),
    Bit(40, 158, 7),
    Special(50, Rule::Skew),
    Read(51, Inquiry(159, 0x10), 0x6E, 0, 16, 0, 16, Form::Head),
    Read(52, Inquiry(159, 0x10), 0x6E, 1, kRecordSize, 0, kRecordSize, Form::Record),
    Read(53, Inquiry(159, 0x10), 0x6E, 2, kLength, 0, kLength, Form::Records, true),
    Read(54, Inquiry(159, 0x02), 0x51, 0, 2, 0, 2, Form::Word),
    Read(55, Inquiry(159, 0x02), 0x51, 1, kCount, 0, kCount, Form::Records16),
    Read(56, Inquiry(159, 0x02), 0x50, 0, 2, 0, 2, Form::Word),
    Read(57, Inquiry(159, 0x02), 0x50, 1, kCount, 0, kCount, Form::Records16),
    Word(66, Source::Endorser, 36),
    Bit(86, 164, 5),
    Read(87, Inquiry(164, 0x20), 0xAD, 5, 2, 0, 2, Form::Word),
    Special(88, Rule::EndorserRead, EndorserBit(0x40)),
    Special(89, Rule::EndorserFlag, EndorserBit(0x40)),
    Bit(94, 164, 3),
};

void ConvertToHost(uint8_t* data, unsigned size, Form form)
{
    switch (form) {
    case Form::Word:
        ToNative(data, 2);
        break;
    case Form::Head:
        ToNative(data, 4);
        ToNative(data + 4, 2);
        break;
    case Form::Record:
        ConvertRecord(data, ToNative, true);
        break;
    case Form::Records:
        for (unsigned at = 0; at + kRecordSize <= size; at += kRecordSize)
            ConvertRecord(data + at, ToNative, true);
        break;
    case Form::Records16:
        for (unsigned at = 0; at < size; at += 16)
            for (unsigned word : {0u, 2u, 4u, 6u, 8u, 10u, 14u})
                if (at + word + 2 <= size)
                    ToNative(data + at + word, 2);
        break;
    case Form::None:
        break;
    }
}

bool EndorserAttached() { return bEndorserStatus == 1; }

// The oldest skew result; the queue moves up and its last entry is free.
Bytes TakeSkewAngle()
{
    QxSectionGuard guard(&csScanningStatus);
    Bytes value(bSkewAngle, bSkewAngle + 2);
    std::memmove(bSkewAngle, bSkewAngle + 2, sizeof bSkewAngle - 2);
    bSkewAngle[sizeof bSkewAngle - 2] = bSkewAngle[sizeof bSkewAngle - 1] = 0xFF;
    return value;
}

// A u32 of the records' bytes, then per record its number, the device's
// first word in host order and its next three bytes; a record the device
// did not give stays zero.
Bytes ReadRecordList()
{
    const unsigned n = InquiryData[92];
    Bytes value(4 + kListRecordSize * n, 0);
    const uint32_t bytes = kListRecordSize * n;
    std::memcpy(value.data(), &bytes, 4);
    for (unsigned k = 0; k < n; ++k) {
        uint8_t answer[kDeviceRecordSize] = {};
        uint32_t shortStatus, longStatus;
        if (!ReadIOCommand(pIo, answer, sizeof answer, kTypeRecordList, static_cast<uint16_t>(k), &shortStatus,
                           &longStatus))
            continue;
        uint8_t* record = value.data() + 4 + kListRecordSize * k;
        record[0] = static_cast<uint8_t>(k + 1);
        const uint16_t word = static_cast<uint16_t>(Be(answer, 2));
        std::memcpy(record + 1, &word, 2);
        std::memcpy(record + 3, answer + 2, 3);
    }
    return value;
}

Bytes ReadText(const ReadTag& t)
{
    const uint8_t* text = SourceBytes(t.source) + t.at;
    size_t n = t.size;
    if (t.zeroEnds)
        n = strnlen(reinterpret_cast<const char*>(text), n);
    while (n && text[n - 1] == ' ')
        --n;
    n = std::min<size_t>(n, t.width);
    if (!n)
        return {};
    Bytes value(text, text + n);
    value.push_back(0);
    return value;
}

enum class Outcome { Value, Zero, DeviceTag };

// A fixed read: failures leave zeros.
Outcome ReadFromDevice(const ReadTag& t, unsigned length, unsigned count, Bytes* value)
{
    if (!t.gate.Open())
        return t.gateFails ? Outcome::Zero : Outcome::Value;
    auto resolve = [&](uint16_t size) { return size == kLength ? length : size == kCount ? count : size; };
    const unsigned size = resolve(t.size);
    if (t.form == Form::Records && size % kRecordSize)
        return Outcome::Zero;
    Bytes answer(size, 0);
    uint32_t shortStatus, longStatus;
    if (!ReadIOCommand(pIo, answer.data(), size, t.dataType, t.qualifier, &shortStatus, &longStatus))
        return Outcome::Value;
    ConvertToHost(answer.data(), size, t.form);
    const unsigned from = std::min<unsigned>(t.from, size);
    const unsigned width = std::min(resolve(t.width), size - from);
    value->assign(answer.begin() + from, answer.begin() + from + width);
    return Outcome::Value;
}

Outcome ReadTagValue(const ReadTag& t, unsigned length, unsigned count, Bytes* value)
{
    const uint8_t* source = SourceBytes(t.source);
    switch (t.rule) {
    case Rule::Field:
        if (t.mask)
            value->assign(1, static_cast<uint8_t>((source[t.at] >> t.shift) & t.mask));
        else
            *value = HostWord(Be(source + t.at, 2), 2);
        break;
    case Rule::WordOr120: {
        uint16_t word = t.at ? InquiryData.Word(t.at) : 0;
        if (!word)
            word = t.gate.Open() ? 120 : 0;
        *value = HostWord(word, 2);
        break;
    }
    case Rule::Text:
        *value = ReadText(t);
        break;
    case Rule::Read:
        return ReadFromDevice(t, length, count, value);
    case Rule::MaxLength: {
        const uint32_t longest = InquiryData.Word(87);
        const uint32_t limit = (uint32_t{InquiryData[130]} << 16) + InquiryData.Word(131);
        if (longest == 0xFFFF || longest >= limit)
            return Outcome::DeviceTag;
        *value = HostWord(limit, 4);
        break;
    }
    case Rule::Micr:
        value->assign(1, !pIo->IsMicrOK() ? 0 : !pIo->GetMicrStatus() ? 1 : 2);
        break;
    case Rule::Skew:
        *value = TakeSkewAngle();
        break;
    case Rule::RecordList:
        *value = ReadRecordList();
        break;
    case Rule::EndorserRead: {
        uint8_t byte = 0;
        if (EndorserAttached() && t.gate.Open()) {
            uint8_t block[IoObject::kBlockSize] = {0x28, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
            if (!pIo->EndoserDoIo(block, &byte, 1, 0))
                byte = 0;
        }
        value->assign(1, byte);
        break;
    }
    case Rule::EndorserFlag:
        value->assign(1, EndorserAttached() && t.gate.Open() ? 1 : 0);
        break;
    }
    return Outcome::Value;
}

// READ 0xD2 with the tag as qualifier into the caller's array. A device that
// refuses the tag still gives 1; a lost device fails the read.
bool ReadDeviceTag(uint16_t tag, DDS_DATA_TYPE type, unsigned length, uint8_t* data)
{
    if (!(InquiryData[128] & 0x08))
        return true;
    uint32_t shortStatus, longStatus;
    if (ReadIOCommand(pIo, data, length, kTypeDeviceTag, tag, &shortStatus, &longStatus)) {
        SwapUnits(data, length, type);
        return true;
    }
    if (length)
        std::memset(data, 0, length);
    if (longStatus == kLongSystemError || longStatus == kLongNoScanner)
        return Fail(shortStatus, longStatus);
    return true;
}

}  // namespace

bool ReadIOCommand(IoObject* io, uint8_t* buffer, uint32_t size, uint8_t dataType, uint16_t qualifier,
                   uint32_t* shortStatus, uint32_t* longStatus)
{
    *shortStatus = *longStatus = 0;
    const bool ok = io->IoLockStart() && io->Read(buffer, size, dataType, qualifier, 0);
    if (!ok) {
        *shortStatus = io->GetStatus();
        *longStatus = io->GetLongStatus();
    }
    io->IoLockEnd();
    return ok;
}

bool SendIOCommand(IoObject* io, uint8_t* buffer, uint32_t size, uint8_t dataType, uint16_t qualifier,
                   uint32_t* shortStatus, uint32_t* longStatus)
{
    *shortStatus = *longStatus = 0;
    const bool ok = io->IoLockStart() && io->Send(buffer, size, dataType, qualifier);
    if (!ok) {
        *shortStatus = io->GetStatus();
        *longStatus = io->GetLongStatus();
    }
    io->IoLockEnd();
    return ok;
}

bool GeneralRead(uint16_t tag, DDS_DATA_TYPE type, uint16_t count, uint8_t* data)
{
    DbgPrintf(1, "GeneralRead:Tag %d,DataType %d, Count%d", tag, static_cast<int>(type), count);
    const unsigned length = count * DataTypeSize(type);
    if (length)
        std::memset(data, 0, length);
    if (const Store* s = Find(kStores, tag)) {
        Deliver(data, length, s->area, s->Size());
        return true;
    }
    const ReadTag* t = Find(kReadTags, tag);
    if (!t)
        return ReadDeviceTag(tag, type, length, data);
    Bytes value;
    switch (ReadTagValue(*t, length, count, &value)) {
    case Outcome::Zero:
        return false;
    case Outcome::DeviceTag:
        return ReadDeviceTag(tag, type, length, data);
    case Outcome::Value:
        break;
    }
    Deliver(data, length, value.data(), static_cast<unsigned>(value.size()));
    return true;
}

namespace {

enum class SendRule : uint8_t {
    PageSettings,  // the endorser's page settings, kept by the driver
    Bytes,         // the first `size` bytes, big-endian when 2, by SEND
    Block,         // up to `size` bytes in a zeroed block, converted by `form`, by SEND
    RecordList,    // the records of tag 39 back to the device
    Table,         // the caller's table, converted in place, by SEND
    Endorser,      // the first `size` bytes, big-endian when 2, to the attached endorser
};

struct SendTag {
    uint16_t tag;
    SendRule rule;
    Gate gate;
    uint8_t dataType;
    uint16_t qualifier;
    uint16_t size;
    Form form;
};

const SendTag kSendTags[] = {
    {0x400C, SendRule::PageSettings, kNoGate, 0, 0, 0, Form::None},
    {0x400D, SendRule::Bytes, kNoGate, 0xAC, 0, 1, Form::None},
    {0x4012, SendRule::RecordList, kNoGate, kTypeRecordList, 0, 0, Form::None},
    {0x4017, SendRule::Block, Inquiry(159, 0x10), 0x6E, 0, 16, Form::Head},
    {0x4018, SendRule::Bytes, Inquiry(159, 0x10), 0x6E, 1, 2, Form::Word},
    {0x4019, SendRule::Block, Inquiry(159, 0x10), 0x6E, 2, kRecordSize, Form::Record},
    {0x401B, SendRule::Table, Inquiry(159, 0x02), 0x50, 0, 0, Form::None},
    {0x4028, SendRule::Endorser, EndorserBit(0x40), 0x50, 0, 1, Form::None},
    {0x4029, SendRule::Endorser, EndorserBit(0x10), 0xA9, 0, 2, Form::Word},
};

bool StorePageSettings(const uint8_t* data, unsigned length)
{
    // The count is 16 bits wide: a longer array would be kept cut short.
    if (length > 0xFFFF)
        return Refuse();
    uint8_t* copy = length ? new uint8_t[length] : nullptr;
    if (length)
        std::memcpy(copy, data, length);
    delete[] pDriverParameterImprinter_PageSettingParameter;
    pDriverParameterImprinter_PageSettingParameter = copy;
    wDriverParameterImprinter_PageSettingparameter_Num = static_cast<uint16_t>(length);
    DbgPrintf(1, "Send Endorser Page Setting Parameters Num=%d", length);
    return true;
}

bool Send(uint8_t* data, unsigned size, const SendTag& t)
{
    uint32_t shortStatus, longStatus;
    if (!SendIOCommand(pIo, data, size, t.dataType, t.qualifier, &shortStatus, &longStatus))
        return Fail(shortStatus, longStatus);
    return true;
}

// Records k from data offset 4, as far as the data reach, each numbered k + 1.
bool SendRecordList(const uint8_t* data, unsigned length, const SendTag& t)
{
    if (length < 4)
        return Refuse();
    uint32_t bytes;
    std::memcpy(&bytes, data, 4);
    const uint32_t n = bytes / kListRecordSize;
    if (bytes % kListRecordSize && n != InquiryData[92])
        return Refuse();
    for (uint32_t k = 0; k < n && 4 + kListRecordSize * (k + 1) <= length; ++k) {
        const uint8_t* record = data + 4 + kListRecordSize * k;
        if (record[0] != k + 1)
            return Refuse();
        uint8_t block[kDeviceRecordSize] = {};
        uint16_t word;
        std::memcpy(&word, record + 1, 2);
        PutBe(block, word, 2);
        std::memcpy(block + 2, record + 3, 3);
        SendTag one = t;
        one.qualifier = static_cast<uint16_t>(k);
        if (!Send(block, sizeof block, one))
            return false;
    }
    return true;
}

// The header word and the words at 0, 2, 4, 6, 8 and 12 of each 14-byte
// record from offset 2 lying wholly inside the data; the status of a failed
// SEND is not kept.
bool SendTable(uint8_t* data, unsigned length, unsigned count, const SendTag& t)
{
    if (length < 2 || count > length)
        return Refuse();
    FromNative(data, 2);
    for (unsigned r = 0; r < count / 14 && 2 + 14 * (r + 1) <= length; ++r)
        for (unsigned word : {0u, 2u, 4u, 6u, 8u, 12u})
            FromNative(data + 2 + 14 * r + word, 2);
    uint32_t shortStatus, longStatus;
    return SendIOCommand(pIo, data, count, t.dataType, t.qualifier, &shortStatus, &longStatus);
}

bool SendDeviceTag(uint16_t tag, DDS_DATA_TYPE type, unsigned length, const uint8_t* data)
{
    Bytes copy(data, data + length);
    SwapUnits(copy.data(), length, type);
    uint32_t shortStatus, longStatus;
    if (!SendIOCommand(pIo, copy.data(), length, kTypeDeviceTag, tag, &shortStatus, &longStatus))
        return Fail(shortStatus, longStatus);
    return true;
}

}  // namespace

bool GeneralSend(uint16_t tag, DDS_DATA_TYPE type, uint16_t count, uint8_t* data)
{
    DbgPrintf(1, "GeneralSend:Tag %d,DataType %d, Count%d", tag, static_cast<int>(type), count);
    const unsigned length = count * DataTypeSize(type);
    if (const Store* s = Find(kStores, tag)) {
        if (tag == kMicrSwitch)
            DbgPrintf(1, "Send Enable Micr data=%d", length ? data[0] : 0);
        if (length)
            std::memcpy(s->area, data, std::min(length, s->Size()));
        return true;
    }
    const SendTag* t = Find(kSendTags, tag);
    if (!t)
        return SendDeviceTag(tag, type, length, data);
    if (!t->gate.Open() || (t->rule == SendRule::Endorser && !EndorserAttached()))
        return t->rule != SendRule::Table;
    switch (t->rule) {
    case SendRule::PageSettings:
        return StorePageSettings(data, length);
    case SendRule::Bytes:
    case SendRule::Endorser: {
        if (length < t->size)
            return Refuse();
        uint8_t value[2];
        std::memcpy(value, data, t->size);
        if (t->form == Form::Word)
            FromNative(value, 2);
        if (t->rule == SendRule::Bytes)
            return Send(value, t->size, *t);
        uint8_t block[IoObject::kBlockSize] = {IoObject::kSend, 0, t->dataType, 0, 0, 0, 0, 0,
                                               static_cast<uint8_t>(t->size), 0};
        return pIo->EndoserDoIo(block, value, 0, t->size);
    }
    case SendRule::Block: {
        Bytes block(t->size, 0);
        const unsigned size = std::min<unsigned>(length, t->size);
        if (size)
            std::memcpy(block.data(), data, size);
        if (t->form == Form::Head && size >= 4)
            FromNative(block.data(), 4);
        else if (t->form == Form::Record)
            ConvertRecord(block.data(), FromNative, false, size);
        return Send(block.data(), size, *t);
    }
    case SendRule::RecordList:
        return SendRecordList(data, length, *t);
    case SendRule::Table:
        return SendTable(data, length, count, *t);
    }
    return true;
}

QXAPI uint8_t GeneralOperation(uint8_t operation, uint16_t tag, DDS_DATA_TYPE type, uint16_t count, void* data)
{
    return RunExport("=>GeneralOprtaion", "<=GeneralOprtaion ret=%d", kExportDevice, [&] {
        DbgPrintf(1, "  Operation=%d, Tag=%d, DataType=%x , Data Count=%d", operation, tag,
                  static_cast<unsigned>(type), count);
        if (operation != 1 && operation != 2)
            return kExportKeepStatus;
        CheckExportArgument(data, uint64_t{count} * DataTypeSize(type));
        auto* bytes = static_cast<uint8_t*>(data);
        const bool ok = operation == 1 ? GeneralRead(tag, type, count, bytes) : GeneralSend(tag, type, count, bytes);
        return ok ? uint8_t{1} : kExportKeepStatus;
    });
}
