#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstddef>
#include <vector>

// Turns host-rate stereo into 20 ms frames at 48 kHz: the per-channel pending queues and their
// resamplers. Everything is allocated up front; nothing allocates while the queues stay in bounds.
class FrameMaker
{
public:
    static constexpr int frameSamples = 960;
    static constexpr double outputRate = 48000.0;

    FrameMaker();

    // Host-rate input samples per output sample; an unprepared host (rate 0) counts as 48 kHz.
    static double ratioFor (double sampleRate) noexcept;

    // Input samples per channel that must be pending before a frame is made.
    static size_t need (double ratio) noexcept;

    // Appends interleaved left/right floats; an odd last float has no partner and is dropped.
    void append (const float* interleaved, int numFloats);

    size_t pending() const noexcept { return left.size(); }
    bool hasFrame (double ratio) const noexcept { return pending() >= need (ratio); }

    // Makes one frame into the two 960-sample outputs and removes the input it used.
    // Returns the input samples used per channel.
    int make (double ratio, float* outLeft, float* outRight) noexcept;

private:
    int resample (juce::LagrangeInterpolator& r, std::vector<float>& queue, double ratio, float* out) noexcept;
    static void removeFront (std::vector<float>& queue, size_t count) noexcept;

    std::vector<float> left, right;
    juce::LagrangeInterpolator leftResampler, rightResampler;
};
