/*
 * Pairs each listed device with a transport object and a scanner model. The device table is
 * consulted first, then the transport opens the device, and only then is the model made, so a
 * device that will not open costs no scanner.
 */
#include "DeviceRefresh.h"

#include <memory>

#include "DeviceDescription.h"
#include "UsbIO.h"
#include "Scanner.h"

namespace {

const IoObjectEntry kUsbTransport[] = {
    {CUsbIO::GetDeviceList, CUsbIO::Create},
    {nullptr, nullptr},
};

}  // namespace

const IoObjectEntry* IoObjects = kUsbTransport;

void RefreshDevicePairs(const AddDevicePair& add, const AddUnopenedRecord& unopened)
{
    for (const IoObjectEntry* row = IoObjects; row->GetDeviceList; ++row) {
        QxDrvDeviceInformation* records = nullptr;
        unsigned count = 0;
        // A failed listing counts as empty, but any array it returned is still freed below.
        if (!row->GetDeviceList(&records, &count))
            count = 0;
        const std::unique_ptr<QxDrvDeviceInformation[]> owned(records);
        for (unsigned i = 0; i < count; ++i) {
            QxDrvDeviceInformation* record = &records[i];
            // The first match wins, so table order matters.
            const CDeviceDescription* entry = DeviceConfigurationArray;
            while (entry->dwKind != kDeviceNone && !entry->CheckMatch(record))
                ++entry;
            if (entry->dwKind == kDeviceNone)
                continue;
            OpenFailure why = OpenFailure::Other;
            IoObject* io = row->Create(record, &why);
            if (!io) {
                if (unopened)
                    unopened(record, why);
                continue;
            }
            CScanner* scanner = entry->pCreate ? entry->pCreate() : nullptr;
            if (!scanner) {
                // Without a model the opened transport has no owner and is destroyed here.
                delete io;
                continue;
            }
            add(io, scanner, record);
        }
    }
}
