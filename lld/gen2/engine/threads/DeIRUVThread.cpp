// IR/UV separation thread: passes normal pages through and turns each IR/UV
// page into an IR page and a UV page, one after the other.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"

using namespace workerpacket;

namespace {

enum : uint32_t { kPlaneModeIR = 1024, kPlaneModeUV = 2048 };

class Separator {
public:
    explicit Separator(JobWorkerContext* job)
        : job_(job),
          in_(job->pipes[kSlotFrontIO]),
          normal_(job->pipes[kSlotIRUVMainOut]),
          ir_(job->pipes[kSlotIROut]),
          uv_(job->pipes[kSlotUVOut]),
          always_(ScanKind(job->device.ScanMode) == kScanIR || ScanKind(job->device.ScanMode) == kScanUV),
          planes_(always_)
    {
        // The pages the caller counts on: an IR-only job (format 8) gets no
        // UV page, a UV-only job (format 9) no IR page.
        const uint32_t format = ScanFormat(job->device.ScanMode);
        if (format != 9)
            out_.push_back({ir_, 1, kPlaneModeIR, "IR", {}});
        if (format != 8)
            out_.push_back({uv_, 2, kPlaneModeUV, "UV", {}});
    }

    void Run()
    {
        uint32_t previous = kPacketReleaseUnit;
        for (;;) {
            ImagePacketHeader h;
            ReadHeader(in_, &h);
            DbgPrintf(2, planes_ ? "DeIRUVThread: Image = IR + UV" : "DeIRUVThread: Image = Normal");
            if (h.type == kPacketImageData && h.dwSize) {
                if (previous != kPacketImageData)
                    StartPage();
                Data(h);
            } else {
                DbgPrintf(2, "DeIRUVThread: Forward Packet (Type=%d)", h.type);
                Forward(h);
                if (h.type == kPacketReleaseUnit) {
                    cancelled_ = Cancelled(job_);
                    if (previous == kPacketEndOfPage && !always_)
                        planes_ = !planes_;
                    if (h.blJobFinished)
                        return;
                }
            }
            previous = h.type;
        }
    }

private:
    void StartPage()
    {
        ++page_;
        carry_.clear();
        failed_ = false;
        if (gdwDebugLevel > 2)
            for (const char* plane : {"Normal", "IR", "UV"})
                DeleteDebugRawFile(DumpName(plane).c_str());
    }

    void Data(ImagePacketHeader& h)
    {
        DbgPrintf(2, "DeIRUVThread: Get Image Packet size=%d", h.dwSize);
        DbgPrintf(2, "DeIRUVThread: Effective size=%d", h.dwEffectiveSize);
        DbgPrintf(2, "DeIRUVThread: Is Last Image Packet=%d", h.blLastImagePacket);
        if (cancelled_ || failed_) {
            Skip(in_, h.dwSize);
            return;
        }
        const uint8_t* data = ReadPayload(in_, h.dwSize, payload_);
        const uint32_t valid = h.dwEffectiveSize < h.dwSize ? h.dwEffectiveSize : h.dwSize;
        if (!planes_) {
            Write(normal_, h, data, h.dwSize);
            Dump("Normal", data, valid);
            return;
        }
        // Whole lines only: a partial line waits for the next packet of the page.
        carry_.insert(carry_.end(), data, data + valid);
        const uint32_t pixels = job_->device.PixelNum;
        const size_t lines = pixels ? carry_.size() / (3 * size_t(pixels)) : 0;
        const uint32_t planeBytes = static_cast<uint32_t>(lines * pixels);
        for (PlaneOut& o : out_) {
            o.bytes.resize(planeBytes);
            for (uint32_t i = 0; i < planeBytes; ++i)
                o.bytes[i] = carry_[3 * size_t(i) + o.byte];
        }
        carry_.erase(carry_.begin(), carry_.begin() + 3 * size_t(planeBytes));
        h.dwSize = h.dwEffectiveSize = planeBytes;
        // The plane pipes are read only at the page's release: they grow rather than wait.
        bool grown = true;
        for (PlaneOut& o : out_)
            grown = grown && GrowFor(o.pipe, planeBytes);
        if (!grown) {
            DbgPrintf(1, "DeIRUVThread: IR/UV pipes cannot grow");
            failed_ = true;
            h.dwSize = h.dwEffectiveSize = 0;
            h.lStatusLong = QX_NO_MEMORY;
            for (PlaneOut& o : out_)
                Write(o.pipe, h);
            return;
        }
        for (PlaneOut& o : out_) {
            Write(o.pipe, h, o.bytes.data(), planeBytes);
            Dump(o.name, o.bytes.data(), planeBytes);
        }
    }

