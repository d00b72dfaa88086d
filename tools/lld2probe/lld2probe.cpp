// lld2probe: loads liblld2.so with dlopen and runs driver commands in order,
// printing name=value lines.
//
//   lld2probe [--library PATH] COMMAND...
//   commands: init-driver [CONTROL]  list  init-device [ID]  ability  status
//             nvm-read TAG  terminate-device  terminate-driver
//             general-read TAG TYPE COUNT  general-write TAG TYPE HEX...  calibrate
//             imprinter-ability  imprinter-counter START LENGTH Y
//             nvm-write TAG TYPE HEX...  nvm-test  buttons
//             set-param [NAME=VALUE...]  start-job  stop-job
//             scan DIR [block=N] [calls=N] [cancel=CALL:BLOCK] [stop=CALL:BLOCK]
//                      [stop-job=CALL:BLOCK]
//             send FILE  read DIR [nocallback]
//
// scan runs scan calls (QXStartScan, the callback's deliveries, QXStopScan)
// until a call cannot start (no paper after a page ends the scan well), a
// delivery reports the end of the stack, a stop reports a status, or the
// record's JobPages calls (or `calls`) are done. Each side goes to DIR as page-NNN (two-
// sided: page-NNN-front, page-NNN-rear), an end of feed continuing it in the
// next call; per call it prints the side, the callbacks, bytes, lines and
// pixels delivered, the status lists' codes, the stop's result and the image
// information. block is the callback block size (default 0, the whole page);
// cancel makes the callback return 2 at that block of that call; stop and
// stop-job call QXStopScan(1) or QXStopJob from a second thread once that
// block has been delivered. With calls, a record the probe sent goes again
// in page mode, so that no sheet is fed past the last call.
//
// send hands a binary PBM, PGM or PPM image to the driver for the device to
// process: its description, then its bytes in 64 KiB pieces. read runs a read
// job (start-job, QXStartRead, QXStopRead) that hands the device's version of
// it back: the page goes to DIR/page-001 as scan writes its pages, then the
// image information is printed; with nocallback nothing is delivered.
//
// set-param sends a scan-parameter record: a 1-inch 300 dpi 8-bit gray window
// from the feeder's front, fixed length, with the named fields changed;
// PixelNum, LineNum and BytesPerLine follow the window unless named.
//
// HEX... are bytes in memory order (a host-order value, or a whole record of
// tag 0 as nvm-read 0 delivers it); general-write's element count is the byte
// count divided by the element size of TYPE.
// A failing command prints its status code and text and ends with exit 1.
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Delivery.h"
#include "PageFile.h"
#include "Probe.h"
#include "QXDriver.h"
#include "ScanRecords.h"
#include "SendImage.h"

