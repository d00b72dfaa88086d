#include "safereplace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <new>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace docwriter {

std::string tempStem(const std::string& name)
{
    constexpr std::size_t kMaxStem = 100;
    std::size_t n = std::min(name.size(), kMaxStem);
    while (n < name.size() && n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
        --n;
    return name.substr(0, n);
}

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kRandomLength = 8;
const char kRandomDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kTempSuffix[] = ".part";

void splitPath(const std::string& target, std::string& dir, std::string& base)
{
    const std::size_t slash = target.rfind('/');
    dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// ".STEM.RANDOM.part", exactly as SiblingFile names its files: STEM, or
// empty.
std::string stemOfTempName(const std::string& name)
{
    const std::size_t suffix = sizeof kTempSuffix - 1;
    if (name.size() < 2 + kRandomLength + 1 + suffix || name[0] != '.'
        || name.compare(name.size() - suffix, suffix, kTempSuffix) != 0)
        return {};
    const std::size_t random = name.size() - suffix - kRandomLength;
    if (name[random - 1] != '.')
        return {};
    for (std::size_t i = random; i < random + kRandomLength; ++i)
        if (name[i] == 0 || !std::strchr(kRandomDigits, name[i]))
            return {};
    return name.substr(1, random - 2);
}

// Removes the temporary files in the folder `dir` of the targets whose
// stems `stems` holds that no running writer holds.
void removeStaleTemps(int dir, const std::unordered_set<std::string>& stems)
{
    sweepFolder(dir, [&stems](const char* name) {
        const std::string stem = stemOfTempName(name);
        return !stem.empty() && stems.count(stem) != 0;
    });
}

// Why the entry `name` of the folder `dir` (`target` to the user) can't be
// replaced by a writer's output, or empty.
std::string problemAt(int dir, const char* name, const std::string& target)
{
    if (target.empty() || target.back() == '/')
        return "'" + target + "' names no file";
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::string() : "'" + target + "': " + std::strerror(errno);
    if (S_ISREG(st.st_mode))
        return {};
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : S_ISDIR(st.st_mode) ? "a folder"
        : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISFIFO(st.st_mode) ? "a FIFO" : "a special file";
    return "'" + target + "' is " + what + ", not a regular file";
}

} // namespace

bool lockedAtName(int fd, int dir, const char* name)
{
    // A drive that takes no locks fails every lock, a sweep's too: there
    // only the name tells.
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat held {}, there {};
    return !taken && ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0
        && held.st_ino == there.st_ino && held.st_dev == there.st_dev;
}

bool lendReplacedMode(int fd, const struct stat& replaced)
{
    mode_t bits = replaced.st_mode & 0777;
    struct stat made {};
    // Closed to all but the owner before the group changes, so the group
    // given never meets the bits the file was made with. Where the bits
    // can't be set, only a file they keep as closed as `replaced` is given
    // the group.
    const bool closed = ::fchmod(fd, bits & S_IRWXU) == 0
        || (::fstat(fd, &made) == 0 && (made.st_mode & 077 & ~bits) == 0);
    if (!closed
        || (::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0
            && (::fstat(fd, &made) != 0 || made.st_gid != replaced.st_gid)))
        bits &= ~static_cast<mode_t>(S_IRWXG);
    if (::fchmod(fd, bits) != 0) {
        // The file keeps the mode it has.
    }
    if (::fstat(fd, &made) != 0)
        return false;
    const mode_t allowed = made.st_gid == replaced.st_gid ? replaced.st_mode & 0777 : replaced.st_mode & 0707;
    return (made.st_mode & 0777 & ~allowed) == 0;
}

void sweepFolder(int dir, const std::function<bool(const char* name)>& named,
                 const std::function<bool(const char* name, const struct stat& st)>& fits)
{
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!d) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    while (const dirent* e = ::readdir(d)) {
        if (!named(e->d_name))
            continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {}, now {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (!fits || fits(e->d_name, st))
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dir, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0
            && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            ::unlinkat(dir, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

std::string tempStemOf(const std::string& name)
{
    return stemOfTempName(name);
}

void removeStaleTemps(const std::string& target)
{
    removeStaleTemps(std::vector<std::string>{target});
}

void removeStaleTemps(const std::vector<std::string>& targets)
{
    struct Folder {
        Descriptor fd{-1};
        std::unordered_set<std::string> stems;
    };
    // Folders by the paths given, then by device and inode (0: none there).
    std::map<std::string, std::pair<dev_t, ino_t>> named;
    std::map<std::pair<dev_t, ino_t>, Folder> folders;
    for (const std::string& target : targets) {
        std::string dir, base;
        splitPath(target, dir, base);
        if (base.empty())
            continue;
        auto at = named.find(dir);
        if (at == named.end()) {
            Descriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
                st.st_ino = 0;
            at = named.emplace(dir, std::make_pair(st.st_dev, st.st_ino)).first;
            Folder& folder = folders[at->second];
            if (st.st_ino != 0 && folder.fd.get() < 0)
                folder.fd.reset(::dup(fd.get()));
        }
        folders[at->second].stems.insert(tempStem(base));
    }
    for (const auto& folder : folders)
        if (folder.second.fd.get() >= 0)
            removeStaleTemps(folder.second.fd.get(), folder.second.stems);
}

std::string targetProblem(const std::string& target)
{
    return problemAt(AT_FDCWD, target.c_str(), target);
}

std::string writeError(const std::string& target, int errnum)
{
    return "cannot write '" + target + "': " + std::strerror(errnum);
}

Descriptor::~Descriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::string inputAtTarget(const std::string& target, const std::vector<std::string>& inputs)
{
    struct stat out {};
    if (::stat(target.c_str(), &out) != 0)
        return {};
    for (const std::string& input : inputs) {
        struct stat in {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return input;
    }
    return {};
}

std::string inputAtTargetError(const std::string& input)
{
    return "'" + input + "' is the output file: the document would replace it";
}

SiblingFile::SiblingFile(const std::string& target) : target_(target), dir_(-1)
{
    create(false, nullptr);
}

SiblingFile::SiblingFile(const std::string& target, const struct stat* model) : target_(target), dir_(-1)
{
    create(true, model);
}

void SiblingFile::create(bool modelled, const struct stat* model)
{
    error_ = targetProblem(target_);
    if (!error_.empty()) {
        errno_ = EEXIST;
        return;
    }
    std::string dir;
    splitPath(target_, dir, name_);
    std::random_device rd;
    // Allocated before the file exists: a failure leaves nothing behind.
    buffer_.reset(new unsigned char[kBufferSize]);
    // Files are created and renamed relative to the folder, so only a name's
    // own limit applies, not the whole path's: the temporary name is longer.
    dir_.reset(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The file replaced, if any, is looked at before the new one exists: a
    // sibling of one is made owner-only and lent its bits after.
    struct stat old {};
    const bool replacing = dir_.get() >= 0 && ::fstatat(dir_.get(), name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(old.st_mode);
    int why = 0;
    for (int attempt = 0; dir_.get() >= 0 && attempt < 16; ++attempt) {
        std::string name = "." + tempStem(name_) + ".";
        for (int i = 0; i < kRandomLength; ++i)
            name += kRandomDigits[rd() % 36];
        name += kTempSuffix;
        // 0666 so a new file gets the permissions umask gives new files.
        const int fd = ::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                replacing || modelled ? 0600 : 0666);
        if (fd < 0) {
            why = errno;
            if (why != EEXIST)
                break;
            continue;
        }
        // Made only once it is locked and still the file at its name: a
        // sweep of another writer may have taken it in between.
        if (!lockedAtName(fd, dir_.get(), name.c_str())) {
            ::close(fd);
            why = EEXIST;
            continue;
        }
        fd_ = fd;
        temp_ = std::move(name);   // no allocation once the file exists
        if (replacing) {
            replacedDevice_ = old.st_dev;
            replacedInode_ = old.st_ino;
        }
        // Made owner-only: where the drive keeps no modes it stays so.
        if (modelled ? model != nullptr : replacing)
            lendReplacedMode(fd_, modelled ? *model : old);
        return;
    }
    errno_ = dir_.get() >= 0 ? why : errno;
    newName_ = true;
    error_ = "cannot create '" + target_ + "': " + std::strerror(errno_);
}

SiblingFile::~SiblingFile() { discard(); }

void SiblingFile::fail(const std::string& message, int errnum)
{
    if (errno_ != 0)
        return;
    errno_ = errnum ? errnum : EIO;
    error_ = message;
}

bool SiblingFile::writeOut(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        // Pieces of at most the buffer's size: one huge write() costs the
        // kernel far more than the same bytes in pieces.
        const ssize_t n = ::write(fd_, data, std::min(size, kBufferSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(writeError(target_, n < 0 ? errno : ENOSPC), n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SiblingFile::flush()
{
    if (!ok())
        return false;
    const bool done = writeOut(buffer_.get(), used_);
    used_ = 0;
    return done;
}

bool SiblingFile::write(const void* data, std::size_t size)
{
    if (!ok())
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    offset_ += size;
    // A piece the size of the buffer or more goes straight to the file.
    if (used_ + size <= kBufferSize && size < kBufferSize) {
        if (size)
            std::memcpy(buffer_.get() + used_, bytes, size);
        used_ += size;
        return true;
    }
    return flush() && writeOut(bytes, size);
}

bool SiblingFile::copyFrom(int fd, std::uint64_t size, const std::string& what)
{
    while (ok() && size > 0) {
        if (used_ == kBufferSize && !flush())
            return false;
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize - used_, size));
        const ssize_t got = ::read(fd, buffer_.get() + used_, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            fail(what + ": " + (got < 0 ? std::strerror(errno) : "changed while it was read"), got < 0 ? errno : EIO);
            return false;
        }
        used_ += static_cast<std::size_t>(got);
        offset_ += static_cast<std::uint64_t>(got);
        size -= static_cast<std::uint64_t>(got);
    }
    return ok();
}

bool SiblingFile::seek(std::uint64_t offset)
{
    if (!flush())
        return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fail(writeError(target_, errno), errno);
        return false;
    }
    offset_ = offset;
    return true;
}

bool SiblingFile::commit()
{
    try {
        return commitNow();
    } catch (const std::bad_alloc&) {
        // Before the rename: the file is dropped. After it, only the
        // removal of leftovers was cut short.
        if (temp_.empty())
            return true;
        discard();
        errno_ = ENOMEM;
        try {
            error_ = writeError(target_, ENOMEM);
        } catch (const std::bad_alloc&) {
        }
        return false;
    }
}

bool SiblingFile::commitNow()
{
    if (!flush()) {
        discard();
        return false;
    }
    // The lock stays on a second descriptor until the rename is done, so no
    // other writer takes the file for a leftover in between.
    {
        const Descriptor hold(::dup(fd_));
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fail(writeError(target_, errno), errno);
        } else {
            const std::string problem = problemAt(dir_.get(), name_.c_str(), target_);
            if (!problem.empty())
                fail(problem, EEXIST);
            else if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) {
                const int why = errno;
                struct stat there {};
                newName_ = ::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
                fail(writeError(target_, why), why);
            } else
                temp_.clear();
        }
    }
    if (!temp_.empty()) {
        discard();
        return false;
    }
    removeStaleTemps(dir_.get(), std::unordered_set<std::string>{tempStem(name_)});
    return true;
}

void SiblingFile::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
    buffer_.reset();
    used_ = 0;
}

} // namespace docwriter
