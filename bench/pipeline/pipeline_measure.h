// What the pipeline benchmarks of both generations measure a job by: the
// links they run on, a thread's CPU time and the process's peak RSS.
#pragma once

#include <malloc.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace pipebench {

struct Link {
    const char* name;
    double rate;  // bytes per second, 0: unthrottled
    unsigned latencyUs;  // a command
};

const Link kLinks[] = {
    {"unthrottled", 0, 0},
    {"37.5 MB/s 125 us", 37.5e6, 125},
    {"37.5 MB/s 250 us", 37.5e6, 250},
    {"37.5 MB/s 500 us", 37.5e6, 500},
};

inline long long ThreadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:").
inline long VmKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0)
            return std::atol(line.c_str() + n + 1);
    return 0;
}

// Lets VmHWM start again from the present RSS, with the heap's free memory
// given back first.
inline void ResetHwm()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace pipebench
