// lld1probe: loads liblld1.so with dlopen and runs driver commands in order,
// printing name=value lines.
//
//   lld1probe [--library PATH] COMMAND...
//   commands: init-driver  status  terminate-driver  list [MODE]  select NAME
//             init-scanner  device-name  last-status  reset  ability [UNIT]
//             ability-ex [UNIT]  nvm-read  nvm-set TAG HEX  nvm-test
//             nvm-check SERIAL  set-param [NAME=VALUE...]  adf-status  eject N
//             lamp on|off|dim|state  datetime  buttons  flash-info  led [N]
//             network-read KIND SIZE
//             general-read TAG TYPE COUNT  general-write TAG TYPE HEX
//             start-job  end-job
//             scan OUTDIR [buffer=N] [flags=HEX] [cancel=PAGE:BYTES] [end-job=PAGE:BYTES]
//
// `list` prints the devices of GetDeviceList (mode 0 unless MODE is given)
// and gives the list back; `last-status` prints GetLastStatusCode's code.
// `ability` and `ability-ex` print the texts and the bytes of the two ability
// records of logical unit UNIT (0 unless given); `nvm-read` the NVM record's
// texts and its bytes in host order; `nvm-set` writes the bytes HEX through
// SetNVRAMValue's TAG; `nvm-check` compares SERIAL with the device's.
// `set-param` sends a scan-parameter record: a 1-inch 300 dpi 8-bit gray
// window from the feeder, with the named fields changed; PixelNum and LineNum
// follow the window unless named. `adf-status` prints the feeder status byte,
// `eject` sends DoEjectPaperAfterScan's byte N.
// `lamp` switches the lamp or prints its state; `datetime` sends the clock;
// `buttons` prints the button record; `flash-info` the flash-RAM information
// record; `led N` sets the LED number, `led` prints it; `network-read` prints
// SIZE bytes of network value KIND in host order. `general-read` prints the
// COUNT elements of TYPE that GeneralOperation reads by TAG as hex bytes;
// `general-write` writes the bytes HEX (in memory order; the element count is
// their number over the element size of TYPE).
// `start-job` and `end-job` call StartScanJob and EndScanJob.
//
// `scan` reads sides, each by StartScan, ReadScanEx2 into a buffer of N bytes
// (65536 unless given) until a read reports the page end, and StopScan. It
// stops after the record's byPagesThisJob sides, after one side from the
// flatbed, when StartScan finds no paper (105, 2015) after a side, or after a
// failed read or StopScan. Each side goes to OUTDIR as page-NNN (two-sided:
// page-NNN-front and -rear) .pgm, .ppm, .pbm, .jpg or .raw by the record's
// mode. Per side it prints the reads, the image bytes (bit 28's effective
// sizes), the bytes returned, each read's events (bStatus[0] in hex), every
// read that returned 0 with its pair (a read that stopped short is a failure
// and ends the side), GetEOPStatus after the page end, the progress calls
// when bit 31 is set, StopScan's result and the file. HEX adds bits to
// dwFlags, which always holds bit 28. cancel calls DoCancel on a second thread
// once BYTES image bytes of side PAGE (from 1) have been read, or after its
// last read when it is shorter; end-job calls EndScanJob once BYTES have been
// read, or after the side's StopScan when it is shorter, and ends the scan.
//
// The library is PATH, else $LLD1_LIBRARY, else liblld1.so. A command whose
// export returns 0 prints the short and long status codes of the two status
// queries and ends with exit 1.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PageFile.h"
#include "Probe.h"
#include "lld1.h"

