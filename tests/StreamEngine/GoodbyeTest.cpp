/*
 * Checks the session goodbye on its own. Called with a live peer and track, goodbye closes both,
 * clears the caller's handles, and the receiver sees the media end. With an empty session id it
 * sends no live/stop and logs nothing. PostGoodbye, pointed at an unreachable service, logs the
 * stop as missed.
 */
#include "StreamEngine/Goodbye.h"

#include "EngineTestSupport.h"
#include "RtcSender/Publisher.h"
#include "RtcSender/WhipPeer.h"
#include "fixtures/TestService.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

TEST (Goodbye, EmptySessionIdClosesButSendsAndLogsNothing)
{
    zovtest::TestService service;
    enginetest::useServiceAt (service.url());
    LogCapture log;

    // A connection that really carries media, to a receiver on 127.0.0.1.
    rtctest::WhipPeer receiver ("whip_aiortc.py");
    rtctest::Publisher publisher;
    const auto offer = publisher.offer();
    ASSERT_FALSE (offer.empty());
    const auto reply = receiver.publish (offer);
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));
    publisher.streamTone (5, 4.0);
    ASSERT_TRUE (publisher.track->isOpen());

    // The publisher keeps its own handles, so the test can still inspect the closed connection
    // after goodbye clears these copies.
    auto peer = publisher.pc;
    auto track = publisher.track;
    // The empty last argument is the session id, so no live/stop should go out.
    goodbye ("token", peer, track, {});

    // Closed and let go of ...
    EXPECT_EQ (peer, nullptr);
    EXPECT_EQ (track, nullptr);
    EXPECT_FALSE (publisher.track->isOpen());
    EXPECT_EQ (publisher.pc->state(), rtc::PeerConnection::State::Closed);
    const auto summary = receiver.finish();
    EXPECT_GT (summary["packets"].get<int>(), 0);
    EXPECT_TRUE (summary["bye"].get<bool>()) << "the receiver was told the media ended";

    // ... but with no session to end, nothing reaches the service and nothing is logged.
    EXPECT_TRUE (service.requests (zovtest::TestService::stopPath).empty());
    EXPECT_TRUE (log.lines().empty());
}

TEST (Goodbye, UnreachableServiceIsReportedAsMissed)
{
    enginetest::useUnreachableService();
    LogCapture log;
    PostGoodbye post ("token");
    // No peer or track, only a session id, so only the live/stop request is made.
    post (nullptr, nullptr, "sess-1");
    // The report appears later, so the log is polled rather than read at once.
    EXPECT_TRUE (enginetest::waitUntil (
        [&] { return log.contains ("goodbye: live/stop missed (server reaper covers it) session=sess-1"); }));
}
