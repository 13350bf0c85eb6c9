/*
 * Counts, per thread, the allocation, release, lock and syslog calls made while a Scope is alive,
 * by defining those C and C++ entry points here under their library names. Each replacement first
 * calls note(), which does nothing unless the calling thread's state is armed. It then forwards
 * memory calls to glibc's __libc_* functions, and lock and syslog calls to the next definition
 * found through dlsym(RTLD_NEXT). Scope arms and disarms the thread-local state, and counts()
 * reads it back. The syslog wrappers also store the formatted line and the ident last given to
 * openlog under syslogMutex, for lastSyslogLine().
 */
#include "RealtimeGuard.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <syslog.h>

// glibc's own allocator entry points: forwarding to them needs no symbol lookup, which itself may
// allocate.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
    void* __libc_memalign (size_t, size_t);
}

namespace rtguard
{
namespace
{
    // Constant-initialised and trivially destructible, so touching it never allocates.
    struct ThreadState
    {
        bool armed = false;
        Counts counts;
    };
    // Each thread has its own counts and armed flag, so calls from other threads never reach a
    // Scope's counts, even while that Scope is alive.
    thread_local ThreadState state;

    enum class Kind
    {
        allocation,
        release,
        lock,
        log
    };

    // Counts only on an armed thread. While every count is still zero, the name is saved as first.
    // A scope that sees operator new and then free ends with allocations 1, frees 1 and first
    // "operator new".
    void note (Kind kind, const char* name) noexcept
    {
        if (! state.armed)
            return;
        auto& c = state.counts;
        if (c.clean())
            c.first = name;
        switch (kind)
        {
        case Kind::allocation:
            ++c.allocations;
            break;
        case Kind::release:
            ++c.frees;
            break;
        case Kind::lock:
            ++c.locks;
            break;
        case Kind::log:
            ++c.logs;
            break;
        }
    }

    // The next definition of a function after ours (libc's), looked up once.
    template <typename Fn> Fn next (const char* name)
    {
        // RTLD_NEXT skips this object's own definitions, so the pointer is libc's function rather
        // than the wrapper below, which would call itself.
        return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
    }

    // Caches one looked-up function pointer. fn stays null until the first get() fills it.
    template <typename Fn> struct Real
    {
        const char* name;
        Fn fn = nullptr;
        Fn get()
        {
            if (fn == nullptr)
                fn = next<Fn> (name);
            return fn;
        }
    };

    Real<int (*) (pthread_mutex_t*)> realMutexLock{ "pthread_mutex_lock" };
    Real<int (*) (pthread_mutex_t*)> realMutexTrylock{ "pthread_mutex_trylock" };
    Real<int (*) (pthread_mutex_t*, const timespec*)> realMutexTimedlock{ "pthread_mutex_timedlock" };
    Real<int (*) (pthread_rwlock_t*)> realRdlock{ "pthread_rwlock_rdlock" };
    Real<int (*) (pthread_rwlock_t*)> realWrlock{ "pthread_rwlock_wrlock" };
    Real<int (*) (pthread_spinlock_t*)> realSpinLock{ "pthread_spin_lock" };
    Real<int (*) (pthread_cond_t*, pthread_mutex_t*)> realCondWait{ "pthread_cond_wait" };
    Real<int (*) (pthread_cond_t*, pthread_mutex_t*, const timespec*)> realCondTimedwait{ "pthread_cond_timedwait" };
    Real<int (*) (sem_t*)> realSemWait{ "sem_wait" };
    Real<int (*) (sem_t*, const timespec*)> realSemTimedwait{ "sem_timedwait" };
    Real<void (*) (const char*, int, int)> realOpenlog{ "openlog" };
    Real<void (*) (int, const char*, va_list)> realVsyslog{ "vsyslog" };

    // Resolved before main so the first lookups never happen inside an armed region.
    [[maybe_unused]] const bool resolvedEarly = []
    {
        realMutexLock.get(), realMutexTrylock.get(), realMutexTimedlock.get(), realRdlock.get(), realWrlock.get();
        realSpinLock.get(), realCondWait.get(), realCondTimedwait.get(), realSemWait.get(), realSemTimedwait.get();
        realOpenlog.get(), realVsyslog.get();
        return true;
    }();

    // Guards both lastLine() and currentIdent(), so openlog and the syslog wrappers update them
    // without racing lastSyslogLine().
    std::mutex syslogMutex;
    SyslogLine& lastLine()
    {
        static SyslogLine line;
        return line;
    }
    std::string& currentIdent()
    {
        static std::string ident;
        return ident;
    }

