// The worker side of the pairing claim: the device name, the request, the outcome table and storing.
// gethostname is wrapped at link time (-Wl,--wrap=gethostname) so each test decides the host's name.

#include "ServiceClient/PairingClaim.h"
#include "ServiceClient/ServiceClient.h"
#include "ServiceClient/ServiceTestSupport.h"
#include "fixtures/TestService.h"
#include "support/StrictUtf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace
{
// Shared between the wrapped gethostname and the tests. Every field is read or written only while
// holding mutex. name and scripted decide what the wrapper answers. lastLength and
// lastBufferWasZeroed record the buffer of the most recent call, so a test can check what the code
// under test handed in.
struct HostNameScript
{
    std::mutex mutex;
    std::optional<std::string> name; // nullopt: the call fails
    bool scripted = false;
    size_t lastLength = 0;
    bool lastBufferWasZeroed = false;
};

// A function-local static is built on first use. The wrapper can therefore reach it even when
// gethostname is called before any test has scripted a name.
HostNameScript& hostScript()
{
    static HostNameScript s;
    return s;
}
} // namespace

// With the linker's wrap option, every call of gethostname lands in __wrap_gethostname, and
// __real_gethostname names the system's own function. Both need C linkage so their names match
// those symbols.
extern "C" int __real_gethostname (char* name, size_t len);

// The buffer is recorded before anything else happens, so the length and the zeroed check hold
// even for a call that then fails. Unscripted calls go to the real function. A scripted nullopt
// returns -1 and leaves the buffer untouched. Otherwise the scripted name is copied in.
extern "C" int __wrap_gethostname (char* name, size_t len)
{
    auto& s = hostScript();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.lastLength = len;
    // This is checked on entry, before the copy writes into the buffer. A zero length is an empty
    // range, so it counts as zeroed.
    s.lastBufferWasZeroed = std::all_of (name, name + len, [] (char c) { return c == 0; });
    if (! s.scripted)
        return __real_gethostname (name, len);
    if (! s.name)
        return -1;
    // Like the system call: copies at most len bytes and need not terminate a name that fills them.
    std::memcpy (name, s.name->data(), std::min (len, s.name->size()));
    return 0;
}

namespace
{
using zovtest::HttpReply;
using zovtest::TestService;

// Once this is called, scripted stays true for the rest of the program, so later calls never reach
// the real gethostname. Each test, and Claim::SetUp, sets the name it needs.
void scriptHostName (std::optional<std::string> name)
{
    auto& s = hostScript();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.scripted = true;
    s.name = std::move (name);
}

// This is the error expected in OutcomeTable when a 404 carries no JSON: the html, empty and
// plain-text cases.
const juce::String cantReach = juce::String::fromUTF8 ("can't reach zov \xe2\x80\x94 check the server URL");

// The cut falls at the last ".local" in any letter case, and everything after it goes too. So
// "a.local.lan" gives "a", and "mac.locale" gives "mac", because ".local" matches even inside a
// longer label. A name without ".local" is kept whole.
TEST (DeviceName, CutsAtTheLastDotLocalInAnyCase)
{
    const std::pair<const char*, const char*> cases[] = {
        { "Studio-Mac.local", "Studio-Mac" },
        { "Studio-Mac.LOCAL", "Studio-Mac" },
        { "studio.LoCaL", "studio" },
        { "mixer-room", "mixer-room" },
        { "a.local.lan", "a" },
        { "a.local.b.local", "a.local.b" },
        { ".local", "" },
        { ".localhost", "" },
        { "", "" },
        { "mac.locale", "mac" },
        { "studio.lan", "studio.lan" },
    };
    for (auto& [host, device] : cases)
        EXPECT_EQ (zovapi::deviceNameFromHostName (host), device) << host;
}

// Each case goes through the wrapper. A failed call yields an empty name, and a 300-byte name is
// read only up to the 255 bytes the buffer holds.
TEST (DeviceName, ComesFromGethostnameWithAZeroedBufferOf255)
{
    const std::pair<std::optional<std::string>, juce::String> cases[] = {
        { "Studio-Mac.local", "Studio-Mac" },
        { "Studio-Mac.LOCAL", "Studio-Mac" },
        { "mixer-room", "mixer-room" },
        { std::nullopt, "" },
        { std::string (300, 'h'), juce::String::repeatedString ("h", 255) }, // filled, unterminated
    };
    for (auto& [host, device] : cases)
    {
        scriptHostName (host);
        EXPECT_EQ (zovapi::deviceName(), device);
        // The wrapper writes these fields under the same mutex.
        const std::lock_guard<std::mutex> lock (hostScript().mutex);
        EXPECT_EQ (hostScript().lastLength, 255u);
        EXPECT_TRUE (hostScript().lastBufferWasZeroed);
    }
}

// Each test gets a fresh service and points baseUrl at it. It also clears any stored pairing by
// storing empty values, and scripts a host name whose device name is "Studio-Mac".
struct Claim : ::testing::Test
{
    TestService service;