namespace {

struct Api {
    decltype(&::InitializeDriver) InitializeDriver;
    decltype(&::TerminateDriver) TerminateDriver;
    decltype(&::GetScannerStatus) GetScannerStatus;
    decltype(&::GetScannerStatusEx) GetScannerStatusEx;
    decltype(&::GetDeviceList) GetDeviceList;
    decltype(&::DestroyDeviceList) DestroyDeviceList;
    decltype(&::SelectDevice) SelectDevice;
    decltype(&::GetOperatingDeviceName) GetOperatingDeviceName;
    decltype(&::InitializeScanner) InitializeScanner;
    decltype(&::ResetScanner) ResetScanner;
    decltype(&::GetLastStatusCode) GetLastStatusCode;
    decltype(&::GetLogicalScannerAbility) GetLogicalScannerAbility;
    decltype(&::GetLogicalScannerAbilityEx) GetLogicalScannerAbilityEx;
    decltype(&::ReadNVMData) ReadNVMData;
    decltype(&::SetNVRAMValue) SetNVRAMValue;
    decltype(&::TestNVM) TestNVM;
    decltype(&::CheckNVMData) CheckNVMData;
    decltype(&::SetScanParameter) SetScanParameter;
    decltype(&::GetADFStatus) GetADFStatus;
    decltype(&::DoEjectPaperAfterScan) DoEjectPaperAfterScan;
    decltype(&::GetLightStatus) GetLightStatus;
    decltype(&::LampOn) LampOn;
    decltype(&::LampOff) LampOff;
    decltype(&::LampDim) LampDim;
    decltype(&::SendDateTime) SendDateTime;
    decltype(&::ReadPushButton) ReadPushButton;
    decltype(&::ReadFlashRAMInfo) ReadFlashRAMInfo;
    decltype(&::SetLEDNumber) SetLEDNumber;
    decltype(&::ReadLEDNumber) ReadLEDNumber;
    decltype(&::ReadNetworkValue) ReadNetworkValue;
    decltype(&::GeneralOperation) GeneralOperation;
    decltype(&::StartScanJob) StartScanJob;
    decltype(&::StartScan) StartScan;
    decltype(&::StopScan) StopScan;
    decltype(&::DoCancel) DoCancel;
    decltype(&::EndScanJob) EndScanJob;
    decltype(&::GetEOPStatus) GetEOPStatus;
    decltype(&::ReadScanEx2) ReadScanEx2;
};

const char kUsage[] = "usage: lld1probe [--library PATH] COMMAND...\n"
                      "commands: init-driver, status, terminate-driver, list [MODE], select NAME,\n"
                      "          init-scanner, device-name, last-status, reset, ability [UNIT],\n"
                      "          ability-ex [UNIT], nvm-read, nvm-set TAG HEX, nvm-test, nvm-check SERIAL,\n"
                      "          set-param [NAME=VALUE...], adf-status, eject N,\n"
                      "          lamp on|off|dim|state, datetime, buttons, flash-info, led [N],\n"
                      "          network-read KIND SIZE,\n"
                      "          general-read TAG TYPE COUNT, general-write TAG TYPE HEX,\n"
                      "          start-job, end-job,\n"
                      "          scan OUTDIR [buffer=N] [flags=HEX] [cancel=PAGE:BYTES] [end-job=PAGE:BYTES]\n";
const char kAbout[] =
    "Loads liblld1.so (PATH, else $LLD1_LIBRARY, else the loader's search) with dlopen as a\n"
    "SANE backend would and runs the commands in order, printing NAME=VALUE lines.\n"
    "scan pulls each side with ReadScanEx2 and writes it into OUTDIR as PGM, PPM, PBM or JPEG.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The failure pair as the two status queries report it.
struct Status {
    unsigned shortCode = 0;
    uint64_t longCode = 0;
};

Status Query(const Api& api)
{
    Status s;
    uint8_t shortCode = 0;
    api.GetScannerStatus(0, 0, 0, &shortCode);
    api.GetScannerStatusEx(0, 0, 0, &s.longCode);
    s.shortCode = shortCode;
    return s;
}

bool Bind(void* lib, Api* api)
{
    return probe::Bind(lib, "InitializeDriver", &api->InitializeDriver) &&
           probe::Bind(lib, "TerminateDriver", &api->TerminateDriver) &&
           probe::Bind(lib, "GetScannerStatus", &api->GetScannerStatus) &&
           probe::Bind(lib, "GetScannerStatusEx", &api->GetScannerStatusEx) &&
           probe::Bind(lib, "GetDeviceList", &api->GetDeviceList) &&
           probe::Bind(lib, "DestroyDeviceList", &api->DestroyDeviceList) &&
           probe::Bind(lib, "SelectDevice", &api->SelectDevice) &&
           probe::Bind(lib, "GetOperatingDeviceName", &api->GetOperatingDeviceName) &&
           probe::Bind(lib, "InitializeScanner", &api->InitializeScanner) &&
           probe::Bind(lib, "ResetScanner", &api->ResetScanner) &&
           probe::Bind(lib, "GetLastStatusCode", &api->GetLastStatusCode) &&
           probe::Bind(lib, "GetLogicalScannerAbility", &api->GetLogicalScannerAbility) &&
           probe::Bind(lib, "GetLogicalScannerAbilityEx", &api->GetLogicalScannerAbilityEx) &&
           probe::Bind(lib, "ReadNVMData", &api->ReadNVMData) &&
           probe::Bind(lib, "SetNVRAMValue", &api->SetNVRAMValue) && probe::Bind(lib, "TestNVM", &api->TestNVM) &&
           probe::Bind(lib, "CheckNVMData", &api->CheckNVMData) &&
           probe::Bind(lib, "SetScanParameter", &api->SetScanParameter) &&
           probe::Bind(lib, "GetADFStatus", &api->GetADFStatus) &&
           probe::Bind(lib, "DoEjectPaperAfterScan", &api->DoEjectPaperAfterScan) &&
           probe::Bind(lib, "GetLightStatus", &api->GetLightStatus) && probe::Bind(lib, "LampOn", &api->LampOn) &&
           probe::Bind(lib, "LampOff", &api->LampOff) && probe::Bind(lib, "LampDim", &api->LampDim) &&
           probe::Bind(lib, "SendDateTime", &api->SendDateTime) &&
           probe::Bind(lib, "ReadPushButton", &api->ReadPushButton) &&
           probe::Bind(lib, "ReadFlashRAMInfo", &api->ReadFlashRAMInfo) &&
           probe::Bind(lib, "SetLEDNumber", &api->SetLEDNumber) &&
           probe::Bind(lib, "ReadLEDNumber", &api->ReadLEDNumber) &&
           probe::Bind(lib, "ReadNetworkValue", &api->ReadNetworkValue) &&
           probe::Bind(lib, "GeneralOperation", &api->GeneralOperation) &&
           probe::Bind(lib, "StartScanJob", &api->StartScanJob) && probe::Bind(lib, "StartScan", &api->StartScan) &&
           probe::Bind(lib, "StopScan", &api->StopScan) && probe::Bind(lib, "DoCancel", &api->DoCancel) &&
           probe::Bind(lib, "EndScanJob", &api->EndScanJob) &&
           probe::Bind(lib, "GetEOPStatus", &api->GetEOPStatus) &&
           probe::Bind(lib, "ReadScanEx2", &api->ReadScanEx2);
}

uint8_t List(const Api& api, uint32_t mode)
{
    DeviceInformation* list = nullptr;
    uint32_t count = 0;
    if (!api.GetDeviceList(&list, &count, mode))
        return 0;
    std::printf("devices=%u\n", count);
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceInformation& d = list[i];
        const unsigned n = i + 1;
        std::printf("device%u.name=%.256s\ndevice%u.vendor=%.64s\ndevice%u.model=%.64s\ndevice%u.serial=%.128s\n", n,
                    d.szDeviceName, n, d.szVendorName, n, d.szModelName, n, d.szSerialNumber);
        std::printf("device%u.vid=0x%04X\ndevice%u.pid=0x%04X\ndevice%u.kind=%u\n", n, d.Id.usb.wVendorId, n,
                    d.Id.usb.wProductId, n, d.dwKind);
    }
    return api.DestroyDeviceList(list);
}

