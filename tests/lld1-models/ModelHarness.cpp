/*
 * Pushes generated bytes through the stage lists a model plans for a caller request and counts the
 * caller lines that come out. The class check loads the inquiry data, makes the model current and
 * walks the grid; the cell check sets NVM and quality, derives the request and hands the lists to
 * the chain check. Lists, device record and line counts belong to the latest derivation, so they
 * must be read before the next one.
 */
#include "ModelHarness.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "ScanModes.h"

namespace {

// In 1/300 inch, as the window's length: 10 lines at 50 dpi, 120 at 600.
constexpr uint16_t kPageLength = 60;
// The device lines fed when the model reports kOpenLength, which is no count to loop over. The
// number is even, so it also makes whole line pairs.
constexpr uint32_t kOpenPageLines = 64;
constexpr uint8_t kFeatureNvm = 30;

bool Feeder(uint8_t method) { return method == 1 || method == 4 || method == 5; }

// Fills with a cheap, seeded sequence, eight bytes a step.
void Fill(std::vector<uint8_t>& bytes, uint64_t seed)
{
    // Xorshift stays at 0 once it is 0, so the seed is scaled and 1 added: seed 0 starts from 1.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < bytes.size(); i += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, std::min(sizeof x, bytes.size() - i));
    }
}

std::string ListText(CScanner& m, unsigned side)
{
    unsigned count = 0;
    CImageProcess_InitializeParameter* steps = nullptr;
    m.GetImageProcessVariable(side, &count, &steps);
    // A side without stages may come back with a null list, so the list is formatted only when
    // count is not 0.
    return count ? ImageProcessListText(count, steps) : "(empty)\n";
}

std::string RecordText(const tagScanParameter& p, const CScanner& m)
{
    std::ostringstream out;
    // The int casts print the byte fields as numbers instead of characters. Device and padding
    // lines come from the model, not from p, so the caller's and the device's text show the same
    // pair.
    out << "mode " << int(p.ScanMode) << "/" << int(p.BitPerPixel) << " " << p.XRes << "x" << p.YRes << " dpi, "
        << p.PixelNum << " pixels, " << p.LineNum + (uint32_t(p.HiWordLineNum) << 16) << " lines, method "
        << int(p.ScanMethod) << ", background " << int(p.byBackgroundLines) << " (device lines " << m.dwDeviceLines
        << ", padding " << m.dwPaddingLines << ")";
    return out.str();
}

}  // namespace

std::string GridCell::Text() const
{
    std::ostringstream out;
    out << "mode " << int(mode) << "/" << int(bits);
    if (mode == 1)
        out << " pattern " << int(pattern);
    out << " at " << res << " dpi, method " << int(method) << ", quality " << int(quality)
        << (open ? ", open length" : "");
    return out.str();
}

scansim::Gen1InquiryRecord GridOptions::GridInquiry()
{
    scansim::Gen1InquiryRecord r;
    r.halftonePatterns(4, 1).patternList({1, 2, 3, 4}).backgroundLines();
    return r;
}

std::vector<GridCell> InvariantGrid(uint8_t patterns)
{
    struct Form {
        uint8_t mode, bits, pattern;
    };
    // 14 forms by 6 resolutions, 3 methods, 2 qualities and 2 lengths make 1008 cells. The fourth
    // form asks for a pattern one above the device's count, 5 where it has 4.
    const Form forms[] = {{0, 1, 0},  {1, 1, 0},  {1, 1, 3},  {1, 1, static_cast<uint8_t>(patterns + 1)},
                          {2, 8, 0},  {2, 16, 0}, {4, 24, 0}, {4, 48, 0},
                          {6, 12, 0}, {7, 24, 0}, {8, 24, 0}, {9, 24, 0}, {10, 24, 0}, {11, 8, 0}};
    std::vector<GridCell> grid;
    for (const Form& f : forms)
        for (uint16_t res : {50, 100, 150, 240, 300, 600})
            for (uint8_t method : {0, 1, 4})
                for (uint8_t quality : {0, 1})
                    for (bool open : {false, true})
                        grid.push_back({f.mode, f.bits, f.pattern, res, method, quality, open});
    return grid;
}

