/*
 * Keeps the open devices in a linked list of items and gives each a small number, its handle,
 * through a second list that maps handles to items. A refresh throws both away and builds them
 * again from the devices found, so item pointers and handles from before it are no longer valid.
 * Handle lookups, name searches and the closing of running jobs walk the map, while the device
 * list for callers is filled from the items. That list lives in pMemManager blocks, which lets a
 * later call check their sizes and reuse them.
 */
#include "ScannerManager.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DbgPrint.h"
#include "DeviceDescription.h"
#include "DriverStatus.h"
#include "Imprinter.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "Scanner.h"

namespace {

struct InterfaceName {
    uint32_t kind;
    const char* text;
};
const InterfaceName kInterfaceNames[] = {
    {kDeviceUsb, "usb"},       {kDeviceScsi, "scsi"},   {kDeviceFirewire, "scsi"},
    {kDeviceDualUsb, "dualusb"}, {kDeviceTcpip, "tcpip"}, {kDeviceVirtual, "virtual"},
};

// Returns a text for unknown kinds too, so FillEntries can copy the result unchecked. The longest
// names have 7 characters, which with the terminator fit the 10-byte interface block.
const char* InterfaceText(uint32_t kind)
{
    for (const InterfaceName& name : kInterfaceNames) {
        if (name.kind == kind)
            return name.text;
    }
    return "???";
}

// Sizes of an entry's blocks: id string, vendor, model, serial, interface.
constexpr unsigned kTextBlocks[5] = {256, 64, 64, 128, 10};
constexpr unsigned kEntrySize = sizeof(DEVLISTENTRY);

// Gives the address of the pointer inside the entry, so callers can replace or clear the block it
// holds. `i` must be 0 to 4.
char** EntryText(DEVLISTENTRY* entry, int i)
{
    char** slots[5] = {&entry->DeviceName, &entry->VendorName, &entry->ModelName, &entry->SerialNumber,
                       &entry->Interface};
    return slots[i];
}

}  // namespace

CScannerManager* pManager = nullptr;
uint16_t CScannerManager::CtrlID = 0;

// Drops the stored background under its lock. The image is released with free, so it must come
// from malloc or its relatives; the rear pointer is just reset. Pointers are nulled, so a second
// call does no harm.
void DoClearBackground(CScannerManagerScannerItem* item)
{
    std::lock_guard<std::mutex> lock(item->BackgroundMutex);
    std::free(item->pBackgroundImage);
    item->pBackgroundImage = nullptr;
    item->pRearBackground = nullptr;
    item->dwBackgroundLength = 0;
    for (int32_t& id : item->lBackgroundId)
        id = -1;
    item->blBackgroundInvalid = 1;
}

bool GetLastStatusCode(CScannerManagerScannerItem* item, bool* isMessage, long* status)
{
    const int32_t last = item->lLastStatus;
    // A non-zero lLastStatus wins; at zero the message status is reported instead. With 0 and 7
    // stored, the result is 7 and `isMessage` becomes true. `isMessage` may be null, `status` may
    // not.
    const bool message = last == 0;
    *status = message ? item->lLastMessageStatus : last;
    if (isMessage)
        *isMessage = message;
    return true;
}

// Puts `text` into `block`, or into a new block when the old one is missing or too small: a
// 64-byte block is replaced when 128 are needed, a 256-byte one is kept. `text` must be shorter
// than `need`, because its terminator comes from the clearing.
char* PlaceRegistryText(char* block, const char* text, unsigned need)
{
    if (!block || pMemManager->SizeOf(block) < need) {
        char* fresh = static_cast<char*>(pMemManager->NewMem(need));
        if (!fresh)
            return nullptr;
        // The old block goes only after the new one exists, so on failure the caller's pointer is
        // still good.
        pMemManager->DeleteMem(block);
        block = fresh;
    }
    std::memset(block, 0, need);
    std::memcpy(block, text, std::strlen(text));
    return block;
}

CScannerManager::CScannerManager() { RefreshItemList(); }

CScannerManager::~CScannerManager() { DeleteAllItem(); }

uint16_t CScannerManager::GetCtrlID() { return CtrlID; }

