// The driver over one emulated scanner, for handing images to the device and
// reading them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DriverLog.h"
#include "EngineDevice.h"
#include "QXDriver.h"
#include "ScannerManager.h"
#include "SendImage.h"
#include "SimBench.h"

namespace sendtest {

using Bytes = std::vector<uint8_t>;

inline SENDIMAGEINFORMATION_UNION Info(uint32_t mode, uint32_t width, uint32_t height, uint8_t bits)
{
    SENDIMAGEINFORMATION_UNION info = {};
    info.Version = 200;
    info.Size = sizeof info;
    info.ImageMode = mode;
    info.ImageWidth = width;
    info.ImageHeight = height;
    info.BitsPerPixel = bits;
    return info;
}

// Byte i is i * 31 + seed modulo 256, so seed 21 starts 21, 52, 83. As 31 is odd, the values
// repeat only after 256 bytes, which exposes shifted or lost data.
inline Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

class Send : public bench::Fixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bench::DriverLog::Prepare()) << "run through private-mounts.sh";
        bench::Fixture::SetUp();
        device = &Plug();
        device->setInquiry(EngineDevice().grayDeviceJPEG(false));  // gray comes back raw
        ASSERT_EQ(QXInitializeDriver(1), 0);
        ASSERT_EQ(QXInitializeDevice(0, nullptr, &handle), 0);
        item = pManager->GetTargetScannerItem(handle);
        // Drop the commands of the start-up, so that a test's transcript begins with its own.
        device->clearTranscript();
        log.Mark();
    }
    void TearDown() override
    {
        // Put back the allocator a test may have replaced; the pointer is global and would
        // otherwise carry over into the next test.
        pSendImageAllocate = savedAllocate;
        bench::Fixture::TearDown();
        bench::DriverLog::Remove();
    }
    // Taken by value, so a temporary from Info can be passed although the call needs an address.
    long Describe(SENDIMAGEINFORMATION_UNION info) { return QXSendImageInfo(0, &handle, &info); }
    long Hand(const Bytes& b) { return QXSendImageData(0, &handle, b.data(), static_cast<unsigned>(b.size())); }
    // Copies the image the item holds for sending; without one the result is empty, so tests can
    // compare with Bytes().
    Bytes Held() const
    {
        const uint8_t* p = item->pSendImageBuffer.get();
        return p ? Bytes(p, p + item->dwSendImageSize) : Bytes();
    }
    Bytes Block() const { return Bytes(item->bSendImageInfo, item->bSendImageInfo + 36); }

    scansim::Device* device = nullptr;
    uint32_t handle = 0;
    CScannerManagerScannerItem* item = nullptr;
    bench::DriverLog log;
    uint8_t* (*savedAllocate)(size_t) = pSendImageAllocate;
};

}  // namespace sendtest
