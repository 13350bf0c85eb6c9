// Answers the sender cannot use: each ends in an exception or no 'connected', never a crash or a hang.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using rtctest::Publisher;
using rtctest::WhipPeer;

namespace
{
using namespace std::chrono_literals;

// Posts the publisher's offer to the receiver and returns the answer body. A status other than 201
// fails the test but does not stop it, so the caller still gets whatever body came back.
std::string realAnswer (WhipPeer& peer, Publisher& publisher)
{
    const auto reply = peer.publish (publisher.offer());
    EXPECT_EQ (reply.status, 201);
    return reply.body;
}

TEST (RtcFailureTest, AWrongFingerprintFailsTheConnection)
{
    WhipPeer peer ("whip_aiortc.py");
    Publisher publisher;
    std::string answer = realAnswer (peer, publisher);
    // The hex digits start 22 characters into the match, right after "a=fingerprint:sha-256 ".
    // Only that first character is changed, so the answer still parses but names a certificate
    // other than the receiver's.
    const size_t at = answer.find ("a=fingerprint:sha-256 ");
    ASSERT_NE (at, std::string::npos);
    char& first = answer[at + 22];
    first = first == 'A' ? 'B' : 'A'; // one nibble off

    // The DTLS handshake cannot match the receiver's certificate to the changed fingerprint. The
    // test therefore expects the connection to end failed or closed within 15 s, never to have
    // connected, and to leave the track closed, so send throws rtc::Error.
    publisher.pc->setRemoteDescription (rtc::Description (answer, "answer"));
    EXPECT_TRUE (publisher.waitFailedOrClosed (15s));
    EXPECT_FALSE (publisher.waitConnected (0ms));
    EXPECT_FALSE (publisher.track->isOpen());
    EXPECT_THROW (publisher.track->send (reinterpret_cast<const std::byte*> ("x"), 1), rtc::Error);
}

TEST (RtcFailureTest, AnAnswerWhoseCandidatesCannotBeReachedNeverConnects)
{
    // A UDP port of ours that never answers a connectivity check.
    const int silent = ::socket (AF_INET, SOCK_DGRAM, 0);
    // The address is value-initialised, so sin_port is 0 and bind lets the kernel pick a free
    // loopback port; getsockname then reads back the port it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton (AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ (::bind (silent, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    socklen_t length = sizeof (address);
    ::getsockname (silent, reinterpret_cast<sockaddr*> (&address), &length);
    const std::string port = std::to_string (ntohs (address.sin_port));

    WhipPeer peer ("whip_aiortc.py");
    Publisher publisher;
    const std::string real = realAnswer (peer, publisher);
    peer.freeze(); // nor can it reach us: no peer-reflexive way round
    const std::string answer = std::regex_replace (real, std::regex ("(a=candidate:\\S+ \\d+ \\S+ \\d+ \\S+ )\\d+"),
                                                   "$01" + port); // two-digit group: a port follows
    publisher.pc->setRemoteDescription (rtc::Description (answer, "answer"));
    // Six seconds without a connection is taken to mean it never connects. Closing afterwards must
    // still bring the state to Closed rather than hang.
    EXPECT_FALSE (publisher.waitConnected (6s));
    publisher.pc->close();
    EXPECT_EQ (publisher.pc->state(), rtc::PeerConnection::State::Closed);
    ::close (silent);
}

// One way to break a valid answer: name becomes the test's suffix, and apply turns the real answer
// into the broken one.
struct Garble
{
    const char* name;
    std::string (*apply) (const std::string& answer);
};

// Drops lines that begin with prefix. The match is anchored at the start of the text or after a
// line feed, and that group is written back so the surrounding lines stay joined. Prefix is used
// as a regex, so it must not contain special characters.
std::string withoutLines (const std::string& sdp, const std::string& prefix)
{
    return std::regex_replace (sdp, std::regex ("(^|\n)" + prefix + "[^\n]*\n"), "$1");
}

// Truncated keeps the first third of the text. NulBytes puts five NUL bytes after the first 40
// characters. OpusNotAccepted rewrites payload type 111 on the m=audio line to 0.
const Garble garbles[] = {
    { "Empty", [] (const std::string&) { return std::string(); } },
    { "NotSdp", [] (const std::string&) { return std::string ("<html>502 Bad Gateway</html>"); } },
    { "Truncated", [] (const std::string& a) { return a.substr (0, a.size() / 3); } },
    { "NoIceCredentials",
      [] (const std::string& a) { return withoutLines (withoutLines (a, "a=ice-ufrag"), "a=ice-pwd"); } },
    { "NoFingerprint", [] (const std::string& a) { return withoutLines (a, "a=fingerprint"); } },
    { "NoCandidates", [] (const std::string& a) { return withoutLines (a, "a=candidate"); } },
    { "AudioRejected",
      [] (const std::string& a) { return std::regex_replace (a, std::regex ("m=audio \\d+"), "m=audio 0"); } },
    { "OpusNotAccepted",
      [] (const std::string& a) { return std::regex_replace (a, std::regex ("(m=audio \\S+ \\S+) 111"), "$1 0"); } },
    { "NulBytes", [] (const std::string& a) { return a.substr (0, 40) + std::string (5, '\0') + a.substr (40); } },
};

class RtcGarbledAnswerTest : public ::testing::TestWithParam<Garble>
{
};

TEST_P (RtcGarbledAnswerTest, IsRefusedWithAnException)
{
    WhipPeer peer ("whip_aiortc.py");
    Publisher publisher;
    // Each case starts from a real answer, so only the garble can explain a refusal.
    const std::string answer = GetParam().apply (realAnswer (peer, publisher));
    EXPECT_THROW (publisher.pc->setRemoteDescription (rtc::Description (answer, "answer")), rtc::Error);
    EXPECT_FALSE (publisher.waitConnected (300ms));
}

INSTANTIATE_TEST_SUITE_P (Answers, RtcGarbledAnswerTest, ::testing::ValuesIn (garbles),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (RtcFailureTest, MisuseIsReportedAsErrors)
{
    Publisher publisher;
    EXPECT_THROW (
        publisher.pc->setRemoteDescription (rtc::Description (
            "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=ice-ufrag:abcd\r\n"
            "a=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 "
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n",
            "answer")),
        rtc::Error); // no local offer yet
    // A rollback description built from SDP text is refused when it is constructed.
    EXPECT_THROW (rtc::Description ("v=0\r\n", "rollback"), rtc::Error);
    const std::string offer = publisher.offer();
    // With the local offer in place, applying that same offer as a remote offer is refused.
    EXPECT_THROW (publisher.pc->setRemoteDescription (rtc::Description (offer, "offer")), rtc::Error);
    EXPECT_FALSE (publisher.track->isOpen());
    EXPECT_THROW (publisher.track->send (reinterpret_cast<const std::byte*> ("x"), 1), rtc::Error);
    publisher.pc->close();
    publisher.pc->close(); // twice is harmless
    // After close, asking for a new local description must throw rather than restart negotiation.
    EXPECT_THROW (publisher.pc->setLocalDescription(), rtc::Error);
}
} // namespace
