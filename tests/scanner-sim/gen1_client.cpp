// gen1-client VID:PID COMMAND...: speaks the generation-1 command set to the
// first device with these ids over libusb, for tests of scansim-run. Each
// command prints one line:
//   inquiry UNIT LENGTH     -> "inquiry STATUS HEX"
//   read TYPE QUAL LENGTH   -> "read STATUS HEX"     (TYPE, QUAL hexadecimal)
//   send TYPE QUAL HEX      -> "send STATUS"
//   sense LENGTH            -> "sense STATUS HEX"
//   window HEX              -> "window STATUS"       (SET WINDOW with these data)
//   unit OPCODE VALUE       -> "unit STATUS"         (a block of OPCODE with byte 5 VALUE, no data)
// STATUS is the status byte, or "error" after a failed transfer.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "umockdev_bus.h"

namespace {

constexpr unsigned char kOut = scansim::kEpBulkOut, kIn = scansim::kEpBulkIn;

// Repeats the transfer from where the last one stopped until exactly `length` bytes have moved, so
// a data phase may arrive in several pieces. Each transfer gets 5 seconds of its own. A length of
// 0 succeeds without touching the bus.
bool Bulk(libusb_device_handle* h, unsigned char ep, uint8_t* data, int length)
{
    int done = 0;
    while (done < length) {
        int got = 0;
        // A transfer that succeeds with no bytes counts as failed too; otherwise `done` would
        // stand still and the loop could spin forever.
        if (libusb_bulk_transfer(h, ep, data + done, length - done, &got, 5000) != 0 || got <= 0)
            return false;
        done += got;
    }
    return true;
}

// One command: block, data phase (in or out), status byte.
std::string Exchange(libusb_device_handle* h, std::vector<uint8_t> block, std::vector<uint8_t>* in,
                     std::vector<uint8_t>* out)
{
    uint8_t status = 0;
    // The || chain fixes the order of the phases and stops at the first one that fails. A null or
    // empty buffer skips its phase, so a command without data goes straight from the block to the
    // status byte.
    if (!Bulk(h, kOut, block.data(), int(block.size())) ||
        (in && !in->empty() && !Bulk(h, kIn, in->data(), int(in->size()))) ||
        (out && !out->empty() && !Bulk(h, kOut, out->data(), int(out->size()))) || !Bulk(h, kIn, &status, 1))
        return "error";
    return std::to_string(status);
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    // Two digits and the terminating null.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

// Takes digits in pairs and drops an odd last one: "0A1" gives the single byte 0x0A.
std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Ten-byte block with the qualifier big-endian in bytes 4-5 and a 24-bit length in bytes 6-8:
// 70000 (0x011170) goes out as 01 11 70.
std::vector<uint8_t> DataBlock(uint8_t op, unsigned long type, unsigned long qualifier, unsigned long length)
{
    return {op, 0, uint8_t(type), 0, uint8_t(qualifier >> 8), uint8_t(qualifier), uint8_t(length >> 16),
            uint8_t(length >> 8), uint8_t(length), 0};
}

}  // namespace

int main(int argc, char** argv)
{
    // Checked before libusb starts, so that the commands cannot reach real hardware on the host.
    if (!scansim::UmockdevBus::inMockEnvironment()) {
        std::fprintf(stderr, "gen1-client: not running under umockdev-wrapper\n");
        return 2;
    }
    unsigned vid = 0, pid = 0;
    if (argc < 2 || std::sscanf(argv[1], "%x:%x", &vid, &pid) != 2) {
        std::fprintf(stderr, "usage: gen1-client VID:PID COMMAND...\n");
        return 2;
    }
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return 1;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(context, uint16_t(vid), uint16_t(pid));
    if (!h || libusb_claim_interface(h, 0) != 0) {
        std::fprintf(stderr, "gen1-client: no device %04X:%04X\n", vid, pid);
        return 1;
    }
    // A missing argument reads as 0, so a command at the end of the line is still sent, with
    // zeros.
    auto number = [&](int at, int base) { return at < argc ? std::strtoul(argv[at], nullptr, base) : 0ul; };
    // Each branch moves `at` over its own arguments and the loop steps over the command word. All
    // commands share one open handle and run in the order given.
    for (int at = 2; at < argc; ++at) {
        const std::string command = argv[at];
        if (command == "inquiry") {
            const unsigned long unit = number(at + 1, 10), length = number(at + 2, 10);
            std::vector<uint8_t> in(length);
            // The unit number sits in the top three bits of byte 1: unit 1 gives 0x20.
            const std::string status =
                Exchange(h, {0x12, uint8_t(unit << 5), 0, 0, uint8_t(length), 0, 0, 0, 0, 0}, &in, nullptr);
            std::printf("inquiry %s %s\n", status.c_str(), Hex(in).c_str());
            at += 2;
        } else if (command == "read") {
            // The buffer is sized first, so the length in the block and the bytes awaited in the
            // data phase agree.
            std::vector<uint8_t> in(number(at + 3, 10));
            const std::string status =
                Exchange(h, DataBlock(0x28, number(at + 1, 16), number(at + 2, 16), in.size()), &in, nullptr);
            // After "error" the hex still follows, with zeros where nothing arrived.
            std::printf("read %s %s\n", status.c_str(), Hex(in).c_str());
            at += 3;
        } else if (command == "send" && at + 3 < argc) {
            std::vector<uint8_t> out = Bytes(argv[at + 3]);
            const std::string status =
                Exchange(h, DataBlock(0x2A, number(at + 1, 16), number(at + 2, 16), out.size()), nullptr, &out);
            std::printf("send %s\n", status.c_str());
            at += 3;
        } else if (command == "window" && at + 1 < argc) {
            std::vector<uint8_t> out = Bytes(argv[at + 1]);
            const std::string status = Exchange(h, DataBlock(0x24, 0, 0, out.size()), nullptr, &out);
            std::printf("window %s\n", status.c_str());
            at += 1;
        } else if (command == "unit") {
            // Both numbers are hexadecimal: "unit 17 3" sends opcode 0x17 with 3 in byte 5.
            const unsigned long op = number(at + 1, 16), value = number(at + 2, 16);
            const std::string status =
                Exchange(h, {uint8_t(op), 0, 0, 0, 0, uint8_t(value), 0, 0, 0, 0}, nullptr, nullptr);
            std::printf("unit %s\n", status.c_str());
            at += 2;
        } else if (command == "sense") {
            std::vector<uint8_t> in(number(at + 1, 10));
            const std::string status = Exchange(h, {0x03, 0, 0, 0, uint8_t(in.size()), 0, 0, 0, 0, 0}, &in, nullptr);
            std::printf("sense %s %s\n", status.c_str(), Hex(in).c_str());
            at += 1;
        } else {
            // Also reached by `send` or `window` without their data argument. Lines of earlier
            // commands are already printed.
            std::fprintf(stderr, "gen1-client: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(context);
    // A command that printed "error" does not change the exit code; callers must read the lines.
    return 0;
}
