// The gamma shaping curve and the shaping rows of the document-scanner series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../lld1-models/ModelFixture.h"
#include "ModelGamma.h"
#include "SpecialGamma.h"

namespace {

struct Table {
    unsigned char t[256];
};

Table Identity()
{
    Table s;
    for (int i = 0; i < 256; ++i)
        s.t[i] = static_cast<unsigned char>(i);
    return s;
}

Table Reversed()
{
    Table s;
    for (int i = 0; i < 256; ++i)
        s.t[i] = static_cast<unsigned char>(255 - i);
    return s;
}

Table Shaped(const Table& src, double gamma, int offset, int margin, int white, int black)
{
    Table dst;
    MakeSpecialGamma(src.t, dst.t, gamma, offset, margin, white, black);
    return dst;
}

// Level i of the curve; `from` to 255 all hold `level`.
struct Point {
    int i;
    int level;
    int to = -1;  // last index holding the level; -1: i alone
};

struct CurveCase {
    const char* name;
    double gamma;
    int offset, margin, white, black;
    std::vector<Point> points;
};

TEST(SpecialGamma, Curve)
{
    const CurveCase cases[] = {
        {"white 255: the identity", 1.0, 0, 0, 255, 0, {{0, 0}, {1, 1}, {128, 128}, {254, 254}, {255, 255}}},
        {"white 120", 1.0, 0, 0, 120, 0, {{0, 0}, {60, 127}, {119, 252}, {120, 255, 255}}},
        {"white 60, offset 35", 1.0, 35, 0, 60, 0, {{0, 35}, {1, 39}, {30, 162}, {51, 251}, {52, 255, 255}}},
        {"gamma 1.1 bends the middle up", 1.1, 0, 0, 255, 0, {{0, 0}, {64, 73}, {128, 136}, {192, 197}, {255, 255}}},
        {"negative offset stops at 0", 1.0, -20, 0, 255, 0, {{0, 0, 20}, {21, 1}, {100, 80}, {255, 235}}},
        {"white 0: all white", 1.0, 0, 0, 0, 0, {{0, 255, 255}}},
        {"white 256 is 65535 below 255", 1.0, 0, 0, 256, 0, {{0, 255, 255}}},
        {"black 20, white 200", 1.0, 0, 0, 200, 20, {{0, 0, 19}, {20, 0}, {21, 1}, {110, 127}, {199, 253}, {200, 255, 255}}},
        {"black -1 is 65535: all black but the top", 1.0, 0, 0, 255, -1, {{0, 0, 254}, {255, 255}}},
        {"black above white: white from top", 1.0, 0, 0, 50, 100, {{0, 0, 49}, {50, 255, 255}}},
        // Margin -10 and black 20: H = -10, L = 11, a ramp to the last entry.
        {"negative H", 1.0, 0, -10, 255, 20, {{0, 0, 10}, {11, 0}, {100, 89}, {255, 244}}},
        // Margin -10 and white 200: H = 49, L = -10, span 216.
        {"negative L", 1.0, 0, -10, 200, 0, {{0, 10}, {100, 128}, {205, 252}, {206, 255, 255}}},
        // Margin -50 and white 200: H = 26, L = -50, span 279: levels past 255 wrap.
        {"negative L wraps", 1.0, 0, -50, 200, 0, {{0, 50}, {225, 255}, {226, 0}, {228, 2}, {229, 255, 255}}},
        // Margin -10 and white 255: H = L = -10, span 275.
        {"negative H and L", 1.0, 0, -10, 255, 0, {{0, 10}, {255, 246}}},
        {"gamma 0", 0.0, 0, 0, 255, 0, {{0, 0, 254}, {255, 255}}},
        {"negative gamma stays in the table", -1.0, 0, 0, 255, 0, {{0, 255, 255}}},
    };
    const Table identity = Identity(), reversed = Reversed();
    for (const CurveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Table curve = Shaped(identity, c.gamma, c.offset, c.margin, c.white, c.black);
        for (const Point& p : c.points) {
            for (int i = p.i; i <= (p.to < 0 ? p.i : p.to); ++i)
                EXPECT_EQ(curve.t[i], p.level) << "T[" << i << "]";
        }
        // dst[i] = src[T[i]]: a reversed source gives the mirrored curve.
        const Table mirrored = Shaped(reversed, c.gamma, c.offset, c.margin, c.white, c.black);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(mirrored.t[i], 255 - curve.t[i]) << "T[" << i << "]";
    }
}

// The callers' arguments (gamma 1, margin 0, black 0): the table stretched to
// `white` and lifted by `offset`, in both generations.
TEST(SpecialGamma, StretchAndLift)
{
    const Table identity = Identity();
    for (int white = 1; white <= 255; ++white) {
        for (int offset : {0, 3, 10, 15, 20, 30, 35, 47, 68}) {
            const Table curve = Shaped(identity, 1.0, offset, 0, white, 0);
            for (int i = 0; i < 256; ++i) {
                const int level = i < white ? i * 255 / white : 255;
                ASSERT_EQ(curve.t[i], std::min(255, level + offset)) << "white " << white << " offset " << offset
                                                                     << " T[" << i << "]";
            }
        }
    }
}

// The shaping rows, one a class: (gamma; offset, margin, white, black) by
// colour filter 1 to 3, for line art and halftone and for gray; gamma 0: the
// table is sent unchanged.
struct Cell {
    double gamma;
    int offset, margin, white, black;
};
constexpr Cell Same = {0, 0, 0, 0, 0};

struct RowCase {
    const char* cls;
    Cell biLevel[3];
    Cell gray[3];
};

const RowCase kRows[] = {
    {"Gorvathzu", {Same, {1.0, 0, 0, 74, 0}, {1.0, 0, 0, 84, 0}}, {{1.0, 5, 0, 162, 0}, {1.0, 3, 0, 49, 0}, {1.0, 3, 0, 52, 0}}},
    {"Hambrel", {Same, {1.0, 10, 0, 100, 0}, {1.0, 10, 0, 100, 0}}, {{1.0, 35, 0, 195, 0}, {1.1, 35, 0, 60, 0}, {1.0, 20, 0, 60, 0}}},
    {"CFarmund", {{1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}}, {{1.0, 31, 0, 105, 0}, {1.0, 21, 0, 71, 0}, {1.0, 15, 0, 75, 0}}},
    {"CMarbisk", {Same, {1.0, 0, 0, 120, 0}, {1.0, 0, 0, 120, 0}}, {{1.0, 35, 0, 195, 0}, {1.1, 35, 0, 60, 0}, {1.0, 20, 0, 60, 0}}},
    {"CNolvert", {Same, {1.0, 10, 0, 100, 0}, {1.0, 10, 0, 100, 0}}, {{1.0, 35, 0, 195, 0}, {1.1, 35, 0, 60, 0}, {1.0, 20, 0, 60, 0}}},
    {"COrvanth", {{1.0, 35, 0, 195, 0}, {1.1, 20, 0, 60, 0}, {1.0, 15, 0, 70, 0}}, {{1.0, 35, 0, 195, 0}, {1.1, 20, 0, 60, 0}, {1.0, 15, 0, 70, 0}}},
    {"CRothmel", {{1.0, 40, 0, 255, 0}, {1.0, 67, 0, 224, 0}, {1.0, 68, 0, 225, 0}}, {{1.0, 17, 0, 111, 0}, {1.0, 18, 0, 63, 0}, {1.0, 30, 0, 79, 0}}},
    {"CSelvoth", {{1.0, 10, 0, 175, 0}, {1.1, 10, 0, 59, 0}, {1.0, 10, 0, 74, 0}}, {{1.0, 10, 0, 175, 0}, {1.1, 10, 0, 59, 0}, {1.0, 10, 0, 74, 0}}},
    {"CTervisk", {{1.0, 47, 0, 255, 0}, {1.0, 13, 0, 127, 0}, {1.0, 16, 0, 127, 0}}, {{1.0, 31, 0, 105, 0}, {1.0, 21, 0, 71, 0}, {1.0, 15, 0, 75, 0}}},
    {"CUlmbrec", {{1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}}, {{1.0, 31, 0, 105, 0}, {1.0, 21, 0, 71, 0}, {1.0, 15, 0, 75, 0}}},
    {"CIstrova", {{1.0, 35, 0, 205, 0}, {1.1, 15, 0, 83, 0}, {1.0, 20, 0, 82, 0}}, {{1.0, 35, 0, 205, 0}, {1.1, 17, 0, 73, 0}, {1.0, 20, 0, 82, 0}}},
    {"CJelvard", {Same, {1.0, 10, 0, 100, 0}, {1.0, 10, 0, 100, 0}}, {{1.0, 35, 0, 195, 0}, {1.1, 35, 0, 60, 0}, {1.0, 20, 0, 60, 0}}},
    {"CKormishta", {{1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}, {1.0, 0, 0, 255, 0}}, {{1.0, 31, 0, 105, 0}, {1.0, 21, 0, 71, 0}, {1.0, 15, 0, 75, 0}}},
    {"CLindrave", {Same, {1.0, 10, 0, 108, 0}, {1.0, 10, 0, 103, 0}}, {{1.0, 20, 0, 207, 0}, {1.0, 20, 0, 78, 0}, {1.0, 20, 0, 74, 0}}},
};

// What the shaping of `cls` must make of `table` for `p`.
Table Expected(const RowCase& row, const Table& table, const tagScanParameter& p)
{
    if (p.ColorFilter < 1 || p.ColorFilter > 3 || p.ScanMode > 2)
        return table;
    const Cell& c = p.ScanMode == 2 ? row.gray[p.ColorFilter - 1] : row.biLevel[p.ColorFilter - 1];
    if (c.gamma == 0)
        return table;
    return Shaped(table, c.gamma, c.offset, c.margin, c.white, c.black);
}

// Each row through its class's AdjustSendingGammaTable, or through the
// routine for a class of the series that the model table does not hold yet.
TEST(ModelGamma, EveryRow)
{
    EXPECT_EQ(ModelGammaRowCount, sizeof kRows / sizeof kRows[0]);
    const Table reversed = Reversed();
    for (const RowCase& row : kRows) {
        SCOPED_TRACE(row.cls);
        const ModelGammaRow* shaping = FindModelGamma(row.cls);
        ASSERT_NE(shaping, nullptr);
        std::unique_ptr<CScanner> model;
        if (const ModelTraits* traits = FindModelTraits(row.cls))
            model.reset(traits->pCreate());
        for (uint8_t mode = 0; mode <= 12; ++mode) {
            for (uint8_t filter = 0; filter <= 5; ++filter) {
                SCOPED_TRACE("mode " + std::to_string(mode) + " filter " + std::to_string(filter));
                tagScanParameter p = CallerRecord(mode, mode <= 1 ? 1 : 8, 300, 300);
                p.ColorFilter = filter;
                Table table = reversed;
                for (uint8_t colour : {0, 1, 3}) {
                    if (model)
                        model->AdjustSendingGammaTable(table.t, colour, &p);
                    else
                        ShapeSendingGammaTable(*shaping, table.t, p);
                    const Table want = Expected(row, reversed, p);
                    ASSERT_EQ(std::memcmp(table.t, want.t, 256), 0) << "colour " << int(colour);
                    table = reversed;
                }
            }
        }
    }
    EXPECT_EQ(FindModelGamma("CScanner"), nullptr);
    EXPECT_EQ(FindModelGamma(nullptr), nullptr);
}

// Line-art cells of white 255 and offset 0 give the identity curve: the table
// leaves the routine as it came.
TEST(ModelGamma, IdentityCells)
{
    const Table reversed = Reversed();
    for (const char* cls : {"CFarmund", "CUlmbrec", "CKormishta"}) {
        for (uint8_t mode : {0, 1}) {
            for (uint8_t filter : {1, 2, 3}) {
                tagScanParameter p = {};
                p.ScanMode = mode;
                p.ColorFilter = filter;
                ASSERT_NE(FindGammaShape(*FindModelGamma(cls), p), nullptr);
                Table table = reversed;
                ShapeSendingGammaTable(*FindModelGamma(cls), table.t, p);
                EXPECT_EQ(std::memcmp(table.t, reversed.t, 256), 0) << cls;
            }
        }
    }
}

}  // namespace