    void Forward(ImagePacketHeader& h)
    {
        uint8_t* data = ReadPayload(in_, h.dwSize, payload_);
        if (!planes_) {
            Write(normal_, h, data, h.dwSize);
            return;
        }
        switch (h.type) {
        case kPacketImageInformation:
            if (h.dwSize >= sizeof(ImageInformationPayload)) {
                ImageInformationPayload info;
                std::memcpy(&info, data, sizeof info);
                info.dwImageSize /= 3;
                info.dwBytesPerLine /= 3;
                for (PlaneOut& o : out_) {
                    info.dwImageScanMode = o.scanMode;
                    std::memcpy(data, &info, sizeof info);
                    PlaneWrite(o.pipe, h, data);
                }
            } else {
                for (PlaneOut& o : out_)
                    PlaneWrite(o.pipe, h, data);
            }
            break;
        case kPacketReleaseUnit: {
            // Each plane page but the last is closed by a release that
            // announces another sheet.
            ImagePacketHeader first = h;
            first.blJobFinished = 0;
            first.bADFStatus = 1;
            for (size_t i = 0; i < out_.size(); ++i)
                PlaneWrite(out_[i].pipe, i + 1 < out_.size() ? first : h, nullptr);
            for (PlaneOut& o : out_)
                MovePage(o.pipe);
            break;
        }
        default:
            for (PlaneOut& o : out_)
                PlaneWrite(o.pipe, h, data);
            break;
        }
    }

    void PlaneWrite(CExtPipe* pipe, const ImagePacketHeader& h, const uint8_t* data)
    {
        GrowFor(pipe, h.dwSize);
        Write(pipe, h, data, h.dwSize);
    }

    // Packets of one plane page into the main output, up to and including its release.
    void MovePage(CExtPipe* from)
    {
        for (;;) {
            ImagePacketHeader h;
            ReadHeader(from, &h);
            Write(normal_, h, ReadPayload(from, h.dwSize, move_), h.dwSize);
            if (h.type == kPacketReleaseUnit)
                return;
        }
    }

    std::string DumpName(const char* plane) const
    {
        char name[sizeof job_->deviceName + 48];
        std::snprintf(name, sizeof name, "%s-DeIRUVRaw%03u_%s.raw", job_->deviceName, page_, plane);
        return name;
    }

    void Dump(const char* plane, const uint8_t* data, uint32_t n) const
    {
        if (gdwDebugLevel > 2 && n)
            AppendDebugRawFile(DumpName(plane).c_str(), data, n);
    }

    // A plane the job delivers: its pipe, its byte of a pixel, its scan mode.
    struct PlaneOut {
        CExtPipe* pipe;
        unsigned byte;
        uint32_t scanMode;
        const char* name;
        std::vector<uint8_t> bytes;
    };

    JobWorkerContext* job_;
    CExtPipe* in_;
    CExtPipe* normal_;
    CExtPipe* ir_;
    CExtPipe* uv_;
    const bool always_;  // the device scans nothing but IR/UV pages
    bool planes_;        // the current page is an IR/UV page
    bool cancelled_ = false;
    bool failed_ = false;  // the plane pipes could not grow: the page's data are dropped
    unsigned page_ = 0;
    std::vector<PlaneOut> out_;
    std::vector<uint8_t> payload_, move_, carry_;
};

}  // namespace

void* DeIRUVThread(void* argument)
{
    auto* job = static_cast<JobWorkerContext*>(argument);
    DbgNewThread(GetCurrentQxThreadId());
    Separator(job).Run();
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