// An optional number operand after argv[*at].
unsigned long Operand(int argc, char** argv, int* at)
{
    unsigned long value = 0;
    if (*at + 1 < argc && probe::Number(argv[*at + 1], &value))
        ++*at;
    return value;
}

uint8_t Ability(const Api& api, unsigned long unit)
{
    tagScannerAbility a;
    if (!api.GetLogicalScannerAbility(&a, static_cast<uint8_t>(unit)))
        return 0;
    std::printf("ability.product=%.8s\nability.revision=%.4s\n", a.szProduct, a.szRevision);
    probe::PrintHex("ability", reinterpret_cast<const uint8_t*>(&a), sizeof a);
    return 1;
}

uint8_t AbilityEx(const Api& api, unsigned long unit)
{
    SCANNERABILITYEX a;
    if (!api.GetLogicalScannerAbilityEx(&a, static_cast<uint8_t>(unit)))
        return 0;
    std::printf("ability-ex.vendor=%.8s\nability-ex.product=%.20s\nability-ex.interface=%.8s\nability-ex.port=%.8s\n",
                a.szVendor, a.szProduct, a.szInterface, a.szPort);
    probe::PrintHex("ability-ex", reinterpret_cast<const uint8_t*>(&a), sizeof a);
    return 1;
}

// TAG TYPE COUNT (read) or TAG TYPE HEX (write) after argv[*at].
int General(const Api& api, int argc, char** argv, int* at, bool read, uint8_t* result)
{
    if (*at + 3 >= argc)
        return Usage();
    probe::GeneralOperands g;
    if (!probe::ParseGeneral({argv[*at + 1], argv[*at + 2], argv[*at + 3]}, read, 0xFFFF, &g) || g.tag > 0xFFFF)
        return Usage();
    *at += 3;
    *result = api.GeneralOperation(read ? 1 : 2, static_cast<uint16_t>(g.tag), static_cast<DDS_DATA_TYPE>(g.type),
                                   static_cast<uint16_t>(g.count), g.data.empty() ? nullptr : g.data.data());
    if (*result) {
        std::printf("general.tag=%lu\ngeneral.count=%lu\n", g.tag, g.count);
        if (read)
            probe::PrintHex("general.data", g.data.data(), static_cast<unsigned>(g.data.size()));
    }
    return 0;
}

