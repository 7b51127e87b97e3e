// ThreadSanitizer build only: GLib's mutexes, recursive mutexes, read-write locks and condition
// waits are futexes inside an uninstrumented library, so TSan sees none of the hand-overs that
// GStreamer and its elements make through them (a buffer pushed into an appsrc and read on the
// streaming thread, a probe's data freed after the streaming thread was stopped). The test
// programs define these functions themselves (and export them), so the calls GStreamer and its
// plugins make through their PLT come here: each runs GLib's own and tells TSan what it did, a
// release before every unlock and an acquire after every lock, on the lock's address. GLib's calls
// inside its own library are bound there and stay unseen.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

void __tsan_acquire(void* addr);
void __tsan_release(void* addr);

// The programs are built with hidden visibility; these must be seen from outside.
#define EXPORT __attribute__((visibility("default")))

#define REAL(name) ((__typeof__(&name))Real(#name))

static void* Real(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  if (!fn) {
    fprintf(stderr, "tsan_glib_locks: GLib's %s not found\n", name);
    abort();
  }
  return fn;
}

// `real`: GLib's own function of that name, looked up once per process.
#define REAL_FN(name)                                                 \
  static __typeof__(&name) found;                                     \
  __typeof__(&name) real = __atomic_load_n(&found, __ATOMIC_ACQUIRE); \
  if (!real) {                                                        \
    real = REAL(name);                                                \
    __atomic_store_n(&found, real, __ATOMIC_RELEASE);                 \
  }

#define LOCK(name, type)         \
  EXPORT void name(type* lock) { \
    REAL_FN(name);               \
    real(lock);                  \
    __tsan_acquire(lock);        \
  }
#define TRYLOCK(name, type)           \
  EXPORT gboolean name(type* lock) {  \
    REAL_FN(name);                    \
    gboolean locked = real(lock);     \
    if (locked) __tsan_acquire(lock); \
    return locked;                    \
  }
#define UNLOCK(name, type)       \
  EXPORT void name(type* lock) { \
    REAL_FN(name);               \
    __tsan_release(lock);        \
    real(lock);                  \
  }

LOCK(g_mutex_lock, GMutex)
TRYLOCK(g_mutex_trylock, GMutex)
UNLOCK(g_mutex_unlock, GMutex)
LOCK(g_rec_mutex_lock, GRecMutex)
TRYLOCK(g_rec_mutex_trylock, GRecMutex)
UNLOCK(g_rec_mutex_unlock, GRecMutex)
LOCK(g_rw_lock_writer_lock, GRWLock)
TRYLOCK(g_rw_lock_writer_trylock, GRWLock)
UNLOCK(g_rw_lock_writer_unlock, GRWLock)
LOCK(g_rw_lock_reader_lock, GRWLock)
TRYLOCK(g_rw_lock_reader_trylock, GRWLock)
UNLOCK(g_rw_lock_reader_unlock, GRWLock)

// A wait gives the mutex up and takes it again.
EXPORT void g_cond_wait(GCond* cond, GMutex* mutex) {
  REAL_FN(g_cond_wait);
  __tsan_release(mutex);
  real(cond, mutex);
  __tsan_acquire(mutex);
}

EXPORT gboolean g_cond_wait_until(GCond* cond, GMutex* mutex, gint64 end_time) {
  REAL_FN(g_cond_wait_until);
  __tsan_release(mutex);
  gboolean signalled = real(cond, mutex, end_time);
  __tsan_acquire(mutex);
  return signalled;
}
