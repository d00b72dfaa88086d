// Status lists, end-of-page padding and image kinds of the read-out side.
#include "ReadScan.h"

#include <cstring>

#include "DriverStatus.h"
#include "ScanRecords.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

struct StatusListBuilder {
    STATUSLIST* list;
    unsigned count = 0;

    bool Full() const { return count >= kStatusListCodes; }

    void Add(long code)
    {
        if (code > QX_EOP_MULTI_FEED) {
            list->llCodes[count++] = code;
            return;
        }
        for (const MultipleErrorEntry* row = MultipleErrorTable; row->llCode != 0; ++row) {
            if (row->llCode != code)
                continue;
            const unsigned members = static_cast<unsigned>(row->llCount);
            // Members that do not fit take the last slots.
            unsigned at = count;
            if (at + members > kStatusListCodes)
                at = kStatusListCodes - members;
            for (unsigned i = 0; i < members; ++i)
                list->llCodes[at + i] = row->llMembers[i];
            count = at + members;
            return;
        }
    }
};

struct PaddingForm {
    uint32_t scanMode;
    uint8_t bits;
    uint8_t sampleBytes;
    uint8_t channels;
};

const PaddingForm kPaddingForms[] = {
    {kScanGray, 8, 1, 1},
    {kScanGray, 16, 2, 1},
    {kScanColor, 24, 1, 3},
    {kScanColor, 48, 2, 3},
};

struct ModeFlag {
    uint32_t kind;
    uint8_t bits;  // 0: any depth
    uint32_t flag;
};

const ModeFlag kModeFlags[] = {
    {kScanLineart, 0, 0x1},        {kScanLineartDynamic, 0, 0x1}, {kScanHalftone, 0, 0x2},
    {kScanErrorDiffusion, 0, 0x4}, {kScanGray, 4, 0x8},           {kScanGray, 8, 0x10},
    {kScanGray, 16, 0x20},         {kScanColor, 8, 0x40},         {kScanColor, 24, 0x80},
    {kScanColor, 32, 0x100},       {kScanColor, 48, 0x200},
};

const ModeFlag kPageEndFlags[] = {
    {kScanGray, 0, 0x10},
    {kScanColor, 0, 0x80},
    {kScanIR, 0, 0x400},
    {kScanUV, 0, 0x800},
};

}  // namespace

void AnalyzeStatusToList(long status, long message, int blEOP, int blEOF, int blEOS, STATUSLIST* list)
{
    std::memset(list, 0, sizeof(*list));
    list->wVersion = 200;
    list->wSize = sizeof(STATUSLIST);
    StatusListBuilder b{list};
    const long codes[] = {status, message, blEOS ? QX_END_OF_STACK : 0, blEOF ? QX_END_OF_FEED : 0,
                          blEOP ? QX_END_OF_PAGE : 0};
    for (long code : codes) {
        if (code == 0)
            continue;
        b.Add(code);
        if (b.Full())
            return;
    }
}

void EOPPaddingFor(uint32_t scanMode, unsigned bitsPerPixel, uint8_t* buffer, uint32_t size, const uint8_t* colour)
{
    PaddingForm form = {scanMode, static_cast<uint8_t>(bitsPerPixel), 1, 1};
    for (const PaddingForm& f : kPaddingForms)
        if (f.scanMode == scanMode && f.bits == bitsPerPixel)
            form = f;
    uint8_t pattern[6];
    const unsigned unit = form.sampleBytes * form.channels;
    for (unsigned c = 0; c < form.channels; ++c) {
        const uint16_t sample = colour[c];
        if (form.sampleBytes == 2)
            std::memcpy(pattern + 2 * c, &sample, 2);
        else
            pattern[c] = colour[c];
    }
    // A tail shorter than one unit carries the start of the pattern.
    for (uint32_t i = 0; i < size; ++i)
        buffer[i] = pattern[i % unit];
}

void EOPPadding(CScannerManagerScannerItem* item, uint8_t* buffer, uint32_t size, const uint8_t* colour)
{
    if (!item->pScanner) {
        std::memset(buffer, colour[0], size);
        return;
    }
    const SCANPARAMETER_UNION& ap = item->pScanner->APScanParameter;
    EOPPaddingFor(ap.ScanMode, ap.BitsPerPixel, buffer, size, colour);
}

uint32_t ModeFlagsOf(uint32_t scanMode, unsigned bitsPerPixel)
{
    const uint32_t kind = ScanKind(scanMode);
    for (const ModeFlag& m : kModeFlags)
        if (m.kind == kind && (m.bits == 0 || m.bits == bitsPerPixel))
            return m.flag;
    return 0;
}

uint32_t PageEndModeFlags(uint32_t scanMode, uint32_t flags)
{
    for (const ModeFlag& m : kPageEndFlags)
        if (m.kind == scanMode)
            return m.flag;
    return flags;
}
