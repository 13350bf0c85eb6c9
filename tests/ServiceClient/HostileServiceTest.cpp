// A broken or hostile service (or a proxy in front of it) through the plug-in's real call paths: the pairing
// claim, and go live with its live/start and WHIP requests. Whatever the service sends or withholds, the call
// fails with its own text within seconds, no request ever carries a header line of the service's choosing,
// and the processor is destroyed cleanly afterwards.
//
// Sessions gather candidates on every interface, so the program runs in a network namespace of its own.

#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/ServiceClient.h"
#include "StreamEngine/SessionRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace
{
using enginetest::SessionRig;
using zovtest::HttpReply;
using zovtest::TestService;
using namespace std::chrono_literals;

const juce::String expired = juce::String::fromUTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page");
const juce::String nonAsciiSession = juce::String::fromUTF8 ("s\xc3\xa9"
                                                             "ance-\xe2\x9c\x93");
constexpr int callTimeoutMs = 8000; // the claim's, live/start's and the WHIP request's own time-out

std::string bigJson (size_t bytes)
{
    const std::string head = R"({"sessionId":")", tail = "\"}";
    return head + std::string (bytes - head.size() - tail.size(), 'x') + tail;
}

HttpReply justOverTheLimit()
{
    return HttpReply::json (200, bigJson ((1 << 20) + 1));
}

HttpReply trickle()
{
    return HttpReply::trickled (HttpReply::json (200, R"({"sessionId":"s","whipUrl":"http://x/","streamKey":"k"})"),
                                300ms);
}

// live/start grants a session with these values, its WHIP request going to the service's /whip.
void grantWith (SessionRig& rig, const juce::String& sessionId, const juce::String& streamKey)
{
    auto* body = new juce::DynamicObject();
    const juce::var keep (body);
    body->setProperty ("sessionId", sessionId);
    body->setProperty ("whipUrl", juce::String (rig.service.url() + "/whip"));
    body->setProperty ("streamKey", streamKey);
    rig.service.reply (TestService::startPath, HttpReply::json (200, juce::JSON::toString (keep, true).toStdString()));
}

void whipAnswers (SessionRig& rig, std::optional<HttpReply> reply)
{
    rig.grant (rig.service.url() + "/whip");
    if (reply)
        rig.service.reply ("/whip", *reply);
    else
        rig.service.stall ("/whip");
}

struct Row
{
    const char* name;
    bool claim;                               // the pairing claim; otherwise go live
    std::function<void (SessionRig&)> script; // what the service does, or what the settings hold
    juce::String seen;                        // the claim's error, or the engine's status text
    std::vector<juce::String> log;            // every line of the attempt, normalised, in any order
    int liveStops = 0;                        // live/stop requests the session's end sends
};

std::vector<juce::String> goLiveLog (std::vector<juce::String> lines)
{
    lines.insert (lines.begin(), "goLive: connecting");
    return lines;
}

std::vector<juce::String> whipFailure (const juce::String& whipLine)
{
    return goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=session-7", whipLine,
                        "connect failed: couldn't reach the media server", "POST api/plugin/live/stop -> 200 in *ms",
                        "goodbye: live/stop ok session=session-7" });
}

std::vector<juce::String> startFailure (const juce::String& postLine, const juce::String& error)
{
    return goLiveLog ({ postLine, "liveStart failed: " + error });
}

