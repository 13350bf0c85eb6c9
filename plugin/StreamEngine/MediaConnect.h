#pragma once

#include "EngineLimits.h"
#include "RtcSender/Rtc.h"
#include "ServiceClient/ServiceClient.h"

#include <functional>
#include <memory>

// What a session's media consists of once connected; filled step by step so that a failure
// half-way hands on exactly what was made.
struct MediaLink
{
    std::shared_ptr<rtc::PeerConnection> peer;
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> rtp;
};

// Builds the peer connection with its send-only Opus track, gathers, publishes the offer by WHIP and
// waits for the connection. Throws std::exception with the failure text; a stop gives "cancelled".
void connectMedia (const zovapi::LiveSession& session, MediaLink& link, const EngineLimits& limits,
                   zovapi::Inflight& inflight, const std::function<bool()>& shouldExit);