    void SetUp() override
    {
        zovapi::props().setValue ("baseUrl", juce::String (service.url()));
        zovapi::storePairing ({}, {});
        scriptHostName ("Studio-Mac.LOCAL");
    }

    // A missing key reads as "<absent>", so a test can tell a stored empty value from no value at
    // all.
    static juce::String stored (const char* key) { return zovapi::props().getValue (key, "<absent>"); }
};

// The body lists code, then deviceName, with CR LF line breaks and a two-space indent. No
// Authorization goes out, since a claim is made before any token exists.
TEST_F (Claim, SendsCodeThenDeviceNameWithoutToken)
{
    zovapi::claimPairing ("123456");

    const auto r = service.waitForRequest (TestService::claimPath);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->method, "POST");
    EXPECT_EQ (r->body, "{\r\n  \"code\": \"123456\",\r\n  \"deviceName\": \"Studio-Mac\"\r\n}");
    EXPECT_EQ (r->header ("Content-Type"), "application/json");
    EXPECT_EQ (r->headerCount ("Authorization"), 0);
}

// A failing gethostname does not stop the claim: the request still goes out, with an empty
// deviceName.
TEST_F (Claim, FailedHostNameSendsAnEmptyDeviceName)
{
    scriptHostName (std::nullopt);
    zovapi::claimPairing ("654321");

    const auto r = service.waitForRequest (TestService::claimPath);
    ASSERT_TRUE (r);
    EXPECT_EQ (r->body, "{\r\n  \"code\": \"654321\",\r\n  \"deviceName\": \"\"\r\n}");
}

