// Shared set-up of the device-model tests: models by class name, inquiry
// records from the emulated scanner's builder, and caller parameter records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScannerManager.h"
#include "ScannerModels.h"
#include "inquiry_record.h"

inline std::unique_ptr<CScanner> MakeModel(const std::string& name)
{
    const ModelTraits* row = FindModelTraits(name.c_str());
    EXPECT_NE(row, nullptr) << name;
    return std::unique_ptr<CScanner>(row ? row->pCreate() : nullptr);
}

inline void Load(CScanner& model, const scansim::InquiryRecord& record)
{
    std::vector<uint8_t> bytes = record.bytes();
    ASSERT_TRUE(model.SetInquiryData(bytes.data()));
}

// Units used by the parameter tests: pixels lineart 32, gray 4, colour 8,
// halftone 16, error diffusion 16, 4-bit gray 8; lines lineart 2, gray 4,
// colour 8, halftone 2, error diffusion 2, 4-bit gray 2, device JPEG 16.
inline scansim::InquiryRecord TestInquiry()
{
    scansim::InquiryRecord r;
    r.pixelUnits(32, 4, 8, 16, 16, 8).lineUnits(2, 4, 8, 2, 2, 2, 16, 16);
    return r;
}

// An A4 page (2,480 x 3,508 at 300 dpi) at `dpi` in the given mode.
inline SCANPARAMETER_UNION Request(uint32_t mode, uint8_t bits, uint16_t dpi, uint32_t width = 2480,
                                   uint16_t method = kMethodFeederFront)
{
    SCANPARAMETER_UNION p = {};
    p.Version = 200;
    p.Size = 116;
    p.BaseRes = 300;
    p.Width = width;
    p.Length = 3508;
    p.XRes = p.YRes = dpi;
    p.PixelNum = dpi * width / 300;
    p.LineNum = dpi * 3508u / 300;
    p.BytesPerLine = p.PixelNum * bits / 8;
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.ScanMethod = method;
    p.DitherIndex = 2;
    p.ColorFilter = 0;
    return p;
}

// A model with the test inquiry and an item holding it.
struct ModelUnderTest {
    std::unique_ptr<CScanner> model;
    CScannerManagerScannerItem item;

    explicit ModelUnderTest(const std::string& name, const scansim::InquiryRecord& inquiry = TestInquiry())
        : model(MakeModel(name))
    {
        if (model)
            Load(*model, inquiry);
        item.pScanner = model.get();
    }
    void Transform(const SCANPARAMETER_UNION& request)
    {
        model->SetAPScanParameter(&request);
        model->TransformScanParameter(&item);
    }
    const SCANPARAMETER_UNION& Device() const { return model->NewScanParameter; }
};
