#include "HandoffFifo.h"

HandoffFifo::HandoffFifo() : ring (std::make_unique<float[]> (capacity)) {}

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

void HandoffFifo::reset() noexcept
{
    resetRequested.store (false);
    indices.finishedRead (indices.getNumReady());
}
