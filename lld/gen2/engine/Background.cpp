// Background (backing-plate) lines: read once per set of client parameters,
// run through the model's background stage lists, and the padding colours of
// each side derived from them or from the gamma table.
#include "Background.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "BackgroundSplit.h"
#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ImageProcess.h"
#include "IoObject.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

// Keeps one processed set of background lines per item and derives the padding colours from it.
// GetBackgroundToBuffer compares the client's parameters with the key stored in the item; when
// they differ it allocates the buffer and ReadAndProcess reads the device lines, separates the
// sides and runs the stage chains into it. CountingPaddingValues averages that buffer or falls
// back to the gamma table, so it reflects new lines only when it runs after GetBackgroundToBuffer.
// Both hold BackgroundMutex for their whole run, because they share the image, its key and flags
// and the padding values.
constexpr uint16_t kBackgroundData = 0x9B;
constexpr uint32_t kDefaultBaseResolution = 300;

// The first feature takes the device line width from PixelNum instead of the inquiry data; the
// second inverts the padding value of the bi-level and dither modes.
enum : Device_Features {
    kFeatureBackgroundFromPixelNum = 19,
    kFeatureInvertBiLevelPadding = 59,
};

enum Side { kFront, kRear };

// For these modes GetBackgroundToBuffer reads no lines, and the padding is plain 0 or 255.
bool IsBiLevelOrDither(uint32_t mode) { return mode == 0 || mode == 1 || mode == 3 || mode == 5; }

void Dump(const char* name, const uint8_t* data, size_t size)
{
    DebugSaveFileBin(name, data, static_cast<unsigned>(size), 0x101);
}

void DumpText(const char* name, unsigned a, unsigned b)
{
    // Two 32-bit numbers and the separator take at most 25 characters, so the text is never cut
    // and n is its real length.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%d x %d", a, b);
    Dump(name, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
}

// A side's stage chain, or none for an empty list.
std::unique_ptr<CImageProcess> MakeChain(CScanner* scanner, unsigned list, const char* title, bool* ok)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    scanner->GetImageProcessVariable(list, &count, &steps);
    // An empty list is no error: ok stays as it was and the side simply has no chain.
    if (!count)
        return nullptr;
    DbgPrintf(1, "Background %s Page Image Process Count = %i", title, count);
    DumpImageProcessVariables(1, count, steps);
    std::unique_ptr<CImageProcess> chain(new (std::nothrow) CImageProcess);
    // ok is only ever cleared here, so one flag can collect the result of both sides. A chain that
    // failed to initialise is still returned, so the caller must test ok before using it.
    if (!chain || !chain->Initialize(count, steps))
        *ok = false;
    return chain;
}

// Read plan by duplex mode: 0, 4, 7 and the EOF duplex mode 6 read front,
// then rear; 1 interleaves in the model's unit of lines, or by side.
const BackgroundReadPlan kReadPlans[] = {
    BackgroundReadPlan::kTwoReads,  BackgroundReadPlan::kUnitOrSideLines, BackgroundReadPlan::kSideBlocks,
    BackgroundReadPlan::kSideBlocks, BackgroundReadPlan::kTwoReads,       BackgroundReadPlan::kSideBlocks,
    BackgroundReadPlan::kTwoReads,  BackgroundReadPlan::kTwoReads,
};

// ap holds the client's parameters and dp the device's. The two sizes differ accordingly: length
// is one processed side in the client's format, deviceBytes one side as it is read. length is
// filled in only once the item's buffer exists.
struct BackgroundRead {
    CScannerManagerScannerItem* item;
    SCANPARAMETER_UNION ap, dp;
    uint32_t width = 0, length = 0;
    uint64_t deviceBytes = 0;  // D: device bytes of one side
};

