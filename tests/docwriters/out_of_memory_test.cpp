// Allocations failing one at a time in the check and the decode of pages of
// each kind, in the PDF layer's constructor and in an OFD package's write: a
// page refused at a failed allocation is refused for want of memory, never
// called damaged, truncated or unsupported (one taken has its pixels
// whole), and a write that fails for it says so, not an I/O error.
#include "FailingAllocation.h"
#include "FailingMalloc.h"
#include "PDFlib.h"
#include "WriterSteps.h"
#include "ofdsdk.h"
#include "page.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// FreeImage's PNG metadata code and minizip's entry header crash when an
// allocation they make fails, libtiff's TIFFReadDirectory when one of its
// own fails (docs/limits.md): a child that crashes after failing one of the
// former, or whose crash is in TIFFReadDirectory's own code, exits with
// kLibraryCrash, and that point is skipped. Any other crash is a fault, our
// own later calls into a library's damaged state among them.
constexpr int kLibraryCrash = 77;
bool gFailedWhereALibraryCrashes = false;

// At the failed allocation: whether one of those functions made it.
void onFailedMalloc()
{
    static const char* const kCrashing[] = {"FreeImage_SetMetadata", "FreeImage_CloneTag",    "FreeImage_CreateTag",
                                            "FreeImage_SetTagValue", "FreeImage_SetTagKey",   "zipOpenNewFileInZip4_64"};
    void* frames[64];
    const int count = backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
        Dl_info info {};
        if (!dladdr(frames[i], &info) || !info.dli_sname)
            continue;
        for (const char* name : kCrashing)
            gFailedWhereALibraryCrashes = gFailedWhereALibraryCrashes || std::strcmp(info.dli_sname, name) == 0;
    }
}

bool inLibrary(const void* address, const char* library)
{
    Dl_info info {};
    return dladdr(address, &info) && info.dli_fname && std::strstr(info.dli_fname, library);
}

// The exported function whose body holds `address`, or null (a static
// helper has no symbol of its own: dladdr alone would name the exported
// function before it).
const char* functionAt(const void* address)
{
    Dl_info info {};
    ElfW(Sym)* symbol = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) || !symbol || !info.dli_sname)
        return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(address), start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    return at >= start && at < start + symbol->st_size ? info.dli_sname : nullptr;
}

// Whether the crash is in TIFFReadDirectory's own code: its first frame
// past the C library's (abort() and free(), memcpy) is in libtiff, and the
// first of libtiff's frames from there that is an exported function (static
// helpers taken for their caller; TIFFSetField, through which it stores
// each tag it reads, passed over) is TIFFReadDirectory. Called in the
// handler: its frames come first, then the signal's return frame.
bool crashedInReadDirectory()
{
    void* frames[64];
    const int count = backtrace(frames, 64);
    int i = 0;
    while (i < count && !inLibrary(frames[i], "libc.so"))
        ++i;
    // The interrupted instruction itself, then return addresses (the call
    // is the byte before).
    const auto frame = [&](int k) { return static_cast<const char*>(frames[k]) - (k == i + 1 ? 0 : 1); };
    for (++i; i < count && inLibrary(frame(i), "libc.so"); ++i) {
    }
    for (; i < count && inLibrary(frame(i), "libtiff"); ++i) {
        const char* name = functionAt(frame(i));
        if (name && std::strcmp(name, "TIFFSetField") != 0 && std::strcmp(name, "TIFFVSetField") != 0)
            return std::strcmp(name, "TIFFReadDirectory") == 0;
    }
    return false;
}

void onCrash(int signal, siginfo_t*, void*)
{
    if (gFailedWhereALibraryCrashes || crashedInReadDirectory())
        _exit(kLibraryCrash);
    // Any other crash: where, for the failure's message.
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), 2);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// What one run with the n-th allocation failed came to.
enum Outcome { Whole = 0, Wrong = 1, NoneFailed = 2 };

