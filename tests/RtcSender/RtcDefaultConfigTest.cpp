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
    const char* receiverAddress = std::getenv ("ZOV_NETNS_ADDR_B");
    const char* otherAddress = std::getenv ("ZOV_NETNS_ADDR_A");
    if (! receiverAddress || ! otherAddress)
        GTEST_SKIP() << "runs only inside tests/fixtures/netns/run-in-netns";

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
    publisher.pc->close();
    const auto summary = peer.finish();
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    ASSERT_EQ (summary["channels"].size(), 2u);
    EXPECT_NEAR (summary["channels"][0]["frequency_hz"].get<double>(), rtctest::Publisher::toneHz, 1.0);
    EXPECT_NEAR (summary["channels"][0]["level_db"].get<double>(), rtctest::Publisher::leftLevelDb, 0.5);
}
} // namespace
