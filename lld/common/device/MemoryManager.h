// Registry of the blocks the driver hands to its caller.
#pragma once

#include "QxThread.h"

class CLLDMemoryManager {
public:
    CLLDMemoryManager();
    ~CLLDMemoryManager();
    CLLDMemoryManager(const CLLDMemoryManager&) = delete;
    CLLDMemoryManager& operator=(const CLLDMemoryManager&) = delete;

    // A new registered block of `size` bytes, not cleared; null when out of memory.
    void* NewMem(unsigned size);
    // Frees a registered block; false for null and unknown pointers, which
    // are left alone.
    bool DeleteMem(void* block);
    // Size a registered block was made with; 0 for a pointer not handed out here.
    unsigned SizeOf(const void* block);

    unsigned Capacity() const { return capacity_; }
    unsigned Used() const { return used_; }

private:
    struct Entry {
        unsigned inUse;
        void* block;
        unsigned size;
    };
    QxCriticalSection lock_;
    Entry* table_ = nullptr;
    unsigned capacity_ = 0;
    unsigned used_ = 0;
};

extern CLLDMemoryManager* pMemManager;
