#include "StreamEngine/Goodbye.h"

#include "EngineTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

TEST (Goodbye, EmptySessionIdClosesButSendsAndLogsNothing)
{
    enginetest::useUnreachableService();
    LogCapture log;
    std::shared_ptr<rtc::PeerConnection> peer;
    std::shared_ptr<rtc::Track> track;
    goodbye ("token", peer, track, {});
    EXPECT_TRUE (log.lines().empty());
}

TEST (Goodbye, UnreachableServiceIsReportedAsMissed)
{
    enginetest::useUnreachableService();
    LogCapture log;
    PostGoodbye post ("token");
    post (nullptr, nullptr, "sess-1");
    EXPECT_TRUE (enginetest::waitUntil (
        [&] { return log.contains ("goodbye: live/stop missed (server reaper covers it) session=sess-1"); }));
}
