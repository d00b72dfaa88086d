// The codec's internal blocks from an allocator that keeps a canary behind every block
// it makes (a write past a block shows in any build, the address sanitizer's too) and,
// while capped, refuses every block larger than the cap.
#ifndef TESTS_CODEC_GUARDED_ALLOC_H
#define TESTS_CODEC_GUARDED_ALLOC_H

#include <malloc.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "jpg_internal.h"

namespace guarded {

constexpr size_t kCanary = 4096;  // more than a coded row writes past its room

struct State {
  std::mutex lock;
  std::unordered_map<void*, size_t> live;  // block -> bytes asked for
  size_t cap = 0;                          // 0: none
  int refused = 0, damaged = 0;
  std::vector<size_t> large;  // sizes of the blocks of kLarge bytes or more made or grown
  std::vector<pthread_t> refusing;  // threads whose every block is refused
};

constexpr size_t kLarge = size_t(1) << 20;

inline State& state() {
  static State s;
  return s;
}

inline uint8_t CanaryByte(size_t i) { return uint8_t(0x5B + 37 * i); }

inline void PutCanary(uint8_t* block, size_t size) {
  for (size_t i = 0; i < kCanary; ++i) block[size + i] = CanaryByte(i);
}

inline bool CanaryWhole(const uint8_t* block, size_t size) {
  for (size_t i = 0; i < kCanary; ++i)
    if (block[size + i] != CanaryByte(i)) return false;
  return true;
}

// Blocks made before the allocator came in go to the C run-time functions.
inline void* Realloc(void* p, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  for (const pthread_t t : s.refusing) {
    if (pthread_equal(t, pthread_self())) {
      ++s.refused;
      return nullptr;
    }
  }
  const auto it = p != nullptr ? s.live.find(p) : s.live.end();
  if (p != nullptr && it == s.live.end()) return realloc(p, size);
  const size_t old = it != s.live.end() ? it->second : 0;
  if (it != s.live.end() && !CanaryWhole(static_cast<uint8_t*>(p), it->second)) ++s.damaged;
  if (s.cap != 0 && size > s.cap && (it == s.live.end() || size > it->second)) {
    ++s.refused;
    return nullptr;
  }
  auto* q = static_cast<uint8_t*>(realloc(p, size + kCanary));
  if (q == nullptr) return nullptr;
  if (it != s.live.end()) s.live.erase(it);
  s.live[q] = size;
  PutCanary(q, size);
  if (size >= kLarge && size > old) s.large.push_back(size);
  return q;
}

inline void* Alloc(size_t size) { return Realloc(nullptr, size); }

inline void Free(void* p) {
  if (p == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  const auto it = s.live.find(p);
  if (it != s.live.end()) {
    if (!CanaryWhole(static_cast<uint8_t*>(p), it->second)) ++s.damaged;
    s.live.erase(it);
  }
  free(p);
}

inline size_t Size(void* p) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  const auto it = s.live.find(p);
  return it != s.live.end() ? it->second : malloc_usable_size(p);
}

// The first size of the encoder's doubling ladder (2 MiB, 4 MiB, ...) with room for a
// stream of `bytes` and its last rows: the block doubled last before it is a little
// larger than half of it, so a cap there refuses the next doubling. 0 when the stream
// would not grow past that block (it needs no growth beyond the doubled ones).
inline size_t LadderCap(size_t bytes) {
  size_t cap = kEncInitSize;
  while (cap < bytes + (256 << 10)) cap *= 2;
  return bytes > cap / 2 + (64 << 10) ? cap : 0;
}

// The allocator behind the codec's internal blocks for the scope, with blocks above
// `cap` bytes refused while Capped; the counts start at 0. At its end the codec's
// kept blocks go back through it and it leaves the codec; blocks of its own still
// alive are C run-time blocks from then on.
class Scope {
 public:
  explicit Scope(size_t cap) {
    State& s = state();
    {
      std::lock_guard<std::mutex> lock(s.lock);
      s.cap = cap;
      s.refused = s.damaged = 0;
      s.large.clear();
    }
    jpgSetInternalAllocFunctions(Alloc, Free, Realloc, Size);
  }
  ~Scope() {
    jpgSetInternalAllocFunctions(nullptr, nullptr, nullptr, nullptr);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    s.cap = 0;
    s.live.clear();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void Uncap() { Cap(0); }
  // Blocks above `cap` bytes refused from now on (0: none).
  void Cap(size_t cap) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().cap = cap;
  }
  // The sizes of the large blocks made or grown since the last call.
  std::vector<size_t> TakeLarge() {
    std::lock_guard<std::mutex> lock(state().lock);
    std::vector<size_t> out;
    out.swap(state().large);
    return out;
  }
  // Blocks of kLarge bytes or more alive.
  int LargeAlive() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    int n = 0;
    for (const auto& [p, size] : s.live) n += size >= kLarge;
    return n;
  }
  int Refused() {
    std::lock_guard<std::mutex> lock(state().lock);
    return state().refused;
  }
  // Blocks written past: those freed or grown so far and those still alive.
  int Damaged() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    int n = s.damaged;
    for (const auto& [p, size] : s.live)
      if (!CanaryWhole(static_cast<const uint8_t*>(p), size)) ++n;
    return n;
  }
};

// Every block the calling thread asks for is refused while this lives.
class RefusedOnThisThread {
 public:
  RefusedOnThisThread() {
    std::lock_guard<std::mutex> lock(state().lock);
    state().refusing.push_back(pthread_self());
  }
  ~RefusedOnThisThread() {
    std::lock_guard<std::mutex> lock(state().lock);
    auto& r = state().refusing;
    for (size_t i = 0; i < r.size(); ++i) {
      if (pthread_equal(r[i], pthread_self())) {
        r.erase(r.begin() + long(i));
        break;
      }
    }
  }
  RefusedOnThisThread(const RefusedOnThisThread&) = delete;
  RefusedOnThisThread& operator=(const RefusedOnThisThread&) = delete;
};

}  // namespace guarded

#endif
