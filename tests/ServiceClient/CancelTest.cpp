// Cancelling a request through zovapi::Inflight from another thread, against a service that never answers.

#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace
{
using zovtest::TestService;

struct Outcome
{
    int status = -1;
    juce::var result;
};

// What a canceller does: raise the flag first, then abort whatever stream the owner has published.
void cancel (zovapi::Inflight& inflight)
{
    inflight.cancelled = true;
    const juce::ScopedLock sl (inflight.lock);
    if (inflight.stream != nullptr)
        inflight.stream->cancel();
}

struct Cancel : ::testing::Test
{
    TestService service;
    zovapi::Inflight inflight;

    void SetUp() override
    {
        zovapi::props().setValue ("baseUrl", juce::String (service.url()));
        service.stall (TestService::startPath);
    }

    // A timeout far beyond the test's own, so only the cancel can end a stalled request in time.
    std::future<Outcome> startInBackground()
    {
        return std::async (std::launch::async,
                           [this]
                           {
                               Outcome o;
                               o.result = zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}),
                                                            "zovtok_cancel", o.status, 600000, &inflight);
                               return o;
                           });
    }

    // Cancels, and lets the service go only after postJson has returned: a return is the cancel's doing. The
    // minute's wait only turns a broken cancel into a failure instead of a hang. Returns false on that failure.
    bool cancelEndsTheStalledRequest (std::future<Outcome>& pending)
    {
        cancel (inflight);
        const bool returned = pending.wait_for (std::chrono::seconds (60)) == std::future_status::ready;
        service.releaseStalled();
        if (! returned)
            return false;

        const auto o = pending.get();
        EXPECT_EQ (o.status, 0);
        EXPECT_TRUE (o.result.isVoid());
        EXPECT_EQ (inflight.stream, nullptr);
        return true;
    }
};

TEST_F (Cancel, AlreadyCancelledSendsNothingAndLogsNothing)
{
    inflight.cancelled = true;
    const auto mark = zovtest::RunLog::instance().mark();

    int status = 123;
    const auto result =
        zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}), "zovtok_cancel", status, 8000, &inflight);

    EXPECT_EQ (status, 0);
    EXPECT_TRUE (result.isVoid());
    EXPECT_EQ (inflight.stream, nullptr);
    EXPECT_TRUE (zovtest::RunLog::instance().since (mark).empty());
    EXPECT_TRUE (service.requests().empty());
}

TEST_F (Cancel, WhileStalledReturnsStatusZeroBeforeTheServiceLetsGo)
{
    const auto mark = zovtest::RunLog::instance().mark();
    auto pending = startInBackground();
    ASSERT_TRUE (service.waitForRequest (TestService::startPath)) << "the request never reached the service";

    ASSERT_TRUE (cancelEndsTheStalledRequest (pending)) << "postJson was still waiting on the stalled service";

    const auto log = zovtest::RunLog::instance().since (mark);
    ASSERT_EQ (log.size(), 1u);
    EXPECT_TRUE (log[0].startsWith ("POST api/plugin/live/start -> 0 in ")) << log[0];
    EXPECT_TRUE (log[0].endsWith ("ms (cancelled)")) << log[0];
}

TEST_F (Cancel, CancelRacingThePublishEitherSendsNothingOrAbortsTheRequest)
{
    for (int round = 0; round < 8; ++round)
    {
        SCOPED_TRACE (round);
        inflight.cancelled = false;
        const auto mark = zovtest::RunLog::instance().mark();

        auto pending = startInBackground();
        // Staggered so that some cancels land before the stream is published and some after.
        std::this_thread::sleep_for (std::chrono::milliseconds (round * 15));
        ASSERT_TRUE (cancelEndsTheStalledRequest (pending));

        const auto log = zovtest::RunLog::instance().since (mark);
        ASSERT_LE (log.size(), 1u);
        if (! log.empty())
            EXPECT_TRUE (log[0].endsWith (" (cancelled)")) << log[0];
    }
}

TEST_F (Cancel, WhileTheReplyIsReadKeepsTheStatusThatArrived)
{
    // The status arrives at once; the body, a byte every 100 ms, would take minutes.
    service.reply (TestService::startPath,
                   zovtest::HttpReply::trickled (
                       zovtest::HttpReply::json (200, R"({"sessionId":")" + std::string (2000, 's') + "\"}"),
                       std::chrono::milliseconds (100)));
    const auto mark = zovtest::RunLog::instance().mark();
    auto pending = startInBackground();
    ASSERT_TRUE (service.waitForRequest (TestService::startPath));
    std::this_thread::sleep_for (std::chrono::milliseconds (1500)); // well into the body

    cancel (inflight);
    ASSERT_EQ (pending.wait_for (std::chrono::seconds (60)), std::future_status::ready);
    const auto o = pending.get();
    EXPECT_EQ (o.status, 200);
    EXPECT_TRUE (o.result.isVoid()); // what was read is parsed: the start of an object is no JSON
    EXPECT_EQ (inflight.stream, nullptr);

    const auto log = zovtest::RunLog::instance().since (mark);
    ASSERT_EQ (log.size(), 1u);
    EXPECT_TRUE (log[0].startsWith ("POST api/plugin/live/start -> 200 in ")) << log[0];
    EXPECT_TRUE (log[0].endsWith ("ms (cancelled)")) << log[0];
}

TEST_F (Cancel, CancelledHandleRefusesLaterRequestsUntilCleared)
{
    cancel (inflight);
    int status = -1;
    zovapi::postJson (TestService::stopPath, zovtest::jsonObject ({}), {}, status, 8000, &inflight);
    EXPECT_EQ (status, 0);

    inflight.cancelled = false;
    zovapi::postJson (TestService::stopPath, zovtest::jsonObject ({}), {}, status, 8000, &inflight);
    EXPECT_EQ (status, 200);
    EXPECT_EQ (service.requests (TestService::stopPath).size(), 1u);
}
} // namespace
