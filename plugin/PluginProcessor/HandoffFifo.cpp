/*
 * Consumer-side bookkeeping: requestReset raises discardUpTo to the producer's written count, and
 * numReady and read first discard whatever lies between consumed and that mark.
 */
#include "HandoffFifo.h"

HandoffFifo::HandoffFifo() : ring (std::make_unique<float[]> (capacity)) {}

void HandoffFifo::requestReset() noexcept
{
    // Only ever raised: a second request before the consumer looked widens the first.
    const auto mark = written.load();
    auto current = discardUpTo.load();
    while (current < mark && ! discardUpTo.compare_exchange_weak (current, mark))
    {
    }
}

void HandoffFifo::discard (int floats) noexcept
{
    indices.finishedRead (floats);
    consumed += (uint64_t)floats;
}

void HandoffFifo::applyPendingReset() noexcept
{
    const auto mark = discardUpTo.load();
    // Capped by the floats ready, so a discard never moves the read index past the write index.
    if (mark > consumed)
        discard ((int)std::min<uint64_t> (mark - consumed, (uint64_t)indices.getNumReady()));
}

int HandoffFifo::numReady() noexcept
{
    applyPendingReset();
    return indices.getNumReady();
}

void HandoffFifo::reset() noexcept
{
    discard (indices.getNumReady());
}
