// The page library: every page file the writers and the program read goes
// through it. A page's kind comes from its content; its header is read and
// checked (the memory its decoding would hold compared with
// kPageMemoryLimit, every byte of data it needs present) before anything is
// allocated for it; decoding gives a FreeImage bitmap. One file per format
// (bmp, jpeg, png, tga, tiff), check and decode side by side.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace docwriter {

// The most memory a page may take in a writer or the program: its decoded
// pixels with the decoder's own buffers, or for a JPEG that is copied as it
// is, what its check holds. Larger pages are refused from their headers.
// Fuzz builds set a bound of a few MB.
#ifdef PAGE_MEMORY_LIMIT_MB
constexpr std::uint64_t kPageMemoryLimit = std::uint64_t(PAGE_MEMORY_LIMIT_MB) << 20;
#else
constexpr std::uint64_t kPageMemoryLimit = std::uint64_t(512) << 20;
#endif

// "too large: it needs N MB, more than the 512 MB a page may take".
std::string tooLargeError(std::uint64_t memory);

// The scans a JPEG may have: each costs a walk over its blocks.
constexpr int kMaxJpegScans = 100;

// Why a page was refused. Every reason text starts with the words of its
// kind: "damaged", "truncated", "unsupported", "too large", "a TIFF of",
// "not enough memory", "changed while it was read", "not a"/"not an image",
// or names the file (it can't be read, or is empty). A refusal for want of
// memory and one for a file written while it was read get their kind where
// they are made; the others' kind is read from their text.
enum class Refusal {
    None, Unreadable, Empty, NotImage, Damaged, Truncated, Unsupported, TooLarge, Pages, NoMemory, Changed
};

// The kind of a reason text other than those two (Refusal::None for an
// empty one).
Refusal refusalOf(const std::string& reason);

// Which file a path names and which content it had: equal stamps mean the
// same file, unchanged as far as its size and times show. The status-change
// time moves on every write and can't be set back from user space, so a
// rewrite that restores the modification time (cp -p, rsync -t, touch -r)
// still shows; it moves on chmod, chown, link and rename too.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec statusChanged {};

    static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    bool sameFile(const FileStamp& o) const { return device == o.device && inode == o.inode; }
    bool operator==(const FileStamp& o) const
    {
        return sameFile(o) && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec && statusChanged.tv_sec == o.statusChanged.tv_sec
            && statusChanged.tv_nsec == o.statusChanged.tv_nsec;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

enum class ImageKind { Unknown, Jpeg, Png, Bmp, Tiff, Tga };

const char* kindName(ImageKind kind);

// FreeImage's format of a kind.
FREE_IMAGE_FORMAT formatOf(ImageKind kind);

// The kind a file's name promises, from the extension of its last part (in
// any case): the extensions FreeImage's name lookup gives these kinds.
// Unknown for a name without one, and for the formats of no page kind.
// Nothing is allocated.
ImageKind kindOfName(const char* path);
inline FREE_IMAGE_FORMAT formatOfName(const char* path) { return formatOf(kindOfName(path)); }

struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;   // 1 gray, 3 colour, 4 CMYK
    bool adobeCmyk = false;
    double xdpi = 0;      // 0 when the file states no usable resolution
    double ydpi = 0;
    int frame = 0;        // the start-of-frame marker: 0xC0 baseline, 0xC2 progressive ...
    std::uint64_t memory = 0;   // what the check held: a progressive file's coefficient bits
    // A refusal for want of memory or for a change under the read, else None.
    Refusal refusal = Refusal::None;
};

// `dpi` when it lies within 10 to 10,000, else 0 (no resolution): values
// outside are damaged or meant as an aspect ratio.
double usableDpi(double dpi);

// Resolution from pixels per metre, which files store as whole numbers: a
// dpi within one such step (0.0254) of a whole number is taken as that
// number. 0 when the result is not usable (see usableDpi).
double dpiFromDotsPerMeter(double dpm);

// Reads the JPEG header and checks that the data is complete: one
// start-of-image marker, the segments and the scan data reach an end-of-image
// marker (bytes after it are allowed), and every scan, Huffman-coded
// (baseline, extended or progressive: arithmetic coding is refused), holds
// every block, the frame's size among them. Frames above 65,500 pixels a
// side, more than kMaxJpegScans scans and a progressive walk above
// kPageMemoryLimit are refused. False with a reason when it is not a usable
// JPEG.
bool probeJpeg(const unsigned char* data, std::size_t size, JpegInfo& info, std::string& error);
// The same for a file, read in pieces; `stamp` gets the file checked. While
// a CheckAhead holds the path, its result is taken from there.
bool probeJpegFile(const std::string& path, JpegInfo& info, std::string& error, FileStamp* stamp = nullptr);

// Probes the given files on a few threads (one per core but one, or as many
// of them as could start; with none, on the caller's own) while the caller
// writes the pages before them: probeJpegFile on the next of these paths in
// order (or again on the last one taken) takes its result instead
// of reading the file itself, and checks further pages while it waits. A
// result is used only while the file is unchanged. One at a time in a
// process.
class CheckAhead {
public:
    explicit CheckAhead(const std::vector<std::string>& paths);
    ~CheckAhead();
    CheckAhead(const CheckAhead&) = delete;
    CheckAhead& operator=(const CheckAhead&) = delete;

