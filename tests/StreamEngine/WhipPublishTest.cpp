/*
 * Checks how publishOffer and its two validators handle WHIP publish addresses and stream keys.
 * The tests expect isAcceptableWhipUrl to take only http and https addresses with a host and no
 * spaces or control characters, and isAcceptableStreamKey to reject keys with line breaks, tabs or
 * DEL. A refused address or key should make publishOffer throw "couldn't reach the media server"
 * and log "WHIP publish -> 0" without making a request. A cancelled Inflight should give
 * "cancelled" before any address check, with nothing logged and no stream left behind.
 */
#include "StreamEngine/WhipPublish.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace
{
// Runs one publish with a fixed offer, key and timeout and returns the runtime_error's text, or
// "accepted" if it returns normally; other exception types escape and fail the test.
std::string failureOf (const juce::String& url, zovapi::Inflight& inflight)
{
    try
    {
        publishOffer (url, "v=0\r\n", "secret-key", 2000, inflight);
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "accepted";
}
} // namespace

TEST (WhipPublish, OnlyPlainWebAddressesAreAccepted)
{
    for (const char* good : { "http://127.0.0.1:8889/whip", "https://media.example/whip/abc", "HTTPS://x.y/z" })
        EXPECT_TRUE (isAcceptableWhipUrl (good)) << good;

    // Each entry breaks a different rule: another scheme, no scheme, empty, no host, a space, an
    // embedded CRLF header, leading whitespace.
    for (const char* bad :
         { "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "dict://127.0.0.1/", "127.0.0.1/whip", "",
           "http://", "http://127.0.0.1/a b", "http://127.0.0.1/\r\nX: y", " http://127.0.0.1/" })
        EXPECT_FALSE (isAcceptableWhipUrl (bad)) << bad;
}

TEST (WhipPublish, RefusedAddressFailsAsUnreachableWithoutARequest)
{
    LogCapture log;
    zovapi::Inflight inflight;
    EXPECT_EQ (failureOf ("file:///etc/hostname", inflight), "couldn't reach the media server");
    // Exactly one log line, with status 0 for a refused address, and the key appears in none of
    // them.
    EXPECT_EQ (log.lines(), std::vector<juce::String>{ "WHIP publish -> 0" });
    for (auto& line : log.lines())
        EXPECT_FALSE (line.contains ("secret-key"));
}

TEST (WhipPublish, AStreamKeyWithALineBreakIsNeverSent)
{
    EXPECT_TRUE (isAcceptableStreamKey ("abc.DEF-123_~+/="));
    for (const char* bad : { "key\r\nX-Injected: 1", "key\n", "k\tey", "\x7f" })
        EXPECT_FALSE (isAcceptableStreamKey (bad)) << bad;

    juce::StreamingSocket mediaServer;
    // Port 0 lets the system pick a free port, which is read back so the URL points at this
    // listener.
    ASSERT_TRUE (mediaServer.createListener (0, "127.0.0.1"));
    const auto url = "http://127.0.0.1:" + juce::String (mediaServer.getBoundPort()) + "/whip";

    LogCapture log;
    zovapi::Inflight inflight;
    try
    {
        publishOffer (url, "v=0\r\n", "key\r\nX-Injected: 1", 2000, inflight);
        FAIL() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "couldn't reach the media server");
    }
    EXPECT_EQ (log.lines(), std::vector<juce::String>{ "WHIP publish -> 0" });
    // With a zero timeout, waitUntilReady returns 0 only if no connection is pending, so nothing
    // dialled the listener.
    EXPECT_EQ (mediaServer.waitUntilReady (true, 0), 0) << "a request reached the media server";
}

TEST (WhipPublish, CancelledHandleMakesNoRequestAndLogsNothing)
{
    LogCapture log;
    zovapi::Inflight inflight;
    inflight.cancelled = true;
    // Both a well-formed and a refused address give "cancelled", so the cancel check must come
    // before the address check.
    EXPECT_EQ (failureOf ("http://127.0.0.1:9/whip", inflight), "cancelled");
    EXPECT_EQ (failureOf ("file:///etc/hostname", inflight), "cancelled");
    EXPECT_TRUE (log.lines().empty());
    EXPECT_EQ (inflight.stream, nullptr);
}

TEST (WhipPublish, ClosedPortIsUnreachable)
{
    LogCapture log;
    zovapi::Inflight inflight;
    juce::StreamingSocket probe; // take a free port, then release it so nothing listens there
    ASSERT_TRUE (probe.createListener (0, "127.0.0.1"));
    const int port = probe.getBoundPort();
    probe.close();

    EXPECT_EQ (failureOf ("http://127.0.0.1:" + juce::String (port) + "/whip", inflight),
               "couldn't reach the media server");
    // Only contains is checked, so other lines may appear alongside the status line.
    EXPECT_TRUE (log.contains ("WHIP publish -> 0"));
    EXPECT_EQ (inflight.stream, nullptr);
}
