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
    const size_t n = strnlen(record.szSerialNumber, sizeof record.szSerialNumber);
    return n == std::strlen(wanted.szSerial) && std::memcmp(record.szSerialNumber, wanted.szSerial, n) == 0;
}

}  // namespace

CScannerManager::CScannerManager() { RefreshData(); }

CScannerManager::~CScannerManager() { DeleteAllItem(); }

void CScannerManager::RefreshData()
{
    DeleteAllItem();
    RefreshDevicePairs([this](IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record) {
        AddItem(io, scanner, record);
    });
}

void CScannerManager::GetScannerData(IoObject** io, CScanner** scanner, const char* name)
{
    *io = nullptr;
    *scanner = nullptr;
    const CScannerManagerNode* found = head_;
    if (name && *name) {
        const CDeviceDescription wanted(name);
        // First a node whose serial is exactly the name's (none for a name
        // without one); then the first node the match takes, which for a
        // name with a serial is one whose serial the name's holds (SIM1 for a
        // name ending in SIM10), never one without a serial.
        found = nullptr;
        for (const CScannerManagerNode* node = head_; node && !found; node = node->pNext)
            if (SameSerial(wanted, node->DeviceInformation) && wanted.CheckMatch(&node->DeviceInformation))
                found = node;
        for (const CScannerManagerNode* node = head_; node && !found; node = node->pNext)
            if ((!wanted.szSerial[0] || node->DeviceInformation.szSerialNumber[0]) &&
                wanted.CheckMatch(&node->DeviceInformation))
                found = node;
    }
    if (found) {
        *io = found->pIo;
        *scanner = found->pScanner;
    }
}

void CScannerManager::GetDefaultScannerData(IoObject** io, CScanner** scanner)
{
    GetScannerData(io, scanner, nullptr);
}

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
        head_ = node->pNext;
        delete node->pIo;
        delete node->pScanner;
        delete node;
    }
    tail_ = nullptr;
    dwCount_ = 0;
}

void CScannerManager::GetDeviceInformationArray(DeviceInformation** list, uint32_t* count)
{
    *list = pMemManager ? static_cast<DeviceInformation*>(pMemManager->NewMem(dwCount_ * sizeof(DeviceInformation)))
                        : nullptr;
    *count = *list ? dwCount_ : 0;
    DeviceInformation* out = *list;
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
            std::memcpy(name, node->DeviceInformation.szDeviceName, sizeof node->DeviceInformation.szDeviceName - 1);
            return;
        }
    }
}
