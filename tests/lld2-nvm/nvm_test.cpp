#include <gtest/gtest.h>

#include <cstring>

#include "DriverStatus.h"
#include "MemoryManager.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every byte distinct by position, with the head of `version`.
Bytes Record(unsigned version, unsigned size)
{
    Bytes r(std::max(size, 5u));
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(i * 7 + 3);
    r[2] = static_cast<uint8_t>(version);
    if (version == 1)
        r[3] = static_cast<uint8_t>(size);
    else
        r[3] = static_cast<uint8_t>(size >> 8), r[4] = static_cast<uint8_t>(size);
    return r;
}

uint32_t Be(const uint8_t* p, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

uint32_t Host(const uint8_t* p, unsigned width)
{
    if (width == 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        return w;
    }
    uint32_t d;
    std::memcpy(&d, p, 4);
    return d;
}

// Multi-byte fields: version-1 offset, version-2 offset (0: none), width.
struct Field {
    unsigned v1, v2, width;
};
const Field kWide[] = {
    {4, 5, 4},     {8, 9, 4},     {12, 13, 4},   {16, 17, 4},   {20, 21, 2},   {22, 23, 2},   {24, 25, 2},
    {26, 27, 2},   {28, 29, 2},   {30, 31, 2},   {32, 33, 2},   {34, 35, 2},   {36, 37, 2},   {38, 39, 2},
    {40, 41, 2},   {42, 43, 2},   {44, 45, 2},   {46, 47, 2},   {74, 75, 2},   {77, 78, 4},   {81, 82, 4},
    {85, 86, 4},   {126, 127, 2}, {128, 129, 4}, {0, 133, 4},   {0, 137, 4},   {0, 141, 4},   {0, 145, 4},
    {0, 149, 4},   {0, 153, 2},
};

class Nvm : public bench::Fixture {
protected:
    scansim::Device& Start(const Bytes& record, unsigned capabilities = 0x1E)
    {
        scansim::Device& d = Plug();
        scansim::InquiryRecord inquiry;
        inquiry.set(89, static_cast<uint8_t>(capabilities));
        d.setInquiry(inquiry);
        d.setNvm(record);
        EXPECT_EQ(QXInitializeDriver(1), 0);
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        d.clearTranscript();
        return d;
    }
    Bytes ReadWhole()
    {
        void* block = nullptr;
        EXPECT_EQ(QXReadNVMData(0, &handle, &block, 0), 0);
        if (!block)
            return {};
        const uint8_t* p = static_cast<const uint8_t*>(block);
        Bytes out(p, p + pMemManager->SizeOf(block));
        QXMemFree(nullptr, block);
        return out;
    }
    uint32_t handle = 0;
};

TEST_F(Nvm, WholeReadOfEitherVersionInHostOrder)
{
    for (unsigned version : {1u, 2u}) {
        SCOPED_TRACE(version);
        const unsigned size = version == 1 ? 132 : 261;
        const Bytes fixture = Record(version, size);
        Start(fixture);
        const Bytes got = ReadWhole();
        ASSERT_EQ(got.size(), size);
        EXPECT_EQ(got[2], version * 100);
        for (const Field& f : kWide) {
            const unsigned at = version == 1 ? f.v1 : f.v2;
            if (at) {
                EXPECT_EQ(Host(&got[at], f.width), Be(&fixture[at], f.width)) << "offset " << at;
            }
        }
        EXPECT_EQ(0, std::memcmp(&got[51 - version], &fixture[51 - version], 24));  // SN
        if (version == 2) {
            EXPECT_EQ(Host(&got[3], 2), 261u);
        }
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Nvm, WholeReadDeliversAtMostTheRecordOfItsVersion)
{
    const struct {
        unsigned version, size, delivered;
    } cases[] = {{2, 200, 200}, {2, 400, 261}, {1, 200, 132}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Start(Record(c.version, c.size));
        EXPECT_EQ(ReadWhole().size(), c.delivered);
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Nvm, TooSmallRegistryBlockIsRefusedAndLeftAlone)
{
    Start(Record(2, 261));
    void* block = nullptr;
    ASSERT_EQ(QXReadNVMData(0, &handle, &block, 8), 0);
    ASSERT_EQ(pMemManager->SizeOf(block), 1u);
    const uint8_t before = *static_cast<uint8_t*>(block);
    void* same = block;
    EXPECT_EQ(QXReadNVMData(0, &handle, &block, 0), QX_PARAMETER_ERROR);
    EXPECT_EQ(block, same);
    EXPECT_EQ(*static_cast<uint8_t*>(block), before);
    QXMemFree(nullptr, block);

    // A caller's own block of the full size is filled.
    uint8_t own[261] = {};
    void* ownBlock = own;
    EXPECT_EQ(QXReadNVMData(0, &handle, &ownBlock, 0), 0);
    EXPECT_EQ(own[2], 200);
}

TEST_F(Nvm, WholeWriteFrames)
{
    for (unsigned version : {1u, 2u}) {
        SCOPED_TRACE(version);
        const unsigned size = version == 1 ? 132 : 261;
        const Bytes fixture = Record(version, size);
        scansim::Device& d = Start(fixture);
        Bytes record = ReadWhole();
        d.clearTranscript();
        // WriteToDevice 0 still writes.
        ASSERT_EQ(QXWriteNVMData(0, &handle, 0, 0, record.data(), 0), 0);
        const Bytes frame = d.lastSent(0x85);
        const unsigned head = version == 1 ? 4 : 5, body = version == 1 ? 128 : 244;
        ASSERT_EQ(frame.size(), version == 1 ? 134u : 263u);
        EXPECT_EQ(Be(&frame[0], 2), Host(&record[0], 2));
        EXPECT_EQ(frame[2], version);
        EXPECT_EQ(Be(&frame[3], head - 3), frame.size());
        EXPECT_EQ(Be(&frame[head], 2), 20u);
        EXPECT_EQ(Bytes(frame.begin() + head + 2, frame.begin() + head + 2 + body),
                  Bytes(fixture.begin() + head, fixture.begin() + head + body));
        EXPECT_EQ(Bytes(frame.begin() + head + 2 + body, frame.end()), Bytes(frame.size() - head - 2 - body, 0));

        // A record of the other version sends nothing.
        record[2] = static_cast<uint8_t>((3 - version) * 100);
        d.clearTranscript();
        EXPECT_EQ(QXWriteNVMData(0, &handle, 0, 0, record.data(), 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(d.transcript().size(), 0u);
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Nvm, TagWritesConvertByTag)
{
    scansim::Device& d = Start(Record(2, 261));
    const uint8_t v[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const struct {
        unsigned long tag;
        long type;
        Bytes value;  // as sent, after the 4-byte head
    } cases[] = {
        {8, 1, {1}},
        {6, 2, {2, 1}},
        {16, 2, {2, 1}},
        {4, 3, {4, 3, 2, 1}},
        {12, 3, {4, 3, 2, 1}},
        {1, 4, Bytes(v, v + 16)},
        {2, 5, Bytes(v, v + 24)},
        {3, 6, {2, 1, 4, 3, 6, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        d.clearTranscript();
        ASSERT_EQ(QXWriteNVMData(0, &handle, c.tag, c.type, const_cast<uint8_t*>(v), 1), 0);
        Bytes frame{0, 0, 1, static_cast<uint8_t>(c.value.size())};
        frame.insert(frame.end(), c.value.begin(), c.value.end());
        EXPECT_EQ(d.lastSent(static_cast<uint16_t>(0xFF + c.tag)), frame);
    }
    // Refusals send nothing.
    d.clearTranscript();
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 7, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 0, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 17, 1, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 3, nullptr, 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(d.transcript().size(), 0u);
}

TEST_F(Nvm, VersionTwoTagAndMissingCapabilitiesSendNothing)
{
    uint8_t value[4] = {};
    {
        scansim::Device& d = Start(Record(1, 132));
        EXPECT_EQ(QXWriteNVMData(0, &handle, 11, 3, value, 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(d.transcript().size(), 0u);
        QXTerminateDriver();
        bench::Slots().clear();
    }
    const Bytes record = Record(2, 261);
    const struct {
        unsigned bit;
        unsigned long tag;
    } cases[] = {{1, 4}, {2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bit);
        scansim::Device& d = Start(record, 0x1E & ~(1u << c.bit));
        Bytes host = record;
        host[2] = 200;
        EXPECT_EQ(QXWriteNVMData(0, &handle, c.tag, 3, c.tag ? value : host.data(), 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(d.transcript().size(), 0u);
        QXTerminateDriver();
        bench::Slots().clear();
    }
}

TEST_F(Nvm, WriteFaults)
{
    scansim::Device& d = Start(Record(2, 261));
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4403;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x85)));
    Bytes record = ReadWhole();
    EXPECT_EQ(QXWriteNVMData(0, &handle, 0, 0, record.data(), 1), QX_NVRAM_WRITE);
    d.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xAA, 0x103)));
    uint8_t value[4] = {};
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 3, value, 1), QX_SYSTEM_ERROR);
    EXPECT_EQ(pManager->GetTargetScannerItem(handle)->lLastStatus, QX_SYSTEM_ERROR);
}

TEST_F(Nvm, TestNvm)
{
    const Bytes fixture = Record(2, 261);
    {
        scansim::Device& d = Start(fixture);
        EXPECT_EQ(QXTestNVM(0, &handle), 0);
        EXPECT_EQ(d.nvm(), fixture);
        // A failing read-back returns its status and still writes back.
        d.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xA8, 0x69, 2)));
        d.clearTranscript();
        EXPECT_NE(QXTestNVM(0, &handle), 0);
    }
    QXTerminateDriver();
    bench::Slots().clear();
    {
        // A failing first read writes nothing.
        scansim::Device& d = Start(fixture);
        scansim::Sense sense;
        sense.key = 4;
        sense.ascq = 0x4401;
        d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xA8, 0x69)));
        EXPECT_NE(QXTestNVM(0, &handle), 0);
        EXPECT_TRUE(d.lastSent(0x85).empty());
        // A refused changed write still writes the first record back.
        d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x85)));
        d.clearTranscript();
        EXPECT_EQ(QXTestNVM(0, &handle), -3003);
        unsigned writes = 0;
        for (const auto& r : d.transcript())
            writes += r.block[0] == 0xAA;
        EXPECT_EQ(writes, 2u);
        EXPECT_EQ(d.nvm(), fixture);
    }
}

