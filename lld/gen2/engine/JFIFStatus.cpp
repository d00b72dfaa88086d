// The driver status of a JFIF writer result, and the device item's default
// JPEG tables.
#include <cstring>

#include "DriverStatus.h"
#include "JpegAnnexK.h"
#include "ScannerManager.h"

long AnalyzeQXJFIFWriterErr(int ret)
{
    switch (ret) {
    case -8:
    case -3:
    case -1:
        return QX_PARAMETER_ERROR;
    case -6:
    case -5:
        return QX_NO_MEMORY;
    case -7:
    case -4:
    case -2:
        return QX_UNKNOWN_ERROR;
    default:
        return 0;
    }
}

void CopyDefaultJPEGTables(CScannerManagerScannerItem* item)
{
    std::memcpy(item->bLumaQuantTable, kLumaBase, 64);
    std::memcpy(item->bChromaQuantTable, kChromaBase, 64);
    // Item order: luminance AC, DC, chrominance AC, DC.
    static const int kSpecOf[4] = {1, 0, 3, 2};
    for (int i = 0; i < 4; ++i) {
        const HuffSpec& spec = kHuffSpecs[kSpecOf[i]];
        JPEGHuffmanTable& table = item->HuffmanTables[i];
        std::memcpy(table.bCounts, spec.bits, 16);
        std::memset(table.bValues, 0, sizeof table.bValues);
        std::memcpy(table.bValues, spec.values, spec.count);
    }
}
