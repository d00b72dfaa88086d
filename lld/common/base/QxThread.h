// Thin wrappers over POSIX threads, mutexes and condition variables.
#pragma once

#include <pthread.h>

typedef pthread_t QxThread;  // 0 = no thread held
// The same type as QxMutex, so WaitQxCondition also takes a critical section.
typedef pthread_mutex_t QxCriticalSection;
typedef pthread_mutex_t QxMutex;
typedef pthread_cond_t QxCondition;
typedef void* (*QxThreadRoutine)(void*);

void InitialInvalidQxThread(QxThread* thread);
bool IsValidQxThread(QxThread* thread);
// On success the handle goes to thread; id may be null.
bool CreateQxThread(QxThread* thread, QxThreadRoutine routine, void* argument, unsigned long* id);
bool WaitQxThread(QxThread* thread);
bool DestroyQxThread(QxThread* thread);
[[noreturn]] void ExitQxThread();
unsigned long GetCurrentQxThreadId();
unsigned long GetCurrentQxProcessId();

void InitialInvalidQxCriticalSection(QxCriticalSection* cs);
bool IsValidQxCriticalSection(QxCriticalSection* cs);
bool CreateQxCriticalSection(QxCriticalSection* cs);
bool DestroyQxCriticalSection(QxCriticalSection* cs);
// Returns 0 on success, unlike the bool functions around it.
int EnterQxCriticalSection(QxCriticalSection* cs);
int LeaveQxCriticalSection(QxCriticalSection* cs);

void InitialInvalidQxCondition(QxCondition* cond);
bool IsValidQxCondition(QxCondition* cond);
bool CreateQxCondition(QxCondition* cond);
bool DestroyQxCondition(QxCondition* cond);
// The caller must hold mutex; it is released during the wait and held again on return.
int WaitQxCondition(QxCondition* cond, QxMutex* mutex);
// Wakes at least one waiter if there is one; a signal without a waiter is not remembered.
int SignalQxCondition(QxCondition* cond);

void InitialInvalidQxMutex(QxMutex* mutex);
bool IsValidQxMutex(QxMutex* mutex);
bool CreateQxMutex(QxMutex* mutex);
bool DestroyQxMutex(QxMutex* mutex);
int LockQxMutex(QxMutex* mutex);
int UnlockQxMutex(QxMutex* mutex);

// Holds a critical section for the lifetime of the guard.
class QxSectionGuard {
public:
    // The mutexes are made with default attributes and are not recursive, so a thread must not
    // nest two guards on one section.
    explicit QxSectionGuard(QxCriticalSection* cs) : cs_(cs) { EnterQxCriticalSection(cs_); }
    ~QxSectionGuard() { LeaveQxCriticalSection(cs_); }
    // A copy would unlock the section a second time.
    QxSectionGuard(const QxSectionGuard&) = delete;
    QxSectionGuard& operator=(const QxSectionGuard&) = delete;

private:
    // Not owned; it must outlive the guard.
    QxCriticalSection* cs_;
};
