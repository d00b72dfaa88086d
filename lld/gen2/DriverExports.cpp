// Driver and device start and end, the device list, ability and status.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "Imprinter.h"
#include "IoObject.h"
#include "Lumetra.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "ReadScan.h"
#include "Scanner.h"

char* PlaceRegistryText(char* block, const char* text, unsigned need);

namespace {

constexpr unsigned kReadBufferSize = 512;

enum : Device_Features {
    kFeatureFixedUnits = 28,
    kFeatureInterfaceNames = 35,
    kFeatureInquiryRetry = 41,
    kFeatureNoCapability12And16 = 65,
    kFeatureFixedByte106 = 67,
};

}  // namespace

long ItemFailure(CScannerManagerScannerItem* item)
{
    const long status = item->lLastStatus;
    return status ? status : static_cast<long>(QX_UNKNOWN_ERROR);
}

long TransportFailure(CScannerManagerScannerItem* item)
{
    item->lLastStatus = item->pIoObject->GetStatus();
    return ItemFailure(item);
}

long RunDeviceExport(const char* name, uint32_t* handle, unsigned flags, DeviceExportBody& body)
{
    long ret = 0;
    try {
        DbgPrintf(1, (flags & kExportJobLog) ? "=>%s -------> HDevice = %d" : "=> %s -------> HDevice = %d", name,
                  handle ? static_cast<int>(*handle) : 0);
        CScannerManagerScannerItem* item = nullptr;
        if (!handle)
            ret = QX_PARAMETER_ERROR;
        else if (!pManager || !(item = pManager->GetTargetScannerItem(*handle)))
            ret = QX_NO_SCANNER;
        if (item) {
            std::unique_lock<std::recursive_mutex> service(item->ServiceLock, std::defer_lock);
            ItemJobLock job(item, (flags & kExportJobLock) != 0);
            if (!(flags & kExportJobLock))
                service.lock();
            if (!(flags & kExportKeepStatus))
                item->lLastStatus = 0;
            IoObject* io = item->pIoObject;
            if ((flags & kExportIoLock) && !io->IoLockStart()) {
                ret = TransportFailure(item);
            } else {
                struct Bracket {
                    IoObject* io;
                    ~Bracket()
                    {
                        if (io)
                            io->IoLockEnd();
                    }
                } bracket{(flags & kExportIoLock) ? io : nullptr};
                ret = body.Run(item);
                if (ret == kUseItemStatus)
                    ret = ItemFailure(item);
            }
        }
    } catch (...) {
        ret = QX_UNKNOWN_ERROR;
    }
    DbgPrintf(1, (flags & kExportJobLog) ? "<=%s out = %i" : "<= %s ret=%d", name, static_cast<int>(ret));
    return ret;
}

namespace {

// Codec wrapper, registry, then the manager with its devices.
void DestroyDriverObjects()
{
    delete pLumetra;
    pLumetra = nullptr;
    delete pMemManager;
    pMemManager = nullptr;
    delete pManager;
    pManager = nullptr;
}

}  // namespace

QXAPI long QXInitializeDriver(uint32_t control)
{
    InitializeDbg();
    DbgPrintf(1, "=> QXInitializeDriver ");
    long ret = 0;
    try {
        uint16_t ctrlId = static_cast<uint16_t>(control & 0xFFFF);
        if (!ctrlId)
            ctrlId = static_cast<uint16_t>(control >> 16);
        CScannerManager::CtrlID = ctrlId;
        SetCurrentCtrlID(ctrlId);
        if (!pMemManager)
            pMemManager = new (std::nothrow) CLLDMemoryManager;
        if (pManager) {
            // A repeated start: jobs stop before the devices are enumerated again.
            pManager->TerminateAllJobAndDevice();
            pManager->RefreshItemList();
        } else {
            pManager = new (std::nothrow) CScannerManager;
        }
        bool newWrapper = !pLumetra;
        if (newWrapper)
            pLumetra = new (std::nothrow) CLumetra;
        if (!pManager || !pMemManager || !pLumetra) {
            ret = QX_NO_MEMORY;
        } else if (newWrapper && !pLumetra->Initialize()) {
            ret = QX_SYSTEM_ERROR;
        }
        if (ret)
            DestroyDriverObjects();
    } catch (...) {
        ret = QX_UNKNOWN_ERROR;
    }
    DbgPrintf(1, "<= QXInitializeDriver ret=%d", static_cast<int>(ret));
    return ret;
}

