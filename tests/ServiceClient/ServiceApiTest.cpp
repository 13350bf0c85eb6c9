// What postJson puts on the wire and what it makes of the replies, against the test service on loopback.

#include "ServiceClient/BoundedRequest.h"
#include "ServiceClient/JsonBody.h"
#include "ServiceClient/JsonReply.h"
#include "ServiceClient/ReplyShapes.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"
#include "support/StrictUtf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace
{
using zovtest::HttpReply;
using zovtest::TestService;

// Call holds what one postJson call gives back: the status it reported, the parsed reply, and the
// log lines it wrote. status starts at -1, so a call that never set it would show.
struct Call
{
    int status = -1;
    juce::var result;
    std::vector<juce::String> log;
};

// post marks the run log, calls postJson, and keeps only the lines logged since the mark. By
// default it sends no token, passes no Inflight and uses an 8000 ms timeout.
Call post (const juce::String& path, const juce::var& body, const juce::String& token = {},
           zovapi::Inflight* inflight = nullptr, int timeoutMs = 8000)
{
    const auto mark = zovtest::RunLog::instance().mark();
    Call c;
    c.result = zovapi::postJson (path, body, token, c.status, timeoutMs, inflight);
    c.log = zovtest::RunLog::instance().since (mark);
    return c;
}

juce::var emptyObject()
{
    return zovtest::jsonObject ({});
}

// levels openings around inner, each closed again.
std::string nested (const std::string& open, const std::string& close, int levels, const std::string& inner = {})
{
    // Example: nested("[", "]", 2) gives "[[]]". nested("{\"a\":", "}", 1, "[]") gives {"a":[]},
    // so 63 object levels around "[]" make 64 levels in all.
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += close;
    return text;
}

// As deep as a reply within the limit can open arrays.
// An object of n members.
std::string members (int n)
{
    // Example: members(2) gives {"k0":0,"k1":1}.
    std::string json = "{";
    for (int i = 0; i < n; ++i)
        json += (i == 0 ? "\"k" : ",\"k") + std::to_string (i) + "\":" + std::to_string (i);
    return json + "}";
}

// n items of an array, without its brackets.
std::string manyItems (int n)
{
    // Example: manyItems(3) gives "0,1,2". Any n below 2, zero included, still gives "0".
    std::string items = "0";
    for (int i = 1; i < n; ++i)
        items += "," + std::to_string (i);
    return items;
}

// This reply is exactly the service's limit in length, made only of '[', so it opens as deep as
// any reply within the limit can and never closes.
const std::string nestingBomb (zovapi::serviceReplyLimit, '[');

void setBaseUrl (const juce::String& url)
{
    zovapi::props().setValue ("baseUrl", url);
}

// Each test gets its own service, with baseUrl pointed at it.
struct ServiceApi : ::testing::Test
{
    TestService service;
    void SetUp() override { setBaseUrl (service.url()); }
};

// ---- wire format ---------------------------------------------------------------------------------------------

TEST_F (ServiceApi, StartSendsTheEmptyObjectWithContentTypeAndBearerToken)
{
    // The empty object goes out as "{\r\n}". Content-Type and Authorization must each appear
    // exactly once, and Content-Length must equal the body's byte count.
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
    // With no token, Authorization is left out entirely rather than sent empty.
    post (TestService::stopPath, zovtest::jsonObject ({ { "sessionId", "session-1" } }));

    const auto r = service.waitForRequest (TestService::stopPath);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->body, "{\r\n  \"sessionId\": \"session-1\"\r\n}");
    EXPECT_EQ (r->header ("Content-Type"), "application/json");
    EXPECT_EQ (r->headerCount ("Authorization"), 0);
}

TEST_F (ServiceApi, MembersKeepTheirOrderAndCommasAndEscapes)
{
    // Members are written in insertion order, not sorted: zeta comes before alpha. Quotes and
    // backslashes are escaped.
    post ("/any", zovtest::jsonObject ({ { "zeta", "a \"q\" \\ b" }, { "alpha", 5 }, { "mid", true } }));

    const auto r = service.waitForRequest ("/any");
    ASSERT_TRUE (r);
    EXPECT_EQ (r->body, "{\r\n  \"zeta\": \"a \\\"q\\\" \\\\ b\",\r\n  \"alpha\": 5,\r\n  \"mid\": true\r\n}");
}