    class State;

private:
    State* state_;
};

// Owns a FreeImage bitmap (freed as freeimage_workaround.h says).
struct BitmapDeleter {
    void operator()(FIBITMAP* dib) const;
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// A page file's bytes, in memory or in an open file, read at any offset.
class PageBytes {
public:
    PageBytes(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    PageBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    // The bytes themselves when in memory, else null.
    const unsigned char* data() const { return data_; }
    // The open file, or -1 for bytes in memory.
    int fd() const { return fd_; }
    // `n` bytes from `offset`; false when the data ends before (or on a read error).
    bool read(std::uint64_t offset, void* out, std::size_t n) const;
    // As many of `n` bytes from `offset` as there are; -1 on a read error.
    long long readSome(std::uint64_t offset, void* out, std::size_t n) const;

private:
    const unsigned char* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct PageHeader {
    ImageKind kind = ImageKind::Unknown;
    int width = 0;
    int height = 0;
    double xdpi = 0;   // 0 when the file states no usable resolution
    double ydpi = 0;
    // What decoding the page holds (pixels and the decoder's own buffers);
    // for JPEG, which the writers copy, what its check holds.
    std::uint64_t memory = 0;
    std::uint64_t pixels = 0;   // the decoded bitmap's bytes
    int pages = 1;       // TIFF: its full-resolution directories
    JpegInfo jpeg;       // JPEG only
    FileStamp stamp;     // files only: the file checked
    Refusal refusal = Refusal::None;
};

// True when `page` was refused for the memory it would take.
inline bool tooLarge(const PageHeader& page) { return page.memory > kPageMemoryLimit; }

// The least memory the check counts for a page of `kind`, width x height,
// decoded at `bits` per pixel: its decoded bitmap (a JPEG, which the writers
// copy, none of it). An edit compares it with kPageMemoryLimit before it
// makes such a page.
std::uint64_t leastPageMemory(ImageKind kind, std::uint64_t width, std::uint64_t height, unsigned bits);

// Kind of a page's content: JPEG, PNG, BMP and TIFF by their signatures,
// TGA (which has none) by the header rules its reader applies.
ImageKind detectKind(const PageBytes& bytes);

// Kind of a file's content, never from its name; Unknown with a reason in
// `error` when it is missing, not a regular file or empty. Opened without
// blocking. `size` gets its length.
ImageKind detectFileKind(const std::string& path, long long& size, std::string& error);

// Checks a page in memory; false with the reason (naming no file) when a
// writer must refuse it. `page` keeps what was read, also on a refusal.
bool checkPage(const PageBytes& bytes, PageHeader& page, std::string& error);

// checkPage of bytes this process coded itself (the page saver's): every
// check of the headers, the bound and the data's presence, but a JPEG's
// scans are passed over, not walked block by block.
bool checkOwnPage(const PageBytes& bytes, PageHeader& page, std::string& error);

// A key of a page's bytes: a verdict kept for a file's stamp is kept for the
// bytes it judged under this key too, since a coarse clock can leave a
// rewritten file's stamp as it was.
std::uint64_t bytesKey(const unsigned char* data, std::size_t size);

// The same for a file, opened without blocking: anything but a non-empty
// regular file is refused. The reason starts with the path. JPEG files are
// checked by probeJpegFile (and so by a CheckAhead holding the path).
bool checkPageFile(const std::string& path, PageHeader& page, std::string& error);

// The pixels of a page of any kind, checked first as above, in FreeImage's
// layout: 1-, 4- and 8-bit pages with their palette (grey ones with a grey
// palette), the others 24-bit colour (BMPs of 16 or 32 bits through their
// colour masks, TIFF samples of 16 bits cut to 8, CMYK turned into RGB).
// JPEG through libjpeg alone, reading none of its metadata but its JFIF
// resolution. Null with the reason; a failed allocation is a refusal too
// (errno is then ENOMEM, as after every refusal for want of memory).
// A caller that makes `copies` more copies of the pixels has them counted
// against the bound too. With `keepDepth`, for an edit that writes the page
// back at its own depth, 16-bit grey and colour samples of PNG and TIFF pages
// are kept (FIT_UINT16, FIT_RGB16; with alpha FIT_RGBA16), and so is the
// alpha of grey and RGB TIFF pages and of BMP pages whose header gives an
// alpha mask (32-bit colour, or FIT_RGBA16).
FIBITMAP* decodePage(const PageBytes& bytes, PageHeader& page, std::string& error, int copies = 0,
                     bool keepDepth = false);
// `expected`, when not Unknown, is the only kind a file is taken as: one of
// another kind is refused ("not a BMP image (content is PNG)") on the same
// open of the file it would be decoded from.
FIBITMAP* decodePageFile(const std::string& path, PageHeader& page, std::string& error, int copies = 0,
                         bool keepDepth = false, ImageKind expected = ImageKind::Unknown);

} // namespace docwriter