const Row rows[] = {
    // ---- the claim ----
    { "claim: endless 200 body",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, HttpReply::endlessJson()); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (reply over 1 MiB)" } },
    { "claim: token with CR LF and a header line",
      true,
      [] (SessionRig& r) {
          r.service.reply (TestService::claimPath, HttpReply::json (200, R"({"token":"zovtok_a\r\nX-Injected: yes"})"));
      },
      "unexpected response",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: token with another control character",
      true,
      [] (SessionRig& r)
      { r.service.reply (TestService::claimPath, HttpReply::json (200, R"({"token":"zovtok_a\u0007b"})")); },
      "unexpected response",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },

    // ---- live/start ----
    { "live/start: endless 200 body", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, HttpReply::endlessJson()); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (reply over 1 MiB)", "couldn't start the session") },
    { "live/start: body just over the limit", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, justOverTheLimit()); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (reply over 1 MiB)", "couldn't start the session") },
    { "live/start: a byte every 300 ms", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, trickle()); }, "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (timed out)", "couldn't start the session") },
    { "live/start: stalled past the time-out", false, [] (SessionRig& r) { r.service.stall (TestService::startPath); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (timed out)", "couldn't start the session") },
    { "stored token with CR LF and a header line", false,
      [] (SessionRig&) { zovapi::storePairing ("zovtok_old\r\nX-Injected: yes", "Old Round"); }, expired,
      goLiveLog ({ "liveStart failed: " + expired }) },
    { "stored token with another control character", false,
      [] (SessionRig&) { zovapi::storePairing ("zovtok_old\x1b[2J", "Old Round"); }, expired,
      goLiveLog ({ "liveStart failed: " + expired }) },
    { "live/start: session id with U+0007", false,
      [] (SessionRig& r) { grantWith (r, "session-" + juce::String::charToString (7), "zovtok_streamkey"); },
      "unexpected response", startFailure ("POST api/plugin/live/start -> 200 in *ms", "unexpected response") },
    { "live/start: stream key with CR LF and a header line", false,
      [] (SessionRig& r) { grantWith (r, "session-7", "zovtok_streamkey\r\nX-Injected: yes"); }, "unexpected response",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "unexpected response") },
    { "live/start: session id with non-ASCII", false,
      [] (SessionRig& r)
      {
          grantWith (r, nonAsciiSession, "zovtok_streamkey");
          r.service.reply ("/whip", HttpReply::json (403, "{}"));
      },
      "stream failed: media server refused the stream (403)",
      goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=" + nonAsciiSession,
                   "WHIP publish -> 403", "connect failed: media server refused the stream (403)",
                   "POST api/plugin/live/stop -> 200 in *ms", "goodbye: live/stop ok session=" + nonAsciiSession }),
      1 },

    // ---- the WHIP request's answer ----
    { "WHIP: endless answer", false, [] (SessionRig& r) { whipAnswers (r, HttpReply::endlessJson()); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (reply over 1 MiB)"), 1 },
    { "WHIP: answer just over the limit", false, [] (SessionRig& r) { whipAnswers (r, justOverTheLimit()); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (reply over 1 MiB)"), 1 },
    { "WHIP: a byte every 300 ms", false, [] (SessionRig& r) { whipAnswers (r, trickle()); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (timed out)"), 1 },
    { "WHIP: stalled past the time-out", false, [] (SessionRig& r) { whipAnswers (r, std::nullopt); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (timed out)"), 1 },
};

bool holdsControlCharacter (const std::string& s)
{
    return std::any_of (s.begin(), s.end(), [] (char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

std::vector<juce::String> sorted (std::vector<juce::String> lines)
{
    std::sort (lines.begin(), lines.end());
    return lines;
}

TEST (HostileService, EveryCallFailsInItsOwnTimeWithItsOwnText)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        juce::uint32 took = 0;
        std::vector<juce::String> log;
        std::vector<zovtest::HttpRequest> requests;
        {
            SessionRig rig;
            zovapi::storePairing (enginetest::sessionToken, "Test Round");
            row.script (rig);
            const auto mark = rig.log.lines().size();

            const auto started = juce::Time::getMillisecondCounter();
            if (row.claim)
            {
                const auto outcome = zovapi::claimPairing ("123456");
                took = juce::Time::getMillisecondCounter() - started;
                EXPECT_FALSE (outcome.ok);
                EXPECT_EQ (outcome.error, row.seen);
                EXPECT_EQ (zovapi::storedPairing().token, enginetest::sessionToken) << "a refused claim stored";
            }
            else
            {
                rig.engine().goLive (rig.processor->pairing().token);
                EXPECT_TRUE (rig.waitForThreadEnd (3 * callTimeoutMs + 10000));
                took = juce::Time::getMillisecondCounter() - started;
                EXPECT_EQ (rig.engine().state.load(), StreamEngine::failed);
                EXPECT_EQ (rig.engine().statusText(), row.seen);
            }
            EXPECT_LT (took, 3u * callTimeoutMs);

            SessionRig::drainWorker(); // the session's end, if it had one
            const auto all = rig.log.lines();
            log.assign (all.begin() + (std::ptrdiff_t)mark, all.end());
            requests = rig.service.requests();
            EXPECT_TRUE (enginetest::keepsSecrets (log));
            // The rig destroys the processor here, with the engine's handle cancelled on the way.
        }

        EXPECT_EQ (sorted (enginetest::normalised (log)), sorted (row.log));
        int stops = 0;
        for (const auto& r : requests)
        {
            EXPECT_EQ (r.headerCount ("X-Injected"), 0) << r.head;
            EXPECT_LE (r.headerCount ("Authorization"), 1) << r.head;
            for (const auto& [name, value] : r.headers)
                EXPECT_FALSE (holdsControlCharacter (value)) << name;
            if (r.path == TestService::stopPath)
            {
                ++stops;
                EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (r.body.data(), (int)r.body.size())).isObject());
            }
        }
        EXPECT_EQ (stops, row.liveStops);
        if (juce::String (row.name).contains ("non-ASCII") && ! requests.empty())
            EXPECT_EQ (requests.back().body, "{\r\n  \"sessionId\": \"" + nonAsciiSession.toStdString() + "\"\r\n}");

        std::printf ("[ time to fail ] %-48s %6u ms\n", row.name, took);
    }
}
} // namespace

int main (int argc, char** argv)
{
    enginetest::enterTestNamespace (argc, argv);
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