uint8_t ReadNVM(const Api& api)
{
    NVMDATA n;
    if (!api.ReadNVMData(&n))
        return 0;
    std::printf("nvm.SN=%.24s\nnvm.IdentifyInfo=%.16s\nnvm.FormalName=%.16s\n", n.SN, n.IdentifyInfo, n.FormalName);
    probe::PrintHex("nvm", reinterpret_cast<const uint8_t*>(&n), sizeof n);
    return 1;
}

struct ScanField {
    const char* name;
    size_t offset, size;
};
#define SCAN_FIELD(f) {#f, offsetof(tagScanParameter, f), sizeof(tagScanParameter::f)}
const ScanField kScanFields[] = {
    SCAN_FIELD(Left), SCAN_FIELD(Top), SCAN_FIELD(Width), SCAN_FIELD(Length), SCAN_FIELD(PixelNum),
    SCAN_FIELD(LineNum), SCAN_FIELD(ScanMode), SCAN_FIELD(ScanMethod), SCAN_FIELD(BitPerPixel),
    SCAN_FIELD(ScanSpeed), SCAN_FIELD(Contrast), SCAN_FIELD(Brightness), SCAN_FIELD(HTPatternNo),
    SCAN_FIELD(Highlight), SCAN_FIELD(Shadow), SCAN_FIELD(ColorFilter), SCAN_FIELD(Invert),
    SCAN_FIELD(IntelligentMultiFeedStyle), SCAN_FIELD(ExtScanParam), SCAN_FIELD(XRes), SCAN_FIELD(YRes),
    SCAN_FIELD(byBackgroundLines), SCAN_FIELD(byPagesThisJob), SCAN_FIELD(CompressionArgument),
    SCAN_FIELD(HiWordLength), SCAN_FIELD(HiWordLineNum), SCAN_FIELD(UltraSonicIntension),
    SCAN_FIELD(ExtScanParam2), SCAN_FIELD(EnableBatchScan), SCAN_FIELD(wPaperLength),
};
#undef SCAN_FIELD

