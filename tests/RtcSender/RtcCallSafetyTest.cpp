// The connection's interface used the ways callers do when they are careless: from its own callbacks,
// holding the last handle there, and from two threads at once. Run under both sanitizers.

#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

using rtctest::Publisher;

namespace
{
std::shared_ptr<rtc::PeerConnection> connectionWithTrack()
{
    auto pc = std::make_shared<rtc::PeerConnection> (Publisher::loopback());
    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (111, "minptime=10");
    audio.addSSRC (1, "zov-velomar");
    pc->addTrack (audio);
    return pc;
}

// A hung event thread hangs every later call of the process; end the test with a message instead of
// waiting for the test driver's time-out.
template <typename Job> void mustFinish (const char* what, Job job)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread (
        [done, job]
        {
            job();
            done->set_value();
        })
        .detach();
    if (finished.wait_for (std::chrono::seconds (60)) != std::future_status::ready)
    {
        std::fprintf (stderr, "%s never returned: the layer's event thread is stuck\n", what);
        std::fflush (stderr);
        std::_Exit (1);
    }
}

enum class ClosingCallback
{
    Gathering, // closes once gathering is complete
    State      // closes once the answer has made the connection connecting
};

struct LastHandleCase
{
    const char* name;
    ClosingCallback callback;
};

const LastHandleCase lastHandleCases[] = {
    { "GatheringCallback", ClosingCallback::Gathering },
    { "StateCallback", ClosingCallback::State },
};

class RtcLastHandleTest : public ::testing::TestWithParam<LastHandleCase>
{
};

// The callback captured the connection itself, closes it on the layer's thread and lets go of the
// caller's handle: the callback's own copy is the last. The connection must go once its teardown has
// run, and the layer must go on serving the next connection.
TEST_P (RtcLastHandleTest, ACallbackHoldingItsConnectionClosesItAndTheNextConnectionStillGathers)
{
    std::unique_ptr<rtctest::WhipPeer> peer;
    if (GetParam().callback == ClosingCallback::State)
        peer = std::make_unique<rtctest::WhipPeer> ("whip_aiortc.py");

    struct Handles
    {
        std::mutex lock;
        std::shared_ptr<rtc::PeerConnection> caller;
        std::promise<void> gathered, closed;
    };
    auto handles = std::make_shared<Handles>();
    auto pc = connectionWithTrack();
    handles->caller = pc;
    const std::weak_ptr<rtc::PeerConnection> watch = pc;
    rtc::PeerConnection* const connection = pc.get();

    // The callback's own copy of the handle, and the caller's, in `handles`.
    const auto closeFromCallback = [] (const std::shared_ptr<rtc::PeerConnection>& own, Handles& handles)
    {
        std::shared_ptr<rtc::PeerConnection> caller;
        {
            std::lock_guard lock (handles.lock);
            caller = std::move (handles.caller);
        }
        if (! caller)
            return;
        own->close();
        caller.reset();
        handles.closed.set_value();
    };
    const bool closesOnGathering = GetParam().callback == ClosingCallback::Gathering;
    pc->onGatheringStateChange (
        [pc, handles, closeFromCallback, closesOnGathering] (rtc::PeerConnection::GatheringState state)
        {
            if (state != rtc::PeerConnection::GatheringState::Complete)
                return;
            if (closesOnGathering)
                closeFromCallback (pc, *handles);
            else
                handles->gathered.set_value();
        });
    if (! closesOnGathering)
        pc->onStateChange (
            [pc, handles, closeFromCallback] (rtc::PeerConnection::State state)
            {
                if (state == rtc::PeerConnection::State::Connecting)
                    closeFromCallback (pc, *handles);
            });
    pc.reset(); // from here on the handles are the callbacks' and the caller's (in `handles`)

    auto closed = handles->closed.get_future();
    mustFinish ("setLocalDescription", [connection] { connection->setLocalDescription(); });
    if (! closesOnGathering)
    {
        ASSERT_EQ (handles->gathered.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);
        const auto reply = peer->publish (std::string (*connection->localDescription()));
        ASSERT_EQ (reply.status, 201);
        // The caller is inside this call when the callback lets go of its handle.
        mustFinish ("setRemoteDescription", [connection, answer = reply.body]
                    { connection->setRemoteDescription (rtc::Description (answer, "answer")); });
    }
    ASSERT_EQ (closed.wait_for (std::chrono::seconds (10)), std::future_status::ready);

    // The teardown was queued before this connection's first job, so it has run once the offer is made.
    std::string offer;
    mustFinish ("a later connection's offer",
                [&offer]
                {
                    Publisher next;
                    offer = next.offer();
                });
    EXPECT_NE (offer.find ("a=end-of-candidates"), std::string::npos) << offer;
    EXPECT_TRUE (watch.expired()) << "the connection outlived its teardown";
}

INSTANTIATE_TEST_SUITE_P (Callbacks, RtcLastHandleTest, ::testing::ValuesIn (lastHandleCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// Two threads ask for the local description at the same moment. One offer, one agent and one timer
// come of it; a second agent and timer over the first would leave a timer running on the freed
// connection (AddressSanitizer reports it).
TEST (RtcConcurrentCallsTest, TwoThreadsDescribingAtOnceMakeOneOffer)
{
    // Keeps the event thread running between rounds, as other plug-in instances in the host do.
    const auto keeper = connectionWithTrack();
    for (int round = 0; round < 20; ++round)
    {
        auto pc = connectionWithTrack();
        auto gathered = std::make_shared<std::promise<void>>();
        auto completions = std::make_shared<std::atomic<int>> (0);
        pc->onGatheringStateChange (
            [gathered, completions] (rtc::PeerConnection::GatheringState state)
            {
                if (state == rtc::PeerConnection::GatheringState::Complete && completions->fetch_add (1) == 0)
                    gathered->set_value();
            });
        std::atomic<int> ready{ 0 };
        std::atomic<int> failures{ 0 };
        const auto describe = [&]
        {
            ready.fetch_add (1);
            while (ready.load() < 2)
                std::this_thread::yield();
            try
            {
                pc->setLocalDescription();
            }
            catch (const std::exception&)
            {
                failures.fetch_add (1);
            }
        };
        std::thread first (describe), second (describe);
        first.join();
        second.join();
        EXPECT_EQ (failures.load(), 0) << "a second request is a no-op, not an error";
        ASSERT_EQ (gathered->get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);
        const std::string offer = *pc->localDescription();
        pc->close();
        EXPECT_EQ (completions->load(), 1) << "round " << round;
        EXPECT_EQ (std::string (*pc->localDescription()), offer) << "the offer changed under its reader";
        pc.reset();
    }
    // A timer left behind by a second agent would run (and touch freed memory) within its 100 ms period.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
}
} // namespace
