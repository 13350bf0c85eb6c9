#pragma once

#include "RtcSender/Rtc.h"

#include <juce_core/juce_core.h>

#include "ServiceClient/ServiceClient.h"

#include <memory>

// Hands a granted session's end to the worker: the task closes the connection, then tells the
// service with the token the session started with. The task refers to no engine or processor.
class PostGoodbye
{
public:
    explicit PostGoodbye (juce::String sessionToken) : token (std::move (sessionToken)) {}

    void operator() (std::shared_ptr<rtc::PeerConnection> peer, std::shared_ptr<rtc::Track> track,
                     juce::String sessionId) const;

private:
    juce::String token;
};

// The worker's side: close, release, then live/stop and its outcome line. The call is cancelled through
// requests (may be null) when the worker shuts down.
void goodbye (const juce::String& token, std::shared_ptr<rtc::PeerConnection>& peer, std::shared_ptr<rtc::Track>& track,
              const juce::String& sessionId, zovapi::Inflight* requests = nullptr);
