#include "StreamEngine/OneShotWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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
