// A broken or hostile service (or a proxy in front of it) through the plug-in's real call paths: the pairing
// claim, and go live with its live/start and WHIP requests. Whatever the service sends or withholds, the call
// fails with its own text within its time-out and two seconds more, no request ever carries a header line of
// the service's choosing or turns into anything but a POST, and the processor is destroyed cleanly afterwards.
// A name server that never answers stalls no call past its time-out, and ending the session meanwhile returns
// at once.
//
// Sessions gather candidates on every interface, so the program runs in a network namespace of its own; it
// also has mounts of its own, for the dead name server's resolver configuration.

#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/GoLiveExpectations.h"
#include "ServiceClient/ReplyShapes.h"
#include "ServiceClient/ServiceClient.h"
#include "StreamEngine/SessionRig.h"
#include "fixtures/DeadNameServer.h"
#include "fixtures/TestH2Server.h"
#include "fixtures/TestProxy.h"
#include "support/GzipBomb.h"
#include "support/StrictUtf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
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

// Texts the engine and the claim report, built with fromUTF8 so that their escaped bytes are taken
// as UTF-8 and not as single-byte characters.
const juce::String expired = juce::String::fromUTF8 ("pairing expired \xe2\x80\x94 re-pair from the round's live page");
const juce::String cantReachZov = juce::String::fromUTF8 ("can't reach zov \xe2\x80\x94 check the server URL");
// Split in two because a hex escape takes every hex digit that follows it: joined, the next
// literal's leading 'a' would be swallowed into the escape.
const juce::String nonAsciiSession = juce::String::fromUTF8 ("s\xc3\xa9"
                                                             "ance-\xe2\x9c\x93");
constexpr int callTimeoutMs = 8000;   // the claim's, live/start's and the WHIP request's own time-out
constexpr juce::uint32 margin = 2000; // what a failing call may take beyond its time-out
// A name under .test, which no public name server answers for; the rows that use it run with
// Lookup::neverAnswers, so its lookup waits instead of failing at once.
const juce::String deadHost = "zov.dead-name-server.test";

// U+1F3B5, as a reply names it with an escaped surrogate pair.
const juce::String pairedSession = juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5");

// Where a redirect to ftp would connect; nothing may ever connect there.
juce::StreamingSocket& ftpTrap()
{
    // Created on first use and kept for the whole program, so the check after each row covers
    // every redirect sent so far; port 0 lets the system pick a free port.
    static juce::StreamingSocket trap;
    // Listens only once; later calls find the socket already open and hand back the same port.
    if (! trap.isConnected())
        trap.createListener (0, "127.0.0.1");
    return trap;
}

std::string ftpUrl()
{
    // Points at the trap's own port, so a redirect that was followed would land in a listener the
    // test watches.
    return "ftp://127.0.0.1:" + std::to_string (ftpTrap().getBoundPort()) + "/file";
}

HttpReply redirect (int status, const std::string& location)
{
    // Status and Location only; a client that followed it would send a second request, which the
    // checks on each request's method and on the ftp trap would catch.
    return { status, { { "Location", location } }, "moved" };
}

HttpReply transferCoded (const std::string& coding, const std::string& body)
{
    HttpReply reply{ 200, { { "Content-Type", "application/json" }, { "Transfer-Encoding", coding } }, body };
    // Sent without a Content-Length, so the transfer coding alone tells where the body ends.
    reply.withoutLength = true;
    return reply;
}

HttpReply contentCoded (const std::string& coding, const std::string& body)
{
    // The coded body travels with its own length: only decoding it would make it large.
    return { 200, { { "Content-Type", "application/json" }, { "Content-Encoding", coding } }, body };
}

// As deep as a reply within the limit can open arrays.
const std::string nestingBomb (zovapi::serviceReplyLimit, '[');

std::string bigJson (size_t bytes)
{
    // For bytes = 100, the head (14 bytes) and tail (2) leave 84 x's; bytes must be at least 16.
    const std::string head = R"({"sessionId":")", tail = "\"}";
    return head + std::string (bytes - head.size() - tail.size(), 'x') + tail;
}

HttpReply justOverTheLimit (int limit = zovapi::serviceReplyLimit)
{
    // Valid JSON of exactly limit + 1 bytes, so only the size check can refuse it.
    return HttpReply::json (200, bigJson ((size_t)limit + 1));
}

// An error page of a web server or a proxy, this many bytes long; sent with its length, or (far over a limit)
// without one, so that only counting the body finds it too long.
HttpReply errorPage (int status, size_t bytes, bool withLength = true)
{
    const std::string head = "<html><head><title>Error</title></head><body><p>", tail = "</p></body></html>";
    // The fixed markup is 66 bytes, 48 before the text and 18 after: a 20,000-byte page carries
    // 19,934 e's.
    auto reply = HttpReply::html (status, head + std::string (bytes - head.size() - tail.size(), 'e') + tail);
    reply.withoutLength = ! withLength;
    return reply;
}

// live/start grants a session whose id fills the reply up to the limit, in two-byte characters.
std::string idAtTheLimit (SessionRig& rig)
{
    // The reply with an empty id; its size fixes how many bytes the id may take.
    const auto rest =
        R"({"sessionId":"","whipUrl":")" + rig.service.url() + R"(/whip","streamKey":"zovtok_streamkey"})";
    std::string id;
    // Adds two-byte UTF-8 sequences while a whole one still fits. With 101 bytes of room, 50
    // sequences fit (100 bytes) and the loop stops with 1 byte left over.
    while (rest.size() + id.size() + 2 <= (size_t)zovapi::serviceReplyLimit)
        id += "\xc3\xa9";
    // Pads the leftover byte, if any, with 's', so the finished reply is exactly serviceReplyLimit
    // bytes, every one of them valid UTF-8.
    return id + std::string ((size_t)zovapi::serviceReplyLimit - rest.size() - id.size(), 's');
}

