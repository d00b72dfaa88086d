// What every generation-1 export shares: its entry and exit lines, the
// device check, the failure pair and a catch-all, so that no exception
// crosses the interface.
#pragma once

#include <cstdint>

// A failing step with a fixed status pair ends its export through this.
struct ExportFailure {
    uint32_t dwStatus;
    uint32_t dwStatusLong;
};

[[noreturn]] inline void FailExport(uint32_t shortStatus, uint32_t longStatus)
{
    throw ExportFailure{shortStatus, longStatus};
}

// A pointer argument the export must read or write is null, or null with a
// non-zero size where the export takes one: (151, 2005).
inline void CheckExportArgument(const void* pointer)
{
    if (!pointer)
        FailExport(151, 2005);
}

inline void CheckExportArgument(const void* pointer, uint64_t size)
{
    if (!pointer && size)
        FailExport(151, 2005);
}

enum ExportFlags : unsigned {
    kExportPlain = 0,
    // Needs the current device: without pIo or pScanner the export gives 0
    // and (129, 2019) and its body does not run.
    kExportDevice = 1,
};

// A body returns 1 for success, 0 for a failure whose pair the transport
// holds, or kExportKeepStatus for a failure that leaves both pairs as they are.
constexpr uint8_t kExportKeepStatus = 2;

// The failure pair from pIo: its short and long code when it holds a long
// status, else (123, 2999). Returns 0.
uint8_t SetStatusFromTransport();

class ExportBody {
public:
    virtual uint8_t Run() = 0;

protected:
    ~ExportBody() = default;
};

// Logs `entry` and, at the end, `exit` formatted with the result, both at
// level 1. A std::bad_alloc gives (152, 2006); another exception the
// transport's pair as SetStatusFromTransport.
uint8_t RunExport(const char* entry, const char* exit, unsigned flags, ExportBody& body);

template <class F>
uint8_t RunExport(const char* entry, const char* exit, unsigned flags, F f)
{
    struct Body final : ExportBody {
        explicit Body(F& fn) : fn_(fn) {}
        uint8_t Run() override { return fn_(); }
        F& fn_;
    } body(f);
    return RunExport(entry, exit, flags, static_cast<ExportBody&>(body));
}