tagScanParameter CellRecord(const GridCell& cell, uint16_t topLength, uint16_t width)
{
    tagScanParameter p =
        CallerRecord(cell.mode, cell.bits, cell.res, cell.res, width, kPageLength + topLength, cell.method);
    p.HTPatternNo = cell.pattern;
    // The record is handed over whole, so the pattern is set before. A unit of 0 would divide by
    // zero below and counts as 1; with a unit of 8, 50 pixels become 48.
    uint32_t unit = CScanner::GetPixelBoundaryAPSide(&p);
    unit = unit ? unit : 1;
    p.PixelNum = static_cast<uint16_t>(p.PixelNum / unit * unit);
    if (cell.open)
        OpenLength(p);
    return p;
}

LineUnit UnitOf(const tagScanParameter& p, uint32_t pixels)
{
    // 12 bits a pixel over a pair of lines is 3 bytes a pixel: 100 pixels take 300 bytes for 2
    // lines.
    if (p.ScanMode == 6 && p.BitPerPixel == 12)
        return {pixels / 2 * 6, 2};
    if (p.ScanMode == 12 && p.BitPerPixel == 16)
        return {pixels * 4, 2};
    // Rounded up to whole bytes: 100 line-art pixels take 13.
    return {(pixels * p.BitPerPixel + 7) / 8, 1};
}

testing::AssertionResult ListKeepsLines(unsigned count, const CImageProcess_InitializeParameter* steps,
                                        LineUnit device, uint32_t deviceLines, uint32_t transfer, LineUnit caller,
                                        uint32_t callerLines, bool exact, uint32_t seed)
{
    if (!device.bytes || !caller.bytes)
        return testing::AssertionFailure() << "a line of 0 bytes (device " << device.bytes << ", caller "
                                           << caller.bytes << ")";
    CImageProcess chain;
    if (!chain.Initialize(count, steps) || !chain.Reset())
        return testing::AssertionFailure() << "the chain refuses the list, status " << chain.lStatus;
    const uint32_t units = (deviceLines + device.lines - 1) / device.lines;
    // At least one unit a block, or a transfer size below a unit would leave n at 0 and the loop
    // without an end.
    const uint32_t perBlock = std::max<uint32_t>(1, transfer / device.bytes);
    std::vector<uint8_t> block;
    uint64_t produced = 0;
    for (uint32_t done = 0, n = 0; done < units; done += n) {
        n = std::min(perBlock, units - done);
        block.resize(size_t(n) * device.bytes);
        Fill(block, seed + done);
        uint8_t* out = nullptr;
        uint32_t outSize = 0;
        if (!chain.Process(block.data(), static_cast<uint32_t>(block.size()), &out, &outSize))
            return testing::AssertionFailure() << "the chain fails at device line " << done * device.lines
                                               << ", status " << chain.lStatus;
        // Checked block by block, since two broken blocks could add up to whole lines. A block
        // without output passes.
        if (outSize % caller.bytes)
            return testing::AssertionFailure()
                   << "a block of " << outSize << " bytes from " << block.size() << " is not whole lines of "
                   << caller.bytes << " bytes (" << caller.lines << " a unit)";
        produced += outSize / caller.bytes * caller.lines;
    }
    // Surplus lines are accepted unless exact is set, because the device page may carry padding
    // lines. With callerLines 0, as for an open length, only the whole-line check counts.
    if (produced < callerLines || (exact && produced != callerLines))
        return testing::AssertionFailure() << "the page has " << produced << " caller lines for " << callerLines
                                           << " asked, from " << deviceLines << " device lines";
    return testing::AssertionSuccess();
}

