/*
 * Runs minizip's writer over a caller's file: the callbacks pass its writes, seeks and flushes on
 * to that file. open() comes first, then entries one at a time through beginEntry(), write() and
 * endEntry(), and close() last. A minizip error while an entry is written sets failed_, which
 * makes further entry calls fail and close() give false, until open() clears it.
 */
#include "zipstream.h"

#include "safereplace.h"

#include <zip.h>

#include <climits>
#include <ctime>

namespace ofd {

ZipStream::~ZipStream() { abandon(); }

namespace {
// minizip's file calls, served by the SiblingFile given as `opaque`.
docwriter::SiblingFile& fileOf(voidpf opaque) { return *static_cast<docwriter::SiblingFile*>(opaque); }
// The file is open already and serves as its own stream; a non-null result tells minizip that
// opening worked.
voidpf ZCALLBACK openFile(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK readFile(voidpf, voidpf, void*, uLong) { return 0; }
uLong ZCALLBACK writeFile(voidpf opaque, voidpf, const void* buf, uLong size)
{
    return fileOf(opaque).write(buf, size) ? size : 0;
}
ZPOS64_T ZCALLBACK tellFile(voidpf opaque, voidpf) { return fileOf(opaque).offset(); }
// Makes `offset` absolute before the seek; an origin at the file's end is refused.
long ZCALLBACK seekFile(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
{
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        offset += fileOf(opaque).offset();
    else if (origin != ZLIB_FILEFUNC_SEEK_SET)
        return -1;
    return fileOf(opaque).seek(offset) ? 0 : -1;
}
// Only flushes, and a failed flush reaches close() through zipClose().
int ZCALLBACK closeFile(voidpf opaque, voidpf) { return fileOf(opaque).flush() ? 0 : -1; }
int ZCALLBACK fileError(voidpf opaque, voidpf) { return fileOf(opaque).ok() ? 0 : 1; }
} // namespace

bool ZipStream::open(docwriter::SiblingFile& file)
{
    abandon();
    zlib_filefunc64_def io {openFile, readFile, writeFile, tellFile, seekFile, closeFile, fileError, &file};
    zip_ = file.ok() ? zipOpen2_64(file.target().c_str(), APPEND_STATUS_CREATE, nullptr, &io) : nullptr;
    failed_ = false;
    return zip_ != nullptr;
}

bool ZipStream::beginEntry(const std::string& name, bool compress)
{
    if (!zip_ || inEntry_ || failed_)
        return false;
    zip_fileinfo info {};
    const std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    // tm_year counts from 1900, so 124 becomes 2024; minizip takes months from 0, as tm_mon has
    // them.
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    const int method = compress ? Z_DEFLATED : 0;
    const int level = compress ? Z_DEFAULT_COMPRESSION : 0;
    if (zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0) != ZIP_OK) {
        failed_ = true;
        return false;
    }
    inEntry_ = true;
    return true;
}

bool ZipStream::write(const void* data, std::size_t size)
{
    if (!inEntry_ || failed_)
        return false;
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // minizip takes the length as an unsigned, so 2.5 GiB goes in pieces of 1, 1 and 0.5 GiB.
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        if (zipWriteInFileInZip(zip_, p, chunk) != ZIP_OK) {
            failed_ = true;
            return false;
        }
        p += chunk;
        size -= chunk;
    }
    return true;
}

bool ZipStream::endEntry()
{
    if (!inEntry_)
        return false;
    inEntry_ = false;
    if (zipCloseFileInZip(zip_) != ZIP_OK)
        failed_ = true;
    return !failed_;
}

bool ZipStream::addStored(const std::string& name, const void* data, std::size_t size)
{
    // Entries stay below 4 GiB: no ZIP64 entry headers.
    if (size >= 0xFFFFFFFFu)
        return false;
    if (!beginEntry(name, false))
        return false;
    const bool wrote = write(data, size);
    // endEntry() stands first so that the entry is closed even when its data could not be written.
    return endEntry() && wrote;
}

bool ZipStream::close()
{
    if (!zip_)
        return false;
    if (inEntry_)
        endEntry();
    // zipClose() is called before failed_ is looked at, because it also frees minizip's state and
    // so must run after a failure too.
    const bool ok = zipClose(zip_, nullptr) == ZIP_OK && !failed_;
    zip_ = nullptr;
    return ok;
}

// Ends the archive with every result ignored. zipClose() still writes through the file here, also
// when the destructor or a second open() is the caller.
void ZipStream::abandon()
{
    if (zip_) {
        if (inEntry_)
            zipCloseFileInZip(zip_);
        zipClose(zip_, nullptr);
    }
    zip_ = nullptr;
    inEntry_ = false;
}

} // namespace ofd
