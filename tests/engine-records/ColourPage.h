// Scan parameters the engine tests start from.
#pragma once

#include "ScanRecords.h"

// Colour at 300 dpi through the feeder, 2,480 pixels by 3,508 lines.
inline SCANPARAMETER_UNION ColourFeederPage()
{
    SCANPARAMETER_UNION p = {};
    p.Version = 200;
    p.Size = 116;
    p.BaseRes = 300;
    p.Width = 2480;
    p.Length = 3508;
    p.XRes = p.YRes = 300;
    p.PixelNum = 2480;
    p.LineNum = 3508;
    p.BytesPerLine = 2480 * 3;
    p.ScanMode = kScanColor;
    p.ScanMethod = kMethodFeederFront;
    p.BitsPerPixel = 24;
    return p;
}
