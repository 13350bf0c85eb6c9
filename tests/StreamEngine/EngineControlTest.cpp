#include "StreamEngine/StreamEngine.h"

#include "EngineTestSupport.h"
#include "PluginProcessor/PluginProcessor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{
bool containsGoodbye (const LogCapture& log)
{
    for (auto& l : log.lines())
        if (l.startsWith ("goodbye:"))
            return true;
    return false;
}
} // namespace

TEST (StreamEngine, GoLiveWithoutTokenChangesNothing)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    p.engine.setStatus ("earlier failure");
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
    ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p.engine.isThreadRunning(); }));

    EXPECT_EQ (p.engine.state.load(), StreamEngine::failed);
    EXPECT_EQ (p.engine.statusText(), "couldn't start the session");
    const auto lines = log.lines();
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (lines.front(), "goLive: connecting");
    EXPECT_EQ (lines.back(), "liveStart failed: couldn't start the session");
    for (auto& l : lines)
        EXPECT_FALSE (l.contains ("tok-1"));

    // End session after the thread has ended: idle, and the failure's text stays.
    p.engine.endSession();
    EXPECT_EQ (p.engine.state.load(), StreamEngine::idle);
    EXPECT_EQ (p.engine.statusText(), "couldn't start the session");
    EXPECT_FALSE (log.contains ("endSession: signalled"));

    juce::Thread::sleep (300);
    EXPECT_FALSE (containsGoodbye (log));
}

TEST (StreamEngine, GoLiveAndEndSessionRacingSettleCleanly)
{
    enginetest::useUnreachableService();
    LogCapture log;
    ZovVelomarProcessor p;
    for (int i = 0; i < 40; ++i)
    {
        p.engine.goLive ("tok");
        if (i % 2 == 0)
            p.engine.endSession();
        (void)p.engine.statusText();
        (void)p.engine.state.load();
    }
    ASSERT_TRUE (enginetest::waitUntil ([&] { return ! p.engine.isThreadRunning(); }));
    p.engine.endSession();
    EXPECT_EQ (p.engine.state.load(), StreamEngine::idle);
}

TEST (StreamEngine, DestroyedWhileStartingNeitherLogsNorWritesState)
{
    enginetest::useUnreachableService();
    LogCapture log;
    {
        ZovVelomarProcessor p;
        p.engine.goLive ("tok");
    }
    EXPECT_FALSE (log.contains ("endSession: signalled"));
    EXPECT_FALSE (containsGoodbye (log));
}