// `body` in a forked child with the crash handler; its outcome, or
// kLibraryCrash, or -1 for any other end.
int inChildWithCrashes(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction action {};
        action.sa_sigaction = onCrash;
        action.sa_flags = SA_SIGINFO;
        for (int s : {SIGSEGV, SIGBUS, SIGABRT})
            ::sigaction(s, &action, nullptr);
        gOnFailedMalloc = onFailedMalloc;
        const int outcome = body();
        std::fflush(nullptr);
        _exit(outcome);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `run(n)`, which fails its n-th allocation, in a child for n = 1, 2, ...
// until one fails none (a run of more allocations than kMostAllocations
// fails); every outcome Whole, but for the library crashes, whose number is
// printed after `what`.
void failEachInAChild(const std::function<int(long)>& run, const std::string& what)
{
    constexpr long kMostAllocations = 5000;
    int skipped = 0;
    for (long n = 1;; ++n) {
        if (n > kMostAllocations) {
            ADD_FAILURE() << what << ": stopped after " << kMostAllocations << " allocations, before the run's last";
            break;
        }
        const int outcome = inChildWithCrashes([&] { return run(n); });
        if (outcome == NoneFailed)
            break;
        skipped += outcome == kLibraryCrash;
        if (outcome == kLibraryCrash)
            continue;
        EXPECT_EQ(outcome, Whole) << "allocation " << n;
        if (outcome != Whole)
            break;
    }
    if (skipped > 0)
        std::printf("%s: %d allocations skipped (a library's own crash)\n", what.c_str(), skipped);
}

// The page checked (or decoded) with its n-th allocation failed.
int attempt(const std::string& path, bool decode, FIBITMAP* reference, long n)
{
    docwriter::PageHeader header;
    std::string error;
    gFailed = false;
    failFrom(n);
    const docwriter::Bitmap dib(decode ? docwriter::decodePageFile(path, header, error) : nullptr);
    const bool ok = decode ? dib != nullptr : docwriter::checkPageFile(path, header, error);
    stopFailing();
    if (!gFailed) {
        if (!ok)
            std::fprintf(stderr, "refused with nothing failed: %s\n", error.c_str());
        return ok ? NoneFailed : Wrong;
    }
    if (ok && decode && !samePixels(dib.get(), reference)) {
        std::fprintf(stderr, "allocation %ld: other pixels\n", n);
        return Wrong;
    }
    // A decode checks the page first.
    const bool memory = error == path + ": not enough memory to check it"
        || (decode && error == path + ": not enough memory to decode it");
    if (!ok && (!memory || header.refusal != docwriter::Refusal::NoMemory)) {
        std::fprintf(stderr, "allocation %ld: %s\n", n, error.c_str());
        return Wrong;
    }
    return Whole;
}

} // namespace

TEST(PageLibrary, AFailedAllocationInACheckOrDecodeIsCalledMemory)
{
    void* loaded[1];
    backtrace(loaded, 1);   // loads the unwinder before any allocation fails
    TempDir dir;
    const std::string ppm = dir / "source.ppm", rgb = dir / "rgb.tif";
    ASSERT_EQ(run("convert -size 61x45 gradient:red-blue -fx 'i%5==0?0.2:u' -depth 8 " + quote(ppm)), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -compress none " + quote(rgb)), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -quality 90 " + quote(dir / "baseline.jpg")), 0);
    ASSERT_EQ(run("convert " + quote(ppm) + " -resize 50% -compress none " + quote(dir / "small.tif")), 0);
    const struct {
        const char* name;
        std::string command;   // makes it from source.ppm or rgb.tif, the page's path last
    } rows[] = {
        {"jpeg-ycbcr-strips.tif", "tiffcp -c jpeg -r 16 " + quote(rgb)},
        {"jpeg-ycbcr-tiles.tif", "tiffcp -c jpeg -t -w 16 -l 16 " + quote(rgb)},
        {"zip-strips.tif", "tiffcp -c zip -r 16 " + quote(rgb)},
        {"lzw-strips.tif", "tiffcp -c lzw -r 16 " + quote(rgb)},
        {"lab.tif", "convert " + quote(ppm) + " -colorspace Lab -define tiff:rows-per-strip=16"},
        // A page and its reduced copy: the walk reads a second directory.
        {"with-reduced.tif", "sh -c 'tiffcp \"$0\" \"$1\" \"$2\" && tiffset -d 1 -s 254 1 \"$2\"' " + quote(rgb) + " "
                                 + quote(dir / "small.tif")},
        {"text.png", "convert " + quote(ppm) + " -set comment 'a text chunk'"},
        {"progressive.jpg", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string page = dir / row.name;
        if (row.command.empty())
            writeProgressive(dir / "baseline.jpg", page);
        else
            ASSERT_EQ(run(row.command + " " + quote(page)), 0);
        docwriter::PageHeader header;
        std::string error;
        const docwriter::Bitmap reference(docwriter::decodePageFile(page, header, error));
        ASSERT_TRUE(reference) << error;
        for (const bool decode : {false, true}) {
            SCOPED_TRACE(decode ? "decoded" : "checked");
            failEachInAChild([&](long n) { return attempt(page, decode, reference.get(), n); },
                             std::string(row.name) + (decode ? ", decoded" : ", checked"));
        }
    }
}