// The NAME=VALUE words from argv[*at + 1] on (*at moves past them) changing
// the default record; false for an unknown name or a value out of range.
bool ScanParameters(int argc, char** argv, int* at, tagScanParameter* p)
{
    std::memset(p, 0, sizeof *p);
    p->XRes = p->YRes = 300;
    p->Width = p->Length = 300;
    p->ScanMode = 2;
    p->BitPerPixel = 8;
    p->ScanMethod = 1;
    bool pixels = false, lines = false;
    for (; *at + 1 < argc && std::strchr(argv[*at + 1], '='); ++*at) {
        const char* word = argv[*at + 1];
        const size_t length = static_cast<size_t>(std::strchr(word, '=') - word);
        const ScanField* field = nullptr;
        for (const ScanField& f : kScanFields)
            if (std::strlen(f.name) == length && std::strncmp(word, f.name, length) == 0)
                field = &f;
        unsigned long value = 0;
        if (!field || !probe::Number(word + length + 1, &value) || (field->size < 4 && value >> (8 * field->size)) ||
            value > UINT32_MAX)
            return false;
        const uint32_t v = static_cast<uint32_t>(value);
        std::memcpy(reinterpret_cast<uint8_t*>(p) + field->offset, &v, field->size);
        pixels |= field->offset == offsetof(tagScanParameter, PixelNum);
        lines |= field->offset == offsetof(tagScanParameter, LineNum);
    }
    if (!pixels)
        p->PixelNum = static_cast<uint16_t>(p->Width * p->XRes / 300);
    if (!lines)
        p->LineNum = static_cast<uint16_t>(p->Length * p->YRes / 300);
    return true;
}

// `lamp on|off|dim|state`; 2 for another word.
int Lamp(const Api& api, const char* how)
{
    const struct {
        const char* word;
        decltype(&::LampOn) Api::*call;
    } kSwitches[] = {{"on", &Api::LampOn}, {"off", &Api::LampOff}, {"dim", &Api::LampDim}};
    for (const auto& s : kSwitches) {
        if (std::strcmp(how, s.word) == 0) {
            if (!(api.*s.call)())
                return 0;
            std::printf("lamp=%s\n", how);
            return 1;
        }
    }
    if (std::strcmp(how, "state") != 0)
        return 2;
    uint8_t state = 0;
    if (!api.GetLightStatus(&state))
        return 0;
    std::printf("lamp.state=%u\n", state);
    return 1;
}

uint8_t Led(const Api& api, int argc, char** argv, int* at)
{
    unsigned long number = 0;
    if (*at + 1 < argc && probe::Number(argv[*at + 1], &number)) {
        ++*at;
        if (!api.SetLEDNumber(static_cast<uint8_t>(number)))
            return 0;
        std::printf("led-set=%lu\n", number);
        return 1;
    }
    uint8_t read = 0;
    if (!api.ReadLEDNumber(&read))
        return 0;
    std::printf("led=%u\n", read);
    return 1;
}

uint8_t NetworkRead(const Api& api, unsigned long kind, unsigned long size)
{
    std::vector<uint8_t> value(size);
    if (!api.ReadNetworkValue(static_cast<uint16_t>(kind), static_cast<uint32_t>(size), value.data()))
        return 0;
    probe::PrintHex("network-read", value.data(), static_cast<unsigned>(value.size()));
    return 1;
}

struct ScanOptions {
    std::string dir;
    uint32_t buffer = 65536;
    uint32_t flags = 0;
    unsigned cancelPage = 0, endPage = 0;
    uint64_t cancelBytes = 0, endBytes = 0;
};

// "PAGE:BYTES", PAGE from 1.
bool PageAndBytes(const std::string& text, unsigned* page, uint64_t* bytes)
{
    unsigned long p = 0, b = 0;
    if (!probe::NumberPair(text.c_str(), &p, &b) || !p || p > UINT32_MAX)
        return false;
    *page = static_cast<unsigned>(p);
    *bytes = b;
    return true;
}

// OUTDIR and the NAME=VALUE words after argv[*at] (*at moves past them).
bool ScanArguments(int argc, char** argv, int* at, ScanOptions* o)
{
    if (*at + 1 >= argc || std::strchr(argv[*at + 1], '='))
        return false;
    o->dir = argv[++*at];
    for (; *at + 1 < argc && std::strchr(argv[*at + 1], '='); ++*at) {
        const std::string word = argv[*at + 1];
        const size_t eq = word.find('=');
        const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        unsigned long n = 0;
        if (name == "buffer" && probe::Number(value.c_str(), &n) && n && n <= UINT32_MAX)
            o->buffer = static_cast<uint32_t>(n);
        else if (name == "flags" && probe::Number(("0x" + value).c_str(), &n) && n <= UINT32_MAX)
            o->flags = static_cast<uint32_t>(n);
        else if (name == "cancel" && PageAndBytes(value, &o->cancelPage, &o->cancelBytes))
            continue;
        else if (name == "end-job" && PageAndBytes(value, &o->endPage, &o->endBytes))
            continue;
        else
            return false;
    }
    return true;
}

