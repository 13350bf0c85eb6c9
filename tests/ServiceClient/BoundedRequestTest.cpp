// The one bounded request path, against the test service on loopback: what it does with redirects, transfer
// codings, a URL's query, replies that never arrive whole and proxies whose tunnels fail, and the guard that
// keeps a cancelled handle from sending anything.

#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestProxy.h"
#include "fixtures/TestService.h"
#include "support/GzipBomb.h"

#include <curl/curlver.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace
{
using zovapi::BoundedPost;
using zovapi::RequestOutcome;
using zovtest::HttpReply;
using zovtest::TestService;
using Ending = RequestOutcome::Ending;

const std::string offer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

BoundedPost postTo (const std::string& url, int timeoutMs = 4000)
{
    return { url, { "Content-Type: application/sdp", "Authorization: Bearer zovtok_bounded" }, offer, timeoutMs };
}

HttpReply redirect (int status, const std::string& location)
{
    return { status, { { "Location", location } }, "moved" };
}

struct BoundedRequest : ::testing::Test
{
    TestService service;
};

// Only a 307 or 308 keeps the POST and its body; the credential goes to the origin it was meant for only.
TEST_F (BoundedRequest, RedirectsAreFollowedOnlyWhereThePostSurvivesThem)
{
    TestService elsewhere;
    juce::StreamingSocket ftpServer;
    ASSERT_TRUE (ftpServer.createListener (0, "127.0.0.1"));
    const auto ftpUrl = "ftp://127.0.0.1:" + std::to_string (ftpServer.getBoundPort()) + "/file";
    service.reply ("/moved", HttpReply::json (200, "{}"));
    elsewhere.reply ("/moved", HttpReply::json (200, "{}"));

    struct Case
    {
        const char* name;
        HttpReply reply;
        int status;          // what the call ends with
        TestService* target; // where a followed redirect lands; nullptr: nothing is followed
        bool credentialFollows;
    };
    const Case cases[] = {
        { "307 on the same service", redirect (307, service.url() + "/moved"), 200, &service, true },
        { "308 on the same service", redirect (308, service.url() + "/moved"), 200, &service, true },
        { "307 given as a path", redirect (307, "/moved"), 200, &service, true },
        { "307 to another origin", redirect (307, elsewhere.url() + "/moved"), 200, &elsewhere, false },
        { "301", redirect (301, service.url() + "/moved"), 301, nullptr, false },
        { "302", redirect (302, service.url() + "/moved"), 302, nullptr, false },
        { "303", redirect (303, service.url() + "/moved"), 303, nullptr, false },
        { "302 to ftp", redirect (302, ftpUrl), 302, nullptr, false },
        { "307 to ftp", redirect (307, ftpUrl), 307, nullptr, false },
        { "307 to a file", redirect (307, "file:///etc/hostname"), 307, nullptr, false },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reply ("/whip", c.reply);
        const auto before = service.requests ("/moved").size() + elsewhere.requests ("/moved").size();

        const auto outcome = zovapi::performBoundedRequest (postTo (service.url() + "/whip"), nullptr);
        EXPECT_EQ (outcome.ending, Ending::answered);
        EXPECT_EQ (outcome.status, c.status);

        const auto movedHere = service.requests ("/moved"), movedThere = elsewhere.requests ("/moved");
        EXPECT_EQ (movedHere.size() + movedThere.size(), before + (c.target != nullptr ? 1 : 0));
        if (c.target != nullptr)
        {
            const auto r = c.target->requests ("/moved").back();
            EXPECT_EQ (r.method, "POST");
            EXPECT_EQ (r.body, offer);
            EXPECT_EQ (r.header ("Content-Type"), "application/sdp");
            EXPECT_EQ (r.headerCount ("Authorization"), c.credentialFollows ? 1 : 0);
        }
        EXPECT_EQ (ftpServer.waitUntilReady (true, 0), 0) << "a connection reached the ftp address";
    }
}

TEST_F (BoundedRequest, ARedirectLoopEndsWithItsOwnAnswer)
{
    service.reply ("/loop", redirect (307, "/loop"));
    const auto outcome = zovapi::performBoundedRequest (postTo (service.url() + "/loop"), nullptr);
    EXPECT_EQ (outcome.ending, Ending::answered);
    EXPECT_EQ (outcome.status, 307);
    EXPECT_EQ (service.requests ("/loop").size(), 1u + zovapi::maxRedirects);
}

// The limit counts the bytes that arrive: a transfer coding libcurl would undo first fails the call, and a
// content coding is not undone at all.
TEST_F (BoundedRequest, NothingIsDecodedBeforeTheLimitCounts)
{
    // A limit that holds the compressed bytes, so that only decoding could take the reply over it.
    constexpr int limit = 1 << 20;
    const auto& bomb = zovtest::gzipBomb();
    ASSERT_LT (bomb.size(), (size_t)limit);

    const auto encoded = [&] (const char* header, const char* coding, const std::string& body)
    {
        HttpReply reply{ 200, { { "Content-Type", "application/json" }, { header, coding } }, body };
        reply.withoutLength = true;
        return reply;
    };
    struct Case
    {
        const char* name;
        HttpReply reply;
        Ending ending;
        int status;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        { "gzip transfer coding", encoded ("Transfer-Encoding", "gzip", bomb), Ending::badCoding, 0, "" },
        { "gzip, then chunked", encoded ("Transfer-Encoding", "gzip, chunked", bomb), Ending::badCoding, 0, "" },
        { "deflate transfer coding", encoded ("Transfer-Encoding", "deflate", bomb), Ending::badCoding, 0, "" },
        { "chunked", encoded ("Transfer-Encoding", "chunked", "7\r\n{\"a\":1}\r\n0\r\n\r\n"), Ending::answered, 200,
          "{\"a\":1}" },
        // Decoded, it would be far over the limit: answered means it was not.
        { "gzip content coding", encoded ("Content-Encoding", "gzip", bomb), Ending::answered, 200, std::nullopt },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reply ("/coded", c.reply);
        auto post = postTo (service.url() + "/coded");
        post.replyLimit = limit;
        const auto outcome = zovapi::performBoundedRequest (post, nullptr);
        EXPECT_EQ (outcome.ending, c.ending);
        EXPECT_EQ (outcome.status, c.status);
        if (c.body)
            EXPECT_EQ (outcome.body, *c.body);
    }
}

// A WHIP URL with a token in its query, and a base URL with a query of its own: the query stays on the
// request line, the body is exactly what was given.
TEST_F (BoundedRequest, AQueryStaysInTheUrl)
{
    const std::string target = "/whip/abc?session=s1&sig=a%2Bb&empty=&flag";
    service.reply (target, HttpReply::json (201, "{}"));
    const auto outcome = zovapi::performBoundedRequest (postTo (service.url() + target), nullptr);
    EXPECT_EQ (outcome.status, 201);
    ASSERT_EQ (service.requests (target).size(), 1u);
    EXPECT_EQ (service.requests (target)[0].body, offer);

    const std::string serviceTarget = "/zov?tenant=a%2Bb/api/plugin/live/stop";
    service.reply (serviceTarget, HttpReply::json (200, "{}"));
    zovapi::props().setValue ("baseUrl", juce::String (service.url() + "/zov?tenant=a%2Bb"));
    int status = 0;
    zovapi::postJson (TestService::stopPath, zovtest::jsonObject ({ { "sessionId", "s1" } }), {}, status, 4000,
                      nullptr);
    EXPECT_EQ (status, 200);
    ASSERT_EQ (service.requests (serviceTarget).size(), 1u);
    EXPECT_EQ (service.requests (serviceTarget)[0].body, "{\r\n  \"sessionId\": \"s1\"\r\n}");
}

// The guard itself, past every earlier check of the callers: a handle cancelled before the request is made
// sends nothing, and nothing is left published in it.
TEST_F (BoundedRequest, AHandleCancelledBeforehandSendsNothing)
{
    zovapi::Inflight inflight;
    inflight.cancelled = true;
    const auto outcome = zovapi::performBoundedRequest (postTo (service.url() + "/whip"), &inflight);
    EXPECT_EQ (outcome.ending, Ending::notMade);
    EXPECT_EQ (outcome.status, 0);
    EXPECT_EQ (inflight.stream, nullptr);

    // A request that is made reaches the service, so the silence above is the guard's doing.
    inflight.cancelled = false;
    EXPECT_EQ (zovapi::performBoundedRequest (postTo (service.url() + "/whip"), &inflight).status, 404);
    EXPECT_EQ (service.requests().size(), 1u);
}

// The request on the wire is the one services have always seen: the same header lines, in the same order.
TEST_F (BoundedRequest, TheHeaderLinesAreTheSameAsEver)
{
    zovapi::props().setValue ("baseUrl", juce::String (service.url()));
    int status = 0;
    zovapi::postJson (TestService::startPath, zovtest::jsonObject ({}), "zovtok_wire", status, 4000, nullptr);
    zovapi::performBoundedRequest (postTo (service.url() + "/whip"), nullptr);

    const auto port = std::to_string (service.port());
    const auto start = service.requests (TestService::startPath), whip = service.requests ("/whip");
    ASSERT_EQ (start.size(), 1u);
    ASSERT_EQ (whip.size(), 1u);
    EXPECT_EQ (start[0].head, "POST /api/plugin/live/start HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                  "\r\nUser-Agent: curl/" LIBCURL_VERSION "\r\nAccept: */*\r\n"
                                  "Content-Type: application/json\r\nAuthorization: Bearer zovtok_wire\r\n"
                                  "Content-length: 4\r\n\r\n");
    EXPECT_EQ (whip[0].head, "POST /whip HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                 "\r\nUser-Agent: curl/" LIBCURL_VERSION
                                 "\r\nAccept: */*\r\nContent-Type: application/sdp\r\n"
                                 "Authorization: Bearer zovtok_bounded\r\nContent-length: " +
                                 std::to_string (offer.size()) + "\r\n\r\n");
}

// ---- only a whole answer from the server asked is an answer ------------------------------------------------

// A claim reply that would store a pairing, were it taken as it arrived.
const std::string tokenReply = R"({"token":"tok"})";

// Exactly these header lines, this body, then the connection closed.
HttpReply raw (zovtest::HeaderList headers, std::string body)
{
    HttpReply reply{ 200, std::move (headers), std::move (body) };
    reply.withoutLength = true;
    return reply;
}

TEST_F (BoundedRequest, OnlyAReplyThatArrivedWholeIsAnAnswer)
{
    const auto length = std::to_string (tokenReply.size());
    struct Case
    {
        const char* name;
        HttpReply reply;
        Ending ending;
        int status;
        juce::String body;
    };
    const Case cases[] = {
        { "closed before its Content-Length", raw ({ { "Content-Length", "40" } }, tokenReply), Ending::cutShort, 0,
          "" },
        { "chunked with no last chunk", raw ({ { "Transfer-Encoding", "chunked" } }, "f\r\n" + tokenReply + "\r\n"),
          Ending::cutShort, 0, "" },
        { "a chunk closed before its size", raw ({ { "Transfer-Encoding", "chunked" } }, "40\r\n" + tokenReply),
          Ending::cutShort, 0, "" },
        { "two Content-Lengths that disagree",
          raw ({ { "Content-Length", "40" }, { "Content-Length", length } }, tokenReply), Ending::badLength, 0, "" },
        { "a Content-Length list that disagrees", raw ({ { "Content-Length", length + ", 40" } }, tokenReply),
          Ending::badLength, 0, "" },
        // Repeats of one length are one length.
        { "the same Content-Length twice",
          raw ({ { "Content-Length", length }, { "Content-Length", length } }, tokenReply), Ending::answered, 200,
          tokenReply },
        { "the same Content-Length listed twice", raw ({ { "Content-Length", length + ", " + length } }, tokenReply),
          Ending::answered, 200, tokenReply },
        // With no length at all, the close is the body's end as HTTP/1.1 has it: a whole answer.
        { "no length, ended by the close", raw ({}, tokenReply), Ending::answered, 200, tokenReply },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reply ("/claim", c.reply);
        const auto outcome = zovapi::performBoundedRequest (postTo (service.url() + "/claim"), nullptr);
        EXPECT_EQ (outcome.ending, c.ending);
        EXPECT_EQ (outcome.status, c.status);
        EXPECT_EQ (outcome.body, c.body);
    }
}

struct ThroughAProxy : ::testing::Test
{
    zovtest::TestProxy proxy;
    const zovtest::ProxiedHttps routed{ proxy };
    // Never looked up: the proxy is asked for it, so a call that got anywhere went through the tunnel.
    const std::string url = "https://zov.proxied.test/api/plugin/pair/claim";
};

// The proxy's answer to the tunnel request is its own, not the service's: a "200 Connection established" and
// then a tunnel that fails is no answer at all, and neither is a refusal.
TEST_F (ThroughAProxy, AFailedTunnelIsNoAnswer)
{
    using Tunnel = zovtest::TestProxy::Tunnel;
    const std::pair<Tunnel, const char*> tunnels[] = { { Tunnel::closes, "granted, then closed" },
                                                       { Tunnel::untrustedTls, "granted, untrusted certificate" },
                                                       { Tunnel::refused, "refused with 403" } };
    for (const auto& [tunnel, name] : tunnels)
    {
        SCOPED_TRACE (name);
        proxy.afterGrant (tunnel);
        const auto before = proxy.tunnels().size();

        const auto outcome = zovapi::performBoundedRequest (postTo (url), nullptr);
        EXPECT_EQ (outcome.ending, Ending::tunnelFailed);
        EXPECT_EQ (outcome.status, 0);
        EXPECT_EQ (outcome.body, "");
        ASSERT_EQ (proxy.tunnels().size(), before + 1) << "the request did not go through the proxy";
        EXPECT_EQ (proxy.tunnels().back(), "zov.proxied.test:443");
    }
}

// A tunnel granted and then silent: a time-out stays a time-out, and a cancel ends the call with no status, as
// a cancel before any response does.
TEST_F (ThroughAProxy, ASilentTunnelTimesOutOrIsCancelledWithNoStatus)
{
    proxy.afterGrant (zovtest::TestProxy::Tunnel::stalls);

    const auto timedOut = zovapi::performBoundedRequest (postTo (url, 1000), nullptr);
    EXPECT_EQ (timedOut.ending, Ending::timedOut);
    EXPECT_EQ (timedOut.status, 0);

    zovapi::Inflight inflight;
    auto pending =
        std::async (std::launch::async, [&] { return zovapi::performBoundedRequest (postTo (url, 60000), &inflight); });
    // Well past the grant, which arrives at once.
    for (int i = 0; i < 100 && proxy.tunnels().size() < 2; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    ASSERT_EQ (proxy.tunnels().size(), 2u);
    std::this_thread::sleep_for (std::chrono::milliseconds (300));

    inflight.cancelled = true;
    {
        const juce::ScopedLock sl (inflight.lock);
        if (inflight.stream != nullptr)
            inflight.stream->cancel();
    }
    ASSERT_EQ (pending.wait_for (std::chrono::seconds (30)), std::future_status::ready);
    const auto cancelled = pending.get();
    EXPECT_EQ (cancelled.ending, Ending::noAnswer);
    EXPECT_EQ (cancelled.status, 0);
}
} // namespace
