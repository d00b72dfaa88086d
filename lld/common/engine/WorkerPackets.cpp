// Packet moves of the worker threads.
#include "WorkerPackets.h"

namespace workerpacket {

// Moves packets through pipes as a header followed by an optional payload, with the types IsEnd
// accepts driving the page counts. After ReadHeader a reader takes the whole payload with
// ReadPayload or Skip, so that the next read starts on a header. GrowFor makes its room before
// Write.
bool IsEnd(uint32_t type)
{
#if LLD_GEN == 1
    return type == kPacketEndOfPage;
#else
    return type == kPacketEndOfFile || type == kPacketEndOfStack || type == kPacketEndOfPage;
#endif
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
    // The end flag goes with the packet's last write only: an end packet with a payload passes
    // false here and true below.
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

}  // namespace workerpacket
