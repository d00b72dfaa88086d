// Packet pipe throughput: a writer and a reader thread move packets (the
// generation's packet header, 0x40000-byte payload) through a 64 MiB memory-mode pipe, beside a
// plain single-producer single-consumer ring of the same capacity (mutex, two
// condition variables, memcpy in and out) in the same run; then the pipe's
// file mode.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "TestGeneration.h"

namespace {

constexpr long long kCapacity = 64LL << 20;
constexpr unsigned kPayload = 0x40000;

// The peer: one contiguous ring, copies outside the lock.
class PlainRing {
public:
    explicit PlainRing(size_t capacity) : buffer_(capacity) {}

    void Write(size_t n, const unsigned char* src)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        spaceFree_.wait(lock, [&] { return buffer_.size() - data_ >= n; });
        const size_t at = write_;
        lock.unlock();
        Copy(at, src, n, true);
        lock.lock();
        write_ = (write_ + n) % buffer_.size();
        data_ += n;
        dataReady_.notify_one();
    }
    void Read(size_t n, unsigned char* dst)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        dataReady_.wait(lock, [&] { return data_ >= n; });
        const size_t at = read_;
        lock.unlock();
        Copy(at, dst, n, false);
        lock.lock();
        read_ = (read_ + n) % buffer_.size();
        data_ -= n;
        spaceFree_.notify_one();
    }

private:
    void Copy(size_t at, const unsigned char* src, size_t n, bool in)
    {
        const size_t first = std::min(n, buffer_.size() - at);
        if (in) {
            std::memcpy(&buffer_[at], src, first);
            std::memcpy(&buffer_[0], src + first, n - first);
        } else {
            unsigned char* dst = const_cast<unsigned char*>(src);
            std::memcpy(dst, &buffer_[at], first);
            std::memcpy(dst + first, &buffer_[0], n - first);
        }
    }

    std::vector<unsigned char> buffer_;
    size_t read_ = 0, write_ = 0, data_ = 0;
    std::mutex mutex_;
    std::condition_variable dataReady_, spaceFree_;
};

struct PipeAdapter {
    CExtPipe& pipe;
    void Write(size_t n, const unsigned char* src) { pipe.Write(static_cast<unsigned>(n), src); }
    void Read(size_t n, unsigned char* dst) { pipe.Read(static_cast<unsigned>(n), dst); }
};

// GB/s of moving `bytes` of packets through `ring` from one thread to another.
template <typename Ring>
double Move(Ring& ring, long long bytes)
{
    const long long packets = bytes / kPayload;
    std::vector<unsigned char> out(kPayload, 0x5A), in(kPayload);
    unsigned char header[sizeof(ImagePacketHeader)] = {};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (long long p = 0; p < packets; ++p) {
            std::memcpy(header + 8, &kPayload, 4);
            ring.Write(sizeof header, header);
            ring.Write(kPayload, out.data());
        }
    });
    unsigned char got[sizeof(ImagePacketHeader)];
    for (long long p = 0; p < packets; ++p) {
        ring.Read(sizeof got, got);
        unsigned size;
        std::memcpy(&size, got + 8, 4);
        ring.Read(size, in.data());
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(packets) * (kPayload + sizeof header) / seconds / 1e9;
}

// Steady state: one untimed pass over the whole capacity first, so that both
// rings have their pages mapped (the plain ring is zero-filled at creation).
template <typename Ring>
double Throughput(Ring& ring, long long bytes)
{
    Move(ring, kCapacity + kPayload);
    return Move(ring, bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    const long long bytes = (argc > 1 ? std::atoll(argv[1]) : 2048) << 20;
    const int reps = 5;
    double pipeBest = 0, ringBest = 0;
    for (int r = 0; r < reps; ++r) {  // interleaved, best of each: the machine is shared
        TestPipe pipe(2, 1ULL << 40, kCapacity - 1, kCapacity - 1);
        PipeAdapter adapter{pipe};
        pipeBest = std::max(pipeBest, Throughput(adapter, bytes));
        PlainRing ring(static_cast<size_t>(pipe.TotalBufferSize));
        ringBest = std::max(ringBest, Throughput(ring, bytes));
    }
    double fileBest = 0;
    for (int r = 0; r < 3; ++r) {
        TestPipe file(2, 1 << 20, kCapacity - 1, kCapacity - 1);
        if (!file.IsFileMode())
            return 1;
        PipeAdapter adapter{file};
        fileBest = std::max(fileBest, Throughput(adapter, bytes / 2));
    }
    std::printf("generation %d: packets of %zu + %u bytes through %lld MiB, %lld MiB moved, best of %d\n", LLD_GEN,
                sizeof(ImagePacketHeader), kPayload, kCapacity >> 20, bytes >> 20, reps);
    std::printf("CExtPipe memory mode   %6.2f GB/s\n", pipeBest);
    std::printf("plain SPSC ring        %6.2f GB/s\n", ringBest);
    std::printf("ratio pipe / ring      %6.2f (target >= 0.5)\n", pipeBest / ringBest);
    std::printf("CExtPipe file mode     %6.2f GB/s (TMPDIR or /tmp)\n", fileBest);
    return 0;
}
