/*
 * Carries a byte stream from one writer to one reader through a ring of blocks, held in memory or,
 * when the minimum size exceeds the memory threshold, in a temporary file. Write and Read reserve
 * a piece under the mutex, copy it unlocked through a local cursor, then lock again to publish the
 * new cursor and counts. The sum of free and unread bytes equals the ring's total, and the unread
 * count tells a full ring from an empty one when the cursors meet. Two conditions carry the
 * wake-ups: data for the reader, room for the writer. An I/O failure marks the pipe failed and
 * ends the waits until the next Reset.
 */
#include "ExtPipe.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DbgPrint.h"

#if LLD_GEN == 1
// Taken by the constructor, so a change matters only to pipes created afterwards. The limit is 128
// MiB and caps the memory threshold.
uint32_t dwPipeMemoryUsageDivider = 2;
int64_t i64PipeDiskModeHardLimit = 0x8000000;
#endif

namespace {

// Positioned reads and writes leave the descriptor's file position alone, so reader and writer can
// use the one file at the same time without a lock. Short transfers are continued from where they
// stopped.
bool FileTransfer(int fd, unsigned char* buffer, long long n, long long at, bool toFile)
{
    while (n > 0) {
        size_t chunk = static_cast<size_t>(std::min<long long>(n, 0x40000000));
        ssize_t done = toFile ? pwrite(fd, buffer, chunk, at) : pread(fd, buffer, chunk, at);
        if (done < 0 && errno == EINTR)
            continue;
        // A result of 0 is a failure as well; going on would loop without progress.
        if (done <= 0)
            return false;
        buffer += done;
        at += done;
        n -= done;
    }
    return true;
}

// Ring blocks are mappings of their own, aligned to huge pages and asking
// for them: the writer's first pass through a fresh block would otherwise
// fault in 512 small pages, which costs it more than the copies. A freed
// block goes back to the system with its advice; from the heap, its pages
// would stay advised there and hand whole huge pages to later small
// allocations.
unsigned char* AllocateBlock()
{
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    constexpr size_t n = CExtPipe::kBlockSize;
    // Asks for 2 MiB more than needed, so that an aligned run of n bytes lies somewhere inside. If
    // the area starts 1 MiB past a huge-page boundary, 1 MiB is given back in front and 1 MiB
    // behind; if it starts on one, the whole excess goes from the end.
    void* area = mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(area), end = start + n + kHugePage;
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start)
        munmap(area, aligned - start);
    if (end > aligned + n)
        munmap(reinterpret_cast<void*>(aligned + n), end - aligned - n);
    // Only advice: the result is ignored because the block works with small pages too.
    madvise(reinterpret_cast<void*>(aligned), n, MADV_HUGEPAGE);
    return reinterpret_cast<unsigned char*>(aligned);
}

void FreeBlock(unsigned char* block)
{
    // Null is normal here: file blocks and the tail of a split block own no mapping.
    if (block)
        munmap(block, CExtPipe::kBlockSize);
}

}  // namespace

// Keeps its own copy of the text, cut to the array, so the caller's buffer may go out of scope
// while the exception travels.
PipeAllocError::PipeAllocError(const char* text)
{
    std::snprintf(text_, sizeof text_, "%s", text);
}

#if LLD_GEN == 1
CExtPipe::CExtPipe(long long minSize, long long maxSize)
    : divider_(dwPipeMemoryUsageDivider),
      hardLimit_(i64PipeDiskModeHardLimit < 0 ? 0 : static_cast<uint64_t>(i64PipeDiskModeHardLimit))
#else
CExtPipe::CExtPipe(uint32_t memoryUsageDivider, uint64_t diskModeHardLimit, long long minSize, long long maxSize)
    : divider_(memoryUsageDivider), hardLimit_(diskModeHardLimit)
#endif
{
    // Has to come before Reset, which chooses between memory and file by this threshold.
    InitialThresholdValues();
    CreateQxMutex(&mutex_);
    CreateQxCondition(&dataReady_);
    CreateQxCondition(&freeReady_);
    // The destructor does not run for an object whose constructor throws, so the mutex and
    // conditions are released here. Reset has already freed any blocks or file by the time it
    // throws.
    try {
        Reset(minSize, maxSize);
    } catch (...) {
        DestroyQxCondition(&freeReady_);
        DestroyQxCondition(&dataReady_);
        DestroyQxMutex(&mutex_);
        throw;
    }
}

