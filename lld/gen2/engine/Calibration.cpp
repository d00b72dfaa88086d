// Lamp check, shading calibration, YCC colour matrix, gamma tables and the
// item's gamma store.
#include "Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ByteOrder.h"
#include "CalibrationMath.h"
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

// Sets up the device's optics and colour handling through the item's IoObject: it checks the lamp,
// turns calibration samples into a gain per column, and sends the colour matrix and the gamma
// tables. Calibration, matrix and gamma sending fetch the scanner's new scan parameters
// themselves, so these must be set beforehand. IntenalSetGamma fills the item's gamma store
// through SetGamma, and DoSendGammaTable later sends copies of its tables. A changed table also
// invalidates the stored background, which ties this code to the background reading.
constexpr uint16_t kLampData = 0xA0, kCalibrationInfo = 0x60, kGrayCalibrationData = 0x61,
                   kColorCalibrationData = 0x62, kGammaData = 0x81, kShadingData = 0x82, kMatrixData = 0x83;
constexpr int32_t kLampOff = -2041;
// The head sizes are the bytes ahead of the payload: 5 before the samples read, 7 before the
// shading words sent and 8 before a gamma table.
constexpr unsigned kLampSize = 5, kInfoSize = 36, kSampleStart = 5, kShadingHead = 7, kGammaHead = 8;

enum : Device_Features {
    kFeatureYCCGammaFromRear = 6,
    kFeatureColorCalibrationFlag = 25,
    kFeatureColorCalibrationByFilter = 26,
    kFeatureSameGammaPerChannel = 27,
    kFeatureInvertGamma = 33,
    kFeatureRearGammaOnly = 43,
};

// Information block flags (byte 9).
enum : uint8_t {
    // Counts only for a colour run, where it asks for one shading block per channel.
    kFlagThreeBlocks = 0x01,
    // Consulted only on models without the by-filter feature.
    kFlagColorCalibration = 0x08,
};

bool IsDeviceYCC(uint32_t mode) { return ScanFormat(mode) == 1 || ScanFormat(mode) == 2; }

// These modes get three gamma blocks whatever the colour filter says.
bool IsColorLike(uint32_t mode)
{
    return mode == kScanColor || mode == kScanColorJPEG1 || mode == kScanColorJPEG2 || mode == kScanColorJPEG3 ||
           IsDeviceYCC(mode);
}

// One calibration job: what the information block says and the buffers.
struct CalibrationRun {
    unsigned width = 0, bytesPerSample = 0, lines = 0, flags = 0;
    unsigned targets[3] = {};
    bool color = false;
    // columns is the number of means and gains, three per pixel position in colour; perColumn is
    // how many samples are averaged for each.
    unsigned columns = 0, perColumn = 0;
    std::vector<uint8_t> data;
    std::vector<unsigned short> column, means, shading;
};

// Each block carries its total size in bytes 3 and 4 and the channel in byte 6, then w two-byte
// words; a width of 2592 makes 7 + 5184 = 5191 bytes. Channel c's gains start at c * w. Without
// threeBlocks only the first w gains go out, under channel number 2. The first failed send ends
// the loop.
bool SendShading(IoObject* io, const CalibrationRun& r, bool threeBlocks)
{
    const size_t w = r.width;
    std::vector<uint8_t> block(kShadingHead + 2 * w);
    PutBe(&block[3], static_cast<uint32_t>(block.size()), 2);
    bool ok = true;
    for (unsigned c = 0; c < (threeBlocks ? 3u : 1u) && ok; ++c) {
        block[6] = static_cast<uint8_t>(threeBlocks ? c : 2);
        const std::vector<uint8_t> values = LowFirstWords(r.shading.data() + c * w, w);
        std::copy(values.begin(), values.end(), block.begin() + kShadingHead);
        ok = io->Send(block.data(), static_cast<unsigned>(block.size()), kShadingData);
    }
    return ok;
}

