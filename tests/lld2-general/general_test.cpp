#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DriverStatus.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

class General : public bench::Fixture {
protected:
    // A device with every enabling bit set, or with all of them clear.
    void Start(bool bits = true)
    {
        scansim::InquiryRecord q;
        q.set(91, bits ? 0x03 : 0).set(96, bits ? 0xF0 : 0).set(97, bits ? 0x89 : 0);
        q.set(120, bits ? 0x0D : 0);
        q.word(80, 0x4000 | 150).word(82, 0x8000 | 150).word(84, 150).word(86, 0x4000 | 7);
        q.word(58, 600).word(16, 300);
        q.word(48, 240).set(240, 2).fill(241, {1, 2, 0, 0, 1, 2, 3, 4, 0xA, 0xB, 0xC, 0xD});
        dev = &Plug();
        dev->setInquiry(q);
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        dev->clearTranscript();
    }
    long Read(unsigned long tag, unsigned long type, unsigned long count, Bytes& out)
    {
        out.assign(count * 8 + 16, 0xEE);
        const long ret = QXGeneralOperation(0, &handle, 1, tag, type, count, out.data());
        return ret;
    }
    long Write(unsigned long tag, unsigned long type, Bytes data)
    {
        return QXGeneralOperation(0, &handle, 2, tag, type, data.size() / (type == 3 ? 2 : 1),
                                  data.empty() ? nullptr : data.data());
    }
    // Read bytes 0..n-1 of a type-2 read of n bytes; the bytes after n stay untouched.
    Bytes ReadBytes(unsigned long tag, unsigned n, long* ret)
    {
        Bytes out;
        *ret = Read(tag, 2, n, out);
        for (size_t i = n; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE) << "tag " << tag << " wrote past its count at " << i;
        out.resize(n);
        return out;
    }
    static Bytes Le(std::initializer_list<uint32_t> values, int bytes)
    {
        Bytes b;
        for (uint32_t v : values)
            for (int i = 0; i < bytes; ++i)
                b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return b;
    }
    static Bytes Cat(Bytes a, const Bytes& b, size_t pad = 0)
    {
        a.insert(a.end(), b.begin(), b.end());
        a.resize(a.size() + pad, 0);
        return a;
    }
    scansim::Device* dev = nullptr;
    uint32_t handle = 0;
};

// Tags answered from the inquiry record and the item's JPEG tables.
TEST_F(General, ReadTagsWithoutIo)
{
    Start();
    static const uint8_t kLumaQuant[10] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12};
    static const uint8_t kLumaAcCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
    struct Case {
        unsigned tag;
        unsigned n;
        Bytes expect;  // the first n bytes, zeros after
    };
    const Case cases[] = {
        {1, 2, Le({300}, 2)},   // 01b: 150 x 600 / 300
        {2, 2, Le({300}, 2)},
        {3, 2, Le({0}, 2)},     // 10b
        {4, 2, Le({0}, 2)},
        {5, 2, Le({300}, 2)},   // 00b
        {6, 2, Le({0}, 2)},     // 00b: only 01b counts for the even tags
        {7, 2, Le({14}, 2)},
        {8, 2, Le({14}, 2)},
        {9, 10, Bytes(kLumaQuant, kLumaQuant + 10)},
        {11, 16, Bytes(kLumaAcCounts, kLumaAcCounts + 16)},
        {19, 8, {}},
        {20, 1, {1}},
        {21, 1, {1}},
        {23, 1, {1}},
        {28, 14, {1, 2, 2, 1, 0, 0, 3, 4, 0x0D, 0x0C, 0x0B, 0x0A}},
        {40, 4, {}},
    };
    for (const Case& c : cases) {
        long ret = 1;
        const Bytes got = ReadBytes(c.tag, c.n, &ret);
        EXPECT_EQ(ret, 0) << "tag " << c.tag;
        EXPECT_EQ(got, Cat(c.expect, {}, c.n - c.expect.size())) << "tag " << c.tag;
    }
    // Tag 12: the 162 luminance AC values, then zeros up to the caller's 200.
    long ret = 1;
    Bytes values = ReadBytes(12, 200, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(values[0], 0x01);
    EXPECT_EQ(values[161], 0xFA);
    EXPECT_EQ(Bytes(values.begin() + 162, values.end()), Bytes(38, 0));
    // Tag 16 likewise returns 162 bytes; an unknown data type copies nothing.
    values = ReadBytes(16, 200, &ret);
    EXPECT_NE(values[161], 0);
    Bytes out;
    EXPECT_EQ(Read(9, 99, 10, out), 0);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
    EXPECT_TRUE(dev->transcript().empty());
}

