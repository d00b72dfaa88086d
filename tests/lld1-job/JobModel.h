// The parts of a generation-1 scan job a test or benchmark scripts: a test
// model whose answers it sets, a scripted IO thread that writes packets into
// the IO pipes, and workers that forward packets from their input to their
// output. No test framework.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Scanner.h"
#include "ExtPipe.h"
#include "ScanInitial.h"
#include "WorkerPackets.h"
#include "DriverExports.h"
#include "WaitFor.h"

namespace jobrig {

// What the test model answers.
struct ModelAnswers {
    uint32_t transferSize = 0x10000;
    uint32_t lineBoundary = 1;
    uint32_t duplexMode = 0;
    uint8_t interleaved = 1;
    uint32_t unit = 2;
    uint32_t multiFeedStyle = 0;
    bool voske = false;
    int deviceMode = -1;  // derived ScanMode; -1 keeps the caller's
    int deviceMethod = -1;  // derived ScanMethod; -1 keeps the caller's
    unsigned frontStages = 0, rearStages = 0;
    uint32_t stage = kStageNoProcessing;
};

class TestModel : public CScanner {
public:
    TestModel(const Device_Features* list, const ModelAnswers& answers) : CScanner(list), a_(answers) {}
    void InitializeNewScanParameter() override
    {
        NewScanParameter = SaveScanParameter;
        if (a_.deviceMode >= 0)
            NewScanParameter.ScanMode = static_cast<uint8_t>(a_.deviceMode);
        if (a_.deviceMethod >= 0)
            NewScanParameter.ScanMethod = static_cast<uint8_t>(a_.deviceMethod);
    }
    void InitializeImageVariables() override { block_.Pixel = SaveScanParameter.PixelNum; }
    void InitializeBackgroundVariables() override {}
    void GetImageProcessVariable(unsigned side, unsigned* count, CImageProcess_InitializeParameter** steps) override
    {
        for (auto& s : list_)
            s = {a_.stage, &block_};
        *count = side == 0 ? a_.frontStages : side == 1 ? a_.rearStages : 0;
        *steps = list_;
    }
    uint32_t GetTransferSize() override { return a_.transferSize; }
    uint32_t GetLineBoundary() override { return a_.lineBoundary; }
    uint32_t GetDuplexMode(tagScanParameter*) override { return a_.duplexMode; }
    void GetDeMuxDuplexInformation(uint8_t* interleaved, uint32_t* unit) override
    {
        *interleaved = a_.interleaved;
        *unit = a_.unit;
    }
    uint32_t GetDuplexMultiFeedStyle() override { return a_.multiFeedStyle; }
    bool IsVoskeEOPStyle() override { return a_.voske; }

private:
    ModelAnswers a_;
    CImageProcess_Parameter_Pixel block_ = {};
    CImageProcess_InitializeParameter list_[2] = {};
};

inline bool Cancelled()
{
    QxSectionGuard guard(&csScanningStatus);
    return blCancelFlag != 0;
}

// One step of the scripted IO thread.
struct Step {
    enum Kind { Packet, WaitCancel, FillUntilCancel } kind = Packet;
    ImagePacketHeader h = {};
    bool rear = false;  // a data packet's bytes also go to the rear IO pipe
    bool midRead = false;  // a fill step's cancel comes inside a read: its data packet follows
    std::vector<uint8_t> payload;  // else dwSize bytes of 0x5A
};

inline Step Data(uint32_t size, bool rear = false)
{
    Step s;
    s.h.type = kPacketImageData;
    s.h.dwSize = s.h.dwEffectiveSize = size;
    s.rear = rear;
    return s;
}
inline Step Status(uint32_t shortStatus, uint32_t longStatus)
{
    Step s;
    s.h.type = kPacketImageData;
    s.h.dwStatus = shortStatus;
    s.h.dwStatusLong = longStatus;
    return s;
}
inline Step Packet(uint32_t type, uint32_t size = 0)
{
    Step s;
    s.h.type = type;
    s.h.dwSize = size;
    return s;
}
// A release unit: paper left in the feeder or not, the job over or not, and
// the page's status and message pairs.
inline Step Release(uint8_t adf, uint8_t finished, uint32_t status = 0, uint32_t statusLong = 0,
                    uint32_t message = 0, uint32_t messageLong = 0)
{
    Step s;
    s.h.type = kPacketReleaseUnit;
    s.h.bADFStatus = adf;
    s.h.blJobFinished = finished;
    s.h.dwStatus = status;
    s.h.dwStatusLong = statusLong;
    s.h.dwMessageStatus = message;
    s.h.dwMessageStatusLong = messageLong;
    return s;
}
inline Step Wait()
{
    Step s;
    s.kind = Step::WaitCancel;
    return s;
}
// Whole pages (a data packet, the end of page, a release with paper left)
// until a cancel; then, with `midRead`, the data packet of the read the
// cancel came in, and the cancel's status, end of page and last release.
inline Step Fill(uint32_t size, bool rear = false, bool midRead = false)
{
    Step s = Data(size, rear);
    s.kind = Step::FillUntilCancel;
    s.midRead = midRead;
    return s;
}

// The scripted IO thread: the steps of the current script, in order.
struct IoStub {
    static IoStub& Get()
    {
        static IoStub stub;
        return stub;
    }
    std::vector<Step> steps;
    std::atomic<unsigned> filled{0};  // pages written by a fill step
    void (*afterFirstPacket)() = nullptr;  // called once the first packet is written