// Runs from the information block through samples, column means and gains to the shading send.
// Returns true as well when the device reports that no calibration is needed.
bool Calibrate(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    uint8_t info[kInfoSize] = {};
    if (!io->Read(info, kInfoSize, kCalibrationInfo))
        return false;
    if (info[8] == 3) {
        DbgPrintf(1, "=>There is no need to do calibration.");
        return true;
    }
    SCANPARAMETER_UNION p;
    scanner->GetNewScanParameter(&p);
    const unsigned f = p.ColorFilter;
    CalibrationRun r;
    r.width = Be(info + 4, 2);
    r.bytesPerSample = info[6];
    r.lines = info[7];
    r.flags = info[9];
    for (int c = 0; c < 3; ++c)
        r.targets[c] = Be(info + 13 + 2 * c, 2);
    // Other sample sizes would have the samples read outside the data.
    if (r.bytesPerSample != 1 && r.bytesPerSample != 2) {
        DbgPrintf(1, "Calibration: unsupported bytes per sample %u", r.bytesPerSample);
        io->SetStatus(QX_UNKNOWN_ERROR);
        item->lLastStatus = QX_UNKNOWN_ERROR;
        return false;
    }
    // Colour mode always calibrates in colour. Otherwise no filter may be set, and the model needs
    // either the by-filter feature or the flag feature together with the flag in the information
    // block.
    r.color = p.ScanMode == kScanColor ||
              (scanner->GetFeature(kFeatureColorCalibrationByFilter) && f == 0) ||
              (!scanner->GetFeature(kFeatureColorCalibrationByFilter) &&
               scanner->GetFeature(kFeatureColorCalibrationFlag) && f == 0 && (r.flags & kFlagColorCalibration));
    r.columns = r.color ? 3 * r.width : r.width;
    // In colour the lines are shared by the three channels: width 2592 and 24 lines give 7776
    // columns of 8 samples. Lines left over when the count is not a multiple of 3 are not
    // averaged.
    r.perColumn = r.color ? r.lines / 3 : r.lines;
    try {
        r.data.assign(r.width * r.bytesPerSample * r.lines + kSampleStart, 0);
        r.column.assign(r.perColumn + 100, 0);
        r.means.assign(r.columns + 100, 0);
        r.shading.assign(r.columns + 100, 0);
    } catch (const std::bad_alloc&) {
        item->lLastStatus = QX_NO_MEMORY;
        return false;
    }
    DbgPrintf(1, "Calibration data");
    if (!io->Read(r.data.data(), static_cast<unsigned>(r.data.size()),
                  r.color ? kColorCalibrationData : kGrayCalibrationData))
        return false;
    if (gdwDebugLevel >= 2)
        DumpCalibrationSamples({r.width, r.bytesPerSample, r.lines, r.flags, r.color, r.data.data() + kSampleStart});

    CalibrationColumnMeans(r.data.data() + kSampleStart, r.columns, r.perColumn, r.bytesPerSample, r.column.data(),
                           r.means.data());
    // A grey run uses one target: the first for filter 1, the third for filter 3 and the middle
    // one otherwise, including no filter.
    const unsigned grayTarget[3] = {f == 1 ? r.targets[0] : f == 3 ? r.targets[2] : r.targets[1], 0, 0};
    CalibrationGains(r.means.data(), r.width, r.color, r.color ? r.targets : grayTarget, r.shading.data());

    DbgPrintf(1, "Calibration send");
    const bool threeBlocks = r.color && (r.flags & kFlagThreeBlocks);
    const bool ok = SendShading(io, r, threeBlocks);
    if (gdwDebugLevel >= 1)
        DumpCalibrationGains(r.shading.data(), r.width, threeBlocks);
    return ok;
}

}  // namespace

// Succeeds only when byte 4 reads 1. On false lLastStatus holds the reason: the transport's
// status, warm-up, or lamp off.
bool DoLightCheck(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    uint8_t lamp[kLampSize] = {};
    if (!io->Read(lamp, kLampSize, kLampData)) {
        item->lLastStatus = io->GetStatus();
        return false;
    }
    if (lamp[4] == 1)
        return true;
    if (lamp[4] != 0) {
        item->lLastStatus = QX_WARM_UP;
        return false;
    }
    item->lLastStatus = kLampOff;
    QX_InquiryData_UNION inquiry;
    item->pScanner->GetInquiryData(&inquiry);
    // Only models with this inquiry bit are sent the lamp command. If that send fails, its status
    // replaces kLampOff.
    if (inquiry.Data[88] & 0x20) {
        uint8_t on[kLampSize] = {0, 0, 1, 5, 1};
        if (!io->Send(on, kLampSize, kLampData))
            item->lLastStatus = io->GetStatus();
    }
    // False even after the lamp command went out, so the caller has to check again before it can
    // go on.
    return false;
}

