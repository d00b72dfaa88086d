/*
 * Keeps a singly linked list of attached scanners, each node owning a transport and model pair
 * together with a copy of its device record. Construction and refresh empty the list and enumerate
 * again, with successes going into nodes and failed opens into a separate vector of records.
 * Lookups consult both, so a name belonging to a scanner that would not open is reported as such.
 * The pointers handed out stay owned by the nodes, so they dangle after a refresh or a clear.
 */
#include "ScannerManager.h"

#include <cstring>
#include <new>

#include "Scanner.h"
#include "DeviceDescription.h"
#include "IoObject.h"
#include "MemoryManager.h"

namespace {

bool SameSerial(const CDeviceDescription& wanted, const QxDrvDeviceInformation& record)
{
    // The length is bounded by the field, as a serial may fill it without a terminator. Comparing
    // lengths first rules out prefixes: "AB12" does not match "AB123", while two empty serials
    // match.
    const size_t n = strnlen(record.szSerialNumber, sizeof record.szSerialNumber);
    return n == std::strlen(wanted.szSerial) && std::memcmp(record.szSerialNumber, wanted.szSerial, n) == 0;
}

}  // namespace

CScannerManager::CScannerManager() { RefreshData(); }

CScannerManager::~CScannerManager() { DeleteAllItem(); }

void CScannerManager::RefreshData()
{
    DeleteAllItem();
    RefreshDevicePairs(
        [this](IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record) {
            // The flag accumulates: one failed node keeps it set for the whole enumeration, until
            // DeleteAllItem clears it.
            recordLost_ |= !AddItem(io, scanner, record);
        },
        [this](const QxDrvDeviceInformation* record, OpenFailure why) {
            try {
                unopened_.push_back({*record, why});
            } catch (const std::bad_alloc&) {
                recordLost_ = true;
            }
        });
}

CScannerManager::Lookup CScannerManager::GetScannerData(IoObject** io, CScanner** scanner, const char* name,
                                                        OpenFailure* why)
{
    *io = nullptr;
    *scanner = nullptr;
    const CScannerManagerNode* found = head_;
    if (name && *name) {
        // A name is its own scanner's: the one with its serial, or without
        // one for a name without one. Only where no attached scanner has
        // that name, as far as the kept records tell, does a name without a
        // serial take the first of its ids.
        const CDeviceDescription wanted(name);
        const auto named = [&wanted](const QxDrvDeviceInformation& record) {
            return SameSerial(wanted, record) && wanted.CheckMatch(&record);
        };
        found = nullptr;
        for (const CScannerManagerNode* node = head_; node && !found; node = node->pNext)
            if (named(node->DeviceInformation))
                found = node;
        // This comes before the looser match by ids, which could otherwise hand out a different
        // scanner under the unopened one's name.
        if (!found) {
            for (const UnopenedRecord& unopened : unopened_) {
                if (named(unopened.record)) {
                    if (why)
                        *why = unopened.why;
                    return Lookup::Unopened;
                }
            }
        }
        for (const CScannerManagerNode* node = head_; node && !found && !wanted.szSerial[0] && !recordLost_;
             node = node->pNext)
            if (wanted.CheckMatch(&node->DeviceInformation))
                found = node;
    }
    if (!found)
        return Lookup::Absent;
    *io = found->pIo;
    *scanner = found->pScanner;
    return Lookup::Found;
}

void CScannerManager::GetDefaultScannerData(IoObject** io, CScanner** scanner)
{
    GetScannerData(io, scanner, nullptr);
}

// Takes ownership of both pointers whatever the result, so the caller must not delete them after a
// false return.
bool CScannerManager::AddItem(IoObject* io, CScanner* scanner, const QxDrvDeviceInformation* record)
{
    auto* node = new (std::nothrow) CScannerManagerNode;
    if (!node) {
        delete io;
        delete scanner;
        return false;
    }
    node->pIo = io;
    node->pScanner = scanner;
    node->pNext = nullptr;
    std::memcpy(&node->DeviceInformation, record, sizeof node->DeviceInformation);
    if (tail_)
        tail_->pNext = node;
    else
        head_ = node;
    tail_ = node;
    ++dwCount_;
    return true;
}

void CScannerManager::DeleteAllItem()
{
    while (head_) {
        CScannerManagerNode* node = head_;
        // The head moves on before the node is freed, since its link cannot be read afterwards.
        head_ = node->pNext;
        delete node->pIo;
        delete node->pScanner;
        delete node;
    }
    tail_ = nullptr;
    dwCount_ = 0;
    unopened_.clear();
    recordLost_ = false;
}

void CScannerManager::GetDeviceInformationArray(DeviceInformation** list, uint32_t* count)
{
    *list = pMemManager ? static_cast<DeviceInformation*>(pMemManager->NewMem(dwCount_ * sizeof(DeviceInformation)))
                        : nullptr;
    *count = *list ? dwCount_ : 0;
    DeviceInformation* out = *list;
    // A failed allocation leaves `out` null and skips the loop. Names are written into the copies,
    // not into the nodes' records.
    for (const CScannerManagerNode* node = head_; out && node; node = node->pNext, ++out) {
        std::memcpy(out, &node->DeviceInformation, sizeof *out);
        CDeviceDescription::FillDeviceName(out);
    }
}

void CScannerManager::FillDeviceName(IoObject* io, CScanner* scanner, char* name)
{
    std::memset(name, 0, sizeof(DeviceInformation::szDeviceName));
    for (CScannerManagerNode* node = head_; node; node = node->pNext) {
        if (node->pIo == io && node->pScanner == scanner) {
            CDeviceDescription::FillDeviceName(&node->DeviceInformation);
            // Copies one byte less than the field, 255 of 256, so the last zero from the memset
            // always terminates the name.
            std::memcpy(name, node->DeviceInformation.szDeviceName, sizeof node->DeviceInformation.szDeviceName - 1);
            return;
        }
    }
}