CExtPipe::~CExtPipe()
{
    // Frees the ring without taking the mutex: both threads must have left the pipe by now.
    DeleteBuffer();
    DestroyQxCondition(&freeReady_);
    DestroyQxCondition(&dataReady_);
    DestroyQxMutex(&mutex_);
}

// Memory threshold: free, buffer and cache memory scaled by the divider, capped
// by the hard limit; the hard limit alone when /proc/meminfo does not say.
void CExtPipe::InitialThresholdValues()
{
    const long long limit = hardLimit_ > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                                          : static_cast<long long>(hardLimit_);
    // The fallback, replaced further down only when all three figures were found and their scaled
    // sum is within the limit.
    threshold_ = limit;
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) {
        DbgPrintf(2, "Pipe=%x meminfo unreadable, threshold = %lld", Id(), threshold_);
        return;
    }
    static const char* const kNames[3] = {"MemFree:", "Buffers:", "Cached:"};
    long long sum = 0;
    int found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        for (int i = 0; i < 3; ++i) {
            const size_t length = std::strlen(kNames[i]);
            // Matching from the start of the line keeps "SwapCached:" from passing as "Cached:",
            // and the bit test lets each name count once.
            if (std::strncmp(line, kNames[i], length) != 0 || (found & (1 << i)))
                continue;
            char* end = nullptr;
            errno = 0;
            const long long kb = std::strtoll(line + length, &end, 10);
            // The bound on each figure keeps the sum of the three from overflowing.
            if (end != line + length && errno == 0 && kb >= 0 && kb <= LLONG_MAX / 4096) {
                sum += kb;
                found |= 1 << i;
            }
        }
    }
    std::fclose(f);
    if (found == 7) {
        // Bytes allowed per kB of memory: divider 2 gives 512, that is half. With a limit of 128
        // MiB, a sum of 200000 kB gives a threshold of 102400000 bytes, while anything above
        // 262144 kB leaves it at the limit. A divider above 1024 gives 0, and with it a threshold
        // of 0 that sends the pipe to file mode.
        const long long perKb = 1024 / (divider_ ? divider_ : 2);
        // Dividing the limit instead of multiplying the sum keeps this test free of overflow.
        if (perKb == 0 || sum <= limit / perKb)
            threshold_ = sum * perKb;
    }
    DbgPrintf(2, "Pipe=%x threshold = %lld", Id(), threshold_);
}

int CExtPipe::Reset(long long minSize, long long maxSize)
{
    // Rounds to whole blocks, with one more even for an exact multiple: 0 bytes become one block,
    // and exactly one block becomes two.
    MaximumAllocateSize = (std::max(maxSize, 0LL) / kBlockSize + 1) * kBlockSize;
    MinimizeAllocateSize = (std::max(minSize, 0LL) / kBlockSize + 1) * kBlockSize;
    if (MaximumAllocateSize < MinimizeAllocateSize)
        MaximumAllocateSize = MinimizeAllocateSize;
    DbgPrintf(2, "Pipe=%x Allocate size = %lld ~ %lld", Id(), MinimizeAllocateSize, MaximumAllocateSize);
    return Reset();
}

