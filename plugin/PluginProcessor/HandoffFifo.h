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
//    an empty FIFO through a flag that the consumer honours before its next look at the data, so
//    neither side can publish an index computed from a position the other has just reset.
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

    // Producer side (prepareToPlay): asks for the FIFO to be emptied at the consumer's next step.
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

    juce::AbstractFifo indices{ capacity };
    std::unique_ptr<float[]> ring;
    std::atomic<bool> resetRequested{ false };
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
    indices.finishedRead (size1 + size2);
    return size1 + size2;
}
