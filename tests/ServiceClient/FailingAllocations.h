#pragma once

// Linking FailingAllocations.cpp into a test program replaces its global operator new. While a
// LargeAllocationsFail lives, every allocation through it of at least the given size, on any thread, throws
// std::bad_alloc, as it would when memory runs out. Keep the size above anything the test's own helpers
// allocate at that time.

#include <cstddef>

namespace zovtest
{
class LargeAllocationsFail
{
public:
    explicit LargeAllocationsFail (std::size_t bytes);
    ~LargeAllocationsFail();

    // How many allocations failed so far.
    int failures() const;

    LargeAllocationsFail (const LargeAllocationsFail&) = delete;
    LargeAllocationsFail& operator= (const LargeAllocationsFail&) = delete;
};
} // namespace zovtest
