// Tables and rules of the NVM services: the write qualifier, the tags of
// SetNVRAMValue and the OEM record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ByteOrder.h"
#include "DriverExports.h"

class CScanner;

// The qualifier of an NVM record write: 2 with feature 8, else 0 with
// feature 19, else the operation's own.
uint16_t NVMWriteQualifier(CScanner& model, uint16_t own);

// What one tag of SetNVRAMValue writes.
struct NVMTag {
    enum Kind : uint8_t {
        Zeros,      // the whole record, all zeros
        Field,      // the caller's bytes into the record at `offset`
        Endorser,   // into the endorser record at `offset`
        PowerOff,   // the endorser's power-off time when it has one, else the record's
    };
    Kind kind;
    uint8_t offset;
    uint8_t qualifier;
    uint8_t length;   // Endorser, PowerOff: the value's width
    uint8_t exact;    // the length must be `length`, else nothing is written
    uint8_t words;    // the value's big-endian width on the endorser: 0 bytes, 2 or 4
};
constexpr unsigned kNVMTagCount = 18;
extern const NVMTag NVMTags[kNVMTagCount];
// Offset of PowerOffTime, tag 16's target without an endorser power-off time.
constexpr uint8_t kPowerOffTimeOffset = 122;
constexpr uint8_t kEndorserPowerOffOffset = 22;

// The OEM record: 176 bytes with feature 65, else 160 with feature 64.
constexpr unsigned kZRLongSize = 176;
constexpr unsigned kZRShortSize = 160;
// Its number fields of each form, for the byte-order conversion.
void SwapZRRecord(uint8_t* record, unsigned size);

// The OEM record InitializeNVM writes from the fresh NVM record: date, serial,
// the USB ids when there are any, the company and product names and the sum.
void BuildZRRecord(uint8_t* record, unsigned size, const NVMDATA& fresh, const QX_InquiryData& inquiry,
                   bool usb, uint16_t vendorId, uint16_t productId);
