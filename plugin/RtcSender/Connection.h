#pragma once

// What a peer connection is made of: ICE agent, DTLS, SRTP and the track's handler chain, wired
// together on the process's event thread.

#include "DtlsTransport.h"
#include "EventLoop.h"
#include "IceAgent.h"
#include "MediaSink.h"
#include "Rtc.h"
#include "SrtpSession.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace rtc
{
struct PeerConnection::Impl : detail::MediaSink, std::enable_shared_from_this<PeerConnection::Impl>
{
    explicit Impl (Configuration configuration);
    ~Impl();

    std::shared_ptr<Track> addTrack (Description::Media description);
    void setLocalDescription();
    std::optional<Description> localDescription() const;
    void setRemoteDescription (const Description& description);
    void close();

    void setStateCallback (std::function<void (State)> callback);
    void setGatheringCallback (std::function<void (GatheringState)> callback);
    State currentState() const;
    GatheringState currentGatheringState() const;

    // The track's side, any thread.
    bool trackIsOpen() const;
    void sendFrame (const std::byte* data, size_t size);
    void setMediaHandler (std::shared_ptr<MediaHandler> handler);
    void closeTrack();

    // detail::MediaSink, called with mediaLock held
    void sendRtp (const std::vector<std::byte>& packet) override;
    void sendRtcp (const std::vector<std::byte>& compound) override;

private:
    // Event thread only.
    void onGatheringDone();
    void onIceState (detail::IceAgent::State iceState);
    void onReceived (const uint8_t* data, size_t size);
    void onDtlsOutcome (detail::DtlsTransport::Outcome outcome);
    void startDtlsOnceReady();
    void onTimer();
    void failMedia();
    void stopIce();
    // close() in two steps. The first ends every callback and may run inside an agent signal; the second
    // lets go of the agent and the rest, which must not happen inside one of the agent's own signals.
    void endCallbacks();
    void release();
    void updateOffer (bool complete);

    void setState (State next);
    void setGatheringState (GatheringState next);
    void runOnLoop (const std::function<void()>& job);

    // A handler runs under mediaLock: its own close() or Track::close() would take the lock again, or wait
    // for the event thread, which may be waiting for the lock. Made from there, such a call only stops the
    // handlers and asks; the call that ran them does what was asked once it has let go of the lock.
    struct Asked;
    class RunningHandlers;
    bool insideOwnHandlers() const noexcept { return handlerThread.load() == std::this_thread::get_id(); }
    void askFromHandler (bool closeConnection);

    const Configuration config;
    const uint64_t sessionId;
    std::shared_ptr<detail::EventLoop> loop;

    // Event thread only (created and destroyed there).
    std::unique_ptr<detail::DtlsTransport> dtls;
    GSource* timer = nullptr;
    bool iceConnected = false, consentExpired = false;
    // When the peer was last heard from (any datagram that reached us), for the consent-expiry report.
    std::chrono::steady_clock::time_point lastHeard;
    // DTLS records that came before this side could take them: a peer that answers setup:active may
    // send its ClientHello as soon as its own checks succeed, before our answer is applied or our ICE
    // has chosen a pair. Fed in order once DTLS can answer, instead of waiting for the peer's resend.
    std::vector<std::vector<uint8_t>> earlyDtls;
    // How far close() has got.
    bool callbacksEnded = false, released = false, releaseQueued = false;

    mutable std::mutex stateLock;
    State state = State::New;
    GatheringState gathering = GatheringState::New;
    std::function<void (State)> stateCallback;
    std::function<void (GatheringState)> gatheringCallback;
    std::optional<Description::Media> media;
    std::shared_ptr<const Description::Impl> local;
    // closed: close() was called; finished: its whole teardown has run.
    bool describing = false, remoteApplied = false, closed = false, finished = false;

    // Guards what the stream thread and the event thread share.
    mutable std::mutex mediaLock;
    std::unique_ptr<detail::IceAgent> ice;
    std::unique_ptr<detail::SrtpSession> srtp;
    std::shared_ptr<MediaHandler> handler;
    bool mediaOpen = false, trackClosed = false;
    // Set from inside a handler: no handler is called again but `ending`, and what was asked is pending.
    bool handlersStopped = false, trackCloseAsked = false;
    std::shared_ptr<Impl> closeAsked; // keeps the connection until its close is finished
    // The thread running the handlers right now, if any; written under mediaLock.
    std::atomic<std::thread::id> handlerThread{};
    std::vector<std::byte> protectedPacket, frameMessage;
    std::vector<std::byte> incomingRtcp;
};

struct Track::Impl
{
    std::weak_ptr<PeerConnection::Impl> connection;
};
} // namespace rtc
