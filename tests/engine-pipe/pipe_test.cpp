// Packet pipe: sizing, growth and waits, the memory threshold from
// /proc/meminfo fixtures, the temporary-file ring and its failures. Runs in a
// private mount namespace (private-mounts.sh).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrivateMounts.h"
#include "TestGeneration.h"

namespace {

constexpr long long MiB = 0x100000;
constexpr uint64_t kNoLimit = 1ULL << 40;

// Fills n bytes from a 32-bit generator that wraps, taking bits 16 to 23 of each state. The same
// seed gives the same bytes again, and the cases use different seeds so that data from the wrong
// write shows up in a comparison.
std::vector<unsigned char> Pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        b = static_cast<unsigned char>(s >> 16);
    }
    return v;
}

// Folder for the test's files under TMPDIR, removed with everything in it.
class TempDir {
public:
    // An unset or empty TMPDIR falls back to /tmp. The mkdir result is ignored because the root
    // usually exists already; mkdtemp then replaces the X's in place. If it fails, path stays
    // empty, which the tests check before going on.
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string root = base && *base ? base : "/tmp";
        mkdir(root.c_str(), 0700);
        std::string pattern = root + "/pipe-test-XXXXXX";
        path = mkdtemp(&pattern[0]) ? pattern : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    // The sub argument is appended as it is, so it has to start with a slash. A folder that cannot
    // be opened gives an empty list, just like an empty one.
    std::vector<std::string> Entries(const std::string& sub = "") const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir((path + sub).c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::string path;
};

// Sets TMPDIR for the lifetime of the object.
class ScopedTmpDir {
public:
    explicit ScopedTmpDir(const std::string& dir)
    {
        // The old value is copied before setenv runs, since setenv may invalidate the pointer from
        // getenv. had_ keeps an unset variable apart from an empty one, so that the destructor
        // restores the right state.
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpDir()
    {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool had_;
    std::string old_;
};

void RequirePrivateMounts()
{
    ASSERT_TRUE(private_mounts::Refusal().empty()) << private_mounts::Refusal();
}

// Blocks while the ring has no room and cannot grow, so a case that writes from its only thread
// must stay within the free space.
void WriteAll(CExtPipe& pipe, const std::vector<unsigned char>& data)
{
    ASSERT_EQ(pipe.Write(static_cast<unsigned>(data.size()), data.data()), 1);
}

// Uses EXPECT because an ASSERT cannot return from a function that yields a value. Asking for more
// than the pipe holds waits for a writer on another thread.
std::vector<unsigned char> ReadN(CExtPipe& pipe, size_t n)
{
    std::vector<unsigned char> out(n);
    EXPECT_EQ(pipe.Read(static_cast<unsigned>(n), out.data()), 1);
    return out;
}

// True when the future is still pending after a short while.
template <typename T>
bool Blocked(std::future<T>& f)
{
    // Works for futures started with launch::async; a deferred one would report another status. A
    // call that is rightly blocked costs the full 200 ms.
    return f.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
}

}  // namespace

// Every edge case of sizing, growth, waiting and page counting, one row each.
TEST(PipeEdge, Table)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"minimum above the threshold: file ring of the rounded maximum, never grows",
         [] {
             TestPipe pipe(2, 8 * MiB, 10 * MiB, 11 * MiB);
             EXPECT_TRUE(pipe.IsFileMode());
             EXPECT_EQ(pipe.TotalBufferSize, 12 * MiB);
             EXPECT_EQ(pipe.MinimizeAllocateSize, 12 * MiB);
             // After 9 MiB in and 5 MiB out, 4 MiB stay unread. The next 8 MiB make exactly 12: 3
             // MiB go to the file's end and 5 MiB to its start.
             auto a = Pattern(9 * MiB, 1), b = Pattern(8 * MiB, 2);
             WriteAll(pipe, a);
             EXPECT_EQ(ReadN(pipe, 5 * MiB), std::vector<unsigned char>(a.begin(), a.begin() + 5 * MiB));
             WriteAll(pipe, b);  // fills the ring, wrapping around the file's end
             EXPECT_EQ(pipe.TotalBufferSize, 12 * MiB);
             EXPECT_EQ(pipe.FreeSize(), 0);
             EXPECT_EQ(ReadN(pipe, 4 * MiB), std::vector<unsigned char>(a.begin() + 5 * MiB, a.end()));
             EXPECT_EQ(ReadN(pipe, b.size()), b);
         }},
        {"4 MiB minimum and maximum give three blocks; a 1-byte minimum two",
         [] {
             TestPipe four(2, kNoLimit, 4 * MiB, 4 * MiB);
             EXPECT_FALSE(four.IsFileMode());
             EXPECT_EQ(four.TotalBufferSize, 6 * MiB);
             EXPECT_EQ(four.MaximumAllocateSize, 6 * MiB);
             TestPipe one(2, kNoLimit, 1, 1);
             EXPECT_EQ(one.TotalBufferSize, 4 * MiB);
             EXPECT_EQ(one.FreeSize(), 4 * MiB);
         }},
        {"reader ahead in the write block by fewer than n bytes: no growth, the write waits",
         [] {
             TestPipe pipe(2, kNoLimit, 4 * MiB, 16 * MiB);  // blocks A B C, room to grow
             auto a = Pattern(5 * MiB, 2), b = Pattern(MiB * 5 / 2, 3), c = Pattern(MiB * 16 / 5, 4);
             WriteAll(pipe, a);
             ReadN(pipe, a.size());                  // both at C + 1 MiB
             WriteAll(pipe, b);                      // writer at A + 1.5 MiB
             WriteAll(pipe, c);                      // writer at C + 0.7 MiB, reader at C + 1 MiB
             ASSERT_EQ(pipe.TotalBufferSize, 6 * MiB);
             // Now 2.5 + 3.2 = 5.7 MiB of the 6 are unread, so 0.5 MiB does not fit into the 0.3
             // left. Reading 0.5 MiB raises the free space to 0.8, and the write completes without
             // a new block.
             auto d = Pattern(MiB / 2, 5);
             auto writer = std::async(std::launch::async, [&] { return pipe.Write(MiB / 2, d.data()); });
             EXPECT_TRUE(Blocked(writer));
             EXPECT_EQ(pipe.TotalBufferSize, 6 * MiB);
             EXPECT_EQ(ReadN(pipe, MiB / 2), std::vector<unsigned char>(b.begin(), b.begin() + MiB / 2));
             EXPECT_EQ(writer.get(), 1);
             EXPECT_EQ(pipe.TotalBufferSize, 6 * MiB);
             EXPECT_EQ(ReadN(pipe, b.size() - MiB / 2), std::vector<unsigned char>(b.begin() + MiB / 2, b.end()));
             EXPECT_EQ(ReadN(pipe, c.size()), c);
             EXPECT_EQ(ReadN(pipe, d.size()), d);
         }},
        {"a write that exactly fills the write block before the read block grows the ring",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 16 * MiB);
             auto a = Pattern(2 * MiB, 6);
             WriteAll(pipe, a);
             ReadN(pipe, MiB);  // writer at B + 0, reader at A + 1 MiB
             // One byte less than a block keeps the writer inside B. In the second pipe the full 2
             // MiB would carry it to the end of B, right before A with its unread second half, so
             // a third block is added although 3 MiB were free.
             auto shorter = Pattern(2 * MiB - 1, 7);
             WriteAll(pipe, shorter);
             EXPECT_EQ(pipe.TotalBufferSize, 4 * MiB) << "a shorter write fits";
             ReadN(pipe, MiB + shorter.size());
             TestPipe again(2, kNoLimit, 1, 16 * MiB);
             WriteAll(again, a);
             ReadN(again, MiB);
             WriteAll(again, a);
             EXPECT_EQ(again.TotalBufferSize, 6 * MiB);
             EXPECT_EQ(ReadN(again, MiB), std::vector<unsigned char>(a.begin() + MiB, a.end()));
             EXPECT_EQ(ReadN(again, a.size()), a);
         }},
        {"page limit reached: high usage with free space; the low mark releases at once",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 16 * MiB);
             // Two counted writes reach the limit of 2 with only 56 bytes in a 4 MiB ring, so the
             // page count alone makes the usage high.
             pipe.SetMaximumPageCount(2);
             EXPECT_FALSE(pipe.IsHighUsage());
             unsigned char end[28] = {3};
             pipe.Write(28, end, true);
             pipe.Write(28, end, true);
             EXPECT_TRUE(pipe.IsHighUsage());
             ReadN(pipe, 56);  // bytes gone, pages not yet given back
             // No other thread runs here, so a wait would hang the test. The empty ring is enough
             // to return, even with the count still at 2.
             pipe.WaitToLowUsage();
             EXPECT_EQ(pipe.PageCount(), 2u);
         }},
        {"page limit reached: WaitToLowUsage returns once a page is given back",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 16 * MiB);
             pipe.SetMaximumPageCount(2);
             unsigned char end[28] = {3};
             pipe.Write(28, end, true);
             pipe.Write(28, end, true);
             auto waiter = std::async(std::launch::async, [&] { pipe.WaitToLowUsage(); });
             EXPECT_TRUE(Blocked(waiter));
             // One read leaves 28 bytes, still above this ring's low mark, and the count at 2, so
             // neither condition lets the waiter go. Lowering the count to 1 does.
             ReadN(pipe, 28);
             EXPECT_TRUE(Blocked(waiter)) << "one page still above one";
             pipe.DecreasePageCount();
             waiter.get();
             EXPECT_EQ(pipe.PageCount(), 1u);
         }},
        {"memory high: WaitToLowUsage waits until the ring drains to its low mark",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);  // 4 MiB ring, maximum 2 MiB: low mark 2 MiB
             WriteAll(pipe, Pattern(3 * MiB, 8));
             EXPECT_TRUE(pipe.IsHighUsage());
             auto waiter = std::async(std::launch::async, [&] { pipe.WaitToLowUsage(); });
             EXPECT_TRUE(Blocked(waiter));
             // Unread data falls from 3 to 2.5 MiB, still above the mark of 2. The second read
             // brings it to exactly 2, which already counts as low.
             ReadN(pipe, MiB / 2);
             EXPECT_TRUE(Blocked(waiter));
             ReadN(pipe, MiB / 2);
             waiter.get();
         }},
        {"a null destination skips the bytes and wakes a waiting writer",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);
             // The first write fills the 4 MiB ring, and its small maximum rules out growth, so
             // the extra 1 MiB has to wait. The null read then drops the first MiB of a, and what
             // follows must start at that offset.
             auto a = Pattern(4 * MiB, 9), b = Pattern(MiB, 10);
             WriteAll(pipe, a);
             auto writer = std::async(std::launch::async, [&] { return pipe.Write(MiB, b.data()); });
             EXPECT_TRUE(Blocked(writer));
             EXPECT_EQ(pipe.Read(MiB, nullptr), 1);
             EXPECT_EQ(writer.get(), 1);
             EXPECT_EQ(ReadN(pipe, 3 * MiB), std::vector<unsigned char>(a.begin() + MiB, a.end()));
             EXPECT_EQ(ReadN(pipe, MiB), b);
         }},
        {"a null source advances the write position",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);
             auto a = Pattern(100, 11);
             // The 50 skipped bytes count as data, giving 50 + 100 = 150. Their content is not
             // defined by the caller, so they are dropped with a null read and not compared.
             EXPECT_EQ(pipe.Write(50, nullptr), 1);
             WriteAll(pipe, a);
             EXPECT_EQ(pipe.DataSize(), 150);
             pipe.Read(50, nullptr);
             EXPECT_EQ(ReadN(pipe, 100), a);
         }},
        {"page counts: never below 0; a counted write raises the count with its bytes",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);
             // A decrease at 0 must leave no debt behind: the increase after it has to give 1, not
             // 0.
             pipe.DecreasePageCount();
             EXPECT_EQ(pipe.PageCount(), 0u);
             pipe.IncreasePageCount();
             EXPECT_EQ(pipe.PageCount(), 1u);
             pipe.DecreasePageCount();
             unsigned char end[28] = {3};
             // The reader is started first so that it can react as soon as the bytes arrive. If
             // they became visible before the count rose, its decrease would be lost at 0 and the
             // final count would be 1.
             auto reader = std::async(std::launch::async, [&] {
                 unsigned char got[28];
                 pipe.Read(28, got);
                 pipe.DecreasePageCount();  // the reader's decrease can never come first
             });
             pipe.Write(28, end, true);
             reader.get();
             EXPECT_EQ(pipe.PageCount(), 0u);
         }},
        {"a header not all there is seen by the data size and left; whole, peek leaves it and read takes it",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);
             auto h = Pattern(28, 12);
             // With 10 of 28 bytes present, DataSize lets a caller find out that the header is
             // incomplete without starting a Read that would wait. The second write adds the other
             // 18.
             pipe.Write(10, h.data());
             EXPECT_EQ(pipe.DataSize(), 10);
             pipe.Write(18, h.data() + 10);
             unsigned char got[28] = {};
             EXPECT_EQ(pipe.Peek(28, got), 1);
             EXPECT_EQ(std::vector<unsigned char>(got, got + 28), h);
             EXPECT_EQ(pipe.DataSize(), 28);
             // Cleared so that the bytes compared next come from Read and are not left over from
             // Peek.
             std::fill(std::begin(got), std::end(got), 0);
             EXPECT_EQ(pipe.Read(28, got), 1);
             EXPECT_EQ(std::vector<unsigned char>(got, got + 28), h);
             EXPECT_EQ(pipe.DataSize(), 0);
         }},
        {"writes and reads larger than the whole ring go through in pieces",
         [] {
             // The same transfer runs through a memory ring and, with the limit at 1 MiB, a file
             // ring. The 3 odd bytes keep the total off a block boundary, and the writer needs its
             // own thread because the data exceeds the ring.
             for (uint64_t limit : {kNoLimit, uint64_t(MiB)}) {
                 TestPipe pipe(2, limit, 1, 1);
                 auto big = Pattern(19 * MiB + 3, 13);
                 auto writer = std::async(std::launch::async, [&] { return pipe.Write(unsigned(big.size()), big.data()); });
                 std::vector<unsigned char> got(big.size());
                 EXPECT_EQ(pipe.Read(unsigned(got.size()), got.data()), 1);
                 EXPECT_EQ(writer.get(), 1);
                 EXPECT_EQ(got, big) << "hard limit " << limit;
             }
         }},
        {"a writer and a reader whose transfers together exceed the ring do not wait for each other",
         [] {
             // Waiting for room or data for a whole transfer would deadlock: write 5, read 4,
             // write 5, read 4 leaves 2 MiB unread and 4 free, while the writer wants 5 and the
             // reader 4. Both sides therefore have to move partial amounts.
             TestPipe pipe(2, kNoLimit, 4 * MiB, 4 * MiB);  // 6 MiB, no growth
             auto data = Pattern(30 * MiB, 18);
             auto writer = std::async(std::launch::async, [&] {
                 for (int i = 0; i < 6; ++i)
                     pipe.Write(5 * MiB, data.data() + i * 5 * MiB);
             });
             std::vector<unsigned char> got(data.size());
             // The steps of 4 MiB do not divide 30, so the last read is cut to the 2 MiB that
             // remain.
             for (long long at = 0; at < 30 * MiB; at += 4 * MiB)
                 pipe.Read(unsigned(std::min(4 * MiB, 30 * MiB - at)), got.data() + at);
             writer.get();
             EXPECT_EQ(got, data);
         }},
        {"IsBufferFull and EnlargeBuffer past the maximum",
         [] {
             TestPipe pipe(2, kNoLimit, 1, 1);
             // With 3 of 4 MiB used, 1 MiB is free and a request for 2 finds the ring full. Asking
             // for a single byte still adds a whole 2 MiB block, which leaves 3 MiB free.
             WriteAll(pipe, Pattern(3 * MiB, 14));
             EXPECT_TRUE(pipe.IsBufferFull(2 * MiB));
             EXPECT_TRUE(pipe.EnlargeBuffer(1));
             EXPECT_EQ(pipe.TotalBufferSize, 6 * MiB);
             EXPECT_FALSE(pipe.IsBufferFull(2 * MiB));
         }},
    };
    // A failed ASSERT inside a row returns from that row's lambda only, so the later rows still
    // run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// EnlargeBuffer while the unread bytes wrap through the write block, in both
