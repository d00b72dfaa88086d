// Image-process thread: runs each side's stage chain over the image packets
// between two pipes and forwards every other packet.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"
#include "ReadScan.h"
#include "SideChain.h"

using namespace workerpacket;

namespace {

// Takes image packets from the input pipes, runs their bytes through a stage chain per side and
// writes the results, with corrected sizes, to the output pipes. The thread entry picks one of
// four loops from the job's flags; each loop reads a header, processes data or forwards the
// packet, and ends on a finishing release unit or when no header can be read. ImageWorker holds
// the state shared by the sides: page number, previous packet type, cancel and failure. Each Side
// counts its own output bytes, from which the image information is rewritten.
struct Side {
    // `dumpTag`: "", "Front" or "Rear".
    Side(const JobWorkerContext* job, CImageProcess* c, CExtPipe* i, CExtPipe* o, const char* dumpTag)
        : chain(c, std::string(job->deviceName) + "-IPRaw" + dumpTag, std::string(job->deviceName) + "-IPRawNome"),
          in(i), out(o)
    {
    }
    SideChain chain;
    CExtPipe* in;
    CExtPipe* out;
    uint32_t total = 0;  // output bytes of the page so far
};

// Image kind bits of the caller's scan mode; -1 leaves the field.
long InformationModeFlags(const SCANPARAMETER_UNION& ap)
{
    const uint32_t kind = ScanKind(ap.ScanMode);
    if (kind == kScanIR)
        return 0x400;
    if (kind == kScanUV)
        return 0x800;
    // Kinds above kScanUV give 0, which Rewrite stores as the mode; only -1 makes it keep the
    // value that arrived.
    if (kind > kScanUV)
        return 0;
    const uint32_t flags = ModeFlagsOf(ap.ScanMode, ap.BitsPerPixel);
    return flags ? static_cast<long>(flags) : -1;
}

class ImageWorker {
public:
    explicit ImageWorker(JobWorkerContext* job) : job_(job) {}

    // One image-data packet of a side through its chain (none: unchanged).
    void Data(Side& side, ImagePacketHeader& h)
    {
        // A data packet after any other type opens a page. prevType_ starts as end of page so that
        // the job's first data packet does so too, and each loop must update it only after the
        // packet is handled.
        if (prevType_ != kPacketImageData)
            StartPage(side);
        DbgPrintf(2, "ImageProcessThread : Get Image Packet size=%d", h.dwSize);
        // The payload has to leave the pipe even when it is not wanted, otherwise the next
        // ReadHeader would take image bytes for a header. Nothing is written for a skipped packet.
        if (cancelled_ || failed_) {
            Skip(side.in, h.dwSize);
            return;
        }
        uint8_t* out = nullptr;
        uint32_t outSize = 0;
        if (!side.chain.Run(ReadPayload(side.in, h.dwSize, buffer_), h.dwSize, &out, &outSize)) {
            Fail(side, h, side.chain.chain->lStatus);
            return;
        }
        side.total += outSize;
        // The chain may change the byte count, and the next reader takes its payload length from
        // this field, so it must hold the output size before the header is written.
        h.dwSize = outSize;
        Write(side.out, h, out, outSize);
    }

    // Any other packet, an image information rewritten to the side's output.
    void Forward(Side& side, ImagePacketHeader& h, bool iruvPage = false)
    {
        DbgPrintf(2, "ImageProcessThread: Forward Packet (Type=%d)", h.type);
        uint8_t* payload = ReadPayload(side.in, h.dwSize, buffer_);
        // A payload shorter than the structure is forwarded untouched and leaves the total
        // running. In a longer one, the bytes after the structure are kept.
        if (h.type == kPacketImageInformation && h.dwSize >= sizeof(ImageInformationPayload)) {
            ImageInformationPayload info;
            std::memcpy(&info, payload, sizeof info);
            Rewrite(info, side.total, iruvPage);
            std::memcpy(payload, &info, sizeof info);
            side.total = 0;
        }
        Write(side.out, h, payload, h.dwSize);
    }

    // Sends the packet's header without payload, carrying the error. The caller must already have
    // taken the input payload out of the pipe. failed_ is not cleared again, so data are skipped
    // for the rest of the job while other packets still pass.
    void Fail(Side& side, ImagePacketHeader& h, int32_t status)
    {
        h.dwSize = 0;
        h.lStatusLong = status;
        Write(side.out, h);
        failed_ = true;
    }

    void StartPage(Side& side) { side.chain.StartPage(page_); }

    // Called at release units only, so a cancel seen here takes effect from the following data
    // packet and does not cut a page in the middle.
    void Latch() { cancelled_ = Cancelled(job_); }