// The parameter pointer is not used; Calibrate takes the parameters from the scanner.
bool DoCalibration(CScannerManagerScannerItem* item, SCANPARAMETER_UNION*)
{
    DbgPrintf(1, "=>DoCalibration");
    const bool ok = Calibrate(item);
    DbgPrintf(1, "<=DoCalibration ret=%d", ok);
    return ok;
}

bool DoSendYCCMatrix(CScannerManagerScannerItem* item)
{
    SCANPARAMETER_UNION p;
    item->pScanner->GetNewScanParameter(&p);
    const double kr = item->dLumaCoefficients[0], kg = item->dLumaCoefficients[1], kb = item->dLumaCoefficients[2];
    double m[9];
    if (IsDeviceYCC(p.ScanMode)) {
        // The rows are luma, then the red and blue differences scaled by 1.402 and 1.772. With the
        // default coefficients the first red entry is 0.701 / 1.402 = 0.5. Each difference row
        // sums to 0 when the coefficients sum to 1, so neutral grey yields no colour difference.
        const double rows[9] = {kr, kg, kb, (1 - kr) / 1.402, -kg / 1.402, -kb / 1.402,
                                -kr / 1.772, -kg / 1.772, (1 - kb) / 1.772};
        std::memcpy(m, rows, sizeof m);
    } else if (p.ScanMode == kScanColor || p.ColorFilter != 0) {
        // Colour output, or a single filter channel, must pass through unmixed.
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(m, identity, sizeof m);
    } else {
        // Three equal luma rows make all outputs carry the same grey value.
        const double gray[9] = {kr, kg, kb, kr, kg, kb, kr, kg, kb};
        std::memcpy(m, gray, sizeof m);
    }
    uint8_t block[18];
    for (int i = 0; i < 9; ++i) {
        // The bytes go out in the order the word has in memory; any swapping has to be done by the
        // conversion.
        const uint16_t word = ConvertDoubleToColorMatrixWord(m[i]);
        std::memcpy(block + 2 * i, &word, 2);
    }
    return item->pIoObject->Send(block, sizeof block, kMatrixData);
}

