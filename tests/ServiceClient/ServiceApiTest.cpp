// What postJson puts on the wire and what it makes of the replies, against the test service on loopback.

#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

namespace
{
using zovtest::HttpReply;
using zovtest::TestService;

struct Call
{
    int status = -1;
    juce::var result;
    std::vector<juce::String> log;
};

Call post (const juce::String& path, const juce::var& body, const juce::String& token = {},
           zovapi::Inflight* inflight = nullptr)
{
    const auto mark = zovtest::RunLog::instance().mark();
    Call c;
    c.result = zovapi::postJson (path, body, token, c.status, 8000, inflight);
    c.log = zovtest::RunLog::instance().since (mark);
    return c;
}

juce::var emptyObject()
{
    return zovtest::jsonObject ({});
}

void setBaseUrl (const juce::String& url)
{
    zovapi::props().setValue ("baseUrl", url);
}

struct ServiceApi : ::testing::Test
{
    TestService service;
    void SetUp() override { setBaseUrl (service.url()); }
};

// ---- wire format ---------------------------------------------------------------------------------------------

TEST_F (ServiceApi, StartSendsTheEmptyObjectWithContentTypeAndBearerToken)
{
    const auto c = post (TestService::startPath, emptyObject(), "zovtok_start");
    EXPECT_EQ (c.status, 200);

    const auto r = service.waitForRequest (TestService::startPath);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->method, "POST");
    EXPECT_EQ (r->body, "{\r\n}");
    EXPECT_EQ (r->headerCount ("Content-Type"), 1);
    EXPECT_EQ (r->header ("Content-Type"), "application/json");
    EXPECT_EQ (r->headerCount ("Authorization"), 1);
    EXPECT_EQ (r->header ("Authorization"), "Bearer zovtok_start");
    EXPECT_EQ (r->header ("Content-Length"), std::to_string (r->body.size()));
}

TEST_F (ServiceApi, StopSendsOneMemberLineAndNoAuthorizationWithoutToken)
{
    post (TestService::stopPath, zovtest::jsonObject ({ { "sessionId", "session-1" } }));

    const auto r = service.waitForRequest (TestService::stopPath);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->body, "{\r\n  \"sessionId\": \"session-1\"\r\n}");
    EXPECT_EQ (r->header ("Content-Type"), "application/json");
    EXPECT_EQ (r->headerCount ("Authorization"), 0);
}

TEST_F (ServiceApi, MembersKeepTheirOrderAndCommasAndEscapes)
{
    post ("/any", zovtest::jsonObject ({ { "zeta", "a \"q\" \\ b" }, { "alpha", 5 }, { "mid", true } }));

    const auto r = service.waitForRequest ("/any");
    ASSERT_TRUE (r);
    EXPECT_EQ (r->body, "{\r\n  \"zeta\": \"a \\\"q\\\" \\\\ b\",\r\n  \"alpha\": 5,\r\n  \"mid\": true\r\n}");
}

// ---- base URL ------------------------------------------------------------------------------------------------

TEST_F (ServiceApi, AbsentOrBlankBaseUrlMeansTheHttpsDefault)
{
    for (auto stored : { "", "   ", " \t " })
    {
        setBaseUrl (stored);
        EXPECT_EQ (zovapi::baseUrl(), "https://zov.live") << "stored: '" << stored << "'";
    }
    zovapi::props().removeValue ("baseUrl");
    EXPECT_EQ (zovapi::baseUrl(), "https://zov.live");
}

