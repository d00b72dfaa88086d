// 200 A4 pages at 300 dpi (JPEG) into one PDF and one OFD, timed beside
// img2pdf on the same files, with each run's peak RSS; and the peak RSS at
// 50 pages against 200, which must stay flat.
//
// Then the large-page case: 400 pages of a 600 dpi A4 colour JPEG of about
// 11 MB (4.4 GB) into one PDF and one OFD, timed once each beside `cat` of
// the same files into one file; each output is deleted before the next run.
//
// With OLD_DOCWRITER (another build of the tool), both cases also time that
// build side by side in the same run and check that both write the same
// documents (PDF byte for byte; OFD: every part but the dated root, by size
// and CRC). Pin the run to a core count with taskset: the tool uses what
// it is given.
//
// usage: docwriters_bench [PAGES [WORKDIR [LARGE_PAGES [OLD_DOCWRITER]]]]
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
#include <sched.h>
#include <sstream>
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

// A 600 dpi A4 colour page (4960 x 7016 pixels) of lines of dark "words"
// on paper, with enough noise to make a JPEG of about 11 MB at quality 90.
void makeLargePage(const std::string& path)
{
    const int w = 4960, h = 7016, amplitude = 17;
    FIBITMAP* dib = FreeImage_Allocate(w, h, 24);
    std::mt19937 rng(11);
    for (int y = 0; y < h; ++y) {
        BYTE* line = FreeImage_GetScanLine(dib, y);
        const bool textLine = (y / 40) % 3 == 0;
        for (int x = 0; x < w; ++x) {
            const int base = textLine && (x / 25) % 4 != 0 ? 40 : 225;
            for (int c = 0; c < 3; ++c) {
                const int v = base + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude;
                line[x * 3 + c] = static_cast<BYTE>(std::clamp(v, 0, 255));
            }
        }
    }
    FreeImage_SetDotsPerMeterX(dib, 23622);
    FreeImage_SetDotsPerMeterY(dib, 23622);
    const bool ok = FreeImage_Save(FIF_JPEG, dib, path.c_str(), 90);
    FreeImage_Unload(dib);
    if (!ok) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

std::string capture(const std::string& command)
{
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

// An OFD package's parts by size, CRC and name, without its root part
// (which holds a random id and the date) and without the parts' times.
std::string ofdParts(const std::string& path)
{
    std::string parts;
    std::istringstream in(capture("unzip -v '" + path + "'"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string length, method, size, ratio, date, time, crc, name;
        if (fields >> length >> method >> size >> ratio >> date >> time >> crc >> name && name != "OFD.xml"
            && crc.size() == 8)
            parts += length + " " + size + " " + crc + " " + name + "\n";
    }
    return parts;
}

// Whether two runs' documents are the same (see above).
bool sameDocuments(const std::string& a, const std::string& b, bool ofd)
{
    if (ofd)
        return !ofdParts(a).empty() && ofdParts(a) == ofdParts(b);
    return capture("cmp '" + a + "' '" + b + "' >/dev/null 2>&1 && echo same") == "same\n";
}

// One run; its output is kept at `keep` when given, else removed at once.
Result measureOnce(const std::string& label, std::vector<std::string> argv, const std::string& out,
                   const std::vector<std::string>& pages, const std::string& keep = {})
{
    argv.insert(argv.end(), pages.begin(), pages.end());
    Result r;
    fs::remove(out);
    const bool ok = runOnce(argv, r.seconds, r.peakKiB);
    const auto bytes = fs::exists(out) ? fs::file_size(out) : 0;
    if (!keep.empty() && fs::exists(out))
        fs::rename(out, keep);
    fs::remove(out);
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", label.c_str());
        std::exit(1);
    }
    std::printf("%-20s %4zu pages %8.3f s %8.1f MB peak RSS %9.1f MB written\n", label.c_str(), pages.size(),
                r.seconds, r.peakKiB / 1024.0, bytes / 1048576.0);
    std::fflush(stdout);
    return r;
}

int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

void largePages(const fs::path& work, int count, const std::string& old)
{
    fs::create_directories(work);
    const std::string first = (work / "large-000.jpg").string();
    makeLargePage(first);
    // Hard links: one file's worth of disk, read as `count` files by all.
    std::vector<std::string> pages {first};
    for (int i = 1; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "large-%03d.jpg", i);
        pages.push_back((work / name).string());
        fs::create_hard_link(first, pages.back());
    }
    const double size = fs::file_size(first) / 1048576.0;
    std::printf("\nlarge pages: %d x %.1f MB JPEG (%.0f MB), 4960 x 7016 pixels at 600 dpi, on %d cores\n", count, size,
                size * count, usableCores());
    const std::string out = (work / "large.out").string(), kept = (work / "kept.out").string();
    const Result cat = measureOnce("cat", {"sh", "-c", "exec cat \"$@\" > \"$0\"", out}, out, pages);
    struct Runs {
        Result pdf, ofd;
    } ours, theirs;
    bool same = true;
    for (const bool ofd : {false, true}) {
        const char* format = ofd ? "ofd" : "pdf";
        Result& mine = ofd ? ours.ofd : ours.pdf;
        mine = measureOnce(std::string("docwriter ") + format, {DOCWRITER_TOOL, format, out}, out, pages,
                           old.empty() ? std::string() : kept);
        if (!old.empty()) {
            (ofd ? theirs.ofd : theirs.pdf) =
                measureOnce(std::string("old docwriter ") + format, {old, format, out}, out, pages, out + ".old");
            same = sameDocuments(kept, out + ".old", ofd) && same;
            fs::remove(kept);
            fs::remove(out + ".old");
        }
    }
    std::printf("time against cat: PDF %.2fx, OFD %.2fx (target <= 3x on 4 cores)\n", ours.pdf.seconds / cat.seconds,
                ours.ofd.seconds / cat.seconds);
    if (!old.empty()) {
        std::printf("old build against cat: PDF %.2fx, OFD %.2fx (this build's ratio must be no higher)\n",
                    theirs.pdf.seconds / cat.seconds, theirs.ofd.seconds / cat.seconds);
        std::printf("documents of this build and the old one: %s\n", same ? "the same" : "DIFFERENT");
    }
    std::printf("peak RSS: PDF %.1f MB, OFD %.1f MB (target <= 32 MB)\n", ours.pdf.peakKiB / 1024.0,
                ours.ofd.peakKiB / 1024.0);
    fs::remove_all(work);
    if (!same)
        std::exit(1);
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
    const std::string old = argc > 4 ? argv[4] : "";
    if (count < 50 || largeCount < 0) {
        std::fprintf(stderr, "usage: docwriters_bench [PAGES>=50 [WORKDIR [LARGE_PAGES [OLD_DOCWRITER]]]]\n");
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
    Result oldPdf, oldOfd;
    if (!old.empty()) {
        oldPdf = measure("old docwriter pdf", {old, "pdf", pdf}, pdf, pages, count);
        oldOfd = measure("old docwriter ofd", {old, "ofd", ofd}, ofd, pages, count);
    }
    const Result pdf50 = measure("docwriter pdf", {DOCWRITER_TOOL, "pdf", pdf}, pdf, pages, 50);
    const Result ofd50 = measure("docwriter ofd", {DOCWRITER_TOOL, "ofd", ofd}, ofd, pages, 50);

    std::printf("\nspeed against img2pdf (its time / ours): PDF %.2fx, OFD %.2fx (target >= 1.5x)\n",
                peer.seconds / ourPdf.seconds, peer.seconds / ourOfd.seconds);
    if (!old.empty())
        std::printf("old build against img2pdf: PDF %.2fx, OFD %.2fx\n", peer.seconds / oldPdf.seconds,
                    peer.seconds / oldOfd.seconds);
    std::printf("peak RSS against img2pdf (ours / its): PDF %.2f, OFD %.2f\n",
                static_cast<double>(ourPdf.peakKiB) / peer.peakKiB, static_cast<double>(ourOfd.peakKiB) / peer.peakKiB);
    std::printf("peak RSS %d pages / 50 pages: PDF %.2f, OFD %.2f (target: flat, under 32 MB)\n", count,
                static_cast<double>(ourPdf.peakKiB) / pdf50.peakKiB, static_cast<double>(ourOfd.peakKiB) / ofd50.peakKiB);
    if (!old.empty()) {
        // The same documents from both builds.
        bool same = true;
        for (const bool isOfd : {false, true}) {
            const char* format = isOfd ? "ofd" : "pdf";
            const std::string& out = isOfd ? ofd : pdf;
            measureOnce(std::string("docwriter ") + format, {DOCWRITER_TOOL, format, out}, out, pages, out + ".new");
            measureOnce(std::string("old docwriter ") + format, {old, format, out}, out, pages, out + ".old");
            same = sameDocuments(out + ".new", out + ".old", isOfd) && same;
        }
        std::printf("documents of this build and the old one: %s\n", same ? "the same" : "DIFFERENT");
        if (!same)
            return 1;
    }
    fs::remove_all(work);
    if (largeCount > 0)
        largePages(work, largeCount, old);
    return 0;
}