// The PDF layer's constructor reports a failed allocation as its other
// calls do: PDFlib::Exception of kind NoMemory, never std::bad_alloc.
TEST(PdfWriter, TheConstructorReportsAFailedAllocation)
{
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        gFailed = false;
        bool made = false;
        failFrom(n);
        try {
            PDFlib p;
            made = true;
        } catch (const PDFlib::Exception& e) {
            stopFailing();
            EXPECT_EQ(e.get_errnum(), PDFlib::NoMemory);
            EXPECT_EQ(e.get_syserrnum(), ENOMEM);
        } catch (const std::bad_alloc&) {
            stopFailing();
            ADD_FAILURE() << "std::bad_alloc thrown";
        }
        stopFailing();
        if (!gFailed) {
            EXPECT_TRUE(made);
            break;
        }
    }
}

namespace {

// The package written with its n-th allocation failed.
int writePackage(const std::wstring& out, const std::vector<std::wstring>& pages, long n)
{
    gFailed = false;
    gFailMinizip = true;
    failFrom(n);
    _OFD_PACKAGE* package = OFD_Package_Create(out.c_str());
    _OFD_DOCUMENT* document = OFD_Package_AddDocument(package);
    int stored = OFD_OK, why = 0;
    for (const std::wstring& page : pages) {
        _OFD_LAYER* layer = OFD_Page_AddLayer(OFD_Document_AddPage(document));
        errno = 0;
        stored = OFD_ImageObject_SetImageFromFile(OFD_Layer_AddImageObject(layer), page.c_str());
        why = errno;
        if (stored == OFD_ERROR_WRITE)
            break;
    }
    errno = 0;
    const bool saved = stored != OFD_ERROR_WRITE && OFD_Package_Save(package) == 0;
    why = stored == OFD_ERROR_WRITE ? why : errno;
    OFD_Package_Destroy(package);
    stopFailing();
    if (!gFailed)
        return saved ? NoneFailed : Wrong;
    if ((stored == OFD_ERROR_WRITE || (!saved && why != 0)) && why != ENOMEM) {
        std::fprintf(stderr, "allocation %ld: %s\n", n, std::strerror(why));
        return Wrong;
    }
    return Whole;
}

} // namespace

// A package of one JPEG page (copied) and one BMP page (stored as PNG) with
// its n-th allocation failed, the ZIP layer's among them (in a child: the
// one minizip writes into unchecked crashes it, docs/limits.md): a write
// that fails leaves errno ENOMEM, never EIO.
TEST(OfdPackage, AWriteThatFailsForMemorySaysSo)
{
    TempDir dir;
    writeImage(dir / "a.jpg", {FIF_JPEG, 40, 30, 24, 300});
    writeImage(dir / "b.bmp", {FIF_BMP, 40, 30, 24, 300});
    const std::wstring out = writersteps::wide(dir / "out.ofd");
    const std::vector<std::wstring> pages = {writersteps::wide(dir / "a.jpg"), writersteps::wide(dir / "b.bmp")};
    failEachInAChild([&](long n) { return writePackage(out, pages, n); }, "the package");
}
