// Device manager: one (transport, model) pair for every attached device the
// device table accepts, in the order the transports list them.
#pragma once

#include <cstdint>
#include <vector>

#include "DeviceRecord.h"
#include "DeviceRefresh.h"

class IoObject;
class CScanner;

struct CScannerManagerNode {
    IoObject* pIo;       // owned
    CScanner* pScanner;  // owned
    CScannerManagerNode* pNext;
    QxDrvDeviceInformation DeviceInformation;
};

class CScannerManager {
public:
    // Enumerates.
    CScannerManager();
    ~CScannerManager();
    CScannerManager(const CScannerManager&) = delete;
    CScannerManager& operator=(const CScannerManager&) = delete;

    // Destroys every pair, then enumerates anew.
    void RefreshData();
    uint32_t GetDeviceCount() const { return dwCount_; }
    // The pair of the first node whose record `name` matches with the same
    // serial (both none for a name without one); for a name without a serial
    // that no listed scanner answers so, the first node of its ids (the first
    // node for a null or empty name), unless a scanner's record could not be
    // kept. Two nulls when there is none; Unopened, and why in `why`, when
    // the scanner of that serial is attached but would not open.
    enum class Lookup { Found, Unopened, Absent };
    // An attached scanner that would not open, and why: never listed or
    // opened, its record only tells its name apart from other scanners'.
    struct UnopenedRecord {
        QxDrvDeviceInformation record;
        OpenFailure why;
    };
    Lookup GetScannerData(IoObject** io, CScanner** scanner, const char* name, OpenFailure* why = nullptr);
    void GetDefaultScannerData(IoObject** io, CScanner** scanner);
    // Appends a node owning the pair; false (pair destroyed) when the node
    // cannot be allocated.
    bool AddItem(IoObject* io, CScanner* scanner, const QxDrvDeviceInformation* record);
    void DeleteAllItem();
    // A registry block of count x 1024 bytes holding every node's record with
    // its device name string; null and 0 when it cannot be allocated.
    void GetDeviceInformationArray(DeviceInformation** list, uint32_t* count);
    // The device name string of the node holding exactly this pair, in 256
    // bytes of `name`; all zeros when no node holds it.
    void FillDeviceName(IoObject* io, CScanner* scanner, char* name);

private:
    uint32_t dwCount_ = 0;
    CScannerManagerNode* head_ = nullptr;
    CScannerManagerNode* tail_ = nullptr;
    std::vector<UnopenedRecord> unopened_;
    // A scanner's record was lost to a failed allocation: any name without a
    // serial may be that scanner's.
    bool recordLost_ = false;
};
