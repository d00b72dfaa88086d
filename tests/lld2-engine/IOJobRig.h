// The I/O thread against the emulated scanner: a device item with the job
// fields, pipes and buffers the job start would give it, and the packets of a
// pipe read back as text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ExtPipe.h"
#include "IOThread.h"
#include "JobWorkers.h"
#include "Rig.h"

namespace iojob {

using Seq = std::vector<std::string>;

constexpr uint32_t kPixels = 64;  // gray, 64 bytes a line
constexpr uint32_t kTransfer = 4096;

inline CScanner* WithFeatures(std::vector<Device_Features> features)
{
    features.push_back(42);  // no calibration
    features.push_back(kFeatureListEnd);
    return new CScanner(features.data());
}

// What a pipe carried up to the job's finishing release (or the first
// release): "D<size>" data ("L" when last), "S<status>", "I" image
// information, "E<type>" with its message, "R<status>/<message>" release, "F"
// when it finishes the job; the data bytes; the last image information.
struct PipeLog {
    Seq packets;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> info;
    uint8_t infoPaper = 0;  // the paper status of that information's header

    // Data packets without a message folded: "D" for any run.
    Seq Folded() const
    {
        Seq out;
        for (const std::string& s : packets)
            if (s[0] != 'D' || s.find('m') != std::string::npos)
                out.push_back(s);
            else if (out.empty() || out.back() != "D")
                out.push_back("D");
        return out;
    }
};

// `seen` is told of each packet as it arrives.
inline PipeLog ReadPipe(CExtPipe* pipe, bool toRelease = false,
                        const std::function<void(const std::string&)>& seen = nullptr)
{
    PipeLog log;
    std::vector<uint8_t> payload;
    for (;;) {
        ImagePacketHeader h;
        workerpacket::ReadHeader(pipe, &h);
        const uint8_t* data = workerpacket::ReadPayload(pipe, h.dwSize, payload);
        const std::string message = h.lMessageStatusLong ? "m" + std::to_string(h.lMessageStatusLong) : "";
        std::string s;
        if (h.type == kPacketImageData && h.lStatusLong)
            s = "S" + std::to_string(h.lStatusLong);
        else if (h.type == kPacketImageData)
            s = (h.blLastImagePacket ? "L" : "D") + std::to_string(h.dwEffectiveSize) + message;
        else if (h.type == kPacketImageInformation)
            s = "I";
        else if (h.type == kPacketReleaseUnit)
            s = "R" + std::to_string(h.lStatusLong) + "/" + std::to_string(h.lMessageStatusLong);
        else
            s = "E" + std::to_string(h.type) + message;
        if (h.type == kPacketImageData && !h.lStatusLong)
            log.bytes.insert(log.bytes.end(), data, data + h.dwEffectiveSize);
        if (h.type == kPacketImageInformation) {
            log.info.assign(data, data + h.dwSize);
            log.infoPaper = h.bADFStatus;
        }
        if (h.blJobFinished)
            s += "F";
        log.packets.push_back(s);
        if (seen)
            seen(s);
        if (h.type == kPacketReleaseUnit && (h.blJobFinished || toRelease))
            return log;
    }
}

struct JobRig {
    JobRig(std::vector<Device_Features> features, uint32_t lines, uint16_t method, uint32_t jobPages, uint16_t ctrl,
           const scansim::InquiryRecord& inquiry, const SCANPARAMETER_UNION* base, long long rearPipe = 1LL << 16)
        : r(WithFeatures(std::move(features)), 256, inquiry)
    {
        SCANPARAMETER_UNION ap = base ? *base : rig::Params(kScanGray, 8, kPixels, method, 0, 0);
        ap.ScanMethod = method;
        ap.LineNum = lines;
        ap.JobPages = jobPages;
        ap.CtrlMode = ctrl;
        CreateQxCriticalSection(&item().CancelSection);
        CreateQxMutex(&item().PageModeMutex);
        CreateQxCondition(&item().PageModeCondition);
        r.Job(ap);
        const SCANPARAMETER_UNION dev = r.Device();
        item().dwIOTransferSize = kTransfer;
        item().qwPageSize = lines == kUnknownLength ? 0 : static_cast<int64_t>(dev.BytesPerLine) * dev.LineNum;
        item().blUnknownLength = lines == kUnknownLength;
        item().blContinuous = (ctrl & (kCtrlContinuous | kCtrlPage)) == kCtrlContinuous;
        item().pIOFrontBuffer = buffers.data();
        item().pIORearBuffer = buffers.data() + 4 * kTransfer;
        item().bMediaStatus = 1;
        // A caller that has started every page: a batch job feeds on.
        item().dwPagesStarted = 1000;
        std::snprintf(item().DeviceInformation.szDeviceName, sizeof item().DeviceInformation.szDeviceName, "dev");
        front = new CExtPipe(2, 0x8000000, 1LL << 20, 64LL << 20);
        item().pPipeSlots[kSlotFrontIO] = front;
        if (method == kMethodFeederDuplex) {
            rear = new CExtPipe(2, 0x8000000, rearPipe, rearPipe);
            item().pPipeSlots[kSlotRearIO] = rear;
        }
    }
    ~JobRig()
    {
        if (thread.joinable())
            thread.join();
        delete front;
        delete rear;
        DestroyQxCondition(&item().PageModeCondition);
        DestroyQxMutex(&item().PageModeMutex);
        DestroyQxCriticalSection(&item().CancelSection);
    }
    JobRig(const JobRig&) = delete;
    JobRig& operator=(const JobRig&) = delete;

    CScannerManagerScannerItem& item() { return r.item; }
    void Start()
    {
        thread = std::thread([this] { IOThread(&r.item); });
    }
    void Cancel()
    {
        QxSectionGuard guard(&item().CancelSection);
        item().blCancel = 1;
    }
    std::vector<std::string> Links() const
    {
        std::vector<std::string> out;
        for (const scansim::Record& rec : r.dev.transcript())
            if (rec.block[0] == 0xE6 || rec.block[0] == 0xE7)
                out.push_back((rec.block[0] == 0xE6 ? "reserve " : "release ") + std::to_string(rec.block[11]));
        return out;
    }

    rig::Rig r;
    std::vector<uint8_t> buffers = std::vector<uint8_t>(16 * kTransfer);
    CExtPipe* front = nullptr;
    CExtPipe* rear = nullptr;
    std::thread thread;
};

}  // namespace iojob
