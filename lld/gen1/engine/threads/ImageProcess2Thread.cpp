// JFIF wrapping thread: the device's JPEG data of each page joined into one
// JFIF stream, sent at the page's end in transfer-sized data packets followed
// by the page's JPEG information; every other packet passes unchanged.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Scanner.h"
#include "DbgPrint.h"
#include "QXJFIFWriter.h"
#include "ScanInitial.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

using namespace workerpacket;

namespace {

constexpr Device_Features kFeatureJfifWrap = 67;

bool Dumping() { return gdwDebugLevel > 2; }

// Luminance sampling of the device JPEG modes.
int SamplingOf(uint8_t scanMode)
{
    return scanMode == 7 ? 3 : scanMode == 8 ? 1 : 0;
}

class Wrap {
public:
    Wrap()
        : in_(pImage2InputPipe),
          out_(pImage2OutputPipe),
          p_(gNewScanParameter),
          wrapping_(blScanJpegModes && pScanner && pScanner->GetFeature(kFeatureJfifWrap))
    {
    }
    ~Wrap() { QXJFIFFree(&record_); }

    // False once the job's last release unit is forwarded.
    bool Step()
    {
        ImagePacketHeader h;
        if (!ReadHeader(in_, &h))
            return false;
        if (h.type == kPacketImageData)
            Data(h);
        else if (h.type == kPacketJpegInformation && h.dwSize && wrapping_)
            KeepInformation(h);
        else
            Other(h);
        prevType_ = h.type;
        return !(h.type == kPacketReleaseUnit && h.blJobFinished);
    }

private:
    void Data(ImagePacketHeader& h)
    {
        if (prevType_ != kPacketImageData) {
            ++page_;
            if (Dumping()) {
                std::snprintf(dump_, sizeof dump_, wrapping_ ? "IP2RawFront%03u.jpg" : "IP2RawFront%03u.raw", page_);
                DeleteDebugRawFile(dump_);
            }
        }
        DbgPrintf(1, "ImageProcess2Thread: Get Image Packet Size = %d", static_cast<int>(h.dwSize));
        DbgPrintf(1, "ImageProcess2Thread: Get Image Packet Effective Size = %d", static_cast<int>(h.dwEffectiveSize));
        if (!h.dwSize) {
            // A status travels on to the reader like any other worker's.
            if (h.dwStatus)
                Write(out_, h);
            return;
        }
        if (discard_ || failed_) {
            Skip(in_, h.dwSize);
            return;
        }
        uint8_t* bytes = ReadPayload(in_, h.dwSize, work_);
        if (!wrapping_) {
            if (Dumping())
                AppendDebugRawFile(dump_, bytes, h.dwSize);
            Write(out_, h, bytes, h.dwSize);
            return;
        }
        lastData_ = h;
        const uint32_t size = std::min(h.dwEffectiveSize, h.dwSize);
        if (QXJFIFWrite(&record_, bytes, static_cast<int>(size), 0) != QXJFIF_OK) {
            h.dwSize = 0;
            h.dwStatus = 157;
            h.dwStatusLong = 2010;
            Write(out_, h);
            failed_ = true;
        }
    }

    // Held until the page's stream has gone out.
    void KeepInformation(const ImagePacketHeader& h)
    {
        info_ = h;
        const uint8_t* bytes = ReadPayload(in_, h.dwSize, work_);
        std::memset(&infoPayload_, 0, sizeof infoPayload_);
        std::memcpy(&infoPayload_, bytes, std::min<size_t>(h.dwSize, sizeof infoPayload_));
        info_.dwSize = info_.dwEffectiveSize = sizeof infoPayload_;
        haveInfo_ = true;
    }

    void Other(ImagePacketHeader& h)
    {
        if (h.type == kPacketEndOfPage && wrapping_)
            EndPage(h);
        DbgPrintf(1, "ImageProcess2Thread: Forward Packet Type = %d", static_cast<int>(h.type));
        Write(out_, h, ReadPayload(in_, h.dwSize, work_), h.dwSize);
        if (h.type == kPacketReleaseUnit) {
            discard_ = CancelPending();
            if (h.blJobFinished)
                QXJFIFFree(&record_);
        }
    }

    // The page's stream with its header, cut into data packets, then the
    // kept JPEG information. A failed page sends no stream.
    void EndPage(ImagePacketHeader& end)
    {
        if (record_.pJFIF && record_.nJFIFSize > 0 && !failed_) {
            record_.nBitPerPixel = p_.BitPerPixel;
            record_.nWidth = static_cast<int>(infoPayload_.dwImageWidth);
            record_.nHeight = static_cast<int>(infoPayload_.dwImageHeight);
            record_.nResolutionX = p_.XRes;
            record_.nResolutionY = p_.YRes;
            record_.nSampling = SamplingOf(p_.ScanMode);
            record_.pLumaTable = infoPayload_.bQuantTable0;
            record_.pChromaTable = infoPayload_.bQuantTable1;
            if (QXJFIFWrite(&record_, nullptr, 0, 1) == QXJFIF_OK) {
                if (Dumping())
                    AppendDebugRawFile(dump_, record_.pJFIF, static_cast<unsigned>(record_.nJFIFSize));
                Cut(record_.pJFIF, static_cast<uint32_t>(record_.nJFIFSize));
            } else {
                end.dwStatus = 157;
                end.dwStatusLong = 2010;
                failed_ = true;
            }
        }
        if (haveInfo_) {
            Write(out_, info_, reinterpret_cast<const uint8_t*>(&infoPayload_), info_.dwSize);
            haveInfo_ = false;
        }
        QXJFIFFree(&record_);
    }

    // Pieces of whole lines of pixels within one device read; a read shorter
    // than a line, or no line width, gives pieces of one read.
    void Cut(const uint8_t* stream, uint32_t size)
    {
        uint32_t piece = p_.PixelNum ? dwDefaultIOSize / p_.PixelNum * p_.PixelNum : 0;
        if (!piece)
            piece = std::max<uint32_t>(dwDefaultIOSize, 1);
        ImagePacketHeader h = lastData_;
        for (uint32_t at = 0; at < size;) {
            const uint32_t n = std::min(piece, size - at);
            h.dwSize = h.dwEffectiveSize = n;
            h.blLastImagePacket = n < piece;
            Write(out_, h, stream + at, n);
            at += n;
        }
    }

    CExtPipe* in_;
    CExtPipe* out_;
    const tagScanParameter p_;
    const bool wrapping_;  // device JPEG on a model that wraps it
    std::vector<uint8_t> work_;
    _JFIF record_ = {};
    ImagePacketHeader lastData_ = {};
    ImagePacketHeader info_ = {};
    JpegInformationPayload infoPayload_ = {};
    bool haveInfo_ = false;
    bool discard_ = false;
    bool failed_ = false;
    unsigned page_ = 0;
    uint32_t prevType_ = kPacketEndOfPage;
    char dump_[256] = {};
};

}  // namespace

void* ImageProcess2Thread_Simplex(void*)
{
    Wrap wrap;
    while (wrap.Step()) {
    }
    return nullptr;
}

// No plan runs the wrapping thread in a two-sided job.
void* ImageProcess2Thread_Duplex(void*) { return nullptr; }

void* ImageProcess2Thread(void* argument)
{
    DbgNewThread(GetCurrentQxThreadId());
    if (blDuplex)
        ImageProcess2Thread_Duplex(argument);
    else
        ImageProcess2Thread_Simplex(argument);
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
