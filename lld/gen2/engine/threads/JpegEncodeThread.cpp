// JPEG encode thread: collects a page's raw lines in the codec's crop
// pipeline and sends the page on as JPEG in transfer-size packets.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"
#include "CodecWorker.h"
#include "Lumetra.h"

using namespace workerpacket;

namespace {

// Feeds a page's raw lines to the codec and, when the information packet arrives, fetches the
// finished JPEG and sends it in pieces ahead of that information. Other packets pass straight
// through, and the release closes the page in the codec. The settings are built once from the
// application's scan parameters and live in ni_, which the codec calls share. A codec failure sets
// failed_, after which Information no longer asks for a JPEG, but information and release packets
// still go on. Two-sided jobs switch both pipes after a release.
constexpr long kCodecNoOutput = -1036;

// The page's status for a failed codec call: out of memory where the codec had no
// block for the page's bytes, any other failure unknown.
long FailureStatus(long ret, long status)
{
    return ret == -4001 && status == -1012 ? QX_NO_MEMORY : QX_UNKNOWN_ERROR;
}

// One row ties a scan mode of the application to the codec's input mode, output mode and JPEG
// quality.
struct EncodeForm {
    uint32_t scanMode;
    uint8_t inMode;
    uint16_t outMode;
    uint8_t quality;
};

const EncodeForm kEncodeForms[] = {
    {0x3000004, 4, 0x2004, 0x3A},
    {0x4000004, 4, 0x2004, 0x1A},
    {0x5000004, 4, 0x2004, 0x0A},
    {0x6000002, 2, 0x2002, 0x0A},
};
// Used when no row matches the scan mode.
const EncodeForm kOtherForm = {0, 0, 0x2000, 0x0A};

class EncodeWorker : CodecWorker {
public:
    explicit EncodeWorker(JobWorkerContext* job)
        : CodecWorker(job, "JpegEncodeThread", "%s-JpegEncodeSrc%03u.raw")
    {
        const SCANPARAMETER_UNION& ap = job->application;
        EncodeForm form = kOtherForm;
        // The scan modes in the table are distinct, so at most one row replaces the default and
        // the loop needs no early exit.
        for (const EncodeForm& f : kEncodeForms)
            if (f.scanMode == ap.ScanMode)
                form = f;
        base_.InImage.ScanType = 1;
        base_.InImage.ScanMode = form.inMode;
        base_.OutImage.OutMode = form.outMode;
        base_.OutImage.Gray.JPEGQuality = base_.OutImage.Color.JPEGQuality = form.quality;
        base_.OutImage.Gray.Compression = base_.OutImage.Color.Compression = 2;
        base_.InImage.BitsPerPixel = ap.BitsPerPixel;
        // Depths from 8 to 15 bits count as one sample: 8-bit gray gives 1, 24-bit colour gives 3.
        base_.InImage.SamplePerPixel = ap.BitsPerPixel >= 8 && ap.BitsPerPixel <= 15 ? 1 : 3;
        base_.InImage.Pixel = ap.PixelNum;
        base_.InImage.XRes = ap.XRes;
        base_.InImage.YRes = ap.YRes;
        base_.InImage.BytesPerLine = ap.BytesPerLine;
        // Has to follow the settings above and precede LogSettings, which prints ni_.
        ni_ = base_;
        LogSettings();
        Side(0);
    }