namespace {

using probe::Bind;
using probe::GeneralOperands;
using probe::Hex;
using probe::Number;
using probe::ParseGeneral;
using probe::PrintHex;

// The driver's entry points as pointers. decltype does not evaluate its operand, so the types come
// from the declarations in QXDriver.h while the program itself needs no link to the library; main
// looks the addresses up by name.
struct Api {
    decltype(&QXInitializeDriver) InitializeDriver;
    decltype(&QXTerminateDriver) TerminateDriver;
    decltype(&QXGetDeviceList) GetDeviceList;
    decltype(&QXInitializeDevice) InitializeDevice;
    decltype(&QXSendImageInfo) SendImageInfo;
    decltype(&QXStartSend) StartSend;
    decltype(&QXSendImageData) SendImageData;
    decltype(&QXStopSend) StopSend;
    // StartRead and StopRead, like StartScan and StopScan below, may be null after loading; main
    // tests each pair before the command that uses it.
    decltype(&QXStartRead) StartRead;
    decltype(&QXStopRead) StopRead;
    decltype(&QXTerminateDevice) TerminateDevice;
    decltype(&QXGetDeviceAbility) GetDeviceAbility;
    decltype(&QXDeviceStatus) DeviceStatus;
    decltype(&QXReadNVMData) ReadNVMData;
    decltype(&QXMemFree) MemFree;
    decltype(&QXGeneralOperation) GeneralOperation;
    decltype(&QXResetCalibrationData) ResetCalibrationData;
    decltype(&QXDoCalibrationData) DoCalibrationData;
    decltype(&QXGetImprinterAbility) GetImprinterAbility;
    decltype(&QXSetImprinterParameter) SetImprinterParameter;
    decltype(&QXWriteNVMData) WriteNVMData;
    decltype(&QXTestNVM) TestNVM;
    decltype(&QXReadPushButton) ReadPushButton;
    decltype(&QXSetParameter) SetParameter;
    decltype(&QXStartJob) StartJob;
    decltype(&QXStopJob) StopJob;
    decltype(&QXStartScan) StartScan;
    decltype(&QXStopScan) StopScan;
    decltype(&QXRequestImageInfo) RequestImageInfo;
};

struct StatusText {
    long code;
    const char* text;
};
// Text searches this table from the front, one entry at a time, so the order of the entries is
// free.
const StatusText kStatusTexts[] = {
    {-2000, "driver busy"},       {-2001, "scanner busy"},        {-2003, "handshake timeout"},
    {-2005, "parameter error"},   {-2006, "out of memory"},       {-2008, "scanner locked"},
    {-2009, "warming up"},        {-2010, "read aborted"},        {-2013, "paper jam"},
    {-2014, "ADF cover open"},    {-2015, "no paper"},            {-2019, "no such scanner"},    {-2020, "calibration failed"},  {-2022, "end of page"},
    {-2021, "home position failed"}, {-2023, "system error"},     {-2024, "NVRAM write failed"},
    {-2033, "skew"},              {-2036, "ultrasonic sensor"},   {-2999, "unknown error"},
    {-3101, "multi-feed"},
};

// A code without an entry, -2038 for example, gets the fallback text. The result is never null and
// can go straight into a %s.
const char* Text(long code)
{
    for (const StatusText& s : kStatusTexts) {
        if (s.code == code)
            return s.text;
    }
    return "unrecognised status";
}

// The list does double duty: it also marks where a command's operands stop. A word spelled like a
// command can therefore not be an operand: `send list` finds no file name and ends in the usage
// text. A new command needs an entry here as well as a branch in main, or the command before it
// would take its name as an operand.
bool IsCommand(const char* word)
{
    static const char* const kCommands[] = {"init-driver", "list", "init-device", "ability", "status",
                                            "nvm-read", "terminate-device", "terminate-driver",
                                            "general-read", "general-write", "calibrate",
                                            "imprinter-ability", "imprinter-counter",
                                            "nvm-write", "nvm-test", "buttons", "set-param", "start-job",
                                            "stop-job", "scan", "send", "read"};
    for (const char* c : kCommands) {
        if (std::strcmp(word, c) == 0)
            return true;
    }
    return false;
}

const char kUsage[] = "usage: lld2probe [--library PATH] COMMAND...\n"
                      "commands: init-driver [CONTROL], list, init-device [ID], ability, status,\n"
                      "          nvm-read TAG, terminate-device, terminate-driver,\n"
                      "          general-read TAG TYPE COUNT, general-write TAG TYPE HEX..., calibrate,\n"
                      "          imprinter-ability, imprinter-counter START LENGTH Y,\n"
                      "          nvm-write TAG TYPE HEX..., nvm-test, buttons,\n"
                      "          set-param [NAME=VALUE...], start-job, stop-job, send FILE, read DIR [nocallback],\n"
                      "          scan DIR [block=N] [calls=N] [cancel=CALL:BLOCK] [stop=CALL:BLOCK] [stop-job=CALL:BLOCK]\n";
const char kAbout[] =
    "Loads liblld2.so (PATH, else $LLD2_LIBRARY, else the loader's search) with dlopen as a\n"
    "SANE backend would and runs the commands in order.\n"
    "scan and read write each delivered side into DIR as PGM, PPM, PBM or JPEG;\n"
    "scan with calls=N scans in page mode, so that no sheet is fed past its last call.\n";

// The result is the exit status main passes on, 2 for a wrong command line as against 1 for a
// command that failed.
int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The words after argv[at] up to the next command.
std::vector<const char*> Operands(int argc, char** argv, int at)
{
    // For `set-param XRes=200 start-job` with `at` on set-param this holds the one word XRes=200.
    // `at` itself does not move; the caller adds the number of words once it has accepted them.
    std::vector<const char*> words;
    for (int i = at + 1; i < argc && !IsCommand(argv[i]); ++i)
        words.push_back(argv[i]);
    return words;
}

// One spelling of the member yields the name to match, its offset and its width, so the three
// cannot drift apart.
#define SCAN_FIELD(name) {#name, offsetof(SCANPARAMETER_UNION, name), sizeof(SCANPARAMETER_UNION::name)}
// Describes where a named field lies in the record, so that one piece of code can store a value
// into a field of whatever width.
struct ScanField {
    const char* name;
    size_t offset;
    size_t size;
};
const ScanField kScanFields[] = {
    SCAN_FIELD(Version), SCAN_FIELD(Size), SCAN_FIELD(BaseRes), SCAN_FIELD(Left), SCAN_FIELD(Top),
    SCAN_FIELD(Width), SCAN_FIELD(Length), SCAN_FIELD(XRes), SCAN_FIELD(YRes), SCAN_FIELD(PixelNum),
    SCAN_FIELD(LineNum), SCAN_FIELD(BytesPerLine), SCAN_FIELD(ScanMode), SCAN_FIELD(ScanMethod),
    SCAN_FIELD(Compression), SCAN_FIELD(BitsPerPixel), SCAN_FIELD(SpeedMode), SCAN_FIELD(Contrast),
    SCAN_FIELD(Brightness), SCAN_FIELD(DitherIndex), SCAN_FIELD(Highlight), SCAN_FIELD(Shadow),
    SCAN_FIELD(ColorFilter), SCAN_FIELD(Invert), SCAN_FIELD(CtrlMode), SCAN_FIELD(CacheMode),
    SCAN_FIELD(CacheSize), SCAN_FIELD(JobPages), SCAN_FIELD(DetectFeedLength), SCAN_FIELD(byBackgroundLines),
    SCAN_FIELD(Threshold), SCAN_FIELD(TuneScanLengthBottom), SCAN_FIELD(TuneScanLengthTop),
    SCAN_FIELD(TuneScanLengthLeft), SCAN_FIELD(TuneScanLengthRight), SCAN_FIELD(WindowWord66),
    SCAN_FIELD(ExtParam0), SCAN_FIELD(ExtParam1), SCAN_FIELD(ExtParam2), SCAN_FIELD(ExtParam3),
    SCAN_FIELD(ExtParam4),
};
#undef SCAN_FIELD

// The record set-param sends; false for an unknown name or a bad value.
bool ScanParameters(const std::vector<const char*>& words, SCANPARAMETER_UNION* p)
{
    // Fields that are neither set below nor named by a word go to the driver as zero.
    std::memset(p, 0, sizeof *p);
    p->Version = 200;
    p->Size = sizeof *p;
    // Width and Length count in units of 1/BaseRes inch, so 300 at a BaseRes of 300 is the one
    // inch of the default window.
    p->BaseRes = p->XRes = p->YRes = 300;
    p->Width = p->Length = 300;
    p->ScanMode = kScanGray;
    p->BitsPerPixel = 8;
    p->ScanMethod = kMethodFeederFront;
    p->CtrlMode = kCtrlFixedLength;
    // These remember which of the three derived fields the words named, so that the calculations
    // at the end leave them as given.
    bool pixels = false, lines = false, bpl = false;
    for (const char* word : words) {
        const char* eq = std::strchr(word, '=');
        const ScanField* field = nullptr;
        // The lengths must agree as well as the characters: comparing only the characters before
        // '=' would let `Scan=1` match ScanMode.
        for (const ScanField& f : kScanFields)
            if (eq && std::strlen(f.name) == static_cast<size_t>(eq - word) && std::strncmp(word, f.name, eq - word) == 0)
                field = &f;
        char* end = nullptr;
        // strtoll shows an overflow through errno and leaves it alone on success, so an old value
        // has to be cleared first. Base 0 takes 0x numbers, and reads a leading 0 as octal: 010 is
        // 8.
        errno = 0;
        const long long value = eq ? std::strtoll(eq + 1, &end, 0) : 0;
        // The order of the tests matters. A word without '=' has no field and is refused before
        // the null `end` is read. `XRes=` leaves `end` at the start of the number, and `XRes=30x`
        // leaves it on the x.
        if (!field || errno || end == eq + 1 || *end)
            return false;
        // Only these two fields accept a value below zero; a negative Length asks for an unknown
        // number of lines further down.
        const bool negative = std::strcmp(field->name, "Length") == 0 || std::strcmp(field->name, "DetectFeedLength") == 0;
        const long long low = negative ? INT32_MIN : 0;
        // The limit follows the field's width, so that the narrowing casts below lose nothing: 256
        // for a one-byte field is refused rather than stored as 0.
        const long long high = field->size == 1 ? UINT8_MAX : field->size == 2 ? UINT16_MAX : negative ? INT32_MAX : UINT32_MAX;
        if (value < low || value > high)
            return false;
        uint8_t* at = reinterpret_cast<uint8_t*>(p) + field->offset;
        // The value is first narrowed to an integer of the field's own width, so the copy takes
        // the right bytes in either byte order. A negative Length keeps its bit pattern: -1 is
        // stored as 0xFFFFFFFF.
        const uint8_t v8 = static_cast<uint8_t>(value);
        const uint16_t v16 = static_cast<uint16_t>(value);
        const uint32_t v32 = static_cast<uint32_t>(value);
        // memcpy writes at the byte offset without asking for an aligned address.
        std::memcpy(at, field->size == 1 ? static_cast<const void*>(&v8) : field->size == 2 ? static_cast<const void*>(&v16) : &v32,
                    field->size);
        pixels |= field->offset == offsetof(SCANPARAMETER_UNION, PixelNum);
        lines |= field->offset == offsetof(SCANPARAMETER_UNION, LineNum);
        bpl |= field->offset == offsetof(SCANPARAMETER_UNION, BytesPerLine);
    }
    // BaseRes is the divisor of both calculations below, and `BaseRes=0` passes the range check
    // above.
    if (!p->BaseRes)
        return false;
    // Converts the window from BaseRes units to pixels: a Width of 2550 at XRes 200 and BaseRes
    // 300 gives 1700. The product is taken in 64 bits, as two 32-bit factors could wrap.
    if (!pixels)
        p->PixelNum = static_cast<uint32_t>(static_cast<uint64_t>(p->Width) * p->XRes / p->BaseRes);
    // A negative Length has no line count to work out and gets the marker for an unknown length; a
    // Length of 3300 at YRes 200 and BaseRes 300 gives 2200 lines.
    if (!lines)
        p->LineNum = p->Length < 0 ? kUnknownLength
                                   : static_cast<uint32_t>(static_cast<uint64_t>(p->Length) * p->YRes / p->BaseRes);
    // Rounds up to whole bytes: 1700 pixels of 1 bit need 213 bytes, not 212. PixelNum is settled
    // by now, so a named PixelNum counts here too.
    if (!bpl)
        p->BytesPerLine = static_cast<uint32_t>((static_cast<uint64_t>(p->PixelNum) * p->BitsPerPixel + 7) / 8);
    return true;
}

// A binary PBM (P4), PGM (P5) or PPM (P6): its description and its bytes.
bool LoadImage(const char* path, SENDIMAGEINFORMATION_UNION* info, std::vector<uint8_t>* bytes)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    // Accepts P4, P5 and P6 only; the text variants P1 to P3 fall below '4'.
    if (!(in >> magic) || magic.size() != 2 || magic[0] != 'P' || magic[1] < '4' || magic[1] > '6')
        return false;
    const int kind = magic[1] - '0';
    // The third number starts at 1 because a PBM header has no maximum value, and a zero there is
    // refused below.
    unsigned long header[3] = {0, 0, 1};
    for (int i = 0; i < (kind == 4 ? 2 : 3); ++i) {
        in >> std::ws;
        // Several comment lines may stand in a row before a number, and blanks may follow each of
        // them, so both are skipped until something else comes.
        while (in.peek() == '#') {
            in.ignore(1 << 20, '\n');
            in >> std::ws;
        }
        if (!(in >> header[i]))
            return false;
    }
    in.get();  // the one blank before the samples
    const unsigned long width = header[0], height = header[1], maxval = header[2];
    // The upper limit on the maximum value is what two bytes per sample can hold. The checks come
    // before the sizes are worked out from these numbers.
    if (!width || !height || !maxval || maxval > 65535 || width > 65535 || height > 65535)
        return false;
    // Samples above 255 take two bytes, so a PPM with a maximum value of 65535 has 48 bits per
    // pixel and one of 255 has 24.
    const unsigned bits = kind == 4 ? 1 : (maxval > 255 ? 16 : 8) * (kind == 6 ? 3 : 1);
    // Each row fills whole bytes: a PBM 10 pixels wide takes 2 bytes per row, so 20 rows take 40.
    const unsigned long size = (width * bits + 7) / 8 * height;
    // Takes the rest of the file as it stands. Too few bytes make the load fail; bytes beyond the
    // first image are cut off by the resize.
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes->size() < size)
        return false;
    bytes->resize(size);
    std::memset(info, 0, sizeof *info);
    info->Version = 200;
    info->Size = sizeof *info;
    info->ImageMode = kind == 4 ? kScanLineart : kind == 5 ? kScanGray : kScanColor;
    info->ImageWidth = static_cast<uint32_t>(width);
    info->ImageHeight = static_cast<uint32_t>(height);
    info->BitsPerPixel = static_cast<uint8_t>(bits);
    return true;
}

