// A connected connection closed while it sends: from inside its own media handlers and callbacks, and by
// several threads at once while a stream thread sends. Run under both sanitizers.

#include "Publisher.h"
#include "Watchdog.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

using rtctest::Flag;
using rtctest::mustFinish;
using rtctest::Publisher;
using State = rtc::PeerConnection::State;
using GatheringState = rtc::PeerConnection::GatheringState;

namespace
{
enum class Closer
{
    Tick,              // a handler's tick(), on the event thread
    Outgoing,          // a handler's outgoing(), on the stream thread inside Track::send
    IncomingControl,   // a handler's incomingControl(), on the event thread, for the peer's RTCP
    Ending,            // a handler's ending(), inside Track::close() on the test's thread
    StateCallback,     // the state callback, once connected
    GatheringCallback, // the gathering callback, once gathering is complete
};

// What the test watches; the handlers and callbacks share it and may outlive the test's frame.
struct Watch
{
    std::weak_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::PeerConnection> last; // the last handle, when the closer lets go of it too
    std::atomic<bool> closing{ false }, returned{ false };
    std::atomic<int> late{ 0 }, closedReports{ 0 }, endings{ 0 };
    Flag gathered, connected, closed;

    void closeFromHere()
    {
        if (closing.exchange (true))
            return;
        if (const auto connection = last ? std::move (last) : pc.lock())
            connection->close(); // and lets go of the last handle here, if it holds it
        returned = true;
        closed.raise();
    }
    // A handler or callback that starts once the close() from within has returned.
    void called()
    {
        if (returned)
            late.fetch_add (1);
    }
};

// Two sit in the chain, after the packetizer: the first closes from the handler under test, the second
// watches that nothing further reaches the chain.
struct Probe : rtc::MediaHandler
{
    Probe (std::shared_ptr<Watch> watch_, std::optional<Closer> closer_) : watch (std::move (watch_)), closer (closer_)
    {
    }
    void step (Closer here)
    {
        watch->called();
        if (closer == here)
            watch->closeFromHere();
    }
    void outgoing (std::vector<std::byte>&, rtc::detail::MediaSink&) override { step (Closer::Outgoing); }
    void incomingControl (const std::byte*, size_t, rtc::detail::MediaSink&) override
    {
        step (Closer::IncomingControl);
    }
    void tick (rtc::detail::MediaSink&) override { step (Closer::Tick); }
    void ending (rtc::detail::MediaSink&) override
    {
        watch->endings.fetch_add (1);
        if (closer == Closer::Ending)
            watch->closeFromHere();
    }