unsigned gProgressCalls = 0;

uint32_t Progress(uint32_t)
{
    ++gProgressCalls;
    return 0;
}

// The page file's layout from the caller's record.
probe::PageShape Shape(const tagScanParameter& p)
{
    probe::PageShape shape;
    shape.width = p.PixelNum;
    shape.bytesPerLine = (uint32_t{p.PixelNum} * p.BitPerPixel + 7) / 8;
    if (p.ScanMode <= 1 && p.BitPerPixel == 1)
        shape.layout = probe::PageLayout::Bilevel;
    else if (p.ScanMode == 2)
        shape.layout = probe::PageLayout::Gray;
    else if (p.ScanMode == 3 || p.ScanMode == 4)
        shape.layout = probe::PageLayout::Colour;
    return shape;
}

void PrintPair(const char* prefix, const char* what, const Status& s)
{
    std::printf("%s.%s=%u %" PRIu64 "\n", prefix, what, s.shortCode, s.longCode);
}

// The reads of one side into `side`; false when a read failed.
bool ReadSide(const Api& api, const ScanOptions& o, unsigned page, const char* prefix, bool jpeg,
              std::vector<uint8_t>* side)
{
    std::vector<uint8_t> buffer(o.buffer);
    unsigned reads = 0;
    uint64_t returned = 0;
    std::string events;
    bool ended = false, failed = false, cancelled = false;
    gProgressCalls = 0;
    while (!ended && !failed) {
        IOStatus2 s;
        std::memset(&s, 0, sizeof s);
        s.dwSize = sizeof s;
        s.dwFlags = 0x10000000u | o.flags;
        s.pBuffer = buffer.data();
        s.dwBufferSize = o.buffer;
        s.status_func = Progress;
        const uint8_t result = api.ReadScanEx2(&s);
        ++reads;
        returned += s.dwReturnsize;
        const uint8_t event = s.bStatus[0];
        if (event) {
            char hex[8];
            std::snprintf(hex, sizeof hex, events.empty() ? "%02X" : " %02X", event);
            events += hex;
        }
        if (s.dwEffectiveSize && uint64_t{s.dwEffectiveOffset} + s.dwEffectiveSize <= o.buffer)
            side->insert(side->end(), buffer.begin() + s.dwEffectiveOffset,
                         buffer.begin() + s.dwEffectiveOffset + s.dwEffectiveSize);
        ended = event & 0x02;
        if (!result) {
            // A message leaves the buffer filled; a failure stops it short.
            failed = !ended && s.dwReturnsize < o.buffer;
            char what[32];
            std::snprintf(what, sizeof what, "read%u", reads);
            PrintPair(prefix, what, Query(api));
        }
        if (jpeg && ended)
            std::printf("%s.jpeg-lines=%u\n", prefix, s.dwJPEGResultLength);
        if (page == o.cancelPage && !cancelled && (ended || failed || side->size() >= o.cancelBytes)) {
            cancelled = true;
            std::thread([&api] { api.DoCancel(); }).join();
            std::printf("%s.cancel=%zu\n", prefix, side->size());
        }
        if (page == o.endPage && !ended && !failed && side->size() >= o.endBytes)
            break;
    }
    std::printf("%s.reads=%u\n%s.bytes=%zu\n%s.returned=%" PRIu64 "\n%s.events=%s\n", prefix, reads, prefix,
                side->size(), prefix, returned, prefix, events.c_str());
    if (o.flags & 0x80000000u)
        std::printf("%s.progress=%u\n", prefix, gProgressCalls);
    if (ended)
        std::printf("%s.eop=%u\n", prefix, api.GetEOPStatus());
    return !failed;
}

