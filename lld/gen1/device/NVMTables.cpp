/*
 * Supplies the layouts and byte work behind NVM writes: the qualifier a record write carries, the
 * target of each tag's value and the contents of the OEM record. BuildZRRecord assembles that
 * record with its words in host order and closes it with a byte sum, while SwapZRRecord turns the
 * number fields between host and device order. Both take the form from the size, and any size but
 * the long one is swapped as the short form.
 */
#include "NVMTables.h"

#include <cstring>
#include <iterator>

#include "Scanner.h"

uint16_t NVMWriteQualifier(CScanner& model, uint16_t own)
{
    if (model.GetFeature(8))
        return 2;
    if (model.GetFeature(19))
        return 0;
    return own;
}

// The tag number is the row index, so a row inserted in the middle would renumber the tags after
// it.
const NVMTag NVMTags[kNVMTagCount] = {
    {NVMTag::Zeros, 0, 20, 0, 0, 0},
    {NVMTag::Field, 102, 19, 0, 0, 0},
    {NVMTag::Field, 86, 19, 0, 0, 0},
    {NVMTag::Field, 0, 17, 0, 0, 0},
    {NVMTag::Field, 0, 18, 0, 0, 0},
    {NVMTag::Field, 0, 19, 0, 0, 0},
    {NVMTag::Field, 0, 20, 0, 0, 0},
    {NVMTag::Field, 34, 18, 0, 0, 0},
    {NVMTag::Field, 0, 18, 0, 0, 0},
    {NVMTag::Field, 73, 18, 0, 0, 0},
    {NVMTag::Field, 70, 18, 0, 0, 0},
    {NVMTag::Endorser, 10, 18, 4, 1, 4},
    {NVMTag::Endorser, 80, 20, 24, 1, 0},
    {NVMTag::Endorser, 48, 20, 6, 0, 2},
    {NVMTag::Field, 119, 19, 0, 0, 0},
    {NVMTag::Field, 120, 19, 0, 0, 0},
    {NVMTag::PowerOff, kEndorserPowerOffOffset, 18, 2, 0, 2},
    {NVMTag::Endorser, kEndorserPowerOffOffset, 18, 2, 1, 2},
};

namespace {

constexpr RecordField W(uint16_t at) { return {at, 2, RecordFieldKind::Unsigned, nullptr}; }
constexpr RecordField D(uint16_t at) { return {at, 4, RecordFieldKind::Unsigned, nullptr}; }

// The short form's fields, then those only the long form has.
const RecordField kZRFields[] = {
    D(0), D(4), D(8), D(40), D(44), D(48), D(64), D(68), D(72),
    W(52), W(54), W(56), W(80), W(82), W(84),
    W(58), W(96), W(98), W(100), W(102), W(128), W(160), W(162), W(164), W(166), D(60), D(168),
};
// The nine D and six W entries of the first two rows; the short form is a prefix of the table, so
// this count must follow them.
constexpr size_t kZRShortFields = 15;

const char kCompany[] = "Zirrow-Calderon";

void PutHostWord(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }

}  // namespace

void SwapZRRecord(uint8_t* record, unsigned size)
{
    SwapRecordFields(record, kZRFields, size == kZRLongSize ? std::size(kZRFields) : kZRShortFields);
}

void BuildZRRecord(uint8_t* record, unsigned size, const NVMDATA& fresh, const QX_InquiryData& inquiry,
                   bool usb, uint16_t vendorId, uint16_t productId)
{
    std::memset(record, 0, size);
    record[12] = static_cast<uint8_t>(fresh.BornMonth);
    record[13] = static_cast<uint8_t>(fresh.BornDay);
    record[14] = static_cast<uint8_t>(fresh.BornYear % 100);
    std::memcpy(record + 25, fresh.SN, 14);
    if (usb) {
        PutHostWord(record + 96, vendorId);
        PutHostWord(record + 98, productId);
        PutHostWord(record + 100, static_cast<uint16_t>(vendorId + productId));
    }
    PutHostWord(record + 102, sizeof kCompany - 1);
    std::memcpy(record + 104, kCompany, sizeof kCompany - 1);
    unsigned length = 16;
    while (length > 0 && inquiry[16 + length - 1] == ' ')
        --length;
    std::memcpy(record + 130, &inquiry.bData[16], length);
    PutHostWord(record + 128, static_cast<uint16_t>(strnlen(reinterpret_cast<char*>(record + 130), 16)));
    uint8_t sum = 0;
    // The last byte stays out of its own sum. Swapping bytes inside a word does not change the
    // total, so the sum holds in either byte order.
    for (unsigned i = 0; i + 1 < size; ++i)
        sum = static_cast<uint8_t>(sum + record[i]);
    record[size - 1] = sum;
}
