// Codec allocator with optional caller hooks and usage accounting.
#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "jpg_internal.h"

namespace {

void* (*pAllocFunction)(size_t) = nullptr;
void (*pFreeFunction)(void*) = nullptr;
void* (*pReallocFunction)(void*, size_t) = nullptr;
size_t (*pGlobalSizeFunction)(void*) = nullptr;

struct UsageNode {
  void* buffer;
  uint32_t size;
  UsageNode* next;
};
constexpr uint32_t kNodeBytes = 24;

// The accounting list is shared by every thread that uses the codec.
std::mutex usage_lock;
UsageNode* pFirst = nullptr;
uint32_t unMemoryUsage = 0;
uint32_t unMemoryUsageMax = 0;

bool AccountingOn() { return (DebugLevel() & kAccountingBit) != 0; }

// The C run-time functions behind the internal blocks, or a test's own in their place.
void* (*pInternalAlloc)(size_t) = nullptr;
void (*pInternalFree)(void*) = nullptr;
void* (*pInternalRealloc)(void*, size_t) = nullptr;
size_t (*pInternalSize)(void*) = nullptr;

void* InternalAllocOnce(size_t size, bool zero) {
  if (pInternalAlloc == nullptr) return zero ? calloc(size, 1) : malloc(size);
  void* p = pInternalAlloc(size);
  if (p != nullptr && zero) memset(p, 0, size);
  return p;
}

void InternalFreeOnce(void* buffer) {
  if (pInternalFree != nullptr)
    pInternalFree(buffer);
  else
    free(buffer);
}

// An allocation the allocator refuses is tried once more after the kept working
// blocks are given back.
template <typename F>
void* WithWorkBlocksBack(F&& allocate) {
  void* p = allocate();
  if (p == nullptr && jpgReleaseWorkBlocks()) p = allocate();
  return p;
}

void* InternalAlloc(size_t size, bool zero) {
  return WithWorkBlocksBack([&] { return InternalAllocOnce(size, zero); });
}

void* InternalRealloc(void* buffer, size_t size) {
  return WithWorkBlocksBack(
      [&] { return pInternalRealloc != nullptr ? pInternalRealloc(buffer, size) : realloc(buffer, size); });
}

// Each thread's kept working blocks, one of each kind; every thread's are listed so
// that TerminateLib and a failing allocation can give them back. A thread's record
// hangs on a thread key whose destructor frees it at the thread's end; the key goes
// when the library is terminated or unloaded (so no code of an unloaded library runs
// at a thread's end), and every listed record with it.
struct WorkBlocks {
  void* block[kWorkKinds] = {};
  // The block the thread's last whole-image encode handed out (the caller's, not kept).
  void* handed = nullptr;
  WorkBlocks* next = nullptr;
  pthread_t owner = pthread_self();
};
std::mutex work_lock;
WorkBlocks* work_threads = nullptr;
pthread_key_t work_key;
bool work_key_made = false;

void FreeBlocksOf(WorkBlocks* mine) {
  for (void*& b : mine->block) {
    if (b != nullptr) InternalFreeOnce(b);
    b = nullptr;
  }
}

// A thread's blocks go with it (unless the library dropped them meanwhile).
void ThreadEnds(void* record) {
  std::lock_guard<std::mutex> lock(work_lock);
  for (WorkBlocks** link = &work_threads; *link != nullptr; link = &(*link)->next) {
    if (*link == record && pthread_equal((*link)->owner, pthread_self())) {
      *link = (*link)->next;
      FreeBlocksOf(static_cast<WorkBlocks*>(record));
      delete static_cast<WorkBlocks*>(record);
      return;
    }
  }
}

// The calling thread's blocks, listed at their first use (null when no record can be
// made); work_lock held.
WorkBlocks* ThreadWorkBlocks() {
  if (!work_key_made) {
    if (pthread_key_create(&work_key, ThreadEnds) != 0) return nullptr;
    work_key_made = true;
  }
  auto* mine = static_cast<WorkBlocks*>(pthread_getspecific(work_key));
  if (mine == nullptr) {
    mine = new (std::nothrow) WorkBlocks;
    if (mine == nullptr) return nullptr;
    if (pthread_setspecific(work_key, mine) != 0) {
      delete mine;
      return nullptr;
    }
    mine->next = work_threads;
    work_threads = mine;
  }
  return mine;
}

// Every thread's blocks and records, and the key.
void DropWorkThreads() {
  std::lock_guard<std::mutex> lock(work_lock);
  while (work_threads != nullptr) {
    WorkBlocks* t = work_threads;
    work_threads = t->next;
    FreeBlocksOf(t);
    delete t;
  }
  if (work_key_made) pthread_key_delete(work_key);
  work_key_made = false;
}

// The library's unloading drops them too.
struct DropAtUnload {
  ~DropAtUnload() { DropWorkThreads(); }
} drop_at_unload;

int HookCount() {
  return (pAllocFunction != nullptr) + (pFreeFunction != nullptr) + (pReallocFunction != nullptr) +
         (pGlobalSizeFunction != nullptr);
}

}  // namespace

