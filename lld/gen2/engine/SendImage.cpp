// Send-image exports: the caller describes an image and hands its bytes over;
// a read job then lets the device process it.
#include "SendImage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ByteOrder.h"
#include "DbgPrint.h"
#include "ExportFrame.h"
#include "DriverStatus.h"
#include "ImagePacketHeader.h"
#include "IoObject.h"
#include "QXDriver.h"
#include "QxExport.h"
#include "ReadScan.h"
#include "ScanExports.h"

namespace {

// Collects an image from the caller in memory, sends it to the device when a read job starts, and
// makes the size and format of the processed image available afterwards. QXSendImageInfo prepares
// the description block, QXStartSend empties the buffer and QXSendImageData appends to it.
// QXStartRead then runs a scan job with blReadMode set, which is what makes SendImageAtJobStart
// transmit the block and the bytes. QXStopRead ends the job and publishes the values read back.
// Those values and their flag are handled under CancelSection.
constexpr uint16_t kSendImageInfoType = 0x9A, kSendImageDataType = 0, kProcessedImageInfoType = 0x43;

// Gives null instead of throwing, which lets AppendSendImage retry with less and report
// QX_NO_MEMORY.
uint8_t* AllocateSendImage(size_t size)
{
    return new (std::nothrow) uint8_t[size];
}

}  // namespace

// A replacement must return null on failure and memory from new[], because the buffer's unique_ptr
// releases it with delete[].
uint8_t* (*pSendImageAllocate)(size_t size) = AllocateSendImage;

// The record must not be null; QXSendImageInfo checks that first. *info is written only for
// version 200.
bool TransToUnionSendImageInfo(const void* record, SENDIMAGEINFORMATION_UNION* info)
{
    uint16_t version;
    std::memcpy(&version, record, sizeof version);
    if (version != 200) {
        DbgPrintf(1, "Not support version = %d", version);
        return false;
    }
    std::memcpy(info, record, sizeof *info);
    return true;
}

void BuildSendImageInfoBlock(const SENDIMAGEINFORMATION_UNION& info, uint8_t* block)
{
    std::memset(block, 0, kSendImageInfoBlockSize);
    block[2] = 0x64;
    // SendImageAtJobStart uses this byte as the length of the block it sends, so the block has to
    // be built before a read starts.
    block[3] = kSendImageInfoBlockSize;
    PutBe(block + 4, ModeFlagsOf(info.ImageMode, info.BitsPerPixel), 4);
    PutBe(block + 8, info.ImageWidth, 4);
    PutBe(block + 12, info.ImageHeight, 4);
    PutBe(block + 16, info.ImageWidth * info.BitsPerPixel / 8 * info.ImageHeight, 4);
}

// Adds one piece behind the bytes already held. The item changes only once the memory is there, so
// a failed call leaves the earlier pieces intact.
long AppendSendImage(CScannerManagerScannerItem* item, const void* data, uint32_t size)
{
    // Tested before the pointer, so an empty piece succeeds even with null data.
    if (size == 0)
        return 0;
    if (!data)
        return QX_PARAMETER_ERROR;
    const uint32_t held = item->dwSendImageSize;
    const uint64_t need = uint64_t{held} + size;
    // The held size is a 32-bit field; the sum is formed in 64 bits so that this test sees the
    // overflow.
    if (need > UINT32_MAX)
        return QX_NO_MEMORY;
    // With 100 bytes held in a capacity of 100, a piece of 20 asks for 200 bytes and a piece of
    // 150 for exactly 250.
    if (need > item->dwSendImageCapacity) {
        // Doubling keeps many small pieces linear; short of memory, the exact need.
        uint64_t room = std::min<uint64_t>(std::max<uint64_t>(need, uint64_t{item->dwSendImageCapacity} * 2), UINT32_MAX);
        std::unique_ptr<uint8_t[]> grown(pSendImageAllocate(room));
        // A second attempt makes sense only if the first asked for more than the exact need.
        if (!grown && room > need)
            grown.reset(pSendImageAllocate(room = need));
        if (!grown)
            return QX_NO_MEMORY;
        if (held)
            std::memcpy(grown.get(), item->pSendImageBuffer.get(), held);
        // The old buffer is released here, so its bytes must have been copied before.
        item->pSendImageBuffer = std::move(grown);
        item->dwSendImageCapacity = static_cast<uint32_t>(room);
    }
    std::memcpy(item->pSendImageBuffer.get() + held, data, size);
    item->dwSendImageSize = static_cast<uint32_t>(need);
    return 0;
}

