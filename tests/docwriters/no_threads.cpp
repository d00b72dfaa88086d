// Preloaded into a program (LD_PRELOAD): the threads it starts after the
// first NO_THREADS_AFTER (none when unset) fail as when the system has none
// left to give, and the first refusal is told on standard error.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const char* const after = std::getenv("NO_THREADS_AFTER");
    static std::atomic<long> started {0};
    if (started++ < (after ? std::atol(after) : 0))
        return real(thread, attr, start, arg);
    static std::atomic<bool> told {false};
    static const char message[] = "no_threads: thread creation refused\n";
    if (!told.exchange(true)) {
        [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
    }
    return EAGAIN;
}
