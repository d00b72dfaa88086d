// lld1probe: loads liblld1.so with dlopen and runs driver commands in order,
// printing name=value lines.
//
//   lld1probe [--library PATH] COMMAND...
//   commands: init-driver  status  terminate-driver
//
// The library is PATH, else $LLD1_LIBRARY, else liblld1.so. A command whose
// export returns 0 prints the short and long status codes of the two status
// queries and ends with exit 1.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Probe.h"
#include "lld1.h"

namespace {

struct Api {
    decltype(&::InitializeDriver) InitializeDriver;
    decltype(&::TerminateDriver) TerminateDriver;
    decltype(&::GetScannerStatus) GetScannerStatus;
    decltype(&::GetScannerStatusEx) GetScannerStatusEx;
};

int Usage()
{
    std::fprintf(stderr, "usage: lld1probe [--library PATH] COMMAND...\n"
                         "commands: init-driver, status, terminate-driver\n");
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

}  // namespace

int main(int argc, char** argv)
{
    int at = 1;
    const char* path = probe::LibraryPath(argc, argv, &at, "LLD1_LIBRARY", "liblld1.so");
    if (at >= argc)
        return Usage();
    void* lib = probe::LoadLibrary(path);
    if (!lib)
        return 1;
    Api api;
    if (!probe::Bind(lib, "InitializeDriver", &api.InitializeDriver) ||
        !probe::Bind(lib, "TerminateDriver", &api.TerminateDriver) ||
        !probe::Bind(lib, "GetScannerStatus", &api.GetScannerStatus) ||
        !probe::Bind(lib, "GetScannerStatusEx", &api.GetScannerStatusEx))
        return 1;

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
