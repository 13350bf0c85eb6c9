// The connection's interface used the ways callers do when they are careless: from its own callbacks,
// holding the last handle there, from several threads at once, and replacing what it calls while it
// closes. Run under both sanitizers.

#include "Publisher.h"
#include "Watchdog.h"
#include "WhipPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using rtctest::Flag;
using rtctest::mustFinish;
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
    const std::string offer = rtctest::newConnectionOffer();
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
// A description request that close() overtakes: its job was queued before the connection closed, and
// must not build an agent, an offer and a timer on a connection already torn down (the timer would run on
// freed memory, which AddressSanitizer reports). The close comes from the event thread, inside another
// connection's callback that holds the thread while the request queues its job.
TEST (RtcConcurrentCallsTest, ADescriptionQueuedBeforeCloseLeavesNothingBehind)
{
    for (int round = 0; round < 3; ++round)
    {
        auto pc = connectionWithTrack();
        const auto holder = connectionWithTrack();
        auto held = std::make_shared<Flag>(), requested = std::make_shared<Flag>();
        holder->onGatheringStateChange (
            [held, requested,
             target = std::weak_ptr<rtc::PeerConnection> (pc)] (rtc::PeerConnection::GatheringState state)
            {
                if (state != rtc::PeerConnection::GatheringState::InProgress)
                    return;
                held->raise();
                requested->waitFor (std::chrono::seconds (10));
                // Ample for the request to pass its checks and queue its job behind this one.
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
                if (const auto connection = target.lock())
                    connection->close();
            });
        std::thread holding ([&holder] { holder->setLocalDescription(); });
        const bool isHeld = held->waitFor (std::chrono::seconds (10));
        bool refused = false;
        std::thread describing (
            [&]
            {
                requested->raise();
                try
                {
                    pc->setLocalDescription();
                }
                catch (const rtc::Error&)
                {
                    refused = true;
                }
            });
        describing.join();
        holding.join();
        ASSERT_TRUE (isHeld);
        EXPECT_TRUE (refused) << "round " << round << ": a request that close() overtook fails";
        EXPECT_FALSE (pc->localDescription().has_value()) << "round " << round << ": an offer made after close()";
        EXPECT_EQ (pc->state(), rtc::PeerConnection::State::Closed);
        pc.reset();
        // A timer left on the freed connection would run within its 100 ms period; `holder` keeps the
        // event thread running meanwhile.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
    }
}

