// 200 A4 pages at 300 dpi (JPEG) into one PDF and one OFD, timed beside
// img2pdf on the same files, with each run's peak RSS; and the peak RSS at
// 50 pages against 200, which must stay flat.
//
// Then the large-page case: 400 pages of an 11 MB JPEG (4.5 GB) into one
// PDF and one OFD, timed once each beside `cat` of the same files into one
// file; each output is deleted before the next run.
//
// usage: docwriters_bench [PAGES [WORKDIR [LARGE_PAGES [LARGE_MB]]]]
//        (LARGE_PAGES 0 skips the large-page case)
#include "benchkit.h"

#include <FreeImage.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

using benchkit::makePage;
using benchkit::Result;
using benchkit::runOnce;

namespace {

// A page of noise, about `megabytes` as a JPEG at quality 97 (A4 at 300 dpi
// gives 11 MB).
void makeLargePage(const std::string& path, double megabytes)
{
    const double scale = std::sqrt(megabytes / 11.0);
    const int w = std::max(16, static_cast<int>(2480 * scale)), h = std::max(16, static_cast<int>(3508 * scale));
    FIBITMAP* dib = FreeImage_Allocate(w, h, 24);
    std::mt19937 rng(11);
    for (int y = 0; y < h; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, y);
        for (int x = 0; x < w * 3; ++x)
            line[x] = static_cast<BYTE>(rng());
    }
    FreeImage_SetDotsPerMeterX(dib, 11811);
    FreeImage_SetDotsPerMeterY(dib, 11811);
    const bool ok = FreeImage_Save(FIF_JPEG, dib, path.c_str(), 97);
    FreeImage_Unload(dib);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// One run, its output removed at once.
Result measureOnce(const std::string& label, std::vector<std::string> argv, const std::string& out,
                   const std::vector<std::string>& pages)
{
    argv.insert(argv.end(), pages.begin(), pages.end());
    Result r;
    fs::remove(out);
    const bool ok = runOnce(argv, r.seconds, r.peakKiB);
    const auto bytes = fs::exists(out) ? fs::file_size(out) : 0;
    fs::remove(out);
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", label.c_str());
        std::exit(1);
    }
    std::printf("%-16s %4zu pages %8.3f s %8.1f MB peak RSS %9.1f MB written\n", label.c_str(), pages.size(),
                r.seconds, r.peakKiB / 1024.0, bytes / 1048576.0);
    std::fflush(stdout);
    return r;
}

void largePages(const fs::path& work, int count, double megabytes)
{
    fs::create_directories(work);
    const std::string first = (work / "large-000.jpg").string();
    makeLargePage(first, megabytes);
    // Hard links: one file's worth of disk, read as `count` files by all three.
    std::vector<std::string> pages {first};
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "large-%03d.jpg", i);
        pages.push_back((work / name).string());
        fs::create_hard_link(first, pages.back());
    }
    const double size = fs::file_size(first) / 1048576.0;
    std::printf("\nlarge pages: %d x %.1f MB JPEG (%.0f MB)\n", count, size, size * count);
    const std::string out = (work / "large.out").string();
    const Result cat = measureOnce("cat", {"sh", "-c", "exec cat \"$@\" > \"$0\"", out}, out, pages);
    const Result pdf = measureOnce("docwriter pdf", {DOCWRITER_TOOL, "pdf", out}, out, pages);
    const Result ofd = measureOnce("docwriter ofd", {DOCWRITER_TOOL, "ofd", out}, out, pages);
    std::printf("time against cat: PDF %.2fx, OFD %.2fx; PDF against OFD %.2fx (target <= 1.5x)\n",
                pdf.seconds / cat.seconds, ofd.seconds / cat.seconds, pdf.seconds / ofd.seconds);
    std::printf("peak RSS: PDF %.1f MB, OFD %.1f MB (target < 64 MB)\n", pdf.peakKiB / 1024.0, ofd.peakKiB / 1024.0);
    fs::remove_all(work);
}

Result measure(const std::string& label, std::vector<std::string> argv, const std::string& out,
               const std::vector<std::string>& pages, int count)
{
    argv.insert(argv.end(), pages.begin(), pages.begin() + count);
    std::vector<double> times;
    Result r;
    for (int rep = 0; rep < 3; ++rep) {
        double s = 0;
        long kib = 0;
        fs::remove(out);
        if (!runOnce(argv, s, kib)) {
            std::fprintf(stderr, "%s failed\n", label.c_str());
            std::exit(1);
        }
        times.push_back(s);
        r.peakKiB = std::max(r.peakKiB, kib);
    }
    fs::remove(out);
    std::sort(times.begin(), times.end());
    r.seconds = times[1];
    std::printf("%-16s %4d pages %8.3f s %8.1f MB peak RSS\n", label.c_str(), count, r.seconds, r.peakKiB / 1024.0);
    std::fflush(stdout);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    int status = 0;
    if (benchkit::launchMain(argc, argv, status))
        return status;
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int largeCount = argc > 3 ? std::atoi(argv[3]) : 400;
    const double largeMegabytes = argc > 4 ? std::atof(argv[4]) : 11;
    if (count < 50 || largeCount < 0 || !(largeMegabytes > 0)) {
        std::fprintf(stderr, "usage: docwriters_bench [PAGES>=50 [WORKDIR [LARGE_PAGES [LARGE_MB]]]]\n");
        return 2;
    }
    const fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) / "docwriters-bench";
    fs::create_directories(work);
    const std::string first = (work / "page-000.jpg").string();
    makePage(first);
    std::vector<std::string> pages {first};
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d.jpg", i);
        pages.push_back((work / name).string());
        fs::copy_file(first, pages.back(), fs::copy_options::overwrite_existing);
    }
    std::printf("page: 2480 x 3508 pixels, 300 dpi, %.0f KiB JPEG\n\n", fs::file_size(first) / 1024.0);

    const std::string pdf = (work / "out.pdf").string(), ofd = (work / "out.ofd").string();
    const std::string ref = (work / "ref.pdf").string();
    const Result peer = measure("img2pdf", {"img2pdf", "-o", ref}, ref, pages, count);
    const Result ourPdf = measure("docwriter pdf", {DOCWRITER_TOOL, "pdf", pdf}, pdf, pages, count);
    const Result ourOfd = measure("docwriter ofd", {DOCWRITER_TOOL, "ofd", ofd}, ofd, pages, count);
    const Result pdf50 = measure("docwriter pdf", {DOCWRITER_TOOL, "pdf", pdf}, pdf, pages, 50);
    const Result ofd50 = measure("docwriter ofd", {DOCWRITER_TOOL, "ofd", ofd}, ofd, pages, 50);

    std::printf("\nspeed against img2pdf (its time / ours): PDF %.2fx, OFD %.2fx (target >= 1.5x)\n",
                peer.seconds / ourPdf.seconds, peer.seconds / ourOfd.seconds);
    std::printf("peak RSS against img2pdf (ours / its): PDF %.2f, OFD %.2f\n",
                static_cast<double>(ourPdf.peakKiB) / peer.peakKiB, static_cast<double>(ourOfd.peakKiB) / peer.peakKiB);
    std::printf("peak RSS %d pages / 50 pages: PDF %.2f, OFD %.2f (target: flat, under 32 MB)\n", count,
                static_cast<double>(ourPdf.peakKiB) / pdf50.peakKiB, static_cast<double>(ourOfd.peakKiB) / ofd50.peakKiB);
    fs::remove_all(work);
    if (largeCount > 0)
        largePages(work, largeCount, largeMegabytes);
    return 0;
}