void CScannerManager::RefreshItemList()
{
    DeleteAllItem();
    // The callback owns `io` and `scanner`: each path either stores them in an item or deletes
    // them.
    RefreshDevicePairs([this](IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record) {
        // Handles run from 1 to kMaxHandle, so a device beyond that could not be addressed and is
        // closed at once.
        if (count_ >= kMaxHandle) {
            CDeviceDescription::FillDeviceName(record);
            DbgPrintf(1, "No device handle left, %s closed", record->szDeviceName);
            delete io;
            delete scanner;
            return;
        }
        if (!AddItem(io, scanner, record))
            return;
        QxDrvDeviceHandleMapNode node = {};
        // Has to follow AddItem, because the name is looked up in the item list. `tail_` is then
        // the item just added.
        FillDeviceName(io, scanner, node.szDeviceName);
        node.pItem = tail_;
        AddInDeviceHandleMap(&node);
    });
}

// Takes over `io` and `scanner` even when it fails, so the caller must not delete them again.
bool CScannerManager::AddItem(IoObject* io, CScanner* scanner, QxDrvDeviceInformation* record)
{
    auto* item = new (std::nothrow) CScannerManagerScannerItem;
    if (!item) {
        delete io;
        delete scanner;
        return false;
    }
    InternalInitializeItem(item);
    std::memcpy(&item->DeviceInformation, record, sizeof *record);
    item->pIoObject = io;
    item->pScanner = scanner;
    if (tail_)
        tail_->pNext = item;
    else
        head_ = item;
    tail_ = item;
    ++count_;
    return true;
}

void CScannerManager::InternalInitializeItem(CScannerManagerScannerItem* item)
{
    CopyDefaultJPEGTables(item);
    for (int i = 0; i < 3; ++i)
        item->bPaddingValues[i] = 220;
    // The usual BT.601 weights for red, green and blue. They add up to 1, so a grey of 100 stays
    // 100.
    item->dLumaCoefficients[0] = 0.299;
    item->dLumaCoefficients[1] = 0.587;
    item->dLumaCoefficients[2] = 0.114;
    for (int32_t& id : item->lBackgroundId)
        id = -1;
    // Whatever is created here has to be destroyed in InternalDeleteItem, which does so in reverse
    // order.
    CreateQxMutex(&item->JobMutex);
    CreateQxCondition(&item->JobCondition);
    CreateQxCriticalSection(&item->CancelSection);
    CreateQxMutex(&item->PageModeMutex);
    CreateQxCondition(&item->PageModeCondition);
}

// Releases what the item holds but leaves the transport, the scanner and the item itself to
// DeleteAllItem, which deletes them afterwards.
void CScannerManager::InternalDeleteItem(CScannerManagerScannerItem* item)
{
    DestroyQxCondition(&item->PageModeCondition);
    DestroyQxMutex(&item->PageModeMutex);
    DestroyQxCriticalSection(&item->CancelSection);
    DestroyQxCondition(&item->JobCondition);
    DestroyQxMutex(&item->JobMutex);
    delete[] item->pGammaTable;
    item->pGammaTable = nullptr;
    DoClearBackground(item);
    // The imprinter switches printing off through the transport, so it goes first.
    delete item->pImprinter;
    item->pImprinter = nullptr;
}

void CScannerManager::DeleteAllItem()
{
    while (head_) {
        CScannerManagerScannerItem* item = head_;
        head_ = item->pNext;
        InternalDeleteItem(item);
        delete item->pIoObject;
        delete item->pScanner;
        delete item;
    }
    tail_ = nullptr;
    count_ = 0;
    // The map nodes still point at the items just deleted, so the map must go too.
    if (mapHead_)
        DeleteDeviceHandleMap();
}

void CScannerManager::DeleteDeviceHandleMap()
{
    while (mapHead_) {
        QxDrvDeviceHandleMapNode* node = mapHead_;
        mapHead_ = node->pNext;
        delete node;
    }
    // Frees all numbers, so the next device added gets handle 1 again.
    std::memset(slots_, 0, sizeof slots_);
}

bool CScannerManager::AddInDeviceHandleMap(const QxDrvDeviceHandleMapNode* source)
{
    uint32_t handle = 1;
    // Takes the lowest free number; with 1 and 2 in use the new handle is 3. Handle 0 is not given
    // out.
    while (handle <= kMaxHandle && slots_[handle])
        ++handle;
    if (handle > kMaxHandle)
        return false;
    // Stores a copy, so the caller may pass a node on its stack.
    auto* node = new (std::nothrow) QxDrvDeviceHandleMapNode(*source);
    if (!node)
        return false;
    node->dwHandle = handle;
    node->pNext = nullptr;
    slots_[handle] = 1;
    // Walks the links rather than the nodes, so an empty list needs no case of its own.
    QxDrvDeviceHandleMapNode** at = &mapHead_;
    while (*at)
        at = &(*at)->pNext;
    *at = node;
    return true;
}

