// scansim-run: plugs emulated scanners into umockdev's USB bus and runs a
// command whose libusb reaches them. Run it under umockdev-wrapper.
//
//   scansim-run [--generation 1|2] [--scanner VID:PID[:SERIAL]]... [--imprinter] [--jam]
//               [--unplug-on OPCODE[:TYPE]] [--inquiry OFFSET:HEX]...
//               [--answer TYPE[/QUALIFIER]:HEX]... [--button HEX]... [--nvm-protected]
//               [--transcript FILE] [--sheets N:BYTES[:SEED]] [--end ASCQ]
//               [--event SIDE:OFFSET:ASCQ[:KEY[:JAM]]] [--duplex MODE[:LINES[:rear-first]]]
//               [--jpeg stream|strips[:LINES]] [--throttle BYTES_PER_S[:LATENCY_US]]
//               [--corrections] [--save-sheets PREFIX] [--sheet-file FILE]...
//               [--paper-file FILE]... -- COMMAND [ARG]...
//
// Ids, opcodes, data types, ASC/ASCQ words and byte strings are hexadecimal,
// offsets decimal. SERIAL is the rest of --scanner's value, ':' and all, up to
// the 126 characters a USB string descriptor carries. --generation (before --scanner; 2 by default) sets the
// command set of the scanners named after it. The options after --scanner
// apply to the scanner named last: --inquiry sets inquiry bytes from OFFSET,
// --answer gives the answer of READ TYPE (repeated for one type: answers in
// turn, the last repeats; generation 1: only for READs of QUALIFIER when given),
// --button queues an 8-byte button report, --nvm-protected keeps the NVM
// record as it is whatever SEND 0x85 carries, --transcript writes the
// commands the scanner saw to FILE when the command has ended, one a line:
// "READ TYPE HEX" (bytes delivered), "SEND TYPE HEX" (bytes received) or the
// opcode; generation 1 writes "READ TYPE QUALIFIER HEX" and "SEND TYPE QUALIFIER HEX". --sheets loads N sheets of seeded noise, BYTES a side; --end sets
// the end condition of every page loaded before it; --event (after --sheets)
// adds a condition at a byte offset of the first sheet's front (SIDE 0) or
// rear (1) page (JAM: a paper jam's number in sense byte 3). Generation 1
// scans the sheets too: SET WINDOW, RESERVE UNIT, SCAN, READ 0, RELEASE UNIT
// (written "17 VALUE" in the transcript). --save-sheets writes the samples of every loaded sheet as
// PREFIX-NNN-front.raw and PREFIX-NNN-rear.raw (NNN from 001) before the
// command starts; --sheet-file loads one sheet whose front is FILE's bytes;
// --paper-file loads one page of FILE's bytes for flatbed windows. Exits with
// the command's exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "scanner_sim.h"
#include "umockdev_bus.h"

