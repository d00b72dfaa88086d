// scansim-run: plugs emulated generation-2 scanners into umockdev's USB bus
// and runs a command whose libusb reaches them. Run it under umockdev-wrapper.
//
//   scansim-run [--scanner VID:PID[:SERIAL]]... [--imprinter] [--jam]
//               [--unplug-on OPCODE[:TYPE]] -- COMMAND [ARG]...
//
// Ids and opcodes are hexadecimal; --imprinter, --jam and --unplug-on apply to
// the scanner named last. Exits with the command's exit status.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "scanner_sim.h"
#include "umockdev_bus.h"

namespace {

int Usage(const char* why)
{
    std::fprintf(stderr, "scansim-run: %s\nusage: scansim-run [--scanner VID:PID[:SERIAL]]... [--imprinter] [--jam] "
                         "[--unplug-on OPCODE[:TYPE]] -- COMMAND [ARG]...\n", why);
    return 2;
}

struct Plugged {
    scansim::Device device{scansim::Generation::Two};
    scansim::UsbIdentity identity;
};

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
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    if (at + 1 >= argc)
        return Usage("no command after --");

    scansim::UmockdevBus bus;
    for (Plugged& p : scanners)
        bus.add(p.device, p.identity);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
