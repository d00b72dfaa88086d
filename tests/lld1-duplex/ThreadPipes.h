// Packets in and out of one generation-1 worker run between test pipes: the
// input written whole before the worker runs on the test's thread, the
// outputs read back after it has forwarded the job's last release unit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Interleaved.h"
#include "ScanInitial.h"
#include "TestGeneration.h"
#include "WorkerPackets.h"
#include "DriverExports.h"

namespace thread1 {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNoLimit = 1ULL << 40;

struct Packet {
    ImagePacketHeader h;
    Bytes payload;
};

using interleaved::Pattern;
inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A data packet of `payload`, the last of its page or not; `effective` 0
// counts the whole payload.
inline Packet D(const Bytes& payload, bool last = false, uint32_t effective = 0)
{
    Packet p = {};
    p.h.type = kPacketImageData;
    p.h.dwSize = static_cast<uint32_t>(payload.size());
    p.h.dwEffectiveSize = effective ? effective : p.h.dwSize;
    p.h.bADFStatus = 1;
    p.h.blLastImagePacket = last;
    p.payload = payload;
    return p;
}
inline Packet P(uint32_t type, uint8_t finished = 0, const Bytes& payload = {})
{
    Packet p = {};
    p.h.type = type;
    p.h.blJobFinished = finished;
    p.h.dwSize = static_cast<uint32_t>(payload.size());
    p.payload = payload;
    return p;
}
// A status-only data packet.
inline Packet S(uint32_t shortStatus, uint32_t longStatus)
{
    Packet p = P(kPacketImageData);
    p.h.dwStatus = shortStatus;
    p.h.dwStatusLong = longStatus;
    return p;
}

inline void Put(CExtPipe* pipe, const std::vector<Packet>& packets)
{
    for (const Packet& p : packets)
        workerpacket::Write(pipe, p.h, p.payload.data(), static_cast<uint32_t>(p.payload.size()));
}
// Packets up to the job's last release unit; the pipe is then empty.
inline std::vector<Packet> Drain(CExtPipe* pipe)
{
    std::vector<Packet> out;
    do {
        Packet p;
        EXPECT_TRUE(workerpacket::ReadHeader(pipe, &p.h));
        p.payload.resize(p.h.dwSize);
        if (p.h.dwSize)
            pipe->Read(p.h.dwSize, p.payload.data());
        out.push_back(p);
    } while (!(out.back().h.type == kPacketReleaseUnit && out.back().h.blJobFinished));
    EXPECT_EQ(pipe->DataSize(), 0);
    return out;
}
inline Bytes DrainBytes(CExtPipe* pipe)
{
    Bytes b(static_cast<size_t>(pipe->DataSize()));
    if (!b.empty())
        pipe->Read(static_cast<unsigned>(b.size()), b.data());
    return b;
}
inline std::vector<uint32_t> Types(const std::vector<Packet>& packets)
{
    std::vector<uint32_t> types;
    for (const Packet& p : packets)
        types.push_back(p.h.type);
    return types;
}
// The payloads of the data packets, joined.
inline Bytes Joined(const std::vector<Packet>& packets)
{
    Bytes b;
    for (const Packet& p : packets)
        if (p.h.type == kPacketImageData)
            b = Cat(b, p.payload);
    return b;
}
inline void SetCancel(uint8_t value)
{
    QxSectionGuard guard(&csScanningStatus);
    blCancelFlag = value;
}
inline std::unique_ptr<TestPipe> MemoryPipe(long long minSize = 1 << 20, long long maxSize = 64 << 20)
{
    return std::make_unique<TestPipe>(2, kNoLimit, minSize, maxSize);
}

}  // namespace thread1
