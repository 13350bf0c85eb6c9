// The one bounded request path, against the test service on loopback: what it does with redirects, transfer
// codings and a URL's query, and the guard that keeps a cancelled handle from sending anything.

#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"
#include "support/GzipBomb.h"

#include <curl/curlver.h>

#include <gtest/gtest.h>

#include <optional>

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
} // namespace
