/*
 * Provides a signal that resolves once, with a wait that can be cancelled and runs in slices.
 * resolver gives other threads a callable that sets the shared promise, and wait checks the
 * matching future one slice at a time, testing shouldExit before each slice and comparing the
 * injected clock against a deadline.
 */
#include "OneShotWait.h"

#include <chrono>
#include <stdexcept>

uint64_t OneShotWait::steadyMilliseconds()
{
    using namespace std::chrono;
    return uint64_t (duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count());
}

OneShotWait::OneShotWait (Clock clock_)
    : clock (std::move (clock_)), promise (std::make_shared<std::promise<void>>()), future (promise->get_future())
{
}

std::function<void()> OneShotWait::resolver() const
{
    return [p = promise]
    {
        try
        {
            // A second set_value on a promise that is already satisfied throws std::future_error,
            // so a repeated resolve is absorbed here.
            p->set_value();
        }
        catch (const std::future_error&)
        {
            // Resolved before: nothing more to say.
        }
    };
}

void OneShotWait::wait (uint32_t limitMs, int sliceMs, const juce::String& timeoutText,
                        const std::function<bool()>& shouldExit)
{
    // 64 bits: a 32-bit millisecond counter wraps every 49.7 days, and a deadline past the wrap would
    // read as already gone.
    const uint64_t deadline = clock() + limitMs;

    for (;;)
    {
        if (shouldExit())
            throw std::runtime_error ("cancelled");

        // Bounding each wait to one slice keeps the shouldExit checks at most sliceMs apart; for
        // example, a 10000 ms limit with 50 ms slices gives about 200 checks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds (sliceMs);
        if (future.wait_until (until) == std::future_status::ready)
            return;

        // shouldExit is checked again here, so a stop that arrives during the last slice reports
        // "cancelled" rather than a timeout.
        if (clock() >= deadline)
            throw std::runtime_error (shouldExit() ? "cancelled" : timeoutText.toStdString());
    }
}
