/*
 * Checks decideLiveStart, which turns a live/start HTTP status and parsed body into an outcome
 * that holds either a session or an error text. A 200 grants a session only when the object has a
 * non-empty sessionId, whipUrl and streamKey free of control characters. A 401 always gives the
 * pairing-expired text. Other statuses use the body's non-empty error and fall back to a generic
 * text. requestLiveSession rejects tokens that cannot go in a header line before any request is
 * made.
 */
#include "StreamEngine/LiveStart.h"

#include "StreamEngine/EngineTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace
{
struct Row
{
    const char* name;
    int status;
    const char* body;  // parsed as JSON; not JSON gives a void reply
    const char* error; // empty when the session is granted
};
} // namespace

TEST (LiveStart, EveryReplyMapsToItsOutcome)
{
    // The text is not plain ASCII, so it is built from UTF-8 explicitly.
    const auto expired =
        juce::String (juce::CharPointer_UTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page"));
    // roundName is optional. A C0 control, CR LF or a C1 control in any field refuses the grant,
    // as a missing or empty field does.
    const Row rows[] = {
        { "200 good", 200, R"({"sessionId":"s1","whipUrl":"http://127.0.0.1/w","streamKey":"k","roundName":"r"})", "" },
        { "200 without roundName", 200, R"({"sessionId":"s1","whipUrl":"http://127.0.0.1/w","streamKey":"k"})", "" },
        { "200 empty key", 200, R"({"sessionId":"s1","whipUrl":"http://127.0.0.1/w","streamKey":""})",
          "unexpected response" },
        { "200 missing url", 200, R"({"sessionId":"s1","streamKey":"k"})", "unexpected response" },
        { "200 array", 200, R"([1,2,3])", "unexpected response" },
        { "200 session id with a bell", 200,
          R"({"sessionId":"s\u0007","whipUrl":"http://127.0.0.1/w","streamKey":"k"})", "unexpected response" },
        { "200 stream key with CR LF", 200,
          R"({"sessionId":"s1","whipUrl":"http://127.0.0.1/w","streamKey":"k\r\nX-Injected: yes"})",
          "unexpected response" },
        { "200 stream key with a C1 control", 200,
          R"({"sessionId":"s1","whipUrl":"http://127.0.0.1/w","streamKey":"k\u0085"})", "unexpected response" },
        { "200 not JSON", 200, "<html>", "couldn't start the session" },
        { "401 with error", 401, R"({"error":"nope"})", "" /* replaced below */ },
        { "403 empty error", 403, R"({"error":""})", "couldn't start the session" },
        { "500 with error", 500, R"({"error":"round is closed — sorry"})", "round is closed — sorry" },
        { "500 html", 500, "<html>", "couldn't start the session" },
        { "no connection", 0, "", "couldn't start the session" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // fromUTF8 keeps the non-ASCII error in the 500 row intact through parsing.
        const auto outcome = decideLiveStart (row.status, juce::JSON::parse (juce::String::fromUTF8 (row.body)));
        // For 401 the body's error is ignored, whatever it says.
        const auto wanted = row.status == 401 ? expired : juce::String::fromUTF8 (row.error);

        EXPECT_EQ (outcome.error, wanted);
        // A session is present exactly when no error is expected.
        EXPECT_EQ (outcome.session.has_value(), wanted.isEmpty());
        if (outcome.session)
        {
            EXPECT_EQ (outcome.session->sessionId, "s1");
            EXPECT_EQ (outcome.session->whipUrl, "http://127.0.0.1/w");
            EXPECT_EQ (outcome.session->streamKey, "k");
        }
    }
}

TEST (LiveStart, AStoredTokenNoHeaderLineCanCarryIsNeverSent)
{
    // Any request would log a POST line, so an empty log proves that none was attempted.
    enginetest::useUnreachableService();
    const auto expired =
        juce::String (juce::CharPointer_UTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page"));

    // CR LF, a lone LF, a tab and an escape character: none of these can be carried in a header
    // line.
    for (const char* token : { "zovtok\r\nX-Injected: yes", "zovtok\n", "zov\ttok", "zovtok\x1b" })
    {
        LogCapture log;
        zovapi::Inflight inflight;
        const auto outcome = requestLiveSession (token, 2000, inflight);
        EXPECT_FALSE (outcome.session.has_value());
        // A rejected token reports the same text as a 401.
        EXPECT_EQ (outcome.error, expired);
        EXPECT_TRUE (log.lines().empty()) << "a request was attempted: " << log.lines().front();
    }
}
