/*
 * Table tests for three conversions: scan status and end flags into the caller's list of codes, a
 * colour into padding bytes, and scan mode with depth into flag bits. Each test walks a local
 * table, and the failure messages tell the case. The first two fill their target with junk before
 * the call, so a slot left unwritten or a byte written too far shows.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ReadScan.h"
#include "ScanRecords.h"

namespace {

struct ListCase {
    const char* name;
    long status, message;
    int eop, eof, eos;
    std::vector<int64_t> codes;
};

// Codes come out as status, message, stack, feed, page; repeats are kept and the list stops at
// six. In the seventh-code case -60000 gives -2022 and -3101, -60001 gives -2022 and -2039, then
// -2045 and -2038 fill the list and the page's -2022 is dropped.
TEST(StatusList, CodesInOrderSixAtMost)
{
    const ListCase cases[] = {
        {"empty", 0, 0, 0, 0, 0, {}},
        {"plain status", -2013, 0, 0, 0, 0, {-2013}},
        {"combined status then end flags", -60000, 0, 1, 0, 0, {-2022, -3101, -2022}},
        {"status then combined message", -2013, -60001, 0, 0, 0, {-2013, -2022, -2039}},
        {"end flags in stack, feed, page order", 0, 0, 1, 1, 1, {-2045, -2038, -2022}},
        {"message alone", 0, -3101, 0, 1, 0, {-3101, -2038}},
        {"unknown combined code adds nothing", -60002, 0, 1, 0, 0, {-2022}},
        {"seventh code never added", -60000, -60001, 1, 1, 1, {-2022, -3101, -2022, -2039, -2045, -2038}},
        {"combined status, plain message, every flag", -60000, -2013, 1, 1, 1,
         {-2022, -3101, -2013, -2045, -2038, -2022}},
        {"both combined and all flags from a full start", -60001, -60000, 0, 1, 1,
         {-2022, -2039, -2022, -3101, -2045, -2038}},
    };
    for (const ListCase& c : cases) {
        STATUSLIST list;
        // With junk in the structure, the zero checks below pass only if the call itself clears
        // the reserved bytes and unused slots.
        std::memset(&list, 0xA5, sizeof(list));
        AnalyzeStatusToList(c.status, c.message, c.eop, c.eof, c.eos, &list);
        EXPECT_EQ(list.wVersion, 200) << c.name;
        EXPECT_EQ(list.wSize, 88) << c.name;
        for (uint8_t b : list.bReserved)
            EXPECT_EQ(b, 0) << c.name;
        for (unsigned i = 0; i < 10; ++i)
            EXPECT_EQ(list.llCodes[i], i < c.codes.size() ? c.codes[i] : 0) << c.name << " slot " << i;
    }
}

struct PadCase {
    uint32_t mode;
    unsigned bits;
    // In bytes, so a fill may end inside a pixel: 7 bytes of 24-bit colour are two pixels and one
    // component.
    uint32_t size;
    std::vector<uint8_t> bytes;
};

TEST(Padding, ColourInTheFormOfModeAndDepth)
{
    const uint8_t colour[3] = {0x11, 0x22, 0x33};
    // The 16-bit forms take each component unscaled, 0x11 as 0x0011 in the machine's byte order.
    const uint16_t w0 = 0x11, w1 = 0x22, w2 = 0x33;
    std::vector<uint8_t> gray16(6), colour48(14);
    for (unsigned i = 0; i < 3; ++i)
        std::memcpy(&gray16[2 * i], &w0, 2);
    const uint16_t c48[] = {w0, w1, w2, w0, w1, w2, w0};
    std::memcpy(colour48.data(), c48, 14);
    const PadCase cases[] = {
        {kScanGray, 8, 4, {0x11, 0x11, 0x11, 0x11}},
        {kScanGray, 16, 6, gray16},
        {kScanColor, 24, 7, {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11}},
        {kScanColor, 48, 14, colour48},
        // Every other form, also colour kinds with a format byte and 16-bit
        // lineart, is bytes of the first colour.
        {kScanColorJPEG1, 24, 3, {0x11, 0x11, 0x11}},
        {kScanColor, 8, 2, {0x11, 0x11}},
        {kScanLineart, 1, 2, {0x11, 0x11}},
        {kScanGray, 4, 2, {0x11, 0x11}},
        {kScanGray, 8, 0, {}},
    };
    for (const PadCase& c : cases) {
        // Two guard bytes follow the padding to catch an overrun, also with size 0.
        std::vector<uint8_t> buffer(c.size + 2, 0xEE);
        EOPPaddingFor(c.mode, c.bits, buffer.data(), c.size, colour);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.size), c.bytes)
            << std::hex << c.mode << " " << std::dec << c.bits;
        EXPECT_EQ(buffer[c.size], 0xEE);
        EXPECT_EQ(buffer[c.size + 1], 0xEE);
    }
}

TEST(ModeFlags, KindAndDepthBits)
{
    const struct {
        uint32_t mode;
        unsigned bits;
        uint32_t flag;
    } cases[] = {
        {kScanLineart, 1, 0x1},       {kScanLineartDynamic, 1, 0x1}, {kScanHalftone, 1, 0x2},
        {kScanErrorDiffusion, 1, 0x4}, {kScanGray, 4, 0x8},          {kScanGray, 8, 0x10},
        {kScanGray, 16, 0x20},        {kScanColor, 8, 0x40},         {kScanColor, 24, 0x80},
        {kScanColor, 32, 0x100},      {kScanColor, 48, 0x200},       {kScanColorJPEG1, 24, 0x80},
        {kScanGrayJPEG, 8, 0x10},     {kScanGray, 12, 0},            {kScanIR, 8, 0},
        {kScanUV, 8, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModeFlagsOf(c.mode, c.bits), c.flag) << std::hex << c.mode << " " << std::dec << c.bits;

    // At the page end the deep modes report the flag of their 8-bit form: gray 0x20 becomes 0x10,
    // colour 0x200 becomes 0x80. kScanIR and kScanUV, which give 0 above, get bits of their own
    // here.
    EXPECT_EQ(PageEndModeFlags(kScanGray, 0x20), 0x10u);
    EXPECT_EQ(PageEndModeFlags(kScanColor, 0x200), 0x80u);
    EXPECT_EQ(PageEndModeFlags(kScanIR, 0), 0x400u);
    EXPECT_EQ(PageEndModeFlags(kScanUV, 0), 0x800u);
    EXPECT_EQ(PageEndModeFlags(kScanColorJPEG1, 0x80), 0x80u);
    EXPECT_EQ(PageEndModeFlags(kScanLineart, 0x1), 0x1u);
}

}  // namespace
