#include "HandoffFifo.h"

#include <algorithm>

HandoffFifo::HandoffFifo() : ring (std::make_unique<float[]> (capacity)) {}

int HandoffFifo::write (const float* left, const float* right, int frames) noexcept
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
