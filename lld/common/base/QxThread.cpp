/*
 * Forwards thread, mutex and condition calls to pthreads. The bool functions turn a pthread result
 * of 0 into true, while the int functions return the pthread code unchanged, so there 0 means
 * success. Only a thread handle has an invalid state, the value 0; for locks and conditions the
 * validity calls do nothing and report true.
 */
#include "QxThread.h"

#include <unistd.h>

void InitialInvalidQxThread(QxThread* thread) { *thread = 0; }

bool IsValidQxThread(QxThread* thread) { return *thread != 0; }

bool CreateQxThread(QxThread* thread, QxThreadRoutine routine, void* argument, unsigned long* id)
{
    if (id)
        *id = 0;
    // Created through a local, so a failed start leaves the caller's handle as it was.
    pthread_t created;
    if (pthread_create(&created, nullptr, routine, argument) != 0)
        return false;
    *thread = created;
    return true;
}

// Leaves the handle nonzero, so DestroyQxThread must follow; a thread can be joined only once.
bool WaitQxThread(QxThread* thread) { return pthread_join(*thread, nullptr) == 0; }

// Only forgets the handle; it neither stops nor joins the thread.
bool DestroyQxThread(QxThread* thread)
{
    *thread = 0;
    return true;
}

void ExitQxThread() { pthread_exit(nullptr); }

unsigned long GetCurrentQxThreadId() { return static_cast<unsigned long>(pthread_self()); }

unsigned long GetCurrentQxProcessId() { return static_cast<unsigned long>(getpid()); }

void InitialInvalidQxCriticalSection(QxCriticalSection*) {}
bool IsValidQxCriticalSection(QxCriticalSection*) { return true; }
bool CreateQxCriticalSection(QxCriticalSection* cs) { return pthread_mutex_init(cs, nullptr) == 0; }
bool DestroyQxCriticalSection(QxCriticalSection* cs) { return pthread_mutex_destroy(cs) == 0; }
int EnterQxCriticalSection(QxCriticalSection* cs) { return pthread_mutex_lock(cs); }
int LeaveQxCriticalSection(QxCriticalSection* cs) { return pthread_mutex_unlock(cs); }

void InitialInvalidQxCondition(QxCondition*) {}
bool IsValidQxCondition(QxCondition*) { return true; }
bool CreateQxCondition(QxCondition* cond) { return pthread_cond_init(cond, nullptr) == 0; }
bool DestroyQxCondition(QxCondition* cond) { return pthread_cond_destroy(cond) == 0; }
// The wait can end without a signal, so callers recheck their condition in a loop.
int WaitQxCondition(QxCondition* cond, QxMutex* mutex) { return pthread_cond_wait(cond, mutex); }
int SignalQxCondition(QxCondition* cond) { return pthread_cond_signal(cond); }

void InitialInvalidQxMutex(QxMutex*) {}
bool IsValidQxMutex(QxMutex*) { return true; }
bool CreateQxMutex(QxMutex* mutex) { return pthread_mutex_init(mutex, nullptr) == 0; }
bool DestroyQxMutex(QxMutex* mutex) { return pthread_mutex_destroy(mutex) == 0; }
int LockQxMutex(QxMutex* mutex) { return pthread_mutex_lock(mutex); }
int UnlockQxMutex(QxMutex* mutex) { return pthread_mutex_unlock(mutex); }
