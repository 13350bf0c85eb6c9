// What each answer of the service and of the media server does to a session, end to end through the
// engine: status text, state, log lines, and a goodbye exactly when the service granted a session.
#include "SessionRig.h"

#include "EncoderRefusal.h"
#include "EngineTestSupport.h"
#include "RtcSender/Rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace enginetest;
using zovtest::HttpReply;
using zovtest::TestService;

namespace
{
// Status text the engine shows after a 401 from live/start.
const juce::String expired = juce::CharPointer_UTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page");

// The lines the stream thread writes; the goodbye's lines come from the worker and are checked apart.
std::vector<juce::String> streamLines (const std::vector<juce::String>& lines)
{
    // normalised is applied first, so the prefixes are matched against the normalised lines.
    std::vector<juce::String> out;
    for (const auto& l : normalised (lines))
        if (! l.startsWith ("POST api/plugin/live/stop") && ! l.startsWith ("goodbye:"))
            out.push_back (l);
    return out;
}

// Drains the worker first, because the goodbye runs there and its request and log line may not
// have happened yet. Without a grant, no live/stop is sent and no goodbye line is logged. With a
// grant, exactly one live/stop carries the session token as a Bearer header and the granted
// session id in its JSON body, and the ok line is logged.
void expectGoodbye (SessionRig& rig, bool granted)
{
    rig.drainWorker();
    const auto stops = rig.stops();
    if (! granted)
    {
        EXPECT_TRUE (stops.empty());
        EXPECT_FALSE (rig.log.containsPrefix ("goodbye:"));
        return;
    }
    ASSERT_EQ (stops.size(), 1u);
    EXPECT_EQ (stops[0].header ("Authorization"), "Bearer " + std::string (sessionToken));
    EXPECT_EQ (juce::JSON::parse (stops[0].body)["sessionId"].toString(), sessionId);
    EXPECT_TRUE (rig.log.contains ("goodbye: live/stop ok session=session-7"));
}

// The earlier status is set first so each test can check that the session's outcome replaces it.
// Waiting for the stream thread to end makes the state, status and log final before they are read.
void runToTheEnd (SessionRig& rig)
{
    rig.engine().setStatus ("an earlier failure");
    rig.engine().goLive (sessionToken);
    ASSERT_TRUE (rig.waitForThreadEnd());
}

struct StartRow
{
    const char* name;
    std::optional<HttpReply> reply; // none: the service cannot be reached
    int status;                     // as logged
    juce::String error;
};

// No live/start failure grants a session, so each one ends failed with the error as its status,
// logs exactly three lines and sends no goodbye.
TEST (SessionOutcome, EveryLiveStartAnswerEndsAsItShould)
{
    const StartRow rows[] = {
        { "200 missing key", HttpReply::json (200, R"({"sessionId":"s1","whipUrl":"http://10.203.0.2:9/w"})"), 200,
          "unexpected response" },
        { "200 array", HttpReply::json (200, R"([{"sessionId":"s1"}])"), 200, "unexpected response" },
        { "200 not JSON", HttpReply::html (200, "<html>welcome</html>"), 200, "couldn't start the session" },
        { "401", HttpReply::json (401, R"({"error":"token revoked"})"), 401, expired },
        { "403 empty error", HttpReply::json (403, R"({"error":""})"), 403, "couldn't start the session" },
        { "500 with error", HttpReply::json (500, "{\"error\":\"the round is over \xe2\x80\x94 see you\"}"), 500,
          juce::CharPointer_UTF8 ("the round is over \xe2\x80\x94 see you") },
        { "refused port", std::nullopt, 0, "couldn't start the session" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionRig rig;
        // Without a reply the engine is pointed at a port that refuses connections, which is
        // logged as status 0.
        if (row.reply)
            rig.service.reply (TestService::startPath, *row.reply);
        else
            useServiceAt (TestService::refusedUrl());

        runToTheEnd (rig);
        EXPECT_EQ (rig.engine().state.load(), StreamEngine::failed);
        EXPECT_EQ (rig.engine().statusText(), row.error);
        // The request's duration is compared as "*ms", because normalised replaces the measured
        // number.
        const std::vector<juce::String> expected{
            "goLive: connecting",
            "POST api/plugin/live/start -> " + juce::String (row.status) + " in *ms",
            "liveStart failed: " + row.error,
        };
        EXPECT_EQ (normalised (rig.log.lines()), expected);
        expectGoodbye (rig, false);
    }
}

// whipUrl builds, for the given rig, the URL the grant hands out; publishLine is the logged WHIP
// status; reason follows both "stream failed: " and "connect failed: ".
struct WhipRow
{
    const char* name;
    std::function<std::string (SessionRig&)> whipUrl;
    juce::String publishLine;
    juce::String reason;
};

// Serves the given status at /whip/refusing on the test service; a 204 gets an empty body.
std::string refusing (SessionRig& rig, int status)
{
    return rig.whipOnService ("/whip/refusing", HttpReply::html (status, status == 204 ? "" : "<p>no</p>"));
}

// The expected reason is whatever rtc::Description throws for this answer, so the row follows the
// library's own wording.
juce::String libraryErrorFor (const std::string& answer)
{
    try
    {
        rtc::Description (answer, "answer");
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "accepted";
}

// After a grant, every media-server failure ends the session failed with a prefixed status and
// exactly one goodbye.
TEST (SessionOutcome, EveryMediaServerFailureEndsTheGrantedSessionWithAGoodbye)
{
    // A publish line of 0 means no HTTP reply came: the server was unreachable or the URL is not a
    // web address.
    const WhipRow rows[] = {
        { "202", [] (SessionRig& r) { return refusing (r, 202); }, "WHIP publish -> 202",
          "media server refused the stream (202)" },
        { "204", [] (SessionRig& r) { return refusing (r, 204); }, "WHIP publish -> 204",
          "media server refused the stream (204)" },
        { "400", [] (SessionRig& r) { return refusing (r, 400); }, "WHIP publish -> 400",
          "media server refused the stream (400)" },
        { "403", [] (SessionRig& r) { return refusing (r, 403); }, "WHIP publish -> 403",
          "media server refused the stream (403)" },
        { "unreachable", [] (SessionRig&) { return TestService::refusedUrl() + "/whip"; }, "WHIP publish -> 0",
          "couldn't reach the media server" },
        { "not a web address", [] (SessionRig&) { return std::string ("file:///etc/hostname"); }, "WHIP publish -> 0",
          "couldn't reach the media server" },
        { "answer the library refuses",
          [] (SessionRig& r) {
              return r.whipOnService ("/whip/garbled", HttpReply{ 201, {}, "hello" });
          },
          "WHIP publish -> 201", libraryErrorFor ("hello") },
        { "peer that never connects",
          [] (SessionRig& r)
          {
              // Set inside the lambda, which runs before goLive, so the silent peer times out
              // after 1500 ms.
              r.engine().limits.connectionWaitMs = 1500;
              return r.whipOnService (
                  "/whip/silent",
                  HttpReply{ 201, { { "Content-Type", "application/sdp" } }, answerThatNeverConnects() });
          },
          "WHIP publish -> 201", "media connection timed out" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionRig rig;
        const auto url = row.whipUrl (rig);
        // live/start then answers 200 with this WHIP URL.
        rig.grant (url);

        runToTheEnd (rig);
        EXPECT_EQ (rig.engine().state.load(), StreamEngine::failed);
        EXPECT_EQ (rig.engine().statusText(), "stream failed: " + row.reason);
        const std::vector<juce::String> expected{
            "goLive: connecting",
            "POST api/plugin/live/start -> 200 in *ms",
            "liveStart ok: session=session-7",
            row.publishLine,
            "connect failed: " + row.reason,
        };
        // The goodbye's lines come from the worker at any point, so they are filtered out and
        // checked by expectGoodbye.
        EXPECT_EQ (streamLines (rig.log.lines()), expected);
        EXPECT_TRUE (keepsSecrets (rig.log.lines()));
        expectGoodbye (rig, true);

        // Where a request went out, it was the offer, typed as SDP, with the stream key.
        const auto path = juce::URL (url).getSubPath();
        // A prefix test: only requests to the test service can be inspected, so the unreachable
        // and file URLs are skipped.
        if (url.rfind (rig.service.url(), 0) == 0)
        {
            const auto whip = rig.service.requests ("/" + path.toStdString());
            ASSERT_EQ (whip.size(), 1u);
            EXPECT_EQ (whip[0].method, "POST");
            EXPECT_EQ (whip[0].header ("Content-Type"), "application/sdp");
            // Exactly one Content-Type and one Authorization header, not a duplicate beside the
            // expected value.
            EXPECT_EQ (whip[0].headerCount ("Content-Type"), 1);
            EXPECT_EQ (whip[0].headerCount ("Authorization"), 1);
            EXPECT_EQ (whip[0].header ("Authorization"), "Bearer " + std::string (streamKey));
            // The offer starts as SDP does and ends its candidates, so gathering had finished
            // before it was posted.
            EXPECT_EQ (whip[0].body.rfind ("v=0\r\n", 0), 0u);
            EXPECT_NE (whip[0].body.find ("a=end-of-candidates"), std::string::npos);
        }
    }
}

// One way for the audio path to fail to start after the connection is up, with the state, status
// and log lines expected after the publish line.
struct AudioStartRow
{
    const char* name;
    EncoderRefusal::How how;
    bool stopFirst; // end session is pressed (and returns) just before the refusal
    int state;
    juce::String status;
    std::vector<juce::String> linesAfterPublish;
};

// A real receiver connects, then EncoderRefusal makes the encoder fail or throw as the audio path
// starts.
TEST (SessionOutcome, AnAudioPathThatCannotStartEndsTheConnectedSessionWithAGoodbye)
{
    // A plain refusal logs nothing more; a throw is logged as a stream thread failure; after a
    // stop, the throw is not reported and the engine ends idle with an empty status.
    const AudioStartRow rows[] = {
        { "encoder refused", EncoderRefusal::How::fails, false, StreamEngine::failed, "opus encoder failed", {} },
        { "encoder creation throws",
          EncoderRefusal::How::throws,
          false,
          StreamEngine::failed,
          "stream failed",
          { "stream thread failed: std::bad_alloc" } },
        { "throws after a stop",
          EncoderRefusal::How::throws,
          true,
          StreamEngine::idle,
          "",
          { "endSession: signalled" } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionRig rig;
        rig.startPeer ("whip_aiortc.py");
        rig.grant (rig.peerWhipUrl());
        std::function<void()> stop;
        if (row.stopFirst)
            stop = [&rig] { std::thread ([&rig] { rig.engine().endSession(); }).join(); };
        // Kept in scope for the whole run so the refusal applies when the stream thread starts its
        // audio path.
        const EncoderRefusal refusal (row.how, stop);

        runToTheEnd (rig);
        EXPECT_EQ (rig.engine().state.load(), row.state);
        EXPECT_EQ (rig.engine().statusText(), row.status);
        // The session never went live, so no live time was ever set.
        EXPECT_EQ (rig.engine().liveSinceMs.load(), 0);

        // The session was granted and published, so these four lines always come first.
        std::vector<juce::String> expected{ "goLive: connecting", "POST api/plugin/live/start -> 200 in *ms",
                                            "liveStart ok: session=session-7", "WHIP publish -> 201" };
        expected.insert (expected.end(), row.linesAfterPublish.begin(), row.linesAfterPublish.end());
        EXPECT_EQ (streamLines (rig.log.lines()), expected);
        expectGoodbye (rig, true);
        // The receiver's report shows that the connection was closed with a bye.
        EXPECT_TRUE (rig.peer->finish()["bye"].get<bool>()) << "the goodbye closes the connection";
    }
}

// A failure thrown after the live line, on the stream thread, with the expected end state, status
// and log lines.
struct LiveFailureRow
{
    const char* name;
    const char* failingLine; // the log line whose call throws, on the stream thread
    bool playThenEnd;        // a second of audio goes out, then end session is pressed
    int state;
    juce::String status;
    std::vector<juce::String> linesAfterLive;
};

// Whether the failure comes while streaming or during the exit of a stopped session, the live time
// is cleared and the granted session still gets its goodbye.
TEST (SessionOutcome, AFailureAfterGoingLiveEndsTheSessionAndClearsTheLiveTime)
{
    const LiveFailureRow rows[] = {
        { "failure once live",
          "live: streaming",
          false,
          StreamEngine::failed,
          "stream failed",
          { "stream thread failed: std::bad_alloc" } },
        { "failure at the end of a stopped session",
          "exit: handing goodbye to worker",
          true,
          StreamEngine::idle,
          "",
          { "endSession: signalled", "exit: handing goodbye to worker, frames=*" } },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionRig rig;
        rig.processor->prepareToPlay (48000.0, 512);
        rig.startPeer ("whip_aiortc.py");
        rig.grant (rig.peerWhipUrl());
        std::atomic<int64_t> liveSinceAtFailure{ -1 };
        // The callback records liveSinceMs when the failing line is logged, just before its call
        // throws.
        rig.log.throwWhenLogged (row.failingLine,
                                 [&rig, &liveSinceAtFailure] { liveSinceAtFailure = rig.engine().liveSinceMs.load(); });

        rig.engine().setStatus ("an earlier failure");
        rig.engine().goLive (sessionToken);
        // The exit line is only reached after a stop, so this row goes live, plays a second of
        // audio and then ends the session.
        if (row.playThenEnd)
        {
            ASSERT_TRUE (rig.waitForState (StreamEngine::live));
            rig.play (48000.0, 1.0);
            rig.engine().endSession();
        }
        ASSERT_TRUE (rig.waitForThreadEnd());

        // A live time above zero at the failure proves the engine was live when it failed.
        EXPECT_GT (liveSinceAtFailure.load(), 0) << "the failure came after going live";
        // The live time is cleared afterwards, however the session ended.
        EXPECT_EQ (rig.engine().liveSinceMs.load(), 0);
        EXPECT_EQ (rig.engine().state.load(), row.state);
        EXPECT_EQ (rig.engine().statusText(), row.status);

        std::vector<juce::String> expected{ "goLive: connecting", "POST api/plugin/live/start -> 200 in *ms",
                                            "liveStart ok: session=session-7", "WHIP publish -> 201",
                                            "live: streaming" };
        // The exit line's frame count varies, so it is matched as "*".
        expected.insert (expected.end(), row.linesAfterLive.begin(), row.linesAfterLive.end());
        EXPECT_EQ (streamLines (rig.log.lines()), expected);
        expectGoodbye (rig, true);
        const auto report = rig.peer->finish();
        EXPECT_TRUE (report["bye"].get<bool>()) << "the goodbye closes the connection";
    }
}

TEST (SessionOutcome, AGrantedSessionWithAnUnreachableMediaServerStillSaysGoodbye)
{
    // The row "200 good" of the start table: granted, so whatever follows ends with live/stop.
    SessionRig rig;
    // A 200 that grants session-7 but points the WHIP URL at a port that refuses connections.
    rig.service.reply (TestService::startPath,
                       HttpReply::json (200, R"({"sessionId":"session-7","whipUrl":")" + TestService::refusedUrl() +
                                                 R"(/w","streamKey":"zovtok_streamkey"})"));
    runToTheEnd (rig);
    EXPECT_TRUE (rig.log.contains ("liveStart ok: session=session-7"));
    EXPECT_EQ (rig.engine().statusText(), "stream failed: couldn't reach the media server");
    expectGoodbye (rig, true);
}
} // namespace