// Drops all contents and rebuilds the ring from the current sizes, in the mode the threshold calls
// for. It takes no lock, so no thread may be using the pipe. Failure is reported by exception,
// with nothing left allocated; the return value is 1 otherwise.
int CExtPipe::Reset()
{
    pageCount_ = 0;
    waitPage_ = 0;
    waitPages_ = false;
    DeleteBuffer();
    dataSize_ = 0;
    failed_ = false;
    if (MinimizeAllocateSize > threshold_) {
        // The minimum is raised for good, so a later Reset without sizes chooses the file again.
        MinimizeAllocateSize = MaximumAllocateSize;
        blockSize_ = MaximumAllocateSize;
        if (!CreateMappingFile(MaximumAllocateSize)) {
            // Saved at once, since the calls that build the message may change errno.
            const int error = errno;
            const char* dir = std::getenv("TMPDIR");
            char text[160];
            std::snprintf(text, sizeof text, "DISK_FULL: no pipe file of %lld bytes in %s (%s)",
                          MaximumAllocateSize, dir && *dir ? dir : "/tmp", std::strerror(error));
            throw PipeAllocError(text);
        }
        // One block stands for the whole file and is linked to itself. The ring is at its maximum
        // from the start, so Grow adds nothing in this mode.
        Block* ring = new (std::nothrow) Block{nullptr, nullptr, 0, MaximumAllocateSize, nullptr};
        if (!ring) {
            CloseMappingFile();
            throw std::bad_alloc();
        }
        ring->next = ring;
        blocks_ = ring;
        TotalBufferSize = MaximumAllocateSize;
    } else {
        // The minimum is within the threshold here, so the lowered maximum cannot fall below it.
        MaximumAllocateSize = std::min(MaximumAllocateSize, threshold_);
        blockSize_ = kBlockSize;
        Block* first = NewBlock();
        if (!first)
            throw std::bad_alloc();
        first->next = first;
        blocks_ = first;
        // The ring starts with two blocks or more, even when the minimum asks for one.
        while (TotalBufferSize < 2 * kBlockSize || TotalBufferSize < MinimizeAllocateSize) {
            Block* more = NewBlock();
            if (!more) {
                DeleteBuffer();
                throw std::bad_alloc();
            }
            InsertAfter(first, more);
        }
    }
    freeSize_ = TotalBufferSize;
    // Equal cursors with no unread bytes mean an empty ring.
    read_ = write_ = Cursor{blocks_, 0};
    readWait_ = writeWait_ = 0;
    DbgPrintf(2, "Pipe=%x Reset Total=%lld Free=%lld Data=%lld", Id(), TotalBufferSize, freeSize_, dataSize_);
    return 1;
}

// A new block of kBlockSize bytes: memory, or an extent reserved at the end
// of the file. Counted in TotalBufferSize; not linked.
CExtPipe::Block* CExtPipe::NewBlock()
{
    constexpr long long size = kBlockSize;
    Block* block = new (std::nothrow) Block{nullptr, nullptr, 0, size, nullptr};
    if (!block)
        return nullptr;
    if (fileMode_) {
        // Reserving the extent now makes a full disk show up here, where it can be reported,
        // rather than in a later write.
        if (posix_fallocate(file_, fileSize_, size) != 0) {
            delete block;
            return nullptr;
        }
        block->offset = fileSize_;
        fileSize_ += size;
    } else {
        block->owned = AllocateBlock();
        if (!block->owned) {
            delete block;
            return nullptr;
        }
        block->data = block->owned;
    }
    // Only the total is updated; whoever links the block must also add its size to the free count,
    // or the two drift apart.
    TotalBufferSize += size;
    return block;
}

void CExtPipe::InsertAfter(Block* at, Block* block)
{
    block->next = at->next;
    at->next = block;
}

void CExtPipe::DeleteBuffer()
{
    if (blocks_) {
        Block* block = blocks_;
        do {
            Block* next = block->next;
            // Each mapping is released once, by the block that owns it; a split tail only points
            // into its neighbour's mapping.
            FreeBlock(block->owned);
            delete block;
            block = next;
        } while (block != blocks_);
        blocks_ = nullptr;
    }
    CloseMappingFile();
    TotalBufferSize = freeSize_ = dataSize_ = 0;
    read_ = write_ = Cursor{nullptr, 0};
}