// A host name is meant to be ASCII; whatever it holds, the body is valid UTF-8, with U+FFFD for each byte that
// starts no UTF-8 sequence.
TEST_F (Claim, AHostNameThatIsNotUtf8StillMakesAValidBody)
{
    // Left is the host name as gethostname gives it; right is deviceName as it must appear in the
    // body. In the Latin-1 case ".local" is cut off before the bytes are replaced. "cut" keeps its
    // two trailing bytes as two replacements, because neither starts a complete sequence.
    const std::pair<std::string, std::string> cases[] = {
        { "studio-\xff", "studio-\xef\xbf\xbd" },
        { "caf\xe9.local", "caf\xef\xbf\xbd" },                                     // Latin-1
        { "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9" },                               // UTF-8 stays
        { "mac\xc0\xaf", "mac\xef\xbf\xbd\xef\xbf\xbd" },                           // overlong
        { "a\xed\xa0\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },               // a surrogate
        { "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" }, // past U+10FFFF
        { "cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd" },                           // cut short
    };
    for (const auto& [host, sent] : cases)
    {
        SCOPED_TRACE (host);
        scriptHostName (host);
        // This counts the claim requests made so far, so waitForRequest waits for request number
        // before + 1, the one this iteration sends.
        const auto before = service.requests (TestService::claimPath).size();
        zovapi::claimPairing ("123456");

        const auto r = service.waitForRequest (TestService::claimPath, (int)before + 1);
        ASSERT_TRUE (r);
        EXPECT_TRUE (zovtest::isStrictUtf8 (r->body)) << r->body;
        EXPECT_EQ (r->body, "{\r\n  \"code\": \"123456\",\r\n  \"deviceName\": \"" + sent + "\"\r\n}");
    }
}

// The expected errors follow a pattern. A 404 with a JSON object or array means a bad code, while
// a 404 without JSON reads as an unreachable server. Other statuses, no listener, or a 200 that
// fails to parse give "couldn't reach zov". A 200 whose JSON object lacks a non-empty token, or
// that is an array, is unexpected. A token succeeds with or without a round.
TEST_F (Claim, OutcomeTable)
{
    struct Case
    {
        const char* name;
        std::optional<HttpReply> reply; // nullopt: nothing listens
        juce::String error;             // empty: success
        juce::String roundName;
    };
    const Case cases[] = {
        { "404 json object", HttpReply::json (404, R"({"error":"no such code"})"), "invalid or expired code" },
        { "404 json array", HttpReply::json (404, "[]"), "invalid or expired code" },
        { "404 html", HttpReply::html (404, "<html><h1>Not Found</h1></html>"), cantReach },
        { "404 empty", HttpReply{ 404, {}, "" }, cantReach },
        { "404 plain text", HttpReply{ 404, { { "Content-Type", "text/plain" } }, "not found" }, cantReach },
        { "500 json", HttpReply::json (500, R"({"error":"boom"})"), "couldn't reach zov" },
        { "401 json", HttpReply::json (401, R"({"token":"zovtok_x"})"), "couldn't reach zov" },
        { "nothing listens", std::nullopt, "couldn't reach zov" },
        { "200 not json", HttpReply::html (200, "<html>welcome</html>"), "couldn't reach zov" },
        { "200 broken json", HttpReply::json (200, R"({"token":"zovtok_)"), "couldn't reach zov" },
        { "200 without token", HttpReply::json (200, R"({"round":{"name":"R"}})"), "unexpected response" },
        { "200 empty token", HttpReply::json (200, R"({"token":""})"), "unexpected response" },
        { "200 array", HttpReply::json (200, R"([{"token":"zovtok_in_array"}])"), "unexpected response" },
        { "200 token without round", HttpReply::json (200, R"({"token":"zovtok_noround"})"), {}, "" },
        { "200 full",
          HttpReply::json (200, R"({"token":"zovtok_full","round":{"name":"Friday Round"},)"
                                R"("workspaceName":"Studio"})"),
          {},
          "Friday Round" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The pairing is cleared on every pass, so a token stored by an earlier success cannot
        // satisfy a later failure's checks.
        zovapi::storePairing ({}, {});
        if (c.reply)
        {
            service.reply (TestService::claimPath, *c.reply);
            // baseUrl is set again because the previous pass may have left it at refusedUrl.
            zovapi::props().setValue ("baseUrl", juce::String (service.url()));
        }
        else
        {
            zovapi::props().setValue ("baseUrl", juce::String (TestService::refusedUrl()));
        }

        // The mark keeps only the lines this claim logs, whatever earlier passes wrote.
        const auto mark = zovtest::RunLog::instance().mark();
        const auto outcome = zovapi::claimPairing ("123456");
        const auto log = zovtest::RunLog::instance().since (mark);

        EXPECT_EQ (outcome.ok, c.error.isEmpty());
        EXPECT_EQ (outcome.error, c.error);
        ASSERT_FALSE (log.empty());
        // With nothing listening, the call line reports status 0.
        const auto status = c.reply ? c.reply->status : 0;
        EXPECT_TRUE (log[0].startsWith ("POST api/plugin/pair/claim -> " + juce::String (status) + " in ")) << log[0];

        if (outcome.ok)
        {
            // The expected token comes from the reply body itself, so each success case lists only
            // its round name.
            const auto body = juce::JSON::parse (juce::String (c.reply->body));
            EXPECT_EQ (stored ("token"), body["token"].toString());
            EXPECT_EQ (stored ("roundName"), c.roundName);
            ASSERT_EQ (log.size(), 2u);
            EXPECT_EQ (log[1], "pairing stored for \"" + c.roundName + "\"");
        }
        else
        {
            EXPECT_EQ (stored ("token"), "");
            EXPECT_EQ (log.size(), 1u); // the claim itself logs nothing beyond the call's line
        }
    }
}

// With no reply set, the service answers a claim with token "zovtok_claimed". Reading the file
// right after the call proves the value is already on disk.
TEST_F (Claim, SuccessIsStoredInTheFileBeforeReturning)
{
    ASSERT_TRUE (zovapi::claimPairing ("123456").ok);
    // The settings file stores each value as an element with name and val attributes, and
    // getChildByAttribute picks out the token's element.
    const auto xml = juce::parseXML (zovapi::props().getFile());
    ASSERT_NE (xml, nullptr);
    const auto* token = xml->getChildByAttribute ("name", "token");
    ASSERT_NE (token, nullptr);
    EXPECT_EQ (token->getStringAttribute ("val"), "zovtok_claimed");
}
} // namespace
