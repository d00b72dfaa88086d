// What the JPEG decode and encode threads share: their job state and how they
// take in an image packet.
#pragma once

#include <cstdio>
#include <vector>

#include "DbgPrint.h"
#include "JobWorkers.h"
#include "lumetra.h"

class CodecWorker {
protected:
    // dumpForm names a page's dump file from the device name and page number.
    CodecWorker(JobWorkerContext* job, const char* thread, const char* dumpForm)
        : job_(job), thread_(thread), dumpForm_(dumpForm)
    {
        DumpName();
        DeleteDebugRawFile(dumpName_);
    }

    // Logs the packet; at a page's first one marks the side of a two-sided job
    // and clears the page's dump file. The payload, or null when it is dropped.
    uint8_t* TakeData(const ImagePacketHeader& h)
    {
        if (prevType_ != kPacketImageData) {
            if (job_->blTwoSided)
                ni_.InImage.ScanType = page_ % 2 ? 1 : 3;
            if (gdwDebugLevel > 2) {
                DumpName();
                DeleteDebugRawFile(dumpName_);
            }
        }
        DbgPrintf(2, "%s: Get Image Packet size=%d", thread_, h.dwSize);
        DbgPrintf(2, "%s: Effective size=%d", thread_, h.dwEffectiveSize);
        DbgPrintf(2, "%s: Is Last Image Packet=%d", thread_, h.blLastImagePacket);
        if (failed_ || cancelled_) {
            workerpacket::Skip(in_, h.dwSize);
            return nullptr;
        }
        return workerpacket::ReadPayload(in_, h.dwSize, buffer_);
    }

    JobWorkerContext* job_;
    NIDATA ni_ = {};
    CExtPipe* in_ = nullptr;
    CExtPipe* out_ = nullptr;
    bool failed_ = false;
    bool cancelled_ = false;
    uint32_t prevType_ = kPacketEndOfPage;
    unsigned page_ = 1;
    char dumpName_[300] = {};
    std::vector<uint8_t> buffer_;

private:
    void DumpName()
    {
        std::snprintf(dumpName_, sizeof dumpName_, dumpForm_, job_->deviceName, page_);
    }

    const char* thread_;
    const char* dumpForm_;
};
