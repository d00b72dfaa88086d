// lld1_reference_page SHEET OUT [--inquiry OFFSET:HEX]... [NAME=VALUE]...
//
// The page the registered model makes of a sheet the emulated scanner
// delivers: the caller record is lld1probe set-param's (a 1-inch 300 dpi
// 8-bit gray window from the feeder) with the named fields changed, the
// device's inquiry record the emulated scanner's with the bytes given; the
// model derives its device record and front stage list, and CImageProcess
// runs the list over SHEET's bytes in one piece into OUT (the bytes as they
// are without stages). Prints the device record's bytes of a page
// (device.bytes) and the stage count. SHEET "-" prints only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Scanner.h"
#include "ImageProcess.h"
#include "ScannerModels.h"
#include "DriverExports.h"
#include "scanner_sim.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: lld1_reference_page SHEET OUT [--inquiry OFFSET:HEX]... [NAME=VALUE]...\n");
    return 2;
}

struct Field {
    const char* name;
    void (*set)(tagScanParameter*, unsigned long);
};
const Field kFields[] = {
    {"ScanMode", [](tagScanParameter* p, unsigned long v) { p->ScanMode = static_cast<uint8_t>(v); }},
    {"BitPerPixel", [](tagScanParameter* p, unsigned long v) { p->BitPerPixel = static_cast<uint8_t>(v); }},
    {"ScanMethod", [](tagScanParameter* p, unsigned long v) { p->ScanMethod = static_cast<uint8_t>(v); }},
    {"XRes", [](tagScanParameter* p, unsigned long v) { p->XRes = static_cast<uint16_t>(v); }},
    {"YRes", [](tagScanParameter* p, unsigned long v) { p->YRes = static_cast<uint16_t>(v); }},
    {"Width", [](tagScanParameter* p, unsigned long v) { p->Width = static_cast<uint16_t>(v); }},
    {"Length", [](tagScanParameter* p, unsigned long v) { p->Length = static_cast<uint16_t>(v); }},
};

bool Inquiry(const char* text, std::vector<uint8_t>* inquiry)
{
    char* end = nullptr;
    const unsigned long offset = std::strtoul(text, &end, 10);
    if (*end != ':' || std::strlen(end + 1) % 2)
        return false;
    for (const char* h = end + 1; *h; h += 2) {
        const std::string byte(h, 2);
        if (offset + (h - end - 1) / 2 >= inquiry->size() ||
            byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        (*inquiry)[offset + (h - end - 1) / 2] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    std::vector<uint8_t> inquiry = scansim::Device(scansim::Generation::One).inquiry();
    tagScanParameter p = {};
    p.XRes = p.YRes = 300;
    p.Width = p.Length = 300;
    p.ScanMode = 2;
    p.BitPerPixel = 8;
    p.ScanMethod = 1;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inquiry") == 0 && i + 1 < argc) {
            if (!Inquiry(argv[++i], &inquiry))
                return Usage();
            continue;
        }
        const char* eq = std::strchr(argv[i], '=');
        const Field* field = nullptr;
        for (const Field& f : kFields)
            if (eq && std::string(argv[i], static_cast<size_t>(eq - argv[i])) == f.name)
                field = &f;
        if (!field)
            return Usage();
        field->set(&p, std::strtoul(eq + 1, nullptr, 0));
    }
    p.PixelNum = static_cast<uint16_t>(p.Width * p.XRes / 300);
    p.LineNum = static_cast<uint16_t>(p.Length * p.YRes / 300);

    std::memcpy(InquiryData.bData, inquiry.data(), std::min(inquiry.size(), sizeof InquiryData.bData));
    std::unique_ptr<CScanner> model(FindModelTraits("CHesdrinTamrik")->pCreate());
    model->SetScanParameter(&p);
    tagScanParameter d = {};
    model->GetNewScanParameter(&d);
    unsigned count = 0;
    CImageProcess_InitializeParameter* list = nullptr;
    model->GetImageProcessVariable(0, &count, &list);
    const uint64_t bytes = (uint64_t{d.PixelNum} * d.BitPerPixel + 7) / 8 * (d.HiWordLineNum * 65536ull + d.LineNum);
    std::printf("device.bytes=%llu\nstages=%u\n", static_cast<unsigned long long>(bytes), count);
    if (std::strcmp(argv[1], "-") == 0)
        return 0;

    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint8_t* out = sheet.data();
    uint32_t outSize = static_cast<uint32_t>(sheet.size());
    CImageProcess chain;
    if (count && (!chain.Initialize(count, list) ||
                  !chain.Process(sheet.data(), static_cast<uint32_t>(sheet.size()), &out, &outSize))) {
        std::fprintf(stderr, "lld1_reference_page: the chain failed (%u, %u)\n", chain.dwStatus, chain.dwStatusLong);
        return 1;
    }
    std::ofstream file(argv[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(out), outSize);
    return file ? 0 : 1;
}
