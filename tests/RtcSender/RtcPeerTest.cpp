// The sender against real, independent WebRTC receivers on 127.0.0.1.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <optional>

using rtctest::Publisher;
using rtctest::WhipPeer;

namespace
{
// Both channels decoded, each at the tone's frequency and its own level.
void expectTheToneInStereo (const nlohmann::json& summary)
{
    const auto& channels = summary["channels"];
    ASSERT_EQ (channels.size(), 2u) << summary.dump();
    EXPECT_NEAR (channels[0]["frequency_hz"].get<double>(), Publisher::toneHz, 1.0);
    EXPECT_NEAR (channels[1]["frequency_hz"].get<double>(), Publisher::toneHz, 1.0);
    EXPECT_NEAR (channels[0]["level_db"].get<double>(), Publisher::leftLevelDb, 0.5);
    EXPECT_NEAR (channels[1]["level_db"].get<double>(), Publisher::rightLevelDb, 0.5);
}

struct Receiver
{
    const char* name;
    const char* script;
    std::vector<std::string> options;
    std::optional<uint32_t> startTimestamp = std::nullopt; // random when not given
};

const Receiver receivers[] = {
    { "aiortc", "whip_aiortc.py", {} },
    // The answer's setup:passive makes this side the DTLS client.
    { "aiortcPassive", "whip_aiortc.py", { "--dtls-role", "server" } },
    { "webrtcbin", "whip_webrtcbin.py", {} },
    // The RTP timestamps start 1.5 s below 2^32 and wrap while reports go out.
    { "aiortcAcrossTheTimestampWrap", "whip_aiortc.py", {}, uint32_t (0u - 72000u) },
};

class RtcPeerTest : public ::testing::TestWithParam<Receiver>
{
};

TEST_P (RtcPeerTest, DeliversTheToneIntactWithTheMediaSettingsTheServerExpects)
{
    WhipPeer peer (GetParam().script, GetParam().options);
    Publisher publisher;
    const std::string offer = publisher.offer();
    ASSERT_FALSE (offer.empty());

    const auto reply = peer.publish (offer);
    EXPECT_NE (reply.body.find (GetParam().options.empty() ? "a=setup:active" : "a=setup:passive"), std::string::npos);
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));
    if (GetParam().startTimestamp)
        publisher.packetization->startTimestamp = *GetParam().startTimestamp;
    constexpr int frames = 150;
    publisher.streamTone (frames);
    publisher.track->close();
    publisher.pc->close();
    const auto summary = peer.finish();
    ASSERT_TRUE (summary.is_object());
    std::cout << "heard: " << summary["channels"].dump() << " reports " << summary["sender_reports"].dump() << "\n";

    EXPECT_EQ (summary["offer"].get<std::string>(), offer);
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    EXPECT_EQ (summary["ssrc"], nlohmann::json::array ({ publisher.ssrc }));
    EXPECT_EQ (publisher.ssrc % 2, 1u);
    EXPECT_EQ (summary["payload_types"], nlohmann::json::array ({ 111 }));
    EXPECT_EQ (summary["sequence_steps"], nlohmann::json::array ({ 1 }));
    EXPECT_EQ (summary["timestamp_steps"], nlohmann::json::array ({ 960 }));
    EXPECT_EQ (summary["missing"], 0);

    expectTheToneInStereo (summary);

    const auto& reports = summary["sender_reports"];
    EXPECT_GE (reports["count"].get<int>(), 2) << summary.dump();
    if (reports["count"].get<int>() > 0)
    {
        EXPECT_EQ (summary["cname"][std::to_string (publisher.ssrc)], "zov-velomar");
        // A receiver can line the media up with wall-clock time from the reports. Measured at the
        // receiver, so a busy machine adds its scheduling delays; a wrong report is off by far more.
        EXPECT_LT (reports["media_max_error_ms"].get<double>(), 250.0);
    }
    if (reports["count"].get<int>() >= 2)
        EXPECT_LT (reports["rtp_ntp_max_error_ms"].get<double>(), 30.0);
    EXPECT_TRUE (summary["bye"].get<bool>());
    // The last report goes with the BYE, after the last frame: it counts every packet and payload byte.
    EXPECT_EQ (reports["last_packet_count"], publisher.framesSent);
    EXPECT_EQ (reports["last_octet_count"], publisher.octetsSent);
}