// ring kinds: the new space lies between the newest and the oldest bytes.
TEST(PipeEnlarge, WrappedRingKeepsByteOrder)
{
    for (uint64_t limit : {kNoLimit, uint64_t(MiB)}) {
        for (int split : {0, 1}) {
            SCOPED_TRACE(std::to_string(limit) + (split ? " writer inside the read block" : " writer at its start"));
            TestPipe pipe(2, limit, 1, 1);  // memory: two 2 MiB blocks; file: one 2 MiB ring
            const long long total = pipe.TotalBufferSize;
            const long long block = pipe.IsFileMode() ? total : CExtPipe::kBlockSize;
            // In memory, total is 4 MiB: 3 are written and 2.5 read, which puts the reader 0.5 MiB
            // into the second block. In the file ring of 2 MiB the same fractions give 1.5 and
            // 1.25.
            auto head = Pattern(total * 3 / 4, 15);
            WriteAll(pipe, head);
            const long long readAt = total * 5 / 8;
            ReadN(pipe, readAt);
            // The writer wraps around to the start of the reader's block, or past it.
            auto wrap = Pattern(total / 4 + readAt / block * block + split * total / 16, 16);
            // In memory this writes 3 MiB (split 0) or 3.25 (split 1), so the writer ends at the
            // start of the reader's block or 0.25 MiB into it, behind the reader at 0.5. The file
            // ring takes 0.5 or 0.625 MiB and ends at offset 0 or 0.125.
            WriteAll(pipe, wrap);
            ASSERT_TRUE(pipe.EnlargeBuffer(1));
            EXPECT_EQ(pipe.TotalBufferSize, total + CExtPipe::kBlockSize);
            // Larger than the added block, so the write has to use old free space too. In memory
            // it is 2.125 MiB against 2.5 or 2.25 free; with no reader running it must fit.
            auto more = Pattern(CExtPipe::kBlockSize + total / 32, 17);
            WriteAll(pipe, more);
            EXPECT_EQ(ReadN(pipe, head.size() - readAt), std::vector<unsigned char>(head.begin() + readAt, head.end()));
            EXPECT_EQ(ReadN(pipe, wrap.size()), wrap);
            EXPECT_EQ(ReadN(pipe, more.size()), more);
            EXPECT_EQ(pipe.DataSize(), 0);
        }
    }
}

