// ThreadSanitizer cannot see inside Qt's uninstrumented library, so without
// help it reports races that are none. Linked into the test programs of a
// TSan tree only, this file
// - defines QMutex's out-of-line members in the program itself, which binds
//   the program's calls here; each forwards to Qt's own implementation (which
//   locks with bare futex calls) and tells TSan about the lock, which also
//   lets TSan check the lock order;
// - has TSan ignore what Qt's library itself does through the C library. The
//   last owner of an implicitly shared value frees it inside Qt, after an
//   atomic decrement that TSan cannot see, so the free would look like a race
//   with the other owner's decrement.
#include <QtCore/QMutex>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn> Fn QtImplementation(const char *symbol) {
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found) {
        std::fprintf(stderr, "qmutex_tsan: %s not found in Qt\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

using LockFn = void (*)(QMutex *);
using TryLockFn = bool (*)(QMutex *, int);

} // namespace

extern "C" const char *__tsan_default_suppressions() { return "called_from_lib:libQt5Core.so\n"; }

void QMutex::lock() noexcept {
    static const auto qtLock = QtImplementation<LockFn>("_ZN6QMutex4lockEv");
    __tsan_mutex_pre_lock(this, 0);
    qtLock(this);
    __tsan_mutex_post_lock(this, 0, 0);
}

bool QMutex::tryLock(int timeout) noexcept {
    static const auto qtTryLock = QtImplementation<TryLockFn>("_ZN6QMutex7tryLockEi");
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
    const bool locked = qtTryLock(this, timeout);
    __tsan_mutex_post_lock(this, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
    return locked;
}

void QMutex::unlock() noexcept {
    static const auto qtUnlock = QtImplementation<LockFn>("_ZN6QMutex6unlockEv");
    __tsan_mutex_pre_unlock(this, 0);
    qtUnlock(this);
    __tsan_mutex_post_unlock(this, 0);
}
