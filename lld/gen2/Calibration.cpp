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
#include "DbgPrint.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "Scanner.h"
#include "ScannerManager.h"

namespace {

// Reads the lamp state, turns calibration samples into shading tables, and sends the colour matrix
// and gamma tables, all through the item's IoObject. Calibrate reads an information block that
// sizes the sample read, averages each column with BubbleSort, scales the means with ShadingValue
// and sends the result. The gamma store holds eight equal tables, four for each head;
// IntenalSetGamma fills them and DoSendGammaTable copies them out, so a table has to be set before
// it is sent. Several failures also leave their cause in lLastStatus.
constexpr uint16_t kLampData = 0xA0, kCalibrationInfo = 0x60, kGrayCalibrationData = 0x61,
                   kColorCalibrationData = 0x62, kGammaData = 0x81, kShadingData = 0x82, kMatrixData = 0x83;
constexpr int32_t kLampOff = -2041;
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
    kFlagThreeBlocks = 0x01,
    kFlagColorCalibration = 0x08,
};

bool IsDeviceYCC(uint32_t mode) { return ScanFormat(mode) == 1 || ScanFormat(mode) == 2; }

bool IsColorLike(uint32_t mode)
{
    return mode == kScanColor || mode == kScanColorJPEG1 || mode == kScanColorJPEG2 || mode == kScanColorJPEG3 ||
           IsDeviceYCC(mode);
}

// Debug files of a calibration: a 44-byte head in host order, then data.
struct DumpHead {
    // The six words land at bytes 4 to 15 in this order, after the "CALI" mark. The data size
    // follows at 16 and flags at 20; the rest of the head stays zero.
    uint16_t channels, bits, lines, width, samplesPerLine, bytesPerLine;
    uint32_t flags;
};

void WriteDump(const char* name, const DumpHead* head, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> file;
    // Without a head the file holds the bare data.
    if (head) {
        file.assign(44, 0);
        std::memcpy(file.data(), "CALI", 4);
        const uint16_t words[6] = {head->channels, head->bits, head->lines, head->width, head->samplesPerLine,
                                   head->bytesPerLine};
        std::memcpy(file.data() + 4, words, sizeof words);
        const uint32_t size = static_cast<uint32_t>(data.size());
        std::memcpy(file.data() + 16, &size, 4);
        std::memcpy(file.data() + 20, &head->flags, 4);
    }
    file.insert(file.end(), data.begin(), data.end());
    DebugSaveFileBin(name, file.data(), static_cast<unsigned>(file.size()), 0x101);
}

// Every `unit`-byte item of `data` three times in a row.
std::vector<uint8_t> Tripled(const uint8_t* data, size_t count, unsigned unit)
{
    std::vector<uint8_t> out;
    out.reserve(count * unit * 3);
    for (size_t i = 0; i < count; ++i) {
        for (int k = 0; k < 3; ++k)
            out.insert(out.end(), data + i * unit, data + (i + 1) * unit);
    }
    return out;
}

