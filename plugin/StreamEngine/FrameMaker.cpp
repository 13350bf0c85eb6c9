#include "FrameMaker.h"

#include <algorithm>
#include <cmath>

FrameMaker::FrameMaker()
{
    left.reserve (48000);
    right.reserve (48000);
}

double FrameMaker::ratioFor (double sampleRate) noexcept
{
    return sampleRate > 0.0 ? sampleRate / outputRate : 1.0;
}

size_t FrameMaker::need (double ratio) noexcept
{
    return (size_t)std::ceil (ratio * frameSamples) + 8;
}

void FrameMaker::append (const float* interleaved, int numFloats)
{
    for (int i = 0; i + 1 < numFloats; i += 2)
    {
        left.push_back (interleaved[i]);
        right.push_back (interleaved[i + 1]);
    }
}

int FrameMaker::make (double ratio, float* outLeft, float* outRight) noexcept
{
    if (std::abs (ratio - 1.0) < 1e-9)
    {
        // At 48 kHz the input is the output; the resamplers keep their state for later.
        const auto n = std::min<size_t> (frameSamples, pending());
        std::copy_n (left.data(), n, outLeft);
        std::copy_n (right.data(), n, outRight);
        std::fill (outLeft + n, outLeft + frameSamples, 0.0f);
        std::fill (outRight + n, outRight + frameSamples, 0.0f);
        removeFront (left, n);
        removeFront (right, n);
        return (int)n;
    }

    const int usedLeft = resample (leftResampler, left, ratio, outLeft);
    resample (rightResampler, right, ratio, outRight);
    return usedLeft;
}

int FrameMaker::resample (juce::LagrangeInterpolator& r, std::vector<float>& queue, double ratio, float* out) noexcept
{
    // After a drop from a very high rate the carried position can ask for more than is pending:
    // the interpolator is told how much there is, reads only that and pads with silence.
    const int used = r.process (ratio, queue.data(), out, frameSamples, (int)queue.size(), 0);
    const auto removed = std::min ((size_t)used, queue.size());
    removeFront (queue, removed);
    return (int)removed;
}

void FrameMaker::removeFront (std::vector<float>& queue, size_t count) noexcept
{
    queue.erase (queue.begin(), queue.begin() + (std::ptrdiff_t)count);
}
