#include "Connection.h"

#include "Log.h"
#include "RtpFormat.h"
#include "Sdp.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <random>

namespace rtc
{
namespace
{
    uint64_t randomSessionId()
    {
        std::random_device random;
        return ((uint64_t (random()) << 32) | random()) >> 2; // positive in a signed 64-bit reader too
    }

    template <typename Callback, typename Value> void notify (const Callback& callback, Value value)
    {
        if (! callback)
            return;
        try
        {
            callback (value);
        }
        catch (const std::exception& e)
        {
            detail::log (LogLevel::Error, std::string ("a state callback threw: ") + e.what());
        }
        catch (...)
        {
            detail::log (LogLevel::Error, "a state callback threw");
        }
    }
} // namespace

// What the handlers asked for from inside. Declared before the lock that runs them, it is done once
// the lock is released, on the thread that ran them.
struct PeerConnection::Impl::Asked
{
    std::shared_ptr<Impl> closeTrack, close;

    Asked() = default;
    Asked (const Asked&) = delete;
    Asked& operator= (const Asked&) = delete;
    ~Asked()
    {
        if (closeTrack)
            closeTrack->closeTrack();
        if (close)
            close->close();
    }
};

// Marks this thread as the one running the handlers while it holds mediaLock, and collects what they
// asked for.
class PeerConnection::Impl::RunningHandlers
{
public:
    RunningHandlers (Impl& connection_, Asked& asked_) : connection (connection_), asked (asked_)
    {
        connection.handlerThread = std::this_thread::get_id();
    }
    ~RunningHandlers()
    {
        connection.handlerThread = std::thread::id();
        if (std::exchange (connection.trackCloseAsked, false))
            asked.closeTrack = connection.weak_from_this().lock();
        if (connection.closeAsked)
            asked.close = std::move (connection.closeAsked);
    }
    RunningHandlers (const RunningHandlers&) = delete;
    RunningHandlers& operator= (const RunningHandlers&) = delete;

private:
    Impl& connection;
    Asked& asked;
};

PeerConnection::Impl::Impl (Configuration configuration)
    : config (std::move (configuration)), sessionId (randomSessionId()), loop (detail::EventLoop::acquire())
{
    if (config.portRangeBegin == 0 || config.portRangeEnd < config.portRangeBegin)
        throw Error ("invalid port range");
    detail::localFingerprint(); // makes the certificate now, where an error can still reach the caller
}

PeerConnection::Impl::~Impl()
{
    close();
}

void PeerConnection::Impl::runOnLoop (const std::function<void()>& job)
{
    // Errors cross back to the calling thread as values and are raised there. The job may run one of
    // our callbacks, which may let go of the last handle to this connection: it stays alive, with its
    // loop, until this call is over.
    const auto self = shared_from_this();
    std::exception_ptr error;
    loop->runSync (
        [&]
        {
            try
            {
                job();
            }
            catch (...)
            {
                error = std::current_exception();
            }
        });
    if (error)
        std::rethrow_exception (error);
}

std::shared_ptr<Track> PeerConnection::Impl::addTrack (Description::Media description)
{
    std::lock_guard lock (stateLock);
    if (closed)
        throw Error ("the peer connection is closed");
    if (describing || media)
        throw Error ("only one track, added before the local description, is supported");
    if (description.codecs().empty() || description.ssrcs().empty())
        throw Error ("the track needs a codec and an SSRC");
    media = std::move (description);
    auto impl = std::make_shared<Track::Impl>();
    impl->connection = weak_from_this();
    return std::make_shared<Track> (std::move (impl));
}

void PeerConnection::Impl::setLocalDescription()
{
    {
        std::lock_guard lock (stateLock);
        if (closed)
            throw Error ("the peer connection is closed");
        if (! media)
            throw Error ("no track to offer");
        // Decided and claimed in one step: two callers at once must not both build an agent and a timer.
        if (std::exchange (describing, true))
            return;
    }
    runOnLoop (
        [this]
        {
            {
                // close() may have come in between: its teardown has run, or is queued behind this job.
                std::lock_guard lock (stateLock);
                if (closed)
                    throw Error ("the peer connection is closed");
            }
            detail::IceAgent::Callbacks callbacks;
            callbacks.gatheringDone = [this] { onGatheringDone(); };
            callbacks.stateChanged = [this] (detail::IceAgent::State s) { onIceState (s); };
            callbacks.received = [this] (const uint8_t* data, size_t size) { onReceived (data, size); };
            auto agent = std::make_unique<detail::IceAgent> (loop->context(), config, std::move (callbacks));
            {
                std::lock_guard lock (mediaLock);
                ice = std::move (agent);
            }
            updateOffer (false);
            timer = loop->addTimer (
                100,
                [] (gpointer self) -> gboolean
                {
                    static_cast<Impl*> (self)->onTimer();
                    return G_SOURCE_CONTINUE;
                },
                this);
            setGatheringState (GatheringState::InProgress);
            ice->gather();
        });
}

void PeerConnection::Impl::updateOffer (bool complete)
{
    detail::OfferParams params;
    params.sessionId = sessionId;
    params.iceUfrag = ice->localUfrag();
    params.icePwd = ice->localPwd();
    params.fingerprint = detail::localFingerprint();
    params.candidates = ice->localCandidates();
    params.gatheringComplete = complete;
    auto offer = std::make_shared<Description::Impl>();
    offer->type = "offer";
    {
        std::lock_guard lock (stateLock);
        params.media.push_back (*media);
        offer->sdp = detail::writeOffer (params);
        local = std::move (offer);
    }
}

void PeerConnection::Impl::onGatheringDone()
{
    updateOffer (true);
    setGatheringState (GatheringState::Complete);
}

std::optional<Description> PeerConnection::Impl::localDescription() const
{
    std::lock_guard lock (stateLock);
    if (! local)
        return std::nullopt;
    return Description (local);
}

void PeerConnection::Impl::setRemoteDescription (const Description& description)
{
    const auto& remote = description.impl();
    {
        std::lock_guard lock (stateLock);
        if (closed)
            throw Error ("the peer connection is closed");
        if (remote.type != "answer")
            throw Error ("only an answer can be applied");
        if (! local)
            throw Error ("an answer needs a local offer first");
        if (remoteApplied)
            throw Error ("an answer was already applied");
        remoteApplied = true;
    }
    runOnLoop (
        [this, &remote]
        {
            {
                std::lock_guard lock (stateLock);
                if (closed)
                    throw Error ("the peer connection is closed");
            }
            if (! ice)
                throw Error ("the connection has failed");
            // Candidates first: an answer refused here leaves no DTLS behind, so nothing connects.
            ice->setRemote (remote.iceUfrag, remote.icePwd, remote.candidates);
            // The answer's setup names the peer's DTLS role; it takes the other one.
            const auto role =
                remote.setup == "active" ? detail::DtlsTransport::Role::Server : detail::DtlsTransport::Role::Client;
            dtls = std::make_unique<detail::DtlsTransport> (role, remote.fingerprint,
                                                            [this] (const uint8_t* data, size_t size)
                                                            {
                                                                std::lock_guard lock (mediaLock);
                                                                if (ice)
                                                                    ice->send (data, size);
                                                            });
            setState (State::Connecting);
            startDtlsOnceReady();
        });
}

void PeerConnection::Impl::onIceState (detail::IceAgent::State iceState)
{
    if (iceState == detail::IceAgent::State::Failed)
    {
        // Failing after having connected means the peer stopped answering consent checks: the audience
        // stops hearing us, so say why.
        if (iceConnected && ! std::exchange (consentExpired, true))
        {
            const auto silent = std::chrono::duration<double> (std::chrono::steady_clock::now() - lastHeard);
            char text[96];
            std::snprintf (text, sizeof (text), "consent expired: last heard from the peer %.1f s ago", silent.count());
            detail::log (LogLevel::Warning, text);
        }
        failMedia();
        // Failed is final here (no restart, no trickle), but the agent would go on sending consent checks
        // to a peer that withdrew its consent: it goes, once its own signal has returned.
        loop->post (
            [weak = weak_from_this()]
            {
                if (auto self = weak.lock())
                    self->stopIce();
            });
        return;
    }
    if (iceState == detail::IceAgent::State::Connected && ! iceConnected)
    {
        iceConnected = true;
        lastHeard = std::chrono::steady_clock::now();
        startDtlsOnceReady();
    }
}

void PeerConnection::Impl::startDtlsOnceReady()
{
    // Our replies need a selected pair to leave by, and records need DTLS to read them.
    if (! dtls || ! iceConnected)
        return;
    auto outcome = dtls->start();
    for (auto& record : std::exchange (earlyDtls, {}))
        if (outcome == detail::DtlsTransport::Outcome::Pending)
            outcome = dtls->handleDatagram (record.data(), record.size());
    onDtlsOutcome (outcome);
}

void PeerConnection::Impl::onReceived (const uint8_t* data, size_t size)
{
    lastHeard = std::chrono::steady_clock::now();
    const uint8_t first = data[0];
    if (first >= 20 && first <= 63)
    {
        constexpr size_t maxEarlyRecords = 32; // a whole first flight, with room for resends
        if (dtls && iceConnected)
            onDtlsOutcome (dtls->handleDatagram (data, size));
        else if (earlyDtls.size() < maxEarlyRecords)
            earlyDtls.emplace_back (data, data + size);
        return;
    }
    if (first < 128 || first > 191 || ! detail::looksLikeRtcp (reinterpret_cast<const std::byte*> (data), size))
        return; // a send-only track expects no RTP

    Asked asked;
    std::lock_guard lock (mediaLock);
    if (! srtp || ! handler || handlersStopped)
        return;
    incomingRtcp.assign (reinterpret_cast<const std::byte*> (data), reinterpret_cast<const std::byte*> (data) + size);
    if (! srtp->unprotectRtcp (incomingRtcp))
        return;
    RunningHandlers running (*this, asked);
    for (MediaHandler* h = handler.get(); h && ! handlersStopped; h = h->nextHandler.get())
        h->incomingControl (incomingRtcp.data(), incomingRtcp.size(), *this);
}

void PeerConnection::Impl::onDtlsOutcome (detail::DtlsTransport::Outcome outcome)
{
    using Outcome = detail::DtlsTransport::Outcome;
    switch (outcome)
    {
    case Outcome::Pending:
        return;
    case Outcome::Failed:
        failMedia();
        return;
    case Outcome::Closed:
    {
        std::lock_guard lock (mediaLock);
        mediaOpen = false;
    }
        setState (State::Disconnected);
        return;
    case Outcome::Connected:
    {
        try
        {
            auto session = std::make_unique<detail::SrtpSession> (dtls->keys());
            std::lock_guard lock (mediaLock);
            srtp = std::move (session);
            mediaOpen = ! trackClosed;
        }
        catch (const std::exception& e)
        {
            detail::log (LogLevel::Error, e.what());
            setState (State::Failed);
            return;
        }
        setState (State::Connected);
        return;
    }
    }
}

void PeerConnection::Impl::failMedia()
{
    {
        std::lock_guard lock (mediaLock);
        mediaOpen = false;
    }
    setState (State::Failed);
}

void PeerConnection::Impl::stopIce()
{
    std::unique_ptr<detail::IceAgent> agent;
    {
        std::lock_guard lock (mediaLock);
        agent = std::move (ice);
        mediaOpen = false;
    }
}

void PeerConnection::Impl::onTimer()
{
    if (dtls)
        onDtlsOutcome (dtls->handleTimeout());
    Asked asked;
    std::lock_guard lock (mediaLock);
    if (! mediaOpen)
        return;
    RunningHandlers running (*this, asked);
    for (MediaHandler* h = handler.get(); h && ! handlersStopped; h = h->nextHandler.get())
        h->tick (*this);
}

void PeerConnection::Impl::sendRtp (const std::vector<std::byte>& packet)
{
    if (srtp && ice && srtp->protectRtp (packet, protectedPacket))
        ice->send (reinterpret_cast<const uint8_t*> (protectedPacket.data()), protectedPacket.size());
}

void PeerConnection::Impl::sendRtcp (const std::vector<std::byte>& compound)
{
    if (srtp && ice && srtp->protectRtcp (compound, protectedPacket))
        ice->send (reinterpret_cast<const uint8_t*> (protectedPacket.data()), protectedPacket.size());
}

bool PeerConnection::Impl::trackIsOpen() const
{
    if (insideOwnHandlers())
        return mediaOpen && ! handlersStopped; // this thread holds the lock already
    std::lock_guard lock (mediaLock);
    return mediaOpen && ! handlersStopped;
}

void PeerConnection::Impl::sendFrame (const std::byte* data, size_t size)
{
    if (insideOwnHandlers())
        throw Error ("a media handler cannot send through its own track");
    Asked asked;
    std::lock_guard lock (mediaLock);
    if (! mediaOpen || handlersStopped)
        throw Error ("the track is not open");
    if (! handler)
        throw Error ("the track has no media handler");
    frameMessage.assign (data, data + size);
    RunningHandlers running (*this, asked);
    for (MediaHandler* h = handler.get(); h && ! handlersStopped; h = h->nextHandler.get())
        h->outgoing (frameMessage, *this);
    if (! frameMessage.empty() && ! handlersStopped)
        sendRtp (frameMessage);
}

void PeerConnection::Impl::setMediaHandler (std::shared_ptr<MediaHandler> next)
{
    if (insideOwnHandlers())
        throw Error ("a media handler cannot replace its own track's handlers");
    std::lock_guard lock (mediaLock);
    std::swap (handler, next); // the chain replaced goes after the lock is released
}

void PeerConnection::Impl::closeTrack()
{
    if (insideOwnHandlers())
    {
        askFromHandler (false);
        return;
    }
    Asked asked;
    std::lock_guard lock (mediaLock);
    if (mediaOpen)
    {
        // Every handler hears the end, even after one of them asked for a close meanwhile.
        RunningHandlers running (*this, asked);
        for (MediaHandler* h = handler.get(); h; h = h->nextHandler.get())
            h->ending (*this);
    }
    mediaOpen = false;
    trackClosed = true;
}

void PeerConnection::Impl::askFromHandler (bool closeConnection)
{
    // This thread holds mediaLock, inside a handler: waiting here, or taking the lock, never returns.
    handlersStopped = true;
    if (! closeConnection)
        trackCloseAsked = true;
    else if (! closeAsked)
        closeAsked = weak_from_this().lock();
}

void PeerConnection::Impl::close()
{
    {
        std::lock_guard lock (stateLock);
        if (finished)
            return;
        closed = true;
    }
    if (insideOwnHandlers())
    {
        askFromHandler (true);
        return;
    }
    if (! loop->onLoopThread())
    {
        // Every caller waits for the teardown, not only the first: returning while another caller's is
        // still queued would let the state callback run after this call. The steps skip what is done.
        // The loop is held here: the teardown may let go of the last handle to this connection.
        const auto eventLoop = loop;
        eventLoop->runSync (
            [this]
            {
                endCallbacks();
                release();
            });
        return;
    }
    // On the event thread a queued teardown would wait on this very call: the callbacks end now.
    endCallbacks();
    if (released || std::exchange (releaseQueued, true))
        return;
    auto self = weak_from_this().lock();
    if (! self)
    {
        release(); // the last owner let go on the event thread, outside any agent signal
        return;
    }
    // Called from one of our own callbacks: the agent may be inside a signal right now, so it goes on
    // the loop's next turn, keeping this connection alive until then.
    loop->post ([self = std::move (self)] { self->release(); });
}

void PeerConnection::Impl::endCallbacks()
{
    if (std::exchange (callbacksEnded, true))
        return;
    closeTrack();
    if (timer)
    {
        g_source_destroy (timer);
        g_source_unref (timer);
        timer = nullptr;
    }
    std::shared_ptr<MediaHandler> chain;
    {
        std::lock_guard lock (mediaLock);
        chain = std::move (handler);
    }
    chain.reset();
    setState (State::Closed); // the last state reported: nothing is reported once closed
    // A callback may hold the last handle to its own connection, whose destructor takes stateLock:
    // they are destroyed once the lock is released.
    std::function<void (State)> oldStateCallback;
    std::function<void (GatheringState)> oldGatheringCallback;
    {
        std::lock_guard lock (stateLock);
        oldStateCallback = std::exchange (stateCallback, nullptr);
        oldGatheringCallback = std::exchange (gatheringCallback, nullptr);
    }
}

void PeerConnection::Impl::release()
{
    if (std::exchange (released, true))
        return;
    if (dtls)
        dtls->shutdown();
    std::unique_ptr<detail::IceAgent> agent;
    std::shared_ptr<MediaHandler> chain; // one set while the connection closed
    {
        std::lock_guard lock (mediaLock);
        srtp.reset();
        agent = std::move (ice);
        chain = std::move (handler);
        mediaOpen = false;
    }
    agent.reset();
    chain.reset();
    dtls.reset();
    earlyDtls.clear();
    std::lock_guard lock (stateLock);
    finished = true;
}

void PeerConnection::Impl::setState (State next)
{
    std::function<void (State)> callback;
    {
        std::lock_guard lock (stateLock);
        // Once close() was called, Closed is the one report left.
        if (state == next || state == State::Closed || (closed && next != State::Closed))
            return;
        state = next;
        callback = stateCallback;
    }
    notify (callback, next);
}

void PeerConnection::Impl::setGatheringState (GatheringState next)
{
    std::function<void (GatheringState)> callback;
    {
        std::lock_guard lock (stateLock);
        if (gathering == next)
            return;
        gathering = next;
        if (! closed) // nothing is reported once close() was called
            callback = gatheringCallback;
    }
    notify (callback, next);
}

void PeerConnection::Impl::setStateCallback (std::function<void (State)> callback)
{
    // The callback replaced goes after the lock is released (see endCallbacks).
    std::lock_guard lock (stateLock);
    std::swap (stateCallback, callback);
}

void PeerConnection::Impl::setGatheringCallback (std::function<void (GatheringState)> callback)
{
    std::lock_guard lock (stateLock);
    std::swap (gatheringCallback, callback);
}

PeerConnection::State PeerConnection::Impl::currentState() const
{
    std::lock_guard lock (stateLock);
    return state;
}

PeerConnection::GatheringState PeerConnection::Impl::currentGatheringState() const
{
    std::lock_guard lock (stateLock);
    return gathering;
}

// ---------------------------------------------------------------------------------------------

PeerConnection::PeerConnection (Configuration config) : d (std::make_shared<Impl> (std::move (config))) {}
PeerConnection::~PeerConnection()
{
    d->close();
}

std::shared_ptr<Track> PeerConnection::addTrack (Description::Media description)
{
    return d->addTrack (std::move (description));
}
void PeerConnection::onStateChange (std::function<void (State)> callback)
{
    d->setStateCallback (std::move (callback));
}
void PeerConnection::onGatheringStateChange (std::function<void (GatheringState)> callback)
{
    d->setGatheringCallback (std::move (callback));
}
void PeerConnection::setLocalDescription()
{
    d->setLocalDescription();
}
std::optional<Description> PeerConnection::localDescription() const
{
    return d->localDescription();
}
void PeerConnection::setRemoteDescription (Description description)
{
    d->setRemoteDescription (description);
}
PeerConnection::State PeerConnection::state() const
{
    return d->currentState();
}
PeerConnection::GatheringState PeerConnection::gatheringState() const
{
    return d->currentGatheringState();
}
void PeerConnection::close()
{
    d->close();
}
} // namespace rtc
