// Boundaries of two computations: the shading value at its lower clamp, and
// the read-out block a job falls back to when its buffer cannot be had.
#include <gtest/gtest.h>

#include "Calibration.h"
#include "Rig.h"
#include "PlanInput.h"

namespace {

// v = T x 2^22 / M is clamped to 0x4000 up to 0x3FFF: at T = 200 a mean of
// 51,203 gives exactly 0x3FFF, 51,200 gives 0x4000 unclamped, 100 the top.
TEST(Shading, LowerClampAtItsEdge)
{
    Device_Features none[] = {kFeatureListEnd};
    rig::Rig r(new CScanner(none));
    scansim::CalibrationSetup s;
    s.width = 3;
    s.sampleBytes = 2;
    s.lines = 4;
    s.targets[1] = 200;
    s.white = {51203, 51200, 100};
    s.noise = 0;
    r.dev.calibration().setup(s);
    r.Job(rig::Params(kScanGray, 8, 64));
    ASSERT_TRUE(DoCalibration(&r.item, nullptr));
    const std::vector<rig::Bytes> sent = r.Data(0xAA, 0x82);
    ASSERT_EQ(sent.size(), 1u);
    // Head of 7 bytes, then the values low byte first.
    const rig::Bytes expected = {0, 0, 0, 0, 13, 0, 2, 0x00, 0x40, 0x00, 0x40, 0xFF, 0xFF};
    EXPECT_EQ(sent[0], expected);
}

// A caller line longer than the read block: the fallback block is one line,
// never none (a block of 0 bytes would deliver nothing).
TEST(ReadOutFallback, AtLeastOneLine)
{
    struct Case {
        const char* name;
        uint32_t callerLine;
        bool deviceJpeg;
        uint32_t block;
    };
    const Case cases[] = {
        {"line shorter than the read block", 7440, false, 59520},
        {"line longer than the read block", 100000, false, 100000},
        {"device JPEG decoded to lines longer than the block", 100000, true, 100000},
        {"device JPEG, 16-byte multiple of a short block", 7, true, 0x10000 / 7 * 7 / 16 * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobPlanInput in = ColourFeederPlanInput();
        in.application.BytesPerLine = c.callerLine;
        if (c.deviceJpeg) {
            // Decoded by the driver: the device sends JPEG, the caller gets lines.
            in.device.ScanMode = kScanColorJPEG1;
            in.feature65 = 1;
        }
        JobPlan plan = {};
        ASSERT_EQ(ComputeJobPlan(in, &plan), 0);
        EXPECT_EQ(plan.apFallbackBlock, c.block);
        EXPECT_GT(plan.apFallbackBlock, 0u);
    }
}

}  // namespace