HttpReply trickle()
{
    // The 55-byte body at one byte every 300 ms would take about 16.5 s, well past the call's 8 s
    // time-out, even though the status line arrives at once.
    return HttpReply::trickled (HttpReply::json (200, R"({"sessionId":"s","whipUrl":"http://x/","streamKey":"k"})"),
                                300ms);
}

// live/start grants a session with these values, its WHIP request going to the service's /whip.
void grantWith (SessionRig& rig, const juce::String& sessionId, const juce::String& streamKey)
{
    auto* body = new juce::DynamicObject();
    // The var holds a counted reference to the object, so the object is freed when keep goes out
    // of scope.
    const juce::var keep (body);
    body->setProperty ("sessionId", sessionId);
    body->setProperty ("whipUrl", juce::String (rig.service.url() + "/whip"));
    body->setProperty ("streamKey", streamKey);
    // Written by JUCE's JSON writer, which escapes control characters, so the reply parses and
    // only the decoded values hold them.
    rig.service.reply (TestService::startPath, HttpReply::json (200, juce::JSON::toString (keep, true).toStdString()));
}

// live/start grants a session whose id is given as it stands in the reply's JSON text.
void grantWithRawId (SessionRig& rig, const std::string& idAsJson)
{
    rig.service.reply (TestService::startPath,
                       HttpReply::json (200, R"({"sessionId":")" + idAsJson + R"(","whipUrl":")" + rig.service.url() +
                                                 R"(/whip","streamKey":"zovtok_streamkey"})"));
    // A 403 from WHIP ends the granted session at once, so its single live/stop, and that
    // request's body, can be checked.
    rig.service.reply ("/whip", HttpReply::json (403, "{}"));
}

void serviceAtDeadHost (SessionRig& rig)
{
    // Keeps the service's real port: only the name lookup stands between the call and an answer.
    zovapi::props().setValue ("baseUrl", "http://" + deadHost + ":" + juce::String (rig.service.port()));
}

void whipAnswers (SessionRig& rig, std::optional<HttpReply> reply)
{
    rig.grant (rig.service.url() + "/whip");
    // No reply given means the WHIP request is held unanswered.
    if (reply)
        rig.service.reply ("/whip", *reply);
    else
        rig.service.stall ("/whip");
}

// ---- replies that never arrive whole, and a proxy whose tunnels fail ----

// A claim reply that would store a pairing, and an SDP answer that would be applied, were either taken as it
// arrived.
const std::string tokenReply = R"({"token":"tok"})";
const std::string sdpAnswer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// live/start's reply granting session-7, its WHIP request going to the service's /whip.
std::string grantingReply (SessionRig& rig)
{
    return R"({"sessionId":"session-7","whipUrl":")" + rig.service.url() + R"(/whip","streamKey":"zovtok_streamkey"})";
}

HttpReply withHeaders (int status, zovtest::HeaderList headers, std::string body)
{
    // Every length the reply announces is in the headers the rows pass here, so those headers can
    // contradict the body freely.
    HttpReply reply{ status, std::move (headers), std::move (body) };
    reply.withoutLength = true;
    return reply;
}

// The connection closes 25 bytes before the end its Content-Length gives.
HttpReply cutBeforeItsLength (int status, const std::string& body)
{
    // For the 15-byte tokenReply, the header announces 40 bytes and only 15 arrive.
    return withHeaders (status, { { "Content-Length", std::to_string (body.size() + 25) } }, body);
}

// One whole chunk, and the connection closed where the last chunk should follow.
HttpReply noLastChunk (int status, const std::string& body)
{
    char size[16];
    // The chunk size in hex: the 15-byte tokenReply gives "f", so the reply is f CR LF, the body,
    // CR LF, and then no zero-size last chunk.
    std::snprintf (size, sizeof (size), "%zx", body.size());
    return withHeaders (status, { { "Transfer-Encoding", "chunked" } }, size + std::string ("\r\n") + body + "\r\n");
}

// Two lengths; read by the last one alone, the body would look whole.
HttpReply disagreeingLengths (int status, const std::string& body)
{
    // The first header announces 25 bytes more than the body, the second the body's own size.
    return withHeaders (
        status,
        { { "Content-Length", std::to_string (body.size() + 25) }, { "Content-Length", std::to_string (body.size()) } },
        body);
}

zovtest::TestProxy& proxy()
{
    // One proxy serves every row and is started on first use; afterGrant changes how its tunnels
    // behave from row to row.
    static zovtest::TestProxy instance;
    return instance;
}

std::optional<zovtest::ProxiedHttps>& proxied()
{
    // emplace begins a row's routing through the proxy, and reset ends it.
    static std::optional<zovtest::ProxiedHttps> routing;
    return routing;
}

// Ends a row's routing through the proxy once the row is over.
struct ProxyLeftBehind
{
    // Runs at the end of each row even when an ASSERT leaves the test early, so no later row is
    // routed through the proxy.
    ~ProxyLeftBehind() { proxied().reset(); }
};

// The row's https requests go through the proxy, whose tunnels end as given; the service's own http address
// stays direct.
void throughProxy (zovtest::TestProxy::Tunnel tunnel)
{
    // The tunnel's behaviour is set before routing begins, so even the first tunnel fails the way
    // the row asks.
    proxy().afterGrant (tunnel);
    proxied().emplace (proxy());
}

// Names that are never looked up: only the proxy is asked for them.
void serviceBehindProxy (zovtest::TestProxy::Tunnel tunnel)
{
    throughProxy (tunnel);
    // An https address, so the claim and live/start go through the proxy.
    zovapi::props().setValue ("baseUrl", "https://zov.proxied.test");
}

void whipBehindProxy (SessionRig& rig, zovtest::TestProxy::Tunnel tunnel)
{
    throughProxy (tunnel);
    // Only the WHIP request goes to an https address, so only it goes through the proxy;
    // live/start and live/stop reach the service directly.
    rig.grant ("https://media.proxied.test/whip");
}

