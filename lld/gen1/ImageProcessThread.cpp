// Image-process thread: the model's stage chain over every data packet on its
// way to the read pipe; every other packet passes unchanged.
#include <cstdint>
#include <vector>

#include "DbgPrint.h"
#include "ImageProcess.h"
#include "ScanInitial.h"
#include "SideChain.h"
#include "WorkerPackets.h"
#include "qxapi.h"

using namespace workerpacket;

namespace {

bool CancelLatched()
{
    QxSectionGuard guard(&csScanningStatus);
    return blCancelFlag != 0;
}

struct OneSide {
    OneSide(CExtPipe* i, CExtPipe* o, CExtPipe* rear, CImageProcess* c)
        : in(i), out(o), rearIn(rear), chain(c, "IPRaw")
    {
    }

    CExtPipe* in;
    CExtPipe* out;
    CExtPipe* rearIn;  // two-sided jobs: each data packet's rear bytes, dropped
    SideChain chain;
    std::vector<uint8_t> work;
    uint32_t prevType = kPacketEndOfPage;
    unsigned page = 0;
    bool discard = false;
    bool failed = false;

    // False once the job's last release unit is forwarded.
    bool Step()
    {
        ImagePacketHeader h;
        if (!ReadHeader(in, &h))
            return false;
        if (h.type == kPacketImageData && h.dwSize)
            Data(h);
        else
            Forward(h);
        prevType = h.type;
        return !(h.type == kPacketReleaseUnit && h.blJobFinished);
    }

    void Data(ImagePacketHeader& h)
    {
        if (prevType != kPacketImageData)
            chain.StartPage(++page);
        DbgPrintf(1, "ImageProcessThread : Get Image Packet size=%d", static_cast<int>(h.dwSize));
        if (rearIn)
            Skip(rearIn, h.dwSize);
        if (discard || failed) {
            Skip(in, h.dwSize);
            return;
        }
        uint8_t* bytes = ReadPayload(in, h.dwSize, work);
        DbgPrintf(1, "ImageProcessThread : Process start");
        uint8_t* result = nullptr;
        uint32_t size = 0;
        const bool ok = chain.Run(bytes, h.dwSize, &result, &size);
        DbgPrintf(1, "ImageProcessThread : Process end");
        if (ok) {
            h.dwSize = size;
            Write(out, h, result, size);
            return;
        }
        h.dwSize = 0;
        h.dwStatus = chain.chain->dwStatus;
        h.dwStatusLong = chain.chain->dwStatusLong;
        Write(out, h);
        failed = true;
    }

    void Forward(const ImagePacketHeader& h)
    {
        DbgPrintf(1, "ImageProcessThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
        Write(out, h, ReadPayload(in, h.dwSize, work), h.dwSize);
        if (h.type == kPacketReleaseUnit)
            discard = CancelLatched();
    }
};

void RunSide(OneSide& side)
{
    while (side.Step()) {
    }
}

}  // namespace

void* ImageProcessingThread_Simplex(void*)
{
    OneSide side(pImageInputPipe, pImageOutputPipe, nullptr, pImageProcessObj);
    RunSide(side);
    return nullptr;
}

void* ImageProcesingThread(void* argument)
{
    DbgNewThread(GetCurrentQxThreadId());
    if (!blDuplex) {
        ImageProcessingThread_Simplex(argument);
    } else {
        // No two-sided form: the job fails as a chain would, its data dropped
        // on both sides and every other packet passed on.
        OneSide side(pImageInputPipe, pImageOutputPipe, pImageInputPipeRear, nullptr);
        ImagePacketHeader h = {};
        h.dwStatus = 250;
        h.dwStatusLong = 2023;
        Write(side.out, h);
        side.failed = true;
        RunSide(side);
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