// The `scan` command; 0 when a side could not start or a file could not be
// written.
uint8_t Scan(const Api& api, const tagScanParameter& param, const ScanOptions& o)
{
    const bool twoSided = param.ScanMethod == 4;
    const unsigned limit = param.ScanMethod == 0 ? 1 : param.byPagesThisJob;
    const bool jpeg = param.ScanMode >= 7 && param.ScanMode <= 11;
    for (unsigned page = 1; !limit || page <= limit; ++page) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "page%u", page);
        if (!api.StartScan()) {
            const Status s = Query(api);
            if (page > 1 && s.shortCode == 105 && s.longCode == 2015) {
                PrintPair("scan", "end", s);
                return 1;
            }
            return 0;
        }
        const char* side = twoSided ? (page % 2 ? "front" : "rear") : param.ScanMethod == 5 ? "rear" : nullptr;
        if (side)
            std::printf("%s.side=%s\n", prefix, side);
        std::vector<uint8_t> bytes;
        const bool read = ReadSide(api, o, page, prefix, jpeg, &bytes);
        const bool endNow = page == o.endPage && read && !api.GetEOPStatus();
        uint8_t stopped = 1;
        if (!endNow) {
            stopped = api.StopScan();
            if (stopped)
                std::printf("%s.stop=1\n", prefix);
            else
                PrintPair(prefix, "stop", Query(api));
        }
        if (page == o.endPage) {
            const uint8_t ended = api.EndScanJob();
            if (ended)
                std::printf("%s.end-job=1\n", prefix);
            else
                PrintPair(prefix, "end-job", Query(api));
        }
        if (!bytes.empty()) {
            const std::string stem = probe::PageStem(twoSided ? (page + 1) / 2 : page, side);
            const std::string name = probe::WritePage(o.dir, stem, bytes, Shape(param));
            if (name.empty()) {
                std::fprintf(stderr, "lld1probe: cannot write %s/%s\n", o.dir.c_str(), stem.c_str());
                return 0;
            }
            std::printf("%s.file=%s\n", prefix, name.c_str());
        }
        if (!read || !stopped || page == o.endPage)
            break;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (probe::Help(argc, argv, kUsage, kAbout))
        return 0;
    int at = 1;
    const char* path = probe::LibraryPath(argc, argv, &at, "LLD1_LIBRARY", "liblld1.so");
    if (at >= argc)
        return Usage();
    void* lib = probe::LoadLibrary(path);
    if (!lib)
        return 1;
    Api api;
    if (!Bind(lib, &api))
        return 1;
    tagScanParameter param;
    ScanParameters(0, argv, &at, &param);

    for (; at < argc; ++at) {
        const char* command = argv[at];
        uint8_t result = 1;
        if (std::strcmp(command, "init-driver") == 0) {
            if ((result = api.InitializeDriver()))
                std::printf("driver=started\n");
        } else if (std::strcmp(command, "status") == 0) {
            const Status s = Query(api);
            std::printf("status.short=%u\nstatus.long=%" PRIu64 "\n", s.shortCode, s.longCode);
        } else if (std::strcmp(command, "terminate-driver") == 0) {
            if ((result = api.TerminateDriver()))
                std::printf("driver=terminated\n");
        } else if (std::strcmp(command, "list") == 0) {
            unsigned long mode = 0;
            if (at + 1 < argc && probe::Number(argv[at + 1], &mode))
                ++at;
            result = List(api, static_cast<uint32_t>(mode));
        } else if (std::strcmp(command, "select") == 0) {
            if (++at >= argc)
                return Usage();
            if ((result = api.SelectDevice(argv[at])))
                std::printf("selected=%s\n", argv[at]);
        } else if (std::strcmp(command, "init-scanner") == 0) {
            if ((result = api.InitializeScanner()))
                std::printf("scanner=initialised\n");
        } else if (std::strcmp(command, "device-name") == 0) {
            char name[256];
            if ((result = api.GetOperatingDeviceName(name, sizeof name)))
                std::printf("device.name=%s\n", name);
        } else if (std::strcmp(command, "last-status") == 0) {
            int64_t code = 0;
            if ((result = api.GetLastStatusCode(0, &code)))
                std::printf("last-status=%" PRId64 "\n", code);
        } else if (std::strcmp(command, "reset") == 0) {
            if ((result = api.ResetScanner()))
                std::printf("scanner=reset\n");
        } else if (std::strcmp(command, "ability") == 0) {
            result = Ability(api, Operand(argc, argv, &at));
        } else if (std::strcmp(command, "ability-ex") == 0) {
            result = AbilityEx(api, Operand(argc, argv, &at));
        } else if (std::strcmp(command, "nvm-read") == 0) {
            result = ReadNVM(api);
        } else if (std::strcmp(command, "nvm-set") == 0) {
            unsigned long tag = 0;
            std::vector<uint8_t> value;
            if (at + 2 >= argc || !probe::Number(argv[at + 1], &tag) || !probe::Hex({argv[at + 2]}, 0, &value))
                return Usage();
            at += 2;
            if ((result = api.SetNVRAMValue(value.data(), static_cast<uint32_t>(value.size()),
                                            static_cast<uint16_t>(tag))))
                std::printf("nvm-set=%lu\n", tag);
        } else if (std::strcmp(command, "nvm-test") == 0) {
            if ((result = api.TestNVM()))
                std::printf("nvm-test=passed\n");
        } else if (std::strcmp(command, "nvm-check") == 0) {
            if (++at >= argc)
                return Usage();
            NVMInitialValues values = {};
            values.dwSize = sizeof values;
            std::memcpy(values.SN, argv[at], strnlen(argv[at], sizeof values.SN));
            if ((result = api.CheckNVMData(&values)))
                std::printf("nvm-check=equal\n");
        } else if (std::strcmp(command, "set-param") == 0) {
            tagScanParameter p;
            if (!ScanParameters(argc, argv, &at, &p))
                return Usage();
            if ((result = api.SetScanParameter(&p))) {
                param = p;
                std::printf("param.PixelNum=%u\nparam.LineNum=%u\n", p.PixelNum, p.LineNum);
            }
        } else if (std::strcmp(command, "start-job") == 0) {
            if ((result = api.StartScanJob()))
                std::printf("job=started\n");
        } else if (std::strcmp(command, "end-job") == 0) {
            if ((result = api.EndScanJob()))
                std::printf("job=ended\n");
        } else if (std::strcmp(command, "scan") == 0) {
            ScanOptions options;
            if (!ScanArguments(argc, argv, &at, &options))
                return Usage();
            result = Scan(api, param, options);
        } else if (std::strcmp(command, "adf-status") == 0) {
            uint8_t status = 0;
            if ((result = api.GetADFStatus(&status)))
                std::printf("adf-status=0x%02X\n", status);
        } else if (std::strcmp(command, "eject") == 0) {
            unsigned long eject = 0;
            if (at + 1 >= argc || !probe::Number(argv[at + 1], &eject) || eject > 0xFF)
                return Usage();
            ++at;
            if ((result = api.DoEjectPaperAfterScan(static_cast<uint8_t>(eject))))
                std::printf("eject=0x%02lX\n", eject);
        } else if (std::strcmp(command, "lamp") == 0) {
            if (++at >= argc)
                return Usage();
            const int r = Lamp(api, argv[at]);
            if (r == 2)
                return Usage();
            result = static_cast<uint8_t>(r);
        } else if (std::strcmp(command, "datetime") == 0) {
            if ((result = api.SendDateTime()))
                std::printf("datetime=sent\n");
        } else if (std::strcmp(command, "buttons") == 0) {
            uint8_t record[16] = {};
            if ((result = api.ReadPushButton(record)))
                probe::PrintHex("buttons", record, sizeof record);
        } else if (std::strcmp(command, "flash-info") == 0) {
            uint8_t record[40] = {};
            if ((result = api.ReadFlashRAMInfo(record)))
                probe::PrintHex("flash-info", record, sizeof record);
        } else if (std::strcmp(command, "led") == 0) {
            result = Led(api, argc, argv, &at);
        } else if (std::strcmp(command, "network-read") == 0) {
            unsigned long kind = 0, size = 0;
            if (at + 2 >= argc || !probe::Number(argv[at + 1], &kind) || !probe::Number(argv[at + 2], &size))
                return Usage();
            at += 2;
            result = NetworkRead(api, kind, size);
        } else if (const bool read = std::strcmp(command, "general-read") == 0;
                   read || std::strcmp(command, "general-write") == 0) {
            if (const int usage = General(api, argc, argv, &at, read, &result))
                return usage;
        } else {
            return Usage();
        }
        if (!result) {
            const Status s = Query(api);
            std::printf("%s failed: %u %" PRIu64 "\n", command, s.shortCode, s.longCode);
            return 1;
        }
    }
    return 0;
}