    // vsnprintf consumes a va_list, so it works on a copy, and the untouched args can still go to
    // the real vsyslog. The buffer holds 2047 characters plus the terminator, so longer messages
    // are cut only in the stored line.
    void forwardSyslog (int priority, const char* format, va_list args)
    {
        va_list copy;
        va_copy (copy, args);
        char text[2048];
        std::vsnprintf (text, sizeof text, format, copy);
        va_end (copy);
        {
            const std::lock_guard<std::mutex> lock (syslogMutex);
            // The ident, priority and text are stored together under the lock, so a reader never
            // sees parts of two different lines.
            lastLine() = { currentIdent(), priority, text };
        }
        realVsyslog.get() (priority, format, args);
    }

    // A zero size is raised to 1, so operator new returns a distinct non-null pointer. A failed
    // allocation throws std::bad_alloc, as a throwing operator new must.
    void* allocate (size_t size, const char* name)
    {
        note (Kind::allocation, name);
        if (void* p = __libc_malloc (size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    void* allocateAligned (size_t size, std::align_val_t align, const char* name)
    {
        note (Kind::allocation, name);
        if (void* p = __libc_memalign (static_cast<size_t> (align), size == 0 ? 1 : size))
            return p;
        throw std::bad_alloc();
    }

    // Null pointers are forwarded but not counted, matching free() below.
    void release (void* p, const char* name) noexcept
    {
        if (p != nullptr)
            note (Kind::release, name);
        __libc_free (p);
    }
} // namespace

Scope::Scope()
{
    // Counts are reset before arming, so the scope reports only calls made after it began.
    state.counts = {};
    state.armed = true;
}

Scope::~Scope()
{
    state.armed = false;
}

Counts Scope::counts() const
{
    return state.counts;
}

SyslogLine lastSyslogLine()
{
    const std::lock_guard<std::mutex> lock (syslogMutex);
    return lastLine();
}
} // namespace rtguard

using rtguard::Kind;
using rtguard::note;

extern "C"
{
    void* malloc (size_t size)
    {
        note (Kind::allocation, "malloc");
        return __libc_malloc (size);
    }

    void* calloc (size_t n, size_t size)
    {
        note (Kind::allocation, "calloc");
        return __libc_calloc (n, size);
    }

    void* realloc (void* p, size_t size)
    {
        // Counted as one allocation whatever p and size are.
        note (Kind::allocation, "realloc");
        return __libc_realloc (p, size);
    }

    void free (void* p)
    {
        if (p != nullptr)
            note (Kind::release, "free");
        __libc_free (p);
    }

    void* memalign (size_t align, size_t size)
    {
        note (Kind::allocation, "memalign");
        return __libc_memalign (align, size);
    }

    void* aligned_alloc (size_t align, size_t size)
    {
        note (Kind::allocation, "aligned_alloc");
        return __libc_memalign (align, size);
    }

    int posix_memalign (void** out, size_t align, size_t size)
    {
        note (Kind::allocation, "posix_memalign");
        // The alignment must be a power of two no smaller than a pointer. On a 64-bit build 16
        // passes, while 12 fails because 12 & 11 is 8. The call is counted before this check, and
        // *out is written only on success.
        if (align < sizeof (void*) || (align & (align - 1)) != 0)
            return EINVAL;
        void* p = __libc_memalign (align, size);
        if (p == nullptr)
            return ENOMEM;
        *out = p;
        return 0;
    }

    // Each lock wrapper counts one lock, even a trylock, then calls the cached real function with
    // the same arguments.
    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        note (Kind::lock, "pthread_mutex_lock");
        return rtguard::realMutexLock.get() (m);
    }

    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        note (Kind::lock, "pthread_mutex_trylock");
        return rtguard::realMutexTrylock.get() (m);
    }

    int pthread_mutex_timedlock (pthread_mutex_t* m, const timespec* t)
    {
        note (Kind::lock, "pthread_mutex_timedlock");
        return rtguard::realMutexTimedlock.get() (m, t);
    }

    int pthread_rwlock_rdlock (pthread_rwlock_t* l)
    {
        note (Kind::lock, "pthread_rwlock_rdlock");
        return rtguard::realRdlock.get() (l);
    }

    int pthread_rwlock_wrlock (pthread_rwlock_t* l)
    {
        note (Kind::lock, "pthread_rwlock_wrlock");
        return rtguard::realWrlock.get() (l);
    }

    int pthread_spin_lock (pthread_spinlock_t* l)
    {
        note (Kind::lock, "pthread_spin_lock");
        return rtguard::realSpinLock.get() (l);
    }