QXAPI long QXTerminateDriver()
{
    DbgPrintf(1, "=> QXTerminateDriver");
    try {
        // Jobs stop while the codec and the registry they use still exist.
        if (pManager)
            pManager->TerminateAllJobAndDevice();
        if (pLumetra)
            pLumetra->Terminate();
        DestroyDriverObjects();
    } catch (...) {
    }
    DbgPrintf(1, "<= QXTerminateDriver ret=%d", 0);
    TerminateDbg();
    return 0;
}

QXAPI long QXMemFree(void* /*context*/, void* block)
{
    try {
        DbgPrintf(1, "=> QXMemFree");
        if (pMemManager)
            pMemManager->DeleteMem(block);
        DbgPrintf(1, "<= QXMemFree ret=%d", 0);
    } catch (...) {
    }
    return 0;
}

QXAPI long QXGetDeviceList(uint32_t /*context*/, DEVLIST** list, unsigned* count)
{
    DbgPrintf(1, "=> QXGetDeviceList ");
    long ret = 0;
    try {
        if (!list || !count) {
            ret = QX_PARAMETER_ERROR;
        } else {
            // Without a started driver the registry is made here and kept for
            // the driver start; the manager lives for this call only.
            if (!pMemManager)
                pMemManager = new (std::nothrow) CLLDMemoryManager;
            CScannerManager* manager = pManager;
            bool temporary = !manager;
            if (temporary && pMemManager)
                manager = new (std::nothrow) CScannerManager;
            if (!manager || !pMemManager)
                ret = QX_NO_MEMORY;
            else
                ret = manager->GetDeviceInformationArray(list, count);
            if (temporary)
                delete manager;
        }
        if (ret && count)
            *count = 0;
    } catch (...) {
        ret = QX_UNKNOWN_ERROR;
    }
    DbgPrintf(1, "<= QXGetDeviceList ret=%d", static_cast<int>(ret));
    return ret;
}

bool InternalInitializeScanner(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    CScanner* scanner = item->pScanner;
    if (!io->IoLockStart()) {
        TransportFailure(item);
        return false;
    }
    bool ok = false;
    item->lLastStatus = 0;
    uint8_t buffer[kReadBufferSize] = {};
    do {
        if (!io->Inquiry(buffer, kReadBufferSize)) {
            if (!scanner->GetFeature(kFeatureInquiryRetry) || !io->Inquiry(buffer, kReadBufferSize))
                break;
        }
        if (!scanner->SetInquiryData(buffer)) {
            item->lLastStatus = QX_UNKNOWN_ERROR;
            break;
        }
        if (buffer[98] || buffer[99] || buffer[100] || buffer[101] > 3) {
            DbgPrintf(1, "Support ASIC do image processing.");
            item->blASICImageProcess = 1;
        }
        if (buffer[89] & 0x10) {
            uint8_t nvm[kReadBufferSize] = {};
            uint8_t version = 0;
            uint16_t size = 0;
            if (InternalReadNVMData_Full(item, nvm, &version, &size) != 0)
                break;
            scanner->SetNVMData(nvm, version, size);
        }
        item->JobState = ScanJobState{};
        delete[] item->pGammaTable;
        const unsigned entries = (buffer[120] >> 4) == 1 ? 512 : 256;
        item->pGammaTable = new (std::nothrow) uint8_t[entries * 8];
        if (!item->pGammaTable) {
            item->lLastStatus = QX_NO_MEMORY;
            break;
        }
        item->wGammaRearOffset = static_cast<uint16_t>(entries * 4);
        for (unsigned i = 0; i < entries * 8; ++i)
            item->pGammaTable[i] = static_cast<uint8_t>(i % entries);
        if (buffer[97] & 0x04) {
            delete item->pImprinter;
            item->pImprinter = new (std::nothrow) CImprinter(io);
            if (!item->pImprinter) {
                item->lLastStatus = QX_NO_MEMORY;
                break;
            }
            if (!item->pImprinter->FindImprinter() || !item->pImprinter->CheckImprinterHead())
                break;
            if (item->pImprinter->blImprinterFound && !item->pImprinter->GetImprinterInfo(nullptr))
                break;
        }
        ok = true;
    } while (false);
    if (!ok && !item->lLastStatus)
        item->lLastStatus = io->GetStatus() ? io->GetStatus() : QX_UNKNOWN_ERROR;
    io->IoLockEnd();
    return ok;
}

bool InternalTerminateScanner(CScannerManagerScannerItem* item)
{
    IoObject* io = item->pIoObject;
    bool ok = io->IoLockStart();
    if (!ok) {
        TransportFailure(item);
    } else {
        delete[] item->pGammaTable;
        item->pGammaTable = nullptr;
        delete item->pImprinter;
        item->pImprinter = nullptr;
    }
    io->IoLockEnd();
    return ok;
}