TEST_F(Nvm, TestNvmOnWriteProtectedDeviceDiffers)
{
    const Bytes fixture = Record(1, 132);
    scansim::Device& d = Start(fixture);
    d.nvmWriteProtected = true;
    EXPECT_EQ(QXTestNVM(0, &handle), QX_UNKNOWN_ERROR);
    // Changed copy first, then the first record back.
    std::vector<Bytes> sent;
    for (const auto& r : d.transcript())
        if (r.block[0] == 0xAA)
            sent.push_back(r.dataOut);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Be(&sent[0][6 + 32 - 4], 2), 1u);  // BornMonth
    EXPECT_EQ(Be(&sent[0][6 + 42 - 4], 2), 6u);  // FirstScanYear
    EXPECT_EQ(Bytes(sent[1].begin() + 6, sent[1].end()), Bytes(fixture.begin() + 4, fixture.end()));
}

TEST_F(Nvm, RecordLargerThanTheBufferFails)
{
    scansim::Device& d = Start(Record(2, 261));
    d.setNvm(Record(2, 600));
    EXPECT_EQ(QXTestNVM(0, &handle), QX_UNKNOWN_ERROR);
    EXPECT_TRUE(d.lastSent(0x85).empty());
}

TEST_F(Nvm, UnknownHandle)
{
    Start(Record(2, 261));
    uint32_t other = 99;
    uint8_t value[4] = {};
    EXPECT_EQ(QXWriteNVMData(0, &other, 4, 3, value, 1), QX_NO_SCANNER);
    EXPECT_EQ(QXTestNVM(0, &other), QX_NO_SCANNER);
}

}  // namespace