// The page layout of an ImageInformation scan mode.
probe::PageLayout Layout(uint32_t mode)
{
    // Several mode numbers share one layout, and a number not listed, 3 among them, becomes Other
    // rather than being taken for a neighbour.
    switch (mode) {
    case 0: case 1: case 5: return probe::PageLayout::Bilevel;
    case 2: case 6: case 7: return probe::PageLayout::Gray;
    case 4: return probe::PageLayout::Colour;
    default: return probe::PageLayout::Other;
    }
}

// Prints QXRequestImageInfo's fields as PREFIX.info.NAME; the page's layout
// from them, or from the record when they tell none.
probe::PageShape PrintImageInfo(const Api& api, uint32_t* handle, const SCANPARAMETER_UNION& param,
                                const char* prefix)
{
    ImageInformation* info = nullptr;
    probe::PageShape shape;
    // The shape starts out from the record, so the caller has something to write a page with even
    // when the request below fails or brings zeros.
    shape.layout = Layout(ScanKind(param.ScanMode) & 0xFF);
    shape.width = param.PixelNum;
    shape.bytesPerLine = param.BytesPerLine;
    if (api.RequestImageInfo(0, handle, &info) == 0 && info) {
        std::printf("%s.info.width=%u\n%s.info.height=%u\n%s.info.size=%u\n", prefix, info->Width, prefix,
                    info->Height, prefix, info->ImageSize);
        std::printf("%s.info.bytes-per-line=%u\n%s.info.mode=%u\n%s.info.dri=%u\n", prefix, info->BytesPerLine,
                    prefix, info->ScanMode, prefix, info->JPEGDRI);
        // Width and line length are taken over together or not at all. Mixing the driver's width
        // with the record's line length would describe rows that do not exist.
        if (info->Width && info->BytesPerLine) {
            shape.layout = Layout(info->ScanMode);
            shape.width = info->Width;
            shape.bytesPerLine = info->BytesPerLine;
        }
    }
    // Stands outside the success test so that a record handed out along with a failing status is
    // released too.
    if (info)
        api.MemFree(nullptr, info);
    return shape;
}