bool CExtPipe::CreateMappingFile(long long size)
{
    CloseMappingFile();
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    // An unnamed file needs no cleanup. Where the file system or kernel does not support that, a
    // named one is created and unlinked at once, so in both cases the space is returned when the
    // descriptor closes.
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = std::string(dir) + "/lldpipe-XXXXXX";
        fd = mkostemp(&name[0], O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    if (fd < 0)
        return false;
    const int error = posix_fallocate(fd, 0, size);
    if (error != 0) {
        close(fd);
        // posix_fallocate returns its error instead of setting errno, and close may alter errno,
        // so it is stored last for Reset to read.
        errno = error;
        return false;
    }
    file_ = fd;
    fileSize_ = size;
    fileMode_ = 1;
    return true;
}

void CExtPipe::CloseMappingFile()
{
    if (file_ >= 0)
        close(file_);
    file_ = -1;
    fileSize_ = 0;
    fileMode_ = 0;
}

// The unread bytes run past the end of the write block: the reader is ahead
// of the writer in the same block (or the ring is full).
bool CExtPipe::Wrapped() const
{
    // With the writer at 100 and the reader at 300 of one block, the unread bytes run from 300 to
    // the block's end, round the other blocks and up to 100. Equal offsets with unread bytes mean
    // a full ring.
    return write_.block == read_.block && dataSize_ > 0 && read_.offset >= write_.offset;
}

// Adds blocks after the write block while the ring is below its maximum and
// the n bytes do not fit. Never inserts while the unread bytes run past the
// end of the write block: the new block would land inside them.
void CExtPipe::Grow(long long n)
{
    while (TotalBufferSize < MaximumAllocateSize) {
        Block* w = write_.block;
        // Here the gap between the cursors is all the free space there is. Returning leaves Write
        // to wait for the reader.
        if (Wrapped() && read_.offset - write_.offset < n) {
            DbgPrintf(2, "Pipe=%x write & read in same block %x, Write offset %lld Read offset %lld data size %lld",
                      Id(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(w)), write_.offset, read_.offset,
                      dataSize_);
            DbgPrintf(2, "graw size skipped (Need wait), write & read in same block and may overran existed data");
            return;
        }
        if (w->next == read_.block && w != read_.block) {
            // The next block is the reader's, so this is the last place to insert before the
            // writer enters it. A piece that exactly fills the block also grows the ring, because
            // the cursor would then step into the reader's block.
            if (n < w->size - write_.offset)
                return;
        } else if (freeSize_ >= n) {
            return;
        }
        Block* block = NewBlock();
        // Not an error: the writer goes on with the ring as it is and waits for room if it must.
        if (!block)
            return;
        InsertAfter(w, block);
        freeSize_ += kBlockSize;
        DbgPrintf(2, "Pipe=%x Write graw size Total=%lld Free=%lld Data=%lld", Id(), TotalBufferSize, freeSize_,
                  dataSize_);
    }
}

// Copies n bytes at the cursor to or from buffer (null: skip), moving the
// cursor across block ends.
bool CExtPipe::Transfer(Cursor& at, unsigned char* buffer, long long n, bool toRing)
{
    // Works on the cursor it is given and never on the counts, so the caller decides when the move
    // becomes visible. A cursor may stand at the very end of a block after a split in
    // EnlargeBuffer; it then gets a piece of 0 and steps on to the next block.
    while (n > 0) {
        const long long piece = std::min(n, at.block->size - at.offset);
        if (buffer) {
            if (fileMode_) {
                if (!FileTransfer(file_, buffer, piece, at.block->offset + at.offset, toRing))
                    return false;
            } else if (toRing) {
                std::memcpy(at.block->data + at.offset, buffer, static_cast<size_t>(piece));
            } else {
                std::memcpy(buffer, at.block->data + at.offset, static_cast<size_t>(piece));
            }
            buffer += piece;
        }
        at.offset += piece;
        n -= piece;
        if (at.offset == at.block->size) {
            at.block = at.block->next;
            at.offset = 0;
        }
    }
    return true;
}

// Call with the mutex held. Both conditions are signalled because either side may be asleep, and
// their loops test the failed flag.
void CExtPipe::Fail()
{
    DbgPrintf(1, "Pipe=%x file I/O error: %s", Id(), std::strerror(errno));
    failed_ = true;
    SignalQxCondition(&dataReady_);
    SignalQxCondition(&freeReady_);
}

void CExtPipe::WakeWriter()
{
    // Call with the mutex held, after bytes or pages were released. The second half serves
    // EnlargeBuffer, which sleeps on the same condition until the reader's copy is over.
    if ((writeWait_ != 0 && WriterMayGo()) || (enlargeWaiting_ && !readBusy_)) {
        DbgPrintf(2, "Pipe=%x Set write data ready", Id());
        SignalQxCondition(&freeReady_);
    }
}

// Writes and reads move at most half the ring at a time: a transfer larger
// than the ring could never complete, and a writer and a reader waiting for
// more than the ring holds between them would wait for each other.
long long CExtPipe::PieceLimit() const
{
    // With a ring of 8 MiB, a read of 10 MiB moves as 4, 4 and 2 MiB. The limit is worked out anew
    // for each piece, so it rises when the ring grows.
    return std::max(TotalBufferSize / 2, 1LL);
}

// Returns 1 once all n bytes are in, 0 when the pipe failed, in which case earlier pieces may
// already have been published. A null source moves the cursor without storing anything, and n = 0
// can be used just to count a page.
int CExtPipe::Write(unsigned n, const unsigned char* src, bool countsPage)
{
    DbgPrintf(2, "Pipe=%x Write==> size=%u", Id(), n);
    LockQxMutex(&mutex_);
    long long done = 0;
    while (!failed_) {
        const long long piece = std::min(static_cast<long long>(n) - done, PieceLimit());
        if (piece > 0) {
            // Growth is tried before waiting, so the writer sleeps only when the ring cannot give
            // it room.
            Grow(piece);
            if (freeSize_ < piece) {
                writeWait_ = piece;
                DbgPrintf(2, "Pipe=%x Need to wait free for size=%lld", Id(), piece);
                while (!WriterMayGo() && !failed_)
                    WaitQxCondition(&freeReady_, &mutex_);
                writeWait_ = 0;
                if (failed_)
                    break;
            }
            // The copy goes through a local cursor without the lock, so the reader can work
            // meanwhile; it does not see these bytes until the counts change below. Storing the
            // cursor back overwrites write_, so there may be only one writing thread, and
            // EnlargeBuffer, which may move write_, must not run during the copy.
            Cursor at = write_;
            UnlockQxMutex(&mutex_);
            const bool ok = Transfer(at, const_cast<unsigned char*>(src ? src + done : nullptr), piece, true);
            LockQxMutex(&mutex_);
            if (!ok) {
                Fail();
                break;
            }
            write_ = at;
            dataSize_ += piece;
            freeSize_ -= piece;
            done += piece;
        }
        const bool last = done == n;
        // Counted under the same lock as the last bytes, so the reader cannot find the data
        // complete and its page missing.
        if (last && countsPage)
            ++pageCount_;
        // The reader is woken only when the whole amount it waits for is there, which spares it
        // useless wake-ups.
        if (readWait_ != 0 && dataSize_ >= readWait_) {
            DbgPrintf(2, "Pipe=%x Set read data ready", Id());
            SignalQxCondition(&dataReady_);
        }
        if (last) {
            UnlockQxMutex(&mutex_);
            return 1;
        }
    }
    UnlockQxMutex(&mutex_);
    return 0;
}

// Takes n bytes out of the pipe, piece by piece, and returns 1 when all were taken. After a
// failure the pieces already copied are gone from the ring. A null destination discards the bytes.
int CExtPipe::Read(unsigned n, unsigned char* dst)
{
    DbgPrintf(2, "Pipe=%x Read==> size=%u", Id(), n);
    LockQxMutex(&mutex_);
    long long done = 0;
    while (!failed_ && done < n) {
        const long long piece = std::min(static_cast<long long>(n) - done, PieceLimit());
        if (dataSize_ < piece) {
            readWait_ = piece;
            while (dataSize_ < readWait_ && !failed_)
                WaitQxCondition(&dataReady_, &mutex_);
            readWait_ = 0;
            if (failed_)
                break;
        }
        Cursor at = read_;
        // Tells EnlargeBuffer that a copy is running from read_, which it must not relink or move
        // until the flag is cleared.
        readBusy_ = true;
        UnlockQxMutex(&mutex_);
        const bool ok = Transfer(at, dst ? dst + done : nullptr, piece, false);
        LockQxMutex(&mutex_);
        readBusy_ = false;
        if (!ok) {
            Fail();
            break;
        }
        // The bytes become free only after the copy, otherwise the writer could overwrite them
        // while they are still being read.
        read_ = at;
        freeSize_ += piece;
        dataSize_ -= piece;
        done += piece;
        WakeWriter();
    }
    UnlockQxMutex(&mutex_);
    return done == n ? 1 : 0;
}

// Copies the next n bytes without consuming them: only the local cursor moves, so a following Read
// returns the same bytes. It waits for all n at once instead of in pieces, so n must be an amount
// the ring can hold.
int CExtPipe::Peek(unsigned n, unsigned char* dst)
{
    LockQxMutex(&mutex_);
    readWait_ = n;
    while (dataSize_ < readWait_ && !failed_)
        WaitQxCondition(&dataReady_, &mutex_);
    readWait_ = 0;
    // The writer never touches held bytes, and the ring keeps its shape while
    // the mutex is held.
    Cursor at = read_;
    const bool ok = !failed_ && Transfer(at, dst, n, false);
    if (!ok && !failed_)
        Fail();
    UnlockQxMutex(&mutex_);
    return ok ? 1 : 0;
}

void CExtPipe::IncreasePageCount()
{
    LockQxMutex(&mutex_);
    ++pageCount_;
    DbgPrintf(2, "Pipe=%x IncreasePageCount after=%u", Id(), pageCount_);
    UnlockQxMutex(&mutex_);
}

void CExtPipe::DecreasePageCount()
{
    LockQxMutex(&mutex_);
    // Stops at 0, so an extra call does not wrap the unsigned count.
    if (pageCount_)
        --pageCount_;
    DbgPrintf(2, "Pipe=%x DecreasePageCount after=%u", Id(), pageCount_);
    // A falling page count can end a wait in WaitFreeAndPageCount even when no bytes were freed.
    WakeWriter();
    UnlockQxMutex(&mutex_);
}

void CExtPipe::SetMaximumPageCount(unsigned count)
{
    LockQxMutex(&mutex_);
    // 0 switches the page limit off.
    maximumPageCount_ = count;
    DbgPrintf(2, "Pipe=%x SetMaximumPageCount=%u", Id(), count);
    UnlockQxMutex(&mutex_);
}

bool CExtPipe::IsHighUsage()
{
    DbgPrintf(2, "Pipe=%x ==>IsHighUsage", Id());
    LockQxMutex(&mutex_);
    // Room the ring could still grow into counts as free. With a maximum of 64 MiB, a minimum of
    // 16 and 10 free, a ring of 32 has 42 to offer and is not high; a ring of 64 has only 10 and
    // is.
    const bool high = freeSize_ + MaximumAllocateSize - TotalBufferSize < MinimizeAllocateSize ||
                      (maximumPageCount_ && pageCount_ >= maximumPageCount_);
    UnlockQxMutex(&mutex_);
    DbgPrintf(2, "Pipe=%x <==IsHighUsage ret=%d", Id(), high);
    return high;
}

void CExtPipe::WaitToLowUsage()
{
    LockQxMutex(&mutex_);
    // With a maximum of 64 MiB, a minimum of 16 and a full-grown ring, the wait is for 48 MiB
    // free. In file mode both sizes are equal, so it lasts until the file is empty. The cap at the
    // total matters because more than that can never become free.
    const long long low =
        std::min(TotalBufferSize, std::max(MaximumAllocateSize - MinimizeAllocateSize, MinimizeAllocateSize));
    const bool pagesHigh = maximumPageCount_ && pageCount_ >= maximumPageCount_;
    UnlockQxMutex(&mutex_);
    DbgPrintf(2, "Pipe=%x Low size = %lld ", Id(), low);
    if (low == 0)
        return;
    if (pagesHigh)
        WaitFreeAndPageCount(low, 1);
    else
        WaitFree(low);
}

// Waits while fewer than `size` bytes are free and, with `pages`, more than
// `page` pages are held; the same test wakes it in Read and DecreasePageCount.
void CExtPipe::WaitFreeCore(long long size, bool pages, unsigned page)
{
    LockQxMutex(&mutex_);
    // These fields describe the wait to WakeWriter, so they are set before sleeping and cleared
    // afterwards. Write uses the same writeWait_, so only one thread at a time may wait for room.
    // A size of 0 does not wait, and a failure ends the wait without the room being there.
    writeWait_ = size;
    waitPages_ = pages;
    waitPage_ = page;
    if (size != 0 && !WriterMayGo()) {
        DbgPrintf(2, "Pipe=%x need to wait ", Id());
        while (!WriterMayGo() && !failed_)
            WaitQxCondition(&freeReady_, &mutex_);
    }
    writeWait_ = 0;
    waitPages_ = false;
    waitPage_ = 0;
    UnlockQxMutex(&mutex_);
}

void CExtPipe::WaitFree(long long size)
{
    DbgPrintf(2, "Pipe=%x WaitFree==> size=%lld", Id(), size);
    WaitFreeCore(size, false, 0);
    DbgPrintf(2, "Pipe=%x WaitFree<== ", Id());
}

void CExtPipe::WaitFreeAndPageCount(long long size, unsigned page)
{
    DbgPrintf(2, "Pipe=%x WaitFreeAndPageCount==> size=%lld page=%u", Id(), size, page);
    WaitFreeCore(size, true, page);
}

bool CExtPipe::WaitData(long long size)
{
    DbgPrintf(2, "Pipe=%x WaitData==> size=%lld", Id(), size);
    LockQxMutex(&mutex_);
    if (size != 0 && dataSize_ < size) {
        readWait_ = size;
        while (dataSize_ < readWait_ && !failed_ && !readerStopped_)
            WaitQxCondition(&dataReady_, &mutex_);
        readWait_ = 0;
    }
    // The answer depends on the bytes held, not on what ended the wait: a stopped reader still
    // gets true when enough data is there.
    const bool held = !failed_ && dataSize_ >= size;
    UnlockQxMutex(&mutex_);
    return held;
}

void CExtPipe::StopReader(bool stop)
{
    LockQxMutex(&mutex_);
    // Ends a wait in WaitData only; Read and Peek do not test this flag and sleep on until data or
    // a failure comes. It holds until a call with false.
    readerStopped_ = stop;
    if (stop)
        SignalQxCondition(&dataReady_);
    UnlockQxMutex(&mutex_);
}

bool CExtPipe::IsBufferFull(unsigned n)
{
    LockQxMutex(&mutex_);
    // Counts room in the existing blocks only, without possible growth, and the answer may be
    // outdated as soon as the lock is released.
    const bool full = freeSize_ < n;
    UnlockQxMutex(&mutex_);
    return full;
}

// Adds one block whatever size is asked for, even past the maximum that stops Grow. Where it goes
// depends on the unread bytes, whose order must survive: behind the write block, before it, or
// into the middle of it.
bool CExtPipe::EnlargeBuffer(unsigned)
{
    LockQxMutex(&mutex_);
    Block* block = failed_ ? nullptr : NewBlock();
    // Allocated before anything is relinked, so the split below cannot fail halfway; the other two
    // cases delete it unused.
    Block* tail = block ? new (std::nothrow) Block{} : nullptr;
    if (!tail) {
        if (block) {
            // Takes back what NewBlock had added to the total.
            TotalBufferSize -= kBlockSize;
            FreeBlock(block->owned);
            delete block;
        }
        UnlockQxMutex(&mutex_);
        DbgPrintf(1, "Pipe=%x Graw size failed", Id());
        return false;
    }
    // Relinking around the unread bytes must not race the reader's copy.
    while (Wrapped() && readBusy_) {
        enlargeWaiting_ = true;
        WaitQxCondition(&freeReady_, &mutex_);
    }
    enlargeWaiting_ = false;
    // Read only after the wait, which gives up the mutex while it sleeps.
    Block* w = write_.block;
    if (!Wrapped()) {
        InsertAfter(w, block);
        delete tail;
    } else if (write_.offset == 0) {
        // The newest bytes end at the previous block's end: the new block goes there.
        Block* previous = w;
        // The links run one way, so the previous block is found by going round; in a ring of one
        // block it is the block itself.
        while (previous->next != w)
            previous = previous->next;
        InsertAfter(previous, block);
        write_ = Cursor{block, 0};
        delete tail;
    } else {
        // Split the write block at the read offset and put the new block
        // between the newest bytes and the oldest.
        const long long r = read_.offset;
        *tail = Block{w->next, w->data ? w->data + r : nullptr, w->offset + r, w->size - r, nullptr};
        // In a block of 100 bytes with the writer at 30 and the reader at 60, this one keeps 0 to
        // 59, the tail takes 60 to 99 with the oldest bytes, and the writer now has 30 bytes plus
        // the new block ahead of it. The tail is filled in first because it needs the old size and
        // link.
        w->size = r;
        w->next = block;
        block->next = tail;
        // Same byte as before, now at the start of the tail.
        read_ = Cursor{tail, 0};
    }
    freeSize_ += kBlockSize;
    DbgPrintf(2, "Pipe=%x Graw size Total=%lld Free=%lld Data=%lld", Id(), TotalBufferSize, freeSize_, dataSize_);
    UnlockQxMutex(&mutex_);
    return true;
}

long long CExtPipe::FreeSize()
{
    LockQxMutex(&mutex_);
    // A snapshot of the room in existing blocks; the reader may raise it right after.
    const long long value = freeSize_;
    UnlockQxMutex(&mutex_);
    return value;
}

long long CExtPipe::DataSize()
{
    LockQxMutex(&mutex_);
    const long long value = dataSize_;
    UnlockQxMutex(&mutex_);
    return value;
}

unsigned CExtPipe::PageCount()
{
    LockQxMutex(&mutex_);
    const unsigned value = pageCount_;
    UnlockQxMutex(&mutex_);
    return value;
}

bool CExtPipe::IsFileMode()
{
    LockQxMutex(&mutex_);
    const bool value = fileMode_ != 0;
    UnlockQxMutex(&mutex_);
    return value;
}
