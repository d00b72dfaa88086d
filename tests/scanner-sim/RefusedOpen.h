// A scanner this user may not open, for the processes started while a
// RefusedOpen lives: they are preloaded with refuse_open.c, whose libusb_open
// answers LIBUSB_ERROR_ACCESS for the device at `address` on the emulated
// bus (bus 1). Define SCANSIM_REFUSE_OPEN_LIBRARY as the path of
// scansim-refuse-open.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace scansim {

class RefusedOpen {
public:
    explicit RefusedOpen(uint8_t address)
    {
        const char* preload = std::getenv("LD_PRELOAD");
        hadPreload_ = preload != nullptr;
        preload_ = preload ? preload : "";
        setenv("LD_PRELOAD", (preload_ + (preload_.empty() ? "" : " ") + SCANSIM_REFUSE_OPEN_LIBRARY).c_str(), 1);
        setenv("SCANSIM_REFUSE_OPEN", ("1-" + std::to_string(address)).c_str(), 1);
    }
    ~RefusedOpen()
    {
        if (hadPreload_)
            setenv("LD_PRELOAD", preload_.c_str(), 1);
        else
            unsetenv("LD_PRELOAD");
        unsetenv("SCANSIM_REFUSE_OPEN");
    }
    RefusedOpen(const RefusedOpen&) = delete;
    RefusedOpen& operator=(const RefusedOpen&) = delete;

private:
    bool hadPreload_ = false;
    std::string preload_;
};

}  // namespace scansim
