// Replaces pthread_create in the program it is linked into: while
// failThreadsOffTheMainThread(true) holds, a thread started by any thread but
// the main one fails as when the system has none left to give (the scan and
// page-saving threads start; the helpers they start don't). Left out under
// the sanitizers, whose runtimes own pthread_create.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FAILING_THREADS_OFF
#endif
#endif
#else
#define FAILING_THREADS_OFF
#endif

#ifndef FAILING_THREADS_OFF
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> gFailing{false};
std::atomic<int> gRefused{0};
const pthread_t gMain = pthread_self();
}  // namespace

// Turns the failures on or off; the threads refused since the last call.
extern "C" int failThreadsOffTheMainThread(bool on) {
  gFailing = on;
  return gRefused.exchange(0);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gFailing && !pthread_equal(pthread_self(), gMain)) {
    ++gRefused;
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}
#endif
