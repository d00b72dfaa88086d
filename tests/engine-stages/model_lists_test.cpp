// Every model class's image stage list, for each scan mode and resolution,
// builds as a chain and turns a device page into the caller's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ModelFixture.h"
#include "ScanParameterCheck.h"
#include "ScannerModels.h"

namespace {

// Bits per pixel of scan modes 0 to 5: lineart, halftone, gray, dynamic
// lineart, colour, error diffusion.
const uint8_t kModeBits[] = {1, 1, 8, 1, 24, 1};
const uint16_t kDpis[] = {150, 200, 300, 600};
// The models' transfer size, cut to whole device lines.
constexpr uint32_t kTransfer = 0x40000;

// The model tests' units on a device that offers everything.
scansim::InquiryRecord FullDevice()
{
    scansim::InquiryRecord r = TestInquiry();
    r.offersEverything();
    return r;
}

// The A4 request in `mode` at `dpi`, narrowed to the first width the
// device's pixel unit takes; null when none passes the parameter check.
const char* ConsistentRequest(ModelUnderTest& t, uint32_t mode, uint16_t dpi, SCANPARAMETER_UNION* request)
{
    ScanFeatureSet features;
    for (unsigned f = 1; f <= kLastFeature; ++f)
        features[f] = t.model->GetFeature(f);
    const std::vector<uint8_t> inquiry = FullDevice().bytes();
    char text[128];
    const char* fault = nullptr;
    for (uint32_t width = 2480; width > 2300; --width) {
        *request = Request(mode, kModeBits[mode], dpi, width);
        request->DitherIndex = 1;
        fault = ScanParameterFault(*request, inquiry.data(), features, text, sizeof text);
        if (!fault)
            return nullptr;
    }
    return fault;
}

// Builds the model's image list for the request as a chain and feeds it a
// device page in transfer-size blocks.
void CheckImageList(const std::string& name, uint32_t mode, uint16_t dpi)
{
    ModelUnderTest t(name, FullDevice());
    ASSERT_TRUE(t.model);
    SCANPARAMETER_UNION request;
    const char* fault = ConsistentRequest(t, mode, dpi, &request);
    ASSERT_EQ(fault, nullptr) << fault;
    t.Transform(request);
    const SCANPARAMETER_UNION& device = t.Device();
    unsigned count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    t.model->GetImageProcessVariable(0, &count, &list);
    CImageProcess chain;
    ASSERT_TRUE(chain.Initialize(count, list)) << "status " << chain.lStatus << "\n" << ImageProcessListText(count, list);
    ASSERT_TRUE(chain.Reset());

    const uint32_t line = static_cast<uint32_t>(uint64_t(device.PixelNum) * device.BitsPerPixel / 8);
    ASSERT_GT(line, 0u);
    ASSERT_NE(device.LineNum, 0xFFFFFFFFu);
    std::vector<uint8_t> block(std::max(kTransfer / line, 1u) * size_t(line), 0x80);
    uint64_t bytes = 0;
    for (uint32_t done = 0; done < device.LineNum;) {
        const uint32_t lines = std::min<uint32_t>(uint32_t(block.size() / line), device.LineNum - done);
        uint8_t* out = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(chain.Process(block.data(), lines * line, &out, &size)) << "status " << chain.lStatus;
        bytes += size;
        done += lines;
    }
    ASSERT_EQ(bytes % request.BytesPerLine, 0u) << bytes << " bytes, caller line " << request.BytesPerLine << "\n"
                                                << ImageProcessListText(count, list);
    EXPECT_GE(bytes / request.BytesPerLine, request.LineNum) << ImageProcessListText(count, list);
}

TEST(ModelLists, EveryListTurnsADevicePageIntoCallerLines)
{
    for (unsigned m = 0; m < ModelTraitsCount; ++m)
        for (uint32_t mode = 0; mode < 6; ++mode)
            for (uint16_t dpi : kDpis) {
                SCOPED_TRACE(testing::Message() << ModelTraitsTable[m].szName << " mode " << mode << " at " << dpi);
                CheckImageList(ModelTraitsTable[m].szName, mode, dpi);
            }
}

}  // namespace
