// Non-volatile memory services.
#include <cstring>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "IoObject.h"
#include "NVMRecord.h"
#include "QxExport.h"
#include "qxapi.h"

namespace {

// Fetches the NVM record from the device for the exported call, which returns 1 with the record
// filled or 0 when the read fails.
constexpr uint8_t kTypeNVM = 0x69;

}  // namespace

QXAPI uint8_t ReadNVMDataInternal(NVMDATA* record)
{
    return RunExport("=> ReadNVMDataInternal", "<= ReadNVMDataInternal ret=%d", kExportDevice, [record] {
        CheckExportArgument(record);
        // The caller's record changes only with a whole answer.
        NVMDATA read;
        if (!pIo->Read(reinterpret_cast<uint8_t*>(&read), sizeof read, kTypeNVM, 0))
            return uint8_t{0};
        // Works in place on the local copy, so it runs once, before the copy and the log.
        SwapNVMData(&read);
        std::memcpy(record, &read, sizeof read);
        LogNVMData(record, "NVMData.");
        return uint8_t{1};
    });
}