// The memory threshold from /proc/meminfo fixtures, bind-mounted in turn.
TEST(PipeThreshold, MemInfoFixtures)
{
    RequirePrivateMounts();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string fixture = dir.path + "/meminfo";
    const std::string good =
        "MemTotal:        8000000 kB\nMemFree:          100000 kB\nMemAvailable:     300000 kB\n"
        "Buffers:            2000 kB\nCached:            50000 kB\nSwapCached:        99999 kB\n";
    // Free, Buffers and Cached add up to 152000 kB. MemAvailable and SwapCached are in the fixture
    // to show that they are not counted, the latter because its name ends like Cached.
    const long long sum = 100000 + 2000 + 50000;
    struct Case {
        const char* name;
        const char* content;  // null: a file that cannot be opened
        uint32_t divider;
        uint64_t limit;
        long long expected;
    };
    // Kilobytes times 1024 over the divider gives the factors 512 and 256. The sum at divider 2 is
    // 77,824,000 bytes, above the 64 MiB cap and below 96 MiB, so a fallback to the hard limit
    // cannot be mistaken for a computed value.
    const Case cases[] = {
        {"divider 2: x512", good.c_str(), 2, kNoLimit, sum * 512},
        {"divider 4: x256", good.c_str(), 4, kNoLimit, sum * 256},
        {"divider 0 counts as 2", good.c_str(), 0, kNoLimit, sum * 512},
        {"capped by the hard limit", good.c_str(), 2, 64 * MiB, 64 * MiB},
        {"empty", "", 2, 96 * MiB, 96 * MiB},
        {"garbage", "MemFree: lots\nBuffers: kB\nCached:\n\x01\x02\xff\n", 2, 96 * MiB, 96 * MiB},
        {"a line missing", "MemFree: 100000 kB\nCached: 50000 kB\n", 2, 96 * MiB, 96 * MiB},
        {"unreadable", nullptr, 2, 96 * MiB, 96 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) {
            // The temporary stream is closed at the end of this statement, so the content is in
            // the file before it is mounted.
            std::ofstream(fixture, std::ios::binary | std::ios::trunc) << c.content;
        } else {
            // A socket: open() fails on it.
            unlink(fixture.c_str());
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", fixture.c_str());
            // Binding creates the socket's entry in the folder, and the entry stays after close,
            // so it can still be mounted over /proc/meminfo.
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            close(s);
        }
        ASSERT_EQ(mount(fixture.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        std::unique_ptr<TestPipe> pipe;
        // An exception is recorded here and not passed on, so the umount below still runs and the
        // next case does not find the old fixture in place. The threshold is compared after the
        // umount, from what the constructor worked out.
        EXPECT_NO_THROW(pipe.reset(new TestPipe(c.divider, c.limit, 1, 1)));
        ASSERT_EQ(umount("/proc/meminfo"), 0);
        if (pipe) {
            EXPECT_EQ(pipe->Threshold(), c.expected);
        }
    }
    // The threshold picks the ring: a minimum above it spills to a file.
    unlink(fixture.c_str());
    // The socket of the last case had to be unlinked first, as a stream cannot open it for
    // writing.
    std::ofstream(fixture, std::ios::binary | std::ios::trunc) << good;
    ASSERT_EQ(mount(fixture.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr), 0);
    // The threshold is 152000 * 256 = 38,912,000 bytes. A minimum 2 MiB and one byte below it
    // stays in memory, while a minimum equal to it already goes to a file.
    TestPipe memory(4, kNoLimit, sum * 256 - 2 * MiB - 1, 0);
    TestPipe file(4, kNoLimit, sum * 256, 0);
    umount("/proc/meminfo");
    EXPECT_FALSE(memory.IsFileMode());
    EXPECT_TRUE(file.IsFileMode());
}

// A file ring round trip: nothing named in TMPDIR while it lives, mode 0600
// on the open file, and the whole size reserved.
TEST(PipeFile, RoundTripLeavesNothingVisible)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Declared after dir, so TMPDIR is restored before the folder is removed.
    ScopedTmpDir tmp(dir.path);
    {
        TestPipe pipe(2, 4 * MiB, 4 * MiB, 4 * MiB);
        ASSERT_TRUE(pipe.IsFileMode());
        EXPECT_TRUE(dir.Entries().empty());
        std::vector<unsigned char> all;
        // The chunk size grows by 1000 bytes each round, so the chunks start at shifting offsets.
        // Together they exceed 9 MiB, more than the ring holds, and so pass its end.
        for (int i = 0; i < 9; ++i) {
            auto chunk = Pattern(MiB + 1000 * i, 20 + i);
            WriteAll(pipe, chunk);
            EXPECT_EQ(ReadN(pipe, chunk.size()), chunk);
        }
        EXPECT_TRUE(dir.Entries().empty());
    }
    EXPECT_TRUE(dir.Entries().empty());
}

// A TMPDIR on a full small file system, or one that does not exist: the
// constructor throws an allocation failure saying DISK_FULL and leaves nothing.
TEST(PipeFile, NoRoomThrowsDiskFull)
{
    RequirePrivateMounts();
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string small = dir.path + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    // A file system of 1 MiB cannot hold the ring of at least 4 MiB, so reserving the space has to
    // fail in the constructor, not in some later Write.
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    for (const std::string& where : {small, dir.path + "/missing"}) {
        SCOPED_TRACE(where);
        ScopedTmpDir tmp(where);
        try {
            TestPipe pipe(2, MiB, 4 * MiB, 4 * MiB);
            ADD_FAILURE() << "no exception";
        } catch (const std::bad_alloc& e) {
            // Searching backwards from position 0 can match only at the start, so this tests that
            // the message begins with DISK_FULL.
            EXPECT_EQ(std::string(e.what()).rfind("DISK_FULL", 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(dir.Entries("/small").empty());
    struct stat st;
    ASSERT_EQ(stat(small.c_str(), &st), 0);
    // Unmounting fails as busy while a file on it is open, so success shows that the failed
    // constructor closed its descriptor. It also has to happen before TempDir deletes the folder.
    EXPECT_EQ(umount(small.c_str()), 0) << "nothing holds the file system";
}

// After a file I/O error the pipe is dead: Write and Read return 0, and a
// reader waiting for data is released.
TEST(PipeFile, IoErrorEndsThePipe)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ScopedTmpDir tmp(dir.path);
    TestPipe pipe(2, MiB, 2 * MiB, 2 * MiB);
    ASSERT_TRUE(pipe.IsFileMode());
    auto a = Pattern(1000, 30);
    WriteAll(pipe, a);
    // Find the ring's descriptor and put a read-only one in its place.
    int ring = -1;
    // The link of a deleted file still begins with its old path, so the folder's prefix finds the
    // ring although no entry is visible. The search skips the three standard streams.
    for (int fd = 3; fd < 1024 && ring < 0; ++fd) {
        char link[256] = {}, target[512] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target).rfind(dir.path, 0) == 0)
            ring = fd;
    }
    ASSERT_GE(ring, 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The pipe keeps the same descriptor number, which now refers to /dev/null: reads return end
    // of file and writes fail because it was opened read-only.
    ASSERT_EQ(dup3(null, ring, O_CLOEXEC), ring);
    close(null);
    std::vector<unsigned char> got(1000);
    // The 1000 bytes were written before, so this Read does not wait but fails on the file. The
    // two calls after it show that the pipe stays dead.
    EXPECT_EQ(pipe.Read(1000, got.data()), 0);
    EXPECT_EQ(pipe.Write(10, a.data()), 0);
    EXPECT_EQ(pipe.Read(10, got.data()), 0);

    // This reader finds no data and waits. The failing Write must wake it with 0, or the get at
    // the end would hang.
    TestPipe waiting(2, MiB, 2 * MiB, 2 * MiB);
    auto reader = std::async(std::launch::async, [&] { return waiting.Read(100, got.data()); });
    EXPECT_TRUE(Blocked(reader));
    ring = -1;
    // The first pipe's descriptor now links to /dev/null and no longer matches the folder, so the
    // search finds the second ring.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[256] = {}, target[512] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 && std::string(target).rfind(dir.path, 0) == 0)
            ring = fd;  // the newest ring file
    }
    null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup3(null, ring, O_CLOEXEC);
    close(null);
    EXPECT_EQ(waiting.Write(100, a.data()), 0);
    EXPECT_EQ(reader.get(), 0);
}

// EnlargeBuffer on a file ring extends and reserves the file.
TEST(PipeFile, EnlargeGrowsTheFile)
{
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    ScopedTmpDir tmp(dir.path);
    TestPipe pipe(2, MiB, 2 * MiB, 2 * MiB);
    ASSERT_TRUE(pipe.IsFileMode());
    // Fills the 4 MiB ring up to its last 10 bytes. The next 2 MiB fit only after the enlargement,
    // and nobody reads meanwhile, so a ring that had not grown would block the test.
    auto a = Pattern(4 * MiB - 10, 31);
    WriteAll(pipe, a);
    ASSERT_TRUE(pipe.EnlargeBuffer(1));
    auto b = Pattern(2 * MiB, 32);
    WriteAll(pipe, b);
    EXPECT_EQ(ReadN(pipe, a.size()), a);
    EXPECT_EQ(ReadN(pipe, b.size()), b);
}
