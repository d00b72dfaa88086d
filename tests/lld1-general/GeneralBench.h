// GeneralOperation against the emulated scanner behind SimIo, with the
// driver state the tags reach put back after each test.
#pragma once

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "GeneralData.h"
#include "GeneralOperation.h"
#include "ServiceBench.h"
#include "lld1.h"

namespace bench {

// Provides the byte helpers, command records and test fixture that the GeneralOperation tests
// share. The fixture copies the driver's global tables before a test and writes them back
// afterwards, so tests may change them freely. ForEachCase clears device and endorser state, runs
// a case's setup and then its check. Read and Write call GeneralOperation, while Reads and Sends
// turn the commands seen by the device into values that can be compared with a list.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    // Takes two digits at a time, so "0102" gives 1 and 2. An odd last digit is dropped and an
    // empty text gives no bytes.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Concat(std::vector<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Values wrap after 0xFF: Ramp(250, 0x40) runs up to 0xFF, goes on from 0 and ends at 0x39.
inline Bytes Ramp(size_t n, uint8_t from = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// A READ or SEND the driver made: data type, qualifier and what it moved
// (a READ's length, a SEND's bytes).
template <class What>
struct DeviceCommand {
    uint8_t dataType;
    uint16_t qualifier;
    What what;
    // Lets whole vectors of commands be compared, so an extra, absent or reordered command fails a
    // test.
    bool operator==(const DeviceCommand& o) const
    {
        return dataType == o.dataType && qualifier == o.qualifier && what == o.what;
    }
};
using ReadCommand = DeviceCommand<uint32_t>;
using SendCommand = DeviceCommand<Bytes>;

// The cast to int prints a number where a uint8_t would come out as a character. The stream is set
// back to decimal after each byte.
inline std::ostream& operator<<(std::ostream& out, const Bytes& bytes)
{
    for (uint8_t b : bytes)
        out << " " << std::hex << int(b) << std::dec;
    return out;
}

// Type and qualifier are printed in hex and a READ's length in decimal, so {0x6E, 1, 260} appears
// as 6e/1: 260.
template <class What>
std::ostream& operator<<(std::ostream& out, const DeviceCommand<What>& c)
{
    return out << std::hex << int(c.dataType) << "/" << c.qualifier << std::dec << ": " << c.what;
}

// The driver's tables, the MICR switch and the page settings as a test left them.
struct DriverTables {
    uint8_t* area;
    size_t size;
};
inline const DriverTables kDriverTables[] = {
    {bDQT_Y, sizeof bDQT_Y},           {bDQT_C, sizeof bDQT_C},           {bDHT_Y_DC_L, sizeof bDHT_Y_DC_L},
    {bDHT_Y_AC_L, sizeof bDHT_Y_AC_L}, {bDHT_C_DC_L, sizeof bDHT_C_DC_L}, {bDHT_C_AC_L, sizeof bDHT_C_AC_L},
    {bDHT_Y_DC_V, sizeof bDHT_Y_DC_V}, {bDHT_Y_AC_V, sizeof bDHT_Y_AC_V}, {bDHT_C_DC_V, sizeof bDHT_C_DC_V},
    {bDHT_C_AC_V, sizeof bDHT_C_AC_V}, {&bEnableMicr, 1},                 {bSkewAngle, sizeof bSkewAngle},
};

class GeneralBench : public ServiceBench {
protected:
    void SetUp() override
    {
        ServiceBench::SetUp();
        // Copies are taken in the order of kDriverTables, and TearDown relies on that order to
        // pair them up again.
        for (const DriverTables& t : kDriverTables)
            saved.emplace_back(t.area, t.area + t.size);
    }
    void TearDown() override
    {
        // Runs over the copies and not over the tables, so nothing is written back for a table
        // that SetUp did not reach.
        for (size_t i = 0; i < saved.size(); ++i)
            std::memcpy(kDriverTables[i].area, saved[i].data(), saved[i].size());
        // The pointer and the count must be cleared together with the memory, or the next test
        // would find settings that have been freed.
        delete[] pDriverParameterImprinter_PageSettingParameter;
        pDriverParameterImprinter_PageSettingParameter = nullptr;
        wDriverParameterImprinter_PageSettingparameter_Num = 0;
        bImprinterStatus = 0;
        ServiceBench::TearDown();
    }
    // A fresh device state for each case of a table.
    void Fresh()
    {
        Use({});
        device.clearFaults();
        device.clearTranscript();
        std::memset(EndorserInquiryData, 0, sizeof EndorserInquiryData);
        bEndorserStatus = 0;
        bImprinterStatus = 0;
        io.micrOk = io.micrStatus = false;
        io.exchanges.clear();
    }
    // Each case on a fresh device after its setup.
    template <class Case, class F>
    void ForEachCase(const std::vector<Case>& cases, F check)
    {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Fresh();
            // The setup has to follow Fresh, which would wipe what it prepared. A case with
            // nullptr runs on the cleared state.
            if (c.setup)
                c.setup();
            check(c);
        }
    }
    std::vector<ReadCommand> Reads() const
    {
        std::vector<ReadCommand> out;
        // 0x28 selects the READ commands; the data type is byte 2 of the command block.
        for (const scansim::Record& r : Commands(0x28))
            out.push_back({r.block[2], Qualifier(r), Length(r)});
        return out;
    }
    std::vector<SendCommand> Sends() const
    {
        std::vector<SendCommand> out;
        for (const scansim::Record& r : Commands(0x2A))
            out.push_back({r.block[2], Qualifier(r), r.dataOut});
        return out;
    }
    // GeneralOperation's read into `size` bytes preset to 0xEE.
    uint8_t Read(uint16_t tag, DDS_DATA_TYPE type, uint16_t count, Bytes* out, size_t size)
    {
        // Bytes that still hold 0xEE afterwards were not written by the driver. The size is in
        // bytes while the count is in elements, so a test can offer a larger array than the call
        // needs.
        out->assign(size, 0xEE);
        return GeneralOperation(1, tag, type, count, out->data());
    }
    Bytes ReadBack(uint16_t tag, size_t size)
    {
        Bytes out;
        EXPECT_EQ(Read(tag, 2, static_cast<uint16_t>(size), &out, size), 1) << tag;
        return out;
    }
    // Takes the data by value because GeneralOperation wants a pointer it may write through. The
    // count is derived from the element size: eight bytes of type 15 make one element. A type of
    // size 0 gives count 0 and avoids a division by zero.
    uint8_t Write(uint16_t tag, DDS_DATA_TYPE type, Bytes data)
    {
        const unsigned size = DataTypeSize(type);
        return GeneralOperation(2, tag, type, static_cast<uint16_t>(size ? data.size() / size : 0), data.data());
    }
    void SetInquiry(size_t at, uint8_t value) { InquiryData[at] = value; }
    // Stores the high byte first, as the device does: 600 is 0x0258, so 0x02 goes to the lower
    // index and 0x58 to the next.
    void SetWord(size_t at, uint16_t value)
    {
        InquiryData[at] = static_cast<uint8_t>(value >> 8);
        InquiryData[at + 1] = static_cast<uint8_t>(value);
    }

    std::vector<Bytes> saved;
};

}  // namespace bench
