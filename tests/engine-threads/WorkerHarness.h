// Feeds worker threads of a scan job by hand through real pipes and collects
// what they write.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "JobWorkers.h"

namespace harness {

using Bytes = std::vector<uint8_t>;

// The header and the bytes that follow it in a pipe. Drain sizes its payload read from h.dwSize,
// so a packet built by hand needs dwSize equal to payload.size().
struct Packet {
    ImagePacketHeader h = {};
    Bytes payload;
};

inline Packet Data(Bytes bytes, bool last = false, int32_t status = 0)
{
    Packet p;
    p.h.type = kPacketImageData;
    p.h.bADFStatus = 1;
    // The sizes are taken before the move below, after which bytes no longer has a dependable
    // size.
    p.h.dwSize = p.h.dwEffectiveSize = static_cast<uint32_t>(bytes.size());
    p.h.blLastImagePacket = last;
    p.h.lStatusLong = status;
    p.payload = std::move(bytes);
    return p;
}

// A packet without payload: dwSize stays 0, so a reader goes straight on to the next header.
inline Packet Mark(uint32_t type, bool finished = false, int32_t status = 0)
{
    Packet p;
    p.h.type = type;
    p.h.blJobFinished = finished;
    p.h.lStatusLong = status;
    return p;
}

inline Packet Info(uint32_t width, uint32_t height, uint32_t bytesPerLine, uint32_t mode = 0)
{
    ImageInformationPayload info = {};
    info.dwImageWidth = width;
    info.dwImageHeight = height;
    info.dwImageSize = height * bytesPerLine;
    info.dwBytesPerLine = bytesPerLine;
    info.dwImageScanMode = mode;
    // Both tables run from 1 to 64, so lastQuant1 in InfoOf reads 64 when the second table came
    // through whole.
    for (int i = 0; i < 64; ++i)
        info.bQuantTable0[i] = info.bQuantTable1[i] = static_cast<uint8_t>(i + 1);
    Packet p;
    p.h.type = kPacketImageInformation;
    p.h.dwSize = sizeof info;
    p.payload.resize(sizeof info);
    std::memcpy(p.payload.data(), &info, sizeof info);
    return p;
}

// The fields of an image-information payload, unpacked.
struct InfoFields {
    uint32_t width, height, size, bytesPerLine, mode;
    uint8_t lastQuant1;
};

inline InfoFields InfoOf(const Packet& p)
{
    ImageInformationPayload info = {};
    EXPECT_EQ(p.payload.size(), sizeof info);
    // A short payload fails the test but is not copied, so the fields come back as zeros. A longer
    // one also fails, yet its leading bytes are still unpacked.
    if (p.payload.size() >= sizeof info)
        std::memcpy(&info, p.payload.data(), sizeof info);
    return {info.dwImageWidth, info.dwImageHeight, info.dwImageSize, info.dwBytesPerLine, info.dwImageScanMode,
            info.bQuantTable1[63]};
}

// A page as the I/O thread writes it: data packets, information, end of page, release.
inline std::vector<Packet> Page(const Bytes& image, uint32_t piece, uint32_t width, uint32_t bytesPerLine,
                                bool finished)
{
    std::vector<Packet> page;
    // piece must not be 0, or the loop never advances. Ten bytes with a piece of 4 give packets of
    // 4, 4 and 2, the third marked last; an empty image gives no data packets.
    for (size_t at = 0; at < image.size(); at += piece) {
        const size_t n = std::min<size_t>(piece, image.size() - at);
        page.push_back(Data(Bytes(image.begin() + at, image.begin() + at + n), at + n == image.size()));
    }
    // The height is derived from whole lines, so bytesPerLine must not be 0 and a partial line at
    // the end isn't counted.
    page.push_back(Info(width, static_cast<uint32_t>(image.size() / bytesPerLine), bytesPerLine));
    page.push_back(Mark(kPacketEndOfPage));
    page.push_back(Mark(kPacketReleaseUnit, finished));
    return page;
}

// Repeatable test bytes. i * 7 alone repeats every 256 bytes; adding i >> 8 shifts each block, so
// misplaced blocks show up. With seed 1, byte 0 is 31 and byte 256 is 32.
inline Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
    return b;
}