    std::shared_ptr<Watch> watch;
    std::optional<Closer> closer;
};

struct CloserCase
{
    const char* name;
    Closer closer;
    bool inHandler;
    bool dropsLastHandle = false;
};

const CloserCase closerCases[] = {
    { "Tick", Closer::Tick, true },
    { "Outgoing", Closer::Outgoing, true },
    { "IncomingControl", Closer::IncomingControl, true },
    { "Ending", Closer::Ending, true },
    { "StateCallback", Closer::StateCallback, false },
    { "GatheringCallback", Closer::GatheringCallback, false },
    // The handler holds the last handle to its connection, and lets go of it right after close().
    { "TickDroppingTheLastHandle", Closer::Tick, true, true },
    { "IncomingControlDroppingTheLastHandle", Closer::IncomingControl, true, true },
};

class RtcCloseFromWithinTest : public ::testing::TestWithParam<CloserCase>
{
};

// close() from inside the connection's own handlers and callbacks returns, the connection ends as after
// any other close() (BYE, Closed reported once, nothing called after that), and the event thread goes on
// serving the process's next connection.
TEST_P (RtcCloseFromWithinTest, ReturnsAndTheNextConnectionStillGathers)
{
    const Closer closer = GetParam().closer;
    rtctest::WhipPeer peer ("whip_aiortc.py");
    auto publisher = std::make_unique<Publisher>();
    auto& pc = *publisher->pc;
    const auto watch = std::make_shared<Watch>();
    watch->pc = publisher->pc;
    if (GetParam().dropsLastHandle)
        watch->last = std::move (publisher->pc); // `pc` is valid until the handler lets go of it

    auto chain = std::make_shared<rtc::AudioRtpPacketizer<48000>> (publisher->packetization);
    chain->addToChain (std::make_shared<Probe> (watch, GetParam().inHandler ? std::optional (closer) : std::nullopt));
    chain->addToChain (std::make_shared<Probe> (watch, std::nullopt));
    chain->addToChain (std::make_shared<rtc::RtcpSrReporter> (publisher->packetization));
    chain->addToChain (std::make_shared<rtc::RtcpNackResponder> (512));
    publisher->track->setMediaHandler (chain);
    pc.onStateChange (
        [watch, closer] (State state)
        {
            if (state == State::Closed)
            {
                watch->closedReports.fetch_add (1);
                return;
            }
            watch->called();
            if (state != State::Connected)
                return;
            watch->connected.raise();
            if (closer == Closer::StateCallback)
                watch->closeFromHere();
        });
    pc.onGatheringStateChange (
        [watch, closer] (GatheringState state)
        {
            watch->called();
            if (state != GatheringState::Complete)
                return;
            watch->gathered.raise();
            if (closer == Closer::GatheringCallback)
                watch->closeFromHere();
        });

    mustFinish ("connecting and sending",
                [&]
                {
                    pc.setLocalDescription();
                    if (! watch->gathered.waitFor (std::chrono::seconds (10)) || closer == Closer::GatheringCallback)
                        return;
                    const auto reply = peer.publish (std::string (*pc.localDescription()));
                    ASSERT_EQ (reply.status, 201);
                    pc.setRemoteDescription (rtc::Description (reply.body, "answer"));
                    ASSERT_TRUE (watch->connected.waitFor (std::chrono::seconds (15)));
                    // Up to 4 s, time enough for the peer's first receiver reports.
                    for (int frame = 0; frame < 200 && ! watch->returned; ++frame)
                    {
                        publisher->streamTone (1);
                        if (closer == Closer::Ending && frame == 10)
                            publisher->track->close();
                    }
                });
    ASSERT_TRUE (watch->closed.waitFor (std::chrono::seconds (10))) << "the close from within never came";
    const auto ended = [&] { return GetParam().dropsLastHandle ? watch->pc.expired() : pc.state() == State::Closed; };
    for (int waited = 0; waited < 1000 && ! ended(); ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_TRUE (ended());
    EXPECT_EQ (watch->closedReports.load(), 1);
    EXPECT_EQ (watch->late.load(), 0) << "a handler or callback ran after the close from within returned";
    EXPECT_LE (watch->endings.load(), 2) << "a handler's ending() ran twice";

    const std::string offer = rtctest::newConnectionOffer();
    EXPECT_NE (offer.find ("a=end-of-candidates"), std::string::npos) << offer;
    mustFinish ("the closed connection's release", [&publisher] { publisher.reset(); });
    if (closer != Closer::GatheringCallback)
        EXPECT_TRUE (peer.finish().value ("bye", false)) << "the peer heard no BYE";
}

INSTANTIATE_TEST_SUITE_P (Closers, RtcCloseFromWithinTest, ::testing::ValuesIn (closerCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// A stream thread sends while three threads close the connection at once. Once any close() has returned,
// no callback runs; the stream thread's calls end without hanging, with an error at worst.
TEST (RtcConnectedCloseTest, ThreeClosersWhileAStreamThreadSends)
{
    rtctest::WhipPeer peer ("whip_aiortc.py");
    for (int round = 0; round < 3 && ! HasFailure(); ++round)
    {
        Publisher publisher;
        const auto reply = peer.publish (publisher.offer());
        ASSERT_EQ (reply.status, 201);
        ASSERT_TRUE (publisher.connect (reply.body));
        const auto watch = std::make_shared<Watch>();
        publisher.pc->onStateChange (
            [watch] (State state)
            {
                watch->called();
                if (state == State::Closed)
                    watch->closedReports.fetch_add (1);
            });
        mustFinish ("closing while sending",
                    [&]
                    {
                        std::atomic<bool> stop{ false };
                        std::thread sending (
                            [&]
                            {
                                while (! stop)
                                    publisher.streamTone (1, 4.0);
                            });
                        std::this_thread::sleep_for (std::chrono::milliseconds (200));
                        std::atomic<int> ready{ 0 };
                        std::vector<std::thread> closers;
                        for (int i = 0; i < 3; ++i)
                            closers.emplace_back (
                                [&]
                                {
                                    ready.fetch_add (1);
                                    while (ready.load() < 3)
                                        std::this_thread::yield();
                                    publisher.pc->close();
                                    watch->returned = true;
                                });
                        for (auto& c : closers)
                            c.join();
                        std::this_thread::sleep_for (std::chrono::milliseconds (100));
                        stop = true;
                        sending.join();
                    });
        EXPECT_EQ (watch->late.load(), 0) << "round " << round << ": a callback ran after close() returned";
        EXPECT_EQ (watch->closedReports.load(), 1) << "round " << round;
        EXPECT_EQ (publisher.pc->state(), State::Closed);
        EXPECT_FALSE (publisher.track->isOpen());
    }
}
// A handler that turns to its own track from inside: it gets an answer or an error, never a hang.
struct Reentering : rtc::MediaHandler
{
    std::shared_ptr<rtc::Track> track;
    std::atomic<int> calls{ 0 };
    bool wasOpen = false, sendRefused = false, replaceRefused = false;
    Flag done;

    void outgoing (std::vector<std::byte>& message, rtc::detail::MediaSink&) override
    {
        if (calls.fetch_add (1) != 0)
            return;
        wasOpen = track->isOpen();
        try
        {
            track->send (message.data(), message.size());
        }
        catch (const rtc::Error&)
        {
            sendRefused = true;
        }
        try
        {
            track->setMediaHandler (std::make_shared<rtc::MediaHandler>());
        }
        catch (const rtc::Error&)
        {
            replaceRefused = true;
        }
        done.raise();
    }
};

TEST (RtcConnectedCloseTest, AHandlerTurningToItsOwnTrackIsAnsweredOrRefused)
{
    rtctest::WhipPeer peer ("whip_aiortc.py");
    Publisher publisher;
    auto chain = std::make_shared<rtc::AudioRtpPacketizer<48000>> (publisher.packetization);
    auto reentering = std::make_shared<Reentering>();
    reentering->track = publisher.track;
    chain->addToChain (reentering);
    publisher.track->setMediaHandler (chain);
    const auto reply = peer.publish (publisher.offer());
    ASSERT_EQ (reply.status, 201);
    ASSERT_TRUE (publisher.connect (reply.body));
    mustFinish ("sending through a handler that turns to its own track", [&] { publisher.streamTone (10, 4.0); });
    ASSERT_TRUE (reentering->done.waitFor (std::chrono::seconds (1)));
    EXPECT_TRUE (reentering->wasOpen);
    EXPECT_TRUE (reentering->sendRefused);
    EXPECT_TRUE (reentering->replaceRefused);
    EXPECT_EQ (reentering->calls.load(), 10) << "the chain was replaced from inside";
    EXPECT_TRUE (publisher.track->isOpen());
    reentering->track.reset();
}
} // namespace
