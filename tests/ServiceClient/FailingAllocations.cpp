/*
 * Routes every global new and delete in the program through malloc and free, so that a
 * LargeAllocationsFail can make each allocation from a set size up throw std::bad_alloc, on any
 * thread. Two atomics, the threshold and a failure count, are the only state the guard and the
 * operators share.
 */
#include "FailingAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<std::size_t> failFrom{ 0 }; // 0: nothing fails
std::atomic<int> failed{ 0 };

void* allocate (std::size_t size)
{
    if (const auto limit = failFrom.load (std::memory_order_relaxed); limit != 0 && size >= limit)
    {
        failed.fetch_add (1);
        throw std::bad_alloc();
    }
    // A zero-size request still gets a unique pointer by asking malloc for one byte.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size)
{
    return allocate (size);
}

void* operator new[] (std::size_t size)
{
    return allocate (size);
}

void operator delete (void* p) noexcept
{
    std::free (p);
}

void operator delete[] (void* p) noexcept
{
    std::free (p);
}

void operator delete (void* p, std::size_t) noexcept
{
    std::free (p);
}

void operator delete[] (void* p, std::size_t) noexcept
{
    std::free (p);
}

namespace zovtest
{
LargeAllocationsFail::LargeAllocationsFail (std::size_t bytes)
{
    failed = 0;
    failFrom = bytes;
}

LargeAllocationsFail::~LargeAllocationsFail()
{
    failFrom = 0;
}

int LargeAllocationsFail::failures() const
{
    return failed.load();
}
} // namespace zovtest
