// Connect/close cycles in one process leave no thread, socket or memory behind, however they close.

#include "ProcessUsage.h"
#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using rtctest::ProcessUsage;
using rtctest::Publisher;

namespace
{
void oneSession (rtctest::WhipPeer& peer)
{
    Publisher publisher;
    const auto reply = peer.publish (publisher.offer());
    ASSERT_EQ (reply.status, 201);
    ASSERT_TRUE (publisher.connect (reply.body));
    publisher.streamTone (5, 10.0);
    // The publisher's destructor closes the track and the connection, as the end task does.
}

TEST (RtcCycleTest, FiftyConnectCloseCyclesLeaveNothingBehind)
{
    rtctest::WhipPeer peer ("whip_aiortc.py");
    for (int warmUp = 0; warmUp < 3; ++warmUp) // first-use allocations: certificate, SRTP tables, caches
        oneSession (peer);
    const auto before = ProcessUsage::now();
    for (int cycle = 0; cycle < 50; ++cycle)
        oneSession (peer);
    const auto after = ProcessUsage::now();
    std::cout << "threads " << before.threads << " -> " << after.threads << ", fds " << before.fds << " -> "
              << after.fds << ", RSS " << before.rssKb << " -> " << after.rssKb << " kB\n";
    EXPECT_EQ (after.threads, before.threads);
    EXPECT_EQ (after.fds, before.fds);
#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__) // sanitizers keep freed memory on purpose
    EXPECT_LT (after.rssKb - before.rssKb, 2048) << "memory grows with every cycle";
#endif
}

// Even cycles close while gathering, odd ones once the answer is applied and the connection is
// connecting; every other pair closes explicitly, the rest are dropped without close(), as when a queued
// end task is destroyed unrun.
TEST (RtcCycleTest, ClosingWhileGatheringOrConnectingIsClean)
{
    rtctest::WhipPeer peer ("whip_aiortc.py");
    oneSession (peer); // first-use allocations
    const auto before = ProcessUsage::now();
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        const bool connecting = cycle % 2 == 1;
        const bool explicitClose = (cycle / 2) % 2 == 0;
        auto pc = std::make_shared<rtc::PeerConnection> (Publisher::loopback());
        rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec (111, "minptime=10");
        audio.addSSRC (1, "zov-velomar");
        auto track = pc->addTrack (audio);
        auto states = std::make_shared<std::vector<rtc::PeerConnection::State>>();
        auto statesLock = std::make_shared<std::mutex>();
        // The callback outlives nothing: it may be called while the connection closes.
        pc->onStateChange (
            [pc = std::weak_ptr<rtc::PeerConnection> (pc), states, statesLock] (rtc::PeerConnection::State state)
            {
                std::lock_guard lock (*statesLock);
                states->push_back (state);
            });
        std::promise<void> gathered;
        pc->onGatheringStateChange (
            [&gathered, done = false] (rtc::PeerConnection::GatheringState state) mutable
            {
                if (state == rtc::PeerConnection::GatheringState::Complete && ! std::exchange (done, true))
                    gathered.set_value();
            });
        pc->setLocalDescription();
        if (connecting)
        {
            ASSERT_EQ (gathered.get_future().wait_for (std::chrono::seconds (10)), std::future_status::ready);
            const auto reply = peer.publish (std::string (*pc->localDescription()));
            ASSERT_EQ (reply.status, 201);
            pc->setRemoteDescription (rtc::Description (reply.body, "answer"));
            std::lock_guard lock (*statesLock);
            ASSERT_FALSE (states->empty());
            EXPECT_EQ (states->front(), rtc::PeerConnection::State::Connecting);
        }
        pc->onGatheringStateChange (nullptr); // `gathered` goes out of scope with this cycle
        if (explicitClose)
        {
            pc->close();
            EXPECT_EQ (pc->state(), rtc::PeerConnection::State::Closed);
        }
    }
    const auto after = ProcessUsage::now();
    EXPECT_EQ (after.threads, before.threads);
    EXPECT_EQ (after.fds, before.fds);
}

// A callback that closes the connection and lets go of the last handle to it, on the layer's own
// thread: the connection and the event loop it was the last user of must end cleanly, without touching
// freed memory (run under AddressSanitizer).
TEST (RtcCycleTest, ClosingAndDroppingTheLastHandleFromACallbackIsSafe)
{
    const auto before = ProcessUsage::now();
    for (int cycle = 0; cycle < 10; ++cycle)
    {
        struct Holder
        {
            std::mutex lock;
            std::shared_ptr<rtc::PeerConnection> pc;
            std::promise<void> released;
        };
        auto holder = std::make_shared<Holder>();
        holder->pc = std::make_shared<rtc::PeerConnection> (Publisher::loopback());
        rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec (111, "minptime=10");
        audio.addSSRC (1, "zov-velomar");
        holder->pc->addTrack (audio);
        auto released = holder->released.get_future();
        holder->pc->onGatheringStateChange (
            [holder] (rtc::PeerConnection::GatheringState state)
            {
                if (state != rtc::PeerConnection::GatheringState::Complete)
                    return;
                std::shared_ptr<rtc::PeerConnection> last;
                {
                    std::lock_guard lock (holder->lock);
                    last = std::move (holder->pc);
                }
                if (! last)
                    return;
                last->close();
                last.reset(); // the last handle, let go on the layer's thread
                holder->released.set_value();
            });
        // No handle of ours on the stack: the callback may hold the last one even before this returns.
        holder->pc->setLocalDescription();
        ASSERT_EQ (released.wait_for (std::chrono::seconds (10)), std::future_status::ready);
        holder.reset();
        // The event thread ends by itself once nothing holds it.
        for (int waited = 0; waited < 200 && ProcessUsage::now().threads > before.threads; ++waited)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_EQ (ProcessUsage::now().threads, before.threads);
    }
    EXPECT_EQ (ProcessUsage::now().fds, before.fds);
}
} // namespace