    static void Write(const Step& s)
    {
        static const std::vector<uint8_t> bytes(1 << 20, 0x5A);
        ImagePacketHeader h = s.h;
        workerpacket::Write(pIOPipe, h, s.payload.empty() ? bytes.data() : s.payload.data(), h.dwSize);
        if (s.rear && pIOPipeRear)
            pIOPipeRear->Write(h.dwSize, bytes.data());
    }
    static void* Run(void*)
    {
        IoStub& stub = Get();
        bool first = true;
        for (const Step& s : stub.steps) {
            if (s.kind == Step::WaitCancel) {
                if (!waitfor::Until(Cancelled))
                    std::fprintf(stderr, "scripted IO thread: no cancel after %lld s, going on\n",
                                 static_cast<long long>(waitfor::kLimit.count()));
            } else if (s.kind == Step::FillUntilCancel) {
                while (!Cancelled()) {
                    Write(s);
                    Write(Packet(kPacketEndOfPage));
                    Write(Release(1, 0));
                    ++stub.filled;
                }
                if (s.midRead)
                    Write(s);
                Write(Status(159, 2010));
                Write(Packet(kPacketEndOfPage));
                Write(Release(1, 1, 159, 2010));
            } else {
                Write(s);
            }
            if (first && stub.afterFirstPacket)
                stub.afterFirstPacket();
            first = false;
        }
        return nullptr;
    }
};

// A worker that forwards every packet of its input to its output (and, for
// data packets, as many bytes from a rear input to a rear output, or zero
// bytes to a rear output that has no input), ending after the job's last
// release unit.
inline void Forward(CExtPipe* in, CExtPipe* out, CExtPipe* rearIn, CExtPipe* rearOut)
{
    std::vector<uint8_t> payload, rear;
    for (;;) {
        ImagePacketHeader h;
        if (!workerpacket::ReadHeader(in, &h))
            return;
        const uint8_t* bytes = workerpacket::ReadPayload(in, h.dwSize, payload);
        workerpacket::Write(out, h, bytes, h.dwSize);
        if (h.type == kPacketImageData && rearOut && h.dwSize) {
            rear.assign(h.dwSize, 0);
            if (rearIn)
                rearIn->Read(h.dwSize, rear.data());
            rearOut->Write(h.dwSize, rear.data());
        }
        if (h.type == kPacketReleaseUnit && h.blJobFinished)
            return;
    }
}

inline void* ForwardDeMux(void*)
{
    Forward(pIOPipe, pDeDuplexOutputPipe, nullptr, pDeDuplexOutputPipeRear);
    return nullptr;
}
inline void* ForwardStages(void*)
{
    Forward(pImageInputPipe, pImageOutputPipe, pImageInputPipeRear, pImageOutputPipeRear);
    return nullptr;
}
inline void* ForwardWrap(void*)
{
    Forward(pImage2InputPipe, pImage2OutputPipe, nullptr, nullptr);
    return nullptr;
}

constexpr JobWorkerEntries kRigWorkers = {IoStub::Run, ForwardDeMux, ForwardStages, ForwardWrap};

}  // namespace jobrig
