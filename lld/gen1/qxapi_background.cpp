// Background completion and the padding colours of the pull read.
#include "Background.h"

#include "CScanner.h"
#include "qxapi.h"

uint8_t blIsBackgroundComplete;
uint8_t blAPWaitingBackground;

namespace {

constexpr unsigned kPaddingLevel = 220;
constexpr Device_Features kFeatureInvertBiLevelPadding = 61;

}  // namespace

void CompleteBackground()
{
    LockQxMutex(&mutexBackgroundVars);
    blIsBackgroundComplete = 1;
    if (blAPWaitingBackground) {
        blAPWaitingBackground = 0;
        SignalQxCondition(&condBackgroundComplete);
    }
    UnlockQxMutex(&mutexBackgroundVars);
}

bool ScanBackgroundToBuffer()
{
    CompleteBackground();
    return true;
}

bool GetBackgroundToBuffer()
{
    CompleteBackground();
    return true;
}

bool CountingPaddingValues()
{
    const tagScanParameter& p = gSaveScanParameter;
    // A filter above 3 names no table pair: it counts as none, as the
    // software gamma stage takes it.
    const unsigned mode = p.ScanMode, c = p.ColorFilter <= 3 ? p.ColorFilter : 0;
    auto level = [](unsigned table) { return unsigned(bGammaTable[table][kPaddingLevel]); };
    const unsigned front = c ? level(c) : (level(1) + 3 * level(2) + 2 * level(3)) / 6;
    const unsigned rear = c ? level(c + 4) : (level(5) + 3 * level(6) + 2 * level(7)) / 6;
    uint8_t* v = bPaddingValues;
    switch (mode) {
    case 0:
    case 1: {
        v[0] = front <= 128 ? 255 : 0;
        v[3] = rear <= 128 ? 255 : 0;
        // Inquiry byte 154 bit 3: the device fixes the colour by bit 0,
        // unless the model inverts it.
        const bool invert = pScanner && pScanner->GetFeature(kFeatureInvertBiLevelPadding);
        if (invert) {
            v[0] = uint8_t(~v[0]);
            v[3] = uint8_t(~v[3]);
        } else if (InquiryData[154] & 0x08) {
            v[0] = v[3] = (InquiryData[154] & 0x01) ? 0 : 255;
        }
        break;
    }
    case 2:
        v[0] = uint8_t(front);
        v[3] = uint8_t(rear);
        break;
    case 3:
    case 4:
        for (unsigned j = 0; j < 3; ++j) {
            v[j] = uint8_t(level(1 + j));
            v[3 + j] = uint8_t(level(5 + j));
        }
        break;
    case 6:
        v[0] = uint8_t(front);
        v[1] = v[2] = 128;
        v[3] = uint8_t(rear);
        v[4] = v[5] = 128;
        break;
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
        for (unsigned j = 0; j < 6; ++j)
            v[j] = 0;
        break;
    default:  // 5, 12 and above
        for (unsigned j = 0; j < 3; ++j)
            v[3 + j] = v[j];
        break;
    }
    return true;
}