// Text as juce::JSON reads it from a reply: each \uXXXX escape of a surrogate becomes a character of its own.
juce::String fromJsonEscapes (const char* escaped)
{
    return juce::JSON::parse ("[\"" + juce::String (escaped) + "\"]")[0].toString();
}

TEST_F (ServiceApi, EveryStringIsValidJsonAndNonAsciiGoesAsUtf8)
{
    struct Case
    {
        const char* name;
        juce::String value;
        std::string wire;      // between the quotes, as sent
        juce::String readBack; // what the body reads as; the value itself when empty
    };
    const Case cases[] = {
        { "bell", juce::String::charToString (7), "\\u0007" },
        { "session id with a bell", "ses" + juce::String::charToString (7) + "sion", "ses\\u0007sion" },
        { "other C0 controls", juce::String::charToString (1) + juce::String::charToString (0x1f), "\\u0001\\u001f" },
        { "DEL and a C1 control", juce::String::charToString (0x7f) + juce::String::charToString (0x85),
          "\\u007f\\u0085" },
        { "short escapes", "\t\r\n\b\f", "\\t\\r\\n\\b\\f" },
        { "accents",
          juce::String::fromUTF8 ("s\xc3\xa9"
                                  "ance-\xc3\xbc"),
          "s\xc3\xa9"
          "ance-\xc3\xbc" },
        { "beyond the BMP", juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5 live"), "\xf0\x9f\x8e\xb5 live" },
        { "a surrogate pair from a reply", fromJsonEscapes ("\\ud83c\\udfb5 live"), "\xf0\x9f\x8e\xb5 live",
          juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5 live") },
        { "a lone high surrogate", fromJsonEscapes ("\\ud800"), "\\ud800" },
        { "a lone low surrogate", fromJsonEscapes ("a\\udc00b"), "a\\udc00b" },
        { "a pair the wrong way round", fromJsonEscapes ("\\udfb5\\ud83c"), "\\udfb5\\ud83c" },
        { "a high surrogate before a plain character", fromJsonEscapes ("\\ud83cx"), "\\ud83cx" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // n is the index of this iteration's request among all stop requests, so the wait skips
        // those of earlier cases.
        const auto n = (int)service.requests (TestService::stopPath).size() + 1;
        post (TestService::stopPath, zovtest::jsonObject ({ { "sessionId", c.value } }), "zovtok_json");

        const auto r = service.waitForRequest (TestService::stopPath, n);
        ASSERT_TRUE (r);
        EXPECT_EQ (r->body, "{\r\n  \"sessionId\": \"" + c.wire + "\"\r\n}");
        // Taking 4 bytes from the front and 7 in all leaves the range from the line's second
        // indent space to the closing quote. The body's own CR LF are excluded, so any byte below
        // 0x20 found here is a raw control character.
        for (auto byte : r->body.substr (4, r->body.size() - 7))
            EXPECT_GE ((unsigned char)byte, 0x20u) << "a raw control character inside the JSON text";
        EXPECT_TRUE (zovtest::isStrictUtf8 (r->body));
        // Reading the body back with JUCE must give the value sent, or readBack where the written
        // text names a different character sequence, as for the joined pair.
        EXPECT_EQ (juce::JSON::parse (juce::String::fromUTF8 (r->body.data(), (int)r->body.size()))["sessionId"],
                   juce::var (c.readBack.isEmpty() ? c.value : c.readBack));
    }
}

TEST (JsonBody, PlainTextIsWrittenExactlyAsJuceWritesIt)
{
    juce::Array<juce::var> list{ 1, "two", 3.25, true };
    // The values cover nested objects, arrays, numbers with fractions and exponents, booleans,
    // null, and an array and a plain string at the top level. toJsonBody must match
    // juce::JSON::toString on each.
    const juce::var values[] = {
        zovtest::jsonObject ({}),
        zovtest::jsonObject ({ { "code", "123456" }, { "deviceName", "Studio-Mac" } }),
        zovtest::jsonObject ({ { "quote\"key", "a \"q\" \\ b / c" },
                               { "n", 42 },
                               { "x", 0.1 },
                               { "big", 1.0e300 },
                               { "yes", true },
                               { "no", false },
                               { "none", juce::var() } }),
        zovtest::jsonObject (
            { { "nested", zovtest::jsonObject ({ { "inner", "v" }, { "deeper", zovtest::jsonObject ({}) } }) },
              { "list", list },
              { "empty", juce::Array<juce::var>() } }),
        juce::var (list),
        "plain",
    };
    for (auto& v : values)
        EXPECT_EQ (zovapi::toJsonBody (v), juce::JSON::toString (v)) << juce::JSON::toString (v);
}

// Writing a body takes time linear in its length: a megabyte-long id (64 times the longest reply read) is
// written in well under a second, where appending character by character took minutes.
TEST (JsonBody, ALongTextIsWrittenInLinearTime)
{
    // Both ids take 1 MiB in UTF-8: 2^20 one-byte characters, and 2^19 two-byte characters.
    const auto ascii = juce::String::repeatedString ("s", 1 << 20);
    const auto twoByte = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 1 << 19);
    for (const auto& id : { ascii, twoByte })
    {
        const auto body = zovtest::jsonObject ({ { "sessionId", id } });
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const auto text = zovapi::toJsonBody (body);
        const auto took = juce::Time::getMillisecondCounterHiRes() - started;
        std::printf ("[ written ] %d bytes in %.1f ms\n", (int)text.getNumBytesAsUTF8(), took);
        EXPECT_LT (took, 2000.0); // a hang, not a timing
        EXPECT_EQ (text, "{\r\n  \"sessionId\": \"" + id + "\"\r\n}");
    }
}

// ---- bounds: a call ends in its own time, whatever the server sends or withholds ----------------------------

// Only Unicode text is a reply: an escape that names no character refuses the whole reply, wherever it
// stands; an escaped pair is the one character it names; a byte-order mark may lead the reply.
TEST (JsonReply, EveryTextOfAReplyIsUnicodeText)
{
    const juce::String note = juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5"); // U+1F3B5
    struct Case
    {
        const char* name;
        std::string reply;
        std::optional<juce::String> token; // the reply's "token", or nothing: no reply
    };
    const Case cases[] = {
        { "lone high surrogate", R"({"token":"a\ud800b"})", std::nullopt },
        { "lone high surrogate at the end", R"({"token":"a\uD83C"})", std::nullopt },
        { "lone low surrogate", R"({"token":"\udfffa"})", std::nullopt },
        { "reversed pair", R"({"token":"\udfb5\ud83c"})", std::nullopt },
        { "two high surrogates", R"({"token":"\ud83c\ud83c"})", std::nullopt },
        { "two low surrogates", R"({"token":"\udfb5\udfb5"})", std::nullopt },
        { "in a nested array", R"({"token":"t","x":[1,{"y":["\ud800"]}]})", std::nullopt },
        { "in a member name", R"({"token":"t","\udc00":1})", std::nullopt },
        { "escaped pair", R"({"token":"a\ud83c\udfb5b"})", "a" + note + "b" },
        { "escaped pair in capitals", R"({"token":"\uD83C\uDFB5"})", note },
        { "pair then a lone one", R"({"token":"\ud83c\udfb5\ud83c"})", std::nullopt },
        { "escaped backslash before u", R"({"token":"\\ud800"})", "\\ud800" },
        { "byte-order mark", "\xef\xbb\xbf{\"token\":\"t\"}", "t" },
        { "two byte-order marks", "\xef\xbb\xbf\xef\xbb\xbf{\"token\":\"t\"}", std::nullopt },
        { "byte-order mark after white space", " \xef\xbb\xbf{\"token\":\"t\"}", std::nullopt },
    };
    // parseReply yields an object only when every string, member names included, is Unicode text.
    // A token that is read must also come back as strict UTF-8.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reply = zovapi::parseReply (c.reply);
        ASSERT_EQ (reply.isObject(), c.token.has_value());
        if (c.token)
        {
            const auto token = reply["token"].toString();
            EXPECT_EQ (token, *c.token);
            EXPECT_TRUE (zovtest::isStrictUtf8 (token.toStdString()));
        }
    }
}

TEST_F (ServiceApi, HostileRepliesFailTheCallWithinItsTime)
{
    // Every hostile case must end in under three times this timeout.
    constexpr int timeoutMs = 1500;
    // bigJson builds an object of exactly `bytes` bytes. The head is 14 bytes and the tail 2, so
    // the string holds bytes - 16 'x'.
    const auto bigJson = [] (size_t bytes)
    {
        const std::string head = R"({"sessionId":")", tail = "\"}";
        return head + std::string (bytes - head.size() - tail.size(), 'x') + tail;
    };
    constexpr int limit = zovapi::serviceReplyLimit;
    // This reply is one byte over the limit and carries no Content-Length, so only counting the
    // bytes read can catch it.
    auto unsized = HttpReply::json (200, bigJson (limit + 1));
    unsized.withoutLength = true;
    // Its length alone tells: the call need not wait for a body that comes a byte at a time.
    auto announced =
        HttpReply::trickled (HttpReply::json (200, R"({"sessionId":"s"})"), std::chrono::milliseconds (300));
    // Here the header alone claims limit + 1 bytes while the real body is small and trickled, so
    // the call must refuse on the header.
    announced.headers.emplace_back ("Content-Length", std::to_string (limit + 1));
    announced.withoutLength = true;

    struct Case
    {
        const char* name;
        std::optional<HttpReply> reply; // nullopt: the service reads the request and never answers
        const char* ending;             // the log line's end
        int status = 0;                 // the status the call reports: a reply over the limit keeps its own
    };
    const Case cases[] = {
        { "stalled", std::nullopt, "ms (timed out)" },
        { "trickled",
          HttpReply::trickled (HttpReply::json (200, R"({"sessionId":"s"})"), std::chrono::milliseconds (300)),
          "ms (timed out)" },
        // Fast enough for curl's own time-out (below 100 bytes a second) never to fire.
        { "trickled at 200 bytes a second",
          HttpReply::trickled (HttpReply::json (200, bigJson (2000)), std::chrono::milliseconds (5)),
          "ms (timed out)" },
        { "endless", HttpReply::endlessJson(), "ms (reply over 16 KiB)", 200 },
        { "one byte over the limit", HttpReply::json (200, bigJson (limit + 1)), "ms (reply over 16 KiB)", 200 },
        { "over the limit without a length", unsized, "ms (reply over 16 KiB)", 200 },
        { "a length over the limit, the body trickled", announced, "ms (reply over 16 KiB)", 200 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.reply)
            service.reply (TestService::startPath, *c.reply);
        else
            service.stall (TestService::startPath);

        const auto started = juce::Time::getMillisecondCounter();
        // The token has no line breaks or control characters, so the call is not refused before it
        // is sent.
        const auto call = post (TestService::startPath, emptyObject(), "zovtok_hostile", nullptr, timeoutMs);
        const auto took = juce::Time::getMillisecondCounter() - started;
        // This runs after every case, including those that were answered, so no stalled request
        // carries into the next case.
        service.releaseStalled();

        EXPECT_EQ (call.status, c.status);
        EXPECT_TRUE (call.result.isVoid());
        EXPECT_LT (took, 3u * timeoutMs);
        ASSERT_EQ (call.log.size(), 1u);
        EXPECT_TRUE (call.log[0].startsWith ("POST api/plugin/live/start -> " + juce::String (c.status) + " in "))
            << call.log[0];
        EXPECT_TRUE (call.log[0].endsWith (c.ending)) << call.log[0];
    }

    // A reply of exactly the limit is still a reply.
    service.reply (TestService::startPath, HttpReply::json (200, bigJson (limit)));
    // A reply of exactly the limit is read: the id holds limit - 16 characters, the 16 being the
    // object's bytes around the string.
    const auto atLimit = post (TestService::startPath, emptyObject(), "zovtok_hostile");
    EXPECT_EQ (atLimit.status, 200);
    EXPECT_EQ (atLimit.result["sessionId"].toString().length(), limit - 16);
}

