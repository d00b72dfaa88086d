// Bounded byte pipe between the worker threads of a scan job: a ring of 2 MiB
// memory blocks growing up to a maximum, or, when free memory is short, one
// unnamed temporary file used as a ring. One writing and one reading thread.
#pragma once

#include <cstdint>
#include <new>

#include "ImagePacketHeader.h"
#include "QxThread.h"

// The ring could not be built. The text begins with "DISK_FULL" when the
// temporary file could not be made or given its size.
class PipeAllocError : public std::bad_alloc {
public:
    explicit PipeAllocError(const char* text);
    const char* what() const noexcept override { return text_; }

private:
    char text_[160];
};

#if LLD_GEN != 1
struct CScannerManagerScannerItem;
#endif

#if LLD_GEN == 1
// Set by the job start before it creates any pipe.
extern uint32_t dwPipeMemoryUsageDivider;
extern int64_t i64PipeDiskModeHardLimit;
#endif

class CExtPipe {
public:
    static constexpr long long kBlockSize = 0x200000;

#if LLD_GEN == 1
    CExtPipe(long long minSize, long long maxSize);
#else
    // The device item's PipeMemoryUsageDivider and PipeDiskModeHardLimit.
    CExtPipe(uint32_t memoryUsageDivider, uint64_t diskModeHardLimit, long long minSize, long long maxSize);
    // With the limits the job start has set in the item.
    CExtPipe(const CScannerManagerScannerItem* item, long long minSize, long long maxSize);
#endif
    ~CExtPipe();
    CExtPipe(const CExtPipe&) = delete;
    CExtPipe& operator=(const CExtPipe&) = delete;

    // Both throw std::bad_alloc (PipeAllocError for the file) when the ring cannot be built.
    int Reset(long long minSize, long long maxSize);
    int Reset();

    // Writer thread. A null src advances without copying; countsPage raises the
    // page count together with the bytes. 1, or 0 after a file I/O error.
    int Write(unsigned n, const unsigned char* src, bool countsPage = false);
    // Reader thread. A null dst skips the bytes. 1, or 0 when the no-wait flag
    // is set and fewer than n bytes are held (nothing consumed), or after a
    // file I/O error.
    int Read(unsigned n, unsigned char* dst);
    // Reader thread: waits for n bytes and copies them without consuming
    // them. 1, or 0 after a file I/O error.
    int Peek(unsigned n, unsigned char* dst);

    void IncreasePageCount();
    void DecreasePageCount();
    void SetMaximumPageCount(unsigned count);
    bool IsHighUsage();
    void WaitToLowUsage();
    void WaitFree(long long size);
    void WaitFreeAndPageCount(long long size, unsigned page);
    // Reader thread: waits until the pipe holds `size` bytes. False, taking
    // nothing, when the pipe failed or its reader is stopped.
    bool WaitData(long long size);
    // Any thread: while set, WaitData returns false at once instead of
    // waiting, so that a reader's owner can join it although the writer has
    // ended without the packet it waits for.
    void StopReader(bool stop);
    bool IsBufferFull(unsigned n);
    // Writer thread: one more block of free space past the write position,
    // beyond the maximum if need be. False when it cannot be had.
    bool EnlargeBuffer(unsigned n);

    bool CreateMappingFile(long long size);
    void CloseMappingFile();

    long long FreeSize();
    long long DataSize();
    unsigned PageCount();
    bool IsFileMode();
    long long Threshold() const { return threshold_; }

    long long TotalBufferSize = 0;
    long long MaximumAllocateSize = 0;
    long long MinimizeAllocateSize = 0;

private:
    struct Block {
        Block* next;
        unsigned char* data;  // memory mode: start of this block's bytes
        long long offset;     // file mode: start of this block in the file
        long long size;
        unsigned char* owned;  // allocation freed with the block (null for a slice)
    };
    struct Cursor {
        Block* block;
        long long offset;
    };

    unsigned Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }
    void InitialThresholdValues();
    void DeleteBuffer();
    Block* NewBlock();
    void InsertAfter(Block* at, Block* block);
    bool Wrapped() const;
    long long PieceLimit() const;
    void Grow(long long n);
    bool WriterMayGo() const { return freeSize_ >= writeWait_ || (waitPages_ && pageCount_ <= waitPage_); }
    void WakeWriter();
    void Fail();
    bool Transfer(Cursor& at, unsigned char* buffer, long long n, bool toRing);
    void WaitFreeCore(long long size, bool pages, unsigned page);

    Block* blocks_ = nullptr;
    long long freeSize_ = 0;
    long long dataSize_ = 0;
    long long blockSize_ = kBlockSize;
    uint32_t divider_;
    uint64_t hardLimit_;
    Cursor read_ = {nullptr, 0};
    Cursor write_ = {nullptr, 0};
    QxCondition dataReady_;
    QxCondition freeReady_;
    long long readWait_ = 0;
    long long writeWait_ = 0;
    QxMutex mutex_;
    int file_ = -1;
    long long fileSize_ = 0;
    uint8_t fileMode_ = 0;
    long long threshold_ = 0;
    unsigned maximumPageCount_ = 0;
    unsigned pageCount_ = 0;
    unsigned waitPage_ = 0;
    bool waitPages_ = false;
    bool readBusy_ = false;       // the reader copies outside the mutex
    bool enlargeWaiting_ = false;  // EnlargeBuffer waits for that copy to end
    bool failed_ = false;          // a file transfer failed; the pipe is dead
    bool readerStopped_ = false;   // WaitData does not wait
};
