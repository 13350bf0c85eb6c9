#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

// Lock-free single-producer / single-consumer ring of interleaved stereo floats that carries audio
// from the audio thread (or the capture IO proc) to the stream thread.
//
// Two rules keep the stream intact under any interleaving of the two sides:
//  - writes store whole frames only, so left and right can never swap places;
//  - only the consumer ever moves the read index, also when emptying. The producer side asks for
//    an empty FIFO by marking how far it had written; the consumer discards up to that mark before
//    its next look at the data, so neither side can publish an index computed from a position the
//    other has just reset, and what the producer writes after asking is kept.
class HandoffFifo
{
public:
    static constexpr int capacity = 192000;

    HandoffFifo();

    // Producer: appends n frames (the same pointer twice for mono). What does not fit is dropped.
    // Returns the number of floats stored (always even).
    int write (const float* left, const float* right, int frames) noexcept
    {
        return write (left, right, frames, [] {});
    }

    // The same, with beforePublish run once the floats are stored and before the write index moves:
    // tests land the other side's steps inside a write with it.
    template <typename Step>
    int write (const float* left, const float* right, int frames, Step&& beforePublish) noexcept;

    // Producer side (prepareToPlay): asks for what was written so far to be discarded at the
    // consumer's next step. Writes after it, and one in progress, are kept.
    void requestReset() noexcept;

    // Consumer: floats ready to read, after applying a pending reset.
    int numReady() noexcept;

    // Consumer: copies up to maxFloats floats into dest and consumes them. Returns the count.
    int read (float* dest, int maxFloats) noexcept
    {
        return read (dest, maxFloats, [] {});
    }

    // The same, with beforePublish run once the floats are copied and before the read index moves.
    template <typename Step> int read (float* dest, int maxFloats, Step&& beforePublish) noexcept;

    // Consumer: discards everything ready (the stream thread does this when streaming begins).
    void reset() noexcept;

    // Either side, for meters and tests: free slots as the producer sees them.
    int freeSpace() const noexcept { return indices.getFreeSpace(); }

    // Test and diagnostics access to the raw index pair and storage.
    const juce::AbstractFifo& indexManager() const noexcept { return indices; }
    const float* storage() const noexcept { return ring.get(); }

private:
    void applyPendingReset() noexcept;
    void discard (int floats) noexcept;

    juce::AbstractFifo indices{ capacity };
    std::unique_ptr<float[]> ring;

    // Floats ever published by the producer and ever consumed by the consumer: unlike the ring's
    // indices these never wrap, so a mark taken from one is never mistaken for a later position.
    // written only grows after the write index has moved, so a mark never runs ahead of the data.
    std::atomic<uint64_t> written{ 0 };
    std::atomic<uint64_t> discardUpTo{ 0 };
    uint64_t consumed = 0; // consumer only
    static_assert (std::atomic<uint64_t>::is_always_lock_free);
};

template <typename Step>
int HandoffFifo::write (const float* left, const float* right, int frames, Step&& beforePublish) noexcept
{
    if (frames <= 0)
        return 0;

    // AbstractFifo keeps one slot empty; round down so a short write never splits a frame.
    const int wanted = static_cast<int> (std::min<int64_t> (int64_t{ frames } * 2, indices.getFreeSpace() & ~1));

    int start1, size1, start2, size2;
    indices.prepareToWrite (wanted, start1, size1, start2, size2);

    // Every count is even and so is the capacity, so the write index is always even: each stretch
    // holds whole frames and no frame ever straddles the end of the ring.
    static_assert (capacity % 2 == 0);
    float* const data = ring.get();
    auto fill = [left, right] (float* dest, int size, int firstFrame)
    {
        for (int j = 0; j < size / 2; ++j)
        {
            dest[2 * j] = left[firstFrame + j];
            dest[2 * j + 1] = right[firstFrame + j];
        }
    };
    fill (data + start1, size1, 0);
    fill (data + start2, size2, size1 / 2);

    beforePublish();
    indices.finishedWrite (size1 + size2);
    written.fetch_add ((uint64_t)(size1 + size2));
    return size1 + size2;
}

template <typename Step> int HandoffFifo::read (float* dest, int maxFloats, Step&& beforePublish) noexcept
{
    applyPendingReset();

    int start1, size1, start2, size2;
    indices.prepareToRead (std::max (0, maxFloats), start1, size1, start2, size2);

    const float* const data = ring.get();
    std::copy_n (data + start1, size1, dest);
    std::copy_n (data + start2, size2, dest + size1);

    beforePublish();
    discard (size1 + size2);
    return size1 + size2;
}
