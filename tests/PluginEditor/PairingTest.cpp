/*
 * Drives the editor's pairing flow against a local test HTTP service. Entering a code and pressing
 * pair sends a claim off the message thread, and its hand-back sets the stored pairing, the error
 * text and which controls show. gethostname is replaced, so tests can pretend a computer name or a
 * failing call. pumpUntil runs the message loop until a condition holds or 15 seconds pass. settle
 * drains the worker and pending async calls; the fixture does this before teardown. The tables pin
 * the error text for each kind of reply and the device name sent.
 */
#include "EditorHarness.h"
#include "PluginProcessor/SystemLog.h"
#include "PluginProcessor/ZovWorker.h"
#include "ServiceClient/PairingClaim.h"
#include "fixtures/TestService.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string>

// The computer's name as the claim sees it. Tests may pretend another name, or a failing call;
// otherwise it answers what the system would.
namespace
{
// When unset, the real name is used; the fixture resets both values before and after each test.
std::optional<std::string> pretendHostName;
bool pretendHostNameFails = false;
} // namespace

// Defined with C linkage in the test program, so calls from code linked into it reach this
// version. Like the system call, it returns -1 and sets errno on failure.
extern "C" int gethostname (char* name, size_t length)
{
    if (pretendHostNameFails)
    {
        // A failing call; DeviceNameSent expects an empty device name in this case.
        errno = EPERM;
        return -1;
    }
    std::string host = pretendHostName.value_or ("");
    // Without a pretend name, the node name from uname is used.
    if (! pretendHostName)
    {
        utsname u{};
        if (::uname (&u) != 0)
            return -1;
        host = u.nodename;
    }
    // The name needs its size plus one bytes for the terminator. A name exactly as long as the
    // buffer therefore fails with ENAMETOOLONG rather than being cut.
    if (host.size() >= length)
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy (name, host.c_str(), host.size() + 1);
    return 0;
}

