// Preloaded into a program (LD_PRELOAD): every thread it tries to start
// fails as when the system has none left to give, and the first refusal is
// told on standard error.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    static std::atomic<bool> told {false};
    static const char message[] = "no_threads: thread creation refused\n";
    if (!told.exchange(true)) {
        [[maybe_unused]] const ssize_t written = ::write(2, message, sizeof message - 1);
    }
    return EAGAIN;
}
