// Two threads checking and decoding pages of every kind at once, the page
// code built with ThreadSanitizer: they share nothing.
#if __has_include("page.h")
#include "page.h"
#else
#include "pagecheck.h"
#endif

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The test declares this before its threads and joins them before it ends, so the pages outlive
// every reader, and the folder goes even when writing a page throws.
struct Folder {
    Folder()
    {
        // mkdtemp fills in the six X's in place, so the name must be a writable string.
        std::string name = (fs::temp_directory_path() / "pagethreads-XXXXXX").string();
        if (!mkdtemp(name.data()))
            throw std::runtime_error("mkdtemp failed");
        path = name;
    }
    ~Folder() { fs::remove_all(path); }
    std::string path;
};

// A patterned page of `bits` (1 and 8 grey, 24 colour) saved as `format`.
void writePage(const std::string& path, FREE_IMAGE_FORMAT format, int bits)
{
    FIBITMAP* dib = FreeImage_Allocate(48, 32, bits);
    if (bits <= 8) {
        RGBQUAD* palette = FreeImage_GetPalette(dib);
        // A grey ramp over the whole palette: 0 and 255 for 1 bit, entry i of value i for 8 bits.
        for (int i = 0; i < 1 << bits; ++i)
            palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i * 255 / ((1 << bits) - 1));
    }
    // Filling by pitch works for any depth: a 1-bit row has 6 bytes of pixels in a pitch of 8, a
    // 24-bit one 144.
    for (int y = 0; y < 32; ++y)
        for (unsigned x = 0; x < FreeImage_GetPitch(dib); ++x)
            FreeImage_GetScanLine(dib, y)[x] = static_cast<BYTE>(x * 7 + y * 3);
    const bool saved = FreeImage_Save(format, dib, path.c_str(), 0);
    FreeImage_Unload(dib);
    if (!saved)
        throw std::runtime_error("cannot write " + path);
}

TEST(PageThreads, TwoThreadsCheckAndDecodeEveryKind)
{
    Folder dir;
    const struct {
        const char* name;
        FREE_IMAGE_FORMAT format;
        int bits;
    } kinds[] = {
        {"page.jpg", FIF_JPEG, 24}, {"page.png", FIF_PNG, 8},   {"page.bmp", FIF_BMP, 24},
        {"page.tif", FIF_TIFF, 1},  {"grey.tif", FIF_TIFF, 8},  {"page.tga", FIF_TARGA, 24},
    };
    std::vector<std::string> pages;
    for (const auto& k : kinds) {
        pages.push_back(dir.path + "/" + k.name);
        writePage(pages.back(), k.format, k.bits);
    }
    // A TIFF whose strip is cut short: libtiff complains while it is read.
    std::filesystem::copy_file(pages[3], dir.path + "/cut.tif");
    std::filesystem::resize_file(dir.path + "/cut.tif", std::filesystem::file_size(pages[3]) - 40);
    pages.push_back(dir.path + "/cut.tif");

    std::mutex lock;
    std::condition_variable wake;
    int ready = 0;
    // One list for each thread, read after the join, so that recording a failure shares nothing.
    std::vector<std::string> failures[2];
    auto work = [&](int id) {
        {
            std::unique_lock<std::mutex> hold(lock);
            // Both threads count themselves in and wait for the other, so their rounds overlap. A
            // thread that waits in vain records a failure and still does its rounds.
            ++ready;
            wake.notify_all();
            if (!wake.wait_for(hold, std::chrono::seconds(60), [&] { return ready == 2; }))
                failures[id].push_back("the other thread did not start within a minute");
        }
        for (int round = 0; round < 20; ++round)
            for (std::size_t i = 0; i < pages.size(); ++i) {
                // Thread 1 runs three pages ahead of thread 0: of the seven pages they start at 0
                // and 3.
                const std::string& page = pages[(i + id * 3) % pages.size()];
                docwriter::PageHeader header;
                std::string error;
                const bool whole = page.find("cut") == std::string::npos;
                if (docwriter::checkPageFile(page, header, error) != whole)
                    failures[id].push_back(page + " checked: " + error);
                // JPEG pages are checked but not decoded, so the next test expects no bitmap for
                // them, nor for the cut TIFF.
                FIBITMAP* dib = header.kind == docwriter::ImageKind::Jpeg
                    ? nullptr : docwriter::decodePageFile(page, header, error);
                if ((dib != nullptr) != (whole && header.kind != docwriter::ImageKind::Jpeg))
                    failures[id].push_back(page + " decoded: " + error);
                if (dib)
                    FreeImage_Unload(dib);
            }
    };
    std::thread other(work, 1);
    work(0);
    other.join();
    for (const auto& f : failures)
        EXPECT_TRUE(f.empty()) << f.front();
}

} // namespace
