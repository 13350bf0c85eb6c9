#pragma once

// What the hostile and the closing tests expect of a go live, and how long a close took.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <functional>
#include <future>
#include <vector>

namespace zovtest
{
inline std::vector<juce::String> goLiveLog (std::vector<juce::String> lines)
{
    lines.insert (lines.begin(), "goLive: connecting");
    return lines;
}

inline std::vector<juce::String> startFailure (const juce::String& postLine, const juce::String& error)
{
    return goLiveLog ({ postLine, "liveStart failed: " + error });
}

inline std::vector<juce::String> sorted (std::vector<juce::String> lines)
{
    std::sort (lines.begin(), lines.end());
    return lines;
}

// How long an action run on another thread (as the message thread would run it) took to return.
inline juce::uint32 msOnAnotherThread (const std::function<void()>& action)
{
    return std::async (std::launch::async,
                       [&]
                       {
                           const auto started = juce::Time::getMillisecondCounter();
                           action();
                           return juce::Time::getMillisecondCounter() - started;
                       })
        .get();
}
} // namespace zovtest