// Capacity has to go to zero with the buffer, otherwise the next append would skip the allocation
// and copy to a null pointer.
void DropSendImage(CScannerManagerScannerItem* item)
{
    item->pSendImageBuffer.reset();
    item->dwSendImageSize = 0;
    item->dwSendImageCapacity = 0;
}

// True also when there is nothing to send, so an ordinary scan passes straight through. On failure
// the device status is kept in the item and the image stays held.
bool SendImageAtJobStart(CScannerManagerScannerItem* item)
{
    if (!item->blReadMode || !item->dwSendImageSize || !item->pSendImageBuffer)
        return true;
    IoObject* io = item->pIoObject;
    // The description goes first, and if it fails the image bytes are not sent.
    if (!io->Send(item->bSendImageInfo, item->bSendImageInfo[3], kSendImageInfoType) ||
        !io->Send(item->pSendImageBuffer.get(), item->dwSendImageSize, kSendImageDataType)) {
        item->lLastStatus = io->GetStatus();
        return false;
    }
    // Only a fully sent image is dropped. A further read needs new data, or it starts without
    // sending anything.
    DropSendImage(item);
    return true;
}

// Leaves *info untouched when the read fails. Bytes 0 to 3 of the answer and those from 26 on are
// not used.
bool ReadProcessedImageInformation(IoObject* io, ImageInformationPayload* info)
{
    uint8_t answer[36];
    if (!io->Read(answer, sizeof answer, kProcessedImageInfoType))
        return false;
    info->dwImageWidth = Be(answer + 4, 4);
    info->dwImageHeight = Be(answer + 8, 4);
    info->dwImageSize = Be(answer + 12, 4);
    // This value is two bytes wide, so the ones after it start at 18 and 22, off a four-byte
    // boundary.
    info->wImageJPEGDRI = static_cast<uint16_t>(Be(answer + 16, 2));
    info->dwBytesPerLine = Be(answer + 18, 4);
    info->dwImageScanMode = Be(answer + 22, 4);
    return true;
}

// Publishes the values of the last read once: the flag is tested and cleared under the same lock,
// so a second call changes nothing.
void StoreReadInformation(CScannerManagerScannerItem* item)
{
    QxSectionGuard guard(&item->CancelSection);
    if (!item->blReadInformation)
        return;
    item->Width = item->dwReadWidth;
    item->Height = item->dwReadHeight;
    item->ImageSize = item->dwReadImageSize;
    item->JPEGDRI = item->wReadJPEGDRI;
    item->BytesPerLine = item->dwReadBytesPerLine;
    item->dwModeFlags = item->dwReadModeFlags;
    item->blReadInformation = 0;
}

