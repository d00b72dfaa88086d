// Image-process thread: the model's stage chains over every data packet on
// its way to the read pipes; every other packet passes unchanged.
#include <cstdint>
#include <vector>

#include "DbgPrint.h"
#include "ImageProcess.h"
#include "ScanInitial.h"
#include "SideChain.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

using namespace workerpacket;

namespace {

// What both forms share: the front pipes, the work buffer, the previous
// packet's type, and the discard (cancel) and failed flags.
struct Worker {
    Worker(CExtPipe* i, CExtPipe* o) : in(i), out(o) {}

    CExtPipe* in;
    CExtPipe* out;
    std::vector<uint8_t> work;
    uint32_t prevType = kPacketEndOfPage;
    bool discard = false;
    bool failed = false;

    void Forward(const ImagePacketHeader& h)
    {
        DbgPrintf(1, "ImageProcessThread: Forward Packet (Type=%d)", static_cast<int>(h.type));
        Write(out, h, ReadPayload(in, h.dwSize, work), h.dwSize);
        if (h.type == kPacketReleaseUnit)
            discard = CancelPending();
    }

    // The packet goes out as a status only; the job's later data are dropped.
    void Fail(ImagePacketHeader& h, uint32_t shortStatus, uint32_t longStatus)
    {
        h.dwSize = 0;
        h.dwStatus = shortStatus;
        h.dwStatusLong = longStatus;
        Write(out, h);
        failed = true;
    }

    // Runs `form` over every packet until the job's last release unit is
    // forwarded (or the input fails).
    template <class Form>
    static void Run(Form& form)
    {
        for (;;) {
            ImagePacketHeader h;
            if (!ReadHeader(form.in, &h))
                return;
            if (h.type == kPacketImageData && h.dwSize)
                form.Data(h);
            else
                form.Other(h);
            form.prevType = h.type;
            if (h.type == kPacketReleaseUnit && h.blJobFinished)
                return;
        }
    }
};

struct OneSide : Worker {
    OneSide() : Worker(pImageInputPipe, pImageOutputPipe), chain(pImageProcessObj, "IPRaw") {}

    SideChain chain;
    unsigned page = 0;

    void Data(ImagePacketHeader& h)
    {
        if (prevType != kPacketImageData)
            chain.StartPage(++page);
        DbgPrintf(1, "ImageProcessThread : Get Image Packet size=%d", static_cast<int>(h.dwSize));
        if (discard || failed) {
            Skip(in, h.dwSize);
            return;
        }
        uint8_t* result = nullptr;
        uint32_t size = 0;
        if (!chain.Run(ReadPayload(in, h.dwSize, work), h.dwSize, &result, &size)) {
            Fail(h, chain.chain->dwStatus, chain.chain->dwStatusLong);
            return;
        }
        h.dwSize = size;
        Write(out, h, result, size);
    }

    void Other(const ImagePacketHeader& h) { Forward(h); }
};

// Both sides: each front data packet's rear bytes of the same count come from
// the rear input; the rear result goes out first, as raw bytes. Both sides
// leave every page with the same byte count.
struct TwoSides : Worker {
    TwoSides()
        : Worker(pImageInputPipe, pImageOutputPipe),
          rearIn(pImageInputPipeRear),
          rearOut(pImageOutputPipeRear),
          front(pImageProcessObj, "IPRawFront"),
          rear(pImageProcessRearObj, "IPRawRear")
    {
    }

    CExtPipe* rearIn;
    CExtPipe* rearOut;
    SideChain front, rear;
    uint64_t frontTotal = 0, rearTotal = 0;  // output bytes of the page so far
    // With an open page length the reader takes the rear side only after the
    // whole front page: the rear output grows rather than wait.
    const bool growRear = blUnlimitScanLength != 0;

    void Data(ImagePacketHeader& h)
    {
        if (prevType != kPacketImageData) {
            front.StartPage(0);
            rear.StartPage(0);
        }
        const uint32_t n = h.dwSize;
        DbgPrintf(1, "ImageProcessThread : Get Image Packet size=%d", static_cast<int>(n));
        if (discard || failed) {
            Skip(rearIn, n);
            Skip(in, n);
            return;
        }
        uint8_t* result = nullptr;
        uint32_t size = 0;
        if (!rear.Run(ReadPayload(rearIn, n, work), n, &result, &size)) {
            Skip(in, n);
            Fail(h, rear.chain->dwStatus, rear.chain->dwStatusLong);
            return;
        }
        if (growRear && !MakeRoom(rearOut, size)) {
            Skip(in, n);
            Fail(h, 127, 2006);
            return;
        }
        rearOut->Write(size, result);
        rearTotal += size;
        if (!front.Run(ReadPayload(in, n, work), n, &result, &size)) {
            Fail(h, front.chain->dwStatus, front.chain->dwStatusLong);
            return;
        }
        frontTotal += size;
        const uint32_t frontZeros = h.blLastImagePacket && frontTotal < rearTotal
                                        ? static_cast<uint32_t>(rearTotal - frontTotal)
                                        : 0;
        h.dwSize = size + frontZeros;
        Write(out, h, result, size);
        WriteZeros(out, frontZeros, dwScanBufferSize);
        frontTotal += frontZeros;
        if (h.blLastImagePacket)
            EvenRear(h);
    }

    void Other(const ImagePacketHeader& h)
    {
        if (h.type == kPacketEndOfPage)
            EvenSides(h);
        Forward(h);
        if (h.type == kPacketEndOfPage) {
            frontTotal = rearTotal = 0;
            for (SideChain* side : {&front, &rear})
                if (side->chain)
                    side->chain->Reset();
        }
    }

    // Zeros to the rear output up to the front's count. A rear pipe that
    // cannot grow first fails the job, so that the reader drains both sides.
    void EvenRear(const ImagePacketHeader& h)
    {
        if (rearTotal >= frontTotal)
            return;
        const uint32_t n = static_cast<uint32_t>(frontTotal - rearTotal);
        if (growRear && !MakeRoom(rearOut, n) && !failed) {
            ImagePacketHeader status = {};
            status.bADFStatus = h.bADFStatus;
            Fail(status, 127, 2006);
        }
        WriteZeros(rearOut, n, dwScanBufferSize);
        rearTotal = frontTotal;
    }

    // A page that ends without its last data packet (an end by the page
    // limit, a cancel, a failure): the shorter side is filled with zeros, the
    // front side by a data packet of its own.
    void EvenSides(const ImagePacketHeader& end)
    {
        EvenRear(end);
        if (frontTotal >= rearTotal)
            return;
        ImagePacketHeader h = {};
        h.type = kPacketImageData;
        h.bADFStatus = end.bADFStatus;
        h.dwSize = h.dwEffectiveSize = static_cast<uint32_t>(rearTotal - frontTotal);
        h.blLastImagePacket = 1;
        Write(out, h);
        WriteZeros(out, h.dwSize, dwScanBufferSize);
        frontTotal = rearTotal;
    }
};

}  // namespace

void* ImageProcessingThread_Simplex(void*)
{
    OneSide form;
    Worker::Run(form);
    return nullptr;
}

void* ImageProcessingThread_Duplex(void*)
{
    TwoSides form;
    Worker::Run(form);
    return nullptr;
}

void* ImageProcesingThread(void* argument)
{
    DbgNewThread(GetCurrentQxThreadId());
    if (blDuplex)
        ImageProcessingThread_Duplex(argument);
    else
        ImageProcessingThread_Simplex(argument);
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
