// Memory running out while a reply is read: the call fails like any call without an answer, and the request
// it had published for cancelling is withdrawn, so the plug-in can still be stopped and destroyed.

#include "FailingAllocations.h"

#include "PluginProcessor/PluginProcessor.h"
#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "StreamEngine/EngineTestSupport.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

namespace
{
using zovtest::HttpReply;
using zovtest::TestService;

// A 15 KiB JSON object, within the service's reply limit. The service sends it as 15 copies of a 1 KiB piece,
// so only the plug-in's side ever holds it whole; that is where allocations of 8 KiB and more fail.
constexpr size_t failFrom = 8 * 1024;
HttpReply largeReply()
{
    auto reply = HttpReply::json (200, std::string (1024, ' '));
    reply.repeats = 15;
    return reply;
}

struct ReadFailure : ::testing::Test
{
    TestService service;

    void SetUp() override
    {
        zovapi::props().setValue ("baseUrl", juce::String (service.url()));
        zovapi::storePairing ({}, {});
    }
};

TEST_F (ReadFailure, TheCallFailsAndWithdrawsItsStream)
{
    service.reply (TestService::startPath, largeReply());
    zovapi::Inflight inflight;
    const auto mark = zovtest::RunLog::instance().mark();

    int status = -1;
    juce::var result;
    int failures = 0;
    {
        const zovtest::LargeAllocationsFail memoryRunsOut (failFrom);
        EXPECT_NO_THROW (result = zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}), "zovtok_failure",
                                                    status, 8000, &inflight));
        failures = memoryRunsOut.failures();
    }
    ASSERT_GT (failures, 0) << "nothing failed: the test proves nothing";

    EXPECT_EQ (status, 0);
    EXPECT_TRUE (result.isVoid());
    EXPECT_EQ (inflight.stream, nullptr);
    const auto log = zovtest::RunLog::instance().since (mark);
    ASSERT_EQ (log.size(), 1u);
    EXPECT_TRUE (log[0].startsWith ("POST api/plugin/live/start -> 0 in ")) << log[0];
    EXPECT_TRUE (log[0].endsWith ("ms (failed: std::bad_alloc)")) << log[0];
}

TEST_F (ReadFailure, GoLiveFailsAndTheProcessorIsDestroyedCleanly)
{
    service.reply (TestService::startPath, largeReply());
    auto processor = std::make_unique<ZovVelomarProcessor>();
    auto& engine = processor->engine;
    const auto mark = zovtest::RunLog::instance().mark();
    {
        const zovtest::LargeAllocationsFail memoryRunsOut (failFrom);
        engine.goLive ("zovtok_failure");
        ASSERT_TRUE (enginetest::waitUntil ([&] { return ! engine.isThreadRunning(); }, 30000));
        ASSERT_GT (memoryRunsOut.failures(), 0) << "nothing failed: the test proves nothing";
    }

    EXPECT_EQ (engine.state.load(), StreamEngine::failed);
    EXPECT_EQ (engine.statusText(), "couldn't start the session");
    const auto log = zovtest::RunLog::instance().since (mark);
    EXPECT_NE (std::find (log.begin(), log.end(), "liveStart failed: couldn't start the session"), log.end());
    EXPECT_EQ (engine.inflight.stream, nullptr);

    // Destroying the processor cancels through the engine's handle: it must find nothing left behind.
    processor.reset();
}

TEST_F (ReadFailure, AClaimFailsAsUnreachableAndStoresNothing)
{
    service.reply (TestService::claimPath, largeReply());
    zovapi::ClaimOutcome outcome;
    {
        const zovtest::LargeAllocationsFail memoryRunsOut (failFrom);
        outcome = zovapi::claimPairing ("123456");
        ASSERT_GT (memoryRunsOut.failures(), 0);
    }
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.error, "couldn't reach zov");
    EXPECT_EQ (zovapi::storedPairing().token, "");
}
} // namespace
