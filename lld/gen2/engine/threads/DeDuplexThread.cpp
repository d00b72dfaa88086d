// De-interleave thread: splits the device's alternating front and rear blocks
// into the two sides' pipes and forwards every other packet.
#include <vector>

#include "DbgPrint.h"
#include "DeInterleave.h"
#include "DriverStatus.h"
#include "JobWorkers.h"

using namespace workerpacket;

// Runs the loop that takes packets from the device pipe until a release packet says the job is
// finished. Image packets go through CDeInterleave, which yields equally many bytes for both
// sides. Headers and all other packets go to the front pipe alone; the rear pipe gets bare image
// bytes, so its reader cannot learn of ends or errors from it.
void* DeDuplexThread(void* argument)
{
    auto* job = static_cast<JobWorkerContext*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    CExtPipe* in = job->pipes[kSlotFrontIO];
    CExtPipe* front = job->pipes[kSlotFrontDeDuplexOut];
    CExtPipe* rear = job->pipes[kSlotRearDeDuplexOut];
    CDeInterleave split(job->deMuxUnit, job->duplexMode, false);
    const bool openLength = job->device.LineNum == kUnknownLength;
    std::vector<uint8_t> payload;
    bool cancelled = false;
    bool rearLost = false;
    for (;;) {
        ImagePacketHeader h;
        ReadHeader(in, &h);
        if (h.type == kPacketImageData && h.dwSize) {
            DbgPrintf(2, "DeMuxThread: Get Image Packet size=%d", h.dwSize);
            DbgPrintf(2, "DeMuxThread: Is Last Image Packet=%d", h.blLastImagePacket);
            DbgPrintf(2, "DeMuxThread: Effective size=%d", h.dwEffectiveSize);
            if (cancelled) {
                // The payload must still be taken out, or the next ReadHeader would read image
                // bytes as a header.
                Skip(in, h.dwSize);
                continue;
            }
            const uint8_t* data = ReadPayload(in, h.dwSize, payload);
            const uint32_t n = split.Split(data, h.dwSize, h.dwEffectiveSize, h.blLastImagePacket);
            // The header now gives the size per side: if Split yields 4096, the front gets the
            // header and 4096 bytes, the rear 4096 bytes.
            h.dwSize = h.dwEffectiveSize = n;
            if (!n && !h.lStatusLong && !h.lMessageStatusLong && !h.blLastImagePacket)
                continue;
            // With an open page length the rear side is read only after the
            // front page has ended: its pipe grows rather than wait.
            while (openLength && !rearLost && rear->FreeSize() < n) {
                if (!rear->EnlargeBuffer(n)) {
                    DbgPrintf(1, "DeMuxThread: Rear pipe cannot grow");
                    rearLost = true;
                    // The error travels in the front header. Front data still flows, while the
                    // rear gets nothing more.
                    h.lStatusLong = QX_NO_MEMORY;
                }
            }
            Write(front, h, split.Front(), n);
            if (!rearLost)
                rear->Write(n, split.Rear());
            continue;
        }
        DbgPrintf(2, "DeMuxThread: Forward Packet (Type=%d)", h.type);
        // Bytes held over from one page must not mix with the next.
        split.Reset();
        Write(front, h, ReadPayload(in, h.dwSize, payload), h.dwSize);
        if (h.type == kPacketReleaseUnit) {
            cancelled = Cancelled(job);
            if (h.blJobFinished)
                break;
        }
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