// 16-bit values low byte first, as the device takes them.
std::vector<uint8_t> LowFirst(const uint16_t* values, size_t count)
{
    std::vector<uint8_t> out(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<uint8_t>(values[i]);
        out[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
    }
    return out;
}

// One calibration job: what the information block says and the buffers.
struct CalibrationRun {
    unsigned width = 0, bytesPerSample = 0, lines = 0, flags = 0;
    unsigned targets[3] = {};
    bool color = false;
    // columns is the number of samples in one row, three per pixel in colour, and perColumn is how
    // many rows are averaged. With 24 lines in colour, each column has 8 samples.
    unsigned columns = 0, perColumn = 0;
    std::vector<uint8_t> data;
    std::vector<unsigned short> column, means, shading;
};

// v = T x 2^22 / M, kept between 0x4000 and 0xFFFF.
unsigned short ShadingValue(unsigned target, unsigned short mean)
{
    // The mean must not be zero; Calibrate raises a zero to 1 first. Target 200 with mean 25600
    // gives 32768, while mean 51200 gives 16384, the lower limit. The shift needs 64 bits, since a
    // target of 1024 already overflows 32.
    const uint64_t v = (uint64_t(target) << 22) / mean;
    return v <= 0x3FFF ? 0x4000 : v > 0xFFFF ? 0xFFFF : static_cast<unsigned short>(v);
}

void DumpSamples(const CalibrationRun& r)
{
    char text[128];
    std::snprintf(text, sizeof text, "CaliRaw\nbyte per pixel = %i\nWidth = %i\nLength = %i\n", r.bytesPerSample,
                  r.width, r.lines);
    WriteDump("CaliRaw.txt", nullptr, std::vector<uint8_t>(text, text + std::strlen(text)));
    const std::vector<uint8_t> samples(r.data.begin() + kSampleStart, r.data.end());
    WriteDump("Cali.Raw", nullptr, samples);
    const DumpHead head = {3,
                           static_cast<uint16_t>(r.bytesPerSample == 2 ? 16 : 8),
                           static_cast<uint16_t>(r.color ? r.lines / 3 : r.lines),
                           static_cast<uint16_t>(r.width),
                           static_cast<uint16_t>(3 * r.width),
                           static_cast<uint16_t>(r.bytesPerSample * r.width),
                           r.color ? r.flags : 1u};
    // Gray samples are repeated three times because the head announces three channels in either
    // case.
    WriteDump("CaliH.Raw", &head,
              r.color ? samples : Tripled(samples.data(), samples.size() / r.bytesPerSample, r.bytesPerSample));
}

void DumpTable(const CalibrationRun& r, bool threeBlocks)
{
    const size_t w = r.width;
    static const char* const kChannelFiles[3] = {"CaliR.Raw", "CaliG.Raw", "CaliB.Raw"};
    for (unsigned c = 0; c < (threeBlocks ? 3u : 1u); ++c)
        WriteDump(kChannelFiles[c], nullptr, LowFirst(r.shading.data() + c * w, w));
    const DumpHead head = {3, 16, 1, static_cast<uint16_t>(w), static_cast<uint16_t>((threeBlocks ? 3 : 6) * w),
                           static_cast<uint16_t>(2 * w), 0};
    const std::vector<uint8_t> values = LowFirst(r.shading.data(), threeBlocks ? 3 * w : w);
    WriteDump("CaliF.Raw", &head, threeBlocks ? values : Tripled(values.data(), w, 2));
}

bool SendShading(IoObject* io, const CalibrationRun& r, bool threeBlocks)
{
    const size_t w = r.width;
    std::vector<uint8_t> block(kShadingHead + 2 * w);
    // The length field counts the 7-byte head as well as the table.
    PutBe(&block[3], static_cast<uint32_t>(block.size()), 2);
    bool ok = true;
    for (unsigned c = 0; c < (threeBlocks ? 3u : 1u) && ok; ++c) {
        // Byte 6 names the channel: 0, 1 and 2 for three tables, or 2 when a single table is sent.
        // The same block is refilled for each channel, and the first failed send ends the loop.
        block[6] = static_cast<uint8_t>(threeBlocks ? c : 2);
        const std::vector<uint8_t> values = LowFirst(r.shading.data() + c * w, w);
        std::copy(values.begin(), values.end(), block.begin() + kShadingHead);
        ok = io->Send(block.data(), static_cast<unsigned>(block.size()), kShadingData);
    }
    return ok;
}

bool Calibrate(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    uint8_t info[kInfoSize] = {};
    if (!io->Read(info, kInfoSize, kCalibrationInfo))
        return false;
    // The device can report that it needs no calibration; this counts as success and nothing is
    // sent.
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
    // The three targets are big-endian words at bytes 13, 15 and 17.
    for (int c = 0; c < 3; ++c)
        r.targets[c] = Be(info + 13 + 2 * c, 2);
    // Other sample sizes would have the samples read outside the data.
    if (r.bytesPerSample != 1 && r.bytesPerSample != 2) {
        DbgPrintf(1, "Calibration: unsupported bytes per sample %u", r.bytesPerSample);
        io->SetStatus(QX_UNKNOWN_ERROR);
        item->lLastStatus = QX_UNKNOWN_ERROR;
        return false;
    }
    // Colour calibration is not tied to a colour scan. A gray scan without a filter also uses it
    // when the model has the by-filter feature, or when it has the flag feature and the
    // information block asks for it.
    r.color = p.ScanMode == kScanColor ||
              (scanner->GetFeature(kFeatureColorCalibrationByFilter) && f == 0) ||
              (!scanner->GetFeature(kFeatureColorCalibrationByFilter) &&
               scanner->GetFeature(kFeatureColorCalibrationFlag) && f == 0 && (r.flags & kFlagColorCalibration));
    r.columns = r.color ? 3 * r.width : r.width;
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
    // The buffer size includes the 5-byte head in front of the samples, so every sample index has
    // to add kSampleStart.
    if (!io->Read(r.data.data(), static_cast<unsigned>(r.data.size()),
                  r.color ? kColorCalibrationData : kGrayCalibrationData))
        return false;
    if (gdwDebugLevel >= 2)
        DumpSamples(r);

    for (unsigned i = 0; i < r.columns; ++i) {
        for (unsigned k = 0; k < r.perColumn; ++k) {
            // Samples lie row after row, so column i of row k is k full rows further on. In
            // colour, neighbouring columns are the three channels of one pixel.
            const uint8_t* s = &r.data[kSampleStart + (size_t(k) * r.columns + i) * r.bytesPerSample];
            // One-byte samples move to the high byte, so both sample sizes share one 16-bit scale:
            // 0x80 becomes 0x8000. Two-byte samples arrive low byte first.
            r.column[k] = r.bytesPerSample == 1 ? static_cast<unsigned short>(s[0] << 8)
                                                : static_cast<unsigned short>(s[0] | s[1] << 8);
        }
        // The line count comes from one byte of the information block, so the cast to unsigned
        // char loses nothing.
        const unsigned short mean = BubbleSort(r.column.data(), static_cast<unsigned char>(r.perColumn));
        // A black or empty column has mean 0, which would make ShadingValue divide by zero.
        r.means[i] = mean ? mean : 1;
    }
    if (r.color) {
        for (unsigned j = 0; j < r.columns; ++j) {
            // The means are interleaved by channel but the tables are stored one channel after
            // another. Column 7 is channel 1 of pixel 2 and goes to shading[width + 2].
            const unsigned c = j % 3, pixel = j / 3;
            r.shading[c * r.width + pixel] = ShadingValue(r.targets[c], r.means[j]);
        }
    } else {
        // A gray scan uses the target of its filter channel; without a filter, or with filter 2,
        // it takes the middle one.
        const unsigned target = f == 1 ? r.targets[0] : f == 3 ? r.targets[2] : r.targets[1];
        for (unsigned i = 0; i < r.columns; ++i)
            r.shading[i] = ShadingValue(target, r.means[i]);
    }

    DbgPrintf(1, "Calibration send");
    const bool threeBlocks = r.color && (r.flags & kFlagThreeBlocks);
    const bool ok = SendShading(io, r, threeBlocks);
    if (gdwDebugLevel >= 1)
        DumpTable(r, threeBlocks);
    return ok;
}

}  // namespace

