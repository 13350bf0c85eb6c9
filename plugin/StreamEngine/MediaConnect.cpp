/*
 * Sets up a session's outgoing WebRTC audio. connectMedia makes a peer connection and adds a
 * send-only Opus track whose packetizer chain also sends sender reports and resends lost packets.
 * It then gathers candidates, posts the local offer to the media server through publishOffer and
 * applies the answer. Two OneShotWait signals connect the peer connection's callback threads to
 * the calling thread: one is resolved when gathering completes, the other when the connection
 * reaches Connected. A timeout, a stop or a refused publish ends the call with an exception.
 */
#include "MediaConnect.h"

#include "OneShotWait.h"
#include "WhipPublish.h"

#include <random>
#include <stdexcept>

namespace
{
// The same payload type goes into the SDP codec line and into the RTP config, so the offer and the
// packets always agree.
constexpr int opusPayloadType = 111;
constexpr const char* cname = "zov-velomar";
constexpr const char* opusParameters = "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=510000";

void addAudioTrack (MediaLink& link)
{
    // Odd, so never 0; new for every session.
    const uint32_t ssrc = std::random_device{}() | 1u;

    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (opusPayloadType, std::string (opusParameters));
    audio.addSSRC (ssrc, std::string (cname));
    link.track = link.peer->addTrack (audio);

    // Opus always uses a 48000 Hz RTP clock. This config object is shared by the packetizer, the
    // sender-report handler and TrackSink, which writes its timestamp before each send.
    link.rtp = std::make_shared<rtc::RtpPacketizationConfig> (ssrc, cname, opusPayloadType, 48000);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<48000>> (link.rtp);
    packetizer->addToChain (std::make_shared<rtc::RtcpSrReporter> (link.rtp));
    // Keeps up to 512 sent packets, so any of them can be resent when the receiver reports it
    // missing.
    packetizer->addToChain (std::make_shared<rtc::RtcpNackResponder> (512));
    link.track->setMediaHandler (packetizer);
}
} // namespace

void connectMedia (const zovapi::LiveSession& session, MediaLink& link, const EngineLimits& limits,
                   zovapi::Inflight& inflight, const std::function<bool()>& shouldExit)
{
    link.peer = std::make_shared<rtc::PeerConnection> (rtc::Configuration{});
    addAudioTrack (link);

    OneShotWait gathered, connected;
    // Both handlers are registered before setLocalDescription, so a state change that comes
    // quickly is not missed.
    link.peer->onGatheringStateChange (
        [resolve = gathered.resolver()] (rtc::PeerConnection::GatheringState s)
        {
            if (s == rtc::PeerConnection::GatheringState::Complete)
                resolve();
        });
    link.peer->onStateChange (
        [resolve = connected.resolver()] (rtc::PeerConnection::State s)
        {
            if (s == rtc::PeerConnection::State::Connected)
                resolve();
        });

    // The offer is read only after gathering is complete, so it already lists every candidate for
    // the single WHIP POST.
    link.peer->setLocalDescription();
    gathered.wait (limits.gatheringWaitMs, limits.waitSliceMs, "ICE gathering timed out", shouldExit);

    const auto local = link.peer->localDescription();
    if (! local.has_value())
        throw std::runtime_error ("no local description");

    const auto offer = juce::String::fromUTF8 (std::string (*local).c_str());
    const auto answer = publishOffer (session.whipUrl, offer, session.streamKey, limits.whipTimeoutMs, inflight);

    // Connected can only be reached once the answer is applied, so the second wait starts here.
    link.peer->setRemoteDescription (rtc::Description (answer, "answer"));
    connected.wait (limits.connectionWaitMs, limits.waitSliceMs, "media connection timed out", shouldExit);
}
