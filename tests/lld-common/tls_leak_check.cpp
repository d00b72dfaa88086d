// A leak check while a thread holds a dlopened library's thread-local block
// that lies 16 bytes into a page. AddressSanitizer's __tls_get_addr hook (up
// to LLVM 16) takes such a block for one with an old glibc header and reads
// the allocator's chunk header in front of it as the block's place and size;
// LeakSanitizer's tracer then scans that range and dies ("Tracer caught
// signal 11"), failing whichever test ends at that moment. The sanitizer run
// turns the hook off (intercept_tls_get_addr=0); dynamic TLS stays reachable
// through glibc's thread vector, so nothing is reported leaked either.
#include <dlfcn.h>
#include <sanitizer/lsan_interface.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using BlockAddress = char* (*)();

std::mutex lock;
std::condition_variable changed;
bool looked = false;  // the newest thread has taken its block
bool onPage = false;  // ... and it lies 16 bytes into a page
bool release = false;

void holdIfOnPage(BlockAddress address) {
  const bool hit = (reinterpret_cast<std::uintptr_t>(address()) & 4095) == 16;
  std::unique_lock<std::mutex> l(lock);
  looked = true;
  onPage = hit;
  changed.notify_all();
  changed.wait(l, [&] { return !hit || release; });
}

}  // namespace

int main() {
  void* lib = dlopen(TLS_BLOCK_LIBRARY, RTLD_NOW);
  if (!lib) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto address = reinterpret_cast<BlockAddress>(dlsym(lib, "tls_block_address"));
  // Blocks are never reused while in quarantine, so successive threads walk
  // through the allocator's region; one lands on the offset within a page's
  // worth of threads.
  std::thread holder;
  for (int i = 0; i < 4096 && !holder.joinable(); ++i) {
    std::thread t(holdIfOnPage, address);
    std::unique_lock<std::mutex> l(lock);
    changed.wait(l, [] { return looked; });
    looked = false;
    if (onPage) holder = std::move(t);
    else {
      l.unlock();
      t.join();
    }
  }
  if (!holder.joinable()) {
    std::fprintf(stderr, "no thread-local block 16 bytes into a page in 4096 threads\n");
    return 1;
  }
  const int leaked = __lsan_do_recoverable_leak_check();
  {
    std::lock_guard<std::mutex> l(lock);
    release = true;
  }
  changed.notify_all();
  holder.join();
  dlclose(lib);
  if (leaked) std::fprintf(stderr, "the leak check reported leaks\n");
  return leaked ? 1 : 0;
}
