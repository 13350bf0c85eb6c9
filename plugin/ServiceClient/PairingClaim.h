#pragma once

#include <juce_core/juce_core.h>

namespace zovapi
{
struct ClaimOutcome
{
    bool ok = false;
    juce::String error; // one of the claim's failure texts; empty on success
};

// The computer's name as the service shows it: the host name cut at its last ".local" (any case).
juce::String deviceNameFromHostName (const juce::String& hostName);
juce::String deviceName();

// Worker thread: claims the pairing for a six-digit code, stores it on success. The call is cancelled through
// requests (may be null) when the worker shuts down.
struct Inflight;
ClaimOutcome claimPairing (const juce::String& code, Inflight* requests = nullptr);
} // namespace zovapi
