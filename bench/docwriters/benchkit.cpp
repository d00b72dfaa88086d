#include "benchkit.h"

#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchkit {

void makePage(const std::string& path)
{
    const int w = 2480, h = 3508;
    FIBITMAP* dib = FreeImage_Allocate(w, h, 24);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> grain(0, 4);
    for (int y = 0; y < h; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, y);
        for (int x = 0; x < w; ++x) {
            const BYTE v = static_cast<BYTE>(243 + grain(rng));
            line[x * 3] = line[x * 3 + 1] = line[x * 3 + 2] = v;
        }
    }
    std::uniform_int_distribution<int> word(40, 260), gap(20, 60);
    for (int top = 300; top + 40 < h - 300; top += 70)
        for (int x = 250; x < w - 250;) {
            const int len = std::min(word(rng), w - 250 - x);
            for (int y = top; y < top + 40; ++y) {
                BYTE* line = FreeImage_GetScanLine(dib, h - 1 - y);
                for (int i = x; i < x + len; ++i)
                    line[i * 3] = line[i * 3 + 1] = line[i * 3 + 2] = static_cast<BYTE>(30 + grain(rng) * 8);
            }
            x += len + gap(rng);
        }
    FreeImage_SetDotsPerMeterX(dib, 11811);
    FreeImage_SetDotsPerMeterY(dib, 11811);
    const bool ok = FreeImage_Save(FIF_JPEG, dib, path.c_str(), 85);
    FreeImage_Unload(dib);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

bool runDirect(char** argv, double& seconds, long& peakKiB)
{
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout))
            _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return false;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peakKiB = usage.ru_maxrss;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child's peak RSS starts at its parent's size when forked and survives exec, so the
// command is forked from a process that has not grown yet.
bool runOnce(const std::vector<std::string>& argv, double& seconds, long& peakKiB)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--launch")};
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char text[64] = {};
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof text && (n = read(fds[0], text + got, sizeof text - 1 - got)) > 0;)
        got += static_cast<std::size_t>(n);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::sscanf(text, "%lf %ld", &seconds, &peakKiB) == 2;
}

bool launchMain(int argc, char** argv, int& status)
{
    if (argc <= 2 || std::string(argv[1]) != "--launch")
        return false;
    double seconds = 0;
    long peakKiB = 0;
    status = 1;
    if (runDirect(argv + 2, seconds, peakKiB)) {
        std::printf("%.6f %ld\n", seconds, peakKiB);
        status = 0;
    }
    return true;
}

} // namespace benchkit
