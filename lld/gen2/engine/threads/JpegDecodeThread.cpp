// JPEG decode thread: joins a page's device JPEG strips into one JFIF stream
// and sends the page on as raw lines, decoded strip by strip.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DbgPrint.h"
#include "DriverStatus.h"
#include "JobWorkers.h"
#include "CodecWorker.h"
#include "Lumetra.h"
#include "QXJFIFWriter.h"

using namespace workerpacket;

namespace {

// Turns a page's coded packets from a read pipe into raw lines on a decode output pipe. Data
// packets build up one JFIF record while the information and end packets are held back. The
// release packet starts the decoding; lines, information, ends and release then leave in that
// order. On a two-sided job odd pages use the front pipes and even pages the rear ones, switched
// after a release. A failure is kept in failed_, which makes the next release drop its page, apart
// from one multi-feed case.
constexpr uint32_t kMaxRecordHeight = 65535;

// Both the feature and bit 1 of CtrlMode are needed; DecodePage then crops or pads the page to
// exactly lineNum_ lines.
bool IsFixedLength(const JobWorkerContext* job) { return job->feature64 && (job->device.CtrlMode & 2); }

class DecodeWorker : CodecWorker {
public:
    explicit DecodeWorker(JobWorkerContext* job)
        : CodecWorker(job, "JpegDecodeThread", "%s-JpegDecodeSrc%03u.jpg"), dev_(job->device)
    {
        // Without feature 68 such a device sends whole JFIF pages.
        wrapping_ = job->feature68 || (job->inquiry.Data[96] & 3) != 1;
        // NewRecord takes the record height from lineNum_, so this has to be set first.
        lineNum_ = dev_.LineNum;
        NewRecord();
        remaining_ = static_cast<uint32_t>(rec_.nHeight);
        in_ = job->pipes[kSlotFrontIO];
        out_ = job->pipes[kSlotFrontJpegDecodeOut];
    }
    ~DecodeWorker() { QXJFIFFree(&rec_); }

    void Run()
    {
        ImagePacketHeader h;
        while (ReadHeader(in_, &h)) {
            // Image data of size zero falls through to Forward, where an error status it carries
            // still marks the page as failed.
            if (h.type == kPacketImageData && h.dwSize > 0) {
                // A message on the coded data goes on with the decoded page.
                if (h.lMessageStatusLong && !message_)
                    message_ = h.lMessageStatusLong;
                Data(h);
            }
            else if (h.type == kPacketImageInformation)
                Information(h);
            else if (IsEnd(h.type))
                KeepEnd(h);
            else if (h.type == kPacketReleaseUnit) {
                if (Release(h))
                    return;
            } else
                Forward(h);
            // Set after the packet is handled, so Release sees the type of the packet before it.
            prevType_ = h.type;
        }
    }

private:
    void NewRecord()
    {
        message_ = 0;
        pending_.clear();
        scanned_ = 0;
        whole_ = false;
        // The old stream is released before the next page's size goes in; the destructor does the
        // same for the last record.
        QXJFIFFree(&rec_);
        rec_.nWidth = static_cast<int>(dev_.PixelNum);
        // An unknown length is capped like the read-out's; the information sets the height.
        rec_.nHeight = static_cast<int>(std::min(lineNum_, kMaxRecordHeight));
    }

