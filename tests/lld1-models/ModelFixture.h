// Shared set-up of the generation-1 model-class tests: models by class name
// as the current device's model, inquiry data from the emulated scanner's
// builder, consistent caller records (../lld1-model-base/ModelFixture.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../lld1-model-base/ModelFixture.h"
#include "ScannerModels.h"

inline std::unique_ptr<CScanner> MakeModel(const std::string& name)
{
    const ModelTraits* row = FindModelTraits(name.c_str());
    EXPECT_NE(row, nullptr) << name;
    return std::unique_ptr<CScanner>(row ? row->pCreate() : nullptr);
}

// The model of class `name` over `inquiry`, as pScanner for as long as it lives.
struct ModelUnderTest {
    std::unique_ptr<CScanner> model;

    explicit ModelUnderTest(const std::string& name,
                            const scansim::Gen1InquiryRecord& inquiry = scansim::Gen1InquiryRecord())
        : model(MakeModel(name))
    {
        LoadInquiry(inquiry);
        pScanner = model.get();
    }
    ~ModelUnderTest() { pScanner = nullptr; }
    ModelUnderTest(const ModelUnderTest&) = delete;
    ModelUnderTest& operator=(const ModelUnderTest&) = delete;

    const tagScanParameter& Derive(const tagScanParameter& caller)
    {
        model->SetScanParameter(&caller);
        return model->NewScanParameter;
    }
    CScanner* operator->() const { return model.get(); }
};
