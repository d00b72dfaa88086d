// The Kestrune scanners: a few fixed resolutions, line art and halftone made
// from gray 8, device JPEG with feature 66, one stage list per page side.
#pragma once

#include "ScannerModels.h"
#include "SideListScanner.h"

// What the three classes do: their row of the family table drives it.
class CKestruneFamily : public CSideListScanner {
public:
    // 5 for device JPEG (modes 7 to 11), else 0.
    uint32_t GetDuplexMode(tagScanParameter* parameter) override;
    void InitializeNewScanParameter() override;
    void InitializeImageVariables() override;
    void InitializeBackgroundVariables() override;

    // The family declares it; nothing reads it.
    static constexpr double fCutTopDefault = -0.5;

protected:
    explicit CKestruneFamily(const Device_Features* list);

    // Feature 66 with inquiry byte 129 bit 3: device JPEG modes count as the
    // raw data they stand for.
    bool JPEGRule();
};

class CKestrune : public CKestruneFamily {
    LLD1_MODEL_MEMBERS(CKestrune)
};
class CFendrow : public CKestruneFamily {
    LLD1_MODEL_MEMBERS(CFendrow)
};
class CGilvast : public CKestruneFamily {
    LLD1_MODEL_MEMBERS(CGilvast)
};