TEST_F (ServiceApi, ATokenNoHeaderLineCanCarryIsNeverSent)
{
    // Each token holds CR, LF, another C0 control or DEL. Each is refused before any connection,
    // with status 0 and one log line, and the check after the loop finds the service saw no
    // request at all.
    for (auto token :
         { "zovtok_a\r\nX-Injected: yes", "zovtok_a\nX-Injected: yes", "zovtok_a\rb", "zovtok_\x01", "zovtok_\x7f" })
    {
        SCOPED_TRACE (juce::String (token).replace ("\r", "\\r").replace ("\n", "\\n"));
        const auto c = post (TestService::startPath, emptyObject(), token);
        EXPECT_EQ (c.status, 0);
        EXPECT_TRUE (c.result.isVoid());
        EXPECT_EQ (c.log, std::vector<juce::String>{ "POST api/plugin/live/start refused: the token holds characters a "
                                                     "header cannot carry" });
    }
    EXPECT_TRUE (service.requests().empty());
}

// ---- base URL ------------------------------------------------------------------------------------------------

TEST_F (ServiceApi, AbsentOrBlankBaseUrlMeansTheHttpsDefault)
{
    // An empty value, or one of only white space, gives the default, and so does a missing key.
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
    // Surrounding spaces and trailing slashes are trimmed. A path of the base's own is kept and
    // joined in front of the API path. The scheme's letter case is kept as stored. loggedPath is
    // the request path without its leading slash.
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
    // None of these starts with http or https. Some would name a local file or another protocol,
    // and some have no scheme at all.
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
    // Only a value made entirely of white space falls back to the default. "//" trims to an empty
    // base, which is then refused.
    EXPECT_EQ (zovapi::baseUrl(), "");
    EXPECT_TRUE (service.requests().empty());
}