// The read command: a read job whose page goes to DIR/page-001; 0 or the
// status of the call that failed, -2999 when the page file could not be
// written.
long RunRead(const Api& api, uint32_t* handle, const SCANPARAMETER_UNION& param, const std::string& dir,
             bool callback)
{
    long ret = api.StartJob(0, handle);
    if (ret)
        return ret;
    // Made before StartRead because the callback needs a current instance. Its destructor also
    // ends the call, which covers the early return below.
    probe::Delivery delivery;
    // No cancelling block and no action: this call has no second thread, and Wait looks at the end
    // of the delivery alone.
    delivery.Begin(0, 0, {});
    ret = api.StartRead(0, handle, callback ? &probe::Delivery::Callback : nullptr, 0);
    if (ret)
        return ret;
    // Without a callback nothing would ever mark the delivery as ended, and the wait would always
    // use up its 60 seconds.
    const bool settled = !callback || delivery.Wait(std::chrono::seconds(60));
    const long stop = api.StopRead(0, handle);
    // From here on late callbacks count as stray and no longer append to the bytes that are
    // written out below.
    const probe::CallTotals t = delivery.End();
    std::printf("read.callbacks=%u\nread.bytes=%llu\nread.codes=", t.callbacks,
                static_cast<unsigned long long>(t.bytes));
    // The first code goes without a leading blank, so a list reads `-2022 -2045`, and an empty one
    // leaves nothing after the '='.
    for (size_t i = 0; i < t.codes.size(); ++i)
        std::printf(i ? " %lld" : "%lld", static_cast<long long>(t.codes[i]));
    std::printf("\n");
    if (!settled)
        std::printf("read.wait=timeout\n");
    std::printf("read.stop=%ld\n", stop);
    const probe::PageShape shape = PrintImageInfo(api, handle, param, "read");
    // No file is made when nothing was delivered, as with nocallback.
    if (!delivery.Side().empty()) {
        const std::string name = probe::WritePage(dir, "page-001", delivery.Side(), shape);
        if (name.empty()) {
            std::fprintf(stderr, "lld2probe: cannot write %s/page-001\n", dir.c_str());
            return -2999;
        }
        std::printf("read.file=%s\n", name.c_str());
    }
    return 0;
}

struct ScanOptions {
    std::string dir;
    unsigned block = 0;
    // The default is also the highest number that `calls=` accepts.
    unsigned calls = 10000;
    // Tells a limit the user asked for from the default, since only the former makes RunScan
    // switch to page mode.
    bool callsGiven = false;
    // Calls and blocks count from 1, so 0 in these fields means that nothing is to happen.
    unsigned cancelCall = 0, cancelBlock = 0;
    unsigned stopCall = 0, stopBlock = 0;
    bool stopJob = false;  // the second thread calls QXStopJob, else QXStopScan(1)
};

// "CALL:BLOCK", both from 1.
bool CallAndBlock(const char* text, unsigned* call, unsigned* block)
{
    unsigned long c = 0, b = 0;
    // Both numbers are checked before either is stored, so a refused text leaves the options as
    // they were. `2:3` means block 3 of call 2; `0:1` is refused, since 0 would read as not set.
    if (!probe::NumberPair(text, &c, &b) || !c || !b || c > UINT32_MAX || b > UINT32_MAX)
        return false;
    *call = static_cast<unsigned>(c);
    *block = static_cast<unsigned>(b);
    return true;
}

// The words after DIR may come in any order. stop and stop-job share one CALL:BLOCK pair and one
// flag, so the later of the two wins. An unknown name or a bad value refuses the whole command
// before a scan starts.
bool ScanArguments(const std::vector<const char*>& words, ScanOptions* o)
{
    // A first word with '=' is an option, which means that DIR was left out.
    if (words.empty() || std::strchr(words[0], '='))
        return false;
    o->dir = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string word = words[i];
        const size_t eq = word.find('=');
        // Without an '=', substr takes the whole word as the name and the value stays empty.
        const std::string name = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        unsigned long n = 0;
        // A block size of 0 is a valid request, for the whole page, whereas `calls` below refuses
        // 0.
        if (name == "block" && Number(value.c_str(), &n) && n <= UINT32_MAX)
            o->block = static_cast<unsigned>(n);
        else if (name == "calls" && Number(value.c_str(), &n) && n && n <= o->calls) {
            o->calls = static_cast<unsigned>(n);
            o->callsGiven = true;
        }
        else if (name == "cancel" && CallAndBlock(value.c_str(), &o->cancelCall, &o->cancelBlock))
            continue;
        else if ((name == "stop" || name == "stop-job") && CallAndBlock(value.c_str(), &o->stopCall, &o->stopBlock))
            o->stopJob = name == "stop-job";
        else
            return false;
    }
    return true;
}

