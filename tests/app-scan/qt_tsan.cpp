// ThreadSanitizer sees no synchronisation inside an uninstrumented Qt: these
// definitions take the place of Qt's own for the calls the program makes, call
// them, and tell the sanitizer what they order. A mutex releases on unlock and
// acquires on lock; a wait on a condition unlocks and locks again; a thread's
// end (its finished signal, on the thread) happens before a wait that saw it;
// a task given to a thread pool starts after it was given and ends before
// waitForDone returns; a queued call runs after it was queued.
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Qt's definition of a symbol this file replaces.
template <class F>
F qtOwn(const char *symbol) {
  void *f = dlvsym(RTLD_NEXT, symbol, "Qt_5");
  if (!f) {
    std::fprintf(stderr, "qt_tsan: no %s in Qt\n", symbol);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

// Where pool tasks and queued calls meet their callers.
char pooled, poolDone, queued;

// A queued call's slot object, acquiring what its caller released before
// each use; whichever thread drops the last reference destroys it after the
// other thread's uses.
struct Relay : QtPrivate::QSlotObjectBase {
  QtPrivate::QSlotObjectBase *inner;
  explicit Relay(QtPrivate::QSlotObjectBase *slot) : QSlotObjectBase(&impl), inner(slot) {}
  static void impl(int which, QSlotObjectBase *self, QObject *receiver, void **args, bool *result) {
    __tsan_acquire(&queued);
    __tsan_acquire(self);
    auto *relay = static_cast<Relay *>(self);
    switch (which) {
    case Destroy:
      relay->inner->destroyIfLastRef();
      delete relay;
      return;
    case Call:
      relay->inner->call(receiver, args);
      break;
    case Compare:
      *result = relay->inner->compare(args);
      break;
    }
    __tsan_release(self);
  }
};

}  // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT {
  static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
  own(this);
  __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT {
  static const auto own = qtOwn<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
  const bool locked = own(this, timeout);
  if (locked) __tsan_acquire(this);
  return locked;
}

void QMutex::unlock() noexcept {
  static const auto own = qtOwn<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
  __tsan_release(this);
  own(this);
}

bool QWaitCondition::wait(QMutex *mutex, QDeadlineTimer deadline) {
  static const auto own =
      qtOwn<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
  __tsan_release(mutex);
  const bool woken = own(this, mutex, deadline);
  __tsan_acquire(mutex);
  return woken;
}

bool QWaitCondition::wait(QMutex *mutex, unsigned long time) {
  static const auto own =
      qtOwn<bool (*)(QWaitCondition *, QMutex *, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
  __tsan_release(mutex);
  const bool woken = own(this, mutex, time);
  __tsan_acquire(mutex);
  return woken;
}

void QThread::start(Priority priority) {
  static const auto own = qtOwn<void (*)(QThread *, Priority)>("_ZN7QThread5startENS_8PriorityE");
  QObject::connect(this, &QThread::finished, this, [this] { __tsan_release(this); }, Qt::DirectConnection);
  own(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline) {
  static const auto own = qtOwn<bool (*)(QThread *, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
  const bool ended = own(this, deadline);
  if (ended) __tsan_acquire(this);
  return ended;
}

bool QThread::wait(unsigned long time) {
  static const auto own = qtOwn<bool (*)(QThread *, unsigned long)>("_ZN7QThread4waitEm");
  const bool ended = own(this, time);
  if (ended) __tsan_acquire(this);
  return ended;
}

void QThreadPool::start(std::function<void()> task, int priority) {
  static const auto own =
      qtOwn<void (*)(QThreadPool *, std::function<void()>, int)>("_ZN11QThreadPool5startESt8functionIFvvEEi");
  std::function<void()> ordered = [task = std::move(task)] {
    __tsan_acquire(&pooled);
    task();
    __tsan_release(&poolDone);
  };
  __tsan_release(&pooled);  // after the task was made
  own(this, std::move(ordered), priority);
}

bool QThreadPool::waitForDone(int msecs) {
  static const auto own = qtOwn<bool (*)(QThreadPool *, int)>("_ZN11QThreadPool11waitForDoneEi");
  const bool done = own(this, msecs);
  if (done) __tsan_acquire(&poolDone);
  return done;
}

bool QMetaObject::invokeMethodImpl(QObject *object, QtPrivate::QSlotObjectBase *slot, Qt::ConnectionType type,
                                   void *ret) {
  static const auto own = qtOwn<bool (*)(QObject *, QtPrivate::QSlotObjectBase *, Qt::ConnectionType, void *)>(
      "_ZN11QMetaObject16invokeMethodImplEP7QObjectPN9QtPrivate15QSlotObjectBaseEN2Qt14ConnectionTypeEPv");
  Relay *relay = new Relay(slot);
  __tsan_release(&queued);
  __tsan_release(relay);
  return own(object, relay, type, ret);
}
