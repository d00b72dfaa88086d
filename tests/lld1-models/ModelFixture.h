// Shared set-up of the generation-1 model-class tests: models by class name
// as the current device's model, inquiry data from the emulated scanner's
// builder, consistent caller records (../lld1-model-base/ModelFixture.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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

// `model` is a T (the class-tree checks of the family tests).
template <typename T>
bool Is(CScanner* model)
{
    return dynamic_cast<T*>(model) != nullptr;
}

// Every feature 0 to 80 answers whether `list` holds it.
inline void ExpectFeatures(CScanner& model, const std::vector<Device_Features>& list)
{
    for (Device_Features n = 0; n <= 80; ++n)
        EXPECT_EQ(model.GetFeature(n), std::find(list.begin(), list.end(), n) != list.end()) << "feature " << n;
}

// The stage ids of `side`'s list.
inline std::vector<uint32_t> Stages(CScanner& m, unsigned side)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    std::vector<uint32_t> ids;
    for (unsigned i = 0; i < count; ++i)
        ids.push_back(steps[i].dwStage);
    return ids;
}

// AdjustSendingGammaTable changes the gray table of filter 2.
inline bool ShapesGrayTable(CScanner& model)
{
    uint8_t table[256], sent[256];
    for (int i = 0; i < 256; ++i)
        table[i] = sent[i] = static_cast<uint8_t>(255 - i);
    tagScanParameter gray = CallerRecord(2, 8, 300, 300);
    gray.ColorFilter = 2;
    model.AdjustSendingGammaTable(sent, 1, &gray);
    return std::memcmp(sent, table, 256) != 0;
}
