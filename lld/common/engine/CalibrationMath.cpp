/*
 * Turns raw calibration samples into per-pixel gains and writes both to diagnostic files. Samples
 * are reduced column by column to trimmed means, the means are divided into a target to give
 * gains, and the gains are laid out as colour planes and then as low-first bytes. The functions
 * share no state and work on buffers the caller supplies, which must be sized for three channels
 * per pixel when colour is asked for. The dump functions only read their input and build each file
 * in memory before saving it.
 */
#include "CalibrationMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ByteOrder.h"
#include "DbgPrint.h"

unsigned short BubbleSort(unsigned short* values, unsigned char count)
{
    const unsigned n = count;
    // Worked example: 8 values give s = 2 and h = 1, so one lowest and one highest are swapped to
    // the front and the other six are averaged. Up to 3 values give s = 0, a plain mean.
    const unsigned s = n > 1 ? (n - 1) / 3 : 0, h = s / 2;
    // Position n - 1 takes part in neither pass.
    auto swapExtreme = [&](unsigned i, bool smallest) {
        unsigned at = i;
        for (unsigned k = i + 1; k + 1 < n; ++k) {
            if (smallest ? values[k] < values[at] : values[k] > values[at])
                at = k;
        }
        std::swap(values[i], values[at]);
    };
    for (unsigned i = 0; i < h; ++i)
        swapExtreme(i, true);
    // Starts at h, so the lowest values already set aside in front stay out of the search for the
    // highest.
    for (unsigned i = h; i < s; ++i)
        swapExtreme(i, false);
    if (s >= n)
        return 0;
    // At most 255 values of 65535 are added, which stays far below the 32-bit range.
    uint32_t sum = 0;
    for (unsigned i = s; i < n; ++i)
        sum += values[i];
    return static_cast<unsigned short>(sum / (n - s));
}

unsigned short ConvertDoubleToColorMatrixWord(double x)
{
    const double magnitude = std::fabs(x);
    const double whole = std::floor(magnitude);
    unsigned fraction = static_cast<unsigned>((magnitude - whole) * 1000.0);
    if (fraction > 999)
        fraction = 999;
    // The fraction is cut, not rounded. For x = -1.5 the parts are 0x1000 for the sign, 1 << 10
    // and 500, together 0x15F4 before the byte order is changed.
    const unsigned word = (x < 0 ? 0x1000u : 0u) | (static_cast<unsigned>(whole) & 3u) << 10 | fraction;
    return DeviceToHostWORD(static_cast<uint16_t>(word));
}

void CalibrationColumnMeans(const uint8_t* samples, unsigned columns, unsigned rows, unsigned bytesPerSample,
                            unsigned short* scratch, unsigned short* means)
{
    for (unsigned i = 0; i < columns; ++i) {
        for (unsigned k = 0; k < rows; ++k) {
            const uint8_t* s = samples + (size_t(k) * columns + i) * bytesPerSample;
            scratch[k] = bytesPerSample == 1 ? static_cast<unsigned short>(s[0] << 8)
                                             : static_cast<unsigned short>(s[0] | s[1] << 8);
        }
        const unsigned short mean = BubbleSort(scratch, static_cast<unsigned char>(rows));
        // A column that read as black still gets a usable divisor for its gain.
        means[i] = mean ? mean : 1;
    }
}

unsigned short CalibrationGain(unsigned target, unsigned short mean)
{
    // The shift is done in 64 bits because a target of 1024 or more would overflow 32. Target 255
    // with mean 0xFF00 gives exactly 0x4000; half that mean gives 0x8000, and much below a quarter
    // of it the result stays at 0xFFFF.
    const uint64_t v = (uint64_t(target) << 22) / (mean ? mean : 1);
    return v < 0x4000 ? 0x4000 : v > 0xFFFF ? 0xFFFF : static_cast<unsigned short>(v);
}

void CalibrationGains(const unsigned short* means, unsigned width, bool colour, const unsigned targets[3],
                      unsigned short* gains)
{
    if (!colour) {
        for (unsigned i = 0; i < width; ++i)
            gains[i] = CalibrationGain(targets[0], means[i]);
        return;
    }
    for (unsigned j = 0; j < 3 * width; ++j) {
        const unsigned c = j % 3;
        // With width 100, j = 7 is channel 1 of pixel 2 and lands at gains[102].
        gains[c * width + j / 3] = CalibrationGain(targets[c], means[j]);
    }
}

