// The Wistrum family, its step-4 rule and its transfer-size key.
#include "ScannerModels.h"

#include "DbgPrint.h"
#include "ScanModes.h"

namespace {

// Background lines in every scan; no 600-dpi feeder cap.
constexpr DerivationSteps Snapping(uint16_t top, ModeChange change)
{
    return {BackgroundRule::EveryMethod, &CScanner::SnapToDeviceResolution, true, PixelRounding::Up, FeederCap::None,
            false, top, change};
}

}  // namespace

LLD1_MODEL_DEFINE(CWistrum, CScanner)
LLD1_MODEL_DEFINE(CLomvert, CScanner)
LLD1_MODEL_DEFINE(CMendral, CScanner)
LLD1_MODEL_DEFINE(CPradmoor, CScanner)

const DerivationSteps kWistrumDerivation = Snapping(600, ModeChange::BiLevelToGray8);
const DerivationSteps kLomvertDerivation = Snapping(1200, ModeChange::OneChannelToColor24);
const DerivationSteps kMendralDerivation = Snapping(1200, ModeChange::BiLevelToGray8);

bool CScanner::SnapToDeviceResolution(const DerivationSteps& steps)
{
    tagScanParameter& p = NewScanParameter;
    const uint16_t top = steps.wTopResolution;
    blScaleBack = 0;
    bool align = false;
    if (p.XRes != 300 && p.XRes != 600 && p.XRes != top) {
        p.XRes = p.YRes = p.XRes <= 300 ? 300 : p.XRes <= 600 || top <= 600 ? 600 : top;
        blScaleBack = 1;
        align = true;
    }
    const uint8_t mode = p.ScanMode;
    if (steps.modeChange == ModeChange::BiLevelToGray8 && mode <= kModeHalftone) {
        MakeGray8();
        align = true;
    } else if (steps.modeChange == ModeChange::OneChannelToColor24 && mode <= kModeGray) {
        p.ScanMode = kModeColor;
        p.BitPerPixel = 24;
        if (mode <= kModeHalftone)
            p.HTPatternNo = 0;
        align = true;
    }
    // Below 75 dpi only on the Y axis of a device resolution.
    const bool floor = RaiseTo75Dpi();
    return align || floor;
}

void CScanner::ReadTransferSizeKey(uint32_t& size)
{
    DebugConfValue key = {"BrisollTransferSize", 0, false};
    ReadDebugConfValues(&key, 1);
    if (!key.blFound)
        return;
    // A negative or wider value would make a 4 GiB transfer of "-1": the default stays.
    if (key.llValue < 0 || key.llValue > 0xFFFFFFFFLL) {
        DbgPrintf(1, "BrisollTransferSize %lld is no 32-bit size: keep %u", static_cast<long long>(key.llValue),
                  size);
        return;
    }
    size = static_cast<uint32_t>(key.llValue);
}
