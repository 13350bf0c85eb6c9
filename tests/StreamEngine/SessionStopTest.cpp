// A stop at every phase of a session, the processor destroyed while live, and go live / end session
// racing with real sessions.
#include "SessionRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

using namespace enginetest;
using zovtest::HttpReply;
using zovtest::TestService;

namespace
{
// What a session logs first once live/start has granted it, with the timing already normalised.
const std::vector<juce::String> granted{ "goLive: connecting", "POST api/plugin/live/start -> 200 in *ms",
                                         "liveStart ok: session=session-7" };

std::vector<juce::String> grantedThen (std::initializer_list<juce::String> more)
{
    auto lines = granted;
    lines.insert (lines.end(), more);
    return lines;
}

// A WHIP endpoint that answers 201 with an SDP whose candidate never connects, so the session
// waits until it is stopped.
std::string silentMediaServer (SessionRig& rig)
{
    return rig.whipOnService ("/whip/silent",
                              HttpReply{ 201, { { "Content-Type", "application/sdp" } }, answerThatNeverConnects() });
}

// One phase to stop in; sessionGranted sets whether exactly one live/stop request is expected.
struct StopRow
{
    const char* name;
    std::function<void (SessionRig&)> arrange;     // before go live
    std::function<void (SessionRig&)> stopAtPhase; // waits for the phase, then ends the session
    bool sessionGranted;
    std::vector<juce::String> streamLines; // what the stream thread and end session log, in order
};

// For each phase: a fresh rig, go live, stop, then the thread must end idle with an empty status.
// live/stop and goodbye lines are dropped before comparing, leaving the stream thread's and end
// session's lines.
TEST (SessionStop, EndSessionAtEveryPhaseEndsIdleWithoutAStatus)
{
    // Every limit is far beyond the test's own waits: the session can only end because of the stop.
    const auto patient = [] (SessionRig& rig)
    {
        auto& limits = rig.engine().limits;
        limits.liveStartTimeoutMs = limits.whipTimeoutMs = 60000;
        limits.gatheringWaitMs = limits.connectionWaitMs = 60000;
    };

    const StopRow rows[] = {
        { "during live/start",
          [&] (SessionRig& rig)
          {
              patient (rig);
              // With live/start held unanswered, end session must cancel it: the request logs "->
              // 0 ... (cancelled)" and no session exists, so no live/stop is sent.
              rig.service.stall (TestService::startPath);
          },
          [] (SessionRig& rig)
          {
              ASSERT_TRUE (rig.service.waitForRequest (TestService::startPath));
              rig.engine().endSession();
          },
          false,
          { "goLive: connecting", "endSession: signalled", "POST api/plugin/live/start -> 0 in *ms (cancelled)" } },

        { "during gathering",
          [&] (SessionRig& rig)
          {
              patient (rig);
              rig.grant (silentMediaServer (rig));
              // The stop lands the moment the grant is logged, while the connection is being built.
              rig.log.whenLogged ("liveStart ok:", [&rig] { rig.engine().endSession(); });
          },
          [] (SessionRig&) {}, true, grantedThen ({ "endSession: signalled" }) },

        { "during the WHIP request",
          [&] (SessionRig& rig)
          {
              patient (rig);
              // The WHIP request is held unanswered; the session was already granted, so one
              // live/stop is still expected after "WHIP publish -> 0".
              rig.service.stall ("/whip/stalled");
              rig.grant (rig.service.url() + "/whip/stalled");
          },
          [] (SessionRig& rig)
          {
              ASSERT_TRUE (rig.service.waitForRequest ("/whip/stalled"));
              rig.engine().endSession();
          },
          true, grantedThen ({ "endSession: signalled", "WHIP publish -> 0" }) },

        { "during the connection wait",
          [&] (SessionRig& rig)
          {
              patient (rig);
              rig.grant (silentMediaServer (rig));
          },
          [] (SessionRig& rig)
          {
              // Once the publish is answered the engine waits for ICE, which never connects, so
              // the stop lands in the connection wait.
              ASSERT_TRUE (rig.log.waitFor ("WHIP publish -> "));
              rig.engine().endSession();
          },
          true, grantedThen ({ "WHIP publish -> 201", "endSession: signalled" }) },

        { "while live",
          [&] (SessionRig& rig)
          {
              rig.startPeer ("whip_aiortc.py");
              rig.grant (rig.peerWhipUrl());
          },
          [] (SessionRig& rig)
          {
              ASSERT_TRUE (rig.waitForState (StreamEngine::live));
              rig.engine().endSession();
          },
          true,
          grantedThen ({ "WHIP publish -> 201", "live: streaming", "endSession: signalled",
                         "exit: handing goodbye to worker, frames=*" }) },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        SessionRig rig;
        row.arrange (rig);
        rig.engine().goLive (sessionToken);
        row.stopAtPhase (rig);

        ASSERT_TRUE (rig.waitForThreadEnd());
        EXPECT_EQ (rig.engine().state.load(), StreamEngine::idle);
        EXPECT_EQ (rig.engine().statusText(), "");

        // Drains the worker before reading stops, so the goodbye has already been sent.
        rig.drainWorker();
        std::vector<juce::String> lines;
        for (const auto& l : normalised (rig.log.lines()))
            if (! l.startsWith ("POST api/plugin/live/stop") && ! l.startsWith ("goodbye:"))
                lines.push_back (l);
        EXPECT_EQ (lines, row.streamLines);
        EXPECT_TRUE (keepsSecrets (rig.log.lines()));

        const auto stops = rig.stops();
        ASSERT_EQ (stops.size(), row.sessionGranted ? 1u : 0u);
        if (row.sessionGranted)
        {
            EXPECT_EQ (juce::JSON::parse (stops[0].body)["sessionId"].toString(), sessionId);
            EXPECT_TRUE (rig.log.contains ("goodbye: live/stop ok session=session-7"));
        }
    }
}

TEST (SessionStop, DestroyingTheProcessorWhileLiveStillSaysGoodbye)
{
    SessionRig rig;
    rig.startPeer ("whip_aiortc.py");
    rig.grant (rig.peerWhipUrl());
    // Preparing and playing half a second sends real audio, so the peer counts packets above zero.
    rig.processor->prepareToPlay (44100.0, 512);
    rig.engine().goLive (sessionToken);
    ASSERT_TRUE (rig.waitForState (StreamEngine::live));
    rig.play (44100.0, 0.5);

    // The destructor runs here synchronously, so the log is checked right after with no waiting.
    rig.processor.reset();

    // The thread finished its end (the goodbye handed over) before the destructor returned, and the
    // destructor neither signalled as end session does nor wrote anything else.
    EXPECT_TRUE (rig.log.containsPrefix ("exit: handing goodbye to worker, frames="));
    EXPECT_FALSE (rig.log.contains ("endSession: signalled"));

    rig.drainWorker();
    const auto stops = rig.stops();
    ASSERT_EQ (stops.size(), 1u);
    EXPECT_EQ (stops[0].header ("Authorization"), "Bearer " + std::string (sessionToken));
    EXPECT_EQ (juce::JSON::parse (stops[0].body)["sessionId"].toString(), sessionId);
    EXPECT_TRUE (rig.log.contains ("goodbye: live/stop ok session=session-7"));

    // The peer's summary: packets received and whether the connection was closed by a bye.
    const auto summary = rig.peer->finish();
    EXPECT_GT (summary["packets"].get<int>(), 0);
    EXPECT_TRUE (summary["bye"].get<bool>()) << "the goodbye closes the connection";
}

TEST (SessionRace, GoLiveAndEndSessionRacingRealSessionsSettleCleanly)
{
    SessionRig rig;
    rig.startPeer ("whip_aiortc.py");
    rig.grant (rig.peerWhipUrl());
    rig.processor->prepareToPlay (48000.0, 256);

    // A host keeps playing the whole time.
    std::atomic<bool> playing{ true };
    // The host thread calls processBlock every 5 ms, concurrently with goLive and endSession on
    // this thread.
    std::thread host (
        [&]
        {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            buffer.clear();
            while (playing.load())
            {
                rig.processor->processBlock (buffer, midi);
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            }
        });

    // A fixed seed repeats the same sleeps of 0 to 699 ms each run, stopping sessions at varying
    // phases.
    std::mt19937 random (7);
    for (int round = 0; round < 8; ++round)
    {
        rig.engine().goLive (sessionToken);
        rig.engine().goLive (sessionToken); // a second press finds the thread running
        std::this_thread::sleep_for (std::chrono::milliseconds (random() % 700));
        (void)rig.engine().statusText();
        rig.engine().endSession();
        ASSERT_TRUE (rig.waitForThreadEnd());
        EXPECT_EQ (rig.engine().state.load(), StreamEngine::idle);
        EXPECT_EQ (rig.engine().statusText(), "");
    }
    playing = false;
    host.join();

    // Every session the service granted got exactly one goodbye.
    rig.drainWorker();
    // Counts grants from the log; each one must be matched by a live/stop request.
    int grantedSessions = 0;
    for (const auto& l : rig.log.lines())
        grantedSessions += l.startsWith ("liveStart ok:") ? 1 : 0;
    EXPECT_EQ ((int)rig.stops().size(), grantedSessions);
}
} // namespace
