// Shading-calibration arithmetic both generations share: the trimmed column
// mean, the per-column gains, the colour-matrix word and the diagnostic files
// of a calibration. What the device reports and how the gains travel stay
// with each generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Trimmed mean of a column of samples; reorders `values`. Of the first
// count - 1 samples the lowest s/2 and the highest s - s/2 are left out
// (s = (count - 1) / 3); the last sample always counts. 0 for a count of 0.
unsigned short BubbleSort(unsigned short* values, unsigned char count);

// The matrix word of x (bit 12 sign, bits 10-11 the integer part modulo 4,
// bits 0-9 the fraction in thousandths), in device (big-endian) byte order.
unsigned short ConvertDoubleToColorMatrixWord(double x);

// Mean of every column of `rows` lines of `columns` samples: one byte each
// (taken as the high byte) or a little-endian word each. A mean of 0 becomes
// 1. `scratch` holds `rows` words.
void CalibrationColumnMeans(const uint8_t* samples, unsigned columns, unsigned rows, unsigned bytesPerSample,
                            unsigned short* scratch, unsigned short* means);

// target x 2^22 / mean, kept between 0x4000 (a gain of 1 for 8-bit targets
// and 16-bit means) and 0xFFFF.
unsigned short CalibrationGain(unsigned target, unsigned short mean);

// Gains of `width` pixels. Colour: the means of pixel-interleaved red, green
// and blue columns give three planes of `width` gains (red, green, blue),
// each by its channel's target. Gray: `width` gains by targets[0].
void CalibrationGains(const unsigned short* means, unsigned width, bool colour, const unsigned targets[3],
                      unsigned short* gains);

// 16-bit values low byte first, as the devices take them.
std::vector<uint8_t> LowFirstWords(const unsigned short* values, size_t count);

// What a calibration read, for its diagnostic files in the save path.
struct CalibrationDump {
    unsigned width, bytesPerSample, lines, flags;
    bool colour;
    const uint8_t* samples;  // lines x width x bytesPerSample bytes
};
// "CaliRaw.txt", "Cali.Raw" and "CaliH.Raw" (a 44-byte head, gray samples
// as three equal channels).
void DumpCalibrationSamples(const CalibrationDump& run);
// "CaliR.Raw" (and with three planes "CaliG.Raw", "CaliB.Raw") and
// "CaliF.Raw" (a 44-byte head and the gains).
void DumpCalibrationGains(const unsigned short* gains, unsigned width, bool threePlanes);
