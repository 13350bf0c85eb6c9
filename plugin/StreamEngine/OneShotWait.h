#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

// A signal that the WebRTC layer's threads resolve once and the stream thread waits for.
// The promise is shared with the resolver, so a handler called after the wait has ended still
// finds a valid one-shot and does nothing harmful.
class OneShotWait
{
public:
    // Milliseconds from a clock that never wraps; tests may put their own in.
    using Clock = std::function<uint64_t()>;
    static uint64_t steadyMilliseconds();

    explicit OneShotWait (Clock clock = steadyMilliseconds);

    // A callable for another thread; safe to call any number of times, at any time.
    std::function<void()> resolver() const;

    // Waits up to limitMs in slices, checking shouldExit before each slice. Throws std::runtime_error
    // with "cancelled" on a stop, or with timeoutText when the limit passes.
    void wait (uint32_t limitMs, int sliceMs, const juce::String& timeoutText, const std::function<bool()>& shouldExit);

private:
    Clock clock;
    std::shared_ptr<std::promise<void>> promise;
    std::future<void> future;
};
