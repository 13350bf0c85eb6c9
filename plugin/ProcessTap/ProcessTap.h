#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

class ZovVelomarProcessor;

// Captures another application's output through a process tap on a private aggregate device, and
// feeds it to the processor's peaks and hand-off FIFO in place of the host.
class ProcessTap
{
public:
    explicit ProcessTap (ZovVelomarProcessor& owner);
    ~ProcessTap();

    // Message thread. True when a capture runs afterwards; on failure lastError says why.
    bool start (const juce::String& bundleId);
    // Message thread. Tears down whatever exists; leaves the counters, peakHold and lastError alone.
    void stop();

    // Written by the IO proc, read by the editor.
    std::atomic<int64_t> callbackCount{ 0 };
    std::atomic<int64_t> signalCallbackCount{ 0 };
    std::atomic<float> peakHold{ 0.0f }; // largest sample ever seen; only the IO proc writes it
    ZovVelomarProcessor* const owner;
    bool running = false;   // message thread only
    juce::String lastError; // message thread only

    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (ProcessTap)
};

namespace capture
{
// The capture button's action, on the message thread: stops a running capture, or starts one.
// Returns the text the editor shows as its capture error (empty when there is none).
juce::String toggleCapture (ZovVelomarProcessor& processor);
} // namespace capture
