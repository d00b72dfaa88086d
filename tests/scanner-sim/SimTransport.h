// Emulated scanners behind the driver's transport table, without a test
// framework: each listed device is a scansim::Device of the driver's
// generation reached through scansim::SimIo. Compile with a generation's
// include folders and LLD_TEST_VENDOR_ID.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDescription.h"
#include "DeviceRefresh.h"
#include "sim_io.h"

namespace bench {

constexpr scansim::Generation kSimGeneration = LLD_GEN == 1 ? scansim::Generation::One : scansim::Generation::Two;

struct Slot {
    std::unique_ptr<scansim::Device> device;
    uint16_t productId;
    std::string serial;
    bool opens = true;
    scansim::SimIo* (*make)(scansim::Device&) = nullptr;  // the transport object, else a plain SimIo
    OpenFailure refusal = OpenFailure::Held;  // why it does not open
};

inline std::vector<Slot>& Slots()
{
    static std::vector<Slot> slots;
    return slots;
}

// The slot a listed record stands for, kept in bytes the caller never sees.
inline void SetSlotIndex(QxDrvDeviceInformation* record, uint16_t index)
{
#if LLD_GEN == 1
    std::memcpy(record->bPrivate, &index, sizeof index);
#else
    record->wReserved = index;
#endif
}

inline uint16_t SlotIndex(const QxDrvDeviceInformation* record)
{
#if LLD_GEN == 1
    uint16_t index;
    std::memcpy(&index, record->bPrivate, sizeof index);
    return index;
#else
    return record->wReserved;
#endif
}

inline bool List(QxDrvDeviceInformation** records, unsigned* count)
{
    std::vector<Slot>& slots = Slots();
    *count = static_cast<unsigned>(slots.size());
    *records = slots.empty() ? nullptr : new QxDrvDeviceInformation[slots.size()]();
    for (size_t i = 0; i < slots.size(); ++i) {
        QxDrvDeviceInformation& r = (*records)[i];
        r.dwKind = kDeviceUsb;
        r.Id.usb.wVendorId = LLD_TEST_VENDOR_ID;
        r.Id.usb.wProductId = slots[i].productId;
        std::snprintf(r.szVendorName, sizeof r.szVendorName, "Simulated");
        std::snprintf(r.szModelName, sizeof r.szModelName, "Scanner %zu", i + 1);
        std::snprintf(r.szSerialNumber, sizeof r.szSerialNumber, "%s", slots[i].serial.c_str());
        SetSlotIndex(&r, static_cast<uint16_t>(i));
    }
    return true;
}

inline IoObject* Create(QxDrvDeviceInformation* record, OpenFailure* why)
{
    Slot& slot = Slots().at(SlotIndex(record));
    if (!slot.opens) {
        *why = slot.refusal;
        return nullptr;
    }
    scansim::SimIo* io = slot.make ? slot.make(*slot.device) : new scansim::SimIo(*slot.device);
    io->DeviceInformation = *record;
#if LLD_GEN != 1
    std::strcpy(io->szInterface, "USB");
    std::strcpy(io->szInterface2, "USB");
#endif
    return io;
}

const IoObjectEntry kSimTransport[] = {{List, Create}, {nullptr, nullptr}};

}  // namespace bench
