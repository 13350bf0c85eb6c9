// Connect/close cycles in one process leave no thread, socket or memory behind.

#include "ProcessUsage.h"
#include "Publisher.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <iostream>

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

TEST (RtcCycleTest, ClosingWhileGatheringOrConnectingIsClean)
{
    const auto before = ProcessUsage::now();
    for (int cycle = 0; cycle < 20; ++cycle)
    {
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        auto pc = std::make_shared<rtc::PeerConnection> (config);
        rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
        audio.addOpusCodec (111, "minptime=10");
        audio.addSSRC (1, "zov-velomar");
        auto track = pc->addTrack (audio);
        // The callback outlives nothing: it may be called while the connection closes.
        pc->onStateChange ([pc = std::weak_ptr<rtc::PeerConnection> (pc)] (rtc::PeerConnection::State) {});
        pc->setLocalDescription();
        if (cycle % 2)
            pc->close();
        // else: dropped without close(), as when a queued end task is destroyed unrun
    }
    const auto after = ProcessUsage::now();
    EXPECT_EQ (after.threads, before.threads);
    EXPECT_EQ (after.fds, before.fds);
}
} // namespace
