// Codec allocator with optional caller hooks and usage accounting.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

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

void* InternalAlloc(size_t size, bool zero) {
  if (pInternalAlloc == nullptr) return zero ? calloc(size, 1) : malloc(size);
  void* p = pInternalAlloc(size);
  if (p != nullptr && zero) memset(p, 0, size);
  return p;
}

void* InternalRealloc(void* buffer, size_t size) {
  return pInternalRealloc != nullptr ? pInternalRealloc(buffer, size) : realloc(buffer, size);
}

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

void* jpgShrinkMemory(void* buffer, uint64_t size) {
  if (size > UINT32_MAX || size == 0) return nullptr;
  if (jpgUsableSize(buffer) <= size) return buffer;
  void* result = InternalRealloc(buffer, size_t(size));
  if (result == nullptr) return nullptr;
  if (AccountingOn()) MemoryUsage_Add(buffer, result, uint32_t(size));
  return result;
}

size_t jpgUsableSize(void* buffer) {
  return pInternalSize != nullptr ? pInternalSize(buffer) : malloc_usable_size(buffer);
}

void jpgSetInternalAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                                  size_t (*sz)(void*)) {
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
    result = pAllocFunction(size);
  } else if (pGlobalSizeFunction(buffer) < size) {
    JLOG(0x80000005, "./Public", "Re-allocate buffer with external user provided functions.\n");
    result = pReallocFunction(buffer, size);
  } else {
    result = buffer;
  }
  if (result == nullptr) return nullptr;
  if (flags & kAllocZero) memset(result, 0, size);
  if (AccountingOn()) MemoryUsage_Add(buffer, result, size);
  return result;
}

bool jpgDefaultAllocator() { return HookCount() == 0; }

void FreeMemoryInternal(void* buffer) {
  MemoryUsage_Sub(buffer);
  if (pInternalFree != nullptr)
    pInternalFree(buffer);
  else
    free(buffer);
}

int FreeMemory(void* buffer) {
  const int hooks = HookCount();
  if (hooks == 4) {
    MemoryUsage_Sub(buffer);
    if (buffer != nullptr) {
      JLOG(0x80000005, "./Public", "Free buffer with external user provided functions.\n");
      pFreeFunction(buffer);
    }
  } else if (hooks == 0) {
    FreeMemoryInternal(buffer);
  }
  return 0;
}

int SetAllocFunctions(void* (*alloc)(size_t), void (*fr)(void*), void* (*re)(void*, size_t),
                      size_t (*sz)(void*)) {
  if (GetInitializeStatus() > 0)
    JLOG(0x80000001, "./Public",
         "Warning!!Should be called before InitializeLib() and after TerminateLib().\n");
  pAllocFunction = alloc;
  pFreeFunction = fr;
  pReallocFunction = re;
  pGlobalSizeFunction = sz;
  return (alloc && fr && re && sz) ? 1 : 0;
}