TEST_F(General, ReadTagsClearBits)
{
    Start(false);
    for (unsigned tag : {1u, 5u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u}) {
        long ret = 1;
        EXPECT_EQ(ReadBytes(tag, 260, &ret), Bytes(260, 0)) << "tag " << tag;
        EXPECT_EQ(ret, 0) << "tag " << tag;
    }
    for (unsigned tag : {29u, 30u, 31u}) {
        long ret = 0;
        ReadBytes(tag, 8, &ret);
        EXPECT_EQ(ret, QX_PARAMETER_ERROR) << "tag " << tag;
    }
    EXPECT_TRUE(dev->transcript().empty());
}

TEST_F(General, ReadTagsFromTheDevice)
{
    Start();
    Bytes record(260);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 3 + 1);
    record[0] = 0x12, record[1] = 0x34, record[2] = 1, record[3] = 4;  // two words converted
    dev->setReadAnswer(0x9D, {0, 0, 0, 0, 0x12, 0x34, 0x56});
    dev->setReadAnswer(0xE0, Cat({0, 0, 0, 0, 1, 2, 3, 4, 5, 6}, Bytes(10, 9)));
    dev->setReadAnswer(0xE1, Cat({0, 0, 0, 0, 0}, record));
    dev->setReadAnswer(0xE2, Cat(Cat({0, 0, 0, 0, 0, 0, 0}, record), record));
    Bytes set(7 + 128);
    for (size_t i = 0; i < set.size(); ++i)
        set[i] = static_cast<uint8_t>(i);
    set[3] = 0, set[4] = 0, set[5] = 1, set[6] = 7;  // data set size 0x107 - 7
    dev->setReadAnswer(0xF0, set);
    Bytes d5(32);
    for (size_t i = 0; i < d5.size(); ++i)
        d5[i] = static_cast<uint8_t>(i);
    dev->setReadAnswer(0xD5, d5);

    Bytes converted = record;
    std::swap(converted[0], converted[1]);
    std::swap(converted[6], converted[7]);
    std::swap(converted[8], converted[9]);
    auto dataSet = [&](unsigned count) {
        Bytes b(set.begin() + 7, set.begin() + 7 + count);
        for (unsigned at : {1u, 5u})
            if (at + 4 <= count)
                std::reverse(b.begin() + at, b.begin() + at + 4);
        for (unsigned at = 9; at + 2 <= count; at += 3)
            std::swap(b[at], b[at + 1]);
        return b;
    };
    Bytes words(d5.begin() + 4, d5.end());
    for (size_t i = 0; i < words.size(); i += 2)
        std::swap(words[i], words[i + 1]);
    struct Case {
        unsigned tag;
        unsigned n;
        Bytes expect;
        const char* command;
    };
    const Case cases[] = {
        {22, 4, {0x34, 0x12}, "READ 0x9D"},
        {24, 1, {0x56}, "READ 0x9D"},
        {25, 16, Cat({4, 3, 2, 1, 6, 5}, Bytes(10, 9)), "READ 0xE0"},
        {26, 300, converted, "READ 0xE1"},
        {27, 520, Cat(converted, converted), "READ 0xE2"},
        {27, 500, {}, nullptr},  // not a multiple of 260
        {29, 4, Le({0x100}, 4), "READ 0xF0"},
        {30, 5, dataSet(5), "READ 0xF0"},
        {30, 9, dataSet(9), "READ 0xF0"},
        {30, 128, dataSet(128), "READ 0xF0"},
        {31, 30, words, "READ 0xD5"},
    };
    for (const Case& c : cases) {
        dev->clearTranscript();
        long ret = 1;
        const Bytes got = ReadBytes(c.tag, c.n, &ret);
        EXPECT_EQ(ret, 0) << "tag " << c.tag;
        EXPECT_EQ(got, Cat(c.expect, {}, c.n - c.expect.size())) << "tag " << c.tag << " n " << c.n;
        const auto commands = Commands(dev->transcript());
        if (c.command)
            EXPECT_EQ(commands, std::vector<std::string>{c.command}) << "tag " << c.tag;
        else
            EXPECT_TRUE(commands.empty()) << "tag " << c.tag;
    }
    const auto t = dev->transcript();
    long ret = 0;
    ReadBytes(30, 129, &ret);
    EXPECT_EQ(ret, QX_PARAMETER_ERROR);
    // READ 0xE2 asks for n + 7 bytes.
    dev->clearTranscript();
    ReadBytes(27, 520, &ret);
    ASSERT_EQ(dev->transcript().size(), 1u);
    EXPECT_EQ(dev->transcript()[0].dataIn.size(), 527u);
}

