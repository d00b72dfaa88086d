// scansim-run: plugs emulated generation-2 scanners into umockdev's USB bus
// and runs a command whose libusb reaches them. Run it under umockdev-wrapper.
//
//   scansim-run [--scanner VID:PID[:SERIAL]]... [--imprinter] [--jam]
//               [--unplug-on OPCODE[:TYPE]] [--inquiry OFFSET:HEX]...
//               [--answer TYPE:HEX]... [--button HEX]... [--nvm-protected]
//               [--transcript FILE] -- COMMAND [ARG]...
//
// Ids, opcodes, data types and byte strings are hexadecimal, offsets decimal.
// The options after --scanner apply to the scanner named last: --inquiry sets
// inquiry bytes from OFFSET, --answer gives the answer of READ TYPE (repeated
// for one type: answers in turn, the last repeats), --button queues an 8-byte
// button report, --nvm-protected keeps the NVM record as it is whatever SEND
// 0x85 carries, --transcript writes the
// commands the scanner saw to FILE when the command has ended, one a line:
// "READ TYPE HEX" (bytes delivered), "SEND TYPE HEX" (bytes received) or the
// opcode. Exits with the command's exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

int Usage(const char* why)
{
    std::fprintf(stderr, "scansim-run: %s\nusage: scansim-run [--scanner VID:PID[:SERIAL]]... [--imprinter] [--jam] "
                         "[--unplug-on OPCODE[:TYPE]] [--inquiry OFFSET:HEX]... [--answer TYPE:HEX]... "
                         "[--button HEX]... [--nvm-protected] [--transcript FILE] -- COMMAND [ARG]...\n", why);
    return 2;
}

struct Plugged {
    scansim::Device device{scansim::Generation::Two};
    scansim::UsbIdentity identity;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> answers;
    std::string transcript;
};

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

bool WriteTranscript(const Plugged& p)
{
    FILE* out = std::fopen(p.transcript.c_str(), "w");
    if (!out)
        return false;
    for (const scansim::Record& r : p.device.transcript()) {
        const bool read = r.block[0] == 0xA8, send = r.block[0] == 0xAA;
        if (!read && !send) {
            std::fprintf(out, "%02X\n", r.block[0]);
            continue;
        }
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
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const std::string option = argv[at];
        const char* value = at + 1 < argc ? argv[at + 1] : nullptr;
        if (option == "--scanner" && value) {
            unsigned vid = 0, pid = 0;
            char serial[128] = "";
            if (std::sscanf(value, "%x:%x:%127s", &vid, &pid, serial) < 2 || vid > 0xFFFF || pid > 0xFFFF)
                return Usage("bad --scanner value");
            scanners.emplace_back();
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
            unsigned long type = 0;
            std::vector<uint8_t> bytes;
            if (!NumberAndBytes(value, 16, &type, &bytes) || type > 0xFFFF)
                return Usage("bad --answer value");
            scanners.back().answers[uint16_t(type)].push_back(bytes);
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
        for (auto& a : p.answers)
            p.device.queueReadAnswers(a.first, a.second);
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
