/*
 * Tests StreamEngine's go live and end session on a ZovVelomarProcessor against a service that is
 * unreachable, one that never answers live/start, and a stream thread that cannot start. Each test
 * checks the engine's state, its status text, the logged lines and whether a goodbye was logged.
 * StateAtEachLine records each logged line with the engine's state read at the moment of logging,
 * so a test can tell what the stream thread saw as it logged.
 */
#include "StreamEngine/StreamEngine.h"

#include "EngineTestSupport.h"
#include "PluginProcessor/PluginProcessor.h"
#include "ThreadStartRefusal.h"
#include "fixtures/TestService.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace
{
// True when any captured line starts with "goodbye:"; an empty log gives false.
bool containsGoodbye (const LogCapture& log)
{
    for (auto& l : log.lines())
        if (l.startsWith ("goodbye:"))
            return true;
    return false;
}

// Every logged line with the engine's state at the moment it was logged.
class StateAtEachLine
{
public:
    explicit StateAtEachLine (const StreamEngine& engine)
    {
        // The observer holds this and engine by reference, so it must be removed, as the
        // destructor does, before either goes away.
        zovlog::setObserver (
            [this, &engine] (const juce::String& line)
            {
                // Lines can come from the stream thread while the test thread reads seen, so both
                // sides take the lock.
                const std::lock_guard<std::mutex> lock (mutex);
                seen.emplace_back (line, engine.state.load());
            });
    }

    ~StateAtEachLine() { zovlog::setObserver (nullptr); }

    // Gives the state of the first line starting with prefix, or nullopt when no line does.
    std::optional<int> stateWhenLogged (const juce::String& prefix) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& [line, state] : seen)
            if (line.startsWith (prefix))
                return state;
        return std::nullopt;
    }

    // Matches the whole line exactly, unlike stateWhenLogged's prefix match.
    bool contains (const juce::String& line) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& entry : seen)
            if (entry.first == line)
                return true;
        return false;
    }

private:
    // Mutable so the const readers can still lock it.
    mutable std::mutex mutex;
    std::vector<std::pair<juce::String, int>> seen;
};
} // namespace

TEST (StreamEngine, GoLiveWithoutTokenChangesNothing)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    p.engine.setStatus ("earlier failure");
    // An empty token returns before any state change, log line or thread.
    p.engine.goLive ({});
    EXPECT_EQ (p.engine.state.load(), StreamEngine::idle);
    EXPECT_EQ (p.engine.statusText(), "earlier failure");
    EXPECT_FALSE (p.engine.isThreadRunning());
    EXPECT_TRUE (log.lines().empty());
}

TEST (StreamEngine, UnreachableServiceFailsTheStartWithoutAGoodbye)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    p.engine.setStatus ("earlier failure");
    p.engine.goLive ("tok-1");
    // The start fails on the stream thread, so the result is read only once that thread has ended.
    ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p.engine.isThreadRunning(); }));

    EXPECT_EQ (p.engine.state.load(), StreamEngine::failed);
    EXPECT_EQ (p.engine.statusText(), "couldn't start the session");
    const auto lines = log.lines();
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.front(), "goLive: connecting");
    EXPECT_EQ (lines.back(), "liveStart failed: couldn't start the session");
    // The token must never reach the log.
    for (auto& l : lines)
        EXPECT_FALSE (l.contains ("tok-1"));

    // End session after the thread has ended: idle, and the failure's text stays.
    p.engine.endSession();
    EXPECT_EQ (p.engine.state.load(), StreamEngine::idle);
    EXPECT_EQ (p.engine.statusText(), "couldn't start the session");
    EXPECT_FALSE (log.contains ("endSession: signalled"));

    // Gives a late goodbye time to appear before checking there is none.
    juce::Thread::sleep (300);
    EXPECT_FALSE (containsGoodbye (log));
}

TEST (StreamEngine, GoLiveAndEndSessionRacingSettleCleanly)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    // Forty rounds, ending the session on even ones only, so most go lives meet a thread from an
    // earlier press.
    for (int i = 0; i < 40; ++i)
    {
        p.engine.goLive ("tok");
        if (i % 2 == 0)
            p.engine.endSession();
        (void)p.engine.statusText();
        (void)p.engine.state.load();
    }
    ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p.engine.isThreadRunning(); }));
    // The last endSession takes a failed start back to idle.
    p.engine.endSession();
    EXPECT_EQ (p.engine.state.load(), StreamEngine::idle);
}

TEST (StreamEngine, DestroyedWhileStartingNeitherLogsNorWritesState)
{
    // live/start never answers, so the thread is surely still starting when the stop comes. The
    // state is read on the stream thread as it logs the cancelled request, right after the stop.
    const juce::String cancelledStart = "POST api/plugin/live/start -> 0";
    for (const bool destroy : { true, false })
    {
        SCOPED_TRACE (destroy ? "processor destroyed" : "end session, for contrast");
        zovtest::TestService service;
        // live/start never answers, so the stream thread stays in connecting until it is stopped.
        service.stall (zovtest::TestService::startPath);
        enginetest::useServiceAt (service.url());

        auto p = std::make_unique<ZovVelomarProcessor>();
        // Optional, so the observer can be removed after the processor, in that order.
        std::optional<StateAtEachLine> log;
        log.emplace (p->engine);
        p->engine.goLive ("tok");
        ASSERT_TRUE (service.waitForRequest (zovtest::TestService::startPath));
        EXPECT_EQ (p->engine.state.load(), StreamEngine::connecting);

        if (destroy)
        {
            p.reset(); // returns once the stream thread has ended
            // Destruction stops the thread without ending the session, so the state stays
            // connecting and no endSession line appears.
            EXPECT_EQ (log->stateWhenLogged (cancelledStart), StreamEngine::connecting);
            EXPECT_FALSE (log->contains ("endSession: signalled"));
        }
        else
        {
            p->engine.endSession();
            ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p->engine.isThreadRunning(); }));
            // endSession sets ending before it signals, so the stream thread logs the cancelled
            // start in that state.
            EXPECT_EQ (log->stateWhenLogged (cancelledStart), StreamEngine::ending);
            EXPECT_TRUE (log->contains ("endSession: signalled"));
            EXPECT_EQ (p->engine.state.load(), StreamEngine::idle);
        }
        EXPECT_FALSE (log->stateWhenLogged ("liveStart failed:").has_value());
        EXPECT_FALSE (log->stateWhenLogged ("goodbye:").has_value());
        p.reset();
        log.reset();
    }
}

TEST (StreamEngine, AStreamThreadThatCannotStartFailsTheGoLive)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    p.engine.setStatus ("earlier failure");
    {
        // The refusal lives only for this goLive; the next press below starts a thread as usual.
        const enginetest::ThreadStartRefusal refusal;
        p.engine.goLive ("tok");
    }
    EXPECT_FALSE (p.engine.isThreadRunning());
    EXPECT_EQ (p.engine.state.load(), StreamEngine::failed);
    EXPECT_EQ (p.engine.statusText(), "couldn't start the stream");
    EXPECT_EQ (log.lines(), (std::vector<juce::String>{ "goLive: connecting", "goLive failed: no stream thread" }));

    // Failed leaves go live on offer, and the next press starts a thread as usual.
    p.engine.goLive ("tok");
    ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p.engine.isThreadRunning(); }));
    // That thread then fails on the unreachable service, giving the session's failure text.
    EXPECT_EQ (p.engine.statusText(), "couldn't start the session");
    EXPECT_EQ (p.engine.state.load(), StreamEngine::failed);
}