testing::AssertionResult CellKeepsInvariant(CScanner& model, const GridCell& cell, const GridOptions& options)
{
    const tagScanParameter caller = CellRecord(cell, options.topLength, options.width);
    // NVM data and quality mode go in before SetScanParameter, which may plan stages from them.
    // The copy leaves the const options untouched for the next cell.
    if (model.GetFeature(kFeatureNvm)) {
        NVMDATA nvm = options.nvm;
        model.SetNvmData(&nvm);
    }
    model.SetQualityMode(cell.quality != 0);
    const bool accepted = model.SetScanParameter(&caller);
    const tagScanParameter& device = model.NewScanParameter;
    // The device's JPEG streams are not lines: no stage may read them, and a
    // request that would run one is refused. Every other request is taken.
    if (IsDeviceJpegMode(caller.ScanMode)) {
        // A refused request skips the loop and passes; an accepted one must show an empty list on
        // both sides.
        for (unsigned side = 0; accepted && side < 2; ++side) {
            unsigned count = 0;
            CImageProcess_InitializeParameter* steps = nullptr;
            model.GetImageProcessVariable(side, &count, &steps);
            if (count)
                return testing::AssertionFailure() << "a device-JPEG request plans " << count << " stages on side "
                                                   << side;
        }
        return testing::AssertionSuccess();
    }
    if (!accepted)
        return testing::AssertionFailure() << "the request is refused";
    const tagScanParameter& asked = model.SaveScanParameter;
    const uint32_t seed = cell.res * 131u + cell.mode * 17u + cell.method;

    const LineUnit deviceUnit = UnitOf(device, device.PixelNum);
    const LineUnit callerUnit = UnitOf(asked, asked.PixelNum);
    const bool open = model.dwDeviceLines == kOpenLength;
    const uint32_t deviceLines = open ? kOpenPageLines : model.dwDeviceLines;
    const uint32_t callerLines = open ? 0 : asked.LineNum + (uint32_t(asked.HiWordLineNum) << 16);
    const uint32_t transfer = model.GetTransferSize();
    // Taken from the derived record, which may scan by another method than the caller asked.
    const unsigned sides = device.ScanMethod == 4 ? 2 : 1;
    for (unsigned side = 0; side < sides; ++side) {
        unsigned count = 0;
        CImageProcess_InitializeParameter* steps = nullptr;
        model.GetImageProcessVariable(side, &count, &steps);
        testing::AssertionResult r = ListKeepsLines(count, steps, deviceUnit, deviceLines, transfer, callerUnit,
                                                    callerLines, false, seed + side);
        if (!r)
            return testing::AssertionFailure() << "image list of side " << side << ": " << r.message();
    }

    // The background, as the engine reads it: feeder scans in modes from gray up.
    const uint32_t lines = device.byBackgroundLines;
    if (!Feeder(device.ScanMethod) || asked.ScanMode < 2 || lines == 0)
        return testing::AssertionSuccess();
    // The raw background is as wide as the scan itself or as the inquiry word, counted at 300 dpi
    // and scaled to the scan's resolution; both are rounded down to the unit. A word of 2580 at 50
    // dpi gives 430, and 424 with a unit of 8.
    uint32_t b = CScanner::GetPixelBoundaryFWSide(&device);
    b = b ? b : 1;
    const uint32_t raw = model.GetFeature(kFeatureBackgroundFromPixelNum)
                             ? device.PixelNum / b * b
                             : uint32_t(InquiryData.Word(85)) * device.XRes / 300 / b * b;
    for (unsigned side = 2; side < 2 + sides; ++side) {
        unsigned count = 0;
        CImageProcess_InitializeParameter* steps = nullptr;
        model.GetImageProcessVariable(side, &count, &steps);
        const LineUnit rawUnit = UnitOf(device, raw);
        // The transfer size covers the whole background, so it goes through in one block, and the
        // line count must match exactly.
        testing::AssertionResult r =
            ListKeepsLines(count, steps, rawUnit, lines, rawUnit.bytes * lines, callerUnit, lines, true, seed + side);
        if (!r)
            return testing::AssertionFailure() << "background list of side " << side << " (" << raw
                                               << " device pixels): " << r.message();
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult ClassKeepsInvariant(const std::string& className, const GridOptions& options)
{
    ModelUnderTest m(className, options.inquiry);
    if (!m.model)
        return testing::AssertionFailure() << className << " is not in the model table";
    std::ostringstream failures;
    unsigned failed = 0;
    for (const GridCell& cell : InvariantGrid(InquiryData[63])) {
        if (options.cells && !options.cells(cell))
            continue;
        const testing::AssertionResult r = CellKeepsInvariant(*m.model, cell, options);
        if (r)
            continue;
        // Every failing cell on a line, the first few in full.
        if (++failed > 5) {
            failures << "\n" << className << ", " << cell.Text() << ": " << r.message();
            continue;
        }
        // Both records and lists still belong to this cell, as the next derivation overwrites
        // them.
        failures << "\n" << className << ", " << cell.Text() << ": " << r.message() << "\n  caller "
                 << RecordText(m.model->SaveScanParameter, *m.model) << "\n  device "
                 << RecordText(m.model->NewScanParameter, *m.model) << "\n  image list:\n"
                 << ListText(*m.model, 0) << "  background list:\n"
                 << ListText(*m.model, 2);
    }
    if (failed)
        return testing::AssertionFailure() << failed << " cells fail" << failures.str();
    return testing::AssertionSuccess();
}