enum class Lookup
{
    answered,    // the machine's own resolver; the rows use addresses anyway
    neverAnswers // a name server that never answers
};

enum class Ending
{
    byItself,     // the call fails by itself
    endSession,   // end session from another thread while the call waits
    closingPlugIn // the processor destroyed while the call waits
};

// One case: its set-up, what the caller must see and log, and how the call ends. The defaults fit
// a call that fails by itself, sends no live/stop and pairs nothing.
struct Row
{
    const char* name;
    bool claim;                               // the pairing claim; otherwise go live
    std::function<void (SessionRig&)> script; // what the service does, or what the settings hold
    juce::String seen;                        // the claim's error, or the engine's status text
    std::vector<juce::String> log;            // every line of the attempt, normalised, in any order
    int liveStops = 0;                        // live/stop requests the session's end sends
    std::string stopBody = {};                // live/stop's body exactly, when given
    Lookup lookup = Lookup::answered;
    Ending ending = Ending::byItself;
    bool longId = false;          // the session id is longId(): the log and live/stop's body are checked against it
    const char* paired = nullptr; // a claim that pairs: the token stored (its row's seen is empty)
};

// The session id of a row that made one to fill the reply.
std::string& longId()
{
    // Static so that the id a row's script writes while the rig runs can be read back after the
    // rig is gone, when the expected log is built.
    static std::string id;
    return id;
}

std::vector<juce::String> whipFailure (const juce::String& whipLine)
{
    // A granted session whose WHIP request gets no usable answer: the session is still ended with
    // one live/stop, answered 200.
    return goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=session-7", whipLine,
                        "connect failed: couldn't reach the media server", "POST api/plugin/live/stop -> 200 in *ms",
                        "goodbye: live/stop ok session=session-7" });
}

// The WHIP request refused with a short reply, and live/stop answered as given.
std::vector<juce::String> stopAnswered (const juce::String& stopLine, const juce::String& outcome)
{
    return goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=session-7",
                        "WHIP publish -> 403", "connect failed: media server refused the stream (403)", stopLine,
                        "goodbye: live/stop " + outcome + " session=session-7" });
}

void stopReplies (SessionRig& rig, HttpReply stop)
{
    // WHIP is refused at once, so the session moves straight to live/stop, whose reply is the one
    // under test.
    whipAnswers (rig, HttpReply::json (403, "{}"));
    rig.service.reply (TestService::stopPath, std::move (stop));
}

std::vector<juce::String> whipRefused (const juce::String& whipLine, const juce::String& reason)
{
    // Like whipFailure, but the WHIP request was answered with a status, which the connect-failure
    // line names.
    return goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=session-7", whipLine,
                        "connect failed: " + reason, "POST api/plugin/live/stop -> 200 in *ms",
                        "goodbye: live/stop ok session=session-7" });
}