// Needs pBackgroundImage allocated with r.length bytes per side. On false the image may be partly
// written; the caller zeroes it.
bool ReadAndProcess(BackgroundRead& r)
{
    CScannerManagerScannerItem* item = r.item;
    CScanner* scanner = item->pScanner;
    IoObject* io = item->pIoObject;
    const SCANPARAMETER_UNION& ap = r.ap;
    const SCANPARAMETER_UNION& dp = r.dp;
    // d is used only after the limit test below. The limit keeps 4 x D, the largest buffer, within
    // 32 bits, and with it the 2 x D length of a combined read.
    const uint32_t d = static_cast<uint32_t>(r.deviceBytes);
    if (r.deviceBytes > 0x3FFFFFFF)
        return false;

    // Read plan: one read per side, or one read of both sides in blocks.
    bool twoReads = false, interleaved = false;
    uint64_t block = 0;
    // The device's method decides how data arrives, not the client's: a client that wants the rear
    // side only may still be served by a duplex read.
    if (dp.ScanMethod == kMethodFeederDuplex) {
        BackgroundReadPlan plan;
        if (!FindBackgroundReadPlan(kReadPlans, scanner->GetDuplexMode(), &plan)) {
            DbgPrintf(1, "Background: no read plan for the duplex mode");
            return false;
        }
        twoReads = plan == BackgroundReadPlan::kTwoReads;
        interleaved = !twoReads;
        if (interleaved) {
            // Both stay 0 unless the plan asks the model for its unit of lines.
            unsigned char unitFlag = 0;
            unsigned unit = 0;
            if (plan == BackgroundReadPlan::kUnitOrSideLines)
                scanner->GetDeMuxDuplexInformation(&unitFlag, &unit);
            block = BackgroundBlockBytes(plan, unitFlag, unit, uint64_t(r.width) * dp.BitsPerPixel / 8, d);
            // A block of 0 would never advance through the data.
            if (block == 0) {
                DbgPrintf(1, "Background: interleave unit 0");
                return false;
            }
        }
    }

    bool ok = true;
    std::unique_ptr<CImageProcess> front = MakeChain(scanner, 2, "Front", &ok);
    std::unique_ptr<CImageProcess> rear;
    if (ap.ScanMethod == kMethodFeederDuplex)
        rear = MakeChain(scanner, 3, "Rear", &ok);
    if (!ok)
        return false;

    // Reads go into a buffer of the read's own size; the halves take at most
    // their length.
    const size_t sides = twoReads || interleaved ? 2 : 1;
    std::vector<uint8_t> temp;
    try {
        // With D = 1000 this is 1000 bytes for one side, 2000 for two reads and 4000 for an
        // interleaved read, whose first 2000 bytes hold the raw data and last 2000 the separated
        // sides.
        temp.assign(size_t(d) * sides * (interleaved ? 2 : 1), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const bool dump = gdwDebugLevel > 2;
    if (dump) {
        DumpText("ReadBackground.txt", r.width, dp.byBackgroundLines);
        DeleteDebugRawFile("ReadBackground_Front.raw");
        DeleteDebugRawFile("ReadBackground_Rear.raw");
    }
    if (twoReads) {
        if (!io->Read(temp.data(), d, kBackgroundData) || !io->Read(temp.data() + d, d, kBackgroundData))
            return false;
        if (dump) {
            Dump("ReadBackground_Front.raw", temp.data(), d);
            Dump("ReadBackground_Rear.raw", temp.data() + d, d);
        }
    } else if (!io->Read(temp.data(), static_cast<unsigned>(size_t(d) * sides), kBackgroundData)) {
        return false;
    } else if (dump) {
        Dump("ReadBackground_Front.raw", temp.data(), size_t(d) * sides);
    }

    // After two reads the sides already lie one behind the other, so the halves point straight
    // into the read data; a single side has no rear half.
    BackgroundHalves halves{temp.data(), sides == 2 ? temp.data() + d : nullptr, d};
    if (interleaved) {
        // Blocks alternate front, rear; the last of either may be short.
        halves.front = temp.data() + 2 * size_t(d);
        halves.rear = temp.data() + 3 * size_t(d);
        DealBackgroundBlocks(temp.data(), d, size_t(block), halves.front, halves.rear);
        if (dump) {
            Dump("ReadBackgroundDe_Front.raw", halves.front, d);
            Dump("ReadBackgroundDe_Rear.raw", halves.rear, d);
        }
    }

    uint8_t* out = item->pBackgroundImage;
    const uint32_t length = r.length;
    // The device delivers both sides although the client asked for the rear alone.
    const bool rearOnly = dp.ScanMethod == kMethodFeederDuplex && ap.ScanMethod == kMethodFeederRear;
    if (!DeliverBackground(halves, front.get(), rear.get(), {out, item->pRearBackground, length}, rearOnly))
        return false;
    if (dump) {
        Dump("ReadBackgroundOut_Front.raw", out, length);
        if (item->pRearBackground)
            Dump("ReadBackgroundOut_Rear.raw", item->pRearBackground, length);
        DumpText("ReadBackgroundOut.txt", ap.PixelNum, dp.byBackgroundLines);
    }
    return true;
}

// PixelNum also belongs to the key, but GetBackgroundToBuffer stores it itself before the read.
void StoreKey(CScannerManagerScannerItem* item, const SCANPARAMETER_UNION& ap)
{
    item->lBackgroundId[0] = ap.XRes;
    item->lBackgroundId[1] = static_cast<int32_t>(ap.ScanMode);
    item->lBackgroundId[2] = ap.ScanMethod;
    item->lBackgroundId[3] = ap.byBackgroundLines;
}

bool KeyMatches(const CScannerManagerScannerItem* item, const SCANPARAMETER_UNION& ap)
{
    return item->lBackgroundId[0] == ap.XRes && item->lBackgroundId[1] == static_cast<int32_t>(ap.ScanMode) &&
           item->lBackgroundId[2] == ap.ScanMethod && item->lBackgroundId[3] == ap.byBackgroundLines &&
           item->dwBackgroundPixelNum == ap.PixelNum;
}

}  // namespace

int ScanBackgroundToBuffer(CScannerManagerScannerItem*) { return 1; }

// Returns 1 in every case. A failed read shows in dwBackgroundFailed, a failed allocation in a
// null pBackgroundImage.
int GetBackgroundToBuffer(CScannerManagerScannerItem* item)
{
    std::lock_guard<std::mutex> lock(item->BackgroundMutex);
    CScanner* scanner = item->pScanner;
    BackgroundRead r{item, {}, {}};
    scanner->GetAPScanParameter(&r.ap);
    scanner->GetNewScanParameter(&r.dp);
    const SCANPARAMETER_UNION& ap = r.ap;
    const SCANPARAMETER_UNION& dp = r.dp;
    QX_InquiryData_UNION inquiry;
    scanner->GetInquiryData(&inquiry);
    // A pixel multiple of 0 counts as 1, a base resolution of 0 as 300.
    const uint32_t h = std::max(scanner->GetPixelBoundaryFWSide(item, &r.dp), 1u);
    uint64_t width;
    if (scanner->GetFeature(kFeatureBackgroundFromPixelNum)) {
        // Rounds down to a multiple of h: 2550 pixels with h = 16 give 159 * 16 = 2544.
        width = dp.PixelNum / h * h;
    } else {
        uint32_t base = Be(inquiry.Data + 16, 2);
        if (!base)
            base = kDefaultBaseResolution;
        // Scales the inquiry width from the base resolution to XRes, then rounds down: 2600 at
        // base 300 and XRes 200 give 1733, and with h = 16 that becomes 1728.
        width = uint64_t(Be(inquiry.Data + 24, 3)) * dp.XRes / base / h * h;
    }
    r.width = static_cast<uint32_t>(width);
    // Dividing by 8 before multiplying by the lines keeps each line a whole number of bytes.
    const uint64_t length = uint64_t(ap.BitsPerPixel) * ap.PixelNum / 8 * dp.byBackgroundLines;
    r.deviceBytes = width * dp.BitsPerPixel / 8 * dp.byBackgroundLines;

    // The flags matter as much as the key: a gamma change sets blBackgroundInvalid, and a failed
    // read leaves dwBackgroundFailed set, so the next call reads again even with equal parameters.
    if (item->pBackgroundImage && KeyMatches(item, ap) && !item->blBackgroundInvalid && !item->dwBackgroundFailed)
        return 1;
    item->dwBackgroundPixelNum = ap.PixelNum;
    // In the other cases the old image stays allocated while the key moves on, so a return to its
    // former mode no longer matches and reads afresh.
    if (length != 0 && !IsBiLevelOrDither(ap.ScanMode)) {
        std::free(item->pBackgroundImage);
        // The rear pointer lies inside the block just freed, so it must be cleared with it and
        // never freed by itself.
        item->pRearBackground = nullptr;
        const bool duplex = ap.ScanMethod == kMethodFeederDuplex;
        item->pBackgroundImage =
            length <= 0x3FFFFFFF ? static_cast<uint8_t*>(std::calloc(size_t(length), duplex ? 2 : 1)) : nullptr;
        if (!item->pBackgroundImage) {
            DbgPrintf(1, "Background: allocation failed");
            // With the image null the next call cannot take the early return and tries the
            // allocation again.
            item->dwBackgroundLength = 0;
        } else {
            item->dwBackgroundLength = r.length = static_cast<uint32_t>(length);
            if (duplex)
                item->pRearBackground = item->pBackgroundImage + length;
            if (ReadAndProcess(r)) {
                item->dwBackgroundFailed = 0;
            } else {
                DbgPrintf(1, "Background: read failed");
                // Discards whatever a partial run left, so the padding averages come out as 0
                // rather than from mixed data.
                std::memset(item->pBackgroundImage, 0, size_t(length) * (duplex ? 2 : 1));
                item->dwBackgroundFailed = 1;
            }
        }
    }
    StoreKey(item, ap);
    item->blBackgroundInvalid = 0;
    return 1;
}

// Fills three bytes per side, front first. Sources that yield fewer channels leave the remaining
// bytes of a side at their earlier values.
int CountingPaddingValues(CScannerManagerScannerItem* item)
{
    std::lock_guard<std::mutex> lock(item->BackgroundMutex);
    CScanner* scanner = item->pScanner;
    SCANPARAMETER_UNION ap, dp;
    scanner->GetAPScanParameter(&ap);
    scanner->GetNewScanParameter(&dp);
    uint8_t* padding = item->bPaddingValues;
    const uint32_t mode = ap.ScanMode;
    if ((mode == kScanGray || mode == kScanColor || mode > 5) && ap.Compression == 0 && item->pBackgroundImage) {
        const size_t n = item->dwBackgroundPixelNum, length = item->dwBackgroundLength;
        // The channels of a line lie one after the other, n bytes each. With n = 1000 the second
        // channel is averaged over bytes 1250 to 1749; only the first line is used.
        const unsigned channels = mode == kScanGray || ScanFormat(mode) == 1 || ScanFormat(mode) == 2 ? 1 : 3;
        const uint8_t* side[2] = {item->pBackgroundImage, item->pRearBackground};
        for (unsigned s = 0; s < (ap.ScanMethod == kMethodFeederDuplex ? 2u : 1u); ++s) {
            for (unsigned c = 0; c < channels && side[s]; ++c) {
                // The middle half of the channel's bytes, inside the side only.
                const size_t first = c * n + n / 4, end = c * n + n - n / 4;
                // A channel that would reach past the side keeps its earlier padding value.
                if (end > length)
                    continue;
                uint32_t sum = 0;
                for (size_t i = first; i < end; ++i)
                    sum += side[s][i];
                // For n = 0 the range is empty, and the test avoids a division by zero.
                padding[3 * s + c] = n < 2 ? 0 : static_cast<uint8_t>(sum / (end - first));
            }
        }
        // The loop ran for one side only, so its colour is copied to the rear bytes for a client
        // that asked for the rear alone.
        if (dp.ScanMethod == kMethodFeederDuplex && ap.ScanMethod == kMethodFeederRear)
            std::memcpy(padding + 3, padding, 3);
        return 1;
    }
    const uint8_t* table = item->pGammaTable;
    // A head's store holds four tables of e entries, indexed by filter. Without a store the
    // padding values stay unchanged.
    const size_t e = item->wGammaRearOffset / 4;
    if (!table || !e)
        return 1;
    const size_t k = e == 256 ? 220 : 440;
    // A filter above 3 names no table: it counts as 0.
    const unsigned filter = ap.ColorFilter <= 3 ? ap.ColorFilter : 0;
    // Without a filter, tables 1, 2 and 3 are mixed 1:3:2; entries 200, 220 and 180 give 1220 / 6
    // = 203. Table 0 is not used.
    const unsigned g = filter ? table[filter * e + k] : (table[e + k] + 3 * table[2 * e + k] + 2 * table[3 * e + k]) / 6;
    if (IsBiLevelOrDither(mode)) {
        // A level of 203 gives 0, or 255 where the model inverts it.
        uint8_t v = g <= 128 ? 255 : 0;
        if (scanner->GetFeature(kFeatureInvertBiLevelPadding))
            v = static_cast<uint8_t>(~v);
        padding[0] = v;
    } else if (mode == kScanGray) {
        padding[0] = static_cast<uint8_t>(g);
    } else if (mode == kScanColor) {
        for (unsigned c = 0; c < 3; ++c)
            padding[c] = table[(c + 1) * e + 220];
    } else if (mode == kScanIR) {
        padding[0] = static_cast<uint8_t>(g);
        padding[1] = padding[2] = 128;
    } else {
        padding[0] = padding[1] = padding[2] = 0;
    }
    // Only the first head's tables were read, so both sides get the same colour on this path.
    std::memcpy(padding + 3, padding, 3);
    return 1;
}
