// Shared set-up of the generation-1 device-model tests: the current device's
// inquiry data from the emulated scanner's builder, consistent caller records
// and models over any feature list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "Scanner.h"
#include "gen1_inquiry_record.h"
#include "DriverExports.h"

// Makes `record` the current device's inquiry data.
inline void LoadInquiry(const scansim::Gen1InquiryRecord& record)
{
    std::memset(&InquiryData, 0, sizeof InquiryData);
    std::memcpy(&InquiryData, record.bytes().data(), record.bytes().size());
}

// A caller record of one page: PixelNum = XRes x Width / 300 and LineNum =
// YRes x Length / 300, with lengths in 1/300 inch; feeder front by default.
inline tagScanParameter CallerRecord(uint8_t mode, uint8_t bits, uint16_t xres, uint16_t yres, uint16_t width = 2480,
                                     uint32_t length = 3508, uint8_t method = 1)
{
    tagScanParameter p = {};
    p.ScanMode = mode;
    p.BitPerPixel = bits;
    p.ScanMethod = method;
    p.XRes = xres;
    p.YRes = yres;
    p.Width = width;
    p.PixelNum = static_cast<uint16_t>(uint32_t(xres) * width / 300);
    p.Length = static_cast<uint16_t>(length);
    p.HiWordLength = static_cast<uint16_t>(length >> 16);
    const uint64_t lines = uint64_t(yres) * length / 300;
    p.LineNum = static_cast<uint16_t>(lines);
    p.HiWordLineNum = static_cast<uint16_t>(lines >> 16);
    return p;
}

// The record's scan mode and bits per pixel.
inline void Mode(tagScanParameter& p, uint8_t mode, uint8_t bits)
{
    p.ScanMode = mode;
    p.BitPerPixel = bits;
}

// `p` after `edit` changed it.
template <typename F>
tagScanParameter With(tagScanParameter p, F edit)
{
    edit(p);
    return p;
}

// All four length words 0xFFFF: the device finds the end of the page.
inline void OpenLength(tagScanParameter& p)
{
    p.Length = p.HiWordLength = p.LineNum = p.HiWordLineNum = 0xFFFF;
}

// A feature list with its terminating 0.
inline std::vector<Device_Features> Features(std::initializer_list<Device_Features> numbers)
{
    std::vector<Device_Features> list(numbers);
    list.push_back(kFeatureListEnd);
    return list;
}
