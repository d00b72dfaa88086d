// Files replaced safely: written beside their final path and renamed into
// place, and the sweeps that take what killed writers left beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace docwriter {

// Why `target` can't be replaced by a writer's output, or empty. Only a
// missing path or a regular file can be; anything else there (a device, a
// FIFO, a folder, a symbolic link) is refused and left alone.
std::string targetProblem(const std::string& target);

// Removes the temporary files a killed writer left for `target` (those of
// this user that no running writer holds), as a finished writer does.
void removeStaleTemps(const std::string& target);

// The same for many targets at once, in one read of each of their folders
// (a folder reached by two paths too), whatever the number of targets.
void removeStaleTemps(const std::vector<std::string>& targets);

// Whether the file just created at `fd` is locked by it (unless its drive
// takes no locks) and still the entry `name` of the folder `dir` (AT_FDCWD:
// `name` is a path). A file is made only then: another run's sweep may have
// taken it between its create and its lock.
bool lockedAtName(int fd, int dir, const char* name);

// Gives the file open at `fd` the group and permission bits of the file
// `replaced` it will replace: the group only where the owner may set it (else
// the group bits are dropped, so the old group's rights go to no other), the
// bits where the drive keeps them. The file is made owner-only before its
// group changes, so at no moment is it open to anyone `replaced` keeps out.
// True when the file now lets no one do more than `replaced` let them; a
// failure is otherwise not reported.
bool lendReplacedMode(int fd, const struct stat& replaced);

// One read of the folder `dir`: removes each entry whose name `named` takes
// and that is a regular file of this user that `fits` takes by its name and
// status (no test: any), whose lock can be taken (a running writer holds its
// file's lock; the kernel drops a killed one's) and that is still the file at
// its name.
void sweepFolder(int dir, const std::function<bool(const char* name)>& named,
                 const std::function<bool(const char* name, const struct stat& st)>& fits = {});

// The name of the file whose temporary file ".STEM.RANDOM.part" `name` is
// (its stem: see tempStem), or empty when `name` is no such file's.
std::string tempStemOf(const std::string& name);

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
    // Closes the one held and holds `fd`.
    void reset(int fd);

private:
    int fd_;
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
// written through a checked buffer. The folder is opened once and the file
// created, renamed and removed relative to it, so a target path up to the
// system's limit can be written. A file it will replace lends it its
// permission bits (and, where the owner may set it, its group); where the
// drive won't set them it stays owner-only. A new file gets the permissions
// the umask gives, or those a model file lends (see below). commit() renames
// it over `target`; destroying it uncommitted removes it, so a failed write
// never touches an existing file at `target`. The first failing write, seek,
// flush or close is kept: from then on every write is skipped and commit()
// fails.
class SiblingFile {
public:
    explicit SiblingFile(const std::string& target);
    // A file made from the file whose status `model` is (null: one that
    // could not be looked at) is made owner-only and lent the model's group
    // and bits, so it is never more open than that file (owner-only where
    // there is none), whatever file it replaces.
    SiblingFile(const std::string& target, const struct stat* model);
    ~SiblingFile();
    SiblingFile(const SiblingFile&) = delete;
    SiblingFile& operator=(const SiblingFile&) = delete;

    // Created and nothing has failed so far.
    bool ok() const { return fd_ >= 0 && errno_ == 0; }
    const std::string& target() const { return target_; }
    // Why it failed ("" while ok()), and the errno value behind it.
    const std::string& error() const { return error_; }
    int errnum() const { return errno_; }
    // The failure was the making of a name: the temporary file's create, or
    // the rename onto a target that was not there (a drive may refuse a name
    // only there). Any other failure is of a file that exists.
    bool newName() const { return newName_; }

    std::uint64_t offset() const { return offset_; }
    // True when `st` is of the file this one will replace.
    bool replaces(const struct stat& st) const
    {
        return replacedInode_ != 0 && st.st_ino == replacedInode_ && st.st_dev == replacedDevice_;
    }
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
    void create(bool modelled, const struct stat* model);
    bool writeOut(const unsigned char* data, std::size_t size);
    bool commitNow();

    std::string target_;
    std::string name_;     // the target's name in its folder
    Descriptor dir_;       // the target's folder
    std::string temp_;     // the temporary file's name in the folder
    dev_t replacedDevice_ = 0;   // the file at the target when created
    ino_t replacedInode_ = 0;    // (inode 0: none)
    int fd_ = -1;
    int errno_ = 0;
    bool newName_ = false;
    std::string error_;
    std::uint64_t offset_ = 0;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
};

} // namespace docwriter
