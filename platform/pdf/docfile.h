// Output files written beside their final path and renamed into place, and
// the image checks shared by the PDF and OFD writers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace docwriter {

// The most memory a page may take in a writer or the program: its decoded
// pixels with the decoder's own buffers, or for a JPEG that is copied as it
// is, what its check holds. Larger pages are refused from their headers.
constexpr std::uint64_t kPageMemoryLimit = std::uint64_t(512) << 20;

// "too large: it needs N MB, more than the 512 MB a page may take".
std::string tooLargeError(std::uint64_t memory);

// The scans a JPEG may have: each costs a walk over its blocks.
constexpr int kMaxJpegScans = 100;

// Why `target` can't be replaced by a writer's output, or empty. Only a
// missing path or a regular file can be; anything else there (a device, a
// FIFO, a folder, a symbolic link) is refused and left alone.
std::string targetProblem(const std::string& target);

// "cannot write 'TARGET': REASON" for an errno value.
std::string writeError(const std::string& target, int errnum);

// A file descriptor (or -1) closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Which file a path names and which content it had: equal stamps mean the
// same file, unchanged as far as its size and time show.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};

    static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
    bool sameFile(const FileStamp& o) const { return device == o.device && inode == o.inode; }
    bool operator==(const FileStamp& o) const
    {
        return sameFile(o) && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// The first of `inputs` that is the very file at `target` (same device and
// inode, whatever the path), or empty: a document written there would
// replace its own page.
std::string inputAtTarget(const std::string& target, const std::vector<std::string>& inputs);

// "'INPUT' is the output file: the document would replace it".
std::string inputAtTargetError(const std::string& input);

// The part of a file name that temporary files beside it carry: the whole
// name up to 100 bytes, else its first whole UTF-8 characters within them,
// so a temporary name stays short of the 255 bytes a name may have.
std::string tempStem(const std::string& name);

// A new, empty temporary file ".NAME.RANDOM.part" in the folder of `target`
// (NAME: the target's name, cut to its first 100 bytes of whole characters),
// written through a checked buffer. It takes the permission bits (and, where
// the owner may set it, the group) of the file it will replace; a new file
// gets the permissions the umask gives. commit() renames it over `target`;
// destroying it uncommitted removes it, so a failed write never touches an
// existing file at `target`. The first failing write, seek, flush or close
// is kept: from then on every write is skipped and commit() fails.
class SiblingFile {
public:
    explicit SiblingFile(const std::string& target);
    ~SiblingFile();
    SiblingFile(const SiblingFile&) = delete;
    SiblingFile& operator=(const SiblingFile&) = delete;

    // Created and nothing has failed so far.
    bool ok() const { return fd_ >= 0 && errno_ == 0; }
    const std::string& target() const { return target_; }
    // Why it failed ("" while ok()), and the errno value behind it.
    const std::string& error() const { return error_; }
    int errnum() const { return errno_; }

    std::uint64_t offset() const { return offset_; }
    // True when `stamp` is the file this one will replace.
    bool replaces(const FileStamp& stamp) const { return replaced_.inode != 0 && replaced_.sameFile(stamp); }
    bool write(const void* data, std::size_t size);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Appends `size` bytes read from `fd`; false (and failed) when they can't
    // all be read.
    bool copyFrom(int fd, std::uint64_t size, const std::string& what);
    bool seek(std::uint64_t offset);
    bool flush();
    // A failure found by the caller (for example a page file that vanished).
    void fail(const std::string& message, int errnum);

    // Flushes, closes, checks the target again and renames; then removes
    // temporary files that writers killed half-way left for this target.
    // False, the file dropped, when memory runs out before the rename.
    bool commit();
    void discard();

private:
    bool writeOut(const unsigned char* data, std::size_t size);
    bool commitNow();

    std::string target_;
    std::string temp_;
    FileStamp replaced_;   // the file at the target when created (inode 0: none)
    int fd_ = -1;
    int errno_ = 0;
    std::string error_;
    std::uint64_t offset_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
};

enum class ImageKind { Unknown, Jpeg, Png, Bmp, Tiff, Tga };

const char* kindName(ImageKind kind);

// Kind of a file's content, never from its name; Unknown with a reason in
// `error` when it is missing, not a regular file or empty. Opened without
// blocking. `size` gets its length.
ImageKind detectFileKind(const std::string& path, long long& size, std::string& error);

struct JpegInfo {
    int width = 0;
    int height = 0;
    int components = 0;   // 1 gray, 3 colour, 4 CMYK
    bool adobeCmyk = false;
    double xdpi = 0;      // 0 when the file states no usable resolution
    double ydpi = 0;
    int frame = 0;        // the start-of-frame marker: 0xC0 baseline, 0xC2 progressive ...
    std::uint64_t memory = 0;   // what the check held: a progressive file's coefficient bits
};

// `dpi` when it lies within 10 to 10,000, else 0 (no resolution): values
// outside are damaged or meant as an aspect ratio.
double usableDpi(double dpi);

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

// Probes the given files on a few threads (one per core but one) while the
// caller writes the pages before them: probeJpegFile on the next of these
// paths in order (or again on the last one taken) takes its result instead
// of reading the file itself, and checks further pages while it waits. A result is used only while the file
// is unchanged. One at a time in a process.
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

// Silences the messages image libraries print to the terminal while a file
// is loaded; they are printed after all when the load fails (fail()).
class QuietLoad {
public:
    QuietLoad();
    ~QuietLoad();
    QuietLoad(const QuietLoad&) = delete;
    QuietLoad& operator=(const QuietLoad&) = delete;
    void fail();

private:
    using Handler = void (*)(const char*, const char*, va_list);
    Handler error_;
    Handler warning_;
};

// Resolution from pixels per metre, which files store as whole numbers: a
// dpi within one such step (0.0254) of a whole number is taken as that
// number. 0 when the result is not usable (see usableDpi).
double dpiFromDotsPerMeter(double dpm);

} // namespace docwriter