QXAPI long QXInitializeDevice(uint32_t context, const char* id, uint32_t* handle)
{
    DbgPrintf(1, "=> QXInitializeDevice *******> Target ID = %s", id ? id : "(null)");
    long ret = 0;
    try {
        if (!handle) {
            ret = QX_PARAMETER_ERROR;
        } else if (!pManager) {
            ret = QX_NO_SCANNER;
        } else {
            pManager->LockListOperate();
            struct Unlock {
                ~Unlock() { pManager->UnlockListOperate(); }
            } unlock;
            CScannerManagerScannerItem* item = nullptr;
            if (!pManager->FindDeviceHandle(id && *id ? id : nullptr, handle) ||
                !(item = pManager->GetTargetScannerItem(*handle))) {
                ret = QX_NO_SCANNER;
            } else {
                DbgPrintf(1, " *******> Get Device Handle = %d", static_cast<int>(*handle));
                std::lock_guard<std::recursive_mutex> service(item->ServiceLock);
                item->lLastStatus = 0;
                if (item->blInitialized) {
                    // Initialised before: the reset of tag 16404, operation 0. Only a
                    // refused 0xFF command is ignored.
                    if (!RestartDevice(context, handle, item)) {
                        ret = ItemFailure(item);
                        item->blInitialized = 0;
                    } else {
                        uint8_t payload[12] = {0, 0, 1, 12};
                        SendIOCommand(item, payload, sizeof payload, 0xFF);
                        item->lLastStatus = 0;
                    }
                } else if (!InternalInitializeScanner(item)) {
                    ret = ItemFailure(item);
                    QXTerminateDevice(context, handle);
                }
                if (!ret)
                    item->blInitialized = 1;
            }
        }
    } catch (...) {
        ret = QX_UNKNOWN_ERROR;
    }
    DbgPrintf(1, "<= QXInitializeDevice ret=%d", static_cast<int>(ret));
    return ret;
}

QXAPI long QXTerminateDevice(uint32_t context, uint32_t* handle)
{
    if (!pManager) {
        DbgPrintf(1, "=> QXTerminateDevice -------> HDevice = %d", handle ? static_cast<int>(*handle) : 0);
        DbgPrintf(1, "<= QXTerminateDevice ret=%d", 0);
        return 0;
    }
    // A job still running would use the buffers freed here: it stops first.
    CScannerManagerScannerItem* item = handle ? pManager->GetTargetScannerItem(*handle) : nullptr;
    if (item && (item->dwInJob || item->blJobAlive || item->dwPagesStarted))
        QXStopJob(context, handle);
    return RunDeviceExport("QXTerminateDevice", handle, kExportPlain, [](CScannerManagerScannerItem* item) {
        return InternalTerminateScanner(item) ? 0 : kUseItemStatus;
    });
}