// Returns null for an unknown handle. The item stays owned by the manager, and the pointer is good
// only until the items are next deleted.
CScannerManagerScannerItem* CScannerManager::GetTargetScannerItem(uint32_t handle)
{
    std::lock_guard<std::recursive_mutex> lock(listLock_);
    for (QxDrvDeviceHandleMapNode* node = mapHead_; node; node = node->pNext) {
        if (node->dwHandle == handle)
            return node->pItem;
    }
    return nullptr;
}

bool CScannerManager::FindDeviceHandle(const char* text, uint32_t* handle)
{
    bool found = false;
    for (QxDrvDeviceHandleMapNode* node = mapHead_; node && !found; node = node->pNext) {
        // A null `text` matches the first device in the map. Otherwise the name or the description
        // must match, ignoring case; without a match `handle` is left unset.
        if (!text || strcasecmp(node->szDeviceName, text) == 0 || strcasecmp(node->szDescription, text) == 0) {
            *handle = node->dwHandle;
            found = true;
        }
    }
    DbgPrintf(1, "FindDeviceHandle ret=%d", found);
    return found;
}

void CScannerManager::FillDeviceName(IoObject* io, CScanner* scanner, char* out)
{
    // `out` must hold 256 bytes. At most 255 are copied, so the last zero ends the string, and an
    // unknown pair gives an empty name.
    std::memset(out, 0, 256);
    for (CScannerManagerScannerItem* item = head_; item; item = item->pNext) {
        if (item->pIoObject == io && item->pScanner == scanner) {
            CDeviceDescription::FillDeviceName(&item->DeviceInformation);
            std::memcpy(out, item->DeviceInformation.szDeviceName, 255);
            return;
        }
    }
}

void CScannerManager::TerminateAllJobAndDevice()
{
    for (QxDrvDeviceHandleMapNode* node = mapHead_; node; node = node->pNext) {
        CScannerManagerScannerItem* item = node->pItem;
        // Items with no job and no started pages are left alone.
        if (!item->dwInJob && !item->blJobAlive && !item->dwPagesStarted)
            continue;
        // The calls below take the handle by pointer; a local copy keeps the map's own value out
        // of their reach.
        uint32_t handle = node->dwHandle;
        QXStopJob(0, &handle);
        QXTerminateDevice(0, &handle);
    }
}

long CScannerManager::GetDeviceInformationArray(DEVLIST** list, unsigned* count)
{
    // `*list` must be set on entry: null asks for a new list, anything else is taken as an earlier
    // one to refill.
    long ret = *list ? RefillDeviceList(*list, count) : NewDeviceList(list, count);
    unsigned n = 1;
    // After a failure the walk starts at null, so a list that may be incomplete is not logged.
    for (DEVLISTENTRY* entry = ret == 0 ? (*list)->pEntry : nullptr; entry; entry = entry->pNext, ++n) {
        DbgPrintf(1, "******* Node %d", n);
        DbgPrintf(1, " DeviceName = %s", entry->DeviceName);
        DbgPrintf(1, " VendorName = %s", entry->VendorName);
        DbgPrintf(1, " ModelName = %s", entry->ModelName);
        DbgPrintf(1, " SerialNumber = %s", entry->SerialNumber);
        DbgPrintf(1, " Interface = %s", entry->Interface);
        DbgPrintf(1, " VID = 0x%04X", entry->VID);
        DbgPrintf(1, " PID = 0x%04X", entry->PID);
        DbgPrintf(1, " Address = %s", "(null)");
    }
    return ret;
}

namespace {

// Fills the entries of `entries` (count of them, chained) from the items;
// text blocks are reused when they are registry blocks big enough.
bool FillEntries(CScannerManagerScannerItem* item, DEVLISTENTRY** entries, unsigned count)
{
    for (unsigned i = 0; i < count; ++i, item = item->pNext) {
        DEVLISTENTRY* entry = entries[i];
        QxDrvDeviceInformation& record = item->DeviceInformation;
        CDeviceDescription::FillDeviceName(&record);
        // Zeroed rows with copies one byte short of the block sizes keep each text terminated.
        char texts[5][256] = {};
        std::memcpy(texts[0], record.szDeviceName, 255);
        std::memcpy(texts[1], record.szVendorName, 63);
        std::memcpy(texts[2], record.szModelName, 63);
        std::memcpy(texts[3], record.szSerialNumber, 127);
        std::strcpy(texts[4], InterfaceText(record.dwKind));
        for (int t = 0; t < 5; ++t) {
            char** slot = EntryText(entry, t);
            // The slot changes only on success. After a failure it still holds its former block,
            // so the entry can be freed or filled again.
            char* block = PlaceRegistryText(*slot, texts[t], kTextBlocks[t]);
            if (!block)
                return false;
            *slot = block;
        }
        entry->VID = record.Id.usb.wVendorId;
        entry->PID = record.Id.usb.wProductId;
        entry->Address = nullptr;
        entry->pNext = i + 1 < count ? entries[i + 1] : nullptr;
    }
    return true;
}

// Expects `count` entries side by side in memory, not chained. RefillDeviceList follows the chain
// itself and passes them one at a time.
void FreeEntryTexts(DEVLISTENTRY* entry, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        for (int t = 0; t < 5; ++t) {
            pMemManager->DeleteMem(*EntryText(&entry[i], t));
            *EntryText(&entry[i], t) = nullptr;
        }
    }
}