// Start count of the library (InitializeLib / TerminateLib).
int nLMInitializeCount = 0;
int GetInitializeStatus() { return __atomic_load_n(&nLMInitializeCount, __ATOMIC_RELAXED); }

void MemoryUsage_Add(void* old_buf, void* new_buf, uint32_t size) {
  const uint64_t want64 = uint64_t(size) + kNodeBytes;
  const uint32_t want = want64 > UINT32_MAX ? UINT32_MAX : uint32_t(want64);
  std::lock_guard<std::mutex> lock(usage_lock);
  UsageNode** link = &pFirst;
  uint32_t increase = 0;
  bool found = false;
  for (UsageNode* n = pFirst; n != nullptr; n = n->next) {
    link = &n->next;
    if (old_buf != nullptr && n->buffer == old_buf) {
      n->buffer = new_buf;
      if (want > n->size) {
        increase = want - n->size;
        n->size = want;
      }
      found = true;
      break;
    }
  }
  if (!found) {
    auto* n = static_cast<UsageNode*>(malloc(sizeof(UsageNode)));
    if (n == nullptr) {
      JLOG(0x80000001, "./Public", "Warning!!Memory allocation failed on MemoryUsage.\n");
      return;
    }
    n->buffer = new_buf;
    n->size = want;
    n->next = nullptr;
    *link = n;
    increase = want;
  }
  unMemoryUsage += increase;
  if (unMemoryUsage > unMemoryUsageMax) unMemoryUsageMax = unMemoryUsage;
}

void MemoryUsage_Sub(void* buffer) {
  if (buffer == nullptr || !AccountingOn()) return;
  std::lock_guard<std::mutex> lock(usage_lock);
  for (UsageNode** link = &pFirst; *link != nullptr; link = &(*link)->next) {
    UsageNode* n = *link;
    if (n->buffer == buffer) {
      *link = n->next;
      unMemoryUsage = n->size > unMemoryUsage ? 0 : unMemoryUsage - n->size;
      free(n);
      return;
    }
  }
}

void MemoryUsage_Reset() {
  std::lock_guard<std::mutex> lock(usage_lock);
  while (pFirst != nullptr) {
    UsageNode* n = pFirst;
    pFirst = n->next;
    free(n);
  }
  unMemoryUsage = 0;
  unMemoryUsageMax = 0;
}

uint32_t MemoryUsage_Current() {
  std::lock_guard<std::mutex> lock(usage_lock);
  return unMemoryUsage;
}

uint32_t MemoryUsage_Max() {
  std::lock_guard<std::mutex> lock(usage_lock);
  return unMemoryUsageMax;
}

void* AllocateMemoryInternal(void* buffer, uint64_t size64, uint16_t flags) {
  // Sizes are 32-bit: a larger request is refused, never cut.
  if (size64 > UINT32_MAX) return nullptr;
  const uint32_t size = uint32_t(size64);
  void* result;
  if (buffer != nullptr) {
    if (jpgUsableSize(buffer) >= size) {
      result = buffer;
    } else {
      result = InternalRealloc(buffer, size);
      if (result == nullptr) return nullptr;
    }
    if (flags & kAllocZero) memset(result, 0, size);
  } else {
    result = InternalAlloc(size, (flags & kAllocZero) != 0);
    if (result == nullptr) return nullptr;
  }
  if (AccountingOn()) MemoryUsage_Add(buffer, result, size);
  return result;
}

