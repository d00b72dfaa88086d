// lld1probe: loads liblld1.so with dlopen and runs driver commands in order,
// printing name=value lines.
//
//   lld1probe [--library PATH] COMMAND...
//   commands: init-driver  status  terminate-driver  list [MODE]  select NAME
//             init-scanner  device-name  last-status  reset
//
// `list` prints the devices of GetDeviceList (mode 0 unless MODE is given)
// and gives the list back; `last-status` prints GetLastStatusCode's code.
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
    decltype(&::GetDeviceList) GetDeviceList;
    decltype(&::DestroyDeviceList) DestroyDeviceList;
    decltype(&::SelectDevice) SelectDevice;
    decltype(&::GetOperatingDeviceName) GetOperatingDeviceName;
    decltype(&::InitializeScanner) InitializeScanner;
    decltype(&::ResetScanner) ResetScanner;
    decltype(&::GetLastStatusCode) GetLastStatusCode;
};

int Usage()
{
    std::fprintf(stderr, "usage: lld1probe [--library PATH] COMMAND...\n"
                         "commands: init-driver, status, terminate-driver, list [MODE], select NAME,\n"
                         "          init-scanner, device-name, last-status, reset\n");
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
           probe::Bind(lib, "GetLastStatusCode", &api->GetLastStatusCode);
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
    if (!Bind(lib, &api))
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