    void Data(ImagePacketHeader& h)
    {
        uint8_t* data = TakeData(h);
        if (!data)
            return;
        const uint32_t n = std::min(h.dwEffectiveSize, h.dwSize);
        // Decided on the first bytes of the page: a JPEG start marker followed by another marker's
        // FF. Once set, whole_ holds until NewRecord, so later packets that begin in mid-stream
        // are still collected.
        if (rec_.nJFIFSize == 0 && pending_.empty() && n >= 3 && data[0] == 0xFF && data[1] == 0xD8 &&
            data[2] == 0xFF)
            whole_ = true;
        if (!whole_) {
            const int ret = QXJFIFWrite(&rec_, data, static_cast<int>(n), 0);
            if (ret != QXJFIF_OK)
                WriterError(h, ret);
            return;
        }
        // Streams with headers of their own reach the writer one whole
        // stream a call, whatever the reads that brought them: each ends
        // at an end marker followed by the next one's start marker.
        pending_.insert(pending_.end(), data, data + n);
        size_t from = 0;
        // Looks for FF D9 FF D8. With the pair found at 500 and from at 0, 502 bytes are written,
        // from becomes 502 and the search goes on at 504. The last stream has no start marker
        // after it and stays pending until Information or DecodePage writes it.
        for (size_t i = std::max<size_t>(scanned_, 2); i + 3 < pending_.size(); ++i) {
            if (pending_[i] == 0xFF && pending_[i + 1] == 0xD9 && pending_[i + 2] == 0xFF && pending_[i + 3] == 0xD8) {
                if (!WritePending(h, from, i + 2 - from))
                    return;
                from = i + 2;
                i += 3;
            }
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(from));
        // The four marker bytes may be split between two packets, so the last three bytes are
        // searched again. Of 100 pending bytes, positions up to 96 were tested and the next search
        // starts at 97.
        scanned_ = pending_.size() >= 3 ? pending_.size() - 3 : 0;
    }

    // False after a writer error.
    bool WritePending(const ImagePacketHeader& h, size_t from, size_t size)
    {
        const int ret = QXJFIFWrite(&rec_, pending_.data() + from, static_cast<int>(size), 0);
        if (ret == QXJFIF_OK)
            return true;
        // The caller's offsets into pending_ are void from here, so it has to return at once on
        // false.
        pending_.clear();
        scanned_ = 0;
        WriterError(h, ret);
        return false;
    }

    // Reports the error downstream as an empty data packet with a driver status. The header is
    // taken by value because the caller's copy must keep its type and size.
    void WriterError(ImagePacketHeader h, int ret)
    {
        DbgPrintf(1, "JpegDecodeThread: QXJFIF error=%d", ret);
        h.type = kPacketImageData;
        h.dwSize = h.dwEffectiveSize = 0;
        h.lStatusLong = static_cast<int32_t>(AnalyzeQXJFIFWriterErr(ret));
        Write(out_, h);
        failed_ = true;
    }

    void Information(const ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegDecodeThread: Forward Packet (Type=%d)", h.type);
        // Held until EndPage, so that it follows the decoded lines and can still have its height
        // corrected.
        info_ = h;
        haveInfo_ = true;
        if (h.lStatusLong)
            failed_ = true;
        ReadPayload(in_, h.dwSize, infoPayload_);
        // A short payload is filled up with zeros so that the copy into the structure below stays
        // within the buffer. info_.dwSize keeps the received size, and that many bytes are sent
        // on.
        if (h.dwSize < sizeof(ImageInformationPayload)) {
            infoPayload_.resize(sizeof(ImageInformationPayload));
            std::memset(infoPayload_.data() + h.dwSize, 0, sizeof(ImageInformationPayload) - h.dwSize);
        }
        // Held data meet the writer under the record they came with.
        if (!pending_.empty() && !failed_)
            WritePending(h, 0, pending_.size());
        pending_.clear();
        scanned_ = 0;
        ImageInformationPayload info;
        std::memcpy(&info, infoPayload_.data(), sizeof info);
        // Lines per strip from the decoder's own line, not the device's field.
        const uint32_t components = dev_.BitsPerPixel >= 24 ? 3 : 1;
        // At least 1, because the next line divides by it.
        lineBytes_ = std::max<uint32_t>(1, info.dwImageWidth * components);
        // As many lines as fit a read block, rounded down to a multiple of 16. A block of 262144
        // bytes and lines of 7650 give 34, so 32 lines. The floor is 16, and 0xFFF0 is the largest
        // multiple of 16 that the codec's 16-bit field can hold.
        decodeLines_ = std::min<uint32_t>(std::max<uint32_t>(16, job_->readBlock / lineBytes_ / 16 * 16), 0xFFF0);
        // Keeps the low 16 bits, so the page height fits the 16-bit decode position.
        remaining_ = info.dwImageHeight & 0xFFFF;
        if (!failed_ && wrapping_) {
            rec_.nBitPerPixel = dev_.BitsPerPixel;
            rec_.nWidth = static_cast<int>(info.dwImageWidth);
            rec_.nHeight = static_cast<int>(remaining_);
            rec_.nResolutionX = dev_.XRes;
            rec_.nResolutionY = dev_.YRes;
            rec_.nSampling = dev_.ScanMode == 0x3000004 ? 3 : dev_.ScanMode == 0x4000004 ? 1 : 0;
            // The record stores pointers and is completed later in DecodePage, when the local info
            // is gone, so the tables are copied into members.
            std::memcpy(luma_, info.bQuantTable0, 64);
            std::memcpy(chroma_, info.bQuantTable1, 64);
            rec_.pLumaTable = luma_;
            rec_.pChromaTable = chroma_;
            ready_ = true;
        }
    }