namespace {

constexpr size_t kMostSerialCharacters = (255 - 2) / 2;

int Usage(const char* why)
{
    std::fprintf(stderr, "scansim-run: %s\nusage: scansim-run [--generation 1|2] [--scanner VID:PID[:SERIAL]]... [--imprinter] "
                         "[--jam] [--unplug-on OPCODE[:TYPE]] [--inquiry OFFSET:HEX]... [--answer TYPE[/QUALIFIER]:HEX]... "
                         "[--button HEX]... [--nvm-protected] [--transcript FILE] [--sheets N:BYTES[:SEED]] "
                         "[--end ASCQ] [--event SIDE:OFFSET:ASCQ[:KEY[:JAM]]] [--duplex MODE[:LINES[:rear-first]]] "
                         "[--jpeg stream|strips[:LINES]] [--throttle BYTES_PER_S[:LATENCY_US]] [--corrections] "
                         "[--save-sheets PREFIX] [--sheet-file FILE]... [--paper-file FILE]... -- COMMAND [ARG]...\n",
                 why);
    return 2;
}

struct Plugged {
    explicit Plugged(scansim::Generation generation) : device(generation) {}
    scansim::Device device;
    scansim::UsbIdentity identity;
    // By data type and qualifier (kAny: every qualifier).
    std::map<std::pair<uint16_t, int>, std::vector<std::vector<uint8_t>>> answers;
    std::string transcript;
    std::string sheetFiles;
    std::vector<scansim::Sheet> sheets;
    std::vector<scansim::Page> paper;
    scansim::ScanSetup setup;
};

bool ReadFile(const char* path, std::vector<uint8_t>* bytes)
{
    FILE* in = std::fopen(path, "rb");
    if (!in)
        return false;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        bytes->insert(bytes->end(), chunk, chunk + n);
    std::fclose(in);
    return true;
}

// "N:HEX" with N read in `base`; false on any other form.
bool NumberAndBytes(const char* text, int base, unsigned long* number, std::vector<uint8_t>* bytes)
{
    char* end = nullptr;
    *number = std::strtoul(text, &end, base);
    if (end == text || *end != ':')
        return false;
    const std::string hex = end + 1;
    if (hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2)
        bytes->push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

bool SaveSheets(const Plugged& p)
{
    for (size_t i = 0; i < p.sheets.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "-%03zu-", i + 1);
        if (!WriteFile(p.sheetFiles + number + "front.raw", p.sheets[i].front.samples) ||
            !WriteFile(p.sheetFiles + number + "rear.raw", p.sheets[i].rear.samples))
            return false;
    }
    return true;
}

bool WriteTranscript(const Plugged& p)
{
    FILE* out = std::fopen(p.transcript.c_str(), "w");
    if (!out)
        return false;
    const bool one = p.device.generation() == scansim::Generation::One;
    for (const scansim::Record& r : p.device.transcript()) {
        const bool read = r.block[0] == (one ? 0x28 : 0xA8), send = r.block[0] == (one ? 0x2A : 0xAA);
        if (!read && !send) {
            // Generation 1's RELEASE UNIT with its control value.
            if (one && r.block[0] == 0x17)
                std::fprintf(out, "17 %02X\n", r.block[5]);
            else
                std::fprintf(out, "%02X\n", r.block[0]);
            continue;
        }
        if (one)
            std::fprintf(out, "%s %02X %02X%02X ", read ? "READ" : "SEND", r.block[2], r.block[4], r.block[5]);
        else
            std::fprintf(out, "%s %02X%02X ", read ? "READ" : "SEND", r.block[3], r.block[4]);
        for (uint8_t b : read ? r.dataIn : r.dataOut)
            std::fprintf(out, "%02X", b);
        std::fprintf(out, "\n");
    }
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!scansim::UmockdevBus::inMockEnvironment())
        return Usage("not running under umockdev-wrapper");
    std::deque<Plugged> scanners;
    scansim::Generation generation = scansim::Generation::Two;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        const char* value = at + 1 < argc ? argv[at + 1] : nullptr;
        if (option == "--generation" && value) {
            if (std::strcmp(value, "1") != 0 && std::strcmp(value, "2") != 0)
                return Usage("bad --generation value");
            generation = value[0] == '1' ? scansim::Generation::One : scansim::Generation::Two;
            ++at;
        } else if (option == "--scanner" && value) {
            unsigned vid = 0, pid = 0;
            int end = 0;
            if (std::sscanf(value, "%x:%x%n", &vid, &pid, &end) < 2 || vid > 0xFFFF || pid > 0xFFFF ||
                (value[end] && value[end] != ':'))
                return Usage("bad --scanner value");
            // The serial is the rest; a string descriptor's one length byte
            // holds two bytes a character after its own two.
            const std::string serial = value[end] ? value + end + 1 : "";
            if (serial.size() > kMostSerialCharacters)
                return Usage("bad --scanner value: a serial of over 126 characters");
            scanners.emplace_back(generation);
            scanners.back().identity = {uint16_t(vid), uint16_t(pid), serial, "Simulated", "Scanner"};
            ++at;
        } else if (scanners.empty()) {
            return Usage("--scanner must come first");
        } else if (option == "--imprinter") {
            scanners.back().device.addImprinter();
        } else if (option == "--jam") {
            scansim::Sense jam;
            jam.key = 3;
            jam.ascq = 0x8001;
            scanners.back().device.setStandingCondition(jam);
        } else if (option == "--sheets" && value) {
            unsigned n = 0, seed = 1;
            unsigned long bytes = 0;
            if (std::sscanf(value, "%u:%lu:%u", &n, &bytes, &seed) < 2 || n > 10000 || bytes > (1ul << 30))
                return Usage("bad --sheets value");
            for (unsigned i = 0; i < n; ++i)
                scanners.back().sheets.push_back(scansim::Sheet::noise(bytes, seed + 2 * i));
            ++at;
        } else if (option == "--end" && value) {
            unsigned ascq = 0;
            if (std::sscanf(value, "%x", &ascq) != 1 || ascq > 0xFFFF)
                return Usage("bad --end value");
            for (scansim::Sheet& sheet : scanners.back().sheets)
                sheet.front.end = sheet.rear.end = uint16_t(ascq);
            ++at;
        } else if (option == "--event" && value) {
            unsigned side = 0, offset = 0, ascq = 0, key = 0, jam = 0;
            if (std::sscanf(value, "%u:%u:%x:%u:%u", &side, &offset, &ascq, &key, &jam) < 3 || side > 1 ||
                ascq > 0xFFFF || key > 15 || jam > 255 || scanners.back().sheets.empty())
                return Usage("bad --event value (after --sheets)");
            scansim::Sheet& first = scanners.back().sheets.front();
            (side ? first.rear : first.front).events.push_back({offset, uint16_t(ascq), uint8_t(key), uint8_t(jam)});
            ++at;
        } else if (option == "--duplex" && value) {
            unsigned mode = 0, lines = 0;
            char rest[32] = "";
            if (std::sscanf(value, "%u:%u:%31s", &mode, &lines, rest) < 1 || mode > 255 || lines > 0xFFFF)
                return Usage("bad --duplex value");
            scanners.back().setup.duplexMode = uint8_t(mode);
            scanners.back().setup.interleaveLines = uint16_t(lines);
            scanners.back().setup.rearFirst = std::strcmp(rest, "rear-first") == 0;
            ++at;
        } else if (option == "--jpeg" && value) {
            char form[16] = "";
            unsigned lines = 64;
            if (std::sscanf(value, "%15[a-z]:%u", form, &lines) < 1 || lines == 0 ||
                (std::strcmp(form, "stream") != 0 && std::strcmp(form, "strips") != 0))
                return Usage("bad --jpeg value");
            scanners.back().setup.jpegForm =
                std::strcmp(form, "strips") == 0 ? scansim::JpegForm::Strips : scansim::JpegForm::Stream;
            scanners.back().setup.stripLines = lines;
            ++at;
        } else if (option == "--throttle" && value) {
            double rate = 0;
            unsigned latency = 0;
            if (std::sscanf(value, "%lf:%u", &rate, &latency) < 1 || rate < 0)
                return Usage("bad --throttle value");
            scanners.back().setup.bytesPerSecond = rate;
            scanners.back().setup.latency = std::chrono::microseconds(latency);
            ++at;
        } else if (option == "--corrections") {
            scanners.back().setup.applyCorrections = true;
        } else if (option == "--unplug-on" && value) {
            int opcode = -1, type = -1;
            if (std::sscanf(value, "%x:%x", &opcode, &type) < 1)
                return Usage("bad --unplug-on value");
            scanners.back().device.addFault(scansim::Fault::unplug(scansim::Phase::Data, scansim::Match(opcode, type)));
            ++at;
        } else if (option == "--inquiry" && value) {
            unsigned long offset = 0;
            std::vector<uint8_t> bytes;
            std::vector<uint8_t> inquiry = scanners.back().device.inquiry();
            if (!NumberAndBytes(value, 10, &offset, &bytes) || offset + bytes.size() > inquiry.size())
                return Usage("bad --inquiry value");
            std::copy(bytes.begin(), bytes.end(), inquiry.begin() + long(offset));
            scanners.back().device.setInquiry(inquiry);
            ++at;
        } else if (option == "--answer" && value) {
            unsigned long type = 0, qualifier = 0;
            std::vector<uint8_t> bytes;
            std::string text = value;
            int selected = scansim::kAny;
            const size_t slash = text.find('/'), colon = text.find(':');
            if (slash != std::string::npos && slash < colon) {
                char* end = nullptr;
                qualifier = std::strtoul(text.c_str() + slash + 1, &end, 16);
                if (end != text.c_str() + colon || qualifier > 0xFFFF)
                    return Usage("bad --answer value");
                selected = int(qualifier);
                text.erase(slash, colon - slash);
            }
            if (!NumberAndBytes(text.c_str(), 16, &type, &bytes) || type > 0xFFFF)
                return Usage("bad --answer value");
            scanners.back().answers[{uint16_t(type), selected}].push_back(bytes);
            ++at;
        } else if (option == "--button" && value) {
            unsigned long none = 0;
            std::vector<uint8_t> bytes;
            std::array<uint8_t, 8> report;
            if (!NumberAndBytes(("0:" + std::string(value)).c_str(), 16, &none, &bytes) || bytes.size() != 8)
                return Usage("bad --button value");
            std::copy(bytes.begin(), bytes.end(), report.begin());
            scanners.back().device.queueButtons(report);
            ++at;
        } else if (option == "--nvm-protected") {
            scanners.back().device.nvmWriteProtected = true;
        } else if (option == "--sheet-file" && value) {
            scansim::Sheet sheet;
            if (!ReadFile(value, &sheet.front.samples))
                return Usage("cannot read the --sheet-file");
            scanners.back().sheets.push_back(std::move(sheet));
            ++at;
        } else if (option == "--paper-file" && value) {
            scansim::Page page;
            if (!ReadFile(value, &page.data))
                return Usage("cannot read the --paper-file");
            scanners.back().paper.push_back(std::move(page));
            ++at;
        } else if (option == "--save-sheets" && value) {
            scanners.back().sheetFiles = value;
            ++at;
        } else if (option == "--transcript" && value) {
            scanners.back().transcript = value;
            ++at;
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    if (at + 1 >= argc)
        return Usage("no command after --");

    scansim::UmockdevBus bus;
    for (Plugged& p : scanners) {
        if (!p.sheetFiles.empty() && !SaveSheets(p))
            return Usage(("cannot write the sheets to " + p.sheetFiles).c_str());
        for (auto& a : p.answers) {
            if (a.first.second == scansim::kAny)
                p.device.queueReadAnswers(a.first.first, a.second);
            else
                p.device.queueReadAnswers(a.first.first, a.first.second, scansim::kAny, a.second);
        }
        p.device.setScanSetup(p.setup);
        if (!p.sheets.empty())
            p.device.loadSheets(p.sheets);
        if (!p.paper.empty())
            p.device.loadPaper(p.paper);
        bus.add(p.device, p.identity);
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return Usage("fork failed");
    if (child == 0) {
        execvp(argv[at + 1], argv + at + 1);
        std::fprintf(stderr, "scansim-run: cannot run %s: %s\n", argv[at + 1], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (const Plugged& p : scanners) {
        if (!p.transcript.empty() && !WriteTranscript(p))
            std::fprintf(stderr, "scansim-run: cannot write %s\n", p.transcript.c_str());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