// A new entry array filled from `count` items, or null (nothing kept).
DEVLISTENTRY* NewEntryArray(CScannerManagerScannerItem* items, unsigned count)
{
    // Large enough because RefreshItemList stops adding items at kMaxHandle.
    DEVLISTENTRY* order[CScannerManager::kMaxHandle] = {};
    auto* array = static_cast<DEVLISTENTRY*>(pMemManager->NewMem(count * kEntrySize));
    if (array) {
        // Null text slots make PlaceRegistryText allocate new blocks, and let FreeEntryTexts clean
        // up an array that was only partly filled.
        std::memset(static_cast<void*>(array), 0, count * kEntrySize);
        for (unsigned i = 0; i < count; ++i)
            order[i] = &array[i];
        if (!FillEntries(items, order, count)) {
            FreeEntryTexts(array, count);
            pMemManager->DeleteMem(array);
            array = nullptr;
        }
    }
    return array;
}

// Sets the count to 0 and returns the error, so callers can leave with a single return.
long ListAllocationFailed(unsigned* count)
{
    *count = 0;
    DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
    return QX_NO_MEMORY;
}

}  // namespace

long CScannerManager::RefillDeviceList(DEVLIST* list, unsigned* count)
{
    // The list comes from the caller, so its registered size is checked before it is written to.
    if (pMemManager->SizeOf(list) != sizeof(DEVLIST))
        return QX_PARAMETER_ERROR;
    list->wVersion = 200;
    if (!count_) {
        *count = 0;
        return 0;
    }
    DEVLISTENTRY* order[kMaxHandle] = {};
    unsigned chained = 0;
    // Stops at count_ entries, which also keeps the index inside `order`.
    for (DEVLISTENTRY* entry = list->pEntry; entry && chained < count_; entry = entry->pNext) {
        order[chained++] = entry;
    }
    // With three devices and a list of two entries, `chained` ends at 2 and this branch runs. The
    // new array is complete before the old one is touched, so running out of memory leaves the old
    // entries in place.
    if (chained < count_) {
        // More devices than the list has entries: a new array replaces the old one.
        DEVLISTENTRY* array = NewEntryArray(head_, count_);
        if (!array)
            return ListAllocationFailed(count);
        DEVLISTENTRY* old = list->pEntry;
        for (DEVLISTENTRY* entry = old; entry;) {
            // Read before the entry's texts are released, to keep the walk independent of the
            // cleanup.
            DEVLISTENTRY* next = entry->pNext;
            FreeEntryTexts(entry, 1);
            entry = next;
        }
        // The entries were allocated as one array, so this single call frees them all; their texts
        // are separate blocks and had to go first.
        pMemManager->DeleteMem(old);
        list->pEntry = array;
    } else if (!FillEntries(head_, order, count_)) {
        return ListAllocationFailed(count);
    }
    *count = count_;
    return 0;
}

// Publishes the list only once it is complete, so `*list` is unchanged on failure. With no devices
// it still succeeds, giving a list without entries and a count of 0.
long CScannerManager::NewDeviceList(DEVLIST** list, unsigned* count)
{
    auto* head = static_cast<DEVLIST*>(pMemManager->NewMem(sizeof(DEVLIST)));
    if (!head)
        return ListAllocationFailed(count);
    std::memset(static_cast<void*>(head), 0, sizeof *head);
    head->wVersion = 200;
    if (count_) {
        DEVLISTENTRY* array = NewEntryArray(head_, count_);
        if (!array) {
            pMemManager->DeleteMem(head);
            return ListAllocationFailed(count);
        }
        head->pEntry = array;
    }
    *list = head;
    *count = count_;
    return 0;
}
