#include "EditorTexts.h"

namespace zovtext
{
namespace
{
    const juce::String separator = juce::String::fromUTF8 (" \xc2\xb7 "); // space, U+00B7, space

    juce::String twoDigits (juce::int64 n)
    {
        return juce::String (n).paddedLeft ('0', 2);
    }
} // namespace

juce::String liveTimer (juce::int64 elapsedMs)
{
    // The wall clock can step back under the session; show the start rather than negative digits.
    elapsedMs = juce::jmax<juce::int64> (0, elapsedMs);
    const auto seconds = elapsedMs / 1000;
    auto text = twoDigits ((seconds % 3600) / 60) + ":" + twoDigits (seconds % 60);
    if (elapsedMs >= 3600000)
        text = juce::String (elapsedMs / 3600000) + ":" + text;
    return "LIVE " + text;
}

juce::String liveTimer (juce::int64 nowMs, juce::int64 liveSinceMs)
{
    // The stream thread stores the state live just before the start time: a paint in between
    // shows the start, not the time since 1970.
    return liveTimer (liveSinceMs > 0 ? nowMs - liveSinceMs : 0);
}

juce::String info (double sampleRate, int numChannels, bool capturing, const juce::String& token,
                   const juce::String& roundName)
{
    auto text = sampleRate > 0.0 ? juce::String (sampleRate / 1000.0, 1) + " khz" : juce::String ("idle");
    text << separator << numChannels << " ch";
    if (capturing)
        text << separator << "capturing pro tools";
    if (token.isNotEmpty())
        text << separator << "paired to \"" << roundName << "\"";
    return text;
}

juce::String diagnostics (juce::int64 callbacks, juce::int64 signalCallbacks, float peakHold)
{
    return "cb " + juce::String (callbacks) + separator + "sig " + juce::String (signalCallbacks) + separator + "pk " +
           juce::String (peakHold, 3);
}

juce::String message (const juce::String& pairError, const juce::String& captureError, const juce::String& status)
{
    if (pairError.isNotEmpty())
        return pairError;
    if (captureError.isNotEmpty())
        return captureError;
    return status;
}
} // namespace zovtext