    void KeepEnd(const ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegDecodeThread: Forward Packet (Type=%d)", h.type);
        // An end of stack is followed by the sheet's closing end of page: both go on.
        ends_.push_back(h);
        if (h.lStatusLong)
            failed_ = true;
    }

    void Forward(const ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegDecodeThread: Forward Packet (Type=%d)", h.type);
        if (h.lStatusLong) {
            DbgPrintf(1, "JpegDecodeThread: lStatusLong=%d", h.lStatusLong);
            failed_ = true;
        }
        Write(out_, h, ReadPayload(in_, h.dwSize, buffer_), h.dwSize);
    }

    // True when the job ends here.
    bool Release(const ImagePacketHeader& h)
    {
        DbgPrintf(2, "JpegDecodeThread: Forward Packet (Type=%d)", h.type);
        const bool multiFeedBoth = ((dev_.ExtParam0 >> 4) & 3) == 1;
        const bool afterEnd = IsEnd(prevType_);
        bool decode = h.lStatusLong == 0 && !failed_;
        // A multi-feed status does not cost the page when bits 4 and 5 of ExtParam0 hold 1, an end
        // packet came just before, and the header data are there if they are needed. DecodePage
        // then clears failed_ as well.
        if (!decode && h.lStatusLong == QX_MULTI_FEED && multiFeedBoth && (!wrapping_ || ready_) && afterEnd) {
            DbgPrintf(1, "JpegDecodeThread: ignore multi-feed error");
            decode = true;
        }
        if (decode) {
            DecodePage();
        } else {
            NewRecord();
            // Nothing else in this class clears the flag but DecodePage, so a dropped page leaves
            // it set for the next release too.
            failed_ = true;
        }
        for (const ImagePacketHeader& end : ends_)
            Write(out_, end);
        Write(out_, h);
        ends_.clear();
        haveInfo_ = false;
        // Both branches above have gone through NewRecord, so a page without information starts
        // from the requested length, capped at 65535.
        remaining_ = static_cast<uint32_t>(rec_.nHeight);
        cancelled_ = Cancelled(job_);
        const bool oddPage = page_ % 2 == 1;
        ++page_;
        // Tested before blJobFinished: after a front the thread must still serve the rear, even if
        // the front's release already says the job is finished.
        if (job_->blTwoSided && oddPage) {
            Side(1);
            return false;
        }
        if (h.blJobFinished)
            return true;
        if (job_->blTwoSided)
            Side(0);
        return false;
    }

    void Side(unsigned rear)
    {
        in_ = job_->pipes[rear ? kSlotRearIO : kSlotFrontIO];
        out_ = job_->pipes[rear ? kSlotRearJpegDecodeOut : kSlotFrontJpegDecodeOut];
    }

