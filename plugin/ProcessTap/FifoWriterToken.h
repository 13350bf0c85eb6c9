#pragma once

#include <atomic>

// Which producer is writing the hand-off FIFO right now. The host's audio thread and the capture IO
// proc each take the token around one write and drop their block when the other holds it, so the
// FIFO never has two writers, not even while the capture flag is changing hands (a host block that
// read the flag as clear may still be writing when the first capture cycle arrives). Neither side
// ever waits: one compare-exchange to take, one store to give back.
class FifoWriterToken
{
public:
    enum Holder : int
    {
        none = 0,
        host = 1,
        capture = 2
    };

    bool tryAcquire (Holder who) noexcept
    {
        int expected = none;
        return holder.compare_exchange_strong (expected, who, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void release() noexcept { holder.store (none, std::memory_order_release); }

    Holder current() const noexcept { return static_cast<Holder> (holder.load (std::memory_order_relaxed)); }

private:
    std::atomic<int> holder{ none };
    static_assert (std::atomic<int>::is_always_lock_free);
};
