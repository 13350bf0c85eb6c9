/*
 * Runs one live session per plug-in instance on its own thread. goLive stores the token, sets the
 * state to connecting and starts the thread. run takes a copy of the token and calls runSession,
 * which asks the service for a session, connects media, and then streams the owner's FIFO through
 * the Opus encoder to the track until a stop. Other threads read state, liveSinceMs and status,
 * and every way out of run leaves state as idle or failed. requestStop both flags the thread and
 * cancels any request in progress.
 */
#include "StreamEngine.h"

#include "AudioStreamer.h"
#include "Goodbye.h"
#include "LiveStart.h"
#include "MediaConnect.h"
#include "TrackSink.h"

#include "PluginProcessor/PluginProcessor.h"
#include "PluginProcessor/SystemLog.h"

StreamEngine::StreamEngine (ZovVelomarProcessor& o) : juce::Thread ("zov-velomar-stream"), owner (o) {}

StreamEngine::~StreamEngine()
{
    requestStop();
    // requestStop comes first so that a blocking request is cancelled; only then does the thread
    // get up to 3000 ms to finish.
    stopThread (3000);
}

void StreamEngine::requestStop()
{
    signalThreadShouldExit();
    inflight.cancelled.store (true);
    {
        // The request code sets and clears inflight.stream while holding this lock, so the pointer
        // cannot vanish between the null check and cancel().
        const juce::ScopedLock sl (inflight.lock);
        if (inflight.stream != nullptr)
            inflight.stream->cancel();
    }
    // Wakes the stream loop's idle wait(limits.idleWaitMs), so a stop is noticed without waiting
    // for that wait to end.
    notify();
}

void StreamEngine::goLive (const juce::String& newToken)
{
    // Only one session runs per engine, and a session cannot start without a token.
    if (newToken.isEmpty() || isThreadRunning())
        return;

    {
        const juce::ScopedLock sl (tokenLock);
        token = newToken;
    }
    // Clears the cancellation left over from the previous stop before the new thread makes its
    // requests.
    inflight.cancelled.store (false);
    setStatus ({});
    state.store (connecting);
    zovlog::log ("goLive: connecting");

    // Without a thread nothing would ever leave connecting, and the window offers no way out of it.
    if (! startThread (juce::Thread::Priority::normal))
    {
        setStatus ("couldn't start the stream");
        state.store (failed);
        zovlog::log ("goLive failed: no stream thread");
    }
}

void StreamEngine::endSession()
{
    // With no thread running there is nothing to stop, so the state goes straight to idle instead
    // of ending.
    if (! isThreadRunning())
    {
        state.store (idle);
        return;
    }

    zovlog::log ("endSession: signalled");
    // The state is set to ending before the stop, so the window shows ending until the thread
    // stores idle.
    state.store (ending);
    requestStop();
}

void StreamEngine::setStatus (const juce::String& text)
{
    const juce::ScopedLock sl (statusLock);
    status = text;
}

juce::String StreamEngine::statusText() const
{
    const juce::ScopedLock sl (statusLock);
    return status;
}

// A granted session's end goes to the worker exactly once, whichever way the thread leaves.
struct SessionEnd
{
    explicit SessionEnd (const juce::String& sessionToken) : postGoodbye (sessionToken) {}

    PostGoodbye postGoodbye;
    MediaLink media;
    juce::String sessionId;
    bool granted = false;
    bool handedOver = false;

    void handOver()
    {
        // Ungranted sessions have nothing to end, and the guard keeps a second call, such as run's
        // after a stage has already handed over, from posting twice.
        if (! granted || handedOver)
            return;
        handedOver = true;
        // The peer and track are moved out, so end.media holds neither of them afterwards.
        postGoodbye (std::move (media.peer), std::move (media.track), sessionId);
    }
};

void StreamEngine::run()
{
    juce::String sessionToken;
    {
        const juce::ScopedLock sl (tokenLock);
        sessionToken = token;
    }
    SessionEnd end (sessionToken);

    // No exception leaves the thread: what the stages do not handle themselves ends the session here.
    juce::String reason;
    try
    {
        runSession (sessionToken, end);
        // On a normal return runSession or stream has already set the state itself.
        return;
    }
    catch (const std::exception& e)
    {
        reason = juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
    }

    end.handOver();
    liveSinceMs.store (0);

    // A stop that was already asked for ends idle and quiet, as on every other way out.
    if (threadShouldExit())
    {
        state.store (idle);
        return;
    }
    setStatus ("stream failed");
    state.store (failed);
    zovlog::log (reason.isEmpty() ? juce::String ("stream thread failed") : "stream thread failed: " + reason);
}

void StreamEngine::runSession (const juce::String& sessionToken, SessionEnd& end)
{
    const auto outcome = requestLiveSession (sessionToken, limits.liveStartTimeoutMs, inflight);

    if (! outcome.session.has_value())
    {
        // A stop during the request ends quietly, as idle, with no error text shown.
        if (threadShouldExit())
        {
            state.store (idle);
            return;
        }
        setStatus (outcome.error);
        state.store (failed);
        zovlog::log ("liveStart failed: " + outcome.error);
        return;
    }

    const auto& session = *outcome.session;
    end.sessionId = session.sessionId;
    end.granted = true;
    zovlog::log ("liveStart ok: session=" + session.sessionId);
    rtc::InitLogger (rtc::LogLevel::Warning);

    try
    {
        connectMedia (session, end.media, limits, inflight, [this] { return threadShouldExit(); });
    }
    catch (const std::exception& e)
    {
        // The session was granted even though media never connected, so its end still goes to the
        // worker.
        end.handOver();

        if (threadShouldExit())
        {
            state.store (idle);
            return;
        }
        const auto reason = juce::String::fromUTF8 (e.what());
        setStatus ("stream failed: " + reason);
        state.store (failed);
        zovlog::log ("connect failed: " + reason);
        return;
    }

    stream (end);
}

void StreamEngine::stream (SessionEnd& end)
{
    auto encoder = OpusFrameEncoder::create();
    if (encoder == nullptr)
    {
        setStatus ("opus encoder failed");
        state.store (failed);
        end.handOver();
        return;
    }

    state.store (live);
    liveSinceMs.store (juce::Time::currentTimeMillis());
    zovlog::log ("live: streaming");
    owner.fifo.reset();

    int64_t frames = 0;
    {
        auto& media = end.media;
        // The sink and streamer hold references into end.media and to the encoder, so this block
        // destroys them before the encoder is reset and before handOver moves the track away.
        TrackSink sink (*media.track, *media.rtp);
        AudioStreamer streamer (owner.fifo, *encoder, sink, media.rtp->startTimestamp);
        // The sample rate is read on each call. The idle wait returns early when requestStop calls
        // notify.
        streamer.stream ([this] { return owner.sampleRate.load (std::memory_order_relaxed); },
                         [this] { return threadShouldExit(); }, [this] { wait (limits.idleWaitMs); });

        frames = streamer.framesSent();
    }

    encoder.reset();
    zovlog::log ("exit: handing goodbye to worker, frames=" + juce::String (frames));
    end.handOver();
    liveSinceMs.store (0);
    state.store (idle);
}
