#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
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
    int write (const float* left, const float* right, int frames) noexcept;

    // Producer side (prepareToPlay): asks for the FIFO to be emptied at the consumer's next step.
    void requestReset() noexcept;

    // Consumer: floats ready to read, after applying a pending reset.
    int numReady() noexcept;

    // Consumer: copies up to maxFloats floats into dest and consumes them. Returns the count.
    int read (float* dest, int maxFloats) noexcept;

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