TEST_F (ServiceApi, BaseUrlIsTrimmedAndKeepsAPathOfItsOwn)
{
    const auto origin = juce::String (service.url());
    struct Case
    {
        juce::String stored, base, requestPath, loggedPath;
    };
    const Case cases[] = {
        { "  " + origin + "//  ", origin, "/api/plugin/live/stop", "api/plugin/live/stop" },
        { origin + "/", origin, "/api/plugin/live/stop", "api/plugin/live/stop" },
        { origin + "/zov//", origin + "/zov", "/zov/api/plugin/live/stop", "zov/api/plugin/live/stop" },
        { origin.replace ("http://", "HTTP://"), origin.replace ("http://", "HTTP://"), "/api/plugin/live/stop",
          "api/plugin/live/stop" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        service.reply (c.requestPath.toStdString(), HttpReply::json (200, "{}"));
        setBaseUrl (c.stored);
        EXPECT_EQ (zovapi::baseUrl(), c.base);

        const auto n = (int)service.requests (c.requestPath.toStdString()).size() + 1;
        const auto call = post (TestService::stopPath, emptyObject());
        EXPECT_EQ (call.status, 200);
        EXPECT_TRUE (service.waitForRequest (c.requestPath.toStdString(), n));
        ASSERT_EQ (call.log.size(), 1u);
        EXPECT_TRUE (call.log[0].startsWith ("POST " + c.loggedPath + " -> 200 in ")) << call.log[0];
        EXPECT_TRUE (call.log[0].endsWith ("ms")) << call.log[0];
    }
}

TEST_F (ServiceApi, BaseUrlThatIsNotHttpIsRefusedWithoutARequest)
{
    const auto port = juce::String (service.port());
    const juce::String refused[] = { "//",
                                     " /// ",
                                     "file:///etc/passwd",
                                     "ftp://127.0.0.1:" + port,
                                     "gopher://127.0.0.1:" + port,
                                     "127.0.0.1:" + port,
                                     "/api" };
    for (auto& stored : refused)
    {
        SCOPED_TRACE (stored);
        setBaseUrl (stored);
        const auto c = post (TestService::startPath, emptyObject(), "zovtok_refused");
        EXPECT_EQ (c.status, 0);
        EXPECT_TRUE (c.result.isVoid());
        ASSERT_EQ (c.log.size(), 1u);
        EXPECT_EQ (c.log[0], "POST api/plugin/live/start refused: the base URL in the settings is not an http or "
                             "https URL");
    }
    EXPECT_EQ (zovapi::baseUrl(), "/api"); // only spaces and slashes were dropped
    setBaseUrl ("//");
    EXPECT_EQ (zovapi::baseUrl(), "");
    EXPECT_TRUE (service.requests().empty());
}

// ---- status and body -----------------------------------------------------------------------------------------

TEST_F (ServiceApi, EveryStatusIsReturnedAndEveryBodyParsed)
{
    enum class Kind
    {
        object,
        array,
        none
    };
    struct Case
    {
        const char* name;
        HttpReply reply;
        Kind kind;
    };
    const Case cases[] = {
        { "200 object", HttpReply::json (200, R"({"sessionId":"s"})"), Kind::object },
        { "404 object", HttpReply::json (404, R"({"error":"no such code"})"), Kind::object },
        { "500 object", HttpReply::json (500, R"({"error":"boom"})"), Kind::object },
        { "200 array", HttpReply::json (200, "[1,2]"), Kind::array },
        { "500 html", HttpReply::html (500, "<html><body>Internal Server Error</body></html>"), Kind::none },
        { "200 empty", HttpReply::json (200, ""), Kind::none },
        { "200 broken", HttpReply::json (200, R"({"sessionId": )"), Kind::none },
        { "200 scalar", HttpReply::json (200, "42"), Kind::none },
        { "401 empty", HttpReply{ 401, {}, "" }, Kind::none },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reply (TestService::startPath, c.reply);
        const auto call = post (TestService::startPath, emptyObject(), "zovtok_status");
        EXPECT_EQ (call.status, c.reply.status);
        EXPECT_EQ (call.result.getDynamicObject() != nullptr, c.kind == Kind::object);
        EXPECT_EQ (call.result.isArray(), c.kind == Kind::array);
        EXPECT_EQ (call.result.isVoid(), c.kind == Kind::none);
        ASSERT_EQ (call.log.size(), 1u);
        EXPECT_TRUE (call.log[0].startsWith ("POST api/plugin/live/start -> " + juce::String (c.reply.status) + " in "))
            << call.log[0];
    }
}

TEST_F (ServiceApi, ErrorObjectReachesTheCaller)
{
    service.reply (TestService::startPath, HttpReply::json (401, R"({"error":"token revoked"})"));
    const auto c = post (TestService::startPath, emptyObject(), "zovtok_revoked");
    EXPECT_EQ (c.status, 401);
    EXPECT_EQ (c.result["error"].toString(), "token revoked");
}

TEST_F (ServiceApi, RefusedPortGivesStatusZeroAndOneLine)
{
    setBaseUrl (TestService::refusedUrl());
    const auto c = post (TestService::startPath, emptyObject(), "zovtok_refused_port");
    EXPECT_EQ (c.status, 0);
    EXPECT_TRUE (c.result.isVoid());
    ASSERT_EQ (c.log.size(), 1u);
    EXPECT_TRUE (c.log[0].startsWith ("POST api/plugin/live/start -> 0 in ")) << c.log[0];
    EXPECT_FALSE (c.log[0].endsWith (" (cancelled)"));
}

TEST_F (ServiceApi, UncancelledInflightIsClearedAndNotMarked)
{
    zovapi::Inflight inflight;
    const auto c = post (TestService::stopPath, emptyObject(), {}, &inflight);
    EXPECT_EQ (c.status, 200);
    EXPECT_EQ (inflight.stream, nullptr);
    ASSERT_EQ (c.log.size(), 1u);
    EXPECT_FALSE (c.log[0].contains ("cancelled"));
}
} // namespace
