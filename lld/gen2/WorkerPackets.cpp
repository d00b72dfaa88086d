// Packet moves of the worker threads and the device's padding colours.
#include <cstring>

#include "JobWorkers.h"

namespace workerpacket {

bool IsEnd(uint32_t type)
{
    return type == kPacketEndOfFile || type == kPacketEndOfStack || type == kPacketEndOfPage;
}

bool ReadHeader(CExtPipe* in, ImagePacketHeader* header)
{
    if (!in->Read(sizeof *header, reinterpret_cast<unsigned char*>(header)))
        return false;
    if (IsEnd(header->type))
        in->DecreasePageCount();
    return true;
}

uint8_t* ReadPayload(CExtPipe* in, uint32_t size, std::vector<uint8_t>& buffer)
{
    if (buffer.size() < size)
        buffer.resize(size);
    if (size)
        in->Read(size, buffer.data());
    return buffer.data();
}

void Skip(CExtPipe* in, uint32_t size)
{
    if (size)
        in->Read(size, nullptr);
}

void Write(CExtPipe* out, const ImagePacketHeader& header, const uint8_t* payload, uint32_t size)
{
    out->Write(sizeof header, reinterpret_cast<const unsigned char*>(&header), IsEnd(header.type) && size == 0);
    if (size)
        out->Write(size, payload, IsEnd(header.type));
}

bool GrowFor(CExtPipe* out, uint32_t payload)
{
    constexpr long long kEndPackets = 1024;
    const long long need = static_cast<long long>(sizeof(ImagePacketHeader)) + payload + kEndPackets;
    while (out->FreeSize() < need)
        if (!out->EnlargeBuffer(payload))
            return false;
    return true;
}

bool Cancelled(const JobWorkerContext* job)
{
    if (!job->cancel)
        return false;
    QxSectionGuard guard(job->cancelSection);
    return *job->cancel != 0;
}

}  // namespace workerpacket

void PaddingLines(uint8_t* buffer, uint32_t size, BGPADDINGTYPE kind, const QX_InquiryData_UNION* inquiry,
                  uint32_t scanMode)
{
    const uint8_t* rgb = inquiry->Data + 103 + 3 * (kind > kPaddingFlatbed ? kPaddingFlatbed : kind);
    switch (ScanKind(scanMode)) {
    case kScanGray:
        std::memset(buffer, (rgb[0] + rgb[1] + rgb[2]) / 3, size);
        break;
    case kScanColor:
        for (uint32_t i = 0; i + 3 <= size; i += 3)
            std::memcpy(buffer + i, rgb, 3);
        break;
    default:
        break;
    }
}