// Run in order by the main test, each with a rig of its own; rows share set-up only through the
// helpers above.
const Row rows[] = {
    // ---- the claim ----
    { "claim: endless 200 body",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, HttpReply::endlessJson()); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms (reply over 16 KiB)" } },
    { "claim: token with CR LF and a header line",
      true,
      [] (SessionRig& r) {
          // Inside the raw literal, \r\n is a JSON escape, so the decoded token holds a real CR
          // LF.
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
    { "claim: stalled past the time-out",
      true,
      [] (SessionRig& r) { r.service.stall (TestService::claimPath); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (timed out)" } },
    { "claim: nesting bomb",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, HttpReply::json (200, nestingBomb)); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: gzip content coding, 1000 MiB decoded",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, contentCoded ("gzip", zovtest::gzipBomb())); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms (reply over 16 KiB)" } },
    { "claim: 302 on the POST",
      true,
      [] (SessionRig& r)
      { r.service.reply (TestService::claimPath, redirect (302, r.service.url() + "/api/plugin/pair/moved")); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 302 in *ms" } },
    { "claim: name server never answers",
      true,
      serviceAtDeadHost,
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (timed out)" },
      0,
      {},
      Lookup::neverAnswers },

    // ---- live/start ----
    { "live/start: endless 200 body", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, HttpReply::endlessJson()); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms (reply over 16 KiB)", "couldn't start the session") },
    { "live/start: body just over the limit", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, justOverTheLimit()); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms (reply over 16 KiB)", "couldn't start the session") },
    { "live/start: a byte every 300 ms", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, trickle()); }, "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (timed out)", "couldn't start the session") },
    { "live/start: stalled past the time-out", false, [] (SessionRig& r) { r.service.stall (TestService::startPath); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (timed out)", "couldn't start the session") },
    { "live/start: stalled, plug-in closed meanwhile",
      false,
      [] (SessionRig& r) { r.service.stall (TestService::startPath); },
      "",
      goLiveLog ({ "POST api/plugin/live/start -> 0 in *ms (cancelled)" }),
      0,
      {},
      Lookup::answered,
      Ending::closingPlugIn },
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
          // Refusing the WHIP request lets the non-ASCII id reach live/stop, whose exact body the
          // row checks.
          r.service.reply ("/whip", HttpReply::json (403, "{}"));
      },
      "stream failed: media server refused the stream (403)",
      goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=" + nonAsciiSession,
                   "WHIP publish -> 403", "connect failed: media server refused the stream (403)",
                   "POST api/plugin/live/stop -> 200 in *ms", "goodbye: live/stop ok session=" + nonAsciiSession }),
      1, "{\r\n  \"sessionId\": \"" + nonAsciiSession.toStdString() + "\"\r\n}" },

    { "live/start: nesting bomb", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, HttpReply::json (200, nestingBomb)); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "couldn't start the session") },
    { "live/start: gzip transfer coding, 1000 MiB decoded", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, transferCoded ("gzip", zovtest::gzipBomb())); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (unsupported transfer coding)",
                    "couldn't start the session") },
    { "live/start: redirect to ftp", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, redirect (302, ftpUrl())); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 302 in *ms", "couldn't start the session") },
    { "live/start: session id as an escaped surrogate pair", false,
      [] (SessionRig& r) { grantWithRawId (r, "\\ud83c\\udfb5"); },
      "stream failed: media server refused the stream (403)",
      goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=" + pairedSession,
                   "WHIP publish -> 403", "connect failed: media server refused the stream (403)",
                   "POST api/plugin/live/stop -> 200 in *ms", "goodbye: live/stop ok session=" + pairedSession }),
      1, "{\r\n  \"sessionId\": \"\xf0\x9f\x8e\xb5\"\r\n}" },
    { "live/start: session id with a lone surrogate", false, [] (SessionRig& r) { grantWithRawId (r, "s\\ud800"); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "couldn't start the session") },
    { "live/start: name server never answers",
      false,
      serviceAtDeadHost,
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (timed out)", "couldn't start the session"),
      0,
      {},
      Lookup::neverAnswers },
    { "live/start: name server never answers, session ended meanwhile",
      false,
      serviceAtDeadHost,
      "",
      goLiveLog ({ "endSession: signalled", "POST api/plugin/live/start -> 0 in *ms (cancelled)" }),
      0,
      {},
      Lookup::neverAnswers,
      Ending::endSession },
    { "live/start: name server never answers, plug-in closed meanwhile",
      false,
      serviceAtDeadHost,
      "",
      goLiveLog ({ "POST api/plugin/live/start -> 0 in *ms (cancelled)" }),
      0,
      {},
      Lookup::neverAnswers,
      Ending::closingPlugIn },

    // ---- the WHIP request's answer ----
    { "WHIP: endless answer", false, [] (SessionRig& r) { whipAnswers (r, HttpReply::endlessJson()); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 200 (reply over 64 KiB)"), 1 },
    { "WHIP: answer just over the limit", false,
      [] (SessionRig& r) { whipAnswers (r, justOverTheLimit (zovapi::whipAnswerLimit)); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 200 (reply over 64 KiB)"), 1 },
    { "WHIP: a byte every 300 ms", false, [] (SessionRig& r) { whipAnswers (r, trickle()); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (timed out)"), 1 },
    { "WHIP: stalled past the time-out", false, [] (SessionRig& r) { whipAnswers (r, std::nullopt); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (timed out)"), 1 },
    { "WHIP: gzip transfer coding, 1000 MiB decoded", false,
      [] (SessionRig& r) { whipAnswers (r, transferCoded ("gzip", zovtest::gzipBomb())); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (unsupported transfer coding)"),
      1 },
    { "WHIP: redirect to ftp", false, [] (SessionRig& r) { whipAnswers (r, redirect (307, ftpUrl())); },
      "stream failed: media server refused the stream (307)",
      whipRefused ("WHIP publish -> 307", "media server refused the stream (307)"), 1 },
    { "WHIP: 302 on the POST", false,
      [] (SessionRig& r) { whipAnswers (r, redirect (302, r.service.url() + "/whip/moved")); },
      "stream failed: media server refused the stream (302)",
      whipRefused ("WHIP publish -> 302", "media server refused the stream (302)"), 1 },
    { "WHIP: name server never answers",
      false,
      [] (SessionRig& r) { r.grant ("http://" + deadHost.toStdString() + "/whip"); },
      "stream failed: couldn't reach the media server",
      whipFailure ("WHIP publish -> 0 (timed out)"),
      1,
      {},
      Lookup::neverAnswers },

    // ---- only a whole answer from the server asked is an answer ----
    { "claim: reply cut short before its Content-Length",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, cutBeforeItsLength (200, tokenReply)); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (reply cut short)" } },
    { "claim: chunked reply with no last chunk",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, noLastChunk (200, tokenReply)); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (reply cut short)" } },
    { "claim: disagreeing Content-Length headers",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, disagreeingLengths (200, tokenReply)); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (disagreeing Content-Length)" } },
    { "live/start: reply cut short before its Content-Length", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, cutBeforeItsLength (200, grantingReply (r))); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (reply cut short)", "couldn't start the session") },
    { "live/start: chunked reply with no last chunk", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, noLastChunk (200, grantingReply (r))); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (reply cut short)", "couldn't start the session") },
    { "live/start: disagreeing Content-Length headers", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, disagreeingLengths (200, grantingReply (r))); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (disagreeing Content-Length)",
                    "couldn't start the session") },
    { "WHIP: answer cut short before its Content-Length", false,
      [] (SessionRig& r) { whipAnswers (r, cutBeforeItsLength (201, sdpAnswer)); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (reply cut short)"), 1 },
    { "WHIP: chunked answer with no last chunk", false,
      [] (SessionRig& r) { whipAnswers (r, noLastChunk (201, sdpAnswer)); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (reply cut short)"), 1 },
    { "WHIP: disagreeing Content-Length headers", false,
      [] (SessionRig& r) { whipAnswers (r, disagreeingLengths (201, sdpAnswer)); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (disagreeing Content-Length)"),
      1 },

    // ---- through a proxy: "200 Connection established", then the tunnel fails ----
    { "claim: proxy tunnel closed",
      true,
      [] (SessionRig&) { serviceBehindProxy (zovtest::TestProxy::Tunnel::closes); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (proxy tunnel failed)" } },
    { "claim: proxy tunnel to an untrusted certificate",
      true,
      [] (SessionRig&) { serviceBehindProxy (zovtest::TestProxy::Tunnel::untrustedTls); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 0 in *ms (proxy tunnel failed)" } },
    { "live/start: proxy tunnel closed", false,
      [] (SessionRig&) { serviceBehindProxy (zovtest::TestProxy::Tunnel::closes); }, "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (proxy tunnel failed)", "couldn't start the session") },
    { "live/start: proxy tunnel to an untrusted certificate", false,
      [] (SessionRig&) { serviceBehindProxy (zovtest::TestProxy::Tunnel::untrustedTls); }, "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 0 in *ms (proxy tunnel failed)", "couldn't start the session") },
    { "WHIP: proxy tunnel closed", false,
      [] (SessionRig& r) { whipBehindProxy (r, zovtest::TestProxy::Tunnel::closes); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (proxy tunnel failed)"), 1 },
    { "WHIP: proxy tunnel to an untrusted certificate", false,
      [] (SessionRig& r) { whipBehindProxy (r, zovtest::TestProxy::Tunnel::untrustedTls); },
      "stream failed: couldn't reach the media server", whipFailure ("WHIP publish -> 0 (proxy tunnel failed)"), 1 },

    // ---- reply sizes at the limits, and bytes that are not text ----
    { "claim: many keys at the limit",
      true,
      [] (SessionRig& r) {
          // Many keys filling the limit exactly: read whole, yet refused as an unexpected response
          // and not as too long.
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, zovtest::manyKeys (zovapi::serviceReplyLimit)));
      },
      "unexpected response",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: reply not UTF-8",
      true,
      [] (SessionRig& r)
      { r.service.reply (TestService::claimPath, HttpReply::json (200, "{\"token\":\"zovtok_\xe9\"}")); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: reply holding a NUL",
      true,
      [] (SessionRig& r)
      {
          // The length 30 is given because building from a C string would stop at the NUL: 22
          // bytes of claim, the NUL, then 7 more.
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, std::string ("{\"token\":\"zovtok_nul\"}\0{\"x\":1}", 30)));
      },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "live/start: many keys at the limit", false,
      [] (SessionRig& r) {
          // The same body at the limit for live/start, which refuses it with the same text the
          // claim gives.
          r.service.reply (TestService::startPath,
                           HttpReply::json (200, zovtest::manyKeys (zovapi::serviceReplyLimit)));
      },
      "unexpected response", startFailure ("POST api/plugin/live/start -> 200 in *ms", "unexpected response") },
    { "live/start: reply not UTF-8", false,
      [] (SessionRig& r)
      {
          // Split for the same reason as nonAsciiSession: joined, the hex escape would swallow the
          // following 'a'.
          grantWithRawId (r, "s\xe9"
                             "ance");
      },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "couldn't start the session") },
    { "live/start: reply holding a NUL", false,
      [] (SessionRig& r)
      {
          // Appended as a string of its own, since a NUL inside a literal would end the text
          // there.
          r.service.reply (
              TestService::startPath,
              HttpReply::json (200, std::string (R"({"sessionId":"s","whipUrl":"http://x/","streamKey":"k"})") +
                                        std::string (1, '\0') + "trailing"));
      },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "couldn't start the session") },
    { "live/start: session id at the limit",
      false,
      [] (SessionRig& r) { grantWithRawId (r, longId() = idAtTheLimit (r)); },
      "stream failed: media server refused the stream (403)",
      {},
      1,
      {},
      Lookup::answered,
      Ending::byItself,
      true },

    // ---- a refusal keeps its status whatever its body's size; live/stop counts by its status alone ----
    { "claim: 404 with an HTML page just over the limit",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, errorPage (404, zovapi::serviceReplyLimit + 1)); },
      cantReachZov,
      { "POST api/plugin/pair/claim -> 404 in *ms (reply over 16 KiB)" } },
    { "claim: 404 with a 40,000-byte HTML page, no length",
      true,
      [] (SessionRig& r) { r.service.reply (TestService::claimPath, errorPage (404, 40000, false)); },
      cantReachZov,
      { "POST api/plugin/pair/claim -> 404 in *ms (reply over 16 KiB)" } },
    { "live/start: 401 with a page just over the limit", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, errorPage (401, zovapi::serviceReplyLimit + 1)); },
      expired, startFailure ("POST api/plugin/live/start -> 401 in *ms (reply over 16 KiB)", expired) },
    { "live/start: 401 with a 20,000-byte page, no length", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, errorPage (401, 20000, false)); }, expired,
      startFailure ("POST api/plugin/live/start -> 401 in *ms (reply over 16 KiB)", expired) },
    { "live/start: 500 with a 20,000-byte page", false,
      [] (SessionRig& r) { r.service.reply (TestService::startPath, errorPage (500, 20000)); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 500 in *ms (reply over 16 KiB)", "couldn't start the session") },
    { "WHIP: 403 with a page just over the limit", false,
      [] (SessionRig& r) { whipAnswers (r, errorPage (403, zovapi::whipAnswerLimit + 1)); },
      "stream failed: media server refused the stream (403)",
      whipRefused ("WHIP publish -> 403 (reply over 64 KiB)", "media server refused the stream (403)"), 1 },
    { "WHIP: 403 with a 75,000-byte page, no length", false,
      [] (SessionRig& r) { whipAnswers (r, errorPage (403, 75000, false)); },
      "stream failed: media server refused the stream (403)",
      whipRefused ("WHIP publish -> 403 (reply over 64 KiB)", "media server refused the stream (403)"), 1 },
    { "live/stop: 200 with a body just over the limit", false,
      [] (SessionRig& r) { stopReplies (r, justOverTheLimit()); },
      "stream failed: media server refused the stream (403)",
      stopAnswered ("POST api/plugin/live/stop -> 200 in *ms (reply over 16 KiB)", "ok"), 1 },
    { "live/stop: 200 with a 20,000-byte body, no length", false,
      [] (SessionRig& r) { stopReplies (r, errorPage (200, 20000, false)); },
      "stream failed: media server refused the stream (403)",
      stopAnswered ("POST api/plugin/live/stop -> 200 in *ms (reply over 16 KiB)", "ok"), 1 },
    { "live/stop: 500 with a 20,000-byte body", false, [] (SessionRig& r) { stopReplies (r, errorPage (500, 20000)); },
      "stream failed: media server refused the stream (403)",
      stopAnswered ("POST api/plugin/live/stop -> 500 in *ms (reply over 16 KiB)", "missed (server reaper covers it)"),
      1 },

    // ---- only Unicode text is a reply ----
    { "claim: token with a lone surrogate",
      true,
      [] (SessionRig& r) {
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, R"({"token":"tok-\ud800x","round":{"name":"R"}})"));
      },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: round name with a reversed surrogate pair",
      true,
      [] (SessionRig& r)
      {
          // Both surrogates are present, but in the wrong order: low first, then high.
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, R"({"token":"zovtok_r","round":{"name":"R\udc00\ud800"}})"));
      },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: a member name with a lone surrogate",
      true,
      [] (SessionRig& r)
      { r.service.reply (TestService::claimPath, HttpReply::json (200, R"({"token":"zovtok_m","x\udbff":1})")); },
      "couldn't reach zov",
      { "POST api/plugin/pair/claim -> 200 in *ms" } },
    { "claim: byte-order mark before the reply",
      true,
      [] (SessionRig& r)
      {
          // Joined to a raw literal so the JSON needs no escaping; a reply that opens with these
          // bytes is still taken, and the pairing is stored.
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, "\xef\xbb\xbf"
                                                 R"({"token":"zovtok_bom","round":{"name":"R"}})"));
      },
      "",
      { "POST api/plugin/pair/claim -> 200 in *ms", "pairing stored for \"R\"" },
      0,
      {},
      Lookup::answered,
      Ending::byItself,
      false,
      "zovtok_bom" },
    { "claim: round name as an escaped surrogate pair",
      true,
      [] (SessionRig& r)
      {
          // A valid surrogate pair, escaped: it decodes to one character, which the stored round
          // name keeps.
          r.service.reply (TestService::claimPath,
                           HttpReply::json (200, R"({"token":"zovtok_pair","round":{"name":"\ud83c\udfb5"}})"));
      },
      "",
      { "POST api/plugin/pair/claim -> 200 in *ms",
        juce::String::fromUTF8 ("pairing stored for \"\xf0\x9f\x8e\xb5\"") },
      0,
      {},
      Lookup::answered,
      Ending::byItself,
      false,
      "zovtok_pair" },
    { "live/start: error text with a lone surrogate", false,
      [] (SessionRig& r)
      { r.service.reply (TestService::startPath, HttpReply::json (500, R"({"error":"refused \udfff"})")); },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 500 in *ms", "couldn't start the session") },
    { "live/start: WHIP URL with a lone surrogate", false,
      [] (SessionRig& r)
      {
          // Only the WHIP URL is bad; the rest of the grant is valid.
          r.service.reply (TestService::startPath,
                           HttpReply::json (200, R"({"sessionId":"s","whipUrl":")" + r.service.url() +
                                                     R"(/whip\ud800","streamKey":"k"})"));
      },
      "couldn't start the session",
      startFailure ("POST api/plugin/live/start -> 200 in *ms", "couldn't start the session") },
};

bool holdsControlCharacter (const std::string& s)
{
    // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
    // and pass the test as control characters.
    return std::any_of (s.begin(), s.end(), [] (char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// Every value of the settings file, as its XML reads back, is Unicode text: a character reference may name no
// surrogate either.
bool settingsFileHoldsText()
{
    const auto xml = juce::XmlDocument::parse (zovapi::props().getFile());
    if (xml == nullptr)
        return true; // nothing written yet
    // Every attribute of every top-level element must read back as strict UTF-8.
    for (auto* value : xml->getChildIterator())
        for (int i = 0; i < value->getNumAttributes(); ++i)
            if (! zovtest::isStrictUtf8 (value->getAttributeValue (i).toStdString()))
                return false;
    return true;
}

// The claim on a thread of its own, so that a call ignoring its deadline fails the row instead of hanging it.
std::optional<zovapi::ClaimOutcome> claimWithin (SessionRig& rig, int limitMs)
{
    // Captures nothing, so the task touches no row state even if it outlives the wait.
    auto pending = std::async (std::launch::async, [] { return zovapi::claimPairing ("123456"); });
    if (pending.wait_for (std::chrono::milliseconds (limitMs)) == std::future_status::ready)
        return pending.get();
    // A future from std::async waits for its task when it is destroyed, so without this release a
    // stalled claim would block the return until the service let go.
    rig.service.releaseStalled(); // lets the call end, so the future can go
    return std::nullopt;
}

// Each row gets a fresh rig and is checked on three fronts: what the caller saw and how long it
// took, the attempt's log lines, and every request the service received. The claim runs on a
// thread of its own; go live runs on the engine's.
TEST (HostileService, EveryCallFailsInItsOwnTimeWithItsOwnText)
{
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Declared first in the iteration, so it is destroyed last, after the rig, and the routing
        // ends only once the row is over.
        const ProxyLeftBehind noProxyAfterTheRow;
        // Time from the call's start until the caller had its result; the bound below applies to
        // every row.
        juce::uint32 took = 0;
        std::vector<juce::String> log;
        std::vector<zovtest::HttpRequest> requests;
        std::optional<zovtest::DeadNameServer> nameServer;
        // Without its own name server, a neverAnswers row would look the name up normally and
        // prove nothing.
        if (row.lookup == Lookup::neverAnswers)
            ASSERT_TRUE (nameServer.emplace().ready()) << "no private name server: the row would prove nothing";
        {
            // The rig's scope ends before the log is compared, so its destructor, and with it the
            // session's end, runs inside the row.
            SessionRig rig;
            // Stored before the script, which may overwrite it: the claim rows check that a
            // refused claim leaves this token in place.
            zovapi::storePairing (enginetest::sessionToken, "Test Round");
            row.script (rig);
            // Lines logged before this mark belong to the rig's set-up, not to the attempt.
            const auto mark = rig.log.lines().size();

            const auto started = juce::Time::getMillisecondCounter();
            if (row.claim)
            {
                // 18,000 ms, far past the call's 8,000, so a call that ignores its deadline fails
                // the row instead of hanging the program.
                const auto outcome = claimWithin (rig, callTimeoutMs + 10000);
                took = juce::Time::getMillisecondCounter() - started;
                ASSERT_TRUE (outcome.has_value()) << "the claim outlived its time-out by far";
                // Only rows that set paired expect the claim to succeed.
                EXPECT_EQ (outcome->ok, row.paired != nullptr);
                EXPECT_EQ (outcome->error, row.seen);
                // A refused claim must leave the pairing stored at the start; a successful one
                // replaces it with the row's token.
                const auto stored = zovapi::storedPairing();
                EXPECT_EQ (stored.token, row.paired != nullptr ? juce::String (row.paired) : enginetest::sessionToken)
                    << "a refused claim stored";
                // The round name holds only valid UTF-8, even after a claim that failed, and so
                // does every value written to the settings file.
                EXPECT_TRUE (zovtest::isStrictUtf8 (stored.roundName.toStdString()));
                EXPECT_TRUE (settingsFileHoldsText());
            }
            else
            {
                // Starts going live and returns; the attempt itself runs on the engine's thread.
                rig.engine().goLive (rig.processor->pairing().token);
                if (row.ending != Ending::byItself)
                {
                    // Well into the name lookup; whoever stops the session must not wait for it.
                    std::this_thread::sleep_for (std::chrono::milliseconds (500));
                    // The stop is timed on its own: it must return within 100 ms while the call it
                    // stops is still waiting on the lookup or the service.
                    const auto stopTook = msOnAnotherThread (
                        [&]
                        {
                            if (row.ending == Ending::endSession)
                                rig.engine().endSession();
                            else
                                rig.processor.reset();
                        });
                    std::printf ("[ stop returned ] %-48s %6u ms\n", row.name, stopTook);
                    EXPECT_LT (stopTook, 100u);
                }
                // Null after closingPlugIn rows, which leave no engine to wait for or ask.
                if (rig.processor != nullptr)
                {
                    // 34,000 ms: room for three full call time-outs and 10 s more.
                    EXPECT_TRUE (rig.waitForThreadEnd (3 * callTimeoutMs + 10000));
                    // A call that failed by itself leaves the engine failed; a stopped call leaves
                    // it idle.
                    EXPECT_EQ (rig.engine().state.load(),
                               row.ending == Ending::byItself ? StreamEngine::failed : StreamEngine::idle);
                    // For stopped rows, seen is empty, so the engine must show no status text.
                    EXPECT_EQ (rig.engine().statusText(), row.seen);
                }
                // For stopped rows this also counts the 500 ms wait and the stop.
                took = juce::Time::getMillisecondCounter() - started;
            }
            // Below 10,000 ms: the call's 8,000 ms time-out plus the 2,000 ms margin.
            EXPECT_LT (took, (juce::uint32)callTimeoutMs + margin);

            SessionRig::drainWorker(); // the session's end, if it had one
            const auto all = rig.log.lines();
            log.assign (all.begin() + (std::ptrdiff_t)mark, all.end());
            // Copied out while the rig, and with it the service's record of requests, still
            // exists.
            requests = rig.service.requests();
            EXPECT_TRUE (enginetest::keepsSecrets (log));
            // The rig destroys the processor here, with the engine's handle cancelled on the way.
        }

        // Built after the rig is gone, because a longId row's id, and so its log and its live/stop
        // body, depend on the service's URL, known only while the rig ran.
        auto expectedLog = row.log;
        auto expectedStop = row.stopBody;
        if (row.longId)
        {
            // The length is given explicitly, so the id's bytes are all read as UTF-8.
            const auto id = juce::String::fromUTF8 (longId().data(), (int)longId().size());
            expectedLog =
                goLiveLog ({ "POST api/plugin/live/start -> 200 in *ms", "liveStart ok: session=" + id,
                             "WHIP publish -> 403", "connect failed: media server refused the stream (403)",
                             "POST api/plugin/live/stop -> 200 in *ms", "goodbye: live/stop ok session=" + id });
            // live/stop's body exactly as it is expected to arrive, with CR LF line ends and a
            // two-space indent.
            expectedStop = "{\r\n  \"sessionId\": \"" + longId() + "\"\r\n}";
        }
        // Both sides are sorted, so lines written from different threads may arrive in any order.
        EXPECT_EQ (sorted (enginetest::normalised (log)), sorted (expectedLog));
        // Every log line must be strict UTF-8, even when a reply held invalid bytes or lone
        // surrogates.
        for (const auto& line : log)
            EXPECT_TRUE (zovtest::isStrictUtf8 (line.toStdString())) << line;
        int stops = 0;
        for (const auto& r : requests)
        {
            // Every request is a POST: a redirect that was followed would show up here as another
            // method.
            EXPECT_EQ (r.method, "POST") << r.head;
            // The header that a CR LF in a token or stream key would smuggle in if it were copied
            // into a request.
            EXPECT_EQ (r.headerCount ("X-Injected"), 0) << r.head;
            // A value from the service could add a second Authorization line; one is the most any
            // request may carry.
            EXPECT_LE (r.headerCount ("Authorization"), 1) << r.head;
            for (const auto& [name, value] : r.headers)
                EXPECT_FALSE (holdsControlCharacter (value) || ! zovtest::isStrictUtf8 (value)) << name;
            if (r.path == TestService::stopPath)
            {
                ++stops;
                // The body must be a JSON object in valid UTF-8, whatever id the service handed
                // out.
                EXPECT_TRUE (zovtest::isStrictUtf8 (r.body)) << r.body;
                EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (r.body.data(), (int)r.body.size())).isObject());
                // An empty expectedStop checks only that the body is a JSON object.
                if (! expectedStop.empty())
                    EXPECT_EQ (r.body, expectedStop);
            }
        }
        // Counted over every request, so a second live/stop fails the row as surely as a missing
        // one.
        EXPECT_EQ (stops, row.liveStops);
        // A zero time-out only polls the listener: 0 means no connection is waiting to be
        // accepted, and 1 means one arrived.
        EXPECT_EQ (ftpTrap().waitUntilReady (true, 0), 0) << "a redirect was followed to ftp";

        std::printf ("[ time to fail ] %-48s %6u ms\n", row.name, took);
    }
}

// A media server's address with a token in its query: the request line keeps the query, the body is the
// offer alone, and a real receiver behind that address takes it and the session goes live.
TEST (HostileService, AWhipUrlWithAQueryGoesLive)
{
    SessionRig rig;
    zovapi::storePairing (enginetest::sessionToken, "Test Round");
    rig.startPeer ("whip_aiortc.py");

    // A query with a percent-encoded '+'; the handler is registered under the whole target, query
    // included.
    const std::string target = "/whip/abc?session=s1&sig=a%2Bb";
    rig.service.handle (target,
                        [&rig] (const zovtest::HttpRequest& r) -> std::optional<HttpReply>
                        {
                            // Forwards the offer to the real receiver, with the stream key as its
                            // bearer token, then relays the receiver's status and answer.
                            const auto answer =
                                rtctest::httpPost (rig.peer->host(), rig.peer->port(), "/whip/endpoint", r.body,
                                                   { "Content-Type: application/sdp",
                                                     "Authorization: Bearer " + std::string (enginetest::streamKey) });
                            return HttpReply{ answer.status, { { "Content-Type", "application/sdp" } }, answer.body };
                        });
    // The grant sends WHIP to the query-bearing target on the service, which relays it to the
    // receiver.
    rig.grant (rig.service.url() + target);

    rig.engine().goLive (rig.processor->pairing().token);
    ASSERT_TRUE (rig.waitForState (StreamEngine::live)) << rig.engine().statusText();

    const auto published = rig.service.requests (target);
    ASSERT_EQ (published.size(), 1u);
    EXPECT_EQ (published[0].method, "POST");
    EXPECT_EQ (published[0].header ("Content-Type"), "application/sdp");
    // rfind from position 0 can only match at the start: a starts-with check.
    EXPECT_EQ (published[0].body.rfind ("v=0\r\n", 0), 0u) << "the body does not begin with the offer";
    // The length sent matches the body exactly, so nothing else travelled along with the offer.
    EXPECT_EQ (published[0].header ("Content-Length"), std::to_string (published[0].body.size()));

    // Ending the session lets the receiver finish, so its record of the offer can be read.
    rig.engine().endSession();
    EXPECT_TRUE (rig.waitForThreadEnd());
    SessionRig::drainWorker();
    // The receiver got the very bytes the service recorded.
    EXPECT_EQ (rig.peer->finish()["offer"].get<std::string>(), published[0].body);
}

// A server that offers HTTP/2 and there ends each reply with a stream reset (NO_ERROR) in the middle of a body
// of no announced length, which libcurl would take as the body's end. Both the service's calls and the WHIP
// request speak HTTP/1.1 only, offer nothing else, and read that server's whole reply.
TEST (HostileService, AServerOfferingHttp2IsSpokenToInHttp11Only)
{
    // A claim reply that would store a pairing, so the claim below succeeds only if the whole
    // reply is read.
    std::string reply = R"({"token":"zovtok_h2","round":{"name":"H2 Round"},"workspaceName":"W"})";
    // Padded with trailing spaces to 108 bytes; JSON allows the whitespace, so the reply still
    // parses.
    reply.resize (108, ' ');
    zovtest::TestH2Server server (reply, 60);
    // With the certificate trusted, the requests get past TLS and reach the server's reply,
    // instead of failing at the handshake.
    const zovtest::TrustedCertificate trust (server.certificatePem());
    ASSERT_TRUE (trust.ready()) << "the test certificate could not be trusted: the test would prove nothing";

    SessionRig rig;
    // Called directly, with no Inflight and under WHIP's answer limit, the way a WHIP request
    // would be.
    const auto whip = zovapi::performBoundedRequest (
        { server.url() + "/whip", { "Content-Type: application/sdp" }, "v=0\r\n", 8000, zovapi::whipAnswerLimit },
        nullptr);
    EXPECT_EQ (whip.ending, zovapi::RequestOutcome::Ending::answered);
    EXPECT_EQ (whip.status, 200);
    // A body cut at the stream reset would be shorter than reply.
    EXPECT_EQ (whip.body, reply) << "a body of " << whip.body.size() << " bytes taken as the answer";

    // The same server now stands in for the service, so claimPairing's request meets the same
    // resets.
    zovapi::props().setValue ("baseUrl", juce::String (server.url()));
    const auto claimed = zovapi::claimPairing ("123456");
    EXPECT_TRUE (claimed.ok) << claimed.error;
    // Only a whole reply could have stored this token.
    EXPECT_EQ (zovapi::storedPairing().token, "zovtok_h2");

    // The server records a connection once it has let go of it.
    auto connections = server.connections();
    // Polls at most 100 times, 50 ms apart: up to 5 s for both connections to be recorded.
    for (int i = 0; i < 100 && connections.size() < 2; ++i, connections = server.connections())
        std::this_thread::sleep_for (50ms);
    ASSERT_EQ (connections.size(), 2u);
    for (const auto& c : connections)
    {
        // One connection per request, each having offered http/1.1 alone and spoken it.
        EXPECT_EQ (c.offered, std::vector<std::string>{ "http/1.1" });
        EXPECT_EQ (c.spoken, "http/1.1");
        EXPECT_TRUE (c.answered);
    }
}
} // namespace

int main (int argc, char** argv)
{
    enginetest::enterTestNamespace (argc, argv);
    // Before any thread starts, so that the whole program shares the mounts of its own.
    if (! zovtest::privateMounts())
    {
        std::perror ("no mount namespace of its own");
        // Exit code 2, distinct from the 0 or 1 of RUN_ALL_TESTS, marks a set-up in which the
        // tests could not run.
        return 2;
    }
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