    JobWorkerContext* job_;
    std::vector<uint8_t> buffer_;
    uint32_t prevType_ = kPacketEndOfPage;
    unsigned page_ = 1;
    bool cancelled_ = false;
    bool failed_ = false;

private:
    void Rewrite(ImageInformationPayload& info, uint32_t total, bool iruvPage) const
    {
        const SCANPARAMETER_UNION& ap = job_->application;
        info.dwImageWidth = ap.PixelNum;
        info.dwImageSize = total;
        if (iruvPage) {
            // IR/UV output is counted as one byte per pixel: 8415000 bytes at 2550 pixels give
            // 3300 lines. A colour line of 7650 bytes is therefore reported as 2550, while a gray
            // line keeps its length.
            info.dwImageHeight = ap.PixelNum ? total / ap.PixelNum : 0;
            const bool gray = ap.BitsPerPixel >= 8 && ap.BitsPerPixel <= 15;
            info.dwBytesPerLine = gray ? ap.BytesPerLine : ap.BytesPerLine / 3;
            info.dwImageScanMode = 0x400;
            return;
        }
        info.dwImageHeight = ap.BytesPerLine ? total / ap.BytesPerLine : 0;
        info.dwBytesPerLine = ap.BytesPerLine;
        const long flags = InformationModeFlags(ap);
        if (flags >= 0)
            info.dwImageScanMode = static_cast<uint32_t>(flags);
    }
};

// An empty data packet, such as one that only carries a status, counts as not data and is
// forwarded with its header unchanged.
bool IsData(const ImagePacketHeader& h) { return h.type == kPacketImageData && h.dwSize > 0; }

}  // namespace

void ImageProcessingThread_Simplex(JobWorkerContext* job)
{
    ImageWorker w(job);
    Side side(job, job->frontChain, job->pipes[kSlotFrontImageIn], job->pipes[kSlotFrontImageOut], "");
    ImagePacketHeader h;
    while (ReadHeader(side.in, &h)) {
        if (IsData(h)) {
            w.Data(side, h);
        } else {
            w.Forward(side, h);
            if (h.type == kPacketReleaseUnit) {
                w.Latch();
                if (h.blJobFinished)
                    return;
            }
            // Only an end of page directly after an image information advances the page number, so
            // a further closing end of page does not count twice.
            if (h.type == kPacketEndOfPage && w.prevType_ == kPacketImageInformation)
                ++w.page_;
        }
        w.prevType_ = h.type;
    }
}

// Headers travel in the Front pipes only. The Rear pipes carry bare bytes, and each front header's
// size also says how much to take from the rear input, so both inputs must be consumed in equal
// amounts on every path.
void ImageProcessingThread_Duplex(JobWorkerContext* job)
{
    ImageWorker w(job);
    Side front(job, job->frontChain, job->pipes[kSlotFrontImageIn], job->pipes[kSlotFrontImageOut], "Front");
    Side rear(job, job->rearChain, job->pipes[kSlotRearImageIn], job->pipes[kSlotRearImageOut], "Rear");
    // The read-out takes the whole front page first unless both sides come in one call.
    const bool growRear = !job->blBothSidesInOneCall;
    // Stays set for the rest of the job: after one failure to make room the rear output gets no
    // more bytes, while the front side goes on.
    bool rearDropped = false;
    std::vector<uint8_t> rearBuffer;
    auto toRear = [&](const uint8_t* data, uint32_t n, ImagePacketHeader& h) {
        if (rearDropped)
            return;
        if (growRear && !MakeRoom(rear.out, n)) {
            rearDropped = true;
            h.lStatusLong = QX_NO_MEMORY;
            return;
        }
        rear.out->Write(n, data);
    };
    ImagePacketHeader h;
    while (ReadHeader(front.in, &h)) {
        if (IsData(h)) {
            if (w.prevType_ != kPacketImageData) {
                w.StartPage(front);
                w.StartPage(rear);
            }
            DbgPrintf(2, "ImageProcessThread : Get Image Packet size=%d", h.dwSize);
            if (w.failed_) {
                Skip(rear.in, h.dwSize);
                Skip(front.in, h.dwSize);
                w.prevType_ = h.type;
                continue;
            }
            uint8_t* rearOut = nullptr;
            uint32_t rearSize = 0;
            // The rear side runs first so that a failure in toRear can still put its status into
            // the header, which is written with the front data. On a rear failure the front
            // payload is still unread and must be skipped; on a front failure both are already
            // consumed.
            if (!rear.chain.Run(ReadPayload(rear.in, h.dwSize, rearBuffer), h.dwSize, &rearOut, &rearSize)) {
                Skip(front.in, h.dwSize);
                w.Fail(front, h, rear.chain.chain->lStatus);
                w.prevType_ = h.type;
                continue;
            }
            toRear(rearOut, rearSize, h);
            rear.total += rearSize;
            uint8_t* out = nullptr;
            uint32_t outSize = 0;
            if (!front.chain.Run(ReadPayload(front.in, h.dwSize, w.buffer_), h.dwSize, &out, &outSize)) {
                w.Fail(front, h, front.chain.chain->lStatus);
                w.prevType_ = h.type;
                continue;
            }
            front.total += outSize;
            uint32_t frontZeros = 0;
            // On the last packet the shorter side is filled with zeros to equal length. With
            // front.total 9000 and rear.total 9600, 600 zeros are added to the front; the header
            // announces them together with the data, so they must follow it at once.
            if (h.blLastImagePacket && front.total < rear.total) {
                frontZeros = rear.total - front.total;
                front.total = rear.total;
            } else if (h.blLastImagePacket && rear.total < front.total && !rearDropped) {
                const uint32_t n = front.total - rear.total;
                if (!growRear || MakeRoom(rear.out, n))
                    WriteZeros(rear.out, n, job->transferSize);
                else {
                    rearDropped = true;
                    h.lStatusLong = QX_NO_MEMORY;
                }
                rear.total = front.total;
            }
            h.dwSize = outSize + frontZeros;
            Write(front.out, h, out, outSize);
            WriteZeros(front.out, frontZeros, job->transferSize);
        } else {
            if (h.type == kPacketImageInformation)
                front.total = 0;  // this variant reports no size
            w.Forward(front, h);
            if (h.type == kPacketEndOfPage) {
                if (front.chain.chain)
                    front.chain.chain->Reset();
                if (rear.chain.chain)
                    rear.chain.chain->Reset();
                front.total = rear.total = 0;
                if (w.prevType_ == kPacketImageData)
                    ++w.page_;
            }
            if (h.type == kPacketReleaseUnit && h.blJobFinished)
                return;
        }
        w.prevType_ = h.type;
    }
}

