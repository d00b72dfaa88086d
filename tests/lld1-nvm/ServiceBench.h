// The driver's current device as the emulated scanner behind SimIo, with a
// model of any feature list, and the driver log; for tests that run in the
// private mounts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "Scanner.h"
#include "DbgPrint.h"
#include "DriverLog.h"
#include "DriverExports.h"
#include "sim_io.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// A record's bytes as they lie in memory.
template <class Record>
Bytes BytesOf(const Record& r)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

// An endorser on the endorser channel: the command blocks and data sent to
// it, and the record it answers reads with; and a MICR reader.
class EndorserIo : public scansim::SimIo {
public:
    using SimIo::SimIo;
    bool IsMicrOK() override { return micrOk; }
    bool GetMicrStatus() override { return micrStatus; }
    bool micrOk = false, micrStatus = false;
    struct Exchange {
        Bytes block, data;
    };
    bool EndoserDoIo(uint8_t* command, uint8_t* data, uint32_t inLength, uint32_t outLength) override
    {
        exchanges.push_back({Bytes(command, command + kBlockSize), Bytes(data, data + outLength)});
        if (inLength)
            std::memcpy(data, record.data(), std::min<size_t>(inLength, record.size()));
        return true;
    }
    std::vector<Exchange> exchanges;
    Bytes record = Bytes(128, 0);
};

// The qualifier (bytes 4-5) and the length (bytes 6-8) of a READ or SEND block.
inline uint16_t Qualifier(const scansim::Record& r) { return static_cast<uint16_t>(r.block[4] << 8 | r.block[5]); }
inline uint32_t Length(const scansim::Record& r) { return uint32_t(r.block[6]) << 16 | r.block[7] << 8 | r.block[8]; }

class ServiceBench : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DriverLog::Prepare()) << "run through private-mounts.sh";
        TerminateDbg();
        InitializeDbg();
        Use({});
        log.Mark();
    }
    void TearDown() override
    {
        pIo = nullptr;
        pScanner = nullptr;
        bEndorserStatus = 0;
        std::memset(EndorserInquiryData, 0, sizeof EndorserInquiryData);
        std::memset(bAccessoriyState, 0, sizeof bAccessoriyState);
        std::memset(&NvmScanner, 0, sizeof NvmScanner);
        dwStatus = dwStatusLong = 0;
        TerminateDbg();
        DriverLog::Remove();
    }
    // The current model has `features`; the inquiry data are the device's.
    void Use(std::vector<Device_Features> features)
    {
        features.push_back(0);
        model = std::make_unique<CScanner>(features.data());
        pScanner = model.get();
        pIo = &io;
        std::strcpy(io.szBus, "USB");
        std::strcpy(io.szPort, "USB");
        io.DeviceInformation.dwKind = 1;
        io.DeviceInformation.Id.usb.wVendorId = 0x3216;
        io.DeviceInformation.Id.usb.wProductId = 0xD010;
        std::memset(&InquiryData, 0, sizeof InquiryData);
        const Bytes q = device.inquiry();
        std::memcpy(InquiryData.bData, q.data(), std::min(q.size(), sizeof InquiryData.bData));
        dwStatus = dwStatusLong = 0;
    }
    // The commands with `opcode` (and READ/SEND data type), in order.
    std::vector<scansim::Record> Commands(uint8_t opcode, int dataType = -1) const
    {
        std::vector<scansim::Record> out;
        for (const scansim::Record& r : device.transcript())
            if (r.block[0] == opcode && (dataType < 0 || r.block[2] == dataType))
                out.push_back(r);
        return out;
    }
    void ExpectPair(uint32_t shortStatus, uint32_t longStatus) const
    {
        EXPECT_EQ(dwStatus, shortStatus);
        EXPECT_EQ(dwStatusLong, longStatus);
    }

    scansim::Device device{scansim::Generation::One};
    EndorserIo io{device};
    std::unique_ptr<CScanner> model;
    DriverLog log;
};

}  // namespace bench
