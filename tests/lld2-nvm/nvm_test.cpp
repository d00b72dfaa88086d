/*
 * Runs the driver's exported NVM, push-button and raw-data calls against a simulated scanner and
 * checks what crosses the wire and what reaches the caller. A test plugs a device holding a known
 * record, opens it through the driver, makes the call, then compares the returned bytes, the
 * transcript of commands, the device's stored record and sometimes the driver log. Much of the
 * checking concerns byte order: the device side is big-endian, the caller's side is in host order.
 * Driver state is global, so tests that loop over a table end the driver and unplug the scanner
 * between rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "DriverLog.h"
#include "DriverStatus.h"
#include "MemoryManager.h"
#include "SimBench.h"
#include "inquiry_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every byte distinct by position, with the head of `version`.
Bytes Record(unsigned version, unsigned size)
{
    // At least five bytes are made because a version-2 head writes r[4], whatever size the caller
    // asks for.
    Bytes r(std::max(size, 5u));
    // The step of 7 is odd, so values repeat only after 256 positions; in a 261-byte record the
    // last five positions repeat the pattern of the first five.
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(i * 7 + 3);
    // The head is written over the pattern. Version 1 has a one-byte length at 3; version 2 has a
    // big-endian word at 3 and 4, so 261 (0x0105) becomes 01 05 and every later field moves one
    // byte along.
    r[2] = static_cast<uint8_t>(version);
    if (version == 1)
        r[3] = static_cast<uint8_t>(size);
    else
        r[3] = static_cast<uint8_t>(size >> 8), r[4] = static_cast<uint8_t>(size);
    return r;
}

// Reads a big-endian number by shifting, so the result doesn't depend on the host: bytes 01 05
// with width 2 give 261.
uint32_t Be(const uint8_t* p, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

// Reads a number as the host stores it. The copy through memcpy is needed because many record
// offsets are odd, and a cast pointer would be misaligned. Any width other than 2 is read as 4
// bytes.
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
    // A zero in v1 marks a field that version 1 lacks; the whole-read test skips such a row for
    // that version.
    unsigned v1, v2, width;
};
// Where both offsets exist, v2 is v1 + 1, because the version-2 length is one byte longer. The
// rows from 133 on lie past the end of a 132-byte version-1 record. A new multi-byte field needs a
// row here, or its conversion goes unchecked.
const Field kWide[] = {
    {4, 5, 4},     {8, 9, 4},     {12, 13, 4},   {16, 17, 4},   {20, 21, 2},   {22, 23, 2},   {24, 25, 2},
    {26, 27, 2},   {28, 29, 2},   {30, 31, 2},   {32, 33, 2},   {34, 35, 2},   {36, 37, 2},   {38, 39, 2},
    {40, 41, 2},   {42, 43, 2},   {44, 45, 2},   {46, 47, 2},   {74, 75, 2},   {77, 78, 4},   {81, 82, 4},
    {85, 86, 4},   {126, 127, 2}, {128, 129, 4}, {0, 133, 4},   {0, 137, 4},   {0, 141, 4},   {0, 145, 4},
    {0, 149, 4},   {0, 153, 2},
};

// Common fixture: plugs a scanner with a chosen record and capabilities, opens it as device 0 and
// keeps the handle that the exported calls take by pointer.
class Nvm : public bench::Fixture {
protected:
    // The log has to be prepared before the base fixture starts. If that fails, the assertion
    // leaves SetUp at once and googletest skips the test body, though TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
    }
    // Reverses SetUp: the base fixture is torn down first, and the log is removed after it.
    void TearDown() override
    {
        bench::Fixture::TearDown();
        bench::DriverLog::Remove();
    }
    // Ends the driver and unplugs every scanner, for the next row of a table.
    void Restart()
    {
        // The driver is ended while its scanners are still plugged in; the slots are emptied
        // afterwards, so the next Start finds no earlier device and its own is again number 0.
        QXTerminateDriver();
        bench::Slots().clear();
    }
    // The default 0x1E sets the four bits that permit writing a tag, writing the whole, reading a
    // tag and reading the whole. The returned reference is to the plugged device, so it must not
    // be used after Restart.
    scansim::Device& Start(const Bytes& record, unsigned capabilities = 0x1E, bool imprinter = false)
    {
        scansim::Device& d = Plug();
        scansim::InquiryRecord inquiry;
        inquiry.set(89, static_cast<uint8_t>(capabilities));
        if (imprinter) {
            d.addImprinter();
            inquiry.set(97, 0x04);
        }
        // Inquiry data and record are in place before the driver is initialised, so the driver
        // sees them from its first contact with the device.
        d.setInquiry(inquiry);
        d.setNvm(record);
        // EXPECT is used because googletest's ASSERT macros work only in functions returning void;
        // a failed start is reported but the test goes on.
        EXPECT_EQ(QXInitializeDriver(1), 0);
        EXPECT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        // Commands sent while opening the device must not count, since many tests expect an empty
        // transcript or an exact list of commands.
        d.clearTranscript();
        log.Mark();
        return d;
    }
    // Passes a null block so that the driver allocates one, copies it out by the size the memory
    // manager has registered, and frees it. The result is empty if no block came back.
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
    bench::DriverLog log;
};

TEST_F(Nvm, WholeReadOfEitherVersionInHostOrder)
{
    for (unsigned version : {1u, 2u}) {
        SCOPED_TRACE(version);
        // The sizes are the full records of the two versions, 132 and 261 bytes.
        const unsigned size = version == 1 ? 132 : 261;
        const Bytes fixture = Record(version, size);
        Start(fixture);
        const Bytes got = ReadWhole();
        ASSERT_EQ(got.size(), size);
        // The device stores version 1 or 2, while the caller receives 100 or 200.
        EXPECT_EQ(got[2], version * 100);
        for (const Field& f : kWide) {
            const unsigned at = version == 1 ? f.v1 : f.v2;
            if (at) {
                EXPECT_EQ(Host(&got[at], f.width), Be(&fixture[at], f.width)) << "offset " << at;
            }
        }
        EXPECT_EQ(0, std::memcmp(&got[51 - version], &fixture[51 - version], 24));  // SN
        // The version-2 length is itself converted: the device's 01 05 must read as 261 in host
        // order. The version-1 length is a single byte and needs no conversion.
        if (version == 2) {
            EXPECT_EQ(Host(&got[3], 2), 261u);
        }
        Restart();
    }
}

TEST_F(Nvm, WholeReadDeliversAtMostTheRecordOfItsVersion)
{
    // A short record is delivered at its stated length, 200 bytes. Longer ones are cut to their
    // version's full size: 400 becomes 261, and a version-1 record of 200 becomes 132.
    const struct {
        unsigned version, size, delivered;
    } cases[] = {{2, 200, 200}, {2, 400, 261}, {1, 200, 132}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Start(Record(c.version, c.size));
        EXPECT_EQ(ReadWhole().size(), c.delivered);
        Restart();
    }
}

TEST_F(Nvm, TooSmallRegistryBlockIsRefusedAndLeftAlone)
{
    Start(Record(2, 261));
    void* block = nullptr;
    // Reading tag 8 makes the driver allocate a one-byte block, which is then offered for a whole
    // read needing 261 bytes. The registered size lets the driver refuse it before writing past
    // its end.
    ASSERT_EQ(QXReadNVMData(0, &handle, &block, 8), 0);
    ASSERT_EQ(pMemManager->SizeOf(block), 1u);
    const uint8_t before = *static_cast<uint8_t*>(block);
    void* same = block;
    EXPECT_EQ(QXReadNVMData(0, &handle, &block, 0), QX_PARAMETER_ERROR);
    // The caller still owns the block after the refusal, so neither the pointer nor the byte may
    // change; otherwise the free below would act on the wrong block.
    EXPECT_EQ(block, same);
    EXPECT_EQ(*static_cast<uint8_t*>(block), before);
    QXMemFree(nullptr, block);

    // A caller's own block of the full size is filled.
    uint8_t own[261] = {};
    // A stack buffer was not allocated by the driver, unlike the one-byte block above, so its size
    // can't be looked up; the caller must make it large enough.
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
        // The read above is dropped so that what follows concerns the write alone.
        d.clearTranscript();
        // WriteToDevice 0 still writes.
        ASSERT_EQ(QXWriteNVMData(0, &handle, 0, 0, record.data(), 0), 0);
        const Bytes frame = d.lastSent(0x85);
        // The head is the control id, version and length. The body is what the frame takes over
        // from the record: bytes 4 to 131 in version 1, and 5 to 248 in version 2.
        const unsigned head = version == 1 ? 4 : 5, body = version == 1 ? 128 : 244;
        // A frame is two bytes longer than its record, because a word holding 20 is inserted after
        // the head: 132 + 2 and 261 + 2.
        ASSERT_EQ(frame.size(), version == 1 ? 134u : 263u);
        EXPECT_EQ(Be(&frame[0], 2), Host(&record[0], 2));
        EXPECT_EQ(frame[2], version);
        // The length field is head - 3 bytes wide, one or two, and counts the whole frame
        // including the inserted word.
        EXPECT_EQ(Be(&frame[3], head - 3), frame.size());
        EXPECT_EQ(Be(&frame[head], 2), 20u);
        // The caller's record is in host order, so a match with the device's original bytes proves
        // that the write undoes the conversion made by the read.
        EXPECT_EQ(Bytes(frame.begin() + head + 2, frame.begin() + head + 2 + body),
                  Bytes(fixture.begin() + head, fixture.begin() + head + body));
        // Version 1 leaves nothing here (134 - 4 - 2 - 128 = 0). Version 2 leaves 263 - 5 - 2 -
        // 244 = 12 bytes, which go out as zero instead of carrying the record's last bytes.
        EXPECT_EQ(Bytes(frame.begin() + head + 2 + body, frame.end()), Bytes(frame.size() - head - 2 - body, 0));

        // A record of the other version sends nothing.
        record[2] = static_cast<uint8_t>((3 - version) * 100);
        d.clearTranscript();
        EXPECT_EQ(QXWriteNVMData(0, &handle, 0, 0, record.data(), 1), QX_PARAMETER_ERROR);
        EXPECT_EQ(d.transcript().size(), 0u);
        Restart();
    }
}

TEST_F(Nvm, TagWritesConvertByTag)
{
    scansim::Device& d = Start(Record(2, 261));
    // Consecutive values make a swap visible: as a word the first two bytes go out as 2, 1, and as
    // a four-byte number the first four go out as 4, 3, 2, 1. This expects a little-endian host.
    const uint8_t v[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const struct {
        unsigned long tag;
        // The type argument sets size and conversion: 1 is a byte, 2 a word, 3 a four-byte number,
        // 4 and 5 are 16 and 24 plain bytes, and 6 is three words swapped one by one.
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
        // The four-byte head holds a zero control id, version 1 and the length of the value
        // without the head.
        Bytes frame{0, 0, 1, static_cast<uint8_t>(c.value.size())};
        frame.insert(frame.end(), c.value.begin(), c.value.end());
        // Tags map to data types from 0x100 up: tag 1 is sent as 0x100, tag 4 as 0x103 and tag 16
        // as 0x10F.
        EXPECT_EQ(d.lastSent(static_cast<uint16_t>(0xFF + c.tag)), frame);
    }
    // Refusals send nothing.
    d.clearTranscript();
    // In turn: a type above the range, a type below it, a tag past the last one (16), and a null
    // value.
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 7, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 0, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 17, 1, const_cast<uint8_t*>(v), 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXWriteNVMData(0, &handle, 4, 3, nullptr, 1), QX_PARAMETER_ERROR);
    EXPECT_EQ(d.transcript().size(), 0u);
}

// Each tag: the READ type and length, the value delivered and how it is
// turned into host order (width of the swapped units, 0 = as sent).
TEST_F(Nvm, TagReads)
{
    scansim::Device& d = Start(Record(2, 261));
    const struct {
        unsigned long tag;
        // The read length is the value length plus the four-byte head, which the caller never
        // receives.
        unsigned readLength, valueLength, unit;
    } cases[] = {
        {1, 20, 16, 0}, {2, 20, 16, 0}, {3, 10, 6, 2},  {4, 8, 4, 4},   {5, 8, 4, 4},   {6, 6, 2, 2},
        {7, 6, 2, 2},   {8, 5, 1, 0},   {9, 5, 1, 0},   {10, 8, 4, 4},  {11, 8, 4, 4},  {12, 8, 4, 4},
        {13, 8, 4, 4},  {14, 8, 4, 4},  {15, 8, 4, 4},  {16, 6, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const uint16_t type = static_cast<uint16_t>(0xFF + c.tag);
        // The base 0x20 + 16 * tag differs for each of the 16 tags, so an answer left over from an
        // earlier row would not match. The buffer holds 20 bytes, enough for the longest read.
        Bytes answer(20);
        for (unsigned i = 0; i < answer.size(); ++i)
            answer[i] = static_cast<uint8_t>(0x20 + 16 * c.tag + i);
        d.setReadAnswer(type, answer);
        d.clearTranscript();
        void* block = nullptr;
        ASSERT_EQ(QXReadNVMData(0, &handle, &block, c.tag), 0);
        const auto t = d.transcript();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(Commands(t)[0], "READ 0x" + [&] {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%X", type);
            return std::string(hex);
        }());
        // Bytes 7 to 10 of the command block hold the transfer length, big-endian.
        EXPECT_EQ(Be(&t[0].block[7], 4), c.readLength);
        // The expected value starts after the head and is reversed unit by unit. For tag 4 the
        // device sends 64 65 66 67 (hex) from byte 4, and the caller must see 67 66 65 64.
        Bytes want(answer.begin() + 4, answer.begin() + 4 + c.valueLength);
        for (unsigned at = 0; c.unit && at < want.size(); at += c.unit)
            std::reverse(want.begin() + at, want.begin() + at + c.unit);
        const uint8_t* got = static_cast<const uint8_t*>(block);
        EXPECT_EQ(pMemManager->SizeOf(block), c.valueLength);
        EXPECT_EQ(Bytes(got, got + c.valueLength), want);
        QXMemFree(nullptr, block);
    }
}

// Refusals before any command: the tag, the record version, each capability
// bit of inquiry byte 89, each with its log line.
TEST_F(Nvm, RefusalsSendNothing)
{
    // The capability rows each clear one bit of 0x1E: 0x02 for writing a tag, 0x04 for writing the
    // whole, 0x08 for reading a tag and 0x10 for reading the whole. The other bits stay set, so no
    // other capability can cause the refusal.
    const struct {
        unsigned version, capabilities;
        bool write;
        unsigned long tag;
        const char* line;
    } cases[] = {
        {2, 0x1E, false, 17, "Unknow Tag."},
        {2, 0x1E, true, 17, "Unknow Tag."},
        {1, 0x1E, false, 11, "Not support version 2 tag."},
        {1, 0x1E, true, 11, "Not support version 2 tag."},
        {2, 0x1E & ~0x02, true, 4, " Not support write specific tag NVRAM."},
        {2, 0x1E & ~0x04, true, 0, " Not support write whole NVRAM."},
        {2, 0x1E & ~0x08, false, 4, " Not support read specific tag NVRAM."},
        {2, 0x1E & ~0x10, false, 0, " Not support read whole NVRAM."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Bytes record = Record(c.version, c.version == 1 ? 132 : 261);
        scansim::Device& d = Start(record, c.capabilities);
        // The device already holds its copy with version 1 or 2. The local copy now gets the host
        // form, 100 or 200, so that a whole write is not refused for a wrong version before the
        // capability check is reached.
        record[2] = static_cast<uint8_t>(c.version * 100);
        uint8_t value[4] = {};
        void* block = nullptr;
        const long ret = c.write ? QXWriteNVMData(0, &handle, c.tag, 3, c.tag ? value : record.data(), 1)
                                 : QXReadNVMData(0, &handle, &block, c.tag);
        EXPECT_EQ(ret, QX_PARAMETER_ERROR);
        EXPECT_EQ(block, nullptr);
        // The status is the same in all rows, so the log line is what tells which check refused
        // the call.
        EXPECT_EQ(d.transcript().size(), 0u);
        EXPECT_EQ(log.Count(c.line), 1u);
        Restart();
    }
}

TEST_F(Nvm, TestNvm)
{
    const Bytes fixture = Record(2, 261);
    {
        scansim::Device& d = Start(fixture);
        EXPECT_EQ(QXTestNVM(0, &handle), 0);
        // The call changes the record on the device and puts it back, so the stored bytes must end
        // as they began.
        EXPECT_EQ(d.nvm(), fixture);
        // A failing read-back returns its status and still writes back.
        d.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xA8, 0x69, 2)));
        d.clearTranscript();
        EXPECT_NE(QXTestNVM(0, &handle), 0);
    }
    // The fault above unplugged the scanner, so the next part needs a new one.
    Restart();
    {
        // A failing first read writes nothing.
        scansim::Device& d = Start(fixture);
        scansim::Sense sense;
        sense.key = 4;
        sense.ascq = 0x4401;
        d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xA8, 0x69)));
        EXPECT_NE(QXTestNVM(0, &handle), 0);
        // Start cleared the transcript, so an empty result means that no whole record has been
        // sent since the device was opened.
        EXPECT_TRUE(d.lastSent(0x85).empty());
        // A refused changed write still writes the first record back.
        d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x85)));
        d.clearTranscript();
        // Both faults here act once. The one on the first read is already spent, so this call gets
        // as far as its changed write; the new one refuses that write and lets the restoring write
        // through. The status returned is that of the refused write, not the success of the later
        // one.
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
    // The device answers writes with success but keeps its old record, so the read-back doesn't
    // match the changed copy and the call must report it.
    d.nvmWriteProtected = true;
    EXPECT_EQ(QXTestNVM(0, &handle), QX_UNKNOWN_ERROR);
    // Changed copy first, then the first record back.
    std::vector<Bytes> sent;
    for (const auto& r : d.transcript())
        if (r.block[0] == 0xAA)
            sent.push_back(r.dataOut);
    ASSERT_EQ(sent.size(), 2u);
    // In a version-1 frame the record's bytes from 4 on start at 6, after the inserted word.
    // Record offset 32 is therefore at 34 in the frame, and 42 at 44.
    EXPECT_EQ(Be(&sent[0][6 + 32 - 4], 2), 1u);  // BornMonth
    EXPECT_EQ(Be(&sent[0][6 + 42 - 4], 2), 6u);  // FirstScanYear
    EXPECT_EQ(Bytes(sent[1].begin() + 6, sent[1].end()), Bytes(fixture.begin() + 4, fixture.end()));
}

// Initialisation record: version, serial text, CCD type, function index.
Bytes InitInfo(uint16_t version)
{
    // The filler 0xEE shows up in the result if the driver copies a byte it should not take. Set
    // fields are the host-order version at 0, the letters A to X at 4 to 27, and one marker byte
    // each at 47 and 54.
    Bytes info(55, 0xEE);
    std::memcpy(&info[0], &version, 2);
    for (unsigned i = 0; i < 24; ++i)
        info[4 + i] = static_cast<uint8_t>('A' + i);
    info[47] = 0x47;
    info[54] = 0x54;
    return info;
}

struct Date {
    unsigned month, day, year;
    bool operator==(const Date& o) const { return month == o.month && day == o.day && year == o.year; }
};

// Local date in the form the record uses: tm counts months from 0 and years from 1900, so both are
// adjusted.
Date Today()
{
    const std::time_t now = std::time(nullptr);
    std::tm t = {};
    localtime_r(&now, &t);
    return {static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday),
            static_cast<unsigned>(t.tm_year + 1900)};
}

TEST_F(Nvm, InitializeWritesAFreshRecord)
{
    // Bit 0x40, present in 0x5E and absent from 0x1E, decides the power-off time: 240 with it, 0
    // without.
    const struct {
        unsigned version, capabilities, powerOff;
    } cases[] = {{1, 0x1E, 0}, {2, 0x1E, 0}, {2, 0x5E, 240}, {1, 0x5E, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version * 1000 + c.capabilities);
        const unsigned size = c.version == 1 ? 132 : 261;
        const Bytes fixture = Record(c.version, size);
        scansim::Device& d = Start(fixture, c.capabilities);
        Bytes info = InitInfo(200);
        // The date is taken on both sides of the call. If midnight passes between them the driver
        // may have used either day, so the date is then left unchecked.
        const Date before = Today();
        ASSERT_EQ(QXInitializeNVM(0, &handle, info.data()), 0);
        const Date after = Today();
        const Bytes got = d.nvm();
        // Device order: the edges kept, the date, serial, CCD type, function
        // index and the two power times; everything else zero.
        const unsigned s = c.version - 1;  // version-2 offsets are one further
        // Starting from zero means that a field the driver fails to clear, still holding the
        // fixture's pattern, is caught in the comparison.
        Bytes want(size, 0);
        std::copy(fixture.begin() + 20 + s, fixture.begin() + 32 + s, want.begin() + 20 + s);
        const Date today = Today();
        if (before == after) {
            EXPECT_EQ(Be(&got[32 + s], 2), today.month);
            EXPECT_EQ(Be(&got[34 + s], 2), today.day);
            EXPECT_EQ(Be(&got[36 + s], 2), today.year);
        }
        // The date is copied from the result, having been checked above, so that a change of day
        // can't fail the comparison of the whole record.
        std::copy(got.begin() + 32 + s, got.begin() + 38 + s, want.begin() + 32 + s);
        std::copy(info.begin() + 4, info.begin() + 28, want.begin() + 50 + s);
        want[48 + s] = 0x47;
        want[125 + s] = 0x54;
        // Low byte of the big-endian word at 74 + s; its high byte stays zero, so the word reads
        // 15.
        want[75 + s] = 15;
        want[126 + s] = static_cast<uint8_t>(c.powerOff >> 8);
        want[127 + s] = static_cast<uint8_t>(c.powerOff);
        // The version-2 comparison stops at 249 because a write frame takes over just 244 bytes
        // starting at 5. The head is left out as well.
        const unsigned head = c.version == 1 ? 4 : 5, end = c.version == 1 ? 132 : 249;
        EXPECT_EQ(Bytes(got.begin() + head, got.begin() + end), Bytes(want.begin() + head, want.begin() + end));
        EXPECT_EQ(d.lastSent(0x85).size(), c.version == 1 ? 134u : 263u);
        Restart();
    }
}

TEST_F(Nvm, InitializeRefusesAnUnknownInitialisationRecord)
{
    scansim::Device& d = Start(Record(2, 261));
    // Version 100 is refused here, though 100 is a valid version in an NVM record; the
    // initialisation record has to say 200.
    Bytes info = InitInfo(100);
    EXPECT_EQ(QXInitializeNVM(0, &handle, info.data()), QX_PARAMETER_ERROR);
    EXPECT_EQ(QXInitializeNVM(0, &handle, nullptr), QX_PARAMETER_ERROR);
    EXPECT_EQ(d.transcript().size(), 0u);
}

TEST_F(Nvm, InitializeFaults)
{
    const Bytes fixture = Record(2, 261);
    scansim::Device& d = Start(fixture);
    Bytes info = InitInfo(200);
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4403;
    d.addFault(scansim::Fault::checkCondition(sense, scansim::Match(0xAA, 0x85)));
    EXPECT_EQ(QXInitializeNVM(0, &handle, info.data()), QX_NVRAM_WRITE);
    // A failing read writes nothing.
    d.clearTranscript();
    d.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(0xA8, 0x69)));
    EXPECT_EQ(QXInitializeNVM(0, &handle, info.data()), QX_SYSTEM_ERROR);
    EXPECT_EQ(pManager->GetTargetScannerItem(handle)->lLastStatus, QX_SYSTEM_ERROR);
    for (const auto& r : d.transcript())
        EXPECT_NE(r.block[0], 0xAA);
}

// Imprinter record of `length` bytes, every byte distinct by position.
Bytes ImprinterRecord(unsigned length)
{
    // As in Record, the odd step makes the pattern repeat only after 256 bytes, so the longer
    // records hold repeated values.
    Bytes r(length);
    for (unsigned i = 0; i < length; ++i)
        r[i] = static_cast<uint8_t>(i * 5 + 1);
    return r;
}

TEST_F(Nvm, InitializeResetsTheImprinterRecord)
{
    // 521 is the longest record still handled and 522 the first one skipped. At 121 bytes, the
    // fields reset below, which end at 118, all fit.
    const unsigned lengths[] = {121, 521, 522};
    for (unsigned length : lengths) {
        SCOPED_TRACE(length);
        scansim::Device& d = Start(Record(2, 261), 0x1E, true);
        Bytes imprinterInfo(74, 0);
        // The device reports the record's length less 7, as a big-endian word at 23: 521 gives
        // 514, which is 02 02.
        imprinterInfo[23] = static_cast<uint8_t>((length - 7) >> 8);
        imprinterInfo[24] = static_cast<uint8_t>(length - 7);
        d.setReadAnswer(0x201, imprinterInfo);
        const Bytes stored = ImprinterRecord(length);
        d.setReadAnswer(0x20B, stored);
        Bytes info = InitInfo(200);
        d.clearTranscript();
        const Date before = Today();
        ASSERT_EQ(QXInitializeNVM(0, &handle, info.data()), 0);
        const Date after = Today();
        const Bytes sent = d.lastSent(0x20B);
        // A record over the limit is neither read nor written, and the NVM initialisation still
        // succeeds.
        if (length > 521) {
            EXPECT_TRUE(sent.empty());
            for (const auto& r : d.transcript())
                EXPECT_FALSE(r.block[0] == 0xA8 && r.block[3] == 0x02 && r.block[4] == 0x0B);
        } else {
            ASSERT_EQ(sent.size(), length);
            // Expected bytes start from the stored record, so whatever is not reset below must be
            // sent back unchanged.
            Bytes want = stored;
            want[0] = sent[0], want[1] = sent[1];  // control id of the read
            std::fill(want.begin() + 17, want.begin() + 25, 0);
            const uint8_t count[4] = {0x06, 0xB4, 0x9D, 0x20};  // 112,500,000
            std::copy(count, count + 4, want.begin() + 25);
            std::fill(want.begin() + 55, want.begin() + 61, 0);
            std::copy(info.begin() + 4, info.begin() + 28, want.begin() + 89);
            if (before == after) {
                const Date t = Today();
                EXPECT_EQ(Be(&sent[113], 2), t.month);
                EXPECT_EQ(Be(&sent[115], 2), t.day);
                EXPECT_EQ(Be(&sent[117], 2), t.year);
            }
            // As with the NVM record, the date is taken from what was sent, so the full comparison
            // holds even across midnight.
            std::copy(sent.begin() + 113, sent.begin() + 119, want.begin() + 113);
            EXPECT_EQ(sent, want);
        }
        Restart();
    }
}

}  // namespace

namespace {

// Adds a checked button read to the NVM fixture. The block is passed by reference because the
// driver may allocate one and store it there; the caller then frees it.
class Buttons : public Nvm {
protected:
    const uint8_t* Read(void*& block, long want = 0)
    {
        EXPECT_EQ(QXReadPushButton(0, &handle, &block), want);
        return static_cast<const uint8_t*>(block);
    }
};

Bytes ButtonRecord(const Bytes& report)
{
    // Expected record in host order: version 200 at 0, size 20 at 2, the first seven report bytes
    // at 4 to 10, and zeros after. The report must hold at least seven bytes; an eighth is
    // ignored.
    Bytes r(20, 0);
    const uint16_t version = 200, size = 20;
    std::memcpy(&r[0], &version, 2);
    std::memcpy(&r[2], &size, 2);
    std::copy(report.begin(), report.begin() + 7, r.begin() + 4);
    return r;
}

TEST_F(Buttons, ReportsNoEventAndReuse)
{
    scansim::Device& d = Start(Record(2, 261));
    void* block = nullptr;
    // Eight bytes are queued although seven are delivered, so a copy that runs too far would show
    // as an 8 at offset 11.
    d.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
    const uint8_t* r = Read(block);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pMemManager->SizeOf(block), 20u);
    uint16_t version, size;
    std::memcpy(&version, r, 2);
    std::memcpy(&size, r + 2, 2);
    EXPECT_EQ(version, 200);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(Bytes(r, r + 20), ButtonRecord({1, 2, 3, 4, 5, 6, 7}));
    // No report within the poll: no event, the same record reused.
    void* same = block;
    // The block still holds the earlier event. Its bytes must be cleared, or the caller would see
    // the same button press twice.
    r = Read(block);
    EXPECT_EQ(block, same);
    EXPECT_EQ(Bytes(r, r + 20), ButtonRecord(Bytes(7, 0)));
    QXMemFree(nullptr, block);
}

TEST_F(Buttons, DuringAJobNoDeviceIo)
{
    scansim::Device& d = Start(Record(2, 261));
    uint8_t own[20];
    // The filler proves that the driver wrote the zeros expected below, and did not simply leave
    // the buffer alone.
    std::memset(own, 0xEE, sizeof own);
    void* block = own;
    d.queueButtons({1, 2, 3, 4, 5, 6, 7, 8});
    pManager->GetTargetScannerItem(handle)->dwInJob = 1;
    Read(block);
    pManager->GetTargetScannerItem(handle)->dwInJob = 0;
    // During a job the whole record is zero, version and size included, unlike the no-event
    // record, which keeps its 200 and 20.
    EXPECT_EQ(Bytes(own, own + 20), Bytes(20, 0));
    EXPECT_EQ(d.transcript().size(), 0u);
    // The report is still there for the next call.
    Read(block);
    EXPECT_EQ(Bytes(own, own + 20), ButtonRecord({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Buttons, Failures)
{
    scansim::Device& d = Start(Record(2, 261));
    uint8_t own[20];
    void* block = own;
    EXPECT_EQ(QXReadPushButton(0, &handle, nullptr), QX_PARAMETER_ERROR);
    uint32_t other = 99;
    EXPECT_EQ(QXReadPushButton(0, &other, &block), QX_NO_SCANNER);
    d.unplug();
    std::memset(own, 0xEE, sizeof own);
    // A failed read still clears the seven report bytes, so a caller that ignores the status sees
    // no event.
    Read(block, QX_SYSTEM_ERROR);
    EXPECT_EQ(pManager->GetTargetScannerItem(handle)->lLastStatus, QX_SYSTEM_ERROR);
    EXPECT_EQ(Bytes(own + 4, own + 11), Bytes(7, 0));
}

}  // namespace

namespace {

using RawData = Nvm;

Bytes ControlRecord(uint16_t version, uint8_t kind, uint8_t byte21)
{
    Bytes r(36, 0);
    // The version is in host order. Bytes 4 to 11 hold 0x44 to 0x4B, so the swap of the first word
    // can be seen in the frame.
    std::memcpy(&r[0], &version, 2);
    for (unsigned i = 4; i < 12; ++i)
        r[i] = static_cast<uint8_t>(0x40 + i);
    r[20] = kind;
    r[21] = byte21;
    return r;
}

// Reads the flash information, checks the fields that stay the same throughout, and returns the
// one at 14, which depends on the last control record accepted. The 0xEE filler exposes any
// checked field the driver leaves unset.
uint32_t BytesPerLine(uint32_t handle)
{
    uint8_t info[44];
    std::memset(info, 0xEE, sizeof info);
    EXPECT_EQ(QXReadFlashRAMInfo(0, &handle, info), 0);
    EXPECT_EQ(Host(info, 2), 200u);
    EXPECT_EQ(Host(info + 2, 2), 44u);
    EXPECT_EQ(info[4], 1);
    EXPECT_EQ(info[5], 4);
    EXPECT_EQ(Host(info + 10, 4), 0x00AABBCCu);
    return Host(info + 14, 4);
}

TEST_F(RawData, ShadingCalibrationAndFlashInfo)
{
    scansim::Device& d = Start(Record(2, 261));
    // Before any control record has been sent there is nothing to work out a line from, so the
    // value is 0.
    EXPECT_EQ(BytesPerLine(handle), 0u);
    // The scanner's own answer: 2,552 pixels a line.
    const struct {
        uint8_t kind, byte21, byte15;
        // Kinds 3 and 4 take three bytes a pixel (2,552 * 3 = 7,656), kind 2 takes one, and kinds
        // 0 and 1 take one bit (2,552 / 8 = 319). Of the values tried in byte 21, 0, 1 and 5 go
        // out as they are, while 2 and 7 become 1.
        uint32_t perLine;
    } cases[] = {{4, 0, 0, 7656}, {1, 1, 1, 319}, {3, 5, 5, 7656}, {2, 2, 1, 2552}, {0, 7, 1, 319}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        Bytes control = ControlRecord(200, c.kind, c.byte21);
        // This call keeps the record in the driver; the calibration that follows builds its 0x93
        // frame from it. The order matters, as the calibration takes no record itself.
        ASSERT_EQ(QXSendRawDataControl(0, &handle, control.data()), 0);
        ASSERT_EQ(QXShadingCalibration(0, &handle, 0x1FF), 0);
        const Bytes sent = d.lastSent(0x93);
        Bytes want = {0, 0, 1, 20};
        want.insert(want.end(), control.begin() + 4, control.begin() + 12);
        want.insert(want.end(), {c.kind, 0xFF, 1, c.byte15, 0, 0, 0, 0});
        want[4] = control[5], want[5] = control[4];  // first word big-endian
        EXPECT_EQ(sent, want);
        EXPECT_EQ(BytesPerLine(handle), c.perLine);
    }
    Bytes old = ControlRecord(100, 4, 0);
    EXPECT_EQ(QXSendRawDataControl(0, &handle, old.data()), QX_PARAMETER_ERROR);
    // The refused record asks for kind 4, which would give 7,656, so 319 shows that it did not
    // replace the kept one.
    EXPECT_EQ(BytesPerLine(handle), 319u);  // the kept record of kind 0
}

TEST_F(RawData, ControlRequestAndAnswer)
{
    scansim::Device& d = Start(Record(2, 261));
    Bytes answer(36, 0);
    for (unsigned i = 4; i < 36; ++i)
        answer[i] = static_cast<uint8_t>(i);
    d.setReadAnswer(0x99, answer);
    CScannerManagerScannerItem* item = pManager->GetTargetScannerItem(handle);
    for (uint16_t version : {200, 100}) {
        SCOPED_TRACE(version);
        Bytes request(20);
        for (unsigned i = 0; i < 20; ++i)
            request[i] = static_cast<uint8_t>(0x80 + i + version);
        std::memcpy(&request[0], &version, 2);
        // Taken before the call, because a version-100 request is sent but must leave the kept
        // request as it was.
        const Bytes keptBefore(item->ControlRequest, item->ControlRequest + 20);
        uint8_t out[36];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(QXSendControlRawData(0, &handle, request.data(), out), 0);
        // The request's own version and size are replaced by a frame head, the word at 4 is turned
        // big-endian, and the remaining bytes go out unchanged.
        Bytes want = {0, 0, 1, 20, request[5], request[4]};
        want.insert(want.end(), request.begin() + 6, request.end());
        EXPECT_EQ(d.lastSent(0x93), want);
        EXPECT_EQ(Host(out, 2), 200u);
        EXPECT_EQ(Host(out + 2, 2), 20u);
        // Five words, at 4 to 12, are converted to host order. The device's later bytes are
        // nonzero, so the zeros expected from 14 on show that they are not passed on.
        for (unsigned at = 4; at <= 12; at += 2)
            EXPECT_EQ(Host(out + at, 2), Be(&answer[at], 2)) << at;
        EXPECT_EQ(Bytes(out + 14, out + 36), Bytes(22, 0));
        const Bytes kept(item->ControlRequest, item->ControlRequest + 20);
        EXPECT_EQ(kept, version == 200 ? request : keptBefore);
    }
    d.unplug();
    uint8_t out[36];
    EXPECT_EQ(QXSendControlRawData(0, &handle, out, out), QX_SYSTEM_ERROR);
}

TEST_F(RawData, UltrasonicRawData)
{
    scansim::Device& d = Start(Record(2, 261));
    uint8_t buffer[24];
    std::memset(buffer, 0xEE, sizeof buffer);
    // The scanner's own trace, byte i = 3i + 1, after the control id.
    ASSERT_EQ(QXReadUltraSonicRawData(0, &handle, buffer, 8), 0);
    // Bytes 2 to 7 follow from the formula: 3 * 2 + 1 = 7 up to 3 * 7 + 1 = 22. The first two
    // bytes are left out of the check because they hold the control id.
    EXPECT_EQ(Bytes(buffer + 2, buffer + 8), (Bytes{7, 10, 13, 16, 19, 22}));
    EXPECT_EQ(Bytes(buffer + 8, buffer + 24), Bytes(16, 0xEE));
    Bytes answer(16);
    for (unsigned i = 0; i < 16; ++i)
        answer[i] = static_cast<uint8_t>(0xA0 + i);
    d.setReadAnswer(0x9C, answer);
    ASSERT_EQ(QXReadUltraSonicRawData(0, &handle, buffer, 20), 0);
    EXPECT_EQ(Bytes(buffer + 2, buffer + 16), Bytes(answer.begin() + 2, answer.end()));
    // The answer has 16 bytes and 20 were asked for. The missing four must be zero and not the old
    // filler, and nothing past the requested length may be touched.
    EXPECT_EQ(Bytes(buffer + 16, buffer + 20), Bytes(4, 0));
    EXPECT_EQ(Bytes(buffer + 20, buffer + 24), Bytes(4, 0xEE));
    d.unplug();
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(QXReadUltraSonicRawData(0, &handle, buffer, 8), QX_SYSTEM_ERROR);
    // On failure the requested range is cleared, so the caller can't take old contents for data.
    EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));
}

TEST_F(RawData, RawAndFlashData)
{
    scansim::Device& d = Start(Record(2, 261));
    Bytes answer(32);
    for (unsigned i = 0; i < 32; ++i)
        answer[i] = static_cast<uint8_t>(0x30 + i);
    d.setReadAnswer(0x9A, answer);
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(QXReadRawData(0, &handle, buffer, 32), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 32), answer);
    std::memset(buffer, 0xEE, sizeof buffer);
    // Both calls read data type 0x9A, so the same answer serves here; asking for half of it shows
    // that the requested length is respected.
    ASSERT_EQ(QXReadFlashRAMData(0, &handle, buffer, 16), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(answer.begin(), answer.begin() + 16));
    EXPECT_EQ(Bytes(buffer + 16, buffer + 32), Bytes(16, 0xEE));
    d.unplug();
    EXPECT_EQ(QXReadFlashRAMData(0, &handle, buffer, 16), QX_SYSTEM_ERROR);
    EXPECT_EQ(Bytes(buffer, buffer + 16), Bytes(16, 0));
}

// Raw data the scanner ends early with end of page: the bytes up to the
// page end, then what the scanner pads with, and the end-of-page status; the
// flash-RAM read runs the same read inside its own log lines.
TEST_F(RawData, PageEndBeforeTheLength)
{
    scansim::Device& d = Start(Record(2, 261));
    // One page of 20 bytes from 0x40 and one of 40 bytes from 0x80. Reading 32, 32 and 16 bytes
    // ends the first page early, stays inside the second, then runs past its end.
    d.loadStream(0x9A, {scansim::Page::ramp(20, 0x40), scansim::Page::ramp(40, 0x80)});
    uint8_t buffer[32];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(QXReadRawData(0, &handle, buffer, 32), QX_END_OF_PAGE);
    EXPECT_EQ(Bytes(buffer, buffer + 20), scansim::Page::ramp(20, 0x40).data);
    EXPECT_EQ(Bytes(buffer + 20, buffer + 32), Bytes(12, 0));
    ASSERT_EQ(QXReadRawData(0, &handle, buffer, 32), 0);
    EXPECT_EQ(Bytes(buffer, buffer + 32), scansim::Page::ramp(32, 0x80).data);
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(QXReadFlashRAMData(0, &handle, buffer, 16), QX_END_OF_PAGE);
    // The second read took 32 of the page's 40 bytes, so 8 remain, and they start at 0x80 + 32 =
    // 0xA0.
    EXPECT_EQ(Bytes(buffer, buffer + 8), scansim::Page::ramp(8, 0xA0).data);
    EXPECT_EQ(Bytes(buffer + 8, buffer + 16), Bytes(8, 0));
    EXPECT_EQ(Bytes(buffer + 16, buffer + 32), Bytes(16, 0xEE));
    const auto t = d.transcript();
    // The command 0xE3 follows the two reads that met a page end and not the full one in the
    // middle.
    ASSERT_EQ(Commands(t), (std::vector<std::string>{"READ 0x9A", "0xE3", "READ 0x9A", "READ 0x9A", "0xE3"}));
    EXPECT_EQ(Be(&t[0].block[7], 4), 32u);
    EXPECT_EQ(Be(&t[3].block[7], 4), 16u);
    const std::string h = std::to_string(handle);
    // Two, not three: the flash-RAM read does not also write the raw read's line.
    EXPECT_EQ(log.Count("=> ReadRawData -------> HDevice = " + h), 2u);
    EXPECT_EQ(log.Count("=> ReadFlashRAMData -------> HDevice = " + h), 1u);
    EXPECT_EQ(log.Count("<= ReadFlashRAMData ret=-2022"), 1u);
}

}  // namespace

namespace {

using Faults = Nvm;

// One call of each export; the command a fault is placed on (-1: none).
struct Service {
    // One row for each call under test. The call takes the handle by pointer, so the same row can
    // run with a valid or an unknown handle.
    const char* name;
    int opcode, dataType;
    bool readsData;  // a READ whose data a zero-length transfer can cut
    std::function<long(uint32_t*)> call;
};

std::vector<Service> Services()
{
    // The buffers are static because the returned functions use them after Services has ended.
    // They are shared between calls and tests, so no test may rely on their contents.
    static Bytes host = [] {
        Bytes r = Record(2, 261);
        // The caller's form of a version-2 record carries 200 here; with the 2 that Record puts
        // in, a whole write would be refused before any command.
        r[2] = 200;
        return r;
    }();
    static Bytes info = InitInfo(200);
    static uint8_t buffer[64], value[4];
    static Bytes control = [] {
        Bytes r(36, 0);
        r[0] = 200;
        return r;
    }();
    auto readNvm = [](unsigned long tag) {
        // The tag is captured by value, as the outer call has returned by the time the function
        // runs.
        return [tag](uint32_t* h) {
            void* block = nullptr;
            const long ret = QXReadNVMData(0, h, &block, tag);
            if (block)
                QXMemFree(nullptr, block);
            return ret;
        };
    };
    return {
        {"QXReadNVMData 0", 0xA8, 0x69, true, readNvm(0)},
        {"QXReadNVMData 4", 0xA8, 0x103, true, readNvm(4)},
        {"QXWriteNVMData 0", 0xAA, 0x85, false, [](uint32_t* h) { return QXWriteNVMData(0, h, 0, 0, host.data(), 1); }},
        {"QXWriteNVMData 4", 0xAA, 0x103, false, [](uint32_t* h) { return QXWriteNVMData(0, h, 4, 3, value, 1); }},
        {"QXTestNVM", 0xA8, 0x69, true, [](uint32_t* h) { return QXTestNVM(0, h); }},
        {"QXInitializeNVM", 0xA8, 0x69, true, [](uint32_t* h) { return QXInitializeNVM(0, h, info.data()); }},
        {"QXSendControlRawData", 0xAA, 0x93, false,
         [](uint32_t* h) { return QXSendControlRawData(0, h, buffer, buffer + 20); }},
        {"QXShadingCalibration", 0xA8, 0x99, true, [](uint32_t* h) { return QXShadingCalibration(0, h, 1); }},
        {"QXReadRawData", 0xA8, 0x9A, true, [](uint32_t* h) { return QXReadRawData(0, h, buffer, 16); }},
        {"QXReadFlashRAMData", 0xA8, 0x9A, true, [](uint32_t* h) { return QXReadFlashRAMData(0, h, buffer, 16); }},
        {"QXReadUltraSonicRawData", 0xA8, 0x9C, true,
         [](uint32_t* h) { return QXReadUltraSonicRawData(0, h, buffer, 16); }},
        {"QXReadPushButton", -1, -1, false,
         [](uint32_t* h) {
             void* record = buffer;
             return QXReadPushButton(0, h, &record);
         }},
        {"QXSendRawDataControl", -1, -1, false, [](uint32_t* h) { return QXSendRawDataControl(0, h, control.data()); }},
        {"QXReadFlashRAMInfo", -1, -1, false, [](uint32_t* h) { return QXReadFlashRAMInfo(0, h, buffer); }},
    };
}

// A refused command (sense 0x4403), a zero-length data transfer and an
// unplugged scanner on each service's command: the transport's status, also
// kept as the item's last status.
TEST_F(Faults, OnEveryService)
{
    scansim::Sense sense;
    sense.key = 4;
    sense.ascq = 0x4403;
    for (const Service& s : Services()) {
        // Calls without a command of their own have nothing to place a fault on; they still take
        // part in the unknown-handle test.
        if (s.opcode < 0)
            continue;
        for (auto kind : {scansim::Fault::Kind::CheckCondition, scansim::Fault::Kind::ZeroLength,
                          scansim::Fault::Kind::Unplug}) {
            if (kind == scansim::Fault::Kind::ZeroLength && !s.readsData)
                continue;
            SCOPED_TRACE(std::string(s.name) + " fault " + std::to_string(int(kind)));
            // A fresh device is plugged for each pair of call and fault, since an unplugged one
            // can't be used again and a fault or last status must not carry over.
            scansim::Device& d = Start(Record(2, 261));
            scansim::Fault f;
            f.kind = kind;
            f.when = scansim::Match(s.opcode, s.dataType);
            f.sense = sense;
            d.addFault(f);
            // Sense 0x4403 gives QX_NVRAM_WRITE even when the refused command is a read: the
            // status follows the sense code and not the direction.
            const long want = kind == scansim::Fault::Kind::CheckCondition ? QX_NVRAM_WRITE : QX_SYSTEM_ERROR;
            EXPECT_EQ(s.call(&handle), want);
            EXPECT_EQ(pManager->GetTargetScannerItem(handle)->lLastStatus, want);
            Restart();
        }
    }
}

TEST_F(Faults, UnknownHandleOnEveryExport)
{
    scansim::Device& d = Start(Record(2, 261));
    // The only handle opened is `handle`, so a value 7 higher belongs to no scanner. The table
    // rows without a command are checked here too.
    uint32_t other = handle + 7;
    for (const Service& s : Services())
        EXPECT_EQ(s.call(&other), QX_NO_SCANNER) << s.name;
    EXPECT_TRUE(d.transcript().empty());
}

// A record longer than the driver's buffer: -2999 before anything is written.
TEST_F(Faults, RecordLargerThanTheBuffer)
{
    for (const Service& s : Services()) {
        // Data type 0x69 picks the calls that start by reading the whole record: the whole read,
        // the NVM test and the initialisation.
        if (s.dataType != 0x69)
            continue;
        SCOPED_TRACE(s.name);
        scansim::Device& d = Start(Record(2, 261));
        // The long record replaces the normal one after the device is open. A stored length of 400
        // is still read and cut to 261 in an earlier test, so it takes a larger one such as 600 to
        // reach this refusal.
        d.setNvm(Record(2, 600));
        EXPECT_EQ(s.call(&handle), QX_UNKNOWN_ERROR);
        for (const auto& r : d.transcript())
            EXPECT_NE(r.block[0], 0xAA);
        Restart();
    }
}

}  // namespace