TEST_F(General, TagTwentyEightOutsideTheRecord)
{
    scansim::InquiryRecord q;
    q.word(48, 250).set(250, 3);  // three entries would end past byte 264
    Plug().setInquiry(q);
    ASSERT_EQ(QXInitializeDriver(1), 0);
    ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
    for (uint16_t at : {uint16_t(250), uint16_t(265), uint16_t(0xFFFF)}) {
        QXTerminateDevice(0, &handle);
        QXTerminateDriver();
        Dev(0).setInquiry(scansim::InquiryRecord(q).word(48, at));
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        Bytes out(64, 0xEE);
        EXPECT_EQ(QXGeneralOperation(0, &handle, 1, 28, 2, 64, out.data()), 0);
        EXPECT_EQ(out, Bytes(64, 0)) << at;
    }
}

TEST_F(General, ReadFaultsLeaveZeros)
{
    Start();
    for (auto kind : {scansim::Fault::Kind::CheckCondition, scansim::Fault::Kind::ZeroLength,
                      scansim::Fault::Kind::Unplug}) {
        scansim::Fault f;
        f.kind = kind;
        f.when = scansim::Match(0xA8, 0xE1);
        f.sense.key = 5;
        f.sense.ascq = 0x2400;
        dev->clearFaults();
        dev->addFault(f);
        Bytes out(260, 0xEE);
        EXPECT_NE(QXGeneralOperation(0, &handle, 1, 26, 2, 260, out.data()), 0);
        EXPECT_EQ(out, Bytes(260, 0));
    }
}