namespace {

// Inquiry data the ability record reads; every offset stays inside the record.
struct Inquiry {
    const uint8_t* d;
    unsigned Byte(unsigned at) const { return at < kInquirySize ? d[at] : 0; }
    unsigned Bit(unsigned at, unsigned bit) const { return (Byte(at) >> bit) & 1; }
    uint16_t Word(unsigned at) const { return static_cast<uint16_t>(Byte(at) << 8 | Byte(at + 1)); }
    uint32_t Value24(unsigned at) const { return Byte(at) << 16 | Byte(at + 1) << 8 | Byte(at + 2); }
    // The byte at the offset that word `at` holds; 0 when the word is 0.
    unsigned ByteAtWord(unsigned at) const { return Word(at) ? Byte(Word(at)) : 0; }
    // The zero-terminated text at the offset that word `at` holds.
    std::string TextAtWord(unsigned at) const
    {
        unsigned from = Word(at);
        if (from >= kInquirySize)
            return std::string();
        const char* text = reinterpret_cast<const char*>(d + from);
        return std::string(text, strnlen(text, kInquirySize - from));
    }
    // A counted text: the length byte at the offset of word `at`, cut to 8.
    unsigned Counted(unsigned at, char* out) const
    {
        unsigned from = Word(at);
        if (!from || from >= kInquirySize)
            return 0;
        unsigned length = std::min(std::min(Byte(from), 8u), kInquirySize - 1 - from);
        std::memcpy(out, d + from + 1, length);
        return length;
    }
};

// One flag of the three flag words. Single: record bit = bit of byte. Pair:
// with the present bit set, the higher record bit when the which bit is set,
// else the lower. Unless: the bit, only when the other bit is clear.
struct FlagSource {
    enum Kind : uint8_t { Single, Pair, Unless } kind;
    uint8_t word, rec, byte, bit, otherByte, otherBit;
};

constexpr FlagSource S(int word, int rec, int byte, int bit)
{
    return {FlagSource::Single, uint8_t(word), uint8_t(rec), uint8_t(byte), uint8_t(bit), 0, 0};
}
constexpr FlagSource P(int word, int rec, int byte, int bit, int which, int whichBit)
{
    return {FlagSource::Pair, uint8_t(word), uint8_t(rec), uint8_t(byte), uint8_t(bit), uint8_t(which),
            uint8_t(whichBit)};
}

const FlagSource kFlagSources[] = {
    S(0, 0, 89, 0), S(0, 1, 90, 4), P(0, 2, 98, 6, 98, 7), S(0, 4, 98, 5), S(0, 5, 98, 4),
    P(0, 6, 98, 3, 98, 2), P(0, 8, 98, 1, 98, 0), P(0, 10, 99, 7, 99, 6), P(0, 12, 99, 5, 99, 4),
    P(0, 14, 99, 3, 99, 2), P(0, 16, 99, 1, 99, 0), P(0, 18, 100, 7, 100, 6), P(0, 20, 100, 5, 100, 4),
    P(0, 22, 101, 7, 101, 6), P(0, 24, 100, 3, 100, 2), P(0, 26, 100, 1, 100, 0), P(0, 28, 101, 5, 101, 4),
    P(0, 30, 101, 3, 101, 2),
    S(1, 0, 88, 7), S(1, 1, 88, 6), S(1, 2, 88, 5), S(1, 3, 88, 2), S(1, 4, 88, 1), S(1, 5, 89, 7),
    S(1, 6, 89, 6), S(1, 7, 89, 3), S(1, 8, 89, 4), S(1, 9, 89, 1), S(1, 10, 89, 2), S(1, 11, 90, 5),
    S(1, 12, 90, 3), S(1, 13, 96, 4), S(1, 15, 91, 6),
    {FlagSource::Unless, 1, 16, 91, 5, 91, 6},
    S(1, 17, 96, 3), S(1, 18, 96, 2), S(1, 19, 91, 1), S(1, 20, 91, 0), S(1, 21, 92, 7), S(1, 22, 92, 6),
    S(1, 23, 92, 0), S(1, 24, 92, 1), S(1, 25, 92, 2), S(1, 26, 92, 3), S(1, 27, 92, 4), S(1, 28, 92, 5),
    S(1, 29, 97, 7), S(1, 30, 97, 6), S(1, 31, 97, 5),
    S(2, 0, 90, 0), S(2, 1, 90, 1), S(2, 2, 90, 2), S(2, 4, 91, 2), S(2, 5, 91, 3), S(2, 6, 91, 4),
    S(2, 8, 102, 4), S(2, 9, 102, 5), S(2, 10, 102, 6), S(2, 11, 102, 7), S(2, 12, 97, 3), S(2, 13, 97, 2),
    S(2, 14, 97, 1), S(2, 15, 97, 0), S(2, 16, 120, 3), S(2, 17, 120, 2), S(2, 18, 120, 0),
    P(2, 19, 101, 1, 100, 0), S(2, 21, 120, 1), P(2, 22, 102, 3, 102, 2), P(2, 24, 102, 1, 102, 0),
};

void BuildFlags(const Inquiry& q, uint32_t* words)
{
    for (const FlagSource& f : kFlagSources) {
        unsigned rec = f.rec;
        bool set = q.Bit(f.byte, f.bit);
        if (f.kind == FlagSource::Unless)
            set = set && !q.Bit(f.otherByte, f.otherBit);
        else if (f.kind == FlagSource::Pair && set)
            rec += q.Bit(f.otherByte, f.otherBit);
        if (set)
            words[f.word] |= 1u << rec;
    }
}

long Inquiry2ToScannerDeviceAbility200(CScannerManagerScannerItem* item, void** record)
{
    QX_InquiryData_UNION inquiry;
    item->pScanner->GetInquiryData(&inquiry);
    const Inquiry q{inquiry.Data};
    CScanner* model = item->pScanner;
    IoObject* io = item->pIoObject;

    std::string texts[5] = {q.TextAtWord(8), q.TextAtWord(10), q.TextAtWord(12), io->szInterface,
                            io->szInterface2};
    if (model->GetFeature(kFeatureInterfaceNames)) {
        if (strncasecmp(io->szInterface, "usb", 3) == 0)
            texts[3] = "USB", texts[4] = "USB";
        else if (strncasecmp(io->szInterface, "virtual", 7) == 0)
            texts[3] = "virtual", texts[4] = "USB";
    }

    auto* ability = static_cast<QX_DeviceAbility200*>(*record);
    const bool made = !ability;
    char* kept[5] = {};
    if (made) {
        ability = static_cast<QX_DeviceAbility200*>(pMemManager->NewMem(sizeof *ability));
        if (!ability) {
            DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
            return QX_NO_MEMORY;
        }
    } else {
        if (pMemManager->SizeOf(ability) < sizeof *ability)
            return QX_PARAMETER_ERROR;
        std::memcpy(kept, &ability->pszText[0], sizeof kept);
    }
    std::memset(static_cast<void*>(ability), 0, sizeof *ability);
    // Texts: the blocks passed back are reused; one that is too small is replaced.
    for (int i = 0; i < 5; ++i) {
        char* block = PlaceRegistryText(kept[i], texts[i].c_str(), static_cast<unsigned>(texts[i].size() + 1));
        if (!block) {
            DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
            if (made) {
                for (int j = 0; j < i; ++j)
                    pMemManager->DeleteMem(kept[j]);
                pMemManager->DeleteMem(ability);
            } else {
                std::memcpy(&ability->pszText[0], kept, sizeof kept);
            }
            return QX_NO_MEMORY;
        }
        kept[i] = block;
    }
    std::memcpy(&ability->pszText[0], kept, sizeof kept);

    ability->wVersion = 200;
    ability->wSize = sizeof *ability;
    ability->wWord16 = q.Word(16);
    for (int i = 0; i < 6; ++i) {
        ability->dwValue24[i] = q.Value24(18 + 3 * i);
        ability->wWords36[i] = q.Word(36 + 2 * i);
    }
    ability->bByteAtWord48 = static_cast<uint8_t>(q.ByteAtWord(48));
    ability->dwCapabilities = q.Value24(51);
    if (model->GetFeature(kFeatureNoCapability12And16))
        ability->dwCapabilities &= ~((1u << 12) | (1u << 16));
    ability->dwWord54 = q.Word(54);
    ability->dwWord56 = q.Word(56);
    for (int i = 0; i < 3; ++i)
        ability->wWords58[i] = q.Word(58 + 2 * i);
    const bool fixed67 = model->GetFeature(kFeatureFixedByte106);
    ability->bByteAtWord64 = fixed67 ? 0 : static_cast<uint8_t>(q.ByteAtWord(64));
    ability->bCountedLength1 = static_cast<uint8_t>(q.Counted(66, ability->szCounted1));
    ability->bCountedLength2 = static_cast<uint8_t>(q.Counted(68, ability->szCounted2));
    static const uint8_t kFixedUnits[6] = {8, 1, 1, 8, 8, 2};
    for (int i = 0; i < 6; ++i)
        ability->bUnits[i] = model->GetFeature(kFeatureFixedUnits) ? kFixedUnits[i] : q.Byte(70 + i);
    ability->bByte76 = q.Byte(76);
    ability->bByte77 = q.Byte(77);
    ability->bByte93 = q.Byte(93);
    ability->wWord94 = fixed67 ? 75 : q.Word(94);
    for (int i = 0; i < 9; ++i)
        ability->bBytes103[i] = q.Byte(103 + i);
    ability->bByte97Bit4 = q.Bit(97, 4);
    uint32_t flags[3] = {};
    BuildFlags(q, flags);
    std::memcpy(ability->dwFlags, flags, sizeof flags);
    ability->wWord121 = q.Word(121);
    *record = ability;
    return 0;
}

}  // namespace

QXAPI long QXGetDeviceAbility(uint32_t /*context*/, uint32_t* handle, void** record)
{
    return RunDeviceExport("QXGetDeviceAbility", handle, kExportPlain, [&](CScannerManagerScannerItem* item) {
        if (!record)
            return static_cast<long>(QX_PARAMETER_ERROR);
        if (!pMemManager)
            return static_cast<long>(QX_NO_SCANNER);
        return Inquiry2ToScannerDeviceAbility200(item, record);
    });
}

QXAPI long QXDeviceStatus(uint32_t /*context*/, uint32_t* handle)
{
    return RunDeviceExport("QXDeviceStatus", handle, kExportPlain, [](CScannerManagerScannerItem* item) {
        if (item->dwInJob)
            return static_cast<long>(QX_SCANNER_BUSY);
        IoObject* io = item->pIoObject;
        long ret = 0;
        if (!io->IoLockStart())
            ret = TransportFailure(item);
        else if (!io->RequestSense(1))
            ret = TransportFailure(item);
        io->IoLockEnd();
        return ret;
    });
}
