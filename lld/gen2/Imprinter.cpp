#include "Imprinter.h"

#include <cerrno>
#include <cstring>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "DeviceExport.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "MemoryManager.h"
#include "QXDriver.h"
#include "QxExport.h"

namespace {

enum : uint16_t { kImprinterStatus = 0x200, kImprinterInformation = 0x201, kImprinterFlags = 0x203, kImprinterHead = 0x20C, kImprinterMotor = 0x20D };

// Big-endian fields of the information record.
constexpr unsigned kInfoDWords[] = {3, 7, 11, 15, 19, 26, 30, 34, 38};
constexpr unsigned kInfoWords[] = {23, 42, 44};

}  // namespace

CImprinter::CImprinter(IoObject* io) : pIoObject(io) {}

CImprinter::~CImprinter()
{
    blPrintSet = blCounterOn = blImageOn = blDateTimeOn = blMultiPageOn = blPrintEnabled = 0;
    ClearAllData();
    InternalSetImprinterParameter();
}

void CImprinter::ClearAllData()
{
    for (Block* block : {&MultiPage, &Glyph, &Image, &DateTimeSymbol}) {
        delete[] block->pData;
        *block = Block();
    }
}

bool CImprinter::ReadStatus()
{
    bool ok = pIoObject->Read(ImprinterStatus, kImprinterStatusSize, kImprinterStatus);
    Status.SetStatus(pIoObject->GetStatus());
    return ok;
}

bool CImprinter::FindImprinter()
{
    DbgPrintf(1, "=>FindImprinter()");
    bool ok = ReadStatus();
    blImprinterFound = ok ? (ImprinterStatus[7] & 1) : 0;
    DbgPrintf(1, "ImprinterStatus = %d", blImprinterFound);
    DbgPrintf(1, "<=FindImprinter ret=%d", ok);
    return ok;
}

bool CImprinter::CheckImprinterHead()
{
    DbgPrintf(1, "=>CheckImprinterHead()");
    bool ok = true;
    if (!blImprinterFound)
        blHeadReady = 0;
    else if ((ok = ReadStatus()))
        blHeadReady = (ImprinterStatus[7] >> 1) & 1;
    DbgPrintf(1, "ImprinterHeadStatus = %i", blHeadReady);
    DbgPrintf(1, "<=CheckImprinterHead ret=%d", ok);
    return ok;
}

bool CImprinter::GetImprinterInfo(QX_Imprinter_Info_VER1* out)
{
    DbgPrintf(1, "=>GetImprinterInfo()");
    bool ok = pIoObject->Read(ImprinterInfo, kImprinterInfoSize, kImprinterInformation);
    Status.SetStatus(pIoObject->GetStatus());
    if (ok) {
        for (unsigned at : kInfoDWords) {
            uint32_t value;
            std::memcpy(&value, ImprinterInfo + at, 4);
            value = DeviceToHostDWORD(value);
            std::memcpy(ImprinterInfo + at, &value, 4);
        }
        for (unsigned at : kInfoWords) {
            uint16_t value;
            std::memcpy(&value, ImprinterInfo + at, 2);
            value = DeviceToHostWORD(value);
            std::memcpy(ImprinterInfo + at, &value, 2);
        }
        if (out)
            std::memcpy(out->Data, ImprinterInfo, kImprinterInfoSize);
    }
    DbgPrintf(1, "<=GetImprinterInfo ret=%d", ok);
    return ok;
}

bool CImprinter::InternalSetImprinterParameter()
{
    DbgPrintf(1, "=>InternalSetImprinterParameter");
    bool ok = true;
    if (blImprinterFound && !blPrintSet) {
        // Nothing to print: the flags block with every flag clear.
        uint8_t flags[8] = {0, 0, 1, 0, 0, 0, 8, 0};
        ok = pIoObject->Send(flags, sizeof flags, kImprinterFlags);
        Status.SetStatus(pIoObject->GetStatus());
    }
    DbgPrintf(1, "<=InternalSetImprinterParameter ret=%d", ok);
    return ok;
}

bool CImprinter::SendSwitch(uint16_t dataType, uint8_t value)
{
    uint8_t block[8] = {0, 0, 1, 0, 0, 0, 8, value};
    bool ok = pIoObject->Send(block, sizeof block, dataType);
    Status.SetStatus(pIoObject->GetStatus());
    return ok;
}

bool CImprinter::SwitchHead(bool enable)
{
    const char* name = enable ? "EnableImprinterHead" : "DisableImprinterHead";
    DbgPrintf(1, "=>%s", name);
    bool ok = SendSwitch(kImprinterHead, enable ? 1 : 0);
    if (!ok)
        DbgPrintf(1, "send %s imprinter head failure", enable ? "enable" : "disable");
    DbgPrintf(1, "<=%s ret=%d", name, ok);
    return ok;
}

bool CImprinter::EnableImprinterHead() { return SwitchHead(true); }

bool CImprinter::DisableImprinterHead() { return SwitchHead(false); }

bool CImprinter::StartImprinterMotor(bool prefire)
{
    if (blMotorRunning)
        return true;
    DbgPrintf(1, "=>StartImprinterMotor -- Prefire = %d", prefire);
    bool ok = SendSwitch(kImprinterMotor, prefire ? 1 : 5);
    blMotorRunning = ok;
    if (!ok)
        DbgPrintf(1, "send start imprinter motor failure!!");
    DbgPrintf(1, "<=StartImprinterMotor ret=%d", ok);
    return ok;
}

bool CImprinter::StopImprinterMotor(bool needCheck)
{
    if (!blMotorRunning)
        return true;
    DbgPrintf(1, "=>StopImprinterMotor -- NeedCheck = %d", needCheck);
    bool ok = SendSwitch(kImprinterMotor, needCheck ? 2 : 0);
    blMotorRunning = 0;
    if (!ok)
        DbgPrintf(1, "send stop imprinter motor failure");
    DbgPrintf(1, "<=StopImprinterMotor ret=%d", ok);
    return ok;
}

namespace {

constexpr unsigned kAbilitySize = 121;

}  // namespace

QXAPI long QXGetImprinterAbility(uint32_t /*context*/, uint32_t* handle, void** ability)
{
    return RunDeviceExport("QXGetImprinterAbility", handle, kExportIoLock, [&](CScannerManagerScannerItem* item) -> long {
        CImprinter* imprinter = item->pImprinter;
        if (!imprinter)
            return QX_NO_SCANNER;
        if (!ability || !pMemManager)
            return QX_PARAMETER_ERROR;
        QX_Imprinter_Info_VER1 info;
        // Read before a block is taken, so a failed read leaves nothing behind.
        if (!imprinter->GetImprinterInfo(&info))
            return TransportFailure(item);
        if (!*ability) {
            *ability = pMemManager->NewMem(kAbilitySize);
            if (!*ability) {
                DbgPrintf(1, "memory allocation failed : %s", std::strerror(ENOMEM));
                return QX_NO_MEMORY;
            }
        } else {
            const unsigned held = pMemManager->SizeOf(*ability);
            if (held && held < kAbilitySize)
                return QX_PARAMETER_ERROR;
        }
        uint8_t record[kAbilitySize] = {};
        const uint16_t version = 200, size = kAbilitySize;
        std::memcpy(record, &version, 2);
        std::memcpy(record + 2, &size, 2);
        std::memcpy(record + 5, imprinter->ImprinterStatus + 18, 16);
        std::memcpy(record + 37, imprinter->ImprinterStatus + 14, 4);
        std::memcpy(record + 45, info.Data + 7, 16);
        std::memcpy(*ability, record, kAbilitySize);
        return 0;
    });
}
