// The capture IO proc runs on the device's real-time thread: it must neither allocate nor lock.
// This executable replaces the allocator and mutex locking with counting forwarders and fails on
// any call made from the thread while it is inside the IO proc.
#include "CaptureFixture.h"

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define ZOV_INTERPOSE 1
#endif

#if ZOV_INTERPOSE
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

namespace
{
thread_local bool watching = false;
std::atomic<int> violations{0};

inline void note ()
{
    if (watching)
        violations.fetch_add (1, std::memory_order_relaxed);
}

template <typename Fn> Fn next (const char* name)
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);

    void* malloc (size_t n)
    {
        note ();
        return __libc_malloc (n);
    }
    void* calloc (size_t n, size_t size)
    {
        note ();
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, size_t n)
    {
        note ();
        return __libc_realloc (p, n);
    }
    void* aligned_alloc (size_t alignment, size_t n)
    {
        note ();
        return __libc_memalign (alignment, n);
    }
    int posix_memalign (void** out, size_t alignment, size_t n)
    {
        note ();
        *out = __libc_memalign (alignment, n);
        return *out == nullptr ? ENOMEM : 0;
    }
    void free (void* p)
    {
        note ();
        __libc_free (p);
    }

    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        note ();
        static const auto real = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
        return real (m);
    }
    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        note ();
        static const auto real = next<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
        return real (m);
    }
}

namespace
{
// Counts what the thread does between construction and done(); no gtest calls in between.
struct Watch
{
    Watch ()
    {
        violations.store (0);
        watching = true;
    }
    int done ()
    {
        watching = false;
        return violations.load ();
    }
};
} // namespace
#endif

using namespace captest;

#if ZOV_INTERPOSE
TEST (RealtimeWatch, SeesAllocationAndLocking)
{
    {
        static void* volatile sink = nullptr; // keeps the allocation from being elided
        Watch w;
        sink = ::operator new (16);
        ::operator delete (sink);
        EXPECT_GE (w.done (), 2);
    }
    {
        std::mutex m;
        Watch w;
        m.lock ();
        m.unlock ();
        EXPECT_GE (w.done (), 1);
    }
    {
        juce::CriticalSection cs;
        Watch w;
        cs.enter ();
        cs.exit ();
        EXPECT_GE (w.done (), 1);
    }
}

TEST_F (CaptureFixture, IOProcNeitherAllocatesNorLocks)
{
    const auto ioProc = registeredIOProc ();
    ASSERT_NE (ioProc, nullptr);
    tap ().callbackCount.store (0);

    std::vector<float> longStereo (2 * 5000, 0.25f);
    std::vector<float> six (6 * 256, -0.5f);
    const std::vector<InputList> inputs{
        InputList ({{2, {0.1f, 0.2f, 0.3f, 0.4f}}}),
        InputList ({{1, {0.5f, -0.25f}}}),
        InputList ({{2, {0.1f}}, {1, {0.2f}}, {2, longStereo}}),
        InputList ({{6, six, 6 * 256 * 4 - 3}}),
        InputList ({{2, {0.5f}, std::nullopt, true}}),
        InputList ({}),
    };

    // Enough cycles to fill the FIFO and wrap it, so the full and wrapping paths run too.
    int seen = 0;
    {
        Watch w;
        for (int round = 0; round < 40; ++round)
        {
            for (const auto& input : inputs)
                ioProc (1, nullptr, input.get (), nullptr, nullptr, nullptr, proc->tap.get ());
            ioProc (1, nullptr, nullptr, nullptr, nullptr, nullptr, proc->tap.get ());
            if (round % 8 == 7)
            {
                watching = false;
                drain ();
                watching = true;
            }
        }
        seen = w.done ();
    }
    EXPECT_EQ (seen, 0);
    EXPECT_EQ (tap ().callbackCount.load (), 40 * 7);
}
#else
TEST (RealtimeWatch, NeedsABuildWithoutSanitizers)
{
    GTEST_SKIP () << "the sanitizer runtime owns the allocator in this build";
}
#endif