    // Sends the page's lines and, through EndPage, its information. Each way out calls EndPage,
    // which resets the codec and the record for the next page.
    void DecodePage()
    {
        failed_ = false;
        const bool fixed = IsFixedLength(job_);
        // Without information remaining_ is at most lineNum_, so this branch implies that
        // infoPayload_ was filled. The height is lowered there too, to match the lines sent.
        if (fixed && remaining_ > lineNum_) {
            remaining_ = lineNum_;
            ImageInformationPayload info;
            std::memcpy(&info, infoPayload_.data(), sizeof info);
            info.dwImageHeight = lineNum_;
            std::memcpy(infoPayload_.data(), &info, sizeof info);
        }
        ImagePacketHeader strip = {};
        strip.type = kPacketImageData;
        strip.bADFStatus = 1;
        // Goes out with the page's first data packet and is cleared after it, so the message is
        // reported once.
        strip.lMessageStatusLong = message_;
        if (!pending_.empty() && !WritePending(strip, 0, pending_.size())) {
            EndPage();
            return;
        }
        if (wrapping_) {
            DbgPrintf(2, "JpegDecodeThread: Need Add JpegHeader");
            // The closing call, with no data and the last argument 1, comes after the page's
            // strips and the fields set by Information; the decoder reads pJFIF only after it.
            const int ret = QXJFIFWrite(&rec_, nullptr, 0, 1);
            if (ret != QXJFIF_OK) {
                WriterError(strip, ret);
                EndPage();
                return;
            }
            if (gdwDebugLevel > 2)
                AppendDebugRawFile(dumpName_, rec_.pJFIF, static_cast<unsigned>(rec_.nJFIFSize));
        }
        uint32_t pad = 0;
        // A page of 3000 lines with lineNum_ 3300 gets 300 lines of padding. With bit 1 of
        // CtrlMode clear a page is cut to lineNum_ instead; with the bit set but no feature64 its
        // height stays as reported.
        if (fixed && remaining_ < lineNum_) {
            pad = lineNum_ - remaining_;
            DbgPrintf(2, "JpegDecodeThread: Need do padding lines = %d", pad);
        } else if (!(dev_.CtrlMode & 2)) {
            remaining_ = std::min(remaining_, lineNum_);
        }
        // An empty page still yields one data packet, which also carries the message.
        if (remaining_ == 0 && pad == 0) {
            Write(out_, strip);
            EndPage();
            return;
        }
        DbgPrintf(2, "JpegDecodeThread: Start decode page (%d) ------->>> Jpeg Decode Lines = %d", page_,
                  decodeLines_);
        ni_.Jpeg.JPEGDecodeLines = static_cast<uint16_t>(decodeLines_);
        ni_.Jpeg.JPEGDecodePosY = 0;
        const BGPADDINGTYPE kind = PaddingKind();
        uint32_t decoded = 0;
        // With 100 lines, strips of 32 and 50 lines of padding, this sends 32, 32, 32 and a last
        // strip of 4 decoded and 28 padding lines; the loop after it sends the other 22.
        for (unsigned number = 1; decoded < remaining_; ++number) {
            const uint32_t n = std::min(decodeLines_, remaining_ - decoded);
            DbgPrintf(2, "JpegDecodeThread: ... decoding %d", number);
            void* lines = nullptr;
            unsigned long size = static_cast<unsigned long>(rec_.nJFIFSize);
            long status = 0;
            const long ret = pLumetra->Lumetra_JpegDecoder(rec_.pJFIF, &lines, &ni_, &size, &status);
            // Strips already sent stay sent. The error follows as an empty packet, and failed_
            // keeps EndPage from sending the information.
            if (ret != 0) {
                DbgPrintf(1, "JpegDecodeThread: lLumetraRet error=%ld , lLumetraStatus = %ld", ret, status);
                strip.dwSize = strip.dwEffectiveSize = 0;
                strip.lStatusLong = QX_UNKNOWN_ERROR;
                Write(out_, strip);
                failed_ = true;
                EndPage();
                return;
            }
            if (status != 0)
                DbgPrintf(1, "JpegDecodeThread: Warning!! has lumetra status = %ld", status);
            ni_.Jpeg.JPEGDecodePosY = static_cast<uint16_t>(ni_.Jpeg.JPEGDecodePosY + n);
            decoded += n;
            // The codec's own line length replaces the estimate from Information, and the padding
            // lines below use it too.
            if (ni_.InImage.BytesPerLine)
                lineBytes_ = ni_.InImage.BytesPerLine;
            // The last strip is filled up with padding to a whole strip.
            const uint32_t fill = decoded == remaining_ ? std::min(pad, decodeLines_ - n) : 0;
            const uint64_t bytes = uint64_t(n + fill) * lineBytes_;
            if (strip_.size() < bytes)
                strip_.resize(bytes);
            // Copied out of the codec's block, which is freed below and need not have room for the
            // padding lines.
            std::memcpy(strip_.data(), lines, uint64_t(n) * lineBytes_);
            PaddingLines(strip_.data() + uint64_t(n) * lineBytes_, fill * lineBytes_, kind, &job_->inquiry,
                         dev_.ScanMode);
            pLumetra->Lumetra_JFreeMemory(lines);
            pad -= fill;
            strip.dwSize = strip.dwEffectiveSize = static_cast<uint32_t>(bytes);
            Write(out_, strip, strip_.data(), strip.dwSize);
            strip.lMessageStatusLong = 0;
        }
        while (pad) {
            const uint32_t n = std::min(pad, decodeLines_);
            const uint64_t bytes = uint64_t(n) * lineBytes_;
            if (strip_.size() < bytes)
                strip_.resize(bytes);
            PaddingLines(strip_.data(), static_cast<uint32_t>(bytes), kind, &job_->inquiry, dev_.ScanMode);
            strip.dwSize = strip.dwEffectiveSize = static_cast<uint32_t>(bytes);
            Write(out_, strip, strip_.data(), strip.dwSize);
            strip.lMessageStatusLong = 0;
            pad -= n;
        }
        EndPage();
    }

