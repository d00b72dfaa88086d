// A progressive JPEG too large to decode: 20000 x 20000 grey in 100 scans
// (835 KB), through the page library's decode (the program's page load,
// edits and the exports that decode), which refuses it from its frame
// header, beside the writers' check of the same file, which walks every scan
// of the JPEG it copies. CPU time and peak RSS of each, in a child process,
// the median of three runs.
//
// usage: jpegbomb_bench [WORKDIR]
#include "page.h"
#include "testutil.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Run {
    double cpu = 0;   // user and system seconds
    long peakKiB = 0;
    bool taken = false;
};

// `body` in a child: its CPU time, peak RSS and whether it took the page.
Run inChild(const std::function<bool()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    rusage use {};
    Run r;
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid)
        return r;
    r.cpu = use.ru_utime.tv_sec + use.ru_stime.tv_sec + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.peakKiB = use.ru_maxrss;
    r.taken = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

Run median(const std::function<bool()>& body)
{
    std::vector<Run> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(inChild(body));
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.cpu < b.cpu; });
    Run m = runs[1];
    for (const Run& r : runs)
        m.peakKiB = std::max(m.peakKiB, r.peakKiB);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const fs::path work = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path()) / ("jpegbomb-" + std::to_string(getpid()));
    fs::create_directories(work);
    const std::string page = (work / "bomb.jpg").string();
    testutil::writeFile(page, testutil::progressiveJpeg(20000, 20000, 1, 99));
    std::string error;
    docwriter::PageHeader header;
    docwriter::Bitmap dib(docwriter::decodePageFile(page, header, error));
    std::printf("%s: %lld KB, %s\n", page.c_str(), static_cast<long long>(fs::file_size(page) >> 10),
                dib ? "decoded" : error.c_str());
    dib.reset();
    const Run decode = median([&] {
        docwriter::PageHeader h;
        std::string e;
        return docwriter::Bitmap(docwriter::decodePageFile(page, h, e)) != nullptr;
    });
    const Run check = median([&] {
        docwriter::PageHeader h;
        std::string e;
        return docwriter::checkPageFile(page, h, e);
    });
    std::printf("%-44s %8s %10s\n", "", "CPU s", "peak MB");
    std::printf("%-44s %8.3f %10.1f  %s\n", "decode (page load, edits, decoding exports)", decode.cpu,
                decode.peakKiB / 1024.0, decode.taken ? "decoded" : "refused");
    std::printf("%-44s %8.3f %10.1f  %s\n", "writers' check of the JPEG they copy", check.cpu, check.peakKiB / 1024.0,
                check.taken ? "taken" : "refused");
    fs::remove_all(work);
    return 0;
}