// The same two calls from two threads at the same moment, many times over: whichever comes first, the
// connection ends closed with nothing of it left running.
TEST (RtcConcurrentCallsTest, DescribingAndClosingAtOnceLeaveNothingBehind)
{
    const auto keeper = connectionWithTrack();
    for (int round = 0; round < 50; ++round)
    {
        auto pc = connectionWithTrack();
        std::atomic<int> ready{ 0 };
        const auto together = [&ready]
        {
            ready.fetch_add (1);
            while (ready.load() < 2)
                std::this_thread::yield();
        };
        std::thread describing (
            [&]
            {
                together();
                try
                {
                    pc->setLocalDescription();
                }
                catch (const rtc::Error&)
                {
                }
            });
        std::thread closing (
            [&]
            {
                together();
                pc->close();
            });
        describing.join();
        closing.join();
        EXPECT_EQ (pc->state(), rtc::PeerConnection::State::Closed) << "round " << round;
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
}

enum class Closing
{
    WhileTheEventThreadIsBusy, // the closers come while the event thread runs a callback of the connection
    OnceGathered,
    AlsoFromItsOwnCallback // the gathering callback closes too, on the event thread, with the others
};

struct ClosersCase
{
    const char* name;
    int closers; // threads besides the event thread
    Closing when;
    int rounds;
};

const ClosersCase closersCases[] = {
    { "TwoWhileTheEventThreadIsBusy", 2, Closing::WhileTheEventThreadIsBusy, 10 },
    { "EightWhileTheEventThreadIsBusy", 8, Closing::WhileTheEventThreadIsBusy, 10 },
    { "TwoOnceGathered", 2, Closing::OnceGathered, 40 },
    { "EightOnceGathered", 8, Closing::OnceGathered, 40 },
    { "OneAndItsOwnCallback", 1, Closing::AlsoFromItsOwnCallback, 20 },
    { "EightAndItsOwnCallback", 8, Closing::AlsoFromItsOwnCallback, 20 },
};

class RtcConcurrentCloseTest : public ::testing::TestWithParam<ClosersCase>
{
};

// Several threads close one connection at once. Once any of them has returned, no callback may run: the
// first to return frees what the state callback uses, as a caller may once close() is over. Closed is
// reported once, before that.
TEST_P (RtcConcurrentCloseTest, NoCallbackRunsOnceAnyCloseHasReturned)
{
    using State = rtc::PeerConnection::State;
    using GatheringState = rtc::PeerConnection::GatheringState;
    const auto& param = GetParam();
    const bool busy = param.when == Closing::WhileTheEventThreadIsBusy;
    const bool fromCallback = param.when == Closing::AlsoFromItsOwnCallback;
    const int closing = param.closers + (fromCallback ? 1 : 0);
    const auto keeper = connectionWithTrack();
    for (int round = 0; round < param.rounds && ! HasFailure(); ++round)
    {
        struct Watch
        {
            std::atomic<int> returned{ 0 }, lateCallbacks{ 0 }, closedReports{ 0 };
        };
        struct Used
        {
            std::vector<State> states;
        };
        const auto watch = std::make_shared<Watch>();
        auto used = std::make_unique<Used>();
        std::once_flag freed;
        std::atomic<int> ready{ 0 };
        auto pc = connectionWithTrack();
        rtc::PeerConnection* const connection = pc.get();
        const auto closeWithTheOthers = [&]
        {
            ready.fetch_add (1);
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (10);
            while (ready.load() < closing && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            connection->close();
            watch->returned.fetch_add (1);
            std::call_once (freed, [&used] { used.reset(); });
        };
        pc->onStateChange (
            [watch, states = &used->states] (State state)
            {
                if (watch->returned.load() > 0)
                    watch->lateCallbacks.fetch_add (1);
                if (state == State::Closed)
                    watch->closedReports.fetch_add (1);
                states->push_back (state); // freed as soon as a close() has returned
            });
        const auto gathering = std::make_shared<Flag>(), gate = std::make_shared<Flag>();
        pc->onGatheringStateChange (
            [&, gathering, gate] (GatheringState state)
            {
                if (busy && state == GatheringState::InProgress)
                {
                    gathering->raise();
                    gate->waitFor (std::chrono::seconds (10));
                }
                if (state != GatheringState::Complete)
                    return;
                gathering->raise();
                if (fromCallback)
                    closeWithTheOthers();
            });
        std::thread describing ([&pc] { pc->setLocalDescription(); });
        const bool gathered = gathering->waitFor (std::chrono::seconds (10));

        std::vector<std::thread> closers;
        for (int i = 0; i < param.closers; ++i)
            closers.emplace_back (closeWithTheOthers);
        if (busy)
        {
            // A close() that does not wait for the teardown returns well within this.
            for (int ms = 0; ms < 100 && watch->returned.load() == 0; ++ms)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            gate->raise();
        }
        for (auto& closer : closers)
            closer.join();
        describing.join();
        ASSERT_TRUE (gathered);
        EXPECT_EQ (watch->lateCallbacks.load(), 0) << "round " << round;
        EXPECT_EQ (watch->closedReports.load(), 1) << "round " << round;
        EXPECT_EQ (pc->state(), State::Closed);
    }
}

INSTANTIATE_TEST_SUITE_P (Closers, RtcConcurrentCloseTest, ::testing::ValuesIn (closersCases),
                          [] (const auto& info) { return std::string (info.param.name); });

// What a callback or handler may hold: the last handle to another connection, whose close() waits for
// the event thread. It says when it starts to go.
struct LastHandle
{
    LastHandle (std::shared_ptr<Flag> going_, std::shared_ptr<rtc::PeerConnection> connection_)
        : going (std::move (going_)), connection (std::move (connection_))
    {
    }
    ~LastHandle() { going->raise(); } // then `connection` goes, and waits for the event thread

    std::shared_ptr<Flag> going;
    std::shared_ptr<rtc::PeerConnection> connection;
};

struct HoldingHandler : rtc::MediaHandler
{
    std::shared_ptr<LastHandle> held;
};

enum class Replaced
{
    StateCallback,
    GatheringCallback,
    MediaHandler,
    LogCallback
};

struct ReplacedCase
{
    const char* name;
    Replaced what;
};

const ReplacedCase replacedCases[] = {
    { "StateCallback", Replaced::StateCallback },
    { "GatheringCallback", Replaced::GatheringCallback },
    { "MediaHandler", Replaced::MediaHandler },
    { "LogCallback", Replaced::LogCallback },
};

class RtcReplacedWhileClosingTest : public ::testing::TestWithParam<ReplacedCase>
{
};

// One thread closes a connection while another replaces something the layer calls. The closing
// connection's Closed callback holds the event thread until what was replaced has started to go, and the
// last handle it held then waits for the event thread. Going under the lock the closing event thread
// still needs would hang both threads for good.
TEST_P (RtcReplacedWhileClosingTest, ReplacingWhatTheLayerCallsWhileItClosesDoesNotHang)
{
    using State = rtc::PeerConnection::State;
    const Replaced what = GetParam().what;
    const auto closing = std::make_shared<Flag>(), going = std::make_shared<Flag>();
    const auto waitedInVain = std::make_shared<std::atomic<bool>> (false);
    auto held = std::make_shared<LastHandle> (going, std::make_shared<rtc::PeerConnection> (Publisher::loopback()));

    auto pc = std::make_shared<rtc::PeerConnection> (Publisher::loopback());
    rtc::Description::Audio audio ("audio", rtc::Description::Direction::SendOnly);
    audio.addOpusCodec (111, "minptime=10");
    audio.addSSRC (1, "zov-velomar");
    const auto track = pc->addTrack (audio);
    pc->onStateChange (
        [closing, going, waitedInVain, throws = what == Replaced::LogCallback] (State state)
        {
            if (state != State::Closed)
                return;
            closing->raise();
            if (! going->waitFor (std::chrono::seconds (20)))
                waitedInVain->store (true);
            if (throws) // the layer logs it, through the log callback just replaced
                throw std::runtime_error ("a callback that fails");
        });
    // What is installed before the close holds the last handle on its own.
    if (what == Replaced::GatheringCallback)
        pc->onGatheringStateChange ([h = std::move (held)] (rtc::PeerConnection::GatheringState) {});
    if (what == Replaced::LogCallback)
        rtc::InitLogger (rtc::LogLevel::Warning, [h = std::move (held)] (rtc::LogLevel, std::string) {});

    std::thread closer ([&pc] { pc->close(); });
    std::thread replacer (
        [&, h = std::move (held)]() mutable
        {
            closing->waitFor (std::chrono::seconds (20));
            switch (what)
            {
            case Replaced::StateCallback:
                // The running callback is a copy: replaced once, it stays; the second replacement lets go
                // of the one that holds the last handle.
                pc->onStateChange ([h = std::move (h)] (State) {});
                pc->onStateChange ([] (State) {});
                break;
            case Replaced::GatheringCallback:
                pc->onGatheringStateChange ([] (rtc::PeerConnection::GatheringState) {});
                break;
            case Replaced::MediaHandler:
            {
                // The closing connection has let go of its chain already: this one is the only one set.
                auto handler = std::make_shared<HoldingHandler>();
                handler->held = std::move (h);
                track->setMediaHandler (std::move (handler));
                track->setMediaHandler (std::make_shared<rtc::MediaHandler>());
                break;
            }
            case Replaced::LogCallback:
                rtc::InitLogger (rtc::LogLevel::Warning, [] (rtc::LogLevel, std::string) {});
                break;
            }
        });
    mustFinish ("close() while a callback was replaced",
                [&closer, &replacer]
                {
                    closer.join();
                    replacer.join();
                });
    rtc::InitLogger (rtc::LogLevel::Warning, nullptr);
    EXPECT_FALSE (waitedInVain->load()) << "what was replaced never went";
    EXPECT_EQ (pc->state(), State::Closed);
}

INSTANTIATE_TEST_SUITE_P (Replacing, RtcReplacedWhileClosingTest, ::testing::ValuesIn (replacedCases),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
