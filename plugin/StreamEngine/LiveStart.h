#pragma once

#include "ServiceClient/ServiceClient.h"

#include <optional>

// What a live/start reply means: a granted session, or the reason there is none.
struct LiveStartOutcome
{
    std::optional<zovapi::LiveSession> session;
    juce::String error;
};

LiveStartOutcome decideLiveStart (int status, const juce::var& reply);

// Asks the service for a session; cancellable through inflight.
LiveStartOutcome requestLiveSession (const juce::String& token, int timeoutMs, zovapi::Inflight& inflight);