void* jpgTakeWorkBlock(int kind, size_t* size) {
  void* block;
  {
    std::lock_guard<std::mutex> lock(work_lock);
    WorkBlocks* mine = ThreadWorkBlocks();
    if (mine == nullptr) return nullptr;
    block = mine->block[kind];
    mine->block[kind] = nullptr;
  }
  if (block == nullptr) return nullptr;
  *size = jpgUsableSize(block);
  if (AccountingOn()) MemoryUsage_Add(nullptr, block, uint32_t(*size));
  return block;
}

void jpgKeepWorkBlock(int kind, void* block) {
  if (block == nullptr) return;
  MemoryUsage_Sub(block);
  void* gone = block;
  const size_t size = jpgUsableSize(block);
  if (size <= kWorkBlockMax) {
    std::lock_guard<std::mutex> lock(work_lock);
    WorkBlocks* mine = ThreadWorkBlocks();
    if (mine != nullptr && (mine->block[kind] == nullptr || jpgUsableSize(mine->block[kind]) < size)) {
      gone = mine->block[kind];
      mine->block[kind] = block;
    }
  }
  if (gone != nullptr) InternalFreeOnce(gone);
}

void jpgDropWorkThreads() { DropWorkThreads(); }

void jpgHandOut(void* block) {
  if (block == nullptr || !jpgDefaultAllocator()) return;
  std::lock_guard<std::mutex> lock(work_lock);
  if (WorkBlocks* mine = ThreadWorkBlocks()) mine->handed = block;
}

bool jpgStreamFromGivenBack() {
  if (!jpgDefaultAllocator()) return false;
  void* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(work_lock);
    if (!work_key_made) return false;
    auto* mine = static_cast<WorkBlocks*>(pthread_getspecific(work_key));
    if (mine == nullptr || mine->block[kWorkGivenBack] == nullptr) return false;
    gone = mine->block[kWorkStream];
    mine->block[kWorkStream] = mine->block[kWorkGivenBack];
    mine->block[kWorkGivenBack] = nullptr;
  }
  if (gone != nullptr) InternalFreeOnce(gone);
  return true;
}

bool jpgReleaseWorkBlocks() {
  bool any = false;
  std::lock_guard<std::mutex> lock(work_lock);
  for (WorkBlocks* t = work_threads; t != nullptr; t = t->next) {
    for (void*& b : t->block) {
      if (b == nullptr) continue;
      InternalFreeOnce(b);
      b = nullptr;
      any = true;
    }
  }
  return any;
}

size_t jpgUsableSize(void* buffer) {
  return pInternalSize != nullptr ? pInternalSize(buffer) : malloc_usable_size(buffer);
}

void* jpgFitMemory(void* buffer, uint64_t size) {
  if (buffer == nullptr || size == 0 || size > UINT32_MAX) return nullptr;
  void* result = pInternalRealloc != nullptr ? pInternalRealloc(buffer, size_t(size)) : realloc(buffer, size_t(size));
  if (result == nullptr) return nullptr;
  if (AccountingOn()) MemoryUsage_Add(buffer, result, uint32_t(size));
  return result;
}

bool jpgDefaultAllocator() { return HookCount() == 0; }

void jpgSetInternalAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                                  size_t (*sz)(void*)) {
  // Kept blocks go back to the functions that made them.
  jpgReleaseWorkBlocks();
  const bool all = alloc && fr && re && sz;
  pInternalAlloc = all ? alloc : nullptr;
  pInternalFree = all ? fr : nullptr;
  pInternalRealloc = all ? re : nullptr;
  pInternalSize = all ? sz : nullptr;
}