// Only stores the description; nothing goes to the device yet. A refused record leaves the
// previous block in place.
QXAPI long QXSendImageInfo(uint32_t /*context*/, uint32_t* handle, void* record)
{
    return RunDeviceExport("QXSendImageInfoHWProcess", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
        if (!record)
            return QX_PARAMETER_ERROR;
        uint16_t version;
        // Read separately so that the log shows the version even when the record is then refused.
        std::memcpy(&version, record, sizeof version);
        DbgPrintf(1, "======= User Send Image Info version = %i =======", version);
        DbgDump(1, record, sizeof(SENDIMAGEINFORMATION_UNION));
        SENDIMAGEINFORMATION_UNION info;
        if (!TransToUnionSendImageInfo(record, &info))
            return QX_PARAMETER_ERROR;
        DbgPrintf(1, "======= Union version = %i =======", info.Version);
        DbgPrintf(1, "AP.ImageInfo.Size         = %i", info.Size);
        DbgPrintf(1, "AP.ImageInfo.ImageMode    = %i", static_cast<int>(info.ImageMode));
        DbgPrintf(1, "AP.ImageInfo.ImageWidth   = %i", static_cast<int>(info.ImageWidth));
        DbgPrintf(1, "AP.ImageInfo.ImageHeight  = %i", static_cast<int>(info.ImageHeight));
        DbgPrintf(1, "AP.ImageInfo.BitsPerPixel = %i", info.BitsPerPixel);
        if (info.ImageMode > kSendImageMaxMode) {
            DbgPrintf(1, " APParam.ImageMode %d is not support.", static_cast<int>(info.ImageMode));
            return QX_PARAMETER_ERROR;
        }
        BuildSendImageInfoBlock(info, item->bSendImageInfo);
        return 0;
    });
}

// Without this call new pieces would be appended to an image still held. The description block is
// not cleared.
QXAPI long QXStartSend(uint32_t /*context*/, uint32_t* handle)
{
    return RunDeviceExport("QXStartSend", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
        DropSendImage(item);
        return 0;
    });
}

// Pieces may be of any size but must come in image order. They are copied, so the caller can reuse
// its memory after the call.
QXAPI long QXSendImageData(uint32_t /*context*/, uint32_t* handle, const void* data, unsigned size)
{
    return RunDeviceExport("QXSendImageData", handle, kExportKeepStatus, [&](CScannerManagerScannerItem* item) -> long {
        DbgPrintf(1, "  size = %d", static_cast<int>(size));
        return AppendSendImage(item, data, size);
    });
}

// The collected image stays in the item until a read job sends it.
QXAPI long QXStopSend(uint32_t /*context*/, uint32_t* handle)
{
    return RunDeviceExport("QXStopSend", handle, kExportKeepStatus, [](CScannerManagerScannerItem*) -> long { return 0; });
}

// A scan call in read mode: the job start sends the held image and the I/O
// thread reads the device's version of it back.
QXAPI long QXStartRead(uint32_t context, uint32_t* handle, CallBackFunc callback, unsigned blockSize)
{
    return RunDeviceExport("QXStartRead", handle, kExportJobLock | kExportKeepStatus,
                           [&](CScannerManagerScannerItem* item) -> long {
                               // Set before the scan starts, because SendImageAtJobStart tests
                               // this flag.
                               item->blReadMode = 1;
                               if (!callback)
                                   item->blReadNoCallBack = 1;
                               {
                                   // Clears a result left by an earlier read, which QXStopRead
                                   // could otherwise publish as the new one.
                                   QxSectionGuard guard(&item->CancelSection);
                                   item->blReadInformation = 0;
                               }
                               const long ret = StartScanLocked(item, context, handle, callback, blockSize);
                               // A read that did not start must not make the next scan one.
                               if (ret)
                                   item->blReadMode = item->blReadNoCallBack = 0;
                               return ret;
                           });
}

QXAPI long QXStopRead(uint32_t /*context*/, uint32_t* handle)
{
    return RunDeviceExport("QXStopRead", handle, kExportJobLock | kExportKeepStatus,
                           [&](CScannerManagerScannerItem* item) -> long {
                               const long ret = StopScanLocked(item, 0);
                               // After the page end the read-out is over; from its own
                               // callback nothing has ended yet.
                               if (!IsAPReadThread(item))
                                   StoreReadInformation(item);
                               // Both flags are cleared whatever the stop returned, so that the
                               // next scan is an ordinary one.
                               item->blReadMode = item->blReadNoCallBack = 0;
                               return ret;
                           });
}