    void Run()
    {
        ImagePacketHeader h;
        while (ReadHeader(in_, &h)) {
            // Empty data packets take the last branch and pass on unchanged, so an error status
            // from the thread before still gets through.
            if (h.type == kPacketImageData && h.dwSize > 0) {
                Data(h);
            } else if (h.type == kPacketImageInformation) {
                Information(h);
            } else if (h.type == kPacketReleaseUnit) {
                if (Release(h))
                    return;
            } else {
                DbgPrintf(2, "JpegEncodeThread: Forward Packet (Type=%d)", h.type);
                Write(out_, h, ReadPayload(in_, h.dwSize, buffer_), h.dwSize);
            }
            prevType_ = h.type;
        }
    }

private:
    void LogSettings() const
    {
        const char* line = "JpegEncodeThread: =====================================";
        DbgPrintf(2, "%s", line);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.ScanType = %d", ni_.InImage.ScanType);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.ScanMode = %d", ni_.InImage.ScanMode);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.BitsPerPixel = %d", ni_.InImage.BitsPerPixel);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.SamplePerPixel = %d", ni_.InImage.SamplePerPixel);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.Pixel = %d", ni_.InImage.Pixel);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.Line = %d", ni_.InImage.Line);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.XRes = %d", ni_.InImage.XRes);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.YRes = %d", ni_.InImage.YRes);
        DbgPrintf(2, "JpegEncodeThread: Ni.InImage.BytesPerLine = %d", ni_.InImage.BytesPerLine);
        DbgPrintf(2, "JpegEncodeThread: Ni.OutImage.OutMode = %d", ni_.OutImage.OutMode);
        DbgPrintf(2, "JpegEncodeThread: Ni.OutImage.Gray.Compression = %d", ni_.OutImage.Gray.Compression);
        DbgPrintf(2, "JpegEncodeThread: Ni.OutImage.Gray.JPEGQuality = %d", ni_.OutImage.Gray.JPEGQuality);
        DbgPrintf(2, "JpegEncodeThread: Ni.OutImage.Color.Compression = %d", ni_.OutImage.Color.Compression);
        DbgPrintf(2, "JpegEncodeThread: Ni.OutImage.Color.JPEGQuality = %d", ni_.OutImage.Color.JPEGQuality);
        DbgPrintf(2, "%s", line);
    }

    // Input and output change together. The input is the image-process output when the stages work
    // on decoded lines, otherwise the decoder's output directly.
    void Side(unsigned rear)
    {
        const bool stages = job_->blJpegDecodeForStages;
        in_ = job_->pipes[rear ? (stages ? kSlotRearImageOut : kSlotRearJpegDecodeOut)
                                : (stages ? kSlotFrontImageOut : kSlotFrontJpegDecodeOut)];
        out_ = job_->pipes[rear ? kSlotRearJpegEncodeOut : kSlotFrontJpegEncodeOut];
    }

    static ImagePacketHeader EmptyData()
    {
        ImagePacketHeader h = {};
        h.type = kPacketImageData;
        h.bADFStatus = 1;
        return h;
    }

    // Adds one packet of lines to the codec's page. No output pointers are passed, so nothing is
    // sent here unless the call fails.
    void Data(const ImagePacketHeader& h)
    {
        uint8_t* data = TakeData(h);
        if (!data)
            return;
        if (gdwDebugLevel > 2)
            AppendDebugRawFile(dumpName_, data, h.dwSize);
        // The codec is told the line count of this packet, not of the page: 30600 bytes at 7650 a
        // line make 4. A zero line length gives 0 instead of a division by zero.
        ni_.InImage.Line = ni_.InImage.BytesPerLine ? h.dwSize / ni_.InImage.BytesPerLine : 0;
        DbgPrintf(2, "JpegEncodeThread: encode lines = %d", ni_.InImage.Line);
        long status = 0;
        const long ret = pLumetra->Lumetra_JpegCrop(data, nullptr, &ni_, nullptr, &status, 0, nullptr);
        if (ret != 0) {
            // The page is lost; the thread stays so that every end still passes.
            DbgPrintf(1, "JpegEncodeThread: lLumetraRet error=%ld , lLumetraStatus = %ld", ret, status);
            ImagePacketHeader e = EmptyData();
            e.lStatusLong = FailureStatus(ret, status);
            Write(out_, e);
            failed_ = true;
        }
    }

    // Ends the page's data: fetches the JPEG, sends it, then sends the information with the final
    // height and size. The header is not const because a failed fetch puts its status there.
    void Information(ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegEncodeThread: Forward Packet (Type=%d)", h.type);
        std::vector<uint8_t>& payload = info_;
        ReadPayload(in_, h.dwSize, payload);
        ImageInformationPayload info = {};
        // Copies no more than was received; fields beyond a short payload stay zero.
        std::memcpy(&info, payload.data(), std::min<size_t>(h.dwSize, sizeof info));
        uint64_t jpegSize = 0;
        // A page without lines gets one empty data packet, and the codec is not asked for a
        // stream.
        if (info.dwImageHeight == 0) {
            Write(out_, EmptyData());
        } else if (!failed_) {
            void* jpeg = nullptr;
            unsigned long size = 0;
            long status = 0;
            long height = 0;
            // No input but output pointers: this form of the call returns the JPEG of the lines
            // collected so far.
            const long ret = pLumetra->Lumetra_JpegCrop(nullptr, &jpeg, &ni_, &size, &status, 0, &height);
            // A no-output status is a failure even when the return value is 0, as there would be
            // no JPEG to send.
            if (ret != 0 || status == kCodecNoOutput) {
                DbgPrintf(1, "JpegEncodeThread: lLumetraRet error=%ld , lLumetraStatus = %ld", ret, status);
                DbgPrintf(1, "JpegEncodeThread: encode result , lDesJpegHeight = %ld", height);
                h.lStatusLong = FailureStatus(ret, status);
                failed_ = true;
            } else {
                if (status != 0)
                    DbgPrintf(1, "JpegEncodeThread: Warning!! has lumetra status = %ld", status);
                DbgPrintf(2, "JpegEncodeThread: encode result , lDesJpegHeight = %ld", height);
                // The codec's height replaces the one from the scan, so the information agrees
                // with the JPEG.
                info.dwImageHeight = static_cast<uint32_t>(height);
                jpegSize = size;
                SendJpeg(static_cast<const uint8_t*>(jpeg), size);
            }
            // Freed after SendJpeg has read it, and on the failure path as well if the codec left
            // a block.
            if (jpeg)
                pLumetra->Lumetra_JFreeMemory(jpeg);
        }
        // Stays 0 for an empty or failed page, so the reader is told of no JPEG bytes.
        info.dwImageSize = static_cast<uint32_t>(jpegSize);
        // A payload too short for the structure goes on as it came, without the new height and
        // size.
        if (h.dwSize >= sizeof info)
            std::memcpy(payload.data(), &info, sizeof info);
        Write(out_, h, payload.data(), h.dwSize);
    }

    void SendJpeg(const uint8_t* jpeg, uint64_t size)
    {
        // A transfer size of 0 falls back to 262144 bytes, which also keeps the loop advancing. A
        // JPEG of 600000 bytes then leaves as 262144, 262144 and 75712.
        const uint32_t piece = job_->transferSize ? job_->transferSize : 0x40000;
        for (uint64_t at = 0; at < size;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, size - at));
            ImagePacketHeader p = EmptyData();
            p.dwSize = p.dwEffectiveSize = n;
            Write(out_, p, jpeg + at, n);
            at += n;
        }
    }

    // True when the job ends here.
    bool Release(const ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegEncodeThread: Forward Packet (Type=%d)", h.type);
        Write(out_, h);
        cancelled_ = Cancelled(job_);
        long status = 0;
        // Neither input nor output: closes the page in the codec, failed or not, before lines of
        // the next page arrive.
        pLumetra->Lumetra_JpegCrop(nullptr, nullptr, &ni_, nullptr, &status, 0, nullptr);
        const bool oddPage = page_ % 2 == 1;
        // On a two-sided job the finish flag counts only on an even page, the rear; on a front the
        // thread goes on to serve the other side.
        if (h.blJobFinished && (!job_->blTwoSided || !oddPage))
            return true;
        if (job_->blTwoSided)
            Side(oddPage ? 1 : 0);
        ++page_;
        return false;
    }

    NIDATA base_ = {};
    std::vector<uint8_t> info_;
};

}  // namespace

void* JpegEncodeThread(void* argument)
{
    DbgNewThread(GetCurrentQxThreadId());
    {
        // Scoped so that the worker is destroyed while the thread is still on the debug list.
        EncodeWorker worker(static_cast<JobWorkerContext*>(argument));
        worker.Run();
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