// The call number in front of each name keeps the lines of different calls apart. The errors and
// bad-lists lines appear only when there is something to count.
void PrintCall(unsigned call, const char* side, const probe::CallTotals& t)
{
    std::printf("call%u.side=%s\ncall%u.callbacks=%u\ncall%u.bytes=%llu\ncall%u.lines=%ld\ncall%u.pixels=%ld\n", call,
                side, call, t.callbacks, call, static_cast<unsigned long long>(t.bytes), call, t.lines, call,
                t.pixels);
    std::printf("call%u.codes=", call);
    for (size_t i = 0; i < t.codes.size(); ++i)
        std::printf(i ? " %lld" : "%lld", static_cast<long long>(t.codes[i]));
    std::printf("\n");
    if (t.errors)
        std::printf("call%u.errors=%u\n", call, t.errors);
    if (t.badLists)
        std::printf("call%u.bad-lists=%u\n", call, t.badLists);
}

// The scan calls of the `scan` command; 0, a status when a call could not
// start or the record could not be sent, -2999 when a page file could not be
// written. `sent`: the probe has sent `param` to the driver.
long RunScan(const Api& api, uint32_t* handle, const SCANPARAMETER_UNION& param, bool sent, const ScanOptions& o)
{
    // A batch job scans ahead through the feeder: a sheet fed for a call never
    // made would be lost to the next job. In page mode the next call feeds it.
    if (o.callsGiven && sent && !(param.CtrlMode & kCtrlPage)) {
        // Works on a copy, so the caller's record keeps its flags for later commands.
        SCANPARAMETER_UNION paged = param;
        paged.CtrlMode |= kCtrlPage;
        if (const long refused = api.SetParameter(0, handle, &paged))
            return refused;
    }
    // One instance serves all calls of the scan: a side that goes on after an end of feed keeps
    // its bytes in it from one call to the next.
    probe::Delivery delivery;
    const bool twoSided = param.ScanMethod == kMethodFeederDuplex;
    // Counts finished sides, not calls. In a two-sided scan an even count means that a front comes
    // next and an odd one a rear.
    unsigned sides = 0;
    long ret = 0;
    // JobPages counts calls here and sets no limit when it is 0. With calls=10 and JobPages=4 the
    // loop ends after the fourth call.
    for (unsigned call = 1; call <= o.calls && (!param.JobPages || call <= param.JobPages); ++call) {
        // Stays empty except in the stop call, and Begin starts no second thread for an empty
        // action. The lambdas hold references only to this function's parameters, which outlive
        // the thread because End joins it.
        std::function<long()> action;
        if (call == o.stopCall && o.stopJob)
            action = [&] { return api.StopJob(0, handle); };
        else if (call == o.stopCall)
            action = [&] { return api.StopScan(0, handle, 1); };
        // Has to come before StartScan: until Begin has marked the call as active, Deliver counts
        // blocks as stray and answers 1. With cancel=2:3 the first argument is 3 in call 2 and 0
        // in every other call.
        delivery.Begin(call == o.cancelCall ? o.cancelBlock : 0, call == o.stopCall ? o.stopBlock : 0, action);
        const char* side = twoSided ? (sides % 2 ? "rear" : "front")
                                    : param.ScanMethod == kMethodFeederRear ? "rear" : "front";
        const long started = api.StartScan(0, handle, &probe::Delivery::Callback, o.block);
        if (started) {
            // A second thread may be waiting for a block that will not come; End releases and
            // joins it before the function goes on or returns.
            delivery.End();
            // Running out of paper is the normal end once a call has been made. In the first call
            // it means that there was nothing to scan, and it is returned as a failure.
            if (started == -2015 && call > 1) {
                std::printf("scan.end=%ld %s\n", started, Text(started));
                break;
            }
            return started;
        }
        const bool settled = delivery.Wait(std::chrono::seconds(60));
        long stop = 0;
        // On true, `stop` already holds what the second thread's QXStopScan or QXStopJob returned.
        const bool second = delivery.ActionRan(&stop);
        // The stop must not be repeated when the second thread has made it. With stop=1:99 and a
        // call of only 4 blocks the action never comes due, and the ordinary stop runs here.
        if (!second)
            stop = api.StopScan(0, handle, 0);
        // Also joins a second thread whose block was never reached, so none is left over when the
        // next call begins.
        const probe::CallTotals t = delivery.End();
        PrintCall(call, side, t);
        if (!settled)
            std::printf("call%u.wait=timeout\n", call);
        if (second)
            std::printf("call%u.second-thread=%s\n", call, o.stopJob ? "stop-job" : "stop-scan");
        std::printf("call%u.stop=%ld\n", call, stop);

        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "call%u", call);
        const probe::PageShape shape = PrintImageInfo(api, handle, param, prefix);

        // A side that continues is neither written nor counted: its bytes stay, and the next call
        // gets the same side name and appends to them.
        if (!t.continues()) {
            // In a two-sided scan, sides 0 and 1 both belong to page 1 and side 2 opens page 2; in
            // a one-sided scan each side is a page of its own.
            const std::string stem = probe::PageStem(twoSided ? sides / 2 + 1 : sides + 1, twoSided ? side : nullptr);
            // Counted even if no bytes came, so that an empty side does not turn the next rear
            // into a front.
            ++sides;
            if (!delivery.Side().empty()) {
                const std::string name = probe::WritePage(o.dir, stem, delivery.Side(), shape);
                if (name.empty()) {
                    std::fprintf(stderr, "lld2probe: cannot write %s/%s\n", o.dir.c_str(), stem.c_str());
                    ret = -2999;
                    // Leaves the loop instead of returning, so that the stray callbacks are still
                    // reported.
                    break;
                }
                std::printf("call%u.file=%s\n", call, name.c_str());
            }
            // Begin does not empty the side; without this the next page would start with the bytes
            // of this one.
            delivery.Side().clear();
        }
        // Further calls make no sense after a timeout, a stop that reported a status, or the end
        // of the stack.
        if (!settled || stop || t.eos)
            break;
    }
    // The count runs over all calls of the scan: blocks that came after a delivery had ended or
    // outside an active call.
    if (delivery.Stray())
        std::printf("scan.stray-callbacks=%u\n", delivery.Stray());
    return ret;
}

}  // namespace