    // Two-sided jobs go by page parity, others by ScanMethod. An unlisted method keeps the
    // previous kind, which starts as front.
    BGPADDINGTYPE PaddingKind()
    {
        if (job_->blTwoSided)
            paddingKind_ = page_ % 2 ? kPaddingFront : kPaddingRear;
        else if (dev_.ScanMethod == 0)
            paddingKind_ = kPaddingFlatbed;
        else if (dev_.ScanMethod == 5)
            paddingKind_ = kPaddingRear;
        else if (dev_.ScanMethod == 1)
            paddingKind_ = kPaddingFront;
        return paddingKind_;
    }

    void EndPage()
    {
        DbgPrintf(2, "JpegDecodeThread: End decode <<<-------");
        long status = 0;
        // The call without stream or output closes the page in the codec; ni_ is passed before it
        // is cleared for the next page.
        pLumetra->Lumetra_JpegDecoder(nullptr, nullptr, &ni_, nullptr, &status);
        ni_ = NIDATA{};
        NewRecord();
        if (!failed_ && haveInfo_)
            Write(out_, info_, infoPayload_.data(), info_.dwSize);
    }

    const SCANPARAMETER_UNION& dev_;
    _JFIF rec_ = {};
    bool wrapping_ = true;
    bool ready_ = false;
    uint32_t lineNum_;
    ImagePacketHeader info_ = {};
    std::vector<ImagePacketHeader> ends_;  // the page's end packets, held until its release
    bool haveInfo_ = false;
    uint32_t lineBytes_ = 1;
    uint32_t decodeLines_ = 16;
    // Lines to decode for the page; not counted down as strips go out, DecodePage counts decoded
    // up to it.
    uint32_t remaining_ = 0;
    BGPADDINGTYPE paddingKind_ = kPaddingFront;
    uint8_t luma_[64] = {};
    uint8_t chroma_[64] = {};
    std::vector<uint8_t> infoPayload_;
    // Grows to the largest strip and is reused between pages.
    std::vector<uint8_t> strip_;
    bool whole_ = false;            // the page's data carry their own headers
    std::vector<uint8_t> pending_;  // of such data, what the writer has not had
    size_t scanned_ = 0;
    int32_t message_ = 0;  // the page's first message
};

}  // namespace

void* JpegDecodeThread(void* argument)
{
    DbgNewThread(GetCurrentQxThreadId());
    {
        // The inner block destroys the worker, and with it the record, before the thread is taken
        // off the debug list.
        DecodeWorker worker(static_cast<JobWorkerContext*>(argument));
        worker.Run();
    }
    DbgDelThread(GetCurrentQxThreadId());
    return nullptr;
}