// ---- status and body -----------------------------------------------------------------------------------------

TEST_F (ServiceApi, EveryStatusIsReturnedAndEveryBodyParsed)
{
    // Kind is the shape the call must return: an object, an array, or void when the body is not
    // read as JSON.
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
    // Depth is limited to 64: 64 arrays pass and 65 fail, and 63 objects around "[]" also make 64.
    // The quote cases wrap 64 levels in an outer array, 65 in all. The quote before them must not
    // open or close a string that would hide those brackets from the depth limit.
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
        { "200 arrays 64 deep", HttpReply::json (200, nested ("[", "]", 64)), Kind::array },
        { "200 objects 64 deep", HttpReply::json (200, nested (R"({"a":)", "}", 63, "[]")), Kind::object },
        { "200 arrays 65 deep", HttpReply::json (200, nested ("[", "]", 65)), Kind::none },
        { "200 nesting bomb", HttpReply::json (200, nestingBomb), Kind::none },
        { "200 brackets inside a string", HttpReply::json (200, R"({"a":")" + std::string (100, '[') + "\"}"),
          Kind::object },
        { "200 a double quote inside single quotes", HttpReply::json (200, "['\"'," + nested ("[", "]", 64) + "]"),
          Kind::none },
        { "200 an escaped double quote", HttpReply::json (200, R"(["\"",)" + nested ("[", "]", 64) + "]"), Kind::none },
        // An object's members cost a search each: more than a reply may hold in one object is no JSON.
        { "200 an object of the most members", HttpReply::json (200, members (zovapi::maxReplyMembers)), Kind::object },
        { "200 an object of one member more", HttpReply::json (200, members (zovapi::maxReplyMembers + 1)),
          Kind::none },
        { "200 one member more, in an inner object",
          HttpReply::json (200, "[1,2," + members (zovapi::maxReplyMembers + 1) + "]"), Kind::none },
        { "200 an array of many items inside an object", HttpReply::json (200, R"({"a":[)" + manyItems (1000) + "]}"),
          Kind::object },
        { "200 many objects of the most members each",
          HttpReply::json (200, zovtest::manyKeys (zovapi::serviceReplyLimit)), Kind::object },
        // Text is UTF-8, strictly: anything else is no JSON, rather than text read in another code page.
        { "200 UTF-8",
          HttpReply::json (200, "{\"a\":\"s\xc3\xa9"
                                "ance \xe2\x9c\x93 \xf0\x9f\x8e\xb5\"}"),
          Kind::object },
        { "200 Latin-1", HttpReply::json (200, "{\"a\":\"s\xe9\"}"), Kind::none },
        { "200 overlong", HttpReply::json (200, "{\"a\":\"\xc0\xaf\"}"), Kind::none },
        { "200 an encoded surrogate", HttpReply::json (200, "{\"a\":\"\xed\xa0\x80\"}"), Kind::none },
        { "200 past U+10FFFF", HttpReply::json (200, "{\"a\":\"\xf4\x90\x80\x80\"}"), Kind::none },
        { "200 a sequence cut short", HttpReply::json (200, "{\"a\":\"\xe2\x9c\"}"), Kind::none },
        { "200 a stray continuation byte", HttpReply::json (200, "{\"a\":\"\x80\"}"), Kind::none },
        { "404 Latin-1", HttpReply::json (404, "{\"error\":\"caf\xe9\"}"), Kind::none },
        // A NUL is no JSON text, and what follows it is not ignored.
        { "200 a NUL after the object", HttpReply::json (200, std::string ("{\"a\":1}\0", 8)), Kind::none },
        { "200 a NUL inside a string", HttpReply::json (200, std::string ("{\"a\":\"x\0y\"}", 11)), Kind::none },
    };
    // Every case returns the reply's own status, even when the body is thrown away.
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

