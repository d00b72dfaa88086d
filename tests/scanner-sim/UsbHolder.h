// Another program holding a scanner: a child process opens the emulated USB
// device with given ids and serial ("" for a device without one) over libusb,
// claims its interface and keeps it until the holder ends. Needs
// umockdev-wrapper and libusb.
#pragma once

#include <fcntl.h>
#include <libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace scansim {

class UsbHolder {
public:
    UsbHolder(uint16_t vendorId, uint16_t productId, const std::string& serial)
    {
        // Closed on exec: a client started later must not keep the child alive.
        int ready[2], stay[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(stay, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(stay[1]);
            const char claimed = Claim(vendorId, productId, serial) ? '1' : '0';
            (void)!write(ready[1], &claimed, 1);
            char byte;
            (void)!read(stay[0], &byte, 1);  // until the holder ends
            _exit(0);                       // the kernel's close lets go of the interface
        }
        close(ready[1]);
        close(stay[0]);
        stay_ = stay[1];
        char claimed = '0';
        holding_ = child_ > 0 && read(ready[0], &claimed, 1) == 1 && claimed == '1';
        close(ready[0]);
    }
    ~UsbHolder()
    {
        if (stay_ >= 0)
            close(stay_);
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
    }
    UsbHolder(const UsbHolder&) = delete;
    UsbHolder& operator=(const UsbHolder&) = delete;

    bool holding() const { return holding_; }

private:
    // In the child: the device's interface claimed on a handle left open.
    static bool Claim(uint16_t vendorId, uint16_t productId, const std::string& serial)
    {
        libusb_context* context = nullptr;
        if (libusb_init(&context) != 0)
            return false;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context, &list);
        bool claimed = false;
        for (ssize_t i = 0; i < count && !claimed; ++i) {
            libusb_device_descriptor d{};
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vendorId ||
                d.idProduct != productId || libusb_open(list[i], &h) != 0)
                continue;
            unsigned char text[128] = {};
            const bool same = d.iSerialNumber
                                  ? libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) >= 0 &&
                                        serial == reinterpret_cast<char*>(text)
                                  : serial.empty();
            claimed = same && libusb_claim_interface(h, 0) == 0;
            if (!claimed)
                libusb_close(h);
        }
        if (count >= 0)
            libusb_free_device_list(list, 0);
        return claimed;
    }

    pid_t child_ = -1;
    int stay_ = -1;
    bool holding_ = false;
};

}  // namespace scansim
