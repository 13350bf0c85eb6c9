// A whole live session through the processor, the real test service and a real WHIP receiver.
#include "SessionRig.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace enginetest;

namespace
{
// One instantiation: the peer script's file name under the whip fixtures, the rate used for
// prepareToPlay and play, and the status the peer is started with.
struct SessionRow
{
    const char* peer;
    double rate;
    int whipStatus; // what the receiver answers the offer with
};

// Builds a test name from the row. The peer name must have a five-character prefix and a
// three-character suffix: for "whip_aiortc.py" (14 characters), substr (5, 6) gives "aiortc", so
// the name is "aiortc_44100_whip201".
std::string rowName (const ::testing::TestParamInfo<SessionRow>& info)
{
    std::string peer (info.param.peer);
    peer = peer.substr (5, peer.size() - 8);
    return peer + "_" + std::to_string ((int)info.param.rate) + "_whip" + std::to_string (info.param.whipStatus);
}

class WholeSession : public ::testing::TestWithParam<SessionRow>
{
};

TEST_P (WholeSession, CarriesTheToneFromProcessBlockToThePeerAndEndsWithAGoodbye)
{
    const auto row = GetParam();
    // A peer script that is not on disk skips its rows instead of failing them.
    if (! std::filesystem::exists (rtctest::fixturePath (std::string ("whip/") + row.peer)))
        GTEST_SKIP() << row.peer << " is not in this checkout yet";

    SessionRig rig;
    rig.startPeer (row.peer, { "--status", std::to_string (row.whipStatus) });
    rig.grant (rig.peerWhipUrl());
    rig.processor->prepareToPlay (row.rate, 512);

    rig.engine().goLive (sessionToken);
    ASSERT_TRUE (rig.waitForState (StreamEngine::live)) << rig.engine().statusText();
    ASSERT_TRUE (rig.log.waitFor ("live: streaming"));
    // liveSinceMs is set once the engine is live; it is checked again below to be back at 0 after
    // the session ends.
    EXPECT_GT (rig.engine().liveSinceMs.load(), 0);

    rig.play (row.rate, 2.5);

    rig.engine().endSession();
    ASSERT_TRUE (rig.waitForThreadEnd());
    // After the engine thread ends, state, liveSinceMs and statusText must all be back at their
    // idle values.
    EXPECT_EQ (rig.engine().state.load(), StreamEngine::idle);
    EXPECT_EQ (rig.engine().liveSinceMs.load(), 0);
    EXPECT_EQ (rig.engine().statusText(), "");

    // The session was asked for with the pairing's token and an empty JSON object.
    const auto start = rig.service.requests (zovtest::TestService::startPath);
    ASSERT_EQ (start.size(), 1u);
    EXPECT_EQ (start[0].header ("Authorization"), "Bearer " + std::string (sessionToken));
    EXPECT_TRUE (juce::JSON::parse (start[0].body).isObject());

    // The goodbye reports the end with the session id and the token the session started with.
    rig.drainWorker();
    const auto stops = rig.stops();
    ASSERT_EQ (stops.size(), 1u);
    EXPECT_EQ (stops[0].header ("Authorization"), "Bearer " + std::string (sessionToken));
    EXPECT_EQ (juce::JSON::parse (stops[0].body)["sessionId"].toString(), sessionId);

    const auto lines = rig.log.lines();
    // Compared after normalised; the "*" entries mark a duration or frame count that differs from
    // run to run.
    const std::vector<juce::String> expected{
        "goLive: connecting",
        "POST api/plugin/live/start -> 200 in *ms",
        "liveStart ok: session=session-7",
        "WHIP publish -> " + juce::String (row.whipStatus),
        "live: streaming",
        "endSession: signalled",
        "exit: handing goodbye to worker, frames=*",
        "POST api/plugin/live/stop -> 200 in *ms",
        "goodbye: live/stop ok session=session-7",
    };
    EXPECT_EQ (normalised (lines), expected);
    EXPECT_TRUE (keepsSecrets (lines));

    // The receiver only answers a POST with "Content-Type: application/sdp" and the stream key as
    // bearer key; it heard every frame, as the tone that went in, and the goodbye's BYE.
    const auto summary = rig.peer->finish();
    ASSERT_TRUE (summary.is_object());
    EXPECT_NE (summary["offer"].get<std::string>().find ("a=sendonly"), std::string::npos);
    // Stays at -1 if the exit line is missing, which then fails the check below; the peer's packet
    // count must equal the frames the engine reports.
    int64_t frames = -1;
    for (const auto& l : lines)
        if (l.startsWith ("exit: handing goodbye to worker, frames="))
            frames = l.fromLastOccurrenceOf ("=", false, false).getLargeIntValue();
    EXPECT_GT (frames, 100);
    EXPECT_EQ (summary["packets"].get<int64_t>(), frames);
    EXPECT_EQ (summary["missing"], 0);
    // One timestamp step and one payload type for every row, so neither depends on the host's
    // rate.
    EXPECT_EQ (summary["timestamp_steps"], nlohmann::json::array ({ 960 }));
    EXPECT_EQ (summary["payload_types"], nlohmann::json::array ({ 111 }));
    ASSERT_EQ (summary["ssrc"].size(), 1u);
    EXPECT_EQ (summary["ssrc"][0].get<uint32_t>() % 2, 1u);
    EXPECT_TRUE (summary["bye"].get<bool>());

    const auto& channels = summary["channels"];
    ASSERT_EQ (channels.size(), 2u) << summary.dump();
    // Both channels carry the tone within 1 Hz, and each keeps its own level within 0.5 dB, so
    // left and right were not swapped or mixed.
    EXPECT_NEAR (channels[0]["frequency_hz"].get<double>(), toneHz, 1.0);
    EXPECT_NEAR (channels[1]["frequency_hz"].get<double>(), toneHz, 1.0);
    EXPECT_NEAR (channels[0]["level_db"].get<double>(), leftLevelDb, 0.5);
    EXPECT_NEAR (channels[1]["level_db"].get<double>(), rightLevelDb, 0.5);
}

// Covers both peers, all three rates, and both success statuses 200 and 201.
INSTANTIATE_TEST_SUITE_P (Peers, WholeSession,
                          ::testing::Values (SessionRow{ "whip_aiortc.py", 44100.0, 201 },
                                             SessionRow{ "whip_aiortc.py", 48000.0, 200 },
                                             SessionRow{ "whip_aiortc.py", 96000.0, 201 },
                                             SessionRow{ "whip_webrtcbin.py", 48000.0, 201 },
                                             SessionRow{ "whip_webrtcbin.py", 44100.0, 200 }),
                          rowName);
} // namespace
