// Emulated scanners behind the driver's transport table: each listed device
// is a scansim::Device of the driver's generation reached through
// scansim::SimIo. Compile with a generation's include folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDescription.h"
#include "DeviceRefresh.h"
#include "sim_io.h"
#if LLD_GEN == 1
#include "CScannerManager.h"
#include "qxapi.h"
#else
#include "QXDriver.h"
#include "ScannerManager.h"
#endif

namespace bench {

constexpr scansim::Generation kSimGeneration = LLD_GEN == 1 ? scansim::Generation::One : scansim::Generation::Two;

struct Slot {
    std::unique_ptr<scansim::Device> device;
    uint16_t productId;
    std::string serial;
    bool opens = true;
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

inline IoObject* Create(QxDrvDeviceInformation* record)
{
    Slot& slot = Slots().at(SlotIndex(record));
    if (!slot.opens)
        return nullptr;
    auto* io = new scansim::SimIo(*slot.device);
    io->DeviceInformation = *record;
#if LLD_GEN != 1
    std::strcpy(io->szInterface, "USB");
    std::strcpy(io->szInterface2, "USB");
#endif
    return io;
}

const IoObjectEntry kSimTransport[] = {{List, Create}, {nullptr, nullptr}};

// Plugs `n` matching scanners (serials SIM001...) and, with `other`, one
// device the table does not know.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = IoObjects;
        IoObjects = kSimTransport;
    }
    void TearDown() override
    {
#if LLD_GEN == 1
        TerminateDriver();
#else
        QXTerminateDriver();
#endif
        Slots().clear();
        IoObjects = saved_;
    }
    scansim::Device& Plug(uint16_t productId = LLD_TEST_PRODUCT_ID)
    {
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%03zu", Slots().size() + 1);
        Slots().push_back({std::make_unique<scansim::Device>(kSimGeneration), productId, serial});
        return *Slots().back().device;
    }
    scansim::Device& Dev(size_t i) { return *Slots().at(i).device; }

public:
    // Opcode and data type of each command of a transcript (generation 1:
    // also the qualifier of a READ or SEND).
    static std::vector<std::string> Commands(const std::vector<scansim::Record>& transcript)
    {
        std::vector<std::string> out;
        for (const scansim::Record& r : transcript) {
            char text[32];
#if LLD_GEN == 1
            if (r.block[0] == 0x28 || r.block[0] == 0x2A)
                std::snprintf(text, sizeof text, "%s 0x%X 0x%04X", r.block[0] == 0x28 ? "READ" : "SEND", r.block[2],
                              r.block[4] << 8 | r.block[5]);
#else
            if (r.block[0] == 0xA8 || r.block[0] == 0xAA)
                std::snprintf(text, sizeof text, "%s 0x%X", r.block[0] == 0xA8 ? "READ" : "SEND",
                              r.block[3] << 8 | r.block[4]);
#endif
            else
                std::snprintf(text, sizeof text, "0x%02X", r.block[0]);
            out.push_back(text);
        }
        return out;
    }

private:
    const IoObjectEntry* saved_ = nullptr;
};

}  // namespace bench
