/*
 * Holds the gamma curves of the model classes and applies them to a table about to be sent. A row
 * is found by class name, a cell in it by scan mode and colour filter, and the cell's numbers go
 * to MakeSpecialGamma, which rewrites the table. A missing row, an unsupported mode or filter and
 * a cell without shaping all end the same way: the table stays as it was.
 */
#include "ModelGamma.h"

#include <cstring>

#include "SpecialGamma.h"

namespace {

// A curve from the table's level 0 to `white`, lifted by `offset`; margin and
// black are 0 in every row.
constexpr GammaShape S(double gamma, int offset, int white) { return {true, gamma, offset, 0, white, 0}; }
// With blShape false FindGammaShape returns null and the other numbers are not used. S(1.0, 0,
// 255) is not the same thing: that cell still goes through MakeSpecialGamma.
constexpr GammaShape Unchanged = {false, 1.0, 0, 0, 255, 0};

}  // namespace

// The first group serves ScanMode 0 and 1, the second ScanMode 2. For CMarbisk, gray with filter 2
// takes the second cell of the second group, S(1.1, 35, 60).
const ModelGammaRow ModelGammaRows[] = {
    {"Gorvathzu", {Unchanged, S(1.0, 0, 74), S(1.0, 0, 84)}, {S(1.0, 5, 162), S(1.0, 3, 49), S(1.0, 3, 52)}},
    {"Hambrel", {Unchanged, S(1.0, 10, 100), S(1.0, 10, 100)}, {S(1.0, 35, 195), S(1.1, 35, 60), S(1.0, 20, 60)}},
    {"CFarmund", {S(1.0, 0, 255), S(1.0, 0, 255), S(1.0, 0, 255)}, {S(1.0, 31, 105), S(1.0, 21, 71), S(1.0, 15, 75)}},
    {"CMarbisk", {Unchanged, S(1.0, 0, 120), S(1.0, 0, 120)}, {S(1.0, 35, 195), S(1.1, 35, 60), S(1.0, 20, 60)}},
    {"CNolvert", {Unchanged, S(1.0, 10, 100), S(1.0, 10, 100)}, {S(1.0, 35, 195), S(1.1, 35, 60), S(1.0, 20, 60)}},
    {"COrvanth", {S(1.0, 35, 195), S(1.1, 20, 60), S(1.0, 15, 70)}, {S(1.0, 35, 195), S(1.1, 20, 60), S(1.0, 15, 70)}},
    {"CRothmel", {S(1.0, 40, 255), S(1.0, 67, 224), S(1.0, 68, 225)}, {S(1.0, 17, 111), S(1.0, 18, 63), S(1.0, 30, 79)}},
    {"CSelvoth", {S(1.0, 10, 175), S(1.1, 10, 59), S(1.0, 10, 74)}, {S(1.0, 10, 175), S(1.1, 10, 59), S(1.0, 10, 74)}},
    {"CTervisk", {S(1.0, 47, 255), S(1.0, 13, 127), S(1.0, 16, 127)}, {S(1.0, 31, 105), S(1.0, 21, 71), S(1.0, 15, 75)}},
    {"CUlmbrec", {S(1.0, 0, 255), S(1.0, 0, 255), S(1.0, 0, 255)}, {S(1.0, 31, 105), S(1.0, 21, 71), S(1.0, 15, 75)}},
    {"CIstrova", {S(1.0, 35, 205), S(1.1, 15, 83), S(1.0, 20, 82)}, {S(1.0, 35, 205), S(1.1, 17, 73), S(1.0, 20, 82)}},
    {"CJelvard", {Unchanged, S(1.0, 10, 100), S(1.0, 10, 100)}, {S(1.0, 35, 195), S(1.1, 35, 60), S(1.0, 20, 60)}},
    {"CKormishta", {S(1.0, 0, 255), S(1.0, 0, 255), S(1.0, 0, 255)}, {S(1.0, 31, 105), S(1.0, 21, 71), S(1.0, 15, 75)}},
    {"CLindrave", {Unchanged, S(1.0, 10, 108), S(1.0, 10, 103)}, {S(1.0, 20, 207), S(1.0, 20, 78), S(1.0, 20, 74)}},
};
// Users of the header see the array without its bound, so they need this count to walk it.
const unsigned ModelGammaRowCount = sizeof ModelGammaRows / sizeof ModelGammaRows[0];

const ModelGammaRow* FindModelGamma(const char* className)
{
    for (const ModelGammaRow& row : ModelGammaRows) {
        if (className && std::strcmp(row.szClass, className) == 0)
            return &row;
    }
    return nullptr;
}

const GammaShape* FindGammaShape(const ModelGammaRow& row, const tagScanParameter& parameter)
{
    const unsigned filter = parameter.ColorFilter;
    // Filters count from 1 and the cells from 0, so filter 0 must be turned away before the
    // subtraction below.
    if (filter < 1 || filter > 3 || parameter.ScanMode > 2)
        return nullptr;
    const GammaShape& cell = parameter.ScanMode == 2 ? row.Gray[filter - 1] : row.BiLevel[filter - 1];
    return cell.blShape ? &cell : nullptr;
}

void ShapeSendingGammaTable(const ModelGammaRow& row, uint8_t* table, const tagScanParameter& parameter)
{
    const GammaShape* cell = FindGammaShape(row, parameter);
    if (!cell || !table)
        return;
    // The curve is computed from the old values while the table is overwritten, so the source has
    // to be a copy. The table must have room for 256 bytes.
    uint8_t copy[256];
    std::memcpy(copy, table, sizeof copy);
    MakeSpecialGamma(copy, table, cell->dGamma, cell->iOffset, cell->iMargin, cell->iWhite, cell->iBlack);
}
