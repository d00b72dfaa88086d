// De-interleave thread: splits the device's alternating front and rear blocks
// into the two sides' pipes and forwards every other packet.
#include <algorithm>
#include <cstring>
#include <vector>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"

using namespace workerpacket;

namespace {

// Splits `n` payload bytes holding `half` bytes of each side. Returns the
// bytes of each side written to front and rear (never past the payload).
uint32_t Split(const uint8_t* in, uint32_t n, uint32_t half, uint32_t block, unsigned mode, bool last,
               uint8_t* front, uint8_t* rear)
{
    uint32_t at = 0;
    uint32_t done = 0;
    while (done < half) {
        uint32_t c = std::min(block, half - done);
        uint32_t skip = 0;
        // A short last block: mode 3 pads the front part to a whole block.
        if (last && mode == 3 && c < block)
            skip = block - c;
        if (n - at < 2 * c + skip)
            break;
        std::memcpy(front + done, in + at, c);
        at += c + skip;
        std::memcpy(rear + done, in + at, c);
        at += c;
        done += c;
    }
    return done;
}

}  // namespace

void* DeDuplexThread(void* argument)
{
    auto* job = static_cast<JobWorkerContext*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    CExtPipe* in = job->pipes[kSlotFrontIO];
    CExtPipe* front = job->pipes[kSlotFrontDeDuplexOut];
    CExtPipe* rear = job->pipes[kSlotRearDeDuplexOut];
    const uint32_t block = std::max<uint32_t>(job->deMuxUnit, 1);
    const bool openLength = job->device.LineNum == kUnknownLength;
    std::vector<uint8_t> payload, frontBytes, rearBytes, held;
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
                Skip(in, h.dwSize);
                continue;
            }
            const uint8_t* data = ReadPayload(in, h.dwSize, payload);
            // Transfers need not end on a pair of blocks: the bytes of an
            // unfinished pair wait for the page's next packet.
            // The last packet keeps its bytes past the effective size: mode 3's
            // padding before the last rear block.
            const uint32_t effective = std::min(h.dwEffectiveSize, h.dwSize);
            const size_t before = held.size();
            held.insert(held.end(), data, data + (h.blLastImagePacket ? h.dwSize : effective));
            const uint32_t half = static_cast<uint32_t>(h.blLastImagePacket ? (before + effective) / 2
                                                                             : (before + effective) / (2 * block) * block);
            frontBytes.resize(half);
            rearBytes.resize(half);
            const uint32_t n = Split(held.data(), static_cast<uint32_t>(held.size()), half, block, job->duplexMode,
                                     h.blLastImagePacket, frontBytes.data(), rearBytes.data());
            held.erase(held.begin(), held.begin() + (h.blLastImagePacket ? held.size() : 2 * n));
            h.dwSize = h.dwEffectiveSize = n;
            if (!n && !h.lStatusLong && !h.lMessageStatusLong && !h.blLastImagePacket)
                continue;
            // With an open page length the rear side is read only after the
            // front page has ended: its pipe grows rather than wait.
            while (openLength && !rearLost && rear->FreeSize() < n) {
                if (!rear->EnlargeBuffer(n)) {
                    DbgPrintf(1, "DeMuxThread: Rear pipe cannot grow");
                    rearLost = true;
                    h.lStatusLong = QX_NO_MEMORY;
                }
            }
            Write(front, h, frontBytes.data(), n);
            if (!rearLost)
                rear->Write(n, rearBytes.data());
            continue;
        }
        DbgPrintf(2, "DeMuxThread: Forward Packet (Type=%d)", h.type);
        held.clear();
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
