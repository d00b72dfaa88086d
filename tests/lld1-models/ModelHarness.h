// The invariant every model class's stage lists keep, over a grid of caller
// requests: each side's image list turns the device page the derivation asks
// for into whole caller lines, at least the caller's line count, and the
// background list turns the device's background lines into as many caller
// lines. Family tests run it over their rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ModelFixture.h"

// One request of the grid.
struct GridCell {
    uint8_t mode;
    uint8_t bits;
    uint8_t pattern;  // HTPatternNo
    uint16_t res;     // XRes and YRes
    uint8_t method;   // 0 flatbed, 1 feeder, 4 duplex
    uint8_t quality;  // given to SetQualityMode before the derivation
    bool open;        // all four length words 0xFFFF
    std::string Text() const;
};

struct GridOptions {
    scansim::Gen1InquiryRecord inquiry = GridInquiry();
    uint16_t topLength = 0;         // 1/300 inch added to the page for the model's top offsets
    NVMDATA nvm = {};               // given to models with feature 30, as the job start does
    uint16_t width = 300;           // the window's width in 1/300 inch
    std::function<bool(const GridCell&)> cells;  // the cells to run; empty: all
    static scansim::Gen1InquiryRecord GridInquiry();  // 4 halftone patterns, background lines
};

// Line art; halftone with pattern 0, 3 and one above the device's `patterns`;
// gray 8 and 16; colour 24 and 48; YCC 4:2:0; device JPEG 7 to 11 (taken only
// without a stage, else refused); each at 50, 100, 150, 240, 300 and 600 dpi,
// flatbed, feeder and duplex, quality 0 and 1, a page of 60 units and one of
// open length.
std::vector<GridCell> InvariantGrid(uint8_t patterns);

// The caller record of a cell: a window `width` units wide (1 inch unless
// given), 60 + topLength units long, PixelNum rounded down to the caller's
// pixel unit, background lines 0.
tagScanParameter CellRecord(const GridCell& cell, uint16_t topLength, uint16_t width = 300);

// Bytes and lines of the unit a page of `p` travels in: a line, or a pair
// of lines for YCC 4:2:0 and 4:2:2; `pixels` overrides p's PixelNum.
struct LineUnit {
    uint32_t bytes;
    uint32_t lines;
};
LineUnit UnitOf(const tagScanParameter& p, uint32_t pixels);

// Feeds `deviceLines` lines of random bytes of form `device` through the list
// in blocks of `transfer` bytes cut to whole units. Every output block must be
// whole units of `caller`, and the page at least `callerLines` lines (exactly
// that many when `exact`).
testing::AssertionResult ListKeepsLines(unsigned count, const CImageProcess_InitializeParameter* steps,
                                        LineUnit device, uint32_t deviceLines, uint32_t transfer, LineUnit caller,
                                        uint32_t callerLines, bool exact, uint32_t seed);

// One cell on a model that is pScanner: derivation, each side's image list
// and the background list.
testing::AssertionResult CellKeepsInvariant(CScanner& model, const GridCell& cell, const GridOptions& options);

// The whole grid on one class; a failure names the class, the cell and both
// lists as text.
testing::AssertionResult ClassKeepsInvariant(const std::string& className, const GridOptions& options = {});
