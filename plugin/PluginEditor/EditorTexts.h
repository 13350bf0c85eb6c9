#pragma once

#include <juce_core/juce_core.h>

// The texts the editor paints, built afresh at every paint.
namespace zovtext
{
// "LIVE mm:ss", or "LIVE h:mm:ss" from the first hour on.
juce::String liveTimer (juce::int64 elapsedMs);

// The live timer at nowMs for a stream live since liveSinceMs (both wall-clock milliseconds).
juce::String liveTimer (juce::int64 nowMs, juce::int64 liveSinceMs);

// "44.1 khz · 2 ch", then " · capturing pro tools" and " · paired to \"round\"" where they apply.
juce::String info (double sampleRate, int numChannels, bool capturing, const juce::String& token,
                   const juce::String& roundName);

// The capture's counters: "cb 12 · sig 3 · pk 0.500".
juce::String diagnostics (juce::int64 callbacks, juce::int64 signalCallbacks, float peakHold);

// The first non-empty of the pairing error, the capture error and the engine's status text.
juce::String message (const juce::String& pairError, const juce::String& captureError, const juce::String& status);

inline const juce::String pairingHint{ "get a code from the round's live page on zov, then pair." };
} // namespace zovtext