int main(int argc, char** argv)
{
    if (probe::Help(argc, argv, kUsage, kAbout))
        return 0;
    int at = 1;
    const char* path = probe::LibraryPath(argc, argv, &at, "LLD2_LIBRARY", "liblld2.so");
    // The library is loaded only when there is at least one command to run.
    if (at >= argc)
        return Usage();
    void* lib = probe::LoadLibrary(path);
    if (!lib)
        return 1;
    // The members start without a value; each is filled by Bind or dlsym below before the first
    // command runs.
    Api api;
    // A symbol that cannot be bound ends the program here, before any command has touched the
    // driver.
    if (!Bind(lib, "QXInitializeDriver", &api.InitializeDriver) ||
        !Bind(lib, "QXTerminateDriver", &api.TerminateDriver) || !Bind(lib, "QXGetDeviceList", &api.GetDeviceList) ||
        !Bind(lib, "QXInitializeDevice", &api.InitializeDevice) ||
        !Bind(lib, "QXTerminateDevice", &api.TerminateDevice) ||
        !Bind(lib, "QXGetDeviceAbility", &api.GetDeviceAbility) || !Bind(lib, "QXDeviceStatus", &api.DeviceStatus) ||
        !Bind(lib, "QXReadNVMData", &api.ReadNVMData) || !Bind(lib, "QXMemFree", &api.MemFree))
        return 1;
    if (!Bind(lib, "QXGeneralOperation", &api.GeneralOperation) ||
        !Bind(lib, "QXResetCalibrationData", &api.ResetCalibrationData) ||
        !Bind(lib, "QXDoCalibrationData", &api.DoCalibrationData))
        return 1;
    if (!Bind(lib, "QXGetImprinterAbility", &api.GetImprinterAbility) ||
        !Bind(lib, "QXSetImprinterParameter", &api.SetImprinterParameter) ||
        !Bind(lib, "QXWriteNVMData", &api.WriteNVMData) || !Bind(lib, "QXTestNVM", &api.TestNVM) ||
        !Bind(lib, "QXReadPushButton", &api.ReadPushButton))
        return 1;
    if (!Bind(lib, "QXSetParameter", &api.SetParameter) || !Bind(lib, "QXStartJob", &api.StartJob) ||
        !Bind(lib, "QXStopJob", &api.StopJob) || !Bind(lib, "QXRequestImageInfo", &api.RequestImageInfo))
        return 1;
    // Bound when a scan asks for them.
    api.StartScan = reinterpret_cast<decltype(api.StartScan)>(dlsym(lib, "QXStartScan"));
    api.StopScan = reinterpret_cast<decltype(api.StopScan)>(dlsym(lib, "QXStopScan"));
    // Like the scan pair, the read pair is allowed to be missing, so a library without it can
    // still run the other commands.
    api.StartRead = reinterpret_cast<decltype(api.StartRead)>(dlsym(lib, "QXStartRead"));
    api.StopRead = reinterpret_cast<decltype(api.StopRead)>(dlsym(lib, "QXStopRead"));
    if (!Bind(lib, "QXSendImageInfo", &api.SendImageInfo) || !Bind(lib, "QXStartSend", &api.StartSend) ||
        !Bind(lib, "QXSendImageData", &api.SendImageData) || !Bind(lib, "QXStopSend", &api.StopSend))
        return 1;

    // Shared by all commands of the run: init-device hands its address to the driver to be filled,
    // and the device commands after it pass it on. It is 0 until then.
    uint32_t handle = 0;
    SCANPARAMETER_UNION param;
    // Gives scan and read a record to describe pages with when no set-param came before. It is not
    // sent to the driver. With no words there is nothing to refuse, so the result needs no test.
    ScanParameters({}, &param);
    // Lets RunScan send the record again in page mode only if this run has sent it before;
    // otherwise the defaults would replace settings the driver already has.
    bool paramSent = false;
    // Each branch moves `at` onto its last operand, and the loop's own step then reaches the next
    // command. Operands that a branch does not skip are taken for commands: `status 5` runs status
    // and then fails on the unknown command 5.
    for (; at < argc; ++at) {
        const std::string command = argv[at];
        // Null at the end of the line or when the next word is itself a command, which is how
        // optional operands are told from what follows.
        const char* arg = at + 1 < argc && !IsCommand(argv[at + 1]) ? argv[at + 1] : nullptr;
        long ret = 0;
        if (command == "init-driver") {
            uint32_t control = arg ? static_cast<uint32_t>(std::strtoul(arg, nullptr, 0)) : 1;
            // Adds one if the operand was there and nothing if it was not.
            at += arg != nullptr;
            ret = api.InitializeDriver(control);
        } else if (command == "list") {
            DEVLIST* list = nullptr;
            unsigned count = 0;
            ret = api.GetDeviceList(0, &list, &count);
            if (!ret) {
                std::printf("devices=%u\n", count);
                unsigned n = 1;
                // The walk follows the links up to a null pointer and does not rely on the count
                // printed above.
                for (DEVLISTENTRY* e = list->pEntry; e; e = e->pNext, ++n) {
                    std::printf("device%u.name=%s\ndevice%u.vendor=%s\ndevice%u.model=%s\n", n, e->DeviceName, n,
                                e->VendorName, n, e->ModelName);
                    std::printf("device%u.serial=%s\ndevice%u.interface=%s\n", n, e->SerialNumber, n, e->Interface);
                    std::printf("device%u.vid=0x%04X\ndevice%u.pid=0x%04X\n", n, e->VID, n, e->PID);
                }
            }
        } else if (command == "init-device") {
            at += arg != nullptr;
            // Without an ID the driver gets a null pointer for the name.
            ret = api.InitializeDevice(0, arg, &handle);
            if (!ret)
                std::printf("handle=%u\n", handle);
        } else if (command == "ability") {
            void* record = nullptr;
            ret = api.GetDeviceAbility(0, &handle, &record);
            if (!ret) {
                QX_DeviceAbility200 a;
                // Copied into a typed local because the record comes as a void pointer; it stays
                // untouched until it is released below.
                std::memcpy(&a, record, sizeof a);
                std::printf("ability.version=%u\nability.size=%u\n", a.wVersion, a.wSize);
                for (int i = 0; i < 3; ++i)
                    std::printf("ability.text%d=%s\n", i + 1, a.pszText[i]);
                std::printf("ability.interface=%s\nability.interface2=%s\n", a.pszInterface, a.pszInterface2);
                std::printf("ability.base_resolution=%u\nability.max_width=%u\n", a.wWord16, a.dwValue24[2]);
                std::printf("ability.capabilities=0x%06X\n", a.dwCapabilities);
                for (int i = 0; i < 3; ++i)
                    std::printf("ability.flags%d=0x%08X\n", i + 1, a.dwFlags[i]);
                api.MemFree(nullptr, record);
            }
        } else if (command == "status") {
            ret = api.DeviceStatus(0, &handle);
            if (!ret)
                std::printf("status=0\n");
        } else if (command == "nvm-read") {
            if (!arg)
                return Usage();
            ++at;
            unsigned long tag = std::strtoul(arg, nullptr, 0);
            void* record = nullptr;
            ret = api.ReadNVMData(0, &handle, &record, tag);
            if (!ret) {
                const auto* r = static_cast<const uint8_t*>(record);
                std::printf("nvm.tag=%lu\n", tag);
                // Tag 0 delivers the whole record with its own header; the other tags deliver a
                // bare value, whose length has to come from the table below.
                if (tag == 0) {
                    // The version in byte 2 decides the header: version 100 has a one-byte size,
                    // others a two-byte size with the low byte first, so 0x2C 0x01 reads as 300.
                    unsigned size = r[2] == 100 ? r[3] : (r[3] | r[4] << 8);
                    std::printf("nvm.version=%u\nnvm.size=%u\n", r[2], size);
                    // One byte more than is copied, and zeroed, so the text is terminated even if
                    // all 24 characters are used.
                    char serial[25] = {};
                    // The wider size field of the later layout moves the serial number on by one
                    // byte, from 50 to 51.
                    std::memcpy(serial, r + (r[2] == 100 ? 50 : 51), 24);
                    std::printf("nvm.serial=%s\n", serial);
                } else {
                    static const uint8_t kLengths[17] = {0, 16, 16, 6, 4, 4, 2, 2, 1, 1, 4, 4, 4, 4, 4, 4, 2};
                    // The tag is the index, so tag 3 prints 6 bytes. A tag above 16 prints none,
                    // as its length is not known here and reading past the table must not happen.
                    PrintHex("nvm.value", r, tag <= 16 ? kLengths[tag] : 0);
                }
                api.MemFree(nullptr, record);
            }
        } else if (command == "general-read" || command == "general-write") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            const bool read = command == "general-read";
            GeneralOperands g;
            if (!ParseGeneral(words, read, 65536, &g))
                return Usage();
            // Moves on only after the operands have been accepted; the code 1 in the call below
            // stands for a read and 2 for a write.
            at += static_cast<int>(words.size());
            ret = api.GeneralOperation(0, &handle, read ? 1 : 2, g.tag, g.type, g.count,
                                       g.data.empty() ? nullptr : g.data.data());
            if (!ret) {
                std::printf("general.tag=%lu\ngeneral.count=%lu\n", g.tag, g.count);
                // A read uses the same buffer that was passed to the driver, so its contents are
                // printed after the call.
                if (read)
                    PrintHex("general.data", g.data.data(), static_cast<unsigned>(g.data.size()));
            }
        } else if (command == "calibrate") {
            unsigned times = 0, rounds = 0;
            ret = api.ResetCalibrationData(0, &handle, &times);
            if (!ret)
                std::printf("calibration.times=%u\n", times);
            // The driver's answer to the reset sets the number of rounds. With 3, the calibration
            // runs three times unless one fails; the failing status stays in `ret` for the common
            // error exit, and `rounds` counts successes only. With 0 the loop is skipped.
            while (!ret && rounds < times) {
                ret = api.DoCalibrationData(0, &handle);
                rounds += ret == 0;
            }
            if (!ret)
                std::printf("calibration.rounds=%u\n", rounds);
        } else if (command == "imprinter-ability") {
            void* record = nullptr;
            ret = api.GetImprinterAbility(0, &handle, &record);
            if (!ret) {
                const auto* r = static_cast<const uint8_t*>(record);
                uint16_t version, size;
                // The fields are copied out by offset, which works at odd addresses such as the
                // values from byte 45 on.
                std::memcpy(&version, r, 2);
                std::memcpy(&size, r + 2, 2);
                std::printf("imprinter.version=%u\nimprinter.size=%u\n", version, size);
                uint8_t status[20];  // status bytes 14-33
                // Puts the status back in the order of its own bytes: the first 4 lie behind the
                // other 16 in the record, at offset 37 as against 5.
                std::memcpy(status, r + 37, 4);
                std::memcpy(status + 4, r + 5, 16);
                PrintHex("imprinter.status", status, sizeof status);
                for (int i = 0; i < 4; ++i) {
                    uint32_t value;
                    // The four values lie side by side at offsets 45, 49, 53 and 57.
                    std::memcpy(&value, r + 45 + 4 * i, 4);
                    std::printf("imprinter.value%d=%u\n", i + 1, value);
                }
                api.MemFree(nullptr, record);
            }
        } else if (command == "imprinter-counter") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            unsigned long start = 0, length = 0, y = 0;
            // Each number is held to the width of the field it goes into; without this the casts
            // below would cut it, and a length of 256 would become 0.
            if (words.size() != 3 || !Number(words[0], &start) || !Number(words[1], &length) ||
                !Number(words[2], &y) || start > UINT32_MAX || length > UINT8_MAX || y > UINT32_MAX)
                return Usage();
            at += 3;
            QX_ImprinterParameter p;
            // Fields that are not set below are passed as zero.
            std::memset(&p, 0, sizeof p);
            p.EnableCounter = 1;
            p.dwCounterStartValue = static_cast<uint32_t>(start);
            p.CounterLength = static_cast<uint8_t>(length);
            p.dwCounterYPosition = static_cast<uint32_t>(y);
            ret = api.SetImprinterParameter(0, &handle, &p, nullptr, nullptr, nullptr, nullptr);
            if (!ret)
                std::printf("imprinter.counter.start=%lu\nimprinter.counter.length=%lu\nimprinter.counter.y=%lu\n",
                            start, length, y);
        } else if (command == "nvm-write") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            unsigned long tag = 0, type = 0;
            std::vector<uint8_t> value;
            // The bytes start at the third word, and at least one is needed. The limit of 512
            // matches the buffer size below, so the resize only ever pads and never cuts.
            if (words.size() < 3 || !Number(words[0], &tag) || !Number(words[1], &type) || !Hex(words, 2, &value) ||
                value.size() > 512)
                return Usage();
            at += static_cast<int>(words.size());
            // The driver reads as much as the tag's type or the record's version asks.
            value.resize(512, 0);
            ret = api.WriteNVMData(0, &handle, tag, static_cast<long>(type), value.data(), 1);
            if (!ret)
                std::printf("nvm.written=%lu\n", tag);
        } else if (command == "nvm-test") {
            ret = api.TestNVM(0, &handle);
            if (!ret)
                std::printf("nvm.test=passed\n");
        } else if (command == "buttons") {
            void* record = nullptr;
            ret = api.ReadPushButton(0, &handle, &record);
            if (!ret) {
                const auto* r = static_cast<const uint8_t*>(record);
                // The shift binds tighter than the '|', so each pair is read low byte first: 0xC8
                // 0x00 gives 200.
                std::printf("buttons.version=%u\nbuttons.size=%u\n", r[0] | r[1] << 8, r[2] | r[3] << 8);
                // The report follows the 4 header bytes of version and size.
                PrintHex("buttons.report", r + 4, 7);
            }
            // The record is released whenever one was handed out, even if the call reported a
            // status.
            if (record)
                api.MemFree(nullptr, record);
        } else if (command == "set-param") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            SCANPARAMETER_UNION p;
            if (!ScanParameters(words, &p))
                return Usage();
            at += static_cast<int>(words.size());
            ret = api.SetParameter(0, &handle, &p);
            if (!ret) {
                // Taken over only after the driver has accepted the record, so later scan and read
                // commands describe pages by what was really sent.
                param = p;
                paramSent = true;
            }
            if (!ret)
                std::printf("param.PixelNum=%u\nparam.LineNum=%u\nparam.BytesPerLine=%u\n", p.PixelNum, p.LineNum,
                            p.BytesPerLine);
        } else if (command == "start-job") {
            ret = api.StartJob(0, &handle);
            if (!ret)
                std::printf("job=started\n");
        } else if (command == "stop-job") {
            ret = api.StopJob(0, &handle);
            if (!ret)
                std::printf("job=stopped\n");
        } else if (command == "scan") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            ScanOptions options;
            if (!ScanArguments(words, &options))
                return Usage();
            at += static_cast<int>(words.size());
            // These two come straight from dlsym and may be null, so they are tested before the
            // first call through them.
            if (!api.StartScan || !api.StopScan) {
                std::fprintf(stderr, "lld2probe: QXStartScan or QXStopScan missing\n");
                return 1;
            }
            ret = RunScan(api, &handle, param, paramSent, options);
        } else if (command == "send") {
            SENDIMAGEINFORMATION_UNION info;
            std::vector<uint8_t> image;
            if (!arg)
                return Usage();
            ++at;
            // The file is read and checked in full before the first driver call, so a bad file
            // starts no transfer.
            if (!LoadImage(arg, &info, &image)) {
                std::fprintf(stderr, "lld2probe: %s is no binary PBM, PGM or PPM image\n", arg);
                return 1;
            }
            // The order is fixed: description, start, data, stop. Each step runs only while `ret`
            // is still 0, so the first failure skips the rest and its status reaches the common
            // error exit.
            ret = api.SendImageInfo(0, &handle, &info);
            if (!ret)
                ret = api.StartSend(0, &handle);
            constexpr size_t kPiece = 64 * 1024;
            // The last piece is whatever remains: 150000 bytes go out as 65536, 65536 and 18928.
            for (size_t done = 0; !ret && done < image.size(); done += kPiece)
                ret = api.SendImageData(0, &handle, image.data() + done,
                                        static_cast<unsigned>(std::min(kPiece, image.size() - done)));
            if (!ret)
                ret = api.StopSend(0, &handle);
            if (!ret)
                std::printf("send.mode=%u\nsend.width=%u\nsend.height=%u\nsend.bits=%u\nsend.bytes=%zu\n",
                            info.ImageMode, info.ImageWidth, info.ImageHeight, info.BitsPerPixel, image.size());
        } else if (command == "read") {
            const std::vector<const char*> words = Operands(argc, argv, at);
            // strcmp is non-zero for a different word, so a second operand other than nocallback
            // is refused.
            if (words.empty() || words.size() > 2 || (words.size() == 2 && std::strcmp(words[1], "nocallback")))
                return Usage();
            at += static_cast<int>(words.size());
            if (!api.StartRead || !api.StopRead) {
                std::fprintf(stderr, "lld2probe: QXStartRead or QXStopRead missing\n");
                return 1;
            }
            // A single operand means that nocallback was not given, so the data callback is used.
            ret = RunRead(api, &handle, param, words[0], words.size() == 1);
        } else if (command == "terminate-device") {
            ret = api.TerminateDevice(0, &handle);
            if (!ret)
                std::printf("device=terminated\n");
        } else if (command == "terminate-driver") {
            ret = api.TerminateDriver();
            std::printf("driver=terminated\n");
        } else {
            // Also reached by a surplus operand of the command before, since the loop takes the
            // next unread word for a command.
            std::fprintf(stderr, "lld2probe: unknown command %s\n", command.c_str());
            return Usage();
        }
        if (command == "init-driver" && !ret)
            std::printf("driver=started\n");
        // The common exit for driver statuses: the first failure ends the run and the commands
        // after it are not tried. A missing scanner prints `init-device failed: -2019 no such
        // scanner`.
        if (ret) {
            std::printf("%s failed: %ld %s\n", command.c_str(), ret, Text(ret));
            std::fflush(stdout);
            return 1;
        }
    }
    std::fflush(stdout);
    return 0;
}