    int pthread_cond_wait (pthread_cond_t* c, pthread_mutex_t* m)
    {
        // Waiting on a condition variable counts as a lock, as the semaphore waits below do.
        note (Kind::lock, "pthread_cond_wait");
        return rtguard::realCondWait.get() (c, m);
    }

    int pthread_cond_timedwait (pthread_cond_t* c, pthread_mutex_t* m, const timespec* t)
    {
        note (Kind::lock, "pthread_cond_timedwait");
        return rtguard::realCondTimedwait.get() (c, m, t);
    }

    int sem_wait (sem_t* s)
    {
        note (Kind::lock, "sem_wait");
        return rtguard::realSemWait.get() (s);
    }

    int sem_timedwait (sem_t* s, const timespec* t)
    {
        note (Kind::lock, "sem_timedwait");
        return rtguard::realSemTimedwait.get() (s, t);
    }

    void openlog (const char* ident, int option, int facility)
    {
        {
            // openlog is not counted. It only remembers the ident, storing a null ident as an
            // empty string, before the real openlog runs.
            const std::lock_guard<std::mutex> lock (rtguard::syslogMutex);
            rtguard::currentIdent() = ident != nullptr ? ident : "";
        }
        rtguard::realOpenlog.get() (ident, option, facility);
    }

    void vsyslog (int priority, const char* format, va_list args)
    {
        note (Kind::log, "vsyslog");
        rtguard::forwardSyslog (priority, format, args);
    }

    void syslog (int priority, const char* format, ...)
    {
        note (Kind::log, "syslog");
        va_list args;
        va_start (args, format);
        rtguard::forwardSyslog (priority, format, args);
        va_end (args);
    }

    // What syslog and vsyslog become under _FORTIFY_SOURCE.
    void __syslog_chk (int priority, int, const char* format, ...)
    {
        // The flag argument is dropped, and the message goes through the same forwarding as
        // syslog, ending in the real vsyslog.
        note (Kind::log, "__syslog_chk");
        va_list args;
        va_start (args, format);
        rtguard::forwardSyslog (priority, format, args);
        va_end (args);
    }

    void __vsyslog_chk (int priority, int, const char* format, va_list args)
    {
        note (Kind::log, "__vsyslog_chk");
        rtguard::forwardSyslog (priority, format, args);
    }
}

void* operator new (size_t size)
{
    // Replaces the global throwing operator new. The array and aligned forms below go through the
    // same helpers under their own names.
    return rtguard::allocate (size, "operator new");
}
void* operator new[] (size_t size)
{
    return rtguard::allocate (size, "operator new[]");
}
void* operator new (size_t size, std::align_val_t a)
{
    return rtguard::allocateAligned (size, a, "operator new");
}
void* operator new[] (size_t size, std::align_val_t a)
{
    return rtguard::allocateAligned (size, a, "operator new[]");
}

void* operator new (size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms count the call and raise a zero size to 1, as allocate() does, but return
    // null on failure instead of throwing.
    rtguard::note (Kind::allocation, "operator new");
    return __libc_malloc (size == 0 ? 1 : size);
}

void* operator new[] (size_t size, const std::nothrow_t&) noexcept
{
    rtguard::note (Kind::allocation, "operator new[]");
    return __libc_malloc (size == 0 ? 1 : size);
}

void operator delete (void* p) noexcept
{
    // Every delete form ignores any size, alignment or nothrow argument and releases through
    // __libc_free, which also accepts blocks from __libc_memalign.
    rtguard::release (p, "operator delete");
}
void operator delete[] (void* p) noexcept
{
    rtguard::release (p, "operator delete[]");
}
void operator delete (void* p, size_t) noexcept
{
    rtguard::release (p, "operator delete");
}
void operator delete[] (void* p, size_t) noexcept
{
    rtguard::release (p, "operator delete[]");
}
void operator delete (void* p, std::align_val_t) noexcept
{
    rtguard::release (p, "operator delete");
}
void operator delete[] (void* p, std::align_val_t) noexcept
{
    rtguard::release (p, "operator delete[]");
}
void operator delete (void* p, size_t, std::align_val_t) noexcept
{
    rtguard::release (p, "operator delete");
}
void operator delete[] (void* p, size_t, std::align_val_t) noexcept
{
    rtguard::release (p, "operator delete[]");
}
void operator delete (void* p, const std::nothrow_t&) noexcept
{
    rtguard::release (p, "operator delete");
}
void operator delete[] (void* p, const std::nothrow_t&) noexcept
{
    rtguard::release (p, "operator delete[]");
}