// The parser recurses once per level; a host's extra threads may have as little as 512 KiB of stack.
TEST_F (ServiceApi, NoReplyCrashesAThreadWithASmallStack)
{
    // SmallStackCall runs postJson on a thread with a 512 KiB stack, with no token and no
    // Inflight.
    struct SmallStackCall : juce::Thread
    {
        SmallStackCall() : juce::Thread ("small-stack-call", 512 * 1024) {}
        void run() override
        {
            result = zovapi::postJson (TestService::startPath, emptyObject(), {}, status, 8000, nullptr);
        }
        int status = 0;
        juce::var result;
    };
    struct Case
    {
        const char* name;
        std::string reply;
        bool parsed;
    };
    // Each object level costs 6 bytes, five to open and one to close, so serviceReplyLimit / 6
    // levels fill the limit. The reply is never parsed, so isArray must stay false.
    const Case cases[] = {
        { "the deepest reply read", nested ("[", "]", 64), true },
        { "a nesting bomb", nestingBomb, false },
        { "a nesting bomb of objects", nested (R"({"a":)", "}", zovapi::serviceReplyLimit / 6), false },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reply (TestService::startPath, HttpReply::json (200, c.reply));
        SmallStackCall call;
        ASSERT_TRUE (call.startThread());
        // A crash ends the whole program; a hang fails here after 20 seconds.
        ASSERT_TRUE (call.waitForThreadToExit (20000));
        EXPECT_EQ (call.status, 200);
        EXPECT_EQ (call.result.isArray(), c.parsed);
    }
}

TEST_F (ServiceApi, ErrorObjectReachesTheCaller)
{
    // A 401 body is still parsed, so the caller sees the service's error text next to the status.
    service.reply (TestService::startPath, HttpReply::json (401, R"({"error":"token revoked"})"));
    const auto c = post (TestService::startPath, emptyObject(), "zovtok_revoked");
    EXPECT_EQ (c.status, 401);
    EXPECT_EQ (c.result["error"].toString(), "token revoked");
}

TEST_F (ServiceApi, RefusedPortGivesStatusZeroAndOneLine)
{
    // Nothing listens on refusedUrl. The call reports status 0 in a single line and is not marked
    // cancelled, since nothing cancelled it.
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
    // An Inflight that is passed in but never cancelled is cleared when the call ends, and the log
    // line does not mention cancelling.
    zovapi::Inflight inflight;
    const auto c = post (TestService::stopPath, emptyObject(), {}, &inflight);
    EXPECT_EQ (c.status, 200);
    EXPECT_EQ (inflight.stream, nullptr);
    ASSERT_EQ (c.log.size(), 1u);
    EXPECT_FALSE (c.log[0].contains ("cancelled"));
}
} // namespace
