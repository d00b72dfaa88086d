// Emulated scanner the scan-job tests start from.
#pragma once

#include "inquiry_record.h"

// A device that offers what the colour feeder page asks and more.
inline scansim::InquiryRecord EngineDevice()
{
    scansim::InquiryRecord r;
    r.capabilities(0x01FFFF)
        .word(54, 0x00FC)
        .word(56, 0x3000)
        .word(58, 600)
        .word(60, 600)
        .word(62, 1200)
        .pixelUnits(8, 8, 16, 8, 8, 8)
        .set(88, 0x04)
        .set(92, 0x6F)
        .set(93, 0xC8)
        .minResolution(50);
    return r;
}