bool DoLightCheck(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    uint8_t lamp[kLampSize] = {};
    if (!io->Read(lamp, kLampSize, kLampData)) {
        item->lLastStatus = io->GetStatus();
        return false;
    }
    // Byte 4 gives the lamp state: 1 is ready, 0 is off, and another value is reported as warming
    // up.
    if (lamp[4] == 1)
        return true;
    if (lamp[4] != 0) {
        item->lLastStatus = QX_WARM_UP;
        return false;
    }
    // The lamp counts as off even if the command below switches it on, so the caller has to check
    // again later. A failed send replaces this status with the one of the IoObject.
    item->lLastStatus = kLampOff;
    QX_InquiryData_UNION inquiry;
    item->pScanner->GetInquiryData(&inquiry);
    // The lamp is switched on only if this inquiry bit is set; otherwise the off status is all the
    // caller gets.
    if (inquiry.Data[88] & 0x20) {
        uint8_t on[kLampSize] = {0, 0, 1, 5, 1};
        if (!io->Send(on, kLampSize, kLampData))
            item->lLastStatus = io->GetStatus();
    }
    return false;
}

bool DoCalibration(CScannerManagerScannerItem* item, SCANPARAMETER_UNION*)
{
    DbgPrintf(1, "=>DoCalibration");
    const bool ok = Calibrate(item);
    DbgPrintf(1, "<=DoCalibration ret=%d", ok);
    return ok;
}

