// De-interleave thread: splits the device's alternating blocks of the two
// sides into the front pipe (packets) and the rear pipe (raw bytes) and
// forwards every other packet.
#include <cstdint>
#include <vector>

#include "DbgPrint.h"
#include "DeInterleave.h"
#include "ScanInitial.h"
#include "SideChain.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

using namespace workerpacket;

namespace {

constexpr unsigned kInqExchangeSides = 158;

}  // namespace

void* DeDuplexThread(void*)
{
    DbgNewThread(GetCurrentQxThreadId());
    CExtPipe* in = pIOPipe;
    CExtPipe* front = pDeDuplexOutputPipe;
    CExtPipe* rear = pDeDuplexOutputPipeRear;
    const bool exchange = InquiryData[kInqExchangeSides] & 1;
    CDeInterleave split(dwDeDuplexInterlaceSize, DuplexModeThisJob, exchange);
    // With an open page length the reader takes the rear side only after the
    // whole front page: the rear pipe grows rather than wait.
    const bool openLength = gNewScanParameter.LineNum == 0xFFFF && gNewScanParameter.HiWordLineNum == 0xFFFF;
    std::vector<uint8_t> work;
    bool discard = false;
    bool rearLost = false;  // the rear pipe could not grow: no more data this job
    for (;;) {
        ImagePacketHeader h;
        if (!ReadHeader(in, &h))
            break;
        if (h.type == kPacketImageData && h.dwSize) {
            DbgPrintf(1, "DeMuxThread: Get Image Packet size=%d", static_cast<int>(h.dwSize));
            DbgPrintf(1, "DeMuxThread: Is Last Image Packet=%d", h.blLastImagePacket);
            DbgPrintf(1, "DeMuxThread: Effective size=%d", static_cast<int>(h.dwEffectiveSize));
            if (discard || rearLost) {
                Skip(in, h.dwSize);
                continue;
            }
            const uint8_t* data = ReadPayload(in, h.dwSize, work);
            const uint32_t n = split.Split(data, h.dwSize, h.dwEffectiveSize, h.blLastImagePacket);
            h.dwSize = h.dwEffectiveSize = n;
            // Bytes of an unfinished pair wait for the page's next packet.
            if (!n && !h.dwStatus && !h.dwMessageStatus && !h.blLastImagePacket)
                continue;
            if (n && exchange)
                DbgPrintf(1, "DeMuxThread: Exchanging Front and Rear");
            if (openLength && !MakeRoom(rear, n)) {
                // The front header alone would leave its reader waiting for
                // rear bytes that never come.
                DbgPrintf(1, "DeMuxThread: Rear pipe cannot grow");
                rearLost = true;
                h.dwSize = h.dwEffectiveSize = 0;
                h.dwStatus = 127;
                h.dwStatusLong = 2006;
                Write(front, h);
                continue;
            }
            if (exchange) {
                rear->Write(n, split.Rear());
                Write(front, h, split.Front(), n);
            } else {
                Write(front, h, split.Front(), n);
                rear->Write(n, split.Rear());
            }
            continue;
        }
        DbgPrintf(1, "DeMuxThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
        split.Reset();
        Write(front, h, ReadPayload(in, h.dwSize, work), h.dwSize);
        if (h.type == kPacketReleaseUnit) {
            discard = CancelPending();
            if (h.blJobFinished)
                break;
        }
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
