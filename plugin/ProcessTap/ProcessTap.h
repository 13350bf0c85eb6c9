#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

class ZovVelomarProcessor;

// Captures another application's output and feeds it to the processor in place of the host.
class ProcessTap
{
public:
    explicit ProcessTap (ZovVelomarProcessor& owner);
    ~ProcessTap();

    bool start (const juce::String& bundleId);
    void stop();

    std::atomic<int64_t> callbackCount { 0 };
    std::atomic<int64_t> signalCallbackCount { 0 };
    std::atomic<float> peakHold { 0.0f };
    ZovVelomarProcessor* const owner;
    bool running = false;
    juce::String lastError;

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