TEST_F(General, WriteTags)
{
    Start();
    Bytes record(260);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i + 7);
    record[2] = 1, record[3] = 4;
    Bytes wire = record;
    std::swap(wire[0], wire[1]);
    std::swap(wire[6], wire[7]);
    std::swap(wire[8], wire[9]);
    Bytes e0 = Cat(Le({0x01020304}, 4), Bytes(12, 5));
    Bytes set = {0xA, 0xB, 0xC, 0xD};
    struct Case {
        unsigned tag;
        unsigned type;
        Bytes data;
        uint16_t dataType;
        Bytes payload;
    };
    const Case cases[] = {
        {16395, 2, e0, 0xE0, Cat({0, 0, 1, 20, 1, 2, 3, 4}, Bytes(12, 5))},
        {16396, 3, Le({0x1234}, 2), 0xE1, {0, 0, 1, 6, 0x12, 0x34}},
        {16397, 2, record, 0xE2, Cat({0, 0, 1, 1, 9}, wire)},
        {16398, 2, Cat({7, 1}, Bytes(8, 3)), 0x8C, Cat({0, 0, 1, 0, 0, 0, 0, 7, 1}, Bytes(8, 3))},
        {16398, 2, Cat({7, 0}, Bytes(3, 3)), 0x8C, {0, 0, 1, 0, 0, 0, 0, 7, 0}},
        {16399, 2, Bytes(9, 4), 0x9C, Cat({0, 0, 1}, Bytes(9, 4))},
        {16400, 2, {0x42}, 0x9D, {0, 0, 1, 0x42}},
        {16401, 2, set, 0xF0, {0, 0, 1, 0, 0, 0, 11, 0xB, 0xA, 0xC, 0xD}},
        {16401, 99, set, 0xF0, {0, 0, 1, 0, 0, 0, 11, 0xB, 0xA, 0xC, 0xD}},
        {16402, 99, set, 0x8E, {0, 0, 1, 8, 0xA, 0xB, 0xC, 0xD}},
        {16403, 3, Le({0xBEEF}, 2), 0xD5, {0, 0, 1, 6, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        dev->clearTranscript();
        EXPECT_EQ(QXGeneralOperation(0, &handle, 2, c.tag, c.type, c.type == 3 ? c.data.size() / 2 : c.data.size(),
                                     const_cast<uint8_t*>(c.data.data())),
                  0)
            << "tag " << c.tag;
        EXPECT_EQ(dev->lastSent(c.dataType), c.payload) << "tag " << c.tag;
        EXPECT_EQ(dev->transcript().size(), 1u) << "tag " << c.tag;
    }
}

TEST_F(General, WriteRefusals)
{
    struct Case {
        bool bits;
        unsigned tag;
        Bytes data;
        bool null;
    };
    const Case cases[] = {
        {false, 16395, Bytes(16), false}, {false, 16396, Bytes(2), false}, {false, 16397, Bytes(260), false},
        {false, 16398, Bytes(10), false}, {false, 16399, Bytes(9), false}, {false, 16400, Bytes(1), false},
        {false, 16401, Bytes(4), false},  {false, 16402, Bytes(4), false}, {false, 16403, Bytes(2), false},
        {true, 16396, Bytes(1), false},   {true, 16395, Bytes(15), false}, {true, 16397, Bytes(259), false},
        {true, 16398, Bytes(1), false},   {true, 16398, {7, 2, 1, 1}, false},
        {true, 16401, Bytes(1), false},   {true, 16404, Bytes(7), false}, {true, 16396, Bytes(2), true},
        {true, 16402, Bytes(4), true},
    };
    for (const Case& c : cases) {
        Start(c.bits);
        Bytes data = c.data;
        EXPECT_EQ(QXGeneralOperation(0, &handle, 2, c.tag, 2, data.size(), c.null ? nullptr : data.data()),
                  QX_PARAMETER_ERROR)
            << "tag " << c.tag << " size " << data.size();
        EXPECT_TRUE(dev->transcript().empty()) << "tag " << c.tag;
        TearDown();
        SetUp();
    }
}

TEST_F(General, OtherTagsOperationsAndHandles)
{
    Start();
    Bytes data(16, 1);
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16405, 2, 16, data.data()), 0);
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 100, 2, 16, data.data()), 0);
    EXPECT_TRUE(dev->transcript().empty());
    for (uint8_t op : {0, 3, 255})
        EXPECT_EQ(QXGeneralOperation(0, &handle, op, 9, 2, 16, data.data()), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXGeneralOperation(0, &handle, 1, 9, 2, 16, nullptr), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXGeneralOperation(0, &handle, 1, 9, 2, 0, nullptr), 0);
    uint32_t unknown = 99;
    EXPECT_EQ(QXGeneralOperation(0, &unknown, 1, 9, 2, 16, data.data()), QX_NO_SCANNER);
    // Operation 2 of the reset does nothing.
    Bytes reset(8, 0);
    reset[0] = 2;
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset.data()), 0);
    EXPECT_TRUE(dev->transcript().empty());
}

}  // namespace

namespace {

// Operation 1 of the reset needs inquiry byte 120 bit 0; a failing SEND gives
// the transport's status.
TEST_F(General, ResetOperationOneAndSendFaults)
{
    Start(false);
    Bytes reset = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset.data()), QX_PARAMETER_ERROR);
    EXPECT_TRUE(dev->transcript().empty());
    TearDown();
    SetUp();
    Start();
    EXPECT_EQ(QXGeneralOperation(0, &handle, 2, 16404, 2, 8, reset.data()), 0);
    EXPECT_EQ(dev->lastSent(0xFF), Cat({0, 0, 1, 12}, reset));
    for (auto kind : {scansim::Fault::Kind::CheckCondition, scansim::Fault::Kind::Unplug}) {
        scansim::Fault f;
        f.kind = kind;
        f.when = scansim::Match(0xAA, 0x9D);
        f.sense.key = 5;
        f.sense.ascq = 0x2400;
        dev->clearFaults();
        dev->addFault(f);
        uint8_t value = 1;
        const long ret = QXGeneralOperation(0, &handle, 2, 16400, 2, 1, &value);
        EXPECT_LT(ret, 0);
        EXPECT_NE(ret, QX_PARAMETER_ERROR);
    }
}

}  // namespace