void* AllocateMemory(void* buffer, uint64_t size64, uint16_t flags) {
  const int hooks = HookCount();
  if (hooks == 0) return AllocateMemoryInternal(buffer, size64, flags);
  if (size64 > UINT32_MAX) return nullptr;
  const uint32_t size = uint32_t(size64);
  if (hooks != 4) return nullptr;
  void* result;
  if (buffer == nullptr) {
    JLOG(0x80000005, "./Public", "Allocate buffer with external user provided functions.\n");
    result = WithWorkBlocksBack([&] { return pAllocFunction(size); });
  } else if (pGlobalSizeFunction(buffer) < size) {
    JLOG(0x80000005, "./Public", "Re-allocate buffer with external user provided functions.\n");
    result = WithWorkBlocksBack([&] { return pReallocFunction(buffer, size); });
  } else {
    result = buffer;
  }
  if (result == nullptr) return nullptr;
  if (flags & kAllocZero) memset(result, 0, size);
  if (AccountingOn()) MemoryUsage_Add(buffer, result, size);
  return result;
}

void FreeMemoryInternal(void* buffer) {
  MemoryUsage_Sub(buffer);
  InternalFreeOnce(buffer);
}

namespace {

// What FreeMemory does with a block.
enum class GiveBack {
  Free,     // the caller's: free it
  Kept,     // kept now as the calling thread's kWorkGivenBack block
  Library,  // one the library keeps already (given back before): nothing
};

// Forgets `buffer` as a handed-out block; with `may_keep`, a block the calling thread
// handed out stays with it as its kWorkGivenBack block, unless above kWorkBlockMax. A
// block some thread keeps is left as it is. A block kept now counts as freed before
// it is kept (it may go with a release on another thread from then on): usage_lock
// is taken under work_lock here, never the other way round.
GiveBack KeepHandedBack(void* buffer, bool may_keep) {
  if (buffer == nullptr) return GiveBack::Free;
  void* gone = nullptr;
  {
    std::lock_guard<std::mutex> lock(work_lock);
    WorkBlocks* owner = nullptr;
    for (WorkBlocks* t = work_threads; t != nullptr; t = t->next) {
      for (void* b : t->block)
        if (b == buffer) return GiveBack::Library;
      if (t->handed == buffer) owner = t;
    }
    if (owner == nullptr) return GiveBack::Free;
    owner->handed = nullptr;
    if (!may_keep || !pthread_equal(owner->owner, pthread_self()) || jpgUsableSize(buffer) > kWorkBlockMax)
      return GiveBack::Free;
    MemoryUsage_Sub(buffer);
    gone = owner->block[kWorkGivenBack];
    owner->block[kWorkGivenBack] = buffer;
  }
  if (gone != nullptr) InternalFreeOnce(gone);
  return GiveBack::Kept;
}

}  // namespace

// A block the library keeps (given back twice, say) is left as it is: a repeated
// FreeMemory changes nothing.
int FreeMemory(void* buffer) {
  const int hooks = HookCount();
  if (hooks == 4) {
    if (buffer != nullptr && KeepHandedBack(buffer, false) == GiveBack::Free) {
      MemoryUsage_Sub(buffer);
      JLOG(0x80000005, "./Public", "Free buffer with external user provided functions.\n");
      pFreeFunction(buffer);
    }
  } else if (hooks == 0) {
    // The block a whole-image encode of this thread handed out stays for the thread's
    // next stream while the library is started: its pages stay in place whatever the
    // caller allocates meanwhile. It counts as freed.
    if (KeepHandedBack(buffer, GetInitializeStatus() > 0) == GiveBack::Free) FreeMemoryInternal(buffer);
  }
  return 0;
}

int SetAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                      size_t (*sz)(void*)) {
  if (GetInitializeStatus() > 0)
    JLOG(0x80000001, "./Public",
         "Warning!!Should be called before InitializeLib() and after TerminateLib().\n");
  jpgReleaseWorkBlocks();
  pAllocFunction = alloc;
  pFreeFunction = fr;
  pReallocFunction = re;
  pGlobalSizeFunction = sz;
  return (alloc && fr && re && sz) ? 1 : 0;
}