// Returns a trimmed mean, not a sorted array. Extremes are swapped to the front and the average is
// taken over the rest, so the caller's values are reordered.
unsigned short BubbleSort(unsigned short* values, unsigned char count)
{
    const unsigned n = count;
    // About a third of the values is left out, split between smallest and largest. For 8 values s
    // is 2 and h is 1: one smallest and one largest are dropped and six are averaged. With fewer
    // than 4 values nothing is dropped.
    const unsigned s = n > 1 ? (n - 1) / 3 : 0, h = s / 2;
    // Position n - 1 takes part in neither pass.
    auto swapExtreme = [&](unsigned i, bool smallest) {
        unsigned at = i;
        for (unsigned k = i + 1; k + 1 < n; ++k) {
            if (smallest ? values[k] < values[at] : values[k] > values[at])
                at = k;
        }
        std::swap(values[i], values[at]);
    };
    for (unsigned i = 0; i < h; ++i)
        swapExtreme(i, true);
    // This pass starts behind the smallest values already set aside, so they stay in place.
    for (unsigned i = h; i < s; ++i)
        swapExtreme(i, false);
    // True only for a count of 0, where the division below would have no divisor.
    if (s >= n)
        return 0;
    uint32_t sum = 0;
    for (unsigned i = s; i < n; ++i)
        sum += values[i];
    return static_cast<unsigned short>(sum / (n - s));
}

// Packs a coefficient as sign in bit 12, whole part in bits 10 and 11, and thousandths in the low
// ten bits. -0.5 becomes 0x1000 + 500 = 0x11F4 and 1.0 becomes 0x0400. The fraction is cut off,
// not rounded, and only whole parts up to 3 fit.
unsigned short ConvertDoubleToColorMatrixWord(double x)
{
    const double magnitude = std::fabs(x);
    const double whole = std::floor(magnitude);
    unsigned fraction = static_cast<unsigned>((magnitude - whole) * 1000.0);
    // Rounding in the multiplication can reach 1000 for a fraction just under one, which is no
    // valid count of thousandths.
    if (fraction > 999)
        fraction = 999;
    const unsigned word = (x < 0 ? 0x1000u : 0u) | (static_cast<unsigned>(whole) & 3u) << 10 | fraction;
    // The word is already in device byte order here, so DoSendYCCMatrix copies its bytes as they
    // lie.
    return DeviceToHostWORD(static_cast<uint16_t>(word));
}

bool DoSendYCCMatrix(CScannerManagerScannerItem* item)
{
    SCANPARAMETER_UNION p;
    item->pScanner->GetNewScanParameter(&p);
    const double kr = item->dLumaCoefficients[0], kg = item->dLumaCoefficients[1], kb = item->dLumaCoefficients[2];
    double m[9];
    if (IsDeviceYCC(p.ScanMode)) {
        // The rows give luma, then red minus luma, then blue minus luma, each difference scaled by
        // its divisor. With a red coefficient of 0.299, the first entry of the second row is 0.701
        // / 1.402 = 0.5.
        const double rows[9] = {kr, kg, kb, (1 - kr) / 1.402, -kg / 1.402, -kb / 1.402,
                                -kr / 1.772, -kg / 1.772, (1 - kb) / 1.772};
        std::memcpy(m, rows, sizeof m);
    } else if (p.ScanMode == kScanColor || p.ColorFilter != 0) {
        // Colour scans and scans with a filter need the channels unmixed.
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::memcpy(m, identity, sizeof m);
    } else {
        // Gray without a filter puts the same luma on all three channels, so it does not matter
        // which one is used.
        const double gray[9] = {kr, kg, kb, kr, kg, kb, kr, kg, kb};
        std::memcpy(m, gray, sizeof m);
    }
    uint8_t block[18];
    for (int i = 0; i < 9; ++i) {
        const uint16_t word = ConvertDoubleToColorMatrixWord(m[i]);
        std::memcpy(block + 2 * i, &word, 2);
    }
    return item->pIoObject->Send(block, sizeof block, kMatrixData);
}