// Here each side has its own headers. When the sides come one after the other, the loop stays on
// one pipe up to its release unit and then changes over; otherwise it reads the Front pipe only.
void ImageProcessingThread_Duplex_JpegDecode(JobWorkerContext* job)
{
    ImageWorker w(job);
    Side sides[2] = {{job, job->frontChain, job->pipes[kSlotFrontImageIn], job->pipes[kSlotFrontImageOut], ""},
                     {job, job->rearChain, job->pipes[kSlotRearImageIn], job->pipes[kSlotRearImageOut], ""}};
    const bool sideAfterSide = job->device.ScanMethod == 4;
    unsigned at = 0;
    ImagePacketHeader h;
    while (ReadHeader(sides[at].in, &h)) {
        if (IsData(h)) {
            w.Data(sides[at], h);
        } else {
            w.Forward(sides[at], h);
            if (h.type == kPacketReleaseUnit) {
                w.Latch();
                ++w.page_;
                // A finishing release unit on the front does not end the loop, because the rear
                // pipe still has to be read up to its own. The page number rises per release unit,
                // so the first sheet's sides are pages 1 and 2.
                const bool frontClosed = sideAfterSide && at == 0;
                if (h.blJobFinished && !frontClosed)
                    return;
                if (sideAfterSide)
                    at ^= 1;
            }
        }
        w.prevType_ = h.type;
    }
}

void ImageProcessingThread_SimplexWithIRUV(JobWorkerContext* job)
{
    ImageWorker w(job);
    Side side(job, nullptr, job->pipes[kSlotFrontImageIn], job->pipes[kSlotFrontImageOut], "");
    const uint32_t kind = ScanKind(job->application.ScanMode);
    unsigned state = kind == kScanIR ? 1 : kind == kScanUV ? 2 : 0;
    DbgPrintf(2, "ImageProcessThread : Init image state=%d", state);
    ImagePacketHeader h;
    while (ReadHeader(side.in, &h)) {
        // Chosen anew for each packet, since the one Side serves all passes. A state set at a
        // release unit therefore applies from the next header on.
        side.chain.chain = state == 0 ? job->frontChain : job->iruvChain;
        if (IsData(h)) {
            w.Data(side, h);
        } else {
            w.Forward(side, h, state != 0);
            if (h.type == kPacketReleaseUnit) {
                w.Latch();
                if (w.prevType_ == kPacketEndOfPage) {
                    ++w.page_;
                    // For other kinds the state runs 0, 1, 2, 0: one pass through the front chain,
                    // then two through the IR/UV chain. For kScanIR it goes from 1 to 2 and stays
                    // there; as only zero or non-zero is tested, the chain does not change.
                    state = kind == kScanIR ? 2 : kind == kScanUV ? 1 : (state + 1) % 3;
                    DbgPrintf(2, "ImageProcessThread : Set image state=%d", state);
                }
                if (h.blJobFinished)
                    return;
            }
        }
        w.prevType_ = h.type;
    }
}

void* ImageProcesingThread(void* argument)
{
    auto* job = static_cast<JobWorkerContext*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    // The order of the tests matters: IR/UV wins over two-sided, and the paired duplex loop is
    // left for jobs whose rear data have no headers of their own.
    if (job->blIRUV)
        ImageProcessingThread_SimplexWithIRUV(job);
    else if (!job->blTwoSided)
        ImageProcessingThread_Simplex(job);
    else if (job->blJpegDecodeForStages || job->blEOFDuplex || job->blHarluneDuplex)
        ImageProcessingThread_Duplex_JpegDecode(job);
    else
        ImageProcessingThread_Duplex(job);
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
