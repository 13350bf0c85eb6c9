// Closing the plug-in (or unloading it, for the worker) at each step of going live, each step given the costliest
// reply its limit allows, held back so that the close lands just after it arrives. Every thread ends well
// within its destructor's wait: none is cancelled by force, and (under AddressSanitizer) nothing is freed under
// a thread still running.
//
// Sessions gather candidates on every interface, so the program runs in a network namespace of its own.

#include "PluginProcessor/ZovWorker.h"
#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/GoLiveExpectations.h"
#include "ServiceClient/ReplyShapes.h"
#include "ServiceClient/ServiceClient.h"
#include "StreamEngine/SessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
using enginetest::SessionRig;
using zovtest::goLiveLog;
using zovtest::HttpReply;
using zovtest::msOnAnotherThread;
using zovtest::sorted;
using zovtest::startFailure;
using zovtest::TestService;
using namespace std::chrono_literals;

// The service's reply, after holding it back for a while.
std::function<void (SessionRig&)> heldBack (const char* path, HttpReply reply, std::chrono::milliseconds hold)
{
    return [=] (SessionRig& r)
    {
        r.service.handle (path,
                          [=] (const zovtest::HttpRequest&) -> std::optional<HttpReply>
                          {
                              std::this_thread::sleep_for (hold);
                              return reply;
                          });
    };
}

// What JUCE itself reports, "!! killing thread by force !!" among it: a thread cancelled by force is a fault.
struct JuceLog : juce::Logger
{
    JuceLog() { juce::Logger::setCurrentLogger (this); }
    ~JuceLog() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lines.push_back (message);
    }
    bool mentions (const juce::String& text)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::any_of (lines.begin(), lines.end(), [&] (const auto& l) { return l.contains (text); });
    }
    std::mutex mutex;
    std::vector<juce::String> lines;
};

struct CloseRow
{
    const char* name;
    bool claim;                               // the claim on a worker of its own; otherwise go live
    std::function<void (SessionRig&)> script; // what the service does
    juce::String seen;                        // the claim's error; nothing is seen of a closed plug-in
    std::vector<juce::String> log;            // every line of the attempt, normalised, in any order
};

constexpr auto held = 800ms; // how long the service holds each reply back: the close comes just after it

std::vector<juce::String> grantedThen (std::vector<juce::String> lines)
{
    lines.insert (lines.begin(), { "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=session-7" });
    lines.insert (lines.end(),
                  { "POST api/plugin/live/stop -> 200 in *ms", "goodbye: live/stop ok session=session-7" });
    return goLiveLog (lines);
}

const CloseRow closeRows[] = {
    { "claim: many keys at the limit",
      true,
      heldBack (TestService::claimPath, HttpReply::json (200, zovtest::manyKeys (zovapi::serviceReplyLimit)), held),
      "unexpected response",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: stalled",
      true,
      [] (SessionRig& r) { r.service.stall (TestService::claimPath); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (cancelled)" } },
    { "live/start: many keys at the limit", false,
      heldBack (TestService::startPath,
                HttpReply::json (200, zovtest::manyKeys (zovapi::serviceReplyLimit, R"("sessionId":"session-7",)")),
                held),
      "", startFailure ("POST api/plugin/live/start -> 200 in *ms", "unexpected response") },
    { "live/start: 1 MiB of many keys", false,
      heldBack (TestService::startPath, HttpReply::json (200, zovtest::manyKeys (1 << 20)), held), "",
      startFailure ("POST api/plugin/live/start -> 200 in *ms (reply over 16 KiB)", "couldn't start the session") },
    { "WHIP: answer of many lines at the limit", false,
      [] (SessionRig& r)
      {
          r.grant (r.service.url() + "/whip");
          heldBack ("/whip",
                    HttpReply{ 201,
                               { { "Content-Type", "application/sdp" } },
                               zovtest::paddedAnswer (zovapi::whipAnswerLimit) },
                    held) (r);
      },
      "", grantedThen ({ "WHIP publish -> 201", "connect failed: *" }) },
    { "WHIP: stalled", false,
      [] (SessionRig& r)
      {
          r.grant (r.service.url() + "/whip");
          r.service.stall ("/whip");
      },
      "", grantedThen ({ "WHIP publish -> 0" }) },
};

// "connect failed: " lines name the library's reason, which the rows do not fix.
std::vector<juce::String> withoutReasons (std::vector<juce::String> lines)
{
    for (auto& line : lines)
        if (line.startsWith ("connect failed: "))
            line = "connect failed: *";
    return lines;
}

// 1 s into each step: the processor (or the worker) is gone well within its destructor's wait.
TEST (ClosingMidReply, EveryThreadEndsWellWithinItsWait)
{
    for (const auto& row : closeRows)
    {
        SCOPED_TRACE (row.name);
        JuceLog juceLog;
        juce::uint32 closeTook = 0;
        std::vector<juce::String> log;
        {
            SessionRig rig;
            zovapi::storePairing (enginetest::sessionToken, "Test Round");
            row.script (rig);
            const auto mark = rig.log.lines().size();

            if (row.claim)
            {
                auto outcome = std::make_shared<std::optional<zovapi::ClaimOutcome>>();
                auto worker = std::make_unique<ZovWorker>();
                worker->post ([outcome, &requests = worker->requests()]
                              { *outcome = zovapi::claimPairing ("123456", &requests); });
                std::this_thread::sleep_for (1s);
                closeTook = msOnAnotherThread ([&] { worker.reset(); });
                rig.service.releaseStalled();
                EXPECT_LT (closeTook, 2000u); // well within the worker's 4 s
                ASSERT_TRUE (outcome->has_value()) << "the claim outlived the worker, " << closeTook << " ms";
                EXPECT_FALSE ((*outcome)->ok);
                EXPECT_EQ ((*outcome)->error, row.seen);
            }
            else
            {
                rig.engine().goLive (rig.processor->pairing().token);
                std::this_thread::sleep_for (1s);
                closeTook = msOnAnotherThread ([&] { rig.processor.reset(); });
                EXPECT_LT (closeTook, 1500u); // well within the engine's 3 s
            }
            std::printf ("[ closed in ] %-48s %6u ms\n", row.name, closeTook);

            SessionRig::drainWorker();
            const auto all = rig.log.lines();
            log.assign (all.begin() + (std::ptrdiff_t)mark, all.end());
        }
        EXPECT_EQ (sorted (withoutReasons (enginetest::normalised (log))), sorted (row.log));
        EXPECT_FALSE (juceLog.mentions ("killing thread by force"));
    }
}
} // namespace

int main (int argc, char** argv)
{
    enginetest::enterTestNamespace (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
