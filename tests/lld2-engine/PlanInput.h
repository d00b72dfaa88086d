// The job plan input the plan tests start from.
#pragma once

#include "ThreadPlan.h"

// Colour at 300 dpi through the feeder, 2,480 pixels by 3,508 lines, 64 KiB
// transfers, no stages.
inline JobPlanInput ColourFeederPlanInput()
{
    JobPlanInput in = {};
    SCANPARAMETER_UNION& d = in.device;
    d.Version = 200;
    d.Size = 116;
    d.XRes = d.YRes = 300;
    d.PixelNum = 2480;
    d.LineNum = 3508;
    d.BytesPerLine = 7440;
    d.ScanMode = kScanColor;
    d.ScanMethod = kMethodFeederFront;
    d.BitsPerPixel = 24;
    in.application = d;
    in.transferSize = 0x10000;
    in.lineBoundary = 1;
    in.jpegSizeBoundary = 16;
    return in;
}
