/*
 * Hands out malloc blocks and records each in a table, so that they can be sized, freed singly, or
 * freed together by the destructor. Each of the three calls holds lock_ while it uses the table.
 */
#include "MemoryManager.h"

#include <cstdlib>
#include <cstring>

CLLDMemoryManager* pMemManager = nullptr;

CLLDMemoryManager::CLLDMemoryManager() { CreateQxCriticalSection(&lock_); }

CLLDMemoryManager::~CLLDMemoryManager()
{
    // Free slots hold null, which free ignores.
    for (unsigned i = 0; i < capacity_; ++i)
        std::free(table_[i].block);
    std::free(table_);
    table_ = nullptr;
    capacity_ = used_ = 0;
    DestroyQxCriticalSection(&lock_);
}

void* CLLDMemoryManager::NewMem(unsigned size)
{
    QxSectionGuard guard(&lock_);
    if (used_ == capacity_) {
        unsigned grown = capacity_ + 10;
        // calloc leaves the added slots marked free; if it fails, the old table stays intact.
        auto* table = static_cast<Entry*>(std::calloc(grown, sizeof(Entry)));
        if (!table)
            return nullptr;
        if (capacity_)
            std::memcpy(table, table_, capacity_ * sizeof(Entry));
        std::free(table_);
        table_ = table;
        capacity_ = grown;
    }
    for (unsigned i = 0; i < capacity_; ++i) {
        if (table_[i].inUse)
            continue;
        // A zero size still gets a real block, though its recorded size is 0.
        void* block = std::malloc(size ? size : 1);
        if (!block)
            return nullptr;
        table_[i] = {1, block, size};
        ++used_;
        return block;
    }
    return nullptr;
}

// A pointer not in the table is refused, not freed.
bool CLLDMemoryManager::DeleteMem(void* block)
{
    QxSectionGuard guard(&lock_);
    if (!table_ || !block)
        return false;
    for (unsigned i = 0; i < capacity_; ++i) {
        if (table_[i].inUse && table_[i].block == block) {
            std::free(block);
            table_[i] = {0, nullptr, 0};
            --used_;
            return true;
        }
    }
    return false;
}

unsigned CLLDMemoryManager::SizeOf(const void* block)
{
    QxSectionGuard guard(&lock_);
    for (unsigned i = 0; block && i < capacity_; ++i) {
        if (table_[i].inUse && table_[i].block == block)
            return table_[i].size;
    }
    // Unknown blocks and zero-size blocks both give 0.
    return 0;
}
