// Emulated scanner the scan-job tests start from.
#pragma once

#include "inquiry_record.h"
#include "scan_personality.h"

// A device that offers what the colour feeder page asks and more. With the
// registered model its gray and colour pages come as device JPEG.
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

// The same device without device JPEG: gray and colour pages come raw.
inline scansim::InquiryRecord RawEngineDevice() { return EngineDevice().capabilities(0x00EFFF); }

// Two-sided transfer as a device that sends JPEG reports it: one side after
// the other (duplex mode 0 would size the rear as the front).
inline scansim::ScanSetup JpegDuplexSetup()
{
    scansim::ScanSetup s;
    s.duplexMode = 7;
    return s;
}
