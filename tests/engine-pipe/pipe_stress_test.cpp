// Engine-shaped pipelines in parallel: a sheet writer, forwarding threads and
// a reader joined by pipes (one writer and one reader each), in memory and
// file rings, with random packet sizes, header reads (without waiting in
// generation 2), counted end packets, a page limit with WaitToLowUsage per
// sheet and EnlargeBuffer.
// Every byte arrives in order and every count returns to 0.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "TestGeneration.h"

namespace {

constexpr long long kMiB = 0x100000;

// Gives the byte at position k of a single payload stream: the top eight bits of a 64-bit product
// that wraps, so k of 0, 1 and 2 give 0, 0x9E and 0x3C. Writer and Reader each count k themselves,
// so no expected data passes between the threads.
unsigned char StreamByte(uint64_t k)
{
    return static_cast<unsigned char>((k * 0x9E3779B97F4A7C15ull) >> 56);
}

struct PipelineSpec {
    bool file;
    int forwarders;
    unsigned pageLimit;
    bool enlarge;
    unsigned seed;
};

struct Outcome {
    uint64_t bytes = 0;
    unsigned pages = 0;
    bool inOrder = true;
    bool ended = false;
};

// Sends 1 to 5 data packets and one counted end packet per sheet. The number stored in total
// covers payload bytes, not headers, and is stored just before the thread ends.
void Writer(CExtPipe& out, unsigned sheets, unsigned seed, uint64_t* total)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> payload;
    uint64_t at = 0;
    for (unsigned sheet = 0; sheet < sheets; ++sheet) {
        // Usage is tested between sheets, not between packets, so a sheet once started goes out
        // whole even if the pipe turns high meanwhile.
        if (out.IsHighUsage())
            out.WaitToLowUsage();
        const unsigned packets = 1 + rng() % 5;
        for (unsigned p = 0; p < packets; ++p) {
            ImagePacketHeader h{};
            h.type = test_packet::kData;
            // About a third of the packets carry 0 to 63 bytes, the rest up to 0x47FFF. A size of
            // 0 sends a header with no payload behind it.
            h.dwSize = h.dwEffectiveSize = rng() % 3 == 0 ? rng() % 64 : rng() % 0x48000;
            h.blLastImagePacket = p + 1 == packets;
            payload.resize(h.dwSize);
            for (auto& b : payload)
                b = StreamByte(at++);
            out.Write(sizeof h, reinterpret_cast<unsigned char*>(&h));
            out.Write(h.dwSize, payload.data());
        }
        ImagePacketHeader end{};
        end.type = test_packet::kEndOfPage;
        out.Write(sizeof end, reinterpret_cast<unsigned char*>(&end), true);
    }
    // This packet ends every thread downstream in turn; without it they would go on waiting for
    // another header after the last sheet.
    ImagePacketHeader release{};
    release.type = test_packet::kReleaseUnit;
    release.blJobFinished = 1;
    out.Write(sizeof release, reinterpret_cast<unsigned char*>(&release));
    *total = at;
}

// Takes a whole packet out of one pipe before any of it enters the next. The page count does not
// travel with the bytes: it is lowered on the input and raised anew on the output by the counted
// write.
void Forwarder(CExtPipe& in, CExtPipe& out, bool enlarge)
{
    std::vector<unsigned char> payload;
    int grown = 0;
    for (;;) {
        ImagePacketHeader h;
        in.Read(sizeof h, reinterpret_cast<unsigned char*>(&h));
        payload.resize(h.dwSize);
        in.Read(h.dwSize, payload.data());
        // Make room on a side whose reader may lag, as the de-interleave thread does.
        if (enlarge && grown < 3 && out.IsBufferFull(CExtPipe::kBlockSize) && out.EnlargeBuffer(h.dwSize))
            ++grown;
        if (h.type == test_packet::kEndOfPage) {
            in.DecreasePageCount();
            out.Write(sizeof h, reinterpret_cast<unsigned char*>(&h), true);
        } else {
            out.Write(sizeof h, reinterpret_cast<unsigned char*>(&h));
            out.Write(h.dwSize, payload.data());
        }
        if (h.type == test_packet::kReleaseUnit && h.blJobFinished)
            return;
    }
}

void Reader(CExtPipe& in, Outcome* outcome)
{
    std::vector<unsigned char> payload;
    for (;;) {
        ImagePacketHeader h;
        if (!ReadPacketHeader(in, &h)) {
            // Not all there yet: wait for the writer, then read it again.
            in.WaitData(sizeof h);
            continue;
        }
        payload.resize(h.dwSize);
        in.Read(h.dwSize, payload.data());
        // The bytes field is both stream position and total. After a first mismatch the && skips
        // the increment, so the total stays one past the wrong byte.
        for (unsigned char b : payload)
            outcome->inOrder = outcome->inOrder && b == StreamByte(outcome->bytes++);
        if (h.type == test_packet::kEndOfPage) {
            ++outcome->pages;
            in.DecreasePageCount();
        }
        if (h.type == test_packet::kReleaseUnit && h.blJobFinished) {
            outcome->ended = true;
            return;
        }
    }
}

}  // namespace

TEST(PipeStress, EnginePipelinesInParallel)
{
    const PipelineSpec specs[] = {
        {false, 1, 0, false, 1},
        {false, 2, 2, true, 2},
        {true, 1, 2, false, 3},
        {true, 2, 0, true, 4},
        {false, 3, 1, true, 5},
    };
    const unsigned kSheets = 24;
    struct Run {
        std::vector<std::unique_ptr<TestPipe>> pipes;
        uint64_t written = 0;
        Outcome outcome;
    };
    // Sized once before any thread starts, because the threads keep pointers into the elements and
    // a growing vector would move them.
    std::vector<Run> runs(sizeof specs / sizeof specs[0]);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
        const PipelineSpec& spec = specs[i];
        Run& run = runs[i];
        // A chain of n forwarders needs n + 1 pipes: three forwarders join pipes 0 to 3.
        for (int p = 0; p <= spec.forwarders; ++p)
            run.pipes.emplace_back(new TestPipe(2, spec.file ? kMiB : 1ULL << 40, kMiB, 4 * kMiB));
        ASSERT_EQ(run.pipes[0]->IsFileMode(), spec.file);
        // The limit goes on the first pipe, the one on which Writer calls WaitToLowUsage.
        run.pipes[0]->SetMaximumPageCount(spec.pageLimit);
        threads.emplace_back(Writer, std::ref(*run.pipes[0]), kSheets, spec.seed, &run.written);
        for (int p = 0; p < spec.forwarders; ++p)
            threads.emplace_back(Forwarder, std::ref(*run.pipes[p]), std::ref(*run.pipes[p + 1]), spec.enlarge);
        threads.emplace_back(Reader, std::ref(*run.pipes.back()), &run.outcome);
    }
    // The written and outcome fields have no lock, so they are read only after the join.
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        const Run& run = runs[i];
        EXPECT_TRUE(run.outcome.ended);
        EXPECT_TRUE(run.outcome.inOrder);
        EXPECT_EQ(run.outcome.bytes, run.written);
        EXPECT_EQ(run.outcome.pages, kSheets);
        for (const auto& pipe : run.pipes) {
            EXPECT_EQ(pipe->PageCount(), 0u);
            EXPECT_EQ(pipe->DataSize(), 0);
        }
    }
}