std::vector<uint8_t> LowFirstWords(const unsigned short* values, size_t count)
{
    std::vector<uint8_t> out(count * 2);
    for (size_t i = 0; i < count; ++i) {
        // Taking the bytes by shifts keeps the output the same on any host: 0x1234 becomes 0x34,
        // 0x12.
        out[2 * i] = static_cast<uint8_t>(values[i]);
        out[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
    }
    return out;
}

namespace {

// Diagnostic files: a 44-byte head in host order, then data.
struct DumpHead {
    uint16_t channels, bits, lines, width, samplesPerLine, bytesPerLine;
    uint32_t flags;
};

void WriteDump(const char* name, const DumpHead* head, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file;
    if (head) {
        // Layout: the tag at 0, six words at 4 to 15, the data length without the head at 16, the
        // flags at 20, and zeros from 24 to 43.
        file.assign(44, 0);
        std::memcpy(file.data(), "CALI", 4);
        const uint16_t words[6] = {head->channels, head->bits, head->lines, head->width, head->samplesPerLine,
                                   head->bytesPerLine};
        std::memcpy(file.data() + 4, words, sizeof words);
        const uint32_t length = static_cast<uint32_t>(size);
        std::memcpy(file.data() + 16, &length, 4);
        std::memcpy(file.data() + 20, &head->flags, 4);
    }
    file.insert(file.end(), data, data + size);
    DebugSaveFileBin(name, file.data(), static_cast<unsigned>(file.size()), 0x101);
}

void WriteDump(const char* name, const DumpHead* head, const std::vector<uint8_t>& data)
{
    WriteDump(name, head, data.data(), data.size());
}

// Every `unit`-byte item of `data` three times in a row.
std::vector<uint8_t> Tripled(const uint8_t* data, size_t count, unsigned unit)
{
    std::vector<uint8_t> out;
    out.reserve(count * unit * 3);
    for (size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 3; ++k)
            out.insert(out.end(), data + i * unit, data + (i + 1) * unit);
    }
    return out;
}

}  // namespace

void DumpCalibrationSamples(const CalibrationDump& r)
{
    char text[128];
    std::snprintf(text, sizeof text, "CaliRaw\nbyte per pixel = %u\nWidth = %u\nLength = %u\n", r.bytesPerSample,
                  r.width, r.lines);
    WriteDump("CaliRaw.txt", nullptr, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    const size_t size = size_t(r.width) * r.bytesPerSample * r.lines;
    WriteDump("Cali.Raw", nullptr, r.samples, size);
    const DumpHead head = {3,
                           static_cast<uint16_t>(r.bytesPerSample == 2 ? 16 : 8),
                           static_cast<uint16_t>(r.colour ? r.lines / 3 : r.lines),
                           static_cast<uint16_t>(r.width),
                           static_cast<uint16_t>(3 * r.width),
                           static_cast<uint16_t>(r.bytesPerSample * r.width),
                           r.colour ? r.flags : 1u};
    // Gray samples are tripled to match the three channels the head declares.
    if (r.colour)
        WriteDump("CaliH.Raw", &head, r.samples, size);
    else
        WriteDump("CaliH.Raw", &head, Tripled(r.samples, size / r.bytesPerSample, r.bytesPerSample));
}

void DumpCalibrationGains(const unsigned short* gains, unsigned width, bool threePlanes)
{
    static const char* const kChannelFiles[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
    for (unsigned c = 0; c < (threePlanes ? 3u : 1u); ++c)
        WriteDump(kChannelFiles[c], nullptr, LowFirstWords(gains + size_t(c) * width, width));
    const DumpHead head = {3, 16, 1, static_cast<uint16_t>(width), static_cast<uint16_t>((threePlanes ? 3 : 6) * width),
                           static_cast<uint16_t>(2 * width), 0};
    const std::vector<uint8_t> values = LowFirstWords(gains, threePlanes ? 3 * size_t(width) : width);
    // Either way the data is 6 x width bytes: three planes of words, or one plane with each word
    // written three times.
    WriteDump("CaliF.Raw", &head, threePlanes ? values : Tripled(values.data(), width, 2));
}