INSTANTIATE_TEST_SUITE_P (Receivers, RtcPeerTest, ::testing::ValuesIn (receivers),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace

namespace
{
// The receiver drops packets 100 and 150 before SRTP and NACKs them at once; packet 200 is dropped
// too but NACKed only 600 packets later, when it has left the 512-packet history.
TEST (RtcNackTest, RetransmitsNackedPacketsFromTheHistoryButNotOlderOnes)
{
    WhipPeer peer ("whip_aiortc.py", { "--drop", "100,150", "--late-nack", "200:600" });
    Publisher publisher;
    const auto reply = peer.publish (publisher.offer());
    ASSERT_EQ (reply.status, 201) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));
    publisher.streamTone (900, 4.0);
    publisher.pc->close();
    const auto summary = peer.finish();
    ASSERT_TRUE (summary.is_object());

    std::map<int, bool> recovered;
    for (const auto& entry : summary["nack"])
        recovered[entry["index"].get<int>()] = entry["recovered"].get<bool>();
    EXPECT_EQ (recovered, (std::map<int, bool>{ { 100, true }, { 150, true }, { 200, false } }));
    EXPECT_EQ (summary["missing"], 1);
    EXPECT_EQ (summary["packets"], publisher.framesSent - 1);
    EXPECT_EQ (summary["ssrc"], nlohmann::json::array ({ publisher.ssrc })); // no separate RTX stream
}
} // namespace

namespace
{
// Google's libwebrtc, as browsers and most media servers run it: it answers setup:active (this side is
// the DTLS server) unless asked for setup:passive, and decodes through its own jitter buffer.
struct LibwebrtcRole
{
    const char* name;
    const char* dtlsRole; // the receiver's
    const char* setup;    // what its answer says
};

const LibwebrtcRole libwebrtcRoles[] = {
    { "AnswersActive", "client", "a=setup:active" },
    { "AnswersPassive", "server", "a=setup:passive" },
};

class RtcLibwebrtcTest : public ::testing::TestWithParam<LibwebrtcRole>
{
};

TEST_P (RtcLibwebrtcTest, HearsTheToneInStereoAtTheRightLevel)
{
    WhipPeer peer ("whip_libwebrtc.js", { "--dtls-role", GetParam().dtlsRole });
    Publisher publisher;
    const std::string offer = publisher.offer();
    ASSERT_FALSE (offer.empty());
    const auto reply = peer.publish (offer);
    ASSERT_EQ (reply.status, 201) << reply.body;
    EXPECT_NE (reply.body.find (GetParam().setup), std::string::npos) << reply.body;
    ASSERT_TRUE (publisher.connect (reply.body));
    publisher.streamTone (150);
    publisher.track->close();
    publisher.pc->close();
    const auto summary = peer.finish();
    ASSERT_TRUE (summary.is_object());
    std::cout << "libwebrtc getStats: packets " << summary["packets"] << ", lost " << summary["missing"] << ", NACKs "
              << summary["nacks"] << ", jitter " << summary["jitter_ms"] << " ms, jitter buffer "
              << summary["jitter_buffer"].dump() << ", sender reports " << summary["sender_reports"]["count"]
              << ", codec " << summary["codec"].dump() << ", DTLS role " << summary["dtls_role"] << "; heard "
              << summary["channels"].dump() << " over " << summary["seconds_decoded"] << " s\n";

    EXPECT_EQ (summary["offer"].get<std::string>(), offer);
    EXPECT_EQ (summary["packets"], publisher.framesSent);
    EXPECT_EQ (summary["missing"], 0);
    EXPECT_EQ (summary["ssrc"], nlohmann::json::array ({ publisher.ssrc }));
    EXPECT_EQ (summary["payload_types"], nlohmann::json::array ({ 111 }));
    EXPECT_EQ (summary["codec"]["channels"], 2);
    EXPECT_GE (summary["sender_reports"]["count"].get<int>(), 2);

    expectTheToneInStereo (summary);
}

INSTANTIATE_TEST_SUITE_P (Roles, RtcLibwebrtcTest, ::testing::ValuesIn (libwebrtcRoles),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
