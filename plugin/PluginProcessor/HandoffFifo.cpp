#include "HandoffFifo.h"

#include <algorithm>

HandoffFifo::HandoffFifo() : ring (std::make_unique<float[]> (capacity)) {}

int HandoffFifo::write (const float* left, const float* right, int frames) noexcept
{
    if (frames <= 0)
        return 0;

    // AbstractFifo keeps one slot empty; round down so a short write never splits a frame.
    const int wanted = static_cast<int> (std::min<int64_t> (int64_t { frames } * 2, indices.getFreeSpace() & ~1));

    int start1, size1, start2, size2;
    indices.prepareToWrite (wanted, start1, size1, start2, size2);

    float* const data = ring.get();
    int k = 0;
    auto fill = [&] (int start, int size)
    {
        for (int i = 0; i < size; ++i, ++k)
            data[start + i] = (k & 1) ? right[k >> 1] : left[k >> 1];
    };
    fill (start1, size1);
    fill (start2, size2);

    indices.finishedWrite (size1 + size2);
    return size1 + size2;
}

void HandoffFifo::requestReset() noexcept
{
    resetRequested.store (true);
}

void HandoffFifo::applyPendingReset() noexcept
{
    if (resetRequested.exchange (false))
        indices.finishedRead (indices.getNumReady());
}

int HandoffFifo::numReady() noexcept
{
    applyPendingReset();
    return indices.getNumReady();
}

int HandoffFifo::read (float* dest, int maxFloats) noexcept
{
    applyPendingReset();

    int start1, size1, start2, size2;
    indices.prepareToRead (std::max (0, maxFloats), start1, size1, start2, size2);

    const float* const data = ring.get();
    std::copy_n (data + start1, size1, dest);
    std::copy_n (data + start2, size2, dest + size1);

    indices.finishedRead (size1 + size2);
    return size1 + size2;
}

void HandoffFifo::reset() noexcept
{
    resetRequested.store (false);
    indices.finishedRead (indices.getNumReady());
}