class Harness {
public:
    Harness()
    {
        CreateQxCriticalSection(&section_);
        job.cancel = &cancel;
        job.cancelSection = &section_;
        std::strcpy(job.deviceName, "harness");
    }
    ~Harness() { DestroyQxCriticalSection(&section_); }

    // A pipe in the given slots.
    CExtPipe* Pipe(std::initializer_list<JobPipeSlot> slots, long long minSize = 1, long long maxSize = 0x1000000)
    {
        // The harness owns the pipes and job holds plain pointers to them. A pipe replaced in its
        // slot stays alive until the harness goes.
        pipes_.push_back(std::make_unique<CExtPipe>(2u, uint64_t(1) << 32, minSize, maxSize));
        for (JobPipeSlot s : slots)
            job.pipes[s] = pipes_.back().get();
        return pipes_.back().get();
    }

    static void Put(CExtPipe* pipe, const Packet& p)
    {
        workerpacket::Write(pipe, p.h, p.payload.data(), static_cast<uint32_t>(p.payload.size()));
    }
    static void Put(CExtPipe* pipe, const std::vector<Packet>& packets)
    {
        for (const Packet& p : packets)
            Put(pipe, p);
    }
    static void PutBytes(CExtPipe* pipe, const Bytes& b) { pipe->Write(static_cast<unsigned>(b.size()), b.data()); }

    // Every packet left in a pipe.
    static std::vector<Packet> Drain(CExtPipe* pipe)
    {
        std::vector<Packet> out;
        // Stops when less than a header is left; the check after the loop then reports stray
        // bytes. Call it once the writers are done, since a payload is read right after its
        // header.
        while (pipe->DataSize() >= static_cast<long long>(sizeof(ImagePacketHeader))) {
            Packet p;
            pipe->Read(sizeof p.h, reinterpret_cast<unsigned char*>(&p.h));
            p.payload.resize(p.h.dwSize);
            if (p.h.dwSize)
                pipe->Read(p.h.dwSize, p.payload.data());
            out.push_back(std::move(p));
        }
        EXPECT_EQ(pipe->DataSize(), 0);
        return out;
    }
    static Bytes DrainBytes(CExtPipe* pipe)
    {
        Bytes b(static_cast<size_t>(pipe->DataSize()));
        if (!b.empty())
            pipe->Read(static_cast<unsigned>(b.size()), b.data());
        return b;
    }

    // Runs a thread entry to its end.
    void Run(void* (*entry)(void*))
    {
        // The call waits for the thread, so input the worker needs must already be in its pipes
        // unless another thread feeds them. A failed assertion leaves this function, not the
        // calling test.
        QxThread thread;
        unsigned long id = 0;
        ASSERT_TRUE(CreateQxThread(&thread, entry, &job, &id));
        ASSERT_TRUE(WaitQxThread(&thread));
    }

    JobWorkerContext job;
    uint8_t cancel = 0;

private:
    QxCriticalSection section_;
    std::vector<std::unique_ptr<CExtPipe>> pipes_;
};

// Image bytes of the data packets, and their count.
inline Bytes Joined(const std::vector<Packet>& packets, unsigned* dataPackets = nullptr)
{
    // Data packets with dwSize 0 are neither joined nor counted, so the count shows how many
    // pieces carried the image.
    Bytes all;
    unsigned n = 0;
    for (const Packet& p : packets)
        if (p.h.type == kPacketImageData && p.h.dwSize) {
            all.insert(all.end(), p.payload.begin(), p.payload.end());
            ++n;
        }
    if (dataPackets)
        *dataPackets = n;
    return all;
}

// Packet types in pipe order, for checking a sequence apart from its contents.
inline std::vector<uint32_t> Types(const std::vector<Packet>& packets)
{
    std::vector<uint32_t> t;
    for (const Packet& p : packets)
        t.push_back(p.h.type);
    return t;
}

}  // namespace harness
