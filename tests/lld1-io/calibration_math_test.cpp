// The calibration arithmetic as generation 1 builds it: trimmed mean, gain,
// colour-matrix word.
#include <gtest/gtest.h>

#include <vector>

#include "ByteOrder.h"
#include "CalibrationMath.h"

namespace {

struct MeanCase {
    const char* name;
    std::vector<unsigned short> samples;
    unsigned short mean;
};

TEST(CalibrationMath, TrimmedMean)
{
    const MeanCase cases[] = {
        // n of 0 runs no pass over a wrapped n - 1.
        {"no samples", {}, 0},
        {"one sample", {700}, 700},
        {"two samples: s = 0", {100, 300}, 200},
        // s = 2: the smallest and the largest of the first six go; the last stays.
        {"seven samples", {9000, 10, 500, 600, 700, 800, 5}, (500 + 600 + 700 + 800 + 5) / 5},
        // A 16-bit sum would wrap.
        {"sum above 16 bits", std::vector<unsigned short>(255, 0xFFFF), 0xFFFF},
    };
    for (const MeanCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned short> v = c.samples;
        v.resize(v.size() + 1);  // room a wrapped pass would walk into
        EXPECT_EQ(BubbleSort(v.data(), static_cast<unsigned char>(c.samples.size())), c.mean);
    }
}

TEST(CalibrationMath, GainIn64BitsClamped)
{
    struct Case {
        unsigned target;
        unsigned short mean;
        unsigned short gain;
    };
    const Case cases[] = {
        {600, 0xC000, 51200},
        {200, 0xC800, 0x4000},  // below a gain of 1
        {255, 1, 0xFFFF},       // an all-zero column's mean
        {1024, 0x8000, 0xFFFF},  // target x 2^22 does not fit 32 bits
        {1100, 0xFFFF, 0xFFFF},
        {0, 0x8000, 0x4000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalibrationGain(c.target, c.mean), c.gain) << c.target << " / " << c.mean;
}

TEST(CalibrationMath, ColumnMeansAndPlanes)
{
    // Two lines of two pixels, colour, one byte a sample; and little-endian words.
    const uint8_t bytes[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x12, 0x22, 0x32, 0x42, 0x52, 0x62};
    unsigned short scratch[2], means[6];
    CalibrationColumnMeans(bytes, 6, 2, 1, scratch, means);
    EXPECT_EQ(means[0], (0x1000 + 0x1200) / 2);
    EXPECT_EQ(means[5], (0x6000 + 0x6200) / 2);
    const unsigned targets[3] = {100, 200, 300};
    unsigned short gains[6];
    CalibrationGains(means, 2, true, targets, gains);
    EXPECT_EQ(gains[0], CalibrationGain(100, means[0])) << "red plane";
    EXPECT_EQ(gains[1], CalibrationGain(100, means[3]));
    EXPECT_EQ(gains[2], CalibrationGain(200, means[1])) << "green plane";
    EXPECT_EQ(gains[5], CalibrationGain(300, means[5])) << "blue plane";

    const uint8_t words[] = {0x00, 0x00, 0x34, 0x12};  // one column: 0 and 0x1234
    CalibrationColumnMeans(words, 1, 2, 2, scratch, means);
    EXPECT_EQ(means[0], 0x1234 / 2);
    const uint8_t zeros[] = {0, 0};
    CalibrationColumnMeans(zeros, 1, 2, 1, scratch, means);
    EXPECT_EQ(means[0], 1) << "a mean of 0 counts as 1";
}

TEST(CalibrationMath, ColorMatrixWord)
{
    struct Case {
        double x;
        uint16_t word;
    };
    const Case cases[] = {{1.0, 0x0400}, {-0.5, 0x1000 | 500}, {0.299, 299}, {2.75, 0x0800 | 750},
                          {-1.0 / 1.772 * 0.114, 0x1000 | 64}, {5.5, 0x0400 | 500}};
    for (const Case& c : cases)
        EXPECT_EQ(ConvertDoubleToColorMatrixWord(c.x), DeviceToHostWORD(c.word)) << c.x;
}

}  // namespace
