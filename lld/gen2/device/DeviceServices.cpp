// Raw pass-through, the transport's device-check bracket and the
// calibration-data handshake.
#include <cstring>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "Scanner.h"

namespace {

constexpr unsigned kPassTimeout = 30;
constexpr unsigned kCalibrationBlock = 8;
constexpr uint16_t kCalibrationStart = 0x60;
constexpr uint16_t kCalibrationState = 0x6D;
constexpr uint16_t kCalibrationCount = 0x6F;

// Runs f inside IoLockStart and IoLockEnd; a failing start gives the
// transport's status.
template <class F>
long WithIoLock(CScannerManagerScannerItem* item, F f)
{
    IoObject* io = item->pIoObject;
    if (!io->IoLockStart())
        return TransportFailure(item);
    struct End {
        IoObject* io;
        ~End() { io->IoLockEnd(); }
    } end{io};
    return f(io);
}

}  // namespace

QXAPI long QXSCSICommand(uint32_t, uint32_t* handle, QX_SCSI_PASS_THROUGH* record)
{
    return RunDeviceExport("QXSCSICommand", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!record)
            return QX_PARAMETER_ERROR;
        return WithIoLock(item, [&](IoObject* io) -> long {
            struct Phase {
                const char* name;
                uint8_t* data;
                unsigned size;
                unsigned kind;
            };
            const Phase phases[] = {
                {"Cmd", record->pCommand, record->bCommandSize, record->dwCommandIoType},
                {"Data", record->pData, record->dwDataSize, record->dwDataIoType},
                {"Status", record->pStatus, record->dwStatusSize, record->dwStatusIoType},
            };
            for (const Phase& p : phases) {
                if (!p.size || !p.data)
                    continue;
                DbgPrintf(1, "QXSCSICommand: %s, size=%i IOtype=%i", p.name, static_cast<int>(p.size),
                          static_cast<int>(p.kind));
                DbgDump(1, p.data, p.size);
                unsigned returned = 0;
                if (!io->DoIoPass(p.kind, p.data, p.size, &returned, kPassTimeout))
                    return TransportFailure(item);
            }
            return 0;
        });
    });
}

QXAPI long QXUSBBypass(uint32_t, uint32_t* handle, QX_USB_BYPASS* record, void* data)
{
    DbgPrintf(1, " PipeType = %d", record ? record->PipeType : -1);
    return RunDeviceExport("QXUSBBypass", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        if (!data || !record)
            return QX_PARAMETER_ERROR;
        auto* bytes = static_cast<uint8_t*>(data);
        unsigned returned = 0;
        bool ok = true;
        switch (record->PipeType) {
        case 0: {
            const uint8_t* s = record->u.Control.SetupPacket;
            DbgPrintf(1, " SetupPacket = 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X", s[0], s[1], s[2],
                      s[3], s[4], s[5], s[6], s[7]);
            DbgPrintf(1, " dwDataSize = %d", static_cast<int>(record->u.Control.dwDataSize));
            DbgPrintf(1, " dwTimeOut = %d", static_cast<int>(record->u.Control.dwTimeOut));
            ok = item->pIoObject->DoIoPass(QXUSBIO_CONTROL, bytes, record->u.Control.dwDataSize, &returned,
                                           record->u.Control.dwTimeOut);
            break;
        }
        case 1:
        case 2: {
            const auto& pipe = record->u.Pipe;
            DbgPrintf(1, " Direct = %d", static_cast<int>(pipe.Direct));
            DbgPrintf(1, " dwDataSize = %d", static_cast<int>(pipe.dwDataSize));
            DbgPrintf(1, " dwTimeOut = %d", static_cast<int>(pipe.dwTimeOut));
            const unsigned kind = record->PipeType == 2 ? QXUSBIO_INTERRUPT
                                  : pipe.Direct        ? QXUSBIO_BULK_IN
                                                       : QXUSBIO_BULK_OUT;
            ok = item->pIoObject->DoIoPass(kind, bytes, pipe.dwDataSize, &returned, pipe.dwTimeOut);
            break;
        }
        default:
            break;
        }
        if (!ok)
            return TransportFailure(item);
        DbgPrintf(1, " dwBytesReturned = %d", static_cast<int>(returned));
        return 0;
    });
}

QXAPI long QXResetCalibrationData(uint32_t, uint32_t* handle, unsigned* times)
{
    return RunDeviceExport("QXResetCalibrationData", handle, kExportPlain,
                           [&](CScannerManagerScannerItem* item) -> long {
                               if (!times)
                                   return QX_PARAMETER_ERROR;
                               return WithIoLock(item, [&](IoObject* io) -> long {
                                   item->pScanner->blCalibrationStarted = 0;
                                   uint8_t answer[kCalibrationBlock] = {};
                                   if (!io->Read(answer, sizeof answer, kCalibrationCount))
                                       return TransportFailure(item);
                                   *times = Be(answer + 4, 4);
                                   DbgPrintf(1, "Need do times = %d", static_cast<int>(*times));
                                   return 0;
                               });
                           });
}

QXAPI long QXDoCalibrationData(uint32_t, uint32_t* handle)
{
    return RunDeviceExport("QXDoCalibrationData", handle, kExportPlain, [&](CScannerManagerScannerItem* item) -> long {
        CScanner* scanner = item->pScanner;
        const long ret = WithIoLock(item, [&](IoObject* io) -> long {
            if (!scanner->blCalibrationStarted) {
                uint8_t start[kCalibrationBlock] = {0, 0, 0, kCalibrationBlock, 0, 0, 0, 0};
                if (!io->Send(start, sizeof start, kCalibrationStart))
                    return QX_CALIBRATION_FAILED;
                scanner->blCalibrationStarted = 1;
            }
            uint8_t state[kCalibrationBlock] = {};
            if (!io->Read(state, sizeof state, kCalibrationState))
                return QX_CALIBRATION_FAILED;
            DbgPrintf(1, state[4] ? "Calibration -- busy..." : "Calibration -- finish");
            return 0;
        });
        if (ret)
            scanner->blCalibrationStarted = 0;
        return ret;
    });
}

QXAPI long QXIOLock(uint32_t, uint32_t* handle)
{
    return RunDeviceExport("QXIOLock", handle, kExportPlain, [](CScannerManagerScannerItem* item) -> long {
        return item->pIoObject->IoLockStart() ? 0 : TransportFailure(item);
    });
}

QXAPI long QXIOUnlock(uint32_t, uint32_t* handle)
{
    return RunDeviceExport("QXIOUnlock", handle, kExportPlain, [](CScannerManagerScannerItem* item) -> long {
        item->pIoObject->IoLockEnd();
        return 0;
    });
}
