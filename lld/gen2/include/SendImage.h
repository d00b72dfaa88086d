// An image the caller hands to the device for processing, and the device
// block that describes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct CScannerManagerScannerItem;
struct ImageInformationPayload;
class IoObject;

#pragma pack(push, 1)

// The caller's description of the image; packed, host byte order.
struct SENDIMAGEINFORMATION_UNION {
    uint16_t Version;    // 200
    uint16_t Size;       // 36
    uint32_t ImageMode;  // 0 lineart ... 5 error diffusion, as the scan kinds
    uint32_t ImageWidth;
    uint32_t ImageHeight;
    uint8_t BitsPerPixel;
    uint8_t Reserved17[19];
};

#pragma pack(pop)

static_assert(sizeof(SENDIMAGEINFORMATION_UNION) == 36, "send-image record");

constexpr unsigned kSendImageInfoBlockSize = 36;
constexpr uint32_t kSendImageMaxMode = 5;

// Copies a version-200 record into `info`; another version is logged and refused.
bool TransToUnionSendImageInfo(const void* record, SENDIMAGEINFORMATION_UNION* info);

// The 36-byte device block of SEND 0x9A for `info`.
void BuildSendImageInfoBlock(const SENDIMAGEINFORMATION_UNION& info, uint8_t* block);

// Appends `size` bytes to the item's held image. 0, -2005 for null data with a
// non-zero size, -2006 when the sum passes 32 bits or no buffer is had; a
// failure leaves the held image as it was.
long AppendSendImage(CScannerManagerScannerItem* item, const void* data, uint32_t size);

// Drops the held image.
void DropSendImage(CScannerManagerScannerItem* item);

// Job start of a read: the description (SEND 0x9A) and the held image (SEND 0)
// go to the device, then the image is dropped. Nothing is sent outside read
// mode or without an image. False with the transport's status in the item; the
// image then stays held.
bool SendImageAtJobStart(CScannerManagerScannerItem* item);

// READ 0x43 after a read's release: the device's description of the image it
// handed back, into the fields of `info` before its tables. False leaves `info`
// as it was.
bool ReadProcessedImageInformation(IoObject* io, ImageInformationPayload* info);

// After a read's page end: the device's description that the I/O thread
// fetched after the release becomes the item's image information. Nothing
// changes when none was fetched.
void StoreReadInformation(CScannerManagerScannerItem* item);

// Buffer allocation of the held image; tests replace it to fail.
extern uint8_t* (*pSendImageAllocate)(size_t size);
