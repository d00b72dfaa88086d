// Eight threads log at once through the buffered writer: every line arrives
// whole and exactly once, and the ring wraps many times.
#include <map>
#include <thread>

#include "LogFixture.h"

TEST_F(LogTest, EightThreadsEveryLineExactlyOnce)
{
    Conf("DebugLevel 1\nBufferedLog 1\n");
    InitializeDbg();
    const int kThreads = 8, kLines = 6000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            unsigned long id = GetCurrentQxThreadId();
            // The starting thread holds one of the eight columns, so one of the eight workers may
            // be refused; its lines must still arrive.
            bool column = DbgNewThread(id);
            for (int i = 0; i < kLines; ++i)
                DbgPrintf(1, "stress t%d line %d", t, i);
            if (column)
                DbgDelThread(id);
        });
    }
    for (auto& th : threads)
        th.join();
    DbgPrintf(1, "last line");
    TerminateDbg();

    // Keys start at "stress t", which drops the prefix and indentation; a torn or merged line
    // gives a different key and upsets the counts below.
    std::map<std::string, int> seen;
    auto lines = Lines(Read("/tmp/DrvLog/QXDrv.txt"));
    for (const auto& line : lines) {
        size_t at = line.find("stress t");
        if (at != std::string::npos)
            ++seen[line.substr(at)];
    }
    // Indexing adds a lost line with count 0, which fails here; the size check then allows 8 *
    // 6000 = 48000 keys and no extra ones.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            ASSERT_EQ(seen["stress t" + std::to_string(t) + " line " + std::to_string(i)], 1) << t << " " << i;
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("last line"), std::string::npos) << "drained when logging stops";
}