bool DoSendGammaTable(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    SCANPARAMETER_UNION p;
    scanner->GetNewScanParameter(&p);
    const uint32_t m = p.ScanMode;
    const unsigned f = p.ColorFilter;
    // The rear offset spans the four tables of one side, so slots 0 to 3 are front and 4 to 7
    // rear. An offset of 1024 gives tables of 256 bytes.
    const unsigned n = item->wGammaRearOffset / 4;
    if (!item->pGammaTable || !n)
        return false;

    // One plan for the sends: how many blocks, which stored table each one takes, and the channel
    // number written into it. The branches below run from special to general, so the rear-gamma
    // features must be tested before the plain colour and filter cases.
    struct Row {
        unsigned blocks;
        unsigned slots[3];
        unsigned channels[3];
    };
    const bool colorLike = IsColorLike(m);
    Row row;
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
    // The length covers the 8-byte head and the table.
    PutBe(&block[3], n + kGammaHead, 2);
    block[7] = 8;
    bool ok = true;
    for (unsigned b = 0; b < row.blocks && ok; ++b) {
        const unsigned slot = row.slots[b];
        block[6] = static_cast<uint8_t>(row.channels[b]);
        uint8_t* table = block.data() + kGammaHead;
        // Each block starts from a fresh copy, because the adjustment and the inversion change the
        // table in place. Without it, a slot sent three times would be inverted again on every
        // pass, and the store must keep its own values.
        std::memcpy(table, item->pGammaTable + size_t(slot) * n, n);
        scanner->AdjustSendingGammaTable(table, static_cast<unsigned char>(slot), n, &p);
        if (scanner->GetFeature(kFeatureInvertGamma)) {
            for (unsigned i = 0; i < n; ++i)
                table[i] = static_cast<uint8_t>(~table[i]);
        }
        ok = io->Send(block.data(), static_cast<unsigned>(block.size()), kGammaData);
    }
    return ok;
}

namespace {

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
    // Same division as in DoSendGammaTable, so both agree on where a table begins.
    const int n = item->wGammaRearOffset / 4;
    // A size other than the store's table size would read or write past a table.
    if (!item->pGammaTable || !table || size != n) {
        DbgPrintf(1, "Illegal Size =%d", size);
        return QX_PARAMETER_ERROR;
    }
    // Head 0 means both heads, and filter 0 with it means filters 1 to 3. That writes slots 1, 2,
    // 3, 5, 6 and 7; slots 0 and 4 are reached only by naming head 1 or 2 with filter 0. The
    // arguments have passed the checks above, so the results of the inner calls can be dropped.
    if (head == 0) {
        for (int h = 1; h <= 2; ++h) {
            for (int f = filter ? filter : 1; f <= (filter ? filter : 3); ++f)
                SetGamma(item, table, size, f, h);
        }
        return 0;
    }
    // With an offset of 1024 and tables of 256 bytes, head 2 and filter 2 start at 1024 + 512 =
    // 1536, which is slot 6.
    uint8_t* store = item->pGammaTable + size_t(head - 1) * item->wGammaRearOffset + size_t(size) * filter;
    const bool differs = std::memcmp(store, table, size) != 0;
    // The store stays unchanged during a job. The call still returns 0, so a caller learns of an
    // ignored table only from the log.
    if (item->dwInJob) {
        if (differs)
            DbgPrintf(1, "WARNING: GammaTable set different value in job");
        return 0;
    }
    if (differs) {
        std::memcpy(store, table, size);
        // The background is marked invalid only when the table really changed, so setting the same
        // table again costs nothing. The mutex covers the flag, not the copy above.
        std::lock_guard<std::mutex> lock(item->BackgroundMutex);
        item->blBackgroundInvalid = 1;
    }
    return 0;
}

}  // namespace

// Wraps SetGamma with log lines; bits goes no further than the log, and the table is taken as size
// bytes.
long IntenalSetGamma(CScannerManagerScannerItem* item, void* table, int size, int bits, int filter, int head)
{
    DbgPrintf(1, "=> IntenalSetGamma");
    DbgPrintf(1, " Size=%d   bits=%d   Filter=%d   head=%d", size, bits, filter, head);
    const long ret = SetGamma(item, static_cast<const uint8_t*>(table), size, filter, head);
    DbgPrintf(1, "<= IntenalSetGamma");
    return ret;
}