namespace
{
using zovtest::HttpReply;
using zovtest::TestService;

// A single character built from UTF-8 bytes, used in the can't-reach-zov text.
const auto dash = juce::String::fromUTF8 ("\xe2\x80\x94");

bool pumpUntil (const std::function<bool()>& done)
{
    // Each loop dispatches for 5 ms. On timeout pumpUntil returns false, so the caller's ASSERT
    // fails instead of hanging.
    const auto deadline = juce::Time::getMillisecondCounter() + 15000;
    while (! done() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    return done();
}

// Returns once every task posted to the worker before it has run, and their hand-backs have been delivered.
void settle()
{
    std::atomic<bool> reached{ false };
    // The marker task runs after earlier worker tasks. The callAsync posted after it then runs
    // after any hand-backs already queued to the message thread.
    ZovWorker::instance().post ([&reached] { reached = true; });
    ASSERT_TRUE (pumpUntil ([&] { return reached.load(); }));
    std::atomic<bool> delivered{ false };
    juce::MessageManager::callAsync ([&delivered] { delivered = true; });
    ASSERT_TRUE (pumpUntil ([&] { return delivered.load(); }));
}

struct PairingClaim : ::testing::Test, OpenEditor
{
    TestService service;

    PairingClaim()
    {
        // Every test talks to its own service through the stored baseUrl setting.
        zovapi::props().setValue ("baseUrl", juce::String (service.url()));
        pretendHostName.reset();
        pretendHostNameFails = false;
    }

    ~PairingClaim() override
    {
        // Settling first keeps an in-flight claim or hand-back from reaching a destroyed service
        // or editor before the setting is removed.
        settle();
        zovapi::props().removeValue ("baseUrl");
        pretendHostName.reset();
        pretendHostNameFails = false;
    }

    void pressPairWith (const juce::String& code)
    {
        // Setting the text without notification and then calling onClick directly runs exactly
        // what a click runs.
        editor->codeEditor.setText (code, false);
        editor->pairButton.onClick();
    }

    void waitForHandBack()
    {
        // pairingInFlight clears only when the claim's hand-back reaches the editor.
        ASSERT_TRUE (pumpUntil ([this] { return ! editor->pairingInFlight; }));
    }
};
} // namespace

// Each row starts unpaired with a stale error. A 404 with any JSON body means an invalid or
// expired code, and a 404 without JSON points to a wrong server URL. No connection, a 500 or a
// non-JSON 200 mean couldn't reach zov, and a 200 without a usable token is an unexpected
// response. Success stores the token and the round name, which is empty when there is no round.
TEST_F (PairingClaim, EveryOutcome)
{
    struct Row
    {
        const char* name;
        std::optional<HttpReply> reply; // nullopt: nothing listens at the base URL
        juce::String error;             // empty: success
        juce::String token, roundName;  // what is stored
    };
    const Row rows[] = {
        { "404 with a JSON error", HttpReply::json (404, R"({"error":"no such code"})"), "invalid or expired code" },
        { "404 with a JSON array", HttpReply::json (404, "[]"), "invalid or expired code" },
        { "404 from a web page", HttpReply::html (404, "<html>not found</html>"),
          "can't reach zov " + dash + " check the server URL" },
        { "404 with no body", HttpReply{ 404, {}, "" }, "can't reach zov " + dash + " check the server URL" },
        { "nothing listening", std::nullopt, "couldn't reach zov" },
        { "500 with JSON", HttpReply::json (500, R"({"error":"boom"})"), "couldn't reach zov" },
        { "200 that is not JSON", HttpReply::html (200, "hello"), "couldn't reach zov" },
        { "200 without a token", HttpReply::json (200, R"({"round":{"name":"R"}})"), "unexpected response" },
        { "200 with an empty token", HttpReply::json (200, R"({"token":""})"), "unexpected response" },
        { "200 array", HttpReply::json (200, R"([1,2])"), "unexpected response" },
        // A token is sent back in a header line: one no header line can carry is no token at all.
        { "200 with CR LF in the token", HttpReply::json (200, R"({"token":"tok\r\nX-Injected: yes"})"),
          "unexpected response" },
        { "200 with a control character in the token", HttpReply::json (200, R"({"token":"tok\u001fx"})"),
          "unexpected response" },
        { "200 without a round", HttpReply::json (200, R"({"token":"tok-a"})"), {}, "tok-a", "" },
        { "200 in full",
          HttpReply::json (200, R"({"token":"tok-b","round":{"name":"Late Show"},"workspaceName":"W"})"),
          {},
          "tok-b",
          "Late Show" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        zovapi::storePairing ({}, {});
        editor->refreshVisibility();
        editor->pairError = "old error";

        if (row.reply)
        {
            // Set again for each row, because the previous row may have pointed it at the refused
            // URL.
            zovapi::props().setValue ("baseUrl", juce::String (service.url()));
            service.reply (TestService::claimPath, *row.reply);
        }
        else
        {
            zovapi::props().setValue ("baseUrl", juce::String (TestService::refusedUrl()));
        }

        pressPairWith ("123456");
        EXPECT_TRUE (editor->pairingInFlight);
        EXPECT_TRUE (editor->pairError.isEmpty()); // the old error goes at the press
        waitForHandBack();

        // On success the code is cleared, and go live replaces the code field and the pair button.
        // On failure the typed code stays for another try. Pair is enabled either way.
        const bool ok = row.error.isEmpty();
        EXPECT_EQ (editor->pairError, row.error);
        EXPECT_EQ (processor.pairing().token, row.token);
        EXPECT_EQ (processor.pairing().roundName, row.roundName);
        EXPECT_EQ (editor->codeEditor.getText(), ok ? "" : "123456");
        EXPECT_EQ (editor->codeEditor.isVisible(), ! ok);
        EXPECT_EQ (editor->pairButton.isVisible(), ! ok);
        EXPECT_EQ (editor->goLiveButton.isVisible(), ok);
        EXPECT_TRUE (editor->pairButton.isEnabled());
    }
}

// Five digits, or none, send nothing from either the button or Return. settle runs before counting
// requests, so any task that had been posted would have reached the service.
TEST_F (PairingClaim, FewerThanSixDigitsSendNothing)
{
    pressPairWith ("12345");
    EXPECT_FALSE (editor->pairingInFlight);
    editor->codeEditor.onReturnKey();
    EXPECT_FALSE (editor->pairingInFlight);
    pressPairWith ("");
    EXPECT_FALSE (editor->pairingInFlight);
    settle();
    EXPECT_TRUE (service.requests (TestService::claimPath).empty());

    // Surrounding white space does not count; the trimmed code is what is sent.
    editor->codeEditor.setText (" 654321 ", false);
    editor->codeEditor.onReturnKey();
    EXPECT_TRUE (editor->pairingInFlight);
    waitForHandBack();
    const auto requests = service.requests (TestService::claimPath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_NE (requests[0].body.find ("\"654321\""), std::string::npos);
}

// The stalled request keeps the first claim in flight. A second press, Return and a timer tick
// must not send again or re-enable pair, which reads "pairing..." while the code field stays
// enabled.
TEST_F (PairingClaim, SecondPressWhileInFlightIsIgnored)
{
    service.stall (TestService::claimPath);
    pressPairWith ("111111");
    ASSERT_TRUE (service.waitForRequest (TestService::claimPath, 1).has_value());

    pressPairWith ("222222");
    editor->codeEditor.onReturnKey();
    editor->timerCallback();
    EXPECT_FALSE (editor->pairButton.isEnabled());
    EXPECT_EQ (editor->pairButton.getButtonText(), "pairing...");
    EXPECT_TRUE (editor->codeEditor.isEnabled());

    service.releaseStalled(); // closed unanswered: no status at all
    waitForHandBack();
    EXPECT_EQ (editor->pairError, "couldn't reach zov");
    settle();
    // Only the first code reached the service.
    ASSERT_EQ (service.requests (TestService::claimPath).size(), 1u);
    EXPECT_NE (service.requests (TestService::claimPath)[0].body.find ("\"111111\""), std::string::npos);
    EXPECT_TRUE (editor->pairButton.isEnabled());
    EXPECT_EQ (editor->pairButton.getButtonText(), "pair");
}

// The handler blocks until the editor is gone, so the hand-back arrives with no editor, yet the
// claim still stores the pairing in the processor. A new editor then opens straight into the
// paired view.
TEST_F (PairingClaim, SuccessIsStoredWhenTheWindowClosedFirst)
{
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    service.handle (TestService::claimPath,
                    [answered] (const zovtest::HttpRequest&) -> std::optional<HttpReply>
                    {
                        answered.wait();
                        return HttpReply::json (200, R"({"token":"tok-late","round":{"name":"After Hours"}})");
                    });

    pressPairWith ("333333");
    ASSERT_TRUE (service.waitForRequest (TestService::claimPath, 1).has_value());
    editor.reset();
    answer.set_value();
    settle(); // the hand-back finds no editor and does nothing

    EXPECT_EQ (processor.pairing().token, "tok-late");
    EXPECT_EQ (processor.pairing().roundName, "After Hours");

    editor.reset (dynamic_cast<ZovVelomarEditor*> (processor.createEditor()));
    EXPECT_FALSE (editor->pairingInFlight);
    EXPECT_TRUE (editor->goLiveButton.isVisible());
    EXPECT_TRUE (editor->unpairButton.isVisible());
    EXPECT_FALSE (editor->codeEditor.isVisible());
}

// The claim carries no Authorization header. The body is exact JSON with CR LF line breaks and
// two-space indents, and the device name drops the .local suffix.
TEST_F (PairingClaim, RequestBytes)
{
    pretendHostName = "Studio-Mac.local";
    pressPairWith ("424242");
    waitForHandBack();

    const auto requests = service.requests (TestService::claimPath);
    ASSERT_EQ (requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ (r.method, "POST");
    EXPECT_EQ (r.path, TestService::claimPath);
    EXPECT_EQ (r.header ("Content-Type"), std::optional<std::string> ("application/json"));
    EXPECT_EQ (r.headerCount ("Authorization"), 0);
    EXPECT_EQ (r.body, "{\r\n  \"code\": \"424242\",\r\n  \"deviceName\": \"Studio-Mac\"\r\n}");
}

// The rows expect a trailing .local in any letter case to be dropped, and any other dotted name to
// be cut at its first dot. A failing call, or a name that is only .local, sends an empty name.
TEST_F (PairingClaim, DeviceNameSent)
{
    struct Row
    {
        std::optional<std::string> host; // nullopt: the call fails
        std::string sent;
    };
    const Row rows[] = {
        { "Studio-Mac.local", "Studio-Mac" },
        { "Studio-Mac.LOCAL", "Studio-Mac" },
        { "mixer-room", "mixer-room" },
        { "a.local.lan", "a" },
        { "a.local.b.local", "a.local.b" },
        { ".local", "" },
        { std::nullopt, "" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.host.value_or ("(failure)"));
        pretendHostName = row.host;
        pretendHostNameFails = ! row.host;
        const auto before = service.requests (TestService::claimPath).size();
        pressPairWith ("999999");
        waitForHandBack();
        // Clearing the pairing after each row brings back the code field and pair button for the
        // next press.
        zovapi::storePairing ({}, {});
        editor->refreshVisibility();

        const auto requests = service.requests (TestService::claimPath);
        ASSERT_EQ (requests.size(), before + 1);
        // The body is parsed as JSON, so only the deviceName value is compared.
        const auto body = juce::JSON::parse (juce::String::fromUTF8 (requests.back().body.c_str()));
        EXPECT_EQ (body["deviceName"].toString(), juce::String (row.sent));
    }
}

TEST_F (PairingClaim, AClaimThatThrowsStillHandsBack)
{
    // Anything thrown inside the task stands in for a failure no one planned for (memory, most likely):
    // here the log line of the stored pairing throws. The window still hears back, and what it shows is
    // what is stored: the paired controls and no failure text, unless the pairing is gone by then (taken
    // back by another instance's unpair as the line was logged).
    struct Row
    {
        const char* name;
        bool goneBeforeTheThrow;
    };
    const Row rows[] = {
        { "the pairing stays stored", false },
        { "the pairing is gone again", true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        zovapi::storePairing ({}, {});
        editor->refreshVisibility();
        service.reply (TestService::claimPath,
                       HttpReply::json (200, R"({"token":"tok-thrown","round":{"name":"Thrown"}})"));
        const bool gone = row.goneBeforeTheThrow;
        // Throws at the stored-pairing log line, after clearing the stored token in the gone case.
        zovlog::setObserver (
            [gone] (const juce::String& line)
            {
                if (! line.startsWith ("pairing stored for"))
                    return;
                if (gone)
                    zovapi::props().setValue ("token", juce::String());
                throw std::bad_alloc();
            });

        pressPairWith ("565656");
        waitForHandBack();
        // Removed after the hand-back, so later log lines do not throw.
        zovlog::setObserver (nullptr);

        const bool paired = ! gone;
        EXPECT_EQ (processor.pairing().token, juce::String (paired ? "tok-thrown" : ""));
        EXPECT_EQ (editor->pairError, juce::String (paired ? "" : "couldn't reach zov"));
        EXPECT_EQ (editor->codeEditor.getText(), juce::String (paired ? "" : "565656"));
        EXPECT_EQ (editor->codeEditor.isVisible(), ! paired);
        EXPECT_EQ (editor->pairButton.isVisible(), ! paired);
        EXPECT_EQ (editor->goLiveButton.isVisible(), paired);
        // The button text is restored whichever way the claim ended.
        EXPECT_EQ (editor->pairButton.getButtonText(), "pair");
    }
    // One claim per row reached the service.
    EXPECT_EQ (service.requests (TestService::claimPath).size(), 2u);
}
