// The layer at its default configuration (no bind address: every interface is gathered), run only
// inside a network namespace of the test's own (tests/fixtures/netns/run-in-netns), whose interfaces
// are its loopback and two test addresses.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

namespace
{
TEST (RtcDefaultConfigTest, GathersEveryTestInterfaceAndDeliversTheTone)
{
    // Both addresses come from the namespace runner's environment. If either is missing, the test
    // is running outside that namespace and is skipped rather than failed.
    const char* receiverAddress = std::getenv ("ZOV_NETNS_ADDR_B");
    const char* otherAddress = std::getenv ("ZOV_NETNS_ADDR_A");
    if (! receiverAddress || ! otherAddress)
        GTEST_SKIP() << "runs only inside tests/fixtures/netns/run-in-netns";

    // The receiver listens only on address B, so the connection cannot go through loopback.
    rtctest::WhipPeer peer ("whip_aiortc.py", { "--host", receiverAddress });
    rtctest::Publisher publisher (rtc::Configuration{});
    const std::string offer = publisher.offer();
    ASSERT_FALSE (offer.empty());

    std::set<std::string> addresses;
    const std::regex candidate ("a=candidate:\\S+ 1 UDP \\d+ (\\S+) \\d+ typ host");
    for (std::sregex_iterator it (offer.begin(), offer.end(), candidate), end; it != end; ++it)
        addresses.insert ((*it)[1]);
    EXPECT_TRUE (addresses.count (receiverAddress) && addresses.count (otherAddress)) << offer;
    EXPECT_FALSE (addresses.count ("127.0.0.1")) << "loopback is left out by default";

    const auto reply = peer.publish (offer);
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));
    publisher.streamTone (100);
    // Closing first lets the receiver end its capture before finish() collects the summary.
    publisher.pc->close();
    const auto summary = peer.finish();
    // Each frame sent must arrive as exactly one packet.
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    ASSERT_EQ (summary["channels"].size(), 2u);
    EXPECT_NEAR (summary["channels"][0]["frequency_hz"].get<double>(), rtctest::Publisher::toneHz, 1.0);
    EXPECT_NEAR (summary["channels"][0]["level_db"].get<double>(), rtctest::Publisher::leftLevelDb, 0.5);
}

// A media server on the same machine whose only candidate is 127.0.0.1: the kernel carries its packets
// to and from our non-loopback addresses, so it is reached without a loopback candidate of ours.
class RtcLoopbackOnlyPeerTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P (RtcLoopbackOnlyPeerTest, IsReachedAndHearsTheTone)
{
    if (! std::getenv ("ZOV_NETNS_ADDR_A"))
        GTEST_SKIP() << "runs only inside tests/fixtures/netns/run-in-netns";

    rtctest::WhipPeer peer (GetParam(), { "--host", "127.0.0.1" });
    rtctest::Publisher publisher (rtc::Configuration{});
    const std::string offer = publisher.offer();
    ASSERT_FALSE (offer.empty());
    const auto reply = peer.publish (offer);
    ASSERT_EQ (reply.status, 201) << reply.body;
    // Case-insensitive, since the receivers may spell the transport "udp" in either case.
    const std::regex candidate ("a=candidate:\\S+ 1 udp \\d+ (\\S+) \\d+ typ host", std::regex::icase);
    std::set<std::string> theirs;
    for (std::sregex_iterator it (reply.body.begin(), reply.body.end(), candidate), end; it != end; ++it)
        theirs.insert ((*it)[1]);
    // Without this check, a receiver that also offered other addresses would make the test prove
    // nothing.
    EXPECT_EQ (theirs, std::set<std::string>{ "127.0.0.1" }) << reply.body;

    ASSERT_TRUE (publisher.connect (reply.body)) << reply.body;
    publisher.streamTone (100);
    publisher.pc->close();
    const auto summary = peer.finish();
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    ASSERT_EQ (summary["channels"].size(), 2u) << summary.dump();
    EXPECT_NEAR (summary["channels"][0]["frequency_hz"].get<double>(), rtctest::Publisher::toneHz, 1.0);
    // This time the right channel's level is checked, against its own expected value.
    EXPECT_NEAR (summary["channels"][1]["level_db"].get<double>(), rtctest::Publisher::rightLevelDb, 0.5);
}

INSTANTIATE_TEST_SUITE_P (Receivers, RtcLoopbackOnlyPeerTest,
                          ::testing::Values ("whip_aiortc.py", "whip_webrtcbin.py", "whip_libwebrtc.js"),
                          [] (const auto& info)
                          {
                              const std::string script = info.param;
                              // Gives each instance a readable suffix: skip the five-character
                              // "whip_" prefix and stop at the first dot. For example,
                              // "whip_libwebrtc.js" has its dot at 14, so substr(5, 9) gives
                              // "libwebrtc".
                              return script.substr (5, script.find ('.') - 5);
                          });
} // namespace
