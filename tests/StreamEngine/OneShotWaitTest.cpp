#include "StreamEngine/OneShotWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

namespace
{
std::string outcome (OneShotWait& w, uint32_t limitMs, const std::function<bool()>& exit)
{
    try
    {
        w.wait (limitMs, 20, "timed out", exit);
        return "resolved";
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}
const auto never = [] { return false; };
} // namespace

TEST (OneShotWait, ResolvedFromAnotherThreadEndsTheWait)
{
    OneShotWait w;
    std::thread t (
        [r = w.resolver()]
        {
            r();
            r();
        }); // a second resolve is harmless
    EXPECT_EQ (outcome (w, 10000, never), "resolved");
    t.join();
}

TEST (OneShotWait, LimitGivesTheTimeoutTextAndAStopGivesCancelled)
{
    OneShotWait a;
    EXPECT_EQ (outcome (a, 60, never), "timed out");

    OneShotWait b;
    EXPECT_EQ (outcome (b, 10000, [] { return true; }), "cancelled");

    // A stop that comes during the last slice still counts as a stop.
    OneShotWait c;
    std::atomic<int> calls{ 0 };
    EXPECT_EQ (outcome (c, 1, [&] { return ++calls > 1; }), "cancelled");
}

TEST (OneShotWait, ResolverOutlivesTheWait)
{
    std::function<void()> late;
    {
        OneShotWait w;
        late = w.resolver();
        EXPECT_EQ (outcome (w, 30, never), "timed out");
    }
    late(); // e.g. the connection comes back after the session ended
    late();
}

TEST (OneShotWait, ADeadlineSetJustBeforeThe32BitMillisecondWrapStillWaitsItsLimit)
{
    // A clock 50 ms short of 2^32 that moves 100 ms at every reading: the limit of 1000 ms runs out after
    // ten readings past the wrap, not at the first.
    uint64_t now = (uint64_t (1) << 32) - 50;
    int readings = 0;
    OneShotWait w (
        [&]
        {
            ++readings;
            return std::exchange (now, now + 100);
        });
    EXPECT_EQ (outcome (w, 1000, never), "timed out");
    EXPECT_GE (now, (uint64_t (1) << 32) - 50 + 1000);
    EXPECT_EQ (readings, 11); // the deadline, then one reading per slice until it is reached
}