// Chooses the tables by mode, filter and model features, then sends one block per entry of the
// chosen row. Needs a filled gamma store.
bool DoSendGammaTable(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    SCANPARAMETER_UNION p;
    scanner->GetNewScanParameter(&p);
    const uint32_t m = p.ScanMode;
    const unsigned f = p.ColorFilter;
    const unsigned n = item->wGammaRearOffset / 4;
    if (!item->pGammaTable || !n)
        return false;

    // slots index the store in tables of n bytes: 0 to 3 belong to the first head, 4 starts the
    // second. channels go into byte 6 of the block.
    struct Row {
        unsigned blocks;
        unsigned slots[3];
        unsigned channels[3];
    };
    const bool colorLike = IsColorLike(m);
    Row row;
    // Set where the filter itself is the slot. Rows that use f - 1 are reached only with a nonzero
    // filter, so the subtraction cannot wrap.
    bool slotF = false;
    if (IsDeviceYCC(m) && scanner->GetFeature(kFeatureYCCGammaFromRear))
        row = {3, {4, 4, 4}, {0, 1, 2}};
    else if (scanner->GetFeature(kFeatureRearGammaOnly) && (colorLike || f == 0))
        row = {3, {4, 4, 4}, {0, 1, 2}};
    else if (scanner->GetFeature(kFeatureRearGammaOnly))
        row = {1, {4}, {f - 1}};
    else if (colorLike || f == 0)
        row = {3, {1, 2, 3}, {0, 1, 2}};
    else if (scanner->GetFeature(kFeatureSameGammaPerChannel))
        row = {3, {f, f, f}, {0, 1, 2}}, slotF = true;
    else
        row = {1, {f}, {f - 1}}, slotF = true;
    // A filter above 3 would name a slot outside the store.
    if (slotF && f > 3) {
        DbgPrintf(1, "Illegal Filter =%d", f);
        io->SetStatus(QX_PARAMETER_ERROR);
        item->lLastStatus = QX_PARAMETER_ERROR;
        return false;
    }

    std::vector<uint8_t> block;
    try {
        block.assign(n + kGammaHead, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    block[2] = 1;
    PutBe(&block[3], n + kGammaHead, 2);
    block[7] = 8;
    bool ok = true;
    for (unsigned b = 0; b < row.blocks && ok; ++b) {
        const unsigned slot = row.slots[b];
        block[6] = static_cast<uint8_t>(row.channels[b]);
        uint8_t* table = block.data() + kGammaHead;
        // The adjustment and inversion below work on this copy, so the store keeps the values the
        // client set and can be sent again.
        std::memcpy(table, item->pGammaTable + size_t(slot) * n, n);
        scanner->AdjustSendingGammaTable(table, static_cast<unsigned char>(slot), n, &p);
        if (scanner->GetFeature(kFeatureInvertGamma)) {
            // Inversion comes after the model's adjustment, so it applies to the adjusted values:
            // 220 is sent as 35.
            for (unsigned i = 0; i < n; ++i)
                table[i] = static_cast<uint8_t>(~table[i]);
        }
        ok = io->Send(block.data(), static_cast<unsigned>(block.size()), kGammaData);
    }
    return ok;
}

namespace {

// Head 0 means both heads. Together with filter 0 it also means the three colour tables, whereas
// filter 0 with head 1 or 2 addresses table 0 itself.
long SetGamma(CScannerManagerScannerItem* item, const uint8_t* table, int size, int filter, int head)
{
    if (head < 0 || head > 2) {
        DbgPrintf(1, "Illegal head =%d", head);
        return QX_PARAMETER_ERROR;
    }
    if (filter < 0 || filter > 3) {
        DbgPrintf(1, "Illegal Filter =%d", filter);
        return QX_PARAMETER_ERROR;
    }
    const int n = item->wGammaRearOffset / 4;
    // A size other than the store's table size would read or write past a table.
    if (!item->pGammaTable || !table || size != n) {
        DbgPrintf(1, "Illegal Size =%d", size);
        return QX_PARAMETER_ERROR;
    }
    if (head == 0) {
        for (int h = 1; h <= 2; ++h) {
            // The arguments are already checked and h is never 0, so the recursion goes one level
            // deep and its results need no test. With n = 256, filter 2 writes at offsets 512 and
            // 1536.
            for (int f = filter ? filter : 1; f <= (filter ? filter : 3); ++f)
                SetGamma(item, table, size, f, h);
        }
        return 0;
    }
    uint8_t* store = item->pGammaTable + size_t(head - 1) * item->wGammaRearOffset + size_t(size) * filter;
    const bool differs = std::memcmp(store, table, size) != 0;
    // During a job the store is left untouched, yet the call still returns 0; a differing table
    // only leaves a log line.
    if (item->dwInJob) {
        if (differs)
            DbgPrintf(1, "WARNING: GammaTable set different value in job");
        return 0;
    }
    // Setting an equal table changes nothing, which spares a new background read.
    if (differs) {
        std::memcpy(store, table, size);
        std::lock_guard<std::mutex> lock(item->BackgroundMutex);
        // Makes the next GetBackgroundToBuffer read again although its key still matches. The flag
        // is guarded by BackgroundMutex, hence the lock.
        item->blBackgroundInvalid = 1;
    }
    return 0;
}

}  // namespace

// bits is only logged; the size must equal the store's table size.
long IntenalSetGamma(CScannerManagerScannerItem* item, void* table, int size, int bits, int filter, int head)
{
    DbgPrintf(1, "=> IntenalSetGamma");
    DbgPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", size, bits, filter, head);
    const long ret = SetGamma(item, static_cast<const uint8_t*>(table), size, filter, head);
    DbgPrintf(1, "<= IntenalSetGamma");
    return ret;
}
